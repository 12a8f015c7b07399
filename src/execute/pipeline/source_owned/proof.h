// Key proofs of the source-owned pipeline.
//
// One proof job per owner range reads that range's batches (read-only,
// shared with every other job) and folds the single group key's values
// into the closed interval (minimum, maximum) they span. A range is
// disqualified, and the strategy declined, when a batch does not have the
// input's shape, a needed column is of a type the engine does not read, or
// the key column holds a NULL or is not Int32, Int64 or Decimal128.
//
// Protocol: a ProofProducer starts at its range's first batch; step() reads
// on until the range ends or it is disqualified (the caller resubmits one
// that is neither, which does not happen today). Cancellation is polled
// before every batch and every 4,096 key values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "arrow/type.h"
#include "common/result.h"
#include "memory.h"
#include "spill.h"
#include "types.h"

namespace quorlix::rel {
struct Materialized;
}  // namespace quorlix::rel

namespace quorlix::execute::pipeline::source_owned::proof {

// What every proof job of one call shares, read-only.
struct Input {
  std::vector<uint64_t> columns;  // the plan's needed input columns
  arrow::SchemaRef schema;        // the input schema
  std::shared_ptr<const rel::Materialized> input;
  std::shared_ptr<memory::Reservation> metadata;  // the ownership metadata
  size_t key_column = 0;
};

// The state of one proof job.
struct ProofProducer {
  std::optional<std::pair<types::int128, types::int128>> bounds;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  uint64_t cursor = 0;
  uint64_t end = 0;
  std::shared_ptr<const Input> input;
  uint64_t owner = 0;
  uint64_t rows = 0;
  bool disqualified = false;
};

// The proof of the rest of the range ("cancelled: query execution",
// "source owner rows overflow").
Status step(ProofProducer& producer, const spill::Cancellation& cancellation);

}  // namespace quorlix::execute::pipeline::source_owned::proof
