// Session internals that Python cannot reach directly: key bytes, the
// snapshot writer's disk allowance, local-file resolution (FIFOs, devices,
// NUL bytes, CSV imports) and the catalog's byte accounting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "session.h"
#include "session/cells.h"
#include "session/constraints.h"
#include "session/local_files.h"

namespace quorlix::session {
namespace {

namespace fs = std::filesystem;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qx-catalog-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    session_ = open(64 << 20, 8 << 20);
  }
  // The session is destroyed before its root is deleted, so its destructor still finds the root in
  // place.
  void TearDown() override {
    session_.reset();
    fs::remove_all(root_);
  }
  // Takes the memory budget and the catalog limit in bytes, so a test can open a second, smaller
  // session under the same root beside session_.
  std::unique_ptr<Session> open(uint64_t memory, uint64_t catalog) {
    execute::Options o;
    o.workers = 2;
    o.memory_bytes = memory;
    auto s = Session::create(root_, std::move(o), Limits{catalog});
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }
  // Returns the count that the statement reports. A failure is recorded and yields 0 so that the
  // test carries on. Queries do not belong here, since std::get throws if the result holds
  // anything but a count.
  uint64_t run(const std::string& sql) {
    auto r = session_->execute_sql_mode(sql, kPlainMode);
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
    return r ? std::get<uint64_t>(*r) : 0;
  }
  // The mirror of run: the statement has to fail. An unexpected success is recorded and returns a
  // default Error, so callers can still compare its message.
  Error error(const std::string& sql) {
    auto r = session_->execute_sql_mode(sql, kPlainMode);
    EXPECT_FALSE(r) << sql;
    return r ? Error{} : r.error();
  }
  std::string root_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, KeyBytesEncodeByDeclaredType) {
  run("CREATE TABLE t(i INT, d DECIMAL(10,2), r REAL, b BOOLEAN, s TEXT, dt DATE)");
  run("INSERT INTO t VALUES (-2, 1.25, -0.0, TRUE, 'ab', DATE '1970-01-02'), (1, NULL, 0.0, FALSE, '', NULL)");
  const Table& t = session_->tables().at("t");
  const auto& cols = t.batches[0]->columns;
  auto bytes = [&](Key key, int64_t row) { return constraints::key_bytes(t.columns, key, cols, row); };
  auto hex = [](const std::string& s) {
    std::string out;
    char buf[3];
    // The unsigned type keeps a byte such as 0xfe from being sign-extended to fffffffe, which the
    // three-byte buffer would cut to ff.
    for (unsigned char c : s) { snprintf(buf, sizeof buf, "%02x", c); out += buf; }
    return out;
  };
  // An INT takes eight bytes in two's complement, low byte first: -2 is fe followed by seven ff.
  EXPECT_EQ(hex(**bytes({0}, 0)), "feffffffffffffff");
  // At scale 2, 1.25 is the integer 125, or 0x7d, held in sixteen bytes, low byte first.
  EXPECT_EQ(hex(**bytes({1}, 0)), "7d000000000000000000000000000000");
  EXPECT_EQ(**bytes({2}, 0), **bytes({2}, 1));  // -0.0 folds to +0.0
  // TRUE gives 01, then the text gives its length 2 in eight bytes, then 61 62 for 'ab'. The
  // length keeps neighbouring text columns apart: ('a', 'bc') and ('ab', 'c') would otherwise join
  // to the same bytes.
  EXPECT_EQ(hex(**bytes({3, 4}, 0)), "010200000000000000" "6162");
  EXPECT_EQ(hex(**bytes({4}, 1)), "0000000000000000");
  // 1970-01-02 is day 1 counted from 1970-01-01, in four bytes, low byte first.
  EXPECT_EQ(hex(**bytes({5}, 0)), "01000000");
  EXPECT_FALSE(*bytes({0, 1}, 1));  // a NULL key column: no key bytes
}

TEST_F(SessionTest, StorageAllowanceRefusesAndRemovesTheFile) {
  run("CREATE TABLE t(a TEXT)");
  run("INSERT INTO t VALUES ('" + std::string(5000, 'x') + "')");
  const Table& t = session_->tables().at("t");
  // With the fixture's 8 MiB catalog limit this is 33 MiB less what the table's snapshot already
  // uses. The last argument of write_snapshot_at counts as space already taken, so allowance -
  // 1000 leaves 1000 bytes for the new file and allowance - 100000 leaves 100000.
  const uint64_t allowance = 4 * session_->limits().catalog_bytes + (1 << 20) - session_->storage_bytes_used();
  const std::string path = session_->directory() + "/probe.parquet";
  auto refused = session_->write_snapshot_at(path, t.schema, t.batches, allowance - 1000);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("session storage limit"), std::string::npos) << refused.error().message;
  EXPECT_STREQ(refused.error().kind, kResource);
  EXPECT_FALSE(fs::exists(path));
  auto fits = session_->write_snapshot_at(path, t.schema, t.batches, allowance - 100000);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->size_bytes, fs::file_size(path));
  // Overwriting the result destroys the WrittenFile it held, which deletes the file. The size
  // therefore has to be checked before this line.
  fits = Expected<WrittenFile>(std::unexpected(Error{}));  // uncommitted: removed
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SessionTest, WriterAllowanceBoundsOneChunk) {
  auto small = open(4 << 20, 1 << 20);  // writer allowance 1 MiB
  std::vector<Column> columns{{"a", types::Type::text(), true, 38}};
  auto schema = table_schema(columns);
  // 200 × 4000 is 800000 bytes, which would fit in 1 MiB (1048576) if counted once; counted twice
  // it is 1600000 and does not.
  std::vector<Row> rows(200, Row{Cell(std::string(4000, 'q'))});  // ~800 KB, counted twice
  auto batch = make_batch(schema, columns, rows);
  ASSERT_TRUE(batch);
  const uint64_t before = small->next_snapshot_number();
  auto r = small->write_snapshot(schema, {*batch});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Parquet input exceeds writer allowance");
  // The failed write still uses up its number, so the next snapshot does not take the same one.
  EXPECT_EQ(small->next_snapshot_number(), before + 1);
  EXPECT_EQ(small->budget().used(), 0u);
}

TEST_F(SessionTest, CatalogChargesFollowTheTables) {
  run("CREATE TABLE t(a INT PRIMARY KEY, b TEXT)");
  // The sum is 1067 bytes. The table has no rows yet, so the session total below is this figure
  // and nothing more.
  const uint64_t charge = 512 + 1 + (1 + 256) * 2 + (8 * 1 + 32);
  EXPECT_EQ(session_->tables().at("t").metadata_charge, charge);
  EXPECT_EQ(session_->catalog_bytes_used(), charge);
  run("CREATE UNIQUE INDEX ib ON t(b)");
  // The sum is 784 bytes, so table and index together stand at 1851 until rows arrive.
  const uint64_t index_charge = 512 + 4 * (2 + 1) + 4 * 1 + 256;
  EXPECT_EQ(session_->catalog_bytes_used(), charge + index_charge);
  run("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  const Table& t = session_->tables().at("t");
  EXPECT_GT(t.catalog_charge, charge);
  // Just the current snapshot counts: the one written for the empty table takes up no storage once
  // the INSERT has replaced it.
  EXPECT_EQ(session_->storage_bytes_used(), t.snapshot_bytes);
  EXPECT_EQ(session_->catalog_bytes_used(), t.catalog_charge + index_charge);
  // Memory borrowed while the statements ran has been given back, which leaves the catalog charges
  // as the sole use of the budget.
  EXPECT_EQ(session_->budget().used(), session_->catalog_bytes_used());
  // Dropping the table takes its index along, so both charges must go; a forgotten index would
  // leave 784 bytes behind.
  run("DROP TABLE t");
  EXPECT_EQ(session_->catalog_bytes_used(), 0u);
  EXPECT_EQ(session_->storage_bytes_used(), 0u);
  EXPECT_TRUE(session_->indexes().empty());
  EXPECT_EQ(session_->budget().used(), 0u);
}

TEST_F(SessionTest, CancellationStopsMutationsAndLeavesNoFile) {
  run("CREATE TABLE t(a INT)");
  // The flag is set before the statement starts, so the INSERT meets it whatever the timing of the
  // worker threads.
  session_->options().cancel->store(true);
  EXPECT_EQ(error("INSERT INTO t VALUES (1)").message, "cancelled: query execution");
  session_->options().cancel->store(false);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(session_->directory())) files.push_back(e.path().filename());
  // CREATE TABLE already writes a snapshot for the empty table, hence table-0.parquet. A second
  // name would be a file left by the cancelled INSERT.
  EXPECT_EQ(files, std::vector<std::string>{"table-0.parquet"});
}

TEST_F(SessionTest, ReadOnlyModeAcceptsOnlyQueries) {
  run("CREATE TABLE t(x INT)");
  // This UPDATE parses, so it is the mode that turns it down. The unfinished one below fails in
  // the parser first and reports a different kind of message.
  auto r = session_->execute_sql_mode("UPDATE t SET x = 1", kReadOnlyQueryMode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read-only INSERT source was not a query");
  EXPECT_STREQ(r.error().kind, kInternal);
  r = session_->execute_sql_mode("UPDATE t SET", kReadOnlyQueryMode);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("SQL parser: ")) << r.error().message;
}

TEST_F(SessionTest, ReindexPaysForItsTokensFirst) {
  auto small = open(1 << 20, 1 << 18);
  // The padding leaves the meaning alone but not the cost, which comes to 1441516 bytes against a
  // budget of 1048576. The bare REINDEX at the end costs 1516 by the same formula and goes
  // through.
  const std::string text = "REINDEX" + std::string(8000, ' ');  // 8007 × 180 + 256 bytes > 1 MiB
  auto r = small->execute_sql_mode(text, kPlainMode);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("resource-limit: accounted memory ")) << r.error().message;
  EXPECT_STREQ(r.error().kind, kResource);
  EXPECT_EQ(small->budget().used(), 0u);
  EXPECT_TRUE(small->execute_sql_mode("REINDEX", kPlainMode));
}

TEST_F(SessionTest, UpdateRebuildsInChunksOf8192) {
  run("CREATE TABLE t(a INT)");
  std::string sql = "INSERT INTO t VALUES ";
  for (int i = 0; i < 20000; ++i) sql += (i ? ", (" : "(") + std::to_string(i) + ")";
  run(sql);
  // All 20000 rows of one INSERT land in one batch, so the three sizes below can come from nothing
  // but the UPDATE, which rewrites the whole table although one row matches.
  ASSERT_EQ(session_->tables().at("t").batches.size(), 1u);
  EXPECT_EQ(run("UPDATE t SET a = a + 1 WHERE a >= 19999"), 1u);
  const Table& t = session_->tables().at("t");
  std::vector<int64_t> sizes;
  for (const auto& b : t.batches) sizes.push_back(b->num_rows);
  EXPECT_EQ(sizes, (std::vector<int64_t>{8192, 8192, 3616}));
  // The last batch begins at row 8192 + 8192 = 16384, so its index 3615 is row 19999, the one
  // raised to 20000.
  EXPECT_EQ(t.batches[2]->columns[0]->values<int64_t>()[3615], 20000);
  // DELETE keeps batch boundaries and drops emptied batches.
  EXPECT_EQ(run("DELETE FROM t WHERE a < 8192 OR a = 9000"), 8193u);
  sizes.clear();
  for (const auto& b : session_->tables().at("t").batches) sizes.push_back(b->num_rows);
  // Values 0 to 8191 filled the whole first batch, so it disappears. The value 9000 sat in the
  // second, which shrinks by one, and the third is untouched.
  EXPECT_EQ(sizes, (std::vector<int64_t>{8191, 3616}));
  EXPECT_EQ(session_->budget().used(), session_->catalog_bytes_used());
}

// Seeded random statements, many of them failing: after each one the budget
// holds exactly the catalog's charges, storage equals the snapshot sizes, and
// the session directory holds exactly the tables' current snapshots.
TEST_F(SessionTest, RandomStatementsKeepAccountsAndFilesExact) {
  std::mt19937_64 rng(4242);
  const char* tables[] = {"a", "b"};
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  for (int step = 0; step < 300; ++step) {
    const std::string t = pick(tables);
    std::string sql;
    // Four of the twelve draws insert or replace rows; 8 is the one draw that falls through to
    // REINDEX.
    switch (rng() % 12) {
      case 9: sql = "UPDATE " + t + " SET d = d + 1, v = 'u' WHERE k < " + std::to_string(rng() % 12); break;
      // New keys overlap old ones: with 1 and 2 present, 1 moves to 2 while 2 moves to 3. The
      // accounts must hold whether this succeeds or fails.
      case 10: sql = "UPDATE " + t + " SET k = k + 1"; break;
      case 11: sql = "DELETE FROM " + t + " WHERE k % 3 = " + std::to_string(rng() % 3); break;
      case 0: sql = "CREATE TABLE " + t + "(k INT PRIMARY KEY, v TEXT NOT NULL, d DECIMAL(6,2))"; break;
      case 1: sql = "DROP TABLE " + t; break;
      case 2: sql = "CREATE UNIQUE INDEX u" + t + " ON " + t + "(v)"; break;
      case 3: sql = "DROP INDEX u" + t; break;
      // Keys and values come from just twelve choices each, so duplicates are common. One row in
      // ten has a NULL for the NOT NULL column, and amounts of 10000 or more do not fit
      // DECIMAL(6,2).
      case 4: case 5: case 6: case 7: {
        sql = std::string(rng() % 2 ? "REPLACE" : "INSERT") + " INTO " + t + " VALUES ";
        const int rows = 1 + int(rng() % 4);
        for (int r = 0; r < rows; ++r) {
          sql += r ? ", " : "";
          sql += "(" + std::to_string(rng() % 12) + ", " + (rng() % 10 ? "'v" + std::to_string(rng() % 12) + "'" : "NULL") +
                 ", " + (rng() % 10 ? std::to_string(rng() % 100000) + ".5" : "NULL") + ")";
        }
        break;
      }
      default: sql = "REINDEX " + t; break;
    }
    (void)session_->execute_sql_mode(sql, kPlainMode);
    // The expected totals are added up afresh from the tables and indexes after each statement, so
    // a running counter that drifts shows at once. Indexes add to the charges but not to storage.
    uint64_t charges = 0, storage = 0;
    std::set<std::string> expected;
    for (const auto& [name, table] : session_->tables()) {
      charges += table.catalog_charge;
      storage += table.snapshot_bytes;
      expected.insert(fs::path(table.snapshot_path).filename());
      EXPECT_EQ(fs::file_size(table.snapshot_path), table.snapshot_bytes);
      uint64_t rows = 0;
      for (const auto& b : table.batches) rows += uint64_t(b->num_rows);
      EXPECT_EQ(rows, table.rows);
    }
    for (const auto& [name, index] : session_->indexes()) charges += index.charge;
    ASSERT_EQ(session_->catalog_bytes_used(), charges) << sql;
    ASSERT_EQ(session_->budget().used(), charges) << sql;
    ASSERT_EQ(session_->storage_bytes_used(), storage) << sql;
    // Directory order is unspecified, so names are compared as sets. This catches both a stray
    // file and a missing snapshot.
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(session_->directory())) on_disk.insert(e.path().filename());
    ASSERT_EQ(on_disk, expected) << sql;
  }
}

class ImportsTest : public SessionTest {
 protected:
  std::string write_file(const std::string& name, const std::string& text) {
    const std::string p = root_ + "/" + name;
    // Binary mode keeps line endings as given. The temporary stream closes at the end of this
    // statement, so the text is on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

TEST_F(ImportsTest, OnlyRegularFilesAreRead) {
  local_files::Imports imports(*session_);
  const std::string fifo = root_ + "/pipe";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case { std::string reader, path, message; };
  // The explicit length 3 keeps the NUL inside the path, where a plain literal would stop at "a".
  // The JSON file is a regular one, so its refusal is down to the reader name.
  const Case cases[] = {
      {"read_parquet", fifo, "unsupported: local reader requires a regular file"},
      {"read_csv", fifo, "unsupported: local reader requires a regular file"},
      {"read_parquet", root_, "unsupported: local reader requires a regular file"},
      {"read_parquet", "/dev/null", "unsupported: local reader requires a regular file"},
      {"read_parquet", root_ + "/none.parquet",
       "internal: No such file or directory (os error 2): " + root_ + "/none.parquet"},
      {"read_parquet", std::string("a\0b", 3), "internal: file name contained an unexpected NUL byte"},
      {"read_json", write_file("x.json", "{}"), "unsupported: unknown local reader"},
  };
  for (const Case& c : cases) {
    auto r = imports.resolve(c.reader, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.message);
  }
  const std::string parquet = write_file("data.parquet", "not really parquet");
  EXPECT_EQ(*imports.resolve("read_parquet", parquet), parquet);  // checked later by the scan
}

TEST_F(ImportsTest, CsvBecomesATemporarySnapshot) {
  const std::string csv = write_file("a.csv", "Name,qty\nx,1\n\"y,z\",\n");
  std::string snapshot;
  {
    // The inner scope ends the life of the Imports object, whose destructor must delete the
    // snapshot and return its reserved memory.
    local_files::Imports imports(*session_);
    auto r = imports.resolve("read_csv", csv);
    ASSERT_TRUE(r) << r.error();
    snapshot = *r;
    EXPECT_TRUE(snapshot.starts_with(session_->directory() + "/reader-"));
    EXPECT_TRUE(fs::exists(snapshot));
    // The reservation grows with the directory path: a path of 40 characters gives 1280 + 16384 =
    // 17664 bytes.
    EXPECT_EQ(imports.reserved_bytes(), 32 * session_->directory().size() + 16384);
    EXPECT_EQ(imports.csv_snapshot_count(), 1u);
  }
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(session_->budget().used(), 0u);
}

TEST_F(ImportsTest, CsvRefusals) {
  struct Case { std::string text, message; };
  // A blank line is a record with one empty field, so it breaks a two-column file.
  const Case cases[] = {
      {"", "semantic: CSV requires a header record"},
      {"a,A\n1,2\n", "semantic: CSV headers must be nonempty, unique ignoring case, and contain no dot"},
      {"a.b\n1\n", "semantic: CSV headers must be nonempty, unique ignoring case, and contain no dot"},
      {"a,\n1,2\n", "semantic: CSV headers must be nonempty, unique ignoring case, and contain no dot"},
      {"a,b\n1\n", "semantic: CSV row/header column count mismatch"},
      {"a,b\n1,2\n\n3,4\n", "semantic: CSV row/header column count mismatch"},
      {"a\n\xff\n", "semantic: CSV must be UTF-8"},
      {"a\n\"x\"y\n", "semantic: CSV expected comma or record terminator after field"},
  };
  int n = 0;
  for (const Case& c : cases) {
    local_files::Imports imports(*session_);
    auto r = imports.resolve("read_csv", write_file("bad" + std::to_string(n++) + ".csv", c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
  local_files::Imports imports(*session_);
  const std::string ok = write_file("ok.csv", "a\n\n1\n");  // one column: the blank line is a value
  // The same path is resolved each time, and each call still counts as a reader, so the next one
  // is over the limit.
  for (size_t i = 0; i < local_files::kMaxCsvReaders; ++i) ASSERT_TRUE(imports.resolve("read_csv", ok));
  EXPECT_EQ(imports.resolve("read_csv", ok).error(), "resource: at most 32 CSV readers per query");
}

}  // namespace
}  // namespace quorlix::session
