// The public parquet-testing corpus: every data file reads (with the values
// its notes and expectation files give) or fails with a clear Parquet error
// when it needs something this reader leaves out (encryption, nested
// columns); every file of bad_data fails cleanly or, where the file is in
// fact readable, reads consistent values. Runs under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "test_util.h"

namespace quorlix::parquet {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string data_dir() { return shared_dir() + "/parquet-testing/data"; }
std::string corpus_absent() {
  return "the parquet-testing corpus is absent: no " + shared_dir() +
         "/parquet-testing (../shared beside the checkout, or QX_SHARED)";
}

void expect_clean_error(const std::string& error) {
  EXPECT_EQ(error.rfind("Parquet error: ", 0), 0u) << error;
  for (const char* word : {"memory", "budget", "cancel"}) EXPECT_EQ(error.find(word), std::string::npos) << error;
}

int64_t group_rows(const FileMetadata& md) {
  int64_t n = 0;
  for (int g = 0; g < md.num_row_groups(); ++g) n += md.row_group_rows(g);
  return n;
}

void expect_valid(const std::vector<arrow::BatchRef>& batches) {
  for (const auto& b : batches)
    for (const auto& a : b->columns) {
      auto v = arrow::validate(*a);
      EXPECT_TRUE(v) << v.error();
      EXPECT_EQ(a->length, b->num_rows);
    }
}

// Files whose reading must fail, with a fragment of the error.
const std::map<std::string, std::string> kMustFail = {
    {"nation.dict-malformed.parquet", "Parquet error: "},
    {"int96_from_spark.parquet", "outside the nanosecond range"},
};

// Every readable corpus file that has flat columns, read whole over those
// columns: fn(path, metadata, roots, flat, plain, all), where `flat` lists
// the flat roots, `plain` the options of that read and `all` its batches.
template <typename Fn>
void for_each_flat_file(Fn&& fn) {
  for (const auto& e : fs::directory_iterator(data_dir())) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".parquet") || kMustFail.count(name)) continue;
    SCOPED_TRACE(name);
    auto md = read_metadata_file(e.path().string());
    ASSERT_TRUE(md) << md.error();
    const size_t roots = (*md)->descriptor->roots.size();
    std::vector<size_t> flat;
    for (size_t r = 0; r < roots; ++r)
      if ((*md)->descriptor->roots[r].flat) flat.push_back(r);
    if (flat.empty()) continue;
    ReaderOptions plain;
    plain.projection = ProjectionMask::of_roots(roots, flat);
    auto all = read_file(e.path().string(), plain);
    ASSERT_TRUE(all) << all.error();
    fn(e.path().string(), **md, roots, flat, plain, *all);
  }
}

TEST(CorpusTest, EveryDataFileReadsOrFailsClearly) {
  if (!exists(data_dir())) GTEST_SKIP() << corpus_absent();
  int readable = 0, refused = 0;
  for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !(name.ends_with(".parquet") || name.ends_with(".parquet.encrypted"))) continue;
    SCOPED_TRACE(name);
    auto md = read_metadata_file(e.path().string());
    if (name.ends_with(".encrypted")) {
      ASSERT_FALSE(md);
      EXPECT_NE(md.error().find("encrypted"), std::string::npos) << md.error();
      expect_clean_error(md.error());
      ++refused;
      continue;
    }
    ASSERT_TRUE(md) << md.error();
    auto all = read_file(e.path().string());
    if (kMustFail.count(name)) {
      ASSERT_FALSE(all);
      EXPECT_NE(all.error().find(kMustFail.at(name)), std::string::npos) << all.error();
      expect_clean_error(all.error());
      ++refused;
      continue;
    }
    std::vector<size_t> flat;
    for (size_t r = 0; r < (*md)->descriptor->roots.size(); ++r)
      if ((*md)->descriptor->roots[r].flat) flat.push_back(r);
    if (flat.size() == (*md)->descriptor->roots.size()) {
      ASSERT_TRUE(all) << all.error();
      EXPECT_EQ(total_rows(*all), group_rows(**md));
      expect_valid(*all);
      ++readable;
      continue;
    }
    // Nested columns are named in the error; the flat ones still read.
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().find("cannot read column"), std::string::npos) << all.error();
    expect_clean_error(all.error());
    ReaderOptions o;
    o.projection = ProjectionMask::of_roots((*md)->descriptor->roots.size(), flat);
    auto some = read_file(e.path().string(), o);
    ASSERT_TRUE(some) << some.error();
    EXPECT_EQ(total_rows(*some), group_rows(**md));
    expect_valid(*some);
    ++readable;
  }
  EXPECT_GT(readable, 50);
  EXPECT_GT(refused, 5);
}

TEST(CorpusTest, ExpectationFilesMatch) {
  if (!exists(data_dir())) GTEST_SKIP() << corpus_absent();
  for (const char* stem : {"delta_binary_packed", "delta_byte_array", "delta_encoding_optional_column",
                           "delta_encoding_required_column"}) {
    SCOPED_TRACE(stem);
    auto rows = parse_csv(slurp(data_dir() + "/" + stem + "_expect.csv"));
    ASSERT_GT(rows.size(), 1u);
    // Read in small batches so pages are crossed and resumed mid-way.
    ReaderOptions o;
    o.batch_rows = 37;
    auto got = read_file(data_dir() + "/" + stem + ".parquet", o);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(total_rows(*got), int64_t(rows.size() - 1));
    const size_t ncols = rows[0].size();
    ASSERT_EQ((*got)[0]->num_columns(), ncols);
    for (size_t c = 0; c < ncols; ++c) {
      auto cells = column_cells(*got, c);
      for (size_t r = 1; r < rows.size(); ++r) ASSERT_EQ(cells[r - 1], rows[r][c]) << "row " << r << " col " << c;
    }
  }
}

std::vector<std::string> cells_of(const std::string& file, size_t column, ReaderOptions o = {}) {
  auto got = read_file(data_dir() + "/" + file, std::move(o));
  EXPECT_TRUE(got) << file << ": " << got.error();
  return got ? column_cells(*got, column) : std::vector<std::string>{};
}

std::vector<std::string> repeat_texts(std::initializer_list<std::string> v) { return v; }

// Values given by the corpus notes and well-known contents.
TEST(CorpusTest, KnownValues) {
  if (!exists(data_dir())) GTEST_SKIP() << corpus_absent();
  std::vector<std::string> one_to_24;
  for (int i = 1; i <= 24; ++i) one_to_24.push_back(std::to_string(i) + ".00");
  for (const char* f : {"int32_decimal.parquet", "int64_decimal.parquet", "byte_array_decimal.parquet",
                        "fixed_length_decimal.parquet", "fixed_length_decimal_legacy.parquet"})
    EXPECT_EQ(cells_of(f, 0), one_to_24) << f;

  EXPECT_EQ(cells_of("alltypes_plain.parquet", 0), repeat_texts({"4", "5", "6", "7", "2", "3", "0", "1"}));
  EXPECT_EQ(cells_of("alltypes_plain.snappy.parquet", 0), repeat_texts({"6", "7"}));
  EXPECT_EQ(cells_of("alltypes_dictionary.parquet", 0), repeat_texts({"0", "1"}));

  for (const char* f : {"hadoop_lz4_compressed.parquet", "lz4_raw_compressed.parquet",
                        "non_hadoop_lz4_compressed.parquet"}) {
    EXPECT_EQ(cells_of(f, 0), repeat_texts({"1593604800", "1593604800", "1593604801", "1593604801"})) << f;
    EXPECT_EQ(cells_of(f, 1), repeat_texts({"abc", "def", "abc", "def"})) << f;
    EXPECT_EQ(cells_of(f, 2), repeat_texts({"42", "7.7000000000000002", "42.125", "7.7000000000000002"})) << f;
  }
  // The larger LZ4 files hold the same 10000 values under both framings.
  EXPECT_EQ(cells_of("hadoop_lz4_compressed_larger.parquet", 0), cells_of("lz4_raw_compressed_larger.parquet", 0));

  std::vector<std::string> one_to_513;
  for (int i = 1; i <= 513; ++i) one_to_513.push_back(std::to_string(i));
  EXPECT_EQ(cells_of("concatenated_gzip_members.parquet", 0), one_to_513);

  // Descending 1000..1 with some NULLs, as big-endian 4-byte values.
  auto flba = cells_of("fixed_length_byte_array.parquet", 0);
  ASSERT_EQ(flba.size(), 1000u);
  int nulls = 0;
  long previous = 1001;
  for (const auto& v : flba) {
    if (v == "null") {
      ++nulls;
      continue;
    }
    long x = std::stol(v, nullptr, 16);
    EXPECT_LT(x, previous);
    previous = x;
  }
  EXPECT_EQ(nulls, 105);

  auto null_pages = cells_of("int32_with_null_pages.parquet", 0);
  EXPECT_EQ(std::count(null_pages.begin(), null_pages.end(), "null"), 275);

  // Flat columns of the v2-page file; its list column is left out.
  ReaderOptions flat;
  flat.projection = ProjectionMask::of_roots(5, {0, 1, 2, 3});
  EXPECT_EQ(cells_of("datapage_v2.snappy.parquet", 0, flat), repeat_texts({"abc", "abc", "abc", "null", "abc"}));
  EXPECT_EQ(cells_of("datapage_v2.snappy.parquet", 1, flat), repeat_texts({"1", "2", "3", "4", "5"}));
  EXPECT_EQ(cells_of("datapage_v2.snappy.parquet", 3, flat),
            repeat_texts({"true", "true", "true", "false", "true"}));

  auto dict_zero = cells_of("dict-page-offset-zero.parquet", 0);
  EXPECT_EQ(dict_zero, std::vector<std::string>(39, "1552"));
  EXPECT_EQ(cells_of("datapage_v2_empty_datapage.snappy.parquet", 0), repeat_texts({"null"}));
  EXPECT_EQ(cells_of("page_v2_empty_compressed.parquet", 0), std::vector<std::string>(10, "null"));

  // Column pairs that hold the same values in two encodings or codecs.
  auto bss = read_file(data_dir() + "/byte_stream_split_extended.gzip.parquet");
  ASSERT_TRUE(bss) << bss.error();
  for (size_t c = 0; c + 1 < (*bss)[0]->num_columns(); c += 2)
    EXPECT_EQ(column_cells(*bss, c), column_cells(*bss, c + 1)) << (*bss)[0]->schema->field(c)->name;
  for (size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(cells_of("datapage_v1-uncompressed-checksum.parquet", c),
              cells_of("datapage_v1-snappy-compressed-checksum.parquet", c));
  }
  auto tiny = read_file(data_dir() + "/alltypes_tiny_pages.parquet");
  auto tiny_plain = read_file(data_dir() + "/alltypes_tiny_pages_plain.parquet");
  ASSERT_TRUE(tiny && tiny_plain);
  for (size_t c = 0; c < (*tiny)[0]->num_columns(); ++c)
    EXPECT_EQ(column_cells(*tiny, c), column_cells(*tiny_plain, c)) << c;
}

// Skipping inside pages (a row filter keeping every third row) gives the
// same values as reading everything and dropping rows afterwards, for every
// flat column of every readable file.
TEST(CorpusTest, SkippingMatchesReading) {
  if (!exists(data_dir())) GTEST_SKIP() << corpus_absent();
  for_each_flat_file([&](const std::string& path, const FileMetadata& md, size_t roots,
                         const std::vector<size_t>& flat, const ReaderOptions& plain,
                         const std::vector<arrow::BatchRef>& all) {
    ReaderOptions filtered = plain;
    filtered.batch_rows = 50;
    int64_t row = 0;
    RowFilter f;
    f.predicates.push_back({ProjectionMask::of_roots(roots, {flat[0]}),
                            [&](const arrow::RecordBatch& b) -> Result<arrow::ArrayRef> {
                              arrow::BooleanBuilder m;
                              for (int64_t i = 0; i < b.num_rows; ++i) m.append((row++ % 3) == 1);
                              return m.finish();
                            }});
    filtered.row_filter = f;
    // Without and with the predicate cache (the predicate's column is also
    // an output column).
    for (uint64_t cache : {uint64_t(0), uint64_t(1) << 30}) {
      row = 0;
      filtered.predicate_cache_bytes = cache;
      auto some = read_file(path, filtered);
      ASSERT_TRUE(some) << some.error();
      for (size_t c = 0; c < flat.size(); ++c) {
        auto full = column_cells(all, c);
        std::vector<std::string> want;
        for (size_t i = 1; i < full.size(); i += 3) want.push_back(full[i]);
        EXPECT_EQ(column_cells(*some, c), want) << "column " << c << " cache " << cache;
      }
    }
  });
}

// Two chained predicates over every corpus file, under a table of keep
// patterns (none, scattered single rows, long runs, whole row groups
// dropped): the output equals the full read filtered afterwards, whether
// the first column comes from the predicate cache (kept by the second
// predicate, which saw only the rows the first kept) or is decoded again.
TEST(CorpusTest, ChainedPredicatesUnderKeepPatterns) {
  if (!exists(data_dir())) GTEST_SKIP() << corpus_absent();
  struct Pattern {
    const char* name;
    // Whether the first (a) and second (b) predicate keep row i of group g.
    bool (*a)(int64_t i, int g);
    bool (*b)(int64_t i, int g);
  };
  const Pattern patterns[] = {
      {"none", [](int64_t, int) { return false; }, [](int64_t, int) { return true; }},
      {"scattered", [](int64_t i, int) { return (i * 2654435761u) % 97 < 9; },
       [](int64_t i, int) { return i % 5 != 2; }},
      {"runs", [](int64_t i, int) { return (i / 37) % 3 == 0; }, [](int64_t i, int) { return (i / 11) % 2 == 0; }},
      {"odd groups only", [](int64_t, int g) { return g % 2 == 1; }, [](int64_t i, int) { return i % 4 != 0; }},
      {"second drops all", [](int64_t i, int) { return i % 2 == 0; }, [](int64_t, int) { return false; }},
  };
  for_each_flat_file([&](const std::string& path, const FileMetadata& md, size_t roots,
                         const std::vector<size_t>& flat, const ReaderOptions& plain,
                         const std::vector<arrow::BatchRef>& all) {
    // Each row's group and index within it, in file order.
    std::vector<std::pair<int, int64_t>> place;
    for (int g = 0; g < md.num_row_groups(); ++g)
      for (int64_t i = 0; i < md.row_group_rows(g); ++i) place.emplace_back(g, i);
    std::vector<std::vector<std::string>> fulls;
    for (size_t c = 0; c < flat.size(); ++c) fulls.push_back(column_cells(all, c));
    for (const Pattern& pattern : patterns) {
      SCOPED_TRACE(pattern.name);
      // The predicates see their rows in file order; each counts through
      // the rows it is shown to know which one it looks at.
      size_t a_at = 0, b_at = 0;
      std::vector<size_t> a_kept;  // rows (file order) the first predicate kept
      RowFilter f;
      f.predicates.push_back({ProjectionMask::of_roots(roots, {flat[0]}),
                              [&](const arrow::RecordBatch& b) -> Result<arrow::ArrayRef> {
                                arrow::BooleanBuilder m;
                                for (int64_t i = 0; i < b.num_rows; ++i, ++a_at) {
                                  const auto [g, r] = place[a_at];
                                  const bool keep = pattern.a(r, g);
                                  if (keep) a_kept.push_back(a_at);
                                  m.append(keep);
                                }
                                return m.finish();
                              }});
      f.predicates.push_back({ProjectionMask::of_roots(roots, {flat[0]}),
                              [&](const arrow::RecordBatch& b) -> Result<arrow::ArrayRef> {
                                arrow::BooleanBuilder m;
                                for (int64_t i = 0; i < b.num_rows; ++i, ++b_at) {
                                  const auto [g, r] = place[a_kept[b_at]];
                                  m.append(pattern.b(r, g));
                                }
                                return m.finish();
                              }});
      for (const auto& [batch_rows, cache] :
           std::vector<std::pair<int64_t, uint64_t>>{{64, 0}, {200, uint64_t(1) << 30}}) {
        ReaderOptions filtered = plain;
        filtered.batch_rows = batch_rows;
        filtered.row_filter = f;
        filtered.predicate_cache_bytes = cache;
        a_at = b_at = 0;
        a_kept.clear();
        auto some = read_file(path, filtered);
        ASSERT_TRUE(some) << some.error();
        expect_valid(*some);
        for (const auto& b : *some) {
          EXPECT_GT(b->num_rows, 0);
          EXPECT_LE(b->num_rows, batch_rows);
        }
        for (size_t c = 0; c < flat.size(); ++c) {
          const auto& full = fulls[c];
          std::vector<std::string> want;
          for (size_t i = 0; i < full.size() && i < place.size(); ++i) {
            const auto [g, r] = place[i];
            if (pattern.a(r, g) && pattern.b(r, g)) want.push_back(full[i]);
          }
          EXPECT_EQ(column_cells(*some, c), want)
              << "column " << c << " batch " << batch_rows << " cache " << cache;
        }
      }
    }
  });
}

// Kept rows taken straight from PLAIN fixed-width pages give the arrays
// that decoding every row of a span and filtering afterwards gives, byte
// for byte and capacity for capacity, for every flat column of every
// readable file (dictionary and PLAIN pages, both data page versions,
// NULLs, many small pages), under sparse, scattered and run-shaped keep
// patterns, with and without the predicate cache.
TEST(CorpusTest, KeptRowsFromPagesEqualDecodingThenFiltering) {
  if (!exists(data_dir())) GTEST_SKIP() << corpus_absent();
  for_each_flat_file([&](const std::string& path, const FileMetadata&, size_t roots,
                         const std::vector<size_t>& flat, const ReaderOptions& plain,
                         const std::vector<arrow::BatchRef>& all) {
    const auto fulls = [&] {
      std::vector<std::vector<std::string>> out;
      for (size_t c = 0; c < flat.size(); ++c) out.push_back(column_cells(all, c));
      return out;
    }();
    for (const auto& [name, keep] : kKeepPatterns) {
      SCOPED_TRACE(name);
      int64_t row = 0;
      const RowFilter f = filter_keeping(roots, flat[0], keep, row);
      for (uint64_t cache : {uint64_t(0), uint64_t(1) << 30}) {
        ReaderOptions on = plain;
        on.batch_rows = 300;
        on.row_filter = f;
        on.predicate_cache_bytes = cache;
        ReaderOptions off = on;
        off.gather_from_pages = false;
        const auto fast =
            read_both_roads(row, [&] { return read_file(path, on); }, [&] { return read_file(path, off); });
        for (size_t c = 0; c < flat.size(); ++c)
          EXPECT_EQ(column_cells(fast, c), kept_cells(fulls[c], keep)) << "column " << c << " cache " << cache;
      }
    }
  });
}

TEST(CorpusTest, BadDataNeverCrashes) {
  const std::string dir = shared_dir() + "/parquet-testing/bad_data";
  if (!exists(dir)) GTEST_SKIP() << corpus_absent();
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".parquet")) continue;
    SCOPED_TRACE(name);
    ++files;
    auto all = read_file(e.path().string());
    if (name == "ARROW-GH-43605.parquet") {
      // A dictionary of one value with zero-width indices is valid: every
      // value is that one entry.
      ASSERT_TRUE(all) << all.error();
      auto cells = column_cells(*all, 0);
      EXPECT_EQ(cells, std::vector<std::string>(21186, "0"));
      continue;
    }
    ASSERT_FALSE(all) << "read without error";
    expect_clean_error(all.error());
    // Also with every flat column alone, and with small batches.
    auto md = read_metadata_file(e.path().string());
    if (!md) continue;
    for (size_t r = 0; r < (*md)->descriptor->roots.size(); ++r) {
      ReaderOptions o;
      o.projection = ProjectionMask::of_roots((*md)->descriptor->roots.size(), {r});
      o.batch_rows = 3;
      auto one = read_file(e.path().string(), o);
      if (!one) expect_clean_error(one.error());
    }
  }
  EXPECT_GE(files, 8);
}

// Seeded byte flips and truncations of real files: reading may fail, but
// only with a Parquet error, and never reads out of bounds (the sanitizers
// watch).
TEST(CorpusTest, CorruptedFilesFailCleanly) {
  if (!exists(data_dir())) GTEST_SKIP() << corpus_absent();
  std::mt19937_64 rng(424242);
  int rounds = 0;
  for (const char* name : {"alltypes_plain.parquet", "alltypes_dictionary.parquet", "delta_byte_array.parquet",
                           "delta_binary_packed.parquet", "datapage_v2.snappy.parquet", "byte_stream_split.zstd.parquet",
                           "rle_boolean_encoding.parquet", "fixed_length_decimal.parquet", "int32_with_null_pages.parquet",
                           "concatenated_gzip_members.parquet", "lz4_raw_compressed.parquet",
                           "delta_length_byte_array.parquet", "nulls.snappy.parquet"}) {
    const std::string original = slurp(data_dir() + "/" + name);
    ASSERT_FALSE(original.empty()) << name;
    for (int round = 0; round < 150; ++round, ++rounds) {
      std::string bytes = original;
      const int flips = 1 + int(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        // Mostly the footer and page headers, where sizes live.
        size_t at = rng() % 3 == 0 ? bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 300) : rng() % bytes.size();
        bytes[at] = char(rng() % 4 == 0 ? 0xff : rng());
      }
      if (rng() % 10 == 0) bytes.resize(rng() % bytes.size());
      ReaderOptions o;
      o.batch_rows = 1 + int64_t(rng() % 100);
      auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes)), bytes.size());
      if (!md) {
        expect_clean_error(md.error());
        continue;
      }
      std::vector<size_t> flat;
      for (size_t r = 0; r < (*md)->descriptor->roots.size(); ++r)
        if ((*md)->descriptor->roots[r].flat) flat.push_back(r);
      o.projection = ProjectionMask::of_roots((*md)->descriptor->roots.size(), flat);
      auto got = read_bytes(bytes, o);
      if (!got) {
        expect_clean_error(got.error());
      } else {
        expect_valid(*got);
      }
    }
  }
  EXPECT_GT(rounds, 1000);
}

}  // namespace
}  // namespace quorlix::parquet
