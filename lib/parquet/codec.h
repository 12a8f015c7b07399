// Page decompression. Every codec writes into a caller buffer of exactly
// the page's declared uncompressed size, and a stream that decodes to any
// other length is an error, so a lying page header can neither overrun the
// buffer nor leave undefined bytes behind. Snappy is decoded here (the
// library's decoder is slow on pages of narrow integers); the others go to
// their libraries (zstd, zlib, LZ4, Brotli). LZO is not available.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace quorlix::parquet {

// `codec` is the raw footer value (Codec enum).
Status decompress(int32_t codec, const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_size);

}  // namespace quorlix::parquet
