/*
 * Splits the rows of incoming batches by a hash of their leading key columns and spills each
 * partition to its own files. push hashes the rows, gathers them into per-partition chunks and
 * buffers those under a row and a byte limit. A full buffer goes through flush, which joins the
 * chunks into one batch and writes it to the spill store. finish flushes what remains and hands
 * over the partitions, so rows still buffered reach disk only through it.
 */
#include "spill_partition.h"

#include <cstring>

#include "arrow/compute/concat.h"
#include "arrow/compute/take.h"
#include "common/hash_mix.h"
#include "expr.h"
#include "keys.h"

namespace quorlix::spill_partition {

namespace {
constexpr uint64_t kChunkOverheadBytes = 256;
constexpr uint64_t kWorkspaceBaseBytes = 4096;

// Sets *overflow but never clears it, so the caller must start it at false. Once it is set, the
// returned sum has wrapped and must not be used.
uint64_t batch_memory(const arrow::RecordBatch& batch, bool* overflow) {
  uint64_t m = 0;
  for (const auto& c : batch.columns) {
    if (__builtin_add_overflow(m, uint64_t(arrow::memory_size(*c)), &m)) *overflow = true;
  }
  return m;
}
}  // namespace

uint64_t hash_key(std::string_view bytes) {
  // Word-at-a-time multiply-xor with a final avalanche, so every pair of
  // bits depends on every input byte.
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (uint64_t(bytes.size()) * 0xA0761D6478BD642FULL);
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = mix64(h ^ w) * 0xE7037ED1A0B428DBULL;
  }
  uint64_t tail = 0;
  if (bytes.size() > i) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  // The tail holds at most 7 bytes, and the xor puts their count in the top byte. For 11 bytes,
  // one full word is mixed in the loop, 3 bytes land in the tail and the count is 3.
  return mix64(h ^ tail ^ (uint64_t(bytes.size() - i) << 56));
}

Result<PartitionWriter> PartitionWriter::make(const spill::SpillStore& store,
                                              const memory::Budget& budget,
                                              const execute::Options& options, size_t key_columns,
                                              uint32_t depth) {
  QX_ASSIGN_OR_RETURN(memory::Reservation base, budget.reserve(kBaseReservationBytes));
  PartitionWriter w(store, budget, options);
  w.base_ = std::move(base);
  w.key_columns_ = key_columns;
  w.depth_ = depth;
  w.buffer_row_limit_ = std::max<uint64_t>(options.batch_rows, kMinBufferRows);
  // One buffer may hold 1/32 of the budget: a limit of 64 MiB gives 2 MiB. The floor of 1 keeps
  // the limit above zero for budgets under 32 bytes.
  w.buffer_byte_limit_ = std::max<uint64_t>(budget.limit() / 32, 1);
  return w;
}

Status PartitionWriter::check_cancel() const {
  return options_->check_cancel();
}

Status PartitionWriter::push(const arrow::RecordBatch& batch) {
  QX_RETURN_IF_ERROR(check_cancel());
  const uint64_t n = uint64_t(batch.num_rows);
  if (n == 0) return Ok();
  if (batch.num_columns() < key_columns_) return Err("internal: partition key columns missing");
  std::array<std::vector<uint32_t>, kPartitions> lists;
  memory::Reservation lists_reserved;
  {
    uint64_t need;
    // An index takes 4 bytes, so 16 per row leaves room for the growth of the vectors; 1000 rows
    // reserve 16256 bytes.
    if (__builtin_mul_overflow(n, uint64_t{16}, &need) ||
        __builtin_add_overflow(need, uint64_t{256}, &need)) {
      return Err("partition indices overflow");
    }
    std::optional<keys::Keys> keys;
    std::vector<expr::Value> values;
    if (key_columns_ > 0) {
      for (size_t k = 0; k < key_columns_; ++k) {
        QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(batch.column(k), *budget_));
        values.push_back(std::move(v));
      }
      QX_ASSIGN_OR_RETURN(keys::Keys encoded,
                          keys::Keys::with_text_encoding(values, n, *budget_, true));
      keys.emplace(std::move(encoded));
    }
    QX_ASSIGN_OR_RETURN(lists_reserved, budget_->reserve(need));
    // Exactly 2^32 rows still fit, as the last index is then 2^32 - 1.
    if (n > (uint64_t{1} << 32)) return Err("partition row overflow");
    // Without key columns each row gets this one hash, so the whole input falls into a single
    // partition.
    const uint64_t empty_hash = hash_key({});
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t h = keys ? hash_key(keys->row(i)) : empty_hash;
      Partition& p = partitions_[partition_of(h, depth_)];
      if (p.first_hash) {
        // Notes whether a partition holds more than one hash. Rows with equal hashes share a
        // partition at any depth, because partition_of is given just the hash and the depth.
        if (*p.first_hash != h) p.other_hashes_seen = true;
      } else {
        p.first_hash = h;
      }
      if (i >= (uint64_t{1} << 32)) return Err("partition row overflow");
      lists[partition_of(h, depth_)].push_back(uint32_t(i));
    }
  }
  bool overflow = false;
  const uint64_t input_memory = batch_memory(batch, &overflow);
  for (size_t p = 0; p < kPartitions; ++p) {
    const auto& list = lists[p];
    uint64_t s = 0;
    while (s < list.size()) {
      QX_RETURN_IF_ERROR(check_cancel());
      if (overflow || input_memory > (UINT64_MAX - kWorkspaceBaseBytes) / 2) {
        return Err("partition take overflow");
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation workspace,
                          budget_->reserve(2 * input_memory + kWorkspaceBaseBytes));
      Buffer& buffer = buffers_[p];
      // push flushes a buffer that reaches its row limit, so the subtraction cannot wrap and c is
      // at least 1.
      uint64_t c = std::min<uint64_t>(list.size() - s, buffer_row_limit_ - buffer.rows);
      arrow::BatchRef chunk;
      uint64_t m = 0;
      while (true) {
        std::vector<arrow::ArrayRef> columns;
        columns.reserve(batch.num_columns());
        bool chunk_overflow = false;
        for (const auto& column : batch.columns) {
          QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken,
                              arrow::compute::take_u32(*column, list.data() + s, int64_t(c)));
          columns.push_back(std::move(taken));
        }
        QX_ASSIGN_OR_RETURN(chunk, arrow::RecordBatch::make(batch.schema, std::move(columns), int64_t(c)));
        m = batch_memory(*chunk, &chunk_overflow);
        if (chunk_overflow || m > UINT64_MAX - kChunkOverheadBytes) return Err("partition retention overflow");
        const uint64_t room = buffer_byte_limit_ > buffer.bytes ? buffer_byte_limit_ - buffer.bytes : 0;
        if (room >= m + kChunkOverheadBytes) break;
        // One row cannot be split further, so it goes into an emptied buffer even when it is
        // larger than the byte limit. The test after the append then flushes it at once.
        if (c == 1) {
          if (buffer.rows > 0) QX_RETURN_IF_ERROR(flush(p));
          break;
        }
        // Halves rounding up, so c reaches 1 and never 0: 5 rows become 3, then 2, then 1. The
        // rows left out are taken by the next round of the outer loop.
        c = c - c / 2;
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation held, budget_->reserve(m + kChunkOverheadBytes));
      uint64_t bytes;
      if (__builtin_add_overflow(buffer.bytes, m + kChunkOverheadBytes, &bytes)) {
        return Err("partition retention overflow");
      }
      buffer.chunks.push_back(std::move(chunk));
      buffer.reservations.push_back(std::move(held));
      buffer.rows += c;
      buffer.bytes = bytes;
      if (buffer.rows >= buffer_row_limit_ || buffer.bytes >= buffer_byte_limit_) {
        QX_RETURN_IF_ERROR(flush(p));
      }
      s += c;
    }
  }
  return Ok();
}

// Empties the buffer after the write has succeeded; an earlier error leaves its chunks and their
// reservations in place. An empty buffer writes no file.
Status PartitionWriter::flush(size_t p) {
  Buffer& buffer = buffers_[p];
  if (buffer.rows == 0) return Ok();
  QX_RETURN_IF_ERROR(check_cancel());
  uint64_t b = 0;
  for (const auto& chunk : buffer.chunks) {
    bool overflow = false;
    const uint64_t m = batch_memory(*chunk, &overflow);
    if (overflow || __builtin_add_overflow(b, m, &b)) return Err("partition buffer overflow");
  }
  // The first test keeps 2 * b from wrapping, which the second test depends on.
  if (b >= (uint64_t{1} << 63) || 2 * b > UINT64_MAX - kWorkspaceBaseBytes) {
    return Err("partition concat overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation workspace, budget_->reserve(2 * b + kWorkspaceBaseBytes));
  const auto& schema = buffer.chunks.front()->schema;
  arrow::BatchRef joined;
  if (schema->num_fields() == 0) {
    // Concatenation cannot see rows without columns; count them instead.
    QX_ASSIGN_OR_RETURN(joined, arrow::RecordBatch::make(schema, {}, int64_t(buffer.rows)));
  } else {
    QX_ASSIGN_OR_RETURN(joined, arrow::compute::concat_batches(schema, buffer.chunks));
  }
  QX_ASSIGN_OR_RETURN(spill::SpillFile file, store_->write_batch(*joined));
  partitions_[p].files.push_back(std::move(file));
  partitions_[p].rows += uint64_t(joined->num_rows);
  // Drops the chunks together with their reservations. It assigns to the same object, so the
  // reference that push holds stays valid.
  buffer = Buffer{};
  return Ok();
}

// Returns at the first failed flush, and the partitions are then lost with the writer. The
// returned files hold the store's session, so their handles must be dropped before
// SpillStore::finish can succeed.
Result<std::array<Partition, kPartitions>> PartitionWriter::finish(PartitionWriter writer) {
  for (size_t p = 0; p < kPartitions; ++p) QX_RETURN_IF_ERROR(writer.flush(p));
  writer.base_ = memory::Reservation();
  return std::move(writer.partitions_);
}

}  // namespace quorlix::spill_partition
