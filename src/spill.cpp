/*
 * Spills record batches to disk and reads them back, holding disk use to a quota and memory use to
 * a budget. A write reserves memory, obtains the private directory, creates a file and lets the
 * Arrow IPC writer push bytes through a sink that charges each piece before writing it. A read
 * reserves memory, compares the file with the recorded length and row count, and copies the
 * columns out. Both sides work on one shared Session, which holds the counters, the directory name
 * and the removals still to be retried. File handles keep that Session alive, so its final cleanup
 * runs after their files have been unlinked or listed.
 */
#include "spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "arrow/compute/take.h"
#include "arrow/ipc/reader.h"
#include "arrow/ipc/writer.h"

namespace quorlix::spill {

namespace {

// Shared by all stores of the process. fetch_add hands out each number once, and a number whose
// directory already existed is skipped for good, so two stores here do not try the same name.
std::atomic<uint64_t> g_next_directory{0};

constexpr std::string_view kCancelledPrefix = "cancelled:";

// Thin POSIX layer: the same calls serve Linux and macOS.
namespace os {

std::string join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::optional<IoError> make_directory(const std::string& path) {
  // c_str() ends at the first NUL for the system call, so a path such as "a\0b" would otherwise
  // create "a" without any error.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  if (::mkdir(path.c_str(), 0700) == 0) return std::nullopt;
  return os_error(errno);
}

std::optional<IoError> remove_directory(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return std::nullopt;
  return os_error(errno);
}

std::optional<IoError> unlink(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  return os_error(errno);
}

std::expected<int, IoError> create_new(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  int fd;
  do {
    // O_EXCL turns an existing file into an error, so a spill does not write into a file it did
    // not create. O_CLOEXEC keeps the descriptor out of programs the process executes.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

// Owns one descriptor and closes it on whichever path leaves the scope. A negative fd means
// nothing to close; copying is disabled because two owners would close the same number twice.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);  // close errors are not reported
  }
};

}  // namespace os

// Saturates at UINT64_MAX, since a wrapped sum would reserve far too little. A base path of 100
// bytes gives 2 * 100 + 4096 = 4296.
uint64_t metadata_bytes(const std::string& base) {
  const uint64_t n = base.size();
  const uint64_t doubled = n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n;
  return doubled > UINT64_MAX - kMetadataBaseBytes ? UINT64_MAX : doubled + kMetadataBaseBytes;
}

}  // namespace

std::optional<uint64_t> columns_memory(const arrow::RecordBatch& batch) {
  uint64_t m = 0;
  for (const auto& c : batch.columns) {
    if (__builtin_add_overflow(m, uint64_t(arrow::memory_size(*c)), &m)) return std::nullopt;
  }
  return m;
}

// Takes the number as an argument so that callers can save errno before another call overwrites
// it. On Linux, ENOSPC becomes StorageFull with the text "No space left on device (os error 28)".
IoError os_error(int error_number) {
  IoKind kind = IoKind::Other;
  if (error_number == EEXIST) kind = IoKind::AlreadyExists;
  if (error_number == ENOENT) kind = IoKind::NotFound;
  if (error_number == ENOSPC) kind = IoKind::StorageFull;
  return IoError{kind, std::string(std::strerror(error_number)) + " (os error " +
                           std::to_string(error_number) + ")"};
}

// A quota refusal during the step "IPC write" becomes "resource-limit: spill IPC write: spill disk
// quota exceeded".
std::string io_error(std::string_view step, const IoError& error) {
  if (error.text.size() >= kCancelledPrefix.size() && error.text.starts_with(kCancelledPrefix)) {
    return error.text;
  }
  std::string message = error.kind == IoKind::StorageFull ? "resource-limit: " : "";
  message += "spill ";
  message += step;
  message += ": ";
  message += error.text;
  return message;
}

uint64_t next_directory_number() { return g_next_directory.load(); }

// ---- session ----------------------------------------------------------------------

struct PendingRemoval {
  std::string path;
  uint64_t bytes = 0;
  // Travels with the file that could not be unlinked, so its bookkeeping memory stays charged
  // until cleanup drops the entry.
  memory::Reservation reservation;
};

// The state behind a store and its files. The store and each OwnedFile hold it by shared_ptr, so
// the destructor runs after the last of them is gone, when no file can still be added to the
// directory.
class Session {
 public:
  Session(std::string base, memory::Budget budget, Cancellation cancellation,
          memory::Reservation metadata, uint64_t quota)
      : base_(std::move(base)),
        budget_(std::move(budget)),
        cancellation_(std::move(cancellation)),
        metadata_(std::move(metadata)),
        quota_(quota) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    (void)cleanup();
    // Pending removals still listed are given up: their reservations go back
    // with the list, the files stay where they are.
  }

  Status cleanup();
  Result<std::string> directory_for_write();

  // Charges a write of `bytes` against the quota; on refusal nothing changes.
  std::optional<IoError> charge(uint64_t bytes) {
    std::lock_guard lock(state_mutex_);
    uint64_t sum;
    if (__builtin_add_overflow(counters_.current_disk_bytes, bytes, &sum)) {
      return IoError{IoKind::Other, "spill byte counter overflow"};
    }
    // Reaching the quota exactly is allowed: with a quota of 100 and 90 in use, a charge of 10
    // passes and one of 11 is refused.
    if (sum > quota_) return IoError{IoKind::StorageFull, "spill disk quota exceeded"};
    counters_.current_disk_bytes = sum;
    counters_.peak_disk_bytes = std::max(counters_.peak_disk_bytes, sum);
    return std::nullopt;
  }
  // Returns the unwritten part of a charge and counts what reached the disk.
  void settle(uint64_t charged, uint64_t written) {
    std::lock_guard lock(state_mutex_);
    // Needs written <= charged, or the subtraction wraps. A charge of 65536 with 4096 bytes
    // written gives back 61440 and leaves 4096 counted; the peak keeps the full charge.
    counters_.current_disk_bytes -= charged - written;
    counters_.bytes_written += written;
  }
  void count_read(uint64_t bytes) {
    std::lock_guard lock(state_mutex_);
    counters_.bytes_read += bytes;
  }
  void count_created() {
    std::lock_guard lock(state_mutex_);
    ++counters_.files_created;
    ++counters_.live_files;
  }
  void removed(uint64_t bytes) {
    std::lock_guard lock(state_mutex_);
    // The min stops the unsigned counter at zero instead of letting it wrap.
    counters_.current_disk_bytes -= std::min(bytes, counters_.current_disk_bytes);
    --counters_.live_files;
  }
  void removal_failed(PendingRemoval pending) {
    std::lock_guard lock(state_mutex_);
    // live_files and current_disk_bytes stay as they are, because the file is still on disk.
    // Cleanup lowers them once a retry succeeds.
    ++counters_.removal_failures;
    pending_.push_back(std::move(pending));
  }
  Counters counters() const {
    std::lock_guard lock(state_mutex_);
    return counters_;
  }

  const std::string& base() const { return base_; }
  const memory::Budget& budget() const { return budget_; }
  const Cancellation& cancellation() const { return cancellation_; }
  uint64_t next_file() { return next_file_.fetch_add(1); }
  std::string directory() {
    std::lock_guard lock(directory_mutex_);
    return directory_.value_or("");
  }

 private:
  const std::string base_;
  const memory::Budget budget_;
  const Cancellation cancellation_;
  memory::Reservation metadata_;
  std::mutex directory_mutex_;  // taken before state_mutex_
  std::optional<std::string> directory_;
  std::atomic<uint64_t> next_file_{0};
  mutable std::mutex state_mutex_;
  std::vector<PendingRemoval> pending_;
  Counters counters_;
  const uint64_t quota_;
};

// Holds the directory lock across mkdir, so concurrent first writers end up with one directory:
// the first creates it and the others find directory_ set. Process 4321 drawing number 0 tries
// "quorlix-spill-4321-0" under the base path.
Result<std::string> Session::directory_for_write() {
  std::lock_guard lock(directory_mutex_);
  if (directory_) return *directory_;
  const std::string prefix = "quorlix-spill-" + std::to_string(::getpid()) + "-";
  for (uint64_t attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
    const uint64_t n = g_next_directory.fetch_add(1);
    std::string path = os::join(base_, prefix + std::to_string(n));
    auto error = os::make_directory(path);
    if (!error) {
      directory_ = path;
      return path;
    }
    // A name clash, such as a directory left by an earlier process with the same pid, moves on to
    // the next number. Any other error would likely repeat, so it ends the search.
    if (error->kind != IoKind::AlreadyExists) return Err(io_error("directory", *error));
  }
  return Err("spill directory: could not allocate unique private directory");
}

// Retries the pending unlinks first and then removes the directory, since rmdir refuses a
// directory that still has entries. It may be called again: files that failed stay listed, and a
// failed rmdir leaves directory_ set.
Status Session::cleanup() {
  {
    std::lock_guard lock(state_mutex_);
    std::vector<PendingRemoval> still;
    for (auto& p : pending_) {
      auto error = os::unlink(p.path);
      // A file that has already vanished counts as removed, because its space is no longer the
      // store's to track.
      if (!error || error->kind == IoKind::NotFound) {
        counters_.current_disk_bytes -= std::min(p.bytes, counters_.current_disk_bytes);
        --counters_.live_files;
      } else {
        still.push_back(std::move(p));
      }
    }
    pending_ = std::move(still);
    if (!pending_.empty()) {
      return Err("spill file cleanup: could not remove " + pending_.front().path);
    }
  }
  // The state lock was released with the block above. Taking the directory lock while still
  // holding it would reverse the lock order and could deadlock.
  std::lock_guard dir_lock(directory_mutex_);
  if (!directory_) return Ok();
  if (auto error = os::remove_directory(*directory_)) {
    std::lock_guard lock(state_mutex_);
    ++counters_.removal_failures;
    return Err("spill directory cleanup: " + error->text);
  }
  // Makes a later cleanup a no-op, which matters because the destructor calls it again after a
  // successful finish.
  directory_.reset();
  return Ok();
}

// ---- files --------------------------------------------------------------------------

struct OwnedFile {
  std::string path;
  std::shared_ptr<Session> store;
  std::atomic<uint64_t> bytes{0};
  uint64_t memory = 0;
  uint64_t rows = 0;
  memory::Reservation reservation;

  OwnedFile(std::string p, std::shared_ptr<Session> s, uint64_t m, uint64_t r,
            memory::Reservation res)
      : path(std::move(p)), store(std::move(s)), memory(m), rows(r), reservation(std::move(res)) {}
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  // Runs when the last handle drops. The store member is released after this body, so a failed
  // unlink is already in the pending list if that release destroys the Session and triggers its
  // cleanup.
  ~OwnedFile() {
    auto error = os::unlink(path);
    if (!error || error->kind == IoKind::NotFound) {
      store->removed(bytes.load());
    } else {
      // The reservation moves into the list rather than ending here, so the budget keeps paying
      // for a file that still exists.
      store->removal_failed(PendingRemoval{path, bytes.load(), std::move(reservation)});
    }
  }
};

uint64_t SpillFile::bytes() const { return file_->bytes.load(); }
uint64_t SpillFile::memory() const { return file_->memory; }
uint64_t SpillFile::rows() const { return file_->rows; }
const std::string& SpillFile::path() const { return file_->path; }

namespace {

// The I/O error behind a failed byte sink or source call, kept so the step
// message can tell a full disk or a cancellation from the IPC layer's text.
class RecordedError {
 public:
  const std::optional<IoError>& error() const { return error_; }

 protected:
  Status fail(IoError error) {
    error_ = std::move(error);
    return Err(error_->text);
  }

 private:
  std::optional<IoError> error_;
};

// The byte sink of the IPC writer: quota-charged writes of at most 64 KiB.
class QuotaWriter : public arrow::ipc::Sink, public RecordedError {
 public:
  QuotaWriter(OwnedFile& file, int fd) : file_(file), fd_(fd) {}

  // Repeats until the span is used up, because one write call may take less than it was offered.
  // If each call takes all it is given, 150000 bytes go out as 65536, 65536 and 18928.
  Status write(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      QX_ASSIGN_OR_RETURN(size_t n, write_some(bytes.subspan(done)));
      // Without this test, a call that makes no progress would keep the loop running forever.
      if (n == 0) return fail(IoError{IoKind::Other, "failed to write whole buffer"});
      done += n;
    }
    return Ok();
  }
  // Writes go straight to the descriptor, so there is nothing buffered here to push out; the call
  // serves as one more cancellation point.
  Status flush() override {
    if (auto st = file_.store->cancellation().check(); !st) {
      return fail(IoError{IoKind::Other, st.error()});
    }
    return Ok();
  }
 private:
  Result<size_t> write_some(std::span<const uint8_t> bytes) {
    Session& session = *file_.store;
    if (auto st = session.cancellation().check(); !st) {
      return Err(fail(IoError{IoKind::Other, st.error()}).error());
    }
    if (bytes.empty()) return size_t{0};
    const uint64_t request = std::min<uint64_t>(bytes.size(), kIoChunkBytes);
    // Charging before the write means concurrent writers cannot together pass the quota. The
    // charge covers the whole request and settle corrects it to what was really written.
    if (auto refused = session.charge(request)) return Err(fail(std::move(*refused)).error());
    ssize_t n;
    do {
      n = ::write(fd_, bytes.data(), size_t(request));
    } while (n < 0 && errno == EINTR);
    // Saved at once, because the locking inside settle may change errno.
    const int error_number = errno;
    const uint64_t written = n > 0 ? uint64_t(n) : 0;
    file_.bytes.fetch_add(written);
    // Runs for failed writes too; otherwise their charge would stay on the counter with no file
    // bytes behind it.
    session.settle(request, written);
    if (n < 0) return Err(fail(os_error(error_number)).error());
    return size_t(written);
  }

  OwnedFile& file_;
  int fd_;
};

// The byte source of the IPC reader: cancellable reads of at most 64 KiB.
class CheckedReader : public arrow::ipc::Source, public RecordedError {
 public:
  CheckedReader(Session& session, int fd, uint64_t size) : session_(session), fd_(fd), size_(size) {}

  Result<uint64_t> size() override { return size_; }
  Status read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (auto st = session_.cancellation().check(); !st) {
      return fail(IoError{IoKind::Other, st.error()});
    }
    // Seek and read share the descriptor's position, so a descriptor serves one reader at a time.
    // read_batch opens its own, which lets several threads read the same file.
    if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return fail(os_error(errno));
    size_t done = 0;
    while (done < out.size()) {
      if (auto st = session_.cancellation().check(); !st) {
        return fail(IoError{IoKind::Other, st.error()});
      }
      const size_t want = std::min<size_t>(out.size() - done, kIoChunkBytes);
      ssize_t n;
      do {
        n = ::read(fd_, out.data() + done, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(os_error(errno));
      session_.count_read(uint64_t(n));
      // End of file before the span is full means the file is shorter than expected; returning
      // success would hand the decoder unset bytes.
      if (n == 0) return fail(IoError{IoKind::Other, "failed to fill whole buffer"});
      done += size_t(n);
    }
    return Ok();
  }
 private:
  Session& session_;
  int fd_;
  uint64_t size_;
};

// The message of a failed IPC step: an I/O failure of the sink or source is
// reported as that I/O error; the writer's or reader's own text otherwise.
std::string ipc_error(std::string_view step, const std::string& text,
                      const std::optional<IoError>& io) {
  if (io) return io_error(step, *io);
  return "spill " + std::string(step) + ": " + text;
}

}  // namespace

// Reserves the worst case before opening the file. A file of 1000000 bytes with 900000 bytes of
// batch memory and 1000 rows needs 1000000 + 2700000 + 65536 + 16000 = 3781536 bytes.
Result<SpillBatch> SpillFile::read_batch() const {
  Session& session = *file_->store;
  QX_RETURN_IF_ERROR(session.cancellation().check());
  const uint64_t b = bytes();
  const uint64_t m = file_->memory;
  const uint64_t n = file_->rows;
  uint64_t workspace;
  if (m > UINT64_MAX / 3 || __builtin_add_overflow(b, 3 * m, &workspace) ||
      __builtin_add_overflow(workspace, kWorkspaceBaseBytes, &workspace)) {
    return Err("spill workspace overflow");
  }
  // Below 2^60 rows, 16 * n stays within 64 bits, so the next addition works on a true product.
  if (n >= (uint64_t{1} << 60)) return Err("spill replay indices overflow");
  uint64_t total;
  if (__builtin_add_overflow(workspace, 16 * n, &total)) return Err("spill replay workspace overflow");
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, session.budget().reserve(total));

  int fd;
  do {
    fd = ::open(file_->path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err("spill read: " + os_error(errno).text);
  os::Descriptor descriptor(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(os_error(errno).text);
  // Catches a file truncated or extended since it was written, before the IPC reader relies on its
  // length to find the footer.
  if (uint64_t(st.st_size) != b) return Err("spill IPC: file length changed");

  CheckedReader source(session, fd, b);
  auto reader = arrow::ipc::FileReader::open(source);
  if (!reader) return Err(ipc_error("IPC read", reader.error(), source.error()));
  if (reader->num_batches() != 1) return Err("spill IPC: expected exactly one batch");
  auto read = reader->read_batch(0);
  if (!read) return Err(ipc_error("IPC decode", read.error(), source.error()));
  if (!*read) return Err("spill IPC: missing batch");
  arrow::BatchRef batch = std::move(**read);
  QX_RETURN_IF_ERROR(session.cancellation().check());
  if (uint64_t(batch->num_rows) != n) return Err("spill IPC: row count changed");

  // The reader's arrays share one allocation per message; gathering every
  // column gives each its own compact buffers, so the batch's memory is
  // exactly what its columns report.
  std::vector<uint64_t> indices(n);
  // The identity list 0, 1, ... n-1 makes take_u64 copy the rows in their original order.
  for (uint64_t i = 0; i < n; ++i) indices[i] = i;
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(batch->num_columns());
  uint64_t compacted = 0;
  for (const auto& column : batch->columns) {
    QX_RETURN_IF_ERROR(session.cancellation().check());
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef c, arrow::compute::take_u64(*column, indices.data(), int64_t(n)));
    const uint64_t s = arrow::memory_size(*c);
    compacted = s > UINT64_MAX - compacted ? UINT64_MAX : compacted + s;
    columns.push_back(std::move(c));
  }
  QX_ASSIGN_OR_RETURN(arrow::BatchRef rebuilt,
                      arrow::RecordBatch::make(reader->schema(), std::move(columns), int64_t(n)));
  // The reservation was computed from sizes recorded at write time, so the real result is compared
  // with it before the batch is handed out. A saturated sum fails here as well unless the
  // reservation is equally large.
  if (compacted > reservation.bytes()) {
    return Err("spill IPC: compacted batch exceeds reserved workspace");
  }
  return SpillBatch{std::move(rebuilt), std::make_shared<memory::Reservation>(std::move(reservation))};
}

// ---- store --------------------------------------------------------------------------

Result<SpillStore> SpillStore::make(std::string base_directory, uint64_t disk_quota_bytes,
                                    memory::Budget budget, Cancellation cancellation) {
  QX_RETURN_IF_ERROR(cancellation.check());
  const uint64_t n = base_directory.size();
  // Rules out saturation in metadata_bytes. Nothing has touched the disk yet: the directory waits
  // for the first write_batch.
  if (n > (UINT64_MAX - kMetadataBaseBytes) / 2) return Err("spill metadata overflow");
  QX_ASSIGN_OR_RETURN(memory::Reservation metadata, budget.reserve(metadata_bytes(base_directory)));
  return SpillStore(std::make_shared<Session>(std::move(base_directory), std::move(budget),
                                              std::move(cancellation), std::move(metadata),
                                              disk_quota_bytes));
}

#ifdef QX_TEST_HOOKS
namespace {
std::mutex g_before_write_mutex;
std::function<void(const Counters&)> g_before_write;

void before_write(const Counters& counters) {
  std::function<void(const Counters&)> hook;
  {
    std::lock_guard lock(g_before_write_mutex);
    // Copied under the lock and called after it is released, so a hook that blocks or installs
    // another hook does not deadlock on this mutex.
    hook = g_before_write;
  }
  if (hook) hook(counters);
}
}  // namespace

void testing::set_before_write(std::function<void(const Counters&)> hook) {
  std::lock_guard lock(g_before_write_mutex);
  g_before_write = std::move(hook);
}
#endif

Result<SpillFile> SpillStore::write_batch(const arrow::RecordBatch& batch) const {
  Session& session = *session_;
#ifdef QX_TEST_HOOKS
  before_write(session.counters());
#endif
  QX_RETURN_IF_ERROR(session.cancellation().check());
  // An overflowing sum becomes UINT64_MAX, which the next test is certain to refuse.
  const uint64_t m = columns_memory(batch).value_or(UINT64_MAX);
  if (m > (UINT64_MAX - kWorkspaceBaseBytes) / 3) return Err("spill workspace overflow");
  QX_ASSIGN_OR_RETURN(memory::Reservation workspace,
                      session.budget().reserve(3 * m + kWorkspaceBaseBytes));
  QX_ASSIGN_OR_RETURN(memory::Reservation metadata,
                      session.budget().reserve(metadata_bytes(session.base())));
  QX_RETURN_IF_ERROR(session.cancellation().check());
  // Comes after the reservations and the cancellation check, so a write refused by either leaves
  // no directory behind.
  QX_ASSIGN_OR_RETURN(std::string directory, session.directory_for_write());

  const std::string path =
      os::join(directory, "batch-" + std::to_string(session.next_file()) + ".arrow");
  auto created = os::create_new(path);
  if (!created) return Err(io_error("file create", created.error()));
  os::Descriptor descriptor(*created);
  // Must precede the OwnedFile, whose destructor lowers live_files through removed; the count
  // would otherwise drop below its true value.
  session.count_created();
  auto owned = std::make_shared<OwnedFile>(path, session_, m, uint64_t(batch.num_rows),
                                           std::move(metadata));
  // From here on a failure drops `owned`, which removes the file.
  QuotaWriter sink(*owned, descriptor.fd);
  auto writer = arrow::ipc::FileWriter::open(sink, batch.schema);
  if (!writer) return Err(ipc_error("IPC header", writer.error(), sink.error()));
  if (auto st = writer->write(batch); !st) return Err(ipc_error("IPC write", st.error(), sink.error()));
  if (auto st = writer->finish(); !st) return Err(ipc_error("IPC finish", st.error(), sink.error()));
  // A cancellation at this point discards a complete file, since returning drops the last
  // reference to it.
  QX_RETURN_IF_ERROR(session.cancellation().check());
  return SpillFile(std::move(owned));
}

Counters SpillStore::metrics() const { return session_->counters(); }

Result<Counters> SpillStore::finish(SpillStore store) {
  std::shared_ptr<Session> session = std::move(store.session_);
  // Any other store copy or SpillFile adds to the count. On this error the local reference is
  // dropped, and the last remaining handle triggers the cleanup instead.
  if (session.use_count() > 1) return Err("spill cleanup: live store/file handles remain");
  QX_RETURN_IF_ERROR(session->cleanup());
  const Counters c = session->counters();
  // removal_failures is never lowered, so a file that failed to unlink once makes finish report an
  // error even if the retry in cleanup removed it.
  if (c.current_disk_bytes != 0 || c.live_files != 0 || c.removal_failures != 0) {
    return Err("spill cleanup: unreleased files or earlier cleanup error");
  }
  return c;
}

const memory::Budget& SpillStore::budget() const { return session_->budget(); }
const Cancellation& SpillStore::cancellation() const { return session_->cancellation(); }
std::string SpillStore::directory() const { return session_->directory(); }

}  // namespace quorlix::spill
