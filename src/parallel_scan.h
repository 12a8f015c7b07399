// Parallel row-group scan: the Parallel form of parquet_scan::Reader.
//
// Row groups of one file are read on n "quorlix-scan-<i>" lane threads plus
// the calling thread, and delivered strictly in row-group order. Each group
// is read by exactly one reader, chosen through a claim table (one atomic
// byte per group: 0 free, 2 the caller, 3 + i lane i). Each lane claims the
// lowest free group whenever it starts one (so a lane slowed by a busy core
// reads fewer groups), and queues batches in its own bounded channel (room
// for two row groups of depth D each, plus an End); the consumer reads a
// group from the channel of the lane that claimed it;
// a lane may always hold 2 batches, more only while its queued bytes stay
// under its share W of the free budget. Every queued batch carries its own
// reservation. While the consumer waits, the calling thread claims the
// lowest free group at or after the awaited one and reads it itself.
//
// Lanes and the budget: a reader starts a group ahead of the consumer only
// with room for it, that is while the free budget, less the needs of the
// readers started before it that have not made their first batch yet,
// holds the group's need (three times its chunks' bytes, stored and
// decoded, plus a predicate cache where one is kept: the reader with room
// beside it for the batches in flight and their transforms). A lane
// without room waits without a claim, and leaves a group that needs more
// than the whole budget to the calling thread, which reads the awaited
// group regardless. When the budget still refuses a lane's reader before
// any batch of its group has gone to the transform (opening it or decoding
// its first batch: the pages, dictionaries and range reads it charges),
// the lane drops the reader, gives the group back (a HandedBack message in
// its place in the channel) and stops; the consumer reads that group
// itself when it gets there, and from then on the calling thread reads no
// group ahead of the awaited one. A group the calling thread read ahead is put off the same
// way and read again once it is awaited. So a scan whose lanes' buffers do
// not fit the budget together runs on fewer lanes, down to the calling
// thread alone, with the same batches in the same order. Of the budget's
// refusals, only one on the awaited group read by the calling thread, or
// one after a group's batches began to go to the transform, fails the
// scan. The needs and the started readers' count are beside the budget,
// never charged to it; the charges stay those of the buffers themselves.
//
// The reader shuts down (stop flag, receivers dropped, lanes woken and
// joined) at the end, on the first error in delivery order, or when it is
// destroyed; no thread outlives it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"
#include "execute/options.h"
#include "memory.h"
#include "parquet_scan.h"
#include "platform/pooled_thread.h"

namespace quorlix::parallel_scan {

inline constexpr uint64_t kMaxQueueDepth = 32;
inline constexpr uint64_t kMaxWindowBytes = 67108864;  // 64 MiB over all lanes
inline constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct Statistics {
  uint64_t cached_readers = 0;
  uint64_t rows_from_cache = 0;
  uint64_t rows_decoded = 0;
  uint64_t bytes_read = 0;
  uint64_t groups_completed = 0;
  uint64_t batches_queued = 0;
  uint64_t peak_queued_batches = 0;
  uint64_t peak_queued_bytes = 0;
  uint64_t queue_depth = 0;
  double lane_read_seconds = 0;
  double caller_read_seconds = 0;
  uint64_t groups_read_by_caller = 0;
  double lane_wait_seconds = 0;
  uint64_t queued_batches_now = 0;
  uint64_t queued_bytes_now = 0;
  uint64_t groups_handed_back = 0;  // by lanes the budget refused (each then stopped)
  uint64_t groups_put_off = 0;      // read ahead by the calling thread, refused, read again
};

struct SharedStatistics {
  std::mutex mutex;
  Statistics values;
  void add_scan(const parquet_scan::Statistics& s);
};

// Queued batches and bytes of one lane, with a signal when one is taken.
// `finished`: batches of this lane the consumer has moved past, for the
// lane to drop on its own thread (an allocator with per-thread arenas
// serves a free on the allocating thread without waiting on that arena's
// lock, which a free by the consumer did while the lane allocated; with
// glibc the module now keeps every thread on one heap, see
// platform/allocator.h, so there it only keeps the frees off the
// consumer). Once the lane has `ended` the consumer drops them itself.
struct Lane {
  std::mutex mutex;
  std::condition_variable taken;
  uint64_t batches = 0;
  uint64_t bytes = 0;
  std::vector<arrow::BatchRef> finished;
  bool ended = false;
};

// The queue token of one queued batch; its destruction frees queue space.
class Pending {
 public:
  Pending(std::shared_ptr<SharedStatistics> stats, std::shared_ptr<Lane> lane, uint64_t bytes);
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

 private:
  std::shared_ptr<SharedStatistics> stats_;
  std::shared_ptr<Lane> lane_;
  uint64_t bytes_;
};

struct Message {
  // HandedBack: the lane gives `group` back unread and stops.
  enum class Kind : uint8_t { Batch, End, Error, HandedBack };
  Kind kind = Kind::End;
  arrow::BatchRef batch;
  std::optional<memory::Reservation> reservation;
  std::unique_ptr<Pending> token;
  uint64_t group = 0;
  std::string error;
};

// A bounded single-producer, single-consumer channel.
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  // Blocks while full; false when the receiver is gone (the message is dropped).
  bool send(Message m);
  enum class Status : uint8_t { Ok, Empty, Disconnected };
  Status try_recv(Message& out);
  Status recv_for(Message& out, std::chrono::milliseconds wait);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> queue_;
  size_t capacity_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
};

class Admission;

class ParallelReader {
 public:
  // Takes the worker grant (n >= 1 lane threads).
  static Result<std::unique_ptr<ParallelReader>> make(
      const std::string& path, parquet::FileMetadataRef metadata,
      parquet::ProjectionMask projection, parquet_scan::RowFilterFactory factory,
      std::optional<parquet_scan::Transform> transform, const execute::Options& options,
      const memory::Budget& budget, memory::Workers grant, parquet_scan::GroupSkip skip = {},
      parquet_scan::DeferredText deferred = {}, std::vector<size_t> widened = {});
  ~ParallelReader();
  ParallelReader(const ParallelReader&) = delete;
  ParallelReader& operator=(const ParallelReader&) = delete;

  Result<std::optional<arrow::BatchRef>> next();
  Statistics statistics() const;
  void transfer_batch_ownership() { current_.reset(); }

 private:
  struct Shared;
  struct CallerGroup;
  friend class Admission;
  ParallelReader() = default;
  bool help_once();
  std::optional<Message> step(CallerGroup& group);
  void give_back_handed();
  void shutdown();
  Result<std::unique_ptr<parquet_scan::Reader>> open_group(uint64_t group) const;
  static void lane_body(std::shared_ptr<Shared> shared, size_t index, std::shared_ptr<Channel> channel,
                        std::shared_ptr<Lane> lane);

  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Channel>> channels_;
  // Lanes run on pooled stacks: a statement's lanes take the stacks the
  // last statement's lanes gave back instead of mapping and unmapping them.
  std::vector<platform::PooledThread> threads_;
  std::shared_ptr<Lane> caller_lane_;
  std::unique_ptr<CallerGroup> caller_;
  // The awaited group, given back by its lane and read here.
  std::unique_ptr<CallerGroup> taken_over_;
  // The budget refused a reader: the calling thread reads no group ahead.
  bool pressed_ = false;
  uint64_t caller_cursor_ = 0;
  uint64_t next_group_ = 0;
  std::optional<memory::Reservation> current_;
  // The lane batch next() returned last, held until the following call and
  // then handed to its lane to drop (the consumer is done with it by then;
  // a consumer that keeps it keeps it alive as before).
  arrow::BatchRef handed_;
  std::shared_ptr<Lane> handed_lane_;
  std::optional<memory::Reservation> metadata_reservation_;
  std::optional<memory::Workers> grant_;
  bool shut_down_ = false;
};

namespace testing {
#ifdef QX_TEST_HOOKS
// The calling thread's indexes for set_refusals: reading the awaited group,
// or one ahead of it.
inline constexpr size_t kCaller = SIZE_MAX;
inline constexpr size_t kCallerAhead = SIZE_MAX - 1;
// Makes the budget refuse the first batch of a group reader (opened, its
// group untouched) whenever `refuse(reader, group)` holds: `reader` is the
// lane's index, or kCaller / kCallerAhead on the calling thread. The
// refusal carries the budget's message prefix. Process-wide; an empty
// function turns it off. Compiled only into builds with the tests.
void set_refusals(std::function<bool(size_t reader, uint64_t group)> refuse);
#endif
}  // namespace testing

}  // namespace quorlix::parallel_scan
