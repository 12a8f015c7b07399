// Batch-level grouping by per-column codes against grouping by key rows:
// for random batches over every key type (texts of every length around the
// word boundaries, NULLs, -0.0 and NaN payloads, values beyond 64 bits,
// sliced columns, TEXT columns carrying dictionary entry numbers with two
// entries of equal bytes), with and without a filter mask, both roads must
// give the same grouped batch (or both send the batch as rows); so must the
// road on which such TEXT columns come deferred, as their entry numbers
// alone (the scan's Dictionary(uint16, utf8) form).
#include "execute/batch_groups.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "expr/vector_level.h"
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

// The text of choice v when every text is at most one byte (flags): the
// empty text, ASCII bytes and, for BLOB, bytes above 0x7F.
std::string short_text_of(uint64_t v, bool binary) {
  if (v == 0) return "";
  return std::string(1, char(binary ? 255 - v % 200 : 1 + v % 127));
}

// With `coded`, a TEXT column carries the entry number of every row, as a
// column decoded from a Parquet dictionary does: the dictionary holds every
// choice twice (entries v and distinct + v have equal bytes) and rows name
// either copy; NULL rows name entry 0.
arrow::ArrayRef random_column(Type type, int64_t n, uint64_t distinct, std::mt19937_64& rng,
                              bool wide = true, bool coded = false, bool short_texts = false) {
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
      // Half the columns without NULLs (the usual date column, whose bounds
      // the coder finds in a typed pass).
      const bool nulls = rng() % 2 == 0;
      arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
      for (int64_t i = 0; i < n; ++i) {
        if (nulls && rng() % 11 == 0) b.append_null(); else b.append(int32_t(pick()) - 7);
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
        b.append(short_texts ? short_text_of(v, type.tag != types::Tag::Text) : text_of(v));
      }
      if (!coded) return *b.finish();
      arrow::BinaryBuilder dictionary(arrow::utf8());
      for (uint64_t copy = 0; copy < 2; ++copy) {
        for (uint64_t v = 0; v < distinct; ++v) {
          dictionary.append(short_texts ? short_text_of(v, false) : text_of(v));
        }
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

// The deferred form of a TEXT column that carries entry numbers: validity
// and entry numbers, the entries as its dictionary, no text.
arrow::ArrayRef deferred_form(const arrow::ArrayRef& coded) {
  if (!coded->codes) return coded;
  auto out = std::make_shared<arrow::ArrayData>();
  out->type = arrow::dictionary(arrow::uint16(), arrow::utf8());
  out->length = coded->length;
  out->offset = coded->offset;
  out->null_count = coded->null_count;
  out->buffers = {coded->buffers[0], coded->codes->codes};
  out->dictionary = coded->codes->entries;
  return out;
}

// Appends one aggregate per (kind, argument type) to `plan`, aggregate a
// over input column a (none for a Null type: COUNT(*)); returns their
// sharing list (each its own state).
std::vector<size_t> add_aggregates(bind::Plan& plan,
                                   const std::vector<std::pair<bind::Aggregate, Type>>& aggs) {
  std::vector<size_t> sharing;
  for (size_t a = 0; a < aggs.size(); ++a) {
    bind::Agg agg;
    agg.kind = aggs[a].first;
    if (aggs[a].second.tag != types::Tag::Null) agg.argument = expr::Expr::column(a, aggs[a].second);
    agg.type = aggs[a].second;
    plan.aggregates.push_back(std::move(agg));
    sharing.push_back(a);
  }
  return sharing;
}

struct Case {
  std::vector<Type> keys;
  uint64_t distinct;  // choices per key column
  bool short_texts = false;  // TEXT and BLOB values of at most one byte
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
      {{Type::date()}, 500},  // a lone key: its codes are the group ids
      // Flags: one byte or none, coded by a table by byte.
      {{text}, 3, true},
      {{text, text}, 4, true},
      {{text, Type::binary()}, 60, true},
      {{Type::binary(), dec}, 150, true},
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
  const std::vector<size_t> sharing = add_aggregates(plan, aggs);
  memory::Budget budget(uint64_t{1} << 32);
  std::mt19937_64 rng(11);
  int grouped = 0, deferred_grouped = 0;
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
            cut(random_column(t, rows + skip, c.distinct, rng, true, round % 3 != 0, c.short_texts)), budget);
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
      // Coded TEXT keys as entry numbers only.
      expr_program::Evaluated deferred = evaluated;
      bool any_deferred = false;
      for (expr::Value& v : deferred.keys) {
        if (!v.array->codes) continue;
        auto d = expr::Value::adopt(deferred_form(v.array), budget);
        ASSERT_TRUE(d);
        v = *d;
        any_deferred = true;
      }
      layout.declines->store(0);
      auto by_entries = group_columns(layout, deferred, uint64_t(rows), budget, m);
      ASSERT_TRUE(by_rows) << by_rows.error();
      ASSERT_TRUE(by_codes) << by_codes.error();
      ASSERT_TRUE(by_entries) << by_entries.error();
      ASSERT_EQ(by_rows->has_value(), by_codes->has_value()) << "case keys " << c.keys.size()
                                                             << " distinct " << c.distinct;
      ASSERT_EQ(by_rows->has_value(), by_entries->has_value()) << "case keys " << c.keys.size()
                                                               << " distinct " << c.distinct;
      if (!*by_rows) continue;
      ++grouped;
      deferred_grouped += any_deferred;
      const arrow::RecordBatch& a = ***by_rows;
      for (const arrow::RecordBatch* b : {&***by_codes, &***by_entries}) {
        ASSERT_EQ(a.num_rows, b->num_rows) << "keys " << c.keys.size() << " first " << int(c.keys[0].tag)
                                           << " distinct " << c.distinct << " round " << round;
        ASSERT_EQ(a.num_columns(), b->num_columns());
        for (size_t col = 0; col < a.num_columns(); ++col) {
          EXPECT_TRUE(arrow::array_equals(*a.column(col), *b->column(col)))
              << "column " << a.schema->field(col)->name << " keys " << c.keys.size() << " distinct "
              << c.distinct << " round " << round << (b == &***by_entries ? " (deferred)" : "");
        }
      }
    }
  }
  EXPECT_GT(grouped, 80);  // most batches do group
  EXPECT_GT(deferred_grouped, 20);
}

// MIN and MAX of DECIMAL (some beyond 64 bits) and DATE arguments, SUMs of
// DECIMAL values small enough for 64-bit accumulators or not (up to 2^62),
// with and without NULLs, under a filter mask or not, against folds
// computed here row by row: the grouped batch holds each group's rows,
// extremes, sums and counts of non-NULL inputs.
TEST(BatchGroups, FoldsMatchARowByRowReference) {
  bind::Plan plan;
  plan.grouped = true;
  plan.group_by.push_back(expr::Expr::column(10, Type::integer()));
  const Type dec = Type::decimal(2);
  const std::vector<std::pair<bind::Aggregate, Type>> aggs = {
      {bind::Aggregate::Max, dec},          {bind::Aggregate::Min, dec},
      {bind::Aggregate::Max, Type::date()}, {bind::Aggregate::Min, Type::date()},
      {bind::Aggregate::Sum, dec},          {bind::Aggregate::Sum, dec},
      {bind::Aggregate::Count, Type::null()}};
  const std::vector<size_t> sharing = add_aggregates(plan, aggs);
  Layout layout = Layout::make(plan, sharing, {arrow::field("group_0", arrow::decimal128(38, 0))}, false);
  memory::Budget budget(uint64_t{1} << 30);
  std::mt19937_64 rng(5);
  using types::int128;
  using Column = std::vector<std::optional<int128>>;
  size_t most_groups = 0;
  for (int round = 0; round < 72; ++round) {
    const bool nulls = round % 2 == 0, masked = round % 3 == 0;
    // Key shapes: drawn from a few values; in runs that rise, or fall, from
    // run to run (as a file ordered by the key gives them, grouped by run,
    // past kMaxGroups when unmasked); in runs that turn once (grouped by
    // codes, so kept to a few keys).
    const int shape = (round / 6) % 4;
    const int64_t rows = shape == 1 || shape == 2 ? (masked ? 1 + int64_t(rng() % 3000)
                                                            : 2 + int64_t(rng() % 12000))
                                                  : 1 + int64_t(rng() % 3000);
    const uint64_t distinct = 1 + rng() % 12;
    // Sum magnitudes: within 2^42, up to 2^62 now and then, or mostly.
    const int sums = round % 6 < 2 ? 0 : round % 6 < 4 ? 1 : 2;
    std::vector<int64_t> key(static_cast<size_t>(rows));
    arrow::Decimal128Builder keys_builder(38, 0);
    int64_t at = int64_t(rng() % 100) - 50;
    for (size_t i = 0; i < key.size(); ++i) {
      if (shape == 0) {
        at = int64_t(rng() % distinct);
      } else if (rng() % 3 == 0) {
        const int64_t step = 1 + int64_t(rng() % 3);
        const bool down = shape == 2 || (shape == 3 && i >= key.size() / 2);
        at = shape == 3 ? (down ? at - 1 : at + 1) % int64_t(distinct + 1) : down ? at - step : at + step;
      }
      key[i] = at;
      keys_builder.append(int128(at));
    }
    auto column = [&](auto draw, bool with_nulls, Column& values) {
      arrow::Decimal128Builder b(38, 2);
      values.assign(size_t(rows), std::nullopt);
      for (int64_t i = 0; i < rows; ++i) {
        if (with_nulls && rng() % 4 == 0) {
          b.append_null();
          continue;
        }
        values[size_t(i)] = draw();
        b.append(*values[size_t(i)]);
      }
      return b.finish_unchecked();
    };
    Column x, y, z;
    const arrow::ArrayRef x_array = column([&] {
      int128 v = int128(int64_t(rng() % 2001) - 1000);
      return round % 4 == 1 && rng() % 7 == 0 ? (v << 80) - 3 : v;  // beyond 64 bits
    }, nulls, x);
    auto sum_value = [&] {
      const bool big = sums == 2 || (sums == 1 && rng() % 50 == 0);
      const int64_t v = int64_t(rng() >> (big ? 2 : 30));
      // Mostly large values all come positive: their partial sums pass 63
      // bits soon.
      return int128(sums == 2 || rng() % 2 ? v : -v);
    };
    const arrow::ArrayRef y_array = column(sum_value, nulls && round % 4 == 0, y);
    const arrow::ArrayRef z_array = column(sum_value, false, z);
    std::vector<std::optional<int32_t>> day(static_cast<size_t>(rows));
    arrow::PrimitiveBuilder<int32_t> day_builder(arrow::date32());
    for (int64_t i = 0; i < rows; ++i) {
      if (nulls && rng() % 5 == 0) {
        day_builder.append_null();
      } else {
        day[size_t(i)] = int32_t(rng() % 5000) - 2500;
        day_builder.append(*day[size_t(i)]);
      }
    }
    std::vector<bool> keep(size_t(rows), true);
    arrow::BooleanBuilder mask_builder;
    for (int64_t i = 0; i < rows; ++i) {
      keep[size_t(i)] = !masked || rng() % 3 != 0;
      mask_builder.append(keep[size_t(i)]);
    }
    const arrow::ArrayRef mask = mask_builder.finish();
    expr_program::Evaluated evaluated;
    evaluated.keys.push_back(*expr::Value::adopt(keys_builder.finish_unchecked(), budget));
    const arrow::ArrayRef day_array = day_builder.finish();
    for (const auto& array : {x_array, x_array, day_array, day_array, y_array, z_array}) {
      evaluated.inputs.emplace_back(*expr::Value::adopt(array, budget));
    }
    evaluated.inputs.emplace_back();
    layout.declines->store(0);
    auto grouped = group_columns(layout, evaluated, uint64_t(rows), budget, masked ? mask.get() : nullptr);
    ASSERT_TRUE(grouped) << grouped.error();
    ASSERT_TRUE(*grouped);
    // The reference, groups in order of first kept row: per aggregate its
    // fold and its count of non-NULL inputs, and the group's rows.
    struct Folds {
      std::array<std::optional<int128>, 6> value;
      std::array<int64_t, 6> inputs{};
      int64_t rows = 0;
    };
    std::vector<int64_t> order;
    std::map<int64_t, Folds> want;
    for (int64_t i = 0; i < rows; ++i) {
      if (!keep[size_t(i)]) continue;
      const int64_t k = key[size_t(i)];
      if (!want.contains(k)) order.push_back(k);
      Folds& f = want[k];
      f.rows += 1;
      const auto d = day[size_t(i)] ? std::optional<int128>(*day[size_t(i)]) : std::nullopt;
      const std::array<std::optional<int128>, 6> in = {x[size_t(i)], x[size_t(i)], d, d, y[size_t(i)],
                                                       z[size_t(i)]};
      for (size_t a = 0; a < 6; ++a) {
        if (!in[a]) continue;
        f.inputs[a] += 1;
        std::optional<int128>& into = f.value[a];
        if (a >= 4) {
          into = into.value_or(0) + *in[a];
        } else if (!into || (a % 2 == 0 ? *in[a] > *into : *in[a] < *into)) {
          into = in[a];
        }
      }
    }
    const arrow::RecordBatch& b = ***grouped;
    ASSERT_EQ(size_t(b.num_rows), order.size()) << "round " << round;
    most_groups = std::max(most_groups, order.size());
    for (size_t g = 0; g < order.size(); ++g) {
      const Folds& f = want[order[g]];
      ASSERT_EQ(b.column(0)->decimal_value(int64_t(g)), int128(order[g]));
      EXPECT_EQ(b.column(layout.rows_column)->values<int64_t>()[g], f.rows) << "round " << round;
      for (size_t a = 0; a < 6; ++a) {
        const int64_t n = b.column(*layout.count_column[a])->values<int64_t>()[g];
        EXPECT_EQ(n, f.inputs[a]) << "round " << round << " aggregate " << a;
        if (!f.value[a]) continue;  // no input: the value means nothing
        const arrow::ArrayData& out =
            *b.column(a >= 4 ? *layout.sum_column[a] : *layout.extreme_column[a]);
        const int128 got = a == 2 || a == 3 ? int128(out.values<int32_t>()[g]) : out.decimal_value(int64_t(g));
        EXPECT_TRUE(got == *f.value[a]) << "round " << round << " aggregate " << a << " group " << g;
      }
    }
  }
  // Ordered runs were grouped beyond the codes' limit.
  EXPECT_GT(most_groups, kMaxGroups);
}

// MIN and MAX over NULL-free DECIMAL columns folded in the same pass as the
// sums, against a row-by-row reference and against the same batch grouped
// without a sum (no shared pass, each extreme found on its own): values at
// the ends of the 64-bit range, just beyond it on either side (the column
// must then be found again on its own), far beyond it, ties, sums past the
// narrow accumulators, and a mask whose dropped rows hold the extremes.
TEST(BatchGroups, ExtremesFoldedBesideSumsMatchTheReferenceAndTheirOwnPass) {
  using types::int128;
  constexpr int64_t kMin64 = INT64_MIN, kMax64 = INT64_MAX;
  const int128 beyond_up = int128(kMax64) + 1, beyond_down = int128(kMin64) - 1;
  struct Shape {
    const char* name;
    // Value of row i drawn from r (a random word); extreme values are put in
    // now and then by `rare`.
    std::vector<int128> rare;
    bool big_sums;
    bool masked;
  };
  const std::vector<Shape> shapes = {
      {"small", {}, false, false},
      {"ends of 64 bits", {kMin64, kMax64, kMin64 + 1, kMax64 - 1}, false, false},
      {"just past the top", {beyond_up, kMax64}, false, false},
      {"just past the bottom", {beyond_down, kMin64}, false, false},
      {"far beyond", {int128(1) << 100, -(int128(1) << 100)}, false, false},
      {"ends, big sums", {kMin64, kMax64}, true, false},
      {"ends, masked", {kMin64, kMax64, beyond_up}, false, true},
      {"small, masked, big sums", {}, true, true},
  };
  const Type dec = Type::decimal(2);
  // Aggregate lists: which extremes come first decides which fold beside the
  // sums (two at most) and which are found on their own.
  using Agg = std::pair<bind::Aggregate, Type>;
  const std::vector<std::vector<Agg>> lists = {
      {{bind::Aggregate::Max, dec}, {bind::Aggregate::Min, dec}, {bind::Aggregate::Max, dec},
       {bind::Aggregate::Sum, dec}, {bind::Aggregate::Count, Type::null()}},
      {{bind::Aggregate::Min, dec}, {bind::Aggregate::Max, dec}, {bind::Aggregate::Min, dec},
       {bind::Aggregate::Sum, dec}, {bind::Aggregate::Count, Type::null()}},
  };
  memory::Budget budget(uint64_t{1} << 30);
  std::mt19937_64 rng(11);
  for (const Shape& shape : shapes) {
    for (size_t list = 0; list < lists.size(); ++list) {
      for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(std::string(shape.name) + " list " + std::to_string(list) + " round " +
                     std::to_string(round));
        const int64_t rows = 1 + int64_t(rng() % 5000);
        const uint64_t distinct = 1 + rng() % 9;
        auto draw = [&] {
          if (!shape.rare.empty() && rng() % 97 == 0) return shape.rare[rng() % shape.rare.size()];
          return int128(int64_t(rng() % 41) - 20);  // many ties
        };
        // Inputs 0..2: three extreme columns (the third of each list is
        // never folded beside the sums); 3: the sum's column.
        std::vector<std::vector<int128>> in(4, std::vector<int128>(size_t(rows)));
        std::vector<int64_t> key(static_cast<size_t>(rows));
        std::vector<bool> keep(static_cast<size_t>(rows));
        arrow::Decimal128Builder keys_builder(38, 0);
        arrow::BooleanBuilder mask_builder;
        std::vector<arrow::Decimal128Builder> builders;
        for (int c = 0; c < 4; ++c) builders.emplace_back(38, 2);
        for (int64_t i = 0; i < rows; ++i) {
          key[size_t(i)] = int64_t(rng() % distinct);
          keys_builder.append(int128(key[size_t(i)]));
          keep[size_t(i)] = !shape.masked || rng() % 3 != 0;
          mask_builder.append(keep[size_t(i)]);
          for (int c = 0; c < 3; ++c) in[size_t(c)][size_t(i)] = draw();
          in[3][size_t(i)] = shape.big_sums ? int128(int64_t(rng() >> 3)) : int128(int64_t(rng() % 1000));
          if (!keep[size_t(i)] && shape.masked && i % 2 == 0) {
            // A dropped row holding values beyond every kept one.
            in[0][size_t(i)] = kMax64;
            in[1][size_t(i)] = kMin64;
          }
          for (int c = 0; c < 4; ++c) builders[size_t(c)].append(in[size_t(c)][size_t(i)]);
        }
        const arrow::ArrayRef mask = mask_builder.finish();
        const arrow::ArrayRef keys_array = keys_builder.finish_unchecked();
        std::vector<arrow::ArrayRef> columns;
        for (auto& b : builders) columns.push_back(b.finish_unchecked());
        // One grouping with the sum (extremes beside it), one without.
        auto run = [&](bool with_sum) -> std::vector<arrow::ArrayRef> {
          bind::Plan plan;
          plan.grouped = true;
          plan.group_by.push_back(expr::Expr::column(10, Type::integer()));
          std::vector<Agg> aggs = lists[list];
          if (!with_sum) aggs.erase(aggs.begin() + 3);
          const std::vector<size_t> sharing = add_aggregates(plan, aggs);
          Layout layout =
              Layout::make(plan, sharing, {arrow::field("group_0", arrow::decimal128(38, 0))}, false);
          expr_program::Evaluated evaluated;
          evaluated.keys.push_back(*expr::Value::adopt(keys_array, budget));
          for (size_t c = 0; c < 3; ++c) evaluated.inputs.emplace_back(*expr::Value::adopt(columns[c], budget));
          if (with_sum) evaluated.inputs.emplace_back(*expr::Value::adopt(columns[3], budget));
          evaluated.inputs.emplace_back();
          auto grouped = group_columns(layout, evaluated, uint64_t(rows), budget,
                                       shape.masked ? mask.get() : nullptr);
          EXPECT_TRUE(grouped) << grouped.error();
          if (!grouped || !*grouped) return {};
          // Extremes first, then the sum: their columns by aggregate.
          std::vector<arrow::ArrayRef> out;
          for (size_t a = 0; a < 3; ++a) out.push_back((**grouped)->column(*layout.extreme_column[a]));
          if (with_sum) out.push_back((**grouped)->column(*layout.sum_column[3]));
          out.push_back((**grouped)->column(layout.rows_column));
          out.push_back((**grouped)->column(0));
          return out;
        };
        const std::vector<arrow::ArrayRef> beside = run(true);
        const std::vector<arrow::ArrayRef> alone = run(false);
        ASSERT_EQ(beside.size(), 6u);
        ASSERT_EQ(alone.size(), 5u);
        // The reference, groups in order of first kept row.
        std::vector<int64_t> order;
        std::map<int64_t, std::array<int128, 5>> want;  // three extremes, sum, rows
        for (int64_t i = 0; i < rows; ++i) {
          if (!keep[size_t(i)]) continue;
          const int64_t k = key[size_t(i)];
          const bool fresh = !want.contains(k);
          std::array<int128, 5>& f = want[k];
          if (fresh) {
            order.push_back(k);
            for (size_t c = 0; c < 3; ++c) f[c] = in[c][size_t(i)];
          }
          for (size_t c = 0; c < 3; ++c) {
            const bool maximum = lists[list][c].first == bind::Aggregate::Max;
            const int128 v = in[c][size_t(i)];
            if (maximum ? v > f[c] : v < f[c]) f[c] = v;
          }
          f[3] += in[3][size_t(i)];
          f[4] += 1;
        }
        ASSERT_EQ(size_t(beside[0]->length), order.size());
        for (size_t g = 0; g < order.size(); ++g) {
          const auto& f = want[order[g]];
          EXPECT_TRUE(beside[5]->decimal_value(int64_t(g)) == int128(order[g]));
          for (size_t c = 0; c < 4; ++c) {
            EXPECT_TRUE(beside[c]->decimal_value(int64_t(g)) == f[c]) << "group " << g << " column " << c;
          }
          EXPECT_EQ(beside[4]->values<int64_t>()[g], int64_t(f[4]));
        }
        // The extremes, their rows and the keys, byte for byte as found
        // without the shared pass.
        for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(arrow::array_equals(*beside[c], *alone[c])) << c;
        EXPECT_TRUE(arrow::array_equals(*beside[4], *alone[3]));
        EXPECT_TRUE(arrow::array_equals(*beside[5], *alone[4]));
      }
    }
  }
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

// A layout asking for an eightfold shrink (lanes beside partition helpers)
// declines a batch as soon as one key column has more values than rows / 8,
// rather than once every column is coded: grouped exactly when the kept
// rows' distinct key pairs are at most rows / 8 (a decline counted
// otherwise), into the batch grouping by key rows gives. Batches just under, at and just past that many pairs, the values past
// it in one column or the other or only in their pairs, NULL keys, and a
// mask dropping rows (a dropped row's values do not count).
TEST(BatchGroups, EarlyDeclinesGiveTheVerdictsOfTheDistinctPairs) {
  bind::Plan plan;
  plan.grouped = true;
  const Type integer = Type::integer();
  plan.group_by = {expr::Expr::column(100, integer), expr::Expr::column(101, integer)};
  const std::vector<size_t> sharing =
      add_aggregates(plan, {{bind::Aggregate::Count, Type::null()}, {bind::Aggregate::Sum, Type::decimal(2)}});
  ASSERT_TRUE(applies(plan, sharing));
  const std::vector<arrow::FieldRef> key_fields = {arrow::field("group_0", arrow::decimal128(38, 0)),
                                                   arrow::field("group_1", arrow::decimal128(38, 0))};
  memory::Budget budget(uint64_t{1} << 32);
  constexpr int64_t kRows = 1600;  // 200 pairs at most group eightfold
  struct Case {
    int64_t a_values, b_values;  // row i holds (i % a, i / (rows / b)) before NULLs
    bool nulls, masked;
  };
  const Case cases[] = {
      {200, 1, false, false},  {201, 1, false, false}, {1, 200, false, false}, {1, 201, false, false},
      {40, 5, false, false},   {40, 6, false, false},  {1600, 1, false, false}, {20, 20, false, false},
      {199, 1, true, false},   {200, 1, true, false},  {300, 1, false, true},  {250, 1, true, true},
  };
  for (const Case& c : cases) {
    expr_program::Evaluated evaluated;
    arrow::Decimal128Builder a(38, 0), b(38, 0);
    std::vector<std::optional<std::pair<int64_t, int64_t>>> pairs;  // per row, NULL key as -1
    for (int64_t i = 0; i < kRows; ++i) {
      int64_t va = i % c.a_values, vb = i / (kRows / c.b_values);
      if (c.nulls && i % 50 == 7) {
        a.append_null();
        va = -1;
      } else {
        a.append(types::int128(va));
      }
      b.append(types::int128(vb));
      pairs.emplace_back(std::make_pair(va, vb));
    }
    evaluated.keys.push_back(*expr::Value::adopt(a.finish_unchecked(), budget));
    evaluated.keys.push_back(*expr::Value::adopt(b.finish_unchecked(), budget));
    evaluated.inputs.emplace_back();
    arrow::Decimal128Builder d(15, 2);
    for (int64_t i = 0; i < kRows; ++i) d.append(types::int128(i));
    evaluated.inputs.emplace_back(*expr::Value::adopt(d.finish_unchecked(), budget));
    // The mask drops every third row, the values past rows / 8 among them.
    std::optional<arrow::ArrayRef> mask;
    if (c.masked) {
      arrow::BooleanBuilder m;
      for (int64_t i = 0; i < kRows; ++i) {
        const bool kept = i % 3 != 0 && int64_t(i % c.a_values) < 150;
        m.append(kept);
        if (!kept) pairs[size_t(i)].reset();
      }
      mask = m.finish();
    }
    std::map<std::pair<int64_t, int64_t>, int> distinct;
    for (const auto& p : pairs) {
      if (p) distinct[*p] = 1;
    }
    const bool shrinks = distinct.size() * kFoldedShrink <= uint64_t(kRows);
    const arrow::ArrayData* m = mask ? mask->get() : nullptr;
    Layout layout = Layout::make(plan, sharing, key_fields, false);
    layout.least_shrink = kFoldedShrink;
    auto got = group_columns(layout, evaluated, uint64_t(kRows), budget, m);
    ASSERT_TRUE(got) << got.error();
    const std::string name = "a " + std::to_string(c.a_values) + " b " + std::to_string(c.b_values) +
                             (c.nulls ? " nulls" : "") + (c.masked ? " masked" : "");
    EXPECT_EQ(got->has_value(), shrinks) << name << " pairs " << distinct.size();
    EXPECT_EQ(layout.declines->load(), shrinks ? 0u : 1u) << name;
    if (!*got) continue;
    const arrow::RecordBatch& x = ***got;
    EXPECT_EQ(uint64_t(x.num_rows), distinct.size()) << name;
    Layout by_rows_layout = Layout::make(plan, sharing, key_fields, false);
    auto keys = keys::Keys::with_text_encoding(evaluated.keys, uint64_t(kRows), budget, true);
    ASSERT_TRUE(keys) << keys.error();
    auto by_rows = group(by_rows_layout, evaluated, *keys, uint64_t(kRows), budget, m);
    ASSERT_TRUE(by_rows) << by_rows.error();
    ASSERT_TRUE(by_rows->has_value()) << name;
    const arrow::RecordBatch& y = ***by_rows;
    ASSERT_EQ(x.num_rows, y.num_rows) << name;
    for (size_t col = 0; col < x.num_columns(); ++col) {
      EXPECT_TRUE(arrow::array_equals(*x.column(col), *y.column(col))) << name << " column " << col;
    }
  }
}

// Batches keyed by one or two flag columns (TEXT or BLOB values of at most
// one byte: a return flag, a line status) are grouped in one pass over the
// rows; the groups, their order and every fold must be those of the key
// rows, row by row and sixteen rows at a time (with AVX-512), under a mask with
// NULL entries or none, for columns of one byte on every row (read sixteen
// rows at a time), with empty values, NULLs or a slice, and
// for columns the one pass hands back: more values than it numbers, a
// value of two bytes.
TEST(BatchGroups, FlagKeysGroupAsTheirKeyRows) {
  struct FlagCase {
    std::vector<Type> keys;
    uint64_t values;   // distinct bytes per column
    bool empty_nulls;  // some empty values and NULLs
    bool long_value;   // one value of two bytes
  };
  const Type text = Type::text(), blob = Type::binary();
  const std::vector<FlagCase> cases = {
      {{text}, 3, false, false},       {{text, text}, 3, false, false}, {{text, blob}, 5, true, false},
      {{blob}, 16, true, false},       {{text, text}, 16, false, false}, {{text, text}, 17, false, false},
      {{text, text}, 60, true, false}, {{text, text}, 4, false, true},  {{blob, text}, 2, true, true},
  };
  bind::Plan plan;
  plan.grouped = true;
  const Type dec = Type::decimal(2);
  const std::vector<std::pair<bind::Aggregate, Type>> aggs = {
      {bind::Aggregate::Count, Type::null()}, {bind::Aggregate::Sum, dec}, {bind::Aggregate::Max, dec}};
  const std::vector<size_t> sharing = add_aggregates(plan, aggs);
  memory::Budget budget(uint64_t{1} << 32);
  std::mt19937_64 rng(23);
  int grouped = 0, declined = 0;
  const uint64_t one_pass_before = testing::flag_pair_batches();
  for (const FlagCase& c : cases) {
    plan.group_by.clear();
    std::vector<arrow::FieldRef> key_fields;
    for (size_t k = 0; k < c.keys.size(); ++k) {
      plan.group_by.push_back(expr::Expr::column(100 + k, c.keys[k]));
      key_fields.push_back(arrow::field("group_" + std::to_string(k), c.keys[k].internal_arrow_type()));
    }
    Layout layout = Layout::make(plan, sharing, key_fields, false);
    for (int round = 0; round < 8; ++round) {
      const int64_t rows = round % 4 == 0 ? 1 + int64_t(rng() % 6) : 500 + int64_t(rng() % 4000);
      const int64_t skip = round % 4 == 3 ? 1 + int64_t(rng() % 4) : 0;
      expr_program::Evaluated evaluated;
      for (Type t : c.keys) {
        arrow::BinaryBuilder b(t.tag == types::Tag::Text ? arrow::utf8() : arrow::binary());
        const int64_t long_at = c.long_value ? int64_t(rng() % uint64_t(rows + skip)) : -1;
        for (int64_t i = 0; i < rows + skip; ++i) {
          const uint64_t r = rng();
          if (c.empty_nulls && r % 11 == 0) {
            b.append_null();
          } else if (c.empty_nulls && r % 11 == 1) {
            b.append(std::string());
          } else {
            // Bytes above 0x7F in BLOB columns.
            const char byte = char((t.tag == types::Tag::Text ? 'A' : 200) + (r >> 8) % c.values);
            b.append(i == long_at ? std::string(2, byte) : std::string(1, byte));
          }
        }
        arrow::ArrayRef column = *b.finish();
        if (skip) column = arrow::slice(column, skip, rows);
        auto v = expr::Value::adopt(column, budget);
        ASSERT_TRUE(v);
        evaluated.keys.push_back(*v);
      }
      evaluated.inputs.emplace_back();
      for (int a = 0; a < 2; ++a) {
        auto v = expr::Value::adopt(random_column(dec, rows, 1000, rng, false), budget);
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
      ASSERT_TRUE(by_rows) << by_rows.error();
      // The one pass row by row, and sixteen rows at a time where the
      // bytes lie side by side (with AVX-512).
      for (int road : {1, 2}) {
        expr::vector_level::cap(road == 2 ? expr::vector_level::Level::Avx512 : expr::vector_level::Level::Avx2);
        layout.declines->store(0);
        auto by_codes = group_columns(layout, evaluated, uint64_t(rows), budget, m);
        expr::vector_level::cap(expr::vector_level::Level::Avx512);
        ASSERT_TRUE(by_codes) << by_codes.error();
        ASSERT_EQ(by_rows->has_value(), by_codes->has_value())
            << "keys " << c.keys.size() << " values " << c.values << " round " << round << " road " << road;
        if (!*by_rows) {
          declined += road == 2;
          continue;
        }
        grouped += road == 2;
        const arrow::RecordBatch& a = ***by_rows;
        const arrow::RecordBatch& b = ***by_codes;
        ASSERT_EQ(a.num_rows, b.num_rows) << "values " << c.values << " round " << round << " road " << road;
        for (size_t col = 0; col < a.num_columns(); ++col) {
          EXPECT_TRUE(arrow::array_equals(*a.column(col), *b.column(col)))
              << "column " << a.schema->field(col)->name << " keys " << c.keys.size() << " values " << c.values
              << " round " << round << " road " << road;
        }
      }
    }
  }
  EXPECT_GT(grouped, 50);
  EXPECT_GT(declined, 0);  // 60 x 60 flags: more keys than a batch groups
  EXPECT_GT(testing::flag_pair_batches() - one_pass_before, uint64_t(grouped) / 2);  // the one pass took most
}

// Batches of up to eight DECIMAL sums add them in 64-bit accumulators in
// one pass, and batches of up to eight groups eight rows at a time where the
// processor has AVX-512: every group's sums, counts and rows must be those
// of a row-by-row reference, on the row loop (vector level capped to plain)
// and eight rows at a time, with values within 2^42, past it
// (the 128-bit road then takes the batch) and past 64 bits (rows), under a
// mask or none, with up to 6 groups and 9 or more.
TEST(BatchGroups, ManySumsFoldInNarrowAccumulatorsAsTheReference) {
  using types::int128;
  const Type dec = Type::decimal(2);
  memory::Budget budget(uint64_t{1} << 30);
  std::mt19937_64 rng(29);
  int narrow_grouped = 0;
  for (size_t sums = 1; sums <= 8; ++sums) {
    bind::Plan plan;
    plan.grouped = true;
    plan.group_by.push_back(expr::Expr::column(20, Type::integer()));
    std::vector<std::pair<bind::Aggregate, Type>> aggs;
    for (size_t a = 0; a < sums; ++a) aggs.push_back({a % 2 ? bind::Aggregate::Avg : bind::Aggregate::Sum, dec});
    aggs.push_back({bind::Aggregate::Count, Type::null()});
    const std::vector<size_t> sharing = add_aggregates(plan, aggs);
    Layout layout = Layout::make(plan, sharing, {arrow::field("group_0", arrow::decimal128(38, 0))}, false);
    for (int round = 0; round < 9; ++round) {
      const int64_t rows = 1 + int64_t(rng() % 5000);
      const bool masked = round % 2 == 1;
      // 0: within 2^42; 1: one value past it; 2: one value past 64 bits.
      const int magnitude = round % 3;
      const uint64_t groups = round % 4 == 3 ? 9 + rng() % 20 : 1 + rng() % 6;
      arrow::Decimal128Builder key_builder(38, 0);
      std::vector<int64_t> key(static_cast<size_t>(rows));
      for (auto& k : key) {
        k = int64_t(rng() % groups);
        key_builder.append(int128(k));
      }
      expr_program::Evaluated evaluated;
      evaluated.keys.push_back(*expr::Value::adopt(key_builder.finish_unchecked(), budget));
      std::vector<std::vector<int128>> values(sums, std::vector<int128>(size_t(rows)));
      for (size_t a = 0; a < sums; ++a) {
        arrow::Decimal128Builder b(38, 2);
        for (int64_t i = 0; i < rows; ++i) {
          int128 v = int128(int64_t(rng() >> 24)) - (int128(1) << 39);
          if (a == sums - 1 && i == rows / 2) {
            if (magnitude == 1) v = int128(1) << 50;
            if (magnitude == 2) v = (int128(1) << 70) + 5;
          }
          values[a][size_t(i)] = v;
          b.append(v);
        }
        evaluated.inputs.emplace_back(*expr::Value::adopt(b.finish_unchecked(), budget));
      }
      evaluated.inputs.emplace_back();
      std::vector<bool> keep(size_t(rows), true);
      arrow::BooleanBuilder mask_builder;
      for (int64_t i = 0; i < rows; ++i) {
        keep[size_t(i)] = !masked || rng() % 4 != 0;
        mask_builder.append(keep[size_t(i)]);
      }
      const arrow::ArrayRef mask = mask_builder.finish();
      const arrow::ArrayData* m = masked ? mask.get() : nullptr;
      // The row loop, then eight rows at a time (where the processor has
      // AVX-512).
      std::optional<arrow::BatchRef> roads[2];
      for (int road = 0; road < 2; ++road) {
        expr::vector_level::cap(road == 1 ? expr::vector_level::Level::Avx512 : expr::vector_level::Level::Plain);
        layout.declines->store(0);
        auto grouped = group_columns(layout, evaluated, uint64_t(rows), budget, m);
        expr::vector_level::cap(expr::vector_level::Level::Avx512);
        ASSERT_TRUE(grouped) << grouped.error();
        if (*grouped) roads[road] = **grouped;
      }
      // Values past 64 bits go as rows on every road.
      for (int road = 0; road < 2; ++road) {
        EXPECT_EQ(!roads[road], magnitude == 2) << "sums " << sums << " round " << round << " road " << road;
      }
      if (!roads[0] || !roads[1]) continue;
      narrow_grouped += magnitude == 0;
      // The reference: groups in order of first kept row.
      std::vector<int64_t> order;
      std::map<int64_t, std::pair<int64_t, std::vector<int128>>> want;
      for (int64_t i = 0; i < rows; ++i) {
        if (!keep[size_t(i)]) continue;
        auto [at, fresh] = want.try_emplace(key[size_t(i)], 0, std::vector<int128>(sums, 0));
        if (fresh) order.push_back(key[size_t(i)]);
        at->second.first += 1;
        for (size_t a = 0; a < sums; ++a) at->second.second[a] += values[a][size_t(i)];
      }
      for (int road = 0; road < 2; ++road) {
        const arrow::RecordBatch& b = **roads[road];
        ASSERT_EQ(size_t(b.num_rows), order.size());
        for (size_t g = 0; g < order.size(); ++g) {
          const auto& [n, total] = want[order[g]];
          EXPECT_EQ(b.column(0)->decimal_value(int64_t(g)), int128(order[g]));
          EXPECT_EQ(b.column(layout.rows_column)->values<int64_t>()[g], n);
          for (size_t a = 0; a < sums; ++a) {
            EXPECT_TRUE(b.column(*layout.sum_column[a])->decimal_value(int64_t(g)) == total[a])
                << "sums " << sums << " round " << round << " aggregate " << a << " group " << g << " road " << road;
            EXPECT_EQ(b.column(*layout.count_column[a])->values<int64_t>()[g], n);
          }
        }
      }
    }
  }
  EXPECT_GT(narrow_grouped, 10);
}

// Rows in runs of one value, as a join's output brings them (a build row's
// values repeated for each of its matches): a row holding the value of the
// row coded before it takes that row's code. The codes must still be equal
// exactly when the values are: texts longer than the words cover that
// differ only in their uncovered bytes, NULLs between rows of one value,
// -0.0 beside +0.0 and NaNs of two payloads, INTEGER values with equal low
// words, and several key columns whose runs end at different rows. Held
// against the values themselves.
TEST(BatchGroups, LocalCodesOfRunsAreEqualExactlyWhenTheValuesAre) {
  memory::Budget budget(uint64_t{1} << 30);
  // A value of a test column: nullopt is NULL; texts and numbers as the
  // key rows compare them (REAL folded and every NaN one value here).
  using Cell = std::optional<std::string>;
  const std::string base(31, 'k');
  auto variant = [&](char c, size_t at) {
    std::string t = base;
    t[at] = c;
    return t;
  };
  // Bytes 16 to 22 of a 31-byte text lie outside its three words.
  const std::string a = variant('a', 19), b = variant('b', 19), c = variant('c', 16);
  struct Column {
    const char* name;
    arrow::ArrayRef array;
    std::vector<Cell> cells;
  };
  auto texts = [&](const char* name, const std::vector<Cell>& cells) {
    arrow::BinaryBuilder bld(arrow::utf8());
    for (const Cell& v : cells) {
      if (v) bld.append(*v); else bld.append_null();
    }
    return Column{name, *bld.finish(), cells};
  };
  auto reals = [&](const char* name, const std::vector<std::optional<double>>& values) {
    arrow::PrimitiveBuilder<double> bld(arrow::float64());
    std::vector<Cell> cells;
    for (const auto& v : values) {
      if (!v) {
        bld.append_null();
        cells.emplace_back();
        continue;
      }
      bld.append(*v);
      cells.emplace_back(std::isnan(*v) ? std::string("nan") : std::to_string(*v == 0.0 ? 0.0 : *v));
    }
    return Column{name, bld.finish(), cells};
  };
  auto integers = [&](const char* name, const std::vector<std::optional<types::int128>>& values) {
    arrow::Decimal128Builder bld(38, 0);
    std::vector<Cell> cells;
    for (const auto& v : values) {
      if (!v) {
        bld.append_null();
        cells.emplace_back();
        continue;
      }
      bld.append(*v);
      cells.emplace_back(std::to_string(int64_t(*v >> 64)) + ":" + std::to_string(uint64_t(*v)));
    }
    return Column{name, bld.finish_unchecked(), cells};
  };
  double nan_a, nan_b;
  const uint64_t payload_a = 0x7FF8000000000001ULL, payload_b = 0x7FF8000000000002ULL;
  std::memcpy(&nan_a, &payload_a, 8);
  std::memcpy(&nan_b, &payload_b, 8);
  const types::int128 high = types::int128(1) << 70;
  const std::vector<Column> columns = {
      texts("long texts", {a, a, b, b, b, a, c, c, a, std::nullopt, a, b}),
      texts("short texts", {"x", "x", std::nullopt, "x", "y", "y", "", "", std::nullopt, std::nullopt, "x", ""}),
      reals("reals", {-0.0, 0.0, 0.0, nan_a, nan_b, nan_a, 1.5, std::nullopt, 1.5, -0.0, nan_b, 2.0}),
      integers("integers", {high + 5, high + 5, types::int128(5), types::int128(5), high + 5, std::nullopt,
                            types::int128(-1), types::int128(-1), high - 1, high - 1, types::int128(5), std::nullopt}),
  };
  const uint64_t rows = 12;
  // Every column alone, then all four together (their runs end at
  // different rows).
  std::vector<std::vector<size_t>> keyings = {{0}, {1}, {2}, {3}, {0, 1, 2, 3}};
  for (const auto& keying : keyings) {
    std::vector<expr::Value> keys;
    for (size_t k : keying) keys.push_back(*expr::Value::adopt(columns[k].array, budget));
    auto codes = local_codes(keys, rows);
    ASSERT_TRUE(codes) << columns[keying[0]].name;
    const uint32_t* code = (*codes)->values<uint32_t>();
    // The reference: a row's values as one list; codes count up from 0
    // in order of first appearance.
    std::map<std::vector<Cell>, uint32_t> seen;
    for (uint64_t i = 0; i < rows; ++i) {
      std::vector<Cell> row;
      for (size_t k : keying) row.push_back(columns[k].cells[i]);
      const auto [it, fresh] = seen.emplace(row, uint32_t(seen.size()));
      EXPECT_EQ(code[i], it->second) << columns[keying[0]].name << " keys " << keying.size() << " row " << i;
    }
  }
}

// An INTEGER SUM carries, beside each group's total, the highest and lowest
// of its running sums from 0 in row order, and a batch whose running sums
// leave 64 bits goes as rows. Against running sums computed here row by
// row: inputs of one sign (their bounds are the total and 0), of both signs,
// near the ends of the 64-bit range (a total past them, or a running sum
// past them whose total is back within), with NULLs and under a mask (whose
// dropped rows count as one more group for the 64-bit test).
TEST(BatchGroups, IntegerSumBoundsAreTheRunningSumsOfEachGroup) {
  using types::int128;
  bind::Plan plan;
  plan.grouped = true;
  plan.group_by.push_back(expr::Expr::column(20, Type::integer()));
  const std::vector<std::pair<bind::Aggregate, Type>> aggs = {{bind::Aggregate::Sum, Type::integer()},
                                                              {bind::Aggregate::Count, Type::null()}};
  const std::vector<size_t> sharing = add_aggregates(plan, aggs);
  ASSERT_TRUE(applies(plan, sharing, false, true));
  Layout layout = Layout::make(plan, sharing, {arrow::field("group_0", arrow::decimal128(38, 0))}, false);
  ASSERT_TRUE(layout.high_column[0] && layout.low_column[0]);
  memory::Budget budget(uint64_t{1} << 30);
  std::mt19937_64 rng(31);
  constexpr int64_t kBig = int64_t{1} << 61;
  struct Values {
    const char* name;
    std::function<int64_t(std::mt19937_64&)> draw;
  };
  const std::vector<Values> kinds = {
      {"flags", [](auto& r) { return int64_t(r() % 2); }},
      {"non-positive", [](auto& r) { return -int64_t(r() % 1000); }},
      {"both signs", [](auto& r) { return int64_t(r() % 2001) - 1000; }},
      {"large non-negative", [](auto& r) { return int64_t(r() % 2 ? kBig : r() % 100); }},
      {"large non-positive", [](auto& r) { return -int64_t(r() % 2 ? kBig : r() % 100); }},
      {"large both signs", [](auto& r) { return r() % 2 ? kBig : -kBig; }},
  };
  int grouped = 0, declined = 0;
  for (const Values& kind : kinds) {
    for (int round = 0; round < 8; ++round) {
      const bool nulls = round % 2 == 1, masked = round % 4 >= 2;
      // Large values: few rows in few groups, so that some batches stay
      // within 64 bits and some do not.
      const bool large = kind.name[0] == 'l';
      const int64_t rows = large ? 1 + int64_t(rng() % 16) : 1 + int64_t(rng() % 4000);
      const uint64_t distinct = 1 + rng() % (large ? 3 : 7);
      arrow::Decimal128Builder key_builder(38, 0), value_builder(38, 0);
      arrow::BooleanBuilder mask_builder;
      std::vector<int64_t> key(static_cast<size_t>(rows));
      std::vector<std::optional<int64_t>> value(static_cast<size_t>(rows));
      std::vector<bool> keep(size_t(rows), true);
      for (size_t i = 0; i < size_t(rows); ++i) {
        key[i] = int64_t(rng() % distinct);
        key_builder.append(int128(key[i]));
        if (nulls && rng() % 5 == 0) {
          value_builder.append_null();
        } else {
          value[i] = kind.draw(rng);
          value_builder.append(int128(*value[i]));
        }
        keep[i] = !masked || rng() % 3 != 0;
        mask_builder.append(keep[i]);
      }
      const arrow::ArrayRef mask = mask_builder.finish();
      expr_program::Evaluated evaluated;
      evaluated.keys.push_back(*expr::Value::adopt(key_builder.finish_unchecked(), budget));
      evaluated.inputs.emplace_back(*expr::Value::adopt(value_builder.finish_unchecked(), budget));
      evaluated.inputs.emplace_back();
      // The reference: per kept group in order of first row, its total and
      // running bounds; the dropped rows as one group of their own.
      struct Running {
        int128 sum = 0, high = 0, low = 0;
      };
      std::vector<int64_t> order;
      std::map<int64_t, Running> want;
      Running dropped;
      bool leaves = false;
      for (size_t i = 0; i < size_t(rows); ++i) {
        if (keep[i] && !want.contains(key[i])) order.push_back(key[i]);
        Running& r = keep[i] ? want[key[i]] : dropped;
        if (!value[i]) continue;
        r.sum += *value[i];
        r.high = std::max(r.high, r.sum);
        r.low = std::min(r.low, r.sum);
        leaves = leaves || r.sum > INT64_MAX || r.sum < INT64_MIN;
      }
      layout.declines->store(0);
      auto got = group_columns(layout, evaluated, uint64_t(rows), budget, masked ? mask.get() : nullptr);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->has_value(), !leaves) << kind.name << " round " << round;
      if (leaves) {
        ++declined;
        continue;
      }
      ++grouped;
      const arrow::RecordBatch& b = ***got;
      ASSERT_EQ(size_t(b.num_rows), order.size()) << kind.name << " round " << round;
      for (size_t g = 0; g < order.size(); ++g) {
        const Running& r = want[order[g]];
        EXPECT_TRUE(b.column(*layout.sum_column[0])->decimal_value(int64_t(g)) == r.sum)
            << kind.name << " round " << round << " group " << g;
        EXPECT_EQ(b.column(*layout.high_column[0])->values<int64_t>()[g], int64_t(r.high))
            << kind.name << " round " << round << " group " << g;
        EXPECT_EQ(b.column(*layout.low_column[0])->values<int64_t>()[g], int64_t(r.low))
            << kind.name << " round " << round << " group " << g;
      }
    }
  }
  EXPECT_GT(grouped, 20);
  EXPECT_GT(declined, 3);
}

}  // namespace
}  // namespace quorlix::execute::batch_groups
