/*
 * Scans one owner range's batches and widens a running minimum and maximum of the group key, on
 * which the ordering of the ranges is later judged. Each batch passes a shape and type check, then
 * a check of the key column, and only then are its raw values read. An unsuitable batch is a
 * normal outcome recorded in the producer's flag, while cancellation and row-count overflow come
 * back as errors.
 */
#include "execute/pipeline/source_owned/proof.h"

#include <algorithm>

#include "execute/pipeline.h"
#include "rel/context.h"

namespace quorlix::execute::pipeline::source_owned::proof {

namespace {

using types::int128;

// Key values folded between two cancellation polls.
constexpr int64_t kPollValues = 4096;

bool engine_reads(const arrow::DataType& type) {
  switch (type.id) {
    case arrow::TypeId::Null:
    case arrow::TypeId::Boolean:
    case arrow::TypeId::Int32:
    case arrow::TypeId::Int64:
    case arrow::TypeId::Float64:
    case arrow::TypeId::Date32:
    case arrow::TypeId::Binary:
    case arrow::TypeId::Utf8:
      return true;
    case arrow::TypeId::Decimal128:
      return type.scale >= 0 && type.scale <= int32_t(types::kMaxScale);
    default:
      return false;
  }
}

// Narrower than engine_reads: only types whose values convert exactly to int128, so bounds of
// every key type compare alike.
bool is_key_type(const arrow::DataType& type) {
  return type.id == arrow::TypeId::Int32 || type.id == arrow::TypeId::Int64 ||
         (type.id == arrow::TypeId::Decimal128 && type.scale >= 0 &&
          type.scale <= int32_t(types::kMaxScale));
}

// The default branch reads a decimal, so the column must already have passed is_key_type.
int128 key_value(const arrow::ArrayData& column, int64_t i) {
  switch (column.type->id) {
    case arrow::TypeId::Int32:
      return column.values<int32_t>()[i];
    case arrow::TypeId::Int64:
      return column.values<int64_t>()[i];
    default:
      return column.decimal_value(i);
  }
}

// The smallest and largest key of rows [start, end) (end > start), in
// one typed pass the compiler can vectorise.
template <class T>
std::pair<int128, int128> typed_bounds(const T* v, int64_t start, int64_t end) {
  // Seeding from the first row needs a non-empty span; step's loop guarantees one.
  T low = v[start], high = v[start];
  for (int64_t i = start + 1; i < end; ++i) {
    low = v[i] < low ? v[i] : low;
    high = v[i] > high ? v[i] : high;
  }
  return {int128(low), int128(high)};
}

std::pair<int128, int128> span_bounds(const arrow::ArrayData& column, int64_t start, int64_t end) {
  switch (column.type->id) {
    case arrow::TypeId::Int32:
      return typed_bounds(column.values<int32_t>(), start, end);
    case arrow::TypeId::Int64:
      return typed_bounds(column.values<int64_t>(), start, end);
    default: {
      int128 low = key_value(column, start), high = low;
      for (int64_t i = start + 1; i < end; ++i) {
        const int128 v = column.decimal_value(i);
        low = v < low ? v : low;
        high = v > high ? v : high;
      }
      return {low, high};
    }
  }
}

// True when `batch` has the input's shape and every needed column a type
// the engine reads.
bool acceptable(const arrow::RecordBatch& batch, const Input& input) {
  if (batch.num_columns() != input.schema->num_fields()) return false;
  for (uint64_t c : input.columns) {
    // Checked before the column is fetched, since the index comes from the plan and not from this
    // batch.
    if (c >= batch.num_columns()) return false;
    const arrow::DataType& type = *batch.column(c)->type;
    if (!(type == *input.schema->field(c)->type) || !engine_reads(type)) return false;
  }
  return true;
}

}  // namespace

// Resumes at the producer's cursor and returns Ok both at the end of the range and on
// disqualification, so callers must test the flag before using the bounds, which may then cover
// only part of the range.
Status step(ProofProducer& p, const spill::Cancellation& cancellation) {
  const Input& input = *p.input;
  while (true) {
    QX_RETURN_IF_ERROR(cancellation.check());
    if (p.cursor >= p.end) break;
    const arrow::RecordBatch& batch = *input.input->batches[size_t(p.cursor)];
    ++p.cursor;
    const uint64_t n = uint64_t(batch.num_rows);
    // The batch's rows are counted before it is checked, so a disqualifying batch is included in
    // the total.
    if (__builtin_add_overflow(p.rows, n, &p.rows)) return Err("source owner rows overflow");
    if (!acceptable(batch, input)) {
      p.disqualified = true;
      break;
    }
    const arrow::ArrayData& key = *batch.column(input.key_column);
    // NULLs must be ruled out first, because span_bounds never looks at validity and would fold
    // whatever value lies in a NULL slot.
    if (key.null_count != 0 || !is_key_type(*key.type)) {
      p.disqualified = true;
      break;
    }
    // A key column of 10,000 values is folded as [0, 4096), [4096, 8192) and [8192, 10000). An
    // empty batch skips the loop, so a range of only empty batches ends with no bounds at all.
    for (int64_t start = 0; start < key.length; start += kPollValues) {
      QX_RETURN_IF_ERROR(cancellation.check());
      const auto span = span_bounds(key, start, std::min(key.length, start + kPollValues));
      if (!p.bounds) {
        p.bounds = span;
      } else {
        p.bounds->first = std::min(p.bounds->first, span.first);
        p.bounds->second = std::max(p.bounds->second, span.second);
      }
    }
  }
  return Ok();
}

}  // namespace quorlix::execute::pipeline::source_owned::proof
