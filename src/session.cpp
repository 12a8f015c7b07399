#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorlix::session {

std::atomic<uint64_t> NEXT{0};

namespace {

constexpr std::string_view kCancelled = "cancelled: query execution";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool ascii_lower_contains(std::string_view haystack, std::string_view needle) {
  std::string lowered(haystack);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return contains(lowered, needle);
}

}  // namespace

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

std::string io_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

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

bool is_reindex_command(std::string_view sql) {
  size_t i = 0;
  const size_t n = sql.size();
  for (;;) {
    while (i < n && (sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\f' || sql[i] == '\r' || sql[i] == ' ')) ++i;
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
  const size_t after = i + kWord.size();
  if (after < n) {
    const unsigned char c = static_cast<unsigned char>(sql[after]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128) {
      return false;
    }
  }
  return true;
}

Session::Session(execute::Options options, std::string directory, Limits limits)
    : options_(std::move(options)), directory_(std::move(directory)), limits_(limits) {}

Expected<std::unique_ptr<Session>> Session::create(const std::string& directory,
                                                   execute::Options options, Limits limits) {
  if (options.cancelled()) return fail(std::string(kCancelled), kResource);
  if (options.workers < 1 || options.workers > 64 || options.batch_rows < 1 || options.batch_rows > 65536) {
    return fail("invalid worker/batch limits", kResource);
  }
  if (limits.catalog_bytes == 0 || limits.catalog_bytes > options.memory_bytes / 4 ||
      limits.max_objects == 0 || limits.max_columns == 0 || limits.max_rows == 0) {
    return fail("catalog limit must be positive and <= one quarter of query memory limit", kResource);
  }
  if (directory.find('\0') != std::string::npos) return internal(io_error_text(EINVAL));
  const std::string pid = std::to_string(::getpid());
  std::string path;
  for (;;) {
    const uint64_t n = NEXT.fetch_add(1, std::memory_order_seq_cst);
    path = directory + "/quorlix-session-" + pid + "-" + std::to_string(n);
    if (::mkdir(path.c_str(), 0700) == 0) break;
    const int e = errno;
    if (e == EEXIST) continue;
    return internal(io_error_text(e));
  }
  return std::unique_ptr<Session>(new Session(std::move(options), std::move(path), limits));
}

Session::~Session() {
  ::rmdir(directory_.c_str());
}

Done Session::mutation_checkpoint() const {
  if (options_.cancelled()) return fail(std::string(kCancelled), kResource);
  return {};
}

Done Session::check_catalog(uint64_t bytes) const {
  const uint64_t room = catalog_bytes_used_ > limits_.catalog_bytes ? 0 : limits_.catalog_bytes - catalog_bytes_used_;
  if (room < bytes) return fail("catalog memory limit exceeded", kResource);
  return {};
}

Expected<Outcome> Session::execute_sql_mode(std::string_view sql, unsigned mode) {
  if (options_.cancelled()) return fail(std::string(kCancelled), kResource);
  if (sql.size() > kMaxSqlBytes) return fail("SQL exceeds 1 MiB", kResource);
  (void)mode;
  return fail("unsupported: SQL statements are not available yet", kUnsupported);
}

}  // namespace quorlix::session
