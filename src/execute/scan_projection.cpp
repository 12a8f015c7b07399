#include "execute/scan_projection.h"
#include "common/saturating.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "arrow/compute/concat.h"
#include "arrow/compute/take.h"
#include "keys.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/metrics.h"

namespace quorlix::execute::scan_projection {

namespace {
using Clock = std::chrono::steady_clock;
using execute::seconds_since;

// A deferred text column (dictionary entry numbers) as the Utf8 column the
// scan would otherwise have delivered, entry numbers kept as its codes.
Status build_text(std::optional<expr::Value>& value, const memory::Budget& budget) {
  if (!value || value->array->id() != arrow::TypeId::Dictionary) return Ok();
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef text, parquet_scan::deferred_as_text(*value->array, nullptr, true));
  value.reset();
  QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(std::move(text), budget));
  value = std::move(v);
  return Ok();
}

Status build_text(std::vector<std::optional<expr::Value>>& values, const memory::Budget& budget) {
  for (auto& v : values) QX_RETURN_IF_ERROR(build_text(v, budget));
  return Ok();
}

Status build_text(std::vector<expr::Value>& values, const memory::Budget& budget) {
  for (expr::Value& v : values) {
    std::optional<expr::Value> slot(std::move(v));
    QX_RETURN_IF_ERROR(build_text(slot, budget));
    v = std::move(*slot);
  }
  return Ok();
}

// Rows whose mask entry is true (NULL counts as false).
uint64_t kept_rows(const arrow::ArrayData& mask) {
  const uint8_t* values = mask.buffers[1]->data();
  if (mask.null_count == 0 || !mask.buffers[0]) {
    return uint64_t(arrow::count_set_bits(values, mask.offset, mask.length));
  }
  const uint8_t* validity = mask.buffers[0]->data();
  uint64_t kept = 0;
  for (int64_t i = 0; i < mask.length; ++i) {
    kept += arrow::get_bit(values, mask.offset + i) && arrow::get_bit(validity, mask.offset + i);
  }
  return kept;
}

#ifdef QX_TEST_HOOKS
std::atomic<uint64_t> g_filtered_first_batches{0};
void count_filtered_first() { g_filtered_first_batches.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_lane_joined_batches{0};
void count_lane_join() { g_lane_joined_batches.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_widened_batches{0};
void count_widened() { g_widened_batches.fetch_add(1, std::memory_order_relaxed); }
std::atomic<uint64_t> g_joined_groupings{0};
void count_joined_grouping() { g_joined_groupings.fetch_add(1, std::memory_order_relaxed); }
#else
void count_filtered_first() {}
void count_lane_join() {}
void count_widened() {}
void count_joined_grouping() {}
#endif

// The dictionaries of several parts joined: each once, however many parts
// name it, one after another (two entries may hold equal bytes, which every
// reader of entry numbers allows, reading an entry's bytes), and per part
// the joined number of its dictionary's first entry. Nothing when together
// they pass kMaxDictionaryCodes entries.
struct JoinedEntries {
  std::vector<arrow::ArrayRef> dictionaries;
  std::vector<uint32_t> part_bases;

  Result<arrow::ArrayRef> entries() const {
    if (dictionaries.size() == 1) return dictionaries[0];
    return arrow::compute::concat(dictionaries);
  }
  // What the joined entries add to the parts' own.
  uint64_t added_bytes(const arrow::ArrayRef& joined) const {
    return dictionaries.size() > 1 ? uint64_t(arrow::memory_size(*joined)) : 0;
  }
};

std::optional<JoinedEntries> join_entries(const std::vector<arrow::ArrayRef>& part_entries) {
  JoinedEntries joined;
  std::vector<uint32_t> bases;  // per dictionary: its first joined entry
  uint64_t entries = 0;
  for (const arrow::ArrayRef& e : part_entries) {
    size_t d = 0;
    while (d < joined.dictionaries.size() && joined.dictionaries[d] != e) ++d;
    if (d == joined.dictionaries.size()) {
      joined.dictionaries.push_back(e);
      bases.push_back(uint32_t(entries));
      entries += uint64_t(e->length);
      if (entries > arrow::kMaxDictionaryCodes) return std::nullopt;
    }
    joined.part_bases.push_back(bases[d]);
  }
  return joined;
}

// A part's `n` entry numbers moved past the dictionaries before its own.
void shift_numbers(const uint16_t* in, int64_t n, uint32_t base, uint16_t* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = uint16_t(in[i] + base);
}

// Texts decoded from dictionaries carry their rows' entry numbers
// (arrow::DictionaryCodes); the joined column keeps them, so that the
// grouping of the joined rows codes a text key through a table by entry
// (each entry's bytes hashed once) instead of hashing every row's bytes: a
// grouping by a date and a text column of lineitem (17,682 groups) at one
// worker 410 -> 310 ms, at two 205 -> 160, at eight 63 -> 55. The joined
// entries are the parts' dictionaries (JoinedEntries). Nothing when a part
// has no entry numbers, or the dictionaries together pass
// kMaxDictionaryCodes entries, or the budget refuses their room (they are
// only a hint); charged to `held` otherwise.
Status keep_entry_numbers(const std::vector<arrow::ArrayRef>& parts, arrow::ArrayRef& joined,
                          const memory::Budget& budget, memory::Reservation& held) {
  if (joined->id() != arrow::TypeId::Utf8 || joined.use_count() != 1) return Ok();
  std::vector<arrow::ArrayRef> part_entries;
  for (const arrow::ArrayRef& part : parts) {
    if (arrow::entry_numbers(*part) == nullptr) return Ok();
    part_entries.push_back(part->codes->entries);
  }
  const std::optional<JoinedEntries> entries = join_entries(part_entries);
  if (!entries) return Ok();
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef merged, entries->entries());
  auto paid = budget.reserve(sat_add(uint64_t(joined->length) * 2, entries->added_bytes(merged)));
  if (!paid) return Ok();
  held.absorb(std::move(*paid));
  auto numbers = arrow::Buffer::allocate_for_overwrite(size_t(joined->length) * 2);
  uint16_t* out = reinterpret_cast<uint16_t*>(numbers->mutable_data());
  for (size_t p = 0; p < parts.size(); ++p) {
    const arrow::ArrayData& part = *parts[p];
    shift_numbers(part.codes->codes->data_as<uint16_t>() + part.offset, part.length, entries->part_bases[p], out);
    out += part.length;
  }
  auto codes = std::make_shared<arrow::DictionaryCodes>();
  codes->entries = merged;
  codes->codes = std::move(numbers);
  std::const_pointer_cast<arrow::ArrayData>(joined)->codes = std::move(codes);
  return Ok();
}

// Deferred text columns (Dictionary(uint16, utf8): entry numbers into Utf8
// entries) joined as one such column over the parts' dictionaries joined
// (JoinedEntries), each row's number moved past the dictionaries before its
// own; a NULL row keeps its validity and number 0. Where the dictionaries
// together pass kMaxDictionaryCodes entries, the parts' text is built and
// joined instead (without entry numbers: they could not name every entry).
// Uncharged: concat_held charges what it joins.
Result<arrow::ArrayRef> join_deferred(const std::vector<arrow::ArrayRef>& parts) {
  std::vector<arrow::ArrayRef> part_entries;
  int64_t rows = 0, nulls = 0;
  for (const arrow::ArrayRef& part : parts) {
    if (part->id() != arrow::TypeId::Dictionary || !part->dictionary || part->buffers.size() < 2 ||
        !part->buffers[1]) {
      return Err("internal: expected deferred text");
    }
    part_entries.push_back(part->dictionary);
    rows += part->length;
    nulls += part->null_count;
  }
  const std::optional<JoinedEntries> entries = join_entries(part_entries);
  if (!entries) {
    std::vector<arrow::ArrayRef> texts;
    for (const arrow::ArrayRef& part : parts) {
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef text, parquet_scan::deferred_as_text(*part, nullptr, false));
      texts.push_back(std::move(text));
    }
    return arrow::compute::concat(texts);
  }
  QX_ASSIGN_OR_RETURN(arrow::ArrayRef merged, entries->entries());
  auto numbers = arrow::Buffer::allocate_for_overwrite(size_t(rows) * 2);
  uint16_t* out = reinterpret_cast<uint16_t*>(numbers->mutable_data());
  arrow::BufferRef validity;
  uint8_t* bits = nullptr;
  if (nulls > 0) {
    auto made = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(rows)));
    bits = made->mutable_data();
    validity = std::move(made);
  }
  int64_t at = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    const arrow::ArrayData& part = *parts[p];
    shift_numbers(part.values<uint16_t>(), part.length, entries->part_bases[p], out + at);
    if (bits) {
      for (int64_t i = 0; i < part.length; ++i) {
        if (part.is_valid(i)) {
          arrow::set_bit(bits, at + i);
        } else {
          out[at + i] = 0;
        }
      }
    }
    at += part.length;
  }
  auto joined = arrow::make_record<arrow::ArrayData>();
  joined->type = parts[0]->type;
  joined->length = rows;
  joined->null_count = nulls;
  joined->buffers = {std::move(validity), std::move(numbers)};
  joined->dictionary = std::move(merged);
  return arrow::ArrayRef(std::move(joined));
}

// The columns of batches held to be joined (all of `schema`), each made one
// column of their rows in order, and the reservation paying for them. One
// batch (rows the reader copied together as it read them) gives its own
// columns, paid for by its own reservation.
Result<std::pair<std::vector<arrow::ArrayRef>, memory::Reservation>> concat_held(
    const std::vector<parquet_scan::TransformedBatch>& held, const arrow::SchemaRef& schema,
    const memory::Budget& budget) {
  for (const auto& t : held) {
    if (t.batch->schema != schema) return Err("internal: joined batches of another shape");
  }
  if (held.size() == 1) return std::make_pair(held[0].batch->columns, memory::Reservation());
  std::vector<arrow::ArrayRef> columns, parts;
  uint64_t bytes = 0;
  for (size_t c = 0; c < size_t(schema->num_fields()); ++c) {
    parts.clear();
    for (const auto& t : held) parts.push_back(t.batch->column(c));
    arrow::ArrayRef joined;
    if (schema->field(c)->type->id == arrow::TypeId::Dictionary) {
      QX_ASSIGN_OR_RETURN(joined, join_deferred(parts));
    } else {
      QX_ASSIGN_OR_RETURN(joined, arrow::compute::concat(parts));
    }
    bytes = sat_add(bytes, arrow::memory_size(*joined));
    columns.push_back(std::move(joined));
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c]->id() != arrow::TypeId::Utf8 || schema->field(c)->type->id != arrow::TypeId::Utf8) continue;
    parts.clear();
    for (const auto& t : held) parts.push_back(t.batch->column(c));
    QX_RETURN_IF_ERROR(keep_entry_numbers(parts, columns[c], budget, reservation));
  }
  return std::make_pair(std::move(columns), std::move(reservation));
}

// A TEXT column read by nothing but aggregate arguments over that column
// alone (SUM(CASE WHEN mode = 'AIR' THEN 1 ELSE 0 END)), delivered as
// dictionary entry numbers: its place in the delivered batch, its plan
// column, and the arguments.
struct EntryColumn {
  size_t at = 0;
  uint64_t column = 0;
  types::Type type;
  std::vector<size_t> inputs;
};

// Entries per row at most for the arguments to be evaluated per entry: a
// dictionary about as long as the batch would only add its own pass.
constexpr uint64_t kRowsPerEntry = 4;

// The values of entry arguments over a dictionary's entries (and a NULL
// after them), kept for the next batches: the batches of one column chunk
// share its dictionary, so each argument is evaluated once per dictionary
// instead of once per batch (a few entries, but a dozen small arrays made
// and freed per batch on every lane). Shared by a scan's lanes; the most
// recent kSlots dictionaries' values are kept, and a slot holds its
// dictionary, so an entry array's address is never another dictionary's
// while its slot lasts; both are charged to the budget (the dictionary may
// outlive its column chunk here).
class EntryValues {
 public:
  static constexpr size_t kSlots = 32;

  std::optional<arrow::ArrayRef> find(const arrow::ArrayRef& entries, size_t argument) {
    std::lock_guard lock(mutex_);
    for (const Slot& s : slots_) {
      if (s.entries == entries && s.argument == argument) return s.values;
    }
    return std::nullopt;
  }

  // Keeps `values` when the budget pays for them.
  void keep(const arrow::ArrayRef& entries, size_t argument, const arrow::ArrayRef& values,
            const memory::Budget& budget) {
    auto paid = budget.reserve(arrow::memory_size(*values) + arrow::memory_size(*entries));
    if (!paid) return;
    std::lock_guard lock(mutex_);
    if (slots_.size() == kSlots) slots_.pop_front();
    slots_.push_back(Slot{entries, argument, values, std::move(*paid)});
  }

 private:
  struct Slot {
    arrow::ArrayRef entries;
    size_t argument = 0;
    arrow::ArrayRef values;
    memory::Reservation paid;
  };
  std::mutex mutex_;
  std::deque<Slot> slots_;
};

// The arguments of `column` for every row of a batch whose column came as
// entry numbers (`deferred`), into `given`: each evaluated once over the
// dictionary's entries and a NULL after them, then picked by the rows'
// entry numbers (a NULL row takes the NULL's value). An argument's value for
// a row depends on that row's value alone, so the picked values are those
// of the rows. False, nothing set, where the dictionary is too long or an
// evaluation over the entries fails (an entry no row of the batch holds may
// be the one that fails): the caller then builds the text and evaluates the
// arguments over the rows, whose own values decide any failure.
Result<bool> pick_by_entry(const expr_program::ExpressionProgram& program, const EntryColumn& column,
                           size_t width, const arrow::ArrayData& deferred, const memory::Budget& budget,
                           EntryValues& kept, std::vector<std::optional<expr::Value>>& given) {
  const arrow::ArrayRef& entries = deferred.dictionary;
  if (!entries || entries->id() != arrow::TypeId::Utf8 || deferred.buffers.size() < 2 || !deferred.buffers[1] ||
      uint64_t(entries->length) * kRowsPerEntry > uint64_t(deferred.length)) {
    return false;
  }
  // The entries and a NULL after them, as the arguments' input (made once
  // per batch at most, when an argument's values are not kept).
  std::optional<expr::Input> over;
  auto entry_input = [&]() -> Status {
    if (over) return Ok();
    arrow::BinaryBuilder null_entry(arrow::utf8());
    null_entry.append_null();
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef null_array, null_entry.finish());
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef all, arrow::compute::concat({entries, null_array}));
    over.emplace();
    over->columns.resize(width);
    over->rows = uint64_t(all->length);
    QX_ASSIGN_OR_RETURN(over->columns[column.column], expr::normalize_input(all, column.type, budget));
    return Ok();
  };
  const int64_t rows = deferred.length;
  const uint32_t null_at = uint32_t(entries->length);
  const uint16_t* numbers = deferred.buffers[1]->data_as<uint16_t>() + deferred.offset;
  // A column without NULLs (most Parquet columns) picks by its entry
  // numbers as they are; NULL rows pick the NULL after the entries.
  std::vector<uint32_t> at;
  if (const uint8_t* validity = deferred.validity(); validity != nullptr && deferred.null_count != 0) {
    at.resize(size_t(rows));
    for (int64_t i = 0; i < rows; ++i) {
      at[size_t(i)] = arrow::get_bit(validity, deferred.offset + i) ? numbers[i] : null_at;
    }
  }
  std::vector<std::pair<size_t, expr::Value>> picked;
  for (size_t a : column.inputs) {
    const auto* e = std::get_if<expr::Expr>(&program.inputs()[a].value);
    if (e == nullptr) return Err("internal: entry argument without an expression");
    std::optional<arrow::ArrayRef> per_entry = kept.find(entries, a);
    if (!per_entry) {
      QX_RETURN_IF_ERROR(entry_input());
      auto evaluated = e->eval(*over, budget);
      if (!evaluated) return false;
      per_entry = evaluated->array;
      kept.keep(entries, a, *per_entry, budget);
    }
    QX_ASSIGN_OR_RETURN(arrow::ArrayRef values,
                        at.empty() ? arrow::compute::take_u16(**per_entry, numbers, rows)
                                   : arrow::compute::take_u32(**per_entry, at.data(), rows));
    QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(std::move(values), budget));
    picked.emplace_back(a, std::move(v));
  }
  if (given.size() < program.inputs().size()) given.resize(program.inputs().size());
  for (auto& [a, v] : picked) given[a] = std::move(v);
  return true;
}

// Whether a batch keeps its keys as they came: exactly the keys `entry_keys`
// came as entry numbers, each of a dictionary that takes no more room than
// the offsets of the text built from it would (each batch is charged its
// dictionary, which the batches of a column chunk share, so the batch is
// charged its entry numbers and at most its text's offsets; a larger
// dictionary is built as text). Of a batch the grouping joiner holds, the
// keys `p.deferred_keys`; of one listed by hashed partitions,
// `p.listed_entry_keys`.
bool keeps_entry_numbers(const std::vector<size_t>& entry_keys, const std::vector<expr::Value>& keys,
                         int64_t rows) {
  if (entry_keys.empty()) return false;
  size_t next = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    const arrow::ArrayData& a = *keys[k].array;
    const bool listed = next < entry_keys.size() && entry_keys[next] == k;
    if (listed) ++next;
    const bool deferred = a.id() == arrow::TypeId::Dictionary;
    if (deferred != listed) return false;
    if (deferred && (!a.dictionary || arrow::memory_size(*a.dictionary) > uint64_t(rows) * 4)) return false;
  }
  return next == entry_keys.size();
}

// A held batch of `p.deferred_schema` as it comes otherwise (under
// `held_schema` or `schema`): its deferred keys' text built, their entry
// numbers kept as codes, and the batch charged anew.
Result<parquet_scan::TransformedBatch> with_text(const Projection& p, parquet_scan::TransformedBatch t,
                                                 const memory::Budget& budget) {
  if (!p.deferred_schema || t.batch->schema != p.deferred_schema) return t;
  std::vector<arrow::ArrayRef> columns = t.batch->columns;
  uint64_t bytes = 0;
  for (arrow::ArrayRef& c : columns) {
    if (c->id() == arrow::TypeId::Dictionary) {
      QX_ASSIGN_OR_RETURN(c, parquet_scan::deferred_as_text(*c, nullptr, true));
    }
    bytes = sat_add(bytes, arrow::memory_size(*c));
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
  const int64_t rows = t.batch->num_rows;
  QX_ASSIGN_OR_RETURN(t.batch, arrow::RecordBatch::make(p.held_schema ? p.held_schema : p.schema,
                                                        std::move(columns), rows));
  t.reservation = std::move(reservation);
  return t;
}

// The most rows a lane holds to group them joined: kJoinedBatches batches
// at first, and up to kJoinedReach times as many while their bytes (as
// `held` estimates them) stay within kJoinedBytes shared by the workers and
// within a sixteenth of the budget's free bytes. The joins grow towards it
// (grow_joins) while their rows make many groups: the thread above folds
// each joined batch's groups by their key rows, about a tenth of a
// microsecond a group all told, which more rows making the same groups
// spare it (a day and a text key, 17,682 groups, over 6 million rows at 1
// worker: 207 ms joining 131,072 rows, 167 joining 262,144, 152 joining
// 524,288), while rows of few groups gain nothing from joins past the
// cache (a day key of 2,526 groups over 7.5 million rows: 165 -> 195 ms
// joining 524,288). A scan on several lanes joins only the batches of one
// row group (122,880 rows in TPC-H-shaped files), so there this matters
// only for files of larger row groups.
constexpr uint64_t kJoinedReach = 8;
constexpr uint64_t kJoinedBytes = uint64_t{16} << 20;

uint64_t most_joined_rows(const arrow::Schema& held, const Options& options, const memory::Budget& budget) {
  constexpr uint64_t kTextBytes = 16;  // a text's bytes, as estimated
  uint64_t row_bytes = 0;
  for (const arrow::FieldRef& f : held.fields) {
    const arrow::DataType& t = *f->type;
    if (t.id == arrow::TypeId::Dictionary) {
      row_bytes += 2;
    } else if (t.is_binary_like()) {
      row_bytes += 4 + kTextBytes;
    } else if (t.is_large_binary_like()) {
      row_bytes += 8 + kTextBytes;
    } else {
      row_bytes += std::max(1, t.bit_width() / 8);
    }
  }
  const uint64_t base = batch_groups::kJoinedBatches * options.batch_rows;
  const uint64_t room =
      std::min(kJoinedBytes / std::max<uint64_t>(options.workers, 1), budget.free_bytes() / 16);
  uint64_t rows = base;
  while (rows * 2 <= base * kJoinedReach && sat_mul(rows * 2, row_bytes) <= room) rows *= 2;
  return rows;
}

// After a join of `rows` rows made `groups` groups: the joins after it take
// twice the rows, up to `most`, where the join was full and its groups
// hold fewer than kGrowShrink rows each.
void grow_joins(parquet_scan::Joiner& joiner, uint64_t rows, uint64_t groups, const std::atomic<uint64_t>& most) {
  constexpr uint64_t kGrowShrink = 16;
  uint64_t now = joiner.rows.load(std::memory_order_relaxed);
  if (rows < now || groups * kGrowShrink <= rows || now * 2 > most.load(std::memory_order_relaxed)) return;
  joiner.rows.compare_exchange_strong(now, now * 2, std::memory_order_relaxed);
}

// After a grown join of `rows` rows did not group (too many groups, or too
// few rows each): the joins after it take half the rows, never below
// `least`, and never grow again to that size. Keys whose groups keep
// growing with the rows (a long tail of values met once or a few times
// beside the common ones) so go back to the joins that grouped them,
// instead of failing every join until the lanes stop joining.
void shrink_joins(parquet_scan::Joiner& joiner, uint64_t rows, uint64_t least, std::atomic<uint64_t>& most) {
  uint64_t now = joiner.rows.load(std::memory_order_relaxed);
  if (rows <= least || rows < now) return;
  const uint64_t half = std::max(least, now / 2);
  most.store(std::min(most.load(std::memory_order_relaxed), half), std::memory_order_relaxed);
  joiner.rows.compare_exchange_strong(now, half, std::memory_order_relaxed);
}

}  // namespace

Result<aggregation::EvaluatedBatch> Projection::unpack(const arrow::RecordBatch& batch,
                                                       const memory::Budget& budget) const {
  aggregation::EvaluatedBatch out;
  out.rows = uint64_t(batch.num_rows);
  out.one_block = one_block_schema && batch.schema == one_block_schema;
  if (grouped && batch.schema == grouped->schema) {
    for (size_t k = 0; k < grouped->keys; ++k) {
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(batch.column(k), budget));
      out.keys.push_back(std::move(v));
    }
    aggregation::GroupedInputs in;
    in.rows = batch.column(grouped->rows_column);
    const int64_t* n = in.rows->values<int64_t>();
    for (int64_t i = 0; i < batch.num_rows; ++i) in.source_rows += uint64_t(n[i]);
    for (size_t a = 0; a < grouped->sum_column.size(); ++a) {
      in.sums.push_back(grouped->sum_column[a] ? batch.column(*grouped->sum_column[a]) : nullptr);
      in.counts.push_back(grouped->count_column[a] ? batch.column(*grouped->count_column[a]) : nullptr);
      in.extremes.push_back(grouped->extreme_column[a] ? batch.column(*grouped->extreme_column[a])
                                                       : nullptr);
      in.highs.push_back(grouped->high_column[a] ? batch.column(*grouped->high_column[a]) : nullptr);
      in.lows.push_back(grouped->low_column[a] ? batch.column(*grouped->low_column[a]) : nullptr);
    }
    out.inputs.resize(inputs.size());
    out.grouped = std::move(in);
  } else {
  std::vector<std::optional<expr::Value>> adopted(batch.num_columns());
  auto value = [&](size_t column) -> Result<expr::Value> {
    if (!adopted[column]) {
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(batch.column(column), budget));
      adopted[column] = std::move(v);
    }
    return *adopted[column];
  };
  for (size_t k = 0; k < keys; ++k) {
    QX_ASSIGN_OR_RETURN(expr::Value v, value(k));
    out.keys.push_back(std::move(v));
  }
  for (const auto& input : inputs) {
    if (!input) {
      out.inputs.emplace_back();
      continue;
    }
    QX_ASSIGN_OR_RETURN(expr::Value v, value(*input));
    out.inputs.emplace_back(std::move(v));
  }
  }
  if ((listed_schema && batch.schema == listed_schema) ||
      (listed_entries_schema && batch.schema == listed_entries_schema)) {
    QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(batch.column(listed_column), budget));
    out.listed = std::move(v);
  }
  if (router && !(grouped && batch.schema == grouped->schema)) {
    auto routed = std::make_shared<distinct_workers::Routed>();
    uint64_t bytes = 0;
    for (size_t c : route_columns) {
      routed->rows.push_back(batch.column(c));
      bytes = sat_add(bytes, arrow::memory_size(*batch.column(c)));
    }
    if (codes_column) {
      const arrow::ArrayRef& codes = batch.column(*codes_column);
      // All NULL: the batch had too many keys to code.
      if (codes->null_count == 0) {
        routed->codes = codes;
        bytes = sat_add(bytes, arrow::memory_size(*codes));
      }
    }
    QX_ASSIGN_OR_RETURN(routed->held, budget.reserve(bytes));
    out.routed = std::move(routed);
  }
  if (encoded) {
    const arrow::ArrayRef& column = batch.column(batch.num_columns() - 1);
    if (column->id() != arrow::TypeId::LargeBinary) {
      return Err("internal: expected composite text keys");
    }
    uint64_t bytes = expr_program::Projection::kPreparedOverheadBytes;
    for (const arrow::BufferRef& buffer : column->buffers) {
      if (buffer) bytes = sat_add(bytes, buffer->size());
    }
    QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
    out.prepared = keys::Keys::prepared(column, std::move(reservation));
  }
  return out;
}

void Statistics::fold_into(Metrics& metrics, bool counted_by_filter) {
  std::lock_guard lock(mutex);
  if (!counted_by_filter) {
    metrics.input_rows += input_rows;
    metrics.scan_bytes = sat_add(metrics.scan_bytes, input_bytes);
  }
  metrics.evaluation_seconds += evaluation_seconds;
  metrics.grouped_scan_batches += grouped_batches;
}

Status feed(const Projection& projection, Executor& executor, arrow::BatchRef batch,
            const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(aggregation::EvaluatedBatch evaluated, projection.unpack(*batch, budget));
  batch.reset();
  Metrics& m = executor.metrics();
  m.rows_after_filter += evaluated.grouped ? evaluated.grouped->source_rows : evaluated.rows;
  m.batches += 1;
  m.program_steps += executor.program().steps().size();
  return executor.aggregation().update(executor.plan(), m, std::move(evaluated));
}

Result<std::pair<parquet_scan::Transform, std::shared_ptr<const Projection>>> transform(
    const Prepared& prepared, std::shared_ptr<const expr_program::ExpressionProgram> program,
    std::optional<parquet_scan::Transform> inner, const Options& options,
    const memory::Budget& budget, std::shared_ptr<Statistics> statistics,
    std::optional<std::vector<uint64_t>> positions, std::optional<Filter> filter,
    std::shared_ptr<const distinct_workers::Router> router, const LaneGrouping& grouping,
    std::vector<std::optional<expr::Expr>> constants) {
  if (filter && inner) return Err("internal: scan projection with two filters");
  std::vector<uint64_t> predicate_columns;
  if (filter) {
    std::set<uint64_t> columns;
    filter->predicate.columns(columns);
    predicate_columns.assign(columns.begin(), columns.end());
  }
  const bind::Plan& plan = prepared.plan;
  std::vector<std::pair<uint64_t, types::Type>> input_list;
  for (uint64_t c : plan.columns) {
    if (c >= prepared.schema->num_fields()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type t, types::Type::from_field(*prepared.schema->field(c)));
    input_list.emplace_back(c, t);
  }
  if ((positions && positions->size() != input_list.size()) ||
      (!constants.empty() && (constants.size() != input_list.size() || !positions))) {
    return Err("internal: plan input width mismatch");
  }
  const auto constant = [&constants](size_t k) { return !constants.empty() && constants[k].has_value(); };
  auto projection = std::make_shared<Projection>();
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < plan.group_by.size(); ++i) {
    fields.push_back(arrow::field("group_" + std::to_string(i),
                                  plan.group_by[i].type.internal_arrow_type()));
  }
  projection->keys = plan.group_by.size();
  const auto& agg_inputs = program->inputs();
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    const auto& in = a < agg_inputs.size() ? agg_inputs[a].value
                                           : expr_program::AggregateInput{expr_program::AggregateInput::None{}}.value;
    if (auto* same = std::get_if<expr_program::AggregateInput::SameAs>(&in)) {
      projection->inputs.push_back(projection->inputs.at(same->index));
    } else if (std::holds_alternative<expr::Expr>(in) && plan.aggregates[a].argument) {
      projection->inputs.push_back(fields.size());
      projection->with_input.push_back(a);
      fields.push_back(arrow::field("input_" + std::to_string(a),
                                    plan.aggregates[a].argument->type.internal_arrow_type()));
    } else {
      projection->inputs.push_back(std::nullopt);
    }
  }
  // A plan grouped on the lanes never reaches the DISTINCT helpers.
  const bool lanes_group = program->share() && batch_groups::applies(plan, program->sharing(), grouping.without_keys,
                                                                      grouping.integer_sums);
  if (router && !lanes_group) {
    projection->router = std::move(router);
    for (size_t k = 0; k < projection->router->owned().size(); ++k) {
      projection->route_columns.push_back(fields.size());
      fields.push_back(arrow::field("distinct_route_" + std::to_string(k), arrow::uint32()));
    }
    if (!plan.group_by.empty()) {
      projection->codes_column = fields.size();
      fields.push_back(arrow::field("group_codes", arrow::uint32()));
    }
  }
  // Two or more keys of which one is TEXT are encoded as composite text
  // (all TEXT) or Arrow rows (mixed), never in place or as numeric pairs.
  const bool composite =
      plan.group_by.size() >= 2 && std::any_of(plan.group_by.begin(), plan.group_by.end(), [](const auto& k) {
        return k.type.tag == types::Tag::Text;
      });
  // Keys the consumer pairs (a number and a text) are not encoded here:
  // it finds their groups by the pair, and encodes the few rows that do
  // not pair itself.
  projection->encoded = program->encoded_keys() && composite && !aggregation::Aggregation::pairs_keys(plan);
  std::optional<std::vector<arrow::FieldRef>> listed_fields;
  if (grouping.routes && !projection->router && grouping.routes->key < plan.group_by.size()) {
    projection->listed_column = fields.size();
    projection->routes = *grouping.routes;
    listed_fields = fields;
    listed_fields->push_back(arrow::field("partition_rows", arrow::uint32()));
  }
  if (projection->encoded) {
    if (listed_fields) listed_fields->push_back(arrow::field("encoded_groups", arrow::large_binary()));
  }
  if (projection->encoded) fields.push_back(arrow::field("encoded_groups", arrow::large_binary()));
  if (lanes_group) {
    std::vector<arrow::FieldRef> key_fields(fields.begin(), fields.begin() + int64_t(plan.group_by.size()));
    projection->grouped =
        batch_groups::Layout::make(plan, program->sharing(), std::move(key_fields), projection->encoded);
    projection->grouped->least_shrink = grouping.least_shrink;
  }
  projection->schema = arrow::schema(std::move(fields));
  if (listed_fields) projection->listed_schema = arrow::schema(std::move(*listed_fields));
  if (grouping.one_blocks && plan.group_by.size() == 1 && !projection->router && !projection->encoded) {
    projection->one_block_schema = std::make_shared<arrow::Schema>(*projection->schema);
  }
  const size_t width = prepared.schema->num_fields();
  // TEXT inputs read by nothing but group keys that are the bare column may
  // stay entry numbers until the lane has grouped the batch. Only without
  // an inner transform: this transform is then the first to see the batch.
  if (projection->grouped && !projection->router && !inner) {
    std::set<uint64_t> bare, elsewhere;
    for (const expr::Expr& step : program->steps()) step.columns(elsewhere);
    for (const expr::Expr& key : program->keys()) {
      const auto* c = key.as<expr::kind::Column>();
      if (c && key.type.tag == types::Tag::Text) {
        bare.insert(c->index);
      } else {
        key.columns(elsewhere);
      }
    }
    for (const auto& in : program->inputs()) {
      if (const auto* e = std::get_if<expr::Expr>(&in.value)) e->columns(elsewhere);
    }
    std::set<size_t> kept, refused;
    if (filter && filter->batch_columns) {
      refused.insert(predicate_columns.begin(), predicate_columns.end());
    } else if (filter) {
      elsewhere.insert(predicate_columns.begin(), predicate_columns.end());
    }
    for (size_t k = 0; k < input_list.size(); ++k) {
      if (constant(k)) continue;
      const auto& [c, type] = input_list[k];
      const size_t at = positions ? size_t((*positions)[k]) : k;
      if (type.tag == types::Tag::Text && bare.contains(c) && !elsewhere.contains(c)) {
        kept.insert(at);
      } else {
        refused.insert(at);
      }
    }
    for (size_t at : kept) {
      if (!refused.contains(at)) projection->deferrable.push_back(at);
    }
  }
  // TEXT inputs read by nothing but aggregate arguments over the column
  // alone stay entry numbers too, without a WHERE here or before (the
  // arguments are then evaluated for every row the batch holds): each
  // argument is evaluated per dictionary entry (pick_by_entry).
  std::vector<EntryColumn> entry_columns;
  if (!projection->router && !inner && !filter) {
    std::set<uint64_t> elsewhere;
    std::map<uint64_t, std::vector<size_t>> arguments;
    for (const expr::Expr& step : program->steps()) step.columns(elsewhere);
    for (const expr::Expr& key : program->keys()) key.columns(elsewhere);
    for (size_t a = 0; a < program->inputs().size(); ++a) {
      const auto* e = std::get_if<expr::Expr>(&program->inputs()[a].value);
      if (e == nullptr) continue;
      std::set<uint64_t> read;
      e->columns(read);
      if (read.size() == 1 && *read.begin() < width) {
        arguments[*read.begin()].push_back(a);
      } else {
        elsewhere.insert(read.begin(), read.end());
      }
    }
    std::map<size_t, size_t> feeds;  // plan columns per place of the batch
    for (size_t k = 0; k < input_list.size(); ++k) ++feeds[positions ? size_t((*positions)[k]) : k];
    for (size_t k = 0; k < input_list.size(); ++k) {
      const size_t at = positions ? size_t((*positions)[k]) : k;
      if (constant(k) || feeds[at] > 1) continue;
      const auto& [c, type] = input_list[k];
      auto found = arguments.find(c);
      if (type.tag != types::Tag::Text || found == arguments.end() || elsewhere.contains(c) ||
          std::find(projection->deferrable.begin(), projection->deferrable.end(), at) !=
              projection->deferrable.end()) {
        continue;
      }
      entry_columns.push_back(EntryColumn{at, c, type, found->second});
    }
    for (const EntryColumn& e : entry_columns) projection->deferrable.push_back(e.at);
  }
  // The keys that are a bare TEXT column the scan may deliver as
  // dictionary entry numbers (positions among the keys, ascending).
  auto entry_keys = [&]() {
    std::vector<size_t> found;
    for (size_t k = 0; k < program->keys().size() && k < projection->keys; ++k) {
      const auto* c = program->keys()[k].as<expr::kind::Column>();
      if (c == nullptr || program->keys()[k].type.tag != types::Tag::Text) continue;
      for (size_t i = 0; i < input_list.size(); ++i) {
        const size_t at = positions ? size_t((*positions)[i]) : i;
        if (input_list[i].first == c->index && !constant(i) &&
            std::find(projection->deferrable.begin(), projection->deferrable.end(), at) !=
                projection->deferrable.end()) {
          found.push_back(k);
          break;
        }
      }
    }
    return found;
  };
  // `shape` with the fields of `keys` taken as entry numbers.
  auto with_entry_keys = [](const arrow::Schema& shape, const std::vector<size_t>& keys) {
    std::vector<arrow::FieldRef> fields = shape.fields;
    for (size_t k : keys) {
      fields[k] = arrow::field(fields[k]->name, arrow::dictionary(arrow::uint16(), arrow::utf8()));
    }
    return arrow::schema(std::move(fields));
  };
  // By hashed partitions a listed batch keeps such keys as entry numbers
  // (Projection::listed_entry_keys): the lane, which reads, decodes and
  // lists every row, made the text of every row, where the partitions
  // number a text by its entry and read the text only for their new groups
  // (a grouping by a number and a text of 70,000 groups, 6 million rows: a
  // third of the one lane's time at 4 workers, beside three partitions
  // idle half of theirs; 230 -> 142-151 ms at 4 workers, 100 -> 65-74 at
  // 8).
  if (projection->listed_schema && !projection->routes.blocks && !projection->encoded) {
    projection->listed_entry_keys = entry_keys();
    if (!projection->listed_entry_keys.empty()) {
      projection->listed_entries_schema = with_entry_keys(*projection->listed_schema, projection->listed_entry_keys);
    }
  }
  std::shared_ptr<const Projection> shared_projection = projection;

  // Batches too small to be listed, which the fold would hold and join
  // (hashed partitions over a filter keeping few rows), are joined here
  // instead, on the thread that read them and while their columns are in
  // its cache, until they make as many rows as the fold joins; the joined
  // batch is listed by partition as any batch of that many rows is. The
  // routing thread then takes its rows from the list, where it copied
  // every held batch's columns into one and hashed its route keys.
  std::shared_ptr<const parquet_scan::Joiner> joiner;
  // Keys the consumer looks up by value (one or two INTEGER or DECIMAL
  // keys) fold cheaply there; any other key (a date, a text, three keys)
  // goes through a key row per group, which joined batches spare.
  bool by_value = !prepared.plan.group_by.empty() && prepared.plan.group_by.size() <= 2;
  for (const expr::Expr& key : prepared.plan.group_by) {
    by_value = by_value && (key.type.tag == types::Tag::Int || key.type.tag == types::Tag::Decimal);
  }
  const uint64_t joining_workers = by_value ? 3 : 1;
  if (projection->listed_schema && projection->routes.least_rows > 0 && !projection->encoded &&
      !projection->router) {
    auto made = std::make_shared<parquet_scan::Joiner>();
    made->rows = 2 * projection->routes.least_rows;
    made->copy_budget = budget;
    made->join = [shared_projection, budget](const std::vector<parquet_scan::TransformedBatch>& held)
        -> Result<parquet_scan::TransformedBatch> {
      const Projection& p = *shared_projection;
      int64_t rows = 0;
      for (const auto& t : held) rows += t.batch->num_rows;
      QX_ASSIGN_OR_RETURN(auto joined, concat_held(held, p.schema, budget));
      auto& [columns, reservation] = joined;
      arrow::SchemaRef shape = p.schema;
      if (uint64_t(rows) >= p.routes.least_rows) {
        if (p.routes.key >= p.keys) return Err("internal: missing route key");
        // The joined columns themselves, put in the list's order: the
        // reservation above pays for the copies once the columns they
        // replace go (as the copies are made, `reordered` pays for both).
        memory::Reservation reordered;
        const bool reorder = p.routes.in_list_order;
        const arrow::ArrayRef route_key = columns[p.routes.key];
        QX_ASSIGN_OR_RETURN(arrow::ArrayRef listed,
                            aggregation::partition_fold::list_rows(*route_key, p.routes.partitions, budget,
                                                                   reorder ? &columns : nullptr, &reordered));
        if (listed->null_count == 0) {
          QX_ASSIGN_OR_RETURN(memory::Reservation more, budget.reserve(arrow::memory_size(*listed)));
          reservation.absorb(std::move(more));
          columns.push_back(std::move(listed));
          shape = p.listed_schema;
        }
      }
      QX_ASSIGN_OR_RETURN(arrow::BatchRef out, arrow::RecordBatch::make(shape, std::move(columns), rows));
      count_lane_join();
      return parquet_scan::TransformedBatch{std::move(out), std::move(reservation), true, nullptr};
    };
    joiner = std::move(made);
  } else if (projection->grouped && (!projection->listed_schema || projection->routes.blocks) &&
             !projection->router && options.workers >= joining_workers) {
    // Batches sent as rows because they hold too many keys to shrink alone
    // (a key of some thousands of values over batches of 8,192 rows) are
    // held, joined with the next ones read on the same thread and grouped
    // together there (batch_groups::group_joined): the consumer, the one
    // thread every batch passes through, then folds each key's partial
    // states once per joined batch rather than every row. Where the joined
    // rows do not shrink either, they go on as they came. Keys looked up by
    // value join only from two lanes beside the consumer: with one, the
    // consumer has time to fold the rows itself, and the joining is the
    // slower side (10,000 keys of three sums over 6 million rows at 2
    // workers: 183 ms against 236; at 3, 159 against 154; at 8, 230
    // against 95; at 1, 383 against 467). Keys folded through key rows
    // join at any worker count (a day key over 7.5 million rows at 1
    // worker: 393 ms against 316).
    // Keys encoded as key rows on the lanes (two or more keys, one of them
    // TEXT) are held without them: the joined rows' groups get theirs as
    // they are grouped, and a batch going on alone gets its own then (a
    // day and a text key over 6 million rows at 8 workers: the lanes
    // encoded every row, and the consumer looked every row up by its key
    // row, 250 ms; joined, 80).
    if (projection->encoded) {
      std::vector<arrow::FieldRef> fields = projection->schema->fields;
      fields.pop_back();
      projection->held_schema = arrow::schema(std::move(fields));
    }
    // Text keys taken as entry numbers stay so in held batches (see
    // Projection::deferred_keys): the joined rows are coded by entry, and
    // only their groups' first rows get text, where every held row's text
    // was built and then copied into the joined column (a date and a text
    // key over 6 million rows, 17,682 groups: at 1 worker 355 -> 280 ms, at
    // 2 workers 165 -> 126, at 4 87 -> 66).
    projection->deferred_keys = entry_keys();
    if (!projection->deferred_keys.empty()) {
      projection->deferred_schema = with_entry_keys(
          projection->held_schema ? *projection->held_schema : *projection->schema, projection->deferred_keys);
    }
    auto made = std::make_shared<parquet_scan::Joiner>();
    made->rows = batch_groups::kJoinedBatches * options.batch_rows;
    const arrow::Schema& held_shape = projection->deferred_schema ? *projection->deferred_schema
                                      : projection->held_schema  ? *projection->held_schema
                                                                 : *projection->schema;
    auto most_rows = std::make_shared<std::atomic<uint64_t>>(most_joined_rows(held_shape, options, budget));
    made->copy_budget = budget;
    if (projection->held_schema || projection->deferred_schema) {
      made->alone = [shared_projection, budget](parquet_scan::TransformedBatch t)
          -> Result<parquet_scan::TransformedBatch> {
        const Projection& p = *shared_projection;
        QX_ASSIGN_OR_RETURN(t, with_text(p, std::move(t), budget));
        if (!p.held_schema || t.batch->schema != p.held_schema) {
          t.joiner = nullptr;
          return t;
        }
        const uint64_t rows = uint64_t(t.batch->num_rows);
        std::vector<expr::Value> keys;
        for (size_t k = 0; k < p.keys; ++k) keys.push_back(expr::Value{t.batch->column(k), nullptr});
        QX_ASSIGN_OR_RETURN(keys::Keys encoded, keys::Keys::with_text_encoding(keys, rows, budget, true));
        QX_ASSIGN_OR_RETURN(arrow::ArrayRef rows_column, encoded.as_large_binary());
        QX_ASSIGN_OR_RETURN(memory::Reservation more, budget.reserve(arrow::memory_size(*rows_column)));
        std::vector<arrow::ArrayRef> columns = t.batch->columns;
        columns.push_back(std::move(rows_column));
        QX_ASSIGN_OR_RETURN(arrow::BatchRef out, arrow::RecordBatch::make(p.schema, std::move(columns), int64_t(rows)));
        t.reservation.absorb(std::move(more));
        t.batch = std::move(out);
        t.joiner = nullptr;
        return t;
      };
    }
    // By key blocks, a held batch that goes on alone (its join did not
    // group) is listed and put in the order of its list there, as one sent
    // on at once would have been.
    if (projection->routes.blocks && projection->listed_schema && !made->alone) {
      made->alone = [shared_projection, budget](parquet_scan::TransformedBatch t)
          -> Result<parquet_scan::TransformedBatch> {
        const Projection& p = *shared_projection;
        t.joiner = nullptr;
        const int64_t rows = t.batch->num_rows;
        if (t.batch->schema != p.schema || rows == 0 || p.routes.key >= p.keys) return t;
        std::vector<arrow::ArrayRef> columns = t.batch->columns;
        if (p.one_block_schema && aggregation::partition_fold::one_block(*columns[p.routes.key])) {
          QX_ASSIGN_OR_RETURN(t.batch, arrow::RecordBatch::make(p.one_block_schema, std::move(columns), rows));
          return t;
        }
        // The copies are paid for while both they and the columns they
        // replace are held; the batch keeps its charge, as in row order.
        memory::Reservation reordered;
        QX_ASSIGN_OR_RETURN(arrow::ArrayRef listed,
                            aggregation::partition_fold::list_rows(*columns[p.routes.key], p.routes.partitions,
                                                                   budget, &columns, &reordered, true));
        if (listed->null_count != 0) return t;
        QX_ASSIGN_OR_RETURN(memory::Reservation more, budget.reserve(arrow::memory_size(*listed)));
        columns.push_back(std::move(listed));
        QX_ASSIGN_OR_RETURN(t.batch, arrow::RecordBatch::make(p.listed_schema, std::move(columns), rows));
        t.reservation.absorb(std::move(more));
        return t;
      };
    }
    // The joiner owns this function, so its address outlives every call.
    made->join = [shared_projection, budget, statistics, self = made.get(), least_rows = made->rows.load(),
                  most_rows](const std::vector<parquet_scan::TransformedBatch>& held)
        -> Result<parquet_scan::TransformedBatch> {
      const Projection& p = *shared_projection;
      uint64_t rows = 0;
      for (const auto& t : held) rows += uint64_t(t.batch->num_rows);
      const arrow::SchemaRef& shape = p.deferred_schema && held[0].batch->schema == p.deferred_schema
                                          ? p.deferred_schema
                                          : p.held_schema ? p.held_schema : p.schema;
      QX_ASSIGN_OR_RETURN(auto joined, concat_held(held, shape, budget));
      auto& [columns, reservation] = joined;
      expr_program::Evaluated evaluated;
      for (size_t k = 0; k < p.keys; ++k) evaluated.keys.push_back(expr::Value{columns[k], nullptr});
      for (const auto& input : p.inputs) {
        if (input) {
          evaluated.inputs.emplace_back(expr::Value{columns[*input], nullptr});
        } else {
          evaluated.inputs.emplace_back();
        }
      }
      QX_ASSIGN_OR_RETURN(std::optional<arrow::BatchRef> grouped,
                          batch_groups::group_joined(*p.grouped, evaluated, rows, budget));
      if (!grouped) {
        shrink_joins(*self, rows, least_rows, *most_rows);
        // Not an error the query sees: the reader sends the held batches on.
        return Err("internal: joined rows not grouped");
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation kept, budget.reserve(arrow::memory_size(**grouped)));
      grow_joins(*self, rows, uint64_t((*grouped)->num_rows), *most_rows);
      count_joined_grouping();
      {
        // The held batches went on grouped after all.
        std::lock_guard lock(statistics->mutex);
        for (const auto& t : held) statistics->grouped_batches += t.batches;
      }
      return parquet_scan::TransformedBatch{std::move(*grouped), std::move(kept), true, nullptr};
    };
    joiner = std::move(made);
  }

  // The INTEGER inputs stored as 64- or 32-bit values, which normalising
  // widens to 128 bits, may come widened by the reader itself as it decodes
  // them (parquet_scan::WideningTransform), sparing the reader's array at
  // the stored width and the widening pass over it. Only where this
  // transform is the first to see the batch and no WHERE makes them wait
  // for its mask. Per delivered column: its stored width, 0 where it is
  // not taken widened.
  std::vector<int> stored_widths;
  if (!inner && !filter) {
    for (size_t k = 0; k < input_list.size(); ++k) {
      if (constant(k)) continue;
      const auto& [c, type] = input_list[k];
      const size_t at = positions ? size_t((*positions)[k]) : k;
      const arrow::TypeId id = prepared.schema->field(c)->type->id;
      const int stored = id == arrow::TypeId::Int64 ? 8 : id == arrow::TypeId::Int32 ? 4 : 0;
      if (type.tag != types::Tag::Int || stored == 0 ||
          (at < stored_widths.size() && stored_widths[at] != 0 && stored_widths[at] != stored)) {
        continue;
      }
      if (at >= stored_widths.size()) stored_widths.resize(at + 1, 0);
      stored_widths[at] = stored;
    }
  }

  parquet_scan::Transform fn = [input_list, options, budget, program, shared_projection, statistics,
                                joiner, inner = std::move(inner), positions = std::move(positions),
                                constants = std::move(constants),
                                filter = std::move(filter), predicate_columns, stored_widths, entry_columns,
                                entry_values = std::make_shared<EntryValues>(),
                                width](arrow::BatchRef batch) -> Result<parquet_scan::TransformedBatch> {
    constexpr std::string_view kCancelled = "cancelled: query execution";
    if (options.cancelled()) return Err(std::string(kCancelled));
    // A column the reader widened is counted and charged at the bytes it
    // would have taken read at its stored width.
    const auto came_widened = [&](size_t column) {
      return column < stored_widths.size() && stored_widths[column] != 0 &&
             column < size_t(batch->num_columns()) && batch->column(column)->id() == arrow::TypeId::Decimal128;
    };
    uint64_t m = arrow::memory_size(*batch);
    bool widened = false;
    for (size_t column = 0; column < stored_widths.size(); ++column) {
      if (!came_widened(column)) continue;
      widened = true;
      const arrow::ArrayData& a = *batch->column(column);
      const uint64_t wide = a.buffers.size() > 1 && a.buffers[1] ? uint64_t(a.buffers[1]->capacity()) : 0;
      m = m - std::min(m, wide) + parquet::fixed_width_capacity(a.length, stored_widths[column]);
    }
    if (widened) count_widened();
    const uint64_t rows = uint64_t(batch->num_rows);
    std::optional<memory::Reservation> held;
    if (inner) {
      QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch t, (*inner)(std::move(batch)));
      batch = std::move(t.batch);
      held.emplace(std::move(t.reservation));
    } else {
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(m));
      held.emplace(std::move(r));
    }
    const auto normalising = Clock::now();
    expr::Input input;
    input.columns.resize(width);
    input.rows = uint64_t(batch->num_rows);
    // With the plan's WHERE applied here, the plan's INTEGER columns the
    // predicate does not read from them (stored as 32- or 64-bit values,
    // which normalising widens to 128 bits) wait for its mask: where the
    // batch goes on filtered, only the rows that pass are filtered at their
    // stored width and widened, instead of every row widened and then
    // filtered. A predicate over the batch's own columns reads its own
    // input (below), none of these. Widening a value cannot fail, so the
    // failures and their order are those of normalising every column first.
    std::vector<size_t> waiting;                // input_list positions
    std::vector<expr::Value> waiting_values;    // their columns as delivered
    for (size_t k = 0; k < input_list.size(); ++k) {
      if (!constants.empty() && constants[k]) {
        QX_ASSIGN_OR_RETURN(expr::Value v, constants[k]->eval(expr::Input{{}, input.rows}, budget));
        input.columns[input_list[k].first] = std::move(v);
        continue;
      }
      const size_t column = positions ? size_t((*positions)[k]) : k;
      if (column >= size_t(batch->num_columns())) return Err("internal: plan input width mismatch");
      arrow::ArrayRef array = batch->column(column);
      if (filter && input_list[k].second.tag == types::Tag::Int &&
          (array->id() == arrow::TypeId::Int64 || array->id() == arrow::TypeId::Int32) &&
          (filter->batch_columns || std::find(predicate_columns.begin(), predicate_columns.end(),
                                              input_list[k].first) == predicate_columns.end())) {
        // Charged at their stored width, half what widened they take.
        QX_ASSIGN_OR_RETURN(expr::Value v, expr::Value::adopt(std::move(array), budget));
        waiting.push_back(k);
        waiting_values.push_back(std::move(v));
        continue;
      }
      if (array->id() == arrow::TypeId::Dictionary) {
        const auto& deferrable = shared_projection->deferrable;
        if (input_list[k].second.tag != types::Tag::Text) return Err("internal: deferred text column");
        if (std::find(deferrable.begin(), deferrable.end(), column) == deferrable.end()) {
          QX_ASSIGN_OR_RETURN(array, parquet_scan::deferred_as_text(*array, nullptr, true));
        }
      }
      if (came_widened(column)) {
        // Charged as normalising the stored column charges its widened copy.
        const uint64_t validity = array->validity() != nullptr ? uint64_t(array->buffers[0]->size()) : 0;
        QX_ASSIGN_OR_RETURN(memory::Reservation r,
                            budget.reserve(sat_add(sat_add(sat_mul(uint64_t(array->length), 16), validity), 256)));
        input.columns[input_list[k].first] = expr::Value::allocated(std::move(array), std::move(r));
        continue;
      }
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(array, input_list[k].second, budget));
      input.columns[input_list[k].first] = std::move(v);
    }
    // Arguments over one column that came as entry numbers, per entry.
    std::vector<std::optional<expr::Value>> given;
    for (const EntryColumn& entry : entry_columns) {
      std::optional<expr::Value>& slot = input.columns[entry.column];
      if (!slot || slot->array->id() != arrow::TypeId::Dictionary) continue;
      QX_ASSIGN_OR_RETURN(const bool picked, pick_by_entry(*program, entry, width, *slot->array, budget, *entry_values, given));
      if (picked) {
        slot.reset();
        continue;
      }
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef text, parquet_scan::deferred_as_text(*slot->array, nullptr, true));
      QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(text, entry.type, budget));
      slot = std::move(v);
    }
    // A predicate over the batch's own columns gets an input of its own.
    expr::Input predicate_input;
    if (filter && filter->batch_columns) {
      predicate_input.columns.resize(size_t(batch->num_columns()));
      predicate_input.rows = uint64_t(batch->num_rows);
      for (uint64_t c : predicate_columns) {
        if (c >= uint64_t(batch->num_columns())) return Err("planner removed a required column");
        QX_ASSIGN_OR_RETURN(types::Type t, types::Type::from_field(*batch->schema->field(c)));
        QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(batch->column(c), t, budget));
        predicate_input.columns[c] = std::move(v);
      }
    }
    int64_t out_rows = batch->num_rows;
    batch.reset();
    held.reset();
    const double normalisation = seconds_since(normalising);
    const auto evaluating = Clock::now();
    // A grouped batch that kept more than half of its rows saved the
    // consumer little for the lane's work (two keys of mostly distinct
    // pairs): it counts as a declined batch, so the lanes soon try only
    // now and then, as for batches of too many keys.
    // Where joined batches are grouped (the grouping joiner), a batch that
    // kept more than a quarter goes on as rows instead, to be grouped with
    // the next ones (some thousands of days over batches of 8,192 rows:
    // about 2,400 groups a batch, 2,500 over sixteen batches joined); true
    // then.
    const bool joins_rows =
        joiner && (!shared_projection->listed_schema || shared_projection->routes.blocks);
    bool grouping_declined = false;
    auto note_shrink = [&](const arrow::RecordBatch& grouped, uint64_t rows_in) {
      const uint64_t least = joins_rows ? batch_groups::kJoinedShrink : 2;
      if (uint64_t(grouped.num_rows) * least <= rows_in) return false;
      shared_projection->grouped->declines->fetch_add(batch_groups::kDeclinesBeforeSkipping,
                                                      std::memory_order_relaxed);
      grouping_declined = joins_rows && shared_projection->grouped->joins();
      return grouping_declined;
    };
    // One short critical section per delivered batch.
    auto record = [&](bool grouped) {
      std::lock_guard lock(statistics->mutex);
      statistics->batches += 1;
      if (grouped) statistics->grouped_batches += 1;
      if (shared_projection->encoded) statistics->encoded_batches += 1;
      statistics->input_rows += rows;
      statistics->input_bytes += m;
      statistics->normalisation_seconds += normalisation;
      statistics->evaluation_seconds += seconds_since(evaluating);
    };
    if (filter) {
      const auto filtering = Clock::now();
      QX_ASSIGN_OR_RETURN(expr::Value mask_value,
                          filter->predicate.eval(filter->batch_columns ? predicate_input : input, budget));
      predicate_input = expr::Input{};
      const arrow::ArrayData& mask = expr::boolean(mask_value);
      const uint64_t kept = kept_rows(mask);
      {
        std::lock_guard lock(filter->counters->mutex);
        filter->counters->rows_in += rows;
        filter->counters->bytes_in += m;
        filter->counters->batches += 1;
        filter->counters->rows_out += kept;
        filter->counters->seconds += seconds_since(filtering);
      }
      const bool under_mask = shared_projection->grouped && kept > 0 && kept * 4 >= uint64_t(out_rows) * 3;
      if (under_mask && !waiting.empty()) {
        // Grouped under the mask: every row of the waiting columns is read.
        for (size_t i = 0; i < waiting.size(); ++i) {
          QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(waiting_values[i].array,
                                                                   input_list[waiting[i]].second, budget));
          waiting_values[i] = expr::Value{};
          input.columns[input_list[waiting[i]].first] = std::move(v);
        }
        waiting.clear();
        waiting_values.clear();
      }
      if (under_mask) {
        // Errors here are set aside: the rows filtered first decide.
        auto whole = program->evaluate(input, budget);
        if (whole) {
          auto grouped = batch_groups::group_columns(*shared_projection->grouped, *whole,
                                                     uint64_t(out_rows), budget, &mask);
          if (grouped && *grouped && !note_shrink(***grouped, kept)) {
            QX_ASSIGN_OR_RETURN(memory::Reservation reservation,
                                budget.reserve(arrow::memory_size(***grouped)));
            if (options.cancelled()) return Err(std::string(kCancelled));
            record(true);
            return parquet_scan::TransformedBatch{std::move(**grouped), std::move(reservation),
                                                  true};
          }
        }
      }
      QX_RETURN_IF_ERROR(build_text(input.columns, budget));
      QX_ASSIGN_OR_RETURN(input, filter_input(input, mask, budget, true));
      if (!waiting.empty()) {
        // The passing rows of the waiting columns at their stored width,
        // then widened.
        expr::Input stored;
        stored.columns.resize(width);
        stored.rows = uint64_t(out_rows);
        for (size_t i = 0; i < waiting.size(); ++i) {
          stored.columns[input_list[waiting[i]].first] = std::move(waiting_values[i]);
        }
        waiting_values.clear();
        QX_ASSIGN_OR_RETURN(stored, filter_input(stored, mask, budget, true));
        count_filtered_first();
        for (size_t i = 0; i < waiting.size(); ++i) {
          const uint64_t c = input_list[waiting[i]].first;
          QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(stored.columns[c]->array,
                                                                   input_list[waiting[i]].second, budget));
          stored.columns[c].reset();
          input.columns[c] = std::move(v);
        }
      }
      out_rows = int64_t(input.rows);
    }
    QX_ASSIGN_OR_RETURN(expr_program::Evaluated evaluated, program->evaluate(input, budget, given));
    input = expr::Input{};
    given.clear();
    std::optional<keys::Keys> encoded_keys;
    if (shared_projection->grouped && !grouping_declined) {
      QX_ASSIGN_OR_RETURN(std::optional<arrow::BatchRef> grouped,
                          batch_groups::group_columns(*shared_projection->grouped, evaluated,
                                                      uint64_t(out_rows), budget));
      if (grouped && !note_shrink(**grouped, uint64_t(out_rows))) {
        QX_ASSIGN_OR_RETURN(memory::Reservation reservation,
                            budget.reserve(arrow::memory_size(**grouped)));
        evaluated = expr_program::Evaluated{};
        if (options.cancelled()) return Err(std::string(kCancelled));
        record(true);
        return parquet_scan::TransformedBatch{std::move(*grouped), std::move(reservation), true};
      }
    }
    // Whether the grouping joiner holds this batch, asked once (joins()
    // counts the batches it is asked about); such a batch goes without key
    // rows (Projection::held_schema) and may keep its text keys' entry
    // numbers (Projection::deferred_keys).
    const bool joins_here =
        joins_rows && out_rows > 0 && (grouping_declined || shared_projection->grouped->joins());
    const bool keeps_entries =
        joins_here && keeps_entry_numbers(shared_projection->deferred_keys, evaluated.keys, out_rows);
    // A batch listed by hashed partitions may keep them too
    // (Projection::listed_entry_keys): the partitions number them by entry.
    const auto& routes = shared_projection->routes;
    const bool lists_entries =
        !keeps_entries && shared_projection->listed_entries_schema && uint64_t(out_rows) >= routes.least_rows &&
        keeps_entry_numbers(shared_projection->listed_entry_keys, evaluated.keys, out_rows);
    if (!keeps_entries && !lists_entries) QX_RETURN_IF_ERROR(build_text(evaluated.keys, budget));
    std::vector<arrow::ArrayRef> columns;
    uint64_t bytes = 0;
    for (const auto& k : evaluated.keys) columns.push_back(k.array);
    for (size_t a : shared_projection->with_input) {
      if (a >= evaluated.inputs.size() || !evaluated.inputs[a]) return Err("internal: missing aggregate input");
      columns.push_back(evaluated.inputs[a]->array);
    }
    if (const auto& router = shared_projection->router) {
      QX_ASSIGN_OR_RETURN(std::vector<arrow::ArrayRef> routes,
                          router->route(evaluated.inputs, uint64_t(out_rows)));
      for (auto& r : routes) columns.push_back(std::move(r));
      if (shared_projection->codes_column) {
        auto codes = batch_groups::local_codes(evaluated.keys, uint64_t(out_rows));
        if (!codes) {
          codes = arrow::new_null_array(arrow::uint32(), int64_t(out_rows));
        }
        columns.push_back(std::move(*codes));
      }
    }
    arrow::SchemaRef shape = shared_projection->schema;
    // Columns put in the list's order: the room of their copies, held until
    // the batch is paid for, and what the columns they replaced would have
    // been charged (the batch is charged that, as in row order).
    memory::Reservation reordered;
    uint64_t replaced_bytes = 0;
    const size_t replaced_columns = columns.size();
    const bool one_block = shared_projection->one_block_schema && !keeps_entries && !evaluated.keys.empty() &&
                           aggregation::partition_fold::one_block(*evaluated.keys[0].array);
    if (shared_projection->listed_schema && uint64_t(out_rows) >= routes.least_rows &&
        !(routes.blocks && (one_block || joins_here))) {
      // Listed here, while the lane has the route key in its cache.
      if (routes.key >= evaluated.keys.size()) return Err("internal: missing route key");
      const bool reorder = routes.in_list_order && !shared_projection->encoded;
      for (const auto& c : columns) replaced_bytes = sat_add(replaced_bytes, arrow::memory_size(*c));
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef listed,
                          aggregation::partition_fold::list_rows(*evaluated.keys[routes.key].array,
                                                                 routes.partitions, budget,
                                                                 reorder ? &columns : nullptr, &reordered,
                                                                 routes.blocks));
      if (listed->null_count == 0) {
        columns.push_back(std::move(listed));
        shape = lists_entries ? shared_projection->listed_entries_schema : shared_projection->listed_schema;
      }
    }
    if (lists_entries && shape != shared_projection->listed_entries_schema) {
      // Not listed after all (its scratch refused): its keys' text, as
      // every unlisted batch has it.
      for (size_t k : shared_projection->listed_entry_keys) {
        QX_ASSIGN_OR_RETURN(columns[k], parquet_scan::deferred_as_text(*columns[k], nullptr, true));
      }
    }
    const bool held_bare = joins_here && shared_projection->held_schema != nullptr;
    if (held_bare) shape = shared_projection->held_schema;
    if (keeps_entries) shape = shared_projection->deferred_schema;
    if (shared_projection->encoded && !encoded_keys && !held_bare) {
      QX_ASSIGN_OR_RETURN(keys::Keys k, keys::Keys::with_text_encoding(evaluated.keys, uint64_t(out_rows),
                                                                       budget, true));
      encoded_keys.emplace(std::move(k));
    }
    if (encoded_keys) {
      QX_ASSIGN_OR_RETURN(arrow::ArrayRef rows_column, encoded_keys->as_large_binary());
      columns.push_back(std::move(rows_column));
    }
    for (const auto& c : columns) bytes = sat_add(bytes, arrow::memory_size(*c));
    if (reordered.bytes() > 0) {
      // The reordered columns come first in `columns`.
      uint64_t copies = 0;
      for (size_t k = 0; k < replaced_columns; ++k) copies = sat_add(copies, arrow::memory_size(*columns[k]));
      bytes = sat_add(bytes - std::min(bytes, copies), replaced_bytes);
    }
    if (one_block) shape = shared_projection->one_block_schema;
    QX_ASSIGN_OR_RETURN(arrow::BatchRef out, arrow::RecordBatch::make(shape, std::move(columns), out_rows));
    QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
    encoded_keys.reset();
    evaluated = expr_program::Evaluated{};
    if (options.cancelled()) return Err(std::string(kCancelled));
    record(false);
    // A batch of rows too few to be listed may go on joined with the next;
    // one of too many keys to group alone, grouped with the next.
    const bool joinable =
        held_bare || keeps_entries || (joiner && shape == shared_projection->schema && out_rows > 0 &&
                      (joins_rows ? joins_here : uint64_t(out_rows) < shared_projection->routes.least_rows));
    return parquet_scan::TransformedBatch{std::move(out), std::move(reservation), true,
                                          joinable ? joiner : nullptr};
  };
  if (std::find_if(stored_widths.begin(), stored_widths.end(), [](int w) { return w != 0; }) != stored_widths.end()) {
    std::vector<size_t> columns;
    for (size_t at = 0; at < stored_widths.size(); ++at) {
      if (stored_widths[at] != 0) columns.push_back(at);
    }
    return std::make_pair(parquet_scan::Transform(parquet_scan::WideningTransform{std::move(columns), std::move(fn)}),
                          shared_projection);
  }
  return std::make_pair(std::move(fn), shared_projection);
}

#ifdef QX_TEST_HOOKS
namespace testing {
uint64_t filtered_first_batches() { return g_filtered_first_batches.load(std::memory_order_relaxed); }
uint64_t lane_joined_batches() { return g_lane_joined_batches.load(std::memory_order_relaxed); }
uint64_t widened_batches() { return g_widened_batches.load(std::memory_order_relaxed); }
uint64_t joined_groupings() { return g_joined_groupings.load(std::memory_order_relaxed); }
}  // namespace testing
#endif

}  // namespace quorlix::execute::scan_projection
