// What a failure inside a pipelined attempt means for the query.
//
// Failure classifies one failure: resource (lack of memory; the only class
// that allows the single replay on the baseline road), sql (one of seven
// data errors; the lowest-positioned one is reported) or other (fails the
// query). Attempt is the record every job of one attempt writes into
// (record), and which afterwards gives the verdict (decision: replay or
// fail with one text) and the texts for the metrics (diagnostics). Source is
// the identity of a Parquet file (device, inode, size, modification time and
// a SipHash-1-3 of its footer), captured before an attempt and verified
// before and after a replay, so that a replay never reads a changed file.
//
// Memory exhaustion here is strict: longer than 32 bytes and beginning with
// the 33 bytes "resource-limit: accounted memory " (with the blank).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace quorlix::execute::pipeline::fallback {

inline constexpr std::string_view kSliceTooSmall =
    "resource-limit: pipeline slice too small for empty state";
inline constexpr std::string_view kBatchCannotFit =
    "resource-limit: evaluated batch cannot fit empty pipeline slice";
inline constexpr std::string_view kClosureMemory = "pipeline closure memory limit";
inline constexpr std::string_view kSourceChanged =
    "pipeline source changed during query; replay forbidden";
// Position of a failure recorded without one: after every positioned one.
inline constexpr uint64_t kNoPosition = UINT64_MAX;

// True for texts longer than 32 bytes that begin "resource-limit: accounted memory ".
bool is_memory_exhaustion(std::string_view text);
// True for the seven SQL data error texts (whole-text comparison).
bool is_sql_data_error(std::string_view text);

struct Failure {
  enum class Class : uint8_t { Resource = 0, Sql = 1, Other = 2 };
  Class cls = Class::Other;
  std::string text;

  // Evaluation errors: sql, else resource by the strict prefix, else other.
  static Failure sql(std::string text);
  // The pipelines' own messages: resource by the strict prefix, else other.
  static Failure from(std::string_view text);
  // One of the fixed resource limits (kSliceTooSmall, kBatchCannotFit,
  // kClosureMemory).
  static Failure limit(std::string_view text) { return {Class::Resource, std::string(text)}; }
};

// Replay carries the resource text and the SQL text when one was recorded.
struct Verdict {
  bool replay = false;
  std::string text;                     // fail: the message; replay: the resource text
  std::optional<std::string> sql_text;  // replay only
};

class Attempt {
 public:
  // Stores the failure when its slot is free (sql: when its position is
  // strictly lower) and returns its text, which the caller returns as its
  // own error.
  std::string record(uint64_t position, Failure failure);
  // The error the attempt as a whole returned: recorded (resource or other,
  // unpositioned) unless it equals a recorded text.
  void returned(const std::string& error);
  Verdict decision(std::string error) const;
  // First: the resource text, else the other text; second: the SQL text.
  std::pair<std::optional<std::string>, std::optional<std::string>> diagnostics() const;

  void admit() { admitted_.store(true, std::memory_order_release); }
  bool admitted() const { return admitted_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> resource_;
  std::optional<std::string> other_;
  std::optional<std::pair<uint64_t, std::string>> sql_;
  std::atomic<bool> admitted_{false};
};

using Check = std::function<Status()>;

struct Source {
  int64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  uint64_t footer_hash = 0;
  int64_t modified_seconds = 0;
  uint32_t modified_nanoseconds = 0;

  bool operator==(const Source&) const = default;

  static Result<Source> capture_checked(const std::string& path, const Check& check);
  static Status verify_checked(const Source& expected, const std::string& path,
                               const Check& check);
  // From one status query (device, inode, size, modification time) and a hash.
  static Result<Source> from_metadata(int64_t device, uint64_t inode, int64_t size,
                                      int64_t seconds, int64_t nanoseconds, uint64_t footer_hash);
};

}  // namespace quorlix::execute::pipeline::fallback
