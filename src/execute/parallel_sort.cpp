#include "execute/parallel_sort.h"
#include "execute/parallel_sort_ranks.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <system_error>
#include <thread>

#include "arrow/compute/concat.h"
#include "arrow/compute/sort_gather.h"
#include "platform/thread_name.h"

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
  std::vector<std::thread> threads;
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

bool is_text(const arrow::DataType& t) { return t.is_binary_like() || t.is_large_binary_like(); }

// Text keys with few distinct values become rank columns (parallel_sort_ranks):
// every run collects its distinct values, the ranks are merged once, and each
// run turns its local ids into ranks. A column where some run meets too many
// distinct values stays text.
Status rank_text_keys(std::vector<Run>& runs, const std::vector<arrow::BatchRef>& batches,
                      const std::vector<Key>& keys, uint64_t workers, const memory::Budget& budget) {
  for (size_t k = 0; k < keys.size(); ++k) {
    if (!is_text(*batches[0]->column(keys[k].column)->type)) continue;
    std::vector<std::optional<TextRun>> collected(runs.size());
    std::atomic<bool> given_up{false};
    QX_RETURN_IF_ERROR(run_tasks(runs.size(), workers, budget, [&](size_t r) -> Status {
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
    QX_RETURN_IF_ERROR(run_tasks(runs.size(), workers, budget, [&](size_t r) -> Status {
      runs[r].ranked.resize(keys.size());
      runs[r].ranked[k] = ranked_array(text[r]);
      return Ok();
    }));
  }
  return Ok();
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
  const uint64_t threads = std::clamp<uint64_t>(std::min(workers, kMaxThreads), 1,
                                                std::max<uint64_t>(1, total / kMinRunRows));

  // Contiguous runs of about total / threads rows, cut across batches.
  std::vector<Run> runs(threads);
  {
    size_t b = 0;
    int64_t at = 0;
    for (uint64_t r = 0; r < threads; ++r) {
      const uint64_t want = (r + 1) * total / threads - r * total / threads;
      Run& run = runs[r];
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
  QX_RETURN_IF_ERROR(rank_text_keys(runs, batches, kept, workers, budget));
  QX_RETURN_IF_ERROR(run_tasks(runs.size(), workers, budget, [&](size_t r) -> Status {
    QX_RETURN_IF_ERROR(sort_run(runs[r], batches, kept));
    batch_refs(runs[r]);
    return Ok();
  }));

  const uint64_t out_rows = std::min(total, limit.value_or(total));
  // The merged order goes into a pooled block, not zeroed: the merge writes
  // every position, and a block freed by an earlier sort of about this size
  // comes back with its pages already mapped.
  std::vector<uint64_t> single_refs;
  std::shared_ptr<arrow::Buffer> merged_refs;
  uint64_t* refs = nullptr;
  if (runs.size() == 1) {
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
    QX_RETURN_IF_ERROR(run_tasks(runs.size(), workers, budget, [&](size_t r) -> Status {
      merge.measure(r);
      return Ok();
    }));
    merge.plan();
    QX_RETURN_IF_ERROR(run_tasks(runs.size(), workers, budget, [&](size_t r) -> Status {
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
    QX_RETURN_IF_ERROR(run_tasks(cuts.size() - 1, workers, budget, [&](size_t p) -> Status {
      if (starts[p] >= out_rows) return Ok();  // wholly past the limit
      merge.merge(cuts[p], cuts[p + 1], payloads, refs + starts[p]);
      return Ok();
    }));
    // The runs' key copies, orders and prefixes (tens of bytes a row) go
    // back on the threads, in parallel, not one after another on the
    // calling thread while the others wait for the gather.
    QX_RETURN_IF_ERROR(run_tasks(runs.size(), workers, budget, [&](size_t r) -> Status {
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
    QX_ASSIGN_OR_RETURN(auto g, narrowing ? arrow::compute::SortedGather::make_narrowing(
                                                std::move(sources), refs, int64_t(out_rows),
                                                gather_parts)
                                          : arrow::compute::SortedGather::make(
                                                std::move(sources), refs, int64_t(out_rows),
                                                gather_parts));
    gathers[c].emplace(std::move(g));
  }
  std::vector<std::pair<size_t, size_t>> tasks;
  for (size_t c = 0; c < columns; ++c) {
    for (size_t p = 0; p < gathers[c]->parts(); ++p) tasks.emplace_back(c, p);
  }
  QX_RETURN_IF_ERROR(run_tasks(tasks.size(), workers, budget, [&](size_t t) -> Status {
    gathers[tasks[t].first]->measure(tasks[t].second);
    return Ok();
  }));
  for (auto& g : gathers) QX_RETURN_IF_ERROR(g->allocate());
  QX_RETURN_IF_ERROR(run_tasks(tasks.size(), workers, budget, [&](size_t t) -> Status {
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
