// Files our writer makes read back equal through our reader: every written
// type, NULLs, empty strings, zero rows, many row groups; plus projection,
// row-group selection, row filters and the writer's failure paths.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <tuple>

#include "parquet/writer.h"
#include "test_util.h"

namespace quorlix::parquet {
namespace {

using namespace testing;
using arrow::ArrayRef;
using arrow::BatchRef;
using arrow::TypeRef;

std::vector<TypeRef> writable_types() {
  return {arrow::int64(),  arrow::int32(),   arrow::date32(),         arrow::float64(),
          arrow::boolean(), arrow::utf8(),   arrow::binary(),         arrow::decimal128(38, 0),
          arrow::decimal128(38, 5), arrow::decimal128(9, 2)};
}

__int128 random_decimal(std::mt19937_64& rng, int precision) {
  __int128 limit = 1;
  for (int i = 0; i < precision; ++i) limit *= 10;
  unsigned __int128 u = ((unsigned __int128)rng() << 64) | rng();
  __int128 v = __int128(u % (unsigned __int128)limit);
  return rng() % 2 ? -v : v;
}

ArrayRef random_array(const TypeRef& type, int64_t n, double null_rate, std::mt19937_64& rng) {
  std::bernoulli_distribution is_null(null_rate);
  auto pick = [&](int64_t lo, int64_t hi) { return lo + int64_t(rng() % uint64_t(hi - lo + 1)); };
  switch (type->id) {
    case arrow::TypeId::Int64: {
      arrow::PrimitiveBuilder<int64_t> b(type);
      for (int64_t i = 0; i < n; ++i) is_null(rng) ? b.append_null() : b.append(int64_t(rng()));
      return b.finish();
    }
    case arrow::TypeId::Int32:
    case arrow::TypeId::Date32: {
      arrow::PrimitiveBuilder<int32_t> b(type);
      for (int64_t i = 0; i < n; ++i) is_null(rng) ? b.append_null() : b.append(int32_t(rng()));
      return b.finish();
    }
    case arrow::TypeId::Float64: {
      arrow::PrimitiveBuilder<double> b(type);
      for (int64_t i = 0; i < n; ++i) {
        if (is_null(rng)) b.append_null();
        else b.append(double(int64_t(rng())) / double(1 + rng() % 1000));
      }
      return b.finish();
    }
    case arrow::TypeId::Boolean: {
      arrow::BooleanBuilder b;
      for (int64_t i = 0; i < n; ++i) is_null(rng) ? b.append_null() : b.append(rng() % 2);
      return b.finish();
    }
    case arrow::TypeId::Utf8:
    case arrow::TypeId::Binary: {
      arrow::BinaryBuilder b(type);
      static const char* words[] = {"", "a", "h\xC3\xA9llo", "\xE2\x82\xAC", "quorlix", "x y z"};
      for (int64_t i = 0; i < n; ++i) {
        if (is_null(rng)) {
          b.append_null();
          continue;
        }
        std::string v;
        for (int64_t k = pick(0, 3); k > 0; --k) v += words[rng() % 6];
        if (type->id == arrow::TypeId::Binary && rng() % 4 == 0) v.push_back('\0');
        b.append(v);
      }
      return *b.finish();
    }
    case arrow::TypeId::Decimal128: {
      arrow::Decimal128Builder b(type);
      for (int64_t i = 0; i < n; ++i) is_null(rng) ? b.append_null() : b.append(random_decimal(rng, type->precision));
      return *b.finish();
    }
    default:
      return nullptr;
  }
}

std::string write_file(const arrow::SchemaRef& schema, const std::vector<BatchRef>& batches, int64_t group_rows) {
  StringSink sink;
  WriterOptions options;
  options.max_row_group_rows = group_rows;
  auto w = FileWriter::open(sink, schema, options);
  EXPECT_TRUE(w) << w.error();
  for (const auto& b : batches) {
    auto st = (*w)->write(*b);
    EXPECT_TRUE(st) << st.error();
  }
  auto st = (*w)->close();
  EXPECT_TRUE(st) << st.error();
  return sink.bytes();
}

void expect_same_columns(const std::vector<BatchRef>& want, const std::vector<BatchRef>& got,
                         const std::vector<size_t>& want_columns) {
  ASSERT_EQ(total_rows(want), total_rows(got));
  for (size_t k = 0; k < want_columns.size(); ++k) {
    EXPECT_EQ(column_cells(want, want_columns[k]), column_cells(got, k)) << "column " << k;
  }
}

// Random schemas, NULL rates, row counts, row-group sizes, input batch
// splits and read batch sizes: what comes back equals what went in, every
// array validates, and batches respect the batch size and row groups.
TEST(RoundTripTest, RandomTablesReadBackEqual) {
  std::mt19937_64 rng(20261213);
  const auto types = writable_types();
  for (int round = 0; round < 60; ++round) {
    std::vector<arrow::FieldRef> fields;
    const int ncols = 1 + int(rng() % 6);
    for (int c = 0; c < ncols; ++c) {
      const bool nullable = rng() % 2;
      fields.push_back(arrow::field("c" + std::to_string(c), types[rng() % types.size()], nullable));
    }
    auto schema = arrow::schema(fields);
    const int64_t rows = round % 10 == 0 ? 0 : int64_t(rng() % 3000);
    const double null_rate = (rng() % 3) * 0.3;
    std::vector<ArrayRef> cols;
    for (const auto& f : fields) cols.push_back(random_array(f->type, rows, f->nullable ? null_rate : 0.0, rng));
    auto whole = arrow::RecordBatch::make_unchecked(schema, cols, rows);
    std::vector<BatchRef> input;
    for (int64_t at = 0; at < rows;) {
      const int64_t len = std::min<int64_t>(rows - at, 1 + int64_t(rng() % 1500));
      input.push_back(whole->slice(at, len));
      at += len;
    }
    const int64_t group_rows = 1 + int64_t(rng() % 900);
    const std::string bytes = write_file(schema, input, group_rows);

    ReaderOptions options;
    options.batch_rows = 1 + int64_t(rng() % 700);
    auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes)), bytes.size());
    ASSERT_TRUE(md) << md.error();
    EXPECT_EQ((*md)->num_row_groups(), (rows + group_rows - 1) / group_rows);
    EXPECT_EQ((*md)->num_rows(), rows);
    auto got = read_bytes(bytes, options);
    ASSERT_TRUE(got) << got.error();
    std::vector<size_t> all;
    for (int c = 0; c < ncols; ++c) all.push_back(size_t(c));
    expect_same_columns({whole}, *got, all);
    // Batches never span row groups and never pass the batch size.
    int64_t in_group = 0;
    const int64_t batch = std::min(options.batch_rows, std::max<int64_t>(rows, 1));
    for (const auto& b : *got) {
      EXPECT_LE(b->num_rows, batch);
      EXPECT_LE(in_group + b->num_rows, group_rows);
      in_group = (in_group + b->num_rows) % group_rows;
      EXPECT_TRUE(*b->schema == *schema) << b->schema->to_string();
      for (const auto& a : b->columns) {
        auto v = arrow::validate(*a);
        EXPECT_TRUE(v) << v.error();
      }
    }
  }
}

TEST(RoundTripTest, EmptyTableHasNoRowGroups) {
  auto schema = arrow::schema({arrow::field("a", arrow::int64(), false), arrow::field("s", arrow::utf8())});
  const std::string bytes = write_file(schema, {}, 8192);
  auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes)), bytes.size());
  ASSERT_TRUE(md) << md.error();
  EXPECT_EQ((*md)->num_row_groups(), 0);
  EXPECT_EQ((*md)->num_rows(), 0);
  EXPECT_TRUE(*(*md)->schema == *schema) << (*md)->schema->to_string();
  auto got = read_bytes(bytes);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// The embedded Arrow schema carries field and schema metadata (such as the
// wide-integer marker) through the file; without it the Parquet schema alone
// decides.
TEST(RoundTripTest, ArrowSchemaMetadataSurvives) {
  auto schema = arrow::schema(
      {arrow::field("n", arrow::decimal128(38, 0), true, {{"quorl.internal.integer.v1", "true"}}),
       arrow::field("t", arrow::utf8(), false)},
      {{"origin", "test"}});
  arrow::Decimal128Builder n(arrow::decimal128(38, 0));
  n.append(42);
  arrow::BinaryBuilder t(arrow::utf8());
  t.append("x");
  auto batch = arrow::RecordBatch::make_unchecked(schema, {*n.finish(), *t.finish()}, 1);
  for (bool empty : {false, true}) {
    const std::string bytes = write_file(schema, empty ? std::vector<BatchRef>{} : std::vector<BatchRef>{batch}, 10);
    auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes)), bytes.size());
    ASSERT_TRUE(md) << md.error();
    EXPECT_TRUE(*(*md)->schema == *schema) << (*md)->schema->to_string();
    auto got = read_bytes(bytes);
    ASSERT_TRUE(got) << got.error();
    if (!empty) {
      ASSERT_EQ(got->size(), 1u);
      EXPECT_TRUE(*(*got)[0]->schema == *schema);
      EXPECT_EQ(column_cells(*got, 0), std::vector<std::string>{"42"});
    }
  }
  // A supplied schema may change metadata only.
  const std::string bytes = write_file(schema, {batch}, 10);
  auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes)), bytes.size());
  ASSERT_TRUE(md);
  auto plain = arrow::schema({arrow::field("n", arrow::decimal128(38, 0)), arrow::field("t", arrow::utf8(), false)});
  auto swapped = with_schema(*md, plain);
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_TRUE(*(*swapped)->schema == *plain);
  auto other = arrow::schema({arrow::field("n", arrow::int64()), arrow::field("t", arrow::utf8(), false)});
  EXPECT_FALSE(with_schema(*md, other));
}

TEST(RoundTripTest, ExplicitRowGroupCloseAndStatistics) {
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("d", arrow::date32(), false)});
  arrow::PrimitiveBuilder<int64_t> a(arrow::int64());
  arrow::PrimitiveBuilder<int32_t> d(arrow::date32());
  for (int64_t v : {5, -7, 12}) a.append(v);
  a.append_null();
  for (int32_t v : {3, 1, 4, 1}) d.append(v);
  auto batch = arrow::RecordBatch::make_unchecked(schema, {a.finish(), d.finish()}, 4);
  StringSink sink;
  auto w = FileWriter::open(sink, schema);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write(*batch->slice(0, 2)));
  EXPECT_EQ((*w)->buffered_rows(), 2);
  EXPECT_GT((*w)->buffered_bytes(), 0u);
  ASSERT_TRUE((*w)->close_row_group());
  EXPECT_EQ((*w)->buffered_rows(), 0);
  ASSERT_TRUE((*w)->close_row_group());  // nothing open: no empty group
  ASSERT_TRUE((*w)->write(*batch->slice(2, 2)));
  ASSERT_TRUE((*w)->close());
  const std::string& bytes = sink.bytes();
  auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes)), bytes.size());
  ASSERT_TRUE(md);
  ASSERT_EQ((*md)->num_row_groups(), 2);
  auto s0 = column_statistics(**md, 0, 0), s1 = column_statistics(**md, 1, 0);
  EXPECT_EQ(s0.min, -7);
  EXPECT_EQ(s0.max, 5);
  EXPECT_EQ(s0.null_count, 0);
  EXPECT_EQ(s1.min, 12);
  EXPECT_EQ(s1.max, 12);
  EXPECT_EQ(s1.null_count, 1);
  auto d1 = column_statistics(**md, 1, 1);
  EXPECT_EQ(d1.min, 1);
  EXPECT_EQ(d1.max, 4);
  EXPECT_FALSE(column_statistics(**md, 2, 0).min);  // no such group
}

// A sink that fails once `limit` bytes have been taken.
class FailingSink : public OutputSink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Status write(const uint8_t*, size_t n) override {
    if (taken_ + n > limit_) return Err("disk full");
    taken_ += n;
    return Ok();
  }

 private:
  size_t limit_, taken_ = 0;
};

TEST(RoundTripTest, SinkFailureIsReportedAndSticks) {
  auto schema = arrow::schema({arrow::field("s", arrow::utf8())});
  std::mt19937_64 rng(7);
  auto batch = arrow::RecordBatch::make_unchecked(schema, {random_array(arrow::utf8(), 5000, 0.1, rng)}, 5000);
  const std::string full = write_file(schema, {batch}, 1000);
  // Fail at every kind of point: magic, a row group, the footer, the tail.
  for (size_t limit : {size_t(0), size_t(3), size_t(100), full.size() / 2, full.size() - 9, full.size() - 1}) {
    FailingSink sink(limit);
    WriterOptions options;
    options.max_row_group_rows = 1000;
    auto w = FileWriter::open(sink, schema, options);
    Status st = w ? (*w)->write(*batch) : Status(Err(w.error()));
    if (st && w) st = (*w)->close();
    ASSERT_FALSE(st) << "limit " << limit;
    EXPECT_NE(st.error().find("disk full"), std::string::npos) << st.error();
    if (w) {
      EXPECT_FALSE((*w)->close());
      EXPECT_FALSE((*w)->write(*batch));
    }
  }
  FailingSink enough(full.size());
  auto w = FileWriter::open(enough, schema, {1000});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write(*batch));
  EXPECT_TRUE((*w)->close());
}

TEST(RoundTripTest, WriterRefusals) {
  StringSink sink;
  auto bad_type = FileWriter::open(sink, arrow::schema({arrow::field("t", arrow::float32())}));
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().rfind("Parquet error: ", 0), 0u) << bad_type.error();

  auto schema = arrow::schema({arrow::field("a", arrow::int64(), false)});
  auto w = FileWriter::open(sink, schema);
  ASSERT_TRUE(w);
  arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
  b.append_null();
  auto with_null = arrow::RecordBatch::make_unchecked(schema, {b.finish()}, 1);
  EXPECT_FALSE((*w)->write(*with_null));
  auto other = arrow::RecordBatch::make_unchecked(
      arrow::schema({arrow::field("a", arrow::int32(), false)}),
      {arrow::PrimitiveBuilder<int32_t>(arrow::int32()).finish()}, 0);
  EXPECT_FALSE((*w)->write(*other));
}

// ---- Files the reader must refuse ------------------------------------------------

// Re-encodes the footer of a file after `edit`.
template <class F>
std::string rewrite_footer(const std::string& bytes, F&& edit, std::string extra_footer_bytes = "") {
  uint32_t len;
  std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  const size_t start = bytes.size() - 8 - len;
  auto md = decode_file_metadata(reinterpret_cast<const uint8_t*>(bytes.data()) + start, len);
  EXPECT_TRUE(md) << md.error();
  edit(*md);
  std::string footer = encode_file_metadata(*md);
  if (!extra_footer_bytes.empty()) {
    footer.pop_back();  // the closing STOP
    footer += extra_footer_bytes;
    footer.push_back('\0');
  }
  const uint32_t new_len = uint32_t(footer.size());
  return bytes.substr(0, start) + footer + std::string(reinterpret_cast<const char*>(&new_len), 4) + "PAR1";
}

TEST(RefusalTest, DamagedAndOutOfScopeFilesGiveParquetErrors) {
  auto schema = arrow::schema({arrow::field("b", arrow::binary()), arrow::field("n", arrow::decimal128(38, 0))});
  arrow::BinaryBuilder b(arrow::binary());
  b.append("ok");
  b.append(std::string("\xC3\x28", 2));  // not UTF-8
  arrow::Decimal128Builder n(arrow::decimal128(38, 0));
  __int128 big = 1;
  for (int i = 0; i < 38; ++i) big *= 10;
  n.append(5);
  n.append(-big);  // 39 digits: outside the engine's decimals
  auto batch = arrow::RecordBatch::make_unchecked(schema, {*b.finish(), n.finish_unchecked()}, 2);
  const std::string good = write_file(schema, {batch}, 100);
  ReaderOptions only_b;
  only_b.projection = ProjectionMask::of_roots(2, {0});
  ASSERT_TRUE(read_bytes(good, only_b));

  struct Case {
    const char* name;
    std::string bytes;
    ReaderOptions options;
    const char* fragment;
  };
  std::string pare = good;
  pare.replace(pare.size() - 4, 4, "PARE");
  std::string too_long = good;
  const uint32_t huge = 0x7fffffff;
  std::memcpy(too_long.data() + too_long.size() - 8, &huge, 4);
  ReaderOptions only_n;
  only_n.projection = ProjectionMask::of_roots(2, {1});
  std::vector<Case> cases = {
      {"encrypted footer", pare, {}, "encrypted"},
      {"no magic", good.substr(0, good.size() - 1), {}, "not a Parquet file"},
      {"tiny", "PAR1PAR1", {}, "too small"},
      {"footer length", too_long, {}, "footer length"},
      {"external chunk",
       rewrite_footer(good, [](FileMetaData& m) { m.row_groups[0].columns[0].file_path = "other.parquet"; }),
       {}, "other files"},
      {"plaintext-footer encryption", rewrite_footer(good, [](FileMetaData&) {}, std::string("\x0c\x10\x00", 3)),
       {}, "encrypted"},
      {"chunk type", rewrite_footer(good, [](FileMetaData& m) { m.row_groups[0].columns[1].meta_data->type = 1; }),
       {}, "disagrees"},
      {"chunk outside the file",
       rewrite_footer(good, [](FileMetaData& m) { m.row_groups[0].columns[0].meta_data->total_compressed_size = 1 << 30; }),
       only_b, "outside the file"},
      {"negative rows", rewrite_footer(good, [](FileMetaData& m) { m.row_groups[0].num_rows = -1; }), only_b,
       "negative row count"},
      {"more rows than the chunk holds", rewrite_footer(good, [](FileMetaData& m) { m.row_groups[0].num_rows = 3; }),
       only_b, "ends before"},
      {"invalid UTF-8",
       rewrite_footer(good, [](FileMetaData& m) { m.schema[1].converted_type = int32_t(ConvertedType::Utf8); }),
       only_b, "UTF-8"},
      {"decimal beyond 38 digits", good, only_n, "38 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_bytes(c.bytes, c.options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("Parquet error: ", 0), 0u) << got.error();
    EXPECT_NE(got.error().find(c.fragment), std::string::npos) << got.error();
  }
}

// Text entries that are each invalid UTF-8 although their bytes end to end
// are valid (a character cut in two), in a dictionary and plain: refused
// like any other invalid text, whatever the order of the checks.
TEST(RefusalTest, TextCutMidCharacterIsInvalid) {
  auto schema = arrow::schema({arrow::field("b", arrow::binary())});
  for (const bool repeat : {true, false}) {
    arrow::BinaryBuilder b(arrow::binary());
    for (int i = 0; i < (repeat ? 200 : 1); ++i) {
      b.append("ok");
      b.append(std::string("\xC3", 1));
      b.append(std::string("\xA9", 1));
    }
    const int64_t rows = repeat ? 600 : 3;
    auto batch = arrow::RecordBatch::make_unchecked(schema, {*b.finish()}, rows);
    const std::string bytes = rewrite_footer(write_file(schema, {batch}, 1000), [](FileMetaData& m) {
      m.schema[1].converted_type = int32_t(ConvertedType::Utf8);
    });
    auto got = read_bytes(bytes);
    ASSERT_FALSE(got) << (repeat ? "dictionary" : "plain");
    EXPECT_NE(got.error().find("UTF-8"), std::string::npos) << got.error();
  }
}

// Decimals stored as INT32/INT64 (as other writers store small precisions)
// read the same filtered and unfiltered, NULLs included.
TEST(RowFilterTest, IntegerDecimalsThroughFilters) {
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int32())});
  std::mt19937_64 rng(8);
  const int64_t n = 3000;
  auto batch = arrow::RecordBatch::make_unchecked(
      schema, {random_array(arrow::int64(), n, 0.2, rng), random_array(arrow::int32(), n, 0.2, rng)}, n);
  const std::string plain = write_file(schema, {batch}, 1000);
  const std::string bytes = rewrite_footer(plain, [](FileMetaData& m) {
    for (int i : {1, 2}) {
      m.schema[size_t(i)].converted_type = int32_t(ConvertedType::Decimal);
      m.schema[size_t(i)].precision = i == 1 ? 18 : 9;
      m.schema[size_t(i)].scale = 2;
    }
  });
  auto all = read_bytes(bytes);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ((*all)[0]->schema->field(0)->type->to_string(), "Decimal128(18, 2)");
  ASSERT_EQ((*all)[0]->schema->field(1)->type->to_string(), "Decimal128(9, 2)");
  RowFilter f;
  int64_t row = 0;
  std::vector<uint8_t> keep;
  for (int64_t i = 0; i < n; ++i) keep.push_back(rng() % 5 == 0);
  f.predicates.push_back({ProjectionMask::of_roots(2, {1}), [&](const arrow::RecordBatch& b) -> Result<ArrayRef> {
                            arrow::BooleanBuilder m;
                            for (int64_t i = 0; i < b.num_rows; ++i) m.append(keep[size_t(row++)]);
                            return m.finish();
                          }});
  ReaderOptions o;
  o.row_filter = f;
  o.batch_rows = 100;
  auto some = read_bytes(bytes, o);
  ASSERT_TRUE(some) << some.error();
  for (size_t c = 0; c < 2; ++c) {
    auto full = column_cells(*all, c);
    std::vector<std::string> want;
    for (int64_t i = 0; i < n; ++i)
      if (keep[size_t(i)]) want.push_back(full[size_t(i)]);
    EXPECT_EQ(column_cells(*some, c), want) << c;
  }
  for (const auto& b : *some)
    for (const auto& a : b->columns) EXPECT_TRUE(arrow::validate(*a));
}

// ---- Reading options over a written file --------------------------------------

struct Table {
  arrow::SchemaRef schema;
  BatchRef batch;
  std::string bytes;
};

// Columns: id (0..n-1, required), v (id % 7, every 5th NULL), s (text of id).
Table make_table(int64_t n, int64_t group_rows) {
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("v", arrow::int32()),
                               arrow::field("s", arrow::utf8(), false)});
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
  arrow::PrimitiveBuilder<int32_t> v(arrow::int32());
  arrow::BinaryBuilder s(arrow::utf8());
  for (int64_t i = 0; i < n; ++i) {
    id.append(i);
    i % 5 == 0 ? v.append_null() : v.append(int32_t(i % 7));
    s.append("s" + std::to_string(i));
  }
  auto batch = arrow::RecordBatch::make_unchecked(schema, {id.finish(), v.finish(), *s.finish()}, n);
  return {schema, batch, write_file(schema, {batch}, group_rows)};
}

TEST(ReaderOptionsTest, ProjectionIsInFileOrder) {
  Table t = make_table(1000, 300);
  ReaderOptions o;
  o.projection = ProjectionMask::of_roots(3, {2, 0});
  o.batch_rows = 128;
  auto got = read_bytes(t.bytes, o);
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ((*got)[0]->schema->field(0)->name, "id");
  EXPECT_EQ((*got)[0]->schema->field(1)->name, "s");
  expect_same_columns({t.batch}, *got, {0, 2});
}

TEST(ReaderOptionsTest, EmptyProjectionYieldsRowCounts) {
  Table t = make_table(1000, 300);
  ReaderOptions o;
  o.projection = ProjectionMask::of_roots(3, {});
  o.batch_rows = 128;
  auto got = read_bytes(t.bytes, o);
  ASSERT_TRUE(got) << got.error();
  std::vector<int64_t> sizes;
  for (const auto& b : *got) {
    EXPECT_EQ(b->num_columns(), 0u);
    sizes.push_back(b->num_rows);
  }
  // Each group of 300 rows gives 128, 128, 44; the last group of 100 one batch.
  std::vector<int64_t> want = {128, 128, 44, 128, 128, 44, 128, 128, 44, 100};
  EXPECT_EQ(sizes, want);
}

TEST(ReaderOptionsTest, RowGroupsInListOrder) {
  Table t = make_table(1000, 300);
  ReaderOptions o;
  o.row_groups = std::vector<int>{3, 0};
  o.projection = ProjectionMask::of_roots(3, {0});
  auto got = read_bytes(t.bytes, o);
  ASSERT_TRUE(got) << got.error();
  auto ids = column_cells(*got, 0);
  ASSERT_EQ(ids.size(), 400u);
  EXPECT_EQ(ids[0], "900");
  EXPECT_EQ(ids[99], "999");
  EXPECT_EQ(ids[100], "0");
  o.row_groups = std::vector<int>{4};
  EXPECT_FALSE(read_bytes(t.bytes, o));
}

TEST(ReaderOptionsTest, BatchSizeCappedAtFileRows) {
  Table t = make_table(10, 8192);
  ReaderOptions o;
  o.batch_rows = 1 << 20;
  auto got = read_bytes(t.bytes, o);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->num_rows, 10);
}

// Row filters: predicate k sees only rows kept by predicates before it,
// output columns come back only for rows every predicate kept.
TEST(RowFilterTest, PredicatesChainAndOutputIsFiltered) {
  for (auto [batch_rows, cache_bytes] : std::vector<std::pair<int64_t, uint64_t>>{
           {7, 0}, {64, 0}, {5000, 0}, {7, 1 << 30}, {64, 1 << 30}, {5000, 1 << 30}, {64, 3000}}) {
    SCOPED_TRACE(std::to_string(batch_rows) + " rows, cache " + std::to_string(cache_bytes));
    Table t = make_table(2000, 450);
    std::vector<int64_t> seen_by_second;
    int64_t seen_by_first = 0;
    RowFilter f;
    // Keep ids divisible by 3 (reads column id).
    f.predicates.push_back({ProjectionMask::of_roots(3, {0}), [&](const arrow::RecordBatch& b) -> Result<ArrayRef> {
                              EXPECT_EQ(b.num_columns(), 1u);
                              EXPECT_LE(b.num_rows, batch_rows);
                              seen_by_first += b.num_rows;
                              arrow::BooleanBuilder m;
                              for (int64_t i = 0; i < b.num_rows; ++i) m.append(b.columns[0]->values<int64_t>()[i] % 3 == 0);
                              return m.finish();
                            }});
    // Then keep v = 1; NULL v gives a NULL mask entry, which drops the row.
    f.predicates.push_back({ProjectionMask::of_roots(3, {1, 0}), [&](const arrow::RecordBatch& b) -> Result<ArrayRef> {
                              EXPECT_EQ(b.num_columns(), 2u);
                              arrow::BooleanBuilder m;
                              for (int64_t i = 0; i < b.num_rows; ++i) {
                                seen_by_second.push_back(b.columns[0]->values<int64_t>()[i]);
                                if (b.columns[1]->is_null(i)) m.append_null();
                                else m.append(b.columns[1]->values<int32_t>()[i] == 1);
                              }
                              return m.finish();
                            }});
    ReaderOptions o;
    o.batch_rows = batch_rows;
    o.row_filter = f;
    o.projection = ProjectionMask::of_roots(3, {0, 2});
    o.predicate_cache_bytes = cache_bytes;
    auto src = std::make_shared<BufferSource>(arrow::Buffer::copy_of(t.bytes));
    auto md = read_metadata(*src, t.bytes.size());
    ASSERT_TRUE(md);
    auto reader = BatchReader::open(src, *md, o);
    ASSERT_TRUE(reader) << reader.error();
    Result<std::vector<BatchRef>> got = std::vector<BatchRef>{};
    while (true) {
      auto b = (*reader)->next();
      ASSERT_TRUE(b) << b.error();
      if (!*b) break;
      got->push_back(**b);
    }
    // Column id is read by both predicates and the output: with room it
    // comes from the cache, with none (or too little) it is decoded again.
    const auto m = (*reader)->metrics();
    if (cache_bytes >= (1 << 30)) {
      EXPECT_GT(m.rows_from_cache, 0u);
    }
    if (cache_bytes == 0) {
      EXPECT_EQ(m.rows_from_cache, 0u);
    }
    EXPECT_GT(m.rows_decoded, 0u);
    EXPECT_EQ(seen_by_first, 2000);
    for (int64_t id : seen_by_second) EXPECT_EQ(id % 3, 0);
    EXPECT_EQ(int64_t(seen_by_second.size()), 667);
    std::vector<std::string> want_ids, want_s;
    for (int64_t i = 0; i < 2000; ++i)
      if (i % 3 == 0 && i % 5 != 0 && i % 7 == 1) {
        want_ids.push_back(std::to_string(i));
        want_s.push_back("s" + std::to_string(i));
      }
    EXPECT_EQ(column_cells(*got, 0), want_ids);
    EXPECT_EQ(column_cells(*got, 1), want_s);
    for (const auto& b : *got) {
      EXPECT_GT(b->num_rows, 0);
      EXPECT_LE(b->num_rows, batch_rows);
    }
  }
}

// Records every range asked for; can fail from the n-th request on.
class RecordingSource : public ByteRangeSource {
 public:
  explicit RecordingSource(std::string bytes, size_t fail_from = SIZE_MAX)
      : inner_(arrow::Buffer::copy_of(bytes)), fail_from_(fail_from) {}
  Result<arrow::BufferRef> get_range(uint64_t start, uint64_t end) override {
    if (ranges.size() >= fail_from_) return Err("resource-limit: accounted memory 1 exceeds budget 0");
    ranges.emplace_back(start, end);
    return inner_.get_range(start, end);
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;

 private:
  BufferSource inner_;
  size_t fail_from_;
};

// One range per needed column chunk per row group, predicate columns
// first; a failing source ends the read with the source's own message.
TEST(RowFilterTest, FetchesOneRangePerChunkPredicateColumnsFirst) {
  Table t = make_table(900, 300);
  auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(t.bytes)), t.bytes.size());
  ASSERT_TRUE(md);
  auto chunk_start = [&](int g, int c) {
    return uint64_t((*md)->footer.row_groups[size_t(g)].columns[size_t(c)].meta_data->data_page_offset);
  };
  RowFilter f;
  f.predicates.push_back({ProjectionMask::of_roots(3, {2}), [](const arrow::RecordBatch& b) -> Result<ArrayRef> {
                            arrow::BooleanBuilder m;
                            for (int64_t i = 0; i < b.num_rows; ++i) m.append(i % 2 == 0);
                            return m.finish();
                          }});
  ReaderOptions o;
  o.row_filter = f;
  o.projection = ProjectionMask::of_roots(3, {0, 1});
  auto src = std::make_shared<RecordingSource>(t.bytes);
  auto reader = BatchReader::open(src, *md, o);
  ASSERT_TRUE(reader);
  int64_t rows = 0;
  while (true) {
    auto b = (*reader)->next();
    ASSERT_TRUE(b) << b.error();
    if (!*b) break;
    rows += (**b)->num_rows;
  }
  EXPECT_EQ(rows, 450);
  std::vector<uint64_t> starts;
  for (auto [a, b] : src->ranges) starts.push_back(a);
  std::vector<uint64_t> want;
  for (int g = 0; g < 3; ++g)
    for (int c : {2, 0, 1}) want.push_back(chunk_start(g, c));
  EXPECT_EQ(starts, want);

  for (size_t fail_from : {size_t(0), size_t(1), size_t(4)}) {
    auto failing = std::make_shared<RecordingSource>(t.bytes, fail_from);
    auto r = BatchReader::open(failing, *md, o);
    ASSERT_TRUE(r);
    Result<std::optional<BatchRef>> b = std::optional<BatchRef>{};
    do {
      b = (*r)->next();
    } while (b && *b);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "resource-limit: accounted memory 1 exceeds budget 0");
    auto after = (*r)->next();  // finished readers stay finished
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

// A row group whose predicates keep no row yields nothing, and its output
// columns' chunks are not even fetched; groups that keep rows read their
// chunks once each, predicate column first, and deliver exactly the kept
// rows, whether the predicate's column comes from the cache or is decoded
// again.
TEST(RowFilterTest, GroupsKeepingNothingFetchNoOutputChunks) {
  Table t = make_table(1200, 100);  // 12 row groups
  auto md = read_metadata(*std::make_shared<BufferSource>(arrow::Buffer::copy_of(t.bytes)), t.bytes.size());
  ASSERT_TRUE(md);
  auto chunk_start = [&](int g, int c) {
    return uint64_t((*md)->footer.row_groups[size_t(g)].columns[size_t(c)].meta_data->data_page_offset);
  };
  // Rows of groups 2, 3 and 7 only, every other one.
  auto kept = [](int64_t id) { return (id / 100 == 2 || id / 100 == 3 || id / 100 == 7) && id % 2 == 0; };
  RowFilter f;
  f.predicates.push_back({ProjectionMask::of_roots(3, {0}), [&](const arrow::RecordBatch& b) -> Result<ArrayRef> {
                            arrow::BooleanBuilder m;
                            for (int64_t i = 0; i < b.num_rows; ++i) m.append(kept(b.columns[0]->values<int64_t>()[i]));
                            return m.finish();
                          }});
  for (uint64_t cache : {uint64_t(0), uint64_t(1) << 30}) {
    SCOPED_TRACE(cache);
    ReaderOptions o;
    o.row_filter = f;
    o.batch_rows = 32;
    o.predicate_cache_bytes = cache;
    o.projection = ProjectionMask::of_roots(3, {0, 2});
    auto src = std::make_shared<RecordingSource>(t.bytes);
    auto reader = BatchReader::open(src, *md, o);
    ASSERT_TRUE(reader);
    std::vector<BatchRef> got;
    while (true) {
      auto b = (*reader)->next();
      ASSERT_TRUE(b) << b.error();
      if (!*b) break;
      got.push_back(**b);
    }
    std::vector<std::string> want_ids, want_s;
    for (int64_t i = 0; i < 1200; ++i)
      if (kept(i)) {
        want_ids.push_back(std::to_string(i));
        want_s.push_back("s" + std::to_string(i));
      }
    EXPECT_EQ(column_cells(got, 0), want_ids);
    EXPECT_EQ(column_cells(got, 1), want_s);
    // One range per chunk: id (read by the predicate, and for the output
    // from the cache or from the chunk already fetched) in every group, s
    // only in the groups that keep rows.
    std::vector<uint64_t> starts, want;
    for (auto [a, b] : src->ranges) starts.push_back(a);
    for (int g = 0; g < 12; ++g) {
      want.push_back(chunk_start(g, 0));
      if (g == 2 || g == 3 || g == 7) want.push_back(chunk_start(g, 2));
    }
    EXPECT_EQ(starts, want);
  }
}

// A table of `rows` rows: "id" (0, 1, 2, ...) and three columns of random
// writable types, each NULL-free or with 30% NULLs.
std::pair<arrow::SchemaRef, BatchRef> random_id_table(int64_t rows, std::mt19937_64& rng) {
  const auto types = writable_types();
  std::vector<arrow::FieldRef> fields = {arrow::field("id", arrow::int64(), false)};
  std::vector<ArrayRef> cols;
  arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
  for (int64_t i = 0; i < rows; ++i) id.append(i);
  cols.push_back(id.finish());
  for (int c = 0; c < 3; ++c) {
    fields.push_back(arrow::field("c" + std::to_string(c), types[rng() % types.size()], rng() % 2));
    cols.push_back(random_array(fields.back()->type, rows, fields.back()->nullable ? 0.3 : 0.0, rng));
  }
  auto schema = arrow::schema(fields);
  return {schema, arrow::RecordBatch::make_unchecked(schema, cols, rows)};
}

// Random tables and random keep patterns (runs of random lengths, so pages
// are entered and left mid-way): the filtered read equals the full read
// with the rows dropped afterwards, with and without the predicate cache.
TEST(RowFilterTest, RandomMasksMatchFilteringAfterwards) {
  std::mt19937_64 rng(555);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const auto [schema, whole] = random_id_table(int64_t(rng() % 4000), rng);
    const int64_t rows = whole->num_rows;
    const std::string bytes = write_file(schema, {whole}, 1 + int64_t(rng() % 1500));
    // keep[i]: runs of random length, alternately kept and dropped; or
    // (every third round) rows kept independently at a random rate, which
    // scatters short gaps everywhere.
    std::vector<uint8_t> keep(static_cast<size_t>(rows));
    bool on = rng() % 2;
    if (round % 3 == 0) {
      const double rate = std::array{0.01, 0.15, 0.5, 0.97}[rng() % 4];
      for (auto& k : keep) k = std::uniform_real_distribution<double>(0, 1)(rng) < rate;
    } else {
      for (int64_t i = 0; i < rows;) {
        const int64_t len = 1 + int64_t(rng() % (rng() % 2 ? 5 : 400));
        for (int64_t k = i; k < std::min(rows, i + len); ++k) keep[size_t(k)] = on;
        on = !on;
        i += len;
      }
    }
    // Some mask entries NULL (keep 2): those rows are dropped too.
    if (round % 2 == 1) {
      for (auto& k : keep)
        if (rng() % 10 == 0) k = 2;
    }
    RowFilter f;
    f.predicates.push_back({ProjectionMask::of_roots(4, {0}), [&](const arrow::RecordBatch& b) -> Result<ArrayRef> {
                              // NULL entries carry a true value bit: only
                              // the validity may drop them.
                              const size_t bytes = size_t(arrow::bytes_for_bits(b.num_rows));
                              auto values = arrow::Buffer::allocate(bytes);
                              auto valid = arrow::Buffer::allocate(bytes);
                              std::memset(values->mutable_data(), 0, bytes);
                              std::memset(valid->mutable_data(), 0, bytes);
                              for (int64_t i = 0; i < b.num_rows; ++i) {
                                const uint8_t k = keep[size_t(b.columns[0]->values<int64_t>()[i])];
                                if (k != 0) arrow::set_bit(values->mutable_data(), i);
                                if (k != 2) arrow::set_bit(valid->mutable_data(), i);
                              }
                              return arrow::make_array(arrow::boolean(), b.num_rows, {valid, values});
                            }});
    ReaderOptions o;
    o.batch_rows = 1 + int64_t(rng() % 1000);
    o.row_filter = f;
    o.predicate_cache_bytes = rng() % 2 ? uint64_t(1) << 30 : 0;
    std::vector<size_t> out = {0};
    for (size_t c = 1; c < 4; ++c)
      if (rng() % 3) out.push_back(c);
    o.projection = ProjectionMask::of_roots(4, out);
    auto got = read_bytes(bytes, o);
    ASSERT_TRUE(got) << got.error();
    for (size_t k = 0; k < out.size(); ++k) {
      auto all = column_cells({whole}, out[k]);
      std::vector<std::string> want;
      for (int64_t i = 0; i < rows; ++i)
        if (keep[size_t(i)] == 1) want.push_back(all[size_t(i)]);
      ASSERT_EQ(column_cells(*got, k), want) << "column " << out[k];
    }
    for (const auto& b : *got) {
      EXPECT_GT(b->num_rows, 0);
      EXPECT_LE(b->num_rows, o.batch_rows);
    }
  }
}

// Random verdicts for `count` predicates over `rows` rows (0 drop, 1 keep,
// 2 NULL, which drops too), each dense or sparse at one of `rates` or in
// runs of up to `longest_run` rows, a third of them with some NULLs.
std::vector<std::vector<uint8_t>> random_verdicts(std::mt19937_64& rng, size_t count, int64_t rows,
                                                  std::array<double, 5> rates, int longest_run) {
  std::vector<std::vector<uint8_t>> verdict(count, std::vector<uint8_t>(size_t(rows)));
  for (auto& v : verdict) {
    if (rng() % 2) {
      const double rate = rates[rng() % 5];
      for (auto& k : v) k = std::uniform_real_distribution<double>(0, 1)(rng) < rate;
    } else {
      bool on = rng() % 2;
      for (int64_t i = 0; i < rows;) {
        const int64_t len = 1 + int64_t(rng() % (rng() % 2 ? 9 : uint64_t(longest_run)));
        for (int64_t k = i; k < std::min(rows, i + len); ++k) v[size_t(k)] = on;
        on = !on;
        i += len;
      }
    }
    if (rng() % 3 == 0) {
      for (auto& k : v)
        if (rng() % 8 == 0) k = 2;
    }
  }
  return verdict;
}

// A predicate over the id column (the first of its batch) that answers each
// row's verdict, noting the ids it sees in `seen` when given.
std::function<Result<ArrayRef>(const arrow::RecordBatch&)> verdict_predicate(const std::vector<uint8_t>& verdict,
                                                                             std::vector<int64_t>* seen) {
  return [&verdict, seen](const arrow::RecordBatch& b) -> Result<ArrayRef> {
    const size_t n = size_t(arrow::bytes_for_bits(b.num_rows));
    auto values = arrow::Buffer::allocate(n);
    auto valid = arrow::Buffer::allocate(n);
    std::memset(values->mutable_data(), 0, n);
    std::memset(valid->mutable_data(), 0, n);
    for (int64_t i = 0; i < b.num_rows; ++i) {
      const int64_t row = b.columns[0]->values<int64_t>()[i];
      if (seen) seen->push_back(row);
      const uint8_t k = verdict[size_t(row)];
      // A NULL entry carries a true value bit: only its validity may drop it.
      if (k != 0) arrow::set_bit(values->mutable_data(), i);
      if (k != 2) arrow::set_bit(valid->mutable_data(), i);
    }
    return arrow::make_array(arrow::boolean(), b.num_rows, {valid, values});
  };
}

// Two or three predicates in a chain, each with its own random verdicts
// (dense, sparse, in runs, some NULL), over random tables: every predicate
// sees exactly the rows all earlier ones kept, in row order, and the output
// equals the rows every predicate kept, computed here; with and without
// the predicate cache, so output columns come both from the cache (picked
// by the rows the caching predicate saw) and from a second decode. Group
// and batch sizes that are and are not multiples of eight put the rows a
// predicate refines anywhere in a word.
TEST(RowFilterTest, ChainedRandomMasksMatchFilteringAfterwards) {
  std::mt19937_64 rng(8080);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const auto [schema, whole] = random_id_table(int64_t(rng() % 5000), rng);
    const int64_t rows = whole->num_rows;
    const int64_t group_rows = std::array<int64_t, 5>{8, 64, 1000, 1 + int64_t(rng() % 1500), 4096}[rng() % 5];
    const std::string bytes = write_file(schema, {whole}, group_rows);
    // verdict[p][i]: 0 drop, 1 keep, 2 NULL (drops too) for predicate p on
    // row i, whether or not the row reaches it.
    const size_t count = 2 + rng() % 2;
    const auto verdict = random_verdicts(rng, count, rows, {0.03, 0.2, 0.5, 0.9, 1.0}, 200);
    // Predicate p reads the id and one other column (so columns are read
    // by several predicates and cached from the last of them).
    std::vector<std::vector<int64_t>> seen(count);
    RowFilter f;
    for (size_t p = 0; p < count; ++p) {
      const size_t other = 1 + rng() % 3;
      f.predicates.push_back({ProjectionMask::of_roots(4, {0, other}), verdict_predicate(verdict[p], &seen[p])});
    }
    ReaderOptions o;
    o.batch_rows = std::array<int64_t, 4>{1, 7, 64, 1 + int64_t(rng() % 2000)}[rng() % 4];
    o.row_filter = f;
    o.predicate_cache_bytes = rng() % 2 ? uint64_t(1) << 30 : 0;
    std::vector<size_t> out;
    for (size_t c = 0; c < 4; ++c)
      if (rng() % 3) out.push_back(c);
    if (out.empty()) out.push_back(0);
    o.projection = ProjectionMask::of_roots(4, out);
    auto got = read_bytes(bytes, o);
    ASSERT_TRUE(got) << got.error();
    std::vector<uint8_t> alive(size_t(rows), 1);
    for (size_t p = 0; p < count; ++p) {
      std::vector<int64_t> want_seen;
      for (int64_t i = 0; i < rows; ++i)
        if (alive[size_t(i)]) want_seen.push_back(i);
      ASSERT_EQ(seen[p], want_seen) << "predicate " << p;
      for (int64_t i = 0; i < rows; ++i) alive[size_t(i)] &= verdict[p][size_t(i)] == 1;
    }
    for (size_t k = 0; k < out.size(); ++k) {
      auto all = column_cells({whole}, out[k]);
      std::vector<std::string> want;
      for (int64_t i = 0; i < rows; ++i)
        if (alive[size_t(i)]) want.push_back(all[size_t(i)]);
      ASSERT_EQ(column_cells(*got, k), want) << "column " << out[k];
    }
    for (const auto& b : *got) {
      EXPECT_GT(b->num_rows, 0);
      EXPECT_LE(b->num_rows, o.batch_rows);
      for (const auto& a : b->columns) {
        auto v = arrow::validate(*a);
        EXPECT_TRUE(v) << v.error();
      }
    }
  }
}

// A filtered read of `bytes` with its batches and the reader's metrics.
struct MeteredRead {
  std::vector<BatchRef> batches;
  ReaderMetrics metrics;
};
Result<MeteredRead> metered_read(const std::string& bytes, ReaderOptions options) {
  auto source = std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes));
  QX_ASSIGN_OR_RETURN(auto md, read_metadata(*source, bytes.size()));
  QX_ASSIGN_OR_RETURN(auto reader, BatchReader::open(source, md, std::move(options)));
  MeteredRead out;
  while (true) {
    QX_ASSIGN_OR_RETURN(auto b, reader->next());
    if (!b) break;
    out.batches.push_back(*b);
  }
  out.metrics = reader->metrics();
  return out;
}

// Filtered reads take the kept rows of PLAIN fixed-width pages without
// NULLs straight from the page, or (gather_from_pages off) decode every row
// of the span and filter afterwards. Over random tables (every written
// type, columns with and without NULLs, INT64 and INT32 decimals), one to
// three chained predicates with random verdicts (dense, sparse, in runs,
// some NULL), batch sizes on and off word boundaries, predicate cache on
// and off: both reads give identical arrays, byte for byte and capacity
// for capacity, and the same row counts; and the rows of a read agree with
// the whole read filtered here.
TEST(RowFilterTest, KeptRowsFromPagesEqualDecodingThenFiltering) {
  std::mt19937_64 rng(4242);
  uint64_t from_pages = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int64_t rows = int64_t(rng() % 5000);
    arrow::SchemaRef schema;
    BatchRef whole;
    std::string bytes;
    const int64_t group_rows = std::array<int64_t, 4>{64, 1000, 1 + int64_t(rng() % 3000), 8192}[rng() % 4];
    if (round % 3 == 0) {
      // Integer decimals: INT64 and INT32 columns marked as decimals.
      schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("a", arrow::int64(), rng() % 2),
                              arrow::field("b", arrow::int32(), rng() % 2), arrow::field("c", arrow::float64())});
      std::vector<ArrayRef> cols;
      arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
      for (int64_t i = 0; i < rows; ++i) id.append(i);
      cols.push_back(id.finish());
      for (int c = 1; c < 4; ++c)
        cols.push_back(random_array(schema->field(c)->type, rows, schema->field(c)->nullable ? 0.2 : 0.0, rng));
      whole = arrow::RecordBatch::make_unchecked(schema, cols, rows);
      bytes = rewrite_footer(write_file(schema, {whole}, group_rows), [](FileMetaData& m) {
        for (int i : {2, 3}) {
          m.schema[size_t(i)].converted_type = int32_t(ConvertedType::Decimal);
          m.schema[size_t(i)].precision = i == 2 ? 18 : 9;
          m.schema[size_t(i)].scale = 2;
        }
      });
    } else {
      std::tie(schema, whole) = random_id_table(rows, rng);
      bytes = write_file(schema, {whole}, group_rows);
    }
    auto all = read_bytes(bytes);
    ASSERT_TRUE(all) << all.error();
    const size_t count = 1 + rng() % 3;
    const auto verdict = random_verdicts(rng, count, rows, {0.01, 0.03, 0.2, 0.5, 0.9}, 300);
    RowFilter f;
    for (size_t p = 0; p < count; ++p) {
      const size_t other = 1 + rng() % 3;
      f.predicates.push_back({ProjectionMask::of_roots(4, {0, other}), verdict_predicate(verdict[p], nullptr)});
    }
    ReaderOptions o;
    o.batch_rows = std::array<int64_t, 4>{7, 64, 1000, 1 + int64_t(rng() % 3000)}[rng() % 4];
    o.row_filter = f;
    o.predicate_cache_bytes = rng() % 2 ? uint64_t(1) << 30 : 0;
    std::vector<size_t> out;
    for (size_t c = 0; c < 4; ++c)
      if (rng() % 4) out.push_back(c);
    if (out.empty()) out.push_back(1);
    o.projection = ProjectionMask::of_roots(4, out);
    ReaderOptions off = o;
    off.gather_from_pages = false;
    auto fast = metered_read(bytes, o);
    ASSERT_TRUE(fast) << fast.error();
    auto slow = metered_read(bytes, off);
    ASSERT_TRUE(slow) << slow.error();
    expect_identical(fast->batches, slow->batches);
    EXPECT_EQ(fast->metrics.rows_decoded, slow->metrics.rows_decoded);
    EXPECT_EQ(fast->metrics.rows_from_cache, slow->metrics.rows_from_cache);
    EXPECT_EQ(slow->metrics.rows_from_pages, 0u);
    from_pages += fast->metrics.rows_from_pages;
    for (size_t k = 0; k < out.size(); ++k) {
      const auto full = column_cells(*all, out[k]);
      std::vector<std::string> want;
      for (int64_t i = 0; i < rows; ++i) {
        bool kept = true;
        for (const auto& v : verdict) kept &= v[size_t(i)] == 1;
        if (kept) want.push_back(full[size_t(i)]);
      }
      ASSERT_EQ(column_cells(fast->batches, k), want) << "column " << out[k];
    }
  }
  // The rounds reach the road from pages, not only the one around it.
  EXPECT_GT(from_pages, 0u);
}

// Output columns served from the predicate cache: where the cached arrays
// are of one fixed width without NULLs (ids, dates, integers, decimals) the
// kept values are copied one by one, otherwise (NULLs, booleans, texts)
// appended as ranges by the general interleave. Over random tables, chained
// predicates with random verdicts (sparse to dense, in runs, some NULL),
// group and batch sizes that split the cache into several arrays: both
// roads give identical arrays, byte for byte and capacity for capacity, and
// the rows every predicate kept, computed here.
TEST(RowFilterTest, CachedPicksCopiedDirectlyEqualInterleave) {
  std::mt19937_64 rng(6161);
  uint64_t from_cache = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const auto [schema, whole] = random_id_table(int64_t(rng() % 5000), rng);
    const int64_t rows = whole->num_rows;
    const std::string bytes = write_file(schema, {whole}, std::array<int64_t, 3>{64, 1000, 4096}[rng() % 3]);
    const size_t count = 1 + rng() % 3;
    const auto verdict = random_verdicts(rng, count, rows, {0.01, 0.05, 0.3, 0.8, 1.0}, 300);
    // Every predicate reads the id and every other column, so that each
    // output column is cached by the last predicate.
    RowFilter f;
    for (size_t p = 0; p < count; ++p)
      f.predicates.push_back({ProjectionMask::of_roots(4, {0, 1, 2, 3}), verdict_predicate(verdict[p], nullptr)});
    ReaderOptions o;
    o.batch_rows = std::array<int64_t, 4>{7, 64, 1000, 1 + int64_t(rng() % 3000)}[rng() % 4];
    o.row_filter = f;
    o.predicate_cache_bytes = uint64_t(1) << 30;
    o.projection = ProjectionMask::of_roots(4, {0, 1, 2, 3});
    const auto read_on = [&](bool direct) {
      set_pick_cache_directly(direct);
      auto r = metered_read(bytes, o);
      set_pick_cache_directly(true);
      return r;
    };
    auto direct = read_on(true);
    ASSERT_TRUE(direct) << direct.error();
    auto ranges = read_on(false);
    ASSERT_TRUE(ranges) << ranges.error();
    expect_identical(direct->batches, ranges->batches);
    EXPECT_EQ(direct->metrics.rows_from_cache, ranges->metrics.rows_from_cache);
    from_cache += direct->metrics.rows_from_cache;
    for (size_t c = 0; c < 4; ++c) {
      const auto all = column_cells({whole}, c);
      std::vector<std::string> want;
      for (int64_t i = 0; i < rows; ++i) {
        bool kept = true;
        for (const auto& v : verdict) kept &= v[size_t(i)] == 1;
        if (kept) want.push_back(all[size_t(i)]);
      }
      ASSERT_EQ(column_cells(direct->batches, c), want) << "column " << c;
    }
  }
  // The id column (INT64, never NULL) comes from the cache in these rounds,
  // on the direct road.
  EXPECT_GT(from_cache, 0u);
}

TEST(RowFilterTest, PredicateErrorsEndTheRead) {
  Table t = make_table(100, 30);
  ReaderOptions o;
  RowFilter f;
  f.predicates.push_back({ProjectionMask::of_roots(3, {1}),
                          [](const arrow::RecordBatch&) -> Result<ArrayRef> { return Err("semantic: boom"); }});
  o.row_filter = f;
  auto got = read_bytes(t.bytes, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "semantic: boom");

  f.predicates[0].evaluate = [](const arrow::RecordBatch& b) -> Result<ArrayRef> {
    arrow::BooleanBuilder m;
    m.append(true);  // one value for many rows
    return m.finish();
  };
  o.row_filter = f;
  got = read_bytes(t.bytes, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Parquet error: ", 0), 0u) << got.error();
}

}  // namespace
}  // namespace quorlix::parquet
