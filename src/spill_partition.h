// Hash partitioning of record batches into spill files, four ways.
//
// Each row's key is the byte-comparable key row of the batch's first K
// columns (keys::Keys with the text encoding on), hashed by a fixed-key
// 64-bit hash, so equal keys agree across writers, runs and processes. At
// depth d the partition is bits 2(d mod 32) and 2(d mod 32) + 1 of that hash;
// a partition that is still too large is re-partitioned at depth d + 1,
// which spreads its rows over fresh bits. With K = 0 every row has the same
// empty key: all rows land in one partition in push order (a plain spooler).
//
// Protocol: PartitionWriter::make(store, budget, options, K, depth) ->
// push(batch)* -> finish() -> four Partitions (files in write order).
// Rows are gathered per partition with the take kernel into a buffer; a
// buffer that reaches max(batch rows, 1024) rows or budget limit / 32 bytes
// is concatenated and written as one spill file. A chunk that does not fit
// the room left in its buffer is halved (rounded up) until it does; a single
// row that still does not fit flushes the buffer first and is taken alone.
//
// Memory: 8192 bytes for the writer's life; 16 x rows + 256 for a push's
// row lists; 2 x (batch memory) + 4096 per gathered chunk; each buffered
// chunk its memory + 256; a flush 2 x (buffered memory) + 4096.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "execute/options.h"
#include "memory.h"
#include "spill.h"

namespace quorlix::spill_partition {

inline constexpr size_t kPartitions = 4;
inline constexpr uint64_t kBaseReservationBytes = 8192;
inline constexpr uint64_t kMinBufferRows = 1024;

// The fixed-key hash of a key row; the same bytes hash alike everywhere.
uint64_t hash_key(std::string_view bytes);
// The partition of a hash at a depth.
inline size_t partition_of(uint64_t hash, uint32_t depth) {
  return size_t((hash >> (2 * (depth % 32))) & 3);
}

struct Partition {
  std::optional<uint64_t> first_hash;
  // Set once a row whose hash differs from the first was routed here; while
  // clear, no deeper split can separate the partition's rows.
  bool other_hashes_seen = false;
  std::deque<spill::SpillFile> files;
  uint64_t rows = 0;
};

class PartitionWriter {
 public:
  static Result<PartitionWriter> make(const spill::SpillStore& store, const memory::Budget& budget,
                                      const execute::Options& options, size_t key_columns,
                                      uint32_t depth);
  PartitionWriter(PartitionWriter&&) noexcept = default;

  // Routes every row of the batch; its first K columns are the key.
  Status push(const arrow::RecordBatch& batch);
  // Writes partition p's buffer as one spill file.
  Status flush(size_t p);
  // Flushes partitions 0..3 in order and returns them.
  static Result<std::array<Partition, kPartitions>> finish(PartitionWriter writer);

 private:
  struct Buffer {
    std::vector<arrow::BatchRef> chunks;
    std::vector<memory::Reservation> reservations;
    uint64_t rows = 0;
    uint64_t bytes = 0;
  };
  PartitionWriter(const spill::SpillStore& store, const memory::Budget& budget,
                  const execute::Options& options)
      : store_(&store), budget_(&budget), options_(&options) {}
  Status check_cancel() const;

  std::array<Partition, kPartitions> partitions_;
  std::array<Buffer, kPartitions> buffers_;
  const spill::SpillStore* store_;
  const memory::Budget* budget_;
  const execute::Options* options_;
  memory::Reservation base_;
  size_t key_columns_ = 0;
  uint32_t depth_ = 0;
  uint64_t buffer_row_limit_ = 0;
  uint64_t buffer_byte_limit_ = 0;
};

}  // namespace quorlix::spill_partition
