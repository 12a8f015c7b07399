// A hash join right under a column pick gathers only the columns the pick
// keeps. What leaves the join must not change: rows, their order, the
// stream's bytes, names, types and nullability, every reservation (so the
// budget a query fits in and the message of one it does not) and every
// error. Each shape is checked against the join that gathers every column
// (the narrowing switched off), the road without the optimisation, and one
// worker against 2, 5 and 8.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "arrow/compute/take.h"
#include "arrow/ipc/writer.h"
#include "execute.h"
#include "join_filter.h"
#include "memory.h"
#include "parquet/writer.h"
#include "rel/probe.h"
#include "support/bound.h"
#include "support/parquet_file.h"
#include "support/relational.h"

namespace quorlix {
namespace {

// The bytes a left-out column is charged at must be those its take would
// have cost: the memory size of the take's array (the serial probe's
// figure) and the gather's reservation (the parallel probe's), for every
// layout, with and without NULLs among the taken rows, over slices, at
// lengths around the 64-byte rounding.
TEST(NarrowJoin, LeftOutColumnsCostWhatTheirTakeWould) {
  constexpr int64_t kLength = 300;
  std::vector<arrow::ArrayRef> arrays;
  {
    arrow::PrimitiveBuilder<int64_t> plain(arrow::int64()), holes(arrow::int64());
    arrow::PrimitiveBuilder<int32_t> narrow(arrow::int32());
    arrow::BooleanBuilder flags;
    arrow::Decimal128Builder wide(38, 0);
    arrow::BinaryBuilder text(arrow::utf8()), bytes(arrow::binary()), large(arrow::large_utf8());
    for (int64_t i = 0; i < kLength; ++i) {
      plain.append(i * 7);
      if (i % 5 == 3) holes.append_null(); else holes.append(i);
      narrow.append(int32_t(i));
      if (i % 9 == 0) flags.append_null(); else flags.append(i % 2 == 0);
      if (i % 4 == 1) wide.append_null(); else wide.append(arrow::int128_t(i) << 70);
      const std::string value(size_t(i % 37), char('a' + i % 26));
      if (i % 6 == 2) text.append_null(); else text.append(value);
      bytes.append(value);
      if (i % 3 == 0) large.append_null(); else large.append(value + value);
    }
    arrays = {plain.finish(), holes.finish(), narrow.finish(), flags.finish(), *wide.finish(),
              *text.finish(), *bytes.finish(), *large.finish(), arrow::new_null_array(arrow::null(), kLength),
              arrow::new_null_array(arrow::int64(), kLength)};
    // Slices start inside the buffers.
    const size_t whole = arrays.size();
    for (size_t a = 0; a < whole; ++a) arrays.push_back(arrow::slice(arrays[a], 13, kLength - 20));
  }
  std::mt19937 random(7);
  const memory::Budget budget(uint64_t(1) << 30);
  for (const auto& array : arrays) {
    const uint32_t length = uint32_t(array->length);
    std::vector<std::vector<uint32_t>> picks = {{}, {0}, {3}, {8}};
    // Every row, only rows that hold a value, and random repeats of each size.
    std::vector<uint32_t> all, valid;
    for (uint32_t r = 0; r < length; ++r) {
      all.push_back(r);
      if (array->is_valid(int64_t(r))) valid.push_back(r);
    }
    picks.push_back(all);
    picks.push_back(valid);
    for (size_t n : {1u, 7u, 63u, 64u, 65u, 128u, 200u, 513u}) {
      std::vector<uint32_t> rows(n);
      for (auto& r : rows) r = uint32_t(random() % length);
      picks.push_back(std::move(rows));
    }
    for (const auto& rows : picks) {
      const std::string where = array->type->to_string() + " offset " + std::to_string(array->offset) +
                                " rows " + std::to_string(rows.size());
      auto taken = arrow::compute::take_u32(*array, rows.data(), int64_t(rows.size()));
      ASSERT_TRUE(taken) << where << ": " << taken.error();
      auto figure = rel::probe::taken_bytes(*array, rows.data(), rows.size());
      ASSERT_TRUE(figure) << where << ": " << figure.error();
      EXPECT_EQ(*figure, arrow::memory_size(**taken)) << where;
      auto gathered = join_filter::gather(*array, rows.data(), rows.size(), budget);
      ASSERT_TRUE(gathered) << where << ": " << gathered.error();
      auto reserved = join_filter::gather_bytes(*array, rows.data(), rows.size());
      ASSERT_TRUE(reserved) << where << ": " << reserved.error();
      EXPECT_EQ(*reserved, gathered->reservation.bytes()) << where;
    }
  }
}

// Text beyond 32-bit offsets: the take refuses it, and so does the figure
// of a left-out column, with the take's message.
TEST(NarrowJoin, LeftOutTextBeyondThirtyTwoBitOffsetsFailsAsItsTake) {
  arrow::BinaryBuilder text(arrow::utf8());
  text.append(std::string(size_t(1) << 20, 'x'));
  auto array = *text.finish();
  const std::vector<uint32_t> rows(2100, 0);  // 2100 MiB
  auto taken = arrow::compute::take_u32(*array, rows.data(), int64_t(rows.size()));
  ASSERT_FALSE(taken);
  auto figure = rel::probe::taken_bytes(*array, rows.data(), rows.size());
  ASSERT_FALSE(figure);
  EXPECT_EQ(figure.error(), taken.error());
}

// a: 30,000 rows (ak unique, ag with NULLs, at text with NULLs and empty
// strings); b: 12,000 rows whose bk meet some a rows once, some twice and
// miss others (bv and bt with NULLs); c: 100 rows.
void write_tables(const std::filesystem::path& dir) {
  {
    arrow::PrimitiveBuilder<int64_t> ak(arrow::int64()), ag(arrow::int64());
    arrow::BinaryBuilder at(arrow::utf8());
    for (int64_t i = 0; i < 30000; ++i) {
      ak.append(i);
      if (i % 7 == 3) ag.append_null(); else ag.append(i % 11);
      if (i % 5 == 1) at.append_null(); else at.append(std::string(size_t(i % 4), char('a' + i % 26)) + std::to_string(i % 97));
    }
    auto schema = arrow::schema({arrow::field("ak", arrow::int64()), arrow::field("ag", arrow::int64()),
                                 arrow::field("at", arrow::utf8())});
    auto batch = *arrow::RecordBatch::make(schema, {ak.finish(), ag.finish(), *at.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir / "a.parquet", *batch, 2500));
  }
  {
    arrow::PrimitiveBuilder<int64_t> bk(arrow::int64()), bv(arrow::int64());
    arrow::BinaryBuilder bt(arrow::utf8());
    for (int64_t i = 0; i < 12000; ++i) {
      bk.append((i * 3) % 20000);
      if (i % 9 == 4) bv.append_null(); else bv.append(i % 13);
      if (i % 8 == 5) bt.append_null(); else bt.append("b" + std::to_string(i % 29));
    }
    auto schema = arrow::schema({arrow::field("bk", arrow::int64()), arrow::field("bv", arrow::int64()),
                                 arrow::field("bt", arrow::utf8())});
    auto batch = *arrow::RecordBatch::make(schema, {bk.finish(), bv.finish(), *bt.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir / "b.parquet", *batch, 3000));
  }
  {
    arrow::PrimitiveBuilder<int64_t> ck(arrow::int64());
    arrow::BinaryBuilder cn(arrow::utf8());
    for (int64_t i = 0; i < 100; ++i) {
      ck.append(i);
      cn.append("c" + std::to_string(i * 31 % 100));
    }
    auto schema = arrow::schema({arrow::field("ck", arrow::int64()), arrow::field("cn", arrow::utf8())});
    auto batch = *arrow::RecordBatch::make(schema, {ck.finish(), *cn.finish()});
    ASSERT_TRUE(test_support::write_parquet(dir / "c.parquet", *batch, 100));
  }
}

// The result as the connection sends it: the Arrow IPC stream's bytes.
std::vector<uint8_t> stream_bytes(const arrow::RecordBatch& batch) {
  arrow::ipc::MemorySink sink;
  if (!arrow::ipc::write_stream(sink, batch)) return {};
  return sink.take();
}

class NarrowJoinQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorlix-narrow-join-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_NO_FATAL_FAILURE(write_tables(dir_));
    options_.predicate_cache_bytes = uint64_t(16) << 20;
    options_.memory_bytes = uint64_t(1) << 30;
    options_.batch_rows = 1000;
    local_ = [this](std::string_view reader, std::string_view path) -> Result<std::string> {
      if (reader != "read_parquet") return Err("unsupported: reader");
      if (path != "a" && path != "b" && path != "c") return Err("no such file");
      return (dir_ / (std::string(path) + ".parquet")).string();
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result<execute::Execution> run(const std::string& sql) {
    return test_support::run_relational(sql, options_, local_);
  }

  // Runs `sql` with the given workers and switches; its stream's bytes.
  struct Outcome {
    std::vector<uint8_t> bytes;
    std::vector<std::string> columns;  // each column's values shown
    execute::Metrics metrics;
  };
  Outcome outcome(const std::string& sql, uint64_t workers, bool optimise, bool narrow) {
    options_.workers = workers;
    options_.optimise = optimise;
    options_.narrow_join_output = narrow;
    auto got = run(sql);
    options_.optimise = true;
    options_.narrow_join_output = true;
    const std::string where = sql + " workers " + std::to_string(workers) + (optimise ? "" : " unoptimised") +
                              (narrow ? "" : " unnarrowed");
    EXPECT_TRUE(got) << where << ": " << (got ? "" : got.error());
    if (!got) return {};
    EXPECT_GT(got->batch->num_rows, 0) << where;
    std::vector<std::string> columns;
    for (const auto& column : got->batch->columns) columns.push_back(bound::show(column));
    return {stream_bytes(*got->batch), std::move(columns), got->metrics};
  }

  std::filesystem::path dir_;
  execute::Options options_;
  execute::LocalFiles local_;
};

// A table of join shapes: inner, LEFT with NULL-extended rows, SEMI and
// ANTI, CROSS, residuals that read columns the output drops, keys kept
// above the join, SELECT * (nothing to narrow), joins under a grouping, a
// sort, a CTE and another join, and the same names from both sides. Each
// gives, at every worker count and road, the bytes of one worker with the
// narrowing off; at one worker the narrowed join also reaches the same
// peak of the budget. `narrows`: the shape has a join to narrow at one
// worker.
TEST_F(NarrowJoinQueries, NarrowedJoinsGiveTheBytesOfTheFullJoinOnEveryRoad) {
  const std::string ab = "FROM read_parquet('a') a JOIN read_parquet('b') b ON a.ak = b.bk ";
  struct Case {
    std::string sql;
    bool narrows;
    // From two workers the grouping above takes the top join's batches
    // as they are (its work runs where the probe does): not narrowed.
    bool consumed = false;
    // The left side is built and the right side streamed past it.
    bool reverse = false;
  };
  const Case cases[] = {
      {"SELECT a.at, b.bv " + ab, true},
      // Every column the join outputs is read above: nothing to leave out.
      {"SELECT b.bt, b.bk, a.ak, a.ag " + ab, false},
      {"SELECT b.bt, b.bk, a.ag " + ab, true},
      {"SELECT * " + ab, false},
      {"SELECT a.at, a.at, b.bv, a.at " + ab, true},
      {"SELECT a.ak, b.bt FROM read_parquet('a') a LEFT JOIN read_parquet('b') b ON b.bk = a.ak", true},
      {"SELECT a.at, b.bt FROM read_parquet('a') a LEFT JOIN read_parquet('b') b ON b.bk = a.ak AND b.bv > a.ag",
       true},
      {"SELECT a.at " + ab + "AND b.bv <> a.ag", true},
      {"SELECT b.bt, a.at FROM read_parquet('b') b JOIN read_parquet('a') a ON a.ak = b.bk AND a.ag < b.bv", true},
      {"SELECT a.at FROM read_parquet('a') a WHERE a.ak IN (SELECT bk FROM read_parquet('b'))", true},
      {"SELECT a.ag FROM read_parquet('a') a WHERE EXISTS "
       "(SELECT 1 FROM read_parquet('b') b WHERE b.bk = a.ak AND b.bv > a.ag)",
       true},
      {"SELECT a.at FROM read_parquet('a') a WHERE NOT EXISTS "
       "(SELECT 1 FROM read_parquet('b') b WHERE b.bk = a.ak)",
       true},
      {"SELECT c.cn FROM read_parquet('c') c WHERE c.ck * 3 IN (SELECT bk FROM read_parquet('b'))", true, false,
       true},
      {"SELECT c.cn FROM read_parquet('c') c WHERE NOT EXISTS "
       "(SELECT 1 FROM read_parquet('b') b WHERE b.bk = c.ck * 6 AND b.bv > 5)",
       true, false, true},
      {"SELECT x.at, c.cn FROM (SELECT * FROM read_parquet('a') WHERE ak < 40) x CROSS JOIN read_parquet('c') c",
       false},
      {"SELECT b.bt, COUNT(*), SUM(a.ag), MIN(a.at) " + ab + "GROUP BY b.bt", true, true},
      {"SELECT a.ak, b.bv, b.bt " + ab + "ORDER BY 1 DESC, 2, 3 LIMIT 300", true},
      {"WITH j AS (SELECT a.ak, a.at, b.bv " + ab + ") SELECT at, bv FROM j WHERE bv > 3", true},
      {"SELECT c.cn, a.at, b.bv " + ab + "JOIN read_parquet('c') c ON c.ck = a.ag * 9", true},
      {"SELECT c.cn, COUNT(*), SUM(b.bv) " + ab + "JOIN read_parquet('c') c ON c.ck = a.ag * 9 GROUP BY c.cn", true},
      {"SELECT x.k, x.t, y.t, y.v FROM (SELECT ak AS k, at AS t, ag AS v FROM read_parquet('a')) x "
       "JOIN (SELECT bk AS k, bt AS t, bv AS v FROM read_parquet('b')) y ON x.k = y.k",
       true},
      {"SELECT a.ag AS v, b.bv AS v, b.bt " + ab, true},
  };
  for (const Case& c : cases) {
    const Outcome full = outcome(c.sql, 1, true, false);
    ASSERT_FALSE(full.bytes.empty()) << c.sql;
    EXPECT_EQ(full.metrics.join_narrowed_outputs, 0u) << c.sql;
    const Outcome narrowed = outcome(c.sql, 1, true, true);
    EXPECT_EQ(narrowed.bytes, full.bytes) << c.sql;
    EXPECT_EQ(narrowed.metrics.peak_memory_bytes, full.metrics.peak_memory_bytes) << c.sql;
    EXPECT_EQ(narrowed.metrics.join_output_rows, full.metrics.join_output_rows) << c.sql;
    EXPECT_EQ(narrowed.metrics.join_narrowed_outputs > 0, c.narrows) << c.sql;
    EXPECT_EQ(narrowed.metrics.reverse_existence_joins > 0, c.reverse) << c.sql;
    // The road without the optimisation may lay out its buffers otherwise:
    // its values.
    EXPECT_EQ(outcome(c.sql, 8, false, true).columns, full.columns) << c.sql << " unoptimised";
    for (uint64_t workers : {2u, 5u, 8u}) {
      const Outcome moved = outcome(c.sql, workers, true, true);
      EXPECT_EQ(moved.bytes, full.bytes) << c.sql << " workers " << workers;
      EXPECT_EQ(moved.metrics.join_narrowed_outputs > 0, c.narrows && !c.consumed) << c.sql << " workers " << workers;
    }
    EXPECT_EQ(outcome(c.sql, 8, true, false).bytes, full.bytes) << c.sql << " workers 8 unnarrowed";
  }
}

// Under budgets just below a query's peak and well below it, one worker
// meets the same refusal, word for word, with the join narrowed as with
// every column gathered: the left-out columns are charged as their takes
// would be, in the same order.
TEST_F(NarrowJoinQueries, NarrowedJoinsMeetTheSameBudgetRefusals) {
  const std::string ab = "FROM read_parquet('a') a JOIN read_parquet('b') b ON a.ak = b.bk ";
  const std::string shapes[] = {
      "SELECT a.at, b.bv " + ab,
      "SELECT a.ak, b.bt FROM read_parquet('a') a LEFT JOIN read_parquet('b') b ON b.bk = a.ak AND b.bv > a.ag",
      "SELECT a.at FROM read_parquet('a') a WHERE NOT EXISTS (SELECT 1 FROM read_parquet('b') b WHERE b.bk = a.ak)",
      "SELECT c.cn FROM read_parquet('c') c WHERE c.ck * 3 IN (SELECT bk FROM read_parquet('b'))",
  };
  options_.workers = 1;
  for (const std::string& sql : shapes) {
    options_.memory_bytes = uint64_t(1) << 30;
    options_.narrow_join_output = false;
    auto full = run(sql);
    ASSERT_TRUE(full) << sql << ": " << full.error();
    const uint64_t peak = full->metrics.peak_memory_bytes;
    for (uint64_t budget : {peak, peak - 1, peak - peak / 16, peak - peak / 4, peak / 2}) {
      options_.memory_bytes = budget;
      options_.narrow_join_output = false;
      auto want = run(sql);
      options_.narrow_join_output = true;
      auto got = run(sql);
      const std::string where = sql + " budget " + std::to_string(budget);
      ASSERT_EQ(bool(got), bool(want)) << where << ": " << (got ? "" : got.error()) << (want ? "" : want.error());
      if (want) {
        EXPECT_EQ(stream_bytes(*got->batch), stream_bytes(*want->batch)) << where;
      } else {
        EXPECT_EQ(got.error(), want.error()) << where;
      }
    }
  }
  options_.memory_bytes = uint64_t(1) << 30;
}

}  // namespace
}  // namespace quorlix
