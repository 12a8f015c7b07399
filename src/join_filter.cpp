/*
 * Sizes and charges the memory of a column gather before running it, and evaluates a join's
 * residual predicate over candidate pairs on gathered columns. Both gather forms estimate, reserve
 * and then take, so a refused reservation returns before the take runs. Preparing a filter
 * resolves which combined columns the predicate reads and their types; each evaluation then
 * gathers just those for its pairs and hands them to the predicate. The first failure ends the
 * call and is passed up.
 */
#include "join_filter.h"

#include <set>
#include <string>

#include "arrow/compute/take.h"

namespace quorlix::join_filter {

namespace {

constexpr std::string_view kGatherOverflow = "join gather size overflow";

// rows x 17 + 256, refused when it passes 64 bits.
Result<uint64_t> base_estimate(uint64_t rows) {
  uint64_t bytes = 0;
  // The sum is tested by subtracting from the maximum, so the addition on return cannot wrap. For
  // 1000 rows the result is 17000 + 256 = 17256.
  if (__builtin_mul_overflow(rows, kGatherBytesPerRow, &bytes) ||
      bytes > UINT64_MAX - kGatherBaseBytes) {
    return Err(std::string(kGatherOverflow));
  }
  return bytes + kGatherBaseBytes;
}

bool is_utf8_32(const arrow::ArrayData& column) { return column.id() == arrow::TypeId::Utf8; }

// Byte length of a non-NULL Utf8 value.
uint64_t value_bytes(const arrow::ArrayData& column, int64_t row) {
  // Both offsets are widened before the subtraction; offsets 10 and 14 give 4 bytes.
  const int32_t* o = column.offsets32();
  return uint64_t(int64_t(o[row + 1]) - int64_t(o[row]));
}

}  // namespace

Result<Gathered> gather(const arrow::ArrayData& column, const arrow::ArrayData& rows,
                        const memory::Budget& budget) {
  const uint64_t n = uint64_t(rows.length);
  QX_ASSIGN_OR_RETURN(uint64_t estimate, base_estimate(n));
  if (is_utf8_32(column)) {
    const uint32_t* index = rows.values<uint32_t>();
    for (uint64_t k = 0; k < n; ++k) {
      // The index slot under a NULL is not read; its row is already counted in the base estimate.
      if (!rows.is_valid(int64_t(k))) continue;
      const int64_t row = int64_t(index[k]);
      // The range test comes first, so validity and offsets are read only inside the column.
      if (row >= column.length || !column.is_valid(row)) continue;
      // A row listed twice counts twice. Three rows with texts of 5 bytes, 5 bytes and NULL give
      // 51 + 256 + 10 = 317.
      if (__builtin_add_overflow(estimate, value_bytes(column, row), &estimate)) {
        return Err(std::string(kGatherOverflow));
      }
    }
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(estimate));
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken, arrow::compute::take(column, rows));
  return Gathered{std::move(taken), std::move(reservation)};
}

Result<uint64_t> gather_bytes(const arrow::ArrayData& column, const uint32_t* rows, uint64_t count) {
  QX_ASSIGN_OR_RETURN(uint64_t estimate, base_estimate(count));
  if (is_utf8_32(column)) {
    for (uint64_t k = 0; k < count; ++k) {
      const int64_t row = int64_t(rows[k]);
      if (row >= column.length || !column.is_valid(row)) continue;
      if (__builtin_add_overflow(estimate, value_bytes(column, row), &estimate)) {
        return Err(std::string(kGatherOverflow));
      }
    }
  }
  return estimate;
}

Result<Gathered> gather(const arrow::ArrayData& column, const uint32_t* rows, uint64_t count,
                        const memory::Budget& budget) {
  // Sharing the estimator keeps the amount reserved equal to what gather_bytes reports for the
  // same rows.
  QX_ASSIGN_OR_RETURN(uint64_t estimate, gather_bytes(column, rows, count));
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(estimate));
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken,
                      arrow::compute::take_u32(column, rows, int64_t(count)));
  return Gathered{std::move(taken), std::move(reservation)};
}

Result<JoinFilter> JoinFilter::make(const expr::Expr& predicate,
                                    const std::vector<arrow::FieldRef>& combined_fields) {
  JoinFilter filter;
  filter.predicate_ = &predicate;
  filter.field_count_ = combined_fields.size();
  // The set drops repeats and iterates in ascending order, so each column is gathered once per
  // eval and columns() comes out sorted.
  std::set<uint64_t> read;
  predicate.columns(read);
  for (uint64_t index : read) {
    if (index >= combined_fields.size()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type type, types::Type::from_field(*combined_fields[index]));
    filter.columns_.emplace_back(index, type);
  }
  return filter;
}

Result<JoinFilter::Evaluated> JoinFilter::eval(const arrow::RecordBatch& left,
                                               const arrow::RecordBatch& right,
                                               const uint32_t* left_rows,
                                               const uint32_t* right_rows, uint64_t pairs,
                                               const memory::Budget& budget) const {
  expr::Input input;
  // Sized to the whole combined schema so the predicate's indices apply unchanged; positions it
  // does not read stay default.
  input.columns.resize(field_count_);
  input.rows = pairs;
  uint64_t gathered_bytes = 0;
  const uint64_t left_width = left.num_columns();
  for (const auto& [index, type] : columns_) {
    const bool from_left = index < left_width;
    const arrow::RecordBatch& side = from_left ? left : right;
    // With 3 left columns, index 4 becomes column 1 of the right batch.
    const uint64_t at = from_left ? index : index - left_width;
    if (at >= side.num_columns()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(Gathered g, gather(*side.column(size_t(at)),
                                           from_left ? left_rows : right_rows, pairs, budget));
    // Measured on the array as taken, before normalisation, and summed over the columns.
    gathered_bytes += arrow::memory_size(*g.array);
    QX_ASSIGN_OR_RETURN(expr::Value value, expr::normalize_input(g.array, type, budget));
    input.columns[size_t(index)] = std::move(value);
    // g's reservation ends here: the normalised value now pays for the column.
  }
  QX_ASSIGN_OR_RETURN(expr::Value value, predicate_->eval(input, budget));
  return Evaluated{std::move(value), gathered_bytes};
}

}  // namespace quorlix::join_filter
