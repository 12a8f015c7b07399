/*
 * Turns a reader call into the path of a Parquet file to scan. resolve only reshapes the errors of
 * resolve_checked, which opens the path, checks the file type and hands CSV input to import_csv.
 * An import reserves memory from the file's size before reading a byte, then parses the text into
 * string columns and writes them as a snapshot. Two mutexes guard the metadata reservation and the
 * snapshot list separately; reading, parsing and writing run with neither held.
 */
#include "session/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "session/csv_rows.h"
#include "sql/tokenizer.h"

namespace quorlix::session::local_files {

namespace {

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// An open descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file that exists but cannot be opened, examined or read: the operating
// system's error text in the engine's I/O class (no prefix), as the scan
// reports it. A path that names nothing stays an internal failure. Either
// text ends with the path concerned.
std::unexpected<Error> io_failure(int error_number, const std::string& path) {
  std::string text = io_error_text(error_number) + ": " + path;
  if (error_number == ENOENT || error_number == ENOTDIR) return internal(std::move(text));
  return fail(std::move(text), kEngine);
}

// Opens without following into a blocking open (a FIFO opens at once with
// O_NONBLOCK) and reports whether the opened object is a regular file.
Expected<std::pair<std::unique_ptr<Fd>, struct stat>> open_checked(const std::string& path) {
  // c_str() would end at the first NUL, so open would be given a shorter path than the one named.
  if (path.find('\0') != std::string::npos) return internal(kNulInPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return io_failure(errno, path);
  // Takes ownership before fstat, so the descriptor is closed on the failure return as well.
  auto owned = std::make_unique<Fd>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_failure(errno, path);
  return std::make_pair(std::move(owned), st);
}

// True when the result fits in 64 bits. Callers chain these with ||, so the first overflow ends
// the chain before its wrapped value is used.
bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool checked_add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

}  // namespace

Result<std::string> Imports::resolve(std::string_view reader, std::string_view path) {
  auto r = resolve_checked(reader, path);
  // Engine errors go out as bare text; every other kind is put in front of its message.
  if (!r && std::string_view(r.error().kind) == kEngine) return Err(r.error().message);
  if (!r) return Err(std::string(r.error().kind) + ": " + r.error().message);
  return std::move(*r);
}

uint64_t Imports::reserved_bytes() const {
  std::lock_guard lock(reservation_mutex_);
  return metadata_reservation_ ? metadata_reservation_->bytes() : 0;
}

size_t Imports::csv_snapshot_count() const {
  std::lock_guard lock(files_mutex_);
  return csv_files_.size();
}

Expected<std::string> Imports::resolve_checked(std::string_view reader, std::string_view path_text) {
  QX_SESSION_CHECK(session_.mutation_checkpoint());
  const std::string path(path_text);
  {
    // The inner scope closes this descriptor before the reader is chosen. import_csv opens the
    // path again and repeats the type check, since the name may refer to another object by then.
    QX_SESSION_ASSIGN(auto opened, open_checked(path));
    if (!S_ISREG(opened.second.st_mode)) return fail("local reader requires a regular file", kUnsupported);
  }
  if (reader == "read_parquet") return path;
  if (reader == "read_csv") return import_csv(path);
  return fail("unknown local reader", kUnsupported);
}

Expected<std::string> Imports::import_csv(const std::string& path) {
  QX_SESSION_CHECK(session_.mutation_checkpoint());
  const uint64_t max_columns = session_.limits().max_columns;
  uint64_t metadata_bytes;
  {
    // Held across both the test and the reservation, so that concurrent first imports make just
    // one. Later imports reuse it.
    std::lock_guard lock(reservation_mutex_);
    if (!metadata_reservation_) {
      uint64_t bytes;
      // With a directory path of 40 bytes this is 32 * 40 + 16384 = 17664 bytes.
      if (!checked_mul(32, session_.directory().size(), &bytes) || !checked_add(bytes, 16384, &bytes)) {
        return fail("reader metadata overflow", kResource);
      }
      const uint64_t limit = session_.limits().catalog_bytes;
      const uint64_t used = session_.catalog_bytes_used();
      // Usage above the limit counts as no room; the plain unsigned subtraction would wrap to a
      // huge number.
      if ((used > limit ? 0 : limit - used) < bytes) return fail("catalog memory limit exceeded", kResource);
      QX_SESSION_ASSIGN(memory::Reservation r, session_.reserve(bytes));
      metadata_reservation_ = std::move(r);
    }
    metadata_bytes = metadata_reservation_->bytes();
  }
  {
    std::lock_guard lock(files_mutex_);
    if (csv_files_.size() >= kMaxCsvReaders) return fail("at most 32 CSV readers per query", kResource);
  }
  QX_SESSION_ASSIGN(auto opened, open_checked(path));
  if (!S_ISREG(opened.second.st_mode)) return fail("CSV input must be a regular file", kUnsupported);
  // The size comes from the open descriptor, so it describes the same file that is read below.
  const uint64_t size = uint64_t(opened.second.st_size);
  uint64_t prepaid, columns_part;
  // 1000 bytes of CSV with max_columns at 10 give 1001 * 32 + 2048 * 10 = 52512, and 118048 after
  // the fixed 65536 is added. The last test keeps that addition from wrapping.
  if (!checked_add(size, 1, &prepaid) || !checked_mul(prepaid, 32, &prepaid) ||
      !checked_mul(2048, max_columns, &columns_part) || !checked_add(prepaid, columns_part, &prepaid) ||
      prepaid >= UINT64_MAX - 65535) {
    return fail("CSV allocation size overflow", kResource);
  }
  prepaid += 65536;
  uint64_t combined;
  if (!checked_add(metadata_bytes, prepaid, &combined)) return fail("CSV budget overflow", kResource);
  QX_SESSION_CHECK(session_.check_catalog(combined));
  QX_SESSION_ASSIGN(memory::Reservation prepaid_reservation, session_.reserve(prepaid));

  std::string text;
  // The loop below never lets the text grow past size, so its appends do not reallocate.
  text.reserve(size_t(size) + 1);
  {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(opened.first->get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_failure(errno, path);
      }
      if (n == 0) break;
      // Growth is refused before the append, which keeps the text within the size the reservation
      // was computed from. A file that shrank ends the loop early and is caught by the comparison
      // after it.
      if (text.size() + size_t(n) > size) return fail("CSV input changed size while reading", kResource);
      text.append(buffer, size_t(n));
    }
  }
  opened.first.reset();
  if (text.size() != size) return fail("CSV input changed size while reading", kResource);
  if (!arrow::is_valid_utf8(text)) return fail("CSV must be UTF-8", kSemantic);

  // A byte-order mark (as spreadsheet exports write it) is not part of the
  // first header name.
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  Rows rows(body, max_columns);
  QX_SESSION_ASSIGN(auto header, rows.next());
  if (!header) return fail("CSV requires a header record", kSemantic);
  std::unordered_set<std::string> lowered;
  for (const std::string& h : *header) {
    // insert reports false for a name already seen: after "Id", the header "ID" lowers to the same
    // "id" and is refused.
    if (h.empty() || h.find('.') != std::string::npos || !lowered.insert(sql::unicode_lower(h)).second) {
      return fail("CSV headers must be nonempty, unique ignoring case, and contain no dot", kSemantic);
    }
  }
  std::vector<arrow::BinaryBuilder> builders;
  builders.reserve(header->size());
  for (size_t c = 0; c < header->size(); ++c) builders.emplace_back(arrow::utf8());
  uint64_t data_rows = 0;
  for (;;) {
    // Asked once per record, so an error from the checkpoint ends a long import between rows.
    QX_SESSION_CHECK(session_.mutation_checkpoint());
    QX_SESSION_ASSIGN(auto record, rows.next());
    if (!record) break;
    // Tested before the row is added: with max_rows at 3, three data rows pass and a fourth record
    // fails. The header is not counted.
    if (data_rows >= session_.limits().max_rows) return fail("CSV row limit exceeded", kResource);
    // Equal widths keep every builder at the same length and the index c within builders.
    if (record->size() != header->size()) return fail("CSV row/header column count mismatch", kSemantic);
    for (size_t c = 0; c < record->size(); ++c) builders[c].append((*record)[c]);
    ++data_rows;
  }
  std::vector<arrow::FieldRef> fields;
  std::vector<arrow::ArrayRef> arrays;
  for (size_t c = 0; c < header->size(); ++c) {
    // Columns are declared non-nullable because the loop above appends a value for every cell and
    // never a null. Names keep the case of the header.
    fields.push_back(arrow::field((*header)[c], arrow::utf8(), false));
    auto a = builders[c].finish();
    if (!a) return internal(a.error());
    arrays.push_back(std::move(*a));
  }
  arrow::SchemaRef schema = arrow::schema(std::move(fields));
  // A header without data rows gives a batch of zero rows, which is still written, so the query
  // sees its columns.
  auto batch = arrow::RecordBatch::make(schema, std::move(arrays), int64_t(data_rows));
  if (!batch) return internal(batch.error());
  uint64_t arrow_bytes = 0;
  for (const auto& a : (*batch)->columns) arrow_bytes += arrow::memory_size(a);
  // Compares the real size of the columns with the estimate made before reading.
  if (arrow_bytes > prepaid) return fail("CSV Arrow output exceeded prepaid allowance", kResource);

  // Each fetch_add yields a different number, so concurrent imports do not share a file name.
  const uint64_t n = NEXT.fetch_add(1, std::memory_order_seq_cst);
  const std::string snapshot = session_.directory() + "/reader-" + std::to_string(n) + ".parquet";
  // Adds up the snapshots this query has already written, for the write below to take into
  // account.
  uint64_t earlier = 0;
  {
    std::lock_guard lock(files_mutex_);
    for (const WrittenFile& f : csv_files_) {
      if (!checked_add(earlier, f.size_bytes, &earlier)) return fail("CSV snapshot disk size overflow", kResource);
    }
  }
  QX_SESSION_ASSIGN(WrittenFile written, session_.write_snapshot_at(snapshot, schema, {*batch}, earlier));
  // Gives up only this import's reservation; the metadata reservation stays for the next CSV file.
  prepaid_reservation = memory::Reservation();
  std::lock_guard lock(files_mutex_);
  // Recorded only after a successful write, so failed imports do not count towards kMaxCsvReaders.
  csv_files_.push_back(std::move(written));
  return snapshot;
}

}  // namespace quorlix::session::local_files
