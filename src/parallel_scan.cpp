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

using execute::seconds_since;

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
  execute::Options lane_options;
  memory::Budget budget{0};
  uint64_t depth = 1;
  uint64_t window = 0;  // W, bytes per lane
  uint64_t groups = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> claims;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedStatistics> stats = std::make_shared<SharedStatistics>();
  std::vector<std::shared_ptr<Lane>> lanes;

  bool stopped() const { return stop->load(std::memory_order_acquire); }
  bool cancelled() const { return lane_options.cancelled(); }

  Result<std::unique_ptr<parquet_scan::Reader>> open_group(uint64_t group) const {
    QX_ASSIGN_OR_RETURN(int fd, parquet_scan::open_read_only(path));
    return parquet_scan::Reader::filtered_group(fd, metadata, projection, factory, transform,
                                                lane_options, budget, int(group), skip, deferred);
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

struct ParallelReader::CallerGroup {
  std::unique_ptr<parquet_scan::Reader> reader;
  std::deque<Message> queue;
  uint64_t group = 0;
  bool done = false;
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
      uint8_t expected = 0;
      if (shared->claims[g].load(std::memory_order_relaxed) != 0 ||
          !shared->claims[g].compare_exchange_strong(expected, mine, std::memory_order_acq_rel))
        continue;
      auto started = Clock::now();
      auto opened = shared->open_group(g);
      if (!opened) {
        channel->send(error_message(std::move(opened).error()));
        return;
      }
      std::unique_ptr<parquet_scan::Reader> reader = std::move(*opened);
      double read_seconds = seconds_since(started);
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
        auto item = reader->next();
        read_seconds += seconds_since(reading);
        if (!item) {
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
    parquet_scan::GroupSkip skip, parquet_scan::DeferredText deferred) {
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
      __builtin_add_overflow(meta_bytes, groups, &meta_bytes)) {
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
    while (caller_cursor_ < s.groups) {
      const uint64_t g = caller_cursor_++;
      uint8_t expected = 0;
      if (s.claims[g].compare_exchange_strong(expected, kCallerClaim, std::memory_order_acq_rel)) {
        caller_ = std::make_unique<CallerGroup>();
        caller_->group = g;
        claimed = true;
        break;
      }
    }
    if (!claimed) return false;
  }
  if (caller_->done) return false;
  {
    std::lock_guard lock(caller_lane_->mutex);
    if (caller_->queue.size() >= s.depth ||
        (caller_lane_->batches >= 2 && caller_lane_->bytes >= s.window))
      return false;
  }
  const auto started = Clock::now();
  Message item;
  if (s.cancelled()) {
    item = error_message(std::string(kCancelled));
  } else {
    bool failed = false;
    if (!caller_->reader) {
      // Opening and reading the first item are one step, so that the
      // consumer always finds an item after helping on the awaited group.
      auto opened = s.open_group(caller_->group);
      if (!opened) {
        item = error_message(std::move(opened).error());
        failed = true;
      } else {
        caller_->reader = std::move(*opened);
      }
    }
    if (!failed) {
      auto next = caller_->reader->next();
      if (!next) {
        item = error_message(std::move(next).error());
      } else if (!*next) {
        item = end_message(caller_->group);
      } else {
        auto queued = s.queued_batch(*caller_->reader, std::move(**next), caller_lane_, caller_->group);
        item = queued ? std::move(*queued) : error_message(std::move(queued).error());
      }
    }
  }
  {
    std::lock_guard lock(s.stats->mutex);
    s.stats->values.caller_read_seconds += seconds_since(started);
  }
  if (item.kind == Message::Kind::Batch) {
    {
      std::lock_guard lock(s.stats->mutex);
      s.stats->values.batches_queued += 1;
    }
    caller_->queue.push_back(std::move(item));
    return true;
  }
  if (caller_->reader) {
    s.stats->add_scan(caller_->reader->statistics());
    caller_->reader.reset();
  }
  caller_->done = true;
  if (item.kind == Message::Kind::End) {
    std::lock_guard lock(s.stats->mutex);
    s.stats->values.groups_completed += 1;
    s.stats->values.groups_read_by_caller += 1;
  }
  caller_->queue.push_back(std::move(item));
  return true;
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
    }
    switch (m.kind) {
      case Message::Kind::Batch:
        if (m.group != next_group_) {
          shutdown();
          return Err("parallel scan row-group order violated");
        }
        m.token.reset();
        current_ = std::move(m.reservation);
        if (claim != kCallerClaim) {
          handed_ = m.batch;
          handed_lane_ = s.lanes[claim - kFirstLaneClaim];
        }
        return m.batch;
      case Message::Kind::End:
        if (m.group != next_group_) {
          shutdown();
          return Err("parallel scan end order violated");
        }
        if (claim == kCallerClaim) caller_.reset();
        ++next_group_;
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

}  // namespace quorlix::parallel_scan
