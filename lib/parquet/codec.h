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

// How the Snappy decoder's fast path decodes copy tags. Adaptive (the
// default) picks, block by block of tags, between a branch per copy form
// (cheaper while the forms come in runs) and decoding both forms without a
// branch (cheaper when they mix); every choice writes the same bytes and
// refuses the same streams. Tests pin one to check each against the Snappy
// library; CarefulOnly decodes every tag on the path that checks each length.
enum class SnappyCopyDecoding { Adaptive, Branching, Branchless, CarefulOnly };
void set_snappy_copy_decoding(SnappyCopyDecoding decoding);

}  // namespace quorlix::parquet
