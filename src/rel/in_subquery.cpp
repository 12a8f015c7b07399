// IN-subquery planning pieces and the NullAwareMark / TypedNullAwareMark
// operators. See in_subquery.h for the mark's truth table and the limits.
#include "rel/in_subquery.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "bind.h"
#include "bind/typing.h"
#include "common/hash_mix.h"
#include "execute/key.h"
#include "numeric_float.h"
#include "rel/operators.h"

namespace quorlix::rel {

using types::Tag;
using types::Type;

namespace {

// Turns the caller's cancellation flag into an error Status, so loops can stop through the same
// early-return macros as other failures.
Status cancelled_check(const execute::Options& options) {
  if (options.cancelled()) return Err(std::string(kCancelled));
  return Ok();
}

// The three-valued mark of one row once the value was looked up.
std::optional<bool> mark_of(bool right_empty, bool key_null, bool found, bool null_seen,
                            bool negated) {
  // The empty test must come before the NULL test: over no rows, even a NULL key has a definite
  // answer, so IN gives false and NOT IN gives true.
  if (right_empty) return negated;
  if (key_null) return std::nullopt;
  if (found) return !negated;
  // With no match but a NULL in the subquery, that NULL might have been equal, so 5 IN (1, NULL)
  // and 5 NOT IN (1, NULL) are both unknown.
  if (null_seen) return std::nullopt;
  return negated;
}

// The mark goes in as the last column, so node.schema must list the batch's columns followed by
// one boolean, and the builder must hold one mark for each row of the batch. The column list is
// copied, which leaves the incoming batch as it was.
Status emit_marked(const Node& node, const arrow::RecordBatch& batch, arrow::BooleanBuilder& mark,
                   const Sink& sink) {
  std::vector<arrow::ArrayRef> columns = batch.columns;
  columns.push_back(mark.finish());
  QX_ASSIGN_OR_RETURN(arrow::BatchRef out,
                      arrow::RecordBatch::make(node.schema, std::move(columns), batch.num_rows));
  return sink(std::move(out));
}

}  // namespace

// ---- NullAwareMark ---------------------------------------------------------

namespace {

// The distinct values of a NullAwareMark's subquery when the key is a
// number (INTEGER, DECIMAL or DATE), as 128-bit values: gathered in an
// open-addressed table, then (seal) laid out as a bitmap over their range
// when that takes at most 64 bytes a value, so that a probe row is one
// subtraction and one bit test instead of an execute::Key built and hashed
// per row. The table uses at most half its slots (17 bytes a slot, at most
// 68 bytes a value), so either form stays within the 128 bytes each
// distinct value is charged.
class Numbers {
 public:
  static bool holds(Type type) {
    return type.tag == Tag::Int || type.tag == Tag::Decimal || type.tag == Tag::Date;
  }
  // The value at `row` of a column of engine type `type` (holds(type)), as
  // execute::key reads it.
  static types::int128 at(const arrow::ArrayData& column, Type type, int64_t row) {
    // Dates are read from their 32-bit storage and widened; the other two types go through
    // decimal_value. Build and probe sides both read through here, so equal values give equal
    // numbers.
    if (type.tag == Tag::Date) return column.values<int32_t>()[row];
    return column.decimal_value(row);
  }

  bool contains(types::int128 v) const {
    if (sealed_) {
      // The subtraction is unsigned and wraps on purpose. With min_ 10, a probe of 7 becomes 2^128
      // - 3, which fails the range test, so one comparison rejects values on both sides of the
      // range. That test must stay in front of the bit access, because it also bounds the index.
      const auto d = static_cast<types::uint128>(v) - static_cast<types::uint128>(min_);
      return d < range_ && ((bits_[size_t(d >> 3)] >> unsigned(d & 7)) & 1) != 0;
    }
    // Without a table there is no slot to look at. This also answers for a set that was sealed
    // while empty, since seal() leaves that one in table form.
    if (used_.empty()) return false;
    // Linear probing. Nothing is ever removed and at least half the slots are free, so the walk
    // ends, and the first free slot proves that the value is absent.
    for (uint64_t s = slot(v);; s = (s + 1) & mask_) {
      if (!used_[s]) return false;
      if (values_[s] == v) return true;
    }
  }
  // Adds `v`, which must not be held yet; before seal() only.
  void insert(types::int128 v) {
    // Growing comes before placing, so the table is at most half full afterwards. The first insert
    // makes 4 slots; the third finds 3 * 2 > 4 and doubles them to 8. A value inserted twice would
    // take two slots and be counted twice in size_.
    if ((size_ + 1) * 2 > values_.size()) grow();
    place(v);
    ++size_;
    // size_ already counts v here, so 1 means this is the first value. It must replace the initial
    // zeros of min_ and max_, which would otherwise stretch the range down or up to 0.
    if (size_ == 1 || v < min_) min_ = v;
    if (size_ == 1 || v > max_) max_ = v;
  }
  // Takes the bitmap form where it fits; no insert() after.
  void seal() {
    if (size_ == 0) return;
    // Computed unsigned because the distance between two signed 128-bit values may not fit the
    // signed type.
    const auto span = static_cast<types::uint128>(max_) - static_cast<types::uint128>(min_);
    // 512 bits are the 64 bytes allowed for each value. The two values 1 and 1000 have span 999,
    // below 1024, and get a bitmap of 125 bytes; 1 and 2000 stay in the table. The bound also
    // keeps span + 1 from wrapping to zero.
    if (span >= static_cast<types::uint128>(size_) * 512) return;
    range_ = span + 1;
    bits_.assign(size_t((range_ + 7) >> 3), 0);
    for (size_t s = 0; s < used_.size(); ++s) {
      if (!used_[s]) continue;
      const auto d = static_cast<types::uint128>(values_[s]) - static_cast<types::uint128>(min_);
      bits_[size_t(d >> 3)] |= uint8_t(1u << unsigned(d & 7));
    }
    sealed_ = true;
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity. The table must not be freed before the loop above has copied its values into bits.
    std::vector<types::int128>().swap(values_);
    std::vector<uint8_t>().swap(used_);
  }

 private:
  uint64_t slot(types::int128 v) const {
    const auto u = static_cast<types::uint128>(v);
    // The upper half is mixed before it is combined with the lower one, so values that differ only
    // above bit 63 still spread out. Masking replaces a modulo and needs a power-of-two slot
    // count, which grow() provides by starting at 4 and doubling.
    return mix64(uint64_t(u) ^ mix64(uint64_t(u >> 64))) & mask_;
  }
  // Needs a free slot and a value not yet in the table. It leaves size_, min_ and max_ alone, so
  // grow() can use it to move values that were already counted.
  void place(types::int128 v) {
    uint64_t s = slot(v);
    while (used_[s]) s = (s + 1) & mask_;
    used_[s] = 1;
    values_[s] = v;
  }
  // Rehashes into a table of twice the size. The new mask_ must be set before the loop, because
  // place() derives the slot from it.
  void grow() {
    std::vector<types::int128> values = std::move(values_);
    std::vector<uint8_t> used = std::move(used_);
    const size_t capacity = std::max<size_t>(4, values.size() * 2);
    values_.assign(capacity, 0);
    used_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (size_t s = 0; s < used.size(); ++s) {
      if (used[s]) place(values[s]);
    }
  }

  std::vector<types::int128> values_;
  std::vector<uint8_t> used_;
  uint64_t mask_ = 0;
  size_t size_ = 0;
  // min_ and max_ mean something only once size_ is above zero.
  types::int128 min_ = 0;
  types::int128 max_ = 0;
  // The bitmap form: bit d for value min_ + d, d < range_.
  bool sealed_ = false;
  types::uint128 range_ = 0;
  std::vector<uint8_t> bits_;
};

// The subquery side of a NullAwareMark once it has run: its distinct
// non-NULL values (as numbers or as keys) and whether it gave any row and
// any NULL. Read-only while left batches are marked.
struct MarkSet {
  Type type;
  bool negated = false;
  bool numbers = false;  // values in `number_values`, else in `keys`
  // Cleared by the first row of the subquery, even when that row is NULL; a subquery of NULLs is
  // not an empty one.
  bool empty = true;
  bool null_seen = false;
  Numbers number_values;
  std::unordered_set<execute::Key, execute::KeyHash> keys;
  // Held beside the values so that their budget charge lasts as long as the set.
  std::vector<memory::Reservation> key_reservations;

  // Adds the subquery's column of one batch (normalised to `type`); each
  // new distinct value is charged 128 bytes plus a text's length.
  Status add(const arrow::ArrayData& values, const memory::Budget& budget) {
    // An Arrow column of type Null has no validity bitmap, so its rows are recognised by the type.
    const bool all_null = values.type->id == arrow::TypeId::Null;
    for (int64_t i = 0; i < values.length; ++i) {
      empty = false;
      if (all_null || values.is_null(i)) {
        null_seen = true;
        continue;
      }
      if (numbers) {
        const types::int128 v = Numbers::at(values, type, i);
        // Duplicates leave before the reservation and cost nothing. The test also meets insert()'s
        // condition that the value is new.
        if (number_values.contains(v)) continue;
        // Reserving comes first, so when the budget refuses, the value has not been stored without
        // a charge.
        QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(128));
        key_reservations.push_back(std::move(r));
        number_values.insert(v);
        continue;
      }
      execute::Key k = execute::key(values, type, i);
      if (keys.contains(k)) continue;
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(128 + k.byte_length()));
      key_reservations.push_back(std::move(r));
      keys.insert(std::move(k));
    }
    return Ok();
  }

  // The marks of the first `rows` left values (mark_of per row).
  arrow::ArrayRef marks(const arrow::ArrayData& values, int64_t rows) const {
    const bool all_null = values.type->id == arrow::TypeId::Null;
    if (!numbers) {
      arrow::BooleanBuilder out;
      out.reserve(rows);
      for (int64_t i = 0; i < rows; ++i) {
        const bool key_null = all_null || values.is_null(i);
        // A key is built and hashed only when it could match; for an empty subquery, a NULL value
        // or a set of NULLs alone, the mark follows from the flags.
        const bool found = !empty && !key_null && !keys.empty() && keys.contains(execute::key(values, type, i));
        out.append_option(mark_of(empty, key_null, found, null_seen, negated));
      }
      return out.finish();
    }
    // The same bits as the builder: a NULL mark's value bit is 0, and a
    // validity bitmap only when some mark is NULL.
    const size_t bytes = size_t(arrow::bytes_for_bits(rows));
    arrow::BufferBuilder bits;
    bits.resize(bytes);
    uint8_t* value_bits = bits.data();
    arrow::BufferBuilder validity;
    validity.resize(bytes);
    uint8_t* valid_bits = validity.data();
    const uint8_t* key_validity = all_null ? nullptr : values.validity();
    int64_t nulls = 0;
    for (int64_t i = 0; i < rows; ++i) {
      bool valid = true;
      // These defaults are already the answer for an empty subquery: a non-NULL mark equal to
      // negated, as in the first case of mark_of.
      bool value = negated;
      if (!empty) {
        // A missing validity bitmap means that no value is NULL. The bitmap is addressed from the
        // start of the buffer, so a sliced array needs its offset added.
        const bool key_valid =
            !all_null && (key_validity == nullptr || arrow::get_bit(key_validity, values.offset + i));
        const bool found = key_valid && number_values.contains(Numbers::at(values, type, i));
        // The rules of mark_of without branches per case. For NOT IN, a match gives valid and true
        // != true, so false; a miss gives true, or NULL once the subquery has shown a NULL.
        valid = key_valid && (found || !null_seen);
        value = valid && found != negated;
      }
      nulls += !valid;
      valid_bits[i >> 3] |= uint8_t(uint8_t(valid) << (i & 7));
      value_bits[i >> 3] |= uint8_t(uint8_t(value) << (i & 7));
    }
    return arrow::make_array(arrow::boolean(), rows, {nulls == 0 ? nullptr : validity.finish(), bits.finish()});
  }
};

}  // namespace

// Reads the whole subquery into a MarkSet first, then streams the left side and sends on one
// output batch for each left batch, with the rows in their order. No left row can be marked
// earlier, since the last subquery row may still bring a match or a NULL.
Status run_null_aware_mark(const Node& node, const op::NullAwareMark& mark, RunContext& context,
                           const Sink& sink) {
  // With spilling available the join code does the whole job, and the in-memory set below is not
  // built.
  if (context.spill) {
    // The subquery's first column, typed like the key, is the build key.
    const std::vector<std::pair<expr::Expr, expr::Expr>> keys = {
        {mark.key, expr::Expr::column(0, mark.key.type)}};
    return run_spilled_join(node, context, sink, *mark.left, *mark.right, true, mark.negated, keys,
                            nullptr);
  }
  const memory::Budget& budget = context.budget;
  MarkSet set;
  set.type = mark.key.type;
  set.negated = mark.negated != 0;
  set.numbers = Numbers::holds(set.type);

  QX_RETURN_IF_ERROR(mark.right->run(context, [&](arrow::BatchRef batch) -> Status {
    if (batch->num_columns() == 0) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(expr::Value column, expr::normalize_input(batch->column(0), set.type, budget));
    const arrow::ArrayData& values = *column.array;
    QX_ASSIGN_OR_RETURN(auto scratch, execute::binary_key_scratch(values, budget));
    return set.add(values, budget);
  }));
  // Sealing has to wait for the last subquery batch, since insert() works on the table that seal()
  // may free.
  if (set.numbers) set.number_values.seal();

  return mark.left->run(context, [&](arrow::BatchRef batch) -> Status {
    QX_ASSIGN_OR_RETURN(expr::Input in, input(*batch, budget, &mark.key));
    QX_ASSIGN_OR_RETURN(expr::Value value, mark.key.eval(in, budget));
    const arrow::ArrayData& values = *value.array;
    QX_ASSIGN_OR_RETURN(auto scratch, execute::binary_key_scratch(values, budget));
    std::vector<arrow::ArrayRef> columns = batch->columns;
    columns.push_back(set.marks(values, batch->num_rows));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef out,
                        arrow::RecordBatch::make(node.schema, std::move(columns), batch->num_rows));
    return sink(std::move(out));
  });
}

// ---- TypedNullAwareMark ----------------------------------------------------

namespace in_subquery {

namespace {

// Hashing and comparing bit patterns needs one pattern per equal value. -0.0 compares equal to
// 0.0, so the assignment replaces its sign bit.
uint64_t real_bits(double d) {
  if (d == 0.0) d = 0.0;  // -0.0 and 0.0 are one key
  uint64_t bits = 0;
  std::memcpy(&bits, &d, 8);
  return bits;
}

}  // namespace

// Gives the key under which a float or exact value is compared as a double. The caller must have
// ruled out NULL. Distinct exact values can share a key: a double cannot hold 2^53 + 1, for
// instance.
Result<std::optional<uint64_t>> float_key(const arrow::ArrayData& column, Type type, int64_t row) {
  double value = 0;
  if (type.tag == Tag::Float) {
    if (column.type->id != arrow::TypeId::Float64) return Err("invalid membership float array");
    value = column.values<double>()[row];
  } else {
    QX_ASSIGN_OR_RETURN(uint32_t scale, type.scale());
    if (column.type->id != arrow::TypeId::Decimal128) return Err("invalid membership float array");
    const types::int128 v = column.decimal_value(row);
    // A decimal column stores the unscaled integer, so 1250 at scale 2 stands for 12.5 and the
    // scale has to be applied before the comparison.
    if (scale == 0) {
      value = numeric_float::from_int128(v);
    } else {
      QX_ASSIGN_OR_RETURN(value, numeric_float::scaled_by(v, types::pow10(scale)));
    }
  }
  // NaN gets no key and so equals nothing here, not even another NaN. That differs from NULL: the
  // caller sees a plain miss.
  if (std::isnan(value)) return std::optional<uint64_t>();
  return std::optional<uint64_t>(real_bits(value));
}

// Maps a real to the integer it equals exactly, so 3.0 gives 3 and 3.5 gives no key. For a
// non-real column the stored integer is returned as it is, without its scale.
std::optional<types::int128> Set::mixed_key(const arrow::ArrayData& column, bool is_real,
                                            int64_t row) {
  if (!is_real) return column.decimal_value(row);
  const double x = column.values<double>()[row];
  // 2^127 is exact in a double; the range is [-2^127, 2^127).
  constexpr double kLimit = 170141183460469231731687303715884105728.0;
  // These tests must precede the cast, which is undefined for NaN, infinities and values outside
  // the range. The upper bound is excluded because the largest int128 is 2^127 - 1.
  if (!std::isfinite(x) || x != std::trunc(x) || x < -kLimit || x >= kLimit) return std::nullopt;
  return static_cast<types::int128>(x);
}

// Picks the comparison from the two types alone, before any row is read, so build and probe sides
// use the same kind of key.
Result<Set::Road> Set::road(Type left, Type right) {
  // A NULL-typed left side can match nothing, so no keys are stored. The run still notes whether
  // the subquery had rows, because that decides between a NULL mark and a definite one.
  if (left.is_null()) return Road::None;
  if (left.tag == Tag::Float) return Road::Real;
  if (left.tag == Tag::Decimal && right.tag == Tag::Float) return Road::Real;
  if (left.is_exact() && (right.is_exact() || right.is_null())) return Road::Exact;
  // An exact value against a float is compared as doubles, with both sides passing through
  // float_key.
  if (left.is_exact() && right.tag == Tag::Float) return Road::Real;
  // Any other left type meets only a NULL-typed subquery here: nothing is
  // ever stored, so the exact road never compares a value.
  if (right.is_null()) return Road::Exact;
  return Err("internal: membership key types " + left.debug() + " and " + right.debug());
}

namespace {

constexpr uint64_t kCancelEvery = 1024;

Result<memory::Reservation> probe_reservation(const memory::Budget& budget, uint64_t rows,
                                              uint64_t columns) {
  constexpr uint64_t kLimit = UINT64_MAX - 512;
  if (rows >= (uint64_t(1) << 60) || columns >= (uint64_t(1) << 56)) {
    return Err("membership batch metadata overflow");
  }
  const uint64_t bytes = 16 * rows + 256 * columns;  // both terms < 2^64 / 2 here
  if (bytes >= kLimit) return Err("membership batch metadata overflow");
  // For 1000 rows and 3 columns this asks for 16000 + 768 + 512 = 17280 bytes.
  return budget.reserve(bytes + 512);
}

// True when the left value (at scale `left_scale`) equals one stored exact key.
Result<bool> exact_found(const Set& set, types::int128 left_value, uint32_t left_scale,
                         uint32_t right_scale, const execute::Options& options) {
  // Taking the larger scale means digits are added, not cut off. Left 15 at scale 1 and stored 150
  // at scale 2 both become 150 and match. An error from rescaling is returned rather than counted
  // as a miss.
  const uint32_t scale = std::max(left_scale, right_scale);
  QX_ASSIGN_OR_RETURN(types::int128 probe, types::rescale(left_value, left_scale, scale));
  // A linear scan over the stored keys for one left row. With a large subquery a single row can
  // take long, so cancellation is checked in here as well as in the caller's row loop.
  for (size_t k = 0; k < set.exact.size(); ++k) {
    if (k % kCancelEvery == 0) QX_RETURN_IF_ERROR(cancelled_check(options));
    QX_ASSIGN_OR_RETURN(types::int128 stored, types::rescale(set.exact[k], right_scale, scale));
    if (stored == probe) return true;
  }
  return false;
}

}  // namespace

// Same two phases as run_null_aware_mark, but the sides may differ in type, so the subquery keeps
// its own type and the road decides how keys are compared.
Status run(const Node& node, const Node& left, const Node& right, const expr::Expr& key,
           uint8_t negated, RunContext& context, const Sink& sink) {
  const memory::Budget& budget = context.budget;
  const execute::Options& options = context.options;
  Set set;
  if (right.schema->num_fields() == 0) return Err("planner removed a required column");
  // The type comes from the schema, not from a batch, so the road is known even when the subquery
  // delivers no batch.
  QX_ASSIGN_OR_RETURN(set.right, Type::from_field(*right.schema->field(0)));
  set.left = key.type;
  QX_ASSIGN_OR_RETURN(set.base, budget.reserve(kBaseBytes));
  QX_ASSIGN_OR_RETURN(const Set::Road road, Set::road(set.left, set.right));

  QX_RETURN_IF_ERROR(right.run(context, [&](arrow::BatchRef batch) -> Status {
    QX_RETURN_IF_ERROR(cancelled_check(options));
    if (batch->num_columns() == 0) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(expr::Value column, expr::normalize_input(batch->column(0), set.right, budget));
    const arrow::ArrayData& values = *column.array;
    const bool all_null = values.type->id == arrow::TypeId::Null;
    for (int64_t i = 0; i < values.length; ++i) {
      if (uint64_t(i) % kCancelEvery == 0) QX_RETURN_IF_ERROR(cancelled_check(options));
      // Set before the NULL test, so that NULL rows, and NaN rows skipped further down, also make
      // the subquery non-empty.
      set.non_empty = true;
      if (all_null || values.is_null(i)) {
        set.null_seen = true;
        continue;
      }
      if (road == Set::Road::Exact) {
        // The exact road does not look for duplicates: a value that occurs three times is stored
        // and charged three times.
        QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(kKeyBytes));
        set.key_reservations.push_back(std::move(r));
        set.exact.push_back(values.decimal_value(i));
      } else if (road == Set::Road::Real) {
        QX_ASSIGN_OR_RETURN(std::optional<uint64_t> k, float_key(values, set.right, i));
        // NaN is dropped without setting null_seen. A subquery of NaN alone therefore gives false
        // for IN on a non-NULL key, not NULL.
        if (!k || set.reals.contains(*k)) continue;
        QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(kKeyBytes));
        set.key_reservations.push_back(std::move(r));
        set.reals.insert(*k);
      }
    }
    return Ok();
  }));

  const uint32_t left_scale = set.left.exact_scale();
  const uint32_t right_scale = set.right.exact_scale();
  return left.run(context, [&](arrow::BatchRef batch) -> Status {
    QX_RETURN_IF_ERROR(cancelled_check(options));
    // Stays in scope until the sink has returned, so the charge covers the output batch while it
    // is being passed on.
    QX_ASSIGN_OR_RETURN(memory::Reservation batch_reservation,
                        probe_reservation(budget, uint64_t(batch->num_rows), batch->num_columns()));
    QX_ASSIGN_OR_RETURN(expr::Input in, input(*batch, budget, &key));
    QX_ASSIGN_OR_RETURN(expr::Value value, key.eval(in, budget));
    const arrow::ArrayData& values = *value.array;
    const bool all_null = values.type->id == arrow::TypeId::Null;
    arrow::BooleanBuilder out;
    out.reserve(batch->num_rows);
    for (int64_t j = 0; j < batch->num_rows; ++j) {
      if (uint64_t(j) % kCancelEvery == 0) QX_RETURN_IF_ERROR(cancelled_check(options));
      const bool key_null = all_null || values.is_null(j);
      bool found = false;
      // For an empty subquery or a NULL key the mark is settled without a lookup, and found may
      // stay false.
      if (set.non_empty && !key_null) {
        if (road == Set::Road::Exact) {
          QX_ASSIGN_OR_RETURN(found, exact_found(set, values.decimal_value(j), left_scale,
                                                 right_scale, options));
        } else if (road == Set::Road::Real) {
          QX_ASSIGN_OR_RETURN(std::optional<uint64_t> k, float_key(values, set.left, j));
          found = k && !set.reals.empty() && set.reals.contains(*k);
        }
      }
      out.append_option(mark_of(!set.non_empty, key_null, found, set.null_seen, negated != 0));
    }
    return emit_marked(node, *batch, out, sink);
  });
}

// ---- planning --------------------------------------------------------------

Result<Type> validate(const expr::Expr& operand, const std::vector<arrow::FieldRef>& fields) {
  if (fields.size() != 1) return Err("semantic: IN subquery must return exactly one column");
  QX_ASSIGN_OR_RETURN(Type column, Type::from_field(*fields[0]));
  // Binds operand = column just to learn whether the two types can be compared; the resulting
  // expression is not used, only its error text.
  Result<expr::Expr> typed = bind::binary(expr::Op::Eq, operand, expr::Expr::column(0, column));
  if (!typed) return Err("unsupported: IN subquery " + typed.error());
  // Int against Float is refused in both directions although the equality may bind. Decimal
  // against Float is not caught here and takes the real road when run.
  const bool int_real = (operand.type.tag == Tag::Int && column.tag == Tag::Float) ||
                        (operand.type.tag == Tag::Float && column.tag == Tag::Int);
  if (int_real) return Err("unsupported: mixed Int/Float IN subquery comparison");
  return column;
}

// Builds three nodes: the mark operator appends a boolean, a filter selects on it, and a
// projection removes it again, so the result has the schema of outer.
Node positive(Node outer, Node subquery, expr::Expr key, const std::string& mark_name) {
  // Schema, width and row estimate are taken before outer is moved into the mark node.
  const arrow::SchemaRef outer_schema = outer.schema;
  const size_t n = outer_schema->num_fields();
  const uint64_t rows = outer.estimated_rows;
  std::vector<arrow::FieldRef> fields = outer_schema->fields;
  // Nullable, because a miss against a subquery with a NULL has an unknown mark.
  fields.push_back(arrow::field(mark_name, arrow::boolean(), true));
  arrow::SchemaRef marked = arrow::schema(std::move(fields));
  Node mark(marked, op::TypedNullAwareMark{std::move(outer), std::move(subquery), std::move(key), 0},
            rows);
  // The mark sits just after the n outer columns. With n = 2 the filter reads column 2 and the
  // projection keeps columns 0 and 1.
  Node filter(marked, op::Filter{expr::Expr::column(n, Type::boolean()), std::move(mark)}, rows);
  std::vector<size_t> columns(n);
  for (size_t i = 0; i < n; ++i) columns[i] = i;
  return Node(outer_schema, op::ColumnProject{std::move(filter), std::move(columns)}, rows);
}

// True as soon as one term is not an equality whose sides bind to a and b respectively, in either
// order. Whether binding succeeds serves as the test, and an empty list gives false.
bool has_non_cross_equality(const std::vector<sql::Expr>& terms, const std::vector<arrow::FieldRef>& a,
                            const std::vector<arrow::FieldRef>& b) {
  const bind::Binder binder_a(a);
  const bind::Binder binder_b(b);
  for (const sql::Expr& term : terms) {
    const auto* eq = term.as<sql::BinaryOp>();
    if (eq == nullptr || eq->op != sql::BinaryOperator::Eq) return true;
    const bool forward = binder_a.expr(*eq->left) && binder_b.expr(*eq->right);
    if (!forward && !(binder_a.expr(*eq->right) && binder_b.expr(*eq->left))) return true;
  }
  return false;
}

}  // namespace in_subquery

namespace {

// Guesses that a quarter of the rows survive, without reaching zero: 8 gives 2, while 7 and 0 both
// give 1.
uint64_t quarter(uint64_t rows) { return rows >= 8 ? rows / 4 : 1; }

}  // namespace

// Places a semi join as deep in the input as the key's columns allow, so rows drop out before the
// joins above. It yields no NULL marks, so it suits a positive IN used as a filter, where false
// and unknown both discard the row.
Result<Node> membership(Node input, Node subquery, expr::Expr key) {
  std::set<uint64_t> used;
  key.columns(used);
  const uint64_t rows = quarter(input.estimated_rows);
  // Copied before the branches below move parts out of input; the rebuilt nodes keep this schema.
  arrow::SchemaRef schema = input.schema;
  // A filter passes its child's columns through in place, so the key's column numbers hold below
  // it and the predicate can stay above.
  if (auto* f = input.as<op::Filter>()) {
    QX_ASSIGN_OR_RETURN(Node child, membership(std::move(*f->child), std::move(subquery), std::move(key)));
    return Node(std::move(schema), op::Filter{std::move(f->predicate), std::move(child)}, rows);
  }
  if (auto* r = input.as<op::Rename>()) {
    QX_ASSIGN_OR_RETURN(Node child, membership(std::move(*r->child), std::move(subquery), std::move(key)));
    return Node(std::move(schema), op::Rename{std::move(child)}, rows);
  }
  // The test for an empty set must come before rbegin() and begin() are read below. A key without
  // columns belongs to neither side, so its semi join goes on top of the join.
  if (auto* j = input.as<op::HashJoin>(); j && j->kind == kInnerJoin && !used.empty()) {
    const uint64_t left_width = j->left->schema->num_fields();
    // The set is ordered, so its largest and smallest entries suffice. With 3 left columns, a key
    // on {0, 2} goes left, one on {3, 4} goes right, and one on {2, 3} needs both and stays above
    // the join.
    const bool all_left = *used.rbegin() < left_width;
    const bool all_right = *used.begin() >= left_width;
    if (all_left) {
      QX_ASSIGN_OR_RETURN(Node left, membership(std::move(*j->left), std::move(subquery), std::move(key)));
      j->left = std::move(left);
      input.estimated_rows = rows;
      return input;
    }
    if (all_right) {
      std::vector<std::optional<uint64_t>> table(input.schema->num_fields());
      // Join output numbers the right side's columns after the left's. With left_width 3, column 4
      // becomes column 1 of the right child. Entries for left columns stay empty, as the key uses
      // none of them.
      for (uint64_t p = left_width; p < table.size(); ++p) table[p] = p - left_width;
      QX_RETURN_IF_ERROR(key.remap_columns(table));
      QX_ASSIGN_OR_RETURN(Node right, membership(std::move(*j->right), std::move(subquery), std::move(key)));
      j->right = std::move(right);
      input.estimated_rows = rows;
      return input;
    }
  }
  // Copied out because the next statements move key away while the subquery's column still needs
  // its type.
  const Type column_type = key.type;
  std::vector<std::pair<expr::Expr, expr::Expr>> keys;
  keys.emplace_back(std::move(key), expr::Expr::column(0, column_type));
  return Node(std::move(schema),
              op::HashJoin{std::move(input), std::move(subquery), std::move(keys), std::nullopt, kSemiJoin}, rows);
}

}  // namespace quorlix::rel
