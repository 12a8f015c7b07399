// Runs a query on the relational road, for fixtures that read their own
// Parquet files through read_parquet.
#pragma once

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "execute.h"
#include "execute/stream.h"
#include "memory.h"
#include "rel/planner.h"
#include "types.h"
#include "support/bound.h"

namespace quorlix::test_support {

// 9 and 37 zeros, a DECIMAL(38, 0) value two of which add up past 38
// digits: fixtures put it where a sum is to fail.
inline constexpr types::int128 kHuge =
    types::int128(9) * types::int128(1000000000000000000) * types::int128(1000000000000000000) * 10;

// Prepares `sql` with `local` resolving read_parquet paths and executes it
// with `options`; a query that does not take the relational road is an error.
inline Result<execute::Execution> run_relational(const std::string& sql, const execute::Options& options,
                                                 const execute::LocalFiles& local) {
  QX_ASSIGN_OR_RETURN(execute::Prepared prepared, execute::prepare_with_local_files(sql, {}, options, {}, &local));
  if (!prepared.node) return Err("expected the relational road");
  return execute::execute(prepared, options);
}

// Local files that resolve read_parquet('t') to `file` and refuse every
// other name: the one-file fixtures' view of the disk.
inline execute::LocalFiles one_parquet_file(std::string file) {
  return [file = std::move(file)](std::string_view reader, std::string_view path) -> Result<std::string> {
    if (reader != "read_parquet" || path != "t") return Err("no such file");
    return file;
  };
}

// Local files that resolve read_parquet('NAME') to DIR/NAME.parquet for
// each of `names` and refuse every other name: the many-file fixtures' view.
inline execute::LocalFiles parquet_files_in(std::filesystem::path dir, std::vector<std::string> names) {
  return [dir = std::move(dir), names = std::move(names)](std::string_view reader,
                                                          std::string_view path) -> Result<std::string> {
    if (reader != "read_parquet" || std::find(names.begin(), names.end(), path) == names.end()) {
      return Err("no such file");
    }
    return (dir / (std::string(path) + ".parquet")).string();
  };
}

// A test's folder of Parquet files in the temporary directory, named
// after the test's `name` and the process (made by make_folder, removed
// after the test), with the options and local files its statements run
// with: a budget of 1 GiB unless the test sets one.
class FolderFixture : public ::testing::Test {
 protected:
  void make_folder(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    options_.memory_bytes = uint64_t(1) << 30;
  }
  // Reads read_parquet('t') from `file` in batches of 1000 rows, with the
  // partitioned roads taken at any estimate: the one-file fixtures are far
  // smaller than the half million rows partitions otherwise wait for.
  // TearDown turns the estimates back on.
  void use_small_file(const std::filesystem::path& file) {
    execute::testing::set_estimated_partitions(false);
    options_.batch_rows = 1000;
    local_ = one_parquet_file(file.string());
  }
  void TearDown() override {
    execute::testing::set_estimated_partitions(true);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `sql` at `workers` with the test switch `flip` set to `on`, set back
  // on afterwards (the road users get).
  Result<execute::Execution> run_with(void (*flip)(bool), bool on, const std::string& sql, uint64_t workers) {
    options_.workers = workers;
    flip(on);
    auto got = run_relational(sql, options_, local_);
    flip(true);
    return got;
  }

  std::filesystem::path dir_;
  execute::Options options_;
  execute::LocalFiles local_;
};

// Row i of a text column, or of an integer or DECIMAL column (as its
// unscaled integer); nullopt where it is NULL.
inline std::optional<std::string> text_cell(const arrow::ArrayData& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  return std::string(a.binary_value(i));
}

inline std::optional<int64_t> int_cell(const arrow::ArrayData& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  if (a.type->id == arrow::TypeId::Decimal128) return int64_t(a.decimal_value(i));
  return a.values<int64_t>()[i];
}

// Each output row of an execution as bound::show prints its cells, the
// rows sorted: a result compared as a multiset of rows (spilled partitions
// come out in their own order).
inline std::vector<std::string> sorted_row_texts(const execute::Execution& e) {
  std::vector<std::string> rows;
  if (!e.batch) return rows;
  for (int64_t r = 0; r < e.batch->num_rows; ++r) {
    std::string row;
    for (int c = 0; c < int(e.batch->num_columns()); ++c) {
      row += bound::show(arrow::slice(e.batch->column(c), r, 1)) + "|";
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Spill settings writing into `directory` (made when absent) without a
// disk quota, with runs of 1 MiB and, unless `automatic_retry` is false,
// the automatic retry out of core of a statement the budget refuses.
inline std::shared_ptr<execute::SpillSettings> spill_settings(const std::filesystem::path& directory,
                                                              bool automatic_retry = true) {
  std::filesystem::create_directories(directory);
  auto settings = std::make_shared<execute::SpillSettings>();
  settings->directory = directory.string();
  settings->disk_quota_bytes = UINT64_MAX;
  settings->max_sort_run_bytes = 1 << 20;
  settings->automatic_retry = automatic_retry;
  return settings;
}

// Each output column of an execution as bound::show prints it (none
// without a batch).
inline std::vector<std::string> column_texts(const execute::Execution& e) {
  std::vector<std::string> out;
  if (!e.batch) return out;
  for (int c = 0; c < int(e.batch->num_columns()); ++c) out.push_back(bound::show(e.batch->column(c)));
  return out;
}

// A run behaves as its reference run: it passes with the same columns, or
// fails with the same message. Stops at a run that passes where the
// reference fails or the other way round (callers wrap it in
// ASSERT_NO_FATAL_FAILURE); `where` names the run in every failure.
inline void expect_as_reference(const Result<execute::Execution>& got, const Result<execute::Execution>& reference,
                                const std::string& where) {
  ASSERT_EQ(bool(got), bool(reference))
      << where << ": " << (got ? "passed, the reference failed: " + reference.error() : got.error());
  if (reference) {
    EXPECT_EQ(column_texts(*got), column_texts(*reference)) << where;
  } else {
    EXPECT_EQ(got.error(), reference.error()) << where;
  }
}

// Two roads of one query under one budget behave alike: both pass, or both
// refuse as out of memory, with one message at 1 worker (at more, the scan
// lanes' own charges, live beside the values, move the message's figures).
// Sets `passed` or `refused`; the caller compares what passed, after
// ASSERT_NO_FATAL_FAILURE.
inline void expect_budget_alike(const Result<execute::Execution>& a, const Result<execute::Execution>& b,
                                uint64_t workers, bool& passed, bool& refused) {
  ASSERT_EQ(bool(a), bool(b)) << (a ? b.error() : a.error());
  if (a) {
    passed = true;
    return;
  }
  refused = true;
  if (workers == 1) {
    EXPECT_EQ(a.error(), b.error());
  }
  EXPECT_TRUE(memory::is_memory_exhaustion(a.error())) << a.error();
  EXPECT_TRUE(memory::is_memory_exhaustion(b.error())) << b.error();
}

// A statement's old road (`run(workers, false)`) and new road
// (`run(workers, true)`) under each budget, set into `options`, at each
// worker count: both pass with the same columns or both refuse alike
// (expect_budget_alike); some budget passes and some refuses.
template <class Run>
void expect_budgets_alike(execute::Options& options, std::initializer_list<uint64_t> budgets,
                          std::initializer_list<uint64_t> workers, Run&& run) {
  bool passed = false, refused = false;
  for (uint64_t budget : budgets) {
    options.memory_bytes = budget;
    for (uint64_t w : workers) {
      auto old_road = run(w, false);
      auto new_road = run(w, true);
      SCOPED_TRACE("budget " + std::to_string(budget) + " workers " + std::to_string(w));
      ASSERT_NO_FATAL_FAILURE(expect_budget_alike(old_road, new_road, w, passed, refused));
      if (old_road) {
        EXPECT_EQ(column_texts(*new_road), column_texts(*old_road));
      }
    }
  }
  EXPECT_TRUE(passed);
  EXPECT_TRUE(refused);
}

// A statement (`run(workers)`) under each budget, set into `options`, at
// each worker count: it passes with the columns `expected`, or refuses as
// out of memory; some budget passes and some refuses.
template <class Run>
void expect_budgets_bound(execute::Options& options, std::initializer_list<uint64_t> budgets,
                          std::initializer_list<uint64_t> workers, const std::vector<std::string>& expected,
                          Run&& run) {
  bool passed = false, refused = false;
  for (uint64_t budget : budgets) {
    options.memory_bytes = budget;
    for (uint64_t w : workers) {
      auto got = run(w);
      SCOPED_TRACE("budget " + std::to_string(budget) + " workers " + std::to_string(w));
      if (got) {
        passed = true;
        EXPECT_EQ(column_texts(*got), expected);
      } else {
        refused = true;
        EXPECT_TRUE(memory::is_memory_exhaustion(got.error())) << got.error();
      }
    }
  }
  EXPECT_TRUE(passed);
  EXPECT_TRUE(refused);
}

// The same with the columns of `roomy` (a run under a budget it fits).
template <class Run>
void expect_budgets_fit_or_refuse(execute::Options& options, std::initializer_list<uint64_t> budgets,
                                  std::initializer_list<uint64_t> workers, const Result<execute::Execution>& roomy,
                                  Run&& run) {
  ASSERT_TRUE(roomy) << roomy.error();
  expect_budgets_bound(options, budgets, workers, column_texts(*roomy), std::forward<Run>(run));
}

// Each statement of `failing` fails at each worker count on both roads
// (`run(sql, workers, false)` and `run(sql, workers, true)`) with the
// message of its reference run (`reference(sql)`), which fails too.
template <class Reference, class Run>
void expect_failures_alike(std::span<const std::string> failing, const std::vector<uint64_t>& workers,
                           Reference&& reference, Run&& run) {
  for (const std::string& sql : failing) {
    auto expected = reference(sql);
    ASSERT_FALSE(expected) << sql;
    for (uint64_t w : workers) {
      for (bool road : {false, true}) {
        auto got = run(sql, w, road);
        ASSERT_FALSE(got) << sql << " workers " << w << " new road " << road;
        EXPECT_EQ(got.error(), expected.error()) << sql << " workers " << w << " new road " << road;
      }
    }
  }
}

// Each statement of `failing` fails at each worker count (`run(sql,
// workers)`) with the message of its reference run (`reference(sql)`),
// which fails too.
template <class Reference, class Run>
void expect_failures_of_reference(std::span<const std::string> failing, const std::vector<uint64_t>& workers,
                                  Reference&& reference, Run&& run) {
  for (const std::string& sql : failing) {
    auto expected = reference(sql);
    ASSERT_FALSE(expected) << sql;
    for (uint64_t w : workers) {
      auto got = run(sql, w);
      ASSERT_FALSE(got) << sql << " workers " << w;
      EXPECT_EQ(got.error(), expected.error()) << sql << " workers " << w;
    }
  }
}

// While it lives, a statement's repeated Parquet reads are shared (read once
// into memory and replayed) at every worker count, as before reads of their
// own took over from 4 workers: for the tests of the shared road.
class SharedReads {
 public:
  SharedReads() { rel::testing::set_own_parallel_reads(false); }
  ~SharedReads() { rel::testing::set_own_parallel_reads(true); }
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;
};

}  // namespace quorlix::test_support
