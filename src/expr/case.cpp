#include "expr/case.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>

#include "arrow/compute/concat.h"
#include "arrow/compute/take.h"
#include "expr/arith.h"

namespace quorlix::expr {

namespace {

using arrow::ArrayRef;

// The rows `rows` of the columns `e` reads: an arm gathers nothing else, so
// a column read only elsewhere (or held in a form only its consumer reads)
// is never copied here.
Result<Input> gather_for(const Expr& e, const Input& input, const std::vector<uint32_t>& rows,
                         const memory::Budget& budget) {
  std::set<uint64_t> read;
  e.columns(read);
  return take_input(input.columns, rows, budget, &read);
}

// `e` over `rows` of `input`: over the input itself when `rows` is every row
// in order (the first arm's condition, an arm no row has left yet), which
// then needs no copy.
Result<Value> eval_rows(const Expr& e, const Input& input, const std::vector<uint32_t>& rows,
                        const memory::Budget& budget) {
  if (rows.size() == input.rows) return e.eval(input, budget);
  QX_ASSIGN_OR_RETURN(Input gathered, gather_for(e, input, rows, budget));
  return e.eval(gathered, budget);
}

// The routing loop shared by both CASE forms: conditions on the remaining
// rows, taken rows to the arm's result, the rest to the ELSE. `append`
// receives each result expression with its (ascending) rows.
template <class Append>
Status route(const std::vector<kind::CaseArm>& arms, const Expr& else_branch, const Input& input,
             const memory::Budget& budget, Append&& append) {
  std::vector<uint32_t> remaining(size_t(input.rows));
  std::iota(remaining.begin(), remaining.end(), uint32_t{0});
  std::vector<uint32_t> taken, stay;
  for (const kind::CaseArm& arm : arms) {
    if (remaining.empty()) break;
    taken.clear();
    stay.clear();
    {
      QX_ASSIGN_OR_RETURN(Value condition, eval_rows(*arm.condition, input, remaining, budget));
      const arrow::ArrayData& mask = *condition.array;
      if (mask.id() == arrow::TypeId::Null) {
        stay = remaining;
      } else {
        // The taken rows are the condition's true, non-NULL bits: gather
        // them into words once, then walk set and clear bits per word.
        const arrow::ArrayData& bits = boolean(condition);
        const size_t n = remaining.size();
        std::vector<uint64_t> hits((n + 63) / 64, 0);
        auto* hit_bytes = reinterpret_cast<uint8_t*>(hits.data());
        arrow::copy_bits(bits.buffers[1]->data(), bits.offset, int64_t(n), hit_bytes, 0);
        if (const uint8_t* valid = bits.validity()) {
          std::vector<uint64_t> known((n + 63) / 64, 0);
          arrow::copy_bits(valid, bits.offset, int64_t(n), reinterpret_cast<uint8_t*>(known.data()), 0);
          for (size_t w = 0; w < hits.size(); ++w) hits[w] &= known[w];
        }
        taken.reserve(n);
        stay.reserve(n);
        for (size_t w = 0; w < hits.size(); ++w) {
          const size_t base = w * 64;
          const size_t width = std::min<size_t>(64, n - base);
          uint64_t yes = hits[w];
          uint64_t no = ~yes & (width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1);
          for (; yes; yes &= yes - 1) taken.push_back(remaining[base + size_t(std::countr_zero(yes))]);
          for (; no; no &= no - 1) stay.push_back(remaining[base + size_t(std::countr_zero(no))]);
        }
      }
    }
    QX_RETURN_IF_ERROR(append(*arm.result, taken));
    remaining.swap(stay);
  }
  return append(else_branch, remaining);
}

// Puts the pieces back into row order: one concatenation, one gather. A
// single piece that already holds every row in order is the answer itself.
Result<ArrayRef> assemble(const std::vector<ArrayRef>& pieces,
                          const std::vector<uint32_t>& positions) {
  if (pieces.size() == 1 && uint64_t(pieces[0]->length) == positions.size()) return pieces[0];
  QX_ASSIGN_OR_RETURN(ArrayRef all, arrow::compute::concat(pieces));
  return arrow::compute::take_u32(*all, positions.data(), int64_t(positions.size()));
}

void check_rows(uint64_t rows) {
  if (rows > std::numeric_limits<uint32_t>::max()) {
    throw std::logic_error("internal: CASE batch beyond 32-bit row numbers");
  }
}

}  // namespace

Status append_case(const Expr& result, const std::vector<uint32_t>& rows, const Input& input,
                   const memory::Budget& budget, types::Type node_type,
                   std::vector<ArrayRef>& pieces, std::vector<uint32_t>& positions,
                   uint32_t& offset) {
  if (rows.empty()) return Ok();
  ArrayRef array;
  {
    QX_ASSIGN_OR_RETURN(Value value, eval_rows(result, input, rows, budget));
    const int64_t n = int64_t(rows.size());
    if (result.type.is_null()) {
      array = null_column(node_type, n);
    } else if (node_type.tag == types::Tag::Float) {
      QX_ASSIGN_OR_RETURN(array, to_float(value.array, result.type));
    } else if (node_type.is_exact()) {
      const uint32_t scale = node_type.exact_scale();
      if (result.type.is_exact() && result.type.exact_scale() == scale) {
        array = value.array;
      } else {
        QX_ASSIGN_OR_RETURN(auto raised, types::rescale_column(numeric(value), result.type, scale));
        QX_ASSIGN_OR_RETURN(array, decimal(raised, scale));
      }
    } else {
      array = value.array;
    }
  }
  for (uint32_t row : rows) positions[row] = offset++;
  pieces.push_back(std::move(array));
  return Ok();
}

namespace {

// A CASE whose every THEN and ELSE is a literal (CASE WHEN flag = 'x' THEN 1
// ELSE 0 END inside a SUM): each literal is brought to the node's type once,
// on one row, and written to the rows its arm takes, instead of being
// evaluated, concatenated and gathered back into row order per arm. Only
// where every literal comes out as one fixed-width Arrow type (exact and
// REAL nodes); absent otherwise, and the general road runs.
Result<std::optional<ArrayRef>> literal_case(const kind::Case& node, types::Type node_type, const Input& input,
                                             const memory::Budget& budget) {
  if (!node_type.is_exact() && node_type.tag != types::Tag::Float) return std::optional<ArrayRef>();
  if (!node.else_branch->is<kind::Literal>()) return std::optional<ArrayRef>();
  for (const kind::CaseArm& arm : node.arms) {
    if (!arm.result->is<kind::Literal>()) return std::optional<ArrayRef>();
  }
  // Each result on one row, in the node's type.
  const Input one{{}, 1};
  std::vector<ArrayRef> values;
  arrow::TypeRef type;
  size_t width = 0;
  // False where the literal does not come out as one fixed-width form: its
  // conversion failed (the general road fails only if a row reaches it) or
  // its Arrow type differs from an earlier one's.
  auto single = [&](const Expr& result) -> bool {
    std::vector<ArrayRef> pieces;
    std::vector<uint32_t> positions(1, 0);
    uint32_t offset = 0;
    if (!append_case(result, {0}, one, budget, node_type, pieces, positions, offset) || pieces.size() != 1) {
      return false;
    }
    const ArrayRef& v = pieces[0];
    values.push_back(v);
    if (v->id() == arrow::TypeId::Null || v->null_count == 1) return true;
    const size_t w = v->id() == arrow::TypeId::Decimal128 ? 16 : v->id() == arrow::TypeId::Float64 ? 8 : 0;
    if (w == 0 || (type && !(*type == *v->type))) return false;
    type = v->type;
    width = w;
    return true;
  };
  for (const kind::CaseArm& arm : node.arms) {
    if (!single(*arm.result)) return std::optional<ArrayRef>();
  }
  if (!single(*node.else_branch)) return std::optional<ArrayRef>();
  if (!type) return std::optional<ArrayRef>();  // every result NULL: the general road's null column

  const int64_t n = int64_t(input.rows);
  auto present = [](const ArrayRef& v) { return v->id() != arrow::TypeId::Null && v->is_valid(0); };
  // One arm and both values present: every row is written below.
  const bool every_row = node.arms.size() == 1 && present(values[0]) && present(values[1]);
  auto data = every_row ? arrow::Buffer::allocate_for_overwrite(size_t(n) * width)
                        : arrow::Buffer::allocate(size_t(n) * width);
  auto validity = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  uint8_t* out = data->mutable_data();
  uint8_t* valid = validity->mutable_data();
  std::memset(valid, 0, size_t(arrow::bytes_for_bits(n)));
  bool any_null = false;
  // One arm: its condition over the batch itself, each row's value picked
  // by its bit, with no lists of rows.
  if (node.arms.size() == 1) {
    QX_ASSIGN_OR_RETURN(Value condition, node.arms[0].condition->eval(input, budget));
    const uint8_t* bits = nullptr;
    const uint8_t* known = nullptr;
    int64_t at = 0;
    if (condition.array->id() != arrow::TypeId::Null) {
      const arrow::ArrayData& mask = boolean(condition);
      bits = mask.buffers[1]->data();
      known = mask.validity();
      at = mask.offset;
    }
    const ArrayRef pick[2] = {values[1], values[0]};  // ELSE, THEN
    const bool here[2] = {present(pick[0]), present(pick[1])};
    const uint8_t* value[2];
    for (int k = 0; k < 2; ++k) {
      value[k] = here[k] ? pick[k]->buffers[1]->data() + size_t(pick[k]->offset) * width : nullptr;
    }
    if (every_row) {
      // Both values present (THEN 1 ELSE 0): every row is written, without
      // validity, each row's words chosen through a mask of its bit (and
      // its known bit) rather than a branch.
      auto* words_out = reinterpret_cast<uint64_t*>(out);
      uint64_t word[2][2] = {};
      for (int k = 0; k < 2; ++k) std::memcpy(word[k], value[k], width);
      auto fill = [&]<size_t W>() {
        for (int64_t i = 0; i < n; ++i) {
          const int64_t b = at + i;
          uint64_t bit = bits != nullptr ? (bits[b >> 3] >> (b & 7)) & 1 : 0;
          if (known != nullptr) bit &= (known[b >> 3] >> (b & 7)) & 1;
          const uint64_t taken = 0 - bit;
          for (size_t w = 0; w < W; ++w) {
            words_out[size_t(i) * W + w] = (word[1][w] & taken) | (word[0][w] & ~taken);
          }
        }
      };
      if (width == 16) {
        fill.template operator()<2>();
      } else {
        fill.template operator()<1>();
      }
      return std::optional<ArrayRef>(arrow::make_array(type, n, {nullptr, data}));
    }
    for (int64_t i = 0; i < n; ++i) {
      const int k = bits != nullptr && arrow::get_bit(bits, at + i) && (known == nullptr || arrow::get_bit(known, at + i));
      if (!here[k]) {
        any_null = true;
        continue;
      }
      std::memcpy(out + size_t(i) * width, value[k], width);
      valid[i >> 3] |= uint8_t(1u << (i & 7));
    }
    return std::optional<ArrayRef>(arrow::make_array(type, n, {any_null ? validity : nullptr, data}));
  }
  // Each result's value, found by the result the routing hands over.
  auto value_of = [&](const Expr& result) -> const arrow::ArrayData& {
    for (size_t k = 0; k < node.arms.size(); ++k) {
      if (&result == node.arms[k].result.get()) return *values[k];
    }
    return *values.back();
  };
  QX_RETURN_IF_ERROR(route(node.arms, *node.else_branch, input, budget,
                           [&](const Expr& result, const std::vector<uint32_t>& rows) -> Status {
                             const arrow::ArrayData& v = value_of(result);
                             if (rows.empty()) return Ok();
                             if (v.id() == arrow::TypeId::Null || !v.is_valid(0)) {
                               any_null = true;
                               return Ok();
                             }
                             const uint8_t* value = v.buffers[1]->data() + size_t(v.offset) * width;
                             for (uint32_t row : rows) {
                               std::memcpy(out + size_t(row) * width, value, width);
                               valid[row >> 3] |= uint8_t(1u << (row & 7));
                             }
                             return Ok();
                           }));
  return std::optional<ArrayRef>(arrow::make_array(type, n, {any_null ? validity : nullptr, data}));
}

}  // namespace

Result<ArrayRef> evaluate_case(const kind::Case& node, types::Type node_type, const Input& input,
                               const memory::Budget& budget) {
  check_rows(input.rows);
  QX_ASSIGN_OR_RETURN(std::optional<ArrayRef> literal, literal_case(node, node_type, input, budget));
  if (literal) return std::move(*literal);
  std::vector<ArrayRef> pieces;
  std::vector<uint32_t> positions(size_t(input.rows), 0);
  uint32_t offset = 0;
  QX_RETURN_IF_ERROR(route(node.arms, *node.else_branch, input, budget,
                           [&](const Expr& result, const std::vector<uint32_t>& rows) {
                             return append_case(result, rows, input, budget, node_type, pieces,
                                                positions, offset);
                           }));
  if (pieces.empty()) return null_column(node_type, int64_t(input.rows));
  return assemble(pieces, positions);
}

Result<uint64_t> binary_piece_bytes(const std::vector<ArrayRef>& pieces) {
  uint64_t total = 0;
  for (const ArrayRef& piece : pieces) {
    const arrow::ArrayData& a = *piece;
    const int32_t* o = a.offsets32();
    for (int64_t i = 0; i < a.length; ++i) {
      if (!a.is_valid(i)) continue;
      total += uint64_t(int64_t(o[i + 1]) - int64_t(o[i]));
      if (total >= kBinaryOffsetLimit) {
        return Err("resource-limit: binary array exceeds 32-bit offsets");
      }
    }
  }
  return total;
}

Result<Value> binary_case(const std::vector<kind::CaseArm>& arms, const Expr& else_branch,
                          const Input& input, const memory::Budget& budget) {
  check_rows(input.rows);
  const uint64_t rows = input.rows;
  // Pieces keep their values, reservations included, until the CASE is
  // assembled: BLOB pieces can be large and must stay accounted.
  std::vector<Value> pieces;
  std::vector<uint32_t> positions(size_t(rows), 0);
  uint32_t offset = 0;
  QX_RETURN_IF_ERROR(route(
      arms, else_branch, input, budget,
      [&](const Expr& result, const std::vector<uint32_t>& taken) -> Status {
        if (taken.empty()) return Ok();
        const uint64_t n = taken.size();
        Value piece;
        if (result.type.is_null()) {
          uint64_t bytes = 0;
          if (__builtin_mul_overflow(n, uint64_t{8}, &bytes) ||
              __builtin_add_overflow(bytes, uint64_t{256}, &bytes)) {
            bytes = std::numeric_limits<uint64_t>::max();
          }
          QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
          piece = Value::allocated(arrow::new_null_array(arrow::binary(), int64_t(n)), std::move(r));
        } else {
          QX_ASSIGN_OR_RETURN(Input gathered, gather_for(result, input, taken, budget));
          QX_ASSIGN_OR_RETURN(piece, result.eval(gathered, budget));
        }
        if (piece.array->id() != arrow::TypeId::Binary) return Err("invalid binary CASE arm");
        for (uint32_t row : taken) positions[row] = offset++;
        pieces.push_back(std::move(piece));
        return Ok();
      }));

  std::vector<ArrayRef> arrays;
  arrays.reserve(pieces.size());
  for (const Value& v : pieces) arrays.push_back(v.array);
  QX_ASSIGN_OR_RETURN(const uint64_t total, binary_piece_bytes(arrays));
  uint64_t bytes = 0, per_rows = 0;
  if (rows >= (uint64_t{1} << 59) || __builtin_mul_overflow(rows, uint64_t{32}, &per_rows) ||
      __builtin_mul_overflow(total, uint64_t{3}, &bytes) ||
      __builtin_add_overflow(bytes, per_rows, &bytes) ||
      bytes > std::numeric_limits<uint64_t>::max() - 1024) {
    return Err("binary CASE output size overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes + 1024));
  ArrayRef output;
  if (arrays.empty()) {
    output = arrow::new_null_array(arrow::binary(), int64_t(rows));
  } else {
    QX_ASSIGN_OR_RETURN(output, assemble(arrays, positions));
  }
  reservation.release_excess(arrow::memory_size(*output));
  return Value::allocated(std::move(output), std::move(reservation));
}

}  // namespace quorlix::expr
