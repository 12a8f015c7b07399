// Statements chained too deeply for the thread that runs them (sums of
// thousands of terms, long UNION / EXCEPT / UNION ALL and join chains, a
// deep view) fail with the recursion-limit error, or answer, on threads
// with small stacks, and leave the session usable with its tables as they
// were; WITH queries that double at every step are refused by the plan
// budget.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "session.h"
#include "support/small_stack.h"

namespace quorlix::session {
namespace {

namespace fs = std::filesystem;

std::string repeat(const std::string& term, int n, const std::string& op) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? op : "") + term;
  return out;
}

class DepthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-depth-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    execute::Options o;
    o.workers = 2;
    o.memory_bytes = 64 << 20;
    auto s = Session::create(root_, std::move(o), Limits{8 << 20});
    ASSERT_TRUE(s) << s.error().message;
    session_ = std::move(*s);
    ASSERT_TRUE(session_->execute_sql_mode("CREATE TABLE t(a INTEGER)", kPlainMode));
    ASSERT_TRUE(session_->execute_sql_mode("INSERT INTO t VALUES (1), (2)", kPlainMode));
  }
  void TearDown() override {
    session_.reset();
    fs::remove_all(root_);
  }
  // Runs `sql` on a thread with `stack` bytes of stack: it either succeeds
  // or fails with the recursion-limit error; the table keeps its two rows.
  void deep(const std::string& sql, size_t stack) {
    bool ok = false;
    std::string message;
    const char* kind = nullptr;
    test_support::run_with_stack(stack, [&] {
      auto r = session_->execute_sql_mode(sql, kPlainMode);
      ok = r.has_value();
      if (!r) {
        message = r.error().message;
        kind = r.error().kind;
      }
    });
    if (!ok) {
      EXPECT_EQ(message, "unsupported: recursion limit exceeded") << sql.substr(0, 60);
      EXPECT_STREQ(kind, kUnsupported);
      const Error error{message, kind};
      EXPECT_TRUE(error.guidance()->starts_with("Simplify deeply nested"));
    }
    auto count = session_->execute_sql_mode("DELETE FROM t WHERE a > 2", kPlainMode);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(std::get<uint64_t>(*count), 0u);
  }
  std::string root_;
  std::unique_ptr<Session> session_;
};

TEST_F(DepthTest, LongChainsOnSmallStacks) {
  std::string unions, excepts, joins = "SELECT COUNT(*) FROM t t0";
  for (int i = 0; i < 2000; ++i) {
    unions += (i ? " UNION " : "") + ("SELECT " + std::to_string(i) + " AS a");
    excepts += (i ? " EXCEPT " : "") + ("SELECT " + std::to_string(i) + " AS a");
  }
  for (int i = 1; i < 1000; ++i) {
    joins += " JOIN t t" + std::to_string(i) + " ON t" + std::to_string(i) + ".a = t" + std::to_string(i - 1) + ".a";
  }
  const std::string cases[] = {
      "SELECT " + repeat("1", 10000, "+") + " AS x",
      "UPDATE t SET a = a + " + repeat("0", 9999, "+"),
      unions,
      excepts,
      "SELECT COUNT(*) FROM (" + repeat("SELECT a FROM t", 1000, " UNION ALL ") + ") s",
      joins,
  };
  for (const std::string& sql : cases) deep(sql, 256 << 10);
  deep(cases[0], 1 << 20);
  deep(cases[2], 1 << 20);
}

TEST_F(DepthTest, DeepViewIsRefusedWhenCreated) {
  auto r = session_->execute_sql_mode("CREATE VIEW v AS SELECT " + repeat("a", 10000, "+") + " AS x FROM t", kPlainMode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported: recursion limit exceeded");
  // A view within the limits is created and read on a small stack too.
  ASSERT_TRUE(session_->execute_sql_mode("CREATE VIEW w AS SELECT " + repeat("a", 1000, "+") + " AS x FROM t", kPlainMode));
  deep("SELECT x FROM w", 256 << 10);
  deep("SELECT x FROM w", 1 << 20);
}

TEST_F(DepthTest, WithQueryDoublingAtEveryStepIsRefused) {
  std::string sql = "WITH c0 AS (SELECT 1 AS a)";
  for (int i = 1; i <= 20; ++i) {
    sql += ", c" + std::to_string(i) + " AS (SELECT a FROM c" + std::to_string(i - 1) + " UNION ALL SELECT a FROM c" +
           std::to_string(i - 1) + ")";
  }
  sql += " SELECT COUNT(*) FROM c20";
  auto r = session_->execute_sql_mode(sql, kPlainMode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "view expansion memory/depth budget exceeded");
  EXPECT_STREQ(r.error().kind, kResource);
}

}  // namespace
}  // namespace quorlix::session
