// Columnar data types, fields and schemas.
//
// A DataType is an immutable value shared through TypeRef. Every type has a
// stable display text (to_string) because refusal messages quote it
// ("unsupported input type: Float32"); the texts follow the common Arrow
// debug spelling: "Int64", "Decimal128(38, 2)", "Timestamp(Nanosecond, None)",
// "Timestamp(Millisecond, Some(\"+00:00\"))", "List(Int32)".
//
// Field and Schema carry ordered key/value metadata; equality includes the
// metadata, names, types and nullability.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorlix::arrow {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal128,
  Decimal256,
  Utf8,
  LargeUtf8,
  Binary,
  LargeBinary,
  FixedSizeBinary,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  List,
  LargeList,
  FixedSizeList,
  Struct,
  Map,
  Dictionary,
  Utf8View,
  BinaryView,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };

struct Field;
struct DataType;
using FieldRef = std::shared_ptr<const Field>;
using TypeRef = std::shared_ptr<const DataType>;

// Ordered key/value metadata (order is kept and is part of equality).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Looks a key up in ordered metadata.
const std::string* metadata_get(const Metadata& metadata, std::string_view key);

struct DataType {
  TypeId id = TypeId::Null;
  int32_t precision = 0;   // Decimal128/Decimal256
  int32_t scale = 0;       // Decimal128/Decimal256
  int32_t byte_width = 0;  // FixedSizeBinary width, FixedSizeList size
  TimeUnit unit = TimeUnit::Second;              // Time32/64, Timestamp, Duration
  std::optional<std::string> timezone;           // Timestamp
  IntervalUnit interval_unit = IntervalUnit::YearMonth;
  bool keys_sorted = false;                      // Map
  std::vector<FieldRef> children;  // List item, Struct fields, Map entries
  TypeRef index_type;              // Dictionary keys
  TypeRef value_type;              // Dictionary values

  std::string to_string() const;
  bool operator==(const DataType& other) const;

  // Width in bits of one value in the values buffer of a fixed-width type
  // (Boolean 1, Int32 32, Decimal128 128, FixedSizeBinary 8*width); 0 for
  // variable-width, nested and Null types.
  int bit_width() const;
  bool is_fixed_width() const { return bit_width() > 0; }
  bool is_binary_like() const {  // i32 offsets + data
    return id == TypeId::Utf8 || id == TypeId::Binary;
  }
  bool is_large_binary_like() const {  // i64 offsets + data
    return id == TypeId::LargeUtf8 || id == TypeId::LargeBinary;
  }
};

TypeRef null();
TypeRef boolean();
TypeRef int8();
TypeRef int16();
TypeRef int32();
TypeRef int64();
TypeRef uint8();
TypeRef uint16();
TypeRef uint32();
TypeRef uint64();
TypeRef float16();
TypeRef float32();
TypeRef float64();
TypeRef utf8();
TypeRef large_utf8();
TypeRef binary();
TypeRef large_binary();
TypeRef date32();
TypeRef date64();
TypeRef utf8_view();
TypeRef binary_view();
TypeRef decimal128(int32_t precision, int32_t scale);
TypeRef decimal256(int32_t precision, int32_t scale);
TypeRef fixed_size_binary(int32_t width);
TypeRef time32(TimeUnit unit);
TypeRef time64(TimeUnit unit);
TypeRef timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
TypeRef duration(TimeUnit unit);
TypeRef interval(IntervalUnit unit);
TypeRef list(FieldRef item);
TypeRef large_list(FieldRef item);
TypeRef fixed_size_list(FieldRef item, int32_t size);
TypeRef struct_(std::vector<FieldRef> fields);
TypeRef map(FieldRef entries, bool keys_sorted = false);
TypeRef dictionary(TypeRef index_type, TypeRef value_type);

struct Field {
  std::string name;
  TypeRef type;
  bool nullable = true;
  Metadata metadata;

  Field() = default;
  Field(std::string name_, TypeRef type_, bool nullable_ = true, Metadata metadata_ = {})
      : name(std::move(name_)), type(std::move(type_)), nullable(nullable_),
        metadata(std::move(metadata_)) {}

  bool operator==(const Field& other) const;
  std::string to_string() const;
  // A copy with other metadata / name / nullability.
  FieldRef with_metadata(Metadata m) const;
  FieldRef with_name(std::string n) const;
  FieldRef with_nullable(bool n) const;
};

FieldRef field(std::string name, TypeRef type, bool nullable = true, Metadata metadata = {});

struct Schema;
using SchemaRef = std::shared_ptr<const Schema>;

struct Schema {
  std::vector<FieldRef> fields;
  Metadata metadata;

  Schema() = default;
  explicit Schema(std::vector<FieldRef> fields_, Metadata metadata_ = {})
      : fields(std::move(fields_)), metadata(std::move(metadata_)) {}

  size_t num_fields() const { return fields.size(); }
  const FieldRef& field(size_t i) const { return fields[i]; }
  // Index of the first field with this exact name, or -1.
  int index_of(std::string_view name) const;
  bool operator==(const Schema& other) const;
  std::string to_string() const;
  // The schema of the given field indices, in the order given; an index out
  // of range is an error.
  Result<SchemaRef> project(const std::vector<size_t>& indices) const;
};

SchemaRef schema(std::vector<FieldRef> fields, Metadata metadata = {});

// Deep equality of possibly-null type pointers.
bool type_equals(const TypeRef& a, const TypeRef& b);

}  // namespace quorlix::arrow
