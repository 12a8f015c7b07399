// Dictionary-encoded column chunks against a reference model: random
// dictionaries (integers up to the 64-bit limits, short and long strings),
// indices written as long bit-packed runs and RLE runs at every bit width
// a writer may choose, optional columns with NULLs, several pages (some
// falling back to PLAIN), read back in random read/skip steps that cross
// batch and page boundaries. Also the hybrid decoder's bulk unpacking at
// every bit width 0..32, and damaged indices.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "parquet/column_reader.h"
#include "parquet/metadata.h"
#include "test_util.h"

namespace quorlix::parquet {
namespace {

using namespace testing;

void put_uleb(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(char(v));
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// RLE / bit-packed hybrid with long runs of both kinds: repeats of at least
// `min_repeat` become RLE runs (when the coin says so), everything else goes
// into bit-packed runs of up to 63 groups.
std::string encode_hybrid(const std::vector<uint32_t>& values, int bw, std::mt19937_64& rng) {
  std::string out;
  size_t i = 0;
  const size_t min_repeat = 1 + rng() % 16;
  while (i < values.size()) {
    size_t r = i;
    while (r < values.size() && values[r] == values[i]) ++r;
    if (r - i >= min_repeat && rng() % 4 != 0) {
      put_uleb(out, uint64_t(r - i) << 1);
      for (int b = 0; b < (bw + 7) / 8; ++b) out.push_back(char(values[i] >> (8 * b)));
      i = r;
      continue;
    }
    const size_t groups = std::min<size_t>(1 + rng() % 63, (values.size() - i + 7) / 8);
    put_uleb(out, (groups << 1) | 1);
    std::string bits(groups * size_t(bw), '\0');
    for (size_t k = 0; k < groups * 8; ++k) {
      const uint64_t v = i + k < values.size() ? values[i + k] : 0;
      for (int b = 0; b < bw; ++b)
        if ((v >> b) & 1) bits[(k * bw + b) / 8] |= char(1 << ((k * bw + b) % 8));
    }
    out += bits;
    i += groups * 8;
  }
  return out;
}

int bits_for(uint64_t count) {
  int bw = 0;
  while (count > 1 && (uint64_t(1) << bw) < count) ++bw;
  return bw;
}

std::string page(PageType type, int32_t num_values, Encoding enc, const std::string& body) {
  PageHeader h;
  h.type = int32_t(type);
  h.uncompressed_page_size = h.compressed_page_size = int32_t(body.size());
  if (type == PageType::DictionaryPage) {
    h.dictionary_page.emplace();
    h.dictionary_page->num_values = num_values;
    h.dictionary_page->encoding = int32_t(Encoding::Plain);
  } else {
    h.data_page.emplace();
    h.data_page->num_values = num_values;
    h.data_page->encoding = int32_t(enc);
    h.data_page->definition_level_encoding = int32_t(Encoding::Rle);
    h.data_page->repetition_level_encoding = int32_t(Encoding::Rle);
  }
  return encode_page_header(h) + body;
}

struct Shape {
  const char* name;
  PhysicalType physical;
  Conversion conversion;
  arrow::TypeRef type;
  size_t string_length = 0;  // byte arrays: 0 any length, else every entry this long
};

const Shape kShapes[] = {
    {"int64 decimal", PhysicalType::Int64, Conversion::Int64ToDecimal, arrow::decimal128(18, 2)},
    {"int64", PhysicalType::Int64, Conversion::Int64, arrow::int64()},
    {"int32", PhysicalType::Int32, Conversion::Int32, arrow::date32()},
    {"int32 decimal", PhysicalType::Int32, Conversion::Int32ToDecimal, arrow::decimal128(9, 3)},
    {"int8", PhysicalType::Int32, Conversion::Int32ToInt8, arrow::int8()},
    {"int16", PhysicalType::Int32, Conversion::Int32ToInt16, arrow::int16()},
    {"double", PhysicalType::Double, Conversion::Double, arrow::float64()},
    {"utf8", PhysicalType::ByteArray, Conversion::Utf8, arrow::utf8()},
    {"binary", PhysicalType::ByteArray, Conversion::Binary, arrow::binary()},
    {"one-letter flags", PhysicalType::ByteArray, Conversion::Utf8, arrow::utf8(), 1},
    {"two-byte codes", PhysicalType::ByteArray, Conversion::Binary, arrow::binary(), 2},
    {"eight-byte codes", PhysicalType::ByteArray, Conversion::Utf8, arrow::utf8(), 8},
};

// One dictionary value: its PLAIN bytes and its expected cell text.
struct Entry {
  std::string plain;
  std::string text;
};

Entry random_entry(const Shape& s, std::mt19937_64& rng) {
  Entry e;
  if (s.physical == PhysicalType::ByteArray && s.string_length > 0) {
    std::string v;
    for (size_t i = 0; i < s.string_length; ++i) v.push_back(char('A' + rng() % 26));
    put_u32(e.plain, uint32_t(v.size()));
    e.plain += v;
    e.text = v;
    return e;
  }
  if (s.physical == PhysicalType::ByteArray) {
    std::string v;
    const size_t len = rng() % 3 == 0 ? rng() % 70 : rng() % 4;
    const char* pieces[] = {"a", "Z", "\xc3\xa9", "\xe2\x82\xac", "0"};
    while (v.size() < len) v += pieces[rng() % 5];
    if (s.conversion == Conversion::Binary && rng() % 4 == 0) v += char(0xff);  // not UTF-8: fine for Binary
    put_u32(e.plain, uint32_t(v.size()));
    e.plain += v;
    e.text = v;
    return e;
  }
  if (s.physical == PhysicalType::Int64) {
    const int64_t edges[] = {INT64_MIN, INT64_MAX, 0, -1, 1, INT64_MIN + 1, 999999999999999999LL};
    const int64_t v = rng() % 3 == 0 ? edges[rng() % 7] : int64_t(rng()) >> (rng() % 64);
    e.plain.assign(reinterpret_cast<const char*>(&v), 8);
    e.text = s.conversion == Conversion::Int64 ? std::to_string(v) : decimal_text(v, s.type->scale);
    return e;
  }
  if (s.physical == PhysicalType::Double) {
    const double v = double(int64_t(rng() % 2000001) - 1000000) / 8;
    e.plain.assign(reinterpret_cast<const char*>(&v), 8);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    e.text = buf;
    return e;
  }
  const int32_t edges[] = {INT32_MIN, INT32_MAX, 0, -1, 127, -128, 32767, -32768, 255, 65535};
  const int32_t v = rng() % 3 == 0 ? edges[rng() % 10] : int32_t(uint32_t(rng())) >> (rng() % 32);
  e.plain.assign(reinterpret_cast<const char*>(&v), 4);
  switch (s.conversion) {
    case Conversion::Int32ToInt8: e.text = std::to_string(int8_t(v)); break;
    case Conversion::Int32ToInt16: e.text = std::to_string(int16_t(v)); break;
    case Conversion::Int32ToDecimal: e.text = decimal_text(v, s.type->scale); break;
    default: e.text = std::to_string(v); break;
  }
  return e;
}

ColumnDescriptor descriptor(const Shape& s, bool optional) {
  ColumnDescriptor d;
  d.path = {"x"};
  d.physical = s.physical;
  d.max_def_level = optional ? 1 : 0;
  d.arrow_type = s.type;
  d.conversion = s.conversion;
  return d;
}

// A chunk of `rows` rows and the expected cells of every row.
struct Chunk {
  std::string bytes;
  std::vector<std::string> cells;
  std::vector<bool> plain;  // per row: on a page that fell back to PLAIN
  bool short_fixed = false; // every dictionary entry 1, 2, 4 or 8 bytes long, all alike
};

Chunk random_chunk(const Shape& s, bool optional, int64_t rows, std::mt19937_64& rng) {
  Chunk c;
  const size_t dict_sizes[] = {1, 2, 3, 9, 50, 255, 256, 257, 3000};
  const size_t count = dict_sizes[rng() % 9];
  std::vector<Entry> dict;
  std::string dict_body;
  for (size_t i = 0; i < count; ++i) {
    dict.push_back(random_entry(s, rng));
    dict_body += dict.back().plain;
  }
  c.bytes = page(PageType::DictionaryPage, int32_t(count), Encoding::Plain, dict_body);
  if (s.physical == PhysicalType::ByteArray) {
    // The PLAIN form of an entry is its 4-byte length and its bytes.
    const size_t len = dict[0].plain.size() - 4;
    c.short_fixed = len == 1 || len == 2 || len == 4 || len == 8;
    for (const Entry& e : dict) c.short_fixed &= e.plain.size() - 4 == len;
  }
  const double null_share = !optional ? 0 : std::array{0.0, 0.05, 0.5, 0.98}[rng() % 4];
  // Values cluster on a few entries so that RLE runs appear.
  const size_t hot = 1 + rng() % std::min<size_t>(count, 4);
  bool plain_from_now = false;
  for (int64_t done = 0; done < rows;) {
    const int64_t n = std::min<int64_t>(rows - done, 1 + int64_t(rng() % 3000));
    std::vector<uint32_t> levels, indices;
    std::string values;
    for (int64_t i = 0; i < n; ++i) {
      const bool valid = std::uniform_real_distribution<double>(0, 1)(rng) >= null_share;
      levels.push_back(valid);
      if (!valid) {
        c.cells.push_back("null");
        continue;
      }
      const uint32_t k = uint32_t(rng() % 3 == 0 ? rng() % count : rng() % hot);
      indices.push_back(k);
      c.cells.push_back(dict[k].text);
      values += dict[k].plain;
    }
    std::string body;
    if (optional) {
      std::string lv = encode_hybrid(levels, 1, rng);
      put_u32(body, uint32_t(lv.size()));
      body += lv;
    }
    // Late pages may fall back to PLAIN, as writers do when a dictionary
    // grows too large.
    plain_from_now |= done > 0 && rng() % 8 == 0;
    c.plain.insert(c.plain.end(), size_t(n), plain_from_now);
    if (plain_from_now) {
      c.bytes += page(PageType::DataPage, int32_t(n), Encoding::Plain, body + values);
    } else {
      // Writers may use more bits than the dictionary needs.
      const int bw = rng() % 6 == 0 ? std::min(32, bits_for(count) + int(rng() % 33)) : bits_for(count);
      body.push_back(char(bw));
      body += encode_hybrid(indices, bw, rng);
      c.bytes += page(PageType::DataPage, int32_t(n), Encoding::RleDictionary, body);
    }
    done += n;
  }
  return c;
}

TEST(DictionaryTest, RandomChunksReadInRandomStepsMatchTheModel) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 480; ++round) {
    const Shape& s = kShapes[size_t(round) % std::size(kShapes)];
    const bool optional = rng() % 3 != 0;
    const int64_t rows = 1 + int64_t(rng() % 12000);
    const Chunk c = random_chunk(s, optional, rows, rng);
    const ColumnDescriptor d = descriptor(s, optional);
    // Decimals take both roads in turn: widened as gathered, and from a
    // 16-byte copy of the dictionary.
    const bool widen_on_gather = (round / std::size(kShapes)) % 2 == 0;
    set_widen_on_gather(widen_on_gather);
    struct Restore {
      ~Restore() { set_widen_on_gather(true); }
    } restore;
    SCOPED_TRACE(widen_on_gather ? "widened as gathered" : "widened first");
    ColumnChunkReader r(d, 0, arrow::Buffer::copy_of(c.bytes), rows);
    std::vector<std::string> want, got;
    int64_t at = 0;
    while (at < rows) {
      const int64_t k = std::min<int64_t>(rows - at, 1 + int64_t(rng() % (rng() % 2 ? 9000 : 70)));
      if (rng() % 4 == 0) {
        ASSERT_TRUE(r.skip(k)) << s.name;
        at += k;
        continue;
      }
      // Several reads may go into one builder (one output batch).
      ColumnBuilder b(d, d.arrow_type);
      bool any_plain = false;
      for (int parts = 1 + int(rng() % 3); parts > 0 && at < rows; --parts) {
        const int64_t m = std::min<int64_t>(rows - at, k);
        auto st = r.read(m, b);
        ASSERT_TRUE(st) << s.name << ": " << st.error();
        want.insert(want.end(), c.cells.begin() + at, c.cells.begin() + at + m);
        for (int64_t i = at; i < at + m; ++i) any_plain |= c.plain[size_t(i)];
        at += m;
      }
      auto a = b.finish();
      ASSERT_TRUE(a) << s.name << ": " << a.error();
      ASSERT_TRUE(arrow::validate(**a)) << s.name;
      EXPECT_EQ((*a)->null_count > 0, (*a)->buffers[0] != nullptr) << s.name;
      for (int64_t i = 0; i < (*a)->length; ++i) got.push_back(cell(**a, i));
      // Text read wholly from the dictionary carries every row's entry
      // number; a batch touching a PLAIN page carries none.
      const arrow::ArrayData& out = **a;
      const bool want_codes = s.conversion == Conversion::Utf8 && !any_plain && out.length > 0 && !c.short_fixed;
      ASSERT_EQ(out.codes != nullptr, want_codes) << s.name << " round " << round;
      if (out.codes) {
        const arrow::ArrayData& entries = *out.codes->entries;
        ASSERT_TRUE(arrow::validate(entries));
        ASSERT_EQ(entries.null_count, 0);
        ASSERT_GE(out.codes->codes->size(), size_t(out.length) * 2);
        const uint16_t* codes = out.codes->codes->data_as<uint16_t>();
        for (int64_t i = 0; i < out.length; ++i) {
          if (!out.is_valid(i)) continue;
          ASSERT_LT(int64_t(codes[i]), entries.length);
          ASSERT_EQ(entries.binary_value(codes[i]), out.binary_value(i)) << s.name << " row " << i;
        }
      }
    }
    ASSERT_EQ(got, want) << s.name << " round " << round << (optional ? " optional" : " required");
  }
}

// A builder that defers its strings finishes as a Dictionary array of the
// rows' entry numbers when every row came from the dictionary (valid UTF-8
// entries, not all of one short length), and otherwise as the very Utf8
// array the plain builder makes: rows read before a PLAIN page get their
// strings when it arrives. Same random chunks and steps as above.
TEST(DictionaryTest, DeferredStringsMatchTheModel) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    const Shape& s = kShapes[size_t(round) % std::size(kShapes)];
    if (s.type->id != arrow::TypeId::Utf8 && s.type->id != arrow::TypeId::Binary) continue;
    const bool optional = rng() % 3 != 0;
    const int64_t rows = 1 + int64_t(rng() % 12000);
    const Chunk c = random_chunk(s, optional, rows, rng);
    const ColumnDescriptor d = descriptor(s, optional);
    ColumnChunkReader deferred(d, 0, arrow::Buffer::copy_of(c.bytes), rows);
    ColumnChunkReader plain(d, 0, arrow::Buffer::copy_of(c.bytes), rows);
    int64_t at = 0;
    while (at < rows) {
      const int64_t k = std::min<int64_t>(rows - at, 1 + int64_t(rng() % (rng() % 2 ? 9000 : 70)));
      if (rng() % 4 == 0) {
        ASSERT_TRUE(deferred.skip(k));
        ASSERT_TRUE(plain.skip(k));
        at += k;
        continue;
      }
      ColumnBuilder b(d, d.arrow_type), p(d, d.arrow_type);
      b.defer_strings();
      bool any_plain = false;
      const int64_t first = at;
      for (int parts = 1 + int(rng() % 3); parts > 0 && at < rows; --parts) {
        const int64_t m = std::min<int64_t>(rows - at, k);
        auto st = deferred.read(m, b);
        ASSERT_TRUE(st) << s.name << ": " << st.error();
        ASSERT_TRUE(plain.read(m, p));
        for (int64_t i = at; i < at + m; ++i) any_plain |= c.plain[size_t(i)];
        at += m;
      }
      auto a = b.finish();
      ASSERT_TRUE(a) << s.name << ": " << a.error();
      auto want = p.finish();
      ASSERT_TRUE(want);
      const arrow::ArrayData& out = **a;
      const bool dictionary = s.conversion == Conversion::Utf8 && !any_plain && out.length > 0 && !c.short_fixed;
      ASSERT_EQ(out.type->id == arrow::TypeId::Dictionary, dictionary) << s.name << " round " << round;
      if (!dictionary) {
        // The plain builder's array, buffers and entry numbers alike.
        ASSERT_TRUE(arrow::validate(out));
        ASSERT_TRUE(arrow::array_equals(out, **want)) << s.name << " round " << round;
        ASSERT_EQ(out.codes != nullptr, (*want)->codes != nullptr);
        ASSERT_EQ(out.buffers.size(), (*want)->buffers.size());
        for (size_t i = 1; i < out.buffers.size(); ++i) {
          ASSERT_EQ(out.buffers[i]->size(), (*want)->buffers[i]->size());
          ASSERT_EQ(std::memcmp(out.buffers[i]->data(), (*want)->buffers[i]->data(), out.buffers[i]->size()), 0)
              << s.name << " round " << round << " buffer " << i;
        }
        continue;
      }
      ASSERT_EQ(out.length, (*want)->length);
      ASSERT_EQ(out.null_count, (*want)->null_count);
      ASSERT_TRUE(out.dictionary);
      ASSERT_TRUE((*want)->codes);
      ASSERT_TRUE(arrow::array_equals(*out.dictionary, *(*want)->codes->entries));
      const uint16_t* codes = out.values<uint16_t>();
      for (int64_t i = 0; i < out.length; ++i) {
        ASSERT_EQ(out.is_valid(i), (*want)->is_valid(i));
        if (!out.is_valid(i)) {
          EXPECT_EQ(cell(**want, i), c.cells[size_t(first + i)]);
          continue;
        }
        ASSERT_LT(int64_t(codes[i]), out.dictionary->length);
        ASSERT_EQ(out.dictionary->binary_value(codes[i]), (*want)->binary_value(i)) << s.name << " row " << i;
        ASSERT_EQ(std::string(out.dictionary->binary_value(codes[i])), c.cells[size_t(first + i)]);
      }
    }
  }
}

// An index past the dictionary fails the read wherever it sits: inside a
// long bit-packed run, or as an RLE run; at widths 1..4 (the one-byte
// outputs expand whole packed bytes at those widths) the bad index is the
// largest the width holds, one past the last entry.
TEST(DictionaryTest, IndexPastTheDictionaryFails) {
  for (const Shape& s : kShapes) {
    for (int bw = 1; bw <= 4; ++bw) {
      for (bool rle : {false, true}) {
        for (int64_t where : {0, 7, 8, 500, 999}) {
          std::mt19937_64 rng{uint64_t(where)};
          const size_t count = (size_t(1) << bw) - 1;
          std::string dict_body;
          for (size_t i = 0; i < count; ++i) dict_body += random_entry(s, rng).plain;
          std::vector<uint32_t> idx(1000);
          for (auto& v : idx) v = uint32_t(rng() % count);
          std::string body(1, char(bw));
          if (rle) {
            put_uleb(body, uint64_t(where) << 1);
            body.push_back(0);
            put_uleb(body, uint64_t(1000 - where) << 1);
            body.push_back(char(count));
          } else {
            idx[size_t(where)] = uint32_t(count);
            put_uleb(body, (uint64_t(125) << 1) | 1);
            std::string bits(125 * size_t(bw), '\0');
            for (size_t k = 0; k < 1000; ++k)
              for (int b = 0; b < bw; ++b)
                if ((idx[k] >> b) & 1) bits[(k * bw + b) / 8] |= char(1 << ((k * bw + b) % 8));
            body += bits;
          }
          const std::string chunk = page(PageType::DictionaryPage, int32_t(count), Encoding::Plain, dict_body) +
                                    page(PageType::DataPage, 1000, Encoding::RleDictionary, body);
          const ColumnDescriptor d = descriptor(s, false);
          // Deferred strings check their indices just the same, and
          // decimals on either road give the same message.
          std::string first;
          for (const auto& [defer, widen] : {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}}) {
            set_widen_on_gather(widen);
            ColumnChunkReader r(d, 0, arrow::Buffer::copy_of(chunk), 1000);
            ColumnBuilder b(d, d.arrow_type);
            if (defer) b.defer_strings();
            auto st = r.read(1000, b);
            set_widen_on_gather(true);
            ASSERT_FALSE(st) << s.name << " width " << bw << " at " << where << (defer ? " deferred" : "")
                             << (widen ? "" : " widened first");
            EXPECT_NE(st.error().find("dictionary index out of range"), std::string::npos) << st.error();
            if (first.empty()) first = st.error();
            EXPECT_EQ(st.error(), first) << s.name;
          }
        }
      }
    }
  }
}

// A column of a hand-made file: its shape and one chunk per row group
// (each starting with its dictionary page).
struct FileColumn {
  const Shape* shape;
  bool optional;
  std::vector<std::string> chunks;
};

// A file of the given columns, named c0, c1, ..., in the file form of
// their shapes; row group g holds rows[g] rows.
std::string file_of_chunks(const std::vector<FileColumn>& columns, const std::vector<int64_t>& rows) {
  std::string out = "PAR1";
  FileMetaData md;
  md.version = 1;
  SchemaElement root;
  root.name = "schema";
  root.num_children = int32_t(columns.size());
  md.schema = {root};
  for (size_t c = 0; c < columns.size(); ++c) {
    const Shape& s = *columns[c].shape;
    SchemaElement x;
    x.name = "c" + std::to_string(c);
    x.type = int32_t(s.physical);
    x.repetition = int32_t(columns[c].optional ? Repetition::Optional : Repetition::Required);
    if (s.type->id == arrow::TypeId::Decimal128) {
      x.converted_type = int32_t(ConvertedType::Decimal);
      x.precision = s.type->precision;
      x.scale = s.type->scale;
    } else if (s.conversion == Conversion::Utf8) {
      x.converted_type = int32_t(ConvertedType::Utf8);
    } else if (s.type->id == arrow::TypeId::Date32) {
      x.converted_type = int32_t(ConvertedType::Date);
    } else if (s.conversion == Conversion::Int32ToInt8) {
      x.converted_type = int32_t(ConvertedType::Int8);
    } else if (s.conversion == Conversion::Int32ToInt16) {
      x.converted_type = int32_t(ConvertedType::Int16);
    }
    md.schema.push_back(x);
  }
  for (size_t g = 0; g < rows.size(); ++g) {
    RowGroup rg;
    rg.num_rows = rows[g];
    for (size_t c = 0; c < columns.size(); ++c) {
      const std::string& chunk = columns[c].chunks[g];
      size_t header = 0;
      auto h = decode_page_header(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), header);
      EXPECT_TRUE(h) << h.error();
      ColumnMetaData m;
      m.type = int32_t(columns[c].shape->physical);
      m.encodings = {int32_t(Encoding::Plain), int32_t(Encoding::RleDictionary)};
      m.path_in_schema = {"c" + std::to_string(c)};
      m.num_values = rows[g];
      m.total_uncompressed_size = m.total_compressed_size = int64_t(chunk.size());
      m.dictionary_page_offset = int64_t(out.size());
      m.data_page_offset = int64_t(out.size() + header + size_t(h->compressed_page_size));
      ColumnChunk cc;
      cc.file_offset = int64_t(out.size());
      cc.meta_data = m;
      rg.columns.push_back(cc);
      rg.total_byte_size += int64_t(chunk.size());
      out += chunk;
    }
    md.row_groups.push_back(rg);
    md.num_rows += rows[g];
  }
  const std::string footer = encode_file_metadata(md);
  const uint32_t len = uint32_t(footer.size());
  return out + footer + std::string(reinterpret_cast<const char*>(&len), 4) + "PAR1";
}

// A filtered read's kept rows taken from dictionary pages, entry by entry,
// against decoding every row it reads and filtering afterwards (the switch
// off): random chunks of every shape (several pages, NULLs, pages falling
// back to PLAIN, which leave their spans to the dense road), selections
// sparse, scattered, in runs, and random at a few densities, batches of
// several sizes: identical arrays byte for byte and capacity for capacity,
// and the kept rows of the model.
TEST(DictionaryTest, PickedRowsOfASelectionEqualDecodingThenFiltering) {
  std::mt19937_64 rng(20261216);
  std::vector<uint8_t> random_keep;
  static std::vector<uint8_t>* keep_bits = nullptr;
  keep_bits = &random_keep;
  std::vector<KeepPattern> patterns(std::begin(kKeepPatterns), std::end(kKeepPatterns));
  patterns.push_back({"random", [](int64_t i) { return size_t(i) < keep_bits->size() && (*keep_bits)[size_t(i)] != 0; }});
  uint64_t picked = 0;
  for (int round = 0; round < 96; ++round) {
    const Shape& s = kShapes[size_t(round) % std::size(kShapes)];
    const bool optional = rng() % 3 != 0;
    SCOPED_TRACE(std::string(s.name) + (optional ? " optional" : " required") + " round " + std::to_string(round));
    FileColumn column{&s, optional, {}};
    std::vector<std::string> cells;
    std::vector<int64_t> rows;
    for (int g = 0, groups = 1 + int(rng() % 3); g < groups; ++g) {
      rows.push_back(1 + int64_t(rng() % 9000));
      Chunk c = random_chunk(s, optional, rows.back(), rng);
      column.chunks.push_back(c.bytes);
      cells.insert(cells.end(), c.cells.begin(), c.cells.end());
    }
    const std::string bytes = file_of_chunks({column}, rows);
    const double density = std::array{0.003, 0.02, 0.1, 0.5}[rng() % 4];
    random_keep.assign(cells.size(), 0);
    for (auto& k : random_keep) k = std::uniform_real_distribution<double>(0, 1)(rng) < density;
    for (const auto& [name, keep] : patterns) {
      SCOPED_TRACE(name);
      int64_t row = 0;
      ReaderOptions o;
      o.batch_rows = std::array<int64_t, 4>{333, 4096, 20000, 1 + int64_t(rng() % 9000)}[rng() % 4];
      o.row_filter = filter_keeping(1, 0, keep, row);
      ReaderMetrics fast_metrics, slow_metrics;
      const auto read_on = [&](bool pick, ReaderMetrics& metrics) -> Result<std::vector<arrow::BatchRef>> {
        set_pick_dictionary_rows(pick);
        struct Restore {
          ~Restore() { set_pick_dictionary_rows(true); }
        } restore;
        auto source = std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes));
        QX_ASSIGN_OR_RETURN(auto md, read_metadata(*source, bytes.size()));
        QX_ASSIGN_OR_RETURN(auto reader, BatchReader::open(source, md, o));
        std::vector<arrow::BatchRef> out;
        while (true) {
          QX_ASSIGN_OR_RETURN(auto b, reader->next());
          if (!b) break;
          out.push_back(*b);
        }
        metrics = reader->metrics();
        return out;
      };
      const auto fast = read_both_roads(row, [&] { return read_on(true, fast_metrics); },
                                        [&] { return read_on(false, slow_metrics); });
      ASSERT_EQ(column_cells(fast, 0), kept_cells(cells, keep));
      EXPECT_GE(fast_metrics.rows_from_pages, slow_metrics.rows_from_pages);
      picked += fast_metrics.rows_from_pages - slow_metrics.rows_from_pages;
    }
  }
  // The rounds reach the new road, not only the ones around it.
  EXPECT_GT(picked, 0u);
}

// An index past the dictionary in a row read only to bridge a short gap
// fails the read on both roads with the same message; in a gap long enough
// to be skipped it is never looked at, on either road. The predicate reads
// a clean copy of the column, the output the damaged one.
TEST(DictionaryTest, PickedRowsCheckEveryIndexTheyRead) {
  const Shape& s = kShapes[1];  // int64
  std::string dict_body;
  for (int64_t v : {10, 20, 30}) dict_body.append(reinterpret_cast<const char*>(&v), 8);
  const auto chunk_of = [&](const std::vector<uint32_t>& idx) {
    // Two pages of 250 rows, indices bit-packed at width 2.
    std::string chunk = page(PageType::DictionaryPage, 3, Encoding::Plain, dict_body);
    for (size_t p = 0; p < 2; ++p) {
      std::string body(1, char(2));
      put_uleb(body, (uint64_t(32) << 1) | 1);
      std::string bits(64, '\0');
      for (size_t k = 0; k < 250; ++k)
        for (int b = 0; b < 2; ++b)
          if ((idx[p * 250 + k] >> b) & 1) bits[(k * 2 + b) / 8] |= char(1 << ((k * 2 + b) % 8));
      body += bits;
      chunk += page(PageType::DataPage, 250, Encoding::RleDictionary, body);
    }
    return chunk;
  };
  std::vector<uint32_t> idx(500);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint32_t(i % 3);
  const std::string clean = chunk_of(idx);
  const auto keep = [](int64_t i) { return i == 100 || i == 110 || i % 400 == 7; };
  for (const size_t bad : {size_t(105), size_t(300)}) {
    SCOPED_TRACE(bad);
    std::vector<uint32_t> damaged = idx;
    damaged[bad] = 3;
    const std::string bytes = file_of_chunks({{&s, false, {clean}}, {&s, false, {chunk_of(damaged)}}}, {500});
    std::vector<std::string> outcomes;
    for (bool pick : {true, false}) {
      set_pick_dictionary_rows(pick);
      int64_t row = 0;
      ReaderOptions o;
      o.projection = ProjectionMask::of_roots(2, {1});
      o.row_filter = filter_keeping(2, 0, keep, row);
      auto got = read_bytes(bytes, o);
      set_pick_dictionary_rows(true);
      outcomes.push_back(got ? ::testing::PrintToString(column_cells(*got, 0)) : got.error());
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    if (bad == 105) {
      // Row 105 lies between kept rows 100 and 110: read, and checked.
      EXPECT_NE(outcomes[0].find("dictionary index out of range"), std::string::npos) << outcomes[0];
    } else {
      // Rows 7, 100, 110 and 407 hold entries 1, 1, 2 and 2.
      EXPECT_EQ(outcomes[0], ::testing::PrintToString(std::vector<std::string>{"20", "20", "30", "30"}));
    }
  }
}

// Indices running off the end of their page (a bit-packed run cut short,
// an RLE run without its value) fail cleanly at every bit width.
TEST(DictionaryTest, TruncatedIndicesFailCleanly) {
  for (int bw = 1; bw <= 32; ++bw) {
    std::string dict_body;
    for (int i = 0; i < 2; ++i) put_u32(dict_body, uint32_t(i));
    std::string body(1, char(bw));
    put_uleb(body, (uint64_t(40) << 1) | 1);  // 320 values claimed
    body += std::string(size_t(bw) * 3, '\0');  // 24 present
    const std::string chunk = page(PageType::DictionaryPage, 2, Encoding::Plain, dict_body) +
                              page(PageType::DataPage, 320, Encoding::RleDictionary, body);
    const ColumnDescriptor d = descriptor(kShapes[2], false);
    ColumnChunkReader r(d, 0, arrow::Buffer::copy_of(chunk), 320);
    ColumnBuilder b(d, d.arrow_type);
    ASSERT_TRUE(r.read(24, b)) << bw;
    auto st = r.read(296, b);
    ASSERT_FALSE(st) << bw;
    EXPECT_EQ(st.error().rfind("Parquet error: ", 0), 0u) << st.error();
  }
}

// The hybrid decoder in long reads at every bit width, against the values
// it was given, with reads of every alignment.
TEST(DictionaryTest, BulkUnpackingAtEveryWidth) {
  std::mt19937_64 rng(77);
  for (int bw = 0; bw <= 32; ++bw) {
    for (int round = 0; round < 6; ++round) {
      const size_t n = 1 + rng() % 5000;
      const uint64_t limit = bw == 0 ? 1 : uint64_t(1) << bw;
      std::vector<uint32_t> values(n);
      for (auto& v : values) v = rng() % 5 == 0 ? uint32_t(limit - 1) : uint32_t(rng() % limit);
      const std::string enc = encode_hybrid(values, bw, rng);
      RleDecoder dec(reinterpret_cast<const uint8_t*>(enc.data()), enc.size(), bw);
      std::vector<uint32_t> got(n);
      size_t at = 0;
      while (at < n) {
        const size_t k = std::min(n - at, size_t(1 + rng() % 1500));
        if (rng() % 5 == 0) {
          ASSERT_TRUE(dec.skip(int64_t(k)));
          std::copy(values.begin() + at, values.begin() + at + k, got.begin() + at);
        } else {
          ASSERT_TRUE(dec.get(got.data() + at, int64_t(k))) << bw;
        }
        at += k;
      }
      ASSERT_EQ(got, values) << "bit width " << bw;
    }
  }
}

// The dictionary gather straight from packed indices, at every width it
// takes and for 4-, 8- and 16-byte values (and 4- and 8-byte entries
// widened to 16-byte decimals), with the vector gathers on and off, against
// the indices decoded bit by bit here: the same values, entry 0 for an
// index past the dictionary and a false result then. The packed bytes are
// allocated with exactly the 8 bytes of slack the gather may read, so a
// read beyond them is an address sanitizer fault.
TEST(DictionaryTest, PackedGatherMatchesIndicesDecodedBitByBit) {
  std::mt19937_64 rng(1214);
  for (int bw = 1; bw <= kMaxGatherWidth; ++bw) {
    for (int value_width : {4, 8, 16, -4, -8}) {  // -w: w-byte entries widened
      const bool widen = value_width < 0;
      const size_t entry_width = size_t(widen ? -value_width : value_width);
      const size_t out_width = widen ? 16 : entry_width;
      for (int round = 0; round < 8; ++round) {
        const int64_t groups = round < 3 ? 1 + round : 1 + int64_t(rng() % 300);
        const uint64_t limit = uint64_t(1) << bw;
        // Dictionaries smaller than, as large as and larger than the width
        // allows; with some indices past the smaller ones.
        const uint32_t count = uint32_t(std::max<uint64_t>(1, round % 3 == 0 ? limit : 1 + rng() % (limit + 5)));
        const bool past = round % 4 == 1 && count < limit;
        std::vector<uint32_t> indices(size_t(groups) * 8);
        for (auto& i : indices) {
          i = uint32_t(rng() % std::min<uint64_t>(count, limit));
          if (past && rng() % 50 == 0) i = uint32_t(count + rng() % (limit - count));
        }
        std::vector<uint8_t> packed(size_t(groups) * size_t(bw) + 8);
        for (size_t k = 0; k < indices.size(); ++k) {
          for (int b = 0; b < bw; ++b) {
            if ((indices[k] >> b) & 1) packed[(k * size_t(bw) + size_t(b)) / 8] |= uint8_t(1 << ((k * size_t(bw) + size_t(b)) % 8));
          }
        }
        std::vector<uint8_t> dict(size_t(count) * entry_width);
        for (auto& b : dict) b = uint8_t(rng());
        std::vector<uint8_t> want(indices.size() * out_width);
        bool any_past = false;
        for (size_t k = 0; k < indices.size(); ++k) {
          // Decoded from the packed bytes, not taken from `indices`.
          uint32_t idx = 0;
          for (int b = 0; b < bw; ++b) {
            const size_t bit = k * size_t(bw) + size_t(b);
            idx |= uint32_t((packed[bit / 8] >> (bit % 8)) & 1) << b;
          }
          ASSERT_EQ(idx, indices[k]);
          any_past = any_past || idx >= count;
          const uint32_t from = idx < count ? idx : 0;
          const uint8_t* entry = dict.data() + size_t(from) * entry_width;
          if (widen) {
            // The entry's little-endian bytes, then its sign bit repeated.
            const uint8_t fill = (entry[entry_width - 1] & 0x80) ? 0xff : 0;
            for (size_t b = 0; b < 16; ++b) want[k * 16 + b] = b < entry_width ? entry[b] : fill;
          } else {
            std::memcpy(want.data() + k * out_width, entry, entry_width);
          }
        }
        for (bool vector : {true, false}) {
          allow_vector_gather(vector);
          std::vector<uint8_t> got(want.size(), 0xEE);
          const bool good =
              widen ? gather_packed_widened(packed.data(), bw, groups, dict.data(), count, int(entry_width), got.data())
                    : gather_packed(packed.data(), bw, groups, dict.data(), count, value_width, got.data());
          allow_vector_gather(true);
          EXPECT_EQ(good, !any_past) << "width " << bw << " value width " << value_width << " vector " << vector;
          ASSERT_EQ(got, want) << "width " << bw << " value width " << value_width << " groups " << groups
                               << " vector " << vector;
        }
      }
    }
  }
}

// Signed integer roots read widened (ReaderOptions::widened_integers):
// random files of several row groups (dictionary pages, pages falling back
// to PLAIN, NULLs, values up to the 64-bit limits) read in batches of a few
// sizes, once as usual and once with every root listed. The INT64 and
// INT32 integer columns come as Decimal128(38, 0) holding each value
// sign-extended, with the same validity; a DATE column (INT32 stored) and
// the decimal and text columns listed beside them come as read. The
// capacity a plain read gives a column is fixed_width_capacity's, which
// charges a widened one as read. A filtered read, or dictionaries widened
// from a 16-byte copy, leave every column as read.
TEST(DictionaryTest, WidenedIntegersAreTheirValuesSignExtended) {
  const Shape& int64s = kShapes[1];
  const Shape& dates = kShapes[2];
  const Shape int32s{"int32", PhysicalType::Int32, Conversion::Int32, arrow::int32()};
  const Shape& decimals = kShapes[0];
  const Shape& texts = kShapes[7];
  ASSERT_EQ(int64s.conversion, Conversion::Int64);
  ASSERT_EQ(dates.type->id, arrow::TypeId::Date32);
  ASSERT_EQ(decimals.conversion, Conversion::Int64ToDecimal);
  ASSERT_EQ(texts.conversion, Conversion::Utf8);
  const std::vector<const Shape*> shapes = {&int64s, &int32s, &dates, &decimals, &texts};
  std::mt19937_64 rng(20261217);
  uint64_t widened_values = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<FileColumn> columns;
    std::vector<int64_t> rows;
    for (int g = 0, groups = 1 + int(rng() % 3); g < groups; ++g) rows.push_back(1 + int64_t(rng() % 9000));
    for (const Shape* s : shapes) {
      FileColumn column{s, rng() % 3 != 0, {}};
      for (int64_t n : rows) column.chunks.push_back(random_chunk(*s, column.optional, n, rng).bytes);
      columns.push_back(std::move(column));
    }
    const std::string bytes = file_of_chunks(columns, rows);
    const int64_t batch_rows = std::array<int64_t, 3>{333, 4096, 1 + int64_t(rng() % 9000)}[rng() % 3];
    const auto read = [&](bool widened, bool filtered) -> Result<std::vector<arrow::BatchRef>> {
      ReaderOptions o;
      o.batch_rows = batch_rows;
      o.projection = ProjectionMask::all();
      if (widened) o.widened_integers = {0, 1, 2, 3, 4};
      int64_t row = 0;
      if (filtered) o.row_filter = filter_keeping(shapes.size(), 2, kKeepPatterns[1].second, row);
      return read_all(std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes)), bytes.size(), std::move(o));
    };
    auto plain = read(false, false);
    auto wide = read(true, false);
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(wide) << wide.error();
    ASSERT_EQ(wide->size(), plain->size());
    for (size_t b = 0; b < plain->size(); ++b) {
      const arrow::RecordBatch& p = *(*plain)[b];
      const arrow::RecordBatch& w = *(*wide)[b];
      ASSERT_EQ(w.num_rows, p.num_rows);
      for (size_t c = 0; c < shapes.size(); ++c) {
        const arrow::ArrayData& pa = *p.column(c);
        const arrow::ArrayData& wa = *w.column(c);
        const int stored = c == 0 ? 8 : c == 1 ? 4 : 0;
        if (stored != 0) {
          EXPECT_EQ(pa.buffers[1]->capacity(), fixed_width_capacity(pa.length, stored));
        }
        if (stored == 0) {
          ASSERT_TRUE(*w.schema->field(c) == *p.schema->field(c)) << c;
          for (int64_t i = 0; i < pa.length; ++i) ASSERT_EQ(cell(wa, i), cell(pa, i)) << c << " row " << i;
          continue;
        }
        ASSERT_EQ(w.schema->field(c)->type->id, arrow::TypeId::Decimal128);
        ASSERT_EQ(w.schema->field(c)->type->precision, 38);
        ASSERT_EQ(w.schema->field(c)->type->scale, 0);
        ASSERT_EQ(w.schema->field(c)->name, p.schema->field(c)->name);
        ASSERT_TRUE(arrow::validate(wa));
        ASSERT_EQ(wa.null_count, pa.null_count);
        for (int64_t i = 0; i < pa.length; ++i) {
          ASSERT_EQ(wa.is_valid(i), pa.is_valid(i)) << c << " row " << i;
          if (!pa.is_valid(i)) continue;
          const __int128 want = stored == 8 ? __int128(pa.values<int64_t>()[i]) : __int128(pa.values<int32_t>()[i]);
          ASSERT_TRUE(wa.decimal_value(i) == want) << c << " row " << i << ": " << cell(pa, i);
          ++widened_values;
        }
      }
    }
    // Neither a filtered read nor dictionaries widened from a copy widen.
    auto filtered = read(true, true);
    ASSERT_TRUE(filtered) << filtered.error();
    set_widen_on_gather(false);
    auto copied = read(true, false);
    set_widen_on_gather(true);
    ASSERT_TRUE(copied) << copied.error();
    for (const auto* batches : {&*filtered, &*copied}) {
      for (const auto& batch : *batches) {
        EXPECT_EQ(batch->schema->field(0)->type->id, arrow::TypeId::Int64);
        EXPECT_EQ(batch->schema->field(1)->type->id, arrow::TypeId::Int32);
      }
    }
    ASSERT_EQ(column_cells(*copied, 0), column_cells(*plain, 0));
  }
  EXPECT_GT(widened_values, 0u);
}

}  // namespace
}  // namespace quorlix::parquet
