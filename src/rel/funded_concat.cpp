#include "rel/funded_concat.h"

#include <cstring>
#include <string>

#include "arrow/compute/concat.h"
#include "arrow/compute/gather.h"

namespace quorlix::rel::funded_concat {

namespace {

constexpr std::string_view kSizeOverflow = "join concat size overflow";

auto overflow() { return Err(std::string(kSizeOverflow)); }

bool funded_type(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::Null:
    case arrow::TypeId::Boolean:
    case arrow::TypeId::Int32:
    case arrow::TypeId::Int64:
    case arrow::TypeId::Float64:
    case arrow::TypeId::Date32:
    case arrow::TypeId::Utf8:
    case arrow::TypeId::Decimal128:
      return true;
    default:
      return false;
  }
}

// Memory of a batch's columns, or nothing on overflow.
bool add_columns(const arrow::RecordBatch& batch, uint64_t& total) {
  for (const auto& c : batch.columns) {
    if (__builtin_add_overflow(total, uint64_t(arrow::memory_size(*c)), &total)) return false;
  }
  return true;
}

// The accounted size of a funded batch.
Result<uint64_t> accounted(const arrow::RecordBatch& batch) {
  uint64_t need = 0, per_column = 0;
  if (!add_columns(batch, need) ||
      __builtin_mul_overflow(uint64_t(batch.num_columns()), kBytesPerColumn, &per_column) ||
      __builtin_add_overflow(need, per_column, &need) ||
      __builtin_add_overflow(need, kBatchBytes, &need)) {
    return Err(std::string(kSizeOverflow));
  }
  return need;
}

// Bytes per value of a fixed-width type the split concatenation copies
// directly, or 0.
size_t copied_width(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::Int32:
    case arrow::TypeId::Date32: return 4;
    case arrow::TypeId::Int64:
    case arrow::TypeId::Float64: return 8;
    case arrow::TypeId::Decimal128: return 16;
    default: return 0;
  }
}

}  // namespace

Result<arrow::BatchRef> concat_split(const arrow::SchemaRef& schema,
                                     const std::vector<arrow::BatchRef>& batches,
                                     const split_work::Helpers& helpers) {
  const size_t fields = schema->num_fields();
  if (helpers.count() == 0 || batches.size() < 2 || fields == 0) {
    return arrow::compute::concat_batches(schema, batches);
  }
  // Shapes are checked first, so every error below is the serial road's.
  int64_t rows = 0;
  for (const auto& b : batches) {
    if (b->num_columns() != fields) return arrow::compute::concat_batches(schema, batches);
    for (size_t c = 0; c < fields; ++c) {
      if (!(*b->columns[c]->type == *schema->field(c)->type)) {
        return arrow::compute::concat_batches(schema, batches);
      }
    }
    rows += b->num_rows;
  }
  // Copied columns: fixed width, no NULLs in any input, at least one cache
  // line of values (the serial builder's buffer is then exactly
  // round_up_64(rows x width) bytes, as is the one allocated here). Text
  // and binary columns without NULLs are copied too, each part's offsets
  // shifted by the bytes of the parts before it; their offsets and bytes
  // get buffers of the sizes the serial builder reserves up front.
  std::vector<size_t> width(fields, 0);
  std::vector<bool> text(fields, false);
  std::vector<std::shared_ptr<arrow::Buffer>> values(fields), bytes(fields);
  std::vector<std::vector<int64_t>> byte_starts(fields);
  std::vector<int64_t> starts(batches.size() + 1, 0);
  for (size_t b = 0; b < batches.size(); ++b) starts[b + 1] = starts[b] + batches[b]->num_rows;
  for (size_t c = 0; c < fields; ++c) {
    const arrow::TypeId id = schema->field(c)->type->id;
    const bool is_text = id == arrow::TypeId::Utf8 || id == arrow::TypeId::Binary;
    const size_t w = copied_width(id);
    if ((w == 0 && !is_text) || (w != 0 && size_t(rows) * w < 64)) continue;
    bool nulls = false;
    for (const auto& b : batches) nulls = nulls || b->columns[c]->null_count > 0;
    if (nulls) continue;
    if (is_text) {
      // A column past 32-bit offsets is left whole: its concatenation
      // fails with the serial road's message.
      std::vector<int64_t>& at = byte_starts[c];
      at.assign(batches.size() + 1, 0);
      for (size_t b = 0; b < batches.size(); ++b) {
        const arrow::ArrayData& part = *batches[b]->columns[c];
        at[b + 1] = at[b] + (part.length > 0 ? int64_t(part.offsets32()[part.length]) -
                                                   part.offsets32()[0]
                                             : 0);
      }
      if (at.back() > arrow::compute::kMaxOffset32) continue;
      text[c] = true;
      values[c] = arrow::Buffer::allocate_for_overwrite((size_t(rows) + 1) * 4);
      reinterpret_cast<int32_t*>(values[c]->mutable_data())[0] = 0;
      bytes[c] = arrow::Buffer::allocate_for_overwrite(size_t(at.back()));
      continue;
    }
    width[c] = w;
    values[c] = arrow::Buffer::allocate_for_overwrite(size_t(rows) * w);
  }
  // Tasks: first one per column concatenated whole, then one per (copied
  // column, input batch).
  std::vector<size_t> whole, copied;
  for (size_t c = 0; c < fields; ++c) (width[c] || text[c] ? copied : whole).push_back(c);
  std::vector<arrow::ArrayRef> columns(fields);
  const size_t tasks = whole.size() + copied.size() * batches.size();
  QX_RETURN_IF_ERROR(helpers.run(tasks, [&](size_t t) -> Status {
    if (t < whole.size()) {
      const size_t c = whole[t];
      std::vector<arrow::ArrayRef> parts;
      parts.reserve(batches.size());
      for (const auto& b : batches) parts.push_back(b->columns[c]);
      QX_ASSIGN_OR_RETURN(columns[c], arrow::compute::concat(parts));
      return Ok();
    }
    t -= whole.size();
    const size_t c = copied[t / batches.size()];
    const size_t b = t % batches.size();
    const arrow::ArrayData& part = *batches[b]->columns[c];
    if (part.length == 0) return Ok();
    if (text[c]) {
      const int32_t* from = part.offsets32();
      const int32_t shift = int32_t(byte_starts[c][b] - from[0]);
      int32_t* to = reinterpret_cast<int32_t*>(values[c]->mutable_data()) + starts[b] + 1;
      for (int64_t i = 0; i < part.length; ++i) to[i] = from[i + 1] + shift;
      std::memcpy(bytes[c]->mutable_data() + byte_starts[c][b], part.value_data() + from[0],
                  size_t(from[part.length] - from[0]));
      return Ok();
    }
    const size_t w = width[c];
    std::memcpy(values[c]->mutable_data() + size_t(starts[b]) * w,
                part.buffers[1]->data() + size_t(part.offset) * w, size_t(part.length) * w);
    return Ok();
  }));
  for (size_t c : copied) {
    std::vector<arrow::BufferRef> buffers{nullptr, std::move(values[c])};
    if (text[c]) buffers.push_back(std::move(bytes[c]));
    columns[c] = arrow::make_array(batches[0]->columns[c]->type, rows, std::move(buffers));
  }
  return arrow::RecordBatch::make(schema, std::move(columns), rows);
}

Result<FundedBatch> FundedBatch::from_prepaid(arrow::BatchRef batch, memory::Reservation prepaid,
                                              const memory::Budget& budget) {
  if (!prepaid.funded_by(budget)) return Err("join build payload funding domain mismatch");
  QX_ASSIGN_OR_RETURN(uint64_t need, accounted(*batch));
  if (prepaid.bytes() < need) return Err("join build payload exceeds prepaid reservation");
  prepaid.release_excess(need);
  return FundedBatch(std::move(batch), std::move(prepaid));
}

Result<JoinBuild> for_join(const arrow::SchemaRef& schema,
                           const std::vector<arrow::BatchRef>& batches,
                           const memory::Budget& budget, const spill::Cancellation& cancellation,
                           const split_work::Helpers& helpers) {
  bool funded = true;
  bool has_null_field = false;
  for (const auto& f : schema->fields) {
    funded = funded && funded_type(f->type->id);
    has_null_field = has_null_field || f->type->id == arrow::TypeId::Null;
  }
  if (!funded) {
    QX_RETURN_IF_ERROR(cancellation.check());
    uint64_t total = 0;
    for (const auto& b : batches) {
      if (!add_columns(*b, total)) return overflow();
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(total));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef batch, arrow::compute::concat_batches(schema, batches));
    return JoinBuild{std::move(batch), std::move(reservation), false};
  }

  QX_RETURN_IF_ERROR(cancellation.check());
  const uint64_t fields = schema->num_fields();
  uint64_t rows = 0, memory = 0;
  for (const auto& b : batches) {
    QX_RETURN_IF_ERROR(cancellation.check());
    if (b->num_columns() != fields) return Err("join concat input schema mismatch");
    for (size_t i = 0; i < fields; ++i) {
      if (!(*b->column(i)->type == *schema->field(i)->type)) {
        return Err("join concat input schema mismatch");
      }
    }
    if (__builtin_add_overflow(rows, uint64_t(b->num_rows), &rows) || !add_columns(*b, memory)) {
      return overflow();
    }
  }
  // prepaid = memory + 16 x fields + 568 + 512 x fields
  uint64_t prepaid = memory, term = 0;
  if (__builtin_mul_overflow(fields, kBytesPerColumn, &term) ||
      __builtin_add_overflow(prepaid, term, &prepaid) ||
      __builtin_add_overflow(prepaid, kBatchBytes, &prepaid) ||
      __builtin_mul_overflow(fields, kPrepaidSlackPerField, &term) ||
      __builtin_add_overflow(prepaid, term, &prepaid)) {
    return overflow();
  }
  // A field whose NULLs sit in some inputs only gets a validity bitmap over
  // all rows, while the inputs without NULLs paid for none: the per-field
  // allowance covers that only for a few thousand rows, so such a field is
  // prepaid a whole bitmap (trimmed to the real size once built).
  const uint64_t bitmap = rows / 8 + 1 + 64;
  for (size_t i = 0; i < fields; ++i) {
    bool with_nulls = false, without = false;
    for (const auto& b : batches) {
      if (b->num_rows > 0) (b->column(i)->null_count > 0 ? with_nulls : without) = true;
    }
    if (with_nulls && without && __builtin_add_overflow(prepaid, bitmap, &prepaid)) return overflow();
  }
  // scratch = 32 x fields + c x batches + 512
  const uint64_t per_batch = has_null_field ? kScratchBytesPerBatchWithNull : kScratchBytesPerBatch;
  uint64_t scratch = 0;
  if (__builtin_mul_overflow(fields, kScratchBytesPerField, &scratch) ||
      __builtin_mul_overflow(uint64_t(batches.size()), per_batch, &term) ||
      __builtin_add_overflow(scratch, term, &scratch) ||
      __builtin_add_overflow(scratch, kScratchBaseBytes, &scratch)) {
    return overflow();
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation prepaid_reservation, budget.reserve(prepaid));
  QX_ASSIGN_OR_RETURN(memory::Reservation scratch_reservation, budget.reserve(scratch));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef batch, concat_split(schema, batches, helpers));
  QX_ASSIGN_OR_RETURN(FundedBatch funded_batch,
                      FundedBatch::from_prepaid(std::move(batch), std::move(prepaid_reservation), budget));
  if (uint64_t(funded_batch.batch()->num_rows) != rows) return Err("join concat row count mismatch");
  QX_RETURN_IF_ERROR(cancellation.check());
  // The scratch reservation is released on return.
  arrow::BatchRef built = funded_batch.batch();
  return JoinBuild{std::move(built), std::move(funded_batch).take_reservation(), true};
}

}  // namespace quorlix::rel::funded_concat
