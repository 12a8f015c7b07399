#include "external_sort.h"

#include <chrono>
#include <deque>
#include <optional>
#include <span>

#include "arrow/compute/concat.h"
#include "arrow/compute/interleave.h"
#include "arrow/compute/row_format.h"
#include "arrow/compute/take.h"
#include "spill.h"
#include "execute/metrics.h"

namespace quorlix::external_sort {

Result<arrow::ArrayRef> sort_indices(const std::vector<SortColumn>& columns, uint64_t rows) {
  std::vector<SortColumn> keys;
  for (const auto& c : columns) {
    if (c.values->type->id != arrow::TypeId::Null) keys.push_back(c);
  }
  if (keys.empty()) {
    if (rows >= kMaxSortRows) return Err("resource-limit: sort exceeds 32-bit indices");
    arrow::BufferBuilder b(rows * 4);
    for (uint64_t i = 0; i < rows; ++i) b.append_value(uint32_t(i));
    return arrow::make_array(arrow::uint32(), int64_t(rows), {nullptr, b.finish()});
  }
  if (rows >= kMaxSortRows) return Err("resource-limit: sort exceeds 32-bit indices");
  return arrow::compute::lexsort_to_indices(keys);
}

}  // namespace quorlix::external_sort

// ---- the external merge sort ------------------------------------------------

namespace quorlix::external_sort {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPendingOverheadBytes = 256;
constexpr uint64_t kBaseBytesPerKey = 128;
constexpr uint64_t kBaseBytes = 4096;

using execute::seconds_since;

// 4 x memory + 64 x rows + 4096: the workspace of sorting, converting or
// gathering that many bytes and rows.
Result<uint64_t> workspace(uint64_t memory, uint64_t rows) {
  uint64_t a, b, total;
  if (__builtin_mul_overflow(memory, uint64_t{4}, &a) || __builtin_mul_overflow(rows, uint64_t{64}, &b) ||
      __builtin_add_overflow(a, b, &total) || __builtin_add_overflow(total, kBaseBytes, &total)) {
    return Err("external sort workspace overflow");
  }
  return total;
}

using Run = std::deque<spill::SpillFile>;

Result<arrow::BatchRef> concat(const arrow::SchemaRef& schema, const std::vector<arrow::BatchRef>& batches) {
  if (schema->num_fields() == 0) {
    int64_t rows = 0;
    for (const auto& b : batches) rows += b->num_rows;
    return arrow::RecordBatch::make(schema, {}, rows);
  }
  return arrow::compute::concat_batches(schema, batches);
}

}  // namespace

struct ExternalSort::State {
  std::vector<SortKey> keys;
  std::vector<arrow::BatchRef> pending;
  std::vector<memory::Reservation> pending_reservations;
  std::vector<Run> runs;
  arrow::SchemaRef schema;
  spill::SpillStore store;
  memory::Budget budget;
  spill::Cancellation cancellation;
  memory::Reservation base;
  uint64_t run_byte_budget = 1;
  uint64_t fan_in = 2;
  uint64_t output_rows = 1;
  uint64_t chunk_rows = 1;
  uint64_t pushed_bytes = 0;
  uint64_t chunk_byte_target = 1;
  uint64_t pending_bytes = 0;
  uint64_t pending_rows = 0;
  Statistics stats;

  State(spill::SpillStore s, memory::Budget b) : store(std::move(s)), budget(std::move(b)) {}

  Status flush();
  Status merge(std::vector<Run> runs, const BatchSink& sink);
};

namespace {

// One run being merged: its remaining files, the current batch with its key
// rows, and the next row.
struct Cursor {
  Run files;
  std::optional<spill::SpillBatch> batch;
  arrow::compute::Rows rows;
  memory::Reservation rows_reservation;
  size_t position = 0;

  bool has_row() const { return batch && position < size_t(batch->batch->num_rows); }

  Status load(const arrow::compute::RowConverter& converter, const std::vector<SortKey>& keys,
              const memory::Budget& budget) {
    batch.reset();
    rows = {};
    rows_reservation = memory::Reservation();
    position = 0;
    // Empty batches cannot occur in a run, but skipping them keeps the
    // merge's invariant (a current batch has a row) unconditional.
    while (!files.empty()) {
      QX_ASSIGN_OR_RETURN(spill::SpillBatch read, files.front().read_batch());
      const auto memory = spill::columns_memory(*read.batch);
      if (!memory) return Err("external sort workspace overflow");
      QX_ASSIGN_OR_RETURN(uint64_t need, workspace(*memory, uint64_t(read.batch->num_rows)));
      QX_ASSIGN_OR_RETURN(rows_reservation, budget.reserve(need));
      std::vector<arrow::ArrayRef> columns;
      for (const auto& k : keys) columns.push_back(read.batch->column(k.column));
      QX_ASSIGN_OR_RETURN(rows, converter.convert(columns));
      files.pop_front();  // the file goes once no one else holds it
      if (read.batch->num_rows > 0) {
        batch = std::move(read);
        return Ok();
      }
    }
    return Ok();
  }
};

// What a chunk adds to the collector once the chunks are concatenated: its
// memory, plus a validity bitmap for every column that has none (the
// concatenation keeps one for all rows as soon as any chunk holds a NULL).
// Never less than the concatenation's share, so the sum bounds the batch.
std::optional<uint64_t> collected_bytes(const arrow::RecordBatch& chunk) {
  auto m = spill::columns_memory(chunk);
  if (!m) return std::nullopt;
  const uint64_t bitmap = uint64_t(arrow::bytes_for_bits(chunk.num_rows));
  for (const auto& c : chunk.columns) {
    if ((c->buffers.empty() || !c->buffers[0]) && __builtin_add_overflow(*m, bitmap, &*m)) return std::nullopt;
  }
  return m;
}

// Merge output collector: chunks of one output batch, at most C rows and
// at most the chunk byte target (a single row over it goes alone).
struct BufferedOutput {
  std::vector<arrow::BatchRef> chunks;
  std::vector<memory::Reservation> reservations;
  arrow::SchemaRef schema;
  const memory::Budget* budget;
  const BatchSink* sink;
  uint64_t* largest;
  uint64_t rows = 0;
  uint64_t bytes = 0;

  Status flush() {
    if (rows == 0) return Ok();
    uint64_t b = 0;
    for (const auto& c : chunks) {
      const auto m = spill::columns_memory(*c);
      if (!m || __builtin_add_overflow(b, *m, &b)) return Err("merge buffer overflow");
    }
    QX_ASSIGN_OR_RETURN(uint64_t need, workspace(b, rows));
    QX_ASSIGN_OR_RETURN(memory::Reservation held, budget->reserve(need));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef joined, concat(schema, chunks));
    *largest = std::max(*largest, spill::columns_memory(*joined).value_or(UINT64_MAX));
    QX_RETURN_IF_ERROR((*sink)(std::move(joined)));
    chunks.clear();
    reservations.clear();
    rows = 0;
    bytes = 0;
    return Ok();
  }
};

}  // namespace

Status ExternalSort::State::flush() {
  if (pending.empty()) return Ok();
  QX_RETURN_IF_ERROR(cancellation.check());
  const uint64_t r = pending_rows;
  if (r >= kMaxSortRows) return Err("resource-limit: sort run exceeds 32-bit indices");
  QX_ASSIGN_OR_RETURN(uint64_t need, workspace(pending_bytes, r));
  QX_ASSIGN_OR_RETURN(memory::Reservation held, budget.reserve(need));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef all, concat(schema, pending));
  std::vector<SortColumn> columns;
  for (const auto& k : keys) columns.push_back({all->column(k.column), k.options});
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef permutation, sort_indices(columns, r));
  const uint32_t* order = permutation->buffers[1]->data_as<uint32_t>() + permutation->offset;
  Run run;
  for (uint64_t s = 0; s < r;) {
    QX_RETURN_IF_ERROR(cancellation.check());
    uint64_t c = std::min(r - s, chunk_rows);
    arrow::BatchRef chunk;
    while (true) {
      std::vector<arrow::ArrayRef> gathered;
      for (const auto& column : all->columns) {
        QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken,
                            arrow::compute::take_u32(*column, order + s, int64_t(c)));
        gathered.push_back(std::move(taken));
      }
      QX_ASSIGN_OR_RETURN(chunk, arrow::RecordBatch::make(schema, std::move(gathered), int64_t(c)));
      const auto m = spill::columns_memory(*chunk);
      if (c > 1 && (!m || *m > chunk_byte_target)) {
        c = c - c / 2;
        continue;
      }
      stats.largest_batch_bytes = std::max(stats.largest_batch_bytes, m.value_or(UINT64_MAX));
      break;
    }
    QX_ASSIGN_OR_RETURN(spill::SpillFile file, store.write_batch(*chunk));
    run.push_back(std::move(file));
    s += c;
  }
  runs.push_back(std::move(run));
  ++stats.runs_written;
  pending.clear();
  pending_reservations.clear();
  pending_bytes = 0;
  pending_rows = 0;
  return Ok();
}

Status ExternalSort::State::merge(std::vector<Run> merging, const BatchSink& sink) {
  QX_RETURN_IF_ERROR(cancellation.check());
  const uint64_t c_rows = chunk_rows;
  uint64_t need;
  if (__builtin_mul_overflow(c_rows, uint64_t{32}, &need) ||
      __builtin_add_overflow(need, 256 * fan_in + kBaseBytes, &need)) {
    return Err("external sort workspace overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation bookkeeping, budget.reserve(need));
  std::vector<arrow::compute::SortField> fields;
  for (const auto& k : keys) {
    fields.push_back({schema->field(k.column)->type, k.options.descending, k.options.nulls_first});
  }
  QX_ASSIGN_OR_RETURN(arrow::compute::RowConverter converter,
                      arrow::compute::RowConverter::make(std::move(fields)));
  std::vector<Cursor> cursors(merging.size());
  for (size_t i = 0; i < merging.size(); ++i) {
    cursors[i].files = std::move(merging[i]);
    QX_RETURN_IF_ERROR(cursors[i].load(converter, keys, budget));
  }
  merging.clear();
  BufferedOutput output{{}, {}, schema, &budget, &sink, &stats.largest_batch_bytes};
  const arrow::BatchRef empty = arrow::RecordBatch::empty(schema);
  std::vector<arrow::compute::RowPick> picks;
  picks.reserve(size_t(c_rows));
  while (true) {
    QX_RETURN_IF_ERROR(cancellation.check());
    size_t best = cursors.size();
    std::string_view best_row;
    for (size_t i = 0; i < cursors.size(); ++i) {
      if (!cursors[i].has_row()) continue;
      const std::string_view row = cursors[i].rows.row(cursors[i].position);
      if (best == cursors.size() || row < best_row) {
        best = i;
        best_row = row;
      }
    }
    if (best == cursors.size()) break;
    Cursor& chosen = cursors[best];
    picks.emplace_back(best, chosen.position);
    ++chosen.position;
    const bool used_up = !chosen.has_row();
    if (used_up || picks.size() == c_rows - output.rows) {
      std::vector<arrow::BatchRef> batches;
      uint64_t memory = 0;
      for (const auto& cursor : cursors) {
        const arrow::BatchRef& b = cursor.batch ? cursor.batch->batch : empty;
        const auto m = spill::columns_memory(*b);
        if (!m || __builtin_add_overflow(memory, *m, &memory)) return Err("merge output size overflow");
        batches.push_back(b);
      }
      QX_ASSIGN_OR_RETURN(uint64_t gather, workspace(memory, picks.size()));
      QX_ASSIGN_OR_RETURN(memory::Reservation gathering, budget.reserve(gather));
      // The picks go to the collector in chunks that fit the room it has
      // left: rows of very different widths can sort next to each other,
      // so a row count alone does not bound an output batch's bytes, and
      // every batch written here is read back whole by a later pass.
      std::span<const arrow::compute::RowPick> rest(picks);
      while (!rest.empty()) {
        size_t c = rest.size();
        arrow::BatchRef chunk;
        uint64_t bytes;
        while (true) {
          if (schema->num_fields() == 0) {
            QX_ASSIGN_OR_RETURN(chunk, arrow::RecordBatch::make(schema, {}, int64_t(c)));
          } else {
            QX_ASSIGN_OR_RETURN(chunk, arrow::compute::interleave_batches(batches, rest.first(c)));
            if (chunk->schema != schema) {
              QX_ASSIGN_OR_RETURN(chunk, arrow::RecordBatch::make(schema, chunk->columns, chunk->num_rows));
            }
          }
          const auto collected = collected_bytes(*chunk);
          if (!collected || *collected > UINT64_MAX - kPendingOverheadBytes) return Err("merge buffer overflow");
          bytes = *collected;
          const uint64_t room = chunk_byte_target > output.bytes ? chunk_byte_target - output.bytes : 0;
          if (bytes <= room) break;
          if (c > 1) {
            c = c - c / 2;
            continue;
          }
          if (output.rows == 0) break;  // one row over the target goes alone
          // One row does not fit beside what is collected: hand that on and
          // start again from an empty collector.
          QX_RETURN_IF_ERROR(output.flush());
          c = rest.size();
        }
        QX_ASSIGN_OR_RETURN(memory::Reservation kept, budget.reserve(bytes + kPendingOverheadBytes));
        output.rows += uint64_t(chunk->num_rows);
        output.bytes += bytes;
        output.chunks.push_back(std::move(chunk));
        output.reservations.push_back(std::move(kept));
        rest = rest.subspan(c);
        // Cut short (rows left over) means the collector is as full as the
        // target lets it be.
        if (output.rows >= c_rows || output.bytes >= chunk_byte_target || !rest.empty()) {
          QX_RETURN_IF_ERROR(output.flush());
        }
      }
      picks.clear();
      gathering = memory::Reservation();
      if (used_up) QX_RETURN_IF_ERROR(chosen.load(converter, keys, budget));
    }
  }
  return output.flush();
}

ExternalSort::ExternalSort(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExternalSort::ExternalSort(ExternalSort&&) noexcept = default;
ExternalSort& ExternalSort::operator=(ExternalSort&&) noexcept = default;
ExternalSort::~ExternalSort() = default;

uint64_t ExternalSort::chunk_rows() const { return state_->chunk_rows; }
uint64_t ExternalSort::run_byte_budget() const { return state_->run_byte_budget; }

Result<ExternalSort> ExternalSort::make(arrow::SchemaRef schema, std::vector<SortKey> keys,
                                        const spill::SpillStore& store, const memory::Budget& budget,
                                        spill::Cancellation cancellation, uint64_t max_run_bytes,
                                        uint64_t fan_in, uint64_t output_rows) {
  bool valid = max_run_bytes >= 1 && fan_in >= 2 && fan_in <= kMaxFanIn && output_rows >= 1 &&
               output_rows <= kMaxBatchRows && !keys.empty();
  for (const auto& k : keys) valid = valid && k.column < schema->num_fields();
  if (!valid) return Err("invalid external sort settings");
  QX_ASSIGN_OR_RETURN(memory::Reservation base,
                      budget.reserve(kBaseBytesPerKey * keys.size() + kBaseBytes));
  auto state = std::make_unique<State>(store, budget);
  state->keys = std::move(keys);
  state->schema = std::move(schema);
  state->cancellation = std::move(cancellation);
  state->base = std::move(base);
  const uint64_t limit = budget.limit();
  state->run_byte_budget = std::min(std::max<uint64_t>(limit / 16, 1), max_run_bytes);
  state->fan_in = fan_in;
  state->output_rows = output_rows;
  state->chunk_rows = output_rows;
  state->chunk_byte_target = std::max<uint64_t>(limit / (32 * fan_in + 64), 1);
  return ExternalSort(std::move(state));
}

Status ExternalSort::push(arrow::BatchRef batch) {
  State& s = *state_;
  const auto started = Clock::now();
  struct Timer {
    State& s;
    Clock::time_point t;
    ~Timer() { s.stats.seconds += seconds_since(t); }
  } timer{s, started};
  QX_RETURN_IF_ERROR(s.cancellation.check());
  if (batch->schema != s.schema && !(*batch->schema == *s.schema)) {
    return Err("external sort schema mismatch");
  }
  const uint64_t n = uint64_t(batch->num_rows);
  if (n == 0) return Ok();
  const auto memory = spill::columns_memory(*batch);
  if (!memory || *memory > UINT64_MAX - kPendingOverheadBytes) return Err("sort size overflow");
  const uint64_t m = *memory + kPendingOverheadBytes;
  // Chunk rows follow the average width of every row pushed so far, not the
  // widest batch: a few wide rows must not cut every later chunk to a few
  // rows (each spill file has a fixed cost in memory and on disk). Rows
  // wider than the average are kept to the byte target where chunks are cut.
  s.pushed_bytes = m > UINT64_MAX - s.pushed_bytes ? UINT64_MAX : s.pushed_bytes + m;
  const uint64_t pushed_rows = s.stats.rows + n;
  const uint64_t width = s.pushed_bytes / pushed_rows + (s.pushed_bytes % pushed_rows != 0);
  s.chunk_rows = std::min(s.output_rows, std::max<uint64_t>(s.chunk_byte_target / width, 1));
  const uint64_t would = m > UINT64_MAX - s.pending_bytes ? UINT64_MAX : s.pending_bytes + m;
  if (!s.pending.empty() && would > s.run_byte_budget) QX_RETURN_IF_ERROR(s.flush());
  QX_ASSIGN_OR_RETURN(memory::Reservation held, s.budget.reserve(m));
  if (__builtin_add_overflow(s.pending_bytes, m, &s.pending_bytes)) return Err("sort size overflow");
  s.pending_rows += n;
  s.stats.rows += n;
  s.pending.push_back(std::move(batch));
  s.pending_reservations.push_back(std::move(held));
  if (s.pending_bytes >= s.run_byte_budget) QX_RETURN_IF_ERROR(s.flush());
  return Ok();
}

Result<Statistics> ExternalSort::finish(ExternalSort sort, const BatchSink& sink) {
  Statistics statistics;
  QX_RETURN_IF_ERROR(finish(std::move(sort), sink, statistics));
  return statistics;
}

Status ExternalSort::finish(ExternalSort sort, const BatchSink& sink, Statistics& statistics) {
  State& s = *sort.state_;
  // What the sort did reaches the caller however finish ends: a sink that
  // stops the sort early (a LIMIT above it) still gets its counters.
  struct Report {
    State& s;
    Statistics& out;
    Clock::time_point started;
    ~Report() {
      s.stats.seconds += seconds_since(started);
      out = s.stats;
    }
  } report{s, statistics, Clock::now()};
  QX_RETURN_IF_ERROR(s.flush());
  while (s.runs.size() > s.fan_in) {
    std::vector<Run> old = std::move(s.runs);
    s.runs.clear();
    for (size_t g = 0; g < old.size(); g += s.fan_in) {
      std::vector<Run> group;
      for (size_t i = g; i < std::min(old.size(), g + s.fan_in); ++i) group.push_back(std::move(old[i]));
      Run merged;
      QX_RETURN_IF_ERROR(s.merge(std::move(group), [&](arrow::BatchRef batch) -> Status {
        QX_ASSIGN_OR_RETURN(spill::SpillFile file, s.store.write_batch(*batch));
        merged.push_back(std::move(file));
        return Ok();
      }));
      s.runs.push_back(std::move(merged));
    }
    ++s.stats.merge_passes;
  }
  if (!s.runs.empty()) {
    // Counted before it runs: a sink may end the last pass early.
    ++s.stats.merge_passes;
    QX_RETURN_IF_ERROR(s.merge(std::move(s.runs), sink));
    s.runs.clear();
  }
  return Ok();
}

}  // namespace quorlix::external_sort
