// Parquet file metadata: the footer's FileMetaData and the page headers,
// decoded from and encoded to the Thrift compact protocol.
//
// Decoding keeps only the fields this engine uses and skips every other
// field, known or unknown, so newer writers' extensions read fine. Counts
// and sizes are kept raw and signed exactly as the file states them; the
// readers check them against the file before trusting them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorlix::parquet {

enum class PhysicalType : int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};
const char* physical_type_name(PhysicalType t);

enum class Repetition : int32_t { Required = 0, Optional = 1, Repeated = 2 };

enum class ConvertedType : int32_t {
  Utf8 = 0, Map = 1, MapKeyValue = 2, List = 3, Enum = 4, Decimal = 5, Date = 6,
  TimeMillis = 7, TimeMicros = 8, TimestampMillis = 9, TimestampMicros = 10,
  Uint8 = 11, Uint16 = 12, Uint32 = 13, Uint64 = 14, Int8 = 15, Int16 = 16,
  Int32 = 17, Int64 = 18, Json = 19, Bson = 20, Interval = 21,
};

enum class Codec : int32_t {
  Uncompressed = 0, Snappy = 1, Gzip = 2, Lzo = 3, Brotli = 4, Lz4 = 5, Zstd = 6, Lz4Raw = 7,
};
std::string codec_name(int32_t codec);

enum class Encoding : int32_t {
  Plain = 0, PlainDictionary = 2, Rle = 3, BitPacked = 4, DeltaBinaryPacked = 5,
  DeltaLengthByteArray = 6, DeltaByteArray = 7, RleDictionary = 8, ByteStreamSplit = 9,
};
std::string encoding_name(int32_t encoding);

enum class PageType : int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

enum class TimeUnitKind : uint8_t { Millis, Micros, Nanos };

// The LogicalType union; `kind` names the member that was set.
struct LogicalType {
  enum class Kind : uint8_t {
    None, String, Map, List, Enum, Decimal, Date, Time, Timestamp, Integer,
    Unknown, Json, Bson, Uuid, Float16, Variant, Geometry, Geography, Other,
  };
  Kind kind = Kind::None;
  int32_t scale = 0, precision = 0;     // Decimal
  bool adjusted_to_utc = false;         // Time, Timestamp
  TimeUnitKind unit = TimeUnitKind::Millis;
  int32_t bit_width = 0;                // Integer
  bool is_signed = true;
  int16_t other_id = 0;                 // union member id of Kind::Other
};

struct SchemaElement {
  std::optional<int32_t> type;  // PhysicalType, raw
  int32_t type_length = 0;
  std::optional<int32_t> repetition;
  std::string name;
  int32_t num_children = 0;
  std::optional<int32_t> converted_type;
  int32_t scale = 0;
  int32_t precision = 0;
  std::optional<int32_t> field_id;
  LogicalType logical;
};

struct Statistics {
  std::optional<std::string> max, min, max_value, min_value;
  std::optional<int64_t> null_count, distinct_count;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct ColumnMetaData {
  int32_t type = 0;
  std::vector<int32_t> encodings;
  std::vector<std::string> path_in_schema;
  int32_t codec = 0;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
  bool encrypted = false;  // crypto metadata or encrypted column metadata present
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
};

struct FileMetaData {
  int32_t version = 0;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::optional<std::string> created_by;
  bool encrypted = false;  // encryption_algorithm present (plaintext-footer mode)
};

struct DataPageHeader {
  int32_t num_values = 0;
  int32_t encoding = 0;
  int32_t definition_level_encoding = 0;
  int32_t repetition_level_encoding = 0;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  int32_t encoding = 0;
};

struct DataPageHeaderV2 {
  int32_t num_values = 0;
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  int32_t encoding = 0;
  int32_t definition_levels_byte_length = 0;
  int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
};

struct PageHeader {
  int32_t type = 0;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page;
  std::optional<DictionaryPageHeader> dictionary_page;
  std::optional<DataPageHeaderV2> data_page_v2;
};

Result<FileMetaData> decode_file_metadata(const uint8_t* data, size_t size);
// Decodes one page header at the start of [data, data+size); `header_size`
// receives the bytes it took.
Result<PageHeader> decode_page_header(const uint8_t* data, size_t size, size_t& header_size);

std::string encode_file_metadata(const FileMetaData& metadata);
std::string encode_page_header(const PageHeader& header);

}  // namespace quorlix::parquet
