// REPLACE by key and the shared commit of a whole new batch list.
//
// replace_insert: every existing row whose key (any PRIMARY KEY, UNIQUE
// constraint or UNIQUE index of the table) equals a new row's key is dropped,
// and of several new rows with equal keys only the last survives. One hash
// map per key, from key bytes to the row currently holding them, is filled in
// row order (existing rows first, then the new batch); a new row that meets
// a held key clears the holder's keep flag. Surviving rows keep their order;
// batches whose rows all survive are shared, batches with no survivor are
// dropped untouched, the rest are filtered.
//
// replace_batches validates the list, writes it as the table's new snapshot,
// deletes the old file and only then swaps the table's batches, rows and
// charges (UPDATE, DELETE and REPLACE all commit through it).
#include <unordered_map>

#include "arrow/compute/filter.h"
#include "session.h"
#include "session/cells.h"
#include "session/constraints.h"

namespace quorlix::session {

namespace {

struct Checked {
  uint64_t value = 0;
  bool overflow = false;
  Checked& add(uint64_t v) { overflow |= __builtin_add_overflow(value, v, &value); return *this; }
};

bool mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

uint64_t utf8_bytes(const arrow::ArrayData& a) {
  return a.id() == arrow::TypeId::Utf8 && a.buffers.size() > 2 && a.buffers[2] ? a.buffers[2]->size() : 0;
}

}  // namespace

Expected<uint64_t> Session::replace_insert(const std::string& table_name, arrow::BatchRef batch,
                                           memory::Reservation prepaid) {
  const Table& table = tables_.at(table_name);
  const size_t columns = table.columns.size();
  for (size_t c = 0; c < std::min(columns, batch->columns.size()); ++c) {
    if (!table.columns[c].nullable && batch->columns[c]->null_count > 0) {
      return fail("NOT NULL violation: " + table.columns[c].name, kSemantic);
    }
  }
  const uint64_t old_rows = table.rows;
  const uint64_t new_rows = uint64_t(batch->num_rows);
  uint64_t total;
  if (!add(old_rows, new_rows, &total)) return fail("REPLACE row count overflow", kResource);

  std::vector<Key> keys = table.keys;
  for (const auto& [index_name, index] : indexes_) {
    if (index.unique && index.table == table_name) keys.push_back(index.positions);
  }
  std::vector<arrow::BatchRef> sources = table.batches;
  sources.push_back(batch);

  // Scratch: row flags and descriptors, then one hash map per key.
  uint64_t estimate, per_batch, batch_part;
  if (total >= (uint64_t(1) << 59) || !mul(32, columns, &per_batch) || !add(per_batch, 256, &per_batch) ||
      !mul(uint64_t(table.batches.size()) + 1, per_batch, &batch_part) || !add(32 * total, batch_part, &estimate)) {
    return fail("REPLACE metadata size overflow", kResource);
  }
  if (keys.size() >= (uint64_t(1) << 56) || !add(estimate, 256 * uint64_t(keys.size()), &estimate)) {
    return fail("REPLACE metadata size overflow", kResource);
  }
  for (const Key& key : keys) {
    uint64_t text = 0, per_row, term;
    for (uint64_t p : key) {
      if (table.columns[p].type.tag != types::Tag::Text) continue;
      for (const auto& b : sources) {
        if (!add(text, utf8_bytes(*b->columns[p]), &text)) return fail("REPLACE key size overflow", kResource);
      }
    }
    if (!mul(24, key.size(), &per_row) || !add(per_row, 128, &per_row) || !mul(total, per_row, &term) ||
        text >= (uint64_t(1) << 63) || !add(term, 2 * text, &term)) {
      return fail("REPLACE key size overflow", kResource);
    }
    if (!add(estimate, term, &estimate)) return fail("REPLACE scratch size overflow", kResource);
  }
  QX_SESSION_ASSIGN(memory::Reservation scratch, reserve(estimate));

  std::vector<uint8_t> keep(size_t(total), 1);
  {
    std::vector<std::unordered_map<std::string, uint64_t>> holders(keys.size());
    for (auto& h : holders) h.reserve(size_t(total));
    uint64_t row_number = 0;
    for (const auto& source : sources) {
      for (int64_t r = 0; r < source->num_rows; ++r, ++row_number) {
        QX_SESSION_CHECK(mutation_checkpoint());
        for (size_t k = 0; k < keys.size(); ++k) {
          QX_SESSION_ASSIGN(auto bytes, constraints::key_bytes(table.columns, keys[k], source->columns, r));
          if (!bytes) continue;
          auto [it, inserted] = holders[k].try_emplace(std::move(*bytes), row_number);
          if (!inserted) {
            if (row_number >= old_rows) keep[size_t(it->second)] = 0;
            it->second = row_number;
          }
        }
      }
    }
  }
  uint64_t kept = 0;
  for (uint8_t f : keep) kept += f;
  if (kept > limits_.max_rows) return fail("table row limit exceeded", kResource);

  const uint64_t used_by_others = catalog_bytes_used_ - table.catalog_charge + table.metadata_charge;
  const uint64_t room = limits_.catalog_bytes > used_by_others ? limits_.catalog_bytes - used_by_others : 0;
  QX_SESSION_ASSIGN(memory::Reservation allowance, reserve(room));

  std::vector<arrow::BatchRef> output;
  uint64_t used = 0;
  uint64_t first = 0;
  for (const auto& source : sources) {
    QX_SESSION_CHECK(mutation_checkpoint());
    const uint64_t n = uint64_t(source->num_rows);
    const uint8_t* flags = keep.data() + first;
    first += n;
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; ++i) k += flags[i];
    if (k == 0) continue;
    uint64_t estimate_bytes = 0;
    if (k == n) {
      estimate_bytes = batch_memory_size(*source);
    } else {
      Checked e;
      for (size_t c = 0; c < source->columns.size(); ++c) {
        uint64_t fixed;
        if (!mul(17, k, &fixed) || !add(fixed, 256, &fixed)) return fail("REPLACE gather size overflow", kResource);
        e.add(fixed);
        const arrow::ArrayData& a = *source->columns[c];
        if (a.id() == arrow::TypeId::Utf8) {
          for (uint64_t i = 0; i < n; ++i) {
            if (flags[i] && a.is_valid(int64_t(i))) e.add(a.binary_value(int64_t(i)).size());
          }
        }
      }
      if (e.overflow) return fail("REPLACE gather size overflow", kResource);
      estimate_bytes = e.value;
    }
    uint64_t need;
    if (!add(estimate_bytes, 128 * uint64_t(columns) + 256, &need)) return fail("REPLACE output size overflow", kResource);
    if (need > (room > used ? room - used : 0)) return fail("REPLACE exceeds catalog memory limit", kResource);
    arrow::BatchRef out = source;
    if (k != n) {
      arrow::BooleanBuilder mask;
      mask.reserve(int64_t(n));
      for (uint64_t i = 0; i < n; ++i) mask.append(flags[i] != 0);
      auto filtered = arrow::compute::filter_batch(*source, *mask.finish());
      if (!filtered) return internal(filtered.error());
      out = std::move(*filtered);
    }
    if (!add(used, batch_memory_size(*out) + 256 + 128 * uint64_t(columns), &used)) {
      return fail("REPLACE output size overflow", kResource);
    }
    if (used > room) return fail("REPLACE exceeds catalog memory limit", kResource);
    output.push_back(std::move(out));
  }
  allowance.release_excess(used);
  scratch = memory::Reservation();
  keep = {};
  sources.clear();
  batch.reset();
  prepaid = memory::Reservation();
  return replace_batches(table_name, std::move(output), std::move(allowance), used, new_rows);
}

Expected<uint64_t> Session::replace_batches(const std::string& table_name, std::vector<arrow::BatchRef> batches,
                                            memory::Reservation reservation, uint64_t bytes, uint64_t count) {
  Table& table = tables_.at(table_name);
  QX_SESSION_CHECK(validate_constraints(table_name, table, batches));
  uint64_t rows = 0;
  for (const auto& b : batches) rows += uint64_t(b->num_rows);
  if (rows > limits_.max_rows) return fail("table row limit exceeded", kResource);
  uint64_t charge;
  if (!add(bytes, table.metadata_charge, &charge)) return fail("catalog byte count overflow", kResource);
  const uint64_t others = catalog_bytes_used_ - table.catalog_charge;
  if ((limits_.catalog_bytes > others ? limits_.catalog_bytes - others : 0) < charge) {
    return fail("catalog memory limit exceeded", kResource);
  }
  QX_SESSION_ASSIGN(WrittenFile snapshot, write_snapshot(table.schema, batches));
  QX_SESSION_CHECK(mutation_checkpoint());
  QX_SESSION_CHECK(unlink_snapshot(table.snapshot_path));
  storage_bytes_used_ = storage_bytes_used_ - table.snapshot_bytes + snapshot.size_bytes;
  catalog_bytes_used_ = catalog_bytes_used_ - table.catalog_charge + charge;
  table.catalog_charge = charge;
  table.snapshot_bytes = snapshot.size_bytes;
  table.snapshot_path = snapshot.file.path();
  table.rows = rows;
  table.batches = std::move(batches);
  table.batch_reservations.clear();
  table.batch_reservations.push_back(std::move(reservation));
  snapshot.file.commit();
  return count;
}

}  // namespace quorlix::session
