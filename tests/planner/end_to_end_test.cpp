// Planned queries run through the interpreter: answers for the query shapes
// the planner owns, the same answers with column pruning on and off, and
// agreement with the peer engine (DuckDB from tests/node) on TPC-H-shaped
// files (skipped when build/venv or the node packages are absent).
#include <cmath>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "execute.h"
#include "membership.h"
#include "fixture.h"
#include "support/shell.h"
#include "support/tpch_data.h"

namespace quorlix::planner_test {
namespace {

namespace fs = std::filesystem;
using test_support::run_command;
using test_support::shell_quote;

// Turns one value into the text that the tests compare. Int64, Utf8 and Float64 are read straight
// from the array; other types go through the array printer in the default branch. NULL is tested
// first, so the value slot of a null row is never read.
std::string cell(const arrow::ArrayRef& c, int64_t r) {
  if (c->is_null(r)) return "NULL";
  switch (c->type->id) {
    case arrow::TypeId::Int64: return std::to_string(c->values<int64_t>()[r]);
    case arrow::TypeId::Utf8: return std::string(c->binary_value(r));
    case arrow::TypeId::Float64: {
      char buf[64];
      // Seventeen significant digits are enough to tell any two different doubles apart, so the
      // pruning test, which compares text exactly, notices a change in the last bit.
      std::snprintf(buf, sizeof buf, "%.17g", c->values<double>()[r]);
      return buf;
    }
    default: {
      // The printer works on whole arrays, so the row is cut out as an array of length one. The
      // first substr drops the enclosing character at each end of the printed list, the second the
      // quotes around a quoted value.
      std::string s = arrow::array_to_string(*arrow::slice(c, r, 1));
      s = s.substr(1, s.size() - 2);
      if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
      return s;
    }
  }
}

// Row order is kept, so a test that ignores order has to sort the result itself. The "|" between
// cells is also what same_row splits on and what peer_rows writes; the three must change together.
std::vector<std::string> rows_of(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (int64_t r = 0; r < batch.num_rows; ++r) {
    std::string row;
    for (size_t i = 0; i < batch.columns.size(); ++i) {
      if (i) row += "|";
      row += cell(batch.columns[i], r);
    }
    out.push_back(row);
  }
  return out;
}

class EndToEnd : public PlannerFixture {
 protected:
  // Prepares and executes one statement with the fixture's state as it is at the time of the call,
  // so options_, tables_, views_ and local_ have to be set before it. Failures of either step come
  // back in the Result instead of failing the test, which lets the pruning test compare two
  // failures.
  Result<std::vector<std::string>> run(const std::string& sql) {
    // Copies only names and pointers; the definitions stay owned by view_store_ in the fixture.
    execute::ViewMap views(views_.begin(), views_.end());
    QX_ASSIGN_OR_RETURN(execute::Prepared prepared,
                        execute::prepare_with_local_files(sql, tables_, options_, views,
                                                          local_ ? &*local_ : nullptr));
    QX_ASSIGN_OR_RETURN(execute::Execution result, execute::execute(prepared, options_));
    return rows_of(*result.batch);
  }
};

TEST_F(EndToEnd, AnswersOfPlannedShapes) {
  // Needed by the read_parquet('u.parquet') case: without it local_ is empty and run passes a null
  // pointer.
  allow_local_files();
  // per_b and renamed both read evens, so their cases expand a view inside a view. The column list
  // of renamed gives evens.a the name k: the even values run from 0 to 98, hence "98|50" for
  // max(k) and count(*).
  add_view("evens", "SELECT a, b FROM t WHERE a % 2 = 0");
  add_view("per_b", "SELECT b, count(*) AS n FROM evens GROUP BY b");
  add_view("renamed", "SELECT a FROM evens", {"k"});
  struct Case {
    const char* sql;
    std::vector<std::string> rows;
  };
  // The expected rows follow from the fixture's data. With a < 25, the values s0 to s4 occur three
  // times (s4 at 4, 14 and 24) and s5 to s9 twice, so HAVING keeps five groups. EXCEPT on a
  // removes 50..89 from 0..99 and leaves 60 rows. The sum over u is 40 * (50 + 89) / 2 = 2780. In
  // the z.r = 6 case, c is 6 at a = 6 and a = 13.
  const Case cases[] = {
      {"SELECT a FROM t ORDER BY a DESC LIMIT 3", {"99", "98", "97"}},
      {"SELECT a FROM t LIMIT 0", {}},
      {"SELECT DISTINCT b FROM t ORDER BY b LIMIT 4", {"s0", "s1", "s2", "s3"}},
      {"SELECT b, count(*) AS n FROM t WHERE a < 25 GROUP BY b HAVING count(*) > 2 ORDER BY b",
       {"s0|3", "s1|3", "s2|3", "s3|3", "s4|3"}},
      {"SELECT * FROM (SELECT b FROM u UNION SELECT b FROM t WHERE a < 2) AS s ORDER BY 1", {"s0", "s1", "s2", "s3"}},
      {"SELECT count(*) FROM (SELECT a FROM t EXCEPT SELECT a FROM u) AS s", {"60"}},
      {"SELECT * FROM (SELECT a FROM t EXCEPT SELECT a FROM u) AS s ORDER BY 1 DESC LIMIT 2", {"99", "98"}},
      {"SELECT * FROM (SELECT b FROM t EXCEPT SELECT b FROM u) AS s ORDER BY 1",
       {"s4", "s5", "s6", "s7", "s8", "s9"}},
      {"SELECT count(*), min(a), max(a) FROM (SELECT a FROM t INTERSECT SELECT a FROM u) AS s", {"40|50|89"}},
      {"SELECT * FROM (SELECT b FROM t INTERSECT SELECT b FROM u) AS s ORDER BY 1", {"s0", "s1", "s2", "s3"}},
      {"SELECT count(*) FROM (SELECT a FROM t UNION ALL SELECT a FROM u) AS s", {"140"}},
      {"WITH w AS (SELECT a, c FROM t WHERE c IS NULL) SELECT count(*), sum(a) FROM w", {"10|450"}},
      {"WITH w AS (SELECT a FROM t WHERE a >= 97) SELECT * FROM (SELECT a FROM w UNION ALL SELECT a + 100 FROM w) "
       "AS s ORDER BY 1",
       {"97", "98", "99", "197", "198", "199"}},
      {"SELECT * FROM per_b ORDER BY b", {"s0|10", "s2|10", "s4|10", "s6|10", "s8|10"}},
      {"SELECT max(k), count(*) FROM renamed", {"98|50"}},
      {"SELECT count(*), sum(a) FROM read_parquet('u.parquet')", {"40|2780"}},
      {"SELECT s.x * 2 FROM (SELECT a AS x FROM t WHERE a < 3) AS s ORDER BY 1", {"0", "2", "4"}},
      {"SELECT q FROM t AS z (p, q, r) WHERE p = 7", {"s7"}},
      {"SELECT z.p FROM t AS z (p, q, r) WHERE z.r = 6 ORDER BY 1 LIMIT 2", {"6", "13"}},
      {"SELECT count(*) FROM t AS x WHERE NULL", {"0"}},
      {"SELECT count(*) FROM (SELECT a, b FROM t UNION ALL SELECT a, b FROM t) AS s", {"200"}},
      {"SELECT a + 1 AS k, count(*) FROM t WHERE a > 97 GROUP BY k ORDER BY k", {"99|1", "100|1"}},
  };
  for (const Case& c : cases) {
    auto rows = run(c.sql);
    // A query that fails ends the test here, because the next line dereferences the result; wrong
    // rows are only recorded and the remaining cases still run.
    ASSERT_TRUE(rows) << c.sql << "\n" << rows.error();
    EXPECT_EQ(*rows, c.rows) << c.sql;
  }
}

// IN subqueries inside a correlated subquery's WHERE whose operand names the
// outer rows, against answers counted here from the fixture's rows: t.a =
// 0..99, t.b = "s" + a % 10, t.c = NULL where a % 10 = 0 else a % 7; u.a =
// 50..89, u.b = "s" + a % 4.
TEST_F(EndToEnd, InOperandsOverOuterColumnsInCorrelatedSubqueries) {
  // Rebuilds t.c from t.a, with an empty optional for NULL: t_c(13) is 6 and t_c(20) is empty. It
  // has to stay in step with SetUp in the fixture.
  auto t_c = [](int64_t a) { return a % 10 == 0 ? std::optional<int64_t>() : std::optional<int64_t>(a % 7); };
  // Counts the outer rows of t for which the predicate holds and returns the count as one row with
  // one cell, the form run gives for SELECT count(*).
  auto count_t = [](const std::function<bool(int64_t)>& keep) {
    int64_t n = 0;
    for (int64_t a = 0; a < 100; ++a) n += keep(a) ? 1 : 0;
    return std::vector<std::string>{std::to_string(n)};
  };
  auto in_u = [](int64_t v) { return v >= 50 && v < 90; };
  struct Case {
    std::string sql;
    std::vector<std::string> rows;
  };
  // In the first case u.b only reaches s3, so a row needs a % 10 < 4 as well as 50 <= a < 90,
  // which leaves 16 rows. In the second the list is 4, 5, 6 and u.a = t.a + 50 has a partner only
  // for a < 40; of those, 21 rows have a non-NULL c of at most 3 and are dropped, so 79 remain.
  std::vector<Case> cases = {
      // The operand names the outer row alone: a mark on the outer input.
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.b = t.b AND t.a IN (SELECT a FROM u))",
       count_t([&](int64_t a) { return a % 10 < 4 && in_u(a); })},
      // NOT IN over a list without NULL; a NULL operand makes it NULL, so the
      // subquery finds no row and NOT EXISTS keeps the outer row.
      {"SELECT count(*) FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.a + 50 AND "
       "t.c NOT IN (SELECT c FROM t WHERE c > 3))",
       count_t([&](int64_t a) { return !(in_u(a + 50) && t_c(a) && *t_c(a) <= 3); })},
      // A NULL in the list: NOT IN is never true.
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a > t.a AND t.a NOT IN (SELECT c FROM t))",
       {"0"}},
      // The operand names both rows: a positive IN conjunct.
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.b = 's1' AND "
       "t.a + u.a IN (SELECT a * 7 FROM t WHERE a < 20))",
       count_t([&](int64_t a) {
         // Mirrors the subquery by trying each row of u. u.b = 's1' means x % 4 == 1, and the list
         // holds the multiples of 7 from 0 to 133, so the sum must be divisible by 7 with a
         // quotient below 20. For example a = 3 matches through x = 53, as 56 = 7 * 8.
         for (int64_t x = 50; x < 90; ++x) {
           if (x % 4 == 1 && (a + x) % 7 == 0 && (a + x) / 7 < 20) return true;
         }
         return false;
       })},
  };
  // A correlated COUNT(*) over a list with repeated values counts rows once.
  Case counted{"SELECT a, (SELECT count(*) FROM u WHERE u.a - t.a IN (SELECT c FROM t UNION ALL SELECT c FROM t)) "
               "FROM t WHERE a >= 40 AND a < 60 ORDER BY a",
               {}};
  // The list holds every value from 0 to 6 many times, plus NULLs. A difference outside that range
  // therefore gives NULL rather than false, and WHERE drops the row either way. For a = 46 the
  // rows 50, 51 and 52 match, so the count is 3; for a = 40 the smallest difference is 10 and the
  // count is 0.
  for (int64_t a = 40; a < 60; ++a) {
    int64_t n = 0;
    for (int64_t x = 50; x < 90; ++x) n += (x - a >= 0 && x - a <= 6) ? 1 : 0;
    counted.rows.push_back(std::to_string(a) + "|" + std::to_string(n));
  }
  // push_back copies the case, so it comes after the loop that fills in its rows.
  cases.push_back(counted);
  for (const Case& c : cases) {
    auto rows = run(c.sql);
    ASSERT_TRUE(rows) << c.sql << "\n" << rows.error();
    EXPECT_EQ(*rows, c.rows) << c.sql;
  }
}

TEST_F(EndToEnd, PruningChangesNoAnswerRandomised) {
  // The fixed seed gives the same sequence of random numbers on every run, so a failing query can
  // be reproduced.
  std::mt19937 rng(7051);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> items = {"a", "b", "c", "a + c", "length(b)", "c * 2"};
  const std::vector<std::string> wheres = {"a > 40", "c IS NULL", "b = 's3'", "a < 70 AND c > 2", "c + a > 5"};
  const std::vector<std::string> aggs = {"sum(a)", "count(c)", "max(c)", "count(*)", "min(b)"};
  int compared = 0;
  for (int round = 0; round < 60; ++round) {
    std::string body;
    const bool grouped = rng() % 3 == 0;
    if (grouped) {
      body = "SELECT b, " + pick(aggs) + " AS g1, " + pick(aggs) + " AS g2 FROM t";
    } else {
      body = "SELECT " + pick(items) + " AS i0";
      // Adds zero to two more items and counts the aliases down, so two extras are named i2 and
      // then i1. Whenever there is a second column, the alias i1 is therefore present, which the
      // check before the ORDER BY repair relies on.
      for (int k = rng() % 3; k > 0; --k) body += ", " + pick(items) + " AS i" + std::to_string(k);
      body += " FROM t";
    }
    if (rng() % 2) body += " WHERE " + pick(wheres);
    if (grouped) body += " GROUP BY b";
    std::string sql;
    // The body is used in three ways: as a derived table, as a CTE read twice under UNION ALL, and
    // on both sides of a UNION that removes duplicates.
    switch (rng() % 3) {
      case 0: sql = "SELECT * FROM (" + body + ") AS s ORDER BY 1, 2"; break;
      case 1: sql = "WITH w AS (" + body + ") SELECT * FROM (SELECT * FROM w UNION ALL SELECT * FROM w) AS s ORDER BY 1, 2"; break;
      default: sql = "SELECT * FROM (" + body + " UNION " + body + ") AS s ORDER BY 1, 2"; break;
    }
    // A body with the single item i0 has no second column for ORDER BY 1, 2 to name, so the ", 2"
    // is cut off. rfind is used because the ordering stands at the end of the text. Grouped bodies
    // contain g1 and always have three columns.
    if (sql.find("i1") == std::string::npos && sql.find("g1") == std::string::npos) {
      sql.replace(sql.rfind(", 2"), 3, "");
    }
    // Both runs share options_, and run reads it when called, so each setting must be made
    // directly before its run.
    options_.column_pruning = true;
    auto pruned = run(sql);
    options_.column_pruning = false;
    auto full = run(sql);
    // A query may fail, but then it must fail with pruning on and off alike. When only one side
    // fails, the message takes the error from that side.
    ASSERT_EQ(bool(pruned), bool(full)) << sql << ": " << (pruned ? full.error() : pruned.error());
    if (!pruned) continue;
    ++compared;
    // ORDER BY covers the leading columns only; compare as multisets.
    std::sort(pruned->begin(), pruned->end());
    std::sort(full->begin(), full->end());
    EXPECT_EQ(*pruned, *full) << sql;
  }
  // Rounds in which both runs fail are skipped above, so without this lower bound the test could
  // pass while comparing nothing.
  EXPECT_GT(compared, 40);
}

// The peer prints "ROW" then one "N <number>" / "S <text>" / "NULL" per cell.
std::vector<std::string> peer_rows(const std::string& text) {
  // Builds rows in the same "|"-joined form as rows_of. The lines ROW, "S A" and "N 3" become
  // "A|3".
  std::vector<std::string> rows;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line == "ROW") {
      rows.emplace_back();
      continue;
    }
    // Anything printed before the first ROW belongs to no row and is passed over.
    if (rows.empty()) continue;
    if (!rows.back().empty()) rows.back() += "|";
    // Dropping two characters removes the type letter and the space. NULL has no such prefix and
    // is kept whole.
    rows.back() += line == "NULL" ? "NULL" : line.substr(2);
  }
  return rows;
}

// Equal text matches at once. Otherwise both cells must be numbers from start to end, so that
// "2.50" and "2.5" agree although the engines print them differently, while differing words never
// do.
bool same_cell(const std::string& ours, const std::string& peer) {
  if (ours == peer) return true;
  char* end_a = nullptr;
  char* end_b = nullptr;
  const double a = std::strtod(ours.c_str(), &end_a), b = std::strtod(peer.c_str(), &end_b);
  // strtod stops at the terminator of an empty string too, so without the empty() tests an empty
  // cell would count as the number 0.
  if (*end_a != '\0' || *end_b != '\0' || ours.empty() || peer.empty()) return false;
  // The tolerance is relative for large values and absolute below 1: around 1000000 a difference
  // of 0.001 is accepted, around 0.5 one of 1e-9. Sums of doubles may differ this much when rows
  // are added in another order.
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

bool same_row(const std::string& ours, const std::string& peer) {
  std::stringstream a(ours), b(peer);
  std::string x, y;
  while (true) {
    // Both sides are read in every round before either is tested, so a row that runs out of cells
    // first is seen as a mismatch: "1|2" against "1" ends with ga true and gb false.
    const bool ga = bool(std::getline(a, x, '|')), gb = bool(std::getline(b, y, '|'));
    if (!ga || !gb) return ga == gb;
    if (!same_cell(x, y)) return false;
  }
}

TEST_F(EndToEnd, AgreesWithThePeerOnTpchShapedFiles) {
  const fs::path node = QX_NODE_DIR;
  // Missing tools or packages skip the test instead of failing it, so the suite can still run
  // without the peer engine.
  if (const std::string why = test_support::tpch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(node / "node_modules" / "@duckdb" / "node-api")) {
    GTEST_SKIP() << "tests/node/node_modules/@duckdb/node-api is absent (run scripts/setup.sh)";
  }
  auto made = test_support::tpch_data("0.01", "--row-group-rows 10000");
  ASSERT_TRUE(made) << made.error();
  const fs::path data = *made;
  tables_["lineitem"] = (data / "lineitem.parquet").string();
  // Rows are compared by position further down, so each query either returns a single row or has
  // an outer ORDER BY. A new query needs the same.
  const char* queries[] = {
      "SELECT l_returnflag, l_linestatus, count(*) FROM (SELECT DISTINCT l_returnflag, l_linestatus, l_orderkey "
      "FROM lineitem WHERE l_orderkey < 1000) AS s GROUP BY l_returnflag, l_linestatus ORDER BY 1, 2",
      "WITH big AS (SELECT l_orderkey, l_quantity FROM lineitem WHERE l_quantity > 45) "
      "SELECT count(*), sum(l_quantity), max(l_orderkey) FROM big",
      "SELECT * FROM (SELECT l_shipmode FROM lineitem WHERE l_quantity < 2 EXCEPT "
      "SELECT l_shipmode FROM lineitem WHERE l_discount > 0.09 AND l_quantity < 3) AS s ORDER BY 1",
      "SELECT l_orderkey, l_linenumber, l_extendedprice FROM lineitem WHERE l_orderkey > 100 "
      "ORDER BY l_orderkey, l_linenumber LIMIT 5",
      "SELECT l_suppkey, sum(l_extendedprice) AS s FROM lineitem GROUP BY l_suppkey "
      "HAVING sum(l_extendedprice) > 500000 ORDER BY s DESC LIMIT 5",
      "SELECT * FROM (SELECT l_linestatus AS x FROM lineitem UNION SELECT l_returnflag FROM lineitem) AS s ORDER BY 1",
      "SELECT count(*) FROM (SELECT l_orderkey FROM lineitem WHERE l_quantity > 49 INTERSECT "
      "SELECT l_orderkey FROM lineitem WHERE l_discount = 0) AS s",
      "WITH w AS (SELECT l_orderkey AS k, l_tax FROM lineitem WHERE l_orderkey < 50) "
      "SELECT count(*), sum(l_tax) FROM (SELECT k, l_tax FROM w UNION ALL SELECT k + 1, l_tax FROM w) AS s",
      "SELECT DISTINCT l_shipinstruct, l_shipmode FROM lineitem WHERE l_shipmode LIKE 'A%' ORDER BY 1, 2 LIMIT 4",
  };
  for (const char* q : queries) {
    std::string sql = q;
    auto ours = run(sql);
    ASSERT_TRUE(ours) << sql << "\n" << ours.error();
    std::string peer_sql = sql;
    const std::string from = "lineitem";
    const std::string file = "read_parquet('" + (data / "lineitem.parquet").string() + "')";
    // Our side finds lineitem through tables_, but the peer has no such table, so its copy of the
    // SQL reads the file directly. The offset 5 skips "FROM ", and the search goes on past the
    // replaced name so that later occurrences in the same query are rewritten too.
    for (size_t at = 0; (at = peer_sql.find("FROM lineitem", at)) != std::string::npos; at += file.size()) {
      peer_sql.replace(at + 5, from.size(), file);
    }
    // The SQL contains spaces and single quotes, as in 'A%', so it has to be quoted to reach the
    // script as one argument.
    auto peer = run_command("cd " + shell_quote(node.string()) + " && node " +
                            shell_quote(std::string(QX_SOURCE_DIR) + "/tests/execute/peer_query.mjs") + " " +
                            shell_quote(peer_sql));
    ASSERT_TRUE(peer) << peer.error();
    const std::vector<std::string> expected = peer_rows(*peer);
    // The sizes must match before the loop, which indexes our rows by the peer's row count.
    ASSERT_EQ(ours->size(), expected.size()) << sql;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(same_row((*ours)[i], expected[i])) << sql << "\nrow " << i << ": ours " << (*ours)[i]
                                                     << " peer " << expected[i];
    }
  }
}

// TPC-H Q20, whose lineitem scan is filtered by (part, supplier) pairs, and
// the same query with the pair written the other way round (the supplier
// first, whose values alone are too few for a filter: the pair's are not,
// and the bitmap of the second key, the part, leads), at 1 and 4 workers,
// every run takes a pair filter (the lineitem scan computes pair masks) and gives the peer's
// rows in the peer's order.
TEST_F(EndToEnd, PairKeyFilterRoadsAgreeWithThePeerOnTpchQ20) {
  const fs::path node = QX_NODE_DIR;
  if (const std::string why = test_support::tpch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(node / "node_modules" / "@duckdb" / "node-api")) {
    GTEST_SKIP() << "tests/node/node_modules/@duckdb/node-api is absent (run scripts/setup.sh)";
  }
  auto made = test_support::tpch_data("0.01", "--row-group-rows 10000");
  ASSERT_TRUE(made) << made.error();
  // Unlike the resolver from allow_local_files, this one returns the path unchanged: the query's
  // placeholders are replaced by the data directory below, so putting dir_ in front would give a
  // wrong path.
  local_ = rel::LocalFiles([](std::string_view reader, std::string_view path) -> Result<std::string> {
    if (reader != "read_parquet") return Err("unsupported: only Parquet files in this test");
    return std::string(path);
  });
  std::ifstream in(fs::path(QX_SOURCE_DIR) / "bench" / "queries" / "q20.sql");
  std::string q20((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each pass searches again from the start and replaces one placeholder of six characters, until
  // none is left.
  for (size_t at; (at = q20.find("@DATA@")) != std::string::npos;) q20.replace(at, 6, *made);
  const std::string pair = "l.l_partkey = ps.ps_partkey AND l.l_suppkey = ps.ps_suppkey";
  const size_t at = q20.find(pair);
  // The condition is matched as exact text. If q20.sql is reworded the test stops here, since
  // there would be no pair to swap.
  ASSERT_NE(at, std::string::npos);
  std::string swapped = q20;
  swapped.replace(at, pair.size(), "l.l_suppkey = ps.ps_suppkey AND l.l_partkey = ps.ps_partkey");
  for (const std::string& sql : {q20, swapped}) {
    // The peer runs once for each spelling of the query, and its answer serves both worker counts.
    auto peer = run_command("cd " + shell_quote(node.string()) + " && node " +
                            shell_quote(std::string(QX_SOURCE_DIR) + "/tests/execute/peer_query.mjs") + " " +
                            shell_quote(sql));
    ASSERT_TRUE(peer) << peer.error();
    const std::vector<std::string> expected = peer_rows(*peer);
    // An empty answer on both sides would agree without showing anything, so the peer has to
    // return rows.
    ASSERT_GT(expected.size(), 0u);
    for (const uint64_t workers : {1, 4}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      options_.workers = workers;
      options_.predicate_cache_bytes = uint64_t(16) << 20;  // as a connection sets it
      // The counter is read before the run because only its growth matters: a later run must not
      // pass on masks counted by an earlier one.
      const uint64_t masks = membership::testing::pair_masks();
      execute::ViewMap views(views_.begin(), views_.end());
      auto prepared = execute::prepare_with_local_files(sql, tables_, options_, views, &*local_);
      ASSERT_TRUE(prepared) << prepared.error();
      auto result = execute::execute(*prepared, options_);
      ASSERT_TRUE(result) << result.error();
      EXPECT_GT(membership::testing::pair_masks(), masks) << "no pair mask";
      const std::vector<std::string> ours = rows_of(*result->batch);
      ASSERT_EQ(ours.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        // Compares position by position, so the same rows in another order fail as well.
        EXPECT_TRUE(same_row(ours[i], expected[i])) << "row " << i << ": ours " << ours[i] << " peer " << expected[i];
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::planner_test
