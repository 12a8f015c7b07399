// Table snapshots: every table is also kept, whole, as one Parquet file in
// the session directory ("table-<n>.parquet"), rewritten on each change.
//
// A write holds a quarter of the connection's memory bytes as its writer
// allowance, feeds the writer chunks of at most 8192 rows (the row group
// size) and closes a row group early when its buffered bytes would not leave
// room for the next chunk. Disk use is bounded below the writer's 8 KiB
// buffer by a LimitedWriter: 4 × the catalog limit + 1 MiB for all table
// snapshots together (old and new file of a rewrite both count). The new
// file is created exclusively and owned by a PendingFile, so any failure
// removes it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "parquet/writer.h"
#include "session.h"
#include "session/cells.h"
#include "session/folder.h"

namespace quorlix::session {

namespace {

// One snapshot chunk and row group: the engine's batch size.
constexpr int64_t kChunkRows = 8192;
// The buffer between the Parquet writer and the limited file sink.
constexpr size_t kWriteBufferBytes = 8 * 1024;
// Largest single write(2) request.
constexpr size_t kMaxWriteCall = 2'147'483'646;
constexpr std::string_view kStorageLimit = "session storage limit exceeded";

// The open file with the remaining disk allowance; refuses a write that
// does not fit before writing anything.
class LimitedWriter {
 public:
  LimitedWriter(int fd, uint64_t allowance, const std::string& path) : fd_(fd), remaining_(allowance), path_(path) {}
  ~LimitedWriter() { ::close(fd_); }
  LimitedWriter(const LimitedWriter&) = delete;
  LimitedWriter& operator=(const LimitedWriter&) = delete;

  Status write(const uint8_t* data, size_t size) {
    if (remaining_ < size) return Err(std::string(kStorageLimit));
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, std::min(size, kMaxWriteCall));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(io_error_text(errno) + ": " + path_);
      }
      remaining_ -= uint64_t(n);
      data += n;
      size -= size_t(n);
    }
    return Ok();
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  uint64_t remaining_;
  const std::string& path_;
};

// The writer's sink: an 8 KiB buffer in front of the limited writer.
class BufferedSink : public parquet::OutputSink {
 public:
  explicit BufferedSink(LimitedWriter& out) : out_(out) { buffer_.reserve(kWriteBufferBytes); }
  Status write(const uint8_t* data, size_t size) override {
    if (buffer_.size() + size > kWriteBufferBytes) {
      QX_RETURN_IF_ERROR(flush());
      if (size >= kWriteBufferBytes) return out_.write(data, size);
    }
    buffer_.insert(buffer_.end(), data, data + size);
    return Ok();
  }
  Status flush() {
    if (buffer_.empty()) return Ok();
    Status s = out_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return s;
  }

 private:
  LimitedWriter& out_;
  std::vector<uint8_t> buffer_;
};

std::unexpected<Error> writer_error(std::string text) {
  const bool storage = text.find("session storage limit") != std::string::npos;
  return fail(std::move(text), storage ? kResource : kInternal);
}

uint64_t saturating_mul_add(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) return UINT64_MAX;
  return r;
}

}  // namespace

Expected<WrittenFile> Session::write_snapshot(const arrow::SchemaRef& schema,
                                              const std::vector<arrow::BatchRef>& batches) {
  const uint64_t n = next_snapshot_++;  // a failed attempt never reuses its number
  return write_snapshot_at(directory_ + "/table-" + std::to_string(n) + ".parquet", schema, batches, 0);
}

Expected<WrittenFile> Session::write_snapshot_at(const std::string& path, const arrow::SchemaRef& schema,
                                                 const std::vector<arrow::BatchRef>& batches,
                                                 uint64_t reserved_disk_bytes) {
  QX_SESSION_CHECK(mutation_checkpoint());
  const uint64_t allowance = options_.memory_bytes / 4;
  QX_SESSION_ASSIGN(memory::Reservation writer_memory, reserve(allowance));
  uint64_t disk = saturating_mul_add(4, limits_.catalog_bytes, 1 << 20);
  disk = disk > storage_bytes_used_ ? disk - storage_bytes_used_ : 0;
  disk = disk > reserved_disk_bytes ? disk - reserved_disk_bytes : 0;

  if (path.find('\0') != std::string::npos) return internal("file name contained an unexpected NUL byte");
  // Created new, by name in the open session folder.
  const auto entry = folder_->entry(path);
  if (!entry) return internal("snapshot outside the session directory: " + path);
  const std::string name(*entry);
  const int fd = ::openat(folder_->fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return internal(io_error_text(errno) + ": " + path);
  WrittenFile written{PendingFile(folder_->fd(), path, name), 0};
  {
    LimitedWriter limited(fd, disk, path);
    BufferedSink sink(limited);
    parquet::WriterOptions writer_options;
    writer_options.max_row_group_rows = kChunkRows;
    auto opened = parquet::FileWriter::open(sink, schema, writer_options);
    if (!opened) return writer_error(opened.error());
    parquet::FileWriter& writer = **opened;
    const uint64_t field_bytes = 512 * uint64_t(schema->num_fields());
    for (const auto& batch : batches) {
      for (int64_t start = 0; start < batch->num_rows; start += kChunkRows) {
        QX_SESSION_CHECK(mutation_checkpoint());
        const int64_t rows = std::min(kChunkRows, batch->num_rows - start);
        arrow::BatchRef chunk = (start == 0 && rows == batch->num_rows) ? batch : batch->slice(start, rows);
        uint64_t needed = saturating_mul_add(2, arrow::held_memory_size(*chunk), field_bytes);
        if (needed > allowance) return fail("Parquet input exceeds writer allowance", kResource);
        if (writer.buffered_rows() > 0 && writer.buffered_bytes() > allowance - needed) {
          Status closed = writer.close_row_group();
          if (!closed) return writer_error(closed.error());
        }
        Status w = writer.write(*chunk);
        if (!w) return writer_error(w.error());
        if (writer.buffered_bytes() > allowance) return fail("Parquet writer memory limit exceeded", kResource);
      }
    }
    QX_SESSION_CHECK(mutation_checkpoint());
    Status closed = writer.close();
    if (!closed) return writer_error(closed.error());
    Status flushed = sink.flush();
    if (!flushed) return writer_error(flushed.error());
    struct stat st;
    if (::fstat(limited.fd(), &st) != 0) return internal(io_error_text(errno) + ": " + path);
    written.size_bytes = uint64_t(st.st_size);
  }
  return written;
}

}  // namespace quorlix::session
