// The build side of a hash join as one batch, paid for before it is built.
//
// for_join(schema, batches, budget, cancellation) concatenates the batches a
// join held (each paid by its own reservation, which the caller drops as soon
// as this returns). For the common column types (Null, Boolean, Int32,
// Int64, Float64, Date32, Utf8, Decimal128) the funded road reserves the
// output's memory plus a per-field allowance before concatenating, and a
// scratch figure for the concatenation itself; afterwards the reservation is
// trimmed to the batch's accounted size (its memory + 16 x columns + 568),
// so the build side is never charged twice for long. Other types take the
// plain road: the summed memory of the inputs is reserved and kept.
//
// Messages: "join concat size overflow", "join concat input schema
// mismatch", "join concat row count mismatch", "join build payload funding
// domain mismatch", "join build payload exceeds prepaid reservation",
// "cancelled: query execution", the budget's refusal and the Arrow error's
// text.
//
// With split-work helpers the funded road concatenates on several threads:
// a fixed-width, text or binary column without NULLs is copied batch by
// batch into buffers sized exactly as the serial concatenation sizes them
// (a text part's offsets shifted by the bytes of the parts before it),
// every other column is concatenated whole by one participant. The batch,
// its memory size and every message are those of the serial road.
#pragma once

#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "memory.h"
#include "rel/split_work.h"

namespace quorlix::rel::funded_concat {

// Accounted size of a funded batch: its memory plus these per column and
// per batch.
inline constexpr uint64_t kBytesPerColumn = 16;
inline constexpr uint64_t kBatchBytes = 568;
// Extra prepaid per field: the concatenation may allocate more than the
// inputs held (padding, a validity bitmap where some inputs had none).
inline constexpr uint64_t kPrepaidSlackPerField = 512;
// Scratch of the concatenation: per field, per input batch, and a base.
inline constexpr uint64_t kScratchBytesPerField = 32;
inline constexpr uint64_t kScratchBytesPerBatch = 64;
inline constexpr uint64_t kScratchBytesPerBatchWithNull = 1024;
inline constexpr uint64_t kScratchBaseBytes = 512;

class FundedBatch {
 public:
  // Wraps a concatenated batch with the reservation taken for it in
  // advance, trimmed to the batch's accounted size.
  static Result<FundedBatch> from_prepaid(arrow::BatchRef batch, memory::Reservation prepaid,
                                          const memory::Budget& budget);
  const arrow::BatchRef& batch() const { return batch_; }
  const memory::Reservation& reservation() const { return reservation_; }
  // Hands the reservation over to a longer-lived owner.
  memory::Reservation take_reservation() && { return std::move(reservation_); }

 private:
  FundedBatch(arrow::BatchRef batch, memory::Reservation reservation)
      : batch_(std::move(batch)), reservation_(std::move(reservation)) {}
  arrow::BatchRef batch_;
  memory::Reservation reservation_;
};

// The concatenated build side: one batch and the reservation paying for it.
struct JoinBuild {
  arrow::BatchRef batch;
  memory::Reservation reservation;
  bool funded = false;  // true on the funded road
};

// See the file comment. `cancelled` is checked between steps.
Result<JoinBuild> for_join(const arrow::SchemaRef& schema,
                           const std::vector<arrow::BatchRef>& batches,
                           const memory::Budget& budget, const spill::Cancellation& cancellation,
                           const split_work::Helpers& helpers = split_work::Helpers());

// concat_batches(schema, batches) of the Arrow layer, spread over `helpers`
// (see the file comment); the same batch and the same errors.
Result<arrow::BatchRef> concat_split(const arrow::SchemaRef& schema,
                                     const std::vector<arrow::BatchRef>& batches,
                                     const split_work::Helpers& helpers);

}  // namespace quorlix::rel::funded_concat
