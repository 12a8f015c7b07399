// The execution configuration copied into every query.
//
// The connection builds one record when it is constructed; the session keeps
// it and copies it for every query, lowering the copy's memory figure by the
// catalog bytes in use. A copy shares the cancel flag with its source
// (setting it in one is seen by the other) and refers to the same optional
// second flag. Nothing in the Python module ever sets a cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorlix::execute {

// Spill configuration. The connection never supplies one.
// What a statement fails with once it sees a cancel flag.
inline constexpr std::string_view kCancelledText = "cancelled: query execution";

struct SpillSettings {
  std::string directory;
  uint64_t disk_quota_bytes = 0;
  uint64_t max_sort_run_bytes = 0;  // must be non-zero
  uint64_t merge_fan_in = 2;        // 2..32
  bool automatic_retry = false;

  bool valid() const { return max_sort_run_bytes != 0 && merge_fan_in >= 2 && merge_fan_in <= 32; }
};

struct Options {
  // Predicate cache limit of the filtered Parquet readers, in bytes.
  std::optional<uint64_t> predicate_cache_bytes;
  std::shared_ptr<const SpillSettings> spill;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  const std::atomic<bool>* second_cancel = nullptr;
  uint64_t workers = 1;
  uint64_t batch_rows = 8192;
  uint64_t memory_bytes = 0;
  bool column_pruning = true;
  bool optimise = true;
  // With the optimisation: an in-memory hash join right under a column pick
  // gathers only the columns the pick keeps (rel/probe.h); off, it gathers
  // every column and the pick drops the rest. The same rows, bytes, charges
  // and errors either way.
  bool narrow_join_output = true;

  // True when either cancel flag is set (acquire loads, shared flag first).
  bool cancelled() const {
    return (cancel && cancel->load(std::memory_order_acquire)) ||
           (second_cancel && second_cancel->load(std::memory_order_acquire));
  }

  // Ok, or the cancellation error when either flag is set.
  Status check_cancel() const {
    if (cancelled()) return Err(std::string(kCancelledText));
    return Ok();
  }
};

}  // namespace quorlix::execute
