/*
 * Turns the key columns of a row into one byte string and tests uniqueness by putting those
 * strings into hash containers. key_bytes feeds two checks: validate_unique_key collects a full
 * row set in one set, while validate_index_update replays an UPDATE row by row against a map from
 * key to owning row. validate_constraints tests NOT NULL first and then runs validate_unique_key
 * for the table's keys and its unique indexes. Both hash checks keep one order: measure rows and
 * text, reserve the estimated memory, then build.
 */
#include "session/constraints.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace quorlix::session::constraints {

namespace {

template <class T>
void append_le(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));  // the engine runs on little-endian hosts only
  out.append(bytes, sizeof(T));
}

// a + b wraps exactly when a exceeds UINT64_MAX - b, and that subtraction itself cannot wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Buffer 2 of an Arrow Utf8 array holds the characters, after validity and offsets. Its whole size
// is taken without reading the offsets, which is enough for a memory estimate.
uint64_t utf8_value_bytes(const arrow::ArrayData& a) {
  if (a.id() != arrow::TypeId::Utf8 || a.buffers.size() < 3 || !a.buffers[2]) return 0;
  return a.buffers[2]->size();
}

}  // namespace

// A first pass looks for NULLs, so a row that has one is never encoded. The catalog type picks the
// encoding, and the array's own type must agree before its buffer is read as that type. For the
// key (INTEGER 1, TEXT 'ab') the result is 8 + 8 + 2 = 18 bytes.
Expected<std::optional<std::string>> key_bytes(const std::vector<Column>& columns, const Key& key,
                                               const std::vector<arrow::ArrayRef>& batch_columns, int64_t row) {
  for (uint64_t p : key) {
    if (batch_columns[p]->is_null(row)) return std::optional<std::string>();
  }
  std::string out;
  out.reserve(24 * key.size());
  for (uint64_t p : key) {
    const arrow::ArrayData& a = *batch_columns[p];
    const types::Type type = columns[p].type;
    auto expect = [&](arrow::TypeId id) { return a.id() == id; };
    switch (type.tag) {
      case types::Tag::Int:
        if (!expect(arrow::TypeId::Int64)) return internal("invalid catalog array");
        append_le(out, a.values<int64_t>()[row]);
        break;
      case types::Tag::Decimal:
        if (!expect(arrow::TypeId::Decimal128)) return internal("invalid catalog array");
        append_le(out, a.decimal_value(row));
        break;
      case types::Tag::Float: {
        if (!expect(arrow::TypeId::Float64)) return internal("invalid catalog array");
        double v = a.values<double>()[row];
        if (v == 0.0) v = 0.0;  // -0.0 and +0.0 are one key
        append_le(out, v);
        break;
      }
      case types::Tag::Bool:
        if (!expect(arrow::TypeId::Boolean)) return internal("invalid catalog array");
        out.push_back(a.bool_value(row) ? 1 : 0);
        break;
      case types::Tag::Text: {
        if (!expect(arrow::TypeId::Utf8)) return internal("invalid catalog array");
        const std::string_view s = a.binary_value(row);
        // Without the length, the two-column keys ('a', 'bc') and ('ab', 'c') would both encode as
        // the bytes abc and count as duplicates.
        append_le(out, uint64_t(s.size()));
        out.append(s);
        break;
      }
      case types::Tag::Date:
        if (!expect(arrow::TypeId::Date32)) return internal("invalid catalog array");
        append_le(out, a.values<int32_t>()[row]);
        break;
      case types::Tag::Binary:
        return fail("binary catalog columns", kUnsupported);
      default:
        return internal("NULL catalog column");
    }
  }
  return std::optional<std::string>(std::move(out));
}

uint64_t key_text_bytes(const Key& key, const std::vector<arrow::BatchRef>& batches) {
  uint64_t total = 0;
  for (const auto& b : batches) {
    for (uint64_t p : key) total = saturating_add(total, utf8_value_bytes(*b->columns[p]));
  }
  return total;
}

}  // namespace quorlix::session::constraints

namespace quorlix::session {

using constraints::key_bytes;

namespace {

uint64_t total_rows(const std::vector<arrow::BatchRef>& batches) {
  uint64_t rows = 0;
  for (const auto& b : batches) rows += uint64_t(b->num_rows);
  return rows;
}

// rows × (per_column × width + per_row) + 2 × text, or nothing on overflow.
std::optional<uint64_t> hash_estimate(uint64_t rows, uint64_t width, uint64_t per_column, uint64_t per_row,
                                      uint64_t text) {
  // With 1000 rows, a key of 2 columns, 24 per column, 128 per row and 5000 bytes of text: 1000 ×
  // (48 + 128) + 10000 = 186000.
  uint64_t per, product, twice_text, total;
  if (__builtin_mul_overflow(per_column, width, &per) || __builtin_add_overflow(per, per_row, &per) ||
      __builtin_mul_overflow(rows, per, &product)) {
    return std::nullopt;
  }
  // Doubling 2^63 or more would wrap to a small number. UINT64_MAX instead makes the next addition
  // overflow as soon as product is not zero, so the caller gets nothing rather than a low
  // estimate.
  twice_text = text >= (uint64_t(1) << 63) ? UINT64_MAX : 2 * text;
  if (__builtin_add_overflow(product, twice_text, &total)) return std::nullopt;
  return total;
}

}  // namespace

// Rows are compared only with each other, so batches must hold the complete row set the key has to
// be unique over. CREATE UNIQUE INDEX calls this directly on the table's current batches.
Done Session::validate_unique_key(const std::vector<Column>& columns, const Key& key,
                                  const std::vector<arrow::BatchRef>& batches) const {
  const uint64_t rows = total_rows(batches);
  const uint64_t text = constraints::key_text_bytes(key, batches);
  auto estimate = hash_estimate(rows, key.size(), 24, 128, text);
  if (!estimate) return fail("constraint memory overflow", kResource);
  auto reservation = reserve(*estimate);
  if (!reservation) return std::unexpected(reservation.error());
  std::unordered_set<std::string> seen;
  seen.reserve(size_t(rows));
  for (const auto& batch : batches) {
    for (int64_t r = 0; r < batch->num_rows; ++r) {
      QX_SESSION_CHECK(mutation_checkpoint());
      auto bytes = key_bytes(columns, key, batch->columns, r);
      if (!bytes) return std::unexpected(bytes.error());
      // A key with a NULL is not inserted, so any number of such rows may coexist.
      if (!*bytes) continue;
      if (!seen.insert(std::move(**bytes)).second) return fail("UNIQUE/PRIMARY KEY violation", kSemantic);
    }
  }
  return {};
}

// NOT NULL is decided from each column's null_count without visiting rows, so it runs before the
// hash checks that read every row.
Done Session::validate_constraints(const std::string& table_name, const Table& table,
                                   const std::vector<arrow::BatchRef>& batches) const {
  for (const auto& batch : batches) {
    QX_SESSION_CHECK(mutation_checkpoint());
    const size_t n = std::min(batch->columns.size(), table.columns.size());
    for (size_t c = 0; c < n; ++c) {
      if (!table.columns[c].nullable && batch->columns[c]->null_count > 0) {
        return fail("NOT NULL violation: " + table.columns[c].name, kSemantic);
      }
    }
  }
  for (const Key& key : table.keys) QX_SESSION_CHECK(validate_unique_key(table.columns, key, batches));
  // indexes_ covers the whole session, hence the filter by table name. Non-unique indexes
  // constrain nothing.
  for (const auto& [name, index] : indexes_) {
    if (index.unique && index.table == table_name) {
      QX_SESSION_CHECK(validate_unique_key(table.columns, index.positions, batches));
    }
  }
  return {};
}

// Expects new_batches to hold the table's rows in their old order, since row i of one list is
// taken as the successor of row i of the other.
Done Session::validate_index_update(const std::string& table_name, const Table& table,
                                    const std::vector<arrow::BatchRef>& new_batches) const {
  const uint64_t rows = total_rows(new_batches);
  if (rows != table.rows) return internal("UPDATE index row inventory differs");
  if (indexes_.empty()) return {};
  for (const auto& [name, index] : indexes_) {
    if (!index.unique || index.table != table_name) continue;
    const Key& key = index.positions;
    uint64_t text = 0;
    // Old and new text are both counted because, during the walk, the map holds new keys of
    // visited rows beside old keys of rows still to come.
    for (const auto* list : {&table.batches, &new_batches}) {
      for (const auto& b : *list) {
        for (uint64_t p : key) {
          const arrow::ArrayData& a = *b->columns[p];
          const uint64_t t = a.id() == arrow::TypeId::Utf8 && a.buffers.size() > 2 && a.buffers[2] ? a.buffers[2]->size() : 0;
          if (__builtin_add_overflow(text, t, &text)) return fail("UPDATE index key size overflow", kResource);
        }
      }
    }
    if (text >= (uint64_t(1) << 63)) return fail("UPDATE index memory overflow", kResource);
    auto estimate = hash_estimate(rows, key.size(), 96, 256, text);
    if (!estimate) return fail("UPDATE index memory overflow", kResource);
    auto reservation = reserve(*estimate);
    if (!reservation) return std::unexpected(reservation.error());

    std::unordered_map<std::string, uint64_t> owners;
    owners.reserve(size_t(rows));
    uint64_t ordinal = 0;
    for (const auto& batch : table.batches) {
      for (int64_t r = 0; r < batch->num_rows; ++r, ++ordinal) {
        QX_SESSION_CHECK(mutation_checkpoint());
        auto bytes = key_bytes(table.columns, key, batch->columns, r);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) continue;
        // The old rows should already satisfy the index, so a duplicate here is an internal error
        // and not the user's violation.
        if (!owners.emplace(std::move(**bytes), ordinal).second) {
          return internal("existing UNIQUE index contains duplicate keys");
        }
      }
    }
    // Walk old and new rows in step; batch boundaries of the two lists may differ.
    size_t ob = 0, nb = 0;
    int64_t orow = 0, nrow = 0;
    for (ordinal = 0; ordinal < rows; ++ordinal) {
      // A while loop, not an if, because empty batches must be skipped as well.
      while (orow >= table.batches[ob]->num_rows) { ++ob; orow = 0; }
      while (nrow >= new_batches[nb]->num_rows) { ++nb; nrow = 0; }
      QX_SESSION_CHECK(mutation_checkpoint());
      auto old_key = key_bytes(table.columns, key, table.batches[ob]->columns, orow++);
      if (!old_key) return std::unexpected(old_key.error());
      auto new_key = key_bytes(table.columns, key, new_batches[nb]->columns, nrow++);
      if (!new_key) return std::unexpected(new_key.error());
      // An unchanged key keeps its entry. Two NULL keys fail this test but also both steps below,
      // so they leave the map alone.
      if (*old_key && *new_key && **old_key == **new_key) continue;
      // The row gives up its old key before claiming the new one. Changing keys 1, 2 to 0, 1
      // passes, as row 0 frees 1 before row 1 takes it; changing them to 2, 3 fails at row 0,
      // because row 1 still owns 2.
      if (*old_key) {
        auto it = owners.find(**old_key);
        if (it == owners.end() || it->second != ordinal) return internal("UPDATE index source identity differs");
        owners.erase(it);
      }
      if (*new_key && !owners.emplace(std::move(**new_key), ordinal).second) {
        return fail("UNIQUE/PRIMARY KEY violation", kSemantic);
      }
    }
  }
  return {};
}

}  // namespace quorlix::session
