// The external (grace) hash join: hash joins and null-aware IN / NOT IN
// marks run out of core when the query attempt holds a spill store.
//
// Two phases:
//  1. Partitioning. Each input is pushed batch by batch into a Side, which
//     evaluates the side's key expressions, puts the key values in front of
//     the batch's payload columns ("spill_join_key_<i>", internal forms) and
//     hands the batch to a four-way PartitionWriter keyed on those columns.
//     The right input is the build side and always runs first; the left
//     input is the probe side.
//  2. Joining. Join::partition joins probe partition i with build partition
//     i. The build partition is read back, concatenated and indexed in memory
//     (Build) while half of the free budget is held back for the probe; each
//     probe spill file then streams past the index one batch at a time.
//     When the build phase runs out of memory the pair is re-partitioned one
//     level deeper (up to depth 31) or, when its build rows share one hash,
//     joined block-wise: one build spill file indexed at a time.
//
// Protocol: Side::make -> push* -> Side::finish (build side, then probe
// side) -> Join{...} -> partition(probe i, build i, 0) for i = 0..3.
// Output rows reach the sink partition by partition; their order is not the
// input order.
//
// Forms (mark flag, kind): inner 0, left outer 1, semi 2, anti 3 emit probe
// payload (then build payload for 0 and 1); the mark form emits every probe
// row with a nullable BOOLEAN mark, kind being the negated byte (0 IN,
// 1 NOT IN). `build_empty` means that the build side received no rows at
// all; a build side without payload columns (every mark, every semi or anti
// join without a residual) is not empty for that, and only a truly empty
// subquery makes NOT IN TRUE for every row.
//
// Memory: a pushed batch's columns while the writer takes it; a held batch
// its memory + 256; an index R x 128 + 2 x (key bytes) + 4096; the build
// batch 4096 + the held batches' memory; per probe batch R + 256 for its
// matched flags and n x 32 + 1024 for a candidate chunk of n pairs, n chosen
// so that the gathered pairs stay within a quarter of the free budget.
// Limits: build partitions below 2^32 rows (32-bit row chains).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "execute/metrics.h"
#include "execute/options.h"
#include "expr.h"
#include "keys.h"
#include "memory.h"
#include "rel.h"
#include "spill.h"
#include "spill_partition.h"

namespace quorlix::external_join {

// Name prefix of the key columns of join spill batches.
inline constexpr std::string_view kKeyColumnPrefix = "spill_join_key_";
// Deepest re-partitioning level: the partition hash has 64 bits, two a level.
inline constexpr uint32_t kMaxDepth = 31;
// Cancellation is checked every this many rows of an index build or probe.
inline constexpr uint64_t kCheckRows = 8192;
// Kind bytes.
inline constexpr uint8_t kInner = 0;
inline constexpr uint8_t kLeftOuter = 1;
inline constexpr uint8_t kSemi = 2;
inline constexpr uint8_t kAnti = 3;

// One record batch read back from a spill file, held under its own
// retention reservation.
struct HeldBatch {
  arrow::BatchRef batch;
  memory::Reservation reservation;

  // Reads the file (which stays on disk) and holds its batch: memory + 256.
  static Result<HeldBatch> read(const spill::SpillFile& file, const memory::Budget& budget);
};

// A finished side: four partitions of join spill batches.
struct Partitioned {
  std::array<spill_partition::Partition, spill_partition::kPartitions> partitions;
  arrow::SchemaRef payload_schema;
  arrow::SchemaRef spill_schema;
  size_t key_count = 0;
  uint64_t rows = 0;
  bool null_key_seen = false;
};

// One input of the join being partitioned. The store, budget and options
// are borrowed and must outlive the side.
class Side {
 public:
  static Result<Side> make(arrow::SchemaRef payload_schema, std::vector<expr::Expr> keys,
                           const spill::SpillStore& store, const memory::Budget& budget,
                           const execute::Options& options);
  Side(Side&&) noexcept = default;

  Status push(const arrow::RecordBatch& batch);
  static Result<Partitioned> finish(Side side);

 private:
  Side(spill_partition::PartitionWriter writer) : writer_(std::move(writer)) {}
  spill_partition::PartitionWriter writer_;
  std::vector<expr::Expr> keys_;
  arrow::SchemaRef payload_schema_;
  arrow::SchemaRef spill_schema_;
  const memory::Budget* budget_ = nullptr;
  const execute::Options* options_ = nullptr;
  uint64_t rows_ = 0;
  bool null_key_seen_ = false;
};

// One value per expression, evaluated over the batch's columns in their
// internal forms.
Result<std::vector<expr::Value>> evaluate(const std::vector<const expr::Expr*>& expressions,
                                          const arrow::RecordBatch& batch,
                                          const memory::Budget& budget);
// A batch of `schema` with an explicit row count (columns type-checked).
Result<arrow::BatchRef> make_batch(const arrow::SchemaRef& schema, std::vector<arrow::ArrayRef> columns,
                                   int64_t rows);
// The key rows of the batch's first k columns. `equality` (the build index
// and the probe's search): a NaN key is invalid, as a NULL one, so it
// matches nothing; off (a mark's verdict), only a NULL key is unknown.
Result<keys::Keys> encode(const HeldBatch& held, size_t k, const memory::Budget& budget,
                          bool text_encoding, bool equality = true);

// Hash and equality of the index's key bytes, looked up without a copy.
struct KeyHash {
  using is_transparent = void;
  uint64_t seed = 0;
  size_t operator()(std::string_view bytes) const;
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The in-memory index over one build partition: key bytes -> newest row,
// chains from each row to the next older row with its key. Rows with a
// NULL in their key stay in the batch but in no chain.
class Build {
 public:
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

  static Result<Build> make(HeldBatch held, size_t k, const memory::Budget& budget,
                            const execute::Options& options);

  const HeldBatch& held() const { return held_; }
  uint64_t rows() const { return rows_; }
  // The newest row with these key bytes, or kEnd.
  uint32_t head(std::string_view key) const;
  uint32_t next(uint32_t row) const { return next_[row]; }
  uint64_t reserved_bytes() const { return reservation_.bytes(); }

 private:
  Build() = default;
  HeldBatch held_;
  uint64_t rows_ = 0;
  std::vector<uint32_t> next_;
  std::unordered_map<std::string, uint32_t, KeyHash, KeyEqual> index_;
  memory::Reservation reservation_;
};

// The joining phase of one join node.
struct Join {
  execute::Metrics metrics;
  arrow::SchemaRef probe_payload_schema;
  arrow::SchemaRef build_payload_schema;
  arrow::SchemaRef build_spill_schema;
  arrow::SchemaRef output_schema;
  const execute::Options* options = nullptr;
  const memory::Budget* budget = nullptr;
  const spill::SpillStore* store = nullptr;
  rel::Sink sink;
  size_t key_count = 0;
  const expr::Expr* residual = nullptr;
  bool mark = false;
  uint8_t kind = 0;
  bool build_empty = false;
  bool build_null_key_seen = false;

  Status partition(spill_partition::Partition probe, spill_partition::Partition build, uint32_t depth);
  Status probe(const HeldBatch& probe_batch, const Build& index, std::vector<uint8_t>& matched);
  Status candidates(const arrow::RecordBatch& probe_payload, const arrow::RecordBatch& build_payload,
                    std::vector<uint32_t>& probe_rows, std::vector<uint32_t>& build_rows,
                    std::vector<uint8_t>& matched);
  Status finish_probe(const HeldBatch& probe_batch, std::vector<uint8_t>& matched);
  static Result<arrow::BatchRef> payload(size_t k, const HeldBatch& held,
                                         const arrow::SchemaRef& payload_schema);

 private:
  Status split(spill_partition::Partition probe, spill_partition::Partition build, uint32_t depth);
  Status block_join(spill_partition::Partition probe, const spill_partition::Partition& build);
  Result<Build> build_phase(const spill_partition::Partition& build);
  // Semi, anti and mark joins without a residual need one pair per probe row.
  bool first_pair_only() const { return (mark || kind >= kSemi) && residual == nullptr; }
};

}  // namespace quorlix::external_join
