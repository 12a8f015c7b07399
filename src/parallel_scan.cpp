#include "parallel_scan.h"
#include "platform/thread_name.h"
#include "execute/metrics.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace quorlix::parallel_scan {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kCancelled = "cancelled: query execution";
constexpr std::string_view kStopped = "cancelled: parallel scan stopped";
// How long a lane waiting for room sleeps before it looks again (it is
// woken sooner when an admitted reader has made its first batch).
constexpr auto kRoomInterval = std::chrono::milliseconds(1);

using execute::seconds_since;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Message error_message(std::string text) {
  Message m;
  m.kind = Message::Kind::Error;
  m.error = std::move(text);
  return m;
}

Message end_message(uint64_t group) {
  Message m;
  m.kind = Message::Kind::End;
  m.group = group;
  return m;
}

// The calling thread as a reader, on the awaited group and ahead of it.
constexpr size_t kCallerReader = SIZE_MAX;
constexpr size_t kCallerAheadReader = SIZE_MAX - 1;

#ifdef QX_TEST_HOOKS
static_assert(kCallerReader == testing::kCaller && kCallerAheadReader == testing::kCallerAhead);
std::mutex refusals_mutex;
std::function<bool(size_t, uint64_t)> refusals;
#endif

// The test builds' stand-in for the budget refusing a group's first batch.
std::optional<std::string> refused_by_test([[maybe_unused]] size_t reader, [[maybe_unused]] uint64_t group) {
#ifdef QX_TEST_HOOKS
  std::function<bool(size_t, uint64_t)> refuse;
  {
    std::lock_guard lock(refusals_mutex);
    refuse = refusals;
  }
  if (refuse && refuse(reader, group)) return std::string(memory::kMemoryExhaustedPrefix) + " (refused by a test)";
#endif
  return std::nullopt;
}

// A budget refusal met before anything of the group reached the transform
// or the consumer: the group can be read again by another reader.
bool read_again(const std::string& error, const parquet_scan::Reader* reader) {
  return memory::is_memory_exhaustion(error) && (reader == nullptr || reader->untouched());
}

}  // namespace

void SharedStatistics::add_scan(const parquet_scan::Statistics& s) {
  std::lock_guard lock(mutex);
  values.cached_readers += s.cached_readers;
  values.rows_from_cache += s.rows_from_cache;
  values.rows_decoded += s.rows_decoded;
  values.bytes_read += s.bytes_read;
}

Pending::Pending(std::shared_ptr<SharedStatistics> stats, std::shared_ptr<Lane> lane,
                 uint64_t bytes)
    : stats_(std::move(stats)), lane_(std::move(lane)), bytes_(bytes) {
  uint64_t batches_now, bytes_now;
  {
    std::lock_guard lock(lane_->mutex);
    lane_->batches += 1;
    lane_->bytes += bytes_;
  }
  std::lock_guard lock(stats_->mutex);
  auto& v = stats_->values;
  batches_now = ++v.queued_batches_now;
  bytes_now = (v.queued_bytes_now += bytes_);
  v.peak_queued_batches = std::max(v.peak_queued_batches, batches_now);
  v.peak_queued_bytes = std::max(v.peak_queued_bytes, bytes_now);
}

Pending::~Pending() {
  {
    std::lock_guard lock(stats_->mutex);
    stats_->values.queued_batches_now -= 1;
    stats_->values.queued_bytes_now -= bytes_;
  }
  {
    std::lock_guard lock(lane_->mutex);
    lane_->batches -= 1;
    lane_->bytes -= bytes_;
  }
  lane_->taken.notify_one();
}

// ---- channel --------------------------------------------------------------------

bool Channel::send(Message m) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !receiver_open_ || queue_.size() < capacity_; });
  if (!receiver_open_) return false;
  queue_.push_back(std::move(m));
  changed_.notify_all();
  return true;
}

Channel::Status Channel::try_recv(Message& out) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return sender_open_ ? Status::Empty : Status::Disconnected;
  out = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return Status::Ok;
}

Channel::Status Channel::recv_for(Message& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return !queue_.empty() || !sender_open_; });
  if (queue_.empty()) return sender_open_ ? Status::Empty : Status::Disconnected;
  out = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return Status::Ok;
}

void Channel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_open_ = false;
  changed_.notify_all();
}

void Channel::close_receiver() {
  std::deque<Message> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    dropped.swap(queue_);
    changed_.notify_all();
  }
  // Queued batches give their reservations and queue tokens back here,
  // outside the channel lock.
}

// ---- shared state -----------------------------------------------------------------

// A group's claim: free, the caller's, or lane i's (kFirstLaneClaim + i;
// at most 64 workers, so it fits a byte).
constexpr uint8_t kFree = 0;
constexpr uint8_t kCallerClaim = 2;
constexpr uint8_t kFirstLaneClaim = 3;

struct ParallelReader::Shared {
  std::string path;
  parquet::FileMetadataRef metadata;
  parquet::ProjectionMask projection;
  parquet_scan::RowFilterFactory factory;
  std::optional<parquet_scan::Transform> transform;  // wrapped
  parquet_scan::GroupSkip skip;
  parquet_scan::DeferredText deferred;
  std::vector<size_t> widened;  // roots read widened (parquet_scan::widened_roots)
  execute::Options lane_options;
  memory::Budget budget{0};
  uint64_t depth = 1;
  uint64_t window = 0;  // W, bytes per lane
  uint64_t groups = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> claims;
  // Per group, the free budget a reader needs before it starts the group
  // ahead of the consumer (see Admission).
  std::vector<uint64_t> needs;
  // The needs of the readers admitted that have not made their first batch
  // yet (their buffers are being charged), and a signal when one has.
  std::atomic<uint64_t> admitted{0};
  std::mutex room_mutex;
  std::condition_variable room;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedStatistics> stats = std::make_shared<SharedStatistics>();
  std::vector<std::shared_ptr<Lane>> lanes;

  bool stopped() const { return stop->load(std::memory_order_acquire); }

  bool cancelled() const { return lane_options.cancelled(); }

  Result<std::unique_ptr<parquet_scan::Reader>> open_group(uint64_t group) const {
    QX_ASSIGN_OR_RETURN(int fd, parquet_scan::open_read_only(path));
    return parquet_scan::Reader::filtered_group(fd, metadata, projection, factory, transform,
                                                lane_options, budget, int(group), skip, deferred, widened);
  }

  // A batch read from a group reader, reserved on its own and tokenised.
  Result<Message> queued_batch(parquet_scan::Reader& reader, arrow::BatchRef batch,
                               const std::shared_ptr<Lane>& lane, uint64_t group) const {
    uint64_t bytes = arrow::memory_size(*batch);
    if (bytes > UINT64_MAX - 256) return Err("queued batch overflow");
    bytes += 256;
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
    reader.transfer_batch_ownership();
    Message m;
    m.kind = Message::Kind::Batch;
    m.batch = std::move(batch);
    m.reservation.emplace(std::move(r));
    m.token = std::make_unique<Pending>(stats, lane, bytes);
    m.group = group;
    return m;
  }
};

// A reader's leave to start a group ahead of the consumer: granted while
// the free budget, less what the readers admitted before it are still
// charging, holds the group's need, so that the readers started together
// leave room beside them for the batches in flight and their transforms.
// Held until the reader has made its first batch (by then its chunks,
// dictionaries and page buffers are charged), or given up on failure. It
// is a count beside the budget, never a charge to it.
class Admission {
 public:
  Admission() = default;
  static std::optional<Admission> ask(const std::shared_ptr<ParallelReader::Shared>& shared, uint64_t group);
  Admission(Admission&& other) noexcept : shared_(std::move(other.shared_)), need_(other.need_) { other.need_ = 0; }
  Admission& operator=(Admission&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
      need_ = other.need_;
      other.need_ = 0;
    }
    return *this;
  }
  ~Admission() { reset(); }
  void reset();

 private:
  std::shared_ptr<ParallelReader::Shared> shared_;
  uint64_t need_ = 0;
};

std::optional<Admission> Admission::ask(const std::shared_ptr<ParallelReader::Shared>& shared, uint64_t group) {
  const uint64_t need = shared->needs[group];
  uint64_t admitted = shared->admitted.load(std::memory_order_acquire);
  do {
    const uint64_t free = shared->budget.free_bytes();
    if (free < admitted || free - admitted < need) return std::nullopt;
  } while (!shared->admitted.compare_exchange_weak(admitted, admitted + need, std::memory_order_acq_rel));
  Admission a;
  a.shared_ = shared;
  a.need_ = need;
  return a;
}

void Admission::reset() {
  if (!shared_) return;
  shared_->admitted.fetch_sub(need_, std::memory_order_acq_rel);
  {
    std::lock_guard lock(shared_->room_mutex);
  }
  shared_->room.notify_all();
  shared_.reset();
  need_ = 0;
}

struct ParallelReader::CallerGroup {
  std::unique_ptr<parquet_scan::Reader> reader;
  std::deque<Message> queue;
  uint64_t group = 0;
  bool done = false;
  bool put_off = false;  // refused ahead of its turn; read again when awaited
  Admission admission;   // read ahead of the consumer: until its first batch
};

// ---- lanes ----------------------------------------------------------------------

void ParallelReader::lane_body(std::shared_ptr<Shared> shared, size_t index, std::shared_ptr<Channel> channel,
                               std::shared_ptr<Lane> lane) {
  const std::string name = "quorlix-scan-" + std::to_string(index);
  platform::set_current_thread_name(name);
  struct SenderGuard {
    Channel& c;
    ~SenderGuard() { c.close_sender(); }
  } guard{*channel};
  // Batches handed back from here on are the consumer's to drop.
  struct EndGuard {
    Lane& l;
    ~EndGuard() {
      std::vector<arrow::BatchRef> left;
      std::lock_guard lock(l.mutex);
      l.ended = true;
      left.swap(l.finished);
    }
  } ended{*lane};
  // Drops what the consumer handed back, keeping the list's room.
  std::vector<arrow::BatchRef> done;
  auto drop_finished = [&] {
    {
      std::lock_guard lock(lane->mutex);
      if (lane->finished.empty()) return;
      done.swap(lane->finished);
    }
    done.clear();
  };
  try {
    // The lowest group nobody has claimed yet, every time: a lane that runs
    // slower (its core shared with other work) reads fewer groups instead of
    // holding back every group of a fixed stride, and the others take them.
    // Claims only ever go from free to taken, so the cursor never passes a
    // free group.
    const uint8_t mine = uint8_t(kFirstLaneClaim + index);
    for (uint64_t g = 0; g < shared->groups; ++g) {
      if (shared->stopped()) return;
      if (shared->cancelled()) {
        channel->send(error_message(std::string(kCancelled)));
        return;
      }
      if (shared->claims[g].load(std::memory_order_relaxed) != 0) continue;
      // A group whose need is above the whole budget is the consumer's.
      if (shared->needs[g] > shared->budget.limit()) continue;
      // No room for another reader yet: wait, holding no claim, while the
      // group stays free (the consumer reads it itself when it is awaited).
      std::optional<Admission> admission;
      while (!(admission = Admission::ask(shared, g))) {
        if (shared->stopped() || shared->claims[g].load(std::memory_order_acquire) != 0) break;
        if (shared->cancelled()) {
          channel->send(error_message(std::string(kCancelled)));
          return;
        }
        std::unique_lock lock(shared->room_mutex);
        shared->room.wait_for(lock, kRoomInterval);
      }
      if (!admission) continue;
      uint8_t expected = 0;
      if (!shared->claims[g].compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) continue;
      auto started = Clock::now();
      // The budget refused this lane a group nothing was taken from yet: the
      // consumer reads it, and this lane's buffers are not made again.
      const auto hand_back = [&] {
        {
          std::lock_guard lock(shared->stats->mutex);
          shared->stats->values.groups_handed_back += 1;
        }
        Message m;
        m.kind = Message::Kind::HandedBack;
        m.group = g;
        channel->send(std::move(m));
      };
      auto opened = shared->open_group(g);
      if (!opened) {
        if (read_again(opened.error(), nullptr)) {
          hand_back();
          return;
        }
        channel->send(error_message(std::move(opened).error()));
        return;
      }
      std::unique_ptr<parquet_scan::Reader> reader = std::move(*opened);
      double read_seconds = seconds_since(started);
      bool first = true;
      while (true) {
        const auto waiting = Clock::now();
        {
          std::unique_lock lock(lane->mutex);
          while (lane->batches >= 2 && lane->bytes >= shared->window && !shared->stopped()) {
            if (shared->cancelled()) {
              lock.unlock();
              channel->send(error_message(std::string(kCancelled)));
              return;
            }
            lane->taken.wait_for(lock, kPollInterval);
          }
        }
        const double waited = seconds_since(waiting);
        if (shared->stopped()) return;
        drop_finished();
        const auto reading = Clock::now();
        auto refused = first ? refused_by_test(index, g) : std::nullopt;
        first = false;
        auto item = refused ? Result<std::optional<arrow::BatchRef>>(Err(std::move(*refused))) : reader->next();
        read_seconds += seconds_since(reading);
        admission.reset();
        if (!item) {
          if (read_again(item.error(), reader.get())) {
            reader.reset();
            hand_back();
            return;
          }
          channel->send(error_message(std::move(item).error()));
          return;
        }
        if (!*item) break;
        if (shared->cancelled()) {
          channel->send(error_message(std::string(kCancelled)));
          return;
        }
        auto message = shared->queued_batch(*reader, std::move(**item), lane, g);
        if (!message) {
          channel->send(error_message(std::move(message).error()));
          return;
        }
        const auto sending = Clock::now();
        if (!channel->send(std::move(*message))) return;
        std::lock_guard lock(shared->stats->mutex);
        shared->stats->values.batches_queued += 1;
        shared->stats->values.lane_wait_seconds += waited + seconds_since(sending);
      }
      shared->stats->add_scan(reader->statistics());
      {
        std::lock_guard lock(shared->stats->mutex);
        shared->stats->values.groups_completed += 1;
        shared->stats->values.lane_read_seconds += read_seconds;
      }
      reader.reset();
      const auto sending = Clock::now();
      if (!channel->send(end_message(g))) return;
      std::lock_guard lock(shared->stats->mutex);
      shared->stats->values.lane_wait_seconds += seconds_since(sending);
    }
  } catch (...) {
    // A lane that fails outside its error path ends without the group's End;
    // the consumer reports it when it reaches that lane.
  }
}

// ---- reader -----------------------------------------------------------------------

Result<std::unique_ptr<ParallelReader>> ParallelReader::make(
    const std::string& path, parquet::FileMetadataRef metadata, parquet::ProjectionMask projection,
    parquet_scan::RowFilterFactory factory, std::optional<parquet_scan::Transform> transform,
    const execute::Options& options, const memory::Budget& budget, memory::Workers grant,
    parquet_scan::GroupSkip skip, parquet_scan::DeferredText deferred, std::vector<size_t> widened) {
  std::unique_ptr<ParallelReader> reader(new ParallelReader());
  auto shared = std::make_shared<Shared>();
  // A lane's claim is a byte (kFirstLaneClaim + i); grants stay far below.
  const uint64_t threads = std::min<uint64_t>(grant.count(), 255 - kFirstLaneClaim);
  const uint64_t lanes = threads + 1;
  const uint64_t groups = uint64_t(metadata->num_row_groups());
  const uint64_t batch = std::max<uint64_t>(options.batch_rows, 1);
  uint64_t depth = 1;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    const int64_t rows = metadata->row_group_rows(g);
    if (rows > 0) depth = std::max<uint64_t>(depth, (uint64_t(rows) + batch - 1) / batch);
  }
  depth = std::min(depth, kMaxQueueDepth);
  const uint64_t free_bytes = budget.free_bytes();
  const uint64_t window = std::min(free_bytes / 32, kMaxWindowBytes);
  uint64_t meta_bytes;
  if (__builtin_mul_overflow(lanes, 4224 + 128 * depth, &meta_bytes) ||
      __builtin_add_overflow(meta_bytes, groups * (1 + sizeof(uint64_t)), &meta_bytes)) {
    return Err("worker metadata overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation meta, budget.reserve(meta_bytes));
  reader->metadata_reservation_.emplace(std::move(meta));
  reader->grant_.emplace(std::move(grant));

  shared->path = path;
  shared->metadata = std::move(metadata);
  shared->projection = std::move(projection);
  shared->factory = std::move(factory);
  shared->skip = std::move(skip);
  shared->deferred = std::move(deferred);
  shared->widened = std::move(widened);
  if (transform) {
    auto stop = shared->stop;
    shared->transform = [stop, inner = std::move(*transform)](
                            arrow::BatchRef b) -> Result<parquet_scan::TransformedBatch> {
      if (stop->load(std::memory_order_acquire)) return Err(std::string(kStopped));
      return inner(std::move(b));
    };
  }
  shared->lane_options = options;
  shared->lane_options.workers = 1;
  if (shared->lane_options.predicate_cache_bytes)
    *shared->lane_options.predicate_cache_bytes /= lanes;
  shared->budget = budget;
  shared->depth = depth;
  shared->window = window / lanes;
  shared->groups = groups;
  // What a group's reader holds is bounded by its chunks (read into memory)
  // and what their pages decode to (a page buffer, the dictionary and its
  // copy in output form), plus a predicate cache where the reader keeps
  // one; three times the chunks' bytes, stored and decoded, covers the
  // reader with room to spare for the batches in flight.
  uint64_t cache = 0;
  if (shared->factory && shared->lane_options.predicate_cache_bytes) {
    cache = 3 * std::min(*shared->lane_options.predicate_cache_bytes, options.memory_bytes / 64) + 4096;
  }
  shared->needs.assign(groups, cache);
  for (uint64_t g = 0; g < groups; ++g) {
    const auto& rg = shared->metadata->footer.row_groups[size_t(g)];
    uint64_t bytes = 0;
    for (const auto& leaf : shared->metadata->descriptor->leaves) {
      if (!shared->projection.includes(size_t(leaf.root_index))) continue;
      if (size_t(leaf.leaf_index) >= rg.columns.size() || !rg.columns[size_t(leaf.leaf_index)].meta_data) continue;
      const auto& m = *rg.columns[size_t(leaf.leaf_index)].meta_data;
      bytes = sat_add(bytes, sat_add(uint64_t(std::max<int64_t>(m.total_compressed_size, 0)),
                                     uint64_t(std::max<int64_t>(m.total_uncompressed_size, 0))));
    }
    shared->needs[g] = sat_add(shared->needs[g], bytes > UINT64_MAX / 3 ? UINT64_MAX : 3 * bytes);
  }
  shared->claims.reset(new std::atomic<uint8_t>[groups]);
  for (uint64_t g = 0; g < groups; ++g) shared->claims[g].store(0);
  shared->stats->values.queue_depth = depth;
  reader->shared_ = shared;
  reader->caller_lane_ = std::make_shared<Lane>();

  for (uint64_t i = 0; i < threads; ++i) {
    // Room for two row groups' batches and an End: a lane that finished its
    // group can read its next one while the consumer is still on earlier
    // groups, so one slow lane does not hold every other lane back. The
    // byte window W still bounds what a lane holds.
    auto channel = std::make_shared<Channel>(2 * depth + 1);
    auto lane = std::make_shared<Lane>();
    shared->lanes.push_back(lane);
    reader->channels_.push_back(channel);
    try {
      reader->threads_.emplace_back([shared, i, channel, lane] { lane_body(shared, size_t(i), channel, lane); });
    } catch (const std::system_error& e) {
      reader->channels_.pop_back();
      reader->shutdown();
      return Err(std::string("parallel scan spawn: ") + e.what());
    }
  }
  return reader;
}

ParallelReader::~ParallelReader() { shutdown(); }

void ParallelReader::shutdown() {
  if (shut_down_) return;
  if (shared_) {
    shared_->stop->store(true, std::memory_order_release);
    for (auto& c : channels_) c->close_receiver();
    caller_.reset();
    for (auto& lane : shared_->lanes) {
      std::lock_guard lock(lane->mutex);
      lane->taken.notify_all();
    }
    // Lanes waiting for room see the stop at once.
    {
      std::lock_guard lock(shared_->room_mutex);
    }
    shared_->room.notify_all();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  handed_.reset();
  handed_lane_.reset();
  if (shared_) {
    for (auto& lane : shared_->lanes) {
      std::vector<arrow::BatchRef> left;
      std::lock_guard lock(lane->mutex);
      lane->ended = true;
      left.swap(lane->finished);
    }
  }
  current_.reset();
  shut_down_ = true;
}

Statistics ParallelReader::statistics() const {
  std::lock_guard lock(shared_->stats->mutex);
  return shared_->stats->values;
}

bool ParallelReader::help_once() {
  Shared& s = *shared_;
  if (s.stopped()) return false;
  if (!caller_) {
    caller_cursor_ = std::max(caller_cursor_, next_group_);
    bool claimed = false;
    // Once the budget has refused a reader, only the awaited group.
    while (caller_cursor_ < s.groups && !(pressed_ && caller_cursor_ > next_group_)) {
      const uint64_t g = caller_cursor_;
      // A group ahead of the awaited one is read only with room for it.
      std::optional<Admission> admission;
      if (g > next_group_ && s.claims[g].load(std::memory_order_acquire) == kFree &&
          !(admission = Admission::ask(shared_, g)))
        break;
      ++caller_cursor_;
      uint8_t expected = 0;
      if (s.claims[g].compare_exchange_strong(expected, kCallerClaim, std::memory_order_acq_rel)) {
        caller_ = std::make_unique<CallerGroup>();
        caller_->group = g;
        if (admission) caller_->admission = std::move(*admission);
        claimed = true;
        break;
      }
    }
    if (!claimed) return false;
  }
  if (caller_->done) return false;
  if (caller_->put_off && caller_->group != next_group_) return false;
  {
    std::lock_guard lock(caller_lane_->mutex);
    if (caller_->queue.size() >= s.depth ||
        (caller_lane_->batches >= 2 && caller_lane_->bytes >= s.window))
      return false;
  }
  auto item = step(*caller_);
  if (!item) return false;
  caller_->queue.push_back(std::move(*item));
  return true;
}

// One step of a group read on the calling thread: its next batch, its End
// or its error. Nothing when the budget refused a group ahead of the
// awaited one before anything of it was taken; it is read again once
// awaited.
std::optional<Message> ParallelReader::step(CallerGroup& group) {
  Shared& s = *shared_;
  const auto started = Clock::now();
  Message item;
  bool put_off = false;
  if (s.cancelled()) {
    item = error_message(std::string(kCancelled));
  } else {
    bool failed = false;
    bool first = false;
    if (!group.reader) {
      // Opening and reading the first item are one step, so that the
      // consumer always finds an item after helping on the awaited group.
      auto opened = s.open_group(group.group);
      if (!opened) {
        put_off = read_again(opened.error(), nullptr);
        item = error_message(std::move(opened).error());
        failed = true;
      } else {
        group.reader = std::move(*opened);
        first = true;
      }
    }
    if (!failed) {
      auto refused = first ? refused_by_test(group.group == next_group_ ? kCallerReader : kCallerAheadReader, group.group) : std::nullopt;
      auto next = refused ? Result<std::optional<arrow::BatchRef>>(Err(std::move(*refused))) : group.reader->next();
      group.admission.reset();
      if (!next) {
        put_off = read_again(next.error(), group.reader.get());
        item = error_message(std::move(next).error());
      } else if (!*next) {
        item = end_message(group.group);
      } else {
        auto queued = s.queued_batch(*group.reader, std::move(**next), caller_lane_, group.group);
        item = queued ? std::move(*queued) : error_message(std::move(queued).error());
      }
    }
  }
  {
    std::lock_guard lock(s.stats->mutex);
    s.stats->values.caller_read_seconds += seconds_since(started);
  }
  group.admission.reset();
  if (put_off && group.group != next_group_) {
    group.reader.reset();
    group.put_off = true;
    pressed_ = true;
    std::lock_guard lock(s.stats->mutex);
    s.stats->values.groups_put_off += 1;
    return std::nullopt;
  }
  if (item.kind == Message::Kind::Batch) {
    std::lock_guard lock(s.stats->mutex);
    s.stats->values.batches_queued += 1;
    return item;
  }
  if (group.reader) {
    s.stats->add_scan(group.reader->statistics());
    group.reader.reset();
  }
  group.done = true;
  if (item.kind == Message::Kind::End) {
    std::lock_guard lock(s.stats->mutex);
    s.stats->values.groups_completed += 1;
    s.stats->values.groups_read_by_caller += 1;
  }
  return item;
}

void ParallelReader::give_back_handed() {
  if (!handed_) return;
  arrow::BatchRef batch = std::move(handed_);
  const std::shared_ptr<Lane> lane = std::move(handed_lane_);
  std::lock_guard lock(lane->mutex);
  if (!lane->ended) lane->finished.push_back(std::move(batch));
  // else: the lane is gone; the batch is dropped here, after the lock.
}

Result<std::optional<arrow::BatchRef>> ParallelReader::next() {
  if (shut_down_) return std::nullopt;
  current_.reset();
  give_back_handed();
  Shared& s = *shared_;
  while (next_group_ < s.groups) {
    if (s.cancelled()) {
      shutdown();
      return Err(std::string(kCancelled));
    }
    if (s.stopped()) {
      shutdown();
      return Err(std::string(kStopped));
    }
    Message m;
    // The lane the message came from, when it came from one.
    std::shared_ptr<Lane> from;
    if (taken_over_) {
      // The awaited group, given back by its lane: read here.
      m = std::move(*step(*taken_over_));
    } else {
      const uint8_t claim = s.claims[next_group_].load(std::memory_order_acquire);
      if (claim == kFree) {
        // Not claimed yet: the caller claims it (or, having lost it to a lane
        // that moment, a later one) and the next round finds its reader.
        if (!help_once()) std::this_thread::yield();
        continue;
      }
      if (claim == kCallerClaim) {
        if (!caller_ || caller_->group != next_group_) {
          shutdown();
          return Err("parallel scan row-group order violated");
        }
        if (caller_->queue.empty()) help_once();
        if (caller_->queue.empty()) continue;
        m = std::move(caller_->queue.front());
        caller_->queue.pop_front();
      } else {
        if (size_t(claim - kFirstLaneClaim) >= channels_.size()) {
          shutdown();
          return Err("parallel scan row-group order violated");
        }
        auto& channel = *channels_[claim - kFirstLaneClaim];
        auto status = channel.try_recv(m);
        if (status == Channel::Status::Empty) {
          if (help_once()) continue;
          status = channel.recv_for(m, kPollInterval);
          if (status == Channel::Status::Empty) continue;
        }
        if (status == Channel::Status::Disconnected) {
          shutdown();
          return Err("parallel scan worker terminated before row-group end");
        }
        from = s.lanes[claim - kFirstLaneClaim];
      }
    }
    switch (m.kind) {
      case Message::Kind::Batch:
        if (m.group != next_group_) {
          shutdown();
          return Err("parallel scan row-group order violated");
        }
        m.token.reset();
        current_ = std::move(m.reservation);
        if (from) {
          handed_ = m.batch;
          handed_lane_ = std::move(from);
        }
        return m.batch;
      case Message::Kind::End:
        if (m.group != next_group_) {
          shutdown();
          return Err("parallel scan end order violated");
        }
        if (taken_over_) {
          taken_over_.reset();
        } else if (caller_ && caller_->group == next_group_) {
          caller_.reset();
        }
        ++next_group_;
        break;
      case Message::Kind::HandedBack:
        if (m.group != next_group_ || !from) {
          shutdown();
          return Err("parallel scan row-group order violated");
        }
        taken_over_ = std::make_unique<CallerGroup>();
        taken_over_->group = next_group_;
        pressed_ = true;
        break;
      case Message::Kind::Error: {
        std::string text = std::move(m.error);
        shutdown();
        return Err(std::move(text));
      }
    }
  }
  shutdown();
  return std::nullopt;
}

#ifdef QX_TEST_HOOKS
namespace testing {
void set_refusals(std::function<bool(size_t, uint64_t)> refuse) {
  std::lock_guard lock(refusals_mutex);
  refusals = std::move(refuse);
}
}  // namespace testing
#endif

}  // namespace quorlix::parallel_scan
