// Split work: helper grants, task results in task order, faults raised on
// the caller, thread names; and the split key widening of a join's build
// against the serial normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "arrow/compute/take.h"

#include "platform/thread_name.h"
#include "rel/probe.h"
#include "rel/split_work.h"
#include "support/bound.h"

namespace quorlix::rel::split_work {
namespace {

TEST(SplitWork, GrantsRunAndGiveBackHelpers) {
  memory::Budget budget(1 << 20);
  struct Case {
    uint64_t workers, tasks, helpers;
  };
  for (const Case& c : std::vector<Case>{{1, 8, 0}, {2, 8, 1}, {8, 8, 7}, {8, 3, 2}, {8, 1, 0}, {100, 200, 63}}) {
    {
      const Helpers h = Helpers::ask(budget, c.workers, c.tasks);
      EXPECT_EQ(h.count(), c.helpers) << c.workers << " " << c.tasks;
      EXPECT_EQ(budget.active_workers(), c.helpers);
      std::vector<std::atomic<int>> ran(c.tasks);
      std::mutex names_mutex;
      std::set<std::string> names;
      ASSERT_TRUE(h.run(size_t(c.tasks), [&](size_t t) -> Status {
        ran[t]++;
        std::lock_guard lock(names_mutex);
        names.insert(platform::current_thread_name());
        return Ok();
      }));
      for (auto& r : ran) EXPECT_EQ(r.load(), 1);
      for (const auto& n : names) EXPECT_TRUE(n.empty() || n.rfind("quorlix-split-", 0) == 0) << n;
    }
    EXPECT_EQ(budget.active_workers(), 0u);
  }
  // A cap already reached grants nothing; the run is then serial, in order.
  auto taken = budget.workers(7, 7);
  const Helpers none = Helpers::ask(budget, 8, 8);
  EXPECT_EQ(none.count(), 0u);
  std::vector<size_t> order;
  ASSERT_TRUE(none.run(4, [&](size_t t) -> Status {
    order.push_back(t);
    return Ok();
  }));
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(SplitWork, FirstFailureInTaskOrderAndFaultsReachTheCaller) {
  memory::Budget budget(1 << 20);
  const Helpers h = Helpers::ask(budget, 4, 64);
  ASSERT_EQ(h.count(), 3u);
  for (int round = 0; round < 20; ++round) {
    auto failed = h.run(64, [&](size_t t) -> Status {
      if (t == 9 || t == 40) return Err("task " + std::to_string(t));
      return Ok();
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task 9");
  }
  std::atomic<int> ran{0};
  EXPECT_THROW((void)h.run(16, [&](size_t t) -> Status {
    ran++;
    if (t == 3) throw std::logic_error("internal: fault");
    return Ok();
  }), std::logic_error);
  EXPECT_EQ(ran.load(), 16);
}

// The helper threads are kept between runs: many runs of varying sizes on
// one Helpers each run every task once and give their first failure in task
// order; a run started from inside a task runs serially on that task's
// thread (no deadlock); a moved or replaced Helpers joins its threads
// before its slots go back.
TEST(SplitWork, KeptHelpersRunEveryTaskOfEveryRun) {
  memory::Budget budget(1 << 20);
  {
    const Helpers h = Helpers::ask(budget, 8, 8);
    ASSERT_EQ(h.count(), 7u);
    for (size_t round = 0; round < 300; ++round) {
      const size_t tasks = round % 17;
      std::vector<std::atomic<int>> ran(tasks);
      const Status s = h.run(tasks, [&](size_t t) -> Status {
        ran[t]++;
        if (round % 5 == 0 && t >= 3 && t % 3 == 0) return Err("task " + std::to_string(t));
        return Ok();
      });
      for (auto& r : ran) ASSERT_EQ(r.load(), 1) << round;
      if (round % 5 == 0 && tasks > 3) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "task 3");
      } else {
        EXPECT_TRUE(s) << round;
      }
    }
    // Nested: the inner runs go in task order on the outer task's thread.
    std::vector<std::vector<size_t>> inner(6);
    ASSERT_TRUE(h.run(6, [&](size_t t) -> Status {
      return h.run(4, [&](size_t u) -> Status {
        inner[t].push_back(u);
        return Ok();
      });
    }));
    for (const auto& order : inner) EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
    // Two threads running on one Helpers: both complete every task.
    std::atomic<int> total{0};
    std::thread other([&] {
      for (int i = 0; i < 50; ++i) (void)h.run(9, [&](size_t) -> Status { total++; return Ok(); });
    });
    for (int i = 0; i < 50; ++i) (void)h.run(9, [&](size_t) -> Status { total++; return Ok(); });
    other.join();
    EXPECT_EQ(total.load(), 900);
    EXPECT_EQ(budget.active_workers(), 7u);
  }
  EXPECT_EQ(budget.active_workers(), 0u);
  Helpers moved = Helpers::ask(budget, 4, 8);
  ASSERT_TRUE(moved.run(8, [](size_t) -> Status { return Ok(); }));
  Helpers target = std::move(moved);
  EXPECT_EQ(budget.active_workers(), 3u);
  ASSERT_TRUE(target.run(8, [](size_t) -> Status { return Ok(); }));
  // The new grant is taken while the old one is held, under the same cap.
  target = Helpers::ask(budget, 8, 3);
  EXPECT_EQ(budget.active_workers(), 2u);
  target = Helpers();
  EXPECT_EQ(budget.active_workers(), 0u);
}

// Byte-for-byte equality of two arrays: type, length, offset, NULL count,
// and the same buffers present with the same sizes and bytes (so the same
// memory size; values under NULL slots included).
void expect_same_array(const arrow::ArrayData& a, const arrow::ArrayData& b, const std::string& what) {
  EXPECT_TRUE(*a.type == *b.type) << what;
  EXPECT_EQ(a.length, b.length) << what;
  EXPECT_EQ(a.offset, b.offset) << what;
  EXPECT_EQ(a.null_count, b.null_count) << what;
  EXPECT_EQ(arrow::memory_size(a), arrow::memory_size(b)) << what;
  ASSERT_EQ(a.buffers.size(), b.buffers.size()) << what;
  for (size_t i = 0; i < a.buffers.size(); ++i) {
    ASSERT_EQ(a.buffers[i] == nullptr, b.buffers[i] == nullptr) << what << " buffer " << i;
    if (!a.buffers[i]) continue;
    ASSERT_EQ(a.buffers[i]->size(), b.buffers[i]->size()) << what << " buffer " << i;
    EXPECT_EQ(std::memcmp(a.buffers[i]->data(), b.buffers[i]->data(), a.buffers[i]->size()), 0)
        << what << " buffer " << i;
  }
}

// A batch of one column per type, with and without NULLs, some columns
// sliced (a non-zero offset), `rows` rows.
arrow::BatchRef mixed_batch(int64_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<arrow::FieldRef> fields;
  std::vector<arrow::ArrayRef> columns;
  const auto add = [&](const std::string& name, arrow::ArrayRef column, int64_t offset) {
    fields.push_back(arrow::field(name, column->type, true));
    columns.push_back(arrow::slice(column, offset, rows));
  };
  for (bool nulls : {false, true}) {
    const std::string tag = nulls ? "_n" : "";
    for (int64_t offset : {int64_t(0), int64_t(3)}) {
      const std::string at = tag + "_" + std::to_string(offset);
      const auto null_here = [&] { return nulls && rng() % 7 == 0; };
      arrow::PrimitiveBuilder<int64_t> i64(arrow::int64());
      arrow::PrimitiveBuilder<int32_t> i32(arrow::int32()), d32(arrow::date32());
      arrow::PrimitiveBuilder<double> f64(arrow::float64());
      arrow::Decimal128Builder dec(38, 2);
      arrow::BooleanBuilder b;
      arrow::BinaryBuilder text(arrow::utf8());
      for (int64_t r = 0; r < rows + offset; ++r) {
        const uint64_t v = rng();
        null_here() ? i64.append_null() : i64.append(int64_t(v));
        null_here() ? i32.append_null() : i32.append(int32_t(v >> 7));
        null_here() ? d32.append_null() : d32.append(int32_t(v % 20000));
        null_here() ? f64.append_null() : f64.append(double(v % 1000) / 8);
        null_here() ? dec.append_null() : dec.append(arrow::int128_t(int64_t(v)) * 1000);
        null_here() ? b.append_null() : b.append(v % 3 == 0);
        if (null_here()) text.append_null();
        else text.append(std::string(size_t(v % 13), char('a' + v % 26)));
      }
      add("i64" + at, i64.finish(), offset);
      add("i32" + at, i32.finish(), offset);
      add("d32" + at, d32.finish(), offset);
      add("f64" + at, f64.finish(), offset);
      add("dec" + at, dec.finish_unchecked(), offset);
      add("b" + at, b.finish(), offset);
      auto t = text.finish();
      add("t" + at, *t, offset);
    }
  }
  return *arrow::RecordBatch::make(arrow::schema(fields), std::move(columns), rows);
}

// Taking every column at a permutation on helpers gives the arrays of the
// plain take; moving row r of every column to dest[r] gives the arrays of
// the plain take at the inverse permutation. Every type, with and without
// NULLs, sliced columns, row counts around the task size, 0 to 7 helpers.
TEST(SplitWork, SplitTakeAndPermutationGiveThePlainTakesArrays) {
  memory::Budget budget(1 << 20);
  for (int64_t rows : {int64_t(1), int64_t(1000), kTakeTaskRows, 2 * kTakeTaskRows + 5}) {
    const arrow::BatchRef batch = mixed_batch(rows, uint64_t(rows));
    std::vector<uint32_t> dest(static_cast<size_t>(rows));
    std::iota(dest.begin(), dest.end(), 0u);
    std::shuffle(dest.begin(), dest.end(), std::mt19937_64(uint64_t(rows) + 1));
    std::vector<uint32_t> order(dest.size());
    for (size_t r = 0; r < dest.size(); ++r) order[dest[r]] = uint32_t(r);
    for (uint64_t workers : {1, 8}) {
      const Helpers h = Helpers::ask(budget, workers, 8);
      const std::string what = std::to_string(rows) + " rows, workers " + std::to_string(workers);
      auto taken = take_columns(*batch, order.data(), rows, h);
      ASSERT_TRUE(taken) << taken.error();
      std::vector<uint32_t> scratch(dest.size(), 0);
      auto permuted = permute_columns(*batch, dest.data(), scratch.data(), h);
      ASSERT_TRUE(permuted) << permuted.error();
      for (size_t c = 0; c < batch->num_columns(); ++c) {
        auto plain = arrow::compute::take_u32(*batch->columns[c], order.data(), rows);
        ASSERT_TRUE(plain);
        const std::string column = what + " " + batch->schema->field(c)->name;
        expect_same_array(*(*taken)[c], **plain, column + " take");
        expect_same_array(*(*permuted)[c], **plain, column + " permute");
      }
    }
    // Only columns that scatter: no scratch for the inverse is needed.
    std::vector<arrow::ArrayRef> fixed;
    std::vector<arrow::FieldRef> fields;
    for (size_t c = 0; c < batch->num_columns(); ++c) {
      if (!scatters(*batch->columns[c])) continue;
      fixed.push_back(batch->columns[c]);
      fields.push_back(batch->schema->field(c));
    }
    ASSERT_GE(fixed.size(), 10u);
    auto only_fixed = *arrow::RecordBatch::make(arrow::schema(fields), fixed, rows);
    const Helpers h = Helpers::ask(budget, 8, 8);
    auto permuted = permute_columns(*only_fixed, dest.data(), nullptr, h);
    ASSERT_TRUE(permuted) << permuted.error();
    for (size_t c = 0; c < fixed.size(); ++c) {
      expect_same_array(*(*permuted)[c], **arrow::compute::take_u32(*fixed[c], order.data(), rows), "fixed");
    }
  }
  EXPECT_EQ(budget.active_workers(), 0u);
}

}  // namespace
}  // namespace quorlix::rel::split_work

namespace quorlix::rel::probe {
namespace {

// A long Int64 or Int32 build key widened on helpers gives the serial keys:
// the same rows, validity, encoding and reservation.
TEST(SplitWork, WidenedBuildKeysAreTheSerialOnes) {
  std::mt19937_64 rng(3);
  for (auto type : {arrow::int64(), arrow::int32()}) {
    for (bool nulls : {false, true}) {
      const int64_t rows = 300001;
      arrow::PrimitiveBuilder<int64_t> wide(arrow::int64());
      arrow::PrimitiveBuilder<int32_t> narrow(arrow::int32());
      for (int64_t r = 0; r < rows; ++r) {
        const auto v = int64_t(rng());
        const bool null = nulls && v % 11 == 0;
        if (type->id == arrow::TypeId::Int64) {
          null ? wide.append_null() : wide.append(v);
        } else {
          null ? narrow.append_null() : narrow.append(int32_t(v));
        }
      }
      auto column = type->id == arrow::TypeId::Int64 ? wide.finish() : narrow.finish();
      auto schema = arrow::schema({arrow::field("k", type, true)});
      auto batch = *arrow::RecordBatch::make(schema, {column});
      KeyPairs pairs;
      pairs.emplace_back(bound::col(0, types::Type::integer()), bound::col(0, types::Type::integer()));
      memory::Budget one(uint64_t(1) << 32), other(uint64_t(1) << 32);
      const split_work::Helpers helpers = split_work::Helpers::ask(other, 4, 8);
      ASSERT_EQ(helpers.count(), 3u);
      auto serial = encode_keys(*batch, pairs, true, one, true);
      auto split = encode_keys(*batch, pairs, true, other, true, &helpers);
      ASSERT_TRUE(serial && split);
      ASSERT_EQ(split->encoding(), serial->encoding());
      EXPECT_EQ(split->reserved_bytes(), serial->reserved_bytes());
      EXPECT_EQ(other.used(), one.used());
      EXPECT_EQ(other.peak(), one.peak());
      EXPECT_EQ(arrow::memory_size(*split->numeric_column()), arrow::memory_size(*serial->numeric_column()));
      for (int64_t r = 0; r < rows; ++r) {
        ASSERT_EQ(split->valid(uint64_t(r)), serial->valid(uint64_t(r)));
        if (serial->valid(uint64_t(r))) { ASSERT_EQ(split->row(uint64_t(r)), serial->row(uint64_t(r))); }
      }
    }
  }
}

// The bounds a single Int64 or Int32 build key gets while it is widened
// (with or without helpers) are those of its non-NULL values computed here:
// smallest, largest, whether they ascend, first and last; an all-NULL key
// has none; keys that are not a bare column, or more than one key, get no
// bounds at all. The keys themselves are the plain road's.
TEST(SplitWork, BoundsTakenWhileWideningAreTheKeysOwn) {
  struct Case {
    std::string name;
    bool wide;
    int null_every;  // 0: no NULLs
    bool sorted;
    bool all_null;
  };
  const std::vector<Case> cases = {
      {"int64 random", true, 0, false, false},      {"int64 random NULLs", true, 9, false, false},
      {"int64 ascending", true, 0, true, false},    {"int64 ascending NULLs", true, 5, true, false},
      {"int32 random NULLs", false, 7, false, false}, {"int32 ascending", false, 0, true, false},
      {"all NULL", true, 1, false, true},
  };
  std::mt19937_64 rng(17);
  const int64_t rows = 300001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> drawn(static_cast<size_t>(rows));
    for (auto& v : drawn) v = c.wide ? int64_t(rng()) : int64_t(int32_t(rng()));
    if (c.sorted) std::sort(drawn.begin(), drawn.end());
    arrow::PrimitiveBuilder<int64_t> wide(arrow::int64());
    arrow::PrimitiveBuilder<int32_t> narrow(arrow::int32());
    join_index::KeyBounds want;
    bool any = false, ascending = true;
    types::int128 lo = 0, hi = 0, first = 0, last = 0;
    for (int64_t r = 0; r < rows; ++r) {
      const bool null = c.all_null || (c.null_every > 0 && r % c.null_every == 0);
      if (c.wide) {
        null ? wide.append_null() : wide.append(drawn[size_t(r)]);
      } else {
        null ? narrow.append_null() : narrow.append(int32_t(drawn[size_t(r)]));
      }
      if (null) continue;
      const types::int128 v = drawn[size_t(r)];
      if (!any) {
        lo = hi = first = v;
      } else {
        ascending = ascending && v >= last;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      last = v;
      any = true;
    }
    auto column = c.wide ? wide.finish() : narrow.finish();
    auto batch = *arrow::RecordBatch::make(arrow::schema({arrow::field("k", column->type, true)}), {column});
    KeyPairs pairs;
    pairs.emplace_back(bound::col(0, types::Type::integer()), bound::col(0, types::Type::integer()));
    memory::Budget budget(uint64_t(1) << 32);
    const auto plain = encode_keys(*batch, pairs, true, budget, true);
    ASSERT_TRUE(plain);
    for (uint64_t workers : {1, 8}) {
      const split_work::Helpers helpers = split_work::Helpers::ask(budget, workers, 8);
      std::optional<join_index::KeyBounds> bounds;
      const auto keys = encode_keys(*batch, pairs, true, budget, true, &helpers, &bounds);
      ASSERT_TRUE(keys);
      ASSERT_TRUE(bounds.has_value());
      EXPECT_EQ(bounds->any, any);
      if (any) {
        EXPECT_TRUE(bounds->lo == lo && bounds->hi == hi && bounds->first == first && bounds->last == last);
        EXPECT_EQ(bounds->ascending, ascending);
        EXPECT_EQ(join_index::dense_range_of(*bounds, uint64_t(rows)).has_value(),
                  join_index::dense_range(*keys, uint64_t(rows)).has_value());
      }
      for (int64_t r = 0; r < rows; r += 997) {
        ASSERT_EQ(keys->valid(uint64_t(r)), plain->valid(uint64_t(r)));
        if (plain->valid(uint64_t(r))) { ASSERT_EQ(keys->row(uint64_t(r)), plain->row(uint64_t(r))); }
      }
    }
    // Not a bare column, or two keys: no bounds.
    KeyPairs computed, two;
    computed.emplace_back(bound::col(0, types::Type::integer()),
                          bound::bin(expr::Op::Add, bound::col(0, types::Type::integer()), bound::lit(1),
                                     types::Type::integer()));
    two = pairs;
    two.emplace_back(bound::col(0, types::Type::integer()), bound::col(0, types::Type::integer()));
    for (const KeyPairs* other : {&computed, &two}) {
      std::optional<join_index::KeyBounds> bounds = join_index::KeyBounds{};
      ASSERT_TRUE(encode_keys(*batch, *other, true, budget, true, nullptr, &bounds));
      EXPECT_FALSE(bounds.has_value());
    }
  }
}

}  // namespace
}  // namespace quorlix::rel::probe
