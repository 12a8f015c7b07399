// Key rows: the byte layout of every encoding, the reservation each batch
// takes and gives back, refusals, and a seeded property test that two rows
// give equal bytes exactly when their key values are equal.
#include "keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace quorlix::keys {
namespace {

using arrow::ArrayRef;

constexpr uint64_t kLargeBudget = uint64_t{1} << 40;

// `rows` holds unscaled integers: ints({250}, 2) is the decimal 2.50, and the key bytes expected
// of it are those of 250.
ArrayRef ints(const std::vector<std::optional<int64_t>>& rows, int32_t scale = 0) {
  arrow::Decimal128Builder b(38, scale);
  for (const auto& r : rows) r ? b.append(*r) : b.append_null();
  return b.finish_unchecked();
}

ArrayRef texts(const std::vector<std::optional<std::string>>& rows) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (const auto& r : rows) r ? b.append(*r) : b.append_null();
  return *b.finish();
}

ArrayRef reals(const std::vector<std::optional<double>>& rows) {
  arrow::PrimitiveBuilder<double> b(arrow::float64());
  for (const auto& r : rows) r ? b.append(*r) : b.append_null();
  return b.finish();
}

ArrayRef dates(const std::vector<std::optional<int32_t>>& rows) {
  arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
  for (const auto& r : rows) r ? b.append(*r) : b.append_null();
  return b.finish();
}

// Adopting an array charges its memory to `budget` for as long as the Value lives, so where a test
// reads budget.used() relative to this call matters. The budget must have room, since the result
// is dereferenced at once.
std::vector<expr::Value> values(const std::vector<ArrayRef>& arrays, const memory::Budget& budget) {
  std::vector<expr::Value> out;
  for (const auto& a : arrays) out.push_back(*expr::Value::adopt(a, budget));
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taken as unsigned: where char is signed, a byte such as 0xff would be -1 and index before the
  // start of `digits`. As 255 it gives digits[15] twice, "ff".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string le16(int64_t v) {
  // Widening first extends the sign, so -1 becomes sixteen ff bytes, and 250 becomes fa and
  // fifteen zero bytes on a little-endian host.
  const __int128 w = v;
  return std::string(reinterpret_cast<const char*>(&w), 16);
}

TEST(Keys, LayoutOfEveryEncoding) {
  memory::Budget budget(kLargeBudget);
  struct Case {
    const char* name;
    std::vector<ArrayRef> columns;
    bool text_encoding;
    Encoding encoding;
    // The expected bytes. Their count is also the row count handed to the encoder, which the case
    // without columns needs, having no array to take a length from.
    std::vector<std::string> rows;
    std::vector<bool> valid;
  };
  const std::string z15(15, '\0'), z16(16, '\0');
  // An integer alone is its 16 value bytes, and NULL an empty row. Pairs puts one validity byte
  // per column first, then 16 bytes for each, zeros for a NULL: 2 + 2 x 16 = 34 bytes. A text
  // alone is its own bytes, with the single byte ff for NULL, which no UTF-8 text contains.
  // CompositeText writes a 4-byte length before each text, low byte first, and ff ff ff ff for
  // NULL, so ("", "a") and ("a", "") stay apart although both join to "a".
  const Case cases[] = {
      {"one integer", {ints({1, 0, -1, std::nullopt})}, false, Encoding::InPlace,
       {"\x01" + z15, z16, std::string(16, '\xff'), ""}, {true, true, true, false}},
      {"one decimal keeps its scaled value", {ints({250}, 2)}, true, Encoding::InPlace,
       {le16(250)}, {true}},
      {"two integers", {ints({5, 7}), ints({std::nullopt, 8})}, false, Encoding::Pairs,
       {std::string("\x01\x00", 2) + le16(5) + z16, std::string("\x01\x01", 2) + le16(7) + le16(8)},
       {false, true}},
      {"one text", {texts({"ab", "", std::nullopt})}, true, Encoding::DirectText,
       {"ab", "", "\xff"}, {true, true, false}},
      {"two texts",
       {texts({"a", "", "a"}), texts({std::nullopt, "a", ""})},
       true,
       Encoding::CompositeText,
       {std::string("\x01\x00\x00\x00" "a" "\xff\xff\xff\xff", 9),
        std::string("\x00\x00\x00\x00" "\x01\x00\x00\x00" "a", 9),
        std::string("\x01\x00\x00\x00" "a" "\x00\x00\x00\x00", 9)},
       {false, true, true}},
      {"two one-byte texts", {texts({"A", "N"}), texts({"F", "O"})}, true, Encoding::CompositeText,
       {std::string("\x01\x00\x00\x00" "A" "\x01\x00\x00\x00" "F", 10),
        std::string("\x01\x00\x00\x00" "N" "\x01\x00\x00\x00" "O", 10)},
       {true, true}},
      {"three one-byte texts", {texts({"a"}), texts({"b"}), texts({"c"})}, true,
       Encoding::CompositeText,
       {std::string("\x01\x00\x00\x00" "a" "\x01\x00\x00\x00" "b" "\x01\x00\x00\x00" "c", 15)},
       {true}},
      {"one-byte texts beside a longer one", {texts({"a", "b"}), texts({"x", "yz"})}, true,
       Encoding::CompositeText,
       {std::string("\x01\x00\x00\x00" "a" "\x01\x00\x00\x00" "x", 10),
        std::string("\x01\x00\x00\x00" "b" "\x02\x00\x00\x00" "yz", 11)},
       {true, true}},
      {"no columns", {}, true, Encoding::None, {"", ""}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = Keys::with_text_encoding(values(c.columns, budget), c.rows.size(), budget,
                                         c.text_encoding);
    ASSERT_TRUE(keys.has_value()) << keys.error();
    EXPECT_EQ(keys->encoding(), c.encoding);
    ASSERT_EQ(keys->rows(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // Compared as hex so that a failure prints zero and non-ASCII bytes legibly.
      EXPECT_EQ(hex(keys->row(i)), hex(c.rows[i])) << "row " << i;
      EXPECT_EQ(keys->valid(i), bool(c.valid[i])) << "row " << i;
    }
  }
}

TEST(Keys, SlicedColumnsEncodeTheirOwnRows) {
  memory::Budget budget(kLargeBudget);
  // The slice is 1, NULL, 3, with the 9 left in the buffer ahead of it. An encoder that forgot the
  // offset would give row 0 the key of 9 and find row 1 valid.
  auto numbers = arrow::slice(ints({9, 1, std::nullopt, 3}), 1, 3);
  auto words = arrow::slice(texts({"x", "a", "b", std::nullopt}), 1, 3);
  auto one = *Keys::with_text_encoding(values({numbers}, budget), 3, budget, true);
  EXPECT_EQ(hex(one.row(0)), hex(le16(1)));
  EXPECT_FALSE(one.valid(1));
  EXPECT_EQ(hex(one.row(2)), hex(le16(3)));
  auto pair = *Keys::with_text_encoding(values({numbers, numbers}, budget), 3, budget, true);
  EXPECT_EQ(hex(pair.row(2)), hex(std::string("\x01\x01", 2) + le16(3) + le16(3)));
  EXPECT_FALSE(pair.valid(1));
  auto text = *Keys::with_text_encoding(values({words, words}, budget), 3, budget, true);
  EXPECT_EQ(hex(text.row(1)), hex(std::string("\x01\x00\x00\x00" "b" "\x01\x00\x00\x00" "b", 10)));
  EXPECT_FALSE(text.valid(2));
  // One-byte values read from the slice's own start.
  auto flags = arrow::slice(texts({"x", "a", "b", "c"}), 1, 3);
  auto rows = *Keys::with_text_encoding(values({flags, flags}, budget), 3, budget, true);
  EXPECT_EQ(hex(rows.row(0)), hex(std::string("\x01\x00\x00\x00" "a" "\x01\x00\x00\x00" "a", 10)));
  EXPECT_EQ(hex(rows.row(2)), hex(std::string("\x01\x00\x00\x00" "c" "\x01\x00\x00\x00" "c", 10)));
}

TEST(Keys, ReservesTheEstimateAndGivesItBack) {
  memory::Budget budget(kLargeBudget);
  std::vector<std::optional<int64_t>> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) a[i] = i, b[i] = i % 7;
  auto cols = values({ints(a), ints(b)}, budget);
  // Taken after the columns are adopted, so that their own charge stays out of the sums.
  const uint64_t entry = budget.used();
  // A fixed 256, then 1000 rows x (2 x 2 columns + 16) = 20,000, then twice the memory of each
  // column.
  const uint64_t expected = 256 + 20000 + 2 * arrow::memory_size(*cols[0].array) +
                            2 * arrow::memory_size(*cols[1].array);
  {
    auto keys = Keys::with_text_encoding(cols, 1000, budget, true);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->reserved_bytes(), expected);
    EXPECT_EQ(budget.used(), entry + expected);
    EXPECT_TRUE(keys->funded_by(budget));
    EXPECT_FALSE(keys->funded_by(memory::Budget(kLargeBudget)));
  }
  EXPECT_EQ(budget.used(), entry);
}

TEST(Keys, RefusalLeavesTheBudgetUnchanged) {
  // The columns are charged to a budget of their own, so `small` sees the request for the keys and
  // nothing else, and must read zero after the refusal.
  memory::Budget holder(kLargeBudget);
  auto cols = values({texts({"a", "b"}), texts({"c", std::nullopt})}, holder);
  memory::Budget small(300);
  auto keys = Keys::with_text_encoding(cols, 2, small, true);
  ASSERT_FALSE(keys.has_value());
  EXPECT_TRUE(keys.error().starts_with("resource-limit: accounted memory ")) << keys.error();
  EXPECT_EQ(small.used(), 0u);
}

// One column gives 2^62 x (2 x 1 + 16) = 18 x 2^62, four and a half times 2^64. The column has one
// row, so the size has to be refused before rows are read.
TEST(Keys, SizeOverflowsAreErrors) {
  memory::Budget budget(kLargeBudget);
  auto cols = values({ints({1})}, budget);
  // rows x (2 x columns + 16) beyond 64 bits.
  auto keys = Keys::with_text_encoding(cols, uint64_t{1} << 62, budget, false);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), "key offsets overflow");
  EXPECT_EQ(budget.used(), arrow::memory_size(*cols[0].array));
}

// A key value of one cell, for the equality oracle.
using Cell = std::variant<std::monostate, int64_t, std::string, double, int32_t, bool>;

// The array handed to the encoder and the oracle's view of it. Both have the same rows in the same
// order, and a cell holding monostate (index 0) stands for NULL.
struct Column {
  ArrayRef array;
  std::vector<Cell> cells;
};

Column random_column(int kind, size_t rows, std::mt19937_64& rng) {
  Column c;
  // About half of the columns have no NULL at all, so batches free of NULLs are tried as well; in
  // the others about one row in five is NULL.
  const bool nulls = rng() % 2 == 0;
  auto is_null = [&] { return nulls && rng() % 5 == 0; };
  switch (kind) {
    case 0: {  // INTEGER with few distinct values, some wide
      std::vector<std::optional<int64_t>> v;
      for (size_t i = 0; i < rows; ++i) {
        if (is_null()) { v.push_back(std::nullopt); c.cells.push_back({}); continue; }
        // Gives -2 to 2, and in about one row of nine the same shifted by INT64_MIN / 3, near
        // -3.07e18. Dividing by 3 leaves room for the -2, where INT64_MIN itself would overflow.
        const int64_t x = int64_t(rng() % 5) - 2 + (rng() % 9 == 0 ? INT64_MIN / 3 : 0);
        v.push_back(x);
        c.cells.push_back(x);
      }
      c.array = ints(v);
      break;
    }
    case 1: {  // TEXT with shared prefixes and the empty text
      // The prefixes make pairs that join to the same text, such as ("a", "b") and ("ab", ""),
      // which a key without lengths could not tell apart.
      static const char* words[] = {"", "a", "ab", "abc", "b", "ü"};
      std::vector<std::optional<std::string>> v;
      for (size_t i = 0; i < rows; ++i) {
        if (is_null()) { v.push_back(std::nullopt); c.cells.push_back({}); continue; }
        std::string w = words[rng() % 6];
        v.push_back(w);
        c.cells.push_back(w);
      }
      c.array = texts(v);
      break;
    }
    case 2: {  // REAL with both zeros
      // NaN is left out because the oracle compares with ==, under which a NaN cell would differ
      // even from itself, while its key equals its own.
      static const double picks[] = {0.0, -0.0, 1.5, -1.5, 1e300};
      std::vector<std::optional<double>> v;
      for (size_t i = 0; i < rows; ++i) {
        if (is_null()) { v.push_back(std::nullopt); c.cells.push_back({}); continue; }
        const double x = picks[rng() % 5];
        v.push_back(x);
        c.cells.push_back(x == 0.0 ? 0.0 : x);
      }
      c.array = reals(v);
      break;
    }
    default: {  // DATE
      std::vector<std::optional<int32_t>> v;
      for (size_t i = 0; i < rows; ++i) {
        if (is_null()) { v.push_back(std::nullopt); c.cells.push_back({}); continue; }
        const int32_t x = int32_t(rng() % 4) - 1;
        v.push_back(x);
        c.cells.push_back(x);
      }
      c.array = dates(v);
      break;
    }
  }
  return c;
}

TEST(Keys, EqualBytesExactlyWhenKeysAreEqual) {
  std::mt19937_64 rng(0x5eed);
  memory::Budget budget(kLargeBudget);
  // Each number is a `kind` of random_column: {2, 1, 0} is a REAL, a TEXT and an INTEGER column.
  const std::vector<std::vector<int>> shapes = {
      {0}, {0, 0}, {1}, {1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 1}, {2}, {3}, {2, 1, 0}, {3, 3},
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& shape : shapes) {
      for (bool text_encoding : {false, true}) {
        const size_t rows = 1 + rng() % 120;
        std::vector<Column> cols;
        std::vector<ArrayRef> arrays;
        for (int kind : shape) {
          cols.push_back(random_column(kind, rows, rng));
          arrays.push_back(cols.back().array);
        }
        // Read before the inner scope opens; the values and the keys both end with that scope, so
        // their charges must be gone at the comparison after it.
        const uint64_t entry = budget.used();
        {
          auto vals = values(arrays, budget);
          auto keys = Keys::with_text_encoding(vals, rows, budget, text_encoding);
          ASSERT_TRUE(keys.has_value()) << keys.error();
          for (size_t i = 0; i < rows; ++i) {
            bool any_null = false;
            for (const auto& c : cols) any_null |= c.cells[i].index() == 0;
            ASSERT_EQ(keys->valid(i), !any_null);
            for (size_t j = 0; j < rows; ++j) {
              bool equal = true;
              // Two NULLs count as equal here, so invalid rows are held to the rule too: ("a",
              // NULL) must match another ("a", NULL) and differ from ("a", "").
              for (const auto& c : cols) equal &= c.cells[i] == c.cells[j];
              ASSERT_EQ(keys->row(i) == keys->row(j), equal)
                  << "shape of " << shape.size() << " columns, rows " << i << " and " << j;
            }
          }
        }
        ASSERT_EQ(budget.used(), entry);
      }
    }
  }
}

// The zeros differ in their sign bit, so equal rows show that the encoder folded it. The text
// switch is on, yet a REAL column still takes the row format.
TEST(Keys, NegativeZeroAndZeroShareAKey) {
  memory::Budget budget(kLargeBudget);
  auto keys = Keys::with_text_encoding(values({reals({-0.0, 0.0, std::nan("")})}, budget), 3,
                                       budget, true);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(keys->encoding(), Encoding::ArrowRows);
  EXPECT_EQ(keys->row(0), keys->row(1));
  EXPECT_NE(keys->row(0), keys->row(2));
}

// The switch and the column type both decide: a lone text is DirectText in the layout test, where
// the switch is on, and a date takes ArrowRows even then.
TEST(Keys, TextWithoutTheSwitchAndDatesUseTheRowFormat) {
  memory::Budget budget(kLargeBudget);
  auto text = Keys::with_text_encoding(values({texts({"a"})}, budget), 1, budget, false);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->encoding(), Encoding::ArrowRows);
  auto date = Keys::with_text_encoding(values({dates({1})}, budget), 1, budget, true);
  ASSERT_TRUE(date.has_value()) << date.error();
  EXPECT_EQ(date->encoding(), Encoding::ArrowRows);
}

TEST(Keys, PreparedColumnRowsAndValidity) {
  memory::Budget budget(kLargeBudget);
  arrow::BinaryBuilder b(arrow::large_binary());
  b.append("k1");
  b.append_null();
  // The column already holds finished keys: its bytes are returned as they are and its NULLs are
  // the invalid rows. The reservation passes to the keys, which is how they answer funded_by.
  auto keys = Keys::prepared(*b.finish(), *budget.reserve(10));
  EXPECT_EQ(keys.encoding(), Encoding::Prepared);
  EXPECT_EQ(keys.row(0), "k1");
  EXPECT_TRUE(keys.valid(0));
  EXPECT_FALSE(keys.valid(1));
  EXPECT_TRUE(keys.funded_by(budget));
}

}  // namespace
}  // namespace quorlix::keys
