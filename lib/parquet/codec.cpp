#include "parquet/codec.h"

#include <lz4.h>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <cstring>

#include "parquet/error.h"
#include "parquet/metadata.h"

namespace quorlix::parquet {

namespace {

Status snappy_decompress(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  size_t length = 0;
  const char* in = reinterpret_cast<const char*>(src);
  if (!snappy::GetUncompressedLength(in, n, &length) || length != dst_size)
    return parquet_error("corrupt Snappy page: length does not match the page header");
  if (!snappy::RawUncompress(in, n, reinterpret_cast<char*>(dst)))
    return parquet_error("corrupt Snappy page");
  return Ok();
}

Status zstd_decompress(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  size_t r = ZSTD_decompress(dst, dst_size, src, n);
  // The library's own error names are not passed on: some speak of
  // allocation, which would read as a resource failure of the engine.
  if (ZSTD_isError(r)) return parquet_error("corrupt zstd page");
  if (r != dst_size) return parquet_error("zstd page length does not match the page header");
  return Ok();
}

Status gzip_decompress(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  z_stream s{};
  // 15 window bits + 32: accept zlib or gzip headers.
  if (inflateInit2(&s, 15 + 32) != Z_OK) return parquet_error("gzip decoder failed to start");
  s.next_in = const_cast<Bytef*>(src);
  s.next_out = dst;
  size_t in_left = n, out_left = dst_size;
  Status status = Ok();
  while (true) {
    s.avail_in = uInt(std::min<size_t>(in_left, UINT_MAX));
    s.avail_out = uInt(std::min<size_t>(out_left, UINT_MAX));
    uInt before_in = s.avail_in, before_out = s.avail_out;
    int r = inflate(&s, Z_NO_FLUSH);
    in_left -= before_in - s.avail_in;
    out_left -= before_out - s.avail_out;
    if (r == Z_STREAM_END) {
      // Several gzip members may follow each other.
      if (in_left == 0) break;
      if (inflateReset(&s) != Z_OK) { status = parquet_error("corrupt gzip page"); break; }
      continue;
    }
    if (r != Z_OK) { status = parquet_error("corrupt gzip page"); break; }
    if (before_in == s.avail_in && before_out == s.avail_out) {
      status = parquet_error("truncated gzip page");
      break;
    }
  }
  inflateEnd(&s);
  QX_RETURN_IF_ERROR(status);
  if (out_left != 0) return parquet_error("gzip page length does not match the page header");
  return Ok();
}

Status lz4_raw_decompress(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  if (n > size_t(INT_MAX) || dst_size > size_t(INT_MAX)) return parquet_error("LZ4 page too large");
  int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst), int(n), int(dst_size));
  if (r < 0 || size_t(r) != dst_size) return parquet_error("corrupt LZ4 page");
  return Ok();
}

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Hadoop's LZ4 framing: blocks of (u32 BE decompressed size, u32 BE
// compressed size, raw LZ4 block).
bool hadoop_lz4(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  size_t out = 0;
  while (n > 0) {
    if (n < 8) return false;
    uint32_t raw = load_be32(src), packed = load_be32(src + 4);
    src += 8;
    n -= 8;
    if (packed > n || raw > dst_size - out) return false;
    if (lz4_raw_decompress(src, packed, dst + out, raw).has_value() == false) return false;
    src += packed;
    n -= packed;
    out += raw;
  }
  return out == dst_size;
}

bool lz4_frame(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return false;
  size_t out = 0;
  bool ok = true;
  while (n > 0) {
    size_t out_n = dst_size - out, in_n = n;
    size_t r = LZ4F_decompress(ctx, dst + out, &out_n, src, &in_n, nullptr);
    if (LZ4F_isError(r) || (in_n == 0 && out_n == 0)) { ok = false; break; }
    out += out_n;
    src += in_n;
    n -= in_n;
    if (r == 0 && n == 0) break;
  }
  LZ4F_freeDecompressionContext(ctx);
  return ok && out == dst_size;
}

}  // namespace

Status decompress(int32_t codec, const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  switch (Codec(codec)) {
    case Codec::Uncompressed:
      if (n != dst_size) return parquet_error("uncompressed page sizes disagree");
      if (n) std::memcpy(dst, src, n);
      return Ok();
    case Codec::Snappy: return snappy_decompress(src, n, dst, dst_size);
    case Codec::Zstd: return zstd_decompress(src, n, dst, dst_size);
    case Codec::Gzip: return gzip_decompress(src, n, dst, dst_size);
    case Codec::Lz4Raw: return lz4_raw_decompress(src, n, dst, dst_size);
    case Codec::Lz4:
      // Writers disagree on what LZ4 means: Hadoop framing, a bare block, or
      // the LZ4 frame format. Try them in that order.
      if (hadoop_lz4(src, n, dst, dst_size)) return Ok();
      if (lz4_raw_decompress(src, n, dst, dst_size)) return Ok();
      if (lz4_frame(src, n, dst, dst_size)) return Ok();
      return parquet_error("corrupt LZ4 page");
    default:
      break;
  }
  return parquet_error("compression codec " + codec_name(codec) + " is not available");
}

}  // namespace quorlix::parquet
