/*
 * Checks how a failed pipeline attempt is judged and how the source file behind it is
 * fingerprinted. Failure texts are first sorted into SQL, resource or other classes, an Attempt
 * then gathers them with their positions, and its decision says whether the query may be replayed
 * and which text to report. The source tests write small files with a Parquet-shaped ending,
 * capture them, and verify that a later change or removal is noticed, since a replay must read the
 * same data.
 */
#include "execute/pipeline/fallback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorlix::execute::pipeline::fallback {
namespace {

using C = Failure::Class;
const std::string kOom =
    "resource-limit: accounted memory 200 exceeds budget 100; requested 150, live 50";

// The same text can class differently by entry point: sql() recognises exact SQL error texts,
// while from() gives Other for them. The resource prefix counts through both.
TEST(PipelineFailure, ClassifiesByWholeTextAndStrictPrefix) {
  struct Case {
    std::string text;
    C by_sql;
    C by_from;
  };
  const Case cases[] = {
      {"numeric overflow", C::Sql, C::Other},
      {"numeric overflow ", C::Other, C::Other},
      {"Numeric overflow", C::Other, C::Other},
      {"division by zero", C::Sql, C::Other},
      {"BIGINT overflow", C::Sql, C::Other},
      {"FACTORIAL argument outside 0..20", C::Sql, C::Other},
      {kOom, C::Resource, C::Resource},
      {"resource-limit: accounted memory", C::Other, C::Other},
      {"resource-limit: accounted memory ", C::Resource, C::Resource},  // 33 bytes: qualifies
      {"resource-limit: output exceeds 32-bit sort indices", C::Other, C::Other},
      {"pipeline closure memory limit", C::Other, C::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Failure::sql(c.text).cls, c.by_sql) << c.text;
    EXPECT_EQ(Failure::from(c.text).cls, c.by_from) << c.text;
    EXPECT_EQ(Failure::sql(c.text).text, c.text);
  }
  EXPECT_EQ(Failure::limit(kClosureMemory).cls, C::Resource);
}

// Positions arrive as 7, 3, 3, none. The first record at 3 displaces 7, the second at 3 loses the
// tie, and a failure without a position ranks behind both.
TEST(PipelineAttempt, LowestSqlPositionWinsAndEqualKeepsEarlier) {
  Attempt a;
  EXPECT_EQ(a.record(7, {C::Sql, "division by zero"}), "division by zero");
  a.record(3, {C::Sql, "numeric overflow"});
  a.record(3, {C::Sql, "BIGINT overflow"});
  a.record(kNoPosition, {C::Sql, "date out of range"});
  EXPECT_EQ(a.diagnostics().second, "numeric overflow");
  const auto v = a.decision("whatever");
  EXPECT_FALSE(v.replay);
  EXPECT_EQ(v.text, "numeric overflow");
}

TEST(PipelineAttempt, VerdictTable) {
  {
    Attempt a;  // nothing recorded: the attempt's own error
    auto v = a.decision("own error");
    EXPECT_FALSE(v.replay);
    EXPECT_EQ(v.text, "own error");
  }
  {
    Attempt a;
    a.record(kNoPosition, Failure::limit(kSliceTooSmall));
    auto v = a.decision("x");
    EXPECT_TRUE(v.replay);
    EXPECT_EQ(v.text, kSliceTooSmall);
    EXPECT_FALSE(v.sql_text);
  }
  {
    // A resource failure leads to replay even when an SQL error has a lower position; the SQL text
    // travels along in sql_text.
    Attempt a;
    a.record(1, Failure::sql(kOom));
    a.record(0, Failure::sql("division by zero"));
    auto v = a.decision("x");
    EXPECT_TRUE(v.replay);
    EXPECT_EQ(v.text, kOom);
    EXPECT_EQ(v.sql_text, "division by zero");
  }
  {
    // A failure of class Other rules out replay despite the recorded resource failure, and the
    // first one recorded supplies the text. The resource text still stays in the diagnostics.
    Attempt a;
    a.record(1, Failure::sql(kOom));
    a.record(2, Failure::from("first other"));
    a.record(3, Failure::from("second other"));
    auto v = a.decision("x");
    EXPECT_FALSE(v.replay);
    EXPECT_EQ(v.text, "first other");
    EXPECT_EQ(a.diagnostics().first, kOom);
  }
}

// A returned text that was already recorded adds nothing. A new one lands in the empty slot of its
// class, so the resource text turns replay on and the unrelated text turns it off again.
TEST(PipelineAttempt, ReturnedIgnoresRecordedTextsAndFillsEmptySlots) {
  Attempt a;
  a.record(0, Failure::sql("division by zero"));
  a.returned("division by zero");
  EXPECT_FALSE(a.diagnostics().first);
  a.returned(kOom);
  EXPECT_EQ(a.diagnostics().first, kOom);
  EXPECT_TRUE(a.decision("x").replay);
  a.returned("something else");
  EXPECT_FALSE(a.decision("x").replay);
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("qx-source-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is used.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The last eight bytes of a Parquet file: footer length, low byte first, then the magic. tail(1)
  // gives 01 00 00 00 and "PAR1".
  static std::string tail(uint32_t length) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((length >> (8 * i)) & 0xff);
    return s + "PAR1";
  }
  std::filesystem::path dir_;
};

const Check kOk = [] { return Ok(); };

TEST_F(SourceTest, FooterEdges) {
  auto r = Source::capture_checked(write("short", std::string(11, 'x')), kOk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pipeline source has no Parquet footer");
  // Twelve bytes is the smallest accepted file: leading magic, length and trailing magic around an
  // empty footer.
  EXPECT_TRUE(Source::capture_checked(write("min", "PAR1" + tail(0)), kOk));
  r = Source::capture_checked(write("long", "PAR1" + tail(1)), kOk);  // size - 11
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pipeline source has invalid Parquet footer");
  r = Source::capture_checked(write("magic", "PAR1" + tail(0).substr(0, 4) + "PAR2"), kOk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pipeline source has invalid Parquet footer");
}

TEST_F(SourceTest, CheckErrorAndChangesAreReported) {
  const std::string body = "PAR1" + std::string(20000, 'f') + tail(20000);
  const auto path = write("file", body);
  auto failing = [] { return Status(Err("cancelled: query execution")); };
  auto r = Source::capture_checked(path, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled: query execution");
  auto first = Source::capture_checked(path, kOk);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(Source::verify_checked(*first, path, kOk));
  // Same size, one footer byte changed, modification time restored.
  const auto when = std::filesystem::last_write_time(path);
  std::string changed = body;
  // Offset 100 lies inside the footer, which covers bytes 4 to 20003.
  changed[100] = 'g';
  write("file", changed);
  std::filesystem::last_write_time(path, when);
  auto v = Source::verify_checked(*first, path, kOk);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "pipeline source changed during query; replay forbidden");
  std::filesystem::remove(path);
  // A missing file must give an error of its own, not the one for changed content.
  v = Source::verify_checked(*first, path, kOk);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error(), "pipeline source changed during query; replay forbidden");
}

// Zero seconds and -1 nanoseconds borrow one second, giving -1 and 999999999. A nanosecond part of
// a full billion is refused rather than carried over.
TEST(PipelineSource, TimestampsBefore1970AreNormalised) {
  auto s = Source::from_metadata(1, 2, 3, 0, -1, 9);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->modified_seconds, -1);
  EXPECT_EQ(s->modified_nanoseconds, 999999999u);
  EXPECT_FALSE(Source::from_metadata(1, 2, 3, 5, 1000000000, 9));
}

}  // namespace
}  // namespace quorlix::execute::pipeline::fallback
