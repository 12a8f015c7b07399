// Arrow IPC wire constants: flatbuffer field ids of the Schema, Message and
// Footer tables, union tags, enum values and the framing markers. Shared by
// the schema codec, the writers and the readers; nothing here allocates.
#pragma once

#include <cstdint>

namespace quorlix::arrow::ipc::format {

// Message framing: continuation marker, then int32 metadata length.
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// "ARROW1" opens (padded to 8 bytes) and closes the file format.
inline constexpr char kFileMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
// Buffers and metadata are padded to this many bytes so that a reader can map
// buffers in place with SIMD-friendly alignment.
inline constexpr int64_t kAlignment = 64;

// MetadataVersion enum (int16).
inline constexpr int16_t kV4 = 3;
inline constexpr int16_t kV5 = 4;

// Message table.
namespace message {
inline constexpr int kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3,
                     kCustomMetadata = 4;
inline constexpr uint8_t kSchema = 1, kDictionaryBatch = 2, kRecordBatch = 3;
}  // namespace message

// RecordBatch table; FieldNode is struct {i64 length, i64 null_count},
// Buffer is struct {i64 offset, i64 length}.
namespace batch {
inline constexpr int kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3,
                     kVariadicCounts = 4;
}

// DictionaryBatch table.
namespace dictionary_batch {
inline constexpr int kId = 0, kData = 1, kIsDelta = 2;
}

// Footer table; Block is struct {i64 offset, i32 metaDataLength, pad, i64 bodyLength}.
namespace footer {
inline constexpr int kVersion = 0, kSchema = 1, kDictionaries = 2, kRecordBatches = 3,
                     kCustomMetadata = 4;
inline constexpr int kBlockSize = 24;
}  // namespace footer

// Schema table.
namespace schema {
inline constexpr int kEndianness = 0, kFields = 1, kCustomMetadata = 2, kFeatures = 3;
}

// Field table.
namespace field {
inline constexpr int kName = 0, kNullable = 1, kTypeType = 2, kType = 3, kDictionary = 4,
                     kChildren = 5, kCustomMetadata = 6;
}

// DictionaryEncoding table.
namespace dictionary {
inline constexpr int kId = 0, kIndexType = 1, kIsOrdered = 2;
}

// KeyValue table.
namespace key_value {
inline constexpr int kKey = 0, kValue = 1;
}

// Type union tags.
namespace type {
inline constexpr uint8_t kNull = 1, kInt = 2, kFloatingPoint = 3, kBinary = 4, kUtf8 = 5,
                         kBool = 6, kDecimal = 7, kDate = 8, kTime = 9, kTimestamp = 10,
                         kInterval = 11, kList = 12, kStruct = 13, kUnion = 14,
                         kFixedSizeBinary = 15, kFixedSizeList = 16, kMap = 17, kDuration = 18,
                         kLargeBinary = 19, kLargeUtf8 = 20, kLargeList = 21;
}

}  // namespace quorlix::arrow::ipc::format
