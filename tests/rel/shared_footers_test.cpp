// Footers shared between reads: a footer is decoded once and found again by
// its bytes and its file's size, never by name or time stamp. Every read
// must give what a fresh decode gives (or fail with its message), and a
// file rewritten in place between two statements, to the same size and with
// its modification time put back, must be read as it is now.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "execute.h"
#include "parquet/reader.h"
#include "parquet/writer.h"
#include "support/bound.h"
#include "support/parquet_file.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Overwrites `p` in place (same inode), keeping nothing of the old bytes.
void overwrite(const fs::path& p, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fd);
}

// The file's bytes with `extra` zero bytes between its last column chunk and
// its footer: still a valid file (every offset counts from the start), one
// that is `extra` bytes longer with the same footer.
std::vector<uint8_t> padded(std::vector<uint8_t> bytes, size_t extra) {
  uint32_t footer_len;
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 8, 4);
  const size_t footer_start = bytes.size() - 8 - footer_len;
  bytes.insert(bytes.begin() + std::ptrdiff_t(footer_start), extra, uint8_t(0));
  return bytes;
}

// k = the values given, g = k % 7, name = "n" + k % 50 (dictionary coded).
arrow::BatchRef batch_of(const std::vector<int64_t>& values) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("g", arrow::int64()),
                               arrow::field("name", arrow::utf8())});
  arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), g(arrow::int64());
  arrow::BinaryBuilder name(arrow::utf8());
  for (int64_t v : values) {
    k.append(v);
    g.append(((v % 7) + 7) % 7);
    name.append("n" + std::to_string(((v % 50) + 50) % 50));
  }
  return *arrow::RecordBatch::make(schema, {k.finish(), g.finish(), *name.finish()});
}

// What a fresh decode of the same file says, field by field.
void expect_same_metadata(const parquet::FileMetadata& a, const parquet::FileMetadata& b,
                          const std::string& what) {
  EXPECT_EQ(a.file_size, b.file_size) << what;
  EXPECT_EQ(a.num_rows(), b.num_rows()) << what;
  ASSERT_EQ(a.num_row_groups(), b.num_row_groups()) << what;
  ASSERT_EQ(a.schema->fields.size(), b.schema->fields.size()) << what;
  for (size_t i = 0; i < a.schema->fields.size(); ++i) {
    EXPECT_EQ(a.schema->fields[i]->name, b.schema->fields[i]->name) << what;
    EXPECT_TRUE(arrow::type_equals(a.schema->fields[i]->type, b.schema->fields[i]->type)) << what;
  }
  for (int g = 0; g < a.num_row_groups(); ++g) {
    EXPECT_EQ(a.row_group_rows(g), b.row_group_rows(g)) << what;
    const auto& ca = a.footer.row_groups[size_t(g)].columns;
    const auto& cb = b.footer.row_groups[size_t(g)].columns;
    ASSERT_EQ(ca.size(), cb.size()) << what;
    for (size_t c = 0; c < ca.size(); ++c) {
      EXPECT_EQ(ca[c].meta_data->data_page_offset, cb[c].meta_data->data_page_offset) << what;
      EXPECT_EQ(ca[c].meta_data->dictionary_page_offset, cb[c].meta_data->dictionary_page_offset) << what;
      EXPECT_EQ(ca[c].meta_data->total_compressed_size, cb[c].meta_data->total_compressed_size) << what;
      EXPECT_EQ(ca[c].meta_data->num_values, cb[c].meta_data->num_values) << what;
      const auto sa = parquet::column_statistics(a, g, int(c));
      const auto sb = parquet::column_statistics(b, g, int(c));
      EXPECT_EQ(sa.min, sb.min) << what;
      EXPECT_EQ(sa.max, sb.max) << what;
      EXPECT_EQ(sa.null_count, sb.null_count) << what;
    }
  }
}

class SharedFooters : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorlix-shared-footers-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    parquet::clear_shared_footers();
  }
  void TearDown() override {
    parquet::clear_shared_footers();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Valid files of several shapes and broken ones: the shared road reads each
// as the plain road does, finds a valid footer again on the second read,
// and keeps nothing of a file that fails.
TEST_F(SharedFooters, ReadsAsAFreshDecodeAndKeepsNoFailure) {
  std::vector<int64_t> values;
  for (int64_t i = 0; i < 5000; ++i) values.push_back(i * 3 - 700);
  const fs::path good = dir_ / "good.parquet";
  ASSERT_TRUE(test_support::write_parquet(good, *batch_of(values), 700));
  const auto bytes = file_bytes(good);
  uint32_t footer_len;
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 8, 4);

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", bytes});
  cases.push_back({"valid, padded before its footer", padded(bytes, 4096)});
  {
    const fs::path one = dir_ / "one.parquet";
    ASSERT_TRUE(test_support::write_parquet(one, *batch_of({42}), 10));
    cases.push_back({"one row", file_bytes(one)});
  }
  cases.push_back({"too small", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6)});
  {
    auto b = bytes;
    std::memcpy(b.data() + b.size() - 4, "PARE", 4);
    cases.push_back({"encrypted footer", b});
  }
  {
    auto b = bytes;
    b[b.size() - 1] = 'X';
    cases.push_back({"no magic at the end", b});
  }
  {
    auto b = bytes;
    b[0] = 'X';
    cases.push_back({"no magic at the start", b});
  }
  {
    auto b = bytes;
    const uint32_t huge = uint32_t(b.size());
    std::memcpy(b.data() + b.size() - 8, &huge, 4);
    cases.push_back({"footer longer than the file", b});
  }
  {
    auto b = bytes;
    // A footer cut short at its front: the decoder meets garbage.
    const uint32_t shorter = footer_len / 2;
    std::memcpy(b.data() + b.size() - 8, &shorter, 4);
    cases.push_back({"footer length cut in half", b});
  }
  {
    auto b = bytes;
    for (size_t i = b.size() - 8 - footer_len; i < b.size() - 8; i += 3) b[i] = uint8_t(0xff - b[i]);
    cases.push_back({"footer bytes flipped", b});
  }

  for (const Case& c : cases) {
    const fs::path p = dir_ / "case.parquet";
    overwrite(p, c.bytes);
    const auto before = parquet::shared_footer_statistics();
    auto plain = parquet::read_metadata_file(p.string(), false);
    auto first = parquet::read_metadata_file(p.string(), true);
    auto second = parquet::read_metadata_file(p.string(), true);
    const auto after = parquet::shared_footer_statistics();
    ASSERT_EQ(bool(plain), bool(first)) << c.name;
    ASSERT_EQ(bool(plain), bool(second)) << c.name;
    if (!plain) {
      EXPECT_EQ(first.error(), plain.error()) << c.name;
      EXPECT_EQ(second.error(), plain.error()) << c.name;
      EXPECT_EQ(after.decoded, before.decoded) << c.name;
      EXPECT_EQ(after.entries, before.entries) << c.name;
      continue;
    }
    expect_same_metadata(**plain, **first, c.name);
    EXPECT_EQ(first->get(), second->get()) << c.name << ": the second read decoded again";
    EXPECT_EQ(after.hits, before.hits + 1) << c.name;
  }
  // The valid file and its padded copy differ in size only: each was
  // decoded, neither was taken for the other.
  EXPECT_GE(parquet::shared_footer_statistics().decoded, 3u);
}

// More footers than are kept: the oldest goes, the bytes stay within bounds,
// and a footer read again after it went is decoded again.
TEST_F(SharedFooters, KeepsABoundedNumberOfFooters) {
  const uint64_t files = parquet::kSharedFooterEntries + 4;
  std::vector<fs::path> paths;
  for (uint64_t i = 0; i < files; ++i) {
    paths.push_back(dir_ / ("f" + std::to_string(i) + ".parquet"));
    ASSERT_TRUE(test_support::write_parquet(paths.back(), *batch_of({int64_t(i), int64_t(i) + 1}), 10));
  }
  const auto start = parquet::shared_footer_statistics();  // counters run on across clears
  for (const auto& p : paths) ASSERT_TRUE(parquet::read_metadata_file(p.string(), true));
  auto s = parquet::shared_footer_statistics();
  EXPECT_EQ(s.entries, parquet::kSharedFooterEntries);
  EXPECT_LE(s.bytes, parquet::kSharedFooterBytes);
  EXPECT_EQ(s.decoded, start.decoded + files);
  // The last one read is kept, the first is not.
  ASSERT_TRUE(parquet::read_metadata_file(paths.back().string(), true));
  EXPECT_EQ(parquet::shared_footer_statistics().hits, s.hits + 1);
  auto again = parquet::read_metadata_file(paths.front().string(), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(parquet::shared_footer_statistics().decoded, start.decoded + files + 1);
  EXPECT_EQ((*again)->num_rows(), 2);
}

// SQL over a file that is rewritten in place between statements, to the
// same size and with its modification time put back: every statement reads
// the file as it is, with the sharing on (at 1 and 4 workers) and off, and
// the answer is the one computed here.
TEST_F(SharedFooters, AFileRewrittenBetweenStatementsIsReadAsItIsNow) {
  const fs::path path = dir_ / "t.parquet";
  execute::Options options;
  options.memory_bytes = uint64_t(1) << 30;
  options.batch_rows = 1000;
  execute::LocalFiles local = [&](std::string_view reader, std::string_view p) -> Result<std::string> {
    if (reader != "read_parquet" || p != "t") return Err("no such file");
    return path.string();
  };
  const std::string sql =
      "SELECT g, COUNT(*) AS n, SUM(k) AS s, MIN(name) AS lo, MAX(name) AS hi FROM read_parquet('t') "
      "WHERE name LIKE 'n1%' OR k < 100 GROUP BY g ORDER BY g";
  const auto run = [&](bool optimise, uint64_t workers) -> Result<std::string> {
    options.optimise = optimise;
    options.workers = workers;
    QX_ASSIGN_OR_RETURN(execute::Prepared prepared, execute::prepare_with_local_files(sql, {}, options, {}, &local));
    QX_ASSIGN_OR_RETURN(execute::Execution e, execute::execute(prepared, options));
    std::string out;
    for (int c = 0; c < int(e.batch->num_columns()); ++c) out += bound::show(e.batch->column(c)) + "\n";
    return out;
  };
  // The same query computed here.
  const auto expected = [](const std::vector<int64_t>& values) {
    struct Group {
      int64_t n = 0, s = 0;
      std::string lo, hi;
    };
    std::map<int64_t, Group> groups;
    for (int64_t v : values) {
      const std::string name = "n" + std::to_string(((v % 50) + 50) % 50);
      if (!(name.starts_with("n1") || v < 100)) continue;
      Group& g = groups[((v % 7) + 7) % 7];
      if (g.n == 0 || name < g.lo) g.lo = name;
      if (g.n == 0 || name > g.hi) g.hi = name;
      ++g.n;
      g.s += v;
    }
    std::string gs, ns, ss, los, his;
    for (const auto& [key, g] : groups) {
      const std::string sep = gs.empty() ? "" : ", ";
      gs += sep + std::to_string(key);
      ns += sep + std::to_string(g.n);
      ss += sep + std::to_string(g.s);
      los += sep + "\"" + g.lo + "\"";
      his += sep + "\"" + g.hi + "\"";
    }
    return std::array<std::string, 5>{gs, ns, ss, los, his};
  };

  // Versions of the file, each written whole and then padded to one size.
  std::vector<std::vector<int64_t>> versions(4);
  for (int64_t i = 0; i < 20000; ++i) {
    versions[0].push_back(i);
    versions[1].push_back(i ^ 1);           // the same values, pairs swapped
    versions[2].push_back(i * 5 - 31000);   // other values, same row count
  }
  for (int64_t i = 0; i < 12000; ++i) versions[3].push_back(20000 - i);  // fewer rows
  std::vector<std::vector<uint8_t>> files;
  size_t largest = 0;
  for (size_t v = 0; v < versions.size(); ++v) {
    const fs::path p = dir_ / ("v" + std::to_string(v) + ".parquet");
    ASSERT_TRUE(test_support::write_parquet(p, *batch_of(versions[v]), 3000));
    files.push_back(file_bytes(p));
    largest = std::max(largest, files.back().size());
  }
  for (auto& f : files) f = padded(f, largest - f.size());

  struct stat first_stat;
  for (size_t v = 0; v < files.size(); ++v) {
    overwrite(path, files[v]);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (v == 0) {
      first_stat = st;
    } else {
      // The same size, inode and modification time as the first version.
      ASSERT_EQ(st.st_size, first_stat.st_size);
      ASSERT_EQ(st.st_ino, first_stat.st_ino);
      const struct timespec times[2] = {first_stat.st_atim, first_stat.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const auto want = expected(versions[v]);
    std::string want_text;
    for (const auto& column : want) want_text += "[" + column + "]\n";
    auto plain = run(false, 1);
    ASSERT_TRUE(plain) << plain.error();
    for (uint64_t workers : {1u, 4u}) {
      // Twice each: the second statement finds the footer the first decoded.
      for (int round = 0; round < 2; ++round) {
        const auto hits = parquet::shared_footer_statistics().hits;
        auto shared = run(true, workers);
        ASSERT_TRUE(shared) << shared.error();
        EXPECT_EQ(*shared, *plain) << "version " << v << " workers " << workers;
        EXPECT_EQ(*shared, want_text) << "version " << v << " workers " << workers;
        EXPECT_GT(parquet::shared_footer_statistics().hits, hits) << "version " << v;
      }
    }
  }

  // A file that is no longer a Parquet file fails as it does with the
  // sharing off, although its old footer is still kept.
  std::vector<uint8_t> garbage(files[0].size(), uint8_t('x'));
  overwrite(path, garbage);
  auto plain = run(false, 1);
  ASSERT_FALSE(plain);
  for (uint64_t workers : {1u, 4u}) {
    auto shared = run(true, workers);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), plain.error());
  }
}

}  // namespace
}  // namespace quorlix
