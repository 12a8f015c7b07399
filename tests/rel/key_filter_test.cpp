// Runtime key filters: the key mask of a batch on every road (direct,
// bitmap, pair set, encoded key rows) against a reference computed here;
// which joins get a filter and where it goes (limits, modes, widths, the
// target search through projections, plans, joins and shared scans).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>

#include "support/parquet_file.h"
#include "join_index.h"
#include "keys.h"
#include "parquet/writer.h"
#include "rel/key_filter.h"
#include "rel/operators.h"
#include "rel/planner.h"
#include "rel_fixture.h"

namespace quorlix::rel {
namespace {

using bound::col;
using testing::Harness;
using types::Type;

// The encoded key rows of one batch of key columns (internal form).
KeySet key_set(const std::vector<arrow::ArrayRef>& columns, const memory::Budget& budget) {
  std::vector<expr::Value> values;
  for (const auto& c : columns) values.push_back(bound::value(budget, c));
  auto keys = keys::Keys::with_text_encoding(values, uint64_t(columns[0]->length), budget, true);
  EXPECT_TRUE(keys) << keys.error();
  KeySet set;
  for (uint64_t i = 0; i < keys->rows(); ++i) {
    if (keys->valid(i)) set.emplace(keys->row(i));
  }
  return set;
}

std::vector<bool> bits(const arrow::ArrayRef& mask) {
  EXPECT_EQ(mask->null_count, 0);
  std::vector<bool> out;
  for (int64_t i = 0; i < mask->length; ++i) out.push_back(mask->bool_value(i));
  return out;
}

arrow::BatchRef batch_of(std::vector<arrow::ArrayRef> columns) {
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < columns.size(); ++i) fields.push_back(arrow::field("c" + std::to_string(i), columns[i]->type, true));
  return *arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns));
}

TEST(KeyFilter, MaskOnEveryRoadMatchesTheKeySet) {
  memory::Budget budget(uint64_t(1) << 30);
  const Type dec = Type::decimal(2);
  // Build keys, as the internal form the joins encode.
  const KeySet ints = key_set({bound::column(Type::integer(), "[3, 5, -1, 1000]")}, budget);
  const KeySet texts = key_set({bound::column(Type::text(), "['a', 'bb', '']")}, budget);
  const KeySet pairs = key_set({bound::column(Type::integer(), "[1, 2, 3]"), bound::column(dec, "[0.10, 0.20, 0.30]")}, budget);
  struct Case {
    const char* name;
    const KeySet* set;
    bool numeric, pair;
    std::vector<expr::Expr> keys;
    std::vector<arrow::ArrayRef> columns;
    std::vector<bool> expected;
  };
  const auto i64 = bound::int64_column("[3, 4, null, -1, 1000, 5]");
  const auto wide = bound::column(Type::integer(), "[3, 4, null, -1, 1000, 5]");
  const std::vector<bool> int_expected = {true, false, false, true, true, true};
  const auto plus_zero = bound::bin(expr::Op::Add, col(0, Type::integer()), bound::lit(0), Type::integer());
  const std::vector<Case> cases = {
      {"key rows, raw Int64", &ints, false, false, {col(0, Type::integer())}, {i64}, int_expected},
      {"bitmap, direct on Int64", &ints, true, false, {col(0, Type::integer())}, {i64}, int_expected},
      {"bitmap, evaluated wide integer", &ints, true, false, {col(0, Type::integer())}, {wide}, int_expected},
      {"bitmap, computed key", &ints, true, false, {plus_zero}, {i64}, int_expected},
      {"key rows, text", &texts, false, false, {col(1, Type::text())},
       {i64, bound::column(Type::text(), "['a', 'b', null, '', 'bb', 'a ']")}, {true, false, false, true, true, false}},
      {"pair set, direct", &pairs, false, true, {col(0, Type::integer()), col(1, dec)},
       {bound::int64_column("[1, 1, 2, null, 3]"), bound::column(dec, "[0.10, 0.20, 0.20, 0.10, null]")},
       {true, false, true, false, false}},
      {"pair set, evaluated", &pairs, false, true, {col(0, Type::integer()), col(1, dec)},
       {bound::column(Type::integer(), "[1, 1, 2, null, 3]"), bound::column(dec, "[0.10, 0.20, 0.20, 0.10, null]")},
       {true, false, true, false, false}},
      {"key rows, pairs", &pairs, false, false, {col(0, Type::integer()), col(1, dec)},
       {bound::int64_column("[1, 1, 2, null, 3]"), bound::column(dec, "[0.10, 0.20, 0.20, 0.10, null]")},
       {true, false, true, false, false}},
  };
  for (const auto& c : cases) {
    ScanKeyFilter f;
    f.keys = c.keys;
    f.set = std::make_shared<const KeySet>(*c.set);
    if (c.numeric) {
      f.numeric = numeric_membership(c.keys, *c.set, budget);
      ASSERT_TRUE(f.numeric) << c.name;
      f.set = std::make_shared<const KeySet>();  // the bitmap answers alone
    }
    if (c.pair) {
      f.pair = numeric_pair_membership(c.keys, *c.set, budget);
      ASSERT_TRUE(f.pair) << c.name;
    }
    const uint64_t used = budget.used();
    {
      auto mask = scan_key_mask(*batch_of(c.columns), f, budget);
      ASSERT_TRUE(mask) << c.name << ": " << mask.error();
      EXPECT_EQ(bits(*mask), c.expected) << c.name;
    }
    EXPECT_EQ(budget.used(), used) << c.name;
  }
  // An empty set passes nothing.
  ScanKeyFilter none{{col(0, Type::integer())}, std::make_shared<const KeySet>(), nullptr, nullptr, nullptr};
  auto mask = scan_key_mask(*batch_of({i64}), none, budget);
  ASSERT_TRUE(mask);
  EXPECT_EQ(bits(*mask), std::vector<bool>(6, false));
  // A mask the budget cannot pay for is the budget's message.
  memory::Budget tight(budget.used() + 10);
  auto refused = scan_key_mask(*batch_of({i64}), none, tight);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("resource-limit: accounted memory")) << refused.error();
}

TEST(KeyFilter, MembershipBuildersNeedNumericKeysOfTheirShape) {
  memory::Budget budget(uint64_t(1) << 30);
  const KeySet ints = key_set({bound::column(Type::integer(), "[1, 2]")}, budget);
  const KeySet texts = key_set({bound::column(Type::text(), "['a']")}, budget);
  const KeySet pairs = key_set({bound::column(Type::integer(), "[1, 2]"), bound::column(Type::integer(), "[5, 6]")}, budget);
  // A pair row whose second value is absent (presence byte 0).
  std::string absent(34, '\0');
  absent[0] = 1;
  absent[2] = 1;
  const KeySet null_pair = {absent};
  const std::vector<expr::Expr> one_int = {col(0, Type::integer())};
  const std::vector<expr::Expr> two_int = {col(0, Type::integer()), col(1, Type::integer())};
  EXPECT_TRUE(numeric_membership(one_int, ints, budget));
  EXPECT_FALSE(numeric_membership({col(0, Type::text())}, texts, budget));
  EXPECT_FALSE(numeric_membership(one_int, KeySet(), budget));
  EXPECT_FALSE(numeric_membership(two_int, pairs, budget));
  auto p = numeric_pair_membership(two_int, pairs, budget);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pairs.size(), 2u);
  EXPECT_TRUE(p->first && p->second);
  EXPECT_EQ(p->reservation.bytes(), 2 * 128u + 256u);
  EXPECT_FALSE(numeric_pair_membership(two_int, null_pair, budget));
  EXPECT_FALSE(numeric_pair_membership({col(0, Type::integer()), col(1, Type::real())}, pairs, budget));
  // An empty set gives a pair membership that contains nothing and no bitmaps.
  auto empty = numeric_pair_membership(two_int, KeySet(), budget);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->first || empty->second || empty->contains(1, 5));
}

// Key columns for the mask table: `Build` columns in the internal form the
// joins encode (Decimal128(38, scale)), `Probe` columns as a scan decodes
// them (Int32, Int64 or Decimal128 of a scale); NULL is nullopt.
using Cells = std::vector<std::optional<types::int128>>;
enum class Raw { Int32, Int64, Decimal };
struct ProbeColumn {
  Raw raw;
  int32_t scale;  // of the key type and, for Decimal, the column
  Cells cells;
};

arrow::ArrayRef internal_column(const Cells& cells, int32_t scale) {
  arrow::Decimal128Builder b(38, scale);
  for (const auto& v : cells) v ? b.append(*v) : b.append_null();
  return b.finish_unchecked();
}

arrow::ArrayRef raw_column(const ProbeColumn& c) {
  switch (c.raw) {
    case Raw::Int32: {
      arrow::PrimitiveBuilder<int32_t> b(arrow::int32());
      for (const auto& v : c.cells) v ? b.append(int32_t(*v)) : b.append_null();
      return b.finish();
    }
    case Raw::Int64: {
      arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
      for (const auto& v : c.cells) v ? b.append(int64_t(*v)) : b.append_null();
      return b.finish();
    }
    case Raw::Decimal: return internal_column(c.cells, c.scale);
  }
  return nullptr;
}

Type key_type(const ProbeColumn& c) { return c.raw == Raw::Decimal ? Type::decimal(uint8_t(c.scale)) : Type::integer(); }

// The mask of one or two numeric keys on the bitmap-first pair road and
// the encoded key rows, each against the rows whose
// key tuple (no NULL in it) is a build tuple, worked out here: a table of
// key sets (sparse, dense, leading on either column, negative, beyond 64
// bits where no bitmap is built, DECIMAL of several scales, Int32 columns
// with negative values, empty, hitting every row, NULLs on either side)
// over probe rows that hit, miss by one column, miss by the other, miss
// both, lie outside either bitmap, and cross several 64-row words, sliced.
// Each mask leaves the budget where it found it.
TEST(KeyFilter, PairAndSingleMasksAgreeOnEveryRoad) {
  using types::int128;
  std::mt19937_64 rng(20);
  struct Case {
    const char* name;
    std::vector<Cells> build;   // one or two key columns of build rows
    std::vector<Raw> raws;      // how the probe side stores each key
    std::vector<int32_t> scales;
    bool numeric;               // a bitmap (single) or a pair membership is expected
    std::optional<bool> second_leads;
    bool hit_every_row = false; // probe rows drawn from the build tuples only
  };
  // Build tuples: n pairs whose first values come from `firsts` distinct
  // values in [lo1, lo1 + span1) and seconds from [lo2, lo2 + span2).
  const auto pairs = [&](size_t n, int128 lo1, uint64_t span1, size_t firsts, int128 lo2, uint64_t span2) {
    std::vector<int128> chosen;
    for (size_t i = 0; i < firsts; ++i) chosen.push_back(lo1 + int128(rng() % span1));
    Cells a, b;
    for (size_t i = 0; i < n; ++i) {
      a.push_back(chosen[i % chosen.size()]);
      b.push_back(lo2 + int128(rng() % span2));
    }
    return std::vector<Cells>{a, b};
  };
  const int128 big = int128(1) << 80;
  auto with_nulls = pairs(60, -500, 1000, 20, -30, 60);
  with_nulls[0][3] = std::nullopt;
  with_nulls[1][7] = std::nullopt;
  const std::vector<Case> cases = {
      {"sparse first key leads", pairs(400, 1, 200000, 100, 1, 100), {Raw::Int64, Raw::Int64}, {0, 0}, true, false},
      {"sparse second key leads", [&] { auto p = pairs(400, 1, 100, 100, 1, 200000); return p; }(),
       {Raw::Int64, Raw::Int64}, {0, 0}, true, true},
      {"negative keys over Int32", pairs(200, -100000, 5000, 50, -9, 18), {Raw::Int32, Raw::Int32}, {0, 0}, true, {}},
      {"Int32 beside Int64", pairs(200, -70000, 140000, 60, -40, 80), {Raw::Int32, Raw::Int64}, {0, 0}, true, {}},
      {"NULL build keys", with_nulls, {Raw::Int64, Raw::Int64}, {0, 0}, true, {}},
      {"64-bit extremes, no bitmaps", pairs(100, INT64_MIN, 3, 3, int128(INT64_MAX) - 2, 3), {Raw::Int64, Raw::Int64},
       {0, 0}, true, {}},
      {"first span too wide for a bitmap", {{int128(INT64_MIN) + 1, int128(INT64_MAX), 0, 0}, {1, 2, 3, 4}},
       {Raw::Int64, Raw::Int64}, {0, 0}, true, {}},
      {"beyond 64 bits", pairs(120, big, 1000, 30, -big, 500), {Raw::Decimal, Raw::Decimal}, {0, 0}, true, {}},
      {"DECIMAL(2) and DECIMAL(3)", pairs(150, -2000, 4000, 40, 100000, 900), {Raw::Decimal, Raw::Decimal}, {2, 3}, true, {}},
      {"INTEGER and DECIMAL(4)", pairs(150, 1, 3000, 40, -5000, 10000), {Raw::Int64, Raw::Decimal}, {0, 4}, true, {}},
      {"DECIMAL(1) and Int32", pairs(150, -900, 1800, 40, -7, 14), {Raw::Decimal, Raw::Int32}, {1, 0}, true, {}},
      {"every row hits", pairs(50, 1, 100, 10, 1, 100), {Raw::Int64, Raw::Int32}, {0, 0}, true, {}, true},
      {"empty pair set", {{}, {}}, {Raw::Int64, Raw::Int64}, {0, 0}, true, {}},
      {"single key, negative", {pairs(80, -3000, 6000, 80, 0, 1)[0]}, {Raw::Int32}, {0}, true, {}},
      {"single key, beyond a bitmap", {{int128(INT64_MIN) + 5, int128(INT64_MAX) - 5, 7}}, {Raw::Int64}, {0}, false, {}},
      {"single key, DECIMAL(3) beyond 64 bits", {pairs(40, big, 700, 40, 0, 1)[0]}, {Raw::Decimal}, {3}, true, {}},
      {"single key, every row hits", {pairs(30, 10, 50, 30, 0, 1)[0]}, {Raw::Int64}, {0}, true, {}, true},
      {"single key, empty set", {{}}, {Raw::Int64}, {0}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory::Budget budget(uint64_t(1) << 30);
    const size_t width = c.build.size();
    // The build key rows, and the tuples the reference looks up.
    std::set<std::vector<int128>> tuples;
    KeySet set;
    std::vector<expr::Expr> keys;
    std::vector<ProbeColumn> probe_types;
    for (size_t k = 0; k < width; ++k) probe_types.push_back({c.raws[k], c.scales[k], {}});
    for (size_t k = 0; k < width; ++k) keys.push_back(col(k, key_type(probe_types[k])));
    if (!c.build[0].empty()) {
      std::vector<arrow::ArrayRef> columns;
      for (size_t k = 0; k < width; ++k) columns.push_back(internal_column(c.build[k], keys[k].type.exact_scale()));
      set = key_set(columns, budget);
      for (size_t r = 0; r < c.build[0].size(); ++r) {
        std::vector<int128> t;
        for (size_t k = 0; k < width; ++k)
          if (c.build[k][r]) t.push_back(*c.build[k][r]);
        if (t.size() == width) tuples.insert(t);
      }
    }
    ASSERT_EQ(set.size(), tuples.size());
    // Probe rows: build tuples, one column swapped for another build value
    // or moved by one, values far outside, NULLs; 700 rows, sliced from 3 on.
    std::vector<std::vector<int128>> known(tuples.begin(), tuples.end());
    std::vector<ProbeColumn> probe;
    for (size_t k = 0; k < width; ++k) probe.push_back({c.raws[k], c.scales[k], {}});
    const auto clamp = [&](Raw raw, int128 v) {
      if (raw == Raw::Int32) return std::clamp<int128>(v, INT32_MIN, INT32_MAX);
      if (raw == Raw::Int64) return std::clamp<int128>(v, INT64_MIN, INT64_MAX);
      return v;
    };
    for (int r = 0; r < 703; ++r) {
      std::vector<std::optional<int128>> row(width);
      const unsigned kind = c.hit_every_row ? 0 : unsigned(rng() % 8);
      if (!known.empty() && kind <= 2) {
        const auto& t = known[rng() % known.size()];
        for (size_t k = 0; k < width; ++k) row[k] = t[k];
        if (kind == 1) {
          const size_t k = rng() % width;
          row[k] = rng() % 2 ? known[rng() % known.size()][k] : *row[k] + (rng() % 2 ? 1 : -1);
        }
      } else {
        for (size_t k = 0; k < width; ++k) {
          const int128 near = known.empty() ? 0 : known[rng() % known.size()][k];
          switch (rng() % 4) {
            case 0: row[k] = near; break;
            case 1: row[k] = near + int128(rng() % 2000) - 1000; break;
            case 2: row[k] = rng() % 2 ? int128(INT64_MIN) : int128(INT64_MAX); break;
            default: row[k] = int128(int64_t(rng())); break;
          }
        }
      }
      if (!c.hit_every_row && rng() % 17 == 0) row[rng() % width] = std::nullopt;
      for (size_t k = 0; k < width; ++k) probe[k].cells.push_back(row[k] ? std::optional(clamp(c.raws[k], *row[k])) : std::nullopt);
    }
    std::vector<arrow::ArrayRef> columns;
    for (const auto& p : probe) columns.push_back(arrow::slice(raw_column(p), 3, 700));
    std::vector<bool> expected;
    for (size_t r = 3; r < 703; ++r) {
      std::vector<int128> t;
      for (size_t k = 0; k < width; ++k)
        if (probe[k].cells[r]) t.push_back(*probe[k].cells[r]);
      expected.push_back(t.size() == width && tuples.count(t) > 0);
    }
    if (c.hit_every_row) {
      ASSERT_EQ(std::count(expected.begin(), expected.end(), true), 700);
    }
    // The filter as the joins build it.
    ScanKeyFilter numeric_filter{keys, std::make_shared<const KeySet>(set), nullptr, nullptr, nullptr};
    if (width == 1) {
      numeric_filter.numeric = numeric_membership(keys, set, budget);
      EXPECT_EQ(numeric_filter.numeric != nullptr, c.numeric);
    } else {
      numeric_filter.pair = numeric_pair_membership(keys, set, budget);
      ASSERT_TRUE(numeric_filter.pair);
      EXPECT_EQ(numeric_filter.pair->reservation.bytes(), set.size() * membership::kPairBytes + membership::kPairBaseBytes);
      if (c.second_leads) {
        EXPECT_EQ(numeric_filter.pair->second_leads, *c.second_leads);
      }
    }
    const ScanKeyFilter rows_filter{keys, std::make_shared<const KeySet>(set), nullptr, nullptr, nullptr};
    const auto batch = batch_of(columns);
    const uint64_t used = budget.used();
    for (const ScanKeyFilter* f : {static_cast<const ScanKeyFilter*>(&numeric_filter), &rows_filter}) {
      SCOPED_TRACE(f == &rows_filter ? "key rows" : "membership");
      auto mask = scan_key_mask(*batch, *f, budget);
      ASSERT_TRUE(mask) << mask.error();
      EXPECT_EQ(bits(*mask), expected);
    }
    EXPECT_EQ(budget.used(), used);
  }
}

// A join index over the keys of one column, with what it borrows.
struct Index {
  memory::Budget budget{uint64_t(1) << 32};
  std::optional<keys::Keys> keys;
  std::optional<join_index::JoinIndex> index;
  std::vector<int32_t> chains;

  explicit Index(arrow::ArrayRef column) {
    std::vector<expr::Value> values{bound::value(budget, column)};
    const uint64_t rows = uint64_t(column->length);
    keys.emplace(*keys::Keys::with_text_encoding(values, rows, budget, true));
    index.emplace(*join_index::JoinIndex::make(*keys, rows, budget, true));
    chains.assign(size_t(rows), join_index::kNoRow);
    index->populate(*keys, chains);
  }
};

arrow::ArrayRef int_keys(int64_t n, int64_t step = 1) {
  arrow::Decimal128Builder b(38, 0);
  for (int64_t i = 0; i < n; ++i) b.append(types::int128(i * step));
  return b.finish_unchecked();
}

// A Scan node over a file that need not exist (installing reads no file):
// column 0 an INTEGER key with `distinct` values, then `wide` Utf8 columns.
Node scan_node(uint64_t rows, uint64_t distinct, size_t wide, arrow::TypeRef key = arrow::int64()) {
  std::vector<arrow::FieldRef> fields = {arrow::field("k", key, true)};
  std::vector<size_t> projection = {0};
  std::vector<uint64_t> distincts = {distinct};
  for (size_t i = 0; i < wide; ++i) {
    fields.push_back(arrow::field("w" + std::to_string(i), arrow::utf8(), true));
    projection.push_back(i + 1);
    distincts.push_back(rows);
  }
  return Node(arrow::schema(fields), op::Scan{"/nonexistent.parquet", projection, distincts,
                                               std::vector<ColumnStatistics>(fields.size())},
              rows);
}

// Keys as the probe pre-run encodes them (text encoding on).
keys::Keys encoded(const std::vector<arrow::ArrayRef>& columns, const memory::Budget& budget) {
  std::vector<expr::Value> values;
  for (const auto& c : columns) values.push_back(bound::value(budget, c));
  auto keys = keys::Keys::with_text_encoding(values, uint64_t(columns[0]->length), budget, true);
  EXPECT_TRUE(keys) << keys.error();
  return std::move(*keys);
}

// The pre-run's collection as written key by key: a set of key rows, each
// new key charged on its own, stopping at the limit.
struct KeyByKey {
  KeySet set;
  std::vector<memory::Reservation> charges;
  bool gave_up = false;
  Status add(const keys::Keys& k, const memory::Budget& budget, uint64_t limit) {
    if (gave_up) return Ok();
    for (uint64_t i = 0; i < k.rows(); ++i) {
      if (!k.valid(i) || set.count(std::string(k.row(i)))) continue;
      if (set.size() >= limit) {
        gave_up = true;
        break;
      }
      QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(2 * k.row(i).size() + kFilterKeyOverheadBytes));
      charges.push_back(std::move(r));
      set.emplace(k.row(i));
    }
    return Ok();
  }
};

TEST(KeyFilter, PrerunKeysCollectAsKeyByKey) {
  // Batches of one INTEGER key (in-place values), of a DECIMAL key, of a
  // text key and of two keys, with NULLs and repeats across batches: the
  // same count, the same stop at the limit, the same charges and the same
  // filter answers as the collection key by key.
  std::mt19937_64 rng(77);
  const auto int_batch = [&](int64_t rows, int64_t spread, bool decimal) {
    arrow::Decimal128Builder d(38, decimal ? 2 : 0);
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 11 == 0) {
        d.append_null();
      } else {
        d.append(types::int128(int64_t(rng() % uint64_t(spread))) - spread / 3);
      }
    }
    return d.finish_unchecked();
  };
  const auto text_batch = [&](int64_t rows, int64_t spread) {
    arrow::BinaryBuilder b(arrow::utf8());
    for (int64_t i = 0; i < rows; ++i) {
      rng() % 13 == 0 ? b.append_null() : b.append("t" + std::to_string(rng() % uint64_t(spread)));
    }
    return *b.finish();
  };
  // The least 128-bit value (the value set's free-slot mark) among NULLs,
  // its neighbours and small values.
  const auto extreme_batch = [&](int64_t rows) {
    const types::int128 least = types::int128(types::uint128(1) << 127);
    arrow::Decimal128Builder d(38, 0);
    for (int64_t i = 0; i < rows; ++i) {
      switch (rng() % 5) {
        case 0: d.append(least); break;
        case 1: d.append(least + types::int128(rng() % 3)); break;
        case 2: d.append_null(); break;
        default: d.append(types::int128(int64_t(rng() % 400)) - 200);
      }
    }
    return d.finish_unchecked();
  };
  // Values that fit 64 bits for the first three batches (both ends of the
  // 64-bit range but its least value), then `later` ones among them too:
  // the set changes its slots with thousands of keys held and must keep
  // every one of them, and their order.
  const auto staged_batch = [&](std::shared_ptr<int> batch_no, std::function<types::int128()> later) {
    const int b = (*batch_no)++;
    arrow::Decimal128Builder d(38, 0);
    for (int64_t i = 0; i < 700; ++i) {
      switch (rng() % 8) {
        case 0: d.append(types::int128(INT64_MAX)); break;
        case 1: d.append(types::int128(INT64_MIN + 1)); break;
        case 2: d.append_null(); break;
        case 3:
          if (b >= 3) {
            d.append(later());
            break;
          }
          [[fallthrough]];
        default: d.append(types::int128(int64_t(rng() % 2000000)) - 1000000);
      }
    }
    return d.finish_unchecked();
  };
  const auto narrow_then = [&](std::function<types::int128()> later) {
    return [=, batch_no = std::make_shared<int>(0)] {
      return std::vector<arrow::ArrayRef>{staged_batch(batch_no, later)};
    };
  };
  // 64-bit values drawn for batch b from the range range(b) (with NULLs
  // and repeats); `also`, when given, puts in one value in 50 of its own.
  using Range = std::pair<types::int128, types::int128>;
  const auto ranged = [&](std::function<Range(int)> range,
                          std::function<std::optional<types::int128>(int)> also = {}) {
    return [=, &rng, batch_no = std::make_shared<int>(0)] {
      const int b = (*batch_no)++;
      const auto [lo, hi] = range(b);
      const std::optional<types::int128> extra = also ? also(b) : std::nullopt;
      arrow::Decimal128Builder d(38, 0);
      for (int64_t i = 0; i < 700; ++i) {
        if (rng() % 13 == 0) {
          d.append_null();
        } else if (extra && rng() % 50 == 0) {
          d.append(*extra);
        } else {
          d.append(lo + types::int128(rng() % uint64_t(hi - lo + 1)));
        }
      }
      return std::vector<arrow::ArrayRef>{d.finish_unchecked()};
    };
  };
  const types::int128 least64 = types::int128(INT64_MIN), greatest64 = types::int128(INT64_MAX);
  struct Case {
    const char* name;
    std::function<std::vector<arrow::ArrayRef>()> batch;
    std::vector<expr::Expr> keys;
  };
  const std::vector<Case> cases = {
      // Values close enough together to be held as bits from the set's
      // first doublings on: alone, spreading down and up batch by batch
      // (the bits grow at either end), with one far off from the fourth
      // batch on (back to a table, which later keys find again), next to
      // either end of the 64-bit range and then past it (to 128-bit slots
      // from bits), and with the least 128-bit value.
      {"64-bit values close together", ranged([](int) { return Range{-50000, 50000}; }),
       {col(0, Type::decimal(0))}},
      {"close values spreading down and up",
       ranged([](int b) { return Range{-30000 * (b + 1), 20000 * (b + 1) + 7}; }), {col(0, Type::decimal(0))}},
      {"close values, then one far off",
       ranged([](int) { return Range{100, 60100}; },
              [](int b) { return b >= 3 ? std::optional<types::int128>(types::int128(1) << 24) : std::nullopt; }),
       {col(0, Type::decimal(0))}},
      {"close values next to the least 64-bit value, then it",
       ranged([&](int) { return Range{least64 + 1, least64 + 60000}; },
              [&](int b) { return b >= 3 ? std::optional<types::int128>(least64) : std::nullopt; }),
       {col(0, Type::decimal(0))}},
      {"close values next to the greatest 64-bit value, then past it",
       ranged([&](int) { return Range{greatest64 - 60000, greatest64}; },
              [&](int b) { return b >= 3 ? std::optional<types::int128>(greatest64 + 5) : std::nullopt; }),
       {col(0, Type::decimal(0))}},
      {"close values with the least 128-bit value, too wide for a bitmap",
       ranged([](int) { return Range{0, 70000}; },
              [](int b) { return b >= 2 ? std::optional<types::int128>(types::int128(types::uint128(1) << 127))
                                        : std::nullopt; }),
       {col(0, Type::decimal(0))}},
      {"decimal with the least 128-bit value, too wide for a bitmap",
       [&] { return std::vector<arrow::ArrayRef>{extreme_batch(700)}; }, {col(0, Type::decimal(0))}},
      {"64-bit values, then the least 64-bit value, too wide for a bitmap",
       narrow_then([] { return types::int128(INT64_MIN); }), {col(0, Type::decimal(0))}},
      {"64-bit values, then values past 64 bits, too wide for a bitmap",
       narrow_then([&] {
         const types::int128 past = types::int128(1) << 64;
         return rng() % 2 ? past + types::int128(rng() % 50) : -past - types::int128(rng() % 50);
       }),
       {col(0, Type::decimal(0))}},
      {"64-bit values, then the least 128-bit value, too wide for a bitmap",
       narrow_then([] { return types::int128(types::uint128(1) << 127); }), {col(0, Type::decimal(0))}},
      {"integer", [&] { return std::vector<arrow::ArrayRef>{int_batch(700, 3000, false)}; }, {col(0, Type::integer())}},
      {"decimal", [&] { return std::vector<arrow::ArrayRef>{int_batch(700, 5000, true)}; },
       {col(0, Type::decimal(2))}},
      {"integer over a range too wide for a bitmap",
       [&] { return std::vector<arrow::ArrayRef>{int_batch(700, int64_t(1) << 40, false)}; },
       {col(0, Type::integer())}},
      {"text", [&] { return std::vector<arrow::ArrayRef>{text_batch(700, 2000)}; }, {col(0, Type::text())}},
      {"two keys",
       [&] { return std::vector<arrow::ArrayRef>{int_batch(700, 40, false), int_batch(700, 50, false)}; },
       {col(0, Type::integer()), col(1, Type::integer())}},
  };
  for (const auto& c : cases) {
    memory::Budget ours(uint64_t(1) << 32), theirs(uint64_t(1) << 32);
    PrerunKeys keys;
    KeyByKey reference;
    std::vector<std::vector<arrow::ArrayRef>> batches;
    for (int b = 0; b < 6; ++b) {
      batches.push_back(c.batch());
      ASSERT_TRUE(keys.add(encoded(batches.back(), ours), ours)) << c.name;
      ASSERT_TRUE(reference.add(encoded(batches.back(), theirs), theirs, kPrerunKeyLimit)) << c.name;
      EXPECT_EQ(keys.size(), reference.set.size()) << c.name << " batch " << b;
      EXPECT_EQ(keys.gave_up(), reference.gave_up) << c.name << " batch " << b;
      EXPECT_EQ(ours.used(), theirs.used()) << c.name << " batch " << b;
    }
    EXPECT_FALSE(keys.gave_up()) << c.name;
    auto made = keys.make_filter(c.keys, ours);
    ASSERT_TRUE(made) << c.name << ": " << made.error();
    const ScanKeyFilter& filter = **made;
    // The filter pays the sum of the key charges, which it took over.
    uint64_t charged = 0;
    for (const auto& r : reference.charges) charged += r.bytes();
    EXPECT_EQ(filter.reservation->bytes(), charged) << c.name;
    EXPECT_EQ(ours.used(), theirs.used() + filter.reservation->bytes() - charged +
                               (filter.numeric ? filter.numeric->reservation.bytes() : 0) +
                               (filter.pair ? filter.pair->reservation.bytes() : 0) +
                               (filter.pair && filter.pair->first ? filter.pair->first->reservation.bytes() : 0) +
                               (filter.pair && filter.pair->second ? filter.pair->second->reservation.bytes() : 0))
        << c.name;
    // In-place values leave no key rows behind a bitmap that answers alone.
    const bool values = c.keys.size() == 1 && c.keys[0].type.is_exact();
    const bool wide = std::string(c.name).find("too wide") != std::string::npos;
    EXPECT_EQ(filter.numeric != nullptr, values && !wide) << c.name;
    EXPECT_EQ(filter.set->size(), values && !wide ? 0u : reference.set.size()) << c.name;
    EXPECT_EQ(filter.pair != nullptr, c.keys.size() == 2) << c.name;
    // The filter passes exactly the rows whose key was collected, in the
    // batches collected and in two more drawn alike (keys never seen).
    ScanKeyFilter by_rows;
    by_rows.keys = c.keys;
    by_rows.set = std::make_shared<const KeySet>(reference.set);
    for (int b = 0; b < 2; ++b) batches.push_back(c.batch());
    for (const auto& batch : batches) {
      auto got = scan_key_mask(*batch_of(batch), filter, ours);
      auto want = scan_key_mask(*batch_of(batch), by_rows, ours);
      ASSERT_TRUE(got && want) << c.name;
      EXPECT_EQ(bits(*got), bits(*want)) << c.name;
    }
  }
}

TEST(KeyFilter, PrerunKeysGoPastTheKeyRowLimitAsValuesOnly) {
  // 70,000 distinct keys: as key rows (TEXT) the collection gives up where
  // the key-by-key one does, after kPrerunKeyLimit keys; as INTEGER values
  // it goes on, charging kPrerunValueBytes per value past the limit, and
  // needs only 4 x keys below the right side's distinct keys. Past
  // kPrerunValueLimit values it gives up too; a refused charge past the
  // key-row limit gives up without an error and gives those charges back.
  constexpr int64_t kKeys = 70000;
  memory::Budget unlimited(uint64_t(1) << 32);
  arrow::Decimal128Builder ints(38, 0);
  arrow::BinaryBuilder texts(arrow::utf8());
  for (int64_t i = 0; i < kKeys; ++i) {
    ints.append(types::int128(5 * i));
    texts.append("k" + std::to_string(i));
  }
  const arrow::ArrayRef int_column = ints.finish_unchecked();
  const arrow::ArrayRef text_column = *texts.finish();
  {
    memory::Budget ours(uint64_t(1) << 32), theirs(uint64_t(1) << 32);
    PrerunKeys keys;
    KeyByKey reference;
    ASSERT_TRUE(keys.add(encoded({text_column}, unlimited), ours));
    ASSERT_TRUE(reference.add(encoded({text_column}, unlimited), theirs, kPrerunKeyLimit));
    EXPECT_TRUE(keys.gave_up());
    EXPECT_TRUE(reference.gave_up);
    EXPECT_EQ(keys.size(), kPrerunKeyLimit);
    EXPECT_EQ(ours.used(), theirs.used());
    EXPECT_FALSE(keys.worth_a_filter(UINT64_MAX));
  }
  {
    memory::Budget budget(uint64_t(1) << 32);
    PrerunKeys keys;
    ASSERT_TRUE(keys.add(encoded({int_column}, unlimited), budget));
    EXPECT_FALSE(keys.gave_up());
    EXPECT_EQ(keys.size(), uint64_t(kKeys));
    const uint64_t charged = kPrerunKeyLimit * (2 * 16 + kFilterKeyOverheadBytes) +
                             (uint64_t(kKeys) - kPrerunKeyLimit) * kPrerunValueBytes;
    EXPECT_EQ(budget.used(), charged);
    EXPECT_FALSE(keys.worth_a_filter(4 * uint64_t(kKeys)));
    EXPECT_TRUE(keys.worth_a_filter(4 * uint64_t(kKeys) + 1));
    auto made = keys.make_filter({col(0, Type::integer())}, budget);
    ASSERT_TRUE(made && *made) << (made ? "" : made.error());
    EXPECT_NE((*made)->numeric, nullptr);
    EXPECT_TRUE((*made)->set->empty());
    EXPECT_EQ((*made)->reservation->bytes(), charged);
    auto mask = scan_key_mask(*batch_of({bound::int64_column("[0, 1, 5, 349995, 350000, null]")}), **made, budget);
    ASSERT_TRUE(mask);
    EXPECT_EQ(bits(*mask), (std::vector<bool>{true, false, true, true, false, false}));
  }
  {
    // Enough for the key-row charges, not for the values past them.
    const uint64_t rows_charge = kPrerunKeyLimit * (2 * 16 + kFilterKeyOverheadBytes);
    memory::Budget budget(rows_charge + 1000);
    PrerunKeys keys;
    ASSERT_TRUE(keys.add(encoded({int_column}, unlimited), budget));
    EXPECT_TRUE(keys.gave_up());
    EXPECT_EQ(budget.used(), rows_charge);
    EXPECT_FALSE(keys.worth_a_filter(UINT64_MAX));
    keys.clear();
    EXPECT_EQ(budget.used(), 0u);
  }
  {
    // One value past kPrerunValueLimit ends the collection.
    arrow::Decimal128Builder many(38, 0);
    for (uint64_t i = 0; i <= kPrerunValueLimit; ++i) many.append(types::int128(i));
    memory::Budget budget(uint64_t(1) << 32);
    PrerunKeys keys;
    ASSERT_TRUE(keys.add(encoded({many.finish_unchecked()}, unlimited), budget));
    EXPECT_TRUE(keys.gave_up());
    EXPECT_EQ(keys.size(), kPrerunValueLimit);
  }
}

TEST(KeyFilter, PrerunKeysAreRefusedWhereKeyByKeyChargesAre) {
  // Under a budget too small for a batch's keys, the refusal is the one the
  // key-by-key charge meets (the same message, so the same new total and
  // request), for in-place values and key rows alike.
  for (bool text : {false, true}) {
    for (uint64_t limit : {uint64_t(5000), uint64_t(20000), uint64_t(30000)}) {
      memory::Budget ours(limit), theirs(limit);
      PrerunKeys keys;
      KeyByKey reference;
      Status mine = Ok(), reference_status = Ok();
      for (int b = 0; b < 4 && mine && reference_status; ++b) {
        std::vector<arrow::ArrayRef> batch;
        if (text) {
          arrow::BinaryBuilder t(arrow::utf8());
          for (int64_t i = 0; i < 100; ++i) t.append("k" + std::to_string(b * 100 + i));
          batch.push_back(*t.finish());
        } else {
          batch.push_back(int_keys(100, 1 + b));
        }
        memory::Budget unlimited(uint64_t(1) << 30);
        mine = keys.add(encoded(batch, unlimited), ours);
        reference_status = reference.add(encoded(batch, unlimited), theirs, 65536);
      }
      ASSERT_FALSE(reference_status) << limit;
      ASSERT_FALSE(mine) << limit;
      EXPECT_EQ(mine.error(), reference_status.error()) << text << " " << limit;
    }
  }
}

TEST(KeyFilter, InstallLimitsAndModes) {
  struct Case {
    const char* name;
    int64_t build_keys;
    uint64_t probe_rows, probe_distinct;
    size_t wide;
    bool cache;  // a predicate cache configured (numeric mode possible)
    bool installed, numeric;
  };
  const std::vector<Case> cases = {
      {"numeric mode", 1000, 100000, 100000, 1, true, true, true},
      {"numeric, probe only 4 x keys", 1000, 100000, 4000, 1, true, false, false},
      {"numeric, 1,048,576 keys", 1048576, uint64_t(1) << 23, uint64_t(1) << 23, 1, true, true, true},
      {"numeric, 1,048,577 keys", 1048577, uint64_t(1) << 23, uint64_t(1) << 23, 1, true, false, false},
      {"no cache: general mode", 1000, 100000, 100000, 1, false, true, false},
      {"general, 65,536 keys", 65536, uint64_t(1) << 21, (uint64_t(1) << 20) + 1, 1, false, true, false},
      {"general, 65,537 keys", 65537, uint64_t(1) << 22, uint64_t(1) << 22, 1, false, false, false},
      {"general, probe only 16 x keys", 1000, 100000, 16000, 1, false, false, false},
      {"narrow rows", 1000, 100000, 100000, 0, true, false, false},
      {"empty build side, narrow rows", 0, 100000, 100000, 0, false, true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    if (!c.cache) h.options.predicate_cache_bytes = 0;
    h.reset();
    Index build(int_keys(c.build_keys, 3));
    Node probe = scan_node(c.probe_rows, c.probe_distinct, c.wide);
    auto installed = install_scan_filter(*h.context, probe, {col(0, Type::integer())}, *build.index);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    EXPECT_EQ(*installed != nullptr, c.installed) << c.name;
    if (!*installed) {
      EXPECT_TRUE(h.context->key_filters.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(*installed, &probe) << c.name;
    const ScanKeyFilter& f = *h.context->key_filters.at(&probe);
    EXPECT_EQ(f.numeric != nullptr, c.numeric || (c.build_keys > 0 && !c.cache)) << c.name;
    // Numeric mode keeps no key rows; general mode keeps every build key.
    EXPECT_EQ(f.set->size(), c.numeric ? 0u : uint64_t(c.build_keys)) << c.name;
    EXPECT_EQ(f.reservation->bytes(), c.numeric ? 256u : 256u + uint64_t(c.build_keys) * (2 * 16 + 128))
        << c.name;
    if (c.build_keys == 0) {
      auto mask = scan_key_mask(*batch_of({bound::int64_column("[0, 1]")}), f, h.budget);
      ASSERT_TRUE(mask);
      EXPECT_EQ(bits(*mask), (std::vector<bool>{false, false}));
    }
  }
}

// A join of two exact numeric keys filters its probe scan by a pair set
// (general mode), made straight from the join index's keys: the mask of
// probe rows the build tuples worked out here give (rows that hit, miss by
// one column, carry a NULL), and under budgets from too small to roomy a
// filter with that mask or none (some budget refusing it), the budget given
// back to what the filter holds. Build sides: INTEGER pairs with NULLs and
// repeats, INTEGER beside DECIMAL(2) with values past 64 bits, and one of
// NULL keys only.
TEST(KeyFilter, PairFiltersFromTheIndex) {
  using types::int128;
  struct Case {
    const char* name;
    int32_t second_scale;
    int rows;
    bool wide_values;  // some values past 64 bits
    bool nulls_only;
  };
  const Case cases[] = {
      {"INTEGER pairs, NULLs and repeats", 0, 3000, false, false},
      {"INTEGER and DECIMAL(2) past 64 bits", 2, 2500, true, false},
      {"NULL keys only", 0, 40, false, true},
  };
  std::mt19937_64 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cells first, second;
    std::set<std::pair<int128, int128>> tuples;
    for (int r = 0; r < c.rows; ++r) {
      const int128 a = int128(rng() % 700) * 13 + (c.wide_values && rng() % 4 == 0 ? int128(1) << 80 : 0);
      const int128 b = int128(rng() % 40) - 20 + (c.wide_values && rng() % 3 == 0 ? -(int128(1) << 90) : 0);
      const bool null = c.nulls_only || rng() % 23 == 0;
      const bool null_first = null && rng() % 2 == 0;
      first.push_back(null_first ? std::nullopt : std::optional<int128>(a));
      second.push_back(null && !null_first ? std::nullopt : std::optional<int128>(b));
      if (first.back() && second.back()) tuples.emplace(a, b);
    }
    const std::vector<expr::Expr> keys = {col(0, Type::integer()),
                                          col(1, c.second_scale ? Type::decimal(uint8_t(c.second_scale)) : Type::integer())};
    // Probe rows: build tuples, one column moved by one, NULLs.
    std::vector<std::pair<int128, int128>> known(tuples.begin(), tuples.end());
    Cells probe_first, probe_second;
    std::vector<bool> expected;
    for (int r = 0; r < 900; ++r) {
      std::pair<int128, int128> t = known.empty() ? std::pair<int128, int128>(int128(r), 0) : known[rng() % known.size()];
      if (rng() % 3 == 0) (rng() % 2 ? t.first : t.second) += 1;
      std::optional<int128> a = t.first, b = t.second;
      if (rng() % 19 == 0) (rng() % 2 ? a : b) = std::nullopt;
      probe_first.push_back(a);
      probe_second.push_back(b);
      expected.push_back(a && b && tuples.count({*a, *b}) > 0);
    }
    arrow::BinaryBuilder wide(arrow::utf8());
    for (int r = 0; r < 900; ++r) wide.append("w");
    const auto probe_batch = batch_of({internal_column(probe_first, 0), internal_column(probe_second, c.second_scale),
                                       *wide.finish()});
    struct Outcome {
      std::string installed;  // "none", "filter" or the error
      uint64_t held = 0, peak = 0;
      bool pair = false, first_bitmap = false, second_bitmap = false, second_leads = false;
      std::vector<bool> mask;
      bool operator==(const Outcome&) const = default;
    };
    const auto install = [&](uint64_t limit) {
      Outcome out;
      memory::Budget budget(limit);
      std::optional<keys::Keys> build_keys;
      std::optional<join_index::JoinIndex> index;
      {
        memory::Budget roomy(uint64_t(1) << 30);
        std::vector<expr::Value> values{bound::value(roomy, internal_column(first, 0)),
                                        bound::value(roomy, internal_column(second, c.second_scale))};
        build_keys.emplace(*keys::Keys::with_text_encoding(values, uint64_t(c.rows), roomy, true));
        index.emplace(*join_index::JoinIndex::make(*build_keys, uint64_t(c.rows), roomy, true));
        std::vector<int32_t> chains(size_t(c.rows), join_index::kNoRow);
        index->populate(*build_keys, chains);
        EXPECT_EQ(build_keys->encoding(), keys::Encoding::Pairs);
      }
      Harness h;
      h.options.predicate_cache_bytes = uint64_t(16) << 20;
      h.budget = budget;
      h.reset();
      std::vector<arrow::FieldRef> fields = {arrow::field("k1", arrow::decimal128(38, 0), true),
                                             arrow::field("k2", arrow::decimal128(38, c.second_scale), true),
                                             arrow::field("w", arrow::utf8(), true)};
      const uint64_t probe_rows = uint64_t(1) << 22;
      Node probe(arrow::schema(fields),
                 op::Scan{"/nonexistent.parquet", {0, 1, 2}, {probe_rows, probe_rows, probe_rows},
                          std::vector<ColumnStatistics>(3)},
                 probe_rows);
      auto installed = install_scan_filter(*h.context, probe, keys, *index);
      if (!installed) {
        out.installed = installed.error();
      } else if (*installed == nullptr) {
        out.installed = "none";
      } else {
        out.installed = "filter";
        const ScanKeyFilter& f = *h.context->key_filters.at(&probe);
        out.pair = f.pair != nullptr;
        if (f.pair) {
          out.first_bitmap = f.pair->first.has_value();
          out.second_bitmap = f.pair->second.has_value();
          out.second_leads = f.pair->second_leads;
        }
        // Evaluated under a budget of its own: the mask's own charges are
        // not the filter's.
        auto mask = scan_key_mask(*probe_batch, f, memory::Budget(uint64_t(1) << 30));
        EXPECT_TRUE(mask) << mask.error();
        if (mask) out.mask = bits(*mask);
      }
      out.held = budget.used();
      out.peak = budget.peak();
      return out;
    };
    const Outcome roomy = install(uint64_t(1) << 30);
    ASSERT_EQ(roomy.installed, "filter");
    EXPECT_TRUE(roomy.pair);
    EXPECT_EQ(roomy.mask, expected);
    bool refused = false;
    for (uint64_t limit = 64; limit < roomy.peak + 4096; limit = limit * 3 / 2) {
      const Outcome got = install(limit);
      refused = refused || got.installed != "filter" || !got.pair;
      EXPECT_LE(got.peak, limit) << "limit " << limit;
      if (got.installed == "filter") {
        EXPECT_EQ(got.mask, expected) << "limit " << limit;
        if (got.pair) {
          EXPECT_EQ(got.held, roomy.held) << "limit " << limit;
        }
      } else {
        EXPECT_TRUE(got.installed == "none" || memory::is_memory_exhaustion(got.installed)) << got.installed;
      }
    }
    EXPECT_TRUE(refused);
  }
}

TEST(KeyFilter, NarrowRowsWaiverNeedsABitmapAndAQuietPath) {
  // The width test is waived for the joins that ask (narrow_rows) only in
  // numeric mode and only when nothing between the join and the scan can
  // fail: a Filter that never fails keeps the target quiet, one that may
  // (a division) or an inner join on the way does not. Without the waiver
  // narrow rows get no filter, as before.
  const auto never_fails = bound::bin(expr::Op::Lt, col(0, Type::integer()), bound::lit(500), Type::boolean());
  const auto may_fail = bound::bin(
      expr::Op::Lt, bound::bin(expr::Op::Div, bound::lit(100), col(0, Type::integer()), Type::integer()),
      bound::lit(5), Type::boolean());
  enum Path { kScan, kQuietFilter, kFailingFilter, kInnerJoin };
  struct Case {
    const char* name;
    Path path;
    bool cache;
    bool narrow_rows;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"plain scan, no waiver", kScan, true, false, false},
      {"plain scan, waived", kScan, true, true, true},
      {"general mode is not waived", kScan, false, true, false},
      {"filter that never fails, waived", kQuietFilter, true, true, true},
      {"filter that never fails, no waiver", kQuietFilter, true, false, false},
      {"filter that may fail", kFailingFilter, true, true, false},
      {"inner join on the way", kInnerJoin, true, true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    if (!c.cache) h.options.predicate_cache_bytes = 0;
    h.reset();
    Index build(int_keys(1000, 3));
    Node scan = scan_node(100000, 100000, 0);
    std::optional<Node> probe;
    switch (c.path) {
      case kScan:
        probe.emplace(std::move(scan));
        break;
      case kQuietFilter:
      case kFailingFilter: {
        const arrow::SchemaRef schema = scan.schema;
        probe.emplace(schema, op::Filter{c.path == kQuietFilter ? never_fails : may_fail, Child(std::move(scan))},
                      100000);
        break;
      }
      case kInnerJoin: {
        Node small = scan_node(10, 10, 0);
        const arrow::SchemaRef schema = combined(scan.schema->fields, small.schema->fields);
        op::HashJoin j{Child(std::move(scan)), Child(std::move(small)), {}, std::nullopt, rel::kInnerJoin};
        j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
        probe.emplace(schema, std::move(j), 100000);
        break;
      }
    }
    auto installed =
        install_scan_filter(*h.context, *probe, {col(0, Type::integer())}, *build.index, c.narrow_rows);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    EXPECT_EQ(*installed != nullptr, c.installed) << c.name;
    if (*installed) {
      EXPECT_TRUE((*installed)->is<op::Scan>()) << c.name;
      EXPECT_NE(h.context->key_filters.at(*installed)->numeric, nullptr) << c.name;
    } else {
      EXPECT_TRUE(h.context->key_filters.empty()) << c.name;
    }
  }
}

// Below a Filter a key-row filter needs the scan 16 times as sparse in
// build keys; a bitmap 4 times, while the rows it is expected to spare the
// probe (the Filter's share of the scan x the share of keys not built) are
// at least one in 8 of the rows it tests and 64 MiB of the budget are free.
TEST(KeyFilter, BitmapsBelowAFilterWeighTheRowsTheySpare) {
  struct Case {
    const char* name;
    int64_t build_keys;
    uint64_t distinct;   // the scan's distinct keys
    uint64_t passed;     // the Filter's rows of the scan's 100,000
    bool cache;          // a predicate cache configured (numeric mode possible)
    uint64_t held;       // budget bytes held elsewhere (of 1 GiB)
    bool installed;
  };
  const uint64_t gib = uint64_t(1) << 30, mib = uint64_t(1) << 20;
  const std::vector<Case> cases = {
      {"half the rows pass, 10 x keys", 1000, 10000, 50000, true, 0, true},
      {"just over 4 x keys", 1000, 4001, 50000, true, 0, true},
      {"4 x keys", 1000, 4000, 50000, true, 0, false},
      // 0.15 x 0.9 x 8 = 1.08 and 0.13 x 0.9 x 8 = 0.94.
      {"spares one row in 7.4", 1000, 10000, 15000, true, 0, true},
      {"spares one row in 8.5", 1000, 10000, 13000, true, 0, false},
      {"no cache: key rows need 16 x keys", 1000, 10000, 50000, false, 0, false},
      {"no cache, 16 x keys and one more", 1000, 16001, 50000, false, 0, true},
      {"64 MiB free", 1000, 10000, 50000, true, gib - 64 * mib, true},
      {"one byte less", 1000, 10000, 50000, true, gib - 64 * mib + 1, false},
      {"16 x keys and one more, little free", 1000, 16001, 50000, true, gib - mib, true},
  };
  for (const Case& c : cases) {
    Harness h;
    if (!c.cache) h.options.predicate_cache_bytes = 0;
    h.reset();
    std::optional<memory::Reservation> held;
    if (c.held) held.emplace(*h.budget.reserve(c.held));
    Index build(int_keys(c.build_keys, 3));
    Node scan = scan_node(100000, c.distinct, 2);
    Node filtered(scan.schema, op::Filter{bound::lit_bool(true), Child(Node(scan))}, c.passed);
    auto installed = install_scan_filter(*h.context, filtered, {col(0, Type::integer())}, *build.index);
    ASSERT_TRUE(installed) << c.name << ": " << installed.error();
    EXPECT_EQ(*installed != nullptr, c.installed) << c.name;
    if (*installed != nullptr) {
      EXPECT_NE((*installed)->as<op::Scan>(), nullptr) << c.name;
      EXPECT_NE(h.context->key_filters.at(*installed)->numeric, nullptr) << c.name;
    }
  }
}

TEST(KeyFilter, OneFilterPerScan) {
  Harness h;
  Index build(int_keys(10));
  Node probe = scan_node(100000, 100000, 2);
  auto first = install_scan_filter(*h.context, probe, {col(0, Type::integer())}, *build.index);
  ASSERT_TRUE(first && *first);
  const auto* held = h.context->key_filters.at(&probe).get();
  auto second = install_scan_filter(*h.context, probe, {col(0, Type::integer())}, *build.index);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(h.context->key_filters.at(&probe).get(), held);
  {
    KeyFilterRegistration r(*h.context, &probe);
  }
  EXPECT_TRUE(h.context->key_filters.empty());
  // Without the optimisation flag nothing is installed.
  h.options.optimise = false;
  h.reset();
  auto off = install_scan_filter(*h.context, probe, {col(0, Type::integer())}, *build.index);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
}

// A Scan over a file that need not exist: `keys` INTEGER columns k0, k1, ...
// (each with `rows` distinct values), then one Utf8 column.
Node multi_key_scan(uint64_t rows, size_t keys) {
  std::vector<arrow::FieldRef> fields;
  std::vector<size_t> projection;
  for (size_t i = 0; i < keys; ++i) {
    fields.push_back(arrow::field("k" + std::to_string(i), arrow::int64(), true));
    projection.push_back(i);
  }
  fields.push_back(arrow::field("w", arrow::utf8(), true));
  projection.push_back(keys);
  std::vector<uint64_t> distincts(fields.size(), rows);
  return Node(arrow::schema(fields), op::Scan{"/nonexistent.parquet", projection, distincts,
                                               std::vector<ColumnStatistics>(fields.size())},
              rows);
}

TEST(KeyFilter, FurtherFiltersOnAScanThatCarriesOne) {
  // A Scan that carries a filter takes another join's filter on other key
  // columns when nothing on that join's way down can fail and its keys are
  // plain columns; never a second one on the same keys, never on a shared
  // scan, at most kMaxKeyFiltersPerScan in all.
  const auto key = [](uint64_t i) { return std::vector<expr::Expr>{col(i, Type::integer())}; };
  const auto may_fail = bound::bin(
      expr::Op::Lt, bound::bin(expr::Op::Div, bound::lit(100), col(1, Type::integer()), Type::integer()),
      bound::lit(5), Type::boolean());
  const auto never_fails = bound::bin(expr::Op::Lt, col(1, Type::integer()), bound::lit(500), Type::boolean());
  enum Path { kScan, kQuietFilter, kFailingFilter, kInnerJoin, kShared };
  struct Case {
    const char* name;
    Path path;
    std::vector<expr::Expr> second_keys;  // over the scan's columns
    bool added;
  };
  const std::vector<Case> cases = {
      {"other column, straight", kScan, key(1), true},
      {"same column", kScan, key(0), false},
      {"other column through a Filter that never fails", kQuietFilter, key(1), true},
      {"other column through a Filter that may fail", kFailingFilter, key(1), false},
      {"other column through an inner join", kInnerJoin, key(1), false},
      {"a computed key", kScan, {bound::bin(expr::Op::Add, col(1, Type::integer()), bound::lit(0), Type::integer())},
       false},
      {"a shared scan", kShared, key(1), false},
  };
  Index build(int_keys(1000, 3));
  for (const auto& c : cases) {
    Harness h;
    Node scan = multi_key_scan(100000, 3);
    const arrow::SchemaRef schema = scan.schema;
    std::optional<Node> probe;
    switch (c.path) {
      case kScan:
        probe.emplace(std::move(scan));
        break;
      case kQuietFilter:
      case kFailingFilter:
        probe.emplace(schema, op::Filter{c.path == kQuietFilter ? never_fails : may_fail, Child(std::move(scan))},
                      100000);
        break;
      case kInnerJoin: {
        Node small = scan_node(10, 10, 0);
        const arrow::SchemaRef joined = combined(schema->fields, small.schema->fields);
        op::HashJoin j{Child(std::move(scan)), Child(std::move(small)), {}, std::nullopt, rel::kInnerJoin};
        j.keys.emplace_back(col(2, Type::integer()), col(0, Type::integer()));
        probe.emplace(joined, std::move(j), 100000);
        break;
      }
      case kShared:
        probe.emplace(schema, op::CteMaterialize{Child(std::move(scan)), 9, true}, 100000);
        break;
    }
    // The first filter on k0, as an outer join registers it.
    auto first = install_scan_filter(*h.context, *probe, key(0), *build.index);
    ASSERT_TRUE(first && *first) << c.name;
    const Node* target = *first;
    auto second = install_scan_filter(*h.context, *probe, c.second_keys, *build.index);
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    EXPECT_EQ(*second != nullptr, c.added) << c.name;
    const auto carried = key_filters_of(*h.context, target);
    ASSERT_EQ(carried.size(), c.added ? 2u : 1u) << c.name;
    EXPECT_EQ(carried[0]->keys, key(0)) << c.name;
    if (c.added) {
      EXPECT_EQ(*second, target) << c.name;
      EXPECT_EQ(carried[1]->keys, key(1)) << c.name;
      EXPECT_NE(carried[1]->numeric, nullptr) << c.name;
      KeyFilterRegistration inner(*h.context, *second);
    }
    // The inner registration went first and took only its own filter.
    ASSERT_EQ(key_filters_of(*h.context, target).size(), 1u) << c.name;
    EXPECT_EQ(h.context->key_filters.at(target).get(), carried[0].get()) << c.name;
    KeyFilterRegistration(*h.context, target).release();
    EXPECT_TRUE(h.context->key_filters.empty()) << c.name;
    EXPECT_TRUE(h.context->further_key_filters.empty()) << c.name;
  }
}

TEST(KeyFilter, FurtherFiltersStopAtTheLimitAndLeaveInAnyOrder) {
  Harness h;
  Index build(int_keys(1000, 3));
  const size_t columns = kMaxKeyFiltersPerScan + 1;
  Node scan = multi_key_scan(100000, columns);
  std::vector<std::unique_ptr<KeyFilterRegistration>> held;
  for (size_t k = 0; k < columns; ++k) {
    auto installed = install_scan_filter(*h.context, scan, {col(k, Type::integer())}, *build.index);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed != nullptr, k < kMaxKeyFiltersPerScan) << k;
    if (*installed) held.push_back(std::make_unique<KeyFilterRegistration>(*h.context, &scan));
  }
  auto carried = key_filters_of(*h.context, &scan);
  ASSERT_EQ(carried.size(), kMaxKeyFiltersPerScan);
  for (size_t k = 0; k < carried.size(); ++k) {
    EXPECT_EQ(carried[k]->keys, (std::vector<expr::Expr>{col(k, Type::integer())})) << k;
  }
  // The first registration leaves before the others: the next filter moves
  // up and every later one keeps its place.
  held[0]->release();
  auto rest = key_filters_of(*h.context, &scan);
  ASSERT_EQ(rest.size(), kMaxKeyFiltersPerScan - 1);
  for (size_t k = 0; k < rest.size(); ++k) EXPECT_EQ(rest[k].get(), carried[k + 1].get()) << k;
  // A middle one next.
  held[2]->release();
  rest = key_filters_of(*h.context, &scan);
  ASSERT_EQ(rest.size(), kMaxKeyFiltersPerScan - 2);
  EXPECT_EQ(rest[0].get(), carried[1].get());
  EXPECT_EQ(rest[1].get(), carried[3].get());
  held.clear();
  EXPECT_TRUE(h.context->key_filters.empty());
  EXPECT_TRUE(h.context->further_key_filters.empty());
}

TEST(KeyFilter, TargetSearch) {
  Node scan = scan_node(100000, 100000, 2);
  const Node* scan_at = nullptr;
  const auto key = [](uint64_t i) { return std::vector<expr::Expr>{col(i, Type::integer())}; };
  const auto target = [&](const Node& n, std::vector<expr::Expr> keys) {
    auto t = scan_target(n, std::move(keys));
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::nullopt;
  };
  {
    auto t = target(scan, key(0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->node, &scan);
    EXPECT_EQ(t->width, 64u);  // two Utf8 columns
    EXPECT_EQ(t->distinct, 100000u);
    EXPECT_FALSE(t->filtered);
    // A key on a Utf8 column leaves the Int64 key column and one Utf8.
    auto w = target(scan, {col(1, Type::text())});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 8u + 32u);
  }
  // Projection then filter: renumbered through the column list, F set.
  Node projected(arrow::schema({scan.schema->fields[2], scan.schema->fields[0]}),
                 op::ColumnProject{Child(Node(scan)), {2, 0}}, 100000);
  Node filtered(projected.schema, op::Filter{bound::lit_bool(true), Child(Node(projected))}, 1000);
  {
    auto t = target(filtered, key(1));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->filtered);
    EXPECT_DOUBLE_EQ(t->passed, 0.01);  // the Filter's 1,000 of 100,000 rows
    ASSERT_TRUE(t->keys[0].is<expr::kind::Column>());
    EXPECT_EQ(t->keys[0].as<expr::kind::Column>()->index, 0u);
    scan_at = t->node;
    EXPECT_TRUE(scan_at->is<op::Scan>());
  }
  // Inner join: a right key goes to the right input, renumbered; a key
  // reading both sides, or a left join, goes nowhere.
  const auto join = [&](uint8_t kind) {
    Node l = scan_node(10, 10, 0);
    op::HashJoin j{Child(std::move(l)), Child(Node(scan)), {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    std::vector<arrow::FieldRef> fields = {arrow::field("lk", arrow::int64(), true)};
    for (const auto& f : scan.schema->fields) fields.push_back(f);
    return Node(arrow::schema(fields), std::move(j), 10);
  };
  {
    Node inner = join(kInnerJoin);
    auto t = target(inner, key(1));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->node, inner.as<op::HashJoin>()->right.get());
    EXPECT_EQ(t->keys[0].as<expr::kind::Column>()->index, 0u);
    auto left = target(inner, key(0));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->node, inner.as<op::HashJoin>()->left.get());
    EXPECT_FALSE(target(inner, {bound::bin(expr::Op::Add, col(0, Type::integer()), col(1, Type::integer()), Type::integer())}));
    EXPECT_FALSE(target(join(kLeftJoin), key(1)));
  }
  // Shared scans are targets themselves; a plain CTE is not.
  {
    Node shared(scan.schema, op::CteMaterialize{Child(Node(scan)), 7, true}, 100000);
    auto t = target(shared, key(0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->node, &shared);
    Node cte(scan.schema, op::CteMaterialize{Child(Node(scan)), 8, false}, 100000);
    EXPECT_FALSE(target(cte, key(0)));
  }
  // A plan that sorts gives none; a plain projection plan passes through.
  {
    bind::Plan p;
    p.outputs.push_back({bind::Output::Expr{col(0, Type::integer())}});
    p.names = {"k"};
    p.types = {Type::integer()};
    Node plain(arrow::schema({scan.schema->fields[0]}), op::Plan{p, Child(Node(scan))}, 100000);
    EXPECT_TRUE(target(plain, key(0)));
    p.order.push_back({0, false, false});
    Node sorted(plain.schema, op::Plan{p, Child(Node(scan))}, 100000);
    EXPECT_FALSE(target(sorted, key(0)));
    // Through an aggregation only aggregate_scan_target finds the scan.
    bind::Plan g;
    g.group_by.push_back(col(0, Type::integer()));
    g.aggregates.push_back({std::nullopt, Type::integer(), bind::Aggregate::Count, false});
    g.outputs = {{bind::Output::Group{0}}, {bind::Output::Aggregate{0}}};
    g.names = {"k", "n"};
    g.types = {Type::integer(), Type::integer()};
    g.grouped = true;
    Node grouped(rel::schema(g.names, g.types), op::Plan{g, Child(Node(scan))}, 1000);
    EXPECT_FALSE(target(grouped, key(0)));
    auto through = aggregate_scan_target(grouped, key(0));
    ASSERT_TRUE(through && *through);
    EXPECT_TRUE((*through)->node->is<op::Scan>());
    auto count_key = aggregate_scan_target(grouped, key(1));
    ASSERT_TRUE(count_key);
    EXPECT_FALSE(*count_key);
    EXPECT_FALSE(*aggregate_scan_target(scan, key(0)));
  }
}

TEST(KeyFilter, FilterDistinctCountsRepeatedKeysOnce) {
  Node scan = scan_node(1000, 30, 1);
  EXPECT_EQ(filter_distinct(scan, {}, 0), 1u);
  EXPECT_EQ(filter_distinct(scan, {col(0, Type::integer())}, 1), 30u);
  EXPECT_EQ(filter_distinct(scan, {col(0, Type::integer()), col(0, Type::integer())}, 2), 30u);
  // 30 x 1000 is capped at the node's rows.
  EXPECT_EQ(filter_distinct(scan, {col(0, Type::integer()), col(1, Type::text())}, 2), 1000u);
  EXPECT_EQ(filter_distinct(scan, {col(0, Type::integer()), col(1, Type::text())}, 1), 30u);
}

// A wide probe file (k with every 97th key NULL, then four Utf8 columns)
// of many row groups, and a small build file (bk, bv) whose 40 keys hit 40
// distinct probe rows.
class KeyFilterFiles : public ::testing::Test {
 protected:
  static constexpr int64_t kProbeRows = 24000;
  static constexpr int64_t kBuildRows = 40;
  static constexpr size_t kWide = 4;

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorlix-keyf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    {
      std::vector<arrow::FieldRef> fields = {arrow::field("k", arrow::int64(), true)};
      for (size_t c = 0; c < kWide; ++c) fields.push_back(arrow::field("w" + std::to_string(c), arrow::utf8(), true));
      probe_schema_ = arrow::schema(fields);
      probe_ = write_probe("probe.parquet", 1500);
    }
    {
      build_schema_ = testing::int64_schema({"bk", "bv"});
      arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), v(arrow::int64());
      for (int64_t i = 0; i < kBuildRows; ++i) {
        k.append((i * 7919 + 5) % kProbeRows);
        v.append(i);
      }
      build_ = write("build.parquet", *arrow::RecordBatch::make(build_schema_, {k.finish(), v.finish()}), 16);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const arrow::BatchRef& batch, int64_t group_rows) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(test_support::write_parquet(path, *batch, group_rows));
    return path;
  }
  // The probe rows (k = i, NULL every 97th row; kWide text columns
  // "value-c-i") in row groups of `group_rows`.
  std::string write_probe(const std::string& name, int64_t group_rows) {
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64());
    std::vector<arrow::BinaryBuilder> wide;
    for (size_t c = 0; c < kWide; ++c) wide.emplace_back(arrow::utf8());
    for (int64_t i = 0; i < kProbeRows; ++i) {
      i % 97 == 0 ? k.append_null() : k.append(i);
      for (size_t c = 0; c < kWide; ++c) wide[c].append("value-" + std::to_string(c) + "-" + std::to_string(i));
    }
    std::vector<arrow::ArrayRef> columns = {k.finish()};
    for (auto& w : wide) columns.push_back(*w.finish());
    return write(name, *arrow::RecordBatch::make(probe_schema_, columns), group_rows);
  }

  Node probe_scan(const std::string& path = "") const {
    std::vector<size_t> projection;
    std::vector<uint64_t> distinct;
    for (size_t c = 0; c <= kWide; ++c) {
      projection.push_back(c);
      distinct.push_back(kProbeRows);
    }
    return Node(probe_schema_,
                op::Scan{path.empty() ? probe_ : path, projection, distinct, std::vector<ColumnStatistics>(kWide + 1)},
                kProbeRows);
  }
  Node build_scan(const std::string& path = "") const {
    return Node(build_schema_, op::Scan{path.empty() ? build_ : path, {0, 1}, {kBuildRows, kBuildRows},
                                        std::vector<ColumnStatistics>(2)},
                kBuildRows);
  }
  // SELECT k, COUNT(*) AS n FROM probe GROUP BY k: the probe pre-run
  // reaches the scan through this aggregation.
  Node grouped_probe(const std::string& path = "") const {
    bind::Plan g;
    g.columns = {0};
    g.group_by.push_back(col(0, Type::integer()));
    g.aggregates.push_back({std::nullopt, Type::integer(), bind::Aggregate::Count, false});
    g.outputs = {{bind::Output::Group{0}}, {bind::Output::Aggregate{0}}};
    g.names = {"k", "n"};
    g.types = {Type::integer(), Type::integer()};
    g.grouped = true;
    return Node(rel::schema(g.names, g.types), op::Plan{g, Child(probe_scan(path))}, kProbeRows);
  }
  // probe JOIN build ON k = bk, probe on the left; with `swap` the build
  // file is the (small, preserved) left input and the grouped probe file
  // the right.
  Node join(uint8_t kind, bool swap = false, const std::string& probe_path = "") const {
    Node l = swap ? build_scan() : probe_scan(probe_path);
    Node r = swap ? grouped_probe(probe_path) : build_scan();
    const arrow::SchemaRef schema = combined(l.schema->fields, r.schema->fields);
    op::HashJoin j{Child(std::move(l)), Child(std::move(r)), {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(schema, std::move(j), 0);
  }

  // (k, w0, bk or NULL, bv or NULL) of every output row, in delivery order.
  static std::vector<std::string> rows(const std::vector<arrow::BatchRef>& batches, bool swap) {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      const size_t p = swap ? 2 : 0, q = swap ? 0 : kWide + 1;
      for (int64_t i = 0; i < b->num_rows; ++i) {
        const auto cell = [&](size_t c) {
          const auto& a = *b->column(c);
          if (a.is_null(i)) return std::string("null");
          if (a.type->id == arrow::TypeId::Utf8) return std::string(a.binary_value(i));
          if (a.type->id == arrow::TypeId::Decimal128) return std::to_string(int64_t(a.decimal_value(i)));
          return std::to_string(a.values<int64_t>()[i]);
        };
        out.push_back(cell(p) + "|" + cell(p + 1) + "|" + cell(q) + "|" + cell(q + 1));
      }
    }
    return out;
  }

  // The expected rows of an inner join, as a sorted bag (`swap`: the
  // grouped probe side, whose second column is the count 1).
  static std::vector<std::string> expected_inner(bool swap = false) {
    std::vector<std::string> out;
    for (int64_t j = 0; j < kBuildRows; ++j) {
      const int64_t k = (j * 7919 + 5) % kProbeRows;
      if (k % 97 == 0) continue;
      out.push_back(std::to_string(k) + (swap ? "|1|" : "|value-0-" + std::to_string(k) + "|") +
                    std::to_string(k) + "|" + std::to_string(j));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // `input` under a Filter that may fail (k * 10^36 < 5 overflows for most
  // keys): no key filter may pass through it.
  static Node under_failing_filter(Node input, uint64_t estimate) {
    types::int128 shift = 1;
    for (int i = 0; i < 36; ++i) shift *= 10;
    const arrow::SchemaRef schema = input.schema;
    return Node(schema,
                op::Filter{bound::bin(expr::Op::Lt,
                                      bound::bin(expr::Op::Mul, col(0, Type::integer()), bound::lit(shift),
                                                 Type::integer()),
                                      bound::lit(5), Type::boolean()),
                           Child(std::move(input))},
                estimate);
  }

  // The rows of the join of `kind` as a sorted bag: a LEFT join adds the
  // build rows whose keys are NULL probe keys, unmatched on the left.
  static std::vector<std::string> expected_rows(uint8_t kind, bool swap = false) {
    std::vector<std::string> out = expected_inner(swap);
    if (kind != kLeftJoin) return out;
    for (int64_t j = 0; j < kBuildRows; ++j) {
      const int64_t k = (j * 7919 + 5) % kProbeRows;
      if (k % 97 == 0) out.push_back("null|null|" + std::to_string(k) + "|" + std::to_string(j));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Output rows of the Scan record with `estimated` rows.
  static uint64_t scan_output(const Harness& h, uint64_t estimated) {
    const std::string key = "\"estimated_rows\":" + std::to_string(estimated) + ",";
    for (size_t i = 0; i < h.context->metrics.profile.size(); ++i) {
      const auto& r = h.context->metrics.profile[i];
      if (r.find("\"operator\":\"Scan\"") != std::string::npos && r.find(key) != std::string::npos) {
        return h.output_rows(i);
      }
    }
    ADD_FAILURE() << "no Scan record estimated at " << estimated;
    return 0;
  }

  std::filesystem::path dir_;
  arrow::SchemaRef probe_schema_, build_schema_;
  std::string probe_, build_;
};

TEST_F(KeyFilterFiles, SelectiveJoinDecodesFewerRowsWithTheSameAnswer) {
  const std::vector<std::string> expected = expected_inner();
  for (bool optimise : {false, true}) {
    Harness h;
    h.options.optimise = optimise;
    h.options.batch_rows = 1000;
    h.reset();
    std::vector<arrow::BatchRef> out;
    Node node = join(kInnerJoin);
    Status s = h.run(node, out);
    ASSERT_TRUE(s) << s.error();
    std::vector<std::string> got = rows(out, false);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << optimise;
    const auto& m = h.context->metrics;
    const uint64_t delivered = scan_output(h, kProbeRows);
    if (optimise) {
      // The key column is decoded for every row (the filter's own pass);
      // the wide columns only for the rows the filter kept.
      EXPECT_EQ(m.key_filter_scans, 1u);
      EXPECT_EQ(m.numeric_membership_filters, 1u);
      EXPECT_EQ(m.pair_membership_filters, 0u);
      EXPECT_EQ(m.join_rejection_bitmasks, 0u);
      EXPECT_EQ(delivered, expected.size());
      EXPECT_EQ(m.scan_rows_decoded, uint64_t(kProbeRows) + delivered);
    } else {
      EXPECT_EQ(m.key_filter_scans, 0u);
      EXPECT_EQ(delivered, uint64_t(kProbeRows));
    }
    EXPECT_TRUE(h.context->key_filters.empty());
  }
}

TEST_F(KeyFilterFiles, SameRowsInTheSameOrderForEveryWorkerCount) {
  struct Case {
    uint8_t kind;
    bool swap;  // build file on the left: the probe pre-run filters the right scan
  };
  for (const Case c : {Case{kInnerJoin, false}, Case{kLeftJoin, true}, Case{kInnerJoin, true}}) {
    std::vector<std::string> serial;
    for (uint64_t workers : {1, 2, 5, 8, 64}) {
      Harness h;
      h.options.workers = workers;
      h.options.batch_rows = 500;
      h.reset();
      const uint64_t used = h.budget.used(), active = h.budget.active_workers();
      std::vector<arrow::BatchRef> out;
      Node node = join(c.kind, c.swap);
      Status s = h.run(node, out);
      ASSERT_TRUE(s) << s.error();
      const auto& m = h.context->metrics;
      if (c.swap) {
        EXPECT_EQ(m.join_prerun_key_filters, 1u) << workers;
      } else {
        EXPECT_EQ(m.batch_pipeline_runs, workers >= 5 ? 1u : 0u) << workers;
      }
      EXPECT_EQ(m.key_filter_scans, 1u) << workers;
      EXPECT_EQ(scan_output(h, kProbeRows), uint64_t(expected_inner().size())) << workers;
      std::vector<std::string> got = rows(out, c.swap);
      if (workers == 1) {
        serial = got;
        std::vector<std::string> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected_rows(c.kind, c.swap));
      } else {
        EXPECT_EQ(got, serial) << int(c.kind) << " workers " << workers;
      }
      out.clear();
      EXPECT_TRUE(h.context->key_filters.empty());
      EXPECT_EQ(h.budget.used(), used);
      EXPECT_EQ(h.budget.active_workers(), active);
    }
  }
}

TEST_F(KeyFilterFiles, PrerunOverTwoNumberKeysFiltersByPairs) {
  // build JOIN grouped probe ON bk = k AND bk = k: two key pairs of plain
  // exact-number columns, so the pre-run collects the 40 left keys as pairs
  // and the right scan's filter answers by its pair membership. Inner and
  // LEFT joins give the rows of the one-key join (a reference worked out
  // here), in the one-worker order at every worker count, and every charge
  // comes back.
  const auto pair_join = [&](uint8_t kind) {
    Node l = build_scan();
    Node r = grouped_probe();
    const arrow::SchemaRef schema = combined(l.schema->fields, r.schema->fields);
    op::HashJoin j{Child(std::move(l)), Child(std::move(r)), {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(schema, std::move(j), 0);
  };
  for (uint8_t kind : {kInnerJoin, kLeftJoin}) {
    std::vector<std::string> serial;
    for (uint64_t workers : {1, 2, 8}) {
      Harness h;
      h.options.workers = workers;
      h.options.batch_rows = 500;
      h.reset();
      std::vector<arrow::BatchRef> out;
      Status s = h.run(pair_join(kind), out);
      ASSERT_TRUE(s) << s.error();
      const auto& m = h.context->metrics;
      EXPECT_EQ(m.join_prerun_key_filters, 1u) << workers;
      EXPECT_EQ(m.pair_membership_filters, 1u) << workers;
      EXPECT_EQ(scan_output(h, kProbeRows), uint64_t(expected_inner().size())) << workers;
      std::vector<std::string> got = rows(out, true);
      if (workers == 1) {
        std::vector<std::string> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected_rows(kind, true)) << int(kind);
        serial = got;
      } else {
        EXPECT_EQ(got, serial) << int(kind) << " workers " << workers;
      }
      out.clear();
      EXPECT_TRUE(h.context->key_filters.empty());
      EXPECT_EQ(h.budget.used(), 0u);
    }
  }
}

TEST_F(KeyFilterFiles, AScanKeepingFewRowsLeavesItsWorkersToItsLanes) {
  // The probe file in three row groups, joined to 40 build keys (the scan's
  // filter keeps 1 row in 600: the probe takes two batch workers, the three
  // lanes the rest) and to 2,000 (1 in 12: three batch workers, half the
  // spare ones). Either way the rows and their order are those of one
  // worker and of the road without the optimisation flag, and the budget
  // and workers come back.
  const std::string probe3 = write_probe("probe3.parquet", 8000);
  for (int64_t build_keys : {int64_t(40), int64_t(2000)}) {
    arrow::PrimitiveBuilder<int64_t> bk(arrow::int64()), bv(arrow::int64());
    std::vector<std::string> expected;
    for (int64_t j = 0; j < build_keys; ++j) {
      const int64_t key = (j * 7919 + 5) % kProbeRows;
      bk.append(key);
      bv.append(j);
      if (key % 97 != 0) {
        expected.push_back(std::to_string(key) + "|value-0-" + std::to_string(key) + "|" + std::to_string(key) +
                           "|" + std::to_string(j));
      }
    }
    std::sort(expected.begin(), expected.end());
    const std::string build_path = write("build-" + std::to_string(build_keys) + ".parquet",
                                         *arrow::RecordBatch::make(build_schema_, {bk.finish(), bv.finish()}), 1 << 20);
    const auto make = [&] {
      Node l = probe_scan(probe3);
      Node r(build_schema_,
             op::Scan{build_path, {0, 1}, {uint64_t(build_keys), uint64_t(build_keys)},
                      std::vector<ColumnStatistics>(2)},
             uint64_t(build_keys));
      const arrow::SchemaRef schema = combined(l.schema->fields, r.schema->fields);
      op::HashJoin j{Child(std::move(l)), Child(std::move(r)), {}, std::nullopt, kInnerJoin};
      j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
      return Node(schema, std::move(j), 0);
    };
    std::optional<std::vector<std::string>> serial;
    for (uint64_t workers : {1, 2, 5, 8}) {
      for (bool optimise : {true, false}) {
        Harness h;
        h.options.workers = workers;
        h.options.optimise = optimise;
        h.options.batch_rows = 500;
        h.reset();
        std::vector<arrow::BatchRef> out;
        Node node = make();
        Status s = h.run(node, out);
        ASSERT_TRUE(s) << s.error();
        const std::vector<std::string> got = rows(out, false);
        out.clear();
        if (!serial) {
          serial = got;
          std::vector<std::string> sorted = got;
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(sorted, expected) << build_keys;
        } else {
          EXPECT_EQ(got, *serial) << build_keys << " workers " << workers << " optimise " << optimise;
        }
        const auto& m = h.context->metrics;
        if (optimise) { EXPECT_EQ(m.key_filter_scans, 1u) << build_keys << " workers " << workers; }
        EXPECT_EQ(m.batch_pipeline_runs, optimise && workers >= 5 ? 1u : 0u) << build_keys << " " << workers;
        if (optimise && workers == 8) {
          // Batch workers first, then one lane per probe row group (the
          // build file, one row group, is read on the calling thread).
          EXPECT_EQ(h.budget.peak_workers(), (build_keys == 40 ? 2u : 3u) + 3u) << build_keys;
        }
        EXPECT_TRUE(h.context->key_filters.empty());
        EXPECT_EQ(h.budget.used(), 0u);
        EXPECT_EQ(h.budget.active_workers(), 0u);
      }
    }
  }
}

TEST_F(KeyFilterFiles, KeysThatCanFailNeverMeetRowsAFilterDrops) {
  // probe WHERE k < 100 JOIN build ON key = bk. The key k x 10^36
  // overflows 38 digits for every k of 100 and more, rows the Filter drops before the
  // join evaluates its keys: a filter pushed below the Filter must not
  // evaluate it there. A plain column key still gets its filter.
  types::int128 shift = 1;
  for (int i = 0; i < 36; ++i) shift *= 10;
  for (bool computed : {true, false}) {
    for (bool optimise : {false, true}) {
      Harness h;
      h.options.optimise = optimise;
      h.reset();
      Node scan = probe_scan();
      const arrow::SchemaRef probe_schema = scan.schema;
      Node filtered(probe_schema,
                    op::Filter{bound::bin(expr::Op::Lt, col(0, Type::integer()), bound::lit(100), Type::boolean()),
                               Child(std::move(scan))},
                    kProbeRows);
      Node r = build_scan();
      const arrow::SchemaRef schema = combined(filtered.schema->fields, r.schema->fields);
      op::HashJoin j{Child(std::move(filtered)), Child(std::move(r)), {}, std::nullopt, kInnerJoin};
      expr::Expr key = computed ? bound::bin(expr::Op::Mul, col(0, Type::integer()), bound::lit(shift), Type::integer())
                                : col(0, Type::integer());
      j.keys.emplace_back(std::move(key), col(0, Type::integer()));
      Node node(schema, std::move(j), 0);
      std::vector<arrow::BatchRef> out;
      Status s = h.run(node, out);
      ASSERT_TRUE(s) << computed << optimise << ": " << s.error();
      uint64_t rows = 0;
      for (const auto& b : out) rows += uint64_t(b->num_rows);
      // Build keys below 100: (7919 j + 5) mod 24000 for j < 40 gives 5 only.
      EXPECT_EQ(rows, computed ? 0u : 1u);
      EXPECT_EQ(h.context->metrics.key_filter_scans, optimise && !computed ? 1u : 0u);
    }
  }
}

TEST_F(KeyFilterFiles, NarrowRightSideOfAReverseExistenceJoinIsFilteredByABitmap) {
  // build EXISTS-joined to a narrow file (k, d): the 40 build rows are the
  // left (preserved) input, the 24,000-row file streams past them. Its rows
  // carry too few other bytes for a filter by their width; the scan tests a
  // bitmap of the build keys instead, at every worker count. Every worker
  // count must give the rows of a reference computed here in its order, and
  // a Filter on the way that can fail keeps the filter off and fails the
  // same way everywhere.
  const std::string narrow = [&] {
    const arrow::SchemaRef schema = testing::int64_schema({"k", "d"});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), d(arrow::int64());
    for (int64_t i = 0; i < kProbeRows; ++i) {
      i % 97 == 0 ? k.append_null() : k.append(i);
      d.append(i % 1000);
    }
    return write("narrow.parquet", *arrow::RecordBatch::make(schema, {k.finish(), d.finish()}), 1500);
  }();
  const auto quiet = bound::bin(expr::Op::Lt, col(1, Type::integer()), bound::lit(900), Type::boolean());
  // d x 10^36 overflows 38 digits on every row with d of 100 or more.
  types::int128 shift = 1;
  for (int i = 0; i < 36; ++i) shift *= 10;
  const auto failing = bound::bin(
      expr::Op::Lt, bound::bin(expr::Op::Mul, col(1, Type::integer()), bound::lit(shift), Type::integer()),
      bound::lit(5), Type::boolean());
  const auto reverse_join = [&](uint8_t kind, const expr::Expr& predicate) {
    Node scan(testing::int64_schema({"k", "d"}),
              op::Scan{narrow, {0, 1}, {uint64_t(kProbeRows), 1000}, std::vector<ColumnStatistics>(2)}, kProbeRows);
    const arrow::SchemaRef right_schema = scan.schema;
    Node right(right_schema, op::Filter{predicate, Child(std::move(scan))}, kProbeRows);
    Node left = build_scan();
    const arrow::SchemaRef schema = left.schema;
    op::HashJoin j{Child(std::move(left)), Child(std::move(right)), {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(schema, std::move(j), kBuildRows);
  };
  for (uint8_t kind : {kSemiJoin, kAntiJoin}) {
    // Build row j (key (7919 j + 5) mod 24000) has a partner when its key is
    // no NULL probe key and that row's d = key mod 1000 is below 900.
    std::vector<std::string> expected;
    for (int64_t j = 0; j < kBuildRows; ++j) {
      const int64_t key = (j * 7919 + 5) % kProbeRows;
      const bool matched = key % 97 != 0 && key % 1000 < 900;
      if (matched == (kind == kSemiJoin)) expected.push_back(std::to_string(key) + "|" + std::to_string(j));
    }
    std::optional<std::string> serial_error;
    for (uint64_t workers : {1, 2, 4, 8}) {
      for (bool can_fail : {false, true}) {
        Harness h;
        h.options.workers = workers;
        h.options.batch_rows = 700;
        h.reset();
        std::vector<arrow::BatchRef> out;
        Node node = reverse_join(kind, can_fail ? failing : quiet);
        Status s = h.run(node, out);
        const auto& m = h.context->metrics;
        EXPECT_EQ(m.key_filter_scans, !can_fail ? 1u : 0u) << workers << " " << can_fail;
        if (can_fail) {
          ASSERT_FALSE(s) << workers;
          if (!serial_error) serial_error = s.error();
          EXPECT_EQ(s.error(), *serial_error) << workers;
          EXPECT_NE(s.error().find("overflow"), std::string::npos) << s.error();
        } else {
          ASSERT_TRUE(s) << workers << ": " << s.error();
          EXPECT_EQ(m.reverse_existence_joins, 1u);
          // With a filter that keeps at most one in 16 of the right keys the
          // probe stays on the calling thread and every spare worker scans;
          // without one it goes to batch workers from five workers on.
          EXPECT_EQ(m.batch_pipeline_runs, 0u) << workers;
          std::vector<std::string> got;
          for (const auto& b : out) {
            for (int64_t i = 0; i < b->num_rows; ++i) {
              got.push_back(std::to_string(b->column(0)->values<int64_t>()[i]) + "|" +
                            std::to_string(b->column(1)->values<int64_t>()[i]));
            }
          }
          // The output is the left input's rows in its own order.
          EXPECT_EQ(got, expected) << int(kind) << " workers " << workers;
          if (workers >= 2) {
            // The lanes apply the Filter too.
            EXPECT_LT(scan_output(h, kProbeRows), uint64_t(kBuildRows)) << workers;
          } else {
            // At most the build keys' rows, each key once in the file.
            EXPECT_LE(scan_output(h, kProbeRows), uint64_t(kBuildRows)) << workers;
          }
        }
        out.clear();
        EXPECT_TRUE(h.context->key_filters.empty());
        EXPECT_EQ(h.budget.used(), 0u);
        EXPECT_EQ(h.budget.active_workers(), 0u);
      }
    }
  }
}

TEST_F(KeyFilterFiles, PrerunFiltersAReplayedSharedScanFromTwoWorkers) {
  // build JOIN (a shared scan of the probe file) ON bk = k, the build file
  // on the left: its 40 keys are collected by the probe pre-run and, from
  // two workers, tested by the shared scan's replay, so the join indexes
  // only the matching rows instead of all 24,000 (when the shared scan is
  // estimated large enough for a split build). Inner and LEFT joins give
  // the one-worker rows in the same order at every worker count (equal to a
  // reference computed here); a Filter that may fail between the join and
  // the shared scan keeps the filter off everywhere.
  // The shared scan is estimated at 2^20 rows (a build side large enough to
  // split), or at the file's rows, too few for this road.
  const auto join_shared = [&](uint8_t kind, bool failing_filter, uint64_t estimate = uint64_t(1) << 20) {
    Node shared(probe_schema_, op::CteMaterialize{Child(probe_scan()), 77, true}, estimate);
    Node right = failing_filter ? under_failing_filter(std::move(shared), kProbeRows) : std::move(shared);
    Node l = build_scan();
    const arrow::SchemaRef schema = combined(l.schema->fields, right.schema->fields);
    op::HashJoin j{Child(std::move(l)), Child(std::move(right)), {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(schema, std::move(j), kBuildRows);
  };
  for (uint8_t kind : {kInnerJoin, kLeftJoin}) {
    std::vector<std::string> serial;
    for (uint64_t workers : {1, 2, 4, 8}) {
      Harness h;
      h.options.workers = workers;
      h.options.batch_rows = 500;
      h.reset();
      std::vector<arrow::BatchRef> out;
      Status s = h.run(join_shared(kind, false), out);
      ASSERT_TRUE(s) << workers << ": " << s.error();
      const auto& m = h.context->metrics;
      EXPECT_EQ(m.join_prerun_key_filters, workers >= 2 ? 1u : 0u) << workers;
      EXPECT_EQ(m.shared_key_filter_scans, workers >= 2 ? 1u : 0u) << workers;
      // Build keys that are NULL probe keys never meet a probe row.
      const uint64_t matched = expected_inner().size();
      EXPECT_EQ(m.join_build_rows, workers >= 2 ? matched : uint64_t(kProbeRows)) << workers;
      // (k, w0, bk, bv) of every row, in delivery order.
      std::vector<std::string> got = rows(out, true);
      if (workers == 1) {
        std::vector<std::string> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected_rows(kind)) << int(kind);
        serial = got;
      } else {
        EXPECT_EQ(got, serial) << int(kind) << " workers " << workers;
      }
      out.clear();
      EXPECT_TRUE(h.context->key_filters.empty());
    }
  }
  for (uint64_t workers : {2, 8}) {
    Harness h;
    h.options.workers = workers;
    h.reset();
    std::vector<arrow::BatchRef> out;
    Status s = h.run(join_shared(kInnerJoin, false, kProbeRows), out);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(h.context->metrics.join_prerun_key_filters, 0u) << workers;
    EXPECT_EQ(h.context->metrics.join_build_rows, uint64_t(kProbeRows)) << workers;
  }
  for (uint64_t workers : {1, 8}) {
    Harness h;
    h.options.workers = workers;
    h.reset();
    std::vector<arrow::BatchRef> out;
    Status s = h.run(join_shared(kInnerJoin, true), out);
    ASSERT_FALSE(s) << workers;
    EXPECT_NE(s.error().find("overflow"), std::string::npos) << s.error();
    EXPECT_TRUE(h.context->key_filters.empty());
  }
}

TEST_F(KeyFilterFiles, PrerunFiltersALargePlainScanWithTheRowsOfEveryRoad) {
  // build JOIN probe ON bk = k, the build file on the left: the pre-run
  // collects its 40 keys and, when the probe scan on the right is estimated
  // at 2^20 rows or more, hands them to that scan, so the join indexes only
  // the matching rows. The rows and their order are those of the road
  // without that filter (the scan estimated at its file's rows, or the right
  // key written k + 0, no plain column) and of the road without filters, for
  // inner and LEFT joins at 1, 2, 5 and 8 workers, with NULL probe keys; a
  // Filter that may fail on the way keeps the filter off.
  enum Right { kLarge, kFileRows, kComputedKey, kFailingFilter };
  const auto make = [&](uint8_t kind, Right right_shape) {
    Node right = probe_scan();
    const uint64_t estimate = right_shape == kFileRows ? uint64_t(kProbeRows) : uint64_t(1) << 20;
    right.estimated_rows = estimate;
    if (right_shape == kFailingFilter) right = under_failing_filter(std::move(right), estimate);
    Node l = build_scan();
    const arrow::SchemaRef schema = combined(l.schema->fields, right.schema->fields);
    op::HashJoin j{Child(std::move(l)), Child(std::move(right)), {}, std::nullopt, kind};
    expr::Expr right_key = right_shape == kComputedKey
                               ? bound::bin(expr::Op::Add, col(0, Type::integer()), bound::lit(0), Type::integer())
                               : col(0, Type::integer());
    j.keys.emplace_back(col(0, Type::integer()), std::move(right_key));
    return Node(schema, std::move(j), kBuildRows);
  };
  for (uint8_t kind : {kInnerJoin, kLeftJoin}) {
    std::optional<std::vector<std::string>> first;
    for (uint64_t workers : {1, 2, 5, 8}) {
      struct Road {
        bool optimise;
        Right right;
      };
      for (const Road road : {Road{true, kLarge}, Road{true, kFileRows}, Road{true, kComputedKey}, Road{false, kLarge}}) {
        Harness h;
        h.options.workers = workers;
        h.options.optimise = road.optimise;
        h.options.batch_rows = 500;
        h.reset();
        std::vector<arrow::BatchRef> out;
        Node node = make(kind, road.right);
        Status s = h.run(node, out);
        ASSERT_TRUE(s) << workers << ": " << s.error();
        const auto& m = h.context->metrics;
        const bool filtered = road.optimise && road.right == kLarge;
        EXPECT_EQ(m.join_prerun_key_filters, filtered ? 1u : 0u) << workers << " " << road.right;
        EXPECT_EQ(m.join_build_rows, filtered ? uint64_t(expected_inner().size()) : uint64_t(kProbeRows))
            << workers << " " << road.right;
        std::vector<std::string> got = rows(out, true);
        out.clear();
        if (!first) {
          std::vector<std::string> sorted = got;
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(sorted, expected_rows(kind)) << int(kind);
          first = got;
        } else {
          EXPECT_EQ(got, *first) << int(kind) << " workers " << workers << " road " << road.right << " "
                                 << road.optimise;
        }
        EXPECT_TRUE(h.context->key_filters.empty());
        EXPECT_EQ(h.budget.used(), 0u);
        EXPECT_EQ(h.budget.active_workers(), 0u);
      }
    }
  }
  for (uint64_t workers : {1, 8}) {
    Harness h;
    h.options.workers = workers;
    h.reset();
    std::vector<arrow::BatchRef> out;
    Status s = h.run(make(kInnerJoin, kFailingFilter), out);
    ASSERT_FALSE(s) << workers;
    EXPECT_NE(s.error().find("overflow"), std::string::npos) << s.error();
    EXPECT_EQ(h.context->metrics.join_prerun_key_filters, 0u);
    EXPECT_TRUE(h.context->key_filters.empty());
  }
}

// EXISTS and NOT EXISTS (semi and anti joins, with and without a residual)
// of the build file (on the left) in the probe file (on the right, its scan
// estimated at 2^20 rows): the pre-run collects the left keys and filters
// the right scan, so the join builds only the matching rows. It gives the
// rows of the unoptimised road in its order at 1, 2, 5 and 8 workers,
// worked out here too (the left rows whose key some probe row holds, a NULL
// probe key every 97th row). A left side with too many keys (the probe file
// itself, under a Filter) stops its pre-run and runs again; a plain scan of
// them takes none; a failing left side fails as on the unoptimised road;
// under budgets from too small to roomy the join refuses as out of memory
// or gives the rows worked out here.
TEST_F(KeyFilterFiles, ExistencePrerunsFilterTheRightScanWithTheRowsOfEveryRoad) {
  enum Left { kBuildFile, kManyKeysFiltered, kManyKeysPlain, kFailing };
  // The right side estimated at 2^20 rows; its distinct keys stay those of
  // the file (24,000), which 4 x the left's 24,000 keys rule out.
  const auto make = [&](uint8_t kind, bool residual, Left left_shape) {
    Node right = probe_scan();
    right.estimated_rows = uint64_t(1) << 20;
    Node l = left_shape == kBuildFile || left_shape == kFailing ? build_scan() : probe_scan();
    // The left side estimated at the right's rows (a NOT EXISTS above an
    // EXISTS meets a left side estimated at every row the EXISTS reads): the reverse road, which
    // builds the left side, is not taken.
    const uint64_t left_estimate = uint64_t(1) << 20;
    l.estimated_rows = left_estimate;
    if (left_shape == kManyKeysFiltered) {
      const arrow::SchemaRef schema = l.schema;
      l = Node(schema, op::Filter{bound::lit_bool(true), Child(std::move(l))}, left_estimate);
    } else if (left_shape == kFailing) {
      l = under_failing_filter(std::move(l), left_estimate);
    }
    const arrow::SchemaRef schema = l.schema;
    op::HashJoin j{Child(std::move(l)), Child(std::move(right)), {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    // The left key is never that of the third build row: one match of the
    // keys fails the residual.
    if (residual) {
      j.residual = bound::bin(expr::Op::Ne, col(0, Type::integer()),
                              bound::lit(types::int128((2 * 7919 + 5) % kProbeRows)), Type::boolean());
    }
    return Node(schema, std::move(j), kBuildRows);
  };
  // Each output row's first two columns.
  const auto cells = [](const std::vector<arrow::BatchRef>& batches) {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->num_rows; ++i) {
        std::string row;
        for (int c = 0; c < 2; ++c) {
          const auto& a = *b->column(size_t(c));
          row += a.is_null(i) ? std::string("null")
                 : a.type->id == arrow::TypeId::Utf8 ? std::string(a.binary_value(i))
                                                     : std::to_string(a.values<int64_t>()[i]);
          row += "|";
        }
        out.push_back(row);
      }
    }
    return out;
  };
  // The build rows in file order that EXISTS keeps (NOT EXISTS the others).
  const auto expected = [](uint8_t kind, bool residual) {
    std::vector<std::string> out;
    for (int64_t j = 0; j < kBuildRows; ++j) {
      const int64_t k = (j * 7919 + 5) % kProbeRows;
      const bool matched = k % 97 != 0 && !(residual && j == 2);
      if (matched == (kind == kSemiJoin)) out.push_back(std::to_string(k) + "|" + std::to_string(j) + "|");
    }
    return out;
  };
  for (uint8_t kind : {kSemiJoin, kAntiJoin}) {
    for (bool residual : {false, true}) {
      for (Left left_shape : {kBuildFile, kManyKeysFiltered, kManyKeysPlain}) {
        SCOPED_TRACE("kind " + std::to_string(kind) + " residual " + std::to_string(residual) + " left " +
                     std::to_string(int(left_shape)));
        std::optional<std::vector<std::string>> first;
        for (uint64_t workers : {1, 2, 5, 8}) {
          for (const bool optimise : {false, true}) {
            Harness h;
            h.options.workers = workers;
            h.options.optimise = optimise;
            h.options.batch_rows = 500;
            h.reset();
            std::vector<arrow::BatchRef> out;
            Status s = h.run(make(kind, residual, left_shape), out);
            ASSERT_TRUE(s) << workers << ": " << s.error();
            const auto& m = h.context->metrics;
            const bool filtered = optimise && left_shape == kBuildFile;
            EXPECT_EQ(m.join_prerun_key_filters, filtered ? 1u : 0u) << workers;
            if (left_shape == kBuildFile && optimise) {
              EXPECT_EQ(m.join_build_rows, filtered ? uint64_t(expected_inner().size()) : uint64_t(kProbeRows))
                  << workers;
            }
            std::vector<std::string> got = cells(out);
            out.clear();
            if (!first) {
              first = got;
              if (left_shape == kBuildFile) {
                EXPECT_EQ(got, expected(kind, residual));
              }
            } else {
              EXPECT_EQ(got, *first) << "workers " << workers << " optimise " << optimise;
            }
            EXPECT_TRUE(h.context->key_filters.empty());
            EXPECT_EQ(h.budget.used(), 0u);
            EXPECT_EQ(h.budget.active_workers(), 0u);
          }
        }
      }
    }
  }
  // A failing left side: the unoptimised road's message.
  for (uint64_t workers : {1, 8}) {
    std::optional<std::string> message;
    for (bool optimise : {false, true}) {
      Harness h;
      h.options.workers = workers;
      h.options.optimise = optimise;
      h.reset();
      std::vector<arrow::BatchRef> out;
      Status s = h.run(make(kAntiJoin, false, kFailing), out);
      ASSERT_FALSE(s) << workers;
      if (!message) message = s.error();
      EXPECT_EQ(s.error(), *message) << workers;
      EXPECT_EQ(h.context->metrics.join_prerun_key_filters, 0u);
      EXPECT_EQ(h.budget.used(), 0u);
    }
  }
  // Budgets from too small to roomy: the rows worked out here, or a
  // refusal as out of memory.
  bool some_ran = false, some_refused = false;
  for (uint64_t budget : {uint64_t(64) << 10, uint64_t(256) << 10, uint64_t(1) << 20, uint64_t(4) << 20}) {
    for (uint64_t workers : {1, 8}) {
      Harness h;
      h.budget = memory::Budget(budget);
      h.options.memory_bytes = budget;
      h.options.workers = workers;
      h.options.batch_rows = 500;
      h.reset();
      std::vector<arrow::BatchRef> out;
      Status s = h.run(make(kAntiJoin, true, kBuildFile), out);
      if (s) {
        some_ran = true;
        EXPECT_EQ(cells(out), expected(kAntiJoin, true)) << "budget " << budget << " workers " << workers;
      } else {
        some_refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(s.error())) << s.error();
      }
    }
  }
  EXPECT_TRUE(some_ran);
  EXPECT_TRUE(some_refused);
}

TEST_F(KeyFilterFiles, PrerunKeepsNumericKeysPastTheKeyRowLimit) {
  // 70,000 distinct left keys (every third value, NULLs among them) against
  // the probe scan estimated at 2^20 rows and distinct keys: as key rows the
  // pre-run gives up at 65,536 keys (a TEXT key, or the INTEGER key with
  // optimisation off, makes no filter), as values it goes on and the probe
  // scan tests a bitmap of them. Every road gives the same rows in the same
  // order; under memory limits the filtered road gives them or the budget's
  // refusal.
  constexpr int64_t kLeftRows = 70003;
  std::string left_int;
  {
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64());
    for (int64_t i = 0; i < kLeftRows; ++i) i % 1000 == 999 ? k.append_null() : k.append(3 * i);
    left_int = write("left-int.parquet", *arrow::RecordBatch::make(testing::int64_schema({"lk"}), {k.finish()}), 8192);
  }
  // computed: the right key written k + 0 (no plain column, no filter).
  const auto make = [&](bool computed) {
    Node right = probe_scan();
    right.estimated_rows = uint64_t(1) << 20;
    right.as<op::Scan>()->distinct[0] = uint64_t(1) << 20;
    Node l(testing::int64_schema({"lk"}),
           op::Scan{left_int, {0}, {uint64_t(kLeftRows)}, std::vector<ColumnStatistics>(1)}, uint64_t(kLeftRows));
    const arrow::SchemaRef schema = combined(l.schema->fields, right.schema->fields);
    op::HashJoin j{Child(std::move(l)), Child(std::move(right)), {}, std::nullopt, kInnerJoin};
    j.keys.emplace_back(col(0, Type::integer()),
                        computed ? bound::bin(expr::Op::Add, col(0, Type::integer()), bound::lit(0), Type::integer())
                                 : col(0, Type::integer()));
    return Node(schema, std::move(j), uint64_t(kLeftRows));
  };
  std::vector<std::string> expected;
  for (int64_t i = 0; i < kLeftRows; ++i) {
    if (i % 1000 == 999) continue;
    const int64_t k = 3 * i;
    if (k < kProbeRows && k % 97 != 0) expected.push_back(std::to_string(k));
  }
  const auto keys_of = [](const std::vector<arrow::BatchRef>& batches) {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      const auto& a = *b->column(0);
      for (int64_t i = 0; i < b->num_rows; ++i) {
        out.push_back(a.type->id == arrow::TypeId::Decimal128 ? std::to_string(int64_t(a.decimal_value(i)))
                                                              : std::to_string(a.values<int64_t>()[i]));
      }
    }
    return out;
  };
  std::optional<std::vector<std::string>> first;
  for (uint64_t workers : {1, 2, 8}) {
    for (const auto& [optimise, computed] : {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
      Harness h;
      h.options.workers = workers;
      h.options.optimise = optimise;
      h.reset();
      std::vector<arrow::BatchRef> out;
      Status s = h.run(make(computed), out);
      ASSERT_TRUE(s) << s.error();
      const auto& m = h.context->metrics;
      const bool filtered = optimise && !computed;
      EXPECT_EQ(m.join_prerun_key_filters, filtered ? 1u : 0u) << workers;
      EXPECT_EQ(m.join_build_rows, filtered ? uint64_t(expected.size()) : uint64_t(kProbeRows)) << workers;
      const std::vector<std::string> got = keys_of(out);
      out.clear();
      if (!first) {
        std::vector<std::string> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::string> want = expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sorted, want);
        first = got;
      } else {
        EXPECT_EQ(got, *first) << workers << " " << optimise << " " << computed;
      }
      EXPECT_TRUE(h.context->key_filters.empty());
      EXPECT_EQ(h.budget.used(), 0u);
    }
  }
  size_t refused = 0, answered = 0;
  for (uint64_t limit = uint64_t(1) << 20; limit <= (uint64_t(64) << 20); limit *= 2) {
    for (uint64_t workers : {1, 8}) {
      Harness h;
      h.options.workers = workers;
      h.options.memory_bytes = limit;
      h.budget = memory::Budget(limit);
      h.reset();
      std::vector<arrow::BatchRef> out;
      Status s = h.run(make(false), out);
      if (s) {
        ++answered;
        EXPECT_EQ(keys_of(out), *first) << limit << " " << workers;
      } else {
        ++refused;
        EXPECT_EQ(s.error().rfind("resource-limit: accounted memory", 0), 0u) << limit << ": " << s.error();
      }
      out.clear();
      EXPECT_TRUE(h.context->key_filters.empty());
      EXPECT_EQ(h.budget.used(), 0u) << limit;
      EXPECT_EQ(h.budget.active_workers(), 0u) << limit;
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(answered, 0u);
}

TEST_F(KeyFilterFiles, TwoJoinsFilterOneScanWithTheRowsOfEveryRoad) {
  // (probe2 JOIN sb ON s = sk) JOIN build ON k = bk, probe2 on the left of
  // both: the outer join's filter on k reaches the scan through the inner
  // join first, then the inner join's filter on s is added behind it. The
  // rows and their order are those of the road that keeps one filter (the
  // inner key written s + 0, which is no plain column) and of the road
  // without filters, at 1, 2, 5 and 8 workers, with NULLs in both key
  // columns; an empty sb gives no rows and decodes nothing but the keys.
  constexpr int64_t kRows = 24000;
  constexpr int64_t kSpread = 500;
  std::vector<std::optional<int64_t>> k(kRows), sv(kRows);
  std::string probe2, sb, sb_empty;
  {
    auto schema = arrow::schema({arrow::field("k", arrow::int64(), true), arrow::field("s", arrow::int64(), true),
                                 arrow::field("w0", arrow::utf8(), true), arrow::field("w1", arrow::utf8(), true)});
    arrow::PrimitiveBuilder<int64_t> kb(arrow::int64()), sbld(arrow::int64());
    arrow::BinaryBuilder w0(arrow::utf8()), w1(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      if (i % 97 != 0) k[size_t(i)] = i;
      if (i % 89 != 0) sv[size_t(i)] = (i * 31) % kSpread;
      k[size_t(i)] ? kb.append(*k[size_t(i)]) : kb.append_null();
      sv[size_t(i)] ? sbld.append(*sv[size_t(i)]) : sbld.append_null();
      w0.append("a-" + std::to_string(i));
      w1.append("b-" + std::to_string(i));
    }
    probe2 = write("probe2.parquet",
                   *arrow::RecordBatch::make(schema, {kb.finish(), sbld.finish(), *w0.finish(), *w1.finish()}), 1500);
    auto small = testing::int64_schema({"sk"});
    arrow::PrimitiveBuilder<int64_t> keys(arrow::int64());
    for (int64_t v = 0; v < kSpread; v += 7) keys.append(v);
    keys.append_null();
    sb = write("sb.parquet", *arrow::RecordBatch::make(small, {keys.finish()}), 16);
    arrow::PrimitiveBuilder<int64_t> none(arrow::int64());
    sb_empty = write("sb-empty.parquet", *arrow::RecordBatch::make(small, {none.finish()}), 16);
  }
  std::set<int64_t> outer_keys;
  for (int64_t j = 0; j < kBuildRows; ++j) outer_keys.insert((j * 7919 + 5) % kProbeRows);
  uint64_t kept_by_k = 0;
  for (const auto& ki : k) kept_by_k += ki && outer_keys.count(*ki);
  const auto make = [&](bool computed_inner, const std::string& small_path, uint64_t small_rows) {
    std::vector<size_t> projection = {0, 1, 2, 3};
    Node scan(arrow::schema({arrow::field("k", arrow::int64(), true), arrow::field("s", arrow::int64(), true),
                             arrow::field("w0", arrow::utf8(), true), arrow::field("w1", arrow::utf8(), true)}),
              op::Scan{probe2, projection, {uint64_t(kRows), uint64_t(kSpread), uint64_t(kRows), uint64_t(kRows)},
                       std::vector<ColumnStatistics>(4)},
              uint64_t(kRows));
    Node small(testing::int64_schema({"sk"}),
               op::Scan{small_path, {0}, {std::max<uint64_t>(small_rows, 1)}, std::vector<ColumnStatistics>(1)},
               small_rows);
    const arrow::SchemaRef inner_schema = combined(scan.schema->fields, small.schema->fields);
    op::HashJoin inner{Child(std::move(scan)), Child(std::move(small)), {}, std::nullopt, kInnerJoin};
    expr::Expr s_key = computed_inner
                           ? bound::bin(expr::Op::Add, col(1, Type::integer()), bound::lit(0), Type::integer())
                           : col(1, Type::integer());
    inner.keys.emplace_back(std::move(s_key), col(0, Type::integer()));
    Node left(inner_schema, std::move(inner), uint64_t(kRows));
    Node right = build_scan();
    const arrow::SchemaRef schema = combined(left.schema->fields, right.schema->fields);
    op::HashJoin outer{Child(std::move(left)), Child(std::move(right)), {}, std::nullopt, kInnerJoin};
    outer.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(schema, std::move(outer), 0);
  };
  // (k, s, w1, sk, bv) of every output row, in delivery order.
  const auto output = [](const std::vector<arrow::BatchRef>& batches) {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->num_rows; ++i) {
        std::string row;
        for (size_t c : {0, 1, 3, 4, 6}) {
          const auto& a = *b->column(c);
          row += a.is_null(i)                           ? std::string("null")
                 : a.type->id == arrow::TypeId::Utf8    ? std::string(a.binary_value(i))
                 : a.type->id == arrow::TypeId::Decimal128 ? std::to_string(int64_t(a.decimal_value(i)))
                                                           : std::to_string(a.values<int64_t>()[i]);
          row += "|";
        }
        out.push_back(row);
      }
    }
    return out;
  };
  for (bool empty : {false, true}) {
    // The reference, computed here: probe rows whose k is an outer key and
    // whose s is a multiple of 7 (sb's NULL matches nothing).
    std::vector<std::string> expected;
    for (int64_t i = 0; i < kRows && !empty; ++i) {
      const auto& ki = k[size_t(i)];
      const auto& si = sv[size_t(i)];
      if (!ki || !si || !outer_keys.count(*ki) || *si % 7 != 0) continue;
      int64_t j = 0;
      while ((j * 7919 + 5) % kProbeRows != *ki) ++j;
      expected.push_back(std::to_string(*ki) + "|" + std::to_string(*si) + "|b-" + std::to_string(i) + "|" +
                         std::to_string(*si) + "|" + std::to_string(j) + "|");
    }
    std::sort(expected.begin(), expected.end());
    const std::string& small_path = empty ? sb_empty : sb;
    const uint64_t small_rows = empty ? 0 : uint64_t(kSpread / 7 + 2);
    std::optional<std::vector<std::string>> first;
    for (uint64_t workers : {1, 2, 5, 8}) {
      struct Road {
        bool optimise, computed_inner;
      };
      for (const Road road : {Road{true, false}, Road{true, true}, Road{false, false}}) {
        Harness h;
        h.options.workers = workers;
        h.options.optimise = road.optimise;
        h.options.batch_rows = 500;
        h.reset();
        std::vector<arrow::BatchRef> out;
        Node node = make(road.computed_inner, small_path, small_rows);
        Status s = h.run(node, out);
        ASSERT_TRUE(s) << s.error();
        const std::vector<std::string> got = output(out);
        out.clear();
        if (!first) {
          first = got;
          std::vector<std::string> sorted = got;
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(sorted, expected) << empty;
        } else {
          EXPECT_EQ(got, *first) << empty << " workers " << workers << " optimise " << road.optimise
                                 << " computed " << road.computed_inner;
        }
        const auto& m = h.context->metrics;
        const uint64_t delivered = scan_output(h, uint64_t(kRows));
        if (road.optimise && !road.computed_inner) {
          EXPECT_EQ(m.key_filter_scans, 1u) << workers;
          EXPECT_EQ(m.further_key_filters, 1u) << workers;
          // Only the rows both filters kept reach the joins; s is decoded
          // for the rows the first kept, the wide columns for the rows both
          // kept.
          EXPECT_EQ(delivered, expected.size()) << workers;
          EXPECT_EQ(m.scan_rows_decoded, uint64_t(kRows) + kept_by_k + delivered) << workers;
        } else {
          EXPECT_EQ(m.further_key_filters, 0u) << workers;
          if (!empty) { EXPECT_GT(delivered, expected.size()) << workers; }
        }
        EXPECT_TRUE(h.context->key_filters.empty());
        EXPECT_TRUE(h.context->further_key_filters.empty());
        EXPECT_EQ(h.budget.used(), 0u);
        EXPECT_EQ(h.budget.active_workers(), 0u);
      }
    }
  }
}

TEST_F(KeyFilterFiles, TwoFiltersOnOneScanUnderMemoryLimits) {
  // The query of the test above (with its non-empty sb) under budgets from
  // a few KiB up: each run gives the rows of the unlimited run or the
  // budget's refusal, at 1 and 8 workers, and leaves nothing behind.
  std::string probe2, sb;
  constexpr int64_t kRows = 24000;
  {
    auto schema = arrow::schema({arrow::field("k", arrow::int64(), true), arrow::field("s", arrow::int64(), true),
                                 arrow::field("w0", arrow::utf8(), true)});
    arrow::PrimitiveBuilder<int64_t> kb(arrow::int64()), sbld(arrow::int64());
    arrow::BinaryBuilder w0(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      i % 97 == 0 ? kb.append_null() : kb.append(i);
      sbld.append((i * 31) % 500);
      w0.append("a-" + std::to_string(i));
    }
    probe2 = write("probe2m.parquet", *arrow::RecordBatch::make(schema, {kb.finish(), sbld.finish(), *w0.finish()}),
                   1500);
    arrow::PrimitiveBuilder<int64_t> keys(arrow::int64());
    for (int64_t v = 0; v < 500; v += 7) keys.append(v);
    sb = write("sbm.parquet", *arrow::RecordBatch::make(testing::int64_schema({"sk"}), {keys.finish()}), 16);
  }
  const auto make = [&]() {
    Node scan(arrow::schema({arrow::field("k", arrow::int64(), true), arrow::field("s", arrow::int64(), true),
                             arrow::field("w0", arrow::utf8(), true)}),
              op::Scan{probe2, {0, 1, 2}, {uint64_t(kRows), 500, uint64_t(kRows)}, std::vector<ColumnStatistics>(3)},
              uint64_t(kRows));
    Node small(testing::int64_schema({"sk"}), op::Scan{sb, {0}, {72}, std::vector<ColumnStatistics>(1)}, 72);
    const arrow::SchemaRef inner_schema = combined(scan.schema->fields, small.schema->fields);
    op::HashJoin inner{Child(std::move(scan)), Child(std::move(small)), {}, std::nullopt, kInnerJoin};
    inner.keys.emplace_back(col(1, Type::integer()), col(0, Type::integer()));
    Node left(inner_schema, std::move(inner), uint64_t(kRows));
    Node right = build_scan();
    const arrow::SchemaRef schema = combined(left.schema->fields, right.schema->fields);
    op::HashJoin outer{Child(std::move(left)), Child(std::move(right)), {}, std::nullopt, kInnerJoin};
    outer.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(schema, std::move(outer), 0);
  };
  for (uint64_t workers : {1, 8}) {
    std::vector<int64_t> unlimited;
    {
      Harness h;
      h.options.workers = workers;
      h.reset();
      std::vector<arrow::BatchRef> out;
      Node node = make();
      ASSERT_TRUE(h.run(node, out));
      EXPECT_EQ(h.context->metrics.further_key_filters, 1u);
      for (const auto& b : out) {
        for (int64_t i = 0; i < b->num_rows; ++i) unlimited.push_back(b->column(0)->values<int64_t>()[i]);
      }
      ASSERT_FALSE(unlimited.empty());
    }
    size_t refused = 0, answered = 0;
    for (uint64_t limit = 4096; limit <= (uint64_t(8) << 20); limit = limit * 3 / 2) {
      Harness h;
      h.options.workers = workers;
      h.options.memory_bytes = limit;
      h.budget = memory::Budget(limit);
      h.reset();
      std::vector<arrow::BatchRef> out;
      Node node = make();
      Status s = h.run(node, out);
      if (s) {
        ++answered;
        std::vector<int64_t> got;
        for (const auto& b : out) {
          for (int64_t i = 0; i < b->num_rows; ++i) got.push_back(b->column(0)->values<int64_t>()[i]);
        }
        EXPECT_EQ(got, unlimited) << limit;
      } else {
        ++refused;
        EXPECT_EQ(s.error().rfind("resource-limit: accounted memory", 0), 0u) << limit << ": " << s.error();
      }
      out.clear();
      EXPECT_TRUE(h.context->key_filters.empty()) << limit;
      EXPECT_TRUE(h.context->further_key_filters.empty()) << limit;
      EXPECT_EQ(h.budget.used(), 0u) << limit;
      EXPECT_EQ(h.budget.active_workers(), 0u) << limit;
    }
    EXPECT_GT(refused, 0u) << workers;
    EXPECT_GT(answered, 0u) << workers;
  }
}

TEST_F(KeyFilterFiles, FiltersAreRemovedWhenTheFilteredSideFails) {
  for (bool swap : {false, true}) {
    Harness h;
    h.options.workers = 8;
    Status s = Ok();
    if (!swap) {
      // A sink that refuses the third batch while the filtered probe runs.
      Node node = join(kInnerJoin);
      int delivered = 0;
      s = node.run(*h.context, [&](arrow::BatchRef) -> Status {
        return ++delivered < 3 ? Ok() : Err("sink full");
      });
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "sink full");
    } else {
      // The pre-run registered its filter on the right scan, whose file
      // is missing: the right run fails and the filter goes with it.
      Node node = join(kLeftJoin, true, (dir_ / "missing.parquet").string());
      std::vector<arrow::BatchRef> out;
      s = h.run(node, out);
      ASSERT_FALSE(s);
      EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(h.context->key_filters.empty()) << swap;
    EXPECT_EQ(h.budget.used(), 0u);
    EXPECT_EQ(h.budget.active_workers(), 0u);
  }
}

}  // namespace
}  // namespace quorlix::rel
