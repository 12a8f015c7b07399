#include "expr/case.h"

#include <algorithm>
#include <bit>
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
      QX_ASSIGN_OR_RETURN(Input gathered, gather_for(*arm.condition, input, remaining, budget));
      QX_ASSIGN_OR_RETURN(Value condition, arm.condition->eval(gathered, budget));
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
    QX_ASSIGN_OR_RETURN(Input gathered, gather_for(result, input, rows, budget));
    QX_ASSIGN_OR_RETURN(Value value, result.eval(gathered, budget));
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

Result<ArrayRef> evaluate_case(const kind::Case& node, types::Type node_type, const Input& input,
                               const memory::Budget& budget) {
  check_rows(input.rows);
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
