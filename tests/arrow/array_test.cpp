#include "arrow/array.h"
#include "support/sanitizer.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string>
#include <string_view>
#include <vector>

namespace quorlix::arrow {
namespace {

TEST(ArrayTest, BuildersProduceValidArrays) {
  PrimitiveBuilder<int64_t> ints(int64());
  ints.append(1);
  ints.append_null();
  ints.append(3);
  ArrayRef a = ints.finish();
  ASSERT_TRUE(validate(*a));
  EXPECT_EQ(a->null_count, 1);
  EXPECT_EQ(array_to_string(*a), "[1, null, 3]");

  BinaryBuilder strings(utf8());
  strings.append("h\xC3\xA9");
  strings.append_null();
  strings.append("");
  auto s = strings.finish();
  ASSERT_TRUE(s);
  ASSERT_TRUE(validate(**s));
  EXPECT_EQ((*s)->binary_value(0), "h\xC3\xA9");
  EXPECT_EQ(array_to_string(*slice(*s, 1, 2)), "[null, \"\"]");
}

TEST(ArrayTest, Utf8IsValidated) {
  BinaryBuilder strings(utf8());
  strings.append("\xC3");
  auto s = strings.finish();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("invalid UTF-8"), std::string::npos);
}

// Well-formed UTF-8 by the table of valid byte sequences: the lead byte
// decides the length and the range of the second byte, later bytes are
// 0x80..0xBF. Written independently of the validator it checks.
bool well_formed_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = uint8_t(s[i]);
    if (b <= 0x7F) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    if (uint8_t(s[i + 1]) < lo || uint8_t(s[i + 1]) > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (uint8_t(s[i + k]) < 0x80 || uint8_t(s[i + k]) > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Every sequence of the table at every position of ASCII texts of many
// lengths (so before, inside and after every block the ASCII fast path
// steps over, and cut short at the end), read from every start alignment,
// and random bytes: the validator agrees with the reference everywhere.
TEST(ArrayTest, Utf8ValidatorAgreesWithTheReferenceAtEveryPosition) {
  const std::vector<std::string> sequences = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF",
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80",
      "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\x9F\xBF", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\x80", "\xBF", "\xFF", "\xFE", "\xC3\x28", "\xE2\x28\xA1"};
  uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // The text in a buffer of its own with a byte after its end that is not
  // ASCII: a validator reading one byte too far fails where it should not.
  auto validate = [](std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0xFF);
    return is_valid_utf8(bytes.data(), text.size());
  };
  size_t checked = 0, valid = 0;
  for (size_t length : {0, 1, 7, 8, 9, 15, 16, 31, 32, 33, 39, 40, 41, 63, 64, 65, 70, 95, 96, 97, 130}) {
    std::string base;
    for (size_t i = 0; i < length; ++i) base.push_back(char(0x20 + next() % 95));
    for (const std::string& seq : sequences) {
      for (size_t at = 0; at <= length; ++at) {
        const std::string text = base.substr(0, at) + seq + base.substr(at);
        for (size_t start = 0; start < 8 && start <= text.size(); ++start) {
          const std::string_view view(text.data() + start, text.size() - start);
          const bool want = well_formed_utf8(view);
          ASSERT_EQ(validate(view), want)
              << "length " << length << " sequence at " << at << " start " << start;
          ++checked;
          valid += want;
        }
      }
    }
  }
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t length = next() % 120;
    const uint64_t rate = 1 + next() % 64;  // one byte in `rate` is arbitrary
    for (size_t i = 0; i < length; ++i) {
      text.push_back(next() % rate == 0 ? char(next() & 0xFF) : char(0x20 + next() % 95));
    }
    const bool want = well_formed_utf8(text);
    ASSERT_EQ(validate(text), want) << round;
    valid += want;
  }
  // Both verdicts were met many times.
  EXPECT_GT(valid, 1000u);
  EXPECT_GT(checked - valid, 1000u);
}

// A slice's held memory counts the rows it spans, so charging every slice of
// a batch costs about what the batch holds; memory_size counts the shared
// buffers whole for every slice.
TEST(ArrayTest, HeldMemoryCountsWhatASliceSpans) {
  constexpr int64_t n = 10000;
  PrimitiveBuilder<int64_t> ints(int64());
  BinaryBuilder texts(utf8());
  BooleanBuilder flags;
  for (int64_t i = 0; i < n; ++i) {
    if (i % 7 == 0) ints.append_null(); else ints.append(i);
    if (i % 11 == 0) texts.append_null(); else texts.append("text-" + std::to_string(10000 + i));
    flags.append(i % 3 == 0);
  }
  auto batch = RecordBatch::make(schema({field("i", int64()), field("t", utf8()), field("b", boolean())}),
                                 {ints.finish(), *texts.finish(), flags.finish()});
  ASSERT_TRUE(batch);
  const RecordBatch& whole = **batch;
  EXPECT_EQ(held_memory_size(whole), memory_size(whole));
  EXPECT_GT(held_memory_size(whole), size_t(n) * (8 + 10 + 4));  // values, text, offsets
  for (int64_t step : {int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{4096}, n}) {
    size_t held = 0, shared = 0, slices = 0;
    for (int64_t at = 0; at < n; at += step) {
      const BatchRef part = whole.slice(at, std::min(step, n - at));
      held += held_memory_size(*part);
      shared += memory_size(*part);
      EXPECT_LE(held_memory_size(*part), memory_size(*part));
      ++slices;
    }
    // Per slice and column: the node overhead, alignment of up to three
    // buffers and one extra validity byte and offset.
    const size_t slack = slices * 3 * (kArrayOverheadBytes + 3 * 64 + 16);
    EXPECT_LE(held, held_memory_size(whole) + slack) << step;
    EXPECT_GE(held, size_t(n) * (8 + 9 + 4)) << step;
    EXPECT_EQ(shared, slices * memory_size(whole)) << step;
  }
  // One short text slice from the middle: its offsets and its part of the data.
  const BatchRef part = whole.slice(5003, 100);
  const size_t text = held_memory_size(*part->column(1));
  EXPECT_LE(text, kArrayOverheadBytes + round_up_64(13 + 1) + round_up_64(101 * 4) + round_up_64(100 * 10));
  EXPECT_GE(text, kArrayOverheadBytes + 101 * 4 + 90 * 10);
  EXPECT_LT(held_memory_size(*part), memory_size(*part) / 20);
}

TEST(ArrayTest, ZeroColumnBatchKeepsRowCount) {
  auto b = RecordBatch::make(schema({}), {}, 17);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->num_rows, 17);
}

TEST(ArrayTest, BatchRefusesNullsInNonNullableField) {
  PrimitiveBuilder<int64_t> ints(int64());
  ints.append_null();
  auto b = RecordBatch::make(schema({field("a", int64(), false)}), {ints.finish()});
  ASSERT_FALSE(b);
}

TEST(ArrayTest, TypeDisplayTexts) {
  EXPECT_EQ(decimal128(38, 2)->to_string(), "Decimal128(38, 2)");
  EXPECT_EQ(timestamp(TimeUnit::Nanosecond)->to_string(), "Timestamp(Nanosecond, None)");
  EXPECT_EQ(timestamp(TimeUnit::Millisecond, "+00:00")->to_string(),
            "Timestamp(Millisecond, Some(\"+00:00\"))");
  EXPECT_EQ(large_utf8()->to_string(), "LargeUtf8");
}

}  // namespace
}  // namespace quorlix::arrow

namespace quorlix::arrow {
namespace {

TEST(BufferPool, ReusedBlocksKeepTheirPromises) {
  // Blocks of every pool size come back for the next allocation of a
  // similar size (small classes, large classes, beyond the large classes):
  // a zero-filled buffer must read as zeros and an overwrite buffer's
  // padding must be zero however the block was written before.
  for (const size_t size : {size_t(70000), size_t(3) << 20, size_t(5) << 20, (size_t(40) << 20) + 13,
                            size_t(129) << 20}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 2; ++round) {
      {
        auto dirty = Buffer::allocate_for_overwrite(size);
        std::memset(dirty->mutable_data(), 0xAB, dirty->capacity());
      }
      auto zeroed = Buffer::allocate(size - size_t(round));
      const uint8_t* z = zeroed->data();
      ASSERT_TRUE(std::all_of(z, z + zeroed->capacity(), [](uint8_t b) { return b == 0; }));
      {
        auto dirty = Buffer::allocate_for_overwrite(size);
        std::memset(dirty->mutable_data(), 0xCD, dirty->capacity());
      }
      auto overwrite = Buffer::allocate_for_overwrite(size - 1 - size_t(round));
      const uint8_t* o = overwrite->data();
      ASSERT_TRUE(std::all_of(o + overwrite->size(), o + overwrite->capacity(), [](uint8_t b) { return b == 0; }));
      ASSERT_EQ(overwrite->capacity() % kBufferAlignment, 0u);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(o) % kBufferAlignment, 0u);
    }
  }
}

TEST(BufferPool, BlocksHoldLittleMoreThanTheirCharge) {
  // What a buffer is charged is the size asked for; the block behind it,
  // fresh or kept from an earlier one of its class, may be larger by less
  // than 1/16 (plus the allocator's own, under a page), at every pooled
  // size and on either side of the class bounds. A block of just over
  // 2 MiB was once given 4 MiB.
#if defined(__GLIBC__)
  for (const size_t size : {size_t(32768) + 64, size_t(65536) + 64, size_t(100000), (size_t(2) << 20) + 4096,
                            (size_t(4) << 20) - 64, (size_t(4) << 20) + 64, (size_t(6) << 20) + 1,
                            (size_t(16) << 20) - 64}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 2; ++round) {  // fresh, then (where pooling is on) kept
      auto b = Buffer::allocate(size);
      const size_t held = malloc_usable_size(const_cast<uint8_t*>(b->data()));
      EXPECT_GE(held, size);
      EXPECT_LT(held, size + size / 16 + 4096);
    }
  }
#else
  GTEST_SKIP() << "needs glibc's malloc_usable_size";
#endif
}

TEST(BufferPool, ReleaseGivesEveryKeptBlockBack) {
  // A freed block of a small and of a large class is kept (where pooling is
  // on: not under AddressSanitizer); releasing empties the pool, and blocks
  // allocated afterwards still hold their promises.
  { auto small = Buffer::allocate(100000), large = Buffer::allocate(size_t(9) << 20); }
  if (!test_support::address_sanitized()) {
    EXPECT_GE(pooled_bytes(), (size_t(9) << 20) + 100000);
  }
  release_pooled_blocks();
  EXPECT_EQ(pooled_bytes(), 0u);
  auto again = Buffer::allocate(size_t(9) << 20);
  EXPECT_TRUE(std::all_of(again->data(), again->data() + again->capacity(), [](uint8_t b) { return b == 0; }));
}

TEST(BufferPool, PodArraysHoldWhatTheyWereFilledWith) {
  for (const size_t n : {size_t(0), size_t(1), size_t(3000000)}) {
    {
      auto dirty = PodArray<int32_t>::uninitialised(n);
      std::fill(dirty.begin(), dirty.end(), 7);
    }
    const auto a = PodArray<int32_t>::filled(n, -1);
    ASSERT_EQ(a.size(), n);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](int32_t v) { return v == -1; }));
  }
}

}  // namespace
}  // namespace quorlix::arrow
