// The engine state behind one Python connection, and its statement
// dispatcher.
//
// A Session owns the execution options, a private session directory
// ("quorlix-session-<pid>-<n>", mode 0700, inside the caller's directory),
// the in-memory catalog (tables, indexes, views), its own byte budget and
// the session limits. Protocol: Session::create(...) once; then
// execute_sql_mode(sql, mode) per statement, one at a time (the caller
// serialises; the session takes no lock); destroying the session unlinks
// every file the engine made in the directory and then removes the
// directory if that left it empty, so a directory holding foreign files
// stays (session/folder.h). Files of the directory are reached through its
// open handle, never by a path that could be swapped.
//
// A session belongs to the process that created it: in a forked child every
// statement fails ("closed") and destroying the session touches no file.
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
#include <unordered_map>
#include <variant>
#include <vector>

#include "arrow/array.h"
#include "execute/options.h"
#include "memory.h"
#include "session/catalog.h"
#include "session/kept_stores.h"
#include "sql/ast.h"

namespace quorlix::session {

// Error kinds (static texts; the module maps them to exception classes).
inline constexpr const char* kSemantic = "semantic";
inline constexpr const char* kResource = "resource";
inline constexpr const char* kInternal = "internal";
inline constexpr const char* kUnsupported = "unsupported";
inline constexpr const char* kEngine = "engine";
// The connection cannot be used (closed, or inherited by a forked child).
inline constexpr const char* kClosed = "closed";

// The refusal of every call on a session in a process other than its own.
inline constexpr const char* kForeignProcessText =
    "connection belongs to the parent process; a forked child must open its own connection";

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
// Propagates a session::Error of a Done/Expected expression.
#define QX_SESSION_CHECK(expr)                                              \
  do {                                                                      \
    auto&& _qx_done = (expr);                                               \
    if (!_qx_done) return std::unexpected(std::move(_qx_done).error());     \
  } while (0)
#define QX_SESSION_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  lhs = std::move(*tmp)
// `QX_SESSION_ASSIGN(auto x, f());` declares x from f()'s value or returns
// f()'s session::Error.
#define QX_SESSION_ASSIGN(lhs, expr) QX_SESSION_ASSIGN_IMPL(QX_CONCAT(_qx_expected_, __LINE__), lhs, expr)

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
  std::vector<types::Type> types;  // the output column types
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

// `session::name`: a one-part plain name through ident; a function-like part
// is "table name expression", any other part count "qualified table names".
Expected<std::string> name(const sql::ObjectName& object);

// `session::parse`: exactly one statement of the engine's dialect.
Expected<sql::Statement> parse(std::string_view sql);

// A file written by the session that deletes itself unless committed. It
// is unlinked by its name in the folder open as `folder_fd` (which outlives
// it), not by its path.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(int folder_fd, std::string path, std::string name)
      : path_(std::move(path)), name_(std::move(name)), folder_fd_(folder_fd), committed_(false) {}
  PendingFile(PendingFile&& o) noexcept
      : path_(std::move(o.path_)), name_(std::move(o.name_)), folder_fd_(o.folder_fd_), committed_(o.committed_) {
    o.committed_ = true;
  }
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { discard(); }

  const std::string& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  void discard();
  std::string path_;
  std::string name_;
  int folder_fd_ = -1;
  bool committed_ = true;  // an empty pending file owns nothing
};

struct WrittenFile {
  PendingFile file;
  uint64_t size_bytes = 0;
};

namespace local_files {
class Imports;
}
class Folder;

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
  // A reservation from the session budget; a refusal is a resource error.
  Expected<memory::Reservation> reserve(uint64_t bytes) const;

  // ---- snapshots (snapshot.cpp)
  Expected<WrittenFile> write_snapshot(const arrow::SchemaRef& schema,
                                       const std::vector<arrow::BatchRef>& batches);
  // `path` must name a file directly inside the session directory.
  Expected<WrittenFile> write_snapshot_at(const std::string& path, const arrow::SchemaRef& schema,
                                          const std::vector<arrow::BatchRef>& batches,
                                          uint64_t reserved_disk_bytes);

  // ---- catalog DDL (ddl.cpp)
  Expected<uint64_t> create(const sql::CreateTable& statement);
  Expected<uint64_t> create_view(const sql::CreateView& statement);
  Expected<uint64_t> create_index(const sql::CreateIndex& statement);
  Expected<uint64_t> drop_view(const sql::ObjectName& name, bool if_exists);
  Expected<uint64_t> drop_index(const sql::ObjectName& name, bool if_exists);
  Expected<uint64_t> drop_table(const sql::ObjectName& name, bool if_exists);
  void remove_table_indexes(const std::string& table);

  // ---- constraints (constraints.cpp)
  Done validate_constraints(const std::string& table_name, const Table& table,
                            const std::vector<arrow::BatchRef>& batches) const;
  Done validate_unique_key(const std::vector<Column>& columns, const Key& key,
                           const std::vector<arrow::BatchRef>& batches) const;
  Done validate_index_update(const std::string& table_name, const Table& table,
                             const std::vector<arrow::BatchRef>& new_batches) const;

  // ---- INSERT and REPLACE (insert.cpp, replace.cpp)
  // Takes the statement by value: its VALUES list is set aside, not copied,
  // while the statement is held against its template.
  Expected<uint64_t> insert(sql::Insert statement);
  Expected<uint64_t> insert_query(const std::string& table_name, const std::vector<uint64_t>& positions,
                                  const sql::Query& source, bool replace);
  Expected<uint64_t> append_batch(const std::string& table_name, arrow::BatchRef batch,
                                  memory::Reservation reservation, uint64_t batch_bytes);
  Expected<uint64_t> replace_insert(const std::string& table_name, arrow::BatchRef batch,
                                    memory::Reservation prepaid);

  // ---- UPDATE and DELETE (update.cpp, delete.cpp)
  Expected<uint64_t> update(const sql::Update& statement);
  Expected<uint64_t> delete_rows(const sql::Delete& statement);
  Expected<uint64_t> replace_batches(const std::string& table_name, std::vector<arrow::BatchRef> batches,
                                     memory::Reservation reservation, uint64_t bytes, uint64_t count);

  void set_allow_local_files(bool allow) { allow_local_files_ = allow; }
  bool allow_local_files() const { return allow_local_files_; }
  const std::string& directory() const { return directory_; }
  const execute::Options& options() const { return options_; }
  const Limits& limits() const { return limits_; }
  const memory::Budget& budget() const { return budget_; }
  uint64_t catalog_bytes_used() const { return catalog_bytes_used_; }
  uint64_t storage_bytes_used() const { return storage_bytes_used_; }
  uint64_t next_snapshot_number() const { return next_snapshot_; }
  const std::unordered_map<std::string, Table>& tables() const { return tables_; }
  const std::unordered_map<std::string, index::Index>& indexes() const { return indexes_; }
  const std::unordered_map<std::string, view::View>& views() const { return views_; }

 private:
  Session(execute::Options options, std::unique_ptr<Folder> folder, Limits limits);
  Expected<Outcome> reindex(std::string_view sql);
  Expected<Outcome> route(sql::Statement statement, std::string_view sql, unsigned mode);
  // Unlinks a snapshot file; a file already gone counts as deleted.
  Done unlink_snapshot(const std::string& path) const;
  Expected<Outcome> run_query(std::string_view sql, unsigned mode);

  // Declared first so that it ends last, after the tables' blocks are freed:
  // the last session to end gives the process's kept memory back.
  OpenSession open_;
  execute::Options options_;
  // Ends after the tables, whose snapshots it unlinks first.
  std::unique_ptr<Folder> folder_;
  std::string directory_;
  memory::Budget budget_;
  Limits limits_;
  std::unordered_map<std::string, Table> tables_;
  std::unordered_map<std::string, index::Index> indexes_;
  std::unordered_map<std::string, view::View> views_;
  uint64_t catalog_bytes_used_ = 0;
  uint64_t storage_bytes_used_ = 0;
  uint64_t next_snapshot_ = 0;
  bool allow_local_files_ = false;
};

}  // namespace quorlix::session
