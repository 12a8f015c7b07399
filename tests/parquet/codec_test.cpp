// Our Snappy decoder against the Snappy library: streams the library
// compresses (random bytes, narrow integers, periodic patterns of every
// short period, text) decode to the original, and damaged streams either
// fail cleanly or decode exactly as the library decodes them. Brotli pages
// round-trip through the Brotli encoder, and a page whose stream does not
// decode to exactly the declared size is refused.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parquet/codec.h"
#include "parquet/column_reader.h"
#include "parquet/metadata.h"

namespace quorlix::parquet {
namespace {

// Bytes of one of several shapes a page may hold.
std::string sample(std::mt19937_64& rng, size_t n) {
  std::string s;
  s.reserve(n + 64);
  switch (rng() % 6) {
    case 0:  // incompressible
      while (s.size() < n) s.push_back(char(rng()));
      break;
    case 1:  // little-endian integers below 2^24, as prices are stored
      while (s.size() < n) {
        const uint64_t v = rng() % (uint64_t(1) << (8 + rng() % 17));
        s.append(reinterpret_cast<const char*>(&v), 8);
      }
      break;
    case 2: {  // a short period with rare changes: overlapping copies
      const size_t period = 1 + rng() % 20;
      std::string unit;
      for (size_t i = 0; i < period; ++i) unit.push_back(char(rng()));
      while (s.size() < n) {
        s += unit;
        if (rng() % 50 == 0) s.push_back(char(rng()));
      }
      break;
    }
    case 3: {  // words
      const char* words[] = {"quick ", "brown ", "fox ", "jumps ", "over ", "the ", "lazy ", "dog. "};
      while (s.size() < n) s += words[rng() % 8];
      break;
    }
    case 5: {  // ascending 8-byte keys, each repeated 1 to 7 times (an order's line items)
      uint64_t key = rng() % 100000;
      while (s.size() < n) {
        key += 1 + rng() % 40;
        for (int k = 1 + int(rng() % 7); k > 0; --k) s.append(reinterpret_cast<const char*>(&key), 8);
      }
      break;
    }
    default:  // long runs of one byte between random stretches
      while (s.size() < n) {
        s.append(rng() % 300, char(rng() % 3));
        for (int k = int(rng() % 40); k > 0; --k) s.push_back(char(rng()));
      }
      break;
  }
  s.resize(n);
  return s;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(SnappyTest, DecodesWhatTheLibraryCompressed) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 600; ++round) {
    const size_t sizes[] = {0, 1, 15, 16, 17, 64, 79, 80, 81, 1000, 65535, 65536, 65537, 300000};
    const size_t n = round % 3 == 0 ? sizes[rng() % 14] : rng() % 20000;
    const std::string raw = sample(rng, n);
    std::string packed;
    snappy::Compress(raw.data(), raw.size(), &packed);
    std::string out(n, '\x55');
    auto st = decompress(int32_t(Codec::Snappy), u8(packed), packed.size(), reinterpret_cast<uint8_t*>(out.data()), n);
    ASSERT_TRUE(st) << st.error() << " round " << round;
    ASSERT_EQ(out, raw) << "round " << round << " size " << n;
    // Any other declared size is refused.
    std::string wrong(n + 1, '\0');
    EXPECT_FALSE(decompress(int32_t(Codec::Snappy), u8(packed), packed.size(),
                            reinterpret_cast<uint8_t*>(wrong.data()), n + 1));
  }
}

// Hand-made copies at every offset 1..20 and length 1..64, in the 2-byte
// offset form and (lengths 4..11) the 1-byte one, placed both far from the
// end of the output (fast path) and at its very end (careful path).
TEST(SnappyTest, OverlappingCopiesAtEveryOffsetAndLength) {
  for (size_t offset = 1; offset <= 20; ++offset) {
    for (size_t len = 1; len <= 64; ++len) {
      for (const auto& [tail, one_byte] : {std::pair{size_t(0), false}, std::pair{size_t(200), false},
                                           std::pair{size_t(0), true}, std::pair{size_t(200), true}}) {
        if (one_byte && (len < 4 || len > 11)) continue;
        std::string want;
        for (size_t i = 0; i < offset; ++i) want.push_back(char('a' + i));
        for (size_t i = 0; i < len; ++i) want.push_back(want[want.size() - offset]);
        std::string t(tail, 'z');
        want += t;
        std::string s;
        // Preamble, then a literal of `offset` bytes, the copy (2-byte
        // offset form), and a literal tail.
        uint64_t total = want.size();
        while (total >= 0x80) {
          s.push_back(char(0x80 | (total & 0x7f)));
          total >>= 7;
        }
        s.push_back(char(total));
        s.push_back(char((offset - 1) << 2));
        for (size_t i = 0; i < offset; ++i) s.push_back(char('a' + i));
        if (one_byte) {
          s.push_back(char(((offset >> 8) << 5) | ((len - 4) << 2) | 1));
          s.push_back(char(offset & 0xff));
        } else {
          s.push_back(char(((len - 1) << 2) | 2));
          s.push_back(char(offset & 0xff));
          s.push_back(char(offset >> 8));
        }
        if (tail) {
          s.push_back(char(60 << 2));  // literal, length in one more byte
          s.push_back(char(tail - 1));
          s += t;
        }
        std::string out(want.size(), '\0');
        auto st = decompress(int32_t(Codec::Snappy), u8(s), s.size(), reinterpret_cast<uint8_t*>(out.data()),
                             out.size());
        ASSERT_TRUE(st) << st.error();
        ASSERT_EQ(out, want) << "offset " << offset << " len " << len << " tail " << tail << " one-byte form "
                             << one_byte;
      }
    }
  }
}

// Damaged streams: our verdict and output agree with the library's, and
// nothing is read or written out of bounds (the tests run under ASan).
TEST(SnappyTest, DamagedStreamsAgreeWithTheLibrary) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 3000; ++round) {
    const std::string raw = sample(rng, rng() % 3000);
    std::string packed;
    snappy::Compress(raw.data(), raw.size(), &packed);
    switch (rng() % 3) {
      case 0: packed.resize(rng() % (packed.size() + 1)); break;
      case 1:
        for (int k = 1 + int(rng() % 3); k > 0 && !packed.empty(); --k) packed[rng() % packed.size()] = char(rng());
        break;
      default: packed.push_back(char(rng())); break;
    }
    size_t length = 0;
    if (!snappy::GetUncompressedLength(packed.data(), packed.size(), &length) || length > 1 << 20) continue;
    std::string ours(length, '\0'), theirs(length, '\0');
    const bool ok = decompress(int32_t(Codec::Snappy), u8(packed), packed.size(),
                               reinterpret_cast<uint8_t*>(ours.data()), length)
                        .has_value();
    const bool lib_ok = snappy::RawUncompress(packed.data(), packed.size(), theirs.data());
    ASSERT_EQ(ok, lib_ok) << "round " << round;
    if (ok) {
      ASSERT_EQ(ours, theirs) << "round " << round;
    }
  }
}

std::string brotli_compress(const std::string& raw, int quality) {
  std::string packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t n = packed.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), u8(raw), &n,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(n);
  return packed;
}

TEST(BrotliTest, DecodesWhatTheEncoderCompressedAtExactlyTheDeclaredSize) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 120; ++round) {
    const size_t sizes[] = {0, 1, 100, 65536, 300000};
    const size_t n = round % 4 == 0 ? sizes[rng() % 5] : rng() % 20000;
    const std::string raw = sample(rng, n);
    const std::string packed = brotli_compress(raw, int(rng() % 12));
    std::string out(n, '\x55');
    auto st = decompress(int32_t(Codec::Brotli), u8(packed), packed.size(), reinterpret_cast<uint8_t*>(out.data()), n);
    ASSERT_TRUE(st) << st.error() << " round " << round;
    ASSERT_EQ(out, raw) << "round " << round;
    // A header that declares one byte more or less is refused.
    std::string longer(n + 1, '\0');
    auto more = decompress(int32_t(Codec::Brotli), u8(packed), packed.size(),
                           reinterpret_cast<uint8_t*>(longer.data()), n + 1);
    ASSERT_FALSE(more);
    EXPECT_NE(more.error().find("does not match the page header"), std::string::npos) << more.error();
    if (n > 0) {
      auto fewer = decompress(int32_t(Codec::Brotli), u8(packed), packed.size(),
                              reinterpret_cast<uint8_t*>(longer.data()), n - 1);
      ASSERT_FALSE(fewer);
      EXPECT_NE(fewer.error().find("does not match the page header"), std::string::npos) << fewer.error();
    }
  }
}

// Truncated, damaged and over-long streams fail cleanly or decode to the
// declared size; never out of bounds (the tests run under ASan).
TEST(BrotliTest, DamagedStreamsFailCleanly) {
  std::mt19937_64 rng(29);
  for (int round = 0; round < 1500; ++round) {
    const std::string raw = sample(rng, 1 + rng() % 4000);
    std::string packed = brotli_compress(raw, 5);
    const int damage = int(rng() % 3);
    switch (damage) {
      case 0: packed.resize(rng() % packed.size()); break;
      case 1: packed[rng() % packed.size()] = char(rng()); break;
      default: packed.push_back(char(rng())); break;
    }
    std::vector<uint8_t> out(raw.size());
    auto st = decompress(int32_t(Codec::Brotli), u8(packed), packed.size(), out.data(), out.size());
    if (damage != 1) {
      ASSERT_FALSE(st) << "round " << round;  // a cut or an appended byte is always seen
    }
    if (!st) {
      EXPECT_EQ(st.error().rfind("Parquet error: ", 0), 0u) << st.error();
    }
  }
}

}  // namespace
}  // namespace quorlix::parquet

namespace quorlix::parquet {
namespace {

// A column chunk of one Snappy-compressed PLAIN page of `values` INT64s
// (value i = seed + i).
std::string snappy_int64_chunk(int64_t values, int64_t seed) {
  std::string raw;
  for (int64_t i = 0; i < values; ++i) {
    const int64_t v = seed + i;
    raw.append(reinterpret_cast<const char*>(&v), 8);
  }
  std::string packed;
  snappy::Compress(raw.data(), raw.size(), &packed);
  PageHeader h;
  h.type = int32_t(PageType::DataPage);
  h.uncompressed_page_size = int32_t(raw.size());
  h.compressed_page_size = int32_t(packed.size());
  h.data_page.emplace();
  h.data_page->num_values = int32_t(values);
  h.data_page->encoding = int32_t(Encoding::Plain);
  h.data_page->definition_level_encoding = int32_t(Encoding::Rle);
  h.data_page->repetition_level_encoding = int32_t(Encoding::Rle);
  return encode_page_header(h) + packed;
}

std::vector<int64_t> read_chunk(const std::string& chunk, int64_t rows, const std::vector<int64_t>& steps) {
  ColumnDescriptor d;
  d.path = {"x"};
  d.physical = PhysicalType::Int64;
  d.arrow_type = arrow::int64();
  d.conversion = Conversion::Int64;
  ColumnChunkReader r(d, int32_t(Codec::Snappy), arrow::Buffer::copy_of(chunk), rows);
  ColumnBuilder b(d, d.arrow_type);
  for (int64_t s : steps) {
    auto st = s > 0 ? r.read(s, b) : r.skip(-s);
    EXPECT_TRUE(st) << st.error();
  }
  auto a = b.finish();
  EXPECT_TRUE(a) << a.error();
  return std::vector<int64_t>((*a)->values<int64_t>(), (*a)->values<int64_t>() + (*a)->length);
}

// Readers on one thread hand their decompression buffers on: the next
// reader of a page of about the same size takes the one left behind
// (nothing is allocated and faulted in again), a much smaller page does not
// take a block twice its size, and what every reader decodes is exactly
// its own page, whichever buffer held it.
TEST(PageStoreTest, ReadersOnOneThreadReuseDecompressionBuffers) {
  std::thread([] {
    EXPECT_EQ(waiting_page_buffers(), 0u);
    const struct {
      int64_t values, seed;
      std::vector<int64_t> steps;
      size_t waiting_after;
    } cases[] = {
        {20000, 0, {20000}, 1},           // 160,000 bytes: left behind
        {20000, 7, {5, -19990, 5}, 1},    // the same size: taken, and left again
        {19000, 100, {-18000, 1000}, 1},  // a little smaller: takes it too
        {30000, 9, {30000}, 2},           // larger: a new one, both wait
        {9000, 3, {9000}, 3},             // under half of either: a new one
        {100, 5, {100}, 3},               // small pages never wait here
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.values);
      const std::string chunk = snappy_int64_chunk(c.values, c.seed);
      std::vector<int64_t> want;
      int64_t at = 0;
      for (int64_t s : c.steps) {
        if (s > 0)
          for (int64_t i = 0; i < s; ++i) want.push_back(c.seed + at + i);
        at += s > 0 ? s : -s;
      }
      EXPECT_EQ(read_chunk(chunk, c.values, c.steps), want);
      EXPECT_EQ(waiting_page_buffers(), c.waiting_after);
    }
  }).join();
}

}  // namespace
}  // namespace quorlix::parquet
