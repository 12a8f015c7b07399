#include "execute/parallel_sort.h"
#include "execute/parallel_sort_ranks.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <numeric>
#include <system_error>
#include <thread>

#include "arrow/compute/concat.h"
#include "arrow/compute/sort_gather.h"
#include "platform/pooled_thread.h"
#include "platform/thread_name.h"
#include "rel/split_work.h"

namespace quorlix::execute::parallel_sort {

namespace {

// One helper per run or part is plenty; more threads than runs idle.
constexpr uint64_t kMaxThreads = 64;

// The merge and the gather are cut into this many parts per thread, taken
// in turn: a helper the machine descheduled for a while then holds up only
// a small part, not a whole thread's share of the rows.
constexpr size_t kPartsPerThread = 4;

// A text key is ranked only while every run holds at most one distinct value
// per kDistinctShare rows (or kMinDistinct): past that, hashing and ranking
// cost about what sorting the texts does, and a column of unique texts gives
// up after a quarter of one run.
constexpr uint64_t kDistinctShare = 4;
constexpr uint64_t kMinDistinct = 256;

// Packed keys are dealt into buckets of about this many rows (a bucket's
// entries then sort in cache), by at most this many leading bits.
constexpr uint64_t kBucketRows = 1024;
constexpr int kMaxDigitBits = 12;
// Buckets (and parts of them) of at most this many entries sort by insertion.
constexpr size_t kInsertionRows = 24;

// A run's share of one collected batch: rows [offset, offset + rows) of
// batch `batch`, which are rows [start, start + rows) of the run.
struct Piece {
  size_t batch = 0;
  int64_t offset = 0;
  int64_t rows = 0;
  uint64_t start = 0;
};

struct Run {
  std::vector<Piece> pieces;
  uint64_t first = 0;  // the run's first row among all rows
  uint64_t rows = 0;
  std::vector<arrow::compute::SortColumn> keys;
  std::vector<arrow::ArrayRef> ranked;  // per key: its rank column, or null
  std::vector<uint32_t> order;
  std::vector<uint64_t> refs;  // order as (batch << 32 | batch row)
};

// The key column `column` of a run: its batch's own column (or a slice of
// it) when the run lies in one batch, else the pieces concatenated.
Result<arrow::ArrayRef> run_column(const Run& run, const std::vector<arrow::BatchRef>& batches,
                                   size_t column) {
  std::vector<arrow::ArrayRef> parts;
  for (const Piece& p : run.pieces) {
    const auto& c = batches[p.batch]->column(column);
    parts.push_back(p.offset == 0 && p.rows == c->length ? c : arrow::slice(c, p.offset, p.rows));
  }
  if (parts.size() == 1) return parts[0];
  return arrow::compute::concat(parts);
}

Status sort_run(Run& run, const std::vector<arrow::BatchRef>& batches, const std::vector<Key>& keys) {
  for (size_t k = 0; k < keys.size(); ++k) {
    arrow::ArrayRef values;
    if (k < run.ranked.size() && run.ranked[k]) {
      values = std::move(run.ranked[k]);
    } else {
      QX_ASSIGN_OR_RETURN(values, run_column(run, batches, keys[k].column));
    }
    run.keys.push_back({std::move(values), keys[k].options});
  }
  if (run.keys.empty()) {
    run.order.resize(size_t(run.rows));
    std::iota(run.order.begin(), run.order.end(), 0u);
    return Ok();
  }
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef indices, arrow::compute::lexsort_to_indices(run.keys));
  const uint32_t* v = indices->values<uint32_t>();
  run.order.assign(v, v + indices->length);
  return Ok();
}

// The run's sorted order as (batch << 32 | batch row) refs.
void batch_refs(Run& run) {
  std::vector<uint64_t> starts;
  for (const Piece& p : run.pieces) starts.push_back(p.start);
  run.refs.resize(run.order.size());
  const size_t pieces = starts.size();
  for (size_t k = 0; k < run.order.size(); ++k) {
    const uint64_t local = run.order[k];
    // The last piece starting at or before `local`, without branches.
    size_t lo = 0, n = pieces;
    while (n > 1) {
      const size_t half = n / 2;
      lo = starts[lo + half] <= local ? lo + half : lo;
      n -= half;
    }
    const Piece& p = run.pieces[lo];
    run.refs[k] = (uint64_t(p.batch) << 32) | uint64_t(p.offset + int64_t(local - p.start));
  }
}

}  // namespace

#ifdef QX_TEST_HOOKS
namespace testing {
namespace {
std::atomic<uint64_t> min_rows{kMinParallelRows};
}  // namespace
void set_min_parallel_rows(uint64_t rows) { min_rows.store(rows); }
uint64_t min_parallel_rows() { return min_rows.load(); }
}  // namespace testing
#endif

Status run_tasks(size_t count, uint64_t workers, const memory::Budget& budget,
                 const std::function<Status(size_t)>& task) {
  if (count == 0) return Ok();
  std::vector<Status> results(count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t t = next.fetch_add(1);
      if (t >= count) return;
      try {
        results[t] = task(t);
      } catch (...) {
        results[t] = Err("sort worker panicked");
      }
    }
  };
  const uint64_t cap = std::min<uint64_t>(workers, kMaxThreads);
  const uint64_t wanted = std::min<uint64_t>(cap > 0 ? cap - 1 : 0, count - 1);
  memory::Workers grant;
  if (wanted > 0) grant = budget.workers(wanted, cap - 1);
  std::vector<platform::PooledThread> threads;
  for (uint64_t i = 0; i < grant.count(); ++i) {
    try {
      threads.emplace_back([&work, i] {
        platform::set_current_thread_name("quorlix-sort-" + std::to_string(i));
        work();
      });
    } catch (const std::system_error&) {
      break;  // the calling thread works the tasks no helper took
    }
  }
  work();
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    if (!r) return r;
  }
  return Ok();
}

namespace {

// Every step of one sort (ranking, measuring and packing the keys, dealing
// and sorting the buckets, merging, gathering the columns) runs on the same
// helpers: their slots asked for once and their threads started at the
// first step, waiting between steps, rather than threads started and joined
// for each step, a hand-off that costs more than the step itself for a few
// hundred thousand rows. Without helpers every step runs on the calling
// thread in task order. The first failure by task index is the result; a
// task that throws fails as "sort worker panicked".
struct Steps {
  rel::split_work::Helpers helpers;
  Status run(size_t count, const std::function<Status(size_t)>& task) const {
    return helpers.run(count, [&task](size_t t) -> Status {
      try {
        return task(t);
      } catch (...) {
        return Err("sort worker panicked");
      }
    });
  }
};

bool is_text(const arrow::DataType& t) { return t.is_binary_like() || t.is_large_binary_like(); }

// Text keys with few distinct values become rank columns (parallel_sort_ranks):
// every run collects its distinct values, the ranks are merged once, and each
// run turns its local ids into ranks. A column where some run meets too many
// distinct values stays text.
Status rank_text_keys(std::vector<Run>& runs, const std::vector<arrow::BatchRef>& batches,
                      const std::vector<Key>& keys, const Steps& steps) {
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!is_text(*batches[0]->column(keys[k].column)->type)) continue;
    std::vector<std::optional<TextRun>> collected(runs.size());
    std::atomic<bool> given_up{false};
    QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
      std::vector<TextPiece> pieces;
      for (const Piece& p : runs[r].pieces) {
        pieces.push_back({batches[p.batch]->column(keys[k].column).get(), p.offset, p.rows});
      }
      collected[r] = collect(pieces, std::max<uint64_t>(runs[r].rows / kDistinctShare, kMinDistinct),
                             given_up);
      return Ok();
    }));
    if (given_up.load() ||
        std::any_of(collected.begin(), collected.end(), [](const auto& c) { return !c; })) {
      continue;
    }
    std::vector<TextRun> text;
    for (auto& c : collected) text.push_back(std::move(*c));
    collected.clear();
    assign_ranks(text);
    QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
      runs[r].ranked.resize(keys.size());
      runs[r].ranked[k] = ranked_array(text[r]);
      return Ok();
    }));
  }
  return Ok();
}

// The key column of one piece of a run: the run's rank column (its rows
// [start, start + rows)) for a ranked text key, else the batch's column.
arrow::ArrayRef piece_key(const Run& run, const Piece& p, const std::vector<arrow::BatchRef>& batches,
                          const Key& key, size_t k) {
  if (k < run.ranked.size() && run.ranked[k]) {
    const arrow::ArrayRef& ranked = run.ranked[k];
    return p.start == 0 && p.rows == ranked->length ? ranked
                                                    : arrow::slice(ranked, int64_t(p.start), p.rows);
  }
  const arrow::ArrayRef& c = batches[p.batch]->column(key.column);
  return p.offset == 0 && p.rows == c->length ? c : arrow::slice(c, p.offset, p.rows);
}

// One row of the partition: its packed key and its ref (batch << 32 | row).
// Refs grow with the row's place in the input, so (key, ref) order is the
// stable order.
struct Entry {
  uint64_t key;
  uint64_t ref;
};

// Sorts n entries by key, stably: they arrive in input order and share
// every key bit above the lowest `bits`. A radix pass by the next byte
// deals them into sub-buckets (through `scratch`, room for n entries),
// each sorted the same way; a few entries are sorted by insertion, which
// keeps equal keys in order. Each pass costs a count and a move per entry,
// so no input, however skewed, costs more than eight passes.
void sort_bucket(Entry* e, Entry* scratch, size_t n, int bits) {
  if (n < 2 || bits == 0) return;
  if (n <= kInsertionRows) {
    for (size_t i = 1; i < n; ++i) {
      const Entry x = e[i];
      size_t j = i;
      for (; j > 0 && e[j - 1].key > x.key; --j) e[j] = e[j - 1];
      e[j] = x;
    }
    return;
  }
  const int d = std::min(bits, 8);
  const int low = bits - d;
  const uint64_t mask = (uint64_t{1} << d) - 1;
  size_t at[257] = {};
  for (size_t i = 0; i < n; ++i) ++at[((e[i].key >> low) & mask) + 1];
  for (size_t b = 1; b <= 256; ++b) at[b] += at[b - 1];
  for (size_t i = 0; i < n; ++i) scratch[at[(e[i].key >> low) & mask]++] = e[i];
  std::memcpy(e, scratch, n * sizeof(Entry));
  // at[b] is now where sub-bucket b ends.
  size_t from = 0;
  for (size_t b = 0; b <= mask; ++b) {
    sort_bucket(e + from, scratch, at[b] - from, low);
    from = at[b];
  }
}

// The sorted order of every packed row: refs[k] and words[k] are the ref
// and the packed key of output row k (the first out_rows are set), with the
// fields' layout, so that key columns can be read back from the words.
struct Packed {
  std::shared_ptr<arrow::Buffer> refs;
  arrow::PodArray<uint64_t> words;
  std::vector<arrow::compute::KeyRange> ranges;  // per key
  std::vector<arrow::compute::KeyField> fields;  // per key
  std::vector<int> positions;                    // per key: the field's lowest bit
  std::vector<bool> ranked;                      // per key: a text key packed as ranks
};

// The sorted order of every row, when every key packs into one 64-bit word
// over all rows (arrow::compute::key_fields); nothing when the keys do not
// pack. Rows are dealt by the word's leading bits into buckets
// of about kBucketRows rows (each run counts its rows per bucket, then
// scatters them stably to their places), and each bucket, small enough to
// stay in cache, is sorted by itself: one pass through memory instead of a
// radix pass per key byte and a merge of the runs.
Result<std::optional<Packed>> packed_order(
    std::vector<Run>& runs, const std::vector<arrow::BatchRef>& batches, const std::vector<Key>& keys,
    uint64_t total, uint64_t out_rows, const Steps& steps) {
  const size_t nkeys = keys.size();
  std::vector<std::vector<std::optional<arrow::compute::KeyRange>>> measured(
      runs.size(), std::vector<std::optional<arrow::compute::KeyRange>>(nkeys));
  QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
    for (size_t k = 0; k < nkeys; ++k) {
      arrow::compute::KeyRange range;
      for (const Piece& p : runs[r].pieces) {
        const auto part = arrow::compute::key_range(*piece_key(runs[r], p, batches, keys[k], k),
                                                    keys[k].options);
        if (!part) return Ok();  // no image: the range stays unset
        range.unite(*part);
      }
      measured[r][k] = range;
    }
    return Ok();
  }));
  std::vector<arrow::compute::KeyRange> ranges(nkeys);
  std::vector<arrow::compute::SortOptions> options;
  for (size_t k = 0; k < nkeys; ++k) {
    for (const auto& m : measured) {
      if (!m[k]) return std::nullopt;
      ranges[k].unite(*m[k]);
    }
    options.push_back(keys[k].options);
  }
  int used = 0;
  const auto fields = arrow::compute::key_fields(ranges, options, &used);
  if (!fields) return std::nullopt;

  // The bucket of a row is its word's leading `digit` bits.
  const int wanted = std::bit_width(std::max<uint64_t>(total / kBucketRows, 1));
  const int digit = std::min(used, std::clamp(wanted, 1, kMaxDigitBits));
  const int shift = used - digit;
  const size_t buckets = size_t{1} << digit;

  auto keys_block = arrow::PodArray<uint64_t>::uninitialised(size_t(total));
  uint64_t* words = keys_block.data();
  std::vector<std::vector<uint64_t>> counts(runs.size());
  QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
    const Run& run = runs[r];
    std::vector<uint64_t>& count = counts[r];
    count.assign(buckets, 0);
    for (const Piece& p : run.pieces) {
      uint64_t* w = words + run.first + p.start;
      std::fill(w, w + p.rows, uint64_t{0});
      for (size_t k = 0; k < nkeys; ++k) {
        arrow::compute::pack_field(*piece_key(run, p, batches, keys[k], k), keys[k].options,
                                   (*fields)[k], w);
      }
      for (int64_t i = 0; i < p.rows; ++i) ++count[size_t(w[i] >> shift)];
    }
    return Ok();
  }));
  // Bucket b's rows of run r start after every earlier bucket's rows and
  // bucket b's rows of the earlier runs.
  std::vector<uint64_t> bucket_start(buckets + 1, 0);
  {
    uint64_t at = 0;
    for (size_t b = 0; b < buckets; ++b) {
      bucket_start[b] = at;
      for (auto& count : counts) {
        const uint64_t n = count[b];
        count[b] = at;
        at += n;
      }
    }
    bucket_start[buckets] = at;
  }
  auto entries_block = arrow::PodArray<Entry>::uninitialised(size_t(total));
  Entry* entries = entries_block.data();
  QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
    const Run& run = runs[r];
    uint64_t* next = counts[r].data();
    for (const Piece& p : run.pieces) {
      const uint64_t* w = words + run.first + p.start;
      const uint64_t base = (uint64_t(p.batch) << 32) | uint64_t(p.offset);
      for (int64_t i = 0; i < p.rows; ++i) {
        entries[next[w[i] >> shift]++] = Entry{w[i], base + uint64_t(i)};
      }
    }
    return Ok();
  }));

  // Buckets sort in tasks of about equal rows, a few per thread; buckets
  // wholly past the limit are left alone.
  auto refs_buffer = arrow::Buffer::allocate_for_overwrite(size_t(total) * sizeof(uint64_t));
  uint64_t* refs = reinterpret_cast<uint64_t*>(refs_buffer->mutable_data());
  const uint64_t threads = std::max<uint64_t>(runs.size(), 1);
  const uint64_t task_rows = std::max<uint64_t>(total / (threads * kPartsPerThread * 4), kBucketRows);
  std::vector<size_t> task_first{0};
  size_t b = 0;
  for (; b < buckets && bucket_start[b] < out_rows; ++b) {
    if (bucket_start[b + 1] - bucket_start[task_first.back()] >= task_rows) task_first.push_back(b + 1);
  }
  if (task_first.back() != b) task_first.push_back(b);
  // Each bucket sorts by itself wherever it runs.
  QX_RETURN_IF_ERROR(steps.run(task_first.size() - 1, [&](size_t t) -> Status {
    uint64_t largest = 0;
    for (size_t b = task_first[t]; b < task_first[t + 1]; ++b) {
      largest = std::max(largest, bucket_start[b + 1] - bucket_start[b]);
    }
    auto scratch = arrow::PodArray<Entry>::uninitialised(size_t(largest));
    for (size_t b = task_first[t]; b < task_first[t + 1]; ++b) {
      const uint64_t from = bucket_start[b], to = std::min(bucket_start[b + 1], out_rows);
      if (from >= to) continue;
      sort_bucket(entries + from, scratch.data(), size_t(bucket_start[b + 1] - from), shift);
      for (uint64_t i = from; i < to; ++i) {
        refs[i] = entries[i].ref;
        words[i] = entries[i].key;
      }
    }
    return Ok();
  }));
  Packed out;
  out.refs = std::move(refs_buffer);
  out.words = std::move(keys_block);
  out.ranges = std::move(ranges);
  out.fields = *fields;
  int position = used;
  for (size_t k = 0; k < nkeys; ++k) {
    position -= out.fields[k].bits;
    out.positions.push_back(position);
    bool ranked = false;
    for (const Run& run : runs) ranked |= k < run.ranked.size() && run.ranked[k] != nullptr;
    out.ranked.push_back(ranked);
  }
  return out;
}

}  // namespace

Result<arrow::BatchRef> sort_batches(const arrow::SchemaRef& schema,
                                     const std::vector<arrow::BatchRef>& batches,
                                     const std::vector<Key>& keys, uint64_t workers,
                                     const memory::Budget& budget, std::optional<uint64_t> limit,
                                     const std::vector<bool>& narrow) {
  uint64_t total = 0;
  for (const auto& b : batches) total += uint64_t(b->num_rows);
  if (total > arrow::compute::kMaxSortRows) return Err("resource-limit: sort exceeds 32-bit indices");
  if (batches.empty() || total == 0) {
    return arrow::compute::concat_batches(schema, narrow.empty() ? batches : std::vector<arrow::BatchRef>{});
  }
  // Null-typed keys cannot change the order.
  std::vector<Key> kept;
  for (const Key& k : keys) {
    if (batches[0]->column(k.column)->type->id != arrow::TypeId::Null) kept.push_back(k);
  }
  const uint64_t threads = total < testing::min_parallel_rows()
                               ? 1
                               : std::clamp<uint64_t>(std::min(workers, kMaxThreads), 1,
                                                      std::max<uint64_t>(1, total / kMinRunRows));

  // Rows too few for a second run sort on the calling thread alone.
  Steps steps;
  if (threads > 1) {
    const uint64_t cap = std::min(workers, kMaxThreads);
    steps.helpers = rel::split_work::Helpers::ask(budget, cap, cap);
  }

  // Contiguous runs of about total / threads rows, cut across batches.
  std::vector<Run> runs(threads);
  {
    size_t b = 0;
    int64_t at = 0;
    for (uint64_t r = 0; r < threads; ++r) {
      const uint64_t want = (r + 1) * total / threads - r * total / threads;
      Run& run = runs[r];
      run.first = r * total / threads;
      while (run.rows < want) {
        while (at == batches[b]->num_rows) {
          ++b;
          at = 0;
        }
        const int64_t take = std::min<int64_t>(batches[b]->num_rows - at, int64_t(want - run.rows));
        run.pieces.push_back({b, at, take, run.rows});
        run.rows += uint64_t(take);
        at += take;
      }
    }
  }
  QX_RETURN_IF_ERROR(rank_text_keys(runs, batches, kept, steps));
  const uint64_t out_rows = std::min(total, limit.value_or(total));
  std::optional<Packed> packed;
  if (!kept.empty()) {
    QX_ASSIGN_OR_RETURN(packed, packed_order(runs, batches, kept, total, out_rows, steps));
  }
  if (!packed) {
    QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
      QX_RETURN_IF_ERROR(sort_run(runs[r], batches, kept));
      batch_refs(runs[r]);
      return Ok();
    }));
  }

  // The merged order goes into a pooled block, not zeroed: the merge writes
  // every position, and a block freed by an earlier sort of about this size
  // comes back with its pages already mapped.
  std::vector<uint64_t> single_refs;
  std::shared_ptr<arrow::Buffer> merged_refs;
  uint64_t* refs = nullptr;
  if (packed) {
    merged_refs = packed->refs;
    refs = reinterpret_cast<uint64_t*>(merged_refs->mutable_data());
  } else if (runs.size() == 1) {
    single_refs = std::move(runs[0].refs);
    refs = single_refs.data();
  } else {
    merged_refs = arrow::Buffer::allocate_for_overwrite(size_t(total) * sizeof(uint64_t));
    refs = reinterpret_cast<uint64_t*>(merged_refs->mutable_data());
    std::vector<std::vector<arrow::compute::SortColumn>> run_keys;
    std::vector<const uint32_t*> orders;
    std::vector<size_t> lengths;
    for (const Run& run : runs) {
      run_keys.push_back(run.keys);
      orders.push_back(run.order.data());
      lengths.push_back(run.order.size());
    }
    arrow::compute::RunMerge merge(std::move(run_keys), std::move(orders), std::move(lengths));
    QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
      merge.measure(r);
      return Ok();
    }));
    merge.plan();
    QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
      merge.prepare(r);
      return Ok();
    }));
    const auto cuts = merge.cuts(runs.size() * kPartsPerThread);
    std::vector<size_t> starts(cuts.size(), 0);
    for (size_t p = 0; p + 1 < cuts.size(); ++p) {
      size_t rows = 0;
      for (size_t r = 0; r < runs.size(); ++r) rows += cuts[p + 1][r] - cuts[p][r];
      starts[p + 1] = starts[p] + rows;
    }
    std::vector<const uint64_t*> payloads;
    for (const Run& run : runs) payloads.push_back(run.refs.data());
    QX_RETURN_IF_ERROR(steps.run(cuts.size() - 1, [&](size_t p) -> Status {
      if (starts[p] >= out_rows) return Ok();  // wholly past the limit
      merge.merge(cuts[p], cuts[p + 1], payloads, refs + starts[p]);
      return Ok();
    }));
    // The runs' key copies, orders and prefixes (tens of bytes a row) go
    // back on the threads, in parallel, not one after another on the
    // calling thread while the others wait for the gather.
    QX_RETURN_IF_ERROR(steps.run(runs.size(), [&](size_t r) -> Status {
      merge.release(r);
      runs[r] = Run{};
      return Ok();
    }));
  }
  runs.clear();

  // Every column is gathered in a few parts per thread.
  const size_t gather_parts = threads > 1 ? size_t(threads) * kPartsPerThread : 1;
  const size_t columns = schema->num_fields();
  std::vector<std::optional<arrow::compute::SortedGather>> gathers(columns);
  for (size_t c = 0; c < columns; ++c) {
    std::vector<arrow::ArrayRef> sources;
    for (const auto& b : batches) sources.push_back(b->column(c));
    const bool narrowing = c < narrow.size() && narrow[c];
    // A column that is a packed sort key is read from the sorted words.
    std::optional<arrow::compute::KeyUnpacker> unpacker;
    for (size_t k = 0; packed && k < kept.size() && !unpacker; ++k) {
      if (kept[k].column != c || packed->ranked[k]) continue;
      unpacker = arrow::compute::KeyUnpacker::make(*sources[0]->type, kept[k].options, packed->ranges[k],
                                                   packed->fields[k], packed->positions[k]);
    }
    QX_ASSIGN_OR_RETURN(
        auto g, unpacker ? arrow::compute::SortedGather::make_unpacking(
                               std::move(sources), refs, packed->words.data(), *unpacker, narrowing,
                               int64_t(out_rows), gather_parts)
                : narrowing ? arrow::compute::SortedGather::make_narrowing(
                                  std::move(sources), refs, int64_t(out_rows), gather_parts)
                            : arrow::compute::SortedGather::make(std::move(sources), refs,
                                                                 int64_t(out_rows), gather_parts));
    gathers[c].emplace(std::move(g));
  }
  std::vector<std::pair<size_t, size_t>> tasks;
  for (size_t c = 0; c < columns; ++c) {
    for (size_t p = 0; p < gathers[c]->parts(); ++p) tasks.emplace_back(c, p);
  }
  // Rows too few for a second run have no helpers to gather on: each column
  // is then one short copy. Every part writes rows of its own, so the output
  // is the same whichever thread fills it.
  QX_RETURN_IF_ERROR(steps.run(tasks.size(), [&](size_t t) -> Status {
    gathers[tasks[t].first]->measure(tasks[t].second);
    return Ok();
  }));
  for (auto& g : gathers) QX_RETURN_IF_ERROR(g->allocate());
  QX_RETURN_IF_ERROR(steps.run(tasks.size(), [&](size_t t) -> Status {
    gathers[tasks[t].first]->fill(tasks[t].second);
    return Ok();
  }));
  for (auto& g : gathers) {
    if (g->overflowed()) return Err("BIGINT overflow");
  }
  std::vector<arrow::ArrayRef> out;
  for (auto& g : gathers) {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef column, g->finish());
    out.push_back(std::move(column));
  }
  return arrow::RecordBatch::make_unchecked(schema, std::move(out), int64_t(out_rows));
}

}  // namespace quorlix::execute::parallel_sort
