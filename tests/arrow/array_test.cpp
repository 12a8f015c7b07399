#include "arrow/array.h"

#include <gtest/gtest.h>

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
