// Low-level pieces: the Thrift compact codec, footer round trips with
// unknown fields, the RLE/bit-packed hybrid and DELTA_BINARY_PACKED
// decoders, and codecs refusing lying sizes.
#include <gtest/gtest.h>

#include <random>

#include "parquet/codec.h"
#include "parquet/encoding.h"
#include "parquet/metadata.h"
#include "parquet/thrift.h"

namespace quorlix::parquet {
namespace {

using thrift::CompactReader;
using thrift::CompactWriter;
using thrift::CType;

// The pointer is borrowed from the string, so `s` must stay alive and unmodified for as long as a
// decoder built on it is in use.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

FileMetaData sample_metadata() {
  FileMetaData m;
  m.version = 2;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 2;
  SchemaElement a;
  a.name = "a";
  a.type = int32_t(PhysicalType::FixedLenByteArray);
  a.type_length = 16;
  a.repetition = int32_t(Repetition::Optional);
  a.converted_type = int32_t(ConvertedType::Decimal);
  a.precision = 38;
  a.scale = 4;
  a.logical.kind = LogicalType::Kind::Decimal;
  a.logical.precision = 38;
  a.logical.scale = 4;
  SchemaElement b;
  b.name = "b";
  b.type = int32_t(PhysicalType::Int32);
  b.repetition = int32_t(Repetition::Required);
  b.logical.kind = LogicalType::Kind::Integer;
  b.logical.bit_width = 16;
  b.logical.is_signed = false;
  m.schema = {root, a, b};
  m.num_rows = -5;  // raw counts are kept, even nonsense
  RowGroup g;
  // Needs more than 32 bits, so a count narrowed to int32 anywhere in the round trip would show
  // up.
  g.num_rows = 1LL << 40;
  ColumnChunk c;
  c.file_offset = 4;
  ColumnMetaData cm;
  cm.type = int32_t(PhysicalType::Int32);
  cm.encodings = {0, 3};
  cm.path_in_schema = {"b"};
  cm.codec = 1;
  cm.num_values = 3;
  cm.total_compressed_size = -1;
  cm.data_page_offset = 4;
  // Zero is set on purpose: a present zero must come back as zero and not be confused with an
  // absent field.
  cm.dictionary_page_offset = 0;
  Statistics st;
  st.null_count = 2;
  // The explicit length keeps the three NUL bytes; built from the literal alone, the string would
  // stop after `\x01`.
  st.min_value = std::string("\x01\x00\x00\x00", 4);
  cm.statistics = st;
  c.meta_data = cm;
  // The same chunk appears twice so that a reader has to finish the first element exactly before
  // the second, which the round trip test inspects, can decode properly.
  g.columns = {c, c};
  m.row_groups = {g};
  // The second entry has a key but no value, which has to survive as absent rather than as an
  // empty string.
  m.key_value_metadata = {{"k", std::string("v")}, {"novalue", std::nullopt}};
  m.created_by = "test";
  return m;
}

TEST(ThriftTest, FileMetadataRoundTrip) {
  FileMetaData m = sample_metadata();
  std::string bytes = encode_file_metadata(m);
  auto d = decode_file_metadata(u8(bytes), bytes.size());
  // Must be an ASSERT, because the lines after it dereference `d`.
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->version, 2);
  EXPECT_EQ(d->num_rows, -5);
  ASSERT_EQ(d->schema.size(), 3u);
  EXPECT_EQ(d->schema[1].name, "a");
  EXPECT_EQ(d->schema[1].type_length, 16);
  EXPECT_EQ(d->schema[1].logical.kind, LogicalType::Kind::Decimal);
  EXPECT_EQ(d->schema[1].logical.precision, 38);
  EXPECT_EQ(d->schema[1].logical.scale, 4);
  EXPECT_EQ(d->schema[2].logical.kind, LogicalType::Kind::Integer);
  EXPECT_EQ(d->schema[2].logical.bit_width, 16);
  EXPECT_FALSE(d->schema[2].logical.is_signed);
  ASSERT_EQ(d->row_groups.size(), 1u);
  EXPECT_EQ(d->row_groups[0].num_rows, 1LL << 40);
  const auto& cm = *d->row_groups[0].columns[1].meta_data;
  EXPECT_EQ(cm.total_compressed_size, -1);
  EXPECT_EQ(cm.dictionary_page_offset, 0);
  EXPECT_EQ(cm.statistics->null_count, 2);
  EXPECT_EQ(cm.statistics->min_value->size(), 4u);
  // `max_value` was never set in the sample, so it has to come back empty even though its
  // neighbour `min_value` is present.
  EXPECT_FALSE(cm.statistics->max_value);
  ASSERT_EQ(d->key_value_metadata.size(), 2u);
  EXPECT_FALSE(d->key_value_metadata[1].value);
  EXPECT_EQ(d->created_by, "test");
}

TEST(ThriftTest, UnknownFieldsAreSkipped) {
  // A struct with unknown fields of every wire type around a known one,
  // including a field id that needs the long form.
  CompactWriter w;
  w.begin_struct();
  w.field_i32(1, 1);
  // A short field header holds an id delta of 1 to 15, so going from 1 to 100 needs the long form.
  // Ids inside the nested struct start again at 1, and the outer struct carries on from 100 once
  // it ends, so 101 is a delta of 1.
  w.field_struct(100);  // unknown nested struct with a list and a map-free body
  w.field_list(1, CType::Binary, 2);
  w.binary("x");
  w.binary("y");
  w.field_bool(2, true);
  w.end_struct();
  w.field_list(101, CType::Struct, 0);
  // This call supplies only the field header; the eight zero bytes pushed next are the fixed-width
  // payload of the double.
  w.field(102, CType::Double);
  w.raw_byte(0);
  for (int i = 0; i < 7; ++i) w.raw_byte(0);
  w.field_i64(103, -99);
  w.end_struct();
  // Splice: FileMetaData(version=1, <unknowns>) then num_rows=7 (field 3).
  std::string bytes = w.bytes();
  // Without its STOP byte the struct is still open and can take one more field. Going from id 103
  // back to 3 is a negative delta, which the short form cannot express, so the header has a zero
  // high nibble and the id follows as its own varint.
  bytes.pop_back();  // drop STOP
  bytes += char(0x06);  // long-form header: type I64, id follows
  bytes += char(6);     // zigzag(3)
  bytes += char(14);    // zigzag(7)
  // The new STOP byte that closes the outer struct.
  bytes += char(0);
  auto d = decode_file_metadata(u8(bytes), bytes.size());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->version, 1);
  EXPECT_EQ(d->num_rows, 7);
}

TEST(ThriftTest, MalformedInputFailsCleanly) {
  std::string good = encode_file_metadata(sample_metadata());
  // Every truncation fails without reading past the end.
  for (size_t n = 0; n < good.size(); ++n) {
    std::string cut = good.substr(0, n);
    EXPECT_FALSE(decode_file_metadata(u8(cut), cut.size())) << n;
  }
  // Deep nesting is refused, not recursed into.
  std::string deep = "\x1c";  // field 1, struct
  // Each 0x1c is a delta of 1 with type 12 (struct), so every byte opens another struct inside the
  // previous one, 201 levels in all.
  for (int i = 0; i < 200; ++i) deep += "\x1c";
  auto r = decode_file_metadata(u8(deep), deep.size());
  ASSERT_FALSE(r);
  // `rfind` with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.error().rfind("Parquet error: ", 0), 0u);
  // A list claiming more elements than bytes remain.
  std::string huge = "\x29\xf8\xff\xff\xff\x0f";
  // 0x29 is field 2 as a list, 0xf8 means binary elements with the size in a following varint, and
  // that varint is 33,554,431 with no bytes left after it.
  EXPECT_FALSE(decode_file_metadata(u8(huge), huge.size()));
  // Random bytes never crash.
  std::mt19937_64 rng(11);
  // The fixed seed makes a failure repeatable. Results are ignored because a random buffer of 0 to
  // 63 bytes may happen to decode.
  for (int i = 0; i < 2000; ++i) {
    std::string junk(rng() % 64, '\0');
    for (auto& ch : junk) ch = char(rng());
    (void)decode_file_metadata(u8(junk), junk.size());
    size_t used;
    (void)decode_page_header(u8(junk), junk.size(), used);
  }
}

TEST(ThriftTest, PageHeaderRoundTrip) {
  PageHeader h;
  h.type = int32_t(PageType::DataPageV2);
  h.uncompressed_page_size = 100;
  h.compressed_page_size = 60;
  h.data_page_v2.emplace();
  h.data_page_v2->num_values = 10;
  h.data_page_v2->num_nulls = 2;
  h.data_page_v2->num_rows = 10;
  h.data_page_v2->encoding = int32_t(Encoding::RleDictionary);
  h.data_page_v2->definition_levels_byte_length = 4;
  h.data_page_v2->is_compressed = false;
  std::string bytes = encode_page_header(h) + "trailing";
  size_t used = 0;
  auto d = decode_page_header(u8(bytes), bytes.size(), used);
  ASSERT_TRUE(d);
  // The header is followed by the 8 bytes of "trailing", so `used` must stop at the header's own
  // end; page data starts there in a real file.
  EXPECT_EQ(used, bytes.size() - 8);
  EXPECT_EQ(d->data_page_v2->num_nulls, 2);
  EXPECT_EQ(d->data_page_v2->definition_levels_byte_length, 4);
  EXPECT_FALSE(d->data_page_v2->is_compressed);
}

// ---- Hybrid RLE ------------------------------------------------------------------

void put_uleb(std::string& out, uint64_t v) {
  // Emits seven bits at a time, lowest first, with the high bit meaning that more follow: 300
  // becomes 0xAC 0x02. Zero skips the loop and still yields one byte.
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// Reference encoder: alternates RLE and bit-packed runs as chosen by `rng`.
std::string encode_hybrid(const std::vector<uint32_t>& values, int bw, std::mt19937_64& rng) {
  std::string out;
  size_t i = 0;
  while (i < values.size()) {
    size_t r = i;
    while (r < values.size() && values[r] == values[i]) ++r;
    // A single value always goes to the bit-packed branch; longer runs are RLE about half the
    // time, so equal values reach the decoder in both forms.
    if (r - i >= 2 && rng() % 2) {
      put_uleb(out, uint64_t(r - i) << 1);
      // The repeated value takes whole bytes, little endian: 12 bits use two bytes, and width 0
      // uses none.
      for (int b = 0; b < (bw + 7) / 8; ++b) out.push_back(char(values[i] >> (8 * b)));
      i = r;
      continue;
    }
    const size_t groups = 1 + rng() % 3;
    put_uleb(out, (groups << 1) | 1);
    // Eight values of `bw` bits fill exactly `bw` bytes, so a group never ends inside a byte.
    std::string bits(groups * size_t(bw), '\0');
    for (size_t k = 0; k < groups * 8; ++k) {
      // Packed runs hold multiples of eight values, so the last one is padded with zeros. The
      // stream can therefore contain more values than were passed in, and the reader has to know
      // the real count.
      const uint64_t v = i + k < values.size() ? values[i + k] : 0;
      // Bits are laid down lowest first: with `bw` 3, bit 0 of value 3 is stream bit 9, which is
      // bit 1 of byte 1.
      for (int b = 0; b < bw; ++b)
        if ((v >> b) & 1) bits[(k * bw + b) / 8] |= char(1 << ((k * bw + b) % 8));
    }
    out += bits;
    i += groups * 8;
  }
  return out;
}

TEST(EncodingTest, HybridDecodesWhatWasEncoded) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    const int bw = int(rng() % 33);
    const size_t n = rng() % 500;
    std::vector<uint32_t> values(n);
    for (auto& v : values) {
      // Mostly values 0 to 2, to create repeats, with about one in four drawn from the full width.
      // The mask is computed in 64 bits because shifting a 32-bit 1 by 32 is undefined.
      v = bw == 0 ? 0 : uint32_t(rng() % 4 == 0 ? rng() : rng() % 3) & uint32_t((uint64_t(1) << bw) - 1);
    }
    std::string enc = encode_hybrid(values, bw, rng);
    RleDecoder d(u8(enc), enc.size(), bw);
    std::vector<uint32_t> got(n);
    // Mix skips and reads of random sizes.
    size_t at = 0;
    while (at < n) {
      size_t k = std::min(n - at, size_t(1 + rng() % 40));
      if (rng() % 4 == 0) {
        ASSERT_TRUE(d.skip(int64_t(k)));
        // Skipped slots are filled from the expected values, so the final comparison really tests
        // the reads; a skip of the wrong length shows up as shifted values in a later read.
        std::copy(values.begin() + at, values.begin() + at + k, got.begin() + at);
      } else {
        ASSERT_TRUE(d.get(got.data() + at, int64_t(k))) << round;
      }
      at += k;
    }
    EXPECT_EQ(got, values) << "bw " << bw;
  }
}

TEST(EncodingTest, HybridRefusesRunningOffTheEnd) {
  std::string enc;
  put_uleb(enc, 10 << 1);  // RLE run of 10 with a one-byte value
  enc.push_back(1);
  RleDecoder d(u8(enc), enc.size(), 1);
  uint32_t out[11];
  EXPECT_FALSE(d.get(out, 11));
  // The header 20 fits in one byte, so index 1 is the run's value. A new decoder is built because
  // the first has already consumed input.
  enc[1] = 2;  // value 2 does not fit one bit
  RleDecoder bad(u8(enc), enc.size(), 1);
  EXPECT_FALSE(bad.get(out, 1));
}

// DELTA_BINARY_PACKED example from the format description: 1..5 is
// block 128, 4 miniblocks, 5 values, first 1, min delta 1, widths 0.
TEST(EncodingTest, DeltaBinaryPackedKnownStream) {
  std::string enc;
  put_uleb(enc, 128);
  put_uleb(enc, 4);
  put_uleb(enc, 5);
  put_uleb(enc, 2);  // zigzag(1)
  put_uleb(enc, 2);  // min delta zigzag(1)
  // One width byte per miniblock. Width 0 means no packed bits follow and each delta equals the
  // minimum, so 1 grows by 1 four times.
  enc += std::string(4, '\0');
  DeltaBinaryPackedDecoder d;
  ASSERT_TRUE(d.init(u8(enc), enc.size()));
  int64_t out[5];
  ASSERT_TRUE(d.get(out, 5));
  EXPECT_EQ(std::vector<int64_t>(out, out + 5), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(d.get(out, 1));  // no sixth value
  // A fresh decoder, since `d` is used up; the end must be found without the values having been
  // read first.
  DeltaBinaryPackedDecoder e;
  ASSERT_TRUE(e.init(u8(enc), enc.size()));
  auto end = e.end_of_data();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, u8(enc) + enc.size());
}

TEST(EncodingTest, DeltaBinaryPackedRefusesBadHeaders) {
  // The block size must be a positive multiple of 128 and split into miniblocks of a multiple of
  // 32 values: 128/3 is not whole, and 128/8 gives only 16.
  for (auto [block, mini] : std::vector<std::pair<int, int>>{{0, 1}, {100, 1}, {128, 0}, {128, 3}, {128, 8}}) {
    std::string enc;
    put_uleb(enc, uint64_t(block));
    put_uleb(enc, uint64_t(mini));
    put_uleb(enc, 3);
    put_uleb(enc, 0);
    DeltaBinaryPackedDecoder d;
    EXPECT_FALSE(d.init(u8(enc), enc.size())) << block << "/" << mini;
  }
}

TEST(CodecTest, SizesMustMatch) {
  std::string raw = "hello hello hello hello";
  // Five spare bytes keep the larger claimed size within the buffer, so the refusal concerns the
  // mismatch between 23 input bytes and 28 claimed ones.
  std::vector<uint8_t> out(raw.size() + 5);
  EXPECT_TRUE(decompress(0, u8(raw), raw.size(), out.data(), raw.size()));
  EXPECT_FALSE(decompress(0, u8(raw), raw.size(), out.data(), raw.size() + 5));
  for (int codec : {1, 2, 4, 5, 6, 7}) {
    auto st = decompress(codec, u8(raw), raw.size(), out.data(), raw.size());
    ASSERT_FALSE(st) << codec;  // not a valid stream in any of them
    EXPECT_EQ(st.error().rfind("Parquet error: ", 0), 0u);
  }
  // Codec 3 is kept out of the loop because its error must also name LZO.
  auto lzo = decompress(3, u8(raw), raw.size(), out.data(), raw.size());
  ASSERT_FALSE(lzo);
  EXPECT_NE(lzo.error().find("LZO"), std::string::npos);
}

}  // namespace
}  // namespace quorlix::parquet
