// The per-aggregate distinct table against per-group sets of execute::Key
// (the value identity DISTINCT is defined by), over random values with many
// repeats, every argument type, values beyond 64 bits, -0.0 and NaNs with
// different payloads, empty and long texts, and enough entries to grow.
#include "execute/distinct_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "aggregate_sum.h"
#include "execute/aggregation.h"
#include "execute/distinct_workers.h"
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
      {"few values in a few groups", Type::integer(), 1, 50, 0, 7, 0, true},
      {"few far values", Type::decimal(2), big, 40, 1, 3, 0, true},
      {"far values mixed in", Type::integer(), 100, 2000, 0, 3, 97, false},
      {"sparse values", Type::integer(), 0, 40000000, 0, 2, 0, false},
      // Values about 190 apart: the window comes late (once some 23,000
      // values are held in the table) and must take every one of them.
      {"sparse values, a late window", Type::integer(), 0, 6000000, 0, 1, 0, true},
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


// A window built near one end of the 38-digit range and values from the
// other end: their distance from the window does not fit a signed 128-bit
// number, and they must land in the table, each found again once held.
TEST(DistinctValues, ValuesFarAcrossTheRangeFromTheWindow) {
  const types::int128 top = types::int128(99999999999999999LL) * types::int128(1000000000000000000LL) * 1000 + 999;
  std::mt19937_64 rng(7);
  for (const types::int128 near : {-top, top - 5000}) {
    DistinctValues values(Type::decimal(0));
    std::set<std::pair<uint64_t, Key>> reference;
    for (int batch = 0; batch < 4; ++batch) {
      arrow::Decimal128Builder b(38, 0);
      const int64_t n = 3000;
      for (int64_t i = 0; i < n; ++i) {
        // Dense values near `near` first (a window forms there), then
        // values from the far end mixed in.
        const types::int128 local = near + int64_t(rng() % 5000);
        const types::int128 far = -near + (near < 0 ? -int64_t(rng() % 300) : int64_t(rng() % 300));
        b.append(batch >= 1 && i % 3 == 0 ? far : local);
      }
      const arrow::ArrayRef input = b.finish_unchecked();
      std::vector<uint32_t> rows(n);
      for (int64_t i = 0; i < n; ++i) rows[size_t(i)] = uint32_t(i);
      std::vector<uint64_t> groups(n, 0), hashes;
      std::vector<uint32_t> got, want;
      for (int64_t i = 0; i < n; ++i) {
        if (reference.emplace(0, key(*input, Type::decimal(0), i)).second) want.push_back(uint32_t(i));
      }
      uint32_t failed = UINT32_MAX;
      ASSERT_TRUE(values.apply_rows(*input, groups.data(), rows.data(), rows.size(), hashes,
                                    [](uint64_t) -> Status { return Ok(); }, got, failed));
      EXPECT_EQ(got, want) << "batch " << batch;
      EXPECT_TRUE(values.has_window()) << "batch " << batch;
    }
    EXPECT_EQ(values.size(), reference.size());
  }
}

// Entries of group and value in one word while both fit 32 bits: tables
// that stay compact while they grow, and tables that leave the form
// (empty or full) at a negative value, a value of 2^32 or more (beside the
// value whose entry it would take if packed), a value beyond 64 bits, a
// group id of 2^32 - 1, or a window built over compact entries with values
// later outside it. Values come from a pool, so that most rows repeat a
// value held before and after the table changes form. The new rows are
// those the per-group key sets give, batch by batch through apply_rows.
TEST(DistinctValues, CompactEntriesAgreeWithKeySets) {
  using I = types::int128;
  struct Case {
    const char* name;
    Type type;
    uint64_t span;      // pool values lie in 0 .. span - 1 (dates: -span / 2 ..)
    uint64_t pool;      // distinct values in the pool
    uint64_t groups;
    int leave_batch;    // the batch whose row 700 leaves the form (-1: none)
    I leaving;          // that row's value, met again in later batches
    uint64_t leaving_group;
    bool windowed;      // whether a window exists at the end
  };
  const uint64_t big_group = uint64_t(UINT32_MAX);
  const std::vector<Case> cases = {
      {"stays compact", Type::integer(), 40000000, 400, 20, -1, 0, 0, false},
      {"negative value", Type::integer(), 40000000, 400, 20, 2, I(-3), 1, false},
      // Packed into one word it would read as group 3's value 7.
      {"value of 2^32 and more", Type::decimal(2), 40000000, 400, 20, 0, (I(1) << 32) + 7, 2, false},
      {"beyond 64 bits", Type::integer(), 40000000, 400, 20, 1, (I(1) << 70) + 5, 3, false},
      {"group 2^32 - 1", Type::integer(), 40000000, 400, 20, 2, I(17), big_group, false},
      {"first value leaves", Type::integer(), 40000000, 400, 20, 0, I(-1), 0, false},
      {"dates around 1970", Type::date(), 3000000, 400, 20, -1, 0, 0, false},
      {"booleans", Type::boolean(), 2, 2, 9, -1, 0, 0, false},
      {"window over compact entries", Type::integer(), 3000, 3000, 4, 3, I(5000000), 1, true},
  };
  std::mt19937_64 rng(41);
  {
    for (const Case& c : cases) {
      DistinctValues values(c.type);
      std::set<std::pair<uint64_t, Key>> reference;
      auto pooled = [&] { return (rng() % c.pool) * 2654435761ULL % c.span; };
      for (int batch = 0; batch < 5; ++batch) {
        const int64_t n = 3000;
        std::vector<uint64_t> groups(n);
        for (auto& g : groups) g = rng() % c.groups;
        arrow::ArrayRef input;
        if (c.type.tag == types::Tag::Date) {
          arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
          for (int64_t i = 0; i < n; ++i) b.append(int32_t(int64_t(pooled()) - int64_t(c.span / 2)));
          input = b.finish();
        } else if (c.type.tag == types::Tag::Bool) {
          arrow::BooleanBuilder b;
          for (int64_t i = 0; i < n; ++i) b.append(rng() & 1);
          input = b.finish();
        } else {
          arrow::Decimal128Builder b(38, c.type.tag == types::Tag::Decimal ? 2 : 0);
          for (int64_t i = 0; i < n; ++i) {
            I v = I(pooled());
            // The value that leaves the form, at row 700 of its batch and
            // every 500 rows after; beside it the value of group
            // leaving_group + 1 that a 32-bit packing would confuse it with.
            const bool left = c.leave_batch >= 0 && (batch > c.leave_batch || (batch == c.leave_batch && i >= 700));
            if (left && i % 500 == 200) {
              v = c.leaving;
              groups[size_t(i)] = c.leaving_group;
            }
            if (i % 500 == 201) {
              v = I(uint64_t(c.leaving) & UINT32_MAX);
              groups[size_t(i)] = (c.leaving_group + 1) % c.groups;
            }
            b.append(v);
          }
          input = b.finish_unchecked();
        }
        std::vector<uint32_t> rows(n);
        for (int64_t i = 0; i < n; ++i) rows[size_t(i)] = uint32_t(i);
        std::vector<uint32_t> want, got;
        for (int64_t i = 0; i < n; ++i) {
          if (reference.emplace(groups[size_t(i)], key(*input, c.type, i)).second) want.push_back(uint32_t(i));
        }
        std::vector<uint64_t> hashes;
        uint32_t failed = UINT32_MAX;
        ASSERT_TRUE(values.apply_rows(*input, groups.data(), rows.data(), rows.size(), hashes,
                                      [](uint64_t) -> Status { return Ok(); }, got, failed));
        ASSERT_EQ(got, want) << c.name << " batch " << batch;
      }
      EXPECT_EQ(values.size(), reference.size()) << c.name;
      EXPECT_EQ(values.has_window(), c.windowed) << c.name;
    }
  }
}

// apply_rows against find/insert row by row: the same new rows over every
// argument type and through window builds within a batch, and a refused
// charge stops at that very row with the rows before it kept.
TEST(DistinctValues, AppliedRowsMatchRowByRow) {
  std::mt19937_64 rng(31);
  struct Case {
    Type type;
    uint64_t refuse_at;  // refuse the n-th charge (0: never)
  };
  const std::vector<Case> cases = {
      {Type::integer(), 0},   {Type::decimal(2), 0}, {Type::real(), 0}, {Type::boolean(), 0},
      {Type::date(), 0},      {Type::text(), 0},     {Type::binary(), 0},
      {Type::integer(), 700}, {Type::text(), 300},   {Type::date(), 2000},
  };
  for (const Case& c : cases) {
    DistinctValues by_row(c.type), by_batch(c.type);
    uint64_t charges = 0;
    bool refused = false;
    for (int batch = 0; batch < 6 && !refused; ++batch) {
      const int64_t n = 2500;
      // Dense rising INTEGER runs in later batches build and widen windows.
      arrow::ArrayRef input = column(c.type, n, rng);
      if (c.type.tag == types::Tag::Int && batch >= 2) {
        arrow::Decimal128Builder b(38, 0);
        for (int64_t i = 0; i < n; ++i) b.append(types::int128(batch * 1500 + int64_t(rng() % 3000)));
        input = b.finish_unchecked();
      }
      std::vector<uint64_t> groups(n);
      for (auto& g : groups) g = rng() % 4;
      std::vector<uint32_t> rows;
      for (int64_t i = 0; i < n; ++i) {
        if (input->is_valid(i)) rows.push_back(uint32_t(i));
      }
      std::vector<uint32_t> want;
      uint32_t want_failed = UINT32_MAX;
      uint64_t want_bytes = 0;
      for (uint32_t i : rows) {
        const auto probe = by_row.find(groups[i], *input, i);
        if (probe.found) continue;
        if (c.refuse_at && charges + want.size() + 1 == c.refuse_at) {
          want_failed = i;
          break;
        }
        by_row.insert(probe);
        want.push_back(i);
        want_bytes += 128 + DistinctValues::bytes_of(*input, i, c.type);
      }
      std::vector<uint32_t> got;
      std::vector<uint64_t> hashes;
      uint64_t got_bytes = 0;
      uint32_t failed = UINT32_MAX;
      const Status applied = by_batch.apply_rows(
          *input, groups.data(), rows.data(), rows.size(), hashes,
          [&](uint64_t bytes) -> Status {
            if (c.refuse_at && ++charges == c.refuse_at) return Err("refused");
            got_bytes += bytes;
            return Ok();
          },
          got, failed);
      if (!c.refuse_at) charges += got.size();
      EXPECT_EQ(got, want) << c.type.debug() << " batch " << batch;
      EXPECT_EQ(got_bytes, want_bytes) << c.type.debug() << " batch " << batch;
      EXPECT_EQ(failed, want_failed) << c.type.debug() << " batch " << batch;
      EXPECT_EQ(!applied, want_failed != UINT32_MAX) << c.type.debug() << " batch " << batch;
      refused = !applied;
    }
    EXPECT_EQ(by_batch.size(), by_row.size()) << c.type.debug();
    EXPECT_EQ(refused, c.refuse_at != 0) << c.type.debug();
  }
}

// DISTINCT aggregates split among 1, 2, 4 and 8 workers against a reference
// computed here: per group the distinct values in order of first appearance,
// COUNT their number, SUM/AVG their exact sum, an INTEGER sum failing with
// "decimal precision 38 overflow" at the first new value that takes its
// running total past 38 digits (in row order, whichever worker holds it).
struct Batch {
  std::vector<std::optional<expr::Value>> inputs;
  std::vector<uint64_t> ids;
  uint64_t rows = 0;
  uint64_t groups = 0;  // groups existing after this batch
};

struct Reference {
  std::vector<std::map<uint64_t, std::set<Key>>> seen;  // per aggregate, per group
  std::vector<std::map<uint64_t, types::I256>> sums;
  std::optional<std::string> error;
};

bind::Plan distinct_plan(const std::vector<std::pair<bind::Aggregate, Type>>& aggs) {
  bind::Plan plan;
  plan.grouped = true;
  plan.group_by.push_back(expr::Expr::column(99, Type::integer()));
  for (size_t a = 0; a < aggs.size(); ++a) {
    bind::Agg agg;
    agg.kind = aggs[a].first;
    agg.argument = expr::Expr::column(a, aggs[a].second);
    agg.type = aggs[a].second;
    agg.distinct = true;
    plan.aggregates.push_back(std::move(agg));
  }
  return plan;
}

// The reference fed one batch, row order within each aggregate, aggregate
// order within the batch (the serial road's order).
void feed(Reference& ref, const bind::Plan& plan, const Batch& b) {
  if (ref.error) return;
  for (size_t a = 0; a < plan.aggregates.size(); ++a) {
    const bind::Agg& agg = plan.aggregates[a];
    const arrow::ArrayData& input = *b.inputs[a]->array;
    for (uint64_t i = 0; i < b.rows; ++i) {
      if (input.is_null(int64_t(i))) continue;
      const uint64_t g = b.ids[i];
      if (!ref.seen[a][g].insert(key(input, agg.argument->type, int64_t(i))).second) continue;
      if (agg.kind == bind::Aggregate::Count) continue;
      types::I256& sum = ref.sums[a][g];
      sum = *types::checked_add(sum, types::I256(input.decimal_value(int64_t(i))));
      if (agg.argument->type.tag == types::Tag::Int && !aggregate_sum::finish(sum)) {
        ref.error = "decimal precision 38 overflow";
        return;
      }
    }
  }
}

TEST(DistinctWorkers, SplitAmongWorkersMatchesTheReference) {
  const types::int128 big = types::kPrecisionLimit / 10 * 9;  // 9 x 10^37
  struct Case {
    const char* name;
    std::vector<std::pair<bind::Aggregate, Type>> aggs;
    // Value of row i of batch b for aggregate a (nullopt: NULL).
    std::function<std::optional<types::int128>(uint64_t b, uint64_t i, size_t a, uint64_t r)> value;
    uint64_t groups;
    bool fails;
    // Batches fed; past about 65,536 rows the helpers' batches are handed
    // on in several jobs, queued behind one another.
    uint64_t batches = 6;
  };
  const Type integer = Type::integer(), dec = Type::decimal(2);
  const std::vector<Case> cases = {
      {"count and sums, repeats and NULLs",
       {{bind::Aggregate::Count, integer}, {bind::Aggregate::Sum, integer}, {bind::Aggregate::Avg, dec},
        {bind::Aggregate::Sum, dec}},
       [](uint64_t, uint64_t, size_t, uint64_t r) -> std::optional<types::int128> {
         if (r % 17 == 0) return std::nullopt;
         return types::int128(r % 5000) - 1000;
       },
       7, false},
      {"dense rising integers, one group",
       {{bind::Aggregate::Sum, integer}, {bind::Aggregate::Count, integer}},
       [](uint64_t b, uint64_t i, size_t, uint64_t r) -> std::optional<types::int128> {
         return types::int128(b * 3000 + i / 2 + r % 3);
       },
       1, false},
      // Alternating signs near the limit: the running sum stays in range in
      // row order and would leave it if two of one sign came together.
      {"integer sums near 38 digits, in range in row order",
       {{bind::Aggregate::Sum, integer}, {bind::Aggregate::Avg, integer}},
       [big](uint64_t b, uint64_t i, size_t, uint64_t) -> std::optional<types::int128> {
         const uint64_t n = b * 5000 + i;
         return (n % 2 ? -big : big) + types::int128(n % 2000);
       },
       1, false},
      {"integer sum passing 38 digits",
       {{bind::Aggregate::Count, integer}, {bind::Aggregate::Sum, integer}},
       [big](uint64_t b, uint64_t i, size_t a, uint64_t r) -> std::optional<types::int128> {
         if (a == 0) return types::int128(r % 100);
         // Small values, then from the fourth batch on values of big / 9
         // that push group 2 past the limit.
         return b >= 3 && i % 50 == 0 ? big / 9 + types::int128(i) : types::int128(r % 300);
       },
       3, true},
      {"many jobs, sorted values in runs and NULLs",
       {{bind::Aggregate::Count, integer}, {bind::Aggregate::Sum, dec}, {bind::Aggregate::Sum, integer}},
       [](uint64_t b, uint64_t i, size_t a, uint64_t r) -> std::optional<types::int128> {
         if (a == 1 && r % 7 == 0) return std::nullopt;
         // Rising in runs (a sorted column: long runs of one participant),
         // repeating from batch to batch, and one wide value now and then.
         if (r % 1000 == 0) return types::int128(r % 4096 + 1) << 70;
         return types::int128((b % 20) * 2500 + i / 2);
       },
       5, false, 40},
      // DECIMAL sums are kept in 128 bits until an addition would overflow
      // them; these run far past 128 bits (exact in the 256-bit state).
      {"decimal sums past 128 bits",
       {{bind::Aggregate::Sum, dec}, {bind::Aggregate::Avg, dec}, {bind::Aggregate::Count, dec}},
       [big](uint64_t b, uint64_t i, size_t, uint64_t) -> std::optional<types::int128> {
         const uint64_t n = b * 5000 + i;
         if (n % 11 == 0) return std::nullopt;
         return (n % 3 == 0 ? -big : big) + types::int128(n % 4000);
       },
       2, false},
      {"integer sum passing 38 digits in a late job",
       {{bind::Aggregate::Sum, integer}, {bind::Aggregate::Count, dec}},
       [big](uint64_t b, uint64_t i, size_t a, uint64_t r) -> std::optional<types::int128> {
         if (a == 1 || b < 31) return types::int128(r % 50000);
         return i % 3 == 0 ? big / 4 + types::int128(i) : types::int128(r % 300);
       },
       2, true, 36},
  };
  for (const Case& c : cases) {
    const bind::Plan plan = distinct_plan(c.aggs);
    std::vector<size_t> sharing;
    for (size_t a = 0; a < plan.aggregates.size(); ++a) sharing.push_back(a);
    // The batches, and the reference.
    memory::Budget data(uint64_t{1} << 34);
    std::mt19937_64 rng(5);
    std::vector<Batch> batches;
    Reference ref;
    ref.seen.resize(c.aggs.size());
    ref.sums.resize(c.aggs.size());
    for (uint64_t b = 0; b < c.batches; ++b) {
      Batch batch;
      // One batch much smaller than the rest; sizes not all multiples of 4.
      batch.rows = b == 4 ? 301 : 5000 - b % 3;
      for (size_t a = 0; a < c.aggs.size(); ++a) {
        arrow::Decimal128Builder builder(38, c.aggs[a].second.tag == types::Tag::Decimal ? 2 : 0);
        for (uint64_t i = 0; i < batch.rows; ++i) {
          const auto v = c.value(b, i, a, rng());
          if (v) builder.append(*v); else builder.append_null();
        }
        batch.inputs.emplace_back(*expr::Value::adopt(builder.finish_unchecked(), data));
      }
      for (uint64_t i = 0; i < batch.rows; ++i) batch.ids.push_back(rng() % c.groups);
      batch.groups = c.groups;
      feed(ref, plan, batch);
      batches.push_back(std::move(batch));
    }
    ASSERT_EQ(ref.error.has_value(), c.fails) << c.name;
    // Lane-routed: batches in turn as they come, routed by the helpers'
    // router (as a scan lane routes them), and routed with batch-local
    // group codes in place of per-row ids.
    for (uint64_t workers : {1, 2, 4, 8}) {
      for (bool lanes : {false, true}) {
        const std::string road = std::string(" workers ") + std::to_string(workers) +
                                 (lanes ? " lane-routed" : "");
        memory::Budget budget(uint64_t{1} << 32);
        auto split = distinct_workers::DistinctWorkers::start(plan, sharing, workers, budget);
        ASSERT_TRUE(split) << c.name;
        const auto router = split->router();
        ASSERT_EQ(router != nullptr, workers > 1) << c.name << road;
        if (lanes && !router) continue;
        std::vector<aggregation::States> states;
        for (const bind::Agg& agg : plan.aggregates) states.push_back(aggregation::States::make(agg));
        Status result = Ok();
        for (size_t at = 0; at < batches.size(); ++at) {
          const Batch& b = batches[at];
          for (auto& s : states) {
            while (s.size() < b.groups) s.push();
          }
          if (!lanes || at % 3 == 0) {
            result = split->update(b.inputs, b.ids, false, b.rows, b.groups, states);
          } else {
            distinct_workers::Routed routed;
            auto rows = router->route(b.inputs, b.rows);
            ASSERT_TRUE(rows) << rows.error();
            routed.rows = std::move(*rows);
            std::vector<uint64_t> ids = b.ids;
            if (at % 3 == 2) {
              // Codes 0, 1, ... as groups first appear; ids of the codes.
              std::map<uint64_t, uint32_t> code_of;
              std::vector<uint32_t> codes;
              ids.clear();
              for (uint64_t i = 0; i < b.rows; ++i) {
                auto [it, fresh] = code_of.emplace(b.ids[i], uint32_t(code_of.size()));
                if (fresh) ids.push_back(b.ids[i]);
                codes.push_back(it->second);
              }
              routed.codes = arrow::make_array(arrow::uint32(), int64_t(b.rows),
                                               {nullptr, arrow::Buffer::copy_of(codes.data(), codes.size() * 4)});
            }
            result = split->update(b.inputs, ids, false, b.rows, b.groups, states, &routed);
          }
          if (!result) break;
        }
        if (result) result = split->finish(states);
        if (c.fails) {
          ASSERT_FALSE(result) << c.name << road;
          EXPECT_EQ(result.error(), *ref.error) << c.name << road;
          continue;
        }
        ASSERT_TRUE(result) << c.name << road << ": " << result.error();
        for (size_t a = 0; a < c.aggs.size(); ++a) {
          for (uint64_t g = 0; g < c.groups; ++g) {
            EXPECT_EQ(states[a].counts[g], ref.seen[a][g].size())
                << c.name << road << " aggregate " << a << " group " << g;
            if (c.aggs[a].first != bind::Aggregate::Count) {
              EXPECT_TRUE(states[a].sum(g) == ref.sums[a][g])
                  << c.name << road << " aggregate " << a << " group " << g;
            }
          }
        }
        split.reset();
        states.clear();
        EXPECT_EQ(budget.used(), 0u) << c.name << road;
      }
    }
  }
}

// New values are charged in blocks, but never beyond what the serial road
// charges (128 bytes per new value, plus a text's length): with a limit of
// exactly the bytes the serial road needs every worker count succeeds, and
// with one byte less every worker count fails with the budget's message for
// a single value's charge. (Each batch is drained before the next, so that
// one batch at a time holds its scratch: 13 bytes a row, and with helpers
// its copy of the group ids and its input and its routing.)
TEST(DistinctWorkers, BlockChargesFailExactlyWhereValueChargesFail) {
  for (const Type type : {Type::integer(), Type::text()}) {
    const bind::Plan plan = distinct_plan({{bind::Aggregate::Count, type}});
    const std::vector<size_t> sharing = {0};
    memory::Budget data(uint64_t{1} << 34);
    std::mt19937_64 rng(9);
    constexpr uint64_t kRowsPerBatch = 4000;
    std::vector<Batch> batches;
    std::set<std::pair<uint64_t, Key>> seen;
    uint64_t values_bytes = 0;
    std::vector<uint64_t> values_through;  // per batch: the values' bytes up to its end
    for (int b = 0; b < 5; ++b) {
      Batch batch;
      batch.rows = kRowsPerBatch;
      batch.inputs.emplace_back(*expr::Value::adopt(column(type, int64_t(kRowsPerBatch), rng), data));
      const arrow::ArrayData& input = *batch.inputs[0]->array;
      for (uint64_t i = 0; i < batch.rows; ++i) {
        batch.ids.push_back(rng() % 3);
        if (input.is_null(int64_t(i))) continue;
        if (seen.emplace(batch.ids[i], key(input, type, int64_t(i))).second) {
          values_bytes += 128 + DistinctValues::bytes_of(input, int64_t(i), type);
        }
      }
      batch.groups = 3;
      batches.push_back(std::move(batch));
      values_through.push_back(values_bytes);
    }
    for (uint64_t workers : {1, 2, 4, 8}) {
      for (uint64_t less : {0, 1}) {
        // The helpers' bookkeeping, then at the worst batch its scratch and
        // the values held by its end.
        const uint64_t helpers =
            distinct_workers::DistinctWorkers::helpers_for(workers, type.tag == types::Tag::Text);
        uint64_t peak = 0;
        for (size_t b = 0; b < batches.size(); ++b) {
          uint64_t scratch = 13 * kRowsPerBatch;
          if (helpers > 0) {
            // The batch's copies of group ids and input, and its routing:
            // a row number and an owner byte per row.
            scratch += 8 * kRowsPerBatch + arrow::memory_size(*batches[b].inputs[0]->array) +
                       5 * kRowsPerBatch;
          }
          peak = std::max(peak, scratch + values_through[b]);
        }
        const uint64_t limit = helpers * distinct_workers::kHelperBytes + peak - less;
        memory::Budget budget(limit);
        auto split = distinct_workers::DistinctWorkers::start(plan, sharing, workers, budget);
        ASSERT_TRUE(split);
        std::vector<aggregation::States> states;
        states.push_back(aggregation::States::make(plan.aggregates[0]));
        for (int g = 0; g < 3; ++g) states[0].push();
        Status result = Ok();
        for (const Batch& b : batches) {
          result = split->update(b.inputs, b.ids, false, b.rows, b.groups, states);
          if (result) result = split->drain(states);
          if (!result) break;
        }
        if (result) result = split->finish(states);
        if (less == 0) {
          ASSERT_TRUE(result) << type.debug() << " workers " << workers << ": " << result.error();
          EXPECT_EQ(states[0].counts[0] + states[0].counts[1] + states[0].counts[2], seen.size());
          EXPECT_EQ(states[0].distinct_bytes.bytes(), values_bytes);
        } else {
          ASSERT_FALSE(result) << type.debug() << " workers " << workers;
          EXPECT_TRUE(result.error().starts_with("resource-limit: accounted memory ")) << result.error();
          if (type.tag == types::Tag::Int) {
            EXPECT_NE(result.error().find("; requested 128, live "), std::string::npos) << result.error();
          }
        }
      }
    }
  }
}

// A TEXT column as the Parquet reader delivers a dictionary-coded chunk:
// row i holds the text of entry picks[i] (NULL where -1) and carries the
// entry numbers, the first `skip` rows sliced off.
arrow::ArrayRef coded_texts(const std::vector<std::string>& entries, const std::vector<int>& picks,
                            int64_t skip) {
  arrow::BinaryBuilder rows(arrow::utf8()), dictionary(arrow::utf8());
  auto numbers = arrow::Buffer::allocate(picks.size() * 2);
  auto* number = reinterpret_cast<uint16_t*>(numbers->mutable_data());
  for (size_t i = 0; i < picks.size(); ++i) {
    number[i] = uint16_t(std::max(picks[i], 0));
    if (picks[i] < 0) rows.append_null(); else rows.append(entries[size_t(picks[i])]);
  }
  for (const std::string& e : entries) dictionary.append(e);
  auto array = std::make_shared<arrow::ArrayData>(**rows.finish());
  auto codes = std::make_shared<arrow::DictionaryCodes>();
  codes->entries = *dictionary.finish();
  codes->codes = numbers;
  array->codes = codes;
  return arrow::slice(array, skip, int64_t(picks.size()) - skip);
}

// Texts carrying dictionary entry numbers (hashed once per entry) against
// the same texts probed row by row: every batch a new dictionary, whose
// entry numbers name other texts than the last one's (a hash kept from it
// would put equal texts apart), entries of equal bytes, NULLs, sliced
// columns, and a dictionary too long to keep hashes for.
TEST(DistinctValues, TextsByDictionaryEntryMatchRowByRow) {
  std::mt19937_64 rng(41);
  DistinctValues by_row(Type::text()), by_entry(Type::text());
  for (int batch = 0; batch < 8; ++batch) {
    const size_t count = batch == 5 ? 20000 : 60;
    std::vector<std::string> entries(count);
    for (size_t e = 0; e < count; ++e) {
      // Entries e and e + 30 hold equal bytes; the texts move from batch
      // to batch under the same entry numbers.
      const size_t v = (e % 30 + size_t(batch) * 7) % 45;
      entries[e] = "comment " + std::to_string(v) + std::string(v % 19, 'x');
    }
    std::vector<int> picks(3000);
    for (int& p : picks) p = rng() % 13 == 0 ? -1 : int(rng() % count);
    const arrow::ArrayRef input = coded_texts(entries, picks, batch % 2 ? 3 : 0);
    std::vector<uint64_t> groups(size_t(input->length));
    for (auto& g : groups) g = rng() % 3;
    std::vector<uint32_t> rows;
    for (int64_t i = 0; i < input->length; ++i) {
      if (input->is_valid(i)) rows.push_back(uint32_t(i));
    }
    std::vector<uint32_t> want;
    for (uint32_t i : rows) {
      const auto probe = by_row.find(groups[i], *input, i);
      if (probe.found) continue;
      by_row.insert(probe);
      want.push_back(i);
    }
    std::vector<uint32_t> got;
    std::vector<uint64_t> hashes;
    uint32_t failed = UINT32_MAX;
    ASSERT_TRUE(by_entry.apply_rows(*input, groups.data(), rows.data(), rows.size(), hashes,
                                    [](uint64_t) -> Status { return Ok(); }, got, failed));
    EXPECT_EQ(got, want) << "batch " << batch;
  }
  EXPECT_EQ(by_entry.size(), by_row.size());
  EXPECT_GT(by_row.size(), 100u);
}

}  // namespace
}  // namespace quorlix::execute::distinct_values
