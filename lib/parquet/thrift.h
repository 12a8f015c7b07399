// Thrift compact protocol: a bounds-checked reader for untrusted bytes and a
// writer. Parquet's footer and page headers are Thrift structs in this
// encoding.
//
// Reader protocol: begin_struct / next_field* (returns false at STOP) /
// end_struct, reading each field's value with the typed getters or skipping
// it with skip(type); lists with list_header. Every read is checked against
// the buffer end; nesting deeper than kMaxDepth is refused so a hostile
// footer cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorlix::parquet::thrift {

// Parquet structs nest at most about six deep (FileMetaData > RowGroup >
// ColumnChunk > ColumnMetaData > Statistics, LogicalType > TimeUnit); 64
// leaves room for unknown extensions while bounding recursion.
inline constexpr int kMaxDepth = 64;

enum class CType : uint8_t {
  Stop = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

class CompactReader {
 public:
  CompactReader(const uint8_t* data, size_t size) : p_(data), begin_(data), end_(data + size) {}

  // Field loop of a struct: reads the next field header; false at STOP.
  Result<bool> next_field(int16_t& id, CType& type);
  Status begin_struct();
  void end_struct() {
    --depth_;
    last_id_ = id_stack_.back();
    id_stack_.pop_back();
  }

  Result<bool> read_bool(CType type);  // the field type carries the value
  Result<int32_t> read_i32();
  Result<int64_t> read_i64();
  Result<int8_t> read_byte();
  Result<double> read_double();
  Result<std::string_view> read_binary();
  // List/set header: element type and count (count checked against the
  // bytes left, at least one byte per element except booleans inside).
  Status list_header(CType& element_type, int64_t& count);
  // A bool element of a list (one byte).
  Result<bool> read_list_bool();
  Status skip(CType type);

  size_t position() const { return size_t(p_ - begin_); }

 private:
  Result<uint64_t> varint();
  Status skip_inner(CType type, int depth);
  const uint8_t* p_;
  const uint8_t* begin_;
  const uint8_t* end_;
  int depth_ = 0;
  int16_t last_id_ = 0;
  std::vector<int16_t> id_stack_;
};

class CompactWriter {
 public:
  void field(int16_t id, CType type);
  void field_bool(int16_t id, bool v);
  void field_i32(int16_t id, int32_t v) { field(id, CType::I32); varint(zigzag(v)); }
  void field_i64(int16_t id, int64_t v) { field(id, CType::I64); varint(zigzag(v)); }
  void field_binary(int16_t id, std::string_view v) { field(id, CType::Binary); binary(v); }
  // Opens a nested struct field; close it with end_struct.
  void field_struct(int16_t id) { field(id, CType::Struct); begin_struct(); }
  void field_list(int16_t id, CType element, size_t count) { field(id, CType::List); list_header(element, count); }
  void begin_struct() { stack_.push_back(last_id_); last_id_ = 0; }
  void end_struct() { out_.push_back(0); last_id_ = stack_.back(); stack_.pop_back(); }
  void list_header(CType element, size_t count);
  void raw_byte(uint8_t b) { out_.push_back(char(b)); }
  void i32(int32_t v) { varint(zigzag(v)); }
  void i64(int64_t v) { varint(zigzag(v)); }
  void binary(std::string_view v) { varint(v.size()); out_.append(v); }

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  static uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
  void varint(uint64_t v) {
    while (v >= 0x80) { out_.push_back(char(uint8_t(v) | 0x80)); v >>= 7; }
    out_.push_back(char(v));
  }
  std::string out_;
  int16_t last_id_ = 0;
  std::vector<int16_t> stack_;
};

}  // namespace quorlix::parquet::thrift
