// Numeric membership: bitmap construction and its bounds as a table, the
// pair set behind its bitmaps, and the direct mask over raw Int32, Int64 and
// Decimal128 key columns (every column-kind combination against a reference
// computed here), with its reservation.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "expr/vector_level.h"
#include "join_index.h"
#include "keys.h"
#include "membership.h"
#include "support/bound.h"

namespace quorlix::membership {
namespace {

using bound::col;
using types::Type;

std::string key16(int128 v) { return std::string(reinterpret_cast<const char*>(&v), 16); }

// The bitmap over `values` given as 16-byte key rows.
std::optional<NumericMembership> bitmap(const std::vector<int128>& values, const memory::Budget& budget) {
  std::vector<std::string> rows;
  for (int128 v : values) rows.push_back(key16(v));
  return bitmap_of([&](const std::function<void(std::string_view)>& visit) {
    for (const auto& r : rows) visit(r);
  }, budget);
}

constexpr int128 kMin128 = std::numeric_limits<int128>::min();
constexpr int128 kMax128 = std::numeric_limits<int128>::max();
constexpr int128 kRange = int128(1) << 26;

TEST(Membership, BitmapBoundsTable) {
  struct Case {
    const char* name;
    std::vector<int128> keys;
    std::optional<uint64_t> bytes;        // bitmap size, nothing: no bitmap
    std::vector<int128> in, out;
  };
  const std::vector<Case> cases = {
      {"5 and 7", {5, 7}, 1, {5, 7}, {4, 6, 8, 13, -5}},
      {"one key", {-3}, 1, {-3}, {-4, -2, 4}},
      {"exactly 2^26 values", {0, kRange - 1}, 8388608, {0, kRange - 1}, {1, kRange, -1}},
      {"2^26 + 1 values", {0, kRange}, std::nullopt, {}, {}},
      {"negative range of 2^26", {-kRange, -1}, 8388608, {-kRange, -1}, {0, -kRange - 1}},
      {"both 128-bit ends", {kMin128, kMax128}, std::nullopt, {}, {}},
      {"no keys", {}, std::nullopt, {}, {}},
      {"near the top", {kMax128 - 1, kMax128}, 1, {kMax128, kMax128 - 1}, {kMax128 - 2, kMin128}},
      {"near the bottom", {kMin128, kMin128 + 9}, 2, {kMin128, kMin128 + 9}, {kMax128, kMin128 + 1}},
  };
  for (const auto& c : cases) {
    memory::Budget budget(uint64_t(1) << 30);
    auto m = bitmap(c.keys, budget);
    ASSERT_EQ(m.has_value(), c.bytes.has_value()) << c.name;
    if (!m) {
      EXPECT_EQ(budget.used(), 0u) << c.name;
      continue;
    }
    EXPECT_EQ(m->bits.size(), *c.bytes) << c.name;
    EXPECT_EQ(m->reservation.bytes(), *c.bytes + kBitmapBaseBytes) << c.name;
    EXPECT_EQ(budget.used(), *c.bytes + kBitmapBaseBytes) << c.name;
    for (int128 v : c.in) EXPECT_TRUE(m->contains(v)) << c.name;
    for (int128 v : c.out) EXPECT_FALSE(m->contains(v)) << c.name;
  }
  // Keys {5, 7}: one byte, bits 0 and 2.
  memory::Budget budget(1 << 20);
  auto m = bitmap({7, 5, 7}, budget);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->min, 5);
  EXPECT_EQ(m->bits, std::vector<uint8_t>{0b101});
}

TEST(Membership, KeysOfTheWrongLengthOrARefusalGiveNoBitmap) {
  memory::Budget budget(1 << 20);
  std::vector<std::string> rows = {key16(1), std::string(34, '\1')};
  EXPECT_FALSE(bitmap_of([&](const std::function<void(std::string_view)>& visit) {
    for (const auto& r : rows) visit(r);
  }, budget));
  // 1 MiB of bits does not fit a budget of 1000 bytes: no bitmap, no error.
  memory::Budget small(1000);
  EXPECT_FALSE(bitmap({0, 8 << 20}, small));
  EXPECT_EQ(small.used(), 0u);
  EXPECT_TRUE(bitmap({0, 1000}, budget));
  EXPECT_TRUE(bitmap_of_values({3, -3}, budget));
  EXPECT_FALSE(bitmap_of_values({}, budget));
}

TEST(Membership, FromBitsEqualsTheBitmapOfTheirValues) {
  // Values held as bits from a base at or below the least of them: the
  // bitmap copied from the bits (every shift against the words and bytes,
  // spans that end inside a byte, a word or on its edge, bits far past the
  // greatest value) is the bitmap set value by value, its size, bounds and
  // reservation included; a span past the limit or a refusal gives none.
  struct Case {
    const char* name;
    int128 base;
    std::vector<int128> values;
    size_t words;  // bits held: 64 x words from base
  };
  std::mt19937_64 rng(5);
  std::vector<int128> scattered;
  for (int i = 0; i < 3000; ++i) scattered.push_back(int128(1000 + int64_t(rng() % 200000)));
  const std::vector<Case> cases = {
      {"one value at the base", 0, {0}, 1},
      {"one value mid-word", -64, {-37}, 2},
      {"a byte's span from a byte edge", 8, {16, 23}, 1},
      {"span ending on a word edge", 0, {1, 63}, 1},
      {"span crossing words from an odd shift", 100, {103, 170, 231, 300}, 4},
      {"last word only partly needed", 0, {5, 64 * 6 + 2}, 9},
      {"scattered, base far below", 0, scattered, 210000 / 64 + 1},
      {"near the least 64-bit value", int128(INT64_MIN) - 640,
       {int128(INT64_MIN) + 1, int128(INT64_MIN) + 77, int128(INT64_MIN) + 500}, 40},
      {"the limit's span", 0, {3, 3 + kRange - 1}, size_t((3 + kRange) / 64 + 1)},
      {"past the limit's span", 0, {3, 3 + kRange}, size_t((3 + kRange) / 64 + 1)},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> words(c.words, 0);
    int128 lo = c.values[0], hi = c.values[0];
    for (int128 v : c.values) {
      const uint64_t at = uint64_t(uint128(v - c.base));
      words[at / 64] |= uint64_t(1) << (at % 64);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    memory::Budget ours(uint64_t(1) << 30), theirs(uint64_t(1) << 30);
    auto got = bitmap_of_bits(words, c.base, lo, hi, ours);
    auto want = bitmap_of_values(c.values, theirs);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    EXPECT_EQ(ours.used(), theirs.used()) << c.name;
    if (!want) continue;
    EXPECT_EQ(got->min, want->min) << c.name;
    EXPECT_EQ(got->bits, want->bits) << c.name;
    EXPECT_EQ(got->reservation.bytes(), want->reservation.bytes()) << c.name;
  }
  memory::Budget small(100);
  EXPECT_FALSE(bitmap_of_bits(std::vector<uint64_t>(64, 1), 0, 0, 64 * 63, small));
  EXPECT_EQ(small.used(), 0u);
}

TEST(Membership, FromTheKeysOfAJoinIndex) {
  memory::Budget budget(uint64_t(1) << 30);
  std::vector<expr::Value> values{bound::value(budget, bound::column(Type::integer(), "[10, null, 12, 10, -4]"))};
  auto keys = keys::Keys::with_text_encoding(values, 5, budget, true);
  ASSERT_TRUE(keys);
  auto index = join_index::JoinIndex::make(*keys, 5, budget, false);
  ASSERT_TRUE(index);
  std::vector<int32_t> chains(5, join_index::kNoRow);
  index->populate(*keys, chains);
  auto m = NumericMembership::from_keys(*index, budget);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->min, -4);
  EXPECT_EQ(m->bits.size(), 3u);  // 17 values
  for (int128 v = -6; v < 20; ++v) EXPECT_EQ(m->contains(v), v == 10 || v == 12 || v == -4) << int64_t(v);
}

TEST(Membership, FromAnIndexEqualsTheBitmapOfItsKeyRows) {
  // The bitmap from a join index's key values equals the one made from its
  // key rows (each_key), over both forms, NULL keys, a removed key, and a
  // span at the range limit and one past it (no bitmap either way).
  struct Case {
    std::vector<std::optional<int64_t>> keys;
    bool dense_allowed;
    std::optional<int64_t> taken;
  };
  const std::vector<Case> cases = {
      {{10, std::nullopt, 12, 10, -4}, true, std::nullopt},
      {{10, std::nullopt, 12, 10, -4}, false, std::nullopt},
      {{10, std::nullopt, 12, 10, -4}, false, 12},
      {{0, int64_t(kRange) - 1, 77}, false, std::nullopt},
      {{0, int64_t(kRange), 77}, false, std::nullopt},
      {{std::nullopt}, false, std::nullopt},
      // Dense heads: bounds from the first and last occupied slots (a
      // removed key at either end narrows them), spans that are and are
      // not whole bytes, the only key removed.
      {{-4, 10, 12, 10}, true, -4},
      {{-4, 10, 12, 10}, true, 12},
      {{5}, true, 5},
      {{3, 4, 5, 6, 7, 8, 9, 10}, true, std::nullopt},
      {{3, 4, 5, 6, 7, 8, 9, 10, 11, 25, 26, 40}, true, std::nullopt},
      {{std::nullopt, 7, 100, 1, 64, 65, 63, 9, 8, 70, 71, 72}, true, 100},
  };
  for (const auto& c : cases) {
    memory::Budget budget(uint64_t(1) << 30);
    std::string text = "[";
    for (const auto& k : c.keys) text += (text.size() > 1 ? ", " : "") + (k ? std::to_string(*k) : "null");
    std::vector<expr::Value> values{bound::value(budget, bound::column(Type::integer(), text + "]"))};
    const uint64_t rows = c.keys.size();
    auto keys = keys::Keys::with_text_encoding(values, rows, budget, true);
    ASSERT_TRUE(keys);
    auto index = join_index::JoinIndex::make(*keys, rows, budget, c.dense_allowed);
    ASSERT_TRUE(index);
    std::vector<int32_t> chains(rows, join_index::kNoRow);
    index->populate(*keys, chains);
    if (c.dense_allowed) { EXPECT_TRUE(index->is_dense()) << text; }
    if (c.taken) {
      ASSERT_TRUE(index->take(key16(*c.taken)));
    }
    auto fast = NumericMembership::from_keys(*index, budget);
    auto rows_road = bitmap_of([&](const std::function<void(std::string_view)>& visit) { index->each_key(visit); },
                               budget);
    ASSERT_EQ(fast.has_value(), rows_road.has_value()) << c.keys.size();
    if (!fast) continue;
    EXPECT_EQ(fast->min, rows_road->min);
    EXPECT_EQ(fast->bits, rows_road->bits);
    EXPECT_EQ(fast->reservation.bytes(), rows_road->reservation.bytes());
  }
}

TEST(Membership, PairSetRejectsWhatItsBitmapsLetThrough) {
  memory::Budget budget(1 << 20);
  NumericPairMembership m;
  m.pairs = {{1, 10}, {2, 20}};
  m.first = bitmap_of_values({1, 2}, budget);
  m.second = bitmap_of_values({10, 20}, budget);
  EXPECT_TRUE(m.contains(1, 10));
  EXPECT_TRUE(m.contains(2, 20));
  EXPECT_FALSE(m.contains(1, 20));  // both values known, not a build pair
  EXPECT_FALSE(m.contains(3, 10));
  EXPECT_FALSE(m.contains(2, 21));
  NumericPairMembership empty;
  EXPECT_FALSE(empty.contains(0, 0));
}

// The flat pair set against std::set: pairs at and around the value its
// free slots hold (the least 128-bit value, on either side or both), the
// 128-bit extremes, pairs that differ in one half only, many pairs sharing
// a first value, grown from empty and filled after reserve().
TEST(Membership, PairSetHoldsExactlyWhatWasPut) {
  const int128 lo = kMin128, hi = kMax128;
  std::mt19937_64 rng(5);
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved);
    PairSet set;
    std::set<std::pair<int128, int128>> want;
    std::vector<std::pair<int128, int128>> put = {{lo, lo}, {lo, 0}, {0, lo}, {hi, hi}, {lo, hi}, {0, 0}, {-1, -1}};
    for (int i = 0; i < 3000; ++i) put.push_back({int128(rng() % 40) - 20, int128(int64_t(rng())) << (rng() % 64)});
    if (reserved) set.reserve(put.size());
    for (size_t i = 0; i < put.size(); ++i) {
      EXPECT_EQ(set.emplace(put[i].first, put[i].second), want.insert(put[i]).second) << i;
      EXPECT_EQ(set.size(), want.size());
      // Every so often, everything put so far and its neighbours.
      if (i % 500 != 6) continue;
      for (const auto& [a, b] : want) {
        EXPECT_TRUE(set.contains(a, b));
        // Neighbours wrap around the 128-bit ends.
        const auto step = [](int128 v, int d) { return int128(types::uint128(v) + types::uint128(int128(d))); };
        for (const auto& [x, y] : {std::pair{a, step(b, 1)}, {a, step(b, -1)}, {step(a, 1), b}, {step(a, -1), b}}) {
          EXPECT_EQ(set.contains(x, y), want.count({x, y}) > 0);
          EXPECT_EQ(set.count({x, y}), want.count({x, y}));
        }
      }
    }
  }
  PairSet empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.contains(lo, lo) || empty.contains(0, 0));
  const PairSet listed = {{1, 10}, {1, 10}, {2, 20}};
  EXPECT_EQ(listed.size(), 2u);
  // Distinct pairs put without the search for a copy (emplace_new) make the
  // set emplace makes of them: the free-slot pair, the extremes, near pairs.
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved);
    std::set<std::pair<int128, int128>> distinct = {{lo, lo}, {lo, 0}, {0, lo}, {hi, hi}, {lo, hi}, {0, 0}, {-1, -1}};
    while (distinct.size() < 2000) distinct.insert({int128(rng() % 30) - 15, int128(int64_t(rng())) >> (rng() % 60)});
    PairSet searched, put;
    if (reserved) {
      searched.reserve(distinct.size());
      put.reserve(distinct.size());
    }
    for (const auto& [a, b] : distinct) {
      searched.emplace(a, b);
      put.emplace_new(a, b);
    }
    EXPECT_EQ(put.size(), distinct.size());
    // Neighbours wrap around the 128-bit ends.
    const auto step = [](int128 v, int d) { return int128(types::uint128(v) + types::uint128(int128(d))); };
    for (const auto& [a, b] : distinct) {
      for (const auto& [x, y] : {std::pair{a, b}, {a, step(b, 1)}, {step(a, -1), b}}) {
        EXPECT_EQ(put.contains(x, y), distinct.count({x, y}) > 0);
        EXPECT_EQ(put.contains(x, y), searched.contains(x, y));
      }
    }
  }
}

// Both columns' bitmaps of a set of pairs from one pass each for bounds and
// bits against two bitmap_of calls over each column's values: the same
// bounds and bits, the same reservations taken in the same order (the
// budget's peak after each), for pairs with values past 64 bits, a column
// whose span passes the range limit (no bitmap for it, the other kept),
// one pair, none, and budgets that refuse the first bitmap, the second, or
// both.
TEST(Membership, BitmapsOfPairsAreEachColumnsBitmap) {
  std::mt19937_64 rng(41);
  struct Case {
    const char* name;
    std::vector<std::pair<int128, int128>> pairs;
  };
  std::vector<std::pair<int128, int128>> mixed, wide_second, far;
  for (int i = 0; i < 500; ++i) {
    mixed.push_back({int128(rng() % 90000) - 300, (int128(1) << 70) + int128(rng() % 5000)});
    wide_second.push_back({int128(rng() % 700), int128(rng() % 3) * (kRange + 5)});
    far.push_back({int128(rng() % 50) * 100000, -int128(rng() % 9)});
  }
  const std::vector<Case> cases = {
      {"values past 64 bits", mixed},
      {"second column past the range limit", wide_second},
      {"wide first column", far},
      {"one pair", {{kMin128, kMax128 - 3}}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> firsts, seconds;
    for (const auto& [a, b] : c.pairs) {
      firsts.push_back(key16(a));
      seconds.push_back(key16(b));
    }
    const auto column_road = [&](const std::vector<std::string>& rows, const memory::Budget& budget) {
      return bitmap_of([&](const std::function<void(std::string_view)>& visit) {
        for (const auto& r : rows) visit(r);
      }, budget);
    };
    const auto same = [](const std::optional<NumericMembership>& x, const std::optional<NumericMembership>& y) {
      if (x.has_value() != y.has_value()) return false;
      return !x || (x->min == y->min && x->bits == y->bits && x->reservation.bytes() == y->reservation.bytes());
    };
    memory::Budget roomy(uint64_t(1) << 30);
    const auto whole_first = column_road(firsts, roomy);
    const auto whole_second = column_road(seconds, roomy);
    const uint64_t first_bytes = whole_first ? whole_first->reservation.bytes() : 0;
    const uint64_t second_bytes = whole_second ? whole_second->reservation.bytes() : 0;
    for (const uint64_t limit : {uint64_t(1) << 30, first_bytes + second_bytes, first_bytes, second_bytes,
                                 first_bytes + second_bytes - 1, uint64_t(0)}) {
      memory::Budget old_budget(limit), new_budget(limit);
      const auto old_first = column_road(firsts, old_budget);
      const auto old_second = column_road(seconds, old_budget);
      const auto made = bitmaps_of_pairs(
          [&](const std::function<void(int128, int128)>& visit) {
            for (const auto& [a, b] : c.pairs) visit(a, b);
          },
          new_budget);
      EXPECT_TRUE(same(made.first, old_first)) << "limit " << limit;
      EXPECT_TRUE(same(made.second, old_second)) << "limit " << limit;
      EXPECT_EQ(new_budget.used(), old_budget.used()) << "limit " << limit;
      EXPECT_EQ(new_budget.peak(), old_budget.peak()) << "limit " << limit;
    }
    // Each bitmap holds exactly its column's values.
    std::set<int128> first_values, second_values;
    for (const auto& [a, b] : c.pairs) {
      first_values.insert(a);
      second_values.insert(b);
    }
    const auto held = [](const NumericMembership& m) {
      return uint64_t(arrow::count_set_bits(m.bits.data(), 0, int64_t(m.bits.size()) * 8));
    };
    EXPECT_EQ(whole_first.has_value(), !c.pairs.empty());
    EXPECT_EQ(whole_second.has_value(), !c.pairs.empty() && std::string(c.name) != "second column past the range limit");
    if (whole_first) {
      EXPECT_EQ(held(*whole_first), first_values.size());
      for (int128 a : first_values) EXPECT_TRUE(whole_first->contains(a));
    }
    if (whole_second) {
      EXPECT_EQ(held(*whole_second), second_values.size());
      for (int128 b : second_values) EXPECT_TRUE(whole_second->contains(b));
    }
  }
}

// Columns of the three raw kinds holding the same values (NULL: nullopt).
arrow::ArrayRef raw_column(ColumnKind kind, const std::vector<std::optional<int64_t>>& values, int32_t scale) {
  switch (kind) {
    case ColumnKind::Int32: {
      arrow::PrimitiveBuilder<int32_t> b(arrow::int32());
      for (auto v : values) v ? b.append(int32_t(*v)) : b.append_null();
      return b.finish();
    }
    case ColumnKind::Int64: {
      arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
      for (auto v : values) v ? b.append(*v) : b.append_null();
      return b.finish();
    }
    default: {
      arrow::Decimal128Builder b(38, scale);
      for (auto v : values) v ? b.append(int128(*v)) : b.append_null();
      return b.finish_unchecked();
    }
  }
}

Type key_type(ColumnKind kind) { return kind == ColumnKind::Decimal128 ? Type::decimal(2) : Type::integer(); }

std::vector<bool> bits_of(const arrow::ArrayRef& mask) {
  EXPECT_EQ(mask->type->id, arrow::TypeId::Boolean);
  EXPECT_EQ(mask->null_count, 0);
  EXPECT_TRUE(arrow::validate(*mask));
  std::vector<bool> out;
  for (int64_t i = 0; i < mask->length; ++i) out.push_back(mask->bool_value(i));
  return out;
}

// The bitmap of raw key columns (several batches' columns, any kind, with
// NULLs and slices) against the bitmap of their non-NULL values and the
// count of distinct ones, both worked out here, and against the bitmap of
// a join index over the same keys; spans at and past the range limit, all
// NULL, an Unsupported column and a refused reservation give nothing.
TEST(Membership, FromKeyColumnsEqualsTheBitmapOfTheirValues) {
  using Values = std::vector<std::optional<int64_t>>;
  struct Case {
    std::string name;
    ColumnKind kind;
    std::vector<Values> batches;
    int64_t slice_front = 0;  // rows sliced off the front of every batch
  };
  const int64_t limit = int64_t(kRange);
  std::vector<Case> cases = {
      {"one batch", ColumnKind::Int64, {{10, std::nullopt, 12, 10, -4}}},
      {"batches", ColumnKind::Int64, {{5, 6}, {}, {std::nullopt, std::nullopt}, {7, 5, 100, 64, 63}}},
      {"int32 negatives", ColumnKind::Int32, {{-1, INT32_MIN + 3, 0}, {INT32_MIN + 3, -9}}},
      {"int32 at the top", ColumnKind::Int32, {{INT32_MAX, INT32_MAX - 70}, {std::nullopt, INT32_MAX - 8}}},
      {"int64 at the bottom", ColumnKind::Int64, {{INT64_MIN, INT64_MIN + 9}, {INT64_MIN + 64}}},
      {"int64 at the top", ColumnKind::Int64, {{INT64_MAX}, {INT64_MAX - 1000, std::nullopt}}},
      {"decimal", ColumnKind::Decimal128, {{-150, 250, std::nullopt}, {250, 7}}},
      {"sliced", ColumnKind::Int64, {{1, 2, 3, 900, 4}, {std::nullopt, 800, 5, 6}}, 2},
      {"sliced int32", ColumnKind::Int32, {{-7, 2, std::nullopt, -3}, {1000, 0, 8}}, 1},
      {"span at the limit", ColumnKind::Int64, {{0, 77}, {limit - 1}}},
      {"span past the limit", ColumnKind::Int64, {{0, 77}, {limit}}},
      {"all NULL", ColumnKind::Int64, {{std::nullopt}, {std::nullopt, std::nullopt}}},
      {"no batches", ColumnKind::Int64, {}},
  };
  // Sorted runs and scattered keys with repeats, across 64-bit words.
  std::mt19937_64 rng(11);
  Values sorted, scattered;
  for (int64_t i = 0; i < 3000; ++i) {
    sorted.push_back(1000 + i / 3);
    scattered.push_back(rng() % 7 == 0 ? std::nullopt : std::optional<int64_t>(int64_t(rng() % 20000) - 5000));
  }
  cases.push_back({"sorted runs", ColumnKind::Int64, {sorted, sorted}});
  cases.push_back({"scattered", ColumnKind::Int32, {scattered, Values(scattered.begin(), scattered.begin() + 999)}});
  for (const Case& c : cases) {
    memory::Budget budget(uint64_t(1) << 30);
    std::vector<arrow::ArrayRef> arrays;
    std::vector<KeyColumn> columns;
    std::vector<int128> present;
    std::vector<std::optional<int64_t>> all;
    for (const Values& batch : c.batches) {
      arrow::ArrayRef array = raw_column(c.kind, batch, 2);
      const int64_t front = std::min<int64_t>(c.slice_front, array->length);
      array = arrow::slice(array, front, array->length - front);
      for (size_t i = size_t(front); i < batch.size(); ++i) {
        all.push_back(batch[i]);
        if (batch[i]) present.push_back(int128(*batch[i]));
      }
      const KeyColumn column = membership::column({array}, col(0, key_type(c.kind)));
      ASSERT_EQ(column.kind, c.kind) << c.name;
      columns.push_back(column);
      arrays.push_back(std::move(array));
    }
    auto got = bitmap_of_columns(columns, budget);
    auto want = bitmap_of_values(present, budget);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->bitmap.min, want->min) << c.name;
    EXPECT_EQ(got->bitmap.bits, want->bits) << c.name;
    EXPECT_EQ(got->bitmap.reservation.bytes(), want->reservation.bytes()) << c.name;
    EXPECT_EQ(got->distinct, std::set<int128>(present.begin(), present.end()).size()) << c.name;
    if (c.kind == ColumnKind::Decimal128) continue;
    // The bitmap and key count a join index over the same keys gives.
    std::string text = "[";
    for (const auto& k : all) text += (text.size() > 1 ? ", " : "") + (k ? std::to_string(*k) : "null");
    std::vector<expr::Value> values{bound::value(budget, bound::column(Type::integer(), text + "]"))};
    auto keys = keys::Keys::with_text_encoding(values, all.size(), budget, true);
    ASSERT_TRUE(keys);
    for (bool dense : {true, false}) {
      auto index = join_index::JoinIndex::make(*keys, all.size(), budget, dense);
      ASSERT_TRUE(index);
      std::vector<int32_t> chains(all.size(), join_index::kNoRow);
      index->populate(*keys, chains);
      auto indexed = NumericMembership::from_keys(*index, budget);
      ASSERT_TRUE(indexed) << c.name;
      EXPECT_EQ(indexed->min, got->bitmap.min) << c.name;
      EXPECT_EQ(indexed->bits, got->bitmap.bits) << c.name;
      EXPECT_EQ(index->distinct_keys(), got->distinct) << c.name;
    }
  }
  // Nothing for an Unsupported column, nor when the budget refuses the
  // bitmap (and nothing stays charged).
  memory::Budget budget(uint64_t(1) << 20);
  const arrow::ArrayRef ints = raw_column(ColumnKind::Int64, {1, 2, 3}, 2);
  const KeyColumn good = membership::column({ints}, col(0, Type::integer()));
  EXPECT_FALSE(bitmap_of_columns({good, KeyColumn{}}, budget));
  memory::Budget small(100);
  const arrow::ArrayRef wide = raw_column(ColumnKind::Int64, {0, 4000}, 2);
  EXPECT_FALSE(bitmap_of_columns({membership::column({wide}, col(0, Type::integer()))}, small));
  EXPECT_EQ(small.used(), 0u);
}

TEST(Membership, DirectMaskSignExtendsIntegerColumns) {
  memory::Budget budget(1 << 20);
  struct Case {
    ColumnKind kind;
    std::vector<int128> keys;
    std::vector<std::optional<int64_t>> column;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      // -1 is tested as -1, never as 4,294,967,295.
      {ColumnKind::Int32, {-1, 0}, {-1, 0, 1, std::nullopt, -2}, {true, true, false, false, false}},
      {ColumnKind::Int32, {4294967295}, {-1, 2147483647}, {false, false}},
      {ColumnKind::Int32, {-2147483648LL, -2147483647LL}, {-2147483648LL, 2147483647, -2147483647LL}, {true, false, true}},
      {ColumnKind::Int64, {-1}, {-1, std::nullopt, 1}, {true, false, false}},
      {ColumnKind::Int64, {int128(uint64_t(-1))}, {-1}, {false}},
      {ColumnKind::Int64, {INT64_MIN, INT64_MIN + 1}, {INT64_MIN, INT64_MAX, INT64_MIN + 1}, {true, false, true}},
      {ColumnKind::Decimal128, {-150, 250}, {-150, 250, 150}, {true, true, false}},
  };
  for (const auto& c : cases) {
    auto m = bitmap_of_values(c.keys, budget);
    ASSERT_TRUE(m);
    const std::vector<arrow::ArrayRef> columns = {raw_column(c.kind, c.column, 2)};
    auto mask = direct_mask(columns, {col(0, key_type(c.kind))}, &*m, nullptr, budget);
    ASSERT_TRUE(mask) << mask.error();
    ASSERT_TRUE(*mask);
    EXPECT_EQ(bits_of(**mask), c.expected);
  }
}

// The direct mask over Int32 and Int64 columns (whole and sliced, with and
// without NULLs) against the bitmap's own test on every widened value, for
// key sets placed across the 64-bit range: at zero, negative, at both ends
// of the 64-bit range and beyond it (where the column's values can never
// reach the keys), spans from one value to thousands.
TEST(Membership, DirectMaskOverIntegersAgreesWithTheWideTest) {
  memory::Budget budget(64 << 20);
  std::mt19937_64 rng(7);
  const int128 bases[] = {0, -5, INT32_MIN, int128(INT32_MAX) - 40, INT64_MIN, int128(INT64_MAX) - 3000,
                          int128(1) << 40, int128(INT64_MIN) - 100, int128(INT64_MAX) + 1, -(int128(1) << 70)};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int128 base = bases[rng() % std::size(bases)];
    const int128 span = 1 + int128(rng() % (rng() % 2 ? 8 : 5000));
    std::vector<int128> keys;
    for (int128 k = 0; k < span; ++k)
      if (k == 0 || k == span - 1 || rng() % 3 == 0) keys.push_back(base + k);
    auto m = bitmap_of_values(keys, budget);
    ASSERT_TRUE(m);
    const ColumnKind kind = rng() % 2 ? ColumnKind::Int64 : ColumnKind::Int32;
    const int128 lo = kind == ColumnKind::Int32 ? INT32_MIN : INT64_MIN;
    const int128 hi = kind == ColumnKind::Int32 ? INT32_MAX : INT64_MAX;
    const int64_t rows = int64_t(rng() % 300);
    std::vector<std::optional<int64_t>> values;
    for (int64_t i = 0; i < rows; ++i) {
      if (rng() % 7 == 0) {
        values.push_back(std::nullopt);
        continue;
      }
      int128 v;
      switch (rng() % 4) {
        case 0: v = rng() % 2 ? lo : hi; break;
        case 1: v = int128(int64_t(rng())); break;
        default: v = base - 70 + int128(rng() % uint64_t(span + 140)); break;
      }
      values.push_back(int64_t(std::clamp(v, lo, hi)));
    }
    arrow::ArrayRef column = raw_column(kind, values, 0);
    int64_t first = 0, length = rows;
    if (rows > 2 && rng() % 2) {
      first = int64_t(rng() % uint64_t(rows / 2));
      length = rows - first - int64_t(rng() % uint64_t(rows - first));
      column = arrow::slice(column, first, length);
    }
    auto mask = direct_mask({column}, {col(0, Type::integer())}, &*m, nullptr, budget);
    ASSERT_TRUE(mask) << mask.error();
    ASSERT_TRUE(*mask);
    std::vector<bool> want;
    for (int64_t i = first; i < first + length; ++i)
      want.push_back(values[size_t(i)].has_value() && m->contains(int128(*values[size_t(i)])));
    EXPECT_EQ(bits_of(**mask), want);
  }
}

// The direct mask over Int32 and Int64 columns at every vector level the
// processor has (eight rows a gather under AVX-512, one row a step below
// it) against the bitmap's own test on every widened value: bitmaps of 1 to
// 40 bytes (a gather reads four bytes, so below four there is none, and a
// value in the last bytes reads the four that end the bitmap), keys at the
// first and last bit, values one step outside either end, the column
// type's extremes, NULLs, sliced columns, row counts on and around
// multiples of 64.
TEST(Membership, DirectMaskRoadsAgreeAtEveryVectorLevel) {
  using expr::vector_level::Level;
  struct Uncap {
    ~Uncap() { expr::vector_level::cap(Level::Avx512); }
  } uncap;
  memory::Budget budget(64 << 20);
  std::mt19937_64 rng(64);
  for (Level level : {Level::Plain, Level::Avx2, Level::Avx512}) {
    if (int(level) > int(expr::vector_level::available())) break;
    expr::vector_level::cap(level);
    SCOPED_TRACE(int(level));
    for (uint64_t bytes : {1, 2, 3, 4, 5, 8, 9, 40}) {
      const int128 width = int128(bytes * 8);
      // Bases: around zero, at the top of the 32-bit range, at either end of
      // the 64-bit range, and across its top (where a value far below the
      // minimum wraps into the bitmap's span in 64-bit arithmetic).
      for (int128 base : {int128(0), int128(-3), int128(INT32_MAX) - 5, int128(INT64_MIN),
                          int128(INT64_MAX) - width + 1, int128(INT64_MAX) - 2}) {
        const int128 last = base + width - 1;
        std::vector<int128> keys = {base, last};
        for (int128 k = 1; k < width - 1; ++k)
          if (rng() % 3 == 0) keys.push_back(base + k);
        auto m = bitmap_of_values(keys, budget);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->bits.size(), bytes);
        for (ColumnKind kind : {ColumnKind::Int32, ColumnKind::Int64}) {
          const int128 lo = kind == ColumnKind::Int32 ? INT32_MIN : INT64_MIN;
          const int128 hi = kind == ColumnKind::Int32 ? INT32_MAX : INT64_MAX;
          for (int64_t rows : {0, 1, 7, 63, 64, 65, 128, 200, 517}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(rows) + " rows");
            std::vector<std::optional<int64_t>> values;
            for (int64_t i = 0; i < rows + 3; ++i) {
              int128 v;
              switch (rng() % 8) {
                case 0: v = base - 1; break;
                case 1: v = last + 1; break;
                case 2: v = rng() % 2 ? lo + int128(rng() % 3) : hi; break;
                case 3: v = rng() % 2 ? base : last; break;
                case 4: values.push_back(std::nullopt); continue;
                default: v = base - 16 + int128(rng() % uint64_t(width + 32)); break;
              }
              values.push_back(int64_t(std::clamp(v, lo, hi)));
            }
            // The rows looked at start 0 to 3 values into the column.
            const int64_t first = int64_t(rng() % 4);
            const arrow::ArrayRef column = arrow::slice(raw_column(kind, values, 0), first, rows);
            auto mask = direct_mask({column}, {col(0, Type::integer())}, &*m, nullptr, budget);
            ASSERT_TRUE(mask) << mask.error();
            ASSERT_TRUE(*mask);
            std::vector<bool> want;
            for (int64_t i = first; i < first + rows; ++i)
              want.push_back(values[size_t(i)].has_value() && m->contains(int128(*values[size_t(i)])));
            EXPECT_EQ(bits_of(**mask), want);
          }
        }
      }
    }
  }
}

TEST(Membership, DirectMaskAppliesOnlyToPlainRawColumns) {
  memory::Budget budget(1 << 20);
  auto m = bitmap_of_values({1, 2}, budget);
  NumericPairMembership pair;
  const std::vector<arrow::ArrayRef> dec3 = {raw_column(ColumnKind::Decimal128, {1}, 3)};
  const std::vector<arrow::ArrayRef> i64 = {raw_column(ColumnKind::Int64, {1}, 0)};
  const std::vector<arrow::ArrayRef> wide = {bound::column(Type::integer(), "[1]")};
  const std::vector<arrow::ArrayRef> text = {bound::column(Type::text(), "['a']")};
  struct Case {
    const char* name;
    const std::vector<arrow::ArrayRef>* columns;
    std::vector<expr::Expr> keys;
    const NumericMembership* numeric;
    const NumericPairMembership* pair;
  };
  const std::vector<Case> cases = {
      {"DECIMAL(2) key over scale 3", &dec3, {col(0, Type::decimal(2))}, &*m, nullptr},
      {"INTEGER key over a Decimal128 column", &wide, {col(0, Type::integer())}, &*m, nullptr},
      {"DECIMAL key over Int64", &i64, {col(0, Type::decimal(0))}, &*m, nullptr},
      {"TEXT key", &text, {col(0, Type::text())}, &*m, nullptr},
      {"computed key", &i64, {bound::bin(expr::Op::Add, col(0, Type::integer()), bound::lit(1), Type::integer())}, &*m, nullptr},
      {"no membership", &i64, {col(0, Type::integer())}, nullptr, nullptr},
      {"one key with a pair set", &i64, {col(0, Type::integer())}, nullptr, &pair},
      {"two keys with a bitmap", &i64, {col(0, Type::integer()), col(0, Type::integer())}, &*m, nullptr},
  };
  for (const auto& c : cases) {
    auto mask = direct_mask(*c.columns, c.keys, c.numeric, c.pair, budget);
    ASSERT_TRUE(mask) << c.name;
    EXPECT_FALSE(*mask) << c.name;
  }
}

TEST(Membership, DirectMaskReservesItsBitsUntilDropped) {
  memory::Budget budget(1 << 20);
  auto m = bitmap_of_values({0}, budget);
  const uint64_t base = budget.used();
  {
    // Zero rows: an empty mask that still reserves the base.
    auto mask = direct_mask({raw_column(ColumnKind::Int64, {}, 0)}, {col(0, Type::integer())}, &*m, nullptr, budget);
    ASSERT_TRUE(mask && *mask);
    EXPECT_EQ((**mask)->length, 0);
    EXPECT_EQ(budget.used(), base + kMaskBaseBytes);
  }
  std::vector<std::optional<int64_t>> values(1000, 0);
  {
    auto mask = direct_mask({raw_column(ColumnKind::Int64, values, 0)}, {col(0, Type::integer())}, &*m, nullptr, budget);
    ASSERT_TRUE(mask && *mask);
    EXPECT_EQ(budget.used(), base + 125 + kMaskBaseBytes);
    EXPECT_EQ(arrow::count_set_bits((**mask)->buffers[1]->data(), 0, 1000), 1000);
  }
  EXPECT_EQ(budget.used(), base);
  // A refusal is the budget's message.
  memory::Budget tight(base + 100);
  auto m2 = bitmap_of_values({0}, tight);
  ASSERT_TRUE(m2);
  auto refused = direct_mask({raw_column(ColumnKind::Int64, values, 0)}, {col(0, Type::integer())}, &*m2, nullptr, tight);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("resource-limit: accounted memory")) << refused.error();
}

TEST(Membership, DirectPairMaskOverEveryColumnKindCombination) {
  const ColumnKind kinds[] = {ColumnKind::Int32, ColumnKind::Int64, ColumnKind::Decimal128};
  std::mt19937_64 rng(16);
  for (ColumnKind a : kinds) {
    for (ColumnKind b : kinds) {
      memory::Budget budget(uint64_t(1) << 26);
      NumericPairMembership m;
      std::vector<int128> firsts, seconds;
      for (int i = 0; i < 40; ++i) {
        const int64_t x = int64_t(rng() % 30) - 15, y = int64_t(rng() % 50) - 25;
        m.pairs.emplace(x, y);
        firsts.push_back(x);
        seconds.push_back(y);
      }
      // Half the runs without the bitmaps: the pair set alone decides.
      if (rng() % 2) {
        m.first = bitmap_of_values(firsts, budget);
        m.second = bitmap_of_values(seconds, budget);
      }
      std::vector<std::optional<int64_t>> ca, cb;
      std::vector<bool> expected;
      for (int i = 0; i < 300; ++i) {
        std::optional<int64_t> x = int64_t(rng() % 40) - 20, y = int64_t(rng() % 60) - 30;
        if (rng() % 13 == 0) x.reset();
        if (rng() % 11 == 0) y.reset();
        ca.push_back(x);
        cb.push_back(y);
        expected.push_back(x && y && m.pairs.count({*x, *y}));
      }
      const std::vector<arrow::ArrayRef> columns = {raw_column(a, ca, 2), raw_column(b, cb, 2)};
      auto mask = direct_mask(columns, {col(0, key_type(a)), col(1, key_type(b))}, nullptr, &m, budget);
      ASSERT_TRUE(mask) << mask.error();
      ASSERT_TRUE(*mask);
      EXPECT_EQ(bits_of(**mask), expected) << int(a) << " " << int(b);
    }
  }
}

}  // namespace
}  // namespace quorlix::membership
