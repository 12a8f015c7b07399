// The join index: the choice of form, chains, lookups, the consuming lookup,
// the rejection bitmask and the build-row limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <unordered_map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "group_lookup.h"
#include "join_index.h"
#include "keys.h"
#include "support/bound.h"

namespace quorlix::join_index {
namespace {

using types::Type;

struct Built {
  memory::Budget budget{uint64_t(1) << 30};
  std::optional<keys::Keys> keys;
  std::optional<JoinIndex> index;
  std::vector<int32_t> chains;
};

// Keys of one column and an index over them.
void build(Built& b, std::vector<arrow::ArrayRef> columns, bool dense_allowed = true,
           bool text_encoding = true) {
  std::vector<expr::Value> values;
  uint64_t rows = 0;
  for (auto& c : columns) {
    rows = uint64_t(c->length);
    values.push_back(bound::value(b.budget, c));
  }
  b.keys.emplace(*keys::Keys::with_text_encoding(values, rows, b.budget, text_encoding));
  auto index = JoinIndex::make(*b.keys, rows, b.budget, dense_allowed);
  ASSERT_TRUE(index) << index.error();
  b.index.emplace(std::move(*index));
  b.chains.assign(size_t(rows), kNoRow);
  b.index->populate(*b.keys, b.chains);
}

std::string key16(types::int128 v) { return std::string(reinterpret_cast<const char*>(&v), 16); }

// Build rows of a key, following the chain from its head.
std::vector<int32_t> rows_of(const Built& b, std::string_view key) {
  std::vector<int32_t> out;
  auto head = b.index->storage().get(key);
  if (!head) return out;
  for (int32_t r = int32_t(*head); r != kNoRow; r = b.chains[size_t(r)]) out.push_back(r);
  return out;
}

// n distinct keys spread over [0, range) with both ends present.
arrow::ArrayRef spread(uint64_t n, uint64_t range) {
  arrow::Decimal128Builder d(38, 0);
  for (uint64_t i = 0; i < n; ++i) d.append(types::int128(i == n - 1 ? range - 1 : i * (range / n)));
  return d.finish_unchecked();
}

TEST(JoinIndex, DenseFormUpToTwelveSlotsPerRow) {
  // 2 rows: a range of 24 slots is dense, 25 is hashed.
  for (auto [range, dense] : std::vector<std::pair<int, bool>>{{24, true}, {25, false}, {1, true}}) {
    Built b;
    build(b, {bound::column(Type::integer(), "[0, " + std::to_string(range - 1) + "]")});
    EXPECT_EQ(b.index->is_dense(), dense) << range;
    EXPECT_TRUE(b.index->numeric_keys());
    EXPECT_EQ(b.index->distinct_keys(), range == 1 ? 1u : 2u);
    EXPECT_EQ(rows_of(b, key16(range - 1)), (range == 1 ? std::vector<int32_t>{1, 0} : std::vector<int32_t>{1}));
    EXPECT_EQ(b.index->reserved_bytes(), dense ? 2 * 5 + uint64_t(range) * 4 + 256 : 2 * 64 + 256);
  }
  // Not allowed (optimisation off), not numeric, or NULL everywhere: hashed.
  Built off;
  build(off, {bound::column(Type::integer(), "[1, 2]")}, false);
  EXPECT_FALSE(off.index->is_dense());
  Built text;
  build(text, {bound::column(Type::text(), R"(["a", "b"])")});
  EXPECT_FALSE(text.index->is_dense());
  EXPECT_FALSE(text.index->numeric_keys());
  Built nulls;
  build(nulls, {bound::column(Type::integer(), "[null, null]")});
  EXPECT_FALSE(nulls.index->is_dense());
  EXPECT_EQ(nulls.index->distinct_keys(), 0u);
  EXPECT_FALSE(nulls.index->storage().get(std::string_view()));
}

TEST(JoinIndex, ExtremeKeysOverflowTheRangeAndHash) {
  Built b;
  build(b, {bound::column(Type::integer(),
                          "[-170141183460469231731687303715884105728, "
                          "170141183460469231731687303715884105727]")});
  EXPECT_FALSE(b.index->is_dense());
  const types::int128 lo = types::int128(types::uint128(1) << 127);
  EXPECT_EQ(rows_of(b, key16(lo)), (std::vector<int32_t>{0}));
  EXPECT_EQ(rows_of(b, key16(~lo)), (std::vector<int32_t>{1}));
}

TEST(JoinIndex, ChainsVisitNewestRowFirstAndSkipNulls) {
  for (bool dense : {true, false}) {
    Built b;
    build(b, {bound::column(Type::integer(), "[7, 7, null, 7, 8]")}, dense);
    EXPECT_EQ(b.index->is_dense(), dense);
    EXPECT_EQ(rows_of(b, key16(7)), (std::vector<int32_t>{3, 1, 0}));
    EXPECT_EQ(rows_of(b, key16(8)), (std::vector<int32_t>{4}));
    EXPECT_EQ(b.chains[2], kNoRow);
    EXPECT_TRUE(rows_of(b, key16(9)).empty());
    EXPECT_TRUE(rows_of(b, key16(-100)).empty());
    EXPECT_TRUE(rows_of(b, "short").empty());
    EXPECT_EQ(b.index->distinct_keys(), 2u);
    // The consuming lookup removes a key once; the rest stays reachable.
    EXPECT_EQ(b.index->take(key16(7)), std::optional<uint32_t>(3));
    EXPECT_FALSE(b.index->take(key16(7)));
    EXPECT_EQ(rows_of(b, key16(8)), (std::vector<int32_t>{4}));
    EXPECT_EQ(b.index->distinct_keys(), 1u);
  }
}

TEST(JoinIndex, HashFormAgreesWithASetOverManyKeys) {
  // Seeded: text and pair keys through the hash form; every key's rows equal
  // the rows a linear scan finds, erased keys vanish, the others stay.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const int rows = 1 + int(rng() % 300);
    arrow::BinaryBuilder t(arrow::utf8());
    arrow::Decimal128Builder d(38, 0);
    std::vector<std::optional<std::pair<std::string, int>>> truth;
    for (int r = 0; r < rows; ++r) {
      if (rng() % 10 == 0) {
        t.append_null();
        d.append(0);
        truth.push_back(std::nullopt);
        continue;
      }
      const std::string s = "k" + std::to_string(rng() % 40);
      const int v = int(rng() % 3);
      t.append(s);
      d.append(v);
      truth.push_back(std::make_pair(s, v));
    }
    Built b;
    build(b, {*t.finish(), d.finish_unchecked()});
    ASSERT_FALSE(b.index->is_dense());
    std::set<std::string> seen;
    for (int r = 0; r < rows; ++r) {
      if (!truth[size_t(r)]) continue;
      const std::string key(b.keys->row(uint64_t(r)));
      if (!seen.insert(key).second) continue;
      std::vector<int32_t> expected;
      for (int q = rows - 1; q >= 0; --q) {
        if (truth[size_t(q)] == truth[size_t(r)]) expected.push_back(q);
      }
      ASSERT_EQ(rows_of(b, key), expected);
    }
    EXPECT_EQ(b.index->distinct_keys(), seen.size());
    uint64_t visited = 0;
    b.index->each_key([&](std::string_view k) { visited += seen.count(std::string(k)); });
    EXPECT_EQ(visited, seen.size());
    // Erase every other key; the rest must stay reachable past tombstones.
    std::vector<std::string> keys(seen.begin(), seen.end());
    for (size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(b.index->take(keys[i]));
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(b.index->storage().get(keys[i]).has_value(), i % 2 == 1);
    }
  }
}

TEST(JoinIndex, PairKeysChainAsALinearScanFinds) {
  // Two numeric key columns (fixed-width pair rows, hashed form): every
  // key's chain equals the rows a linear scan over the test's own values
  // finds, newest first; rows with a NULL in either column are in no chain.
  // Cases: unique keys (q05's customer and nation), runs of one key next
  // to each other (the shortcut from the row before), keys that repeat far
  // apart, NULLs inside runs, and one row.
  struct Case {
    const char* name;
    int rows;
    int distinct;  // first-column values drawn from [0, distinct)
    int run;       // rows per run of one key (1: no runs)
    int null_in;   // one row in this many has a NULL (0: none)
  };
  const std::vector<Case> cases = {
      {"unique", 20000, 0, 1, 0},
      {"runs", 5000, 0, 4, 0},
      {"repeats far apart", 5000, 300, 1, 0},
      {"runs with NULLs", 5000, 200, 3, 7},
      {"one row", 1, 0, 1, 0},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<std::pair<int64_t, int64_t>>> truth;
    arrow::Decimal128Builder first(38, 0), second(38, 0);
    std::optional<std::pair<int64_t, int64_t>> current;
    for (int r = 0; r < c.rows; ++r) {
      if (r % c.run == 0) {
        const int64_t a = c.distinct == 0 ? int64_t(r) * 7 + 1 : int64_t(rng() % uint32_t(c.distinct));
        current = std::make_pair(a, int64_t(rng() % 25));
      }
      if (c.null_in != 0 && rng() % uint32_t(c.null_in) == 0) {
        // A NULL in one column or the other, never a valid key.
        if (rng() % 2 == 0) {
          first.append_null();
          second.append(types::int128(current->second));
        } else {
          first.append(types::int128(current->first));
          second.append_null();
        }
        truth.push_back(std::nullopt);
        continue;
      }
      first.append(types::int128(current->first));
      second.append(types::int128(current->second));
      truth.push_back(current);
    }
    Built b;
    build(b, {first.finish_unchecked(), second.finish_unchecked()});
    ASSERT_EQ(b.keys->encoding(), keys::Encoding::Pairs);
    ASSERT_FALSE(b.index->is_dense());
    std::map<std::pair<int64_t, int64_t>, std::vector<int32_t>> expected;
    for (int r = c.rows - 1; r >= 0; --r) {
      if (truth[size_t(r)]) expected[*truth[size_t(r)]].push_back(r);
    }
    std::set<std::string> seen;
    for (int r = 0; r < c.rows; ++r) {
      if (!truth[size_t(r)]) {
        EXPECT_EQ(b.chains[size_t(r)], kNoRow) << "row " << r;
        continue;
      }
      const std::string key(b.keys->row(uint64_t(r)));
      if (!seen.insert(key).second) continue;
      ASSERT_EQ(rows_of(b, key), expected.at(*truth[size_t(r)])) << "row " << r;
    }
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(b.index->distinct_keys(), expected.size());
  }
}

TEST(JoinIndex, FixedWidthLookupsFindWhatKeyViewsFind) {
  // Pair keys and 16-byte keys in the hash form are compared in place at
  // their fixed width: every key present finds the rows a linear scan over
  // the test's own values finds, newest first (a wrong row width or stride
  // finds other rows or none); keys one byte off anywhere in their width
  // and keys of other widths find nothing; every other key taken leaves
  // the rest reachable past the tombstones.
  std::mt19937_64 rng(23);
  for (const int columns : {1, 2}) {
    SCOPED_TRACE(columns == 1 ? "16-byte keys" : "pair keys");
    const int rows = 6000;
    std::vector<std::optional<std::pair<types::int128, types::int128>>> truth;
    arrow::Decimal128Builder first(38, 0), second(38, 0);
    for (int r = 0; r < rows; ++r) {
      // Values spread far beyond twelve slots a row (no dense form), some
      // past 64 bits, repeats and NULLs among them.
      const types::int128 a = rng() % 3 == 0 ? types::int128(rng() % 900) << 70 : types::int128(rng() % 900) * 1000003;
      const types::int128 b = types::int128(rng() % 5) << (rng() % 2 == 0 ? 0 : 120);
      if (rng() % 17 == 0) {
        first.append_null();
        second.append(b);
        truth.push_back(std::nullopt);
        continue;
      }
      first.append(a);
      second.append(b);
      truth.push_back(std::make_pair(a, columns == 2 ? b : types::int128(0)));
    }
    std::vector<arrow::ArrayRef> arrays = {first.finish_unchecked()};
    if (columns == 2) arrays.push_back(second.finish_unchecked());
    std::vector<std::string> probes;
    std::map<std::string, std::vector<int32_t>> expected;
    std::vector<std::vector<int32_t>> looked_up;  // per probe, in probe order
    {
      Built b;
      build(b, arrays, false);
      ASSERT_FALSE(b.index->is_dense());
      ASSERT_EQ(b.keys->encoding(), columns == 2 ? keys::Encoding::Pairs : keys::Encoding::InPlace);
      if (probes.empty()) {
        for (int r = rows - 1; r >= 0; --r) {
          if (truth[size_t(r)]) expected[std::string(b.keys->row(uint64_t(r)))].push_back(r);
        }
        for (const auto& [key, found] : expected) {
          probes.push_back(key);
          // One byte off at every position, and one byte short and long.
          for (size_t at = 0; at < key.size(); ++at) {
            std::string off = key;
            off[at] = char(off[at] ^ (1 << (at % 8)));
            if (!expected.count(off)) probes.push_back(off);
          }
          probes.push_back(key.substr(0, key.size() - 1));
          probes.push_back(key + '\0');
        }
      }
      for (const std::string& probe : probes) looked_up.push_back(rows_of(b, probe));
      // Every other key taken; the rest stay reachable.
      size_t i = 0;
      for (const auto& [key, found] : expected) {
        if (i++ % 2 == 0) {
          ASSERT_EQ(b.index->take(key), std::optional<uint32_t>(uint32_t(found.front())));
        }
      }
      i = 0;
      for (const auto& [key, found] : expected) {
        EXPECT_EQ(b.index->storage().get(key).has_value(), i++ % 2 == 1);
      }
    }
    ASSERT_EQ(looked_up.size(), probes.size());
    for (size_t p = 0; p < probes.size(); ++p) {
      const auto known = expected.find(probes[p]);
      const std::vector<int32_t> want = known == expected.end() ? std::vector<int32_t>() : known->second;
      EXPECT_EQ(looked_up[p], want) << "probe " << p;
    }
  }
}

// An index whose keys each have one build row tells its probes so (they
// then read no chains): exactly when every chain entry populate wrote is
// empty, whatever the form, the key's kind or the NULLs.
TEST(JoinIndex, SingleRowsExactlyWhenNoChainLinksTwoRows) {
  struct Case {
    const char* name;
    Type type;
    const char* values;
    bool two_columns;
  };
  const std::vector<Case> cases = {
      {"dense, distinct", Type::integer(), "[3, 1, 2, 7, 5]", false},
      {"dense, distinct and NULLs", Type::integer(), "[3, null, 1, null, 2]", false},
      {"dense, one key twice", Type::integer(), "[3, 1, 2, 1, 5]", false},
      {"dense, one key twice beside NULLs", Type::integer(), "[null, 4, null, 4]", false},
      {"hashed, distinct", Type::integer(), "[1, 1000000, -77, 123456789012]", false},
      {"hashed, last key repeats the first", Type::integer(), "[1, 1000000, -77, 1]", false},
      {"texts, distinct and NULL", Type::text(), R"(["a", "ab", null, ""])", false},
      {"texts, one twice", Type::text(), R"(["a", "ab", "a"])", false},
      {"pairs, distinct", Type::integer(), "[1, 1, 2, 2]", true},
      {"all NULL", Type::integer(), "[null, null]", false},
      {"no rows", Type::integer(), "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    std::vector<arrow::ArrayRef> columns{bound::column(c.type, c.values)};
    // The second column tells apart the first's repeats (1,0 1,1 2,0 2,1).
    if (c.two_columns) columns.push_back(bound::column(Type::integer(), "[0, 1, 0, 1]"));
    build(b, columns);
    const bool unlinked = std::all_of(b.chains.begin(), b.chains.end(), [](int32_t r) { return r == kNoRow; });
    EXPECT_EQ(b.index->view(b.chains).single_rows, unlinked);
  }
}

TEST(JoinIndex, SixteenByteHashIsTheBytesHash) {
  // The hashed form reads 16-byte keys through hash16; its map order and
  // every probe depend on it giving BytesHash's value, byte for byte.
  std::mt19937_64 rng(5);
  std::vector<std::string> keys = {std::string(16, '\0'), std::string(16, '\xff'), key16(1), key16(-1),
                                   key16(types::int128(std::numeric_limits<int64_t>::max()) + 1)};
  for (int i = 0; i < 2000; ++i) {
    std::string k(16, '\0');
    for (char& c : k) c = char(rng());
    keys.push_back(k);
  }
  for (const uint64_t seed : {uint64_t(0), uint64_t(0x2545F4914F6CDD1DULL), ~uint64_t(0), uint64_t(rng())}) {
    for (const std::string& k : keys) {
      ASSERT_EQ(hash16(seed, k.data()), uint64_t(group_lookup::BytesHash{seed}(k))) << seed;
    }
  }
}

TEST(JoinIndex, InPlaceKeysInTheHashFormLinkAsASerialMapOfThemWould) {
  // One numeric key in the hashed form (dense refused, or keys too spread
  // for it): every row's chain entry is the previous row of its key (the
  // entries are written whatever they held), every key's head is its last
  // row, keys never built are absent, and the map order is that of
  // inserting the keys by their first rows with linear probing from their
  // hash (as storage().hash_of gives it) into twice the rows' slots.
  struct Case {
    const char* name;
    int rows;
    int64_t distinct;  // keys drawn from [0, distinct) x stride; 0: row number
    int run;           // rows per run of one key
    int null_in;       // one row in this many is NULL (0: none)
    bool dense_allowed;
    int64_t offset;    // rows sliced off the front of the column
  };
  const std::vector<Case> cases = {
      {"unique ascending", 20000, 0, 1, 0, false, 0},
      {"runs", 6000, 0, 3, 0, false, 0},
      {"repeats far apart", 6000, 500, 1, 0, false, 0},
      {"spread keys, dense allowed", 6000, 1000, 2, 0, true, 0},
      {"runs with NULLs", 6000, 300, 4, 5, false, 0},
      {"one key", 3000, 1, 1, 0, false, 0},
      {"all NULL", 50, 10, 1, 1, false, 0},
      {"sliced column", 4000, 700, 2, 9, false, 37},
      {"one row", 1, 0, 1, 0, false, 0},
  };
  std::mt19937 rng(13);
  const types::int128 stride = types::int128(1) << 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<types::int128>> truth;
    arrow::Decimal128Builder d(38, 0);
    for (int64_t i = 0; i < c.offset; ++i) d.append(types::int128(i) * 3);
    types::int128 current = 0;
    for (int r = 0; r < c.rows; ++r) {
      if (r % c.run == 0) {
        current = c.distinct == 0 ? types::int128(r) * 7 - 50000
                                  : types::int128(int64_t(rng() % uint64_t(c.distinct))) * stride - stride;
      }
      if (c.null_in != 0 && rng() % uint32_t(c.null_in) == 0) {
        d.append_null();
        truth.push_back(std::nullopt);
        continue;
      }
      d.append(current);
      truth.push_back(current);
    }
    Built b;
    const arrow::ArrayRef column = arrow::slice(d.finish_unchecked(), c.offset, c.rows);
    std::vector<expr::Value> values{bound::value(b.budget, column)};
    b.keys.emplace(*keys::Keys::with_text_encoding(values, uint64_t(c.rows), b.budget, true));
    ASSERT_EQ(b.keys->encoding(), keys::Encoding::InPlace);
    auto made = JoinIndex::make(*b.keys, uint64_t(c.rows), b.budget, c.dense_allowed);
    ASSERT_TRUE(made) << made.error();
    b.index.emplace(std::move(*made));
    ASSERT_FALSE(b.index->is_dense());
    b.chains.assign(size_t(c.rows) + 3, 12345);
    b.index->populate(*b.keys, b.chains);

    std::map<types::int128, int32_t> last;
    std::vector<types::int128> first_order;
    for (int r = 0; r < c.rows; ++r) {
      if (!truth[size_t(r)]) {
        ASSERT_EQ(b.chains[size_t(r)], kNoRow) << "row " << r;
        continue;
      }
      auto it = last.find(*truth[size_t(r)]);
      ASSERT_EQ(b.chains[size_t(r)], it == last.end() ? kNoRow : it->second) << "row " << r;
      if (it == last.end()) first_order.push_back(*truth[size_t(r)]);
      last[*truth[size_t(r)]] = r;
    }
    for (size_t r = size_t(c.rows); r < b.chains.size(); ++r) EXPECT_EQ(b.chains[r], kNoRow);
    for (const auto& [key, row] : last) {
      const auto head = b.index->storage().get(key16(key));
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(*head, uint32_t(row));
    }
    for (const types::int128 absent : {types::int128(-stride - 1), types::int128(stride) * 5000 + 1,
                                       types::int128(7)}) {
      if (!last.count(absent)) { EXPECT_FALSE(b.index->storage().get(key16(absent)).has_value()); }
    }
    EXPECT_EQ(b.index->distinct_keys(), last.size());

    const size_t slots = std::bit_ceil(std::max<size_t>(16, size_t(c.rows) * 2));
    std::vector<std::optional<types::int128>> map(slots);
    for (const types::int128 key : first_order) {
      size_t at = size_t(b.index->storage().hash_of(key16(key)) & (slots - 1));
      while (map[at]) at = (at + 1) & (slots - 1);
      map[at] = key;
    }
    std::vector<std::string> expected, visited;
    for (const auto& key : map) {
      if (key) expected.push_back(key16(*key));
    }
    b.index->each_key([&](std::string_view k) { visited.emplace_back(k); });
    EXPECT_EQ(visited, expected);
  }
}

TEST(JoinIndex, DenseRangeIsThatOfTheKeysValues) {
  // The range scan's bounds and order against the values worked out here,
  // for keys within 64 bits (the pass over low words) and keys past them or
  // on either side of 2^63 and -2^63 (the 128-bit pass), with and without
  // NULLs, ascending or not.
  using types::int128;
  const int128 two63 = int128(1) << 63;
  struct Case {
    const char* name;
    std::vector<std::optional<int128>> values;
  };
  std::vector<Case> cases = {
      {"ascending", {1, 2, 2, 3, 5, 8, 13}},
      {"descending", {13, 8, 5, 3, 2, 1}},
      {"negative and mixed", {-3, 4, -7, 0, 2, -1, 5, -7}},
      {"one row", {42}},
      {"equal", {9, 9, 9}},
      {"up to 2^63", {two63 - 4, two63 - 2, two63, two63 + 3}},
      {"down past -2^63", {-two63 + 2, -two63, -two63 - 1, -two63 - 3}},
      {"past 64 bits", {int128(1) << 70, (int128(1) << 70) + 3, (int128(1) << 70) + 1}},
      {"too spread", {0, int128(1) << 40}},
      {"NULLs", {std::nullopt, 4, std::nullopt, 2, 9, std::nullopt}},
      {"NULLs ascending", {std::nullopt, 2, 4, std::nullopt, 9}},
  };
  // Long runs reach past every vector width, with the odd value last.
  for (const int128 odd : {int128(-5), int128(1000), two63 + 7}) {
    Case c{"long", {}};
    for (int i = 0; i < 1000; ++i) c.values.push_back(int128(i % 300));
    c.values.push_back(odd);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::Decimal128Builder d(38, 0);
    bool any = false, ascending = true;
    int128 lo = 0, hi = 0, last = 0;
    for (const auto& v : c.values) {
      if (!v) {
        d.append_null();
        continue;
      }
      d.append(*v);
      if (any) ascending &= *v >= last;
      lo = any ? std::min(lo, *v) : *v;
      hi = any ? std::max(hi, *v) : *v;
      last = *v;
      any = true;
    }
    Built b;
    std::vector<expr::Value> values{bound::value(b.budget, d.finish_unchecked())};
    const uint64_t rows = c.values.size();
    b.keys.emplace(*keys::Keys::with_text_encoding(values, rows, b.budget, true));
    const auto range = dense_range(*b.keys, rows);
    const types::uint128 span = types::uint128(hi) - types::uint128(lo) + 1;
    if (span > types::uint128(rows) * kDenseSlotsPerRow) {
      EXPECT_FALSE(range.has_value());
      continue;
    }
    ASSERT_TRUE(range.has_value());
    EXPECT_TRUE(range->minimum == lo);
    EXPECT_EQ(range->slots, uint64_t(span));
    EXPECT_EQ(range->ascending, ascending);
  }
}

TEST(JoinIndex, DenseKeysIterateAscending) {
  Built b;
  build(b, {bound::column(Type::integer(), "[5, 3, 4, 3]")});
  ASSERT_TRUE(b.index->is_dense());
  std::vector<types::int128> seen;
  b.index->each_key([&](std::string_view k) { seen.push_back(key_value(k)); });
  EXPECT_EQ(seen, (std::vector<types::int128>{3, 4, 5}));
}

TEST(JoinIndex, KeyValuesAreTheKeysTheIndexHolds) {
  // each_key_value must visit exactly the values of the keys each_key
  // visits (repeats allowed): dense and hashed forms, NULL keys, duplicate
  // keys, negative keys, and a hashed index some of whose keys a consuming
  // lookup removed. The bitmaps made from the values (membership, rejection
  // bitmask) are then those of the keys.
  struct Case {
    std::string values;
    bool dense_allowed;
    bool dense;
    std::vector<types::int128> taken;
  };
  const std::vector<Case> cases = {
      {"[5, 3, null, 4, 3]", true, true, {}},
      {"[5, 3, null, 4, 3]", true, true, {3}},
      {"[5, 3, null, 4, 3]", false, false, {}},
      {"[5, 3, null, 4, 3]", false, false, {3, 5}},
      {"[-7, 1000000, null, null, -7, 42]", true, false, {}},
      {"[-7, 1000000, null, null, -7, 42]", true, false, {42}},
      {"[null, null]", true, false, {}},
      {"[9]", true, true, {9}},
  };
  for (const auto& c : cases) {
    Built b;
    build(b, {bound::column(Type::integer(), c.values)}, c.dense_allowed);
    ASSERT_EQ(b.index->is_dense(), c.dense) << c.values;
    for (types::int128 t : c.taken) ASSERT_TRUE(b.index->take(key16(t))) << c.values;
    std::set<types::int128> bytes_walk, value_walk;
    b.index->each_key([&](std::string_view k) { bytes_walk.insert(key_value(k)); });
    b.index->each_key_value([&](types::int128 v) { value_walk.insert(v); });
    EXPECT_EQ(value_walk, bytes_walk) << c.values << " taken " << c.taken.size();
    EXPECT_EQ(bytes_walk.size(), b.index->distinct_keys()) << c.values;
  }
  // Keys that are not one numeric column have no values to walk.
  Built text;
  build(text, {bound::column(Type::text(), R"(["a", "b"])")});
  EXPECT_THROW(text.index->each_key_value([](types::int128) {}), std::logic_error);
}

TEST(JoinIndex, RejectionBitmaskConditions) {
  struct Case {
    uint64_t keys, range, probe_rows;
    bool built;
  };
  const std::vector<Case> cases = {
      {7, 100, 1000, false},                  // fewer than 8 keys
      {8, 100, 1000, true},
      {8, 100, 31, false},                    // probe below 4 x keys
      {8, 100, 32, true},
      {8, 1024, 32, true},                    // 128 bytes = 16 x keys
      {8, 1025, 32, false},                   // 129 bytes
      // 2^26 slots is the largest range (it needs 2^19 keys for 16 bytes
      // per key); 2^26 + 8 is refused by the range alone.
      {uint64_t(1) << 19, uint64_t(1) << 26, uint64_t(1) << 21, true},
      {(uint64_t(1) << 19) + 1, (uint64_t(1) << 26) + 8, uint64_t(1) << 22, false},
  };
  for (const auto& c : cases) {
    Built b;
    build(b, {spread(c.keys, c.range)}, false);
    ASSERT_EQ(b.index->distinct_keys(), c.keys);
    const uint64_t before = b.budget.used();
    EXPECT_EQ(b.index->enable_rejection(c.probe_rows, b.budget), c.built) << c.keys << " " << c.range;
    if (!c.built) continue;
    const RejectionMask& mask = *b.index->rejection();
    EXPECT_EQ(mask.bytes(), (c.range + 7) / 8);
    EXPECT_EQ(b.budget.used() - before, mask.bytes() + kRejectionBaseBytes);
    EXPECT_TRUE(mask.passes(key16(0)));
    EXPECT_TRUE(mask.passes(key16(types::int128(c.range - 1))));
    EXPECT_FALSE(mask.passes(key16(-1)));
    EXPECT_FALSE(mask.passes(key16(types::int128(c.range))));
    EXPECT_FALSE(mask.passes(key16(1)) && c.range / c.keys > 1);
    EXPECT_FALSE(mask.passes("fifteen bytes!!"));
    EXPECT_FALSE(mask.passes(key16(0) + "x"));
  }
  // Only the hash form over numeric keys gets one; a refused reservation
  // silently means none.
  Built dense;
  build(dense, {spread(8, 16)});
  EXPECT_FALSE(dense.index->enable_rejection(1000, dense.budget));
  Built poor;
  build(poor, {spread(8, 100)}, false);
  memory::Budget tiny(16);
  EXPECT_FALSE(poor.index->enable_rejection(1000, tiny));
  EXPECT_EQ(tiny.used(), 0u);
}

TEST(JoinIndex, BuildRowsBeyondSignedThirtyTwoBitsAreRefused) {
  // Heads and chains are signed 32-bit with -1 as empty: row 2^31 would
  // wrap to a negative number, so the largest build side is 2^31 - 1 rows.
  EXPECT_TRUE(check_build_rows(0));
  EXPECT_TRUE(check_build_rows(2147483647));
  for (uint64_t rows : {uint64_t(2147483648), uint64_t(4294967295), uint64_t(4294967296)}) {
    Status s = check_build_rows(rows);
    ASSERT_FALSE(s) << rows;
    EXPECT_EQ(s.error(), "resource-limit: join build indices");
  }
}

TEST(JoinIndex, ReservationRefusedAndReturned) {
  memory::Budget budget(300);
  memory::Budget big(uint64_t(1) << 20);
  auto column = bound::column(Type::text(), R"(["a", "b"])");
  std::vector<expr::Value> values{bound::value(big, column)};
  const uint64_t before = big.used();
  {
    auto keys = keys::Keys::with_text_encoding(values, 2, big, true);
    ASSERT_TRUE(keys);
    auto refused = JoinIndex::make(*keys, 2, budget, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("resource-limit: accounted memory ", 0), 0u) << refused.error();
    {
      auto index = JoinIndex::make(*keys, 2, big, true);
      ASSERT_TRUE(index);
      EXPECT_EQ(index->reserved_bytes(), 2 * 64 + 256u);
    }
    EXPECT_EQ(big.used(), before + keys->reserved_bytes());
  }
  EXPECT_EQ(big.used(), before);
  EXPECT_EQ(budget.used(), 0u);
}


// How the keys of a split case are laid out.
enum class Layout {
  Shuffled,
  Ascending,       // keys in ascending order (as a scan of a sorted key column gives them)
  AscendingNullsAtCuts,  // ascending, with runs of NULL keys around every multiple of 2^17 rows
  AscendingButOnePair,   // ascending but for two keys far apart swapped
};

// Keys of one INTEGER column built with and without split-work helpers.
struct SplitCase {
  const char* name;
  uint64_t rows;
  uint64_t range;        // keys drawn from [low, low + range)
  int64_t low;
  unsigned null_per_mille;
  Layout layout;
};

TEST(JoinIndex, SplitBuildGivesTheSerialIndex) {
  // Both roads against each other and against a linear scan: the form, the
  // range, every key's chain (newest row first, NULL keys in no chain), the
  // distinct count and the keys in ascending order; the heads and chains
  // arrays equal entry for entry. Sizes reach past two tasks of 2^17 rows so
  // that the helpers share the range scan, the fill and, over ascending
  // keys, the linking (in parts cut where the key changes: runs of one key
  // and of NULLs across the nominal cuts, a single key, one pair out of
  // order, which links serially).
  const std::vector<SplitCase> cases = {
      {"dense, no NULLs, ascending", 530000, 300000, 1, 0, Layout::Ascending},
      {"dense, NULLs, keys near 10^12", 530000, 500000, 1000000000000, 30, Layout::Shuffled},
      {"hashed: range beyond 12 slots per row", 530000, 40000000, -7, 5, Layout::Shuffled},
      {"all NULL", 530000, 1, 0, 1000, Layout::Shuffled},
      {"dense, ascending with scattered NULLs", 300000, 400000, -5000, 50, Layout::Ascending},
      {"dense, ascending runs of 12 keys across every cut", 300000, 12, 7, 0, Layout::Ascending},
      {"dense, one key and NULLs", 300000, 1, 3, 10, Layout::Ascending},
      {"dense, ascending, NULL runs at the cuts", 300000, 200000, 0, 0, Layout::AscendingNullsAtCuts},
      {"dense, ascending but for one pair", 300000, 300000, 1, 0, Layout::AscendingButOnePair},
  };
  std::mt19937_64 rng(11);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> drawn(c.rows);
    for (auto& v : drawn) v = c.low + int64_t(rng() % c.range);
    if (c.layout != Layout::Shuffled) std::sort(drawn.begin(), drawn.end());
    if (c.layout == Layout::AscendingButOnePair) {
      std::swap(drawn[1000], drawn[c.rows - 1000]);
      ASSERT_NE(drawn[1000], drawn[c.rows - 1000]);
    }
    std::vector<std::optional<int64_t>> truth(c.rows);
    for (uint64_t r = 0; r < c.rows; ++r) {
      if (rng() % 1000 < c.null_per_mille) continue;
      const uint64_t from_cut = r % (uint64_t(1) << 17);
      if (c.layout == Layout::AscendingNullsAtCuts && (from_cut < 40 || from_cut > (uint64_t(1) << 17) - 40)) {
        continue;
      }
      truth[r] = drawn[r];
    }
    arrow::Decimal128Builder d(38, 0);
    for (const auto& t : truth) t ? d.append(types::int128(*t)) : d.append_null();
    const arrow::ArrayRef column = d.finish_unchecked();

    memory::Budget budget(uint64_t(4) << 30);
    std::vector<expr::Value> values{bound::value(budget, column)};
    auto keys = keys::Keys::with_text_encoding(values, c.rows, budget, true);
    ASSERT_TRUE(keys) << keys.error();
    auto serial = JoinIndex::make(*keys, c.rows, budget, true);
    ASSERT_TRUE(serial) << serial.error();
    std::vector<int32_t> serial_chains(c.rows, kNoRow);
    serial->populate(*keys, serial_chains);
    std::optional<JoinIndex> split;
    // Populate writes every entry: the split road's chains start as junk.
    std::vector<int32_t> split_chains(c.rows, 0x5A5A5A5A);
    {
      const rel::split_work::Helpers helpers = rel::split_work::Helpers::ask(budget, 8, 8);
      ASSERT_EQ(helpers.count(), 7u);
      auto made = JoinIndex::make(*keys, c.rows, budget, true, helpers);
      ASSERT_TRUE(made) << made.error();
      split.emplace(std::move(*made));
      split->populate(*keys, split_chains, helpers);
    }
    EXPECT_EQ(budget.active_workers(), 0u);
    // Given the keys' bounds (computed here from the rows), make skips its
    // scan of the keys and builds the same index.
    {
      KeyBounds bounds;
      for (const auto& t : truth) {
        if (!t) continue;
        const types::int128 v = *t;
        if (!bounds.any) {
          bounds = KeyBounds{v, v, true, true, v, v};
          continue;
        }
        bounds.ascending = bounds.ascending && v >= bounds.last;
        bounds.lo = std::min(bounds.lo, v);
        bounds.hi = std::max(bounds.hi, v);
        bounds.last = v;
      }
      EXPECT_EQ(dense_range_of(bounds, c.rows).has_value(), serial->is_dense());
      auto known = JoinIndex::make(*keys, c.rows, budget, true, rel::split_work::Helpers(), bounds);
      ASSERT_TRUE(known) << known.error();
      std::vector<int32_t> known_chains(c.rows, 0x5A5A5A5A);
      known->populate(*keys, known_chains);
      EXPECT_EQ(known->is_dense(), serial->is_dense());
      EXPECT_EQ(known->reserved_bytes(), serial->reserved_bytes());
      EXPECT_EQ(known->distinct_keys(), serial->distinct_keys());
      EXPECT_EQ(known_chains, serial_chains);
      if (serial->is_dense()) {
        const Storage::DenseHeads a = serial->storage().dense_heads(), b = known->storage().dense_heads();
        EXPECT_TRUE(a.minimum == b.minimum && a.slots == b.slots);
        EXPECT_TRUE(std::equal(a.heads, a.heads + a.slots, b.heads));
      }
    }

    EXPECT_EQ(split->view(split_chains).single_rows, serial->view(serial_chains).single_rows);
    EXPECT_EQ(serial->view(serial_chains).single_rows,
              std::all_of(serial_chains.begin(), serial_chains.end(), [](int32_t r) { return r == kNoRow; }));
    EXPECT_EQ(split->is_dense(), serial->is_dense());
    EXPECT_EQ(split->reserved_bytes(), serial->reserved_bytes());
    EXPECT_EQ(split->distinct_keys(), serial->distinct_keys());
    EXPECT_EQ(split_chains, serial_chains);
    const bool dense_expected = c.null_per_mille < 1000 && c.range <= 12 * c.rows;
    EXPECT_EQ(serial->is_dense(), dense_expected);

    // The linear scan: each row's next older row with its key, and each
    // key's newest row.
    std::vector<int32_t> expected_chains(c.rows, kNoRow);
    std::unordered_map<int64_t, int32_t> newest;
    for (uint64_t r = 0; r < c.rows; ++r) {
      if (!truth[r]) continue;
      auto [at, fresh] = newest.try_emplace(*truth[r], int32_t(r));
      if (!fresh) {
        expected_chains[r] = at->second;
        at->second = int32_t(r);
      }
    }
    EXPECT_EQ(serial_chains, expected_chains);
    EXPECT_EQ(serial->distinct_keys(), newest.size());
    for (const auto& [key, row] : newest) {
      auto serial_head = serial->storage().get(key16(key));
      auto split_head = split->storage().get(key16(key));
      ASSERT_TRUE(serial_head && split_head) << key;
      ASSERT_EQ(int32_t(*serial_head), row) << key;
      ASSERT_EQ(int32_t(*split_head), row) << key;
    }
    EXPECT_FALSE(serial->storage().get(key16(c.low - 1)));
    EXPECT_FALSE(split->storage().get(key16(c.low + int64_t(c.range))));
    if (serial->is_dense()) {
      std::vector<int64_t> serial_keys, split_keys;
      serial->each_key([&](std::string_view k) { serial_keys.push_back(int64_t(key_value(k))); });
      split->each_key([&](std::string_view k) { split_keys.push_back(int64_t(key_value(k))); });
      EXPECT_EQ(serial_keys, split_keys);
      EXPECT_TRUE(std::is_sorted(serial_keys.begin(), serial_keys.end()));
    }
  }
}

TEST(JoinIndex, SplitBuildIsRefusedByTheSameBudget) {
  // The helpers change no reservation: a budget that cannot pay the dense
  // heads refuses the index with the same message on both roads.
  const uint64_t rows = 600000;
  memory::Budget keys_budget(uint64_t(1) << 30);
  arrow::Decimal128Builder d(38, 0);
  for (uint64_t r = 0; r < rows; ++r) d.append(types::int128(r * 7));
  std::vector<expr::Value> values{bound::value(keys_budget, d.finish_unchecked())};
  auto keys = keys::Keys::with_text_encoding(values, rows, keys_budget, true);
  ASSERT_TRUE(keys);
  // Dense: rows x 5 + range x 4 + 256 bytes; one byte short is refused.
  const uint64_t need = rows * 5 + ((rows - 1) * 7 + 1) * 4 + 256;
  for (const uint64_t limit : {need - 1, need}) {
    std::optional<std::string> outcomes[2];
    for (int road = 0; road < 2; ++road) {
      memory::Budget budget(limit);
      const rel::split_work::Helpers helpers =
          road == 0 ? rel::split_work::Helpers() : rel::split_work::Helpers::ask(budget, 8, 8);
      auto made = JoinIndex::make(*keys, rows, budget, true, helpers);
      outcomes[road] = made ? "dense=" + std::to_string(made->is_dense()) : made.error();
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << limit;
    if (limit < need) {
      EXPECT_EQ(outcomes[0]->rfind("resource-limit: accounted memory ", 0), 0u) << *outcomes[0];
    } else {
      EXPECT_EQ(*outcomes[0], "dense=1");
    }
  }
}

}  // namespace
}  // namespace quorlix::join_index
