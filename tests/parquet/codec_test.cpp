// Our Snappy decoder against the Snappy library: streams the library
// compresses (random bytes, narrow integers, periodic patterns of every
// short period, text) decode to the original, and damaged streams either
// fail cleanly or decode exactly as the library decodes them. Brotli pages
// round-trip through the Brotli encoder, and a page whose stream does not
// decode to exactly the declared size is refused.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// Every way the fast path may decode copy tags, and the careful path alone
// (the reference the others must match, verdicts and messages included).
constexpr SnappyCopyDecoding kSnappyRoads[] = {SnappyCopyDecoding::Adaptive, SnappyCopyDecoding::Branching,
                                               SnappyCopyDecoding::Branchless, SnappyCopyDecoding::CarefulOnly};

const char* road_name(SnappyCopyDecoding road) {
  switch (road) {
    case SnappyCopyDecoding::Adaptive: return "adaptive";
    case SnappyCopyDecoding::Branching: return "branching";
    case SnappyCopyDecoding::Branchless: return "branchless";
    case SnappyCopyDecoding::CarefulOnly: return "careful only";
  }
  return "?";
}

// The decoder's verdict on a stream and what it wrote. Input and output sit
// in heap blocks of exactly their size, so that a read or write past either
// end is caught by the address sanitizer.
struct SnappyOutcome {
  bool ok = false;
  std::string error;
  std::string out;
  bool operator==(const SnappyOutcome&) const = default;
};

SnappyOutcome snappy_decode_on(SnappyCopyDecoding road, const std::string& packed, size_t declared) {
  set_snappy_copy_decoding(road);
  auto in = std::make_unique<uint8_t[]>(std::max<size_t>(packed.size(), 1));
  std::memcpy(in.get(), packed.data(), packed.size());
  auto out = std::make_unique<uint8_t[]>(std::max<size_t>(declared, 1));
  std::memset(out.get(), 0x5a, declared);
  auto st = decompress(int32_t(Codec::Snappy), in.get(), packed.size(), out.get(), declared);
  set_snappy_copy_decoding(SnappyCopyDecoding::Adaptive);
  SnappyOutcome r;
  r.ok = st.has_value();
  if (r.ok) r.out.assign(reinterpret_cast<const char*>(out.get()), declared);
  else r.error = st.error();
  return r;
}

// A raw Snappy stream written tag by tag, with the bytes it stands for
// computed alongside (the test's own reference, beside the library's).
struct SnappyWriter {
  std::string packed, raw;

  void literal(const std::string& bytes) {
    const size_t n = bytes.size() - 1;
    if (n < 60) {
      packed.push_back(char(n << 2));
    } else {
      int width = n < (1u << 8) ? 1 : n < (1u << 16) ? 2 : n < (1u << 24) ? 3 : 4;
      packed.push_back(char((59 + width) << 2));
      for (int k = 0; k < width; ++k) packed.push_back(char(n >> (8 * k)));
    }
    packed += bytes;
    raw += bytes;
  }
  // form 1: 1-byte offset (lengths 4..11, offsets below 2048); 2: 2-byte; 4: 4-byte.
  void copy(int form, size_t offset, size_t len) {
    if (form == 1) {
      packed.push_back(char(((offset >> 8) << 5) | ((len - 4) << 2) | 1));
      packed.push_back(char(offset & 0xff));
    } else {
      packed.push_back(char(((len - 1) << 2) | (form == 2 ? 2 : 3)));
      for (int k = 0; k < form; ++k) packed.push_back(char(offset >> (8 * k)));
    }
    for (size_t i = 0; i < len; ++i) raw.push_back(raw[raw.size() - offset]);
  }
  std::string stream() const {
    std::string s;
    for (uint64_t v = raw.size(); ; v >>= 7) {
      s.push_back(char((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    return s + packed;
  }
};

std::string some_bytes(std::mt19937_64& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char(rng()));
  return s;
}

// One copy of every offset 1..70 and length 1..64 in each form that can
// hold it, behind a short or a long stretch of output and ahead of tails
// that put it on either side of the fast path's end of room: every road
// writes what the test computes and what the library writes.
TEST(SnappyTest, EveryRoadDecodesEveryCopyShapeAsTheLibraryDoes) {
  std::mt19937_64 rng(71);
  for (size_t lead : {size_t(0), size_t(100)}) {
    for (size_t offset = 1; offset <= 70; ++offset) {
      for (size_t len = 1; len <= 64; ++len) {
        for (int form : {1, 2, 4}) {
          if (form == 1 && (len < 4 || len > 11)) continue;
          for (size_t tail : {0, 1, 16, 40, 63, 64, 79, 80, 200}) {
            SnappyWriter w;
            if (lead) w.literal(some_bytes(rng, lead));
            w.literal(some_bytes(rng, offset));
            w.copy(form, offset, len);
            if (tail) w.literal(some_bytes(rng, tail));
            const std::string packed = w.stream();
            std::string theirs(w.raw.size(), '\0');
            ASSERT_TRUE(snappy::RawUncompress(packed.data(), packed.size(), theirs.data()));
            ASSERT_EQ(theirs, w.raw);
            for (SnappyCopyDecoding road : kSnappyRoads) {
              const SnappyOutcome got = snappy_decode_on(road, packed, w.raw.size());
              ASSERT_TRUE(got.ok) << got.error << " " << road_name(road);
              ASSERT_EQ(got.out, w.raw) << road_name(road) << " lead " << lead << " offset " << offset << " len "
                                        << len << " form " << form << " tail " << tail;
            }
          }
        }
      }
    }
  }
}

// Long streams of tiny copies and short literals, their copy forms mixed at
// random, in runs, strictly alternating, or switching between those along
// the stream (so the adaptive road changes its way of decoding copies in
// both directions), with every literal length class and overlapping runs
// of repeated values among them.
TEST(SnappyTest, EveryRoadDecodesMixedTagStreamsAsTheLibraryDoes) {
  std::mt19937_64 rng(73);
  for (int round = 0; round < 60; ++round) {
    SnappyWriter w;
    w.literal(some_bytes(rng, 1 + rng() % 64));
    int pattern = int(rng() % 4);
    int last_form = 1;
    const size_t target = round % 5 == 0 ? 300000 : 5000 + rng() % 60000;
    while (w.raw.size() < target) {
      if (rng() % 400 == 0) pattern = int(rng() % 4);
      // A literal: mostly 1..3 bytes, sometimes one of the longer classes.
      const size_t classes[] = {1 + rng() % 3, 1 + rng() % 16, 17 + rng() % 44, 61 + rng() % 4,
                                65 + rng() % 300, 257 + rng() % 70000};
      const int pick = rng() % 100 < 90 ? 0 : 1 + int(rng() % (rng() % 50 == 0 ? 5 : 3));
      w.literal(some_bytes(rng, classes[pick]));
      // One or more copies.
      for (int k = 1 + int(rng() % 3 == 0); k > 0; --k) {
        int form;
        switch (pattern) {
          case 0: form = rng() % 4 == 0 ? 2 : 1; break;                   // mixed at random
          case 1: form = rng() % 50 == 0 ? 3 - last_form : last_form; break;  // in runs
          case 2: form = 3 - last_form; break;                             // alternating
          default: form = rng() % 2 ? 1 : 2; break;                        // evenly mixed
        }
        size_t len, offset;
        const size_t produced = w.raw.size();
        if (rng() % 10 == 0) {
          // A run of a repeated value: overlapping, offsets of 1..16.
          offset = 1 + rng() % std::min<size_t>(16, produced);
          len = form == 1 ? 4 + rng() % 8 : 1 + rng() % 64;
        } else {
          len = form == 1 ? 4 + rng() % 8 : 1 + rng() % (rng() % 4 == 0 ? 64 : 12);
          offset = 1 + rng() % std::min<size_t>(form == 1 ? 2047 : 65535, produced);
        }
        if (rng() % 200 == 0) form = 4;
        w.copy(form, offset, len);
        last_form = form == 4 ? last_form : form;
      }
    }
    const std::string packed = w.stream();
    std::string theirs(w.raw.size(), '\0');
    ASSERT_TRUE(snappy::RawUncompress(packed.data(), packed.size(), theirs.data()));
    ASSERT_EQ(theirs, w.raw) << "round " << round;
    for (SnappyCopyDecoding road : kSnappyRoads) {
      const SnappyOutcome got = snappy_decode_on(road, packed, w.raw.size());
      ASSERT_TRUE(got.ok) << got.error << " " << road_name(road) << " round " << round;
      ASSERT_EQ(got.out, w.raw) << road_name(road) << " round " << round;
    }
  }
}

// What the library compressed (every sample shape) and damaged versions of
// it: every road gives the same verdict, the same message and, when it
// decodes, the same bytes as the careful path alone, and the verdict is the
// library's.
TEST(SnappyTest, EveryRoadGivesTheCarefulPathsVerdictOnDamagedStreams) {
  std::mt19937_64 rng(79);
  for (int round = 0; round < 2500; ++round) {
    const std::string raw = sample(rng, round % 10 == 0 ? 20000 + rng() % 100000 : rng() % 4000);
    std::string packed;
    snappy::Compress(raw.data(), raw.size(), &packed);
    const int damage = int(rng() % 4);
    switch (damage) {
      case 0: packed.resize(rng() % (packed.size() + 1)); break;
      case 1:
        for (int k = 1 + int(rng() % 3); k > 0 && !packed.empty(); --k) packed[rng() % packed.size()] = char(rng());
        break;
      case 2: packed.push_back(char(rng())); break;
      default: break;  // intact
    }
    size_t length = 0;
    if (!snappy::GetUncompressedLength(packed.data(), packed.size(), &length) || length > 1 << 20) continue;
    std::string theirs(length, '\0');
    const bool lib_ok = snappy::RawUncompress(packed.data(), packed.size(), theirs.data());
    const SnappyOutcome careful = snappy_decode_on(SnappyCopyDecoding::CarefulOnly, packed, length);
    ASSERT_EQ(careful.ok, lib_ok) << "round " << round;
    if (careful.ok) {
      ASSERT_EQ(careful.out, theirs) << "round " << round;
    }
    if (damage == 3) {
      ASSERT_TRUE(careful.ok) << "round " << round;
      ASSERT_EQ(careful.out, raw) << "round " << round;
    }
    for (SnappyCopyDecoding road : kSnappyRoads) {
      ASSERT_EQ(snappy_decode_on(road, packed, length), careful) << road_name(road) << " round " << round;
    }
  }
}

// Hand-made damage, met where the fast path has room (a long valid stretch
// before it, bytes and declared output after it) and at the very end of the
// stream: every road refuses it with the message the decoder has always
// given, as the library refuses it.
TEST(SnappyTest, EveryRoadRefusesCorruptTagsWithTheSameMessage) {
  const std::string corrupt = "Parquet error: corrupt Snappy page";
  const std::string mismatch = "Parquet error: corrupt Snappy page: length does not match the page header";
  std::mt19937_64 rng(83);
  struct Case {
    const char* name;
    std::string tag;     // the damaged tag and whatever bytes it has
    bool at_end_only;    // cut short or too long only as the stream's last tag
    size_t declared;     // output declared after the first 500 bytes when last
  };
  const Case cases[] = {
      {"1-byte offset 0", std::string("\x01\x00", 2), false, 100},
      {"2-byte offset 0", std::string("\x0e\x00\x00", 3), false, 100},
      {"4-byte offset 0", std::string("\x0f\x00\x00\x00\x00", 5), false, 100},
      {"1-byte offset past the start", std::string("\x21\xf5", 2), false, 100},  // 256 + 245 = 501 > 500
      {"2-byte offset past the start", std::string("\x0e\xf5\x01", 3), false, 100},
      {"4-byte offset past the start", std::string("\x0f\xf5\x01\x00\x00", 5), false, 100},
      {"1-byte offset cut", std::string("\x01", 1), true, 100},
      {"2-byte offset cut", std::string("\x0e\x01", 2), true, 100},
      {"4-byte offset cut", std::string("\x0f\x01\x00\x00", 4), true, 100},
      {"literal length byte cut", std::string("\xf0", 1), true, 100},
      {"literal length bytes cut", std::string("\xf8\x10\x00", 3), true, 100},
      {"literal bytes cut", std::string("\x3c" "abc", 4), true, 100},  // 16 bytes promised
      {"literal longer than the output left", "\x3c" + std::string(16, 'q'), true, 10},
      {"copy longer than the output left", std::string("\xfe\x08\x00", 3), true, 10},
      {"overlapping copy longer than the output left", std::string("\xfe\x01\x00", 3), true, 10},
  };
  std::string pad;  // complete 2-byte literals: room for the fast path after the damage
  for (int k = 0; k < 13; ++k) pad += "\x04" "ab";
  for (const Case& c : cases) {
    for (bool at_end : {true, false}) {
      if (!at_end && c.at_end_only) continue;
      const size_t declared = 500 + (at_end ? c.declared : 1000);
      std::string stream;
      for (uint64_t v = declared;; v >>= 7) {
        stream.push_back(char((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80) break;
      }
      SnappyWriter w;
      w.literal(some_bytes(rng, 500));
      stream += w.packed + c.tag + (at_end ? "" : pad);
      std::string theirs(declared, '\0');
      EXPECT_FALSE(snappy::RawUncompress(stream.data(), stream.size(), theirs.data())) << c.name;
      for (SnappyCopyDecoding road : kSnappyRoads) {
        const SnappyOutcome got = snappy_decode_on(road, stream, declared);
        EXPECT_FALSE(got.ok) << c.name << " " << road_name(road) << " at end " << at_end;
        EXPECT_EQ(got.error, corrupt) << c.name << " " << road_name(road) << " at end " << at_end;
      }
    }
  }
  // A whole valid stream declared one byte longer or shorter than it is,
  // at the preamble and at the page header.
  SnappyWriter w;
  w.literal(some_bytes(rng, 300));
  for (int k = 0; k < 100; ++k) w.copy(1 + (k % 2), 8 + size_t(k % 50), 7);
  const std::string packed = w.stream();
  for (SnappyCopyDecoding road : kSnappyRoads) {
    EXPECT_EQ(snappy_decode_on(road, packed, w.raw.size() + 1).error, mismatch) << road_name(road);
    EXPECT_EQ(snappy_decode_on(road, packed, w.raw.size() - 1).error, mismatch) << road_name(road);
    SnappyWriter longer = w;
    longer.literal("xy");
    const std::string body = longer.packed;
    std::string short_preamble = w.stream().substr(0, w.stream().size() - w.packed.size()) + body;
    EXPECT_EQ(snappy_decode_on(road, short_preamble, w.raw.size()).error, corrupt) << road_name(road);
    std::string long_preamble = longer.stream();
    long_preamble.resize(long_preamble.size() - 3);  // the last literal's tag and bytes cut: output short
    EXPECT_EQ(snappy_decode_on(road, long_preamble, longer.raw.size()).error, corrupt) << road_name(road);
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

namespace quorlix::parquet {
namespace {

// Counts what a column reader charges: bytes held now and at most, refusing
// a charge that would pass `limit`.
struct CountingMemory : DecodeMemory {
  size_t limit = SIZE_MAX;
  size_t live = 0;
  size_t peak = 0;
  Result<std::shared_ptr<void>> charge(size_t bytes) override {
    if (live + bytes > limit) return Err(std::string("refused ") + std::to_string(bytes));
    live += bytes;
    peak = std::max(peak, live);
    return std::shared_ptr<void>(nullptr, [this, bytes](void*) { live -= bytes; });
  }
};

std::string snappy(const std::string& raw) {
  std::string packed;
  snappy::Compress(raw.data(), raw.size(), &packed);
  return packed;
}

// A Snappy chunk of a dictionary page of `entries` INT64s (entry i =
// 1000 * i - 7) and one RLE_DICTIONARY data page of `rows` indices (row r
// takes entry (r * 7919) % entries), bit-packed; the uncompressed sizes
// of both pages in `dict_bytes` and `page_bytes`.
std::string snappy_dictionary_chunk(int64_t entries, int64_t rows, size_t& dict_bytes, size_t& page_bytes) {
  std::string dict;
  for (int64_t i = 0; i < entries; ++i) {
    const int64_t v = 1000 * i - 7;
    dict.append(reinterpret_cast<const char*>(&v), 8);
  }
  int bw = 1;
  while ((int64_t{1} << bw) < entries) ++bw;
  std::string page(1, char(bw));
  const int64_t groups = (rows + 7) / 8;
  uint64_t header = uint64_t(groups) << 1 | 1;
  while (header >= 0x80) {
    page.push_back(char(0x80 | (header & 0x7f)));
    header >>= 7;
  }
  page.push_back(char(header));
  std::string bits(size_t(groups) * size_t(bw), '\0');
  for (int64_t r = 0; r < rows; ++r) {
    const uint64_t idx = uint64_t((r * 7919) % entries);
    for (int b = 0; b < bw; ++b)
      if ((idx >> b) & 1) bits[size_t((r * bw + b) / 8)] |= char(1 << ((r * bw + b) % 8));
  }
  page += bits;
  dict_bytes = dict.size();
  page_bytes = page.size();
  PageHeader dh;
  dh.type = int32_t(PageType::DictionaryPage);
  const std::string dict_packed = snappy(dict);
  dh.uncompressed_page_size = int32_t(dict.size());
  dh.compressed_page_size = int32_t(dict_packed.size());
  dh.dictionary_page.emplace();
  dh.dictionary_page->num_values = int32_t(entries);
  dh.dictionary_page->encoding = int32_t(Encoding::PlainDictionary);
  PageHeader h;
  h.type = int32_t(PageType::DataPage);
  const std::string page_packed = snappy(page);
  h.uncompressed_page_size = int32_t(page.size());
  h.compressed_page_size = int32_t(page_packed.size());
  h.data_page.emplace();
  h.data_page->num_values = int32_t(rows);
  h.data_page->encoding = int32_t(Encoding::RleDictionary);
  h.data_page->definition_level_encoding = int32_t(Encoding::Rle);
  h.data_page->repetition_level_encoding = int32_t(Encoding::Rle);
  return encode_page_header(dh) + dict_packed + encode_page_header(h) + page_packed;
}

// A column reader charges its decompressed page, its dictionary and the
// dictionary's converted copy before making them, for as long as it holds
// them: the peak is their sum (worked out here from the pages written),
// everything is given back when the reader goes, a limit one byte short of
// the peak fails the read with the refusal, and at the peak the values are
// those written. Each reader runs on a thread of its own, whose page store
// is empty, so every page buffer is made at its page's size.
TEST(DecodeMemoryTest, PagesAndDictionariesAreChargedWhileHeld) {
  struct Case {
    const char* name;
    bool dictionary;
    Conversion conversion;
    bool widen_on_gather = true;
    bool dictionary_in_place = true;
  };
  const Case cases[] = {
      {"plain page", false, Conversion::Int64},
      {"dictionary", true, Conversion::Int64},
      {"dictionary copied out of its page", true, Conversion::Int64, true, false},
      {"dictionary of decimals, widened as gathered", true, Conversion::Int64ToDecimal},
      {"dictionary copied out and widened to decimals first", true, Conversion::Int64ToDecimal, false, false},
  };
  const int64_t entries = 20000, dict_rows = 40000, plain_rows = 30000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_widen_on_gather(c.widen_on_gather);
    set_dictionary_in_place(c.dictionary_in_place);
    std::string chunk;
    int64_t rows = 0;
    size_t want_peak = 0;
    std::vector<__int128> want;
    if (c.dictionary) {
      size_t dict_bytes = 0, page_bytes = 0;
      chunk = snappy_dictionary_chunk(entries, dict_rows, dict_bytes, page_bytes);
      rows = dict_rows;
      // One page buffer for both pages (a dictionary decompressed in place
      // is charged as one copied out of it), the entries, and when decimals
      // are not widened as gathered the entries as 16-byte decimals (plus
      // one byte, to 64-byte blocks).
      want_peak = std::max(dict_bytes, page_bytes) + size_t(entries) * 8;
      if (c.conversion == Conversion::Int64ToDecimal && !c.widen_on_gather)
        want_peak += (size_t(entries) * 16 + 1 + 63) / 64 * 64;
      for (int64_t r = 0; r < rows; ++r) want.push_back(1000 * ((r * 7919) % entries) - 7);
    } else {
      chunk = snappy_int64_chunk(plain_rows, 5);
      rows = plain_rows;
      want_peak = size_t(plain_rows) * 8;
      for (int64_t r = 0; r < rows; ++r) want.push_back(5 + r);
    }
    ColumnDescriptor d;
    d.path = {"x"};
    d.physical = PhysicalType::Int64;
    d.conversion = c.conversion;
    d.arrow_type = c.conversion == Conversion::Int64 ? arrow::int64() : arrow::decimal128(18, 0);
    for (const size_t limit : {SIZE_MAX, want_peak, want_peak - 1}) {
      SCOPED_TRACE(limit);
      std::thread([&] {
        CountingMemory memory;
        memory.limit = limit;
        Status status = Ok();
        arrow::ArrayRef array;
        {
          ColumnChunkReader r(d, int32_t(Codec::Snappy), arrow::Buffer::copy_of(chunk), rows, &memory);
          ColumnBuilder b(d, d.arrow_type);
          // Two reads: the page and dictionary stay charged between them.
          status = r.read(rows / 2, b);
          if (status) status = r.read(rows - rows / 2, b);
          if (status) {
            EXPECT_EQ(memory.live, want_peak);
            auto a = b.finish();
            ASSERT_TRUE(a) << a.error();
            array = *a;
          }
        }
        EXPECT_EQ(memory.live, 0u);
        if (limit < want_peak) {
          ASSERT_FALSE(status);
          EXPECT_EQ(status.error().rfind("refused ", 0), 0u) << status.error();
          return;
        }
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(memory.peak, want_peak);
        ASSERT_EQ(array->length, rows);
        for (int64_t r = 0; r < rows; ++r) {
          const __int128 got = c.conversion == Conversion::Int64 ? __int128(array->values<int64_t>()[r])
                                                                 : array->values<__int128>()[r];
          if (got != want[size_t(r)]) {
            ADD_FAILURE() << "row " << r;
            break;
          }
        }
      }).join();
    }
  }
  set_widen_on_gather(true);
  set_dictionary_in_place(true);
}

// A dictionary page that is corrupt, read under a limit that takes its
// page buffer but not the dictionary, reports the corruption whether the
// dictionary is decompressed in place or copied out of the page: the
// refusal of the second charge must not hide the bad page.
TEST(DecodeMemoryTest, CorruptDictionaryUnderATightLimitReportsTheCorruption) {
  std::string dict;
  for (int64_t i = 0; i < 20000; ++i) {
    const int64_t v = 3 * i;
    dict.append(reinterpret_cast<const char*>(&v), 8);
  }
  std::string packed = snappy(dict);
  // Keep the length preamble and the first elements, then cut it off.
  packed.resize(packed.size() / 2);
  PageHeader dh;
  dh.type = int32_t(PageType::DictionaryPage);
  dh.uncompressed_page_size = int32_t(dict.size());
  dh.compressed_page_size = int32_t(packed.size());
  dh.dictionary_page.emplace();
  dh.dictionary_page->num_values = 20000;
  dh.dictionary_page->encoding = int32_t(Encoding::PlainDictionary);
  const std::string chunk = encode_page_header(dh) + packed;
  ColumnDescriptor d;
  d.path = {"x"};
  d.physical = PhysicalType::Int64;
  d.conversion = Conversion::Int64;
  d.arrow_type = arrow::int64();
  std::string messages[2];
  for (const bool in_place : {false, true}) {
    set_dictionary_in_place(in_place);
    for (const size_t limit : {SIZE_MAX, dict.size()}) {
      SCOPED_TRACE(std::to_string(in_place) + " " + std::to_string(limit));
      std::thread([&] {
        CountingMemory memory;
        memory.limit = limit;
        ColumnChunkReader r(d, int32_t(Codec::Snappy), arrow::Buffer::copy_of(chunk), 100, &memory);
        ColumnBuilder b(d, d.arrow_type);
        const Status status = r.read(100, b);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().rfind("refused ", 0), 0u) << status.error();
        if (limit == SIZE_MAX) {
          messages[in_place] = status.error();
        } else {
          EXPECT_EQ(status.error(), messages[in_place]);
        }
      }).join();
    }
  }
  set_dictionary_in_place(true);
  EXPECT_EQ(messages[0], messages[1]);
}

}  // namespace
}  // namespace quorlix::parquet
