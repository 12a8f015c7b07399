// Page-level decoding over hand-built column chunks: the page and level
// forms writers use that our own writer does not (legacy BIT_PACKED levels,
// v2 pages with uncompressed values, dictionary pages followed by plain
// pages, RLE booleans, index pages and empty pages), read whole and with
// skips.
#include <gtest/gtest.h>

#include "parquet/column_reader.h"
#include "parquet/metadata.h"
#include "test_util.h"

namespace quorlix::parquet {
namespace {

using namespace testing;

ColumnDescriptor column(PhysicalType t, arrow::TypeRef type, Conversion c, bool optional) {
  ColumnDescriptor d;
  d.path = {"x"};
  d.physical = t;
  d.max_def_level = optional ? 1 : 0;
  d.arrow_type = std::move(type);
  d.conversion = c;
  return d;
}

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string i32s(std::initializer_list<int32_t> vs) {
  std::string out;
  for (int32_t v : vs) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

std::string v1_page(int32_t num_values, Encoding values, Encoding def, const std::string& body) {
  PageHeader h;
  h.type = int32_t(PageType::DataPage);
  h.uncompressed_page_size = h.compressed_page_size = int32_t(body.size());
  h.data_page.emplace();
  h.data_page->num_values = num_values;
  h.data_page->encoding = int32_t(values);
  h.data_page->definition_level_encoding = int32_t(def);
  h.data_page->repetition_level_encoding = int32_t(Encoding::Rle);
  return encode_page_header(h) + body;
}

std::string dict_page(int32_t count, const std::string& body) {
  PageHeader h;
  h.type = int32_t(PageType::DictionaryPage);
  h.uncompressed_page_size = h.compressed_page_size = int32_t(body.size());
  h.dictionary_page.emplace();
  h.dictionary_page->num_values = count;
  h.dictionary_page->encoding = int32_t(Encoding::Plain);
  return encode_page_header(h) + body;
}

std::string other_page(PageType type, const std::string& body) {
  PageHeader h;
  h.type = int32_t(type);
  h.uncompressed_page_size = h.compressed_page_size = int32_t(body.size());
  return encode_page_header(h) + body;
}

// Reads `rows` rows in steps: positive = read, negative = skip.
std::vector<std::string> read_steps(const ColumnDescriptor& d, const std::string& chunk, int64_t rows,
                                    const std::vector<int64_t>& steps, std::string* error = nullptr) {
  ColumnChunkReader r(d, 0, arrow::Buffer::copy_of(chunk), rows);
  ColumnBuilder b(d, d.arrow_type);
  for (int64_t s : steps) {
    auto st = s > 0 ? r.read(s, b) : r.skip(-s);
    if (!st) {
      if (error) *error = st.error();
      return {};
    }
  }
  auto a = b.finish();
  EXPECT_TRUE(a) << a.error();
  EXPECT_TRUE(arrow::validate(**a));
  std::vector<std::string> out;
  for (int64_t i = 0; i < (*a)->length; ++i) out.push_back(cell(**a, i));
  return out;
}

using Cells = std::vector<std::string>;

TEST(PageTest, LegacyBitPackedLevels) {
  // Levels 1,0,1,1,0 MSB first: 1011 0000.
  auto d = column(PhysicalType::Int32, arrow::int32(), Conversion::Int32, true);
  std::string chunk = v1_page(5, Encoding::Plain, Encoding::BitPacked, std::string("\xb0", 1) + i32s({7, 8, 9}));
  EXPECT_EQ(read_steps(d, chunk, 5, {5}), (Cells{"7", "null", "8", "9", "null"}));
  EXPECT_EQ(read_steps(d, chunk, 5, {-2, 3}), (Cells{"8", "9", "null"}));
}

TEST(PageTest, DictionaryThenPlainPagesAndSkippedPages) {
  auto d = column(PhysicalType::Int32, arrow::int32(), Conversion::Int32, false);
  // Dictionary {10, 20, 30}; a dictionary page of indices 2,0,1,1 (bit
  // width 2, one bit-packed group); an index page to skip; a plain page.
  std::string indices = std::string("\x02", 1) + "\x03" + std::string("\x52\x00", 2);  // 2,0,1,1 then padding
  std::string chunk = dict_page(3, i32s({10, 20, 30})) + v1_page(4, Encoding::RleDictionary, Encoding::Rle, indices) +
                      other_page(PageType::IndexPage, "junk") + v1_page(0, Encoding::Plain, Encoding::Rle, "") +
                      v1_page(2, Encoding::Plain, Encoding::Rle, i32s({-1, -2}));
  EXPECT_EQ(read_steps(d, chunk, 6, {6}), (Cells{"30", "10", "20", "20", "-1", "-2"}));
  EXPECT_EQ(read_steps(d, chunk, 6, {1, -4, 1}), (Cells{"30", "-2"}));
  EXPECT_EQ(read_steps(d, chunk, 6, {-5, 1}), (Cells{"-2"}));
  std::string error;
  EXPECT_TRUE(read_steps(d, chunk, 7, {7}, &error).empty());
  EXPECT_NE(error.find("ends before"), std::string::npos) << error;
  // An index past the dictionary.
  std::string bad = dict_page(2, i32s({10, 20})) + v1_page(4, Encoding::RleDictionary, Encoding::Rle, indices);
  EXPECT_TRUE(read_steps(d, bad, 4, {4}, &error).empty());
  EXPECT_NE(error.find("dictionary index"), std::string::npos) << error;
}

TEST(PageTest, V2PageWithUncompressedValuesAndRleBooleans) {
  auto d = column(PhysicalType::Boolean, arrow::boolean(), Conversion::Boolean, true);
  // Levels 1,1,0,1 as one bit-packed group; values (3 of them) as RLE with
  // a length prefix: one RLE run of 3 trues.
  std::string levels = std::string("\x03\x0b", 2);
  std::string values = u32(2) + std::string("\x06\x01", 2);
  PageHeader h;
  h.type = int32_t(PageType::DataPageV2);
  h.uncompressed_page_size = h.compressed_page_size = int32_t(levels.size() + values.size());
  h.data_page_v2.emplace();
  h.data_page_v2->num_values = 4;
  h.data_page_v2->num_nulls = 1;
  h.data_page_v2->num_rows = 4;
  h.data_page_v2->encoding = int32_t(Encoding::Rle);
  h.data_page_v2->definition_levels_byte_length = int32_t(levels.size());
  h.data_page_v2->is_compressed = false;
  std::string chunk = encode_page_header(h) + levels + values;
  // The snappy codec is declared but the values are stored plain.
  ColumnChunkReader r(d, int32_t(Codec::Snappy), arrow::Buffer::copy_of(chunk), 4);
  ColumnBuilder b(d, d.arrow_type);
  ASSERT_TRUE(r.read(4, b));
  auto a = b.finish();
  ASSERT_TRUE(a);
  EXPECT_EQ(arrow::array_to_string(**a), "[true, true, null, true]");
}

TEST(PageTest, LyingPageSizesAreRefused) {
  auto d = column(PhysicalType::Int32, arrow::int32(), Conversion::Int32, false);
  std::string error;
  // Fewer value bytes than values.
  EXPECT_TRUE(read_steps(d, v1_page(3, Encoding::Plain, Encoding::Rle, i32s({1, 2})), 3, {3}, &error).empty());
  EXPECT_NE(error.find("ends early"), std::string::npos) << error;
  // A page claiming more bytes than the chunk holds.
  std::string page = v1_page(1, Encoding::Plain, Encoding::Rle, i32s({1}));
  EXPECT_TRUE(read_steps(d, page.substr(0, page.size() - 1), 1, {1}, &error).empty());
  EXPECT_NE(error.find("runs past"), std::string::npos) << error;
  // An encoding that does not fit the type.
  EXPECT_TRUE(read_steps(d, v1_page(1, Encoding::DeltaLengthByteArray, Encoding::Rle, i32s({1})), 1, {1}, &error)
                  .empty());
  EXPECT_EQ(error.rfind("Parquet error: ", 0), 0u) << error;
}

}  // namespace
}  // namespace quorlix::parquet
