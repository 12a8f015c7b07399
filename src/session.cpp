/*
 * Runs SQL text against a session that maps table, view and index names to state held in memory
 * and snapshot files in a session folder. A call enters through execute_sql_mode, which checks
 * process ownership, cancellation and text size, sends REINDEX to its own token check, and hands
 * other text through parse to route. Queries go on to run_query, which passes the original text
 * with a map of snapshot paths and view definitions to the engine; other supported statements go
 * to methods that yield a count. The memory limit is shared: bytes used by the catalog and by
 * imported local files are taken off what a query may use. Failures travel as Error values with a
 * kind, and guidance adds advice for some of them.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "session/folder.h"
#include "session/local_files.h"
#include "session/query.h"
#include "sql/parser.h"
#include "sql/tokenizer.h"

#if __has_include("dialect.h")
#include "dialect.h"
#endif

namespace quorlix::session {

std::atomic<uint64_t> NEXT{0};

namespace {

constexpr std::string_view kCancelled = execute::kCancelledText;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Only the haystack is folded to lower case, so the needle must already be lower case or it can't
// match.
bool ascii_lower_contains(std::string_view haystack, std::string_view needle) {
  std::string lowered(haystack);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return contains(lowered, needle);
}

}  // namespace

// Advice is picked by searching the message text, so rewording one of these engine messages
// silently drops its advice. The returned views point at string literals and stay valid after the
// Error is gone.
std::optional<std::string_view> Error::guidance() const {
  if (contains(message, "row-dependent mixed Int/Float conditional requires tagged numeric representation")) {
    return "Choose a common type explicitly by casting each reachable CASE/COALESCE value arm "
           "before the conditional. REAL may round integers beyond 2^53; INTEGER truncates "
           "fractions and has range limits.";
  }
  if (contains(message, "mixed Int/Float IN subquery comparison")) {
    return "Choose the same explicit type for the left expression and the subquery output. REAL "
           "may round integers beyond 2^53; INTEGER truncates fractions and has range limits. "
           "These casts choose semantics rather than preserve every original result.";
  }
  if (ascii_lower_contains(message, "recursion limit")) {
    return "Simplify deeply nested expressions or materialize intermediate results in separate "
           "statements. A CTE may still be expanded; it does not guarantee a lower nesting depth.";
  }
  return std::nullopt;
}

// On Linux, for example, error 2 gives "No such file or directory (os error 2)".
std::string io_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Prefixes are tested before the loose word searches, so "semantic: unknown column memory" stays
// semantic although it contains "memory". Text that matches nothing is an engine error. The
// message is moved out at the end, after the last use of the view m into it.
Error classify_query_error(std::string message) {
  const std::string_view m = message;
  const char* kind = kEngine;
  if (m.size() >= 11 && m.starts_with("unsupported")) {
    kind = kUnsupported;
  } else if (m.starts_with("semantic:")) {
    kind = kSemantic;
  } else if (m.starts_with("resource:")) {
    kind = kResource;
  } else if (contains(m, "budget") || contains(m, "memory") || contains(m, "cancel")) {
    kind = kResource;
  }
  return Error{std::move(message), kind};
}

// Folds an unquoted name to lower case, so Orders and ORDERS both become "orders" for map lookups.
// Bytes of non-ASCII characters fall outside the accepted ranges and fail, as does an empty name.
// A leading digit is accepted.
Expected<std::string> ident(std::string_view text, bool quoted) {
  if (quoted || text.empty()) return fail("quoted/non-ASCII identifiers", kUnsupported);
  std::string out(text);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return fail("quoted/non-ASCII identifiers", kUnsupported);
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Looks past leading whitespace and comments for the word reindex in any ASCII case. The index i
// stays at or below n throughout, which keeps the later subtraction n - i from wrapping.
bool is_reindex_command(std::string_view sql) {
  size_t i = 0;
  const size_t n = sql.size();
  for (;;) {
    while (i < n && (sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\f' || sql[i] == '\r' || sql[i] == ' ')) ++i;
    // A line comment ends at the line break, which the whitespace loop consumes on the next round.
    if (i + 1 < n && sql[i] == '-' && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n' && sql[i] != '\r') ++i;
      continue;
    }
    if (i + 1 < n && sql[i] == '/' && sql[i + 1] == '*') {
      i += 2;
      int depth = 1;
      while (depth > 0) {
        if (i >= n) return false;  // unterminated comment: the parser reports it
        if (i + 1 < n && sql[i] == '/' && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (i + 1 < n && sql[i] == '*' && sql[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      continue;
    }
    break;
  }
  constexpr std::string_view kWord = "reindex";
  if (n - i < kWord.size()) return false;
  for (size_t k = 0; k < kWord.size(); ++k) {
    char c = sql[i + k];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kWord[k]) return false;
  }
  // The word must end here: "reindex;" and "reindex t" match, while "reindexes", "reindex_1" and a
  // following non-ASCII byte make it part of a longer word.
  const size_t after = i + kWord.size();
  if (after < n) {
    const unsigned char c = static_cast<unsigned char>(sql[after]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128) {
      return false;
    }
  }
  return true;
}

// The folder must be non-null because its path is read here. Once options has been moved from,
// later members read options_ instead. Members initialize in declaration order, so the class must
// keep options_ and folder_ declared ahead of the members that use them.
Session::Session(execute::Options options, std::unique_ptr<Folder> folder, Limits limits)
    : open_(options.memory_bytes),
      options_(std::move(options)),
      folder_(std::move(folder)),
      directory_(folder_->path()),
      budget_(options_.memory_bytes),
      limits_(limits) {}

// Validates everything before the folder is created, so rejected settings return without calling
// Folder::create.
Expected<std::unique_ptr<Session>> Session::create(const std::string& directory,
                                                   execute::Options options, Limits limits) {
  if (options.cancelled()) return fail(std::string(kCancelled), kResource);
  if (options.workers < 1 || options.workers > 64 || options.batch_rows < 1 || options.batch_rows > 65536) {
    return fail("invalid worker/batch limits", kResource);
  }
  // The division rounds down: a memory limit of 1000 bytes allows a catalog of up to 250, and a
  // limit below 4 allows none, since zero is rejected as well.
  if (limits.catalog_bytes == 0 || limits.catalog_bytes > options.memory_bytes / 4 ||
      limits.max_objects == 0 || limits.max_columns == 0 || limits.max_rows == 0) {
    return fail("catalog limit must be positive and <= one quarter of query memory limit", kResource);
  }
  QX_SESSION_ASSIGN(std::unique_ptr<Folder> folder, Folder::create(directory));
  return std::unique_ptr<Session>(new Session(std::move(options), std::move(folder), limits));
}

Session::~Session() {
  // In a forked child the folder is the parent's: nothing is unlinked.
  if (!folder_->owned_here()) return;
  for (const auto& [name, table] : tables_) {
    // A failed unlink is ignored because a destructor has no way to report it.
    if (auto entry = folder_->entry(table.snapshot_path)) (void)folder_->unlink(*entry);
  }
  // The folder then unlinks the engine's remaining files and itself.
}

// The file held so far is discarded before the new one is taken over. Marking the source as
// committed leaves one owner, so its later discard won't unlink the file that moved here.
PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    folder_fd_ = o.folder_fd_;
    committed_ = o.committed_;
    o.committed_ = true;
  }
  return *this;
}

// Removes the file unless it was committed. Setting the flag afterwards makes a second call
// harmless, and the name is resolved relative to the folder descriptor, which must still be open.
void PendingFile::discard() {
  if (!committed_ && !name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
  committed_ = true;
}

Done Session::mutation_checkpoint() const {
  if (options_.cancelled()) return fail(std::string(kCancelled), kResource);
  return {};
}

Done Session::check_catalog(uint64_t bytes) const {
  // Clamps at zero because the unsigned subtraction would wrap to a huge allowance if usage
  // exceeded the limit. With a limit of 100 and 90 used, a request for 10 passes and 11 fails.
  const uint64_t room = catalog_bytes_used_ > limits_.catalog_bytes ? 0 : limits_.catalog_bytes - catalog_bytes_used_;
  if (room < bytes) return fail("catalog memory limit exceeded", kResource);
  return {};
}

Expected<memory::Reservation> Session::reserve(uint64_t bytes) const {
  auto r = budget_.reserve(bytes);
  if (!r) return fail(std::move(r).error(), kResource);
  return std::move(*r);
}

Done Session::unlink_snapshot(const std::string& path) const {
  auto entry = folder_->entry(path);
  if (!entry) return internal("snapshot outside the session directory: " + path);
  return folder_->unlink(*entry);
}

// Anything other than one statement is refused, so an empty list from the parser fails just like
// two statements.
Expected<sql::Statement> parse(std::string_view sql) {
  if (sql.size() > kMaxSqlBytes) return fail("SQL exceeds 1 MiB", kResource);
#if __has_include("dialect.h")
  auto statements = sql::parse(sql, dialect::QueryDialect);
#else
  // The engine's dialect: the generic one plus empty IN lists.
  auto statements = sql::parse(sql, sql::Dialect{"QueryDialect", true});
#endif
  if (!statements) return fail("SQL parser: " + statements.error(), kUnsupported);
  if (statements->size() != 1) return fail("exactly one SQL statement required", kUnsupported);
  return std::move((*statements)[0]);
}

Expected<Outcome> Session::execute_sql_mode(std::string_view sql, unsigned mode) {
  // Comes first so that a forked child is refused before it can touch the parent's files.
  if (!folder_->owned_here()) return fail(kForeignProcessText, kClosed);
  // Read-only mode demands a query up front, so neither REINDEX nor a mutation gets past this
  // point. The probe is dropped and the text is parsed again below for routing.
  if (mode & kReadOnlyQueryMode) {
    QX_SESSION_ASSIGN(sql::Statement probe, parse(sql));
    if (!probe.is<sql::Query>()) return internal("read-only INSERT source was not a query");
  }
  QX_SESSION_CHECK(mutation_checkpoint());
  // REINDEX bypasses parse and its size check, so the limit has to be applied here too.
  if (sql.size() > kMaxSqlBytes) return fail("SQL exceeds 1 MiB", kResource);
  if (is_reindex_command(sql)) return reindex(sql);
  QX_SESSION_ASSIGN(sql::Statement statement, parse(sql));
  return route(std::move(statement), sql, mode);
}

Expected<Outcome> Session::route(sql::Statement statement, std::string_view sql, unsigned mode) {
  // Adapts the mutating methods, which return a number or an error, to the Outcome type that
  // queries share.
  auto count = [](Expected<uint64_t> n) -> Expected<Outcome> {
    if (!n) return std::unexpected(std::move(n).error());
    return Outcome(*n);
  };
  if (statement.is<sql::Query>()) return run_query(sql, mode);
  if (auto* s = statement.as<sql::Insert>()) return count(insert(std::move(*s)));
  if (const auto* s = statement.as<sql::Update>()) return count(update(*s));
  if (const auto* s = statement.as<sql::Delete>()) return count(delete_rows(*s));
  if (const auto* s = statement.as<sql::CreateView>()) return count(create_view(*s));
  if (const auto* s = statement.as<sql::CreateTable>()) return count(create(*s));
  if (const auto* s = statement.as<sql::CreateIndex>()) return count(create_index(*s));
  if (const auto* s = statement.as<sql::Drop>()) {
    // Exactly one name and no modifiers: "DROP TABLE a, b" and "DROP TABLE a CASCADE" are both
    // refused. Object types not listed below leave the switch and reach the same error at the end.
    if (s->names.size() != 1 || s->cascade || s->restrict || s->purge || s->temporary || s->table) {
      return fail("unsupported session statement", kUnsupported);
    }
    switch (s->object_type) {
      case sql::ObjectType::Table: return count(drop_table(s->names[0], s->if_exists));
      case sql::ObjectType::View: return count(drop_view(s->names[0], s->if_exists));
      case sql::ObjectType::Index: return count(drop_index(s->names[0], s->if_exists));
      default: break;
    }
  }
  return fail("unsupported session statement", kUnsupported);
}

Expected<Outcome> Session::reindex(std::string_view sql) {
  QX_SESSION_CHECK(mutation_checkpoint());
  // Paid up front: the tokens of a text cost at most this much.
  constexpr uint64_t kBytesPerInputByte = 180;
  // A 20-byte command reserves 20 * 180 + 256 = 3856 bytes. The reservation is a local, so it
  // stays in place while the tokens are in use.
  QX_SESSION_ASSIGN(memory::Reservation reservation, reserve(uint64_t(sql.size()) * kBytesPerInputByte + 256));
  auto tokens = sql::tokenize(sql, sql::kGenericDialect, true);
  if (!tokens) return fail("SQL tokenizer: " + tokens.error(), kUnsupported);
  const std::vector<sql::Token>& t = *tokens;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < t.size() && t[i].kind == sql::TokenKind::Whitespace) ++i;
  };
  // Must be tested before t[i] is read, since i may have run past the last token.
  auto at_end = [&] { return i >= t.size() || t[i].kind == sql::TokenKind::Eof; };
  auto ascii_lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
  };
  skip_space();
  if (at_end() || t[i].kind != sql::TokenKind::Word || t[i].quote_style != 0 || ascii_lower(t[i].text) != "reindex") {
    return fail("REINDEX requires an unquoted command", kUnsupported);
  }
  ++i;
  skip_space();
  // Stays empty for a bare REINDEX, which skips the name lookup below. One name and one trailing
  // semicolon are accepted; "reindex a.b" fails because the token after the first name is not a
  // semicolon.
  std::optional<std::string> target;
  if (at_end()) {
  } else if (t[i].kind == sql::TokenKind::SemiColon) {
    ++i;
    skip_space();
    if (!at_end()) return fail("REINDEX supports one unquoted table or index name", kUnsupported);
  } else if (t[i].kind == sql::TokenKind::Word && t[i].quote_style == 0) {
    QX_SESSION_ASSIGN(target, ident(t[i].text, false));
    ++i;
    skip_space();
    if (!at_end()) {
      if (t[i].kind != sql::TokenKind::SemiColon) {
        return fail("REINDEX supports one unqualified table or index name", kUnsupported);
      }
      ++i;
      skip_space();
      if (!at_end()) return fail("REINDEX supports one unqualified table or index name", kUnsupported);
    }
  } else {
    return fail("REINDEX supports one unquoted table or index name", kUnsupported);
  }
  if (target && !tables_.contains(*target) && !indexes_.contains(*target)) {
    return fail("unknown table or index: " + *target, kSemantic);
  }
  // Checked again so that a cancellation raised while tokenizing is reported instead of a
  // successful count.
  QX_SESSION_CHECK(mutation_checkpoint());
  return Outcome(uint64_t{0});
}

// The request carries raw pointers to locals of this function and to definitions inside views_, so
// those must stay alive and unchanged until execute_query returns.
Expected<Outcome> Session::run_query(std::string_view sql, unsigned mode) {
  std::map<std::string, std::string> table_map;
  for (const auto& [name, table] : tables_) table_map.emplace(name, table.snapshot_path);
  execute::Options options = options_;
  // Works on a copy, leaving the session's own limit intact. The min stops the subtraction at
  // zero: a limit of 100 with 30 used leaves 70, and with 130 used leaves 0.
  options.memory_bytes -= std::min(options.memory_bytes, catalog_bytes_used_);
  // Declared outside the if because the capability and the after_prepare callback both refer to it
  // during the query. It stays null when local files are not allowed.
  std::unique_ptr<local_files::Imports> imports;
  LocalFilesCapability capability;
  if (allow_local_files_) {
    imports = std::make_unique<local_files::Imports>(*this);
    capability = [&imports](std::string_view reader, std::string_view path) { return imports->resolve(reader, path); };
  }
  std::map<std::string, const view::Definition*> view_map;
  for (const auto& [name, v] : views_) view_map.emplace(name, &v.definition);
  QueryRequest request;
  request.sql = sql;
  request.tables = &table_map;
  request.views = &view_map;
  request.local_files = allow_local_files_ ? &capability : nullptr;
  request.options = &options;
  // Other mode bits are masked off and don't reach the engine.
  request.mode = mode & kReadOnlyQueryMode;
  // Bytes held for imports depend on which files the query resolves, so they can't be deducted in
  // advance with the catalog bytes. The callback takes them off the options it is given, again
  // stopping at zero.
  request.after_prepare = [&imports](execute::Options& o) {
    if (!imports) return;
    const uint64_t held = imports->reserved_bytes();
    o.memory_bytes -= std::min(o.memory_bytes, held);
  };
  auto output = execute_query(request);
  if (!output) return std::unexpected(classify_query_error(std::move(output).error()));
  return Outcome(std::move(*output));
}

}  // namespace quorlix::session
