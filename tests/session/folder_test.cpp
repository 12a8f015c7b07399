// The session folder: resolution of the caller's directory, refusal of
// unsafe parents, reads and writes through the folder's handle after its
// name was swapped, removal of stale folders, and a forked child that
// leaves the parent's files alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "parquet/folders.h"
#include "parquet_scan.h"
#include "session.h"
#include "session/folder.h"

namespace quorlix::session {
namespace {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-folder-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static execute::Options options() {
    execute::Options o;
    o.workers = 1;
    o.memory_bytes = 16 << 20;
    return o;
  }
  std::unique_ptr<Session> open(const std::string& directory) {
    auto s = Session::create(directory, options(), Limits{4 << 20});
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
  }
  static uint64_t run(Session& s, const std::string& sql) {
    auto r = s.execute_sql_mode(sql, kPlainMode);
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
    return r && std::holds_alternative<uint64_t>(*r) ? std::get<uint64_t>(*r) : 0;
  }
  static std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The id of a process that has ended and been reaped.
  static pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
  std::string root_;
};

TEST(EngineFiles, NamesTheEngineMakes) {
  for (const char* yes : {"table-0.parquet", "table-12.parquet", "reader-3.parquet"}) EXPECT_TRUE(is_engine_file(yes));
  for (const char* no : {"table-.parquet", "table-1.parquet.tmp", "table-x.parquet", "reader--1.parquet",
                         "notes.txt", "table-1", "Table-1.parquet", "table-+1.parquet"}) {
    EXPECT_FALSE(is_engine_file(no)) << no;
  }
}

TEST_F(FolderTest, DirectoryIsResolvedOnceAndCheckedFirst) {
  auto empty = Session::create("", options(), Limits{1 << 20});
  ASSERT_FALSE(empty);
  EXPECT_STREQ(empty.error().kind, kInternal);
  EXPECT_NE(empty.error().message.find("directory"), std::string::npos);

  const std::string open_parent = root_ + "/open";
  ASSERT_EQ(::mkdir(open_parent.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_parent.c_str(), 0777), 0);
  auto refused = Session::create(open_parent, options(), Limits{1 << 20});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "directory is writable by other users and lacks the sticky bit: " + open_parent);
  EXPECT_TRUE(fs::is_empty(open_parent));

  // Relative, then the working directory moves.
  const fs::path before = fs::current_path();
  ASSERT_EQ(::mkdir((root_ + "/rel").c_str(), 0700), 0);
  fs::current_path(root_);
  auto s = open("rel");
  fs::current_path("/");
  ASSERT_TRUE(s);
  EXPECT_EQ(fs::path(s->directory()).parent_path(), fs::path(root_) / "rel");
  run(*s, "CREATE TABLE t(a INTEGER)");
  run(*s, "INSERT INTO t VALUES (1), (2)");
  auto q = s->execute_sql_mode("SELECT a FROM t", kPlainMode);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(std::get<QueryOutput>(*q).batch->num_rows, 2);
  s.reset();
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(root_ + "/rel"));
}

TEST_F(FolderTest, FilesAreReachedThroughTheHandle) {
  auto s = open(root_);
  run(*s, "CREATE TABLE t(a INTEGER)");
  run(*s, "INSERT INTO t VALUES (1), (2), (3)");
  const std::string dir = s->directory();
  const std::string table = s->tables().at("t").snapshot_path;
  // The folder is renamed and a folder with a forged file of the same name
  // put in its place: the table's path still opens the real file.
  ASSERT_EQ(::rename(dir.c_str(), (dir + "-moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  write(table, "forged");
  auto fd = parquet_scan::open_read_only(table);
  ASSERT_TRUE(fd) << fd.error();
  struct stat st;
  ASSERT_EQ(::fstat(*fd, &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), s->tables().at("t").snapshot_bytes);
  ::close(*fd);
  run(*s, "INSERT INTO t VALUES (4)");
  EXPECT_EQ(names(dir), std::set<std::string>{fs::path(table).filename()});
  EXPECT_EQ(names(dir + "-moved").size(), 1u);
  s.reset();
  EXPECT_TRUE(fs::is_empty(dir + "-moved"));
  EXPECT_EQ(names(dir).size(), 1u);  // the planted folder is not ours to empty
  // Paths of folders nobody anchored open as before.
  write(root_ + "/plain", "x");
  const int plain = parquet::open_file(root_ + "/plain", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ::close(plain);
}

TEST_F(FolderTest, StaleFoldersGoLiveOnesStay) {
  const pid_t dead = dead_pid();
  const std::string prefix = root_ + "/quorlix-session-" + std::to_string(dead) + "-";
  // Gone: the engine's files and the folder.
  ASSERT_EQ(::mkdir((prefix + "0").c_str(), 0700), 0);
  write(prefix + "0/table-3.parquet", "x");
  write(prefix + "0/reader-4.parquet", "x");
  // A foreign file keeps its folder.
  ASSERT_EQ(::mkdir((prefix + "1").c_str(), 0700), 0);
  write(prefix + "1/table-1.parquet", "x");
  write(prefix + "1/notes", "mine");
  // Locked (a child of the dead process could still hold it): untouched.
  ASSERT_EQ(::mkdir((prefix + "2").c_str(), 0700), 0);
  write(prefix + "2/table-1.parquet", "x");
  const int held = ::open((prefix + "2").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A link named like a folder is not followed.
  ASSERT_EQ(::mkdir((root_ + "/target").c_str(), 0700), 0);
  write(root_ + "/target/table-1.parquet", "x");
  ASSERT_EQ(::symlink((root_ + "/target").c_str(), (prefix + "3").c_str()), 0);
  // This process's own live session, and a name that is not a session's.
  auto live = open(root_);
  run(*live, "CREATE TABLE t(a INTEGER)");
  const std::string live_dir = live->directory();
  ASSERT_EQ(::mkdir((root_ + "/quorlix-session-x-1").c_str(), 0700), 0);

  auto next = open(root_);
  EXPECT_FALSE(fs::exists(prefix + "0"));
  EXPECT_EQ(names(prefix + "1"), std::set<std::string>{"notes"});
  EXPECT_EQ(names(prefix + "2"), std::set<std::string>{"table-1.parquet"});
  EXPECT_TRUE(fs::is_symlink(prefix + "3"));
  EXPECT_EQ(names(root_ + "/target"), std::set<std::string>{"table-1.parquet"});
  EXPECT_EQ(names(live_dir).size(), 1u);
  EXPECT_TRUE(fs::exists(root_ + "/quorlix-session-x-1"));
  ::close(held);  // the lock is free now: the next connection takes it away
  next.reset();
  auto third = open(root_);
  EXPECT_FALSE(fs::exists(prefix + "2"));
  EXPECT_EQ(names(live_dir).size(), 1u);
}

TEST_F(FolderTest, AForkedChildTouchesNoFile) {
  auto s = open(root_);
  run(*s, "CREATE TABLE t(a INTEGER)");
  run(*s, "INSERT INTO t VALUES (1)");
  const std::string dir = s->directory();
  const std::set<std::string> before = names(dir);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = s->execute_sql_mode("INSERT INTO t VALUES (2)", kPlainMode);
    const bool refused = !r && std::string_view(r.error().kind) == kClosed &&
                         r.error().message == kForeignProcessText;
    s.reset();
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names(dir), before);
  run(*s, "INSERT INTO t VALUES (2)");
  s.reset();
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace quorlix::session
