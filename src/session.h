// The engine state behind one Python connection, and its statement
// dispatcher.
//
// A Session owns the execution options, a private session directory
// ("quorlix-session-<pid>-<n>", mode 0700, inside the caller's directory),
// the in-memory catalog (tables, indexes, views), its own byte budget and
// the session limits. Protocol: Session::create(...) once; then
// execute_sql_mode(sql, mode) per statement, one at a time (the caller
// serialises; the session takes no lock); destroying the session unlinks
// every table snapshot and removes the directory (non-recursively, so a
// directory holding foreign files stays).
//
// Every failure is a session::Error: a message and a kind ("semantic",
// "resource", "internal", "unsupported", "engine"). A hint is never stored;
// Error::guidance derives it from the message on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrow/array.h"
#include "execute/options.h"

namespace quorlix::session {

// Error kinds (static texts; the module maps them to exception classes).
inline constexpr const char* kSemantic = "semantic";
inline constexpr const char* kResource = "resource";
inline constexpr const char* kInternal = "internal";
inline constexpr const char* kUnsupported = "unsupported";
inline constexpr const char* kEngine = "engine";

struct Error {
  std::string message;
  const char* kind = kInternal;

  // The fixed hint text that applies to this message, if any.
  std::optional<std::string_view> guidance() const;
};

template <class T>
using Expected = std::expected<T, Error>;
using Done = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, const char* kind) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}
// An internal error carrying a display text (I/O, Arrow library or own text).
inline std::unexpected<Error> internal(std::string text) { return fail(std::move(text), kInternal); }
// The display text of an OS error number: "<strerror> (os error <n>)".
std::string io_error_text(int error_number);

// Gives a plain message from preparation or execution its kind by its text.
Error classify_query_error(std::string message);

// Fixed session limits.
struct Limits {
  uint64_t catalog_bytes = 0;
  uint64_t max_objects = 128;
  uint64_t max_columns = 256;
  uint64_t max_rows = 1'000'000;
};

// SQL texts longer than this are refused before any tokenizing or parsing.
inline constexpr size_t kMaxSqlBytes = 1 << 20;

// The one output batch of a query and whatever keeps it accounted (the
// execution and its reservations); dropping it releases them.
struct QueryOutput {
  arrow::BatchRef batch;
  std::shared_ptr<void> owner;
};

// Success of the dispatcher: a query's output, or a count (rows inserted,
// matched or deleted; 0 for CREATE, DROP and REINDEX).
using Outcome = std::variant<QueryOutput, uint64_t>;

// Statement modes (only the lowest bit counts).
inline constexpr unsigned kPlainMode = 0;
inline constexpr unsigned kReadOnlyQueryMode = 1;

// `session::ident`: an unquoted identifier of ASCII letters, digits and "_",
// lower-cased; anything else is "quoted/non-ASCII identifiers".
Expected<std::string> ident(std::string_view text, bool quoted);

// True when the text, after white space and (nested) comments, starts with
// the word REINDEX.
bool is_reindex_command(std::string_view sql);

// Process-wide counter for session directory and CSV snapshot names.
extern std::atomic<uint64_t> NEXT;

class Session {
 public:
  static Expected<std::unique_ptr<Session>> create(const std::string& directory,
                                                   execute::Options options, Limits limits);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Expected<Outcome> execute_sql_mode(std::string_view sql, unsigned mode);

  // "cancelled: query execution" (resource) when a cancel flag is set.
  Done mutation_checkpoint() const;
  // "catalog memory limit exceeded" (resource) unless `bytes` more fit.
  Done check_catalog(uint64_t bytes) const;

  void set_allow_local_files(bool allow) { allow_local_files_ = allow; }
  bool allow_local_files() const { return allow_local_files_; }
  const std::string& directory() const { return directory_; }
  const execute::Options& options() const { return options_; }
  const Limits& limits() const { return limits_; }
  uint64_t catalog_bytes_used() const { return catalog_bytes_used_; }
  uint64_t storage_bytes_used() const { return storage_bytes_used_; }

 private:
  Session(execute::Options options, std::string directory, Limits limits);

  execute::Options options_;
  std::string directory_;
  Limits limits_;
  uint64_t catalog_bytes_used_ = 0;
  uint64_t storage_bytes_used_ = 0;
  uint64_t next_snapshot_ = 0;
  bool allow_local_files_ = false;
};

}  // namespace quorlix::session
