// Answers agree with a peer engine: TPC-H-shaped files (bench/tpch/gen.py,
// written with the peer's own Parquet writer) are queried on the
// single-table road and by the peer itself (DuckDB from tests/node);
// INTEGER, DECIMAL, DATE and TEXT cells must be equal, REAL cells within
// 1e-12 relative. Skips when build/venv or the node packages are absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "execute.h"
#include "support/shell.h"
#include "support/tpch_data.h"

namespace quorlix::execute {
namespace {

namespace fs = std::filesystem;
using test_support::run_command;
using test_support::shell_quote;

std::string date_text(int32_t days) {
  // Civil date from days since 1970-01-01.
  int64_t z = int64_t(days) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)y, (long long)m, (long long)d);
  return buf;
}

// Our cells in the peer's line form.
std::vector<std::string> cells(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < batch.num_rows; ++r) {
    out.push_back("ROW");
    for (const auto& c : batch.columns) {
      if (c->is_null(r)) {
        out.push_back("NULL");
        continue;
      }
      switch (c->type->id) {
        case arrow::TypeId::Int64: out.push_back("S " + std::to_string(c->values<int64_t>()[r])); break;
        case arrow::TypeId::Float64: {
          char buf[64];
          std::snprintf(buf, sizeof buf, "N %.17g", c->values<double>()[r]);
          out.push_back(buf);
          break;
        }
        case arrow::TypeId::Date32: out.push_back("S " + date_text(c->values<int32_t>()[r])); break;
        case arrow::TypeId::Utf8: out.push_back("S " + std::string(c->binary_value(r))); break;
        default: {
          std::string s = arrow::array_to_string(*arrow::slice(c, r, 1));
          s = s.substr(1, s.size() - 2);
          if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
          out.push_back("S " + s);
        }
      }
    }
  }
  return out;
}

bool cell_matches(const std::string& ours, const std::string& peer) {
  if (ours.rfind("N ", 0) == 0 && peer.rfind("N ", 0) == 0) {
    const double a = std::stod(ours.substr(2)), b = std::stod(peer.substr(2));
    return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
  }
  return ours == peer;
}

class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path node = QX_NODE_DIR;
    skip_ = test_support::tpch_unavailable(true);
    if (!skip_.empty()) return;
    if (!fs::exists(node / "node_modules" / "@duckdb" / "node-api")) {
      skip_ = "tests/node/node_modules/@duckdb/node-api is absent (run scripts/setup.sh)";
      return;
    }
    auto r = test_support::tpch_data("0.01", "--row-group-rows 10000 --writer duckdb");
    if (r) data_ = *r; else failure_ = r.error();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  static inline std::string skip_;
  static inline std::string failure_;
  static inline fs::path data_;
};

TEST_F(PeerTest, SingleTableQueriesAgree) {
  const fs::path node = QX_NODE_DIR;
  std::vector<std::string> queries;
  for (const char* q : {"q01.sql", "q06.sql"}) {
    std::ifstream in(fs::path(QX_SOURCE_DIR) / "bench" / "queries" / q);
    std::stringstream s;
    s << in.rdbuf();
    queries.push_back(s.str());
  }
  // Our own single-table queries over the same file.
  queries.insert(queries.end(), {
      "SELECT l_shipmode, COUNT(*), MIN(l_shipdate), MAX(l_comment) FROM read_parquet('@DATA@/lineitem.parquet') "
      "GROUP BY l_shipmode ORDER BY l_shipmode",
      "SELECT l_suppkey, SUM(l_quantity), AVG(l_discount), COUNT(DISTINCT l_partkey) "
      "FROM read_parquet('@DATA@/lineitem.parquet') WHERE l_suppkey < 20 GROUP BY l_suppkey ORDER BY l_suppkey",
      "SELECT l_orderkey, l_linenumber, l_extendedprice * (1 - l_discount) FROM read_parquet('@DATA@/lineitem.parquet') "
      "WHERE l_orderkey < 40 ORDER BY l_orderkey, l_linenumber",
      "SELECT COUNT(*), SUM(l_tax), MIN(l_receiptdate) FROM read_parquet('@DATA@/lineitem.parquet') "
      "WHERE l_returnflag = 'R' AND l_shipinstruct LIKE '%PERSON%'",
  });
  Options options;
  options.memory_bytes = uint64_t(1) << 30;
  const TableMap tables{{"lineitem", (data_ / "lineitem.parquet").string()}};
  for (std::string sql : queries) {
    std::string peer_sql = sql;
    for (size_t at; (at = peer_sql.find("@DATA@")) != std::string::npos;)
      peer_sql.replace(at, 6, data_.string());
    const std::string from = "read_parquet('@DATA@/lineitem.parquet')";
    sql.replace(sql.find(from), from.size(), "lineitem");
    auto prepared = prepare(sql, tables, options);
    ASSERT_TRUE(prepared) << sql << "\n" << prepared.error();
    // Serial, and parallel with evaluation inside the scan lanes.
    options.workers = 4;
    auto parallel = execute(*prepared, options);
    options.workers = 1;
    auto result = execute(*prepared, options);
    ASSERT_TRUE(result) << sql << "\n" << result.error();
    ASSERT_TRUE(parallel) << sql << "\n" << parallel.error();
    auto peer = run_command("cd " + shell_quote(node.string()) + " && node " +
                            shell_quote(std::string(QX_SOURCE_DIR) + "/tests/execute/peer_query.mjs") +
                            " " + shell_quote(peer_sql));
    ASSERT_TRUE(peer) << peer.error();
    std::vector<std::string> expected;
    std::stringstream lines(*peer);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) expected.push_back(line);
    }
    const auto ours = cells(*result->batch);
    EXPECT_EQ(cells(*parallel->batch), ours) << sql;
    ASSERT_EQ(ours.size(), expected.size()) << sql;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_TRUE(cell_matches(ours[i], expected[i]))
          << sql << "\ncell " << i << ": ours " << ours[i] << " peer " << expected[i];
    }
  }
}

// Many groups through the relational road (read_parquet), whose aggregate
// output leaves range by range: one group per order key, answers equal to the
// peer's (compared as sorted rows: GROUP BY without ORDER BY has no order),
// under a budget well below what one batch of every group would be charged.
TEST_F(PeerTest, ManyGroupsAgreeUnderATightBudget) {
  const fs::path node = QX_NODE_DIR;
  const std::string file = (data_ / "lineitem.parquet").string();
  const std::string sql =
      "SELECT l_orderkey, SUM(l_quantity), COUNT(*) FROM read_parquet('" + file + "') GROUP BY l_orderkey";
  LocalFiles local = [](std::string_view, std::string_view path) -> Result<std::string> {
    return std::string(path);
  };
  Options options;
  options.batch_rows = 2048;
  options.memory_bytes = uint64_t(12) << 20;
  auto prepared = prepare_with_local_files(sql, {}, options, {}, &local);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->node) << "expected the relational road";
  std::vector<std::string> ours;
  uint64_t groups = 0;
  for (uint64_t workers : {uint64_t(1), uint64_t(4)}) {
    options.workers = workers;
    auto result = execute(*prepared, options);
    ASSERT_TRUE(result) << workers << " workers: " << result.error();
    groups = uint64_t(result->batch->num_rows);
    // One batch of every group would be charged 128 bytes per cell.
    EXPECT_GT(groups * 128 * 4 + 1024, options.memory_bytes / 2);
    auto rows = cells(*result->batch);
    std::vector<std::string> joined;
    for (size_t i = 0; i < rows.size(); i += 4) joined.push_back(rows[i + 1] + "|" + rows[i + 2] + "|" + rows[i + 3]);
    std::sort(joined.begin(), joined.end());
    if (workers == 1) ours = joined; else EXPECT_EQ(joined, ours);
  }
  auto peer = run_command("cd " + shell_quote(node.string()) + " && node " +
                          shell_quote(std::string(QX_SOURCE_DIR) + "/tests/execute/peer_query.mjs") + " " +
                          shell_quote(sql));
  ASSERT_TRUE(peer) << peer.error();
  std::vector<std::string> lines, expected;
  std::stringstream text(*peer);
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  for (size_t i = 0; i + 3 < lines.size(); i += 4) {
    expected.push_back(lines[i + 1] + "|" + lines[i + 2] + "|" + lines[i + 3]);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected.size(), groups);
  EXPECT_EQ(ours, expected);
}

// Filters over dictionary-encoded text in conjunctions with other terms
// (the shapes of the TPC-H join filters): the Scan drops rows by a text
// term's entry verdicts and tests only the other terms on the rows it kept,
// with one worker too, where stacked Filters then run as one. Every road
// (the optimisation on at 1, 2, 5 and 8 workers) gives the bytes of the
// serial road with the optimisation off, the same error where that road
// fails, and the peer's rows where it succeeds.
TEST_F(PeerTest, TextTermsInConjunctionsAgreeWithTheSerialRoad) {
  const fs::path node = QX_NODE_DIR;
  const std::string l = "read_parquet('@DATA@/lineitem.parquet')";
  const std::string o = "read_parquet('@DATA@/orders.parquet')";
  const std::string p = "read_parquet('@DATA@/part.parquet')";
  struct Case {
    std::string sql;
    bool may_fail = false;  // the serial road is the only reference (the peer has no such error)
  };
  const std::vector<Case> cases = {
      {"SELECT l.l_shipmode, SUM(CASE WHEN o.o_orderpriority = '1-URGENT' OR o.o_orderpriority = '2-HIGH' "
       "THEN 1 ELSE 0 END), SUM(CASE WHEN o.o_orderpriority <> '1-URGENT' AND o.o_orderpriority <> '2-HIGH' "
       "THEN 1 ELSE 0 END) FROM " + o + " o JOIN " + l + " l ON o.o_orderkey = l.l_orderkey "
       "WHERE l.l_shipmode IN ('MAIL', 'SHIP') AND l.l_commitdate < l.l_receiptdate AND l.l_shipdate < "
       "l.l_commitdate AND l.l_receiptdate >= DATE '1994-01-01' AND l.l_receiptdate < DATE '1995-01-01' "
       "GROUP BY l.l_shipmode ORDER BY 1"},
      {"SELECT l_orderkey, l_linenumber, l_shipmode, l_shipinstruct FROM " + l +
       " WHERE l_shipmode IN ('MAIL', 'SHIP') AND l_commitdate < l_receiptdate AND l_shipdate < l_commitdate "
       "ORDER BY 1, 2"},
      {"SELECT l_orderkey, l_linenumber, l_comment FROM " + l +
       " WHERE l_quantity < 20 AND l_shipmode = 'AIR' AND l_shipinstruct LIKE 'DELIVER%' ORDER BY 1, 2"},
      {"SELECT l_orderkey, l_linenumber, l_shipmode, l_comment FROM " + l + " WHERE l_shipmode LIKE '%AI%' "
       "AND l_comment LIKE '%the%' ORDER BY 1, 2"},
      {"SELECT l_returnflag, l_linestatus, COUNT(*), SUM(l_quantity) FROM " + l +
       " WHERE l_quantity > 45 AND l_returnflag <> 'N' GROUP BY l_returnflag, l_linestatus ORDER BY 1, 2"},
      {"SELECT COUNT(*), MIN(l_shipmode) FROM " + l + " WHERE l_shipmode = 'RAIL' OR l_shipdate < l_commitdate"},
      {"SELECT l_shipmode, COUNT(*) FROM " + l + " WHERE l_shipmode IN ('TRUCK', 'FOB') GROUP BY l_shipmode ORDER BY 1"},
      {"SELECT 100.00 * SUM(CASE WHEN p.p_type LIKE 'PROMO%' THEN l.l_extendedprice * (1 - l.l_discount) "
       "ELSE 0 END) / SUM(l.l_extendedprice * (1 - l.l_discount)) FROM " + l + " l JOIN " + p +
       " p ON l.l_partkey = p.p_partkey WHERE l.l_shipdate >= DATE '1995-09-01' AND l.l_shipdate < DATE '1995-10-01'"},
      // Terms that may fail: none is dropped early, the error is the serial
      // road's.
      {"SELECT COUNT(*) FROM " + l + " WHERE l_shipmode = 'MAIL' AND l_quantity / (l_linenumber - 1) > 10", true},
      {"SELECT COUNT(*) FROM " + l + " WHERE l_shipmode = 'NONE' AND l_quantity / (l_linenumber - 1) > 10", true},
  };
  LocalFiles local = [](std::string_view, std::string_view path) -> Result<std::string> {
    return std::string(path);
  };
  for (const Case& c : cases) {
    std::string sql = c.sql;
    for (size_t at; (at = sql.find("@DATA@")) != std::string::npos;) sql.replace(at, 6, data_.string());
    Options options;
    options.memory_bytes = uint64_t(1) << 30;
    options.predicate_cache_bytes = uint64_t(16) << 20;
    options.batch_rows = 4096;
    options.optimise = false;
    auto serial = [&]() -> Result<Execution> {
      QX_ASSIGN_OR_RETURN(Prepared prepared, prepare_with_local_files(sql, {}, options, {}, &local));
      if (!prepared.node) return Err("expected the relational road");
      return execute(prepared, options);
    };
    auto plain = serial();
    if (!c.may_fail) {
      ASSERT_TRUE(plain) << sql << "\n" << plain.error();
    }
    options.optimise = true;
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      options.workers = workers;
      auto got = serial();
      ASSERT_EQ(bool(got), bool(plain)) << sql << " workers " << workers;
      if (!plain) {
        EXPECT_EQ(got.error(), plain.error()) << sql << " workers " << workers;
        continue;
      }
      EXPECT_EQ(cells(*got->batch), cells(*plain->batch)) << sql << " workers " << workers;
    }
    if (c.may_fail) continue;
    auto peer = run_command("cd " + shell_quote(node.string()) + " && node " +
                            shell_quote(std::string(QX_SOURCE_DIR) + "/tests/execute/peer_query.mjs") + " " +
                            shell_quote(sql));
    ASSERT_TRUE(peer) << peer.error();
    std::vector<std::string> expected;
    std::stringstream lines(*peer);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) expected.push_back(line);
    }
    const auto ours = cells(*plain->batch);
    ASSERT_EQ(ours.size(), expected.size()) << sql;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_TRUE(cell_matches(ours[i], expected[i]))
          << sql << "\ncell " << i << ": ours " << ours[i] << " peer " << expected[i];
    }
  }
}

// The text prefilter's shortened road and the stacked decoder predicate
// under memory limits: at every limit of a ladder, a q12-shaped and a
// q14-shaped query either give the answer of the serial road with the
// optimisation off and a generous budget, or fail with the budget's own
// message; both outcomes occur.
TEST_F(PeerTest, FilteredScansUnderMemoryLimitsAnswerOrRefuse) {
  const std::string l = "read_parquet('" + (data_ / "lineitem.parquet").string() + "')";
  const std::string o = "read_parquet('" + (data_ / "orders.parquet").string() + "')";
  const std::string p = "read_parquet('" + (data_ / "part.parquet").string() + "')";
  const std::vector<std::string> queries = {
      "SELECT l.l_shipmode, COUNT(*), MIN(o.o_orderpriority) FROM " + o + " o JOIN " + l +
          " l ON o.o_orderkey = l.l_orderkey WHERE l.l_shipmode IN ('MAIL', 'SHIP') AND l.l_commitdate < "
          "l.l_receiptdate AND l.l_shipdate < l.l_commitdate GROUP BY l.l_shipmode ORDER BY 1",
      "SELECT SUM(CASE WHEN p.p_type LIKE 'PROMO%' THEN l.l_extendedprice ELSE 0 END), COUNT(*) FROM " + l +
          " l JOIN " + p + " p ON l.l_partkey = p.p_partkey WHERE l.l_shipdate >= DATE '1995-09-01' AND "
          "l.l_shipdate < DATE '1995-10-01'",
  };
  LocalFiles local = [](std::string_view, std::string_view path) -> Result<std::string> {
    return std::string(path);
  };
  auto run = [&](const std::string& sql, const Options& options) -> Result<Execution> {
    QX_ASSIGN_OR_RETURN(Prepared prepared, prepare_with_local_files(sql, {}, options, {}, &local));
    if (!prepared.node) return Err("expected the relational road");
    return execute(prepared, options);
  };
  for (const std::string& sql : queries) {
    Options reference;
    reference.memory_bytes = uint64_t(1) << 30;
    reference.optimise = false;
    auto want = run(sql, reference);
    ASSERT_TRUE(want) << sql << "\n" << want.error();
    size_t refused = 0, answered = 0;
    for (uint64_t limit = uint64_t(1) << 18; limit <= (uint64_t(64) << 20); limit *= 2) {
      for (uint64_t workers : {1u, 8u}) {
        Options options;
        options.memory_bytes = limit;
        options.predicate_cache_bytes = uint64_t(1) << 20;
        options.batch_rows = 4096;
        options.workers = workers;
        auto got = run(sql, options);
        if (got) {
          ++answered;
          EXPECT_EQ(cells(*got->batch), cells(*want->batch)) << sql << " limit " << limit << " workers " << workers;
        } else {
          ++refused;
          EXPECT_EQ(got.error().rfind("resource-limit: accounted memory", 0), 0u)
              << sql << " limit " << limit << " workers " << workers << ": " << got.error();
        }
      }
    }
    EXPECT_GT(refused, 0u) << sql;
    EXPECT_GT(answered, 0u) << sql;
  }
}

}  // namespace
}  // namespace quorlix::execute
