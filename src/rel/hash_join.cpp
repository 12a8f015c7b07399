// The HashJoin operator: road choice, the in-memory hash join (build on the
// right input, probe with the left) and the reverse existence join (a semi
// or anti join whose left input is much smaller than its right: build on the
// left, stream the right past it, then output the marked or unmarked left
// rows in their order).
//
// Both roads hold their build side until it is concatenated into one funded
// batch, encode its keys, index them (join_index) and number build rows in
// 32 bits; a larger build side fails with "resource-limit: join build
// indices" before anything is indexed. Each input runs exactly once. Counters
// reach the query metrics only when the join succeeds.
//
// A large probe runs in parallel on the ordered batch pipeline (same output
// order as the serial probe); a probe of a built CTE's kept batches shaped
// by its consumer's work runs in chunks on split-work helpers beside the
// calling thread (probe_in_chunks, same outputs in the same order), from 2
// workers. A large build side is concatenated, its
// key widened, its rows laid out key by key and (over ascending keys) its
// dense index linked on split-work helpers (the same build as serially).
// With
// a spill store every HashJoin runs as the spilled join
// (rel/spilled_join.cpp) instead.
//
// Key filters: an inner or semi join pushes its build keys into the probe
// side's scan as a runtime key filter (key_filter), else it gives its index
// a rejection bitmask. An inner or left join whose left side is estimated
// no larger than its right side first runs the left side alone (the probe
// pre-run), caching its batches and collecting its distinct left keys
// (key_filter.h: PrerunKeys), and pushes those into the right side's scan.
// Every filter a join registers is removed as soon as the side that reads
// it has run, on every path.
//
// Narrowed output: under a ColumnProject that asks (RunContext::
// join_outputs), the in-memory join without consumer work and the reverse
// existence join take only the columns it keeps and pay for the others as
// if taken (probe.h, Kernel::emit); the spilled join outputs every column.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arrow/compute/take.h"
#include "cte.h"
#include "join_filter.h"
#include "join_index.h"
#include "keys.h"
#include "common/saturating.h"
#include "rel/funded_concat.h"
#include "rel/key_filter.h"
#include "rel/ordered_batches.h"
#include "rel/operators.h"
#include "rel/planner.h"
#include "rel/probe.h"
#include "rel/replay.h"
#include "rel/split_work.h"
#include "execute/metrics.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"

namespace quorlix::rel {

namespace {

using Clock = std::chrono::steady_clock;

using execute::seconds_since;

// The reverse existence join is chosen when left estimate x 4 is below the
// right estimate; the left estimate must stay below 2^62 so that the product
// cannot wrap.
constexpr uint64_t kReverseLeftLimit = uint64_t(1) << 62;
constexpr uint64_t kReverseFactor = 4;
// Candidate buffers of a residual: 32 bytes per pair (two row numbers and
// the gathered residual scratch) plus a base.
constexpr uint64_t kCandidateBytesPerRow = 32;
constexpr uint64_t kCandidateBaseBytes = 1024;
// A reverse existence join whose right scan carries a key filter probes on
// the calling thread when the right side has more than this many times as
// many distinct keys as the build side; a hash join whose probe scan's key
// filters are expected to pass fewer than one row in this many takes only
// a few batch workers.
constexpr uint64_t kKeptRowsFactor = 16;
// A hash join whose probe scan's row filters are expected to pass fewer than
// one row in this many probes on the calling thread: the scan's lanes then
// do nearly all of the work, and they get every spare worker.
constexpr uint64_t kFilteredRowsFactor = 8;

// The batches of one child, each with the reservation that pays for it.
struct Held {
  std::vector<arrow::BatchRef> batches;
  std::vector<memory::Reservation> reservations;
  uint64_t rows = 0;
  uint64_t bytes = 0;

  Sink sink(const memory::Budget& budget) {
    return [this, budget](arrow::BatchRef batch) -> Status {
      const uint64_t size = arrow::memory_size(*batch);
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(size));
      reservations.push_back(std::move(r));
      rows += uint64_t(batch->num_rows);
      bytes = sat_add(bytes, size);
      batches.push_back(std::move(batch));
      return Ok();
    };
  }
  void clear() {
    batches.clear();
    reservations.clear();
  }
};

// One side's build: the concatenated batch, its keys, the index and chains.
// Lives at one address: the index reads key bytes through `keys`.
struct Build {
  funded_concat::JoinBuild batch;
  std::optional<keys::Keys> keys;
  std::optional<join_index::JoinIndex> index;
  arrow::PodArray<int32_t> chains;
};

// A build side of at least this many rows splits its concatenation, key
// widening, layout and index over up to kSplitBuildTasks - 1 helper threads
// when workers allow (a build of 728,639 orders: the concatenation twice as
// fast on 8 workers as on the calling thread alone).
// A dense index is linked in parts only over ascending keys (cut where the
// key changes, see JoinIndex::populate); other keys link serially (split by
// slot range it cost more than it saved, its memory traffic being the
// bound).
constexpr uint64_t kSplitBuildRows = uint64_t(1) << 18;
constexpr uint64_t kSplitBuildTasks = 8;
// The probe pre-run filters a replayed shared scan only on a build side of
// at least this many estimated rows (see probe_prerun).
constexpr uint64_t kPrerunReplayMinRows = uint64_t(1) << 20;

// A build side of at least this many rows whose key column is not sorted
// is laid out key by key before it is indexed, when each key has at least
// kClusterRowsPerKey rows on average (see cluster_by_key).
constexpr uint64_t kClusterMinRows = uint64_t(1) << 16;
constexpr uint64_t kClusterRowsPerKey = 2;
constexpr uint64_t kClusterSampleRows = uint64_t(1) << 16;
// Rows per part at least when the layout is counted and placed in parts.
constexpr uint64_t kClusterPartRows = uint64_t(1) << 17;
// Scratch of the layout: a count per key slot and a row number per row.
constexpr uint64_t kClusterBytesPerEntry = 4;
constexpr uint64_t kClusterBaseBytes = 256;

// Reorders a build side with a dense key range so that the rows of each key
// are adjacent, in their original order. A probe then follows a key's chain
// through neighbouring entries and gathers neighbouring values, instead of
// missing the cache once per pair when the keys arrived scattered. A key's
// chain still lists its rows newest first by their original numbers, and
// build rows reach the output only through their pairs (rows with a NULL
// key, in no chain, go last), so every probe outputs the same pairs in the
// same order as over the build side as it came. Done only where it can pay
// (an unsorted key column, several rows per key, a probe side expected to
// reach most keys) and only with budget to spare for the second copy while
// both exist: any refusal keeps the build side as it was, so no outcome
// depends on it. Each row's new place is worked out first (a sequential
// write); fixed-width columns without NULLs are then written row by row to
// their places, the others taken at the inverse permutation, all split over
// the helpers. `bounds`, when known, are the keys' bounds (no scan for the
// key range then). Returns whether it reordered; `bounds` then holds the
// laid-out keys' bounds, so that the index need not scan for them either.
Result<bool> cluster_by_key(Build& out, const op::HashJoin& join, bool right, uint64_t probe_estimate,
                            const RunContext& context, const split_work::Helpers& helpers,
                            std::optional<join_index::KeyBounds>& bounds) {
  const auto& options = context.options;
  const memory::Budget& budget = context.budget;
  const keys::Keys& keys = *out.keys;
  const uint64_t rows = keys.rows();
  if (!options.optimise || rows < kClusterMinRows || keys.encoding() != keys::Encoding::InPlace) return false;
  const types::int128* values = keys.numeric_column()->values<types::int128>();
  const uint8_t* validity = keys.validity() ? keys.validity()->data() : nullptr;
  const auto valid = [validity](uint64_t r) { return validity == nullptr || arrow::get_bit(validity, int64_t(r)); };
  if (!out.batch.funded) return false;
  {
    // Key columns that arrive sorted (a file ordered by its key) already
    // have their rows adjacent: a sorted first stretch is taken as the sign.
    bool sorted = true, any = false;
    types::int128 previous = 0;
    for (uint64_t r = 0; r < std::min(rows, kClusterSampleRows) && sorted; ++r) {
      if (!valid(r)) continue;
      sorted = !any || values[r] >= previous;
      previous = values[r];
      any = true;
    }
    if (sorted) return false;
  }
  const std::optional<join_index::DenseRange> range =
      bounds ? join_index::dense_range_of(*bounds, rows) : join_index::dense_range(keys, rows, helpers);
  if (!range) return false;
  uint64_t scratch_bytes = 0;
  if (__builtin_add_overflow(range->slots, rows, &scratch_bytes) ||
      __builtin_mul_overflow(scratch_bytes, kClusterBytesPerEntry, &scratch_bytes)) {
    return false;
  }
  Result<memory::Reservation> scratch = budget.reserve(sat_add(scratch_bytes, kClusterBaseBytes));
  if (!scratch) return false;
  const auto slot_of = [&](uint64_t r) {
    return size_t(uint64_t(types::uint128(values[r]) - types::uint128(range->minimum)));
  };
  // A stable counting sort by slot, NULL keys last. With helpers (and
  // budget for one count per slot per part) the rows are counted and placed
  // in parts of contiguous rows, each part's rows of a slot placed after
  // those of the parts before it: the same order as one pass. Without, one
  // part on this thread.
  size_t parts = 1;
  memory::Reservation part_counts;
  if (helpers.count() > 0 && rows >= 2 * kClusterPartRows) {
    const size_t wanted = size_t(std::min<uint64_t>(helpers.count() + 1, rows / kClusterPartRows));
    uint64_t bytes = 0;
    if (!__builtin_mul_overflow(uint64_t(wanted - 1) * kClusterBytesPerEntry, range->slots, &bytes)) {
      if (Result<memory::Reservation> paid = budget.reserve(bytes)) {
        part_counts = std::move(*paid);
        parts = wanted;
      }
    }
  }
  const auto part_begin = [&](size_t t) { return rows * t / parts; };
  std::vector<arrow::PodArray<uint32_t>> counts(parts);
  std::vector<uint64_t> part_valid(parts, 0);
  const Status counted = helpers.run(parts, [&](size_t t) -> Status {
    counts[t] = arrow::PodArray<uint32_t>::filled(size_t(range->slots), 0);
    uint32_t* c = counts[t].data();
    uint64_t n = 0;
    for (uint64_t r = part_begin(t); r < part_begin(t + 1); ++r) {
      if (!valid(r)) continue;
      ++n;
      ++c[slot_of(r)];
    }
    part_valid[t] = n;
    return Ok();
  });
  if (!counted) return false;
  uint64_t valid_rows = 0, keys_seen = 0;
  for (uint64_t n : part_valid) valid_rows += n;
  // Every part's first place for each slot, slot by slot and within a slot
  // part by part (the slot's rows are counted as they are turned into
  // places). With parts, the slots are cut into as many ranges: each range
  // sums its counts, the ranges' first places follow from the sums, and
  // each range then turns its counts into places from its first one: the
  // places of the walk over all slots.
  const size_t ranges = parts;
  const auto range_begin = [&](size_t k) { return size_t(range->slots * k / ranges); };
  std::vector<uint64_t> range_rows(ranges, 0), range_keys(ranges, 0);
  const Status summed = helpers.run(ranges, [&](size_t k) -> Status {
    uint64_t sum = 0, seen = 0;
    for (size_t slot = range_begin(k); slot < range_begin(k + 1); ++slot) {
      uint64_t here = 0;
      for (size_t t = 0; t < parts; ++t) here += counts[t][slot];
      sum += here;
      seen += here != 0;
    }
    range_rows[k] = sum;
    range_keys[k] = seen;
    return Ok();
  });
  if (!summed) return false;
  for (uint64_t seen : range_keys) keys_seen += seen;
  if (valid_rows < kClusterRowsPerKey * keys_seen || probe_estimate < keys_seen / 2) return false;
  std::vector<uint32_t> range_first(ranges, 0);
  for (size_t k = 1; k < ranges; ++k) range_first[k] = range_first[k - 1] + uint32_t(range_rows[k - 1]);
  const Status prefixed = helpers.run(ranges, [&](size_t k) -> Status {
    uint32_t next = range_first[k];
    for (size_t slot = range_begin(k); slot < range_begin(k + 1); ++slot) {
      for (size_t t = 0; t < parts; ++t) {
        const uint32_t count = counts[t][slot];
        counts[t][slot] = next;
        next += count;
      }
    }
    return Ok();
  });
  if (!prefixed) return false;
  const arrow::RecordBatch& batch = *out.batch.batch;
  // Laid out, the keys ascend slot by slot with the NULL keys last, so the
  // laid-out keys are written run after run (a sequential write) instead of
  // being moved row by row and encoded again; so is a build column that is
  // the key itself (one INTEGER key read as it is, no NULLs), which is then
  // left out of the move.
  std::optional<size_t> key_column;
  if (const expr::Expr& key = right ? join.keys.front().second : join.keys.front().first;
      join.keys.size() == 1 && valid_rows == rows && key.type.tag == types::Tag::Int) {
    if (const auto* column = key.as<expr::kind::Column>(); column && column->index < batch.num_columns()) {
      const arrow::ArrayData& data = *batch.columns[size_t(column->index)];
      if (data.null_count == 0 && (data.id() == arrow::TypeId::Int64 || data.id() == arrow::TypeId::Int32)) {
        key_column = size_t(column->index);
      }
    }
  }
  arrow::RecordBatch moved;
  moved.num_rows = batch.num_rows;
  for (size_t c = 0; c < batch.num_columns(); ++c) {
    if (c != key_column) moved.columns.push_back(batch.columns[c]);
  }
  // Each row's new place; columns that cannot be written row by row are
  // taken at the inverse, which needs a second row number per row.
  const bool inverse = !std::all_of(moved.columns.begin(), moved.columns.end(),
                                    [](const arrow::ArrayRef& c) { return split_work::scatters(*c); });
  memory::Reservation inverse_paid;
  if (inverse) {
    Result<memory::Reservation> paid = budget.reserve(sat_mul(rows, kClusterBytesPerEntry));
    if (!paid) return false;
    inverse_paid = std::move(*paid);
  }
  arrow::PodArray<uint32_t> dest = arrow::PodArray<uint32_t>::uninitialised(size_t(rows));
  std::vector<uint64_t> null_at(parts, valid_rows);
  for (size_t t = 1; t < parts; ++t) {
    null_at[t] = null_at[t - 1] + (part_begin(t) - part_begin(t - 1)) - part_valid[t - 1];
  }
  const Status placed = helpers.run(parts, [&](size_t t) -> Status {
    uint32_t* places = counts[t].data();
    uint32_t nulls = uint32_t(null_at[t]);
    for (uint64_t r = part_begin(t); r < part_begin(t + 1); ++r) {
      dest[r] = valid(r) ? places[slot_of(r)]++ : nulls++;
    }
    return Ok();
  });
  if (!placed) return false;

  // The reordered batch, paid as the concatenation pays for its output.
  const uint64_t fields = uint64_t(batch.num_columns());
  uint64_t prepaid = sat_add(arrow::memory_size(batch),
                             sat_add(sat_mul(fields, funded_concat::kBytesPerColumn + funded_concat::kPrepaidSlackPerField),
                                     funded_concat::kBatchBytes));
  Result<memory::Reservation> paid = budget.reserve(prepaid);
  if (!paid) return false;
  // The laid-out keys: 16 bytes a row and a validity bitmap when some are NULL.
  const uint64_t bitmap_bytes = valid_rows < rows ? uint64_t(arrow::bytes_for_bits(int64_t(rows))) : 0;
  Result<memory::Reservation> keys_paid =
      budget.reserve(sat_add(sat_mul(rows, sizeof(types::int128)), sat_add(bitmap_bytes, kClusterBaseBytes)));
  if (!keys_paid) return false;
  // The last part's places now end each slot's run.
  const uint32_t* run_ends = counts[parts - 1].data();
  const auto fill_runs = [&](auto write) {
    return helpers.run(ranges, [&, write](size_t k) -> Status {
      uint64_t at = range_first[k];
      for (size_t slot = range_begin(k); slot < range_begin(k + 1); ++slot) {
        const uint64_t end = run_ends[slot];
        const types::int128 value = types::int128(types::uint128(range->minimum) + slot);
        for (; at < end; ++at) write(at, value);
      }
      return Ok();
    });
  };
  std::shared_ptr<arrow::Buffer> laid_keys = arrow::Buffer::allocate_for_overwrite(size_t(rows) * sizeof(types::int128));
  std::shared_ptr<arrow::Buffer> laid_validity;
  {
    types::int128* to = reinterpret_cast<types::int128*>(laid_keys->mutable_data());
    if (!fill_runs([to](uint64_t at, types::int128 value) { to[at] = value; })) return false;
    std::fill(to + valid_rows, to + rows, types::int128(0));
    if (bitmap_bytes > 0) {
      laid_validity = arrow::Buffer::allocate(size_t(bitmap_bytes));
      for (uint64_t r = 0; r < valid_rows; ++r) arrow::set_bit(laid_validity->mutable_data(), int64_t(r));
    }
  }
  arrow::ArrayRef laid_key_column;
  if (key_column) {
    const arrow::ArrayData& data = *batch.columns[*key_column];
    const bool wide = data.id() == arrow::TypeId::Int64;
    std::shared_ptr<arrow::Buffer> values = arrow::Buffer::allocate_for_overwrite(size_t(rows) * (wide ? 8 : 4));
    uint8_t* to = values->mutable_data();
    const Status filled =
        wide ? fill_runs([to](uint64_t at, types::int128 v) { reinterpret_cast<int64_t*>(to)[at] = int64_t(v); })
             : fill_runs([to](uint64_t at, types::int128 v) { reinterpret_cast<int32_t*>(to)[at] = int32_t(v); });
    if (!filled) return false;
    laid_key_column = arrow::make_array(data.type, int64_t(rows), {nullptr, std::move(values)});
  }
  counts.clear();
  part_counts = memory::Reservation();

  arrow::PodArray<uint32_t> order;
  if (inverse) order = arrow::PodArray<uint32_t>::uninitialised(size_t(rows));
  Result<std::vector<arrow::ArrayRef>> columns =
      split_work::permute_columns(moved, dest.data(), inverse ? order.data() : nullptr, helpers);
  if (!columns) return false;
  if (key_column) columns->insert(columns->begin() + int64_t(*key_column), std::move(laid_key_column));
  Result<arrow::BatchRef> reordered = arrow::RecordBatch::make(batch.schema, std::move(*columns), int64_t(rows));
  if (!reordered) return false;
  Result<funded_concat::FundedBatch> funded =
      funded_concat::FundedBatch::from_prepaid(std::move(*reordered), std::move(*paid), budget);
  if (!funded) return false;
  const expr::Value laid = expr::Value::allocated(
      arrow::make_array(keys.numeric_column()->type, int64_t(rows), {std::move(laid_validity), std::move(laid_keys)}),
      std::move(*keys_paid));
  Result<keys::Keys> reordered_keys = keys::Keys::with_text_encoding({laid}, rows, budget, options.optimise);
  if (!reordered_keys) return false;
  arrow::BatchRef reordered_batch = funded->batch();
  out.batch = funded_concat::JoinBuild{std::move(reordered_batch), std::move(*funded).take_reservation(),
                                       out.batch.funded};
  out.keys.emplace(std::move(*reordered_keys));
  // The same keys, now ascending (NULL keys last).
  const types::int128 highest = types::int128(types::uint128(range->minimum) + (range->slots - 1));
  bounds = join_index::KeyBounds{range->minimum, highest, true, true, range->minimum, highest};
  return true;
}

// Concatenates the held side, encodes its keys (`right`: the second key of
// every pair) and populates the index; counters go to `local`. A large build
// with spare workers concatenates and widens on several threads; the batch
// and keys are the serial road's. The in-memory join's build side (`right`)
// may be laid out key by key first (cluster_by_key), which no probe's output
// can tell.
Status build_side(Build& out, Held& held, const arrow::SchemaRef& schema, const op::HashJoin& join,
                  bool right, const RunContext& context, execute::Metrics& local) {
  const auto& options = context.options;
  const memory::Budget& budget = context.budget;
  QX_RETURN_IF_ERROR(join_index::check_build_rows(held.rows));
  const spill::Cancellation cancellation(options.cancel, options.second_cancel);
  const split_work::Helpers helpers =
      options.optimise && held.rows >= kSplitBuildRows
          ? split_work::Helpers::ask(budget, options.workers, kSplitBuildTasks)
          : split_work::Helpers();
  QX_ASSIGN_OR_RETURN(out.batch, funded_concat::for_join(schema, held.batches, budget, cancellation, helpers));
  held.clear();
  // The key's bounds, when taken while it is widened, spare the layout and
  // the index a scan of the keys each.
  std::optional<join_index::KeyBounds> bounds;
  QX_ASSIGN_OR_RETURN(keys::Keys encoded, probe::encode_keys(*out.batch.batch, join.keys, right, budget,
                                                             options.optimise, &helpers, &bounds));
  out.keys.emplace(std::move(encoded));
  if (right) {
    QX_ASSIGN_OR_RETURN(bool clustered,
                        cluster_by_key(out, join, right, join.left->estimated_rows, context, helpers, bounds));
    local.join_clustered_builds += clustered ? 1 : 0;
  }
  const uint64_t rows = uint64_t(out.batch.batch->num_rows);
  QX_ASSIGN_OR_RETURN(join_index::JoinIndex index,
                      join_index::JoinIndex::make(*out.keys, rows, budget, options.optimise, helpers, bounds));
  out.index.emplace(std::move(index));
  if (out.index->is_dense()) ++local.join_dense_indexes;
  out.chains = join_index::row_chains(size_t(rows));
  const auto start = Clock::now();
  out.index->populate(*out.keys, out.chains.data(), out.chains.size(), helpers);
  local.join_seconds += seconds_since(start);
  local.join_build_rows += rows;
  return Ok();
}

// A build side of kOverlapBuildMinRows rows or more (and under
// kSplitBuildRows, which asks for helpers of its own) is built on a worker
// of its own while the probe side's input starts, when that input is a join
// that takes this join's probe as its stage: a customer side of 150,000
// pair keys (about 7 ms of concatenation, key encoding and hashed index on
// one thread) then builds beside the orders scan instead of before it. Only
// with budget to spare: at least kOverlapHeadroomFactor x the held bytes
// plus kOverlapHeadroomBytes free, so that the build's passing memory
// (held batches and their concatenation at once) beside the probe input's
// cannot turn into a refusal the serial order would not meet.
constexpr uint64_t kOverlapBuildMinRows = uint64_t(1) << 16;
constexpr uint64_t kOverlapHeadroomFactor = 16;
constexpr uint64_t kOverlapHeadroomBytes = uint64_t(64) << 20;

// Not beside a grouping on the probe side: a grouping takes its partition
// helpers and scan lanes when it starts and keeps them to its end, so the
// slot a build holds for its few milliseconds would be missing from the
// whole grouping. An IN subquery grouping 6 million lines into 1.5 million
// orders started while a customer side of 150,000 rows (about 4 ms) was
// built, and at 2 workers grouped on the calling thread alone
// (268 ms against 156 ms with the build first), at 4 workers without a
// scan lane (174 against 146 ms).
bool holds_grouping(const Node& node) {
  if (const auto* plan = node.as<op::Plan>(); plan && plan->plan.grouped) return true;
  for (const Node* child : cte::children(node)) {
    if (holds_grouping(*child)) return true;
  }
  return false;
}

// A build running on a thread of its own under one worker slot, which goes
// back to the budget as soon as the build is done (not when the join ends).
// wait() blocks until the build is done and gives its status; finish()
// joins the thread and gives the status, raising again an exception the
// build threw. The destructor joins, so whatever the build writes outlives
// the thread when the join leaves early (an error or exception of the probe
// side).
class PendingBuild {
 public:
  PendingBuild(memory::Workers slot, std::function<Status()> work)
      : thread_([this, slot = std::move(slot), work = std::move(work)]() mutable {
          platform::set_current_thread_name("quorlix-build");
          Status status = Ok();
          std::exception_ptr thrown;
          try {
            status = work();
          } catch (...) {
            thrown = std::current_exception();
          }
          { memory::Workers done = std::move(slot); }
          std::lock_guard lock(mutex_);
          status_ = std::move(status);
          thrown_ = thrown;
          done_ = true;
          cv_.notify_all();
        }) {}
  PendingBuild(const PendingBuild&) = delete;
  PendingBuild& operator=(const PendingBuild&) = delete;
  ~PendingBuild() {
    if (thread_.joinable()) thread_.join();
  }

  Status wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    // The exception itself is raised on the join's thread by finish().
    if (thrown_) return Err("internal: join build raised an exception");
    return status_;
  }

  Status finish() {
    if (thread_.joinable()) thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  Status status_ = Ok();
  std::exception_ptr thrown_;
  // Last: started once the members it sets exist.
  platform::PooledThread thread_;
};

// A build side of kOverlapBuildMinRows rows or more (and under
// kSplitBuildRows) whose one INTEGER key is a plain column gives its probe
// side's scan the key filter before it is built, from a bitmap of the held
// key column (the bitmap and the key count an index of those keys gives),
// and is built by the first probe batch that reaches this join's stage
// instead of before its probe side starts: an orders side of 227,489 rows
// (about 3 ms of concatenation, key encoding and index on one thread, then
// 0.6 ms for the filter from the index) is then built while the lineitem
// scan decodes its first row groups. Only where the probe side is a join
// that takes this join's probe as its stage (nothing is probed before the
// build), for an inner or semi join without a residual (its key filter
// then is the only thing between the build and the probe side), from two
// workers on, and with budget to spare (as for kOverlapBuildMinRows).
// The filter is the one the serial road registers, so the probe side
// reads the same rows.
//
// The build itself, run once by whoever needs it first: a probe batch at
// the stage (the others wait), or the join after its probe side ran (it
// may have delivered no batch, or failed: a failure of the build is then
// reported first, as when it ran before the probe side). run() gives the
// build's status; an exception it throws is kept and raised again by
// finish() on the join's thread.
class LateBuild {
 public:
  explicit LateBuild(std::function<Status()> work) : work_(std::move(work)) {}
  LateBuild(const LateBuild&) = delete;
  LateBuild& operator=(const LateBuild&) = delete;

  Status run() {
    if (done_.load(std::memory_order_acquire)) return thrown_ ? thrown_status() : status_;
    std::lock_guard lock(mutex_);
    if (!done_.load(std::memory_order_relaxed)) {
      try {
        status_ = work_();
      } catch (...) {
        thrown_ = std::current_exception();
      }
      work_ = nullptr;
      done_.store(true, std::memory_order_release);
    }
    return thrown_ ? thrown_status() : status_;
  }

  Status finish() {
    const Status status = run();
    if (thrown_) std::rethrow_exception(thrown_);
    return status;
  }

 private:
  static Status thrown_status() { return Err("internal: join build raised an exception"); }

  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::function<Status()> work_;
  Status status_ = Ok();
  std::exception_ptr thrown_;
};

// The residual filter and the candidate reservation held while probing.
Status prepare_residual(const op::HashJoin& join, const arrow::SchemaRef& combined,
                        const RunContext& context, std::optional<join_filter::JoinFilter>& filter,
                        memory::Reservation& candidates) {
  if (!join.residual || !context.options.optimise) return Ok();
  QX_ASSIGN_OR_RETURN(join_filter::JoinFilter made,
                      join_filter::JoinFilter::make(*join.residual, combined->fields));
  filter.emplace(std::move(made));
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(context.options.batch_rows, kCandidateBytesPerRow, &bytes) ||
      bytes > UINT64_MAX - kCandidateBaseBytes) {
    return Err("join candidate size overflow");
  }
  QX_ASSIGN_OR_RETURN(candidates, context.budget.reserve(bytes + kCandidateBaseBytes));
  return Ok();
}

// The key expressions of one side of the join's key pairs, in pair order.
std::vector<expr::Expr> side_keys(const op::HashJoin& join, bool right) {
  std::vector<expr::Expr> out;
  out.reserve(join.keys.size());
  for (const auto& [l, r] : join.keys) out.push_back(right ? r : l);
  return out;
}

// Cached probe batches pay a fixed extra for their bookkeeping.
constexpr uint64_t kCachedBatchOverheadBytes = 256;

// The left input's batches kept by the probe pre-run, and the distinct left
// keys it collected (each paid for separately until the filter takes them).
struct CachedProbe {
  std::vector<arrow::BatchRef> batches;
  std::vector<memory::Reservation> reservations;
  PrerunKeys keys;
};

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_chunked_replay_probe_runs{0};
void count_chunked_replay_probe() { g_chunked_replay_probe_runs.fetch_add(1, std::memory_order_relaxed); }
#else
void count_chunked_replay_probe() {}
#endif

// Whether the probe side's scan takes a bitmap of the build keys however
// narrow its rows, from 3 workers. Below kProbeMinSpare spare workers the
// probe runs on the calling thread, and from two scan lanes on it is the
// slower side: every row it sees costs a key encoding and a lookup there, a
// row the lanes drop a bit test on a lane. A probe scan of 1.5 million
// orders (two columns, 134,334 rows past the bitmap) took 34 ms at 4
// workers without it and 26 with it. From kProbeMinSpare spare workers the probe
// runs on workers of its own, which then share the machine with the scan
// lanes: a dropped row's bit test still costs less than its decoding,
// gathering and probing (that statement at 8 workers 76-89 -> 63-77 ms). With one
// lane the lane is as slow as the probe. The bitmap cuts the probe side
// into other batches than at other worker counts, so only where the
// statement's answer does not depend on batch boundaries (a LEFT JOIN above
// puts a batch's unmatched rows after its matched ones).
bool narrow_filters_pay(const RunContext& context) {
  const uint64_t workers = context.options.workers;
  return context.batch_blind_answer && workers >= 3;
}

// Runs the left input into `cached`, collecting its distinct keys, and
// registers a key filter over them for the right input's scan when the
// left keys are few against the right key's estimate. Returns whether the
// left input ran (it then never runs again); the registration, when made,
// goes to `registered`.
//
// A semi or anti join (EXISTS, NOT EXISTS) left on this road had its left
// side estimated at no fewer rows than its right, and its left side is
// often far smaller than estimated (a NOT EXISTS above an EXISTS met the
// 69,238 rows the EXISTS left of 1.5 million estimated, and built 3.8
// million right rows): a right row whose key no left row holds marks nothing, so the
// right side's scan may drop it. Such a join keeps the pre-run only with a
// filter made: otherwise, or when the left side fails, it forgets the
// pre-run and runs as it would without one (the right side first, then the
// left again), so that its failures and its memory are the ones it had.
Result<bool> probe_prerun(const op::HashJoin& join, RunContext& context, CachedProbe& cached,
                          KeyFilterRegistration& registered, execute::Metrics& local) {
  const auto& options = context.options;
  const bool existence = join.kind == kSemiJoin || join.kind == kAntiJoin;
  if ((join.kind != kInnerJoin && join.kind != kLeftJoin && !existence) || join.keys.empty() ||
      !options.optimise || join.left->estimated_rows > join.right->estimated_rows) {
    return false;
  }
  const auto forget = [&cached]() {
    cached.batches.clear();
    cached.reservations.clear();
    cached.keys.clear();
    return false;
  };
  QX_ASSIGN_OR_RETURN(std::optional<ScanTarget> target,
                      aggregate_scan_target(*join.right, side_keys(join, true)));
  // Whether the pre-run is taken only because several workers run.
  bool from_workers = false;
  if (!target && options.workers >= 2 && join.right->estimated_rows >= kPrerunReplayMinRows) {
    // From two workers a large right side that replays a shared scan (a
    // file the query reads more than once, already in memory) is filtered
    // too: its replay tests the left keys instead of the build indexing
    // every row. Only through a quiet path and over plain column keys, so
    // that no row the replay drops would have failed anything on the way;
    // only for a build side of at least 2^20 estimated rows, as a smaller one
    // costs less than the stacked probe the pre-run gives up.
    QX_ASSIGN_OR_RETURN(std::optional<ScanTarget> replayed, scan_target(*join.right, side_keys(join, true)));
    if (replayed && replayed->quiet && replayed->node->is<op::CteMaterialize>() &&
        std::all_of(replayed->keys.begin(), replayed->keys.end(),
                    [](const expr::Expr& k) { return k.is<expr::kind::Column>(); }) &&
        std::all_of(join.keys.begin(), join.keys.end(),
                    [](const std::pair<expr::Expr, expr::Expr>& k) { return k.second.is<expr::kind::Column>(); })) {
      target = std::move(replayed);
      from_workers = true;
    }
  }
  if (!target) {
    // A large plain scan on the right: its scan tests the left keys instead
    // of the build indexing every row.
    QX_ASSIGN_OR_RETURN(target, prerun_scan_target(*join.right, side_keys(join, true)));
  }
  if (!target || !keys_safe_at(*target) || context.key_filters.count(target->node)) return false;
  // The right side's distinct key combinations, every key counted: a pair
  // whose first key has few values (a supplier key before a part key)
  // still has as many combinations as the pair the other way round.
  const std::vector<expr::Expr> right_keys = side_keys(join, true);
  const uint64_t right_distinct = filter_distinct(*join.right, right_keys, right_keys.size());
  if (existence) {
    // A left side that is a scan's rows unfiltered has the file's count of
    // distinct keys: a filter of that many need not be tried (an IN over a
    // grouping of every order's lines meets every order).
    QX_ASSIGN_OR_RETURN(std::optional<ScanTarget> left, scan_target(*join.left, side_keys(join, false)));
    if (left && !left->narrowed && left->node->is<op::Scan>() &&
        !PrerunKeys::may_be_worth(left->distinct, right_distinct)) {
      return false;
    }
  }
  const memory::Budget budget = context.budget;
  // An existence join stops its pre-run once the keys met are too many for
  // a filter.
  bool stopped = false;
  const Status ran = join.left->run(context, [&](arrow::BatchRef batch) -> Status {
    uint64_t bytes = arrow::memory_size(*batch);
    bytes = bytes > UINT64_MAX - kCachedBatchOverheadBytes ? UINT64_MAX : bytes + kCachedBatchOverheadBytes;
    QX_ASSIGN_OR_RETURN(memory::Reservation paid, budget.reserve(bytes));
    cached.reservations.push_back(std::move(paid));
    cached.batches.push_back(batch);
    if (cached.keys.gave_up()) return Ok();
    QX_ASSIGN_OR_RETURN(keys::Keys encoded, probe::encode_keys(*batch, join.keys, false, budget, true));
    QX_RETURN_IF_ERROR(cached.keys.add(encoded, budget));
    if (existence && (cached.keys.gave_up() || !PrerunKeys::may_be_worth(cached.keys.size(), right_distinct))) {
      stopped = true;
      return Err("internal: existence pre-run stopped");
    }
    return Ok();
  });
  if (!ran && (from_workers || existence || stopped) && !options.cancelled()) {
    // The one-worker road reads the left input after the build, through
    // the key filter the build gives it: this failure may be one it never
    // meets. Forget the pre-run; the left input runs again on that road.
    return forget();
  }
  QX_RETURN_IF_ERROR(ran);
  if (!cached.keys.worth_a_filter(right_distinct)) {
    if (existence) return forget();
    cached.keys.clear();
    return true;
  }
  const uint64_t prerun_keys = cached.keys.size();
  Result<std::shared_ptr<ScanKeyFilter>> made = cached.keys.make_filter(std::move(target->keys), budget);
  if (!made && existence && !options.cancelled()) return forget();
  QX_RETURN_IF_ERROR(made ? Ok() : Err(made.error()));
  std::shared_ptr<ScanKeyFilter> filter = std::move(*made);
  if (!filter) return existence ? forget() : true;
  // The share of the right side's rows expected through, as a build's filter
  // has it (a grouping over that scan sizes its helpers by it).
  filter->kept = std::min(1.0, double(prerun_keys) / double(std::max<uint64_t>(target->distinct, 1)));
  context.key_filters.emplace(target->node, std::move(filter));
  registered.reset(context, target->node);
  ++local.join_prerun_key_filters;
  return true;
}

// Builds the rejection bitmask when no key filter went to the probe side.
void enable_rejection(join_index::JoinIndex& index, uint64_t probe_estimate,
                      const RunContext& context, execute::Metrics& local) {
  const auto start = Clock::now();
  if (context.options.optimise && index.enable_rejection(probe_estimate, context.budget)) {
    ++local.join_rejection_bitmasks;
  }
  local.join_seconds += seconds_since(start);
}

void add_rejection_bytes(const join_index::JoinIndex& index, execute::Metrics& local) {
  if (const auto* mask = index.rejection()) {
    local.join_rejection_bitmask_bytes += mask->bytes() + join_index::kRejectionBaseBytes;
  }
}

// A Plan that only picks its input's columns (no filter, grouping, sort or
// computed output): like a ColumnProject, it starts no workers of its own.
bool column_plan(const op::Plan& p) {
  const bind::Plan& plan = p.plan;
  if (plan.grouped || plan.filter || !plan.order.empty() || !plan.aggregates.empty() || !plan.group_by.empty()) {
    return false;
  }
  for (const auto& out : plan.outputs) {
    const auto* e = std::get_if<bind::Output::Expr>(&out.value);
    if (e == nullptr || !e->expression.is<expr::kind::Column>()) return false;
  }
  return true;
}

// The Scan at the foot of a chain of Filter, Rename and ColumnProject nodes
// (and, with `column_plans`, Plans that only pick columns), or null when
// `node` is no such chain.
const Node* scan_at_foot(const Node& node, bool column_plans) {
  const Node* at = &node;
  for (;;) {
    if (at->is<op::Scan>()) return at;
    if (const auto* f = at->as<op::Filter>()) {
      at = f->child.get();
    } else if (const auto* r = at->as<op::Rename>()) {
      at = r->child.get();
    } else if (const auto* p = at->as<op::ColumnProject>()) {
      at = p->child.get();
    } else if (const auto* plan = at->as<op::Plan>(); plan != nullptr && column_plans && column_plan(*plan)) {
      at = plan->child.get();
    } else {
      return nullptr;
    }
  }
}

// True for a scan chain: an input that starts no workers beyond its scan
// lanes.
bool scan_chain(const Node& node, bool column_plans = false) { return scan_at_foot(node, column_plans) != nullptr; }

// The share of a scan chain's rows expected past the key filters its scan
// carries (the product of their estimates; 1 without any, or when the
// input is no scan chain).
double share_past_key_filters(const Node& node, const RunContext& context) {
  const Node* at = scan_at_foot(node, true);
  if (at == nullptr) return 1.0;
  double share = 1.0;
  for (const auto& filter : key_filters_of(context, at)) share *= filter->kept;
  return share;
}

// The share of a scan chain's rows expected past the row filters above its
// scan (the chain's estimate over the scan's; 1 when the input is no scan
// chain).
double share_past_row_filters(const Node& node) {
  const Node* at = scan_at_foot(node, true);
  if (at == nullptr || at->estimated_rows == 0) return 1.0;
  return double(node.estimated_rows) / double(at->estimated_rows);
}

// Probe scratch of one parallel task: 32 bytes per candidate pair, 16 per
// input row, 128 per input column, plus a base.
constexpr uint64_t kScratchBytesPerInputRow = 16;
constexpr uint64_t kScratchBytesPerColumn = 128;

Result<memory::Reservation> reserve_probe_scratch(const arrow::RecordBatch& batch,
                                                  uint64_t batch_rows, const memory::Budget& budget) {
  uint64_t bytes = 0, term = 0;
  if (__builtin_mul_overflow(batch_rows, kCandidateBytesPerRow, &bytes) ||
      __builtin_mul_overflow(uint64_t(batch.num_rows), kScratchBytesPerInputRow, &term) ||
      __builtin_add_overflow(bytes, term, &bytes) ||
      __builtin_mul_overflow(uint64_t(batch.num_columns()), kScratchBytesPerColumn, &term) ||
      __builtin_add_overflow(bytes, term, &bytes) || bytes > UINT64_MAX - kCandidateBaseBytes) {
    return Err("join candidate size overflow");
  }
  return budget.reserve(bytes + kCandidateBaseBytes);
}

// The kept batches of the CTE reference `node` reaches through Rename and
// ColumnProject nodes, when they are in memory already (its replay hands
// them out as they are); nothing otherwise.
const Materialized* built_cte(const Node& node, const RunContext& context) {
  const auto* cte = replay::below_renames(node)->as<op::CteMaterialize>();
  if (cte == nullptr || cte->shared || context.spill) return nullptr;
  const auto it = context.materialized.find(cte->id);
  if (it == context.materialized.end() || !it->second->spill_files.empty()) return nullptr;
  return it->second.get();
}

// Up to `wanted` threads (the calling thread one of them), as many as the
// free budget pays for at a thread's charges for the largest of the kept
// batches: its probe scratch, twice its memory for what the probe gathers
// and the outputs the consumer shapes and a round holds, and 8 KiB.
uint64_t affordable_threads(const std::vector<arrow::BatchRef>& inputs, uint64_t wanted, uint64_t batch_rows,
                            const memory::Budget& budget) {
  uint64_t largest_bytes = 0, largest_rows = 0, columns = 0;
  for (const auto& b : inputs) {
    largest_bytes = std::max<uint64_t>(largest_bytes, arrow::memory_size(*b));
    largest_rows = std::max<uint64_t>(largest_rows, uint64_t(b->num_rows));
    columns = std::max<uint64_t>(columns, uint64_t(b->num_columns()));
  }
  const uint64_t scratch = sat_add(sat_add(sat_mul(batch_rows, kCandidateBytesPerRow),
                                           sat_mul(largest_rows, kScratchBytesPerInputRow)),
                                   sat_add(sat_mul(columns, kScratchBytesPerColumn), kCandidateBaseBytes));
  const uint64_t per_thread = sat_add(sat_add(scratch, sat_mul(largest_bytes, 2)), 8192);
  return std::min(wanted, budget.free_bytes() / per_thread);
}

// A probe over a built CTE's kept batches shaped by its consumer's work
// (a CTE read twice, probed by its average's one row under a filter and a
// grouping without keys, one row of partial states a batch) has every
// batch at hand: on the ordered batch pipeline each of such a probe's 184
// batches went to a worker and back through channels while the calling
// thread only drained them, and below kProbeMinSpare spare workers the
// calling thread probed them all alone. Here the calling thread and
// split_work helpers take the batches by number, each batch's outputs kept
// (charged as a queued output is) beside its result, and the calling
// thread then passes them on in batch order: the consumer sees the same
// batches in the same order, and the first failure in that order (a
// batch's, or the sink's on an earlier batch's output) is the one
// reported, as on the pipeline and the serial road. The batches go in
// rounds: the first batch alone; where its outputs, counted for every
// batch, would take more than one input batch a thread (what the pipeline
// holds queued at least: a filter passing most rows), the rest go in
// rounds of two a thread, else in one round.
struct ChunkSlot {
  std::vector<std::pair<arrow::BatchRef, memory::Reservation>> outputs;
  std::optional<Result<probe::Statistics>> result;
};

Status probe_in_chunks(const std::vector<arrow::BatchRef>& inputs, const probe::Kernel& kernel,
                       const std::function<probe::Output(probe::Output, probe::Checkpoint)>& behind,
                       const split_work::Helpers& helpers, uint64_t batch_rows, const memory::Budget& budget,
                       const spill::Cancellation& cancellation, const Sink& sink, probe::Statistics& totals) {
  const size_t n = inputs.size();
  const size_t threads = size_t(helpers.count()) + 1;
  uint64_t input_bytes = 0;
  for (const auto& b : inputs) input_bytes = sat_add(input_bytes, arrow::memory_size(*b));
  size_t at = 0;
  size_t round = 1;
  while (at < n) {
    QX_RETURN_IF_ERROR(cancellation.check());
    const size_t count = std::min(round, n - at);
    std::vector<ChunkSlot> slots(count);
    // The first failing batch of the round: later ones need not run.
    std::atomic<size_t> failed{count};
    const split_work::Task task = [&](size_t i) -> Status {
      ChunkSlot& slot = slots[i];
      if (i > failed.load(std::memory_order_relaxed)) return Ok();
      const arrow::RecordBatch& batch = *inputs[at + i];
      slot.result.emplace([&]() -> Result<probe::Statistics> {
        QX_RETURN_IF_ERROR(cancellation.check());
        QX_ASSIGN_OR_RETURN(memory::Reservation scratch, reserve_probe_scratch(batch, batch_rows, budget));
        const probe::Checkpoint checkpoint = [&cancellation] { return cancellation.check(); };
        const probe::Output keep = [&slot, &budget](arrow::BatchRef out) -> Status {
          QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(ordered_batches::queued_bytes(*out)));
          slot.outputs.emplace_back(std::move(out), std::move(held));
          return Ok();
        };
        return kernel.run(batch, behind(keep, checkpoint), checkpoint);
      }());
      if (!*slot.result) {
        size_t seen = failed.load(std::memory_order_relaxed);
        while (i < seen && !failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
      }
      return Ok();
    };
    QX_RETURN_IF_ERROR(helpers.run(count, task));
    uint64_t output_bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      ChunkSlot& slot = slots[i];
      if (!slot.result) return Err("internal: probe batch not run");
      for (auto& [batch, held] : slot.outputs) {
        output_bytes = sat_add(output_bytes, ordered_batches::queued_bytes(*batch));
        QX_RETURN_IF_ERROR(sink(std::move(batch)));
        held = memory::Reservation();
      }
      slot.outputs.clear();
      if (!*slot.result) return Err(std::move(*slot.result).error());
      totals.add(**slot.result);
    }
    if (at == 0) {
      // Outputs of every batch at the first batch's rate against one input
      // batch a thread.
      const uint64_t all_outputs = sat_mul(output_bytes + 1, uint64_t(n));
      const uint64_t queued_inputs = sat_mul(input_bytes / n + 1, uint64_t(threads));
      round = all_outputs <= queued_inputs ? n : 2 * threads;
    }
    at += count;
  }
  return Ok();
}

// The probe of a reverse existence join over one right batch: it marks the
// build (left) rows whose key, and residual when there is one, some right
// row matches. The serial road removes each matched key from the index, so
// later rows with that key cost a failed lookup; the parallel road leaves
// the index as built (several workers read it) and skips a key whose head
// row is already marked, a key's chain being marked whole. Either way the
// marked rows are the same.
struct ReverseProbe {
  const op::HashJoin* join = nullptr;
  arrow::BatchRef build;
  join_index::JoinIndex* index = nullptr;
  const int32_t* chains = nullptr;
  const join_filter::JoinFilter* filter = nullptr;
  uint8_t* matched = nullptr;
  memory::Budget budget{0};
  bool optimise = true;
  uint64_t batch_rows = 8192;

  template <bool kShared>
  Result<probe::Statistics> run(const arrow::RecordBatch& batch, const probe::Checkpoint& checkpoint) const;
};

template <bool kShared>
Result<probe::Statistics> ReverseProbe::run(const arrow::RecordBatch& batch,
                                            const probe::Checkpoint& checkpoint) const {
  const auto start = Clock::now();
  probe::Statistics stats;
  // Marks are bytes set to 1 and never cleared; workers share them.
  const auto mark = [this](uint32_t row) {
    if constexpr (kShared) {
      std::atomic_ref<uint8_t>(matched[row]).store(1, std::memory_order_relaxed);
    } else {
      matched[row] = 1;
    }
  };
  const auto marked = [this](uint32_t row) {
    return std::atomic_ref<uint8_t>(matched[row]).load(std::memory_order_relaxed) != 0;
  };
  QX_ASSIGN_OR_RETURN(keys::Keys probe_keys, probe::encode_keys(batch, join->keys, true, budget, optimise));
  std::vector<uint32_t> build_rows, probe_rows;
  const auto flush = [&]() -> Status {
    const uint64_t n = build_rows.size();
    if (n == 0) return Ok();
    QX_ASSIGN_OR_RETURN(join_filter::JoinFilter::Evaluated evaluated,
                        filter->eval(*build, batch, build_rows.data(), probe_rows.data(), n, budget));
    stats.residual_pairs += n;
    stats.residual_bytes += evaluated.gathered_bytes;
    for (uint64_t k = 0; k < n; ++k) {
      if (join_filter::passes(*evaluated.value.array, int64_t(k))) mark(build_rows[k]);
    }
    build_rows.clear();
    probe_rows.clear();
    return Ok();
  };
  const join_index::RejectionMask* rejection = index->rejection();
  const bool has_residual = join->residual.has_value();
  const uint64_t rows = uint64_t(batch.num_rows);
  for (uint64_t i = 0; i < rows; ++i) {
    if constexpr (kShared) {
      if (i % probe::kCheckpointRows == 0) QX_RETURN_IF_ERROR(checkpoint());
    }
    if (!probe_keys.valid(i)) continue;
    const std::string_view key = probe_keys.row(i);
    if (probe::rejected(rejection, key, stats)) continue;
    if (!has_residual) {
      std::optional<uint32_t> head;
      if constexpr (kShared) {
        head = index->storage().get(key);
        if (!head || marked(*head)) continue;
      } else {
        // A matched key leaves the index: later rows with it find nothing.
        head = index->take(key);
        if (!head) continue;
      }
      for (int32_t b = int32_t(*head); b != join_index::kNoRow; b = chains[b]) mark(uint32_t(b));
      continue;
    }
    const std::optional<uint32_t> head = index->storage().get(key);
    if (!head) continue;
    for (int32_t b = int32_t(*head); b != join_index::kNoRow; b = chains[b]) {
      build_rows.push_back(uint32_t(b));
      probe_rows.push_back(uint32_t(i));
      if (build_rows.size() >= batch_rows) QX_RETURN_IF_ERROR(flush());
    }
  }
  QX_RETURN_IF_ERROR(flush());
  stats.seconds = seconds_since(start);
  return stats;
}

Status run_reverse_existence_join(const Node& node, const op::HashJoin& join, RunContext& context,
                                  const Sink& sink) {
  const memory::Budget budget = context.budget;
  const auto& options = context.options;
  const uint64_t batch_rows = std::max<uint64_t>(options.batch_rows, 1);
  execute::Metrics local;

  Build build;
  {
    Held held;
    QX_RETURN_IF_ERROR(join.left->run(context, held.sink(budget)));
    QX_RETURN_IF_ERROR(build_side(build, held, join.left->schema, join, false, context, local));
  }
  const arrow::BatchRef& left = build.batch.batch;
  join_index::JoinIndex& index = *build.index;
  ++local.reverse_existence_joins;
  std::vector<uint8_t> matched(size_t(left->num_rows), 0);

  const arrow::SchemaRef combined = rel::combined(join.left->schema->fields, join.right->schema->fields);
  std::optional<join_filter::JoinFilter> filter;
  memory::Reservation candidates;
  QX_RETURN_IF_ERROR(prepare_residual(join, combined, context, filter, candidates));
  // The scan tests the keys against a bitmap of the build keys, whatever
  // the width of the rows: every right row this join sees costs a key
  // encoding and a lookup (on the calling thread below five workers), a
  // dropped one a bit test on a lane. At one worker the calling thread
  // decodes as well, and there the bit test comes before whatever lies
  // between: a scan of 6 million lines (three columns, 3.8 million past its
  // date comparison, 57,512 order keys built) took 106-113 ms
  // without it and 79-81 with it, the comparison, the gather and the key
  // encoding all sparing the dropped rows.
  QX_ASSIGN_OR_RETURN(const Node* filtered, install_scan_filter(context, *join.right, side_keys(join, true),
                                                                index, true));
  KeyFilterRegistration registered(context, filtered);
  if (filtered == nullptr) enable_rejection(index, join.right->estimated_rows, context, local);

  if (join.residual && !filter) {
    // This road runs only with the optimisation flag, which always prepares
    // the filter; reaching here is a fault in the road choice.
    throw std::logic_error("internal: reverse existence join without a residual filter");
  }
  ReverseProbe probe;
  probe.join = &join;
  probe.build = left;
  probe.index = &index;
  probe.chains = build.chains.data();
  probe.filter = filter ? &*filter : nullptr;
  probe.matched = matched.data();
  probe.budget = budget;
  probe.optimise = options.optimise;
  probe.batch_rows = batch_rows;

  // A right side that is a scan chain (an EXISTS subquery's column picking
  // included) is probed on the batch workers when they are granted, as the
  // hash join's probe side is: the marks are the same, and nothing is output
  // before the right side has been read.
  // A right scan that tests a bitmap of the build keys yields only the rows
  // whose key is a build key: with at most one in 16 of the right side's
  // keys built (so about as few of its rows), probing them costs the calling
  // thread less than the lanes spend decoding, and batch workers taken for
  // the probe would only leave the scan fewer lanes.
  const spill::Cancellation cancellation(options.cancel, options.second_cancel);
  const std::vector<expr::Expr> right_keys = side_keys(join, true);
  const bool few_rows_kept =
      filtered != nullptr &&
      sat_mul(kKeptRowsFactor, index.distinct_keys()) < filter_distinct(*join.right, right_keys, right_keys.size());
  std::optional<ordered_batches::Configuration> parallel;
  if (scan_chain(*join.right, true) && !few_rows_kept) {
    parallel = probe::parallel_configuration(options.workers, options.batch_rows, budget,
                                             join.right->estimated_rows, true);
  }
  probe::Statistics totals;
  Status probed = Ok();
  if (parallel) {
    const std::function<Result<probe::Statistics>(const arrow::RecordBatch&,
                                                  const ordered_batches::WorkerCalls&)>
        work = [&probe, batch_rows, budget](const arrow::RecordBatch& batch,
                                            const ordered_batches::WorkerCalls& calls)
        -> Result<probe::Statistics> {
      QX_ASSIGN_OR_RETURN(memory::Reservation scratch, reserve_probe_scratch(batch, batch_rows, budget));
      QX_RETURN_IF_ERROR(calls.credit());
      return probe.run<true>(batch, calls.credit);
    };
    const std::function<Status(const Sink&)> producer = [&](const Sink& submit) -> Status {
      return join.right->run(context, submit);
    };
    const Sink no_output = [](arrow::BatchRef) -> Status {
      return Err("internal: reverse existence join probe produced output");
    };
    Result<ordered_batches::RunResult<probe::Statistics>> run =
        ordered_batches::run(std::move(*parallel), budget, cancellation, work, producer, no_output);
    if (run) {
      ++local.batch_pipeline_runs;
      local.batch_pipeline_tasks += run->tasks;
      local.batch_pipeline_probe_seconds += run->totals.seconds;
      local.join_seconds += run->seconds;
      totals = run->totals;
      totals.seconds = 0;
    } else {
      probed = Err(run.error());
    }
  } else {
    const probe::Checkpoint checkpoint = [&cancellation] { return cancellation.check(); };
    probed = join.right->run(context, [&](arrow::BatchRef batch) -> Status {
      QX_ASSIGN_OR_RETURN(probe::Statistics s, probe.run<false>(*batch, checkpoint));
      totals.add(s);
      return Ok();
    });
  }
  registered.release();
  QX_RETURN_IF_ERROR(probed);
  local.join_seconds += totals.seconds;
  local.join_residual_pairs += totals.residual_pairs;
  local.join_residual_bytes += totals.residual_bytes;
  index.rejection_tests += totals.bitmask_tests;
  index.rejection_rejections += totals.bitmask_rejections;

  const auto start = Clock::now();
  const uint8_t wanted = join.kind == kSemiJoin ? 1 : 0;
  // Only the columns the ColumnProject above keeps, when it asked: a
  // column left out is paid for as if it had been taken.
  const RunContext::JoinOutput* narrowed = nullptr;
  std::vector<uint8_t> kept;
  if (auto found = context.join_outputs.find(&node); found != context.join_outputs.end()) {
    narrowed = &found->second;
    kept.assign(size_t(left->num_columns()), 0);
    for (size_t c : *narrowed->columns) kept.at(c) = 1;
    ++local.join_narrowed_outputs;
  }
  std::vector<uint32_t> out_rows;
  const auto output = [&]() -> Status {
    if (out_rows.empty()) return Ok();
    const int64_t n = int64_t(out_rows.size());
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(left->num_columns());
    uint64_t bytes = 0;
    for (size_t c = 0; c < left->columns.size(); ++c) {
      const arrow::ArrayData& column = *left->columns[c];
      if (narrowed != nullptr && kept[c] == 0) {
        QX_ASSIGN_OR_RETURN(uint64_t skipped, probe::taken_bytes(column, out_rows.data(), uint64_t(n)));
        bytes += skipped;
        columns.emplace_back();
        continue;
      }
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken, arrow::compute::take_u32(column, out_rows.data(), n));
      bytes += arrow::memory_size(*taken);
      columns.push_back(std::move(taken));
    }
    out_rows.clear();
    arrow::BatchRef batch;
    if (narrowed == nullptr) {
      QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(node.schema, std::move(columns), n));
    } else {
      std::vector<arrow::ArrayRef> picked;
      picked.reserve(narrowed->columns->size());
      for (size_t c : *narrowed->columns) picked.push_back(columns[c]);
      QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(narrowed->schema, std::move(picked), n));
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation paid, budget.reserve(bytes));
    QX_RETURN_IF_ERROR(sink(std::move(batch)));
    local.join_output_rows += uint64_t(n);
    return Ok();
  };
  for (size_t r = 0; r < matched.size(); ++r) {
    if (matched[r] != wanted) continue;
    out_rows.push_back(uint32_t(r));
    if (out_rows.size() >= batch_rows) QX_RETURN_IF_ERROR(output());
  }
  QX_RETURN_IF_ERROR(output());
  local.join_seconds += seconds_since(start);

  add_rejection_bytes(index, local);
  local.join_rejection_tests += index.rejection_tests;
  local.join_rejections += index.rejection_rejections;
  rel::merge(context.metrics, local);
  return Ok();
}

// Stacked joins (probe.h): when `join.left` reaches another in-memory join
// through Rename and ColumnProject nodes, this join's probe becomes that
// join's probe stage and the left input runs with it; this join's output
// (shaped by its own consumers' work) then arrives through the nodes
// between, which pass it on. False when there is no such join (nothing ran).
using Behind = std::function<probe::Output(probe::Output, probe::Checkpoint)>;

Result<bool> probe_behind(const Node& node, const op::HashJoin& join, RunContext& context,
                          const Sink& sink, const probe::Kernel& kernel, const Behind& behind,
                          probe::Statistics& totals, const std::function<Status()>& ready = {}) {
  std::vector<const Node*> between;
  const Node* lower = probe::stage_target(*join.left, context, between);
  if (lower == nullptr) return false;
  const memory::Budget budget = context.budget;
  const uint64_t batch_rows = context.options.batch_rows;
  std::mutex mutex;
  probe::Statistics sum;
  // This join's plain output (narrowed or not) travels up through the nodes
  // between under a schema of its own (a copy), which they pass on
  // untouched; the nodes above this join see its own schema again.
  const arrow::SchemaRef own = kernel.output_schema;
  const arrow::SchemaRef travelling = std::make_shared<const arrow::Schema>(*own);
  RunContext::ProbeStage stage = [&](arrow::BatchRef batch, const Sink& next,
                                     const std::function<Status()>& checkpoint) -> Status {
    // A build still under way on its own worker is waited for here, at the
    // first batches to probe; the kernel reads the index only after.
    if (ready) QX_RETURN_IF_ERROR(ready());
    QX_ASSIGN_OR_RETURN(arrow::BatchRef probe_batch, probe::reshape(std::move(batch), between));
    QX_ASSIGN_OR_RETURN(memory::Reservation scratch, reserve_probe_scratch(*probe_batch, batch_rows, budget));
    const Sink tagged = [&](arrow::BatchRef out) -> Status {
      if (out->schema == own) {
        QX_ASSIGN_OR_RETURN(out, arrow::RecordBatch::make(travelling, out->columns, out->num_rows));
      }
      return next(std::move(out));
    };
    QX_ASSIGN_OR_RETURN(probe::Statistics s, kernel.run(*probe_batch, behind(tagged, checkpoint), checkpoint));
    std::lock_guard lock(mutex);
    sum.add(s);
    return Ok();
  };
  context.probe_stages.emplace(lower, stage);
  context.consumer_schemas.insert(travelling.get());
  // The lower probe runs this one: it leaves the slots this join's consumer keeps.
  bool passed_on = false;
  if (auto kept = context.consumer_workers.find(&node);
      kept != context.consumer_workers.end() && !context.consumer_workers.contains(lower)) {
    context.consumer_workers.emplace(lower, kept->second);
    passed_on = true;
  }
  const Status ran = join.left->run(context, [&](arrow::BatchRef batch) -> Status {
    if (batch->schema == travelling) {
      QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(own, batch->columns, batch->num_rows));
    }
    return sink(std::move(batch));
  });
  if (passed_on) context.consumer_workers.erase(lower);
  context.probe_stages.erase(lower);
  context.consumer_schemas.erase(travelling.get());
  QX_RETURN_IF_ERROR(ran);
  totals = sum;
  return true;
}

// A small left input that is a plain scan (through renames, column picks,
// Filters and Plans that only pick columns) is read into the probe cache on a thread of its own while the
// right input runs and is built, instead of after the build: a customer
// scan of two row groups (so two lanes at most) then runs beside the orders
// scan and build, and its 30,009 rows are probed from the cache on every
// spare worker instead of at the pace of its lanes. Only for a left input
// estimated at kEarlyLeftMaxRows rows or fewer against a right input
// estimated at kEarlyLeftFactor times as many, and with budget to spare
// (kOverlapHeadroomBytes plus kEarlyLeftBytesPerRow per estimated left row
// free), so that holding the left rows beside the right input cannot turn
// into a refusal the serial order would not meet. The left input runs on a
// run context of its own holding copies of the caller's entries (none of
// which the right input or the build touch for the left's nodes); its
// counters and profile records join the caller's where the serial road's
// would. No key filter of the build keys goes to the left scan (it has run
// already); the probe finds the same pairs without it. A right input
// estimated below kEarlyLeftMinRightRows rows (a couple of batches) is read
// and built sooner than a thread of its own would start and be scheduled
// beside it: the left input then waits its turn on the calling thread.
constexpr uint64_t kEarlyLeftMaxRows = uint64_t(1) << 17;
constexpr uint64_t kEarlyLeftMinRightRows = uint64_t(1) << 14;
constexpr uint64_t kEarlyLeftFactor = 4;
constexpr uint64_t kEarlyLeftBytesPerRow = 256;

// The left input's run on its own thread (see above), under one worker
// slot, which goes back to the budget when the run ends. Its batches go to
// `cached` (each charged as the probe pre-run charges a cached batch) once
// finish() has joined the thread; finish() gives the run's status and
// raises again an exception it threw. The destructor stops the run at its
// next batch and joins it, whatever happened, so nothing it writes outlives
// it.
class EarlyLeft {
 public:
  EarlyLeft(memory::Workers slot, const Node& left, const RunContext& parent)
      : context_(parent) {
    // Every entry of the caller's (a field added to the run context comes
    // along), with counters of its own that finish() adds to the caller's.
    context_.metrics = execute::Metrics();
    context_.metrics.configured_workers = parent.options.workers;
    thread_ = platform::PooledThread([this, slot = std::move(slot), &left]() mutable {
      platform::set_current_thread_name("quorlix-left");
      const memory::Budget budget = context_.budget;
      try {
        status_ = left.run(context_, [this, &budget](arrow::BatchRef batch) -> Status {
          if (stop_.load(std::memory_order_acquire)) return Err(std::string(kEarlyLeftStopped));
          uint64_t bytes = arrow::memory_size(*batch);
          bytes = bytes > UINT64_MAX - kCachedBatchOverheadBytes ? UINT64_MAX : bytes + kCachedBatchOverheadBytes;
          QX_ASSIGN_OR_RETURN(memory::Reservation paid, budget.reserve(bytes));
          reservations_.push_back(std::move(paid));
          batches_.push_back(std::move(batch));
          return Ok();
        });
      } catch (...) {
        thrown_ = std::current_exception();
      }
      { memory::Workers done = std::move(slot); }
    });
  }
  EarlyLeft(const EarlyLeft&) = delete;
  EarlyLeft& operator=(const EarlyLeft&) = delete;
  ~EarlyLeft() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

  // Joins the run: the batches it delivered go to `cached` (all of them, or
  // those before its failure), its counters and profile records to
  // `metrics`; gives the run's status. The caller uses the batches only
  // after a success (see run_in_memory_join).
  Status finish(CachedProbe& cached, execute::Metrics& metrics) {
    if (thread_.joinable()) thread_.join();
    const std::vector<std::string> records = std::move(context_.metrics.profile);
    context_.metrics.profile.clear();
    rel::merge(metrics, context_.metrics);
    metrics.profile.insert(metrics.profile.end(), records.begin(), records.end());
    if (thrown_) std::rethrow_exception(thrown_);
    cached.batches = std::move(batches_);
    cached.reservations = std::move(reservations_);
    return std::move(status_);
  }

 private:
  static constexpr std::string_view kEarlyLeftStopped = "internal: early left input stopped";
  RunContext context_;
  std::atomic<bool> stop_{false};
  Status status_ = Ok();
  std::exception_ptr thrown_;
  std::vector<arrow::BatchRef> batches_;
  std::vector<memory::Reservation> reservations_;
  // Last: started once the members it sets exist.
  platform::PooledThread thread_;
};

// Whether `join`'s left input is read early (see kEarlyLeftMaxRows).
bool reads_left_early(const op::HashJoin& join, const RunContext& context) {
  const auto& options = context.options;
  if (!options.optimise || options.workers < 2 || context.spill) return false;
  if (join.kind != kInnerJoin && join.kind != kLeftJoin) return false;
  const Node* scan = scan_at_foot(*join.left, true);
  if (scan == nullptr || !scan->is<op::Scan>()) return false;
  const uint64_t left = join.left->estimated_rows;
  if (left > kEarlyLeftMaxRows || join.right->estimated_rows < kEarlyLeftMinRightRows ||
      join.right->estimated_rows < kEarlyLeftFactor * std::max<uint64_t>(left, 1)) {
    return false;
  }
  const uint64_t headroom = sat_add(kOverlapHeadroomBytes, sat_mul(left, kEarlyLeftBytesPerRow));
  return context.budget.free_bytes() >= headroom;
}

// Whether the build side `held` may be built after its join's probe side
// starts (on a worker of its own, or by the probe's first batch): the
// optimisation on, two workers or more, a probe side not cached, from
// kOverlapBuildMinRows up to kSplitBuildRows rows, and room to spare in
// the budget.
bool may_build_later(const RunContext& context, bool left_cached, const Held& held) {
  const auto& options = context.options;
  if (!options.optimise || options.workers < 2 || left_cached) return false;
  if (held.rows < kOverlapBuildMinRows || held.rows >= kSplitBuildRows) return false;
  const uint64_t headroom = sat_add(sat_mul(kOverlapHeadroomFactor, held.bytes), kOverlapHeadroomBytes);
  return context.budget.free_bytes() >= headroom;
}

// Whether the probe side is a join that takes this join's probe as its
// stage; and whether a build left for later is waited for where the probe
// side's first batch meets it: at that stage, or in the probe of a scan
// chain this join reads itself (on batch workers or the calling thread,
// every road asking for the build first).
bool stage_below(const op::HashJoin& join, const RunContext& context) {
  std::vector<const Node*> between;
  return probe::stage_target(*join.left, context, between) != nullptr;
}
bool probe_waits(const op::HashJoin& join, const RunContext& context) {
  return stage_below(join, context) || scan_chain(*join.left);
}

// Whether the build of `join` over `held` may run on a worker of its own
// while the probe side's input starts (see kOverlapBuildMinRows): the probe
// side is a join that takes this join's probe as its stage (so nothing is
// probed before that stage waits for the build) and no key filter can go to
// it whatever the index holds.
bool overlaps_build(const op::HashJoin& join, const RunContext& context, bool left_cached, const Held& held) {
  if (!may_build_later(context, left_cached, held) || !stage_below(join, context)) return false;
  if (holds_grouping(*join.left)) return false;
  return !((join.kind == kInnerJoin || join.kind == kSemiJoin) &&
           may_install_scan_filter(context, *join.left, side_keys(join, false)));
}

// Whether the build of a LEFT or ANTI join (which never gives its probe
// side a key filter) over `held` may be left to the first batch of a scan
// chain it probes (see LateBuild): the same sizes and headroom as a build
// whose key filter goes first.
bool builds_at_left_scan(const op::HashJoin& join, const RunContext& context, bool left_cached, const Held& held) {
  if (context.spill || !may_build_later(context, left_cached, held)) return false;
  if (join.kind != kLeftJoin && join.kind != kAntiJoin) return false;
  return !stage_below(join, context) && scan_chain(*join.left);
}

// The held key column of a build side that may be built late (see
// LateBuild), one entry per held batch; nothing when the join or its
// inputs do not allow it.
std::optional<std::vector<membership::KeyColumn>> late_build_keys(const op::HashJoin& join, const RunContext& context,
                                                                  bool left_cached, const Held& held) {
  if (context.spill || !may_build_later(context, left_cached, held)) return std::nullopt;
  if ((join.kind != kInnerJoin && join.kind != kSemiJoin) || join.residual || join.keys.size() != 1) {
    return std::nullopt;
  }
  const expr::Expr& key = join.keys.front().second;
  if (key.type.tag != types::Tag::Int || !key.is<expr::kind::Column>()) return std::nullopt;
  if (!probe_waits(join, context)) return std::nullopt;
  std::vector<membership::KeyColumn> columns;
  columns.reserve(held.batches.size());
  for (const arrow::BatchRef& batch : held.batches) {
    const membership::KeyColumn column = membership::column(batch->columns, key);
    if (column.kind != membership::ColumnKind::Int32 && column.kind != membership::ColumnKind::Int64) {
      return std::nullopt;
    }
    columns.push_back(column);
  }
  return columns;
}

Status run_in_memory_join(const Node& node, const op::HashJoin& join, RunContext& context,
                          const Sink& sink) {
  const memory::Budget budget = context.budget;
  const auto& options = context.options;
  execute::Metrics local;

  CachedProbe cached;
  bool left_cached = false;
  Build build;
  probe::Kernel kernel;
  // A build running beside the probe side's input (overlaps_build) writes
  // only these, the build and the kernel's index and build batch; the
  // declarations above outlive it (its destructor joins).
  Held overlapped_held;
  execute::Metrics build_local;
  std::optional<PendingBuild> pending;
  // The key filter this join gives its probe side's scan (registered
  // before the build when it is built late) and a build run by the first
  // probe batch (LateBuild).
  const Node* filtered = nullptr;
  KeyFilterRegistration left_filter;
  std::optional<LateBuild> late;
  // The late build is met by the probe of a scan chain (not by a lower
  // join's stage): every probe road asks for it at its first batch.
  bool late_at_scan = false;
  // A left input read beside the right input (reads_left_early); its
  // destructor stops and joins it on every path that leaves before it is
  // taken.
  std::optional<EarlyLeft> early;
  {
    KeyFilterRegistration right_filter;
    QX_ASSIGN_OR_RETURN(left_cached, probe_prerun(join, context, cached, right_filter, local));
    if (!left_cached && reads_left_early(join, context)) {
      memory::Workers slot = budget.workers(1, options.workers - 1);
      if (slot.count() == 1) early.emplace(std::move(slot), *join.left, context);
    }
    Held held;
    const Status built = join.right->run(context, held.sink(budget));
    right_filter.release();
    QX_RETURN_IF_ERROR(built);
    // The held build side built away from the calling thread. Without a
    // key filter on the probe side the index takes its rejection bitmask,
    // as on the serial road; with one it takes none.
    const auto build_held = [&](bool rejection) -> Status {
      QX_RETURN_IF_ERROR(
          build_side(build, overlapped_held, join.right->schema, join, true, context, build_local));
      if (rejection) enable_rejection(*build.index, join.left->estimated_rows, context, build_local);
      kernel.index = build.index->view(build.chains.data());
      kernel.build = build.batch.batch;
      return Ok();
    };
    const auto build_held_with_rejection = [build_held] { return build_held(true); };
    if (!early && overlaps_build(join, context, left_cached, held)) {
      memory::Workers slot = budget.workers(1, options.workers - 1);
      if (slot.count() == 1) {
        overlapped_held = std::move(held);
        // No key filter can go to the probe side (overlaps_build).
        pending.emplace(std::move(slot), build_held_with_rejection);
      }
    }
    // A build left to the first probe batch without a key filter.
    const auto build_at_left_scan = [&] {
      overlapped_held = std::move(held);
      late_at_scan = true;
      late.emplace(build_held_with_rejection);
    };
    if (!pending && !early) {
      if (auto columns = late_build_keys(join, context, left_cached, held)) {
        std::optional<membership::ColumnBitmap> bitmap = membership::bitmap_of_columns(*columns, budget);
        columns.reset();
        // The number of keys an index of them would hold.
        const std::optional<uint64_t> distinct = bitmap ? std::optional<uint64_t>(bitmap->distinct) : std::nullopt;
        Result<const Node*> installed = nullptr;
        if (bitmap) {
          installed = install_scan_filter(context, *join.left, side_keys(join, false), std::move(*bitmap),
                                          narrow_filters_pay(context));
        }
        if (!installed) {
          // The serial road meets the build's failure before this one.
          QX_RETURN_IF_ERROR(build_side(build, held, join.right->schema, join, true, context, local));
          return Err(installed.error());
        }
        if (*installed != nullptr) {
          filtered = *installed;
          left_filter.reset(context, filtered);
          overlapped_held = std::move(held);
          // The filter went to the probe side: no rejection bitmask.
          late.emplace([build_held] { return build_held(false); });
          late_at_scan = !stage_below(join, context);
        } else if (distinct && !stage_below(join, context) &&
                   refuses_scan_filter(context, *join.left, side_keys(join, false), *distinct)) {
          // No filter from these keys, nor from an index of them: a part
          // side of 200,000 keys against a line scan's 200,000 is built
          // while the line scan decodes its first row groups.
          build_at_left_scan();
        }
      } else if (builds_at_left_scan(join, context, left_cached, held)) {
        build_at_left_scan();
      }
    }
    if (!pending && !late) QX_RETURN_IF_ERROR(build_side(build, held, join.right->schema, join, true, context, local));
  }
  // The left input read early ran without the key filter the build gives
  // the serial road's left scan, so it may have evaluated conditions on
  // rows the serial road never reaches. Its rows are only used when it
  // succeeded; a failure is not this join's to raise: the left input then
  // runs again where and as the serial road runs it (with the key filter),
  // which meets that failure again only if the serial road would.
  if (early) {
    CachedProbe read;
    const Status status = early->finish(read, context.metrics);
    early.reset();
    if (status) {
      cached.batches = std::move(read.batches);
      cached.reservations = std::move(read.reservations);
      left_cached = true;
      ++local.join_early_left_inputs;
    }
  }
  // A failure of a build still under way comes first, as it would have
  // when the build ran before the probe side.
  const auto settled = [&pending, &late](Status status) -> Status {
    if (!status && pending) QX_RETURN_IF_ERROR(pending->finish());
    if (!status && late) QX_RETURN_IF_ERROR(late->finish());
    return status;
  };

  const arrow::SchemaRef combined = rel::combined(join.left->schema->fields, join.right->schema->fields);
  std::optional<join_filter::JoinFilter> filter;
  memory::Reservation candidates;
  QX_RETURN_IF_ERROR(settled(prepare_residual(join, combined, context, filter, candidates)));
  if (!pending && !late && !left_cached && !early && (join.kind == kInnerJoin || join.kind == kSemiJoin)) {
    QX_ASSIGN_OR_RETURN(filtered, install_scan_filter(context, *join.left, side_keys(join, false), *build.index,
                                                      narrow_filters_pay(context)));
  }
  if (!late) left_filter.reset(context, filtered);
  if (!pending && !late && filtered == nullptr) {
    enable_rejection(*build.index, join.left->estimated_rows, context, local);
  }

  if (!pending && !late) {
    kernel.index = build.index->view(build.chains.data());
    kernel.build = build.batch.batch;
  }
  kernel.keys = &join.keys;
  kernel.kind = join.kind;
  kernel.residual = join.residual ? &*join.residual : nullptr;
  kernel.filter = filter ? &*filter : nullptr;
  kernel.combined = combined;
  kernel.output_schema = node.schema;
  kernel.right_schema = join.right->schema;
  kernel.budget = budget;
  kernel.optimise = options.optimise;
  kernel.batch_rows = options.batch_rows;
  kernel.parallel = false;

  const spill::Cancellation cancellation(options.cancel, options.second_cancel);
  // The consumers' per-batch work, done where the probe runs; and the probe
  // of a join stacked on this one, when it registered as this join's stage.
  Result<std::optional<probe::ConsumerWork>> consumer_made = probe::consumer_work(node, context);
  if (!consumer_made) return settled(Err(consumer_made.error()));
  std::optional<probe::ConsumerWork> consumer = std::move(*consumer_made);
  std::optional<RunContext::ProbeStage> stage;
  if (auto it = context.probe_stages.find(&node); it != context.probe_stages.end()) stage = it->second;
  if (stage && consumer) return settled(Err("internal: join output claimed twice"));
  // Only the columns the ColumnProject above keeps, when it asked and no
  // consumer work (built over this join's full output) shapes the batches.
  if (auto narrowed = context.join_outputs.find(&node); narrowed != context.join_outputs.end() && !consumer) {
    kernel.emit = narrowed->second.columns;
    kernel.output_schema = narrowed->second.schema;
    ++local.join_narrowed_outputs;
  }
  const Behind behind = [&](probe::Output next, probe::Checkpoint checkpoint) -> probe::Output {
    if (consumer) return probe::shaped_output(consumer->transform, std::move(next));
    if (stage) return probe::staged_output(*stage, std::move(next), std::move(checkpoint));
    return next;
  };
  probe::Statistics totals;
  // A probe input that is itself an in-memory join takes this probe along.
  bool behind_lower = false;
  if (!left_cached && options.optimise) {
    // The stage may run on batch workers: every gather is charged there.
    kernel.parallel = true;
    std::function<Status()> ready;
    if (pending) ready = [&pending] { return pending->wait(); };
    if (late) ready = [&late] { return late->run(); };
    Result<bool> stacked = late_at_scan ? Result<bool>(false)
                                        : probe_behind(node, join, context, sink, kernel, behind, totals, ready);
    if (pending) {
      QX_RETURN_IF_ERROR(pending->finish());
      rel::merge(local, build_local);
      ++local.join_overlapped_builds;
    }
    if (late && !late_at_scan) {
      QX_RETURN_IF_ERROR(late->finish());
      rel::merge(local, build_local);
      ++local.join_late_builds;
    }
    if (!stacked) return Err(std::move(stacked).error());
    behind_lower = *stacked;
    kernel.parallel = behind_lower;
  }
  // A build left to the scan chain's first batch: its failure comes before
  // the probe's, as when it ran before the probe side; it runs here when no
  // batch asked for it.
  const auto late_settled = [&](Status probed) -> Status {
    if (late_at_scan) {
      QX_RETURN_IF_ERROR(late->finish());
      rel::merge(local, build_local);
      ++local.join_late_builds;
    }
    return probed;
  };
  std::optional<ordered_batches::Configuration> parallel;
  // Every kind, with or without a residual, over a scan chain or the batches
  // a probe pre-run cached, probes on the batch workers when they are
  // granted: the kernel is the same, and the pipeline delivers its outputs in
  // input order.
  // The pool takes its grant before the left input starts: a scan chain's
  // lanes are left half of the spare workers. Other operators below a probe
  // (joins, aggregates, materialised inputs) choose their roads by the
  // workers free when they start, so a probe above them stays serial; but
  // a CTE already built replays its kept batches at no cost, like the
  // batches a pre-run cached.
  const bool replayed = !left_cached && !behind_lower && replay::ready(*join.left, context);
  if (!behind_lower && options.optimise && (left_cached || replayed || scan_chain(*join.left))) {
    // A probe that fans out (each left row expected to meet several build
    // rows) works per output row as much as per input row: its estimate is
    // the larger of the two (30,009 customers meeting 145,599 orders).
    const uint64_t probe_rows = std::max(join.left->estimated_rows, node.estimated_rows);
    // A scan whose key filters are expected to pass fewer than one row in
    // kKeptRowsFactor leaves most spare workers to its lanes: over a line
    // scan that passes 184,632 of 6 million rows, three batch workers that
    // mostly waited for them kept the scan to four lanes.
    const bool light = !left_cached && share_past_key_filters(*join.left, context) * kKeptRowsFactor < 1.0;
    // A scan whose row filters are expected to pass fewer than one row in
    // kFilteredRowsFactor is probed on the calling thread, and its lanes take
    // every spare worker: over a line scan that passes 74,548 of 6 million
    // rows (one shipping month), three batch workers that mostly waited for
    // them kept the scan to four lanes. A stacked probe, which does several
    // times the work per row, keeps its workers.
    const bool scan_bound =
        !left_cached && !stage.has_value() && share_past_row_filters(*join.left) * kFilteredRowsFactor < 1.0;
    // A probe over a scan that puts out several rows per probe row.
    const bool fans_out = !left_cached && !replayed &&
                          node.estimated_rows / probe::kFanOutFactor >= join.left->estimated_rows;
    if (!scan_bound) {
      parallel = probe::parallel_configuration(probe::probe_workers(node, context), options.batch_rows, budget,
                                               probe_rows, !left_cached && !replayed, stage.has_value(),
                                               light, fans_out);
      // Each worker keeps a few batches queued instead of sleeping between
      // them: a built CTE's batches are all at hand, and a scan's lanes hand
      // theirs on faster than one task a worker is drained (a probe of 6
      // million rows of one column against a scalar's one row at 8
      // workers: the median of 12 runs 130 -> 100 ms, with the caller no
      // longer waiting for the oldest task before it deals the next; other
      // probes over scans within a few percent either way).
      if (parallel) parallel->queue_ahead(ordered_batches::kQueuedAhead);
    }
  }
  // A probe over a built CTE's kept batches, shaped by its consumer's
  // work, goes in chunks (probe_in_chunks) where it would go on the
  // pipeline, and below kProbeMinSpare spare workers, where it would run on
  // the calling thread alone, too.
  // Only where the free budget pays for two threads' charges at least:
  // otherwise the probe keeps its road (on the calling thread it charges
  // no scratch).
  const Materialized* kept_batches =
      consumer && !late_at_scan && !left_cached && !behind_lower && options.optimise && options.workers >= 2 &&
              (parallel ? replayed : options.workers <= probe::kProbeMinSpare)
          ? built_cte(*join.left, context)
          : nullptr;
  const uint64_t threads =
      kept_batches == nullptr
          ? 0
          : affordable_threads(kept_batches->batches, parallel ? parallel->workers() + 1 : options.workers,
                               options.batch_rows, budget);
  if (threads >= 2) {
    // The pipeline's worker slots go back for the helpers, which work
    // beside the calling thread.
    parallel.reset();
    kernel.parallel = true;
    std::vector<arrow::BatchRef> inputs;
    Status probed = join.left->run(context, [&inputs](arrow::BatchRef batch) -> Status {
      inputs.push_back(std::move(batch));
      return Ok();
    });
    const auto started = Clock::now();
    if (probed && !inputs.empty()) {
      const split_work::Helpers helpers = split_work::Helpers::ask(budget, threads, inputs.size());
      probed = probe_in_chunks(inputs, kernel, behind, helpers, options.batch_rows, budget, cancellation, sink,
                               totals);
    }
    inputs.clear();
    left_filter.release();
    QX_RETURN_IF_ERROR(probed);
    count_chunked_replay_probe();
    local.join_seconds += seconds_since(started);
    totals.seconds = 0;
  } else if (parallel) {
    kernel.parallel = true;
    const uint64_t batch_rows = options.batch_rows;
    const std::function<Result<probe::Statistics>(const arrow::RecordBatch&,
                                                  const ordered_batches::WorkerCalls&)>
        work = [&kernel, &behind, &late, late_at_scan, batch_rows, budget](const arrow::RecordBatch& batch,
                                                                       const ordered_batches::WorkerCalls& calls)
        -> Result<probe::Statistics> {
      if (late_at_scan) QX_RETURN_IF_ERROR(late->run());
      QX_ASSIGN_OR_RETURN(memory::Reservation scratch,
                          reserve_probe_scratch(batch, batch_rows, budget));
      return kernel.run(batch, behind(calls.emit, calls.credit), calls.credit);
    };
    const std::function<Status(const Sink&)> producer = [&](const Sink& submit) -> Status {
      if (!left_cached) return join.left->run(context, submit);
      for (const auto& batch : cached.batches) QX_RETURN_IF_ERROR(submit(batch));
      return Ok();
    };
    Result<ordered_batches::RunResult<probe::Statistics>> probed =
        ordered_batches::run(std::move(*parallel), budget, cancellation, work, producer, sink);
    cached.batches.clear();
    cached.reservations.clear();
    left_filter.release();
    QX_RETURN_IF_ERROR(late_settled(probed ? Ok() : Err(probed.error())));
    ordered_batches::RunResult<probe::Statistics>& run = *probed;
    ++local.batch_pipeline_runs;
    local.batch_pipeline_tasks += run.tasks;
    local.batch_pipeline_output_batches += run.output_batches;
    local.batch_pipeline_peak_batches = std::max(local.batch_pipeline_peak_batches, run.peak_queued_batches);
    local.batch_pipeline_peak_bytes = std::max(local.batch_pipeline_peak_bytes, run.peak_queued_bytes);
    local.batch_pipeline_probe_seconds += run.totals.seconds;
    local.join_seconds += run.seconds;
    totals = run.totals;
    totals.seconds = 0;
  } else if (behind_lower) {
    left_filter.release();
    ++local.join_stacked_probes;
  } else {
    const probe::Checkpoint checkpoint = [&cancellation] { return cancellation.check(); };
    const probe::Output output = behind(sink, checkpoint);
    const Sink probe_batch = [&](arrow::BatchRef batch) -> Status {
      if (late_at_scan) QX_RETURN_IF_ERROR(late->run());
      QX_ASSIGN_OR_RETURN(probe::Statistics s, kernel.run(*batch, output, checkpoint));
      totals.add(s);
      return Ok();
    };
    Status probed = Ok();
    if (left_cached) {
      for (size_t i = 0; i < cached.batches.size() && probed; ++i) probed = probe_batch(cached.batches[i]);
      cached.batches.clear();
      cached.reservations.clear();
    } else {
      probed = join.left->run(context, probe_batch);
    }
    left_filter.release();
    QX_RETURN_IF_ERROR(late_settled(std::move(probed)));
  }
  join_index::JoinIndex& index = *build.index;

  if (consumer) consumer->fold_into(local);
  add_rejection_bytes(index, local);
  local.join_residual_pairs += totals.residual_pairs;
  local.join_residual_bytes += totals.residual_bytes;
  local.join_rejection_tests += totals.bitmask_tests + index.rejection_tests;
  local.join_rejections += totals.bitmask_rejections + index.rejection_rejections;
  local.join_seconds += totals.seconds;
  local.join_output_rows += totals.output_rows;
  local.join_broadcast_batches += totals.broadcast_batches;
  local.join_passed_batches += totals.passed_batches;
  rel::merge(context.metrics, local);
  return Ok();
}

}  // namespace

#ifdef QX_TEST_HOOKS
namespace testing {
uint64_t chunked_replay_probe_runs() { return g_chunked_replay_probe_runs.load(std::memory_order_relaxed); }
}  // namespace testing
#endif

bool chooses_reverse_existence_join(const op::HashJoin& join, const execute::Options& options) {
  if (join.kind != kSemiJoin && join.kind != kAntiJoin) return false;
  if (!options.optimise) return false;
  const uint64_t left = join.left->estimated_rows;
  return left < kReverseLeftLimit && left * kReverseFactor < join.right->estimated_rows;
}

Status run_hash_join(const Node& node, const op::HashJoin& join, RunContext& context,
                     const Sink& sink) {
  if (context.spill) {
    return run_spilled_join(node, context, sink, *join.left, *join.right, false, join.kind, join.keys,
                            join.residual ? &*join.residual : nullptr);
  }
  if (chooses_reverse_existence_join(join, context.options)) {
    return run_reverse_existence_join(node, join, context, sink);
  }
  return run_in_memory_join(node, join, context, sink);
}

}  // namespace quorlix::rel
