/*
 * Joins two inputs too large for memory by hashing their keys into spill files and joining
 * matching partitions one after another. A Side writes evaluated keys ahead of the payload
 * columns; finishing it yields the partitions. Join::partition() indexes one build partition as a
 * Build and streams the probe batches past it, or, when the build runs out of budget, splits both
 * partitions deeper or joins block by block. Candidate pairs that pass the residual set one match
 * flag per probe row, and those flags decide which rows are emitted once a probe batch has met the
 * whole build partition.
 */
#include "external_join.h"

#include <random>
#include <set>

#include "arrow/compute/concat.h"
#include "join_filter.h"
#include "types.h"

namespace quorlix::external_join {

using spill_partition::Partition;

namespace {

// Fixed and per-row charges for the budget. They are reserved ahead of the containers they stand
// for, so that exhaustion shows up as an error Status, which partition() can react to, and not as
// a failed allocation.
constexpr uint64_t kHeldOverheadBytes = 256;
constexpr uint64_t kIndexBytesPerRow = 128;
constexpr uint64_t kIndexBaseBytes = 4096;
constexpr uint64_t kConcatBaseBytes = 4096;
constexpr uint64_t kMatchedBaseBytes = 256;
constexpr uint64_t kCandidateBytesPerPair = 32;
constexpr uint64_t kCandidateBaseBytes = 1024;
constexpr uint64_t kUnmatchedBytesPerRow = 32;
constexpr uint64_t kUnmatchedBaseBytes = 4096;
// Output pair width estimate: 32 per side, 17 per payload column, a text
// column its longest value + 8.
constexpr uint64_t kSideWidth = 32;
constexpr uint64_t kColumnWidth = 17;
constexpr uint64_t kTextExtraWidth = 8;

// Clamps to 0 when more is used than the limit allows; the unsigned subtraction would otherwise
// wrap to a huge amount of free memory.
uint64_t free_bytes(const memory::Budget& budget) {
  const uint64_t limit = budget.limit(), used = budget.used();
  return used > limit ? 0 : limit - used;
}

// Success passes through untouched. On failure the suffix goes behind the original message, so the
// message still begins with its own text.
Status with_suffix(Status status, std::string_view suffix) {
  if (status) return status;
  return Err(std::move(status).error() + std::string(suffix));
}

// Longest value of a Utf8 column, in bytes (NULL rows skipped).
uint64_t max_text_length(const arrow::ArrayData& column) {
  // An empty column returns before its offsets are touched.
  if (column.length == 0) return 0;
  const int32_t* o = column.offsets32();
  uint64_t longest = 0;
  for (int64_t i = 0; i < column.length; ++i) {
    if (column.is_null(i)) continue;
    longest = std::max<uint64_t>(longest, uint64_t(int64_t(o[i + 1]) - int64_t(o[i])));
  }
  return longest;
}

// The estimated width of one side's share of an output pair.
Result<uint64_t> side_width(const arrow::RecordBatch& payload) {
  // Example: an integer column and a text column whose longest value is 10 bytes give 32 + 17 +
  // (10 + 8) = 67. Using the longest value and not the average keeps the estimate on the high side
  // for text.
  uint64_t w = kSideWidth;
  for (const auto& column : payload.columns) {
    uint64_t add = kColumnWidth;
    if (column->id() == arrow::TypeId::Utf8) {
      const uint64_t longest = max_text_length(*column);
      // Saturates on overflow; the checked addition below then fails, because w is already at
      // least 32.
      add = longest > UINT64_MAX - kTextExtraWidth ? UINT64_MAX : longest + kTextExtraWidth;
    }
    if (__builtin_add_overflow(w, add, &w)) return Err("join row width overflow");
  }
  return w;
}

// Every payload column gathered at `rows`, each charged to the budget.
Status gather_columns(const arrow::RecordBatch& payload, const uint32_t* rows, uint64_t count,
                      const memory::Budget& budget, std::vector<arrow::ArrayRef>& columns,
                      std::vector<memory::Reservation>& held) {
  // Appends to both lists, so a caller can gather the probe side and then the build side into one
  // row layout. `held` has to live as long as `columns` is in use, since it carries the charge for
  // those arrays.
  for (const auto& column : payload.columns) {
    QX_ASSIGN_OR_RETURN(join_filter::Gathered g, join_filter::gather(*column, rows, count, budget));
    columns.push_back(std::move(g.array));
    held.push_back(std::move(g.reservation));
  }
  return Ok();
}

}  // namespace

// ---- held batches ------------------------------------------------------------

Result<HeldBatch> HeldBatch::read(const spill::SpillFile& file, const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(spill::SpillBatch read, file.read_batch());
  const std::optional<uint64_t> s = spill::columns_memory(*read.batch);
  if (!s || *s > UINT64_MAX - kHeldOverheadBytes) return Err("join replay retention overflow");
  // The retention is reserved while the read reservation is still in force, so a batch briefly
  // needs both charges. Releasing the first one early would leave the columns in memory unpaid.
  QX_ASSIGN_OR_RETURN(memory::Reservation retention, budget.reserve(*s + kHeldOverheadBytes));
  HeldBatch held{std::move(read.batch), std::move(retention)};
  // The read reservation ends with `read`; the retention pays from here on.
  return held;
}

// ---- sides -------------------------------------------------------------------

Result<Side> Side::make(arrow::SchemaRef payload_schema, std::vector<expr::Expr> keys,
                        const spill::SpillStore& store, const memory::Budget& budget,
                        const execute::Options& options) {
  // Key columns come first and payload columns after them. encode() and Join::payload() find their
  // columns purely by this position, so the order here must match theirs.
  std::vector<arrow::FieldRef> fields;
  fields.reserve(keys.size() + payload_schema->num_fields());
  for (size_t i = 0; i < keys.size(); ++i) {
    fields.push_back(arrow::field(std::string(kKeyColumnPrefix) + std::to_string(i),
                                  keys[i].type.internal_arrow_type(), true));
  }
  for (const auto& f : payload_schema->fields) fields.push_back(f);
  QX_ASSIGN_OR_RETURN(spill_partition::PartitionWriter writer,
                      spill_partition::PartitionWriter::make(store, budget, options, keys.size(), 0));
  // `keys` and `payload_schema` are moved only now because the field list and the writer's key
  // count were read from them above. The side keeps plain pointers to the budget and options, so
  // both must outlive it.
  Side side(std::move(writer));
  side.keys_ = std::move(keys);
  side.payload_schema_ = std::move(payload_schema);
  side.spill_schema_ = arrow::schema(std::move(fields));
  side.budget_ = &budget;
  side.options_ = &options;
  return side;
}

// Turns one input batch into a spill batch of evaluated keys plus payload and hands it to the
// partition writer. Rows with NULL keys are written too, since an outer, anti or mark join still
// has to emit them.
Status Side::push(const arrow::RecordBatch& batch) {
  QX_RETURN_IF_ERROR(options_->check_cancel());
  std::vector<const expr::Expr*> expressions;
  for (const auto& k : keys_) expressions.push_back(&k);
  QX_ASSIGN_OR_RETURN(std::vector<expr::Value> values, evaluate(expressions, batch, *budget_));
  // Tracked for a single key only; with several keys the flag stays false. A column of the Null
  // type counts as NULL in every row, whatever its null_count says.
  if (keys_.size() == 1 && batch.num_rows > 0) {
    const arrow::ArrayData& key = *values[0].array;
    if (key.id() == arrow::TypeId::Null || key.null_count > 0) null_key_seen_ = true;
  }
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(spill_schema_->num_fields());
  for (const auto& v : values) columns.push_back(v.array);
  // Columns of the batch beyond the payload schema are left out of the spill.
  const size_t payload = std::min(payload_schema_->num_fields(), batch.num_columns());
  for (size_t i = 0; i < payload; ++i) columns.push_back(batch.column(i));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef spilled, make_batch(spill_schema_, std::move(columns), batch.num_rows));
  const std::optional<uint64_t> m = spill::columns_memory(*spilled);
  if (!m) return Err("join input memory overflow");
  // Held until the function returns, so the spilled batch stays paid for while the writer works on
  // it.
  QX_ASSIGN_OR_RETURN(memory::Reservation paid, budget_->reserve(*m));
  uint64_t rows = 0;
  if (__builtin_add_overflow(rows_, uint64_t(batch.num_rows), &rows)) return Err("join input rows overflow");
  rows_ = rows;
  // Drops the evaluated values before the writer runs; the key arrays live on through the
  // references in `spilled`.
  values.clear();
  return writer_.push(*spilled);
}

// Consumes the side: writer and schemas are moved out, while the key count, row count and NULL
// flag are carried over for the join phase.
Result<Partitioned> Side::finish(Side side) {
  Partitioned out;
  QX_ASSIGN_OR_RETURN(out.partitions, spill_partition::PartitionWriter::finish(std::move(side.writer_)));
  out.payload_schema = std::move(side.payload_schema_);
  out.spill_schema = std::move(side.spill_schema_);
  out.key_count = side.keys_.size();
  out.rows = side.rows_;
  out.null_key_seen = side.null_key_seen_;
  return out;
}

// ---- shared steps --------------------------------------------------------------

Result<std::vector<expr::Value>> evaluate(const std::vector<const expr::Expr*>& expressions,
                                          const arrow::RecordBatch& batch,
                                          const memory::Budget& budget) {
  // The columns read by all the expressions are merged into one set, so the input is prepared once
  // and shared by every evaluation. The results keep the order of `expressions`.
  std::set<uint64_t> read;
  for (const expr::Expr* e : expressions) e->columns(read);
  QX_ASSIGN_OR_RETURN(expr::Input input, expr::batch_input(batch, read, budget));
  std::vector<expr::Value> out;
  out.reserve(expressions.size());
  for (const expr::Expr* e : expressions) {
    QX_ASSIGN_OR_RETURN(expr::Value v, e->eval(input, budget));
    out.push_back(std::move(v));
  }
  return out;
}

Result<arrow::BatchRef> make_batch(const arrow::SchemaRef& schema, std::vector<arrow::ArrayRef> columns,
                                   int64_t rows) {
  return arrow::RecordBatch::make(schema, std::move(columns), rows);
}

// Encodes the first k columns of a spilled batch into one byte string per row. Build and probe
// keys are compared as raw bytes, so Build::make() and Join::probe() must ask for the same
// encoding flags or equal keys would no longer meet.
Result<keys::Keys> encode(const HeldBatch& held, size_t k, const memory::Budget& budget,
                          bool text_encoding, bool equality) {
  const arrow::RecordBatch& batch = *held.batch;
  if (batch.num_columns() < k) return Err("internal: join spill batch without its key columns");
  std::vector<expr::Value> values;
  values.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(batch.column(i), budget));
    values.push_back(std::move(v));
  }
  if (equality) return keys::Keys::for_equality(values, uint64_t(batch.num_rows), budget, text_encoding);
  return keys::Keys::with_text_encoding(values, uint64_t(batch.num_rows), budget, text_encoding);
}

// ---- build index ---------------------------------------------------------------

size_t KeyHash::operator()(std::string_view bytes) const {
  // The partition hash fixes a few low bits within one partition; the seed
  // and a multiply spread what is left over the buckets.
  return size_t((spill_partition::hash_key(bytes) ^ seed) * 0x9E3779B97F4A7C15ULL);
}

// Returns the first row of the key's chain, or kEnd if there is none. An empty index answers
// without hashing the key.
uint32_t Build::head(std::string_view key) const {
  if (index_.empty()) return kEnd;
  const auto it = index_.find(key);
  return it == index_.end() ? kEnd : it->second;
}

// Builds a hash index with chained duplicates: the map holds the last row seen for a key and next_
// links each row to the previous one with that key. It takes over the held batch, so the rows and
// their charge live as long as the index.
Result<Build> Build::make(HeldBatch held, size_t k, const memory::Budget& budget,
                          const execute::Options& options) {
  const uint64_t r = uint64_t(held.batch->num_rows);
  // Row numbers are stored as uint32_t here and in the candidate lists.
  if (r >= (uint64_t{1} << 32)) return Err("resource-limit: join build indices");
  Build out;
  {
    // The block frees the encoded keys at its end; the map keeps its own string copies.
    QX_ASSIGN_OR_RETURN(keys::Keys keys, encode(held, k, budget, options.optimise));
    uint64_t b = 0;
    for (uint64_t i = 0; i < r; ++i) {
      if (__builtin_add_overflow(b, uint64_t(keys.row(i).size()), &b)) return Err("join key bytes overflow");
    }
    uint64_t n = 0;
    // Checking b against 2^63 first keeps 2 * b from wrapping. Example: 1000 rows with 8-byte keys
    // reserve 128000 + 16000 + 4096 = 148096 bytes.
    if (b >= (uint64_t{1} << 63) || __builtin_mul_overflow(r, kIndexBytesPerRow, &n) ||
        __builtin_add_overflow(n, 2 * b, &n) || n > UINT64_MAX - kIndexBaseBytes) {
      return Err("join index allocation overflow");
    }
    QX_ASSIGN_OR_RETURN(out.reservation_, budget.reserve(n + kIndexBaseBytes));
    std::random_device seed_source;
    // Created after the reservation, since asking for r buckets allocates at once. Two draws fill
    // the upper and lower half of the 64-bit seed.
    out.index_ = std::unordered_map<std::string, uint32_t, KeyHash, KeyEqual>(
        size_t(r), KeyHash{(uint64_t(seed_source()) << 32) ^ seed_source()});
    out.next_.assign(size_t(r), kEnd);
    for (uint64_t i = 0; i < r; ++i) {
      if (i % kCheckRows == 0) QX_RETURN_IF_ERROR(options.check_cancel());
      // A row without a valid key stays out of the index and so can match nothing.
      if (!keys.valid(i)) continue;
      auto [it, inserted] = out.index_.try_emplace(std::string(keys.row(i)), uint32_t(i));
      // Example: if rows 0, 2 and 5 share a key, the map ends at 5, next_[5] is 2, next_[2] is 0
      // and next_[0] stays kEnd. A lookup therefore visits them as 5, 2, 0.
      if (!inserted) {
        out.next_[i] = it->second;
        it->second = uint32_t(i);
      }
    }
  }
  out.rows_ = r;
  out.held_ = std::move(held);
  return out;
}

// ---- joining -------------------------------------------------------------------

namespace {

// A probe batch taken off the front of its partition, with its match flags
// (one byte per row), which are charged to the budget while they live.
struct ProbeBatch {
  HeldBatch held;
  memory::Reservation flags_reserved;
  std::vector<uint8_t> matched;
};

// Takes ownership of the front file's rows: the file is read first and then dropped from the
// queue, so a partition is used up as it is probed. The flags start at 0, meaning no match yet.
Result<ProbeBatch> next_probe_batch(Partition& part, const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(HeldBatch held, HeldBatch::read(part.files.front(), budget));
  part.files.pop_front();
  const uint64_t r = uint64_t(held.batch->num_rows);
  if (r > UINT64_MAX - kMatchedBaseBytes) return Err("join matches overflow");
  QX_ASSIGN_OR_RETURN(memory::Reservation flags_reserved, budget.reserve(r + kMatchedBaseBytes));
  return ProbeBatch{std::move(held), std::move(flags_reserved), std::vector<uint8_t>(size_t(r), 0)};
}

}  // namespace

// Cuts off the k leading key columns. The result refers to the held batch's arrays and reserves
// nothing itself, so the held batch must stay alive while it is used.
Result<arrow::BatchRef> Join::payload(size_t k, const HeldBatch& held, const arrow::SchemaRef& payload_schema) {
  const auto& columns = held.batch->columns;
  if (columns.size() < k) return Err("internal: join spill batch without its key columns");
  return make_batch(payload_schema, std::vector<arrow::ArrayRef>(columns.begin() + ptrdiff_t(k), columns.end()),
                    held.batch->num_rows);
}

// Loads a whole build partition, joins its batches into one and indexes it. Any reservation that
// fails on the way comes back as an error, and partition() decides whether to try another
// strategy.
Result<Build> Join::build_phase(const Partition& build) {
  memory::Reservation headroom;
  // Sets aside half of the free budget until this function returns, so that a build which succeeds
  // leaves room for probing. With 100 MB free, the build has to fit into the other 50 MB or it
  // counts as too large.
  QX_ASSIGN_OR_RETURN(headroom, budget->reserve(free_bytes(*budget) / 2));
  std::vector<HeldBatch> held;
  held.reserve(build.files.size());
  // Sums the size of the concatenated copy, which exists next to the separate batches for a while
  // and therefore needs its own charge.
  uint64_t c = kConcatBaseBytes;
  for (const spill::SpillFile& file : build.files) {
    QX_RETURN_IF_ERROR(options->check_cancel());
    QX_ASSIGN_OR_RETURN(HeldBatch h, HeldBatch::read(file, *budget));
    const std::optional<uint64_t> m = spill::columns_memory(*h.batch);
    if (!m || __builtin_add_overflow(c, *m, &c)) return Err("join concat overflow");
    held.push_back(std::move(h));
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation concat_reserved, budget->reserve(c));
  arrow::BatchRef joined;
  // Without columns there is nothing to concatenate, so the row count has to come from the
  // partition.
  if (build_spill_schema->num_fields() == 0) {
    QX_ASSIGN_OR_RETURN(joined, make_batch(build_spill_schema, {}, int64_t(build.rows)));
  } else if (held.empty()) {
    joined = arrow::RecordBatch::empty(build_spill_schema);
  } else {
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(build_spill_schema->num_fields());
    for (size_t i = 0; i < build_spill_schema->num_fields(); ++i) {
      std::vector<arrow::ArrayRef> parts;
      parts.reserve(held.size());
      for (const HeldBatch& h : held) parts.push_back(h.batch->column(i));
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef column, arrow::compute::concat(parts));
      columns.push_back(std::move(column));
    }
    QX_ASSIGN_OR_RETURN(joined, make_batch(build_spill_schema, std::move(columns), int64_t(build.rows)));
  }
  // Releases the separate batches and their charges before the index asks for memory.
  held.clear();
  return Build::make(HeldBatch{std::move(joined), std::move(concat_reserved)}, key_count, *budget, *options);
}

// Joins one pair of partitions, choosing the in-memory index, a deeper split or a block join
// depending on whether the build fits.
Status Join::partition(Partition probe_part, Partition build_part, uint32_t depth) {
  QX_RETURN_IF_ERROR(options->check_cancel());
  ++metrics.external_join_partitions;
  // Output is driven by probe rows alone, so without any the build side need not be read.
  if (probe_part.rows == 0) return Ok();
  Result<Build> built = build_phase(build_part);
  if (!built) {
    const std::string failure = std::move(built).error();
    // Only running out of memory leads to a fallback; other errors end the join. Falling back is
    // possible here because no probe file has been consumed and no row of this partition has
    // reached the sink.
    if (!memory::is_memory_exhaustion(failure)) return Err(failure);
    // Splitting helps only if the build rows have differing hashes; rows sharing one hash would
    // all land in the same child again. In that case, or at the depth limit, the block join takes
    // over.
    if (depth < kMaxDepth && build_part.other_hashes_seen) {
      return split(std::move(probe_part), std::move(build_part), depth);
    }
    return block_join(std::move(probe_part), build_part);
  }
  const Build& index = *built;
  while (!probe_part.files.empty()) {
    QX_ASSIGN_OR_RETURN(ProbeBatch next, next_probe_batch(probe_part, *budget));
    // From here on rows may already have been emitted, so a failure is passed up and not retried
    // with another strategy, which would emit them twice.
    QX_RETURN_IF_ERROR(with_suffix(probe(next.held, index, next.matched), "; external join probe"));
    QX_RETURN_IF_ERROR(
        with_suffix(finish_probe(next.held, next.matched), "; external join unmatched/mark output"));
  }
  return Ok();
}

// Repartitions both sides one level deeper and joins the children pairwise. Both writers must use
// the same depth, so that equal keys end up under the same index i.
Status Join::split(Partition probe_part, Partition build_part, uint32_t depth) {
  const auto repartition = [&](Partition& part) -> Result<std::array<Partition, spill_partition::kPartitions>> {
    QX_ASSIGN_OR_RETURN(auto writer,
                        spill_partition::PartitionWriter::make(*store, *budget, *options, key_count, depth + 1));
    while (!part.files.empty()) {
      QX_ASSIGN_OR_RETURN(spill::SpillBatch read, part.files.front().read_batch());
      // Each file leaves the queue as soon as it is read, before its rows are written out again.
      part.files.pop_front();
      QX_RETURN_IF_ERROR(writer.push(*read.batch));
    }
    return spill_partition::PartitionWriter::finish(std::move(writer));
  };
  QX_ASSIGN_OR_RETURN(auto probe_parts, repartition(probe_part));
  QX_ASSIGN_OR_RETURN(auto build_parts, repartition(build_part));
  ++metrics.external_join_splits;
  for (size_t i = 0; i < spill_partition::kPartitions; ++i) {
    // Recursion handles a child fully before the next one; a child that is still too large may
    // split again or fall back to a block join.
    QX_RETURN_IF_ERROR(partition(std::move(probe_parts[i]), std::move(build_parts[i]), depth + 1));
  }
  return Ok();
}

// Indexes one build file at a time, so that only a single file's rows and index have to fit beside
// the probe batch. The price is rereading: 3 probe batches against 4 build files mean 12 reads and
// 12 index builds. There is no further fallback if even one file is too large.
Status Join::block_join(Partition probe_part, const Partition& build_part) {
  ++metrics.external_join_block_joins;
  while (!probe_part.files.empty()) {
    QX_ASSIGN_OR_RETURN(ProbeBatch next, next_probe_batch(probe_part, *budget));
    for (const spill::SpillFile& file : build_part.files) {
      QX_RETURN_IF_ERROR(options->check_cancel());
      QX_ASSIGN_OR_RETURN(HeldBatch block, HeldBatch::read(file, *budget));
      QX_ASSIGN_OR_RETURN(Build index, Build::make(std::move(block), key_count, *budget, *options));
      // The flags accumulate over all blocks: a row unmatched in the first file may match in a
      // later one. That is why finish_probe() waits until the inner loop has ended.
      QX_RETURN_IF_ERROR(probe(next.held, index, next.matched));
    }
    QX_RETURN_IF_ERROR(finish_probe(next.held, next.matched));
  }
  return Ok();
}

// Looks up every probe row in the index and collects row-number pairs, passing them to
// candidates() in chunks sized to the free budget.
Status Join::probe(const HeldBatch& probe_batch, const Build& index, std::vector<uint8_t>& matched) {
  QX_RETURN_IF_ERROR(options->check_cancel());
  QX_ASSIGN_OR_RETURN(keys::Keys probe_keys, encode(probe_batch, key_count, *budget, options->optimise));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef probe_payload, payload(key_count, probe_batch, probe_payload_schema));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef build_payload, payload(key_count, index.held(), build_payload_schema));
  const uint64_t f = free_bytes(*budget);
  QX_ASSIGN_OR_RETURN(uint64_t probe_width, side_width(*probe_payload));
  QX_ASSIGN_OR_RETURN(uint64_t build_width, side_width(*build_payload));
  uint64_t w = 0;
  if (__builtin_add_overflow(probe_width, build_width, &w)) return Err("join row width overflow");
  uint64_t pair_bytes = 0;
  if (__builtin_mul_overflow(w, uint64_t{8}, &pair_bytes)) pair_bytes = UINT64_MAX;
  // Aims to spend a quarter of the free memory on a chunk, counting a pair at eight times its
  // width. Example: 64 MiB free and one integer column per side give w = 98, 784 bytes a pair and
  // 16777216 / 784 = 21399 pairs, then capped by batch_rows. The width is at least 64, so the
  // divisor is never 0.
  uint64_t n = (f / 4) / pair_bytes;
  // At least one pair per chunk, so a nearly full budget still attempts to make progress.
  n = std::max<uint64_t>(n, 1);
  n = std::min<uint64_t>(n, options->batch_rows);
  if (n >= (uint64_t{1} << 59) || n * kCandidateBytesPerPair > UINT64_MAX - kCandidateBaseBytes) {
    return Err("join indices overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation lists_reserved,
                      budget->reserve(n * kCandidateBytesPerPair + kCandidateBaseBytes));
  std::vector<uint32_t> probe_rows, build_rows;
  probe_rows.reserve(size_t(n));
  build_rows.reserve(size_t(n));
  const bool one_pair = first_pair_only();
  const uint64_t r = uint64_t(probe_batch.batch->num_rows);
  for (uint64_t i = 0; i < r; ++i) {
    if (i % kCheckRows == 0) QX_RETURN_IF_ERROR(options->check_cancel());
    if (!probe_keys.valid(i)) continue;
    // The row may have been matched by an earlier block of a block join or by an earlier chunk,
    // and one match is enough in this mode.
    if (one_pair && matched[size_t(i)]) continue;
    for (uint32_t b = index.head(probe_keys.row(i)); b != Build::kEnd; b = index.next(b)) {
      probe_rows.push_back(uint32_t(i));
      build_rows.push_back(b);
      // candidates() empties both lists on success, so they do not grow past the n entries
      // reserved for them.
      if (probe_rows.size() >= n) {
        QX_RETURN_IF_ERROR(candidates(*probe_payload, *build_payload, probe_rows, build_rows, matched));
      }
      if (one_pair) break;
    }
  }
  // Flushes the last, partly filled chunk; with empty lists it returns at once.
  return candidates(*probe_payload, *build_payload, probe_rows, build_rows, matched);
}

// Filters a chunk of pairs by the residual, flags the probe rows that survive and, for inner and
// left outer joins, emits the surviving pairs. The row lists are rewritten in place and left empty
// for the next chunk.
Status Join::candidates(const arrow::RecordBatch& probe_payload, const arrow::RecordBatch& build_payload,
                        std::vector<uint32_t>& probe_rows, std::vector<uint32_t>& build_rows,
                        std::vector<uint8_t>& matched) {
  const uint64_t p = probe_rows.size();
  if (p == 0) return Ok();
  QX_RETURN_IF_ERROR(options->check_cancel());
  if (residual != nullptr) {
    std::vector<arrow::FieldRef> fields = probe_payload_schema->fields;
    fields.insert(fields.end(), build_payload_schema->fields.begin(), build_payload_schema->fields.end());
    const arrow::SchemaRef combined = arrow::schema(std::move(fields));
    expr::Value value;
    uint64_t gathered_bytes = 0;
    // Both branches yield one predicate value per pair. The second gathers all columns of both
    // sides; its arrays and reservations end with the branch and only the value is kept.
    if (options->optimise) {
      QX_ASSIGN_OR_RETURN(join_filter::JoinFilter filter, join_filter::JoinFilter::make(*residual, combined->fields));
      QX_ASSIGN_OR_RETURN(join_filter::JoinFilter::Evaluated evaluated,
                          filter.eval(probe_payload, build_payload, probe_rows.data(), build_rows.data(), p,
                                      *budget));
      value = std::move(evaluated.value);
      gathered_bytes = evaluated.gathered_bytes;
    } else {
      std::vector<arrow::ArrayRef> columns;
      std::vector<memory::Reservation> held;
      QX_RETURN_IF_ERROR(gather_columns(probe_payload, probe_rows.data(), p, *budget, columns, held));
      QX_RETURN_IF_ERROR(gather_columns(build_payload, build_rows.data(), p, *budget, columns, held));
      QX_ASSIGN_OR_RETURN(arrow::BatchRef pairs, make_batch(combined, std::move(columns), int64_t(p)));
      gathered_bytes = spill::columns_memory(*pairs).value_or(UINT64_MAX);
      QX_ASSIGN_OR_RETURN(std::vector<expr::Value> values, evaluate({residual}, *pairs, *budget));
      if (values.empty()) return Err("missing join predicate result");
      value = std::move(values[0]);
    }
    metrics.join_residual_pairs += p;
    metrics.join_residual_bytes += gathered_bytes;
    // Compacts in place, which works because kept never runs ahead of k. Example: if the first of
    // the pairs (0,5), (0,2), (1,3) fails, the lists become (0,2), (1,3).
    size_t kept = 0;
    for (size_t k = 0; k < size_t(p); ++k) {
      if (!join_filter::passes(*value.array, int64_t(k))) continue;
      probe_rows[kept] = probe_rows[k];
      build_rows[kept] = build_rows[k];
      ++kept;
    }
    probe_rows.resize(kept);
    build_rows.resize(kept);
  }
  // Flags are set after the residual, so a probe row whose keys match but whose pairs all fail the
  // residual still counts as unmatched.
  for (uint32_t row : probe_rows) matched[row] = 1;
  if (!mark && (kind == kInner || kind == kLeftOuter) && !probe_rows.empty()) {
    const uint64_t pairs = probe_rows.size();
    std::vector<arrow::ArrayRef> columns;
    std::vector<memory::Reservation> held;
    QX_RETURN_IF_ERROR(gather_columns(probe_payload, probe_rows.data(), pairs, *budget, columns, held));
    QX_RETURN_IF_ERROR(gather_columns(build_payload, build_rows.data(), pairs, *budget, columns, held));
    QX_ASSIGN_OR_RETURN(arrow::BatchRef out, make_batch(output_schema, std::move(columns), int64_t(pairs)));
    metrics.join_output_rows += pairs;
    // `held` is still in scope, so the gathered columns stay charged while the sink runs.
    QX_RETURN_IF_ERROR(sink(std::move(out)));
  }
  probe_rows.clear();
  build_rows.clear();
  return Ok();
}

// Emits what depends on the final flags: all rows plus a result column for a mark join, matched
// rows for a semi join, unmatched rows otherwise. It must run once per probe batch, after the last
// probe() call for it. A left outer join's unmatched rows thus follow the matched pairs of their
// batch.
Status Join::finish_probe(const HeldBatch& probe_batch, std::vector<uint8_t>& matched) {
  const uint64_t r = uint64_t(probe_batch.batch->num_rows);
  if (r >= (uint64_t{1} << 59) || r * kUnmatchedBytesPerRow >= UINT64_MAX - kUnmatchedBaseBytes) {
    return Err("join unmatched indices overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation step, budget->reserve(r * kUnmatchedBytesPerRow + kUnmatchedBaseBytes));
  QX_ASSIGN_OR_RETURN(arrow::BatchRef probe_payload, payload(key_count, probe_batch, probe_payload_schema));
  if (r == 0) return Ok();
  // An inner join has already emitted its pairs in candidates().
  if (!mark && kind == kInner) return Ok();
  std::vector<uint32_t> selected;
  selected.reserve(size_t(r));
  for (uint64_t i = 0; i < r; ++i) {
    bool take = true;
    if (!mark) take = kind == kSemi ? matched[size_t(i)] != 0 : matched[size_t(i)] == 0;
    if (take) selected.push_back(uint32_t(i));
  }
  if (selected.empty()) return Ok();
  const uint64_t count = selected.size();
  std::vector<arrow::ArrayRef> columns;
  std::vector<memory::Reservation> held;
  QX_RETURN_IF_ERROR(gather_columns(*probe_payload, selected.data(), count, *budget, columns, held));
  if (mark) {
    // For a mark join `kind` serves as a flag: 0 gives the plain result, any other value the
    // negated one.
    const bool negated = kind != 0;
    arrow::BooleanBuilder out;
    out.reserve(int64_t(r));
    // Must come before the NULL checks: IN over an empty set is false, and NOT IN true, even for a
    // NULL probe key.
    if (build_empty) {
      for (uint64_t i = 0; i < r; ++i) out.append(negated);
    } else {
      QX_ASSIGN_OR_RETURN(keys::Keys probe_keys,
                          encode(probe_batch, key_count, *budget, options->optimise, false));
      // SQL's three-valued IN: against the set (1, NULL), 1 gives true but 2 gives NULL, since the
      // NULL might equal it. A match is therefore tested before build_null_key_seen. That flag
      // must cover the whole build side, because a NULL key sits in one partition yet affects rows
      // in all of them.
      for (uint64_t i = 0; i < r; ++i) {
        if (!probe_keys.valid(i)) {
          out.append_null();
        } else if (matched[size_t(i)]) {
          out.append(!negated);
        } else if (build_null_key_seen) {
          out.append_null();
        } else {
          out.append(negated);
        }
      }
    }
    columns.push_back(out.finish());
  } else if (kind == kLeftOuter) {
    // Typed NULL columns stand in for the build side, so these rows fit the same output schema as
    // the matched pairs.
    for (const auto& field : build_payload_schema->fields) {
      columns.push_back(arrow::new_null_array(field->type, int64_t(count)));
    }
  }
  QX_ASSIGN_OR_RETURN(arrow::BatchRef out, make_batch(output_schema, std::move(columns), int64_t(count)));
  metrics.join_output_rows += count;
  return sink(std::move(out));
}

}  // namespace quorlix::external_join
