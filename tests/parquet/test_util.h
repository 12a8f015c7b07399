// Helpers shared by the Parquet tests: read a whole file into batches,
// render cells as text for comparisons, and parse small CSV expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "parquet/reader.h"

namespace quorlix::parquet::testing {

// ../shared beside the checkout holds the public parquet-testing corpus;
// QX_SHARED names another place for it.
inline std::string shared_dir() {
  const char* dir = std::getenv("QX_SHARED");
  return dir && *dir ? dir : QX_SHARED_DIR;
}
inline bool exists(const std::string& p) { return std::filesystem::exists(p); }

// Shapes of the rows a filtered read keeps, by row number: few and far
// apart, many scattered, and runs.
using KeepPattern = std::pair<const char*, bool (*)(int64_t)>;
inline const KeepPattern kKeepPatterns[] = {
    {"sparse", [](int64_t i) { return (i * 2654435761u) % 101 < 3; }},
    {"scattered", [](int64_t i) { return (i * 2654435761u) % 97 < 40; }},
    {"runs", [](int64_t i) { return (i / 70) % 3 == 1 || i % 11 == 0; }},
};

// A filter whose one predicate reads root `column` of `roots` and keeps
// the rows `keep` names, counting rows in `row` (set it to 0 before each
// read).
inline RowFilter filter_keeping(size_t roots, size_t column, bool (*keep)(int64_t), int64_t& row) {
  RowFilter f;
  f.predicates.push_back({ProjectionMask::of_roots(roots, {column}),
                          [&row, keep](const arrow::RecordBatch& b) -> Result<arrow::ArrayRef> {
                            arrow::BooleanBuilder m;
                            for (int64_t i = 0; i < b.num_rows; ++i) m.append(keep(row++));
                            return m.finish();
                          }});
  return f;
}

// The cells of `full` whose row numbers `keep` names.
inline std::vector<std::string> kept_cells(const std::vector<std::string>& full, bool (*keep)(int64_t)) {
  std::vector<std::string> out;
  for (size_t i = 0; i < full.size(); ++i)
    if (keep(int64_t(i))) out.push_back(full[i]);
  return out;
}

inline Result<std::vector<arrow::BatchRef>> read_all(std::shared_ptr<ByteRangeSource> source, uint64_t size,
                                                     ReaderOptions options = {}) {
  QX_ASSIGN_OR_RETURN(auto md, read_metadata(*source, size));
  QX_ASSIGN_OR_RETURN(auto reader, BatchReader::open(source, md, std::move(options)));
  std::vector<arrow::BatchRef> out;
  while (true) {
    QX_ASSIGN_OR_RETURN(auto b, reader->next());
    if (!b) break;
    out.push_back(*b);
  }
  return out;
}

inline Result<std::vector<arrow::BatchRef>> read_file(const std::string& path, ReaderOptions options = {}) {
  QX_ASSIGN_OR_RETURN(auto src, FileSource::open(path));
  QX_ASSIGN_OR_RETURN(uint64_t size, src->size());
  return read_all(src, size, std::move(options));
}

inline Result<std::vector<arrow::BatchRef>> read_bytes(const std::string& bytes, ReaderOptions options = {}) {
  auto src = std::make_shared<BufferSource>(arrow::Buffer::copy_of(bytes));
  return read_all(src, bytes.size(), std::move(options));
}

inline std::string decimal_text(__int128 v, int scale) {
  bool neg = v < 0;
  unsigned __int128 u = neg ? -(unsigned __int128)v : (unsigned __int128)v;
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(u % 10)));
    u /= 10;
  } while (u);
  if (scale > 0) {
    while (int(digits.size()) <= scale) digits.insert(digits.begin(), '0');
    digits.insert(digits.end() - scale, '.');
  }
  return neg ? "-" + digits : digits;
}

// Text of one cell; "null" for NULL.
inline std::string cell(const arrow::ArrayData& a, int64_t i) {
  using arrow::TypeId;
  if (a.is_null(i)) return "null";
  char buf[64];
  switch (a.type->id) {
    case TypeId::Boolean: return a.bool_value(i) ? "true" : "false";
    case TypeId::Int8: return std::to_string(a.values<int8_t>()[i]);
    case TypeId::Int16: return std::to_string(a.values<int16_t>()[i]);
    case TypeId::UInt8: return std::to_string(a.values<uint8_t>()[i]);
    case TypeId::UInt16: return std::to_string(a.values<uint16_t>()[i]);
    case TypeId::UInt32: return std::to_string(a.values<uint32_t>()[i]);
    case TypeId::UInt64: return std::to_string(a.values<uint64_t>()[i]);
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: return std::to_string(a.values<int32_t>()[i]);
    case TypeId::Int64:
    case TypeId::Time64:
    case TypeId::Timestamp: return std::to_string(a.values<int64_t>()[i]);
    case TypeId::Float32:
      std::snprintf(buf, sizeof buf, "%.9g", double(a.values<float>()[i]));
      return buf;
    case TypeId::Float64:
      std::snprintf(buf, sizeof buf, "%.17g", a.values<double>()[i]);
      return buf;
    case TypeId::Decimal128: return decimal_text(a.decimal_value(i), a.type->scale);
    case TypeId::Utf8:
    case TypeId::Binary: return std::string(a.binary_value(i));
    case TypeId::FixedSizeBinary:
    case TypeId::Float16: {
      std::string out;
      const int w = a.type->id == TypeId::Float16 ? 2 : a.type->byte_width;
      const uint8_t* p = a.buffers[1]->data() + (a.offset + i) * w;
      for (int k = 0; k < w; ++k) {
        std::snprintf(buf, sizeof buf, "%02x", p[k]);
        out += buf;
      }
      return out;
    }
    default: return "?";
  }
}

// Two arrays alike in every byte a reader of them could see or be charged
// for: type, length, offset, NULL count, each buffer's presence, size,
// capacity and bytes, children and dictionary, and the memory size.
inline void expect_identical(const arrow::ArrayData& a, const arrow::ArrayData& b) {
  ASSERT_TRUE(arrow::type_equals(a.type, b.type)) << a.type->to_string() << " vs " << b.type->to_string();
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.null_count, b.null_count);
  EXPECT_EQ(arrow::memory_size(a), arrow::memory_size(b));
  ASSERT_EQ(a.buffers.size(), b.buffers.size());
  for (size_t i = 0; i < a.buffers.size(); ++i) {
    SCOPED_TRACE("buffer " + std::to_string(i));
    ASSERT_EQ(a.buffers[i] == nullptr, b.buffers[i] == nullptr);
    if (!a.buffers[i]) continue;
    ASSERT_EQ(a.buffers[i]->size(), b.buffers[i]->size());
    EXPECT_EQ(a.buffers[i]->capacity(), b.buffers[i]->capacity());
    EXPECT_EQ(std::memcmp(a.buffers[i]->data(), b.buffers[i]->data(), a.buffers[i]->size()), 0);
  }
  ASSERT_EQ(a.children.size(), b.children.size());
  for (size_t i = 0; i < a.children.size(); ++i) expect_identical(*a.children[i], *b.children[i]);
  ASSERT_EQ(a.dictionary == nullptr, b.dictionary == nullptr);
  if (a.dictionary) expect_identical(*a.dictionary, *b.dictionary);
}

inline void expect_identical(const std::vector<arrow::BatchRef>& a, const std::vector<arrow::BatchRef>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i]->num_rows, b[i]->num_rows) << "batch " << i;
    ASSERT_EQ(a[i]->columns.size(), b[i]->columns.size());
    for (size_t c = 0; c < a[i]->columns.size(); ++c) {
      SCOPED_TRACE("batch " + std::to_string(i) + " column " + std::to_string(c));
      expect_identical(*a[i]->columns[c], *b[i]->columns[c]);
    }
  }
}

// Reads the same rows by two roads, `fast` and `slow` (callables giving a
// Result of batches; `row`, a filter's row count, set to 0 before each),
// and expects the same arrays byte for byte; gives the fast road's batches
// (none when either read failed, which fails the test).
template <class Fast, class Slow>
std::vector<arrow::BatchRef> read_both_roads(int64_t& row, const Fast& fast, const Slow& slow) {
  row = 0;
  auto a = fast();
  EXPECT_TRUE(a) << a.error();
  row = 0;
  auto b = slow();
  EXPECT_TRUE(b) << b.error();
  if (!a || !b) return {};
  expect_identical(*a, *b);
  return *a;
}

// Column `c` of all batches as texts.
inline std::vector<std::string> column_cells(const std::vector<arrow::BatchRef>& batches, size_t c) {
  std::vector<std::string> out;
  for (const auto& b : batches)
    for (int64_t i = 0; i < b->num_rows; ++i) out.push_back(cell(*b->columns[c], i));
  return out;
}

inline int64_t total_rows(const std::vector<arrow::BatchRef>& batches) {
  int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows;
  return n;
}

// Minimal CSV: quoted fields with doubled quotes; an empty unquoted field
// is NULL ("null").
inline std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, was_quoted = false;
  auto end_field = [&] {
    row.push_back(field.empty() && !was_quoted ? "null" : field);
    field.clear();
    was_quoted = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (quoted) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += ch;
      }
    } else if (ch == '"') {
      quoted = true;
      was_quoted = true;
    } else if (ch == ',') {
      end_field();
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_field();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += ch;
    }
  }
  if (!field.empty() || !row.empty()) {
    end_field();
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorlix::parquet::testing
