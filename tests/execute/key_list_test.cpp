// Packed key lists against lists of Keys: every value appended, replaced
// or pushed reads back as the Key it was made from, and the output columns
// (of a range, and gathered from several lists) are those keys_array
// builds from the Keys, including an INTEGER past 64 bits ("BIGINT
// overflow") and a list handed a value of another kind. TEXT and BLOB
// values packed end to end are held against Keys both before a value is
// replaced (the packed run) and after (the list then keeps Keys).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execute/key_list.h"
#include "support/bound.h"

namespace quorlix {
namespace {

using execute::Key;
using execute::KeyList;
using types::Type;

struct Case {
  Type type;
  std::string values;
};

const Case kCases[] = {
    {Type::integer(), "[3, null, -7, 3, 0, 9223372036854775807, null]"},
    {Type::integer(), "[9223372036854775808, 1, null, -4]"},
    // 64-bit values first, then one past 64 bits: the list widens midway.
    {Type::integer(), "[1, null, -5, -9223372036854775808, 9223372036854775808, 4, -9223372036854775809]"},
    {Type::decimal(2), "[1.50, -3.25, null, 99999999999999999999.99, 2.00]"},
    {Type::decimal(2), "[1.50, null, -3.25, 99999999999999999999.99, 0]"},
    {Type::real(), "[0.0, -0.0, nan, inf, -inf, null, 1.5, -2.5]"},
    {Type::date(), "[0, -1, null, 19000, 7]"},
    {Type::boolean(), "[true, null, false, true]"},
    {Type::text(), R"(["a", null, "", "a text longer than a short string holds"])"},
    {Type::text(), R"(["", null, "b", "", "zz", null])"},
    {Type::binary(), R"(["a", null, "", "a blob longer than a short string holds", "a"])"},
    {Type::null(), "[null, null]"},
};

std::string show(const Result<arrow::ArrayRef>& a) {
  return a ? bound::show(*a) : "error: " + a.error();
}

TEST(KeyList, ValuesReadBackAsTheirKeysAndBuildTheSameColumns) {
  for (const Case& c : kCases) {
    const arrow::ArrayRef column = bound::column(c.type, c.values);
    for (bool packed : {true, false}) {
      KeyList list(c.type, packed);
      std::vector<Key> keys;
      for (int64_t r = 0; r < column->length; ++r) {
        list.append(*column, r);
        keys.push_back(execute::key(*column, c.type, r));
      }
      // As appended, then with one value replaced.
      auto check = [&](const char* stage) {
        ASSERT_EQ(list.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
          EXPECT_TRUE(list.at(i) == keys[i]) << c.values << " value " << i << " " << stage;
          EXPECT_EQ(list.valid(i), !keys[i].is_null()) << c.values << " value " << i << " " << stage;
          EXPECT_EQ(list.byte_length(i), keys[i].byte_length()) << stage;
          for (int64_t r = 0; r < column->length; ++r) {
            if (keys[i].is_null() || !column->is_valid(r)) continue;
            const Key row_key = execute::key(*column, c.type, r);
            auto order = list.order_against(i, *column, r);
            if (c.type.tag == types::Tag::Float) continue;  // by its total order, covered elsewhere
            ASSERT_TRUE(order.has_value()) << c.values << " " << stage;
            EXPECT_EQ(*order, row_key < keys[i] ? -1 : keys[i] < row_key ? 1 : 0)
                << c.values << " value " << i << " row " << r << " " << stage;
          }
        }
        const size_t n = keys.size();
        EXPECT_EQ(show(list.array(0, n, c.type)), show(execute::keys_array(std::span<const Key>(keys), c.type)))
            << c.values << " " << stage;
        EXPECT_EQ(show(list.array(1, n - 1, c.type)),
                  show(execute::keys_array(std::span<const Key>(keys).subspan(1, n - 2), c.type)))
            << c.values << " " << stage;
        // Gathered in reverse from this list and a second like it.
        KeyList twin(c.type, packed);
        for (const Key& k : keys) twin.push_back(k);
        std::vector<Key> reversed(keys.rbegin(), keys.rend());
        auto gathered = KeyList::gather(int64_t(n), [&](int64_t r) {
          return std::pair<const KeyList*, uint64_t>(r % 2 ? &list : &twin, n - 1 - size_t(r));
        }, c.type);
        EXPECT_EQ(show(gathered), show(execute::keys_array(std::span<const Key>(reversed), c.type)))
            << c.values << " " << stage;
      };
      check("as appended");
      // Replaced by the first valid value from the end, as MIN/MAX do.
      for (int64_t r = column->length - 1; r >= 0; --r) {
        if (column->is_valid(r)) {
          list.set(1, *column, r);
          keys[1] = execute::key(*column, c.type, r);
          break;
        }
      }
      check("replaced");
      ASSERT_EQ(list.size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(list.at(i) == keys[i]) << c.values << " value " << i;
        EXPECT_EQ(list.valid(i), !keys[i].is_null()) << c.values << " value " << i;
        EXPECT_EQ(list.byte_length(i), keys[i].byte_length());
      }
      const size_t n = keys.size();
      for (Type out : {c.type, c.type.tag == types::Tag::Int ? Type::decimal(0) : c.type}) {
        EXPECT_EQ(show(list.array(0, n, out)), show(execute::keys_array(std::span<const Key>(keys), out)))
            << c.values;
        EXPECT_EQ(show(list.array(1, n - 1, out)),
                  show(execute::keys_array(std::span<const Key>(keys).subspan(1, n - 2), out)))
            << c.values;
      }
      // Gathered in reverse from this list and a second holding the same.
      KeyList other(c.type, !packed);
      for (const Key& k : keys) other.push_back(k);
      std::vector<Key> reversed(keys.rbegin(), keys.rend());
      auto gathered = KeyList::gather(int64_t(n), [&](int64_t r) {
        return std::pair<const KeyList*, uint64_t>(r % 2 ? &list : &other, n - 1 - size_t(r));
      }, c.type);
      EXPECT_EQ(show(gathered), show(execute::keys_array(std::span<const Key>(reversed), c.type))) << c.values;
    }
  }
}

// Runs of NULLs pushed at once (as a grouping makes a batch's new MIN/MAX
// states) leave the list as pushing them one by one does: across validity
// words, between values, and with values set into them afterwards.
TEST(KeyList, NullsPushedAtOnceReadAsNullsPushedOneByOne) {
  for (const Case& c : kCases) {
    const arrow::ArrayRef column = bound::column(c.type, c.values);
    for (size_t run : {size_t{1}, size_t{63}, size_t{64}, size_t{130}}) {
      KeyList at_once(c.type), one_by_one(c.type);
      std::vector<Key> keys;
      for (int64_t r = 0; r < column->length; ++r) {
        at_once.append(*column, r);
        one_by_one.append(*column, r);
        keys.push_back(execute::key(*column, c.type, r));
        if (r % 3 != 1) continue;
        at_once.push_nulls(run);
        for (size_t i = 0; i < run; ++i) one_by_one.push_null();
        keys.insert(keys.end(), run, Key{});
      }
      // A value set into the last run's first NULL.
      for (int64_t r = 0; r < column->length; ++r) {
        if (!column->is_valid(r)) continue;
        const size_t i = keys.size() - run;
        at_once.set(i, *column, r);
        one_by_one.set(i, *column, r);
        keys[i] = execute::key(*column, c.type, r);
        break;
      }
      ASSERT_EQ(at_once.size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(at_once.valid(i), !keys[i].is_null()) << c.values << " run " << run << " value " << i;
        EXPECT_TRUE(at_once.at(i) == keys[i]) << c.values << " run " << run << " value " << i;
      }
      EXPECT_EQ(show(at_once.array(0, keys.size(), c.type)), show(one_by_one.array(0, keys.size(), c.type)))
          << c.values << " run " << run;
    }
  }
}

// Valid values that fit 64 bits handed over as such, the others appended
// from their rows: the list reads back as the one appended row by row
// (packed or not, widened midway or not).
TEST(KeyList, FittingValuesAppendAsTheirRows) {
  for (const Case& c : kCases) {
    if (c.type.tag != types::Tag::Int && c.type.tag != types::Tag::Decimal) continue;
    const arrow::ArrayRef column = bound::column(c.type, c.values);
    for (bool packed : {true, false}) {
      KeyList by_row(c.type, packed), fitted(c.type, packed);
      for (int64_t r = 0; r < column->length; ++r) {
        by_row.append(*column, r);
        const types::int128 v = column->is_valid(r) ? column->decimal_value(r) : 0;
        if (column->is_valid(r) && v >= INT64_MIN && v <= INT64_MAX) {
          fitted.append_fitting(*column, r, int64_t(v));
        } else {
          fitted.append(*column, r);
        }
      }
      ASSERT_EQ(fitted.size(), by_row.size());
      for (size_t i = 0; i < by_row.size(); ++i) {
        EXPECT_TRUE(fitted.at(i) == by_row.at(i)) << c.values << " value " << i;
        EXPECT_EQ(fitted.valid(i), by_row.valid(i)) << c.values << " value " << i;
      }
      EXPECT_EQ(fitted.exact_packed(), by_row.exact_packed()) << c.values;
      EXPECT_EQ(show(fitted.array(0, by_row.size(), c.type)), show(by_row.array(0, by_row.size(), c.type)))
          << c.values;
    }
  }
}

// Many texts of every length from empty to past the largest chunk, NULLs
// among them: values that start a chunk, fill one to its end and take one
// of their own read back and build the column of their Keys.
TEST(KeyList, TextsAcrossManyChunksReadBackAsTheirKeys) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (int64_t r = 0; r < 6000; ++r) {
    const uint64_t h = uint64_t(r) * 2654435761u;
    if (h % 13 == 0) {
      b.append_null();
    } else {
      const size_t length = r % 997 == 5 ? 70000 + size_t(r) : size_t((h >> 8) % 400);
      b.append(std::string(length, char('a' + r % 26)) + std::to_string(r));
    }
  }
  const arrow::ArrayRef column = *b.finish();
  KeyList list(Type::text());
  std::vector<Key> keys;
  for (int64_t r = 0; r < column->length; ++r) {
    list.append(*column, r);
    keys.push_back(execute::key(*column, Type::text(), r));
  }
  ASSERT_EQ(list.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(list.at(i) == keys[i]) << "value " << i;
    ASSERT_EQ(list.byte_length(i), keys[i].byte_length()) << "value " << i;
  }
  const size_t n = keys.size();
  EXPECT_EQ(show(list.array(0, n, Type::text())), show(execute::keys_array(std::span<const Key>(keys), Type::text())));
  EXPECT_EQ(show(list.array(777, 4321, Type::text())),
            show(execute::keys_array(std::span<const Key>(keys).subspan(777, 4321 - 777), Type::text())));
}

TEST(KeyList, ListsOf64BitAndWiderValuesGatherAsTheirKeys) {
  // One list keeps 64-bit values, the other took a wider one; a value
  // replaced past 64 bits widens a list too.
  const arrow::ArrayRef narrow = bound::column(Type::integer(), "[7, null, -9223372036854775808, 2]");
  const arrow::ArrayRef wide = bound::column(Type::integer(), "[3, 170141183460469231731687303715884105727, null, -1]");
  KeyList a(Type::integer()), b(Type::integer());
  std::vector<Key> ka, kb;
  for (int64_t r = 0; r < 4; ++r) {
    a.append(*narrow, r);
    ka.push_back(execute::key(*narrow, Type::integer(), r));
    b.append(*wide, r);
    kb.push_back(execute::key(*wide, Type::integer(), r));
  }
  std::vector<Key> both;
  for (size_t i = 0; i < 4; ++i) {
    both.push_back(ka[i]);
    both.push_back(kb[i]);
  }
  for (Type out : {Type::integer(), Type::decimal(0)}) {
    auto gathered = KeyList::gather(8, [&](int64_t r) {
      return std::pair<const KeyList*, uint64_t>(r % 2 ? &b : &a, uint64_t(r / 2));
    }, out);
    EXPECT_EQ(show(gathered), show(execute::keys_array(std::span<const Key>(both), out)));
  }
  a.set(3, *wide, 1);
  EXPECT_TRUE(a.at(3) == kb[1]);
  EXPECT_TRUE(a.at(0) == ka[0]);
  EXPECT_TRUE(a.at(2) == ka[2]);
  EXPECT_FALSE(a.valid(1));
  auto order = a.order_against(0, *wide, 0);  // 3 against 7
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, -1);
}

TEST(KeyList, AValueOfAnotherKindKeepsEveryValueAsItsKey) {
  KeyList list(Type::integer());
  const arrow::ArrayRef column = bound::column(Type::integer(), "[5, null, -2]");
  for (int64_t r = 0; r < 3; ++r) list.append(*column, r);
  Key text;
  text.value.emplace<Key::Text>().value = "x";
  list.push_back(text);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list.at(0) == execute::key(*column, Type::integer(), 0));
  EXPECT_FALSE(list.valid(1));
  EXPECT_TRUE(list.at(3) == text);
  EXPECT_EQ(list.value_bytes(), sizeof(Key));
  // As keys_array answers a numeric column holding text.
  std::vector<Key> keys;
  for (size_t i = 0; i < 4; ++i) keys.push_back(list.at(i));
  EXPECT_EQ(show(list.array(0, 4, Type::integer())),
            show(execute::keys_array(std::span<const Key>(keys), Type::integer())));
}

}  // namespace
}  // namespace quorlix
