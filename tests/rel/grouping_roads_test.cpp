// Grouping roads held against each other over random files with NULL
// keys, duplicates, many groups and few, at 1, 2, 5 and 8 workers:
// - several keys over a scan: partitions routed by a hash of the numeric
//   key, folded on helper threads, against the fold on one thread (one
//   worker), and a HAVING above tested by the partitions on their groups;
// - compact group state (keys and MIN/MAX values of fixed-width types
//   packed, groups charged what they take), TEXT keys and MIN/MAX values
//   packed end to end in one run per list, and two INTEGER/DECIMAL keys
//   packed as pairs of 64-bit values (NULLs and wider values kept as
//   encoded key rows beside them), against the unoptimised road at one
//   worker (every key encoded, every row through the row loop), with and
//   without spill settings.
// - scan lanes beside partition helpers grouping only batches that shrink
//   eightfold, the rest sent as rows (a batch declined once one key column
//   has more values than the shrink allows), over a file ordered by its
//   key, against the one-worker rows and a tally.
// - groupings without keys taking each batch whole as their one group on
//   the lanes and CTE replays, against the one-worker rows and a tally.
// - partitions by key blocks (batches the scan lanes found in one block,
//   folded with their keys moved as they are read; helpers folding any
//   partition's next batch over one partition more than helpers; drained
//   partitions' keys made real while others fold; a few kept groups'
//   positions found by a search) against the one-worker rows.
// - lists of many new groups growing to room taken ahead, sized by the
//   estimated input rows, with estimates about right, too high and too low,
//   and budgets from too small to roomy.
// - the output order of partitioned groupings (laid out through slots by
//   row where the budget gives their room) against the one-worker order.
// - hashed partitions fed every row of a scan folded by every slot but the
//   calling thread's and one scan lane from 8 workers, a partition's pair
//   keys read in place through its row list, and hashed partitions' rows
//   listed (and for a few partitions gathered) by the routing thread,
//   against the one-thread rows; and the roads users get (a batch's new
//   groups' states made once its rows found their groups) at one worker
//   too.
// - hashed batches of few rows (a selective filter below) held and routed
//   together, and each batch's rows listed by hashed partition on the scan
//   lanes, against the one-thread rows.
// - batches keyed by one or two flag columns grouped on the lanes in one
//   pass, and many DECIMAL sums added in 64-bit accumulators there, eight
//   rows at a time (with AVX-512) and one at a time.
// - the compact pair index against 16-byte keys in a half-full table
//   (at every worker count, against the one-thread rows); and the road
//   users get (the output's rows walked through the order chunk by chunk,
//   an unordered fold's order kept as where each partition starts, a
//   partition's COUNT(*) reading the counts of a SUM beside it while no
//   argument was NULL) against the one-thread rows.
// - scan lanes applying a WHERE filtering the INTEGER columns it does not
//   read before widening them, and batches too small to be listed joined
//   on the thread that read them, against the plain road (one worker, no
//   optimisation).
// - a grouping over a Filter over a Scan at one worker grouped by the
//   Scan's transform under the Filter's mask, against the plain road.
// Every shape must give the reference road's rows in its order, fail with
// its message where an argument, a sum or an output fails, and fail as it
// does under a budget too small for either.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "execute.h"
#include "execute/aggregation.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/aggregation/partitioned.h"
#include "execute/batch_groups.h"
#include "execute/key_list.h"
#include "execute/scan_projection.h"
#include "execute/stream.h"
#include "expr/vector_level.h"
#include "memory.h"
#include "support/bound.h"
#include "support/mix.h"
#include "support/parquet_file.h"
#include "support/relational.h"
#include "support/relational.h"

namespace quorlix {
namespace {

namespace fold = execute::aggregation::partition_fold;
namespace aggregation = execute::aggregation;

constexpr int64_t kRows = 40000;

using test_support::mix;

// One row of a fixture file; NULLs as nullopt.
struct Row {
  int64_t id;
  std::optional<int64_t> a, b, n;
  std::optional<std::string> t;
  std::optional<int64_t> d;  // hundredths
};

std::vector<Row> rows_of(uint64_t seed, int64_t a_values) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    const uint64_t h = mix(uint64_t(i) * 7919 + seed);
    Row r;
    r.id = i;
    if (h % 37 != 0) r.a = int64_t((h >> 8) % uint64_t(a_values)) - a_values / 3;
    if (h % 41 != 0) r.b = int64_t((h >> 24) % 3);
    if (h % 29 != 0) r.n = int64_t((h >> 32) % 2000) - 1000;
    if (h % 31 != 0) r.t = "t" + std::to_string((h >> 40) % 50);
    if (h % 23 != 0) r.d = int64_t((h >> 44) % 100000) - 50000;
    rows.push_back(std::move(r));
  }
  return rows;
}

void write_rows(const std::filesystem::path& path, const std::vector<Row>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("a", arrow::int64()),
                               arrow::field("b", arrow::int64()), arrow::field("n", arrow::int64()),
                               arrow::field("t", arrow::utf8()),
                               arrow::field("d", arrow::decimal128(15, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), a(arrow::int64()), b(arrow::int64()),
      n(arrow::int64());
  arrow::BinaryBuilder t(arrow::utf8());
  arrow::Decimal128Builder d(15, 2);
  auto put = [](arrow::PrimitiveBuilder<int64_t>& to, const std::optional<int64_t>& v) {
    if (v) to.append(*v); else to.append_null();
  };
  for (const Row& r : rows) {
    id.append(r.id);
    put(a, r.a);
    put(b, r.b);
    put(n, r.n);
    if (r.t) t.append(*r.t); else t.append_null();
    if (r.d) d.append(*r.d); else d.append_null();
  }
  auto batch = *arrow::RecordBatch::make(
      schema, {id.finish(), a.finish(), b.finish(), n.finish(), *t.finish(), d.finish_unchecked()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 5000));
}

// Keys and MIN/MAX arguments of every fixed-width type beside TEXT: few
// values each (many duplicates), NULLs, REAL -0.0 beside 0.0, NaN and
// infinities.
void write_typed(const std::filesystem::path& path, uint64_t seed) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("i", arrow::int64()),
                               arrow::field("f", arrow::float64()), arrow::field("day", arrow::date32()),
                               arrow::field("flag", arrow::boolean()), arrow::field("t", arrow::utf8()),
                               arrow::field("d", arrow::decimal128(15, 2))});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), i(arrow::int64());
  arrow::PrimitiveBuilder<double> f(arrow::float64());
  arrow::PrimitiveBuilder<int32_t> day(arrow::date32());
  arrow::BooleanBuilder flag;
  arrow::BinaryBuilder t(arrow::utf8());
  arrow::Decimal128Builder d(15, 2);
  const double reals[] = {-0.0, 0.0, 1.5, -2.25, NAN, INFINITY, -INFINITY, 1e300};
  for (int64_t r = 0; r < kRows; ++r) {
    const uint64_t h = mix(uint64_t(r) * 104729 + seed);
    id.append(r);
    if (h % 19 == 0) i.append_null(); else i.append(int64_t((h >> 8) % 300) - 100);
    if (h % 23 == 0) f.append_null(); else f.append(reals[(h >> 20) % 8]);
    if (h % 29 == 0) day.append_null(); else day.append(int32_t(9000 + (h >> 24) % 40));
    if (h % 31 == 0) flag.append_null(); else flag.append(((h >> 30) & 1) != 0);
    if (h % 37 == 0) t.append_null();
    else t.append(((h >> 33) % 5 == 0 ? "a long text value well past a short string " : "t") +
                  std::to_string((h >> 36) % 60));
    if (h % 41 == 0) d.append_null(); else d.append(int64_t((h >> 40) % 5000) - 2500);
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), i.finish(), f.finish(), day.finish(),
                                                  flag.finish(), *t.finish(), d.finish_unchecked()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 5000));
}

// Which roads a run takes.
struct Road {
  // The unoptimised road (Options::optimise false).
  bool plain = false;
};

class GroupingRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorlix-grouping-roads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    many_ = rows_of(3, 12000);
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "many.parquet", many_));
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "few.parquet", rows_of(5, 4)));
    ASSERT_NO_FATAL_FAILURE(write_typed(dir_ / "typed.parquet", 7));
    // The fixtures are small: the partition roads under test start at any
    // estimate, as they did before the estimates kept them from small folds.
    execute::testing::set_estimated_partitions(false);
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1000;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: reader");
      if (path != "many" && path != "few" && path != "typed" && path != "ordered" && path != "wide" &&
          path != "flags") {
        return Err("no such file");
      }
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override {
    execute::testing::set_estimated_partitions(true);
    expr::vector_level::cap(expr::vector_level::Level::Avx512);
    std::filesystem::remove_all(dir_);
  }

  Result<execute::Execution> run(const std::string& sql, uint64_t workers, Road road) {
    options_.workers = workers;
    options_.optimise = !road.plain;
    auto got = test_support::run_relational(sql, options_, local_);
    options_.optimise = true;
    return got;
  }
  Result<execute::Execution> run(const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); }
  // `sql` on the plain road: one worker, no optimisation.
  Result<execute::Execution> plain(const std::string& sql) {
    options_.workers = 1;
    options_.optimise = false;
    auto got = test_support::run_relational(sql, options_, local_);
    options_.optimise = true;
    return got;
  }

  std::filesystem::path dir_;
  std::vector<Row> many_;
  execute::Options options_;
  execute::LocalFiles local_;
};

std::vector<std::string> columns(const execute::Execution& e) { return test_support::column_texts(e); }

TEST_F(GroupingRoads, HashedPartitionsGiveTheOneThreadRowsInItsOrder) {
  struct Case {
    std::string sql;  // FROM @ reads the file
    // Folded by hashed partitions from this many workers (0: never); a
    // grouping fed every row of its scan from 2, a filtered one from 5.
    uint64_t from_workers;
  };
  const Case cases[] = {
      {"SELECT a, b, COUNT(*), SUM(d), AVG(d), COUNT(d), SUM(n) FROM @ GROUP BY a, b", 2},
      // TEXT first, the numeric key second.
      {"SELECT t, a, COUNT(*), SUM(d) FROM @ GROUP BY t, a", 2},
      // A DECIMAL key made by an expression, a filter below.
      {"SELECT a * 0.5, t, AVG(n), COUNT(n) FROM @ WHERE n % 3 <> 0 GROUP BY a * 0.5, t", 5},
      // Sorted and limited above; aggregated again above.
      {"SELECT b, a, SUM(d) FROM @ GROUP BY b, a ORDER BY 3 DESC, 1, 2 LIMIT 50", 2},
      {"SELECT COUNT(*), SUM(c), SUM(s) FROM (SELECT a, t, COUNT(*) AS c, SUM(d) AS s FROM @ GROUP BY a, t) g",
       2},
      // MIN/MAX of numbers and of text.
      {"SELECT a, t, MIN(d), MAX(t), MAX(n), COUNT(*) FROM @ GROUP BY a, t", 2},
      // Not folded by partitions: no numeric key, DISTINCT.
      {"SELECT t, b = 1, COUNT(*) FROM @ GROUP BY t, b = 1", 0},
      {"SELECT a, b, COUNT(DISTINCT t) FROM @ GROUP BY a, b", 0},
  };
  for (const std::string file : {"many", "few"}) {
    for (const Case& c : cases) {
      std::string sql = c.sql;
      sql.replace(sql.find('@'), 1, "read_parquet('" + file + "')");
      auto reference = run(sql, 1);
      ASSERT_TRUE(reference) << sql << ": " << reference.error();
      EXPECT_EQ(reference->metrics.partition_fold_batches, 0u) << sql;
      const auto expected = columns(*reference);
      for (uint64_t workers : {2u, 5u, 8u}) {
        auto got = run(sql, workers);
        ASSERT_TRUE(got) << sql << ": " << got.error();
        EXPECT_EQ(columns(*got), expected) << sql << " workers " << workers;
        if (c.from_workers != 0 && workers >= c.from_workers) {
          EXPECT_GT(got->metrics.partition_fold_batches, 0u) << sql << " workers " << workers;
        } else {
          EXPECT_EQ(got->metrics.partition_fold_batches, 0u) << sql << " workers " << workers;
        }
      }
    }
  }
}

// The counts and sums per (a, b) of the many-group file, in the order the
// groups first appear in the file, computed here.
TEST_F(GroupingRoads, HashedPartitionsMatchATallyInFirstAppearanceOrder) {
  using Key = std::tuple<std::optional<int64_t>, std::optional<int64_t>>;
  std::vector<Key> order;
  std::map<Key, std::pair<int64_t, int64_t>> tally;  // rows, sum of n
  for (const Row& r : many_) {
    auto [it, fresh] = tally.try_emplace(Key{r.a, r.b}, 0, 0);
    if (fresh) order.push_back(it->first);
    it->second.first += 1;
    if (r.n) it->second.second += *r.n;
  }
  auto show = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; };
  std::string as, bs, counts;
  for (const Key& k : order) {
    const std::string sep = as.empty() ? "" : ", ";
    as += sep + show(std::get<0>(k));
    bs += sep + show(std::get<1>(k));
    counts += sep + std::to_string(tally[k].first);
  }
  auto got = run("SELECT a, b, COUNT(*) FROM read_parquet('many') GROUP BY a, b", 8);
  ASSERT_TRUE(got) << got.error();
  EXPECT_GT(got->metrics.partition_fold_batches, 0u);
  EXPECT_EQ(columns(*got),
            (std::vector<std::string>{"[" + as + "]", "[" + bs + "]", "[" + counts + "]"}));
}

TEST_F(GroupingRoads, FailuresAreTheOneThreadRoads) {
  // Rows 20000..20100 push an INTEGER sum past 38 digits; rows near 30000
  // fail their argument's evaluation.
  const std::string wide = "CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 ";
  const std::string late = "ELSE FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END) END";
  const std::string failing[] = {
      "SELECT a, b, SUM(" + wide + late + ") FROM read_parquet('many') GROUP BY a, b",
      "SELECT t, a, COUNT(*), SUM(" + wide + "ELSE n END) FROM read_parquet('few') GROUP BY t, a",
      "SELECT a, b, SUM(CASE WHEN id > 30000 THEN " + late.substr(5) + ") FROM read_parquet('many') GROUP BY a, b",
  };
  ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_of_reference(
      failing, {2u, 5u, 8u}, [&](const std::string& sql) { return run(sql, 1); },
      [&](const std::string& sql, uint64_t workers) { return run(sql, workers); }));
  // A budget too small for the groups, not for the scan (the same scan
  // into a few groups fits): every worker count runs out of it.
  const std::string sql = "SELECT a, t, COUNT(*), SUM(d), AVG(n) FROM read_parquet('many') GROUP BY a, t";
  const std::string few = "SELECT b, a % 2, COUNT(*), SUM(d), AVG(n) FROM read_parquet('many') GROUP BY b, a % 2";
  options_.memory_bytes = uint64_t(12) << 20;
  for (uint64_t workers : {1u, 2u, 5u, 8u}) {
    auto fits = run(few, workers);
    ASSERT_TRUE(fits) << fits.error() << " workers " << workers;
    auto got = run(sql, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
        << got.error() << " workers " << workers;
  }
}

// A HAVING condition right above a grouping folded by partitions: the
// partitions test it on their own groups and put out only the kept ones,
// cut where the output of every group was cut. Against the one-worker rows
// (every group put out and filtered above) at 2, 5 and 8 workers: the same
// rows in the same order (a REAL sum above to within rounding), the same
// failure where the condition fails, the roomy rows or the budget's
// refusal under budgets from too small to roomy; and the kept groups
// against a tally of the file.
TEST_F(GroupingRoads, HavingAboveAPartitionedGroupingKeepsTheFilteredRows) {
  struct Case {
    std::string sql;  // FROM @ reads the file
    // The partitions leave groups out from this many workers (0: never):
    // two keys over every row of the scan are folded by partitions from 2.
    uint64_t cut_from;
  };
  const Case cases[] = {
      // One numeric key (partitions by key blocks), a selective condition.
      {"SELECT a, SUM(d), COUNT(*) FROM @ GROUP BY a HAVING SUM(d) > 1000", 5},
      // Every group kept; none kept.
      {"SELECT a, COUNT(*) FROM @ GROUP BY a HAVING COUNT(*) >= 1", 5},
      {"SELECT a, MAX(n) FROM @ GROUP BY a HAVING COUNT(*) > 100000", 5},
      // The key and NULL results in the condition (the NULL key's group).
      {"SELECT a, SUM(n), MIN(t) FROM @ GROUP BY a HAVING a % 7 = 3 OR a IS NULL OR SUM(n) IS NULL", 5},
      // Two keys (partitions by a hash of the numeric one).
      {"SELECT a, t, SUM(d) FROM @ GROUP BY a, t HAVING SUM(d) < -40000 AND t <> 't3'", 2},
      // A REAL sum above the kept groups adds them batch by batch.
      {"SELECT COUNT(*), SUM(r) FROM (SELECT a, AVG(n) / 3.0e0 AS r FROM @ GROUP BY a HAVING COUNT(*) > 3) g",
       5},
      // The condition fails in the group of a = 1: every group goes out
      // and the filter above meets the failure.
      {"SELECT a, COUNT(*) FROM @ GROUP BY a HAVING FACTORIAL(CASE WHEN a = 1 THEN 25 ELSE 1 END) > 0",
       0},
  };
  for (const std::string file : {"many", "few"}) {
    for (const Case& c : cases) {
      std::string sql = c.sql;
      sql.replace(sql.find('@'), 1, "read_parquet('" + file + "')");
      auto reference = run(sql, 1);
      if (reference) {
        EXPECT_EQ(reference->metrics.filtered_group_outputs, 0u) << sql;
      }
      for (uint64_t workers : {2u, 5u, 8u}) {
        const std::string where = sql + " workers " + std::to_string(workers);
        auto cut = run(sql, workers);
        ASSERT_EQ(cut.has_value(), reference.has_value()) << where;
        if (!reference) {
          EXPECT_EQ(cut.error(), reference.error()) << where;
          continue;
        }
        EXPECT_EQ(cut->metrics.filtered_group_outputs, c.cut_from != 0 && workers >= c.cut_from ? 1u : 0u) << where;
        if (sql.find("3.0e0") == std::string::npos) {
          EXPECT_EQ(columns(*cut), columns(*reference)) << where;
          continue;
        }
        // REAL sums may differ with the worker count in their last digits.
        const auto got = columns(*cut), expected = columns(*reference);
        ASSERT_EQ(got.size(), 2u) << where;
        EXPECT_EQ(got[0], expected[0]) << where;
        const double g = std::stod(got[1].substr(1)), e = std::stod(expected[1].substr(1));
        EXPECT_NEAR(g, e, std::abs(e) * 1e-12) << where;
      }
    }
  }
  // Under budgets too small for the groups the budget's refusal; under
  // budgets that fit (from about twice the smallest that fits at 8
  // workers, where whether it fits still turns on timing) the roomy rows.
  const std::string sql = "SELECT a, SUM(d), COUNT(*) FROM read_parquet('many') GROUP BY a HAVING SUM(d) > 1000";
  auto roomy = run(sql, 1);
  ASSERT_TRUE(roomy) << roomy.error();
  for (uint64_t mib : {1u, 2u, 12u, 64u}) {
    options_.memory_bytes = uint64_t(mib) << 20;
    for (uint64_t workers : {5u, 8u}) {
      auto cut = run(sql, workers);
      const std::string where = std::to_string(mib) + " MiB, workers " + std::to_string(workers);
      if (mib >= 12) {
        ASSERT_TRUE(cut) << where << ": " << cut.error();
        EXPECT_EQ(cut->metrics.filtered_group_outputs, 1u) << where;
        EXPECT_EQ(columns(*cut), columns(*roomy)) << where;
      } else {
        ASSERT_FALSE(cut) << where;
        EXPECT_EQ(cut.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << where << cut.error();
      }
    }
  }
  options_.memory_bytes = uint64_t(1) << 30;
  // The kept groups against a tally of the file, in first-appearance order.
  std::vector<std::optional<int64_t>> order;
  std::map<std::optional<int64_t>, int64_t> sums;
  for (const Row& r : many_) {
    auto [it, fresh] = sums.try_emplace(r.a, 0);
    if (fresh) order.push_back(r.a);
    if (r.d) it->second += *r.d;
  }
  std::string kept;
  for (const auto& a : order) {
    if (sums[a] <= 100000) continue;  // SUM(d) > 1000, in hundredths
    kept += (kept.empty() ? "" : ", ") + (a ? std::to_string(*a) : std::string("null"));
  }
  ASSERT_FALSE(kept.empty());
  auto got = run(sql, 8, Road{});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->metrics.filtered_group_outputs, 1u);
  EXPECT_EQ(columns(*got)[0], "[" + kept + "]");
}

TEST_F(GroupingRoads, CompactGroupsGiveThePlainRoadsRows) {
  const std::string cases[] = {
      // Fixed-width keys of every type, MIN/MAX of every type.
      "SELECT i, day, flag, COUNT(*), MIN(f), MAX(f), MIN(day), MAX(t), MIN(d), MAX(flag), MIN(i) "
      "FROM @ GROUP BY i, day, flag",
      // REAL and TEXT keys (-0.0 and 0.0 one group, NaN one group).
      "SELECT f, t, COUNT(*), MAX(i), MIN(d), MAX(day) FROM @ GROUP BY f, t",
      "SELECT d, flag, MIN(t), MAX(day), SUM(i), MIN(f) FROM @ GROUP BY d, flag",
      // One numeric key; one key of each other kind; no key.
      "SELECT i, MIN(f), MAX(d), MIN(flag), MAX(t) FROM @ GROUP BY i",
      "SELECT day, MAX(f), MIN(i) FROM @ GROUP BY day",
      "SELECT f, MIN(day), COUNT(*) FROM @ GROUP BY f",
      "SELECT flag, MAX(d), MIN(t) FROM @ GROUP BY flag",
      "SELECT MIN(f), MAX(f), MIN(day), MAX(t), MIN(d), MAX(flag) FROM @",
      // A filter that leaves some groups' MIN/MAX arguments all NULL.
      "SELECT i, day, MIN(f), MAX(t), COUNT(f) FROM @ WHERE f IS NULL OR id % 7 = 0 GROUP BY i, day",
      "SELECT i, t, SUM(d), MAX(f) FROM @ GROUP BY i, t ORDER BY 4 DESC, 1, 2 LIMIT 40",
  };
  for (const std::string file : {"typed", "many"}) {
    for (std::string sql : cases) {
      if (file == "many") {
        // The many-group file has no f, day or flag: those become id-based.
        for (auto [from, to] : {std::pair<std::string, std::string>{"flag", "(n > 0)"},
                                {"day", "(b + 0)"}, {"MIN(f)", "MIN(n * 0.5)"}, {"MAX(f)", "MAX(n * 0.5)"},
                                {"f, ", "d, "}, {"COUNT(f)", "COUNT(n)"}, {"f IS NULL", "n IS NULL"},
                                {" i,", " a,"}, {"(i)", "(a)"}, {" i ", " a "}, {"BY i", "BY a"}, {"BY f", "BY d"}}) {
          for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
        }
      }
      sql.replace(sql.find('@'), 1, "read_parquet('" + file + "')");
      auto reference = run(sql, 1, Road{.plain = true});
      ASSERT_TRUE(reference) << sql << ": " << reference.error();
      const auto expected = columns(*reference);
      for (uint64_t workers : {1u, 2u, 5u, 8u}) {
        auto got = run(sql, workers, Road{});
        ASSERT_TRUE(got) << sql << ": " << got.error();
        EXPECT_EQ(columns(*got), expected) << sql << " workers " << workers;
      }
    }
  }
}

TEST_F(GroupingRoads, CompactGroupsFailAsThePlainRoadDoes) {
  // A key past 64 bits fails its output; a MIN past 64 bits too.
  const std::string failing[] = {
      "SELECT i * 100000000000000000, day, COUNT(*) FROM read_parquet('typed') GROUP BY i * 100000000000000000, day",
      "SELECT day, flag, MIN(i * 100000000000000000) FROM read_parquet('typed') GROUP BY day, flag",
      "SELECT i * 100000000000000000, COUNT(*) FROM read_parquet('typed') GROUP BY i * 100000000000000000",
  };
  ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_alike(
      failing, {1u, 2u, 5u, 8u},
      [&](const std::string& sql) { return run(sql, 1, Road{.plain = true}); },
      [&](const std::string& sql, uint64_t workers, bool plain) {
        return run(sql, workers, Road{.plain = plain});
      }));
  // A budget the groups outgrow, with the scan's share to spare: many
  // groups of fixed-width keys and of a TEXT key.
  options_.memory_bytes = uint64_t(8) << 20;
  const std::string sqls[] = {
      "SELECT a, b, id, COUNT(*), MIN(d), MAX(n) FROM read_parquet('many') GROUP BY a, b, id",
      "SELECT a, t, id, MAX(t), SUM(d) FROM read_parquet('many') GROUP BY a, t, id",
  };
  const std::string few = "SELECT b, a % 2, COUNT(*), MIN(d), MAX(t) FROM read_parquet('many') GROUP BY b, a % 2";
  for (const std::string& sql : sqls) {
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      auto fits = run(few, workers, Road{});
      ASSERT_TRUE(fits) << fits.error() << " workers " << workers;
      auto got = run(sql, workers, Road{});
      ASSERT_FALSE(got) << sql << " workers " << workers;
      EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
          << got.error() << " workers " << workers;
    }
  }
}

// Several TEXT keys (NULLs, empty and long texts, many groups and few),
// MIN/MAX of text, over one thread and partition helpers.
TEST_F(GroupingRoads, PackedTextKeysGiveThePlainRoadsRows) {
  const std::string cases[] = {
      "SELECT t, CAST(a AS TEXT), b, SUM(d), COUNT(*) FROM @ GROUP BY t, CAST(a AS TEXT), b",
      "SELECT a, t, CASE WHEN n > 0 THEN '' WHEN n < -500 THEN 'a text well past a short string' ELSE t END AS e, "
      "SUM(n), MAX(t) FROM @ "
      "GROUP BY a, t, CASE WHEN n > 0 THEN '' WHEN n < -500 THEN 'a text well past a short string' ELSE t END",
      "SELECT t, MIN(CAST(n AS TEXT)), MAX(CAST(id AS TEXT)), COUNT(*) FROM @ GROUP BY t",
      "SELECT a, b, t, SUM(d) FROM @ GROUP BY a, b, t ORDER BY 4 DESC, 1, 2, 3 LIMIT 25",
  };
  for (const std::string file : {"typed", "many"}) {
    for (std::string sql : cases) {
      if (file == "typed") {
        for (auto [from, to] : {std::pair<std::string, std::string>{"(a AS", "(i AS"}, {" a,", " i,"},
                                {"(n AS", "(i AS"}, {"n > 0", "i > 0"}, {"n < -500", "i < -50"}, {"SUM(n)", "SUM(i)"}, {" b,", " flag,"}, {", b", ", flag"}}) {
          for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
        }
      }
      sql.replace(sql.find('@'), 1, "read_parquet('" + file + "')");
      auto reference = run(sql, 1, Road{.plain = true});
      ASSERT_TRUE(reference) << sql << ": " << reference.error();
      const auto expected = columns(*reference);
      for (uint64_t workers : {1u, 2u, 5u, 8u}) {
        auto got = run(sql, workers, Road{});
        ASSERT_TRUE(got) << sql << ": " << got.error();
        EXPECT_EQ(columns(*got), expected) << sql << " workers " << workers;
      }
    }
  }
  // A budget the groups of long text keys outgrow.
  options_.memory_bytes = uint64_t(8) << 20;
  const std::string sql =
      "SELECT CAST(id AS TEXT), t, a, MAX(t) FROM read_parquet('many') GROUP BY CAST(id AS TEXT), t, a";
  for (uint64_t workers : {1u, 2u, 5u, 8u}) {
    auto got = run(sql, workers, Road{});
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << got.error();
  }
}

// Two numeric keys: NULLs in either, values past 64 bits in some rows of a
// batch and not in others, one key DECIMAL, few groups and many.
const char* const kPairCases[] = {
    "SELECT a, b, COUNT(*), SUM(d), AVG(d), MIN(n), MAX(d), COUNT(n) FROM @ GROUP BY a, b",
    "SELECT a, n, COUNT(*), MAX(t) FROM @ GROUP BY a, n",
    "SELECT b, d, SUM(n), MIN(t) FROM @ GROUP BY b, d",
    // Every third row's DECIMAL key far past 64 bits (its own group), the
    // others within them.
    "SELECT CASE WHEN id % 3 = 0 THEN d * 100000000000000000000 ELSE d END AS w, b, COUNT(*), SUM(n) "
    "FROM @ GROUP BY CASE WHEN id % 3 = 0 THEN d * 100000000000000000000 ELSE d END, b",
    // Every other row's key 2^64 (in hundredths) above the next one's: the
    // same low 64 bits, a different key.
    "SELECT b, d + CASE WHEN id % 2 = 0 THEN 184467440737095516.16 ELSE 0.00 END AS w, COUNT(*), MAX(n) "
    "FROM @ GROUP BY b, d + CASE WHEN id % 2 = 0 THEN 184467440737095516.16 ELSE 0.00 END",
    "SELECT a, b, SUM(n) FROM @ WHERE n > 0 GROUP BY a, b ORDER BY 3 DESC, 1, 2 LIMIT 30",
    "SELECT COUNT(*), SUM(c), MAX(c), MIN(s) FROM (SELECT a, n, COUNT(*) AS c, SUM(d) AS s FROM @ GROUP BY a, n) g",
};

TEST_F(GroupingRoads, PackedPairKeysGiveThePlainRoadsRowsInItsOrder) {
  for (const std::string file : {"many", "few"}) {
    for (std::string sql : kPairCases) {
      sql.replace(sql.find('@'), 1, "read_parquet('" + file + "')");
      auto reference = run(sql, 1, Road{.plain = true});
      ASSERT_TRUE(reference) << sql << ": " << reference.error();
      const auto expected = columns(*reference);
      for (uint64_t workers : {1u, 2u, 5u, 8u}) {
        auto got = run(sql, workers, Road{});
        ASSERT_TRUE(got) << sql << ": " << got.error();
        EXPECT_EQ(columns(*got), expected) << sql << " workers " << workers;
      }
    }
  }
}

TEST_F(GroupingRoads, PackedPairKeysFailAsThePlainRoadDoes) {
  const std::string failing[] = {
      // An INTEGER key past 64 bits fails its output ("BIGINT overflow"),
      // after 64-bit keys of the same column.
      "SELECT CASE WHEN id > 30000 THEN a * 100000000000000000000 ELSE a END, b, COUNT(*) FROM read_parquet('many') "
      "GROUP BY CASE WHEN id > 30000 THEN a * 100000000000000000000 ELSE a END, b",
      // A sum past 38 digits; an argument that fails late.
      "SELECT a, b, SUM(CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 "
      "ELSE n END) FROM read_parquet('many') GROUP BY a, b",
      "SELECT a, n, SUM(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('many') GROUP BY a, n",
  };
  ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_alike(
      failing, {1u, 2u, 5u, 8u},
      [&](const std::string& sql) { return run(sql, 1, Road{.plain = true}); },
      [&](const std::string& sql, uint64_t workers, bool plain) {
        return run(sql, workers, Road{.plain = plain});
      }));
  // A budget the groups outgrow, the same scan into a few groups fitting
  // it.
  const std::string many = "SELECT a, id, COUNT(*), SUM(d), MAX(n) FROM read_parquet('many') GROUP BY a, id";
  const std::string few = "SELECT b, a % 2, COUNT(*), SUM(d), MAX(n) FROM read_parquet('many') GROUP BY b, a % 2";
  options_.memory_bytes = uint64_t(6) << 20;
  for (uint64_t workers : {1u, 2u, 5u, 8u}) {
    auto fits = run(few, workers, Road{});
    ASSERT_TRUE(fits) << fits.error() << " workers " << workers;
    auto got = run(many, workers, Road{});
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
        << got.error() << " workers " << workers;
  }
}

TEST_F(GroupingRoads, PackedPairKeysSpillToThePlainRoadsRows) {
  // With spill settings and a budget the groups outgrow, the grouping runs
  // out of core and gives the in-memory rows of the plain road (as
  // multisets: spilled partitions come out in their own order).
  const std::string sql = "SELECT a, id, COUNT(*), SUM(d), MAX(n), MIN(t) FROM read_parquet('many') GROUP BY a, id";
  auto reference = run(sql, 1, Road{.plain = true});
  ASSERT_TRUE(reference) << reference.error();
  const auto expected = test_support::sorted_row_texts(*reference);
  options_.spill = test_support::spill_settings(dir_ / "spill");
  options_.memory_bytes = uint64_t(12) << 20;
  for (uint64_t workers : {1u, 2u, 8u}) {
    auto got = run(sql, workers, Road{});
    ASSERT_TRUE(got) << got.error() << " workers " << workers;
    EXPECT_EQ(got->metrics.spill_retries, 1u) << "workers " << workers;
    EXPECT_GT(got->metrics.spill_files_created, 0u) << "workers " << workers;
    EXPECT_EQ(test_support::sorted_row_texts(*got), expected) << "workers " << workers;
  }
  options_.spill.reset();
}

// A file ordered by its key k: runs of 1 to 5 rows per key in the first
// 36,000 rows (shrinking less than eightfold), runs of 12 to 30 rows after
// them; DECIMAL d and INTEGER n with NULLs.
struct OrderedRow {
  int64_t id, k;
  std::optional<int64_t> d, n;  // d in hundredths
};

std::vector<OrderedRow> ordered_rows() {
  std::vector<OrderedRow> rows;
  int64_t k = -500;
  for (int64_t i = 0; i < 60000;) {
    const uint64_t h = mix(uint64_t(i) * 6007 + 11);
    const int64_t run = i < 36000 ? int64_t(1 + h % 5) : int64_t(12 + h % 19);
    k += int64_t(1 + (h >> 8) % 3);
    for (int64_t r = 0; r < run && i < 60000; ++r, ++i) {
      const uint64_t g = mix(uint64_t(i) * 7919 + 5);
      OrderedRow row{i, k, std::nullopt, std::nullopt};
      if (g % 23 != 0) row.d = int64_t((g >> 12) % 200000) - 100000;
      if (g % 19 != 0) row.n = int64_t((g >> 36) % 2000) - 1000;
      rows.push_back(row);
    }
  }
  return rows;
}

void write_ordered(const std::filesystem::path& path, const std::vector<OrderedRow>& rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("k", arrow::int64()),
                               arrow::field("d", arrow::decimal128(15, 2)), arrow::field("n", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), k(arrow::int64()), n(arrow::int64());
  arrow::Decimal128Builder d(15, 2);
  for (const OrderedRow& r : rows) {
    id.append(r.id);
    k.append(r.k);
    if (r.d) d.append(*r.d); else d.append_null();
    if (r.n) n.append(*r.n); else n.append_null();
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), k.finish(), d.finish_unchecked(), n.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 5000));
}

// Hundredths as a DECIMAL(.., 2) prints.
std::string hundredths(int64_t v) {
  const int64_t a = v < 0 ? -v : v;
  std::string frac = std::to_string(a % 100);
  if (frac.size() < 2) frac = "0" + frac;
  return (v < 0 ? "-" : "") + std::to_string(a / 100) + "." + frac;
}

// A lane grouping switch of batch_groups::testing, set for one run (none:
// the road users get on either side).
using LaneSwitch = void (*)(bool);

template <class Run>
Result<execute::Execution> on_side(LaneSwitch flip, bool on, Run&& run) {
  if (flip) flip(on);
  auto got = run();
  if (flip) flip(true);
  return got;
}

// Every query on both sides of `flip` at 1, 2, 5 and 8 workers gives the
// one-worker rows with the switch off, or, with `failing`, fails with its
// message.
void expect_both_sides(const std::vector<std::string>& sqls, LaneSwitch flip, bool failing,
                       const std::function<Result<execute::Execution>(const std::string&, uint64_t)>& run) {
  auto run_side = [&](const std::string& sql, uint64_t workers, bool on) {
    return on_side(flip, on, [&] { return run(sql, workers); });
  };
  for (const std::string& sql : sqls) {
    auto reference = run_side(sql, 1, false);
    ASSERT_EQ(bool(reference), !failing) << sql;
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      for (bool on : {false, true}) {
        auto got = run_side(sql, workers, on);
        ASSERT_NO_FATAL_FAILURE(test_support::expect_as_reference(
            got, reference, sql + " workers " + std::to_string(workers) + " on " + std::to_string(on)));
      }
    }
  }
}

// Every query at 1, 2, 5 and 8 workers gives the rows of the plain road
// (`plain`: one worker, no optimisation) in its order, or, with `failing`,
// fails with its message.
void expect_as_plain(const std::vector<std::string>& sqls, bool failing,
                     const std::function<Result<execute::Execution>(const std::string&, uint64_t)>& run,
                     const std::function<Result<execute::Execution>(const std::string&)>& plain) {
  for (const std::string& sql : sqls) {
    auto reference = plain(sql);
    ASSERT_EQ(bool(reference), !failing) << sql;
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      auto got = run(sql, workers);
      ASSERT_NO_FATAL_FAILURE(
          test_support::expect_as_reference(got, reference, sql + " workers " + std::to_string(workers)));
    }
  }
}

// Every query at 2, 5 and 8 workers gives its one-worker rows (the fold on
// one thread), or, with `failing`, fails with its message.
void expect_one_worker_rows(const std::vector<std::string>& sqls, bool failing,
                            const std::function<Result<execute::Execution>(const std::string&, uint64_t)>& run) {
  for (const std::string& sql : sqls) {
    auto reference = run(sql, 1);
    ASSERT_EQ(bool(reference), !failing) << sql;
    for (uint64_t workers : {2u, 5u, 8u}) {
      ASSERT_NO_FATAL_FAILURE(
          test_support::expect_as_reference(run(sql, workers), reference, sql + " workers " + std::to_string(workers)));
    }
  }
}

// Under each budget (MiB) at each worker count `sql` passes with `expected`
// or refuses with the budget's message; some budget passes and some refuses.
template <class Run>
void expect_rows_or_refusal(execute::Options& options, std::initializer_list<uint64_t> mibs,
                            std::initializer_list<uint64_t> workers, const std::vector<std::string>& expected,
                            Run&& run) {
  bool passed = false, refused = false;
  for (uint64_t mib : mibs) {
    options.memory_bytes = mib << 20;
    for (uint64_t w : workers) {
      auto got = run(w);
      if (got) {
        passed = true;
        EXPECT_TRUE(test_support::column_texts(*got) == expected) << "MiB " << mib << " workers " << w;
      } else {
        refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error();
      }
    }
  }
  options.memory_bytes = uint64_t(1) << 30;
  EXPECT_TRUE(passed);
  EXPECT_TRUE(refused);
}

TEST_F(GroupingRoads, LanesBesidePartitionHelpersGiveTheRowsOfLanesGroupingEveryBatch) {
  const std::vector<OrderedRow> rows = ordered_rows();
  ASSERT_NO_FATAL_FAILURE(write_ordered(dir_ / "ordered.parquet", rows));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  std::vector<std::string> cases = {
      "SELECT k, COUNT(*), SUM(d), AVG(d), MIN(d), MAX(n), COUNT(n) FROM @ GROUP BY k",
      // Most rows pass the filter: batches are grouped under its mask.
      "SELECT k, SUM(d), COUNT(*) FROM @ WHERE n > -900 GROUP BY k",
      "SELECT k * 0.5, MAX(d), COUNT(d) FROM @ GROUP BY k * 0.5 ORDER BY 2 DESC, 1 LIMIT 25",
      "SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT k, COUNT(*) AS c, SUM(d) AS s FROM @ GROUP BY k) g",
      // A grouped CTE read twice.
      "WITH c AS (SELECT k, SUM(d) AS s, COUNT(*) AS m FROM @ GROUP BY k) "
      "SELECT COUNT(*), SUM(s), MIN(m) FROM c WHERE s > (SELECT AVG(s) FROM c)",
  };
  for (std::string& sql : cases) sql.replace(sql.find('@'), 1, "read_parquet('ordered')");
  // Batches declined once a key column has too many values; with two keys
  // of nearly a pair a row too.
  cases.push_back("SELECT a, id, COUNT(*), SUM(d) FROM read_parquet('many') WHERE n > -900 GROUP BY a, id");
  ASSERT_NO_FATAL_FAILURE(expect_both_sides(cases, nullptr, false, over));

  // Counts and sums per key, in key order (the file's), computed here; with
  // partition helpers the lanes group only the long runs' batches.
  std::vector<int64_t> keys;
  // rows, sum of d, non-NULL d, non-NULL n
  std::map<int64_t, std::tuple<int64_t, int64_t, int64_t, int64_t>> tally;
  for (const OrderedRow& r : rows) {
    auto [it, fresh] = tally.try_emplace(r.k, 0, 0, 0, 0);
    if (fresh) keys.push_back(r.k);
    auto& [count, sum, ds, ns] = it->second;
    count += 1;
    if (r.d) sum += *r.d, ds += 1;
    if (r.n) ns += 1;
  }
  std::string ks, counts, sums, ns;
  for (int64_t k : keys) {
    const std::string sep = ks.empty() ? "" : ", ";
    const auto& [count, sum, ds, n] = tally[k];
    ks += sep + std::to_string(k);
    counts += sep + std::to_string(count);
    sums += sep + (ds == 0 ? "null" : hundredths(sum));
    ns += sep + std::to_string(n);
  }
  const std::vector<std::string> expected{"[" + ks + "]", "[" + counts + "]", "[" + sums + "]", "[" + ns + "]"};
  const std::string sql = "SELECT k, COUNT(*), SUM(d), COUNT(n) FROM read_parquet('ordered') GROUP BY k";
  // Without partition helpers the lanes group every batch that shrinks.
  auto every = over(sql, 2);
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ(columns(*every), expected);
  EXPECT_EQ(every->metrics.partition_fold_batches, 0u);
  // Once four batches in a row are declined the lanes try only every 16th,
  // and which batch a retry meets depends on how the eight lanes interleave
  // the file's row groups: a run may meet only short-run batches. Every run
  // must give the rows and group fewer batches than without the helpers;
  // some run within a few must have the lanes group long runs.
  bool lanes_grouped = false;
  for (int attempt = 0; attempt < 6 && !lanes_grouped; ++attempt) {
    auto shrinking = over(sql, 8);
    ASSERT_TRUE(shrinking) << shrinking.error();
    EXPECT_EQ(columns(*shrinking), expected);
    EXPECT_GT(shrinking->metrics.partition_fold_batches, 0u);
    EXPECT_LT(shrinking->metrics.grouped_scan_batches, every->metrics.grouped_scan_batches);
    lanes_grouped = shrinking->metrics.grouped_scan_batches > 0;
  }
  EXPECT_TRUE(lanes_grouped) << "the lanes grouped no batch beside the partition helpers in six runs";

  // Failures: a DECIMAL sum past 38 digits (its batches go as rows either
  // way), an argument failing late; a budget the groups outgrow, the same
  // scan into few groups fitting it.
  const std::vector<std::string> failing = {
      "SELECT k, COUNT(*), SUM(CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('ordered') GROUP BY k",
      "SELECT k, SUM(d), MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('ordered') GROUP BY k",
  };
  ASSERT_NO_FATAL_FAILURE(expect_both_sides(failing, nullptr, true, over));
  const std::string few = "SELECT k % 3, COUNT(*), SUM(d), MAX(n) FROM read_parquet('ordered') GROUP BY k % 3";
  const std::string many = "SELECT k, id, COUNT(*), SUM(d), MAX(n) FROM read_parquet('ordered') GROUP BY k, id";
  options_.memory_bytes = uint64_t(6) << 20;
  for (uint64_t workers : {1u, 2u, 5u, 8u}) {
    auto fits = over(few, workers);
    ASSERT_TRUE(fits) << fits.error() << " workers " << workers;
    auto got = over(many, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
        << got.error() << " workers " << workers;
  }
}

TEST_F(GroupingRoads, WholeBatchGroupsWithoutKeysGiveTheOneWorkerRows) {
  const std::vector<OrderedRow> rows = ordered_rows();
  ASSERT_NO_FATAL_FAILURE(write_ordered(dir_ / "ordered.parquet", rows));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  std::vector<std::string> cases = {
      "SELECT COUNT(*), SUM(d), AVG(d), MIN(d), MAX(n), COUNT(n), MIN(k) FROM @",
      // Filters keeping most rows (grouped under their mask), few, none.
      "SELECT SUM(d), COUNT(*), MAX(d) FROM @ WHERE n > -900",
      "SELECT AVG(d), COUNT(d), MIN(n) FROM @ WHERE n > 800",
      "SELECT SUM(d), COUNT(*), AVG(d), MAX(n) FROM @ WHERE n > 5000",
      // A grouped CTE read twice by groupings without keys; a grouping
      // without keys over one with them.
      "WITH c AS (SELECT k, SUM(d) AS s, COUNT(*) AS m FROM @ GROUP BY k) "
      "SELECT COUNT(*), SUM(s), MIN(m), MAX(s) FROM c WHERE s > (SELECT AVG(s) FROM c)",
      "WITH c AS (SELECT k, SUM(d) AS s FROM @ GROUP BY k) "
      "SELECT (SELECT SUM(s) FROM c), (SELECT COUNT(*) FROM c WHERE s < 0), (SELECT MIN(s) FROM c)",
  };
  for (std::string& sql : cases) {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('ordered')");
  }
  ASSERT_NO_FATAL_FAILURE(expect_both_sides(cases, nullptr, false, over));

  // The count, sum and non-NULL counts worked out here; the lanes group
  // the batches.
  int64_t count = 0, sum = 0, ds = 0, ns = 0;
  for (const OrderedRow& r : rows) {
    count += 1;
    if (r.d) sum += *r.d, ds += 1;
    if (r.n) ns += 1;
  }
  const std::vector<std::string> expected{"[" + std::to_string(count) + "]", "[" + hundredths(sum) + "]",
                                          "[" + std::to_string(ds) + "]", "[" + std::to_string(ns) + "]"};
  const std::string sql = "SELECT COUNT(*), SUM(d), COUNT(d), COUNT(n) FROM read_parquet('ordered')";
  for (uint64_t workers : {2u, 8u}) {
    auto whole = over(sql, workers);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(columns(*whole), expected) << "workers " << workers;
    EXPECT_GT(whole->metrics.grouped_scan_batches, 0u) << "workers " << workers;
  }

  // Failures: a DECIMAL sum past 38 digits (its batches go as rows), an
  // argument failing late, under a filter too; a budget too small for the
  // scan.
  const std::vector<std::string> failing = {
      "SELECT COUNT(*), SUM(CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('ordered')",
      "SELECT SUM(d), MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('ordered')",
      "SELECT AVG(d), MIN(FACTORIAL(CASE WHEN id > 50000 THEN 25 ELSE 1 END)) FROM read_parquet('ordered') "
      "WHERE n > -900",
  };
  ASSERT_NO_FATAL_FAILURE(expect_both_sides(failing, nullptr, true, over));
  options_.memory_bytes = uint64_t(64) << 10;
  for (uint64_t workers : {1u, 2u, 5u, 8u}) {
    auto got = over(sql, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
        << got.error() << " workers " << workers;
  }
}

// The few-group lane roads: batches keyed by flag columns grouped in one
// pass, and many DECIMAL sums in 64-bit accumulators, eight rows at a time
// where the processor has AVX-512 (on) or one at a time (off).
void flags_and_narrow_sums(bool on) {
  expr::vector_level::cap(on ? expr::vector_level::Level::Avx512 : expr::vector_level::Level::Plain);
}

// A file shaped as q01's input: two flag columns (one of them with NULLs
// and empty values now and then), DECIMAL quantities, prices, discounts
// and taxes, and a day the filter keeps most rows by.
void write_flags(const std::filesystem::path& path) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("rf", arrow::utf8()),
                               arrow::field("ls", arrow::utf8()), arrow::field("q", arrow::decimal128(15, 2)),
                               arrow::field("p", arrow::decimal128(15, 2)),
                               arrow::field("disc", arrow::decimal128(15, 2)),
                               arrow::field("tax", arrow::decimal128(15, 2)), arrow::field("day", arrow::int64())});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), day(arrow::int64());
  arrow::BinaryBuilder rf(arrow::utf8()), ls(arrow::utf8());
  arrow::Decimal128Builder q(15, 2), p(15, 2), disc(15, 2), tax(15, 2);
  for (int64_t r = 0; r < kRows; ++r) {
    const uint64_t h = mix(uint64_t(r) * 6151 + 13);
    id.append(r);
    rf.append(std::string(1, "ANR"[(h >> 4) % 3]));
    if (h % 97 == 0) ls.append_null();
    else if (h % 89 == 0) ls.append(std::string());
    else ls.append(std::string(1, "FO"[(h >> 9) % 2]));
    q.append(types::int128(int64_t(100 + (h >> 12) % 5000)));
    p.append(types::int128(int64_t(90000 + (h >> 20) % 9000000)));
    disc.append(types::int128(int64_t((h >> 32) % 11)));
    tax.append(types::int128(int64_t((h >> 40) % 9)));
    day.append(int64_t((h >> 48) % 1000));
  }
  auto batch = *arrow::RecordBatch::make(schema, {id.finish(), *rf.finish(), *ls.finish(), q.finish_unchecked(),
                                                  p.finish_unchecked(), disc.finish_unchecked(),
                                                  tax.finish_unchecked(), day.finish()});
  ASSERT_TRUE(test_support::write_parquet(path, *batch, 5000));
}

TEST_F(GroupingRoads, FlagKeysAndManySumsOnTheLanesGiveTheOneWorkerRows) {
  ASSERT_NO_FATAL_FAILURE(write_flags(dir_ / "flags.parquet"));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  std::vector<std::string> cases = {
      "SELECT rf, ls, SUM(q), SUM(p), SUM(p * (1 - disc)), SUM(p * (1 - disc) * (1 + tax)), AVG(q), AVG(p), "
      "AVG(disc), COUNT(*) FROM @ WHERE day <= 980 GROUP BY rf, ls ORDER BY rf, ls",
      "SELECT ls, SUM(q), SUM(p), SUM(disc), SUM(tax), COUNT(*) FROM @ GROUP BY ls",
      "SELECT rf, SUM(q), SUM(p), SUM(p * disc), SUM(tax), SUM(q * tax), SUM(p - q), MAX(q), COUNT(*) FROM @ "
      "WHERE day > 20 GROUP BY rf",
  };
  for (std::string& sql : cases) {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('flags')");
  }
  ASSERT_NO_FATAL_FAILURE(expect_both_sides(cases, flags_and_narrow_sums, false, over));
  // The lanes do group these batches on both sides, in one pass.
  for (bool on : {false, true}) {
    const uint64_t one_pass = execute::batch_groups::testing::flag_pair_batches();
    auto got = on_side(flags_and_narrow_sums, on, [&] { return over(cases[0], 8); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(got->metrics.grouped_scan_batches, 0u) << "on " << on;
    EXPECT_GT(execute::batch_groups::testing::flag_pair_batches(), one_pass) << "on " << on;
  }
  // Failures: a sum past 38 digits, an argument failing on a late row.
  const std::vector<std::string> failing = {
      "SELECT rf, ls, SUM(q), SUM(p), SUM(disc), SUM(CASE WHEN id BETWEEN 30000 AND 30005 "
      "THEN p * 40000000000000000000000000000000000 ELSE tax END), COUNT(*) FROM read_parquet('flags') "
      "GROUP BY rf, ls",
      "SELECT rf, ls, SUM(q), SUM(p), SUM(disc), MAX(FACTORIAL(CASE WHEN id BETWEEN 35000 AND 35010 THEN 25 "
      "ELSE 1 END)) FROM read_parquet('flags') WHERE day <= 980 GROUP BY rf, ls",
  };
  ASSERT_NO_FATAL_FAILURE(expect_both_sides(failing, flags_and_narrow_sums, true, over));
  // A budget too small for the scan refuses on both sides.
  options_.memory_bytes = uint64_t(64) << 10;
  for (uint64_t workers : {1u, 2u, 4u, 5u, 8u}) {
    for (bool on : {false, true}) {
      auto got = on_side(flags_and_narrow_sums, on, [&] { return over(cases[0], workers); });
      ASSERT_FALSE(got) << "workers " << workers << " on " << on;
      EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
          << got.error() << " workers " << workers << " on " << on;
    }
  }
}

// A grouping over a Filter over a Scan at one worker: the Scan's transform
// groups each batch under the Filter's mask, as the lanes do from two
// workers, against the plain road (the Filter evaluating its predicate and
// the grouping folding the rows it keeps).
// Flag keys with NULLs and empty values, keyless sums, MIN/MAX, a computed
// key under HAVING and ORDER BY, an argument that fails only on rows the
// Filter drops; a predicate that is NULL on some rows and a Filter that
// keeps few rows (both estimated to keep too few for the mask: the
// Filter's own road at one worker, the lanes' mask from two);
// failures of an argument and of the predicate on kept rows; a budget too
// small for the scan.
TEST_F(GroupingRoads, FilteredGroupingsAtOneWorkerGiveTheRowsOfTheFilterItself) {
  ASSERT_NO_FATAL_FAILURE(write_flags(dir_ / "flags.parquet"));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  struct Case {
    std::string sql;
    bool grouped;  // batches grouped by the Scan's transform at one worker
  };
  std::vector<Case> cases = {
      {"SELECT rf, ls, SUM(q), SUM(p), SUM(p * (1 - disc)), SUM(p * (1 - disc) * (1 + tax)), AVG(q), AVG(p), "
       "AVG(disc), COUNT(*) FROM @ WHERE day <= 980 GROUP BY rf, ls ORDER BY rf, ls",
       true},
      {"SELECT SUM(p * (1 - disc)), COUNT(*), AVG(q) FROM @ WHERE day <= 980", true},
      {"SELECT rf, MAX(q), MIN(p), COUNT(*), SUM(tax) FROM @ WHERE day <= 990 GROUP BY rf", true},
      {"SELECT ls, COUNT(*), SUM(q) FROM @ WHERE day <= 990 GROUP BY ls", true},
      {"SELECT ls, COUNT(*), SUM(q) FROM @ WHERE ls <> '' GROUP BY ls", false},
      {"SELECT rf, SUM(CASE WHEN day > 995 THEN p * 40000000000000000000000000000000000 ELSE q END), COUNT(*) "
       "FROM @ WHERE day <= 995 GROUP BY rf",
       true},
      {"SELECT tax * 2 AS g, SUM(p), COUNT(*) FROM @ WHERE day >= 30 GROUP BY tax * 2 HAVING COUNT(*) > 10 "
       "ORDER BY g DESC",
       true},
      {"SELECT rf, ls, SUM(q), COUNT(*) FROM @ WHERE day < 100 GROUP BY rf, ls ORDER BY rf, ls", false},
  };
  std::vector<std::string> sqls;
  for (Case& c : cases) {
    for (size_t at; (at = c.sql.find('@')) != std::string::npos;) c.sql.replace(at, 1, "read_parquet('flags')");
    sqls.push_back(c.sql);
  }
  const auto plain_road = [this](const std::string& sql) { return plain(sql); };
  ASSERT_NO_FATAL_FAILURE(expect_as_plain(sqls, false, over, plain_road));
  // At one worker the Scan groups the batches only where the Filter keeps
  // most rows.
  for (const Case& c : cases) {
    auto got = over(c.sql, 1);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->metrics.grouped_scan_batches > 0, c.grouped) << c.sql;
  }
  const std::vector<std::string> failing = {
      "SELECT rf, ls, SUM(q), SUM(p), MAX(FACTORIAL(CASE WHEN id BETWEEN 35000 AND 35010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('flags') WHERE day <= 980 GROUP BY rf, ls",
      "SELECT rf, SUM(q), COUNT(*) FROM read_parquet('flags') WHERE day <= 990 AND "
      "FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30003 THEN 25 ELSE 1 END) > 0 GROUP BY rf",
      "SELECT rf, SUM(CASE WHEN day > 900 THEN p * 40000000000000000000000000000000000 ELSE q END) "
      "FROM read_parquet('flags') WHERE day <= 995 GROUP BY rf",
  };
  ASSERT_NO_FATAL_FAILURE(expect_as_plain(failing, true, over, plain_road));
  options_.memory_bytes = uint64_t(64) << 10;
  auto got = over(sqls[0], 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << got.error();
}

// Partitions by key blocks, batches the scan lanes found in one block
// routed whole without the keys read again: the one-worker rows.
TEST_F(GroupingRoads, LaneBlockMarksGiveTheOneWorkerRows) {
  ASSERT_NO_FATAL_FAILURE(write_ordered(dir_ / "ordered.parquet", ordered_rows()));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  // Keys in one block or two (k), spread over many blocks with batches
  // across their edges (k * 37, k * -9), NULL keys, a DECIMAL key.
  std::vector<std::string> cases = {
      "SELECT k, COUNT(*), SUM(d), MAX(n) FROM @ GROUP BY k",
      "SELECT k * 37, COUNT(*), SUM(d), MIN(d) FROM @ GROUP BY k * 37",
      "SELECT k * -9, AVG(d), COUNT(n) FROM @ WHERE n > -900 GROUP BY k * -9",
      "SELECT CASE WHEN id % 997 = 3 THEN NULL ELSE k * 37 END AS g, COUNT(*), SUM(d) FROM @ "
      "GROUP BY CASE WHEN id % 997 = 3 THEN NULL ELSE k * 37 END",
      "SELECT k * 12.5, SUM(d), COUNT(*) FROM @ GROUP BY k * 12.5",
      "WITH c AS (SELECT k * 37 AS g, SUM(d) AS s FROM @ GROUP BY k * 37) "
      "SELECT COUNT(*), SUM(s), MAX(g) FROM c WHERE s > (SELECT AVG(s) FROM c)",
  };
  for (std::string& sql : cases) {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('ordered')");
  }
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(cases, false, over));
  const std::vector<std::string> failing = {
      "SELECT k * 37, SUM(d), MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('ordered') GROUP BY k * 37",
      "SELECT k, COUNT(*), SUM(CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('ordered') GROUP BY k",
  };
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(failing, true, over));
}

// Batches of one key block folded with their keys moved as the partition
// reads them, against the one-worker rows: sums and counts folded by runs,
// MIN/MAX (the runs decline and the moved keys are written then), keys
// below zero and across block edges, a DECIMAL key, a HAVING above, a CTE
// read twice; failures, and a budget too small for the groups.
TEST_F(GroupingRoads, MovedKeysGiveTheOneWorkerRows) {
  ASSERT_NO_FATAL_FAILURE(write_ordered(dir_ / "ordered.parquet", ordered_rows()));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  std::vector<std::string> cases = {
      "SELECT k, COUNT(*), SUM(d), AVG(d), COUNT(n) FROM @ GROUP BY k",
      "SELECT k, SUM(d), MAX(n), MIN(d) FROM @ GROUP BY k",
      "SELECT k * -9, AVG(d), COUNT(*) FROM @ WHERE n > -900 GROUP BY k * -9",
      "SELECT k * 37, COUNT(*), SUM(d) FROM @ GROUP BY k * 37",
      "SELECT k * 12.5 + 70000, SUM(d), COUNT(*) FROM @ GROUP BY k * 12.5 + 70000",
      "SELECT k, SUM(d), COUNT(*) FROM @ GROUP BY k HAVING SUM(d) > 100000",
      "WITH c AS (SELECT k AS g, SUM(d) AS s FROM @ GROUP BY k) "
      "SELECT COUNT(*), SUM(s), MAX(g) FROM c WHERE s > (SELECT AVG(s) FROM c)",
  };
  for (std::string& sql : cases) {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('ordered')");
  }
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(cases, false, over));
  // The road is taken at 8 workers.
  {
    const uint64_t before = fold::testing::moved_key_batches();
    auto got = over(cases[0], 8);
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(got->metrics.partition_fold_batches, 0u);
    EXPECT_GT(fold::testing::moved_key_batches(), before);
  }
  const std::vector<std::string> failing = {
      "SELECT k, COUNT(*), SUM(CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('ordered') GROUP BY k",
      "SELECT k, SUM(d), MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('ordered') GROUP BY k",
  };
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(failing, true, over));
  const std::string few = "SELECT k % 3, COUNT(*), SUM(d) FROM read_parquet('ordered') GROUP BY k % 3";
  const std::string many = "SELECT k, COUNT(*), SUM(d), MAX(n) FROM read_parquet('ordered') GROUP BY k";
  options_.memory_bytes = uint64_t(3) << 20;
  for (uint64_t workers : {5u, 8u}) {
    auto fits = over(few, workers);
    ASSERT_TRUE(fits) << fits.error() << " workers " << workers;
    auto got = over(many, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
        << got.error() << " workers " << workers;
  }
}

// Once the input has ended, threads with no batch left to fold make the
// keys of partitions whose queues are drained real while the partitions of
// the last key blocks still fold, against the one-worker rows:
// keys in one block or many, below zero, past 2^56 (where a key's real
// value is not worked out in 64 bits), a NULL key, a DECIMAL key, a HAVING
// above, a CTE read twice; failures, and a budget too small for the groups.
TEST_F(GroupingRoads, DrainedPartitionsKeysMadeRealGiveTheOneWorkerRows) {
  ASSERT_NO_FATAL_FAILURE(write_ordered(dir_ / "ordered.parquet", ordered_rows()));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  std::vector<std::string> cases = {
      "SELECT k, COUNT(*), SUM(d), AVG(d), MAX(n) FROM @ GROUP BY k",
      "SELECT k * -37, SUM(d), MIN(n) FROM @ WHERE n > -900 GROUP BY k * -37",
      "SELECT k * 10000000000000, COUNT(*), SUM(d) FROM @ GROUP BY k * 10000000000000",
      "SELECT CASE WHEN id % 997 = 3 THEN NULL ELSE k END AS g, COUNT(*), SUM(d) FROM @ "
      "GROUP BY CASE WHEN id % 997 = 3 THEN NULL ELSE k END",
      "SELECT k * 12.5 - 3000, SUM(d), COUNT(*) FROM @ GROUP BY k * 12.5 - 3000",
      "SELECT k, SUM(d), COUNT(*) FROM @ GROUP BY k HAVING SUM(d) > 100000",
      "WITH c AS (SELECT k AS g, SUM(d) AS s FROM @ GROUP BY k) "
      "SELECT COUNT(*), SUM(s), MAX(g), MIN(g) FROM c WHERE s > (SELECT AVG(s) FROM c)",
  };
  for (std::string& sql : cases) {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('ordered')");
  }
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(cases, false, over));
  // The road is taken only where partitions fold (not at one worker).
  for (uint64_t workers : {1u, 8u}) {
    const uint64_t before = fold::testing::drained_real_key_partitions();
    auto got = over(cases[0], workers);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(fold::testing::drained_real_key_partitions() > before, workers == 8) << "workers " << workers;
  }
  const std::vector<std::string> failing = {
      "SELECT k, COUNT(*), SUM(CASE WHEN id BETWEEN 59000 AND 59100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('ordered') GROUP BY k",
      "SELECT k * 10000000000000, SUM(d), MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('ordered') GROUP BY k * 10000000000000",
  };
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(failing, true, over));
  const std::string many = "SELECT k, COUNT(*), SUM(d), MAX(n) FROM read_parquet('ordered') GROUP BY k";
  options_.memory_bytes = uint64_t(3) << 20;
  for (uint64_t workers : {5u, 8u}) {
    auto got = over(many, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error() << " workers " << workers;
  }
}

// The positions of a few kept groups among many found by a search in each
// partition's tokens (a walk through them where many are kept), against
// the one-worker rows: HAVING conditions keeping a
// handful of groups, none, or most, under output batches of 1,000 rows.
TEST_F(GroupingRoads, SearchedPositionsOfKeptGroupsGiveTheOneWorkerRows) {
  ASSERT_NO_FATAL_FAILURE(write_ordered(dir_ / "ordered.parquet", ordered_rows()));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  std::vector<std::string> cases = {
      "SELECT k, SUM(d), COUNT(*) FROM @ GROUP BY k HAVING COUNT(*) >= 30",
      "SELECT k, COUNT(*) FROM @ GROUP BY k HAVING k % 997 = 5 OR k = 20000",
      "SELECT k, COUNT(*) FROM @ GROUP BY k HAVING k % 97 = 5 AND COUNT(*) > 3",
      "SELECT k, MAX(n) FROM @ GROUP BY k HAVING COUNT(*) > 1000",
      "SELECT k, SUM(d) FROM @ GROUP BY k HAVING COUNT(*) < 25",
      "SELECT COUNT(*), SUM(s) FROM (SELECT k, SUM(d) AS s FROM @ GROUP BY k HAVING k % 89 = 1) g",
  };
  for (std::string& sql : cases) {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('ordered')");
  }
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(cases, false, over));
}

// Partition helpers taking any partition's next batch (and the calling
// thread taking some while it waits), key blocks dealt over one partition
// more than there are helpers, against the one-worker rows: keys over many
// blocks (batches whole
// to one partition, and across block edges), NULL keys, random keys (every
// batch split), several keys by hash, a HAVING above, a CTE read twice;
// failures and a budget too small for the groups.
TEST_F(GroupingRoads, FloatingHelpersGiveTheOneWorkerRows) {
  ASSERT_NO_FATAL_FAILURE(write_ordered(dir_ / "ordered.parquet", ordered_rows()));
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  std::vector<std::string> cases = {
      "SELECT k * 37, COUNT(*), SUM(d), MIN(d) FROM @ GROUP BY k * 37",
      "SELECT k * -9, AVG(d), COUNT(n) FROM @ WHERE n > -900 GROUP BY k * -9",
      "SELECT CASE WHEN id % 997 = 3 THEN NULL ELSE k * 37 END AS g, COUNT(*), SUM(d) FROM @ "
      "GROUP BY CASE WHEN id % 997 = 3 THEN NULL ELSE k * 37 END",
      "SELECT k * 37, SUM(d), MAX(n) FROM @ GROUP BY k * 37 HAVING SUM(d) > 100000",
      "WITH c AS (SELECT k * 37 AS g, SUM(d) AS s FROM @ GROUP BY k * 37) "
      "SELECT COUNT(*), SUM(s), MAX(g) FROM c WHERE s > (SELECT AVG(s) FROM c)",
      "SELECT a, COUNT(*), SUM(d), MAX(n) FROM read_parquet('many') GROUP BY a",
      "SELECT a, t, COUNT(*), SUM(d), AVG(n) FROM read_parquet('many') GROUP BY a, t",
  };
  for (std::string& sql : cases) {
    for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, "read_parquet('ordered')");
  }
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(cases, false, over));
  auto folded = over(cases[0], 8);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_GT(folded->metrics.partition_fold_batches, 0u);

  const std::vector<std::string> failing = {
      "SELECT k * 37, SUM(d), MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('ordered') GROUP BY k * 37",
      "SELECT k * 37, COUNT(*), SUM(CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('ordered') GROUP BY k * 37",
      "SELECT a, SUM(CASE WHEN id BETWEEN 20000 AND 20100 THEN n * 40000000000000000000000000000000000 ELSE n END) "
      "FROM read_parquet('many') GROUP BY a",
  };
  ASSERT_NO_FATAL_FAILURE(expect_one_worker_rows(failing, true, over));

  const std::string few = "SELECT k % 3, COUNT(*), SUM(d), MAX(n) FROM read_parquet('ordered') GROUP BY k % 3";
  const std::string many = "SELECT id * 37, COUNT(*), SUM(d), MAX(n) FROM read_parquet('ordered') GROUP BY id * 37";
  options_.memory_bytes = uint64_t(6) << 20;
  for (uint64_t workers : {5u, 8u}) {
    auto fits = over(few, workers);
    ASSERT_TRUE(fits) << fits.error() << " workers " << workers;
    auto got = over(many, workers);
    ASSERT_FALSE(got) << "workers " << workers;
    EXPECT_EQ(got.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
        << got.error() << " workers " << workers;
  }
}

// Groupings of tens of thousands of groups, nearly one a row: room taken
// ahead gives the one-thread rows of the fold without partitions, in their
// order, on one thread and over partitions.
TEST_F(GroupingRoads, RoomAheadGivesTheOneThreadRowsInTheirOrder) {
  struct Case {
    std::string sql;  // FROM @ reads the file
    bool taken;       // room is taken ahead on one thread
  };
  const Case cases[] = {
      // Packed pairs (NULL keys encoded beside them), MIN/MAX of text.
      {"SELECT a, id, COUNT(*), SUM(d), AVG(n), MAX(t) FROM @ GROUP BY a, id", true},
      // Encoded keys with text; one numeric key.
      {"SELECT t, id, COUNT(*), SUM(d), MIN(n) FROM @ GROUP BY t, id", true},
      {"SELECT id, COUNT(*), SUM(d), MAX(n) FROM @ GROUP BY id", true},
      // Filtered below, aggregated or limited above (the first fills its
      // index, not its lists, while most rows still make new groups).
      {"SELECT id % 20000, b, COUNT(*), SUM(n) FROM @ WHERE n > -900 GROUP BY id % 20000, b", true},
      {"SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s FROM @ GROUP BY a, id) g",
       true},
      {"SELECT n, id, SUM(d) FROM @ GROUP BY n, id ORDER BY 3 DESC, 2 LIMIT 40", true},
      // Few groups: never taken.
      {"SELECT b, a % 7, COUNT(*), SUM(d) FROM @ GROUP BY b, a % 7", false},
  };
  for (const Case& c : cases) {
    std::string sql = c.sql;
    sql.replace(sql.find('@'), 1, "read_parquet('many')");
    auto reference = run(sql, 1, Road{});
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    EXPECT_EQ(reference->metrics.group_room_ahead > 0, c.taken) << sql;
    const auto expected = columns(*reference);
    for (uint64_t workers : {2u, 5u, 8u}) {
      auto got = run(sql, workers, Road{});
      ASSERT_TRUE(got) << sql << ": " << got.error();
      EXPECT_TRUE(columns(*got) == expected) << sql << " workers " << workers;
    }
  }
}

// The counts and sums of n per (id % 20000, b), in first-appearance order,
// computed here, against the road with room ahead.
TEST_F(GroupingRoads, RoomAheadMatchesATally) {
  using Key = std::tuple<int64_t, std::optional<int64_t>>;
  std::vector<Key> order;
  std::map<Key, std::pair<int64_t, std::optional<int64_t>>> tally;  // rows, sum of n
  for (const Row& r : many_) {
    auto [it, fresh] = tally.try_emplace(Key{r.id % 20000, r.b}, 0, std::nullopt);
    if (fresh) order.push_back(it->first);
    it->second.first += 1;
    if (r.n) it->second.second = it->second.second.value_or(0) + *r.n;
  }
  std::string ks, bs, counts, sums;
  for (const Key& k : order) {
    const std::string sep = ks.empty() ? "" : ", ";
    ks += sep + std::to_string(std::get<0>(k));
    bs += sep + (std::get<1>(k) ? std::to_string(*std::get<1>(k)) : "null");
    counts += sep + std::to_string(tally[k].first);
    sums += sep + (tally[k].second ? std::to_string(*tally[k].second) : "null");
  }
  const std::vector<std::string> expected{"[" + ks + "]", "[" + bs + "]", "[" + counts + "]",
                                          "[" + sums + "]"};
  for (uint64_t workers : {1u, 8u}) {
    auto got = run("SELECT id % 20000, b, COUNT(*), SUM(n) FROM read_parquet('many') GROUP BY id % 20000, b",
                   workers, Road{});
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(columns(*got) == expected) << "workers " << workers;
    if (workers == 1) {
      EXPECT_GT(got->metrics.group_room_ahead, 0u);
    }
  }
}

// Budgets from too small for the groups to roomy: a query gives the rows of
// a roomy budget or fails with the budget's message, and fits every budget
// from the least one it fits on; room is taken ahead under the larger ones.
TEST_F(GroupingRoads, RoomAheadFitsTheBudgetsFromTheLeastOneOn) {
  const std::string cases[] = {
      "SELECT a, id, COUNT(*), SUM(d), MAX(n) FROM read_parquet('many') GROUP BY a, id",
      "SELECT id, COUNT(*), SUM(d), AVG(n) FROM read_parquet('many') GROUP BY id",
  };
  for (const std::string& sql : cases) {
    options_.memory_bytes = uint64_t(1) << 30;
    auto roomy = run(sql, 1, Road{});
    ASSERT_TRUE(roomy) << roomy.error();
    const auto expected = columns(*roomy);
    bool taken = false, refused = false;
    bool fitted[2] = {false, false};
    for (uint64_t mib : {4u, 6u, 8u, 10u, 12u, 16u, 24u, 48u, 96u, 256u}) {
      options_.memory_bytes = uint64_t(mib) << 20;
      for (uint64_t workers : {1u, 8u}) {
        auto ahead = run(sql, workers, Road{});
        if (!ahead) {
          refused = true;
          EXPECT_EQ(ahead.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
              << ahead.error() << " MiB " << mib << " workers " << workers;
          EXPECT_FALSE(fitted[workers == 8]) << sql << " refused at " << mib << " MiB, workers " << workers
                                             << ", after fitting a smaller budget";
          continue;
        }
        fitted[workers == 8] = true;
        EXPECT_TRUE(columns(*ahead) == expected) << sql << " MiB " << mib << " workers " << workers;
        taken = taken || ahead->metrics.group_room_ahead > 0;
      }
    }
    options_.memory_bytes = uint64_t(1) << 30;
    EXPECT_TRUE(taken) << sql;
    EXPECT_TRUE(refused) << sql;
  }
}

// A file of 300,000 rows, a group for nearly every row: room for many new
// groups is then sized by the estimated input rows. Keys a (NULLs, few
// values) and id (unique), n and d as in rows_of.
std::vector<Row> wide_rows(int64_t count = 300000) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t h = mix(uint64_t(i) * 15485863 + 11);
    Row r;
    r.id = i;
    if (h % 37 != 0) r.a = int64_t((h >> 8) % 50);
    if (h % 41 != 0) r.b = int64_t((h >> 24) % 3);
    if (h % 29 != 0) r.n = int64_t((h >> 32) % 2000) - 1000;
    if (h % 23 != 0) r.d = int64_t((h >> 44) % 100000) - 50000;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The wide file's first 60,000 rows, for suites running many statements at
// many worker counts on two roads: every road they compare is taken over
// them as over the whole file, with their row thresholds a fifth of the
// whole file's, at a fifth of the time under the sanitizers.
constexpr int64_t kSmallWideRows = 60000;

// The wide file's first 180,000 rows, for the suites of room sized by the
// estimated input rows: that room is taken only where the rows still to
// come promise more than four times the groups made when room is first
// taken ahead (past 16,384 groups), which a fifth of the file does not.
constexpr int64_t kRoomWideRows = 180000;

// Room sized by the estimated input rows gives the one-thread rows of the
// fold without partitions, in their order, at 1, 2, 5 and 8 workers: with
// the estimate about right (a plain scan), too
// high (far fewer groups than rows, a filter keeping few rows) and too low
// (a filter the planner expects to keep fewer rows than it does).
TEST_F(GroupingRoads, RoomByEstimateGivesTheOneThreadRows) {
  const std::vector<Row> wide = wide_rows(kRoomWideRows);
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide));
  struct Case {
    std::string sql;  // FROM @ reads the file
    bool ahead;       // room is taken ahead on one thread
    bool estimated;   // and sized by the estimate
    bool again = false;  // and taken again once that room is full
  };
  const Case cases[] = {
      // Packed pairs with NULL keys encoded beside them; one numeric key.
      {"SELECT a, id, COUNT(*), SUM(d), AVG(n) FROM @ GROUP BY a, id", true, true},
      {"SELECT id, COUNT(*), SUM(d), MAX(n) FROM @ GROUP BY id", true, true},
      // Aggregated above; ordered and limited above.
      {"SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s FROM @ GROUP BY a, id) g",
       true, true},
      {"SELECT b, id, SUM(n) FROM @ GROUP BY b, id ORDER BY 3 DESC, 2 LIMIT 40", true, true},
      // Too high: 20,000 groups, or few rows kept by the filter.
      {"SELECT id % 20000, b, COUNT(*), SUM(n) FROM @ GROUP BY id % 20000, b", true, true},
      {"SELECT a, id, SUM(d) FROM @ WHERE id % 50 = 7 OR id < 12000 GROUP BY a, id", false, false},
      // Too low: a new group every second row at first, then every row;
      // most rows kept by a filter expected to keep fewer.
      {"SELECT CASE WHEN id < 20000 THEN id - id % 2 ELSE id END, COUNT(*), SUM(d) FROM @ "
       "GROUP BY CASE WHEN id < 20000 THEN id - id % 2 ELSE id END",
       true, true, true},
      {"SELECT a, id, COUNT(*), SUM(d) FROM @ WHERE n > -990 AND d > -49000 GROUP BY a, id", true, false},
  };
  for (const Case& c : cases) {
    std::string sql = c.sql;
    sql.replace(sql.find('@'), 1, "read_parquet('wide')");
    auto reference = run(sql, 1, Road{});
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      auto got = run(sql, workers, Road{});
      ASSERT_TRUE(got) << sql << ": " << got.error();
      EXPECT_TRUE(columns(*got) == expected) << sql << " workers " << workers;
      if (workers == 1) {
        EXPECT_EQ(got->metrics.group_room_ahead > 0, c.ahead) << sql;
        EXPECT_EQ(got->metrics.group_room_estimated > 0, c.estimated) << sql;
        if (c.again) {
          EXPECT_GT(got->metrics.group_room_ahead, 1u) << sql;
        }
      }
    }
  }
  // A tally of the first case's groups worked out here: one per (a, id),
  // every id once, so the count of groups is the count of rows.
  auto total = run("SELECT COUNT(*), SUM(c), SUM(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s "
                   "FROM read_parquet('wide') GROUP BY a, id) g",
                   8, Road{});
  ASSERT_TRUE(total) << total.error();
  int64_t hundredths = 0;
  for (const Row& r : wide) hundredths += r.d.value_or(0);
  const int64_t magnitude = std::abs(hundredths);
  const std::string sum = std::string(hundredths < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." +
                          (magnitude % 100 < 10 ? "0" : "") + std::to_string(magnitude % 100);
  EXPECT_EQ(columns(*total), (std::vector<std::string>{"[180000]", "[180000]", "[" + sum + "]"}));
}

// Budgets from too small to roomy: room sized by the estimate gives the
// rows of a roomy budget or fails with the budget's message, and fits
// every budget from the least one it fits on.
// Each key shape is a test of its own (as one test they came near the
// 900-second limit in the sanitizer build).
class RoomByEstimate : public GroupingRoads {
 protected:
  void expect_budgets_fit_alike(const std::string& sql) {
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kRoomWideRows)));
    options_.memory_bytes = uint64_t(1) << 30;
    auto roomy = run(sql, 1, Road{});
    ASSERT_TRUE(roomy) << roomy.error();
    const auto expected = columns(*roomy);
    bool estimated = false, refused = false;
    bool fitted[2] = {false, false};
    for (uint64_t mib : {8u, 16u, 24u, 32u, 48u, 64u, 96u, 128u, 256u, 1024u}) {
      options_.memory_bytes = uint64_t(mib) << 20;
      for (uint64_t workers : {1u, 8u}) {
        auto now = run(sql, workers, Road{});
        if (!now) {
          refused = true;
          EXPECT_EQ(now.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u)
              << now.error() << " MiB " << mib << " workers " << workers;
          EXPECT_FALSE(fitted[workers == 8]) << sql << " refused at " << mib << " MiB, workers " << workers
                                             << ", after fitting a smaller budget";
          continue;
        }
        fitted[workers == 8] = true;
        EXPECT_TRUE(columns(*now) == expected) << sql << " MiB " << mib << " workers " << workers;
        estimated = estimated || now->metrics.group_room_estimated > 0;
      }
    }
    options_.memory_bytes = uint64_t(1) << 30;
    EXPECT_TRUE(estimated) << sql;
    EXPECT_TRUE(refused) << sql;
  }
};

TEST_F(RoomByEstimate, PairKeysFitTheBudgetsFromTheLeastOneOn) {
  expect_budgets_fit_alike("SELECT a, id, COUNT(*), SUM(d), MAX(n) FROM read_parquet('wide') GROUP BY a, id");
}

TEST_F(RoomByEstimate, OneKeyFitsTheBudgetsFromTheLeastOneOn) {
  expect_budgets_fit_alike("SELECT id, COUNT(*), SUM(d), AVG(n) FROM read_parquet('wide') GROUP BY id");
}

// Partitioned groupings put their groups out in the one-thread order,
// each batch's groups laid out through slots by row (merged where the
// budget refuses the slots). Hashed partitions of nearly a group a
// row and of few new groups a batch, key blocks spread over partitions
// with NULL keys, a HAVING condition tested by the partitions, and groups
// aggregated or ordered and limited above; under budgets from too small to
// roomy the rows are the roomy ones or the budget's refusal.
TEST_F(GroupingRoads, RowSlotsGiveTheOneThreadOrder) {
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kSmallWideRows)));
  const std::string cases[] = {
      "SELECT a, id, COUNT(*), SUM(d) FROM read_parquet('wide') GROUP BY a, id",
      "SELECT b, a, COUNT(*), SUM(n), MIN(t) FROM read_parquet('many') GROUP BY b, a",
      "SELECT a * 40000 + b, COUNT(*), MAX(t), SUM(d) FROM read_parquet('many') GROUP BY a * 40000 + b",
      "SELECT a, id, SUM(d) FROM read_parquet('wide') GROUP BY a, id HAVING SUM(d) > 20000",
      "SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s "
      "FROM read_parquet('wide') GROUP BY a, id) g",
      "SELECT a, b, SUM(n) FROM read_parquet('many') GROUP BY a, b ORDER BY 3 DESC, 1, 2 LIMIT 30",
  };
  for (const std::string& sql : cases) {
    auto reference = run(sql, 1, Road{});
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : {2u, 5u, 8u}) {
      auto got = run(sql, workers, Road{});
      ASSERT_TRUE(got) << sql << ": " << got.error();
      EXPECT_TRUE(columns(*got) == expected) << sql << " workers " << workers;
    }
  }
  const std::string sql = cases[0];
  auto roomy = run(sql, 1, Road{});
  ASSERT_TRUE(roomy) << roomy.error();
  const auto expected = columns(*roomy);
  bool fitted = false;
  for (uint64_t mib : {8u, 16u, 32u, 64u, 128u}) {
    options_.memory_bytes = uint64_t(mib) << 20;
    for (uint64_t workers : {2u, 8u}) {
      auto slotted = run(sql, workers, Road{});
      if (!slotted) {
        EXPECT_EQ(slotted.error().rfind(std::string(memory::kMemoryExhaustedPrefix), 0), 0u) << slotted.error();
        EXPECT_LT(mib, 128u) << slotted.error() << " workers " << workers;
        continue;
      }
      fitted = true;
      EXPECT_TRUE(columns(*slotted) == expected) << "MiB " << mib << " workers " << workers;
    }
  }
  EXPECT_TRUE(fitted);
}

// Hashed partitions fed every row of a scan on every slot but the calling
// thread's, and hashed rows listed and gathered per partition by the
// routing thread, against the one-thread rows in their order, at 1, 4 and
// 8 workers for pair keys of nearly a group a row, a TEXT key first, a
// HAVING, an aggregation and an ORDER BY ... LIMIT above, and a filtered
// scan; failures are the one-thread road's, and budgets from 4 to 64 MiB
// give the roomy rows or the budget's refusal.
class HelperRoads : public GroupingRoads {
 protected:
  void check(LaneSwitch flip);
};

void HelperRoads::check(LaneSwitch flip) {
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kSmallWideRows)));
  const std::string cases[] = {
      "SELECT a, id, COUNT(*), SUM(d) FROM read_parquet('wide') GROUP BY a, id",
      "SELECT b, a, COUNT(*), SUM(n), MIN(t), MAX(d) FROM read_parquet('many') GROUP BY b, a",
      "SELECT t, a, COUNT(*), AVG(d) FROM read_parquet('many') GROUP BY t, a",
      "SELECT a, id, SUM(d) FROM read_parquet('wide') GROUP BY a, id HAVING SUM(d) > 20000",
      "SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s "
      "FROM read_parquet('wide') GROUP BY a, id) g",
      "SELECT a, b, SUM(n) FROM read_parquet('many') GROUP BY a, b ORDER BY 3 DESC, 1, 2 LIMIT 30",
      "SELECT a, id, COUNT(*) FROM read_parquet('wide') WHERE n > 0 GROUP BY a, id",
      // Pair keys without NULL: a partition's rows of a batch may be read
      // in place.
      "SELECT COALESCE(a, -1), id, COUNT(*), SUM(d), MAX(n) FROM read_parquet('wide') GROUP BY COALESCE(a, -1), id",
  };
  const std::string failing[] = {
      "SELECT a, id, SUM(CASE WHEN id BETWEEN 40000 AND 40100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('wide') GROUP BY a, id",
      "SELECT a, b, MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('many') GROUP BY a, b",
  };
  const auto side = [this, flip](const std::string& sql, uint64_t workers, bool on) {
    return on_side(flip, on, [&] { return run(sql, workers, Road{}); });
  };
  // The states of new groups grow on the one-thread road as well.
  std::vector<uint64_t> worker_counts = {4, 8};
  if (!flip) worker_counts.insert(worker_counts.begin(), 1);
  for (const std::string& sql : cases) {
    auto reference = run(sql, 1, Road{});
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : worker_counts) {
      for (bool on : {false, true}) {
        const uint64_t lanes_before = fold::testing::every_row_lanes();
        const uint64_t in_place_before = fold::testing::in_place_pair_batches();
        auto got = side(sql, workers, on);
        ASSERT_TRUE(got) << sql << ": " << got.error();
        EXPECT_TRUE(columns(*got) == expected) << sql << " workers " << workers << " on " << on;
        if (workers >= 4) {
          EXPECT_GT(got->metrics.partition_fold_batches, 0u) << sql << " workers " << workers;
        }
        // Every row of the scan of pair keys reaches the helpers: at 8
        // workers some slots stay scan lanes.
        if (!flip && sql == cases[0]) {
          EXPECT_EQ(fold::testing::every_row_lanes() - lanes_before, workers == 8 ? 1u : 0u)
              << sql << " workers " << workers;
        }
        // At 8 workers (more participants than the routing thread gathers
        // for) the helpers read the pairs without NULL in place.
        if (!flip && sql.starts_with("SELECT COALESCE")) {
          EXPECT_EQ(fold::testing::in_place_pair_batches() > in_place_before, workers == 8)
              << sql << " workers " << workers;
        }
      }
    }
  }
  const auto one_thread = [&](const std::string& sql) { return run(sql, 1, Road{}); };
  if (flip) {
    ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_alike(failing, worker_counts, one_thread, side));
  } else {
    ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_of_reference(
        failing, worker_counts, one_thread,
        [&](const std::string& sql, uint64_t workers) { return side(sql, workers, true); }));
  }
  const auto roomy = [&] {
    auto r = run(cases[0], 1, Road{});
    return r ? columns(*r) : std::vector<std::string>{};
  }();
  ASSERT_FALSE(roomy.empty());
  bool passed = false, refused = false;
  // Over the smaller file the groups outgrow 12 MiB and fit in 32.
  for (uint64_t mib : {4u, 8u, 12u, 32u, 64u}) {
    options_.memory_bytes = uint64_t(mib) << 20;
    for (uint64_t workers : worker_counts) {
      auto new_road = side(cases[0], workers, true);
      if (!flip) {
        // No other road: the roomy rows or the budget's refusal.
        (new_road ? passed : refused) = true;
        if (new_road) {
          EXPECT_TRUE(columns(*new_road) == roomy) << "MiB " << mib << " workers " << workers;
        } else {
          EXPECT_TRUE(memory::is_memory_exhaustion(new_road.error())) << new_road.error();
        }
        continue;
      }
      auto old_road = side(cases[0], workers, false);
      ASSERT_NO_FATAL_FAILURE(test_support::expect_budget_alike(old_road, new_road, workers, passed, refused));
      if (new_road) {
        EXPECT_TRUE(columns(*new_road) == columns(*old_road)) << "MiB " << mib << " workers " << workers;
      }
    }
  }
  options_.memory_bytes = uint64_t(1) << 30;
  EXPECT_TRUE(passed && refused);
}

// The roads users get: every slot but the calling thread's and one scan
// lane from 8 workers, pairs read in place, rows listed and, for a few
// partitions, gathered by the routing thread, and a batch's new groups'
// states made once its rows found their groups (at one worker too).
TEST_F(HelperRoads, UsersRoadsGiveTheOneThreadRows) { check(nullptr); }

// Group state of fewer bytes, with no switch left: the output's rows
// walked through the order, the order of an unordered partitioned grouping
// kept as where each partition starts, and a partition's COUNT(*) reading
// the counts of a SUM or AVG beside it while no argument of it was NULL,
// to the end or until NULLs late in the file reach some partitions and not
// others, against the one-thread rows, the roomy rows or the budget's
// refusal.
// At 1, 2, 4, 5 and 8 workers, over pair keys of small values (the
// compact index's narrow keys), keys past 32 bits from late in the file on
// (its keys widened part-way), NULL keys, DECIMAL and INTEGER sums with
// NULLs: the one-thread rows in their order; sums overflowing late, an
// argument failing and a REAL sum are the one-thread road's failures;
// budgets give the roomy rows or the budget's refusal, and with spill
// settings the grouping runs out of core to the in-memory rows.
// Over the wide file's first fifth (kSmallWideRows): keys past 32 bits from
// row 50,000, sums past 64 bits from row 58,000, NULL arguments in the last
// ten rows, and groups of id % 1000 as many rows each as id % 5000 over
// the whole file.
class LeanGroupState : public GroupingRoads {
 protected:
  // The cases' rows at every worker count; the failures; budgets and spill
  // (three parts, each a test, for the same reason).
  enum class Part { kRows, kFailures, kBudgetsAndSpill };
  void check(LaneSwitch flip, Part part);
};

void LeanGroupState::check(LaneSwitch flip, Part part) {
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kSmallWideRows)));
  const std::string cases[] = {
      "SELECT a, id, COUNT(*), SUM(d), SUM(n), AVG(d) FROM read_parquet('wide') GROUP BY a, id",
      "SELECT COUNT(*), SUM(c), MAX(s), SUM(i) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s, "
      "SUM(n) AS i FROM read_parquet('wide') GROUP BY a, id) g",
      // Fewer groups than partitions: some partitions have none.
      "SELECT COUNT(*), SUM(c), MIN(s) FROM (SELECT b, a % 2 AS h, COUNT(*) AS c, SUM(n) AS s "
      "FROM read_parquet('many') GROUP BY b, a % 2) g",
      // Keys past 32 bits from row 50,000 on, and negative ones.
      "SELECT CASE WHEN id >= 50000 THEN id * 10000000000 ELSE id END, a, COUNT(*), SUM(d), MIN(n) "
      "FROM read_parquet('wide') GROUP BY CASE WHEN id >= 50000 THEN id * 10000000000 ELSE id END, a",
      // Sums past 64 bits from late in the file on.
      "SELECT a % 7, id % 1000, SUM(CASE WHEN id >= 58000 THEN 90000000000000000.00 ELSE d END), COUNT(*), "
      "SUM(n) FROM read_parquet('wide') GROUP BY a % 7, id % 1000",
      "SELECT b, a, COUNT(*), SUM(n), SUM(d), MAX(t) FROM read_parquet('many') GROUP BY b, a",
      // One numeric key (partitions by key blocks, runs of one key): sums
      // past 64 bits late; few groups a partition.
      "SELECT id % 800, COUNT(*), SUM(CASE WHEN id >= 58000 THEN 90000000000000000.00 ELSE d END), AVG(n) "
      "FROM read_parquet('wide') GROUP BY id % 800",
      "SELECT a, SUM(d), AVG(d), COUNT(*), SUM(CASE WHEN id >= 58000 THEN 90000000000000000.00 ELSE d END) "
      "FROM read_parquet('wide') GROUP BY a",
      "SELECT a, id, SUM(d) FROM read_parquet('wide') GROUP BY a, id HAVING SUM(d) > 20000 ORDER BY 3, 1, 2 "
      "LIMIT 100",
      // COUNT(*) beside a SUM of no NULL (its counts are the SUM's to the
      // end), twice, before the SUM, and above a HAVING on it.
      "SELECT a, id, COUNT(*), SUM(id), MIN(n) FROM read_parquet('wide') GROUP BY a, id",
      "SELECT a % 7, id % 1000, COUNT(*), MAX(d), SUM(id), COUNT(*) * 2, COUNT(n) "
      "FROM read_parquet('wide') GROUP BY a % 7, id % 1000",
      "SELECT COUNT(*), SUM(c), MAX(c), SUM(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(id) AS s "
      "FROM read_parquet('wide') GROUP BY a, id) g",
      "SELECT a, id % 600, COUNT(*), SUM(id) FROM read_parquet('wide') GROUP BY a, id % 600 "
      "HAVING COUNT(*) > 2",
      // NULL arguments only in the last rows: the partitions they reach
      // count on their own from there, the others would not.
      "SELECT a % 7, id % 1000, COUNT(*), AVG(CASE WHEN id >= 59990 THEN NULL ELSE id END) "
      "FROM read_parquet('wide') GROUP BY a % 7, id % 1000",
      "SELECT COUNT(*), SUM(c), MAX(c), SUM(s) FROM (SELECT a, id, COUNT(*) AS c, "
      "SUM(CASE WHEN id >= 59990 THEN NULL ELSE id END) AS s FROM read_parquet('wide') GROUP BY a, id) g",
  };
  const std::string failing[] = {
      "SELECT a % 7, id % 1000, SUM(CASE WHEN id >= 58000 THEN 9000000000000000000 ELSE n END), COUNT(*) "
      "FROM read_parquet('wide') GROUP BY a % 7, id % 1000",
      "SELECT a, id, SUM(CASE WHEN id BETWEEN 56000 AND 56100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('wide') GROUP BY a, id",
      "SELECT a % 7, id % 1000, SUM(CASE WHEN id >= 56000 THEN 900000000000000000000000000000000000.00 "
      "ELSE d END) FROM read_parquet('wide') GROUP BY a % 7, id % 1000",
      "SELECT a, b, MAX(FACTORIAL(CASE WHEN id BETWEEN 30000 AND 30010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('many') GROUP BY a, b",
      // REAL sums are refused as before.
      "SELECT a, id, SUM(n::real) FROM read_parquet('wide') GROUP BY a, id",
  };
  const std::vector<uint64_t> worker_counts = {1, 2, 4, 5, 8};
  const auto side = [this, flip](const std::string& sql, uint64_t workers, bool on) {
    return on_side(flip, on, [&] { return run(sql, workers, Road{}); });
  };
  const auto row_cases = part == Part::kRows ? std::span<const std::string>(cases) : std::span<const std::string>();
  for (const std::string& sql : row_cases) {
    auto reference = side(sql, 1, false);
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : worker_counts) {
      const uint64_t small_before = aggregation::testing::small_sum_states();
      auto got = side(sql, workers, true);
      ASSERT_TRUE(got) << sql << ": " << got.error();
      EXPECT_TRUE(columns(*got) == expected) << sql << " workers " << workers;
      if (workers >= 4) {
        EXPECT_GT(got->metrics.partition_fold_batches, 0u) << sql << " workers " << workers;
        // The partitions' sums start in 64 bits.
        EXPECT_GT(aggregation::testing::small_sum_states(), small_before) << sql << " workers " << workers;
      }
    }
  }
  if (part == Part::kRows) return;
  if (part == Part::kFailures) {
    const auto one_thread = [&](const std::string& sql) { return side(sql, 1, false); };
    if (flip) {
      ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_alike(failing, worker_counts, one_thread, side));
    } else {
      ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_of_reference(
          failing, worker_counts, one_thread,
          [&](const std::string& sql, uint64_t workers) { return side(sql, workers, true); }));
    }
    return;
  }
  bool passed = false, refused = false;
  // Over the smaller file the first two cases are refused at 16 and 20 MiB
  // and pass from 20 and 24 MiB on, whichever the road and worker count.
  std::vector<std::vector<std::string>> roomy;
  for (const std::string& sql : {cases[0], cases[1]}) {
    auto r = side(sql, 1, false);
    ASSERT_TRUE(r) << r.error();
    roomy.push_back(columns(*r));
  }
  for (uint64_t mib : {4u, 8u, 12u, 32u, 48u, 64u}) {
    options_.memory_bytes = uint64_t(mib) << 20;
    for (uint64_t workers : worker_counts) {
      for (size_t c = 0; c < 2; ++c) {
        const std::string& sql = cases[c];
        auto new_road = side(sql, workers, true);
        if (!flip) {
          // No other road: the roomy rows or the budget's refusal.
          (new_road ? passed : refused) = true;
          if (new_road) {
            EXPECT_TRUE(columns(*new_road) == roomy[c]) << "MiB " << mib << " workers " << workers;
          } else {
            EXPECT_TRUE(memory::is_memory_exhaustion(new_road.error())) << new_road.error();
          }
          continue;
        }
        auto old_road = side(sql, workers, false);
        ASSERT_NO_FATAL_FAILURE(test_support::expect_budget_alike(old_road, new_road, workers, passed, refused));
        if (new_road) {
          EXPECT_TRUE(columns(*new_road) == columns(*old_road)) << "MiB " << mib << " workers " << workers;
        }
      }
    }
  }
  options_.memory_bytes = uint64_t(1) << 30;
  EXPECT_TRUE(passed && refused);
  // Out of core: the in-memory rows as multisets on both sides.
  const std::string spilled = "SELECT a, id, COUNT(*), SUM(d), SUM(n) FROM read_parquet('many') GROUP BY a, id";
  auto in_memory = side(spilled, 1, false);
  ASSERT_TRUE(in_memory) << in_memory.error();
  options_.spill = test_support::spill_settings(dir_ / "spill");
  options_.memory_bytes = uint64_t(12) << 20;
  for (uint64_t workers : {1u, 8u}) {
    for (bool on : {false, true}) {
      auto got = side(spilled, workers, on);
      ASSERT_TRUE(got) << got.error() << " workers " << workers << " on " << on;
      EXPECT_GT(got->metrics.spill_files_created, 0u) << "workers " << workers << " on " << on;
      EXPECT_EQ(test_support::sorted_row_texts(*got), test_support::sorted_row_texts(*in_memory))
          << "workers " << workers << " on " << on;
    }
  }
  options_.spill.reset();
  options_.memory_bytes = uint64_t(1) << 30;
  if (!flip) {
    // A COUNT(*) beside a SUM of no NULL reads its counts.
    const std::string& followed = cases[9];
    const uint64_t before = fold::testing::followed_count_folds();
    auto got = run(followed, 8, Road{});
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(fold::testing::followed_count_folds(), before) << followed;
  }
}

// The roads users get (the compact pair index, a partitioned fold's
// SUM/AVG states in 64 bits while their sums fit, an unordered fold's
// order kept as where each partition starts, a partition's COUNT(*)
// reading the counts of a SUM beside it, among them) against the
// one-thread road.
TEST_F(LeanGroupState, UsersRoadsGiveTheOneThreadRows) { check(nullptr, Part::kRows); }

TEST_F(LeanGroupState, UsersRoadsFailAsTheOneThreadRoad) { check(nullptr, Part::kFailures); }

TEST_F(LeanGroupState, UsersRoadsFitAndSpillAlike) { check(nullptr, Part::kBudgetsAndSpill); }


// Hashed batches of few rows held and routed together, against each batch
// routed as it comes: the one-thread rows in their order at 1 to 8
// workers, over stretches a filter passes whole (batches routed alone,
// after the held ones before them) between stretches it passes a few rows
// of, and under filters passing few rows everywhere; a HAVING, an
// aggregation and an ORDER BY ... LIMIT above; a TEXT key first and an
// INTEGER sum keep every batch apart. The counts of one case
// against a tally in first-appearance order; failures met late in the
// scan are the one-thread road's; budgets fit or refuse alike.
TEST_F(GroupingRoads, JoinedSmallBatchesGiveTheOneThreadRows) {
  const std::vector<Row> wide = wide_rows(kSmallWideRows);
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide));
  // Row groups of 5,000 rows: a batch passed whole is past kJoinedRows / 2.
  options_.batch_rows = 8192;
  const auto passes = [](const Row& r) { return r.id % 20000 < 5000 || (r.n && *r.n > 940); };
  const std::string kept = " WHERE id % 20000 < 5000 OR n > 940 ";
  struct Case {
    std::string sql;
    bool joined;  // batches held and joined from 4 workers on
  };
  const Case cases[] = {
      {"SELECT b, a, COUNT(*) FROM read_parquet('wide')" + kept + "GROUP BY b, a", true},
      {"SELECT a, id, COUNT(*), SUM(d) FROM read_parquet('wide')" + kept + "GROUP BY a, id", true},
      {"SELECT b, a, AVG(d), MIN(d), MAX(d), COUNT(n) FROM read_parquet('wide')" + kept + "GROUP BY b, a", true},
      {"SELECT a, id, SUM(d) FROM read_parquet('wide') WHERE n > 900 GROUP BY a, id HAVING SUM(d) > 0", true},
      {"SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s "
       "FROM read_parquet('wide') WHERE n > 980 GROUP BY a, id) g",
       true},
      {"SELECT a, id, MAX(d) FROM read_parquet('wide')" + kept + "GROUP BY a, id ORDER BY 3 DESC, 1, 2 LIMIT 40",
       true},
      // A TEXT key paired with a number (no key rows encoded on the scan
      // lanes) joins too; an INTEGER sum (checked row by row) keeps every
      // batch apart.
      {"SELECT t, a, COUNT(*), SUM(d) FROM read_parquet('many') WHERE n > 700 GROUP BY t, a", true},
      {"SELECT a, id, SUM(n) FROM read_parquet('wide') WHERE n > 900 GROUP BY a, id", false},
  };
  const auto side = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1, Road{});
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : {2u, 3u, 4u, 5u, 8u}) {
      const uint64_t before = fold::testing::joined_batches();
      auto got = side(c.sql, workers);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_TRUE(columns(*got) == expected) << c.sql << " workers " << workers;
      const bool joined = fold::testing::joined_batches() > before;
      EXPECT_EQ(joined, c.joined && workers >= 4) << c.sql << " workers " << workers;
    }
  }
  // The first case worked out here: rows per (b, a) in first-appearance order.
  using Key = std::pair<std::optional<int64_t>, std::optional<int64_t>>;
  std::vector<Key> order;
  std::map<Key, int64_t> tally;
  for (const Row& r : wide) {
    if (!passes(r)) continue;
    auto [it, fresh] = tally.try_emplace(Key{r.b, r.a}, 0);
    if (fresh) order.push_back(it->first);
    ++it->second;
  }
  auto show = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; };
  std::string bs, as, counts;
  for (const Key& k : order) {
    const std::string sep = bs.empty() ? "" : ", ";
    bs += sep + show(k.first);
    as += sep + show(k.second);
    counts += sep + std::to_string(tally[k]);
  }
  auto tallied = side(cases[0].sql, 8);
  ASSERT_TRUE(tallied) << tallied.error();
  EXPECT_EQ(columns(*tallied), (std::vector<std::string>{"[" + bs + "]", "[" + as + "]", "[" + counts + "]"}));
  // Failures late in the scan, with batches held: an argument's evaluation
  // and a DECIMAL product out of range.
  const std::string failing[] = {
      "SELECT a, id, MAX(FACTORIAL(CASE WHEN id BETWEEN 40000 AND 40010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('wide') WHERE n > 900 OR id BETWEEN 40000 AND 40010 GROUP BY a, id",
      "SELECT a, id, SUM(CASE WHEN id BETWEEN 40000 AND 40100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('wide') WHERE n > 900 OR id BETWEEN 40000 AND 40100 GROUP BY a, id",
  };
  ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_of_reference(
      failing, {4u, 8u}, [&](const std::string& sql) { return run(sql, 1, Road{}); }, side));
  const auto roomy = side(cases[1].sql, 1);
  test_support::expect_budgets_fit_or_refuse(
      options_, {uint64_t(4) << 20, uint64_t(8) << 20, uint64_t(16) << 20, uint64_t(32) << 20, uint64_t(128) << 20},
      {4, 8}, roomy, [&](uint64_t workers) { return side(cases[1].sql, workers); });
  options_.memory_bytes = uint64_t(1) << 30;
}

// Each batch's rows listed by hashed partition on the scan lanes: the
// one-thread rows
// in their order at 1, 2, 4, 5 and 8 workers for a route key with NULLs, a
// TEXT key first, filters passing every row, most, none and a few (small
// batches held and joined unlisted, or listed and routed alone where an
// INTEGER sum keeps them apart), a HAVING, an aggregate and an ORDER BY ...
// LIMIT above; failures met late in the scan are the one-thread road's; under
// budgets the roomy rows or the budget's refusal, and with spill settings the
// rows stay the same.
// Each part below is a test of its own: as one test they ran past the
// 900-second limit in the sanitizer build.
struct LaneRouteCase {
  std::string sql;
  bool listed;  // batches routed by the lanes' lists from 4 workers on
};

const LaneRouteCase kLaneRouteCases[] = {
    {"SELECT a, id, COUNT(*), SUM(d) FROM read_parquet('wide') GROUP BY a, id", true},
    {"SELECT t, a, COUNT(*), AVG(d) FROM read_parquet('many') GROUP BY t, a", true},
    // Small batches held and joined go unlisted; batches past half the
    // joined rows, and small ones an INTEGER sum keeps apart, are listed.
    {"SELECT a, id, COUNT(*), MIN(d), MAX(n) FROM read_parquet('wide') WHERE n > 900 GROUP BY a, id", false},
    {"SELECT a, id, COUNT(*), MIN(d) FROM read_parquet('wide') WHERE n > -900 GROUP BY a, id", true},
    {"SELECT a, id, COUNT(*) FROM read_parquet('wide') WHERE id >= 0 GROUP BY a, id", true},
    {"SELECT a, id, COUNT(*) FROM read_parquet('wide') WHERE n > 5000 GROUP BY a, id", false},
    {"SELECT a, id, SUM(n) FROM read_parquet('wide') WHERE n > 900 GROUP BY a, id", true},
    {"SELECT a, id, SUM(d) FROM read_parquet('wide') WHERE n > -800 GROUP BY a, id HAVING SUM(d) > 20000", true},
    {"SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s "
     "FROM read_parquet('wide') GROUP BY a, id) g",
     true},
    {"SELECT a, id, MAX(d) FROM read_parquet('wide') WHERE n > 800 GROUP BY a, id ORDER BY 3 DESC, 1, 2 LIMIT 40",
     false},
    {"SELECT a, b, SUM(n) FROM read_parquet('many') GROUP BY a, b ORDER BY 3 DESC, 1, 2 LIMIT 30", true},
};

class LaneRoutes : public GroupingRoads {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GroupingRoads::SetUp());
    ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kSmallWideRows)));
    // Row groups of 5,000 rows: a batch passed whole is routed alone.
    options_.batch_rows = 8192;
  }
  Result<execute::Execution> side(const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); }
  void expect_rows(std::span<const LaneRouteCase> cases) {
    for (const LaneRouteCase& c : cases) {
      auto reference = run(c.sql, 1, Road{});
      ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
      const auto expected = columns(*reference);
      for (uint64_t workers : {2u, 4u, 5u, 8u}) {
        const uint64_t before = fold::testing::lane_routed_batches();
        auto got = side(c.sql, workers);
        ASSERT_TRUE(got) << c.sql << ": " << got.error();
        EXPECT_TRUE(columns(*got) == expected) << c.sql << " workers " << workers;
        const bool listed = fold::testing::lane_routed_batches() > before;
        // A grouping fed every row of its scan is folded by partitions
        // from 2 workers, a filtered one from 4.
        const uint64_t from = c.sql.find(" WHERE ") == std::string::npos ? 2 : 4;
        EXPECT_EQ(listed, c.listed && workers >= from) << c.sql << " workers " << workers;
      }
    }
  }
};

TEST_F(LaneRoutes, KeysAndFiltersGiveTheOneThreadRows) {
  expect_rows(std::span(kLaneRouteCases).first(6));
}

TEST_F(LaneRoutes, GroupingsFilteredAndAggregatedAboveGiveTheOneThreadRows) {
  expect_rows(std::span(kLaneRouteCases).subspan(6));
}

TEST_F(LaneRoutes, FailuresBudgetsAndSpillAsTheOneThreadRoad) {
  const std::span<const LaneRouteCase> cases = kLaneRouteCases;
  // Failures late in the scan, routed alone and held: a DECIMAL product
  // out of range and an argument's evaluation.
  const std::string failing[] = {
      "SELECT a, id, SUM(CASE WHEN id BETWEEN 40000 AND 40100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('wide') GROUP BY a, id",
      "SELECT a, id, MAX(FACTORIAL(CASE WHEN id BETWEEN 40000 AND 40010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('wide') WHERE n > 900 OR id BETWEEN 40000 AND 40010 GROUP BY a, id",
  };
  ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_of_reference(
      failing, {4u, 5u, 8u}, [&](const std::string& sql) { return run(sql, 1, Road{}); },
      [&](const std::string& sql, uint64_t workers) { return side(sql, workers); }));
  for (const LaneRouteCase* c : {&cases[0], &cases[3]}) {
    SCOPED_TRACE(c->sql);
    const auto roomy = side(c->sql, 1);
    test_support::expect_budgets_fit_or_refuse(
        options_, {uint64_t(4) << 20, uint64_t(8) << 20, uint64_t(16) << 20, uint64_t(32) << 20, uint64_t(128) << 20},
        {4, 8}, roomy, [&](uint64_t workers) { return side(c->sql, workers); });
  }
  // With spill settings under a budget the groups outgrow (such a grouping
  // folds on one thread, whichever the side).
  auto reference = run(cases[0].sql, 1, Road{});
  ASSERT_TRUE(reference) << reference.error();
  const auto expected = test_support::sorted_row_texts(*reference);
  options_.spill = test_support::spill_settings(dir_ / "spill");
  options_.memory_bytes = uint64_t(12) << 20;
  for (uint64_t workers : {4u, 8u}) {
    auto got = side(cases[0].sql, workers);
    ASSERT_TRUE(got) << got.error() << " workers " << workers;
    EXPECT_GT(got->metrics.spill_files_created, 0u) << "workers " << workers;
    EXPECT_EQ(test_support::sorted_row_texts(*got), expected) << "workers " << workers;
  }
  options_.spill.reset();
  options_.memory_bytes = uint64_t(1) << 30;
}

// A lone numeric key folded by key blocks, each batch of several blocks
// listed by the scan lanes and put in the order of its list (each
// partition reading its own run), batches whose lane's join did not group
// them among them: the one-thread rows in their order at 2, 3, 4 and 8
// workers for keys spread over two blocks and over hundreds (INTEGER and
// DECIMAL, with NULLs), clustered keys (batches of one block but for those
// that straddle two), a HAVING and an aggregate above, EXCEPT; failures met
// late in the scan are the one-thread road's, and budgets give those rows
// or refuse with the budget's message.
TEST_F(GroupingRoads, KeyBlocksListedByTheLanesGiveTheOneThreadRows) {
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kSmallWideRows)));
  // Ten batches a row group, which the lanes' joins do not group; past a
  // few such joins a lane joins one run of batches in sixteen, so at 4
  // workers (forty batches or more a reader) some go on listed.
  options_.batch_rows = 500;
  // Listed: whether batches are listed at 4 workers (where the lanes'
  // joins do not group them first: a key of nearly a value a row), or
  // nothing where that depends on which joins group.
  struct Case {
    std::string sql;
    std::optional<bool> listed;
  };
  const Case cases[] = {
      {"SELECT n, COUNT(*), SUM(d), MIN(id) FROM read_parquet('wide') GROUP BY n", std::nullopt},
      {"SELECT d, COUNT(*), SUM(n), MAX(a) FROM read_parquet('wide') GROUP BY d", true},
      {"SELECT n, SUM(d) FROM read_parquet('wide') WHERE a > 3 GROUP BY n HAVING COUNT(*) > 20", std::nullopt},
      {"SELECT COUNT(*), SUM(c) FROM (SELECT d, COUNT(*) AS c FROM read_parquet('wide') GROUP BY d) g", true},
      {"SELECT COUNT(*) FROM (SELECT d FROM read_parquet('wide') EXCEPT SELECT d FROM read_parquet('many')) k",
       true},
      {"SELECT id, SUM(n) FROM read_parquet('wide') GROUP BY id", std::nullopt},
  };
  for (const Case& c : cases) {
    auto reference = run(c.sql, 1);
    ASSERT_TRUE(reference) << c.sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : {2u, 3u, 4u, 8u}) {
      const uint64_t before = fold::testing::lane_routed_batches();
      auto got = run(c.sql, workers);
      ASSERT_TRUE(got) << c.sql << ": " << got.error();
      EXPECT_TRUE(columns(*got) == expected) << c.sql << " workers " << workers;
      const bool listed = fold::testing::lane_routed_batches() > before;
      if (workers == 4 && c.listed) {
        EXPECT_EQ(listed, *c.listed) << c.sql << " workers " << workers;
      }
    }
  }
  const std::string failing[] = {
      "SELECT d, SUM(CASE WHEN id BETWEEN 50000 AND 50100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('wide') GROUP BY d",
  };
  ASSERT_NO_FATAL_FAILURE(test_support::expect_failures_of_reference(
      failing, {2u, 4u, 8u}, [&](const std::string& sql) { return run(sql, 1); },
      [&](const std::string& sql, uint64_t workers) { return run(sql, workers); }));
  const auto roomy = run(cases[1].sql, 1);
  test_support::expect_budgets_fit_or_refuse(
      options_, {uint64_t(2) << 20, uint64_t(4) << 20, uint64_t(8) << 20, uint64_t(32) << 20}, {2, 4, 8}, roomy,
      [&](uint64_t workers) { return run(cases[1].sql, workers); });
}

// Scan lanes applying a WHERE filter the INTEGER columns it does not read
// before widening them, against the plain road: at 1, 2, 5 and 8 workers, filters keeping few rows (held and joined batches), none, most
// (grouped under the mask) and every row, a predicate over a key itself,
// keys computed from waiting columns, INTEGER sums and NULLs, a TEXT key
// beside them and an aggregate above give the one-worker rows in their
// order; failures of the predicate, a key and a sum met late in the scan
// are the plain road's, and budgets refuse with the budget's message or
// pass with those rows.
TEST_F(GroupingRoads, ColumnsFilteredBeforeWideningGiveTheRowsOfColumnsWidenedFirst) {
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kSmallWideRows)));
  options_.batch_rows = 8192;
  const auto over = [this](const std::string& sql, uint64_t workers) { return run(sql, workers, Road{}); };
  const std::vector<std::string> cases = {
      "SELECT a, id, COUNT(*), SUM(d) FROM read_parquet('wide') WHERE n > 900 GROUP BY a, id",
      "SELECT b, a, SUM(n), COUNT(n), MIN(id) FROM read_parquet('wide') WHERE d > 40000 GROUP BY b, a",
      "SELECT a, id, COUNT(*) FROM read_parquet('wide') WHERE n > 5000 GROUP BY a, id",
      "SELECT a, id, SUM(n), MAX(d) FROM read_parquet('wide') WHERE n > -900 GROUP BY a, id",
      "SELECT a, b, COUNT(*), SUM(n) FROM read_parquet('wide') WHERE id >= 0 GROUP BY a, b",
      "SELECT a, id, COUNT(*) FROM read_parquet('wide') WHERE a % 7 = 3 AND n < 0 GROUP BY a, id",
      "SELECT a + b, id % 1000, COUNT(*), SUM(d) FROM read_parquet('wide') WHERE n BETWEEN 100 AND 300 "
      "GROUP BY a + b, id % 1000",
      "SELECT t, a, COUNT(*), SUM(n) FROM read_parquet('many') WHERE n > 700 GROUP BY t, a",
      "SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(n) AS s "
      "FROM read_parquet('wide') WHERE d < -30000 GROUP BY a, id) g",
  };
  const uint64_t before = execute::scan_projection::testing::filtered_first_batches();
  const auto plain_road = [this](const std::string& sql) { return plain(sql); };
  ASSERT_NO_FATAL_FAILURE(expect_as_plain(cases, false, over, plain_road));
  EXPECT_GT(execute::scan_projection::testing::filtered_first_batches(), before);
  const std::vector<std::string> failing = {
      "SELECT a, id, COUNT(*) FROM read_parquet('wide') WHERE FACTORIAL(CASE WHEN id = 50000 THEN 25 ELSE 1 END) > 0 "
      "GROUP BY a, id",
      "SELECT a * 100000000000000000000000000000000000000, id, COUNT(*) FROM read_parquet('wide') "
      "WHERE n > 900 AND id > 40000 GROUP BY 1, 2",
      "SELECT a, id, SUM(CASE WHEN id BETWEEN 56000 AND 56100 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('wide') WHERE n > 500 GROUP BY a, id",
  };
  ASSERT_NO_FATAL_FAILURE(expect_as_plain(failing, true, over, plain_road));
  auto reference = plain(cases[0]);
  ASSERT_TRUE(reference) << reference.error();
  expect_rows_or_refusal(options_, {2u, 4u, 8u, 16u, 32u, 64u}, {1u, 2u, 5u, 8u}, columns(*reference),
                         [&](uint64_t workers) { return over(cases[0], workers); });
}

// Batches too small to be listed by partition joined on the thread that
// read them (scan lanes, the calling thread) within their row group, and
// listed once they hold enough rows (where batches alone would be held and
// joined by the fold): row
// groups of five batches, filters keeping few rows (joined, still too few
// to list), most (joined and listed) and a stretch of each, a HAVING, an
// aggregate and an ORDER BY ... LIMIT above give the one-thread rows in
// their order at 1 to 8 workers; an argument failing and a DECIMAL product
// out of range late in the scan, met while batches before them are held,
// are the one-thread road's failures; budgets refuse with the budget's
// message or pass with those rows.
TEST_F(GroupingRoads, LaneJoinedBatchesGiveTheRowsOfBatchesGoingOnAlone) {
  ASSERT_NO_FATAL_FAILURE(write_rows(dir_ / "wide.parquet", wide_rows(kSmallWideRows)));
  options_.batch_rows = 1000;
  struct Case {
    std::string sql;
    bool joined;  // from 4 workers on
  };
  const Case cases[] = {
      {"SELECT a, id, COUNT(*), MIN(d), MAX(d) FROM read_parquet('wide') WHERE n > -900 GROUP BY a, id", true},
      {"SELECT b, a, COUNT(*), AVG(d) FROM read_parquet('wide') WHERE id % 20000 < 5000 OR n > 940 GROUP BY b, a",
       true},
      {"SELECT a, id, SUM(d) FROM read_parquet('wide') WHERE n > -700 GROUP BY a, id HAVING SUM(d) > 20000", true},
      {"SELECT COUNT(*), SUM(c), MAX(s) FROM (SELECT a, id, COUNT(*) AS c, SUM(d) AS s "
       "FROM read_parquet('wide') WHERE n > -950 GROUP BY a, id) g",
       true},
      {"SELECT a, id, MAX(d) FROM read_parquet('wide') WHERE n > 700 GROUP BY a, id ORDER BY 3 DESC, 1, 2 LIMIT 40",
       true},
      // A filter keeping one row in twenty goes to the decoder, whose
      // batches of passing rows each take a whole row group: none to join.
      {"SELECT a, id, COUNT(*), SUM(d) FROM read_parquet('wide') WHERE n > 900 GROUP BY a, id", false},
  };
  bool listed = false;
  for (const auto& [sql, joins] : cases) {
    auto reference = run(sql, 1, Road{});
    ASSERT_TRUE(reference) << sql << ": " << reference.error();
    const auto expected = columns(*reference);
    for (uint64_t workers : {1u, 2u, 4u, 5u, 8u}) {
      const uint64_t joined_before = execute::scan_projection::testing::lane_joined_batches();
      const uint64_t listed_before = fold::testing::lane_routed_batches();
      auto got = run(sql, workers, Road{});
      ASSERT_TRUE(got) << sql << ": " << got.error();
      EXPECT_TRUE(columns(*got) == expected) << sql << " workers " << workers;
      const bool joined = execute::scan_projection::testing::lane_joined_batches() > joined_before;
      EXPECT_EQ(joined, joins && workers >= 4) << sql << " workers " << workers;
      if (workers >= 4 && sql.find("n > -") != std::string::npos) {
        listed = listed || fold::testing::lane_routed_batches() > listed_before;
      }
    }
  }
  EXPECT_TRUE(listed) << "no joined batch was listed by partition";
  const std::string failing[] = {
      "SELECT a, id, MAX(FACTORIAL(CASE WHEN id BETWEEN 40000 AND 40010 THEN 25 ELSE 1 END)) "
      "FROM read_parquet('wide') WHERE n > 900 OR id BETWEEN 40000 AND 40010 GROUP BY a, id",
      "SELECT a, id, SUM(CASE WHEN id BETWEEN 40300 AND 40400 THEN n * 40000000000000000000000000000000000 "
      "ELSE d END) FROM read_parquet('wide') WHERE n > -900 OR id BETWEEN 40300 AND 40400 GROUP BY a, id",
  };
  for (const std::string& sql : failing) {
    auto reference = run(sql, 1, Road{});
    ASSERT_FALSE(reference) << sql;
    for (uint64_t workers : {1u, 4u, 8u}) {
      auto got = run(sql, workers, Road{});
      ASSERT_FALSE(got) << sql << " workers " << workers;
      EXPECT_EQ(got.error(), reference.error()) << sql << " workers " << workers;
    }
  }
  auto reference = run(cases[0].sql, 1, Road{});
  ASSERT_TRUE(reference) << reference.error();
  expect_rows_or_refusal(options_, {4u, 8u, 16u, 32u, 128u}, {4u, 8u}, columns(*reference),
                         [&](uint64_t workers) { return run(cases[0].sql, workers, Road{}); });
}

}  // namespace
}  // namespace quorlix
