// The per-aggregate distinct table against per-group sets of execute::Key
// (the value identity DISTINCT is defined by), over random values with many
// repeats, every argument type, values beyond 64 bits, -0.0 and NaNs with
// different payloads, empty and long texts, and enough entries to grow.
#include "execute/distinct_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "execute/key.h"

namespace quorlix::execute::distinct_values {
namespace {

using types::Type;

arrow::ArrayRef column(Type type, int64_t n, std::mt19937_64& rng) {
  switch (type.tag) {
    case types::Tag::Int:
    case types::Tag::Decimal: {
      arrow::Decimal128Builder b(38, 0);
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        if (r % 11 == 0) { b.append_null(); continue; }
        types::int128 v = int64_t(r % 700) - 350;
        if (r % 5 == 0) v = (v << 70) + 3;  // beyond 64 bits
        b.append(v);
      }
      return b.finish_unchecked();
    }
    case types::Tag::Float: {
      arrow::PrimitiveBuilder<double> b(arrow::float64());
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        double v = double(int64_t(r % 300) - 150) / 4;
        if (r % 13 == 0) v = -0.0;
        if (r % 17 == 0) {
          uint64_t bits = 0x7FF8000000000000ULL | (r >> 40 & 3);  // NaN payloads 0..3
          std::memcpy(&v, &bits, 8);
        }
        if (r % 19 == 0) b.append_null(); else b.append(v);
      }
      return b.finish();
    }
    case types::Tag::Bool: {
      arrow::BooleanBuilder b;
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        if (r % 7 == 0) b.append_null(); else b.append(r & 1);
      }
      return b.finish();
    }
    case types::Tag::Date: {
      arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        if (r % 7 == 0) b.append_null(); else b.append(int32_t(r % 900) - 300);
      }
      return b.finish();
    }
    default: {
      arrow::BinaryBuilder b(type.tag == types::Tag::Text ? arrow::utf8() : arrow::binary());
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        if (r % 9 == 0) { b.append_null(); continue; }
        std::string s = r % 10 == 1 ? "" : "v" + std::to_string(r % 800);
        if (r % 6 == 0) s += std::string(20 + r % 7, 'x');  // longer than a word
        b.append(s);
      }
      return *b.finish();
    }
  }
}

TEST(DistinctValues, AgreesWithKeySetsPerGroup) {
  std::mt19937_64 rng(7);
  const Type types_[] = {Type::integer(), Type::decimal(2), Type::real(), Type::boolean(),
                         Type::date(), Type::text(), Type::binary()};
  for (Type type : types_) {
    DistinctValues values(type);
    std::set<std::pair<uint64_t, Key>> reference;
    for (int batch = 0; batch < 4; ++batch) {
      const int64_t n = 3000;
      const auto input = column(type, n, rng);
      for (int64_t row = 0; row < n; ++row) {
        if (input->is_null(row)) continue;
        const uint64_t group = rng() % 5;
        const bool fresh = reference.emplace(group, key(*input, type, row)).second;
        const auto probe = values.find(group, *input, row);
        ASSERT_EQ(probe.found, !fresh) << type.debug() << " row " << row;
        if (!probe.found) values.insert(probe);
        if (type.tag == types::Tag::Text || type.tag == types::Tag::Binary) {
          EXPECT_EQ(DistinctValues::bytes_of(*input, row, type), input->binary_value(row).size());
        } else {
          EXPECT_EQ(DistinctValues::bytes_of(*input, row, type), 0u);
        }
      }
    }
    EXPECT_EQ(values.size(), reference.size()) << type.debug();
  }
}

// The dense window of INTEGER, DECIMAL and DATE values: built once enough
// values are known, widened as values drift past it, with groups that
// appear after a build, values far outside it and beyond 64 bits, and rows
// hashed before the batch's inserts rebuild the window (as the callers hash
// a whole batch first). Every answer must match the per-group key sets.
TEST(DistinctValues, DenseWindowAgreesWithKeySets) {
  struct Case {
    const char* name;
    Type type;
    types::int128 base;
    int64_t spread;       // values base .. base + spread, plus a drift per batch
    int64_t drift;
    uint64_t groups;      // groups in use grow from 1 to this over the batches
    int far_every;        // every n-th row a value far outside (0: never)
    bool windowed;        // whether a window must exist at the end
  };
  const types::int128 big = types::int128(1) << 100;
  const std::vector<Case> cases = {
      {"dense integers", Type::integer(), 0, 4000, 0, 3, 0, true},
      {"drifting keys", Type::integer(), 1, 3000, 2500, 1, 0, true},
      {"drifting, groups appear late", Type::integer(), -50000, 6000, 4000, 9, 0, true},
      {"decimal far from zero", Type::decimal(2), big, 5000, 700, 4, 0, true},
      {"dates before 1970", Type::date(), -20000, 3000, 1500, 2, 0, true},
      {"far values mixed in", Type::integer(), 100, 2000, 0, 3, 97, false},
      {"sparse values", Type::integer(), 0, 40000000, 0, 2, 0, false},
  };
  std::mt19937_64 rng(23);
  for (const Case& c : cases) {
    DistinctValues values(c.type);
    std::set<std::pair<uint64_t, Key>> reference;
    for (int batch = 0; batch < 8; ++batch) {
      const int64_t n = 4000;
      std::vector<uint64_t> groups(n);
      arrow::ArrayRef input;
      if (c.type.tag == types::Tag::Date) {
        arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
        for (int64_t i = 0; i < n; ++i) {
          if (rng() % 23 == 0) { b.append_null(); continue; }
          b.append(int32_t(c.base + c.drift * batch + int64_t(rng() % uint64_t(c.spread))));
        }
        input = b.finish();
      } else {
        arrow::Decimal128Builder b(38, c.type.tag == types::Tag::Decimal ? 2 : 0);
        for (int64_t i = 0; i < n; ++i) {
          if (rng() % 23 == 0) { b.append_null(); continue; }
          types::int128 v = c.base + c.drift * batch + int64_t(rng() % uint64_t(c.spread));
          if (c.far_every && i % c.far_every == 0) v = i % 2 ? big + i : -int64_t(1000000 + i);
          b.append(v);
        }
        input = b.finish_unchecked();
      }
      const uint64_t in_use = 1 + (c.groups - 1) * uint64_t(batch) / 7;
      for (auto& g : groups) g = rng() % in_use;
      // The whole batch hashed first, as the aggregation does.
      std::vector<uint64_t> hashes(n);
      for (int64_t row = 0; row < n; ++row) {
        if (input->is_valid(row)) hashes[row] = values.hash(groups[row], *input, row);
      }
      for (int64_t row = 0; row < n; ++row) {
        if (input->is_null(row)) continue;
        const bool fresh = reference.emplace(groups[row], key(*input, c.type, row)).second;
        const auto probe = values.find(groups[row], *input, row, hashes[row]);
        ASSERT_EQ(probe.found, !fresh) << c.name << " batch " << batch << " row " << row;
        if (!probe.found) values.insert(probe);
      }
    }
    EXPECT_EQ(values.size(), reference.size()) << c.name;
    EXPECT_EQ(values.has_window(), c.windowed) << c.name;
  }
}

}  // namespace
}  // namespace quorlix::execute::distinct_values
