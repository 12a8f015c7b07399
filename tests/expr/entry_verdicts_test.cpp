// Text tests over columns that carry dictionary codes run once per entry;
// every result must equal, bit for bit (values of NULL rows included), the
// result of testing each row's bytes, which the same column without its
// codes gives. Random dictionaries (empty texts, multi-byte characters, the
// pattern characters themselves), NULLs, slices, a short batch of a large
// dictionary, and dictionaries freed and replaced between batches.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "arrow/compute/compare.h"
#include "expr/text.h"

namespace quorlix::expr {
namespace {

using arrow::ArrayRef;

// Rows as entry numbers (nullopt: NULL) of `entries`, built as an ordinary
// Utf8 column with the codes attached.
ArrayRef coded_column(const std::vector<std::string>& entries, const std::vector<std::optional<uint16_t>>& rows) {
  arrow::BinaryBuilder values(arrow::utf8());
  arrow::BinaryBuilder dictionary(arrow::utf8());
  for (const auto& e : entries) dictionary.append(e);
  auto codes = arrow::Buffer::allocate(rows.size() * 2);
  auto* c = reinterpret_cast<uint16_t*>(codes->mutable_data());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]) {
      values.append(entries[*rows[i]]);
      c[i] = *rows[i];
    } else {
      values.append_null();
      c[i] = 0;
    }
  }
  auto array = std::make_shared<arrow::ArrayData>(**values.finish());
  auto dc = std::make_shared<arrow::DictionaryCodes>();
  dc->entries = *dictionary.finish();
  dc->codes = codes;
  array->codes = dc;
  return array;
}

ArrayRef without_codes(const ArrayRef& a) {
  auto copy = std::make_shared<arrow::ArrayData>(*a);
  copy->codes.reset();
  return copy;
}

// Same validity and the same value bits on every row, NULL rows included.
void expect_same_bits(const ArrayRef& got, const ArrayRef& want, const std::string& what) {
  ASSERT_TRUE(arrow::validate(*got).has_value()) << what;
  ASSERT_EQ(got->length, want->length) << what;
  ASSERT_EQ(got->null_count, want->null_count) << what;
  for (int64_t i = 0; i < got->length; ++i) {
    ASSERT_EQ(got->is_valid(i), want->is_valid(i)) << what << " row " << i;
    ASSERT_EQ(got->bool_value(i), want->bool_value(i)) << what << " row " << i;
  }
}

const char* const kPieces[] = {"a", "b", "ab", "é", "€", "日本", "%", "_", " ", "x"};

std::string random_text(std::mt19937_64& rng, size_t max_pieces) {
  std::string s;
  for (size_t k = rng() % (max_pieces + 1); k > 0; --k) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

std::string random_pattern(std::mt19937_64& rng) {
  std::string p;
  for (size_t k = rng() % 6; k > 0; --k) {
    switch (rng() % 4) {
      case 0: p += '%'; break;
      case 1: p += (rng() % 3 == 0) ? "_" : "%"; break;
      default: p += kPieces[rng() % std::size(kPieces)]; break;
    }
  }
  return p;
}

struct Batch {
  std::vector<std::string> entries;
  std::vector<std::optional<uint16_t>> rows;
};

Batch random_batch(std::mt19937_64& rng, size_t entry_count, size_t row_count) {
  Batch b;
  for (size_t e = 0; e < entry_count; ++e) b.entries.push_back(random_text(rng, 4));
  const bool nulls = rng() % 2 == 0;
  for (size_t r = 0; r < row_count; ++r) {
    if (nulls && rng() % 5 == 0) {
      b.rows.push_back(std::nullopt);
    } else {
      b.rows.push_back(uint16_t(rng() % entry_count));
    }
  }
  return b;
}

// Every test the kernels run by entry, over one column, against the
// column without its codes.
void check_all_tests(const ArrayRef& column, std::mt19937_64& rng, const std::string& what) {
  const ArrayRef plain = without_codes(column);
  for (int k = 0; k < 6; ++k) {
    const std::string text = random_pattern(rng);
    const LikePattern pattern(text);
    for (bool negated : {false, true}) {
      expect_same_bits(like_column(*column, pattern, negated), like_column(*plain, pattern, negated),
                       what + " LIKE '" + text + "'" + (negated ? " negated" : ""));
    }
  }
  for (size_t count : {1, 2, 4, 5, 9}) {
    std::vector<std::string> owned;
    for (size_t i = 0; i < count; ++i) owned.push_back(random_text(rng, 3));
    const std::vector<std::string_view> literals(owned.begin(), owned.end());
    expect_same_bits(membership_column(*column, literals), membership_column(*plain, literals),
                     what + " membership of " + std::to_string(count));
  }
  using arrow::compute::CompareOp;
  using arrow::compute::Datum;
  for (CompareOp op : {CompareOp::Eq, CompareOp::NotEq, CompareOp::Lt, CompareOp::LtEq, CompareOp::Gt,
                       CompareOp::GtEq}) {
    arrow::BinaryBuilder one(arrow::utf8());
    one.append(random_text(rng, 2));
    const ArrayRef scalar = *one.finish();
    for (bool scalar_left : {false, true}) {
      auto got = scalar_left ? arrow::compute::compare(op, Datum::scalar(scalar), Datum(column))
                             : arrow::compute::compare(op, Datum(column), Datum::scalar(scalar));
      auto want = scalar_left ? arrow::compute::compare(op, Datum::scalar(scalar), Datum(plain))
                              : arrow::compute::compare(op, Datum(plain), Datum::scalar(scalar));
      ASSERT_TRUE(got.has_value() && want.has_value());
      expect_same_bits(*got, *want,
                       what + " compare " + arrow::compute::compare_op_text(op) + (scalar_left ? " left" : ""));
    }
  }
}

TEST(EntryVerdicts, RandomDictionariesAgreeWithRowByRowTests) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 150; ++round) {
    const size_t entries = 1 + rng() % (round % 3 == 0 ? 3 : 300);
    const size_t rows = rng() % 700;
    const Batch b = random_batch(rng, entries, rows);
    const ArrayRef column = coded_column(b.entries, b.rows);
    check_all_tests(column, rng, "round " + std::to_string(round));
    // A slice reads its codes from its own offset.
    if (rows > 10) {
      const int64_t off = int64_t(rng() % (rows / 2)), len = int64_t(rng() % (rows - size_t(off)));
      const ArrayRef part = arrow::slice(column, off, len);
      ASSERT_TRUE(part->codes);
      check_all_tests(part, rng, "round " + std::to_string(round) + " slice");
    }
  }
}

// Batches of one dictionary share remembered verdicts; a new dictionary
// (possibly at a freed one's address) or a new test never reuses them.
TEST(EntryVerdicts, VerdictsFollowTheirDictionaryAndTest) {
  std::mt19937_64 rng(7);
  const LikePattern pattern("a%");
  for (int round = 0; round < 40; ++round) {
    const Batch b = random_batch(rng, 1 + rng() % 20, 200);
    const ArrayRef column = coded_column(b.entries, b.rows);
    for (int batch = 0; batch < 3; ++batch) {
      expect_same_bits(like_column(*column, pattern, false), like_column(*without_codes(column), pattern, false),
                       "round " + std::to_string(round));
      const std::vector<std::string_view> literals = {"a", "b"};
      expect_same_bits(membership_column(*column, literals), membership_column(*without_codes(column), literals),
                       "membership round " + std::to_string(round));
    }
  }
}

// A few rows of a dictionary far larger than the batch: entries are tested
// as rows need them, and a later long batch completes the verdicts.
TEST(EntryVerdicts, ShortBatchOfALargeDictionary) {
  std::mt19937_64 rng(11);
  Batch b = random_batch(rng, 60000, 30);
  b.rows.push_back(uint16_t(59999));
  const ArrayRef short_batch = coded_column(b.entries, b.rows);
  check_all_tests(short_batch, rng, "short batch");
  const LikePattern pattern("%é%");
  expect_same_bits(like_column(*short_batch, pattern, true), like_column(*without_codes(short_batch), pattern, true),
                   "short batch");
  std::vector<std::optional<uint16_t>> many;
  for (int i = 0; i < 20000; ++i) many.push_back(i % 7 == 0 ? std::nullopt : std::optional<uint16_t>(rng() % 60000));
  const ArrayRef long_batch = coded_column(b.entries, many);
  expect_same_bits(like_column(*long_batch, pattern, true), like_column(*without_codes(long_batch), pattern, true),
                   "long batch");
}

// NULL rows and empty texts: NULL stays NULL whatever the test, and the
// empty text is an entry like any other.
TEST(EntryVerdicts, NullsAndEmptyTexts) {
  const ArrayRef column = coded_column({"", "MAIL", "SHIP", "é"}, {0, std::nullopt, 1, 2, 3, std::nullopt, 0});
  const std::vector<std::optional<bool>> in = {true, std::nullopt, true, false, false, std::nullopt, true};
  const ArrayRef got = membership_column(*column, {"", "MAIL"});
  ASSERT_EQ(got->length, 7);
  for (int64_t i = 0; i < 7; ++i) {
    ASSERT_EQ(got->is_valid(i), in[size_t(i)].has_value()) << i;
    if (in[size_t(i)]) {
      EXPECT_EQ(got->bool_value(i), *in[size_t(i)]) << i;
    }
  }
  std::mt19937_64 rng(3);
  check_all_tests(column, rng, "small");
}

}  // namespace
}  // namespace quorlix::expr
