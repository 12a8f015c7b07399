// The dense filter's own road for NULL-free text columns gives the same
// arrays, byte for byte and capacity for capacity, as copying the same runs
// through the general appender (which still takes columns with NULLs).
#include <gtest/gtest.h>

#include <random>

#include "arrow/compute/bitmap_words.h"
#include "arrow/compute/filter.h"
#include "arrow/compute/gather.h"

namespace quorlix::arrow::compute {
namespace {

ArrayRef texts(const std::vector<std::optional<std::string>>& v) {
  BinaryBuilder b(utf8());
  for (const auto& s : v) {
    if (s) b.append(*s);
    else b.append_null();
  }
  return *b.finish();
}

ArrayRef bools(const std::vector<bool>& v) {
  BooleanBuilder b;
  for (bool x : v) b.append(x);
  return b.finish();
}

// The runs of the mask copied through ArrayAppender, reserving as the
// filter does.
ArrayRef reference(const ArrayData& values, const ArrayData& mask) {
  const BitWords bits = true_bits(mask);
  const int64_t span = values.length > 0 ? int64_t(values.offsets32()[values.length]) - values.offsets32()[0] : 0;
  auto appender = ArrayAppender::make(values.type, bits.count(), span);
  EXPECT_TRUE(appender);
  for_each_set_run(bits, [&](int64_t s, int64_t e) { appender->append_range(values, s, e - s); });
  auto out = appender->finish();
  EXPECT_TRUE(out);
  return *out;
}

void expect_identical(const ArrayData& got, const ArrayData& want, const std::string& where) {
  ASSERT_TRUE(validate(got)) << where;
  ASSERT_TRUE(array_equals(got, want)) << where << "\n" << array_to_string(got) << "\n" << array_to_string(want);
  EXPECT_EQ(memory_size(got), memory_size(want)) << where;
  ASSERT_EQ(got.buffers.size(), want.buffers.size()) << where;
  for (size_t i = 0; i < got.buffers.size(); ++i) {
    ASSERT_EQ(got.buffers[i] == nullptr, want.buffers[i] == nullptr) << where << " buffer " << i;
    if (!got.buffers[i]) continue;
    EXPECT_EQ(got.buffers[i]->capacity(), want.buffers[i]->capacity()) << where << " buffer " << i;
    EXPECT_TRUE(got.buffers[i]->equals(*want.buffers[i])) << where << " buffer " << i;
  }
}

TEST(FilterRuns, TextColumnsMatchTheAppender) {
  std::mt19937_64 rng(23);
  const int64_t n = 300;
  for (int source = 0; source < 4; ++source) {
    std::vector<std::optional<std::string>> v(static_cast<size_t>(n + 7));
    for (auto& s : v) {
      if (source == 1) s = std::string();  // every value empty: no bytes at all
      else s = std::string(size_t(rng() % (source == 3 ? 40 : 3)), char('a' + rng() % 26));
      if (source == 2 && rng() % 9 == 0) s.reset();  // NULLs: the appender's road
    }
    const ArrayRef column = slice(texts(v), 7, n);
    for (int pattern = 0; pattern < 5; ++pattern) {
      std::vector<bool> keep(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        switch (pattern) {
          case 0: keep[size_t(i)] = true; break;                 // all
          case 1: keep[size_t(i)] = rng() % 50 != 0; break;      // 98%
          case 2: keep[size_t(i)] = i % 97 != 3; break;          // long runs
          case 3: keep[size_t(i)] = i < n - 1; break;            // one short at the end
          default: keep[size_t(i)] = i > 0 && i % 10 != 0; break;
        }
      }
      const ArrayRef mask = bools(keep);
      const std::string where = "source " + std::to_string(source) + " pattern " + std::to_string(pattern);
      const ArrayRef want = pattern == 0 ? column : reference(*column, *mask);
      auto one = filter(*column, *mask);  // per-column runs
      ASSERT_TRUE(one) << where;
      if (pattern != 0) expect_identical(**one, *want, where + " runs");
      // Two columns make the batch filter precompute its ranges.
      auto schema = arrow::schema({field("a", utf8()), field("b", utf8())});
      auto batch = RecordBatch::make_unchecked(schema, {column, column}, n);
      auto filtered = filter_batch(*batch, *mask);
      ASSERT_TRUE(filtered) << where;
      if (pattern != 0) expect_identical(*(*filtered)->columns[1], *want, where + " ranges");
      EXPECT_TRUE(array_equals(*(*filtered)->columns[0], *want)) << where;
    }
  }
}

}  // namespace
}  // namespace quorlix::arrow::compute
