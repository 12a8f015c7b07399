#include "rel/probe.h"

#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <string>

#include "arrow/compute/filter.h"
#include "arrow/compute/gather.h"
#include "arrow/compute/take.h"
#include "common/prefetch.h"
#include "common/saturating.h"
#include "rel.h"
#include "rel/context.h"
#include "rel/operators.h"
#include "execute/metrics.h"

namespace quorlix::rel::probe {

namespace {

using Clock = std::chrono::steady_clock;

using execute::seconds_since;

// The columns of one output batch, by position over the left input's
// columns then the right input's (a column the output leaves out stays
// null), and the reservations paying for them.
struct Columns {
  std::vector<arrow::ArrayRef> arrays;
  std::vector<memory::Reservation> reservations;
  // Memory sizes of the columns left out of an uncharged take.
  uint64_t skipped_bytes = 0;
};

// Every column of `batch` at `rows`, appended to `out.arrays`: charged
// through the join gather, or with the plain take (the caller then decides
// how to pay). With `kept` (one flag per column), a column not kept is not
// taken but costs what its take would: the gather's reservation, or its
// memory size in `skipped_bytes`; a failure its take would meet is met.
// take_column is one column of it (`kept`: that column's flag).
Status take_column(const arrow::ArrayData& column, const uint32_t* rows, uint64_t n, bool charged,
                   const memory::Budget& budget, Columns& out, bool kept) {
  if (!kept) {
    if (charged) {
      QX_ASSIGN_OR_RETURN(uint64_t bytes, join_filter::gather_bytes(column, rows, n));
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
      out.reservations.push_back(std::move(r));
    } else {
      QX_ASSIGN_OR_RETURN(uint64_t bytes, taken_bytes(column, rows, n));
      out.skipped_bytes += bytes;
    }
    out.arrays.emplace_back();
    return Ok();
  }
  if (charged) {
    QX_ASSIGN_OR_RETURN(join_filter::Gathered g, join_filter::gather(column, rows, n, budget));
    out.arrays.push_back(std::move(g.array));
    out.reservations.push_back(std::move(g.reservation));
  } else {
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken, arrow::compute::take_u32(column, rows, int64_t(n)));
    out.arrays.push_back(std::move(taken));
  }
  return Ok();
}

Status take_columns(const arrow::RecordBatch& batch, const uint32_t* rows, uint64_t n,
                    bool charged, const memory::Budget& budget, Columns& out,
                    const uint8_t* kept = nullptr) {
  for (size_t c = 0; c < batch.columns.size(); ++c) {
    const bool keep = kept == nullptr || kept[c] != 0;
    QX_RETURN_IF_ERROR(take_column(*batch.columns[c], rows, n, charged, budget, out, keep));
  }
  return Ok();
}


// True when the pairs' probe rows are 0, 1, ..., rows - 1: every row of the
// probe batch met exactly one build row (they are pushed in probe order).
bool every_row_once(const std::vector<uint32_t>& probe_rows, uint64_t rows) {
  if (probe_rows.size() != rows) return false;
  for (uint64_t k = 0; k < rows; ++k) {
    if (probe_rows[size_t(k)] != uint32_t(k)) return false;
  }
  return true;
}

// The probe batch's columns as the take of rows 0..rows-1 would give them,
// appended to `out`: a kept column that is exactly the size of its take (not
// a slice of larger buffers: operators above charge what a batch holds)
// passes through as it is, paid for as its take would be (the gather's
// reservation when `charged`, else its size in `skipped_bytes`); any other
// column is taken. True when some column passed through.
Result<bool> pass_probe_columns(const arrow::RecordBatch& probe, const uint32_t* identity, uint64_t rows,
                                bool charged, const memory::Budget& budget, Columns& out,
                                const uint8_t* kept_flags) {
  bool passed = false;
  for (size_t c = 0; c < probe.columns.size(); ++c) {
    const arrow::ArrayData& column = *probe.columns[c];
    const bool kept = kept_flags == nullptr || kept_flags[c] != 0;
    QX_ASSIGN_OR_RETURN(uint64_t taken, taken_bytes(column, identity, rows));
    if (!kept || taken != uint64_t(arrow::memory_size(column))) {
      QX_RETURN_IF_ERROR(take_column(column, identity, rows, charged, budget, out, kept));
      continue;
    }
    if (charged) {
      QX_ASSIGN_OR_RETURN(uint64_t bytes, join_filter::gather_bytes(column, identity, rows));
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
      out.reservations.push_back(std::move(r));
    } else {
      out.skipped_bytes += taken;
    }
    out.arrays.push_back(probe.columns[c]);
    passed = true;
  }
  return passed;
}

// What an uncharged take of these columns holds: the bytes of the columns
// taken, and what the others' takes would hold (a column that passed
// through, the probe's own array, counts in skipped_bytes).
uint64_t uncharged_bytes(const Columns& columns, const arrow::RecordBatch& probe) {
  uint64_t bytes = columns.skipped_bytes;
  for (size_t c = 0; c < columns.arrays.size(); ++c) {
    const bool through = c < probe.columns.size() && columns.arrays[c] && columns.arrays[c] == probe.columns[c];
    if (columns.arrays[c] && !through) bytes += arrow::memory_size(*columns.arrays[c]);
  }
  return bytes;
}

}  // namespace

namespace {

// Rows per task of a split widening.
constexpr uint64_t kWidenTaskRows = 65536;

// expr::normalize_input of an Int64 or Int32 column (offset 0, at least one
// row) to the wide integer form, with the widening loop split over
// `helpers`: the same reservation, the same buffers and the same array.
// With `bounds`, the bounds of the non-NULL values are taken on the way.
Result<expr::Value> widen_split(const arrow::ArrayRef& array, const memory::Budget& budget,
                                const split_work::Helpers& helpers,
                                std::optional<join_index::KeyBounds>* bounds = nullptr) {
  const uint64_t rows = uint64_t(array->length);
  const uint64_t validity_bytes = array->validity() != nullptr ? uint64_t(array->buffers[0]->size()) : 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(rows, uint64_t(16), &bytes) ||
      __builtin_add_overflow(bytes, validity_bytes, &bytes) || bytes > UINT64_MAX - 256) {
    return Err("integer conversion size overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes + 256));
  auto values = arrow::Buffer::allocate_for_overwrite(size_t(rows) * 16);
  auto* out = reinterpret_cast<types::int128*>(values->mutable_data());
  const bool wide = array->type->id == arrow::TypeId::Int64;
  const size_t tasks = size_t((rows + kWidenTaskRows - 1) / kWidenTaskRows);
  const uint8_t* valid = array->null_count > 0 ? array->validity() : nullptr;
  std::vector<join_index::KeyBounds> parts(bounds != nullptr ? tasks : 0);
  QX_RETURN_IF_ERROR(helpers.run(tasks, [&](size_t t) -> Status {
    const uint64_t begin = uint64_t(t) * kWidenTaskRows;
    const uint64_t end = std::min(rows, begin + kWidenTaskRows);
    const auto widen = [&]<class T>(const T* in) {
      for (uint64_t i = begin; i < end; ++i) out[i] = types::int128(in[i]);
      if (bounds == nullptr || begin >= end) return;
      join_index::KeyBounds& b = parts[t];
      if (valid != nullptr) {
        for (uint64_t i = begin; i < end; ++i) {
          if (arrow::get_bit(valid, int64_t(i))) b.add(types::int128(in[i]));
        }
        return;
      }
      // No NULLs: a branch-free pass for the order, then the extremes.
      T lo = in[begin], hi = in[begin];
      bool ascending = true;
      for (uint64_t i = begin + 1; i < end; ++i) {
        ascending &= in[i] >= in[i - 1];
        lo = std::min(lo, in[i]);
        hi = std::max(hi, in[i]);
      }
      b = join_index::KeyBounds{lo, hi, true, ascending, in[begin], in[end - 1]};
    };
    if (wide) {
      widen(array->values<int64_t>());
    } else {
      widen(array->values<int32_t>());
    }
    return Ok();
  }));
  if (bounds != nullptr) {
    join_index::KeyBounds b;
    for (const auto& part : parts) b.merge(part);
    *bounds = b;
  }
  // The validity is shared as is: the array starts at offset 0.
  arrow::BufferRef validity = array->null_count > 0 ? array->buffers[0] : nullptr;
  auto widened = arrow::make_array(arrow::decimal128(38, 0), array->length, {std::move(validity), values});
  return expr::Value::allocated(std::move(widened), std::move(r));
}

}  // namespace

Result<uint64_t> taken_bytes(const arrow::ArrayData& column, const uint32_t* rows, uint64_t n) {
  namespace compute = arrow::compute;
  Result<compute::LayoutInfo> layout = compute::layout_of(*column.type);
  if (!layout || !column.children.empty() || column.dictionary) {
    // Whatever the take does with such a column (its failure included).
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken, compute::take_u32(column, rows, int64_t(n)));
    return uint64_t(arrow::memory_size(*taken));
  }
  uint64_t bytes = arrow::kArrayOverheadBytes;
  if (layout->kind == compute::Layout::Null) return bytes;
  // A validity bitmap only when some taken row is NULL.
  if (column.null_count > 0) {
    for (uint64_t k = 0; k < n; ++k) {
      if (!column.is_valid(int64_t(rows[k]))) {
        bytes += arrow::round_up_64(size_t(arrow::bytes_for_bits(int64_t(n))));
        break;
      }
    }
  }
  // Buffers made with allocate_for_overwrite hold at least 64 bytes.
  const auto overwritten = [](uint64_t size) { return uint64_t(arrow::round_up_64(size == 0 ? 1 : size_t(size))); };
  switch (layout->kind) {
    case compute::Layout::Bit:
      return bytes + arrow::round_up_64(size_t(arrow::bytes_for_bits(int64_t(n))));
    case compute::Layout::Fixed:
      return bytes + overwritten(n * uint64_t(layout->width));
    case compute::Layout::Offsets32:
    case compute::Layout::Offsets64: {
      const bool wide = layout->kind == compute::Layout::Offsets64;
      uint64_t total = 0;
      for (uint64_t k = 0; k < n; ++k) {
        const int64_t row = int64_t(rows[k]);
        if (!column.is_valid(row)) continue;
        total += wide ? uint64_t(column.offsets64()[row + 1] - column.offsets64()[row])
                      : uint64_t(int64_t(column.offsets32()[row + 1]) - int64_t(column.offsets32()[row]));
      }
      if (!wide && total > uint64_t(compute::kMaxOffset32)) return Err(compute::offset_overflow_error(*column.type));
      return bytes + overwritten((n + 1) * (wide ? 8 : 4)) + overwritten(total);
    }
    case compute::Layout::Null:
      break;
  }
  return bytes;
}

Result<keys::Keys> encode_keys(const arrow::RecordBatch& batch, const KeyPairs& pairs, bool right,
                               const memory::Budget& budget, bool text_encoding,
                               const split_work::Helpers* helpers,
                               std::optional<join_index::KeyBounds>* bounds) {
  if (bounds != nullptr) {
    bounds->reset();
    // Only one key read as it is: its values are the widened column's.
    if (pairs.size() != 1 || !(right ? pairs.front().second : pairs.front().first).is<expr::kind::Column>()) {
      bounds = nullptr;
    }
  }
  const split_work::Helpers none;
  std::set<uint64_t> read;
  for (const auto& [l, r] : pairs) (right ? r : l).columns(read);
  expr::Input input;
  input.columns.resize(batch.num_columns());
  input.rows = uint64_t(batch.num_rows);
  for (uint64_t index : read) {
    if (index >= batch.num_columns()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type type, types::Type::from_field(*batch.schema->field(size_t(index))));
    const arrow::ArrayRef& column = batch.column(size_t(index));
    const arrow::TypeId id = column->type->id;
    if (((helpers != nullptr && helpers->count() > 0) || bounds != nullptr) && type.tag == types::Tag::Int &&
        (id == arrow::TypeId::Int64 || id == arrow::TypeId::Int32) && column->offset == 0 &&
        uint64_t(column->length) >= 2 * kWidenTaskRows) {
      QX_ASSIGN_OR_RETURN(input.columns[size_t(index)],
                          widen_split(column, budget, helpers != nullptr ? *helpers : none, bounds));
      continue;
    }
    QX_ASSIGN_OR_RETURN(expr::Value value, expr::normalize_input(column, type, budget));
    input.columns[size_t(index)] = std::move(value);
  }
  std::vector<expr::Value> values;
  values.reserve(pairs.size());
  for (const auto& [l, r] : pairs) {
    QX_ASSIGN_OR_RETURN(expr::Value value, (right ? r : l).eval(input, budget));
    values.push_back(std::move(value));
  }
  return keys::Keys::for_equality(values, uint64_t(batch.num_rows), budget, text_encoding);
}

std::optional<ordered_batches::Configuration> parallel_configuration(uint64_t workers,
                                                                     uint64_t batch_rows,
                                                                     const memory::Budget& budget,
                                                                     uint64_t probe_rows,
                                                                     bool share, bool staged,
                                                                     bool light, bool fans_out) {
  if (workers < 1) return std::nullopt;
  const uint64_t spare = workers - 1;
  // Below 4 spare workers the scan lanes need them more than the probe
  // does, unless the probe fans out.
  const bool fanned = fans_out && spare < kProbeMinSpare;
  if (spare < (fanned ? kFanOutMinSpare : kProbeMinSpare)) return std::nullopt;
  if (fanned) share = false;
  // One worker per 4 batches of estimated probe rows (per batch when a
  // stacked probe rides along), up to every spare one (half of them when
  // sharing), and at least 2.
  const uint64_t per_worker =
      sat_mul(staged ? 1 : kProbeBatchesPerWorker, std::max<uint64_t>(batch_rows, 1));
  const uint64_t most = std::min(share ? spare / 2 : spare, light ? kLightProbeWorkers : spare);
  const uint64_t requested = std::min(most, probe_rows / per_worker);
  if (requested < 2) return std::nullopt;
  memory::Workers grant = budget.workers(requested, spare);
  if (grant.count() < 2) return std::nullopt;
  return ordered_batches::Configuration::with_permits(budget, std::move(grant));
}

uint64_t probe_workers(const Node& node, const RunContext& context) {
  const uint64_t workers = context.options.workers;
  const auto kept = context.consumer_workers.find(&node);
  const uint64_t yield = kept == context.consumer_workers.end() ? 0 : kept->second;
  if (yield == 0 || workers < 1 || workers - 1 < yield || workers - 1 - yield < kProbeMinSpare) {
    return workers;
  }
  return workers - yield;
}

bool accepts_consumer_work(const Node& node, const RunContext& context) {
  const auto* join = node.as<op::HashJoin>();
  // With one worker the consumer does the same work itself, on the same
  // thread, so the join does not take it.
  return join != nullptr && context.options.optimise && context.options.workers >= 2 && !context.spill &&
         !chooses_reverse_existence_join(*join, context.options);
}

void ConsumerWork::fold_into(execute::Metrics& metrics) const {
  if (!exact) return;
  std::lock_guard lock(counters->mutex);
  metrics.filter_seconds += counters->seconds;
  metrics.exact_filter_batches += counters->batches;
  metrics.exact_filter_rows_in += counters->rows_in;
  metrics.exact_filter_rows_out += counters->rows_out;
}

Result<std::optional<ConsumerWork>> consumer_work(const Node& node, const RunContext& context) {
  const auto exact = context.exact_predicates.find(&node);
  const auto wrapping = context.scan_transforms.find(&node);
  const bool has_exact = exact != context.exact_predicates.end();
  if (!has_exact && wrapping == context.scan_transforms.end()) return std::nullopt;
  ConsumerWork work;
  work.counters = std::make_shared<parquet_scan::ExactFilterCounters>();
  work.exact = has_exact;
  std::optional<parquet_scan::Transform> transform;
  if (has_exact) {
    QX_ASSIGN_OR_RETURN(parquet_scan::Transform t,
                        parquet_scan::exact_filter(exact->second, *node.schema, context.budget,
                                                   context.options, false, work.counters));
    transform = std::move(t);
  }
  if (wrapping != context.scan_transforms.end()) {
    QX_ASSIGN_OR_RETURN(parquet_scan::Transform t,
                        wrapping->second(std::move(transform), has_exact ? &exact->second : nullptr,
                                         work.counters));
    transform = std::move(t);
  }
  work.transform = std::move(*transform);
  return work;
}

Output shaped_output(const parquet_scan::Transform& transform, Output next) {
  return [&transform, next = std::move(next)](arrow::BatchRef batch) -> Status {
    QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch shaped, transform(std::move(batch)));
    QX_ASSIGN_OR_RETURN(shaped, parquet_scan::unjoined(std::move(shaped)));
    if (shaped.batch->num_rows == 0 && !shaped.keep_empty) return Ok();
    return next(std::move(shaped.batch));
  };
}

const Node* stage_target(const Node& left, const RunContext& context,
                         std::vector<const Node*>& between) {
  between.clear();
  const Node* at = &left;
  for (;;) {
    if (accepts_consumer_work(*at, context)) break;
    if (const auto* r = at->as<op::Rename>()) {
      between.push_back(at);
      at = r->child.get();
    } else if (const auto* p = at->as<op::ColumnProject>()) {
      between.push_back(at);
      at = p->child.get();
    } else {
      return nullptr;
    }
  }
  if (context.probe_stages.contains(at) || context.scan_transforms.contains(at) ||
      context.exact_predicates.contains(at)) {
    return nullptr;
  }
  return at;
}

Result<arrow::BatchRef> reshape(arrow::BatchRef batch, const std::vector<const Node*>& between) {
  for (auto it = between.rbegin(); it != between.rend(); ++it) {
    const Node& n = **it;
    if (const auto* p = n.as<op::ColumnProject>()) {
      // A join that gathered only the columns this node keeps hands on
      // batches under this node's schema: picked already.
      if (batch->schema.get() == n.schema.get()) continue;
      QX_ASSIGN_OR_RETURN(batch, batch->project(p->columns));
    } else {
      QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(n.schema, batch->columns, batch->num_rows));
    }
  }
  return batch;
}

Output staged_output(const RunContext::ProbeStage& stage, Output next, Checkpoint checkpoint) {
  return [&stage, next = std::move(next), checkpoint = std::move(checkpoint)](arrow::BatchRef batch) {
    return stage(std::move(batch), next, checkpoint);
  };
}

Result<Statistics> Kernel::run(const arrow::RecordBatch& probe, const Output& output,
                               const Checkpoint& checkpoint) const {
  const auto start = Clock::now();
  Statistics stats;
  QX_RETURN_IF_ERROR(checkpoint());
  const uint64_t rows = uint64_t(probe.num_rows);
  QX_ASSIGN_OR_RETURN(keys::Keys probe_keys, encode_keys(probe, *keys, false, budget, optimise));

  const bool existence = kind == kSemiJoin || kind == kAntiJoin;
  const bool first_pair_only = existence && residual == nullptr;
  const uint64_t capacity = std::max<uint64_t>(batch_rows, 1);
  std::vector<uint32_t> probe_rows, build_rows;
  probe_rows.reserve(size_t(std::min<uint64_t>(capacity, 65536)));
  build_rows.reserve(probe_rows.capacity());
  std::vector<uint8_t> matched(size_t(rows), 0);

  const auto clear = [&] {
    probe_rows.clear();
    build_rows.clear();
  };

  // Which columns of each side the output keeps (every one without `emit`).
  const size_t left_width = size_t(probe.num_columns());
  std::vector<uint8_t> kept_flags;
  const uint8_t* left_kept = nullptr;
  const uint8_t* right_kept = nullptr;
  if (emit != nullptr) {
    kept_flags.assign(size_t(combined->num_fields()), 0);
    for (size_t c : *emit) kept_flags.at(c) = 1;
    left_kept = kept_flags.data();
    right_kept = kept_flags.data() + left_width;
  }

  // `arrays` hold the columns by position, those left out null.
  const auto emit_batch = [&](const std::vector<arrow::ArrayRef>& arrays, int64_t n) -> Status {
    arrow::BatchRef batch;
    if (emit == nullptr) {
      QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(output_schema, arrays, n));
    } else {
      std::vector<arrow::ArrayRef> picked;
      picked.reserve(emit->size());
      for (size_t c : *emit) picked.push_back(arrays.at(c));
      QX_ASSIGN_OR_RETURN(batch, arrow::RecordBatch::make(output_schema, std::move(picked), n));
    }
    stats.output_rows += uint64_t(n);
    return output(std::move(batch));
  };

  const auto flush = [&]() -> Status {
    QX_RETURN_IF_ERROR(checkpoint());
    const uint64_t n = probe_rows.size();
    if (n == 0) return Ok();
    if (first_pair_only) {
      for (uint32_t r : probe_rows) matched[r] = 1;
      clear();
      return Ok();
    }
    if (filter != nullptr) {
      uint64_t kept = 0;
      {
        QX_ASSIGN_OR_RETURN(join_filter::JoinFilter::Evaluated evaluated,
                            filter->eval(probe, *build, probe_rows.data(), build_rows.data(), n, budget));
        stats.residual_pairs += n;
        stats.residual_bytes += evaluated.gathered_bytes;
        const arrow::ArrayData& value = *evaluated.value.array;
        for (uint64_t k = 0; k < n; ++k) {
          if (!join_filter::passes(value, int64_t(k))) continue;
          matched[probe_rows[k]] = 1;
          probe_rows[kept] = probe_rows[k];
          build_rows[kept] = build_rows[k];
          ++kept;
        }
      }
      if (kept == 0 || existence) {
        clear();
        return Ok();
      }
      Columns columns;
      QX_RETURN_IF_ERROR(take_columns(probe, probe_rows.data(), kept, true, budget, columns, left_kept));
      QX_RETURN_IF_ERROR(take_columns(*build, build_rows.data(), kept, true, budget, columns, right_kept));
      clear();
      return emit_batch(columns.arrays, int64_t(kept));
    }

    // A residual evaluated here reads the pairs' full rows.
    const bool whole = residual != nullptr;
    Columns columns;
    // Every row of the probe batch met one build row, in order (a lookup of
    // a foreign key, the rows without one dropped below): the take of the
    // probe's columns would copy them whole.
    if (!whole && !existence && optimise && every_row_once(probe_rows, rows)) {
      QX_ASSIGN_OR_RETURN(bool passed,
                          pass_probe_columns(probe, probe_rows.data(), n, parallel, budget, columns, left_kept));
      if (passed) ++stats.passed_batches;
    } else {
      QX_RETURN_IF_ERROR(
          take_columns(probe, probe_rows.data(), n, parallel, budget, columns, whole ? nullptr : left_kept));
    }
    QX_RETURN_IF_ERROR(
        take_columns(*build, build_rows.data(), n, parallel, budget, columns, whole ? nullptr : right_kept));
    if (!parallel) {
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(uncharged_bytes(columns, probe)));
      columns.reservations.push_back(std::move(r));
    }
    if (!whole) {
      for (uint64_t k = 0; k < n; ++k) matched[probe_rows[k]] = 1;
      clear();
      if (existence) return Ok();
      return emit_batch(columns.arrays, int64_t(n));
    }
    QX_ASSIGN_OR_RETURN(arrow::BatchRef gathered,
                        arrow::RecordBatch::make(combined, columns.arrays, int64_t(n)));
    std::optional<expr::Value> value;
    if (residual != nullptr) {
      QX_ASSIGN_OR_RETURN(expr::Input input, rel::input(*gathered, budget, residual));
      QX_ASSIGN_OR_RETURN(expr::Value v, residual->eval(input, budget));
      value = std::move(v);
    }
    for (uint64_t k = 0; k < n; ++k) {
      if (!value || join_filter::passes(*value->array, int64_t(k))) matched[probe_rows[k]] = 1;
    }
    clear();
    if (existence) return Ok();
    if (!value) return emit_batch(gathered->columns, int64_t(n));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef kept, arrow::compute::filter_batch(*gathered, *value->array));
    return emit_batch(kept->columns, kept->num_rows);
  };

  // Every probe row meets the single build row once: the pairs would be
  // probe rows 0, 1, ... with build row 0, flushed once at the end.
  if (kind == kInnerJoin && keys->empty() && residual == nullptr && filter == nullptr && build &&
      build->num_rows == 1 && rows > 0 && rows <= capacity && optimise) {
    for (uint64_t i = 0; i < rows; i += kCheckpointRows) QX_RETURN_IF_ERROR(checkpoint());
    QX_RETURN_IF_ERROR(checkpoint());
    std::vector<uint32_t> identity(static_cast<size_t>(rows));
    std::iota(identity.begin(), identity.end(), uint32_t(0));
    Columns columns;
    QX_ASSIGN_OR_RETURN(bool passed,
                        pass_probe_columns(probe, identity.data(), rows, parallel, budget, columns, left_kept));
    std::fill(identity.begin(), identity.end(), uint32_t(0));
    QX_RETURN_IF_ERROR(take_columns(*build, identity.data(), rows, parallel, budget, columns, right_kept));
    if (!parallel) {
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(uncharged_bytes(columns, probe)));
      columns.reservations.push_back(std::move(r));
    }
    if (passed) ++stats.broadcast_batches;
    QX_RETURN_IF_ERROR(emit_batch(columns.arrays, int64_t(rows)));
    stats.seconds = seconds_since(start);
    return stats;
  }

  const join_index::Storage& storage = *index.storage;
  const join_index::RejectionMask* rejection = index.rejection;
  const int32_t* chains = index.chains;
  // Every candidate pair of probe row i whose key's head build row is
  // `head`, newest build row first.
  const bool single_rows = index.single_rows;
  const auto pairs = [&](uint64_t i, int32_t head) -> Status {
    if (single_rows) {
      probe_rows.push_back(uint32_t(i));
      build_rows.push_back(uint32_t(head));
      if (probe_rows.size() >= capacity) QX_RETURN_IF_ERROR(flush());
      return Ok();
    }
    for (int32_t b = head; b != join_index::kNoRow; b = chains[b]) {
      probe_rows.push_back(uint32_t(i));
      build_rows.push_back(uint32_t(b));
      if (probe_rows.size() >= capacity) QX_RETURN_IF_ERROR(flush());
      if (first_pair_only) break;
    }
    return Ok();
  };
  if (storage.is_dense() && rejection == nullptr && probe_keys.encoding() == keys::Encoding::InPlace) {
    // A dense index probed with in-place keys: the slot of a key is its
    // 128-bit value minus the minimum, read straight from the key column
    // (Storage::get's rule, without building each row's bytes).
    const join_index::Storage::DenseHeads dense = storage.dense_heads();
    const types::int128* values = probe_keys.numeric_column()->values<types::int128>();
    // The heads of a large key range miss the cache on almost every probe
    // row: the head of the row kPrefetchRows ahead is asked for early (the
    // value of a NULL key is some number, its prefetch merely wasted).
    constexpr uint64_t kPrefetchRows = 16;
    for (uint64_t i = 0; i < rows; ++i) {
      if (i + kPrefetchRows < rows) {
        const uint64_t ahead =
            uint64_t(types::uint128(values[i + kPrefetchRows]) - types::uint128(dense.minimum));
        if (ahead < dense.slots) ::quorlix::prefetch(dense.heads + ahead);
      }
      if (i % kCheckpointRows == 0) QX_RETURN_IF_ERROR(checkpoint());
      if (!probe_keys.valid(i)) continue;
      const std::optional<uint64_t> slot = join_index::offset_of(values[i], dense.minimum);
      if (!slot || *slot >= dense.slots) continue;
      const int32_t head = dense.heads[*slot];
      if (head == join_index::kNoRow) continue;
      QX_RETURN_IF_ERROR(pairs(i, head));
    }
  } else if (!storage.is_dense() && rejection == nullptr) {
    // A hashed index: the slots of a large map miss the cache on almost
    // every probe row, so each row's key is hashed kAheadRows rows early
    // and its first slot asked for then; the hash waits in a ring until
    // the row's own lookup (the same lookups as get(), in the same order).
    // With a rejection bitmask most keys never reach the map, so those
    // probes keep the plain walk.
    constexpr uint64_t kAheadRows = 16;
    uint64_t ahead[kAheadRows] = {};
    const auto hash_row = [&](uint64_t j) {
      if (!probe_keys.valid(j)) return;
      const uint64_t h = storage.hash_of(probe_keys.row(j));
      storage.prefetch(h);
      ahead[j % kAheadRows] = h;
    };
    for (uint64_t j = 0; j < std::min(rows, kAheadRows); ++j) hash_row(j);
    for (uint64_t i = 0; i < rows; ++i) {
      if (i % kCheckpointRows == 0) QX_RETURN_IF_ERROR(checkpoint());
      const bool valid = probe_keys.valid(i);
      const uint64_t h = ahead[i % kAheadRows];
      if (i + kAheadRows < rows) hash_row(i + kAheadRows);
      // Half way there the slot of row i + kAheadRows / 2 has had time to
      // arrive: the build key it points at is asked for next, which the
      // row's own search compares with its key (for a row with a NULL key
      // the ring still holds an earlier row's hash, a wasted request).
      if (i + kAheadRows / 2 < rows) storage.prefetch_key(ahead[(i + kAheadRows / 2) % kAheadRows]);
      if (!valid) continue;
      const std::optional<uint32_t> head = storage.get_hashed(probe_keys.row(i), h);
      if (!head) continue;
      QX_RETURN_IF_ERROR(pairs(i, int32_t(*head)));
    }
  } else {
    for (uint64_t i = 0; i < rows; ++i) {
      if (i % kCheckpointRows == 0) QX_RETURN_IF_ERROR(checkpoint());
      if (!probe_keys.valid(i)) continue;
      const std::string_view key = probe_keys.row(i);
      if (rejected(rejection, key, stats)) continue;
      const std::optional<uint32_t> head = storage.get(key);
      if (!head) continue;
      QX_RETURN_IF_ERROR(pairs(i, int32_t(*head)));
    }
  }
  QX_RETURN_IF_ERROR(flush());

  if (kind != kInnerJoin) {
    const uint8_t wanted = kind == kSemiJoin ? 1 : 0;
    std::vector<uint32_t> finals;
    for (uint64_t i = 0; i < rows; ++i) {
      if (matched[size_t(i)] == wanted) finals.push_back(uint32_t(i));
    }
    if (!finals.empty()) {
      QX_RETURN_IF_ERROR(checkpoint());
      const uint64_t n = finals.size();
      Columns columns;
      QX_RETURN_IF_ERROR(take_columns(probe, finals.data(), n, parallel, budget, columns, left_kept));
      if (kind == kLeftJoin) {
        for (size_t c = 0; c < right_schema->fields.size(); ++c) {
          if (parallel) {
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(n, join_filter::kGatherBytesPerRow, &bytes) ||
                __builtin_add_overflow(bytes, join_filter::kGatherBaseBytes, &bytes)) {
              return Err("join null gather size overflow");
            }
            QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
            columns.reservations.push_back(std::move(r));
          }
          if (right_kept != nullptr && right_kept[c] == 0) {
            columns.arrays.emplace_back();
          } else {
            columns.arrays.push_back(arrow::new_null_array(right_schema->fields[c]->type, int64_t(n)));
          }
        }
      }
      QX_RETURN_IF_ERROR(emit_batch(columns.arrays, int64_t(n)));
    }
  }
  stats.seconds = seconds_since(start);
  return stats;
}

}  // namespace quorlix::rel::probe
