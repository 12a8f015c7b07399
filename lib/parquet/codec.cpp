#include "parquet/codec.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "parquet/encoding.h"
#include "parquet/error.h"
#include "parquet/metadata.h"

namespace quorlix::parquet {

namespace {

// Snappy's raw format, decoded here rather than by the library: the
// library copies every back-reference through an out-of-line memmove, and
// pages of narrow integers (prices, keys) are mostly 2-byte literals and
// short back-references, about two tags per value. Tags whose bytes and
// worst-case over-copy fit well inside both buffers take the fast path;
// overlapping copies from fewer than 8 bytes back, long literals and the
// last bytes of either buffer take a careful path that checks every length.
//
// Output slack the fast path needs: an overlapping or long copy is written
// as a fixed 64 bytes, a literal of at most 16 bytes as 16.
constexpr ptrdiff_t kSnappyFastOut = 80;
// Input slack: a tag and a short literal read as 16 bytes, with room to
// spare.
constexpr ptrdiff_t kSnappyFastIn = 21;

// One tag with every length checked; false on a damaged stream.
inline bool snappy_step(const uint8_t*& ip, const uint8_t* ip_end, uint8_t*& op, uint8_t* base, uint8_t* op_end) {
  const uint32_t tag = *ip++;
  if ((tag & 3) == 0) {
    size_t len = (tag >> 2) + 1;
    if (len > 60) {
      const size_t bytes = len - 60;
      if (size_t(ip_end - ip) < bytes) return false;
      size_t v = 0;
      for (size_t k = 0; k < bytes; ++k) v |= size_t(ip[k]) << (8 * k);
      ip += bytes;
      len = v + 1;
    }
    if (size_t(ip_end - ip) < len || size_t(op_end - op) < len) return false;
    std::memcpy(op, ip, len);
    op += len;
    ip += len;
    return true;
  }
  // Copies: 1-byte offsets (plus three high bits in the tag) with lengths
  // 4..11, or 2- and 4-byte offsets with lengths 1..64.
  const size_t extra = (tag & 3) == 1 ? 1 : (tag & 3) == 2 ? 2 : 4;
  if (size_t(ip_end - ip) < extra) return false;
  size_t offset = (tag & 3) == 1 ? (tag >> 5) << 8 : 0;
  for (size_t k = 0; k < extra; ++k) offset |= size_t(ip[k]) << (8 * k);
  ip += extra;
  const size_t len = (tag & 3) == 1 ? 4 + ((tag >> 2) & 7) : (tag >> 2) + 1;
  if (offset == 0 || offset > size_t(op - base) || len > size_t(op_end - op)) return false;
  const uint8_t* src = op - offset;
  uint8_t* const stop = op + len;
  if (op_end - op < kSnappyFastOut) {
    // Byte by byte: an overlapping copy repeats its pattern.
    while (op < stop) *op++ = *src++;
    return true;
  }
  if (offset >= 16) {
    for (; op < stop; op += 16, src += 16) std::memcpy(op, src, 16);
  } else {
    // Double the pattern until it spans 8 bytes, then move 8 at a time;
    // each move reads only bytes already written.
    while (op - src < 8) {
      uint8_t v[8];
      std::memcpy(v, src, 8);  // overlaps the destination: load, then store
      std::memcpy(op, v, 8);
      op += op - src;
    }
    for (; op < stop; op += 8, src += 8) std::memcpy(op, src, 8);
  }
  op = stop;
  return true;
}

// The two copy forms the fast path takes (1- and 2-byte offsets), by tag:
// the length, and the offset bits the 1-byte form keeps in its tag.
struct SnappyCopyTags {
  uint32_t entry[256] = {};  // length | high offset bits << 8
};

constexpr SnappyCopyTags make_snappy_copy_tags() {
  SnappyCopyTags t;
  for (uint32_t tag = 0; tag < 256; ++tag) {
    if ((tag & 3) == 1) t.entry[tag] = (4 + ((tag >> 2) & 7)) | ((tag >> 5) << 16);
    if ((tag & 3) == 2) t.entry[tag] = (tag >> 2) + 1;
  }
  return t;
}

constexpr SnappyCopyTags kSnappyCopyTags = make_snappy_copy_tags();

// A copy that overlaps its source or is longer than 16 bytes, from at least
// 8 bytes back: a fixed 64 bytes in moves that each read only bytes already
// written (so an overlap repeats the pattern as the format asks), instead
// of a loop whose count the predictor would have to guess. Runs of a
// repeated 8-byte value (sorted keys: an order's line items) are copies
// from 8 back, stored from one load.
inline void snappy_copy_64(uint8_t* op, const uint8_t* from, size_t offset) {
  if (offset >= 16) {
    for (int k = 0; k < 64; k += 16) {
      uint8_t v[16];
      std::memcpy(v, from + k, 16);
      std::memcpy(op + k, v, 16);
    }
  } else if (offset == 8) {
    uint8_t v[8];
    std::memcpy(v, from, 8);
    for (int k = 0; k < 64; k += 8) std::memcpy(op + k, v, 8);
  } else {
    for (int k = 0; k < 64; k += 8) {
      uint8_t v[8];
      std::memcpy(v, from + k, 8);
      std::memcpy(op + k, v, 8);
    }
  }
}

// Where the fast path may run: tags starting at or before ip_fast while the
// output is at or before op_fast.
struct SnappyCursor {
  const uint8_t* ip;
  uint8_t* op;
  uint8_t* base;
  const uint8_t* ip_fast;
  uint8_t* op_fast;
};

// The fast path runs in blocks of tags that start within this many bytes
// of input; after each, a count of the copies whose form differs from that
// of the copy two before (a guess that both runs and strict alternation of
// forms satisfy, as the branch predictor does) picks how the next block
// decodes copies.
constexpr ptrdiff_t kSnappyBlockBytes = 384;
// Guesses missed per block from which the branch-free decoding pays: below
// it, the predictor guesses the form often enough that the branch's fixed
// tag length (the next tag can be read before this one's byte arrives)
// wins; above it, its misses cost more. Sorted keys with runs (about 16
// per block) stay on the branches; prices and foreign keys (26 to 38)
// leave them.
constexpr uint32_t kSnappyBranchlessFrom = 22;
// A block reads at most kSnappyBlockBytes + 17 bytes of input (its last
// tag may be a 16-byte literal) and writes at most 22 bytes of output per
// byte it reads (a 3-byte copy tag writes up to 64). With this much room
// left past the output's position at its start, no tag of the block needs
// to check the output's room.
constexpr ptrdiff_t kSnappySpaciousOut = 32 * (kSnappyBlockBytes + 32);

// One block of tags with one branch per copy form. Literals of up to 16
// bytes and copies of up to 16 bytes that do not overlap their source move
// as one 16-byte load and store. Returns false when it stopped at a tag the
// fast path does not take; true at the end of the block or of the room the
// fast path may use. `misses` counts the copies whose form differs from
// the one two before. kSpacious: the output has kSnappySpaciousOut of room.
template <bool kSpacious>
bool snappy_block_branching(SnappyCursor& c, uint32_t& misses) {
  const uint8_t* ip = c.ip;
  uint8_t* op = c.op;
  uint32_t last = 0, last2 = 0, missed = 0;
  bool more = true;
  const uint8_t* const ip_stop = c.ip_fast - c.ip > kSnappyBlockBytes ? c.ip + kSnappyBlockBytes : c.ip_fast;
  while (true) {
    const uint32_t tag = ip[0];
    const uint8_t* from;
    size_t len;
    if ((tag & 3) == 0) {
      len = (tag >> 2) + 1;
      if (len > 16) {
        more = false;
        break;
      }
      from = ip + 1;
      ip += len + 1;
    } else if ((tag & 3) == 1) {
      len = 4 + ((tag >> 2) & 7);
      const size_t offset = ((tag >> 5) << 8) | ip[1];
      if (offset - 1 >= size_t(op - c.base)) {
        more = false;
        break;
      }
      missed += last2;
      last2 = last;
      last = 0;
      from = op - offset;
      if (offset < len) {
        if (offset < 8) {
          more = false;
          break;
        }
        ip += 2;
        snappy_copy_64(op, from, offset);
        op += len;
        if (ip > ip_stop || (!kSpacious && op > c.op_fast)) break;
        continue;
      }
      ip += 2;
    } else if ((tag & 3) == 2) {
      len = (tag >> 2) + 1;
      uint16_t offset16;
      std::memcpy(&offset16, ip + 1, 2);
      const size_t offset = offset16;
      if (offset - 1 >= size_t(op - c.base)) {
        more = false;
        break;
      }
      missed += last2 ^ 1;
      last2 = last;
      last = 1;
      from = op - offset;
      if (len > 16 || offset < len) {
        if (offset < 8) {
          more = false;
          break;
        }
        ip += 3;
        snappy_copy_64(op, from, offset);
        op += len;
        if (ip > ip_stop || (!kSpacious && op > c.op_fast)) break;
        continue;
      }
      ip += 3;
    } else {
      more = false;
      break;
    }
    uint8_t v[16];
    std::memcpy(v, from, 16);
    std::memcpy(op, v, 16);
    op += len;
    if (ip > ip_stop || (!kSpacious && op > c.op_fast)) break;
  }
  c.ip = ip;
  c.op = op;
  misses = missed;
  return more;
}

// The same tags with both copy forms decoded without a branch: the length
// and offset from a table and a mask, and the next tag picked from the
// copy's own four bytes by a conditional move, so that it does not wait for
// a load at the advanced input position.
template <bool kSpacious>
bool snappy_block_branchless(SnappyCursor& c, uint32_t& misses) {
  const uint8_t* ip = c.ip;
  uint8_t* op = c.op;
  uint32_t last = 0, last2 = 0, missed = 0;
  bool more = true;
  uint32_t tag = ip[0];
  const uint8_t* const ip_stop = c.ip_fast - c.ip > kSnappyBlockBytes ? c.ip + kSnappyBlockBytes : c.ip_fast;
  while (true) {
    if ((tag & 3) == 0) {
      const size_t len = (tag >> 2) + 1;
      if (len > 16) {
        more = false;
        break;
      }
      uint8_t v[16];
      std::memcpy(v, ip + 1, 16);
      std::memcpy(op, v, 16);
      op += len;
      ip += len + 1;
      if (ip > ip_stop || (!kSpacious && op > c.op_fast)) break;
      tag = ip[0];
      continue;
    }
    if ((tag & 3) == 3) {
      more = false;
      break;
    }
    uint32_t bytes;  // the tag and the three bytes after it
    std::memcpy(&bytes, ip, 4);
    const uint32_t two = (tag >> 1) & 1;  // the 2-byte offset form
    const uint32_t entry = kSnappyCopyTags.entry[tag];
    const size_t offset = ((bytes >> 8) & (0xffu | (0xff00u & (0u - two)))) | (entry >> 8);
    const size_t len = entry & 0xff;
    if (offset - 1 >= size_t(op - c.base)) {
      more = false;
      break;
    }
    const uint8_t* const from = op - offset;
    const uint32_t next_tag = two ? bytes >> 24 : (bytes >> 16) & 0xff;
    if (len > 16 || offset < len) {
      if (offset < 8) {
        more = false;
        break;
      }
      snappy_copy_64(op, from, offset);
    } else {
      uint8_t v[16];
      std::memcpy(v, from, 16);
      std::memcpy(op, v, 16);
    }
    missed += two ^ last2;
    last2 = last;
    last = two;
    op += len;
    ip += 2 + two;
    if (ip > ip_stop || (!kSpacious && op > c.op_fast)) break;
    tag = next_tag;
  }
  c.ip = ip;
  c.op = op;
  misses = missed;
  return more;
}

std::atomic<SnappyCopyDecoding> snappy_copy_decoding{SnappyCopyDecoding::Adaptive};

bool snappy_raw(const uint8_t* ip, const uint8_t* ip_end, uint8_t* const base, uint8_t* const op_end) {
  const SnappyCopyDecoding mode = snappy_copy_decoding.load(std::memory_order_relaxed);
  // The fast path's room, as the last positions at which it may start a
  // tag (pointer compares in its loops, not lengths); none when either
  // buffer is shorter than the slack it needs.
  const bool roomy = mode != SnappyCopyDecoding::CarefulOnly && ip_end - ip >= kSnappyFastIn &&
                     op_end - base >= kSnappyFastOut;
  SnappyCursor c{ip, base, base, roomy ? ip_end - kSnappyFastIn : ip, roomy ? op_end - kSnappyFastOut : base};
  bool branchless = mode == SnappyCopyDecoding::Branchless;
  while (c.ip < ip_end) {
    if (roomy) {
      while (c.ip <= c.ip_fast && c.op <= c.op_fast) {
        uint32_t misses = 0;
        const bool spacious = c.op_fast - c.op >= kSnappySpaciousOut;
        const bool more = branchless ? (spacious ? snappy_block_branchless<true>(c, misses)
                                                 : snappy_block_branchless<false>(c, misses))
                                     : (spacious ? snappy_block_branching<true>(c, misses)
                                                 : snappy_block_branching<false>(c, misses));
        if (!more) break;
        if (mode == SnappyCopyDecoding::Adaptive) branchless = misses >= kSnappyBranchlessFrom;
      }
    }
    if (c.ip >= ip_end) break;
    if (!snappy_step(c.ip, ip_end, c.op, base, op_end)) return false;
  }
  return c.op == op_end;
}

}  // namespace

void set_snappy_copy_decoding(SnappyCopyDecoding decoding) {
  snappy_copy_decoding.store(decoding, std::memory_order_relaxed);
}

namespace {

Status snappy_decompress(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  const uint8_t* p = src;
  const uint8_t* end = src + n;
  uint64_t length = 0;
  // The preamble is the uncompressed length, a varint of at most 32 bits.
  if (!read_uleb(p, end, length) || length > UINT32_MAX || length != dst_size)
    return parquet_error("corrupt Snappy page: length does not match the page header");
  if (!snappy_raw(p, end, dst, dst + dst_size)) return parquet_error("corrupt Snappy page");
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

// Brotli through the library's streaming decoder, so that a stream longer
// than the page header declares (the output buffer fills first) is told
// apart from a damaged or truncated one. Without the large-window flag the
// decoder's window stays at most 16 MiB, whatever the stream asks for.
Status brotli_decompress(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return parquet_error("Brotli decoder failed to start");
  size_t in_left = n, out_left = dst_size;
  const uint8_t* in = src;
  uint8_t* out = dst;
  const BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &out, nullptr);
  BrotliDecoderDestroyInstance(state);
  switch (r) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      if (in_left != 0) return parquet_error("corrupt Brotli page");  // bytes after the stream's end
      if (out_left != 0) return parquet_error("Brotli page length does not match the page header");
      return Ok();
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return parquet_error("Brotli page length does not match the page header");
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return parquet_error("truncated Brotli page");
    default:
      return parquet_error("corrupt Brotli page");
  }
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
    case Codec::Brotli: return brotli_decompress(src, n, dst, dst_size);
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
