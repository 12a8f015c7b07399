// Arrow IPC schema codec: Schema <-> the Schema flatbuffer table, the framed
// Schema message, and base64 for the "ARROW:schema" value Parquet files carry.
//
// Types that round-trip: Null, Boolean, Int8..64, UInt8..64, Float16/32/64,
// Decimal128/256, Utf8, LargeUtf8, Binary, LargeBinary, FixedSizeBinary,
// Date32/64, Time32/64, Timestamp (with time zone), Duration, Interval, List,
// LargeList, FixedSizeList, Struct, Map, and dictionary-encoded fields (index
// and value types). View types and unions are refused. Field and schema
// metadata keep their order.
//
// A framed message is: int32 0xFFFFFFFF, int32 LE metadata length, the
// Message flatbuffer padded to the alignment. The legacy framing (no
// continuation marker) is accepted when decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/ipc/flatbuf.h"
#include "arrow/type.h"
#include "common/result.h"

namespace quorlix::arrow::ipc {

// The full framed Schema message (continuation + length + Message flatbuffer,
// metadata version V5), padded so its length is a multiple of `alignment`
// (8 or 64). Fails for types IPC cannot carry.
Result<std::vector<uint8_t>> encode_schema_message(const Schema& schema, int64_t alignment = 8);

// Decodes a framed Schema message, with or without the continuation marker.
// Trailing bytes after the message are ignored.
Result<SchemaRef> decode_schema_message(std::span<const uint8_t> bytes);
inline Result<SchemaRef> decode_schema_message(std::string_view bytes) {
  return decode_schema_message(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Standard base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts padded or unpadded input; any other character is an error.
Result<std::string> base64_decode(std::string_view text);

// ---- Building blocks shared with the message writers and readers ----------

// Adds a Schema table to `b`; fails for types IPC cannot carry.
Result<fb::Ref> build_schema(fb::Builder& b, const Schema& schema);
// Reads a Schema table; when `dictionary_ids` is given, the ids of the
// dictionary-encoded fields are appended to it in schema pre-order.
Result<SchemaRef> parse_schema(const fb::Table& table,
                               std::vector<int64_t>* dictionary_ids = nullptr);
// Adds a vector of KeyValue tables (invalid Ref when `metadata` is empty).
fb::Ref build_metadata(fb::Builder& b, const Metadata& metadata);

// Wraps a Message flatbuffer in the framing above, padding the flatbuffer so
// that 8 + its length is a multiple of `alignment`.
std::vector<uint8_t> frame_message(const std::vector<uint8_t>& flatbuffer, int64_t alignment);

// Ids the writer gives to dictionary-encoded fields, in depth-first order.
// Used when a schema with dictionary fields is encoded.
inline constexpr int64_t kFirstDictionaryId = 0;

}  // namespace quorlix::arrow::ipc
