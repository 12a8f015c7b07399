// The spill store: the only place query data goes to disk.
//
// One store exists per query attempt that runs with spill settings. Every
// spilled record batch becomes a file of its own, a standard Arrow IPC file
// holding exactly one batch ("batch-<n>.arrow"), inside a private directory
// "quorlix-spill-<pid>-<n>" that the store creates (mode 0700, no parents) on
// its first write. Every byte is charged against the disk quota before it is
// written; every read-back is checked against what was recorded at write time
// and charged to the memory budget before the batch is rebuilt.
//
// Protocol: SpillStore::make(dir, quota, budget, cancellation) ->
// write_batch(batch)* -> SpillFile::read_batch()* -> SpillStore::finish(store).
// A SpillFile is a shared handle; the file is unlinked when the last handle
// drops (a failed unlink is remembered and retried by cleanup). finish()
// refuses while any other store or file handle lives, then removes the
// directory and returns the seven counters. A store dropped without finish()
// cleans up and ignores the outcome.
//
// Memory: the store holds 2 x (base path bytes) + 4096 for its life, each
// file as much again; a write holds 3 x (batch memory) + 64 KiB while it
// runs, a read-back (file bytes + 3 x memory + 64 KiB + 16 x rows), which
// stays with the returned batch.
//
// Concurrency: a store and its files may be used from any thread. The
// directory lock (creation and removal of the private directory) is always
// taken before the state lock (counters, pending removals); no lock is held
// across a read or write system call, and quota charges are made under the
// state lock before each write so that concurrent writers cannot overrun it.
#pragma once

#include <atomic>
#include <cstdint>
#ifdef QX_TEST_HOOKS
#include <functional>
#endif
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "arrow/array.h"
#include "common/result.h"
#include "memory.h"

namespace quorlix::spill {

// Writes and reads go to the descriptor in pieces of at most this size, each
// after a cancellation check and, for writes, a quota charge.
inline constexpr uint64_t kIoChunkBytes = 65536;
// Names of private directories tried before a store gives up.
inline constexpr uint64_t kDirectoryAttempts = 128;
// Fixed parts of the store's and each file's bookkeeping reservation.
inline constexpr uint64_t kMetadataBaseBytes = 4096;
inline constexpr uint64_t kWorkspaceBaseBytes = 65536;

// The store's seven counters, in this order.
struct Counters {
  uint64_t current_disk_bytes = 0;
  uint64_t peak_disk_bytes = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_read = 0;
  uint64_t files_created = 0;
  uint64_t live_files = 0;
  uint64_t removal_failures = 0;
  bool operator==(const Counters&) const = default;
};

// Kinds of I/O error the store tells apart.
enum class IoKind : uint8_t { AlreadyExists, NotFound, StorageFull, Other };
struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
};

// The memory of a batch's columns, summed; nullopt when the sum overflows.
// What the spilling roads charge for a batch they hold or write.
std::optional<uint64_t> columns_memory(const arrow::RecordBatch& batch);

IoError os_error(int error_number);

// The message of a failed step: a cancellation text passes unchanged;
// otherwise "spill " + step + ": " + text, with "resource-limit: " in front
// when the disk is full or the quota refused the bytes.
std::string io_error(std::string_view step, const IoError& error);

class Session;
struct OwnedFile;
class SpillStore;

// A batch read back, with the reservation that pays for it (shared, so
// arrays derived from the batch may keep the bytes accounted).
struct SpillBatch {
  arrow::BatchRef batch;
  std::shared_ptr<memory::Reservation> reservation;
};

class SpillFile {
 public:
  // Bytes written (the file's length), Arrow memory of the batch when it
  // was written, and its rows.
  uint64_t bytes() const;
  uint64_t memory() const;
  uint64_t rows() const;
  const std::string& path() const;
  // Reads the batch back; the file stays and may be read again.
  Result<SpillBatch> read_batch() const;

 private:
  friend class SpillStore;
  explicit SpillFile(std::shared_ptr<OwnedFile> file) : file_(std::move(file)) {}
  std::shared_ptr<OwnedFile> file_;
};

class SpillStore {
 public:
  static Result<SpillStore> make(std::string base_directory, uint64_t disk_quota_bytes,
                                 memory::Budget budget, Cancellation cancellation);
  // Writes the batch as a new spill file; the caller keeps its batch.
  Result<SpillFile> write_batch(const arrow::RecordBatch& batch) const;
  Counters metrics() const;
  // Ends the store (the handle is consumed whatever the outcome).
  static Result<Counters> finish(SpillStore store);

  const memory::Budget& budget() const;
  const Cancellation& cancellation() const;
  // The private directory, empty until the first write created it.
  std::string directory() const;

 private:
  explicit SpillStore(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::shared_ptr<Session> session_;
};

// The process-wide counter that numbers private directories (the next value
// a store will try); read-only, for tests that occupy names in advance.
uint64_t next_directory_number();

#ifdef QX_TEST_HOOKS
namespace testing {
// Called on entering every write_batch, before its first cancellation
// check, with the store's counters then; empty (the default): nothing is
// called. Lets a test hold a statement at a write while its earlier spill
// files are on disk, so that what another thread does meanwhile lands
// there whatever the scheduling.
void set_before_write(std::function<void(const Counters&)> hook);
}  // namespace testing
#endif

}  // namespace quorlix::spill
