// Batch-level grouping by per-column codes against grouping by key rows:
// for random batches over every key type (texts of every length around the
// word boundaries, NULLs, -0.0 and NaN payloads, values beyond 64 bits,
// sliced columns, TEXT columns carrying dictionary entry numbers with two
// entries of equal bytes), with and without a filter mask, both roads must
// give the same grouped batch (or both send the batch as rows).
#include "execute/batch_groups.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "keys.h"

namespace quorlix::execute::batch_groups {
namespace {

using types::Type;

// A column of `type` whose values are drawn from `distinct` choices.
// The text of choice v: lengths 0..31 around 8, 16 and 24 bytes; values
// differing only in their last or middle byte.
std::string text_of(uint64_t v) {
  const size_t len = size_t(v * 7 % 32);
  std::string s(len, 'a');
  if (len > 0) s[len - 1] = char('A' + v % 26);
  if (len > 12) s[12] = char('0' + v % 10);
  if (len > 20) s[20] = char('0' + v / 10 % 10);
  return s;
}

// With `coded`, a TEXT column carries the entry number of every row, as a
// column decoded from a Parquet dictionary does: the dictionary holds every
// choice twice (entries v and distinct + v have equal bytes) and rows name
// either copy; NULL rows name entry 0.
arrow::ArrayRef random_column(Type type, int64_t n, uint64_t distinct, std::mt19937_64& rng,
                              bool wide = true, bool coded = false) {
  auto pick = [&] { return rng() % distinct; };
  switch (type.tag) {
    case types::Tag::Int:
    case types::Tag::Decimal: {
      arrow::Decimal128Builder b(38, type.tag == types::Tag::Decimal ? 2 : 0);
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t v = pick();
        if (rng() % 13 == 0) { b.append_null(); continue; }
        types::int128 x = types::int128(v) - 5;
        if (wide && v % 3 == 0) x = (x << 70) + 1;  // beyond 64 bits
        b.append(x);
      }
      return b.finish_unchecked();
    }
    case types::Tag::Float: {
      arrow::PrimitiveBuilder<double> b(arrow::float64());
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t v = pick();
        double d = double(int64_t(v) - 3) / 2;
        if (v == 0) d = -0.0;
        if (v == 1) d = 0.0;
        if (v == 2 || v == 3) {
          const uint64_t bits = 0x7FF8000000000000ULL | v;  // two NaN payloads
          std::memcpy(&d, &bits, 8);
        }
        if (rng() % 17 == 0) b.append_null(); else b.append(d);
      }
      return b.finish();
    }
    case types::Tag::Bool: {
      arrow::BooleanBuilder b;
      for (int64_t i = 0; i < n; ++i) {
        if (rng() % 7 == 0) b.append_null(); else b.append(pick() & 1);
      }
      return b.finish();
    }
    case types::Tag::Date: {
      arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
      for (int64_t i = 0; i < n; ++i) {
        if (rng() % 11 == 0) b.append_null(); else b.append(int32_t(pick()) - 7);
      }
      return b.finish();
    }
    case types::Tag::Null: return arrow::new_null_array(arrow::null(), n);
    default: {
      arrow::BinaryBuilder b(type.tag == types::Tag::Text ? arrow::utf8() : arrow::binary());
      coded = coded && type.tag == types::Tag::Text && 2 * distinct <= arrow::kMaxDictionaryCodes;
      auto entry_numbers = arrow::Buffer::allocate(size_t(n) * 2);
      auto* entry = reinterpret_cast<uint16_t*>(entry_numbers->mutable_data());
      // Coded columns come without NULLs half the time (the usual Parquet
      // column, and the coder's fast road).
      const bool nulls = !coded || rng() % 2 == 0;
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t v = pick();
        entry[i] = 0;
        if (nulls && rng() % 9 == 0) { b.append_null(); continue; }
        entry[i] = uint16_t(rng() % 2 ? v : distinct + v);
        b.append(text_of(v));
      }
      if (!coded) return *b.finish();
      arrow::BinaryBuilder dictionary(arrow::utf8());
      for (uint64_t copy = 0; copy < 2; ++copy) {
        for (uint64_t v = 0; v < distinct; ++v) dictionary.append(text_of(v));
      }
      auto array = std::make_shared<arrow::ArrayData>(**b.finish());
      auto dc = std::make_shared<arrow::DictionaryCodes>();
      dc->entries = *dictionary.finish();
      dc->codes = entry_numbers;
      array->codes = dc;
      return array;
    }
  }
}

struct Case {
  std::vector<Type> keys;
  uint64_t distinct;  // choices per key column
};

TEST(BatchGroups, ColumnCodesMatchKeyRows) {
  const Type text = Type::text(), dec = Type::decimal(2), integer = Type::integer();
  const std::vector<Case> cases = {
      {{text}, 7},
      {{text}, 40},
      {{text}, 300},
      {{Type::integer()}, 100000},  // too many groups in the long rounds: both send rows
      {{text, text}, 5},
      {{text, text, text}, 4},
      {{text, text}, 30},
      {{integer}, 50},
      {{dec, integer}, 9},
      {{text, Type::date(), dec}, 3},
      {{Type::real(), Type::boolean()}, 8},
      {{Type::binary()}, 25},
      {{Type::null(), text}, 6},
      {{Type::date(), Type::date()}, 90},  // product beyond the direct table
  };
  // Aggregates over the argument columns below: COUNT(*), COUNT, SUM, AVG
  // over DECIMAL, MIN over TEXT, MAX over DECIMAL, MIN over REAL and DATE.
  bind::Plan plan;
  plan.grouped = true;
  const std::vector<std::pair<bind::Aggregate, Type>> aggs = {
      {bind::Aggregate::Count, Type::null()}, {bind::Aggregate::Count, dec},
      {bind::Aggregate::Sum, dec},            {bind::Aggregate::Avg, dec},
      {bind::Aggregate::Min, text},           {bind::Aggregate::Max, dec},
      {bind::Aggregate::Min, Type::real()},   {bind::Aggregate::Max, Type::date()}};
  std::vector<size_t> sharing;
  for (size_t a = 0; a < aggs.size(); ++a) {
    bind::Agg agg;
    agg.kind = aggs[a].first;
    if (aggs[a].second.tag != types::Tag::Null) agg.argument = expr::Expr::column(a, aggs[a].second);
    agg.type = aggs[a].second;
    plan.aggregates.push_back(std::move(agg));
    sharing.push_back(a);
  }
  memory::Budget budget(uint64_t{1} << 32);
  std::mt19937_64 rng(11);
  int grouped = 0;
  for (const Case& c : cases) {
    plan.group_by.clear();
    bool all_text = c.keys.size() >= 2;
    std::vector<arrow::FieldRef> key_fields;
    for (size_t k = 0; k < c.keys.size(); ++k) {
      plan.group_by.push_back(expr::Expr::column(100 + k, c.keys[k]));
      key_fields.push_back(arrow::field("group_" + std::to_string(k), c.keys[k].internal_arrow_type()));
      all_text = all_text && c.keys[k].tag == types::Tag::Text;
    }
    ASSERT_TRUE(applies(plan, sharing));
    Layout layout = Layout::make(plan, sharing, key_fields, all_text);
    for (int round = 0; round < 12; ++round) {
      const int64_t rows = round % 4 == 0   ? 1 + int64_t(rng() % 5)
                           : round % 4 == 3 ? 5000 + int64_t(rng() % 3000)
                                            : 600 + int64_t(rng() % 1500);
      // Every third round slices the columns out of longer ones.
      const int64_t skip = round % 3 == 2 ? 3 + int64_t(rng() % 5) : 0;
      auto cut = [&](arrow::ArrayRef a) { return skip ? arrow::slice(a, skip, rows) : a; };
      expr_program::Evaluated evaluated;
      for (Type t : c.keys) {
        // Two rounds in three give TEXT keys dictionary entry numbers.
        auto v = expr::Value::adopt(
            cut(random_column(t, rows + skip, c.distinct, rng, true, round % 3 != 0)), budget);
        ASSERT_TRUE(v);
        evaluated.keys.push_back(*v);
      }
      for (const auto& [kind, type] : aggs) {
        if (type.tag == types::Tag::Null) {
          evaluated.inputs.emplace_back();
          continue;
        }
        // A SUM/AVG input beyond 64 bits sends the batch as rows: one
        // round in five has such values.
        auto v = expr::Value::adopt(
            cut(random_column(type, rows + skip, 1000, rng, round % 5 == 4)), budget);
        ASSERT_TRUE(v);
        evaluated.inputs.emplace_back(*v);
      }
      std::optional<arrow::ArrayRef> mask;
      if (round % 2 == 1) {
        arrow::BooleanBuilder b;
        for (int64_t i = 0; i < rows; ++i) {
          const uint64_t r = rng() % 10;
          if (r == 0) b.append_null(); else b.append(r > 2);
        }
        mask = b.finish();
      }
      const arrow::ArrayData* m = mask ? mask->get() : nullptr;
      auto keys = keys::Keys::with_text_encoding(evaluated.keys, uint64_t(rows), budget, true);
      ASSERT_TRUE(keys) << keys.error();
      auto by_rows = group(layout, evaluated, *keys, uint64_t(rows), budget, m);
      // Each round tries grouping afresh (a run of declined batches makes
      // later ones skip it; that road is the row road the test compares).
      layout.declines->store(0);
      auto by_codes = group_columns(layout, evaluated, uint64_t(rows), budget, m);
      ASSERT_TRUE(by_rows) << by_rows.error();
      ASSERT_TRUE(by_codes) << by_codes.error();
      ASSERT_EQ(by_rows->has_value(), by_codes->has_value()) << "case keys " << c.keys.size()
                                                             << " distinct " << c.distinct;
      if (!*by_rows) continue;
      ++grouped;
      const arrow::RecordBatch& a = ***by_rows;
      const arrow::RecordBatch& b = ***by_codes;
      ASSERT_EQ(a.num_rows, b.num_rows) << "keys " << c.keys.size() << " first " << int(c.keys[0].tag) << " distinct " << c.distinct << " round " << round;
      ASSERT_EQ(a.num_columns(), b.num_columns());
      for (size_t col = 0; col < a.num_columns(); ++col) {
        EXPECT_TRUE(arrow::array_equals(*a.column(col), *b.column(col)))
            << "column " << a.schema->field(col)->name << " keys " << c.keys.size() << " distinct "
            << c.distinct << " round " << round;
      }
    }
  }
  EXPECT_GT(grouped, 80);  // most batches do group
}

// After a few batches with too many keys, grouping is tried only now and
// then; a batch that groups again resets the count.
TEST(BatchGroups, DeclinedBatchesAreSkippedUntilOneGroups) {
  bind::Plan plan;
  plan.grouped = true;
  plan.group_by.push_back(expr::Expr::column(0, Type::integer()));
  bind::Agg count;
  count.type = Type::integer();
  plan.aggregates.push_back(count);
  const std::vector<size_t> sharing = {0};
  Layout layout = Layout::make(plan, sharing, {arrow::field("group_0", arrow::decimal128(38, 0))}, false);
  memory::Budget budget(uint64_t{1} << 30);
  auto batch = [&](int64_t rows, int64_t distinct) {
    arrow::Decimal128Builder b(38, 0);
    for (int64_t i = 0; i < rows; ++i) b.append(types::int128(i % distinct));
    expr_program::Evaluated e;
    e.keys.push_back(*expr::Value::adopt(b.finish_unchecked(), budget));
    e.inputs.emplace_back();
    return e;
  };
  const auto many = batch(int64_t(kMaxGroups) + 10, int64_t(kMaxGroups) + 10);
  const auto few = batch(1000, 7);
  for (uint32_t i = 0; i < 3 * kRetryEvery; ++i) {
    auto r = group_columns(layout, many, uint64_t(kMaxGroups) + 10, budget);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(layout.declines->load(), 3 * kRetryEvery);
  // Skipped batches are sent as rows without a try; the next tried batch of
  // few keys groups and resets the count.
  int grouped_after = -1;
  for (int i = 0; i < int(kRetryEvery) + 1; ++i) {
    auto r = group_columns(layout, few, 1000, budget);
    ASSERT_TRUE(r);
    if (*r) {
      grouped_after = i;
      break;
    }
  }
  EXPECT_GE(grouped_after, 0);
  EXPECT_EQ(layout.declines->load(), 0u);
  auto again = group_columns(layout, few, 1000, budget);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace quorlix::execute::batch_groups
