// The Parquet schema tree turned into leaf column descriptors and an Arrow
// schema.
//
// Parquet stores the schema as a depth-first list of elements; the root's
// children are the file's top-level ("root") fields and every primitive
// element is a leaf column, one column chunk per row group in leaf order.
// Flat primitive roots (not repeated, no groups) are decoded; nested roots
// get an Arrow type so messages can name them, and reading them fails with a
// Parquet error. Each leaf carries how its physical values become Arrow
// values (its Conversion).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow/type.h"
#include "common/result.h"
#include "parquet/metadata.h"

namespace quorlix::parquet {

// A hostile footer could nest groups without end; real schemas stay shallow.
inline constexpr int kMaxSchemaDepth = 64;
// Values beyond 38 decimal digits do not fit the engine's 128-bit decimals.
inline constexpr int32_t kMaxDecimalPrecision = 38;

// How a leaf's physical values are turned into its Arrow values.
enum class Conversion : uint8_t {
  None,            // not decodable (nested, or a type without a decoder)
  Null,            // logical UNKNOWN: every value is NULL
  Boolean,
  Int32,           // 4-byte copy: Int32, UInt32, Date32, Time32
  Int32ToInt8,     // narrowing: Int8/UInt8
  Int32ToInt16,    // narrowing: Int16/UInt16
  Int64,           // 8-byte copy: Int64, UInt64, Time64, Timestamp
  Int96ToNanos,    // legacy timestamps: Julian day + nanoseconds of day
  Float,
  Double,
  Int32ToDecimal,
  Int64ToDecimal,
  BytesToDecimal,  // big-endian two's complement (BYTE_ARRAY or FLBA)
  Utf8,            // BYTE_ARRAY, UTF-8 validated
  Binary,          // BYTE_ARRAY
  FixedBinary,     // FLBA: FixedSizeBinary, Float16
};

struct ColumnDescriptor {
  int leaf_index = 0;
  int root_index = 0;
  std::vector<std::string> path;
  PhysicalType physical = PhysicalType::Int32;
  int32_t type_length = 0;
  int16_t max_def_level = 0;
  int16_t max_rep_level = 0;
  arrow::TypeRef arrow_type;  // of the decoded values (flat leaves)
  Conversion conversion = Conversion::None;
  std::string unsupported_reason;  // why conversion is None
};

struct RootField {
  arrow::FieldRef field;
  int first_leaf = 0;
  int num_leaves = 0;
  bool flat = false;  // a single decodable leaf
};

struct SchemaDescriptor {
  std::vector<ColumnDescriptor> leaves;
  std::vector<RootField> roots;
  arrow::SchemaRef arrow_schema;  // one field per root
};

// Builds the descriptor from the footer's schema list, then applies the
// embedded Arrow schema's metadata when the key/value metadata carries one
// whose fields match by name and count.
Result<std::shared_ptr<const SchemaDescriptor>> build_schema(const FileMetaData& metadata);

// The key under which writers embed the base64 Arrow IPC schema.
inline constexpr std::string_view kArrowSchemaKey = "ARROW:schema";

}  // namespace quorlix::parquet
