// Sorting to indices and the row format: literal tables for NULL placement,
// float total order, stability and option combinations; exact encodings of
// a few keys; and a seeded property test that the row format's byte order,
// the sort and an independent per-value reference agree on random
// multi-column data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "arrow/compute/row_format.h"
#include "arrow/compute/sort.h"
#include "arrow/compute/sort_gather.h"
#include "arrow/compute/take.h"
#include "kernel_fixtures.h"

namespace quorlix::arrow::compute {
namespace {

using namespace quorlix::arrow::testing;

std::vector<uint32_t> to_vector(const ArrayRef& a) {
  EXPECT_TRUE(validate(*a));
  EXPECT_EQ(a->id(), TypeId::UInt32);
  return std::vector<uint32_t>(a->values<uint32_t>(), a->values<uint32_t>() + a->length);
}

std::vector<uint32_t> sorted(const std::vector<SortColumn>& cols) {
  auto r = lexsort_to_indices(cols);
  EXPECT_TRUE(r) << r.error();
  return r ? to_vector(*r) : std::vector<uint32_t>{};
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

using V = std::vector<uint32_t>;
constexpr SortOptions kAsc{false, false}, kDesc{true, false}, kAscNullsFirst{false, true},
    kDescNullsFirst{true, true};

TEST(SortTest, SingleColumnTable) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case {
    const char* name;
    ArrayRef values;
    SortOptions options;
    V expected;
  };
  const auto ints = i64({3, N, 1, 3, 2}, 3);
  const Case cases[] = {
      {"asc, nulls last by default", ints, kAsc, {2, 4, 0, 3, 1}},
      {"desc keeps nulls last, ties stable", ints, kDesc, {0, 3, 4, 2, 1}},
      {"asc nulls first", ints, kAscNullsFirst, {1, 2, 4, 0, 3}},
      {"desc nulls first", ints, kDescNullsFirst, {1, 0, 3, 4, 2}},
      // -0.0 and +0.0 are one value: they keep their input order.
      {"float order", f64({nan, 0.0, -0.0, -inf, 1, N, -nan, inf}), kAsc, {3, 1, 2, 4, 7, 0, 6, 5}},
      {"float desc: NaN first", f64({1, nan, -0.0, 0.0}), kDesc, {1, 0, 2, 3}},
      {"float desc: zeros in input order", f64({0.0, -0.0, 0.0}), kDesc, {0, 1, 2}},
      {"strings, prefix first", strs({"b", "", "ab", "a", N, "a"}, 2), kAsc, {1, 3, 5, 2, 0, 4}},
      {"strings desc", strs({"b", "", "ab", "a", N, "a"}), kDescNullsFirst, {4, 0, 2, 3, 5, 1}},
      {"binary unsigned bytes", strs({"\xFF", "\x01", "\x01\x00"}, 0, binary()), kAsc, {1, 2, 0}},
      {"large utf8", strs({"b", "a"}, 1, large_utf8()), kAsc, {1, 0}},
      {"bools", bools({true, N, false, true, false}, 1), kAsc, {2, 4, 0, 3, 1}},
      {"decimals", decs({5, -(int128_t(1) << 100), N, 0}, 38, 0, 2), kDesc, {0, 3, 1, 2}},
      {"int8 extremes", prim(int8(), std::vector<std::optional<int8_t>>{127, -128, 0}), kAsc, {1, 2, 0}},
      {"uint64 above 2^63", u64({uint64_t(1) << 63, 1}), kAsc, {1, 0}},
      {"dates", d32({-1, 5, 0}), kAsc, {0, 2, 1}},
      {"all NULL", i64({N, N, N}), kDesc, {0, 1, 2}},
      {"empty", i64({}), kAsc, {}},
  };
  for (const auto& c : cases) {
    auto r = sort_to_indices(c.values, c.options);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(to_vector(*r), c.expected) << c.name;
  }
}

TEST(SortTest, MultiColumnAndNullTypeColumns) {
  auto a = i64({1, 2, 1, 2, 1}, 1);
  auto b = strs({"x", "y", N, "a", "x"}, 2);
  EXPECT_EQ(sorted({{a, kAsc}, {b, kAsc}}), (V{0, 4, 2, 3, 1}));
  EXPECT_EQ(sorted({{a, kAsc}, {b, kDescNullsFirst}}), (V{2, 0, 4, 1, 3}));
  EXPECT_EQ(sorted({{a, kDesc}, {b, kAsc}}), (V{3, 1, 0, 4, 2}));
  // Zeros of either sign tie, so the next column orders them.
  auto z = f64({-0.0, 0.0, -0.0, 0.0, -1.0});
  auto k = i64({1, 2, 3, 0, 9});
  EXPECT_EQ(sorted({{z, kAsc}, {k, kAsc}}), (V{4, 3, 0, 1, 2}));
  EXPECT_EQ(sorted({{z, kDesc}, {k, kDesc}}), (V{2, 1, 0, 3, 4}));
  // A Null-type column changes nothing, wherever it stands.
  EXPECT_EQ(sorted({{nulls(5), kAsc}, {a, kAsc}, {b, kAsc}}), (V{0, 4, 2, 3, 1}));
  EXPECT_EQ(sorted({{nulls(3), kDesc}}), (V{0, 1, 2}));
}

TEST(SortTest, EmptyStringsWithoutDataBuffer) {
  auto a = make_array(utf8(), 600, {nullptr, Buffer::allocate(601 * 4), nullptr});
  V identity(600);
  std::iota(identity.begin(), identity.end(), 0u);
  EXPECT_EQ(sorted({{a, kDesc}}), identity);
  auto conv = RowConverter::make({{utf8()}});
  auto rows = conv->convert({a});
  ASSERT_TRUE(rows);
  EXPECT_EQ(hex(rows->row(599)), "01");
}

TEST(SortTest, Errors) {
  EXPECT_FALSE(lexsort_to_indices({}));
  EXPECT_FALSE(lexsort_to_indices({{i64({1, 2}), kAsc}, {i64({1}), kAsc}}));
  auto r = sort_to_indices(new_null_array(list(field("item", int32())), 2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not yet implemented"), std::string::npos);
}


TEST(RowFormatTest, ExactEncodings) {
  struct Case {
    const char* name;
    SortField field;
    ArrayRef column;
    std::vector<std::string> expected_hex;
  };
  const std::vector<Case> cases = {
      {"int32 asc, null last", {int32(), false, false}, i32({5, -1, N}), {"0180000005", "017fffffff", "ff00000000"}},
      {"int32 desc, null first", {int32(), true, true}, i32({5, N}), {"017ffffffa", "0000000000"}},
      {"bool", {boolean(), false, true}, bools({false, true, N}), {"0100", "0101", "0000"}},
      {"double -0 and NaN", {float64(), false, false}, f64({-0.0, 0.0, std::nan("")}), {"018000000000000000", "018000000000000000", "01ffffffffffffffff"}},
      {"float -0", {float32(), false, false}, prim<float>(float32(), {-0.0f, 0.0f, -1.0f}), {"0180000000", "0180000000", "01407fffff"}},
      {"utf8 blocks", {utf8(), false, false}, strs({"", "ab", N}), {"01", "026162000000000000000000000000000002", "ff"}},
      {"utf8 desc", {utf8(), true, false}, strs({""}), {"fe"}},
      {"null type", {null(), false, false}, nulls(2), {"", ""}},
  };
  for (const auto& c : cases) {
    auto conv = RowConverter::make({c.field});
    ASSERT_TRUE(conv) << conv.error();
    auto rows = conv->convert({c.column});
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->num_rows(), c.expected_hex.size()) << c.name;
    for (size_t i = 0; i < c.expected_hex.size(); ++i)
      EXPECT_EQ(hex(rows->row(i)), c.expected_hex[i]) << c.name << " row " << i;
  }
  // A 16-byte value fills one block exactly; 17 bytes need a second.
  auto conv = RowConverter::make({{binary(), false, false}});
  auto rows = conv->convert({strs({std::string(16, 'a'), std::string(17, 'a')}, 0, binary())});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->row(0).size(), 1u + 17);
  EXPECT_EQ(uint8_t(rows->row(0).back()), 16);
  EXPECT_EQ(rows->row(1).size(), 1u + 2 * 17);
  EXPECT_LT(rows->row(0), rows->row(1));
}

TEST(RowFormatTest, Errors) {
  EXPECT_FALSE(RowConverter::make({{list(field("item", int32()))}}));
  auto conv = RowConverter::make({{int64()}, {utf8()}});
  ASSERT_TRUE(conv);
  EXPECT_FALSE(conv->convert({i64({1})}));
  EXPECT_FALSE(conv->convert({i64({1}), i64({1})}));
  EXPECT_FALSE(conv->convert({i64({1, 2}), strs({"a"})}));
}

// ---- reference order and the property test -------------------------------

int cmp_total(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;  // equal, -0.0 and +0.0 included
}

template <class T>
int cmp3(const T& x, const T& y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

// Compares rows i and j of one column under its options, value by value.
int reference_compare(const ArrayData& a, int64_t i, int64_t j, SortOptions o) {
  if (a.id() == TypeId::Null) return 0;
  const bool ni = a.is_null(i), nj = a.is_null(j);
  if (ni || nj) {
    if (ni && nj) return 0;
    return (ni ? -1 : 1) * (o.nulls_first ? 1 : -1);
  }
  int c = 0;
  switch (a.id()) {
    case TypeId::Boolean: c = cmp3(a.bool_value(i), a.bool_value(j)); break;
    case TypeId::Int8: c = cmp3(a.values<int8_t>()[i], a.values<int8_t>()[j]); break;
    case TypeId::Int16: c = cmp3(a.values<int16_t>()[i], a.values<int16_t>()[j]); break;
    case TypeId::Int32:
    case TypeId::Date32: c = cmp3(a.values<int32_t>()[i], a.values<int32_t>()[j]); break;
    case TypeId::Int64:
    case TypeId::Date64: c = cmp3(a.values<int64_t>()[i], a.values<int64_t>()[j]); break;
    case TypeId::UInt8: c = cmp3(a.values<uint8_t>()[i], a.values<uint8_t>()[j]); break;
    case TypeId::UInt16: c = cmp3(a.values<uint16_t>()[i], a.values<uint16_t>()[j]); break;
    case TypeId::UInt32: c = cmp3(a.values<uint32_t>()[i], a.values<uint32_t>()[j]); break;
    case TypeId::UInt64: c = cmp3(a.values<uint64_t>()[i], a.values<uint64_t>()[j]); break;
    case TypeId::Float32: c = cmp_total(a.values<float>()[i], a.values<float>()[j]); break;
    case TypeId::Float64: c = cmp_total(a.values<double>()[i], a.values<double>()[j]); break;
    case TypeId::Decimal128: c = cmp3(a.decimal_value(i), a.decimal_value(j)); break;
    case TypeId::FixedSizeBinary: c = cmp3(a.fixed_value(i), a.fixed_value(j)); break;
    default: c = cmp3(a.binary_value(i), a.binary_value(j)); break;
  }
  return o.descending ? -c : c;
}

int reference_compare(const std::vector<SortColumn>& cols, int64_t i, int64_t j) {
  for (const auto& c : cols) {
    const int r = reference_compare(*c.values, i, j, c.options);
    if (r != 0) return r;
  }
  return 0;
}

int sign(int x) { return (x > 0) - (x < 0); }

TEST(SortPropertyTest, LongSingleColumnsMatchReferenceStableSort) {
  std::mt19937_64 rng(5150);
  const std::vector<TypeRef> types = {int64(), int8(), uint32(), float64(), float32(), decimal128(38, 0),
                                      utf8(), binary(), large_binary(), fixed_size_binary(3), boolean(), date32()};
  for (const TypeRef& t : types) {
    for (SortOptions o : {kAsc, kDesc, kAscNullsFirst, kDescNullsFirst}) {
      ArrayRef a = random_array(t, 3000, rng, 10, int(rng() % 5));
      const std::vector<SortColumn> cols = {{a, o}};
      V expected(3000);
      std::iota(expected.begin(), expected.end(), 0u);
      std::stable_sort(expected.begin(), expected.end(),
                       [&](uint32_t x, uint32_t y) { return reference_compare(cols, x, y) < 0; });
      EXPECT_EQ(sorted(cols), expected) << t->to_string() << " desc=" << o.descending
                                        << " nulls_first=" << o.nulls_first;
    }
  }
}

TEST(SortPropertyTest, RowBytesSortAndReferenceAgree) {
  std::mt19937_64 rng(77031);
  const std::vector<TypeRef> types = {int64(),  int32(),   int8(),   uint64(),          float64(),
                                      float32(), utf8(),   binary(), large_utf8(),      decimal128(38, 4),
                                      boolean(), date32(), null(),   fixed_size_binary(3)};
  for (int round = 0; round < 150; ++round) {
    // Every tenth round is long enough for the radix paths.
    const int64_t n = round % 10 == 0 ? 600 + int64_t(rng() % 1500) : int64_t(rng() % 400);
    const int n_cols = 1 + int(rng() % 3);
    std::vector<SortColumn> cols;
    std::vector<SortField> fields;
    std::vector<ArrayRef> arrays;
    std::string desc;
    for (int c = 0; c < n_cols; ++c) {
      const TypeRef& t = types[rng() % types.size()];
      const SortOptions o{bool(rng() & 1), bool(rng() & 2)};
      ArrayRef a = random_array(t, n, rng, int(rng() % 40), int(rng() % 7));
      cols.push_back({a, o});
      fields.push_back({t, o.descending, o.nulls_first});
      arrays.push_back(a);
      desc += t->to_string() + (o.descending ? " desc" : " asc") + (o.nulls_first ? " nf; " : " nl; ");
    }
    SCOPED_TRACE("round " + std::to_string(round) + " n=" + std::to_string(n) + ": " + desc);

    // The sort is a permutation, ordered by the reference, stable on ties.
    V order = sorted(cols);
    ASSERT_EQ(order.size(), size_t(n));
    V check = order;
    std::sort(check.begin(), check.end());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(check[size_t(i)], uint32_t(i));
    for (int64_t k = 1; k < n; ++k) {
      const int c = reference_compare(cols, order[size_t(k - 1)], order[size_t(k)]);
      ASSERT_TRUE(c < 0 || (c == 0 && order[size_t(k - 1)] < order[size_t(k)]))
          << "rows " << order[size_t(k - 1)] << " and " << order[size_t(k)];
    }

    // Row bytes order exactly like the reference, pair by pair.
    auto conv = RowConverter::make(fields);
    ASSERT_TRUE(conv) << conv.error();
    auto rows = conv->convert(arrays);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->num_rows(), size_t(n));
    // Each row's width worked out without encoding is the width written.
    std::vector<const ArrayData*> columns;
    for (const ArrayRef& a : arrays) columns.push_back(a.get());
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(row_width(columns, i), rows->row(size_t(i)).size()) << "row " << i;
    for (int pair = 0; n > 0 && pair < 400; ++pair) {
      const int64_t i = int64_t(rng() % n), j = int64_t(rng() % n);
      ASSERT_EQ(sign(rows->row(i).compare(rows->row(j))), sign(reference_compare(cols, i, j)))
          << "rows " << i << " and " << j;
    }
    // And sorting by the bytes (stable) gives the kernel's permutation.
    V by_bytes(static_cast<size_t>(n));
    std::iota(by_bytes.begin(), by_bytes.end(), 0u);
    std::stable_sort(by_bytes.begin(), by_bytes.end(),
                     [&](uint32_t x, uint32_t y) { return rows->row(x) < rows->row(y); });
    EXPECT_EQ(by_bytes, order);
  }
}

TEST(SortPropertyTest, FixedWidthKeysPackedOrNotMatchReference) {
  // Several fixed-width columns sort as one packed word when their value
  // ranges fit 64 bits together, and column by column otherwise; both must
  // give the reference's stable order (narrow and wide ranges, NULLs, every
  // option mix, short and long inputs).
  std::mt19937_64 rng(4242);
  const std::vector<TypeRef> types = {int64(), int32(), int8(), uint64(), float64(),
                                      decimal128(38, 2), boolean(), date32(), uint16()};
  for (int round = 0; round < 120; ++round) {
    const int64_t n = round % 3 == 0 ? 1000 + int64_t(rng() % 3000) : int64_t(rng() % 600);
    const int n_cols = 2 + int(rng() % 3);
    std::vector<SortColumn> cols;
    std::string desc;
    for (int c = 0; c < n_cols; ++c) {
      const TypeRef& t = types[rng() % types.size()];
      const SortOptions o{bool(rng() & 1), bool(rng() & 2)};
      if (round % 2 == 0) {
        // Narrow values (the packed word's usual case) of a few types.
        const int kind = int(rng() % 3);
        const int64_t span = 1 + int64_t(rng() % 2000);
        arrow::Decimal128Builder d(38, 2);
        arrow::PrimitiveBuilder<int64_t> i(int64());
        arrow::PrimitiveBuilder<int32_t> day(date32());
        for (int64_t r = 0; r < n; ++r) {
          const bool null = rng() % 10 == 0;
          const int64_t v = int64_t(rng() % uint64_t(span)) - span / 2;
          if (kind == 0) { if (null) d.append_null(); else d.append(v); }
          if (kind == 1) { if (null) i.append_null(); else i.append(v); }
          if (kind == 2) { if (null) day.append_null(); else day.append(int32_t(9000 + v)); }
        }
        ArrayRef a = kind == 0 ? d.finish_unchecked() : kind == 1 ? i.finish() : day.finish();
        cols.push_back({a, o});
        desc += a->type->to_string() + " narrow " + std::to_string(span) +
                (o.descending ? " desc" : " asc") + (o.nulls_first ? " nf; " : " nl; ");
        continue;
      }
      cols.push_back({random_array(t, n, rng, int(rng() % 50), int(rng() % 7)), o});
      desc += t->to_string() + (o.descending ? " desc" : " asc") + (o.nulls_first ? " nf; " : " nl; ");
    }
    SCOPED_TRACE("round " + std::to_string(round) + " n=" + std::to_string(n) + ": " + desc);
    V expected(static_cast<size_t>(n));
    std::iota(expected.begin(), expected.end(), 0u);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](uint32_t x, uint32_t y) { return reference_compare(cols, x, y) < 0; });
    EXPECT_EQ(sorted(cols), expected);
  }
}

TEST(SortPropertyTest, ByteKeysAroundChunkBoundariesMatchReference) {
  // Byte keys are radix-sorted by 8-byte chunks: values that agree on whole
  // chunks, end inside or exactly at a chunk, carry NUL bytes (so a padded
  // chunk cannot tell "ab" from "ab\0") or have few distinct values must
  // still sort exactly as the reference, stably, in both directions.
  std::mt19937_64 rng(90210);
  const std::string stems[] = {"", "abcdefgh", "abcdefghabcdefgh", "abcdefg", "abcdefgh\0"};
  const std::string tails[] = {"", "\0", "\0\0", "a", "a\0", "ab", "b", "\xFF", "zzzzzzzzz"};
  for (const TypeRef& t : {binary(), large_binary()}) {
    for (SortOptions o : {kAsc, kDesc, kAscNullsFirst, kDescNullsFirst}) {
      for (int64_t n : {int64_t(40), int64_t(3000)}) {
        BinaryBuilder b(t);
        for (int64_t i = 0; i < n; ++i) {
          if (rng() % 13 == 0) {
            b.append_null();
            continue;
          }
          std::string s = stems[rng() % 5];
          for (int k = int(rng() % 3); k > 0; --k) s += tails[rng() % 9];
          b.append(s);
        }
        const std::vector<SortColumn> cols = {{*b.finish(), o}};
        V expected(static_cast<size_t>(n));
        std::iota(expected.begin(), expected.end(), 0u);
        std::stable_sort(expected.begin(), expected.end(),
                         [&](uint32_t x, uint32_t y) { return reference_compare(cols, x, y) < 0; });
        EXPECT_EQ(sorted(cols), expected) << t->to_string() << " n=" << n << " desc=" << o.descending
                                          << " nulls_first=" << o.nulls_first;
      }
    }
  }
}

TEST(RowsBeforePropertyTest, EveryKeyMixMatchesTheReference) {
  // The threshold test of a bounded sort: the leading column is compared in
  // one typed loop and each later column only over the rows still tied.
  // Rows before the pivot must be exactly those the value-by-value
  // reference orders first, for keys of many ties and NULLs, byte strings
  // that agree on whole 8-byte words or end inside one (NUL and 0xFF bytes),
  // sliced columns, a pivot row of the same arrays and the same pivot copied
  // into arrays of its own (as a kept threshold row is). Rows not after the
  // pivot (a bound's test) are those the reference orders first or ties.
  std::mt19937_64 rng(31337);
  const std::vector<TypeRef> types = {int32(),   date32(),  int64(),      decimal128(38, 2), float64(), utf8(),
                                      binary(),  large_utf8(), int8(),    boolean(),         null(),    fixed_size_binary(3)};
  const std::string stems[] = {"", "abcdefgh", "abcdefg", std::string("abcdefgh\0", 9), "R", "N"};
  const std::string tails[] = {"", std::string(1, '\0'), "a", "ab", "\xC3\xA9", "zzzzzzzzz"};
  for (int round = 0; round < 160; ++round) {
    const int64_t n = round % 8 == 0 ? 1500 + int64_t(rng() % 1500) : int64_t(rng() % 300);
    const int n_cols = 1 + int(rng() % 4);
    std::vector<SortColumn> cols;
    std::string desc;
    for (int c = 0; c < n_cols; ++c) {
      const TypeRef& t = types[rng() % types.size()];
      const SortOptions o{bool(rng() & 1), bool(rng() & 2)};
      const int pad = int(rng() % 5);
      ArrayRef a;
      if ((t->id == TypeId::Utf8 || t->id == TypeId::Binary) && rng() % 2 == 0) {
        BinaryBuilder b(t);
        for (int64_t i = 0; i < n + pad; ++i) {
          if (rng() % 11 == 0) {
            b.append_null();
            continue;
          }
          std::string v = stems[rng() % 6];
          for (int k = int(rng() % 3); k > 0; --k) v += tails[rng() % 6];
          b.append(v);
        }
        auto built = b.finish();
        ASSERT_TRUE(built) << built.error();
        a = slice(*built, pad, n);
        desc += "words ";
      } else {
        a = random_array(t, n, rng, int(rng() % 30), pad);
      }
      cols.push_back({a, o});
      desc += t->to_string() + (o.descending ? " desc" : " asc") + (o.nulls_first ? " nf; " : " nl; ");
    }
    SCOPED_TRACE("round " + std::to_string(round) + " n=" + std::to_string(n) + ": " + desc);
    for (int p = 0; n > 0 && p < 6; ++p) {
      const uint32_t pivot_row = uint32_t(rng() % uint64_t(n));
      V expected, not_after;
      for (int64_t r = 0; r < n; ++r) {
        const int c = reference_compare(cols, r, pivot_row);
        if (c < 0) expected.push_back(uint32_t(r));
        if (c <= 0) not_after.push_back(uint32_t(r));
      }
      std::vector<ArrayRef> same, copied;
      auto index = make_array(uint32(), 1, {nullptr, Buffer::copy_of(&pivot_row, 4)});
      for (const auto& c : cols) {
        same.push_back(c.values);
        auto one = take(c.values, index);
        ASSERT_TRUE(one) << one.error();
        copied.push_back(*one);
      }
      V before;
      ASSERT_TRUE(rows_before(cols, same, pivot_row, before));
      EXPECT_EQ(before, expected) << "pivot " << pivot_row;
      V from_copy = {7};  // appended after what is there
      ASSERT_TRUE(rows_before(cols, copied, 0, from_copy));
      ASSERT_FALSE(from_copy.empty());
      EXPECT_EQ(from_copy[0], 7u);
      EXPECT_EQ(V(from_copy.begin() + 1, from_copy.end()), expected) << "copied pivot " << pivot_row;
      V kept;
      ASSERT_TRUE(rows_not_after(cols, copied, 0, kept));
      EXPECT_EQ(kept, not_after) << "not after copied pivot " << pivot_row;
    }
  }
}

// Runs a gather's protocol with parts measured and filled in reverse order
// (as helpers may take them); returns allocate's refusal or the array.
Result<ArrayRef> gather_backwards(Result<SortedGather> made) {
  if (!made) return Err(made.error());
  SortedGather& g = *made;
  for (size_t p = g.parts(); p-- > 0;) g.measure(p);
  QX_RETURN_IF_ERROR(g.allocate());
  for (size_t p = g.parts(); p-- > 0;) g.fill(p);
  return g.finish();
}

// A gather over several sliced sources, in 1 to 9 parts, gives row k =
// the picked source row, for every flat type; narrowing gives the low 64
// bits with NULL slots 0.
TEST(SortedGatherTest, PicksEveryRowInAnyNumberOfParts) {
  std::mt19937_64 rng(7);
  for (const TypeRef& type : all_flat_types()) {
    std::vector<ArrayRef> sources;
    for (int64_t n : {37, 0, 130, 5}) sources.push_back(random_array(type, n, rng, 25, int(n % 3)));
    std::vector<uint64_t> refs;
    for (int k = 0; k < 300; ++k) {
      uint64_t s;
      do s = rng() % sources.size(); while (sources[s]->length == 0);
      refs.push_back(s << 32 | uint64_t(rng() % uint64_t(sources[s]->length)));
    }
    for (size_t parts : {1, 2, 9}) {
      SCOPED_TRACE(type->to_string() + ", parts " + std::to_string(parts));
      auto got = gather_backwards(SortedGather::make(sources, refs.data(), int64_t(refs.size()), parts));
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(validate(**got));
      ASSERT_EQ((*got)->length, int64_t(refs.size()));
      for (size_t k = 0; k < refs.size(); ++k) {
        ASSERT_TRUE(row_equals(*got, int64_t(k), sources[refs[k] >> 32], int64_t(refs[k] & 0xFFFFFFFF))) << k;
      }
    }
  }
  auto wide = decs({int128_t(5), N, -(int128_t(1) << 70), int128_t(INT64_MIN)}, 38, 0, 1);
  const std::vector<uint64_t> picks = {3, 0, 1, 3};
  auto narrow = gather_backwards(SortedGather::make_narrowing({wide}, picks.data(), 4, 2));
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_TRUE(array_equals(**narrow, *i64({INT64_MIN, 5, N, INT64_MIN})));
  EXPECT_EQ((*narrow)->values<int64_t>()[2], 0);
}

// Bad refs are refused by allocate, never followed: the first one in
// output order is named, whichever part was measured first.
TEST(SortedGatherTest, RefusesTheFirstBadRefInOutputOrder) {
  const std::vector<std::vector<ArrayRef>> typed = {{i64({1, 2, 3}), i64({4})},
                                                    {strs({"a", N, "c"}), strs({"d"})}};
  struct Case {
    std::vector<std::pair<size_t, uint64_t>> bad;  // position, ref
    const char* message;
  };
  const Case cases[] = {
      {{{150, 0ull << 32 | 3}, {190, 2ull << 32 | 0}}, "Invalid argument error: gather pick (0, 3) out of bounds"},
      {{{190, 2ull << 32 | 0}}, "Invalid argument error: gather pick (2, 0) out of bounds"},
      {{{0, 1ull << 32 | 1}, {199, 0ull << 32 | 9}}, "Invalid argument error: gather pick (1, 1) out of bounds"},
  };
  for (const auto& sources : typed) {
    for (const Case& c : cases) {
      std::vector<uint64_t> refs(200, 1ull << 32 | 0);
      for (const auto& [at, ref] : c.bad) refs[at] = ref;
      for (size_t parts : {1, 4}) {
        auto got = gather_backwards(SortedGather::make(sources, refs.data(), int64_t(refs.size()), parts));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::arrow::compute
