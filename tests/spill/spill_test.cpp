// The spill store: round trips of every spilled type, the quota, cleanup,
// cancellation, and the files' format checked by an independent reader.
#include "spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/bound.h"
#include "support/shell.h"
#include "types.h"

namespace quorlix::spill {
namespace {

using types::Type;
namespace fs = std::filesystem;

// A directory of its own for each test. Tests declare it before their stores and files, so it is
// destroyed last and whatever they remove themselves is gone before remove_all sweeps the rest.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qx-spill-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  bool empty() const { return fs::is_empty(path); }
};

// Four rows over ten columns, with nulls, extremes and empty values among them. The independent
// reader test spells out rows 0, 1 and 3 as text, so a changed value here has to change there too.
arrow::BatchRef every_type_batch() {
  using bound::column;
  auto wide = Type::integer().field("wide", true);
  // Built through Type and not arrow::field, because this field carries metadata marking the
  // 38-digit decimal as an integer; the independent reader test looks for that mark.
  auto text_full = column(Type::text(), "['skip', 'a', null, 'ccc', 'dd', 'tail']");
  // Keeps 'a', null, 'ccc', 'dd' and leaves 'skip' and 'tail' in the parent on either side, so a
  // writer that ignored the slice's offset or length would give wrong rows.
  auto text = arrow::slice(text_full, 1, 4);  // a sliced text column
  std::vector<arrow::FieldRef> fields = {
      wide,
      arrow::field("i32", arrow::int32(), false),
      arrow::field("i64", arrow::int64()),
      arrow::field("dec", arrow::decimal128(38, 2)),
      arrow::field("f", arrow::float64()),
      arrow::field("b", arrow::boolean()),
      arrow::field("t", arrow::utf8(), true, {{"note", "kept"}}),
      arrow::field("bin", arrow::binary()),
      arrow::field("d", arrow::date32()),
      arrow::field("n", arrow::null()),
  };
  arrow::PrimitiveBuilder<int32_t> i32(arrow::int32());
  for (int v : {1, -2, 3, 2147483647}) i32.append(v);
  arrow::PrimitiveBuilder<int64_t> i64(arrow::int64());
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit in a
  // long long before the minus sign applies.
  i64.append(-9223372036854775807LL - 1);
  i64.append_null();
  i64.append(0);
  i64.append(9223372036854775807LL);
  std::vector<arrow::ArrayRef> columns = {
      column(Type::integer(), "[99999999999999999999999999999999999999, null, -5, 0]"),
      i32.finish(),
      i64.finish(),
      column(Type::decimal(2), "[1.25, -0.01, null, 99999.99]"),
      column(Type::real(), "[1.5, null, -0.0, inf]"),
      column(Type::boolean(), "[true, false, null, true]"),
      text,
      column(Type::binary(), "['', null, 'xyz', 'q']"),
      column(Type::date(), "[0, 18262, null, -1]"),
      arrow::new_null_array(arrow::null(), 4),
  };
  auto batch = arrow::RecordBatch::make(arrow::schema(fields, {{"origin", "spill test"}}), columns);
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a function that returns
  // one cannot do.
  EXPECT_TRUE(batch) << batch.error();
  return *batch;
}

// Schema, row count and column count are compared first; equal column counts are what let the loop
// index both batches with the same i.
bool batches_equal(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
  if (!(*a.schema == *b.schema) || a.num_rows != b.num_rows || a.num_columns() != b.num_columns()) {
    return false;
  }
  for (size_t i = 0; i < a.num_columns(); ++i) {
    if (!arrow::array_equals(*a.column(i), *b.column(i))) return false;
  }
  return true;
}

// By default nothing limits the disk and no flag is passed for cancelling. The budget goes in by
// reference and the tests check its use after the stores are gone, so they declare it before the
// store.
SpillStore store_in(const TempDir& dir, const memory::Budget& budget, uint64_t quota = UINT64_MAX,
                    Cancellation cancellation = Cancellation()) {
  auto store = SpillStore::make(dir.path.string(), quota, budget, std::move(cancellation));
  EXPECT_TRUE(store) << store.error();
  return std::move(*store);
}

TEST(SpillStore, RoundTripsEveryTypeAndCleansUp) {
  TempDir dir;
  memory::Budget budget(64 << 20);
  auto store = store_in(dir, budget);
  EXPECT_TRUE(store.directory().empty());  // no directory before the first write
  auto batch = every_type_batch();
  auto empty_schema = arrow::schema({});
  // The full batch, its rows 1 and 2, no rows at all, and seven rows without a column, where the
  // row count has no array to be recovered from.
  std::vector<arrow::BatchRef> cases = {
      batch, batch->slice(1, 2), arrow::RecordBatch::empty(batch->schema),
      *arrow::RecordBatch::make(empty_schema, {}, 7)};
  {
    // This scope ends the file handles: the last handle to go deletes its file, and the zero
    // counters checked after the block depend on that.
    std::vector<SpillFile> files;
    for (const auto& b : cases) {
      auto file = store.write_batch(*b);
      ASSERT_TRUE(file) << file.error();
      EXPECT_EQ(file->rows(), uint64_t(b->num_rows));
      EXPECT_EQ(file->bytes(), fs::file_size(file->path()));
      // Stores a copy of the handle. The original drops at the end of the iteration, yet the file
      // stays and live_files counts it once.
      files.push_back(*file);
    }
    EXPECT_EQ(fs::path(files[0].path()).filename(), "batch-0.arrow");
    EXPECT_EQ(fs::path(files[3].path()).filename(), "batch-3.arrow");
    EXPECT_TRUE(fs::path(store.directory()).filename().string().starts_with(
        "quorlix-spill-" + std::to_string(::getpid()) + "-"));
    // Masked to the permission bits, the mode must be exactly 0700: the owner may do everything,
    // group and others nothing.
    EXPECT_EQ(fs::status(store.directory()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (size_t i = 0; i < cases.size(); ++i) {
      for (int twice = 0; twice < 2; ++twice) {  // a file can be read again
        auto back = files[i].read_batch();
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(batches_equal(*back->batch, *cases[i])) << i;
        // The memory of a batch read back is charged to the store's budget through this
        // reservation, which is given up when `back` goes out of scope.
        EXPECT_TRUE(back->reservation->funded_by(budget));
      }
    }
    const auto c = store.metrics();
    EXPECT_EQ(c.files_created, 4u);
    EXPECT_EQ(c.live_files, 4u);
    // No file has been removed yet, so the bytes on disk are all the bytes ever written. Each file
    // was read twice, which is why bytes read may exceed them.
    EXPECT_EQ(c.current_disk_bytes, c.bytes_written);
    EXPECT_GE(c.bytes_read, c.bytes_written);
    auto early = SpillStore::finish(store);  // a copy is finished; files still live
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "spill cleanup: live store/file handles remain");
  }
  const auto c = store.metrics();
  EXPECT_EQ(c.live_files, 0u);
  EXPECT_EQ(c.current_disk_bytes, 0u);
  // Taken before the move below, since the path is needed after the store has been given up.
  const std::string directory = store.directory();
  auto done = SpillStore::finish(std::move(store));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->files_created, 4u);
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_TRUE(dir.empty());
  EXPECT_EQ(budget.used(), 0u);
}

TEST(SpillStore, QuotaRefusesBytesAndKeepsCountersTrue) {
  TempDir dir;
  memory::Budget budget(64 << 20);
  auto batch = every_type_batch();
  {
    // With a quota of zero the very first bytes, the IPC header, are refused. The attempt still
    // counts in files_created, as finish shows.
    auto store = store_in(dir, budget, 0);
    auto file = store.write_batch(*batch);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "resource-limit: spill IPC header: spill disk quota exceeded");
    EXPECT_TRUE(fs::is_empty(store.directory()));  // the directory exists, the file is gone
    EXPECT_EQ(store.metrics().current_disk_bytes, 0u);
    auto done = SpillStore::finish(std::move(store));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->files_created, 1u);
  }
  {
    // Room for one file but not two: the second fails part-way.
    uint64_t one;
    {
      auto probe = store_in(dir, budget);
      // Measures one file's size. The handle is a temporary, so the file goes at the end of this
      // statement and the probe store at the closing brace, before the real store starts.
      one = probe.write_batch(*batch)->bytes();
    }
    // If one file took 4000 bytes the quota would be 6000: the first write leaves 2000, and the
    // second runs out somewhere inside the file. Only the two ends of its message are checked, as
    // the part that hits the limit depends on the sizes.
    auto store = store_in(dir, budget, one + one / 2);
    auto first = store.write_batch(*batch);
    ASSERT_TRUE(first) << first.error();
    auto second = store.write_batch(*batch);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("resource-limit: spill IPC ")) << second.error();
    EXPECT_TRUE(second.error().ends_with(": spill disk quota exceeded")) << second.error();
    const auto c = store.metrics();
    // The bytes of the failed second file have been given back, so only the first file is still
    // counted.
    EXPECT_EQ(c.current_disk_bytes, one);
    EXPECT_EQ(c.live_files, 1u);
    EXPECT_LE(c.peak_disk_bytes, one + one / 2);
  }
  // The second store was never passed to finish; dropping its last handles was enough to remove
  // its directory.
  EXPECT_TRUE(dir.empty());
  EXPECT_EQ(budget.used(), 0u);
}

TEST(SpillStore, AlteredOrVanishedFiles) {
  TempDir dir;
  memory::Budget budget(64 << 20);
  auto store = store_in(dir, budget);
  auto batch = every_type_batch();
  {
    auto file = store.write_batch(*batch);
    ASSERT_TRUE(file);
    // The temporary stream closes at the end of the statement, so the extra byte is on disk before
    // the read. The truncation further down covers the opposite case, a file that became shorter.
    std::ofstream(file->path(), std::ios::app) << "x";
    auto back = file->read_batch();
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "spill IPC: file length changed");
    ::truncate(file->path().c_str(), 10);
    EXPECT_EQ(file->read_batch().error(), "spill IPC: file length changed");
  }
  {
    // A file that is gone when its last handle drops counts as removed.
    auto file = store.write_batch(*batch);
    ASSERT_TRUE(file);
    fs::remove(file->path());
    auto back = file->read_batch();
    ASSERT_FALSE(back);
    EXPECT_TRUE(back.error().starts_with("spill read: ")) << back.error();
  }
  auto done = SpillStore::finish(std::move(store));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->removal_failures, 0u);
  EXPECT_TRUE(dir.empty());
  EXPECT_EQ(budget.used(), 0u);
}

TEST(SpillStore, BudgetPaysForWritesAndReads) {
  TempDir dir;
  auto batch = every_type_batch();
  memory::Budget roomy(64 << 20);
  // The probe and its file stay alive so that roomy.used() shows what a store holds between
  // writes; the tight budget is that plus 4096 bytes, far short of a write's 64 KiB.
  auto probe = store_in(dir, roomy);
  auto file = probe.write_batch(*batch);
  ASSERT_TRUE(file);
  // The write needs 3 x memory + 64 KiB on top of the store's own bytes.
  memory::Budget tight(roomy.used() + 4096);
  auto store = store_in(dir, tight);
  auto refused = store.write_batch(*batch);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(memory::kMemoryExhaustedPrefix)) << refused.error();
  // The memory is refused before the private directory is made, so a write that cannot be paid for
  // leaves nothing on disk.
  EXPECT_TRUE(store.directory().empty());
}

TEST(SpillStore, PrivateDirectoriesAreNeverShared) {
  TempDir dir;
  memory::Budget budget(64 << 20);
  auto batch = every_type_batch();
  // A leftover directory with the next name is skipped.
  const std::string taken = (dir.path / ("quorlix-spill-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(next_directory_number())))
                                .string();
  fs::create_directory(taken);
  auto a = store_in(dir, budget);
  auto b = store_in(dir, budget);
  auto fa = a.write_batch(*batch);
  auto fb = b.write_batch(*batch);
  ASSERT_TRUE(fa && fb);
  EXPECT_NE(a.directory(), taken);
  EXPECT_NE(a.directory(), b.directory());
  fs::remove(taken);
  // 128 names in a row taken: the write gives up.
  const uint64_t next = next_directory_number();
  // Takes the names from next to next + 127. This relies on next_directory_number() reporting the
  // coming number without using it up, and on no other store writing first in between.
  for (uint64_t n = next; n < next + 128; ++n) {
    fs::create_directory(dir.path / ("quorlix-spill-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
  }
  auto c = store_in(dir, budget);
  auto fc = c.write_batch(*batch);
  ASSERT_FALSE(fc);
  EXPECT_EQ(fc.error(), "spill directory: could not allocate unique private directory");
}

TEST(SpillStore, BaseDirectoryMustExist) {
  memory::Budget budget(64 << 20);
  auto store = SpillStore::make("/nonexistent-qx-spill-base", UINT64_MAX, budget, Cancellation());
  // Making a store does not touch the base directory; the first write creates the private
  // directory in it, so that is where a missing base shows.
  ASSERT_TRUE(store);
  auto file = store->write_batch(*every_type_batch());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().starts_with("spill directory: ")) << file.error();
}

TEST(SpillStore, CancellationStopsWritesAndReads) {
  TempDir dir;
  memory::Budget budget(1 << 30);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto store = store_in(dir, budget, UINT64_MAX, Cancellation(flag));
  // A batch of several MiB: many 64 KiB chunks, each checked.
  std::string big(4 << 20, 'x');
  arrow::BinaryBuilder b(arrow::utf8());
  for (int i = 0; i < 4; ++i) b.append(big);
  auto batch = *arrow::RecordBatch::make(arrow::schema({arrow::field("t", arrow::utf8())}),
                                         {*b.finish_unchecked()});
  // Written before the flag is raised, so there is a whole file left for the cancelled read below.
  auto file = store.write_batch(*batch);
  ASSERT_TRUE(file);
  std::atomic<bool> go{false};
  // The thread waits for `go`, so the flag rises while the main thread is in its write loop and
  // not before.
  std::thread setter([&] {
    while (!go.load()) std::this_thread::yield();
    flag->store(true, std::memory_order_release);
  });
  go = true;
  Status last = Ok();
  // Each successful write drops its handle at the end of the iteration, which deletes the 16 MiB
  // file; otherwise the loop could pile up many of them. The first error ends it.
  for (int i = 0; i < 1000 && last; ++i) {
    auto more = store.write_batch(*batch);
    if (!more) last = Err(more.error());
  }
  // The join has to come before the assertions: a failed ASSERT returns, and destroying a thread
  // that is still joinable ends the process.
  setter.join();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "cancelled: query execution");
  auto read = file->read_batch();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cancelled: query execution");
  EXPECT_EQ(store.metrics().live_files, 1u);  // the partial file was removed
  EXPECT_EQ(SpillStore::make(dir.path.string(), 0, budget, Cancellation(flag)).error(),
            "cancelled: query execution");
}

// Spill files are plain Arrow IPC files: an independent reader sees the
// same names, nullability, metadata and values.
TEST(SpillStore, FilesReadByIndependentArrowReader) {
  const std::string node_dir = QX_NODE_DIR;
  const std::string tool = node_dir + "/arrow2json.mjs";
  if (!fs::exists(node_dir + "/node_modules/apache-arrow")) GTEST_SKIP() << "apache-arrow not installed in tests/node";
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not available";
  TempDir dir;
  memory::Budget budget(64 << 20);
  auto store = store_in(dir, budget);
  auto batch = every_type_batch();
  auto f1 = store.write_batch(*batch);
  auto f2 = store.write_batch(*arrow::RecordBatch::empty(batch->schema));
  // One star unwraps the Result, the other the batch reference. This batch has three rows and no
  // columns.
  auto f3 = store.write_batch(**arrow::RecordBatch::make(arrow::schema({}), {}, 3));
  ASSERT_TRUE(f1 && f2 && f3);
  using test_support::shell_quote;
  auto out = test_support::run_command("cd " + shell_quote(node_dir) + " && node " + shell_quote(tool) +
                                       " " + shell_quote(f1->path()) + " " + shell_quote(f2->path()) +
                                       " " + shell_quote(f3->path()));
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> lines;
  std::stringstream in(*out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << *out;
  const std::string& full = lines[0];
  EXPECT_EQ(full.find("\"error\""), std::string::npos) << full;
  // Some values change form on the way: 64-bit and decimal numbers come as strings, binary as hex
  // ('q' is 71, the empty value an empty hex and not null), and dates as days from 1970, so 18262
  // is 2020-01-01 and -1 is 1969-12-31.
  for (const char* expected : {
           R"x("name":"wide","type":"Decimal128(38,0)","nullable":true,"metadata":{"quorl.internal.integer.v1":"true"})x",
           R"x("name":"i32","type":"Int32","nullable":false)x",
           R"x("name":"t","type":"Utf8","nullable":true,"metadata":{"note":"kept"})x",
           R"x(["99999999999999999999999999999999999999",1,"-9223372036854775808","1.25",1.5,true,"a",{"hex":""},"1970-01-01",null])x",
           R"x([null,-2,null,"-0.01",null,false,null,null,"2020-01-01",null])x",
           R"x(["0",2147483647,"9223372036854775807","99999.99","Infinity",true,"dd",{"hex":"71"},"1969-12-31",null])x",
       }) {
    EXPECT_NE(full.find(expected), std::string::npos) << expected << "\nin " << full;
  }
  EXPECT_NE(lines[1].find(R"x("rows":[])x"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"x("fields":[])x"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace quorlix::spill
