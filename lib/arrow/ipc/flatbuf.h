// Minimal FlatBuffers encoder and verifying decoder for the Arrow IPC
// metadata (Schema, Message, Footer tables).
//
// Encoding: the caller describes a tree of tables, vectors and strings with
// fb::Builder; `finish(root)` lays it out front to back (root offset first,
// then each object followed by the objects it references), so every uoffset
// points forward as the format requires. Each table gets its own vtable,
// placed just before the table. Scalars are aligned to their size and the
// buffer length is a multiple of 8.
//
// Decoding treats the bytes as untrusted. fb::Table and fb::Vector are views
// that check, on every access, that the vtable, the field, the offset target,
// the vector length and the string's bytes lie inside the buffer; a failure is
// an error value ("Ipc error: invalid flatbuffer: ..."), never an out-of-bounds read.
// Callers bound recursion with kMaxDepth.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorlix::arrow::ipc::fb {

// Nesting limit for decoders walking recursive tables (Field.children): deep
// enough for any real schema, shallow enough that hostile input cannot
// exhaust the stack.
inline constexpr int kMaxDepth = 64;

// ---- Encoding ---------------------------------------------------------------

// Handle to an object registered with a Builder.
struct Ref {
  int32_t index = -1;
  bool valid() const { return index >= 0; }
};

class Builder {
 public:
  // A table under construction; fields are added by id.
  class TableBuilder {
   public:
    void add_bool(int id, bool v) { add_scalar(id, &v, 1); }
    void add_u8(int id, uint8_t v) { add_scalar(id, &v, 1); }
    void add_i16(int id, int16_t v) { add_scalar(id, &v, 2); }
    void add_i32(int id, int32_t v) { add_scalar(id, &v, 4); }
    void add_i64(int id, int64_t v) { add_scalar(id, &v, 8); }
    // Reference to a table, vector or string; an invalid Ref adds nothing.
    void add_ref(int id, Ref r);

   private:
    friend class Builder;
    void add_scalar(int id, const void* v, int size);
    struct Slot {
      int id;
      int size;       // bytes inline (4 for references)
      uint8_t bytes[8];
      int32_t ref;    // object index when a reference, else -1
    };
    std::vector<Slot> slots_;
  };

  TableBuilder table() { return {}; }
  Ref add_table(TableBuilder t);
  Ref add_string(std::string_view s);
  Ref add_table_vector(const std::vector<Ref>& tables);
  // Vector of structs or scalars given as raw little-endian bytes;
  // `element_size` and `alignment` describe one element.
  Ref add_struct_vector(const void* bytes, size_t count, size_t element_size, size_t alignment);

  // Lays out the tree rooted at `root`; the result length is a multiple of 8.
  std::vector<uint8_t> finish(Ref root) const;

 private:
  enum class Kind : uint8_t { Table, String, TableVector, StructVector };
  struct Object {
    Kind kind;
    std::vector<TableBuilder::Slot> slots;  // Table
    std::string bytes;                      // String / StructVector payload
    std::vector<int32_t> refs;              // TableVector
    size_t count = 0;
    size_t alignment = 1;
  };
  std::vector<Object> objects_;
};

// ---- Decoding ---------------------------------------------------------------

class Table;

// A vector inside the buffer: `size()` elements starting at `data_pos`.
class Vector {
 public:
  Vector() = default;
  uint32_t size() const { return size_; }
  // Element i of a vector of tables.
  Result<Table> table(uint32_t i) const;
  // Element i of a vector of structs/scalars, as `element_size` raw bytes.
  const uint8_t* element(uint32_t i) const { return buf_.data() + data_pos_ + size_t(i) * element_size_; }

 private:
  friend class Table;
  std::span<const uint8_t> buf_;
  size_t data_pos_ = 0;
  uint32_t size_ = 0;
  size_t element_size_ = 0;
};

class Table {
 public:
  // The root table of a finished buffer.
  static Result<Table> root(std::span<const uint8_t> buf);

  bool has(int id) const { return field_pos(id) != 0; }
  Result<bool> get_bool(int id, bool def) const;
  Result<uint8_t> get_u8(int id, uint8_t def) const;
  Result<int16_t> get_i16(int id, int16_t def) const;
  Result<int32_t> get_i32(int id, int32_t def) const;
  Result<int64_t> get_i64(int id, int64_t def) const;
  Result<std::optional<Table>> get_table(int id) const;
  Result<std::optional<std::string_view>> get_string(int id) const;
  // A vector whose elements are `element_size` bytes (4 for tables).
  Result<std::optional<Vector>> get_vector(int id, size_t element_size) const;

 private:
  friend class Vector;
  static Result<Table> at(std::span<const uint8_t> buf, size_t pos);
  // Absolute position of field `id` inside the table, 0 when absent.
  size_t field_pos(int id) const;
  Result<size_t> scalar_pos(int id, size_t size) const;
  Result<size_t> deref(int id) const;  // target of an offset field, 0 when absent

  std::span<const uint8_t> buf_;
  size_t pos_ = 0;
  size_t vtable_pos_ = 0;
  uint16_t vtable_size_ = 0;
  uint16_t table_size_ = 0;
};

}  // namespace quorlix::arrow::ipc::fb
