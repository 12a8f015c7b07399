// The session's small shared routines: error kinds, hints, identifiers,
// REINDEX detection, the result sink and session directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "session.h"
#include "session/result_stream.h"

namespace quorlix::session {
namespace {

// Checks the session's text routines and byte cap directly, then session creation, limits and
// closing on real directories. The plain tests pass literal inputs and need no session. The
// SessionDir tests each get a fresh temporary root, and create their sessions below it. Error
// messages are mostly compared whole, and kinds by their text, so rewording either one breaks
// these tests.
TEST(Classifier, KindsByText) {
  struct Case { const char* message; const char* kind; };
  // The start of the message isn't all that counts: "the memory is full" and "over budget" are
  // resource errors by words further in. That is also why the two "resource-limit:" rows differ,
  // as only the first mentions memory and a budget.
  const Case cases[] = {
      {"unsupported: x", kUnsupported},
      {"unsupportedXY", kUnsupported},   // no colon required
      {"unsupporte", kEngine},           // shorter than 11 bytes
      {"unsupported", kUnsupported},
      {"semantic: unknown column", kSemantic},
      {"Semantic: capital", kEngine},
      {"resource: x", kResource},
      {"resource-limit: accounted memory 5 exceeds budget 4", kResource},
      {"resource-limit: something else", kEngine},
      {"cancelled: query execution", kResource},
      {"the memory is full", kResource},
      {"over budget", kResource},
      {"Cancel", kEngine},  // case-sensitive
      {"division by zero", kEngine},
  };
  for (const Case& c : cases) {
    Error e = classify_query_error(c.message);
    EXPECT_STREQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(Guidance, OneHintByPriority) {
  const std::string first = "row-dependent mixed Int/Float conditional requires tagged numeric representation";
  const std::string second = "mixed Int/Float IN subquery comparison";
  auto hint = [](std::string message) { return Error{std::move(message), kSemantic}.guidance(); };
  EXPECT_TRUE(hint("x " + first)->starts_with("Choose a common type explicitly"));
  EXPECT_TRUE(hint(second)->starts_with("Choose the same explicit type"));
  // With both phrases present the hint for the first one wins, although it stands later in the
  // message: priority decides, not position.
  EXPECT_TRUE(hint(second + " and " + first)->starts_with("Choose a common type"));
  // Case is ignored here, unlike in the classifier, but the spacing must match: two spaces in the
  // next check give no hint.
  EXPECT_TRUE(hint("Recursion Limit hit")->starts_with("Simplify deeply nested"));
  EXPECT_FALSE(hint("recursion  limit").has_value());
  EXPECT_FALSE(hint("other").has_value());
}

TEST(Ident, LowerCasesPlainIdentifiersOnly) {
  EXPECT_EQ(*ident("Abc_9", false), "abc_9");
  EXPECT_EQ(*ident("9lives", false), "9lives");
  for (auto bad : {"", "a-b", "é", "a b"}) {
    auto r = ident(bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "quoted/non-ASCII identifiers");
    EXPECT_STREQ(r.error().kind, kUnsupported);
  }
  // The text alone would pass; the second argument being true is what gets it refused.
  EXPECT_FALSE(ident("abc", true));
}

TEST(Reindex, LexicalDetection) {
  struct Case { std::string sql; bool reindex; };
  const Case cases[] = {
      {"REINDEX", true},
      {"reindex;", true},
      {"  -- c\nreindex t", true},
      {"/* a /* nested */ still */ReIndex", true},
      {"\t\r\n\freindex", true},
      {"\vreindex", false},  // VT is not white space here
      {"reindexer", false},
      {"REINDEX_x", false},
      {"reindex9", false},
      {"reindex\xc3\xa9", false},
      {"/* never closed reindex", false},
      {"select 1", false},
      {"reinde", false},
      {"", false},
      {"-- only a comment", false},
      {"reindex(", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_reindex_command(c.sql), c.reindex) << c.sql;
}

TEST(ResultSink, CapIsExactAndNothingAppendedOnRefusal) {
  ResultSink sink(10);
  EXPECT_TRUE(sink.write("", 0));
  EXPECT_TRUE(sink.write("abcdef", 6));
  // 6 bytes are held and 5 more would make 11, over the cap of 10. The whole write is refused, so
  // the size stays 6 and a later write of 4 still fits.
  auto over = sink.write("abcde", 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Arrow result exceeds max_result_bytes");
  EXPECT_TRUE(sink.limit_hit());
  EXPECT_EQ(sink.size(), 6u);
  EXPECT_TRUE(sink.write("abcd", 4));  // exactly at the cap
  EXPECT_EQ(sink.size(), 10u);
  ResultSink huge(UINT64_MAX);
  EXPECT_TRUE(huge.write("x", 1));
}

class SessionDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-session-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The default budget of 1 << 24 bytes allows a catalog limit of up to 1 << 22, one quarter of
  // it.
  execute::Options options(uint64_t workers = 1, uint64_t memory = 1 << 24) {
    execute::Options o;
    o.workers = workers;
    o.memory_bytes = memory;
    return o;
  }
  std::string root_;
};

TEST_F(SessionDir, CreateChecksInOrderAndLeavesNothingOnFailure) {
  struct Case { uint64_t workers, batch, memory, catalog; const char* message; };
  // Each row breaks one limit and keeps the others valid, so the message can only come from that
  // limit. The last row is one byte over a quarter of the budget: 4194305 against 4194304.
  const Case cases[] = {
      {0, 8192, 1 << 24, 1 << 20, "invalid worker/batch limits"},
      {65, 8192, 1 << 24, 1 << 20, "invalid worker/batch limits"},
      {1, 0, 1 << 24, 1 << 20, "invalid worker/batch limits"},
      {1, 65537, 1 << 24, 1 << 20, "invalid worker/batch limits"},
      {1, 8192, 1 << 24, 0, "catalog limit must be positive and <= one quarter of query memory limit"},
      {1, 8192, 1 << 24, (1 << 22) + 1, "catalog limit must be positive and <= one quarter of query memory limit"},
  };
  for (const Case& c : cases) {
    execute::Options o = options(c.workers, c.memory);
    o.batch_rows = c.batch;
    auto s = Session::create(root_, std::move(o), Limits{c.catalog});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_STREQ(s.error().kind, kResource);
  }
  execute::Options cancelled = options();
  // The flag is set before the options are moved into create, so the session is cancelled before
  // it starts.
  cancelled.cancel->store(true);
  auto s = Session::create(root_, std::move(cancelled), Limits{1 << 20});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "cancelled: query execution");
  // Covers the refused limits above as well as the cancelled call: none of them may leave a
  // session folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(root_));
  auto missing = Session::create(root_ + "/no/such", options(), Limits{1 << 20});
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().kind, kInternal);
}

TEST_F(SessionDir, DirectoryLifecycle) {
  // Both values are the largest accepted: 64 workers, where 65 is refused above, and a catalog
  // limit of exactly a quarter of the budget.
  auto s = Session::create(root_, options(64, 1 << 24), Limits{1 << 22});
  ASSERT_TRUE(s) << s.error().message;
  const std::string dir = (*s)->directory();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(dir.starts_with(root_ + "/quorlix-session-" + std::to_string(::getpid()) + "-"));
  // Resets the pointer held inside the result, which destroys the session; its folder must be gone
  // as soon as that returns.
  s->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(SessionDir, DispatcherSizeLimitAndCancellation) {
  auto s = Session::create(root_, options(), Limits{1 << 20});
  ASSERT_TRUE(s);
  Session& session = **s;
  // One byte over the limit, and all spaces, so the refusal depends on length and not on what the
  // SQL says.
  auto big = session.execute_sql_mode(std::string(kMaxSqlBytes + 1, ' '), kPlainMode);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "SQL exceeds 1 MiB");
  EXPECT_STREQ(big.error().kind, kResource);
  // Setting the flag on an open session stops the next statement and also makes
  // mutation_checkpoint fail.
  session.options().cancel->store(true);
  auto c = session.execute_sql_mode("SELECT 1", kPlainMode);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "cancelled: query execution");
  EXPECT_FALSE(session.mutation_checkpoint());
}

TEST_F(SessionDir, CheckCatalogRoom) {
  auto s = Session::create(root_, options(), Limits{1000});
  ASSERT_TRUE(s);
  // The limit is inclusive: 1000 bytes pass under a limit of 1000, and 1001 do not.
  EXPECT_TRUE((*s)->check_catalog(1000));
  auto r = (*s)->check_catalog(1001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "catalog memory limit exceeded");
}

}  // namespace
}  // namespace quorlix::session
