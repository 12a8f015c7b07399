// A scan's text prefilter (parquet_scan::text_prefilter) against the road it
// shortens: the deferred text column built in full, the predicate evaluated
// over every row, the rows it rejects dropped. Random batches of dictionary
// entry numbers (NULLs, empty and multi-byte entries, entries no row uses,
// batches sharing a dictionary and batches of a new one), predicates of
// every shape the prefilter takes, with another text column of the batch
// deferred or not; the two roads must give the same columns. Predicates it
// does not take are recognised as such.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <random>

#include "arrow/compute/filter.h"
#include "expr.h"
#include "parquet_scan.h"
#include "support/bound.h"

namespace quorlix::parquet_scan {
namespace {

using bound::bin;
using bound::col;
using bound::lit;
using bound::lit_text;
using expr::Expr;
using expr::Op;
using types::Type;
namespace kind = expr::kind;

Expr like(Expr value, std::string pattern, bool negated = false) {
  return Expr{kind::Like{negated, std::move(value), lit_text(std::move(pattern))}, Type::boolean()};
}
Expr is_null(Expr value, bool negated = false) {
  return Expr{kind::IsNull{negated, std::move(value)}, Type::boolean()};
}
Expr negate(Expr value) { return Expr{kind::Not{std::move(value)}, Type::boolean()}; }

arrow::ArrayRef entries_of(const std::vector<std::string>& texts) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (const auto& t : texts) b.append(t);
  return *b.finish();
}

// A Dictionary(uint16, utf8) column as the reader defers it: NULL slots
// hold entry 0.
arrow::ArrayRef deferred_column(const arrow::ArrayRef& entries, int64_t n, int null_percent,
                                size_t used, std::mt19937_64& rng) {
  auto codes = arrow::Buffer::allocate(size_t(n) * 2);
  auto* c = reinterpret_cast<uint16_t*>(codes->mutable_data());
  auto validity = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (int(rng() % 100) < null_percent) {
      c[i] = 0;
      ++nulls;
    } else {
      c[i] = uint16_t(rng() % used);
      arrow::set_bit(validity->mutable_data(), i);
    }
  }
  auto a = std::make_shared<arrow::ArrayData>();
  a->type = arrow::dictionary(arrow::uint16(), arrow::utf8());
  a->length = n;
  a->null_count = nulls;
  a->buffers = {nulls ? arrow::BufferRef(validity) : nullptr, codes};
  a->dictionary = entries;
  return a;
}

// The column as the reader would have built it in full.
arrow::ArrayRef text_of(const arrow::ArrayData& deferred) {
  arrow::BinaryBuilder b(arrow::utf8());
  const uint16_t* c = deferred.values<uint16_t>();
  for (int64_t i = 0; i < deferred.length; ++i) {
    if (deferred.is_valid(i)) b.append(std::string(deferred.dictionary->binary_value(c[i])));
    else b.append_null();
  }
  return *b.finish();
}

// The dictionary of entries "c0" to "c299" and the schema of one text
// column "t" that reads it.
struct Numbered {
  std::vector<std::string> texts;
  arrow::ArrayRef entries;
  arrow::SchemaRef schema = arrow::schema({arrow::field("t", arrow::utf8())});
  Numbered() {
    for (int k = 0; k < 300; ++k) texts.push_back("c" + std::to_string(k));
    entries = entries_of(texts);
  }
};

// A text column's entry numbers, when it carries them, name its values.
void expect_codes_agree(const arrow::ArrayData& a) {
  if (!a.codes) return;
  const uint16_t* c = a.codes->codes->data_as<uint16_t>() + a.offset;
  for (int64_t i = 0; i < a.length; ++i) {
    if (a.is_valid(i)) { ASSERT_EQ(a.codes->entries->binary_value(c[i]), a.binary_value(i)) << "row " << i; }
  }
}

TEST(TextPrefilter, KeepsExactlyTheRowsThePredicateKeeps) {
  std::mt19937_64 rng(1214);
  memory::Budget budget(uint64_t(1) << 30);
  execute::Options options;
  const Expr t = col(1, Type::text());
  const std::vector<Expr> predicates = {
      like(t, "%1%"),
      like(t, "k2%"),
      like(t, "%9"),
      like(t, "%\xc3\xa9%"),
      like(t, "%1%", true),
      bin(Op::Eq, t, lit_text("k17"), Type::boolean()),
      bin(Op::Lt, t, lit_text("k3"), Type::boolean()),
      bin(Op::Or, is_null(t), like(t, "%5"), Type::boolean()),
      bin(Op::And, is_null(t, true), negate(like(t, "k%")), Type::boolean()),
      is_null(t),
      like(t, ""),
  };
  std::vector<std::string> texts;
  for (int k = 0; k < 60; ++k) texts.push_back("k" + std::to_string(k));
  texts.push_back("");
  texts.push_back("caf\xc3\xa9");
  const auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("t", arrow::utf8()),
                                     arrow::field("u", arrow::utf8())});
  const std::vector<std::string> other = {"MAIL", "SHIP", "", "AIR", "REG AIR"};
  const arrow::ArrayRef other_entries = entries_of(other);
  for (size_t p = 0; p < predicates.size(); ++p) {
    ASSERT_EQ(entry_wise_column(predicates[p]), std::optional<uint64_t>(1)) << p;
    auto made = text_prefilter(predicates[p], 1, budget, options, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    arrow::ArrayRef entries = entries_of(texts);
    for (int b = 0; b < 12; ++b) {
      // Every fourth batch starts a new dictionary (shuffled entries): the
      // verdicts of the old one must not be reused for it.
      if (b % 4 == 3) {
        std::shuffle(texts.begin(), texts.end(), rng);
        entries = entries_of(texts);
      }
      const int64_t n = int64_t(rng() % 3000);
      const arrow::ArrayRef deferred =
          deferred_column(entries, n, b % 2 ? 15 : 0, 1 + size_t(rng() % texts.size()), rng);
      arrow::PrimitiveBuilder<int64_t> id(arrow::int64());
      arrow::BinaryBuilder u(arrow::utf8());
      for (int64_t i = 0; i < n; ++i) {
        id.append(i);
        u.append("u" + std::to_string(i % 7));
      }
      const arrow::ArrayRef ids = id.finish();
      arrow::ArrayRef us = *u.finish();
      // The scan defers its other text columns too: every other batch
      // carries "u" as entry numbers (with NULLs), to be built for the kept
      // rows only.
      arrow::ArrayRef us_in = us;
      if (b % 2 == 0) {
        us_in = deferred_column(other_entries, n, b % 4 ? 10 : 0, other.size(), rng);
        us = text_of(*us_in);
      }
      auto batch = arrow::RecordBatch::make_unchecked(schema, {ids, deferred, us_in}, n);
      // The road it shortens.
      const arrow::ArrayRef full = text_of(*deferred);
      expr::Input input;
      input.columns.resize(3);
      input.rows = uint64_t(n);
      input.columns[1] = *expr::normalize_input(full, Type::text(), budget);
      auto mask = predicates[p].eval(input, budget);
      ASSERT_TRUE(mask) << mask.error();
      auto want = arrow::compute::filter_batch(*arrow::RecordBatch::make_unchecked(schema, {ids, full, us}, n),
                                               expr::boolean(*mask));
      ASSERT_TRUE(want) << want.error();
      auto got = (*made)(batch);
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->batch->num_rows, (*want)->num_rows) << "predicate " << p << " batch " << b;
      for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(got->batch->column(c)->type->id, (*want)->column(c)->type->id);
        ASSERT_TRUE(arrow::validate(*got->batch->column(c)));
        EXPECT_TRUE(arrow::array_equals(*got->batch->column(c), *(*want)->column(c)))
            << "predicate " << p << " batch " << b << " column " << c;
      }
      expect_codes_agree(*got->batch->column(2));
    }
  }
}

// The kept rows of one batch never carry over into the next on the same
// lane: batch sizes rise and fall (a full batch, a few rows, none, a full
// one again) on several lanes at once, with and without NULLs, and every
// batch keeps exactly the rows the predicate keeps on the whole column.
TEST(TextPrefilter, KeptRowsOfEachBatchAloneAcrossSizesAndLanes) {
  memory::Budget budget(uint64_t(1) << 30);
  execute::Options options;
  const Expr t = col(0, Type::text());
  const Numbered c;
  const std::vector<std::string>& texts = c.texts;
  const arrow::ArrayRef& entries = c.entries;
  const auto& schema = c.schema;
  for (const Expr& predicate : {like(t, "%7%"), like(t, "%", true), like(t, "c1%"), is_null(t)}) {
    auto made = text_prefilter(predicate, 0, budget, options, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    std::vector<std::thread> lanes;
    std::atomic<int> failures{0};
    for (int lane = 0; lane < 4; ++lane) {
      lanes.emplace_back([&, lane] {
        std::mt19937_64 rng(77 + uint64_t(lane));
        for (const int64_t n : {int64_t(8192), int64_t(5), int64_t(0), int64_t(8192), int64_t(1), int64_t(3000),
                                int64_t(9000), int64_t(64), int64_t(63), int64_t(65)}) {
          const arrow::ArrayRef deferred = deferred_column(entries, n, lane % 2 ? 20 : 0, texts.size(), rng);
          const arrow::ArrayRef full = text_of(*deferred);
          expr::Input input;
          input.columns.resize(1);
          input.rows = uint64_t(n);
          input.columns[0] = *expr::normalize_input(full, Type::text(), budget);
          auto mask = predicate.eval(input, budget);
          auto want = arrow::compute::filter_batch(*arrow::RecordBatch::make_unchecked(schema, {full}, n),
                                                   expr::boolean(*mask));
          auto got = (*made)(arrow::RecordBatch::make_unchecked(schema, {deferred}, n));
          if (!mask || !want || !got || got->batch->num_rows != (*want)->num_rows ||
              !arrow::array_equals(*got->batch->column(0), *(*want)->column(0))) {
            failures.fetch_add(1);
          }
        }
      });
    }
    for (auto& l : lanes) l.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// What a lane keeps between batches (its verdicts over a dictionary, the
// block its kept rows are listed in) is charged to the statement's budget
// while the transform lives, lane by lane, and all of it is given back with
// the transform; nothing stays with the threads.
TEST(TextPrefilter, LaneMemoryIsChargedUntilTheTransformGoes) {
  memory::Budget budget(uint64_t(1) << 30);
  execute::Options options;
  const Expr t = col(0, Type::text());
  const Numbered c;
  constexpr int64_t kRows = 8192;
  for (const int lanes : {1, 3}) {
    SCOPED_TRACE(lanes);
    ASSERT_EQ(budget.used(), 0u);
    {
      auto made = text_prefilter(like(t, "%7%"), 0, budget, options, std::nullopt);
      ASSERT_TRUE(made) << made.error();
      std::vector<std::thread> threads;
      std::atomic<int> failures{0};
      for (int lane = 0; lane < lanes; ++lane) {
        threads.emplace_back([&, lane] {
          std::mt19937_64 rng(31 + uint64_t(lane));
          for (int b = 0; b < 2; ++b) {
            const arrow::ArrayRef deferred = deferred_column(c.entries, kRows, 0, c.texts.size(), rng);
            auto got = (*made)(arrow::RecordBatch::make_unchecked(c.schema, {deferred}, kRows));
            if (!got || got->batch->num_rows == 0 || got->batch->num_rows == kRows) failures.fetch_add(1);
          }
        });
      }
      for (auto& th : threads) th.join();
      ASSERT_EQ(failures.load(), 0);
      // The batches handed back are gone; each lane still holds one list of
      // verdicts (a byte per entry) and a block of 4 bytes per row.
      EXPECT_GE(budget.used(), uint64_t(lanes) * (c.texts.size() + 4 * kRows));
    }
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(TextPrefilter, TextBatchesPassThroughAndOtherPredicatesAreNotTaken) {
  memory::Budget budget(uint64_t(1) << 30);
  execute::Options options;
  const Expr t = col(0, Type::text());
  // Two columns, no column, or a function: not per-entry.
  EXPECT_FALSE(entry_wise_column(bin(Op::Eq, t, col(1, Type::text()), Type::boolean())));
  EXPECT_FALSE(entry_wise_column(bin(Op::Eq, lit_text("a"), lit_text("a"), Type::boolean())));
  EXPECT_FALSE(entry_wise_column(bin(
      Op::Gt, Expr{kind::Function{t, "length"}, Type::integer()}, lit(3), Type::boolean())));
  // A column read as plain text (no dictionary) goes on untouched.
  auto made = text_prefilter(like(t, "a%"), 0, budget, options, std::nullopt);
  ASSERT_TRUE(made);
  arrow::BinaryBuilder b(arrow::utf8());
  b.append("ab");
  b.append("ba");
  auto batch = arrow::RecordBatch::make_unchecked(arrow::schema({arrow::field("t", arrow::utf8())}), {*b.finish()}, 2);
  auto got = (*made)(batch);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->batch, batch);
  // Read as plain text while another column of the batch came deferred:
  // that one still goes on as text, every row of it.
  std::mt19937_64 rng(5);
  const arrow::ArrayRef other = deferred_column(entries_of({"x", "yy", "zzz"}), 2, 50, 3, rng);
  const auto schema2 = arrow::schema({arrow::field("t", arrow::utf8()), arrow::field("u", arrow::utf8())});
  auto mixed = (*made)(arrow::RecordBatch::make_unchecked(schema2, {batch->column(0), other}, 2));
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->batch->num_rows, 2);
  EXPECT_EQ(mixed->batch->column(0), batch->column(0));
  EXPECT_TRUE(arrow::array_equals(*mixed->batch->column(1), *text_of(*other)));
  expect_codes_agree(*mixed->batch->column(1));
}

// A Scan's exact filter over a conjunction holding one term over a deferred
// text column: the prefilter drops rows by the term's entry verdicts and
// tests only the other terms on the rows it kept (nothing more when the
// term is the whole predicate). Against the road it shortens, the whole
// conjunction evaluated over the text built in full: the same rows and
// columns batch by batch, and the exact filter's row and batch counters of
// the prefilter followed by the whole exact filter.
TEST(TextPrefilter, KeptRowsMeetOnlyTheOtherTermsOfTheConjunction) {
  std::mt19937_64 rng(1412);
  memory::Budget budget(uint64_t(1) << 30);
  execute::Options options;
  const Expr id = col(0, Type::integer());
  const Expr t = col(1, Type::text());
  const Expr u = col(2, Type::text());
  const Expr mode = bin(Op::Or, bin(Op::Eq, t, lit_text("k3"), Type::boolean()),
                        bin(Op::Eq, t, lit_text("k17"), Type::boolean()), Type::boolean());
  struct Case {
    Expr term;               // over column 1 only
    std::vector<Expr> rest;  // the other terms (none: the term is the whole predicate)
  };
  const std::vector<Case> cases = {
      {mode, {bin(Op::Lt, id, lit(1500), Type::boolean())}},
      {like(t, "k1%"), {bin(Op::Gt, id, lit(200), Type::boolean()), like(u, "u3%")}},
      {bin(Op::Or, is_null(t), like(t, "%5"), Type::boolean()), {bin(Op::Eq, u, lit_text("SHIP"), Type::boolean())}},
      {negate(like(t, "k%")), {is_null(u, true)}},
      {mode, {}},
      {is_null(t), {}},
  };
  std::vector<std::string> texts;
  for (int k = 0; k < 40; ++k) texts.push_back("k" + std::to_string(k));
  texts.push_back("");
  const arrow::ArrayRef entries = entries_of(texts);
  const std::vector<std::string> other = {"MAIL", "SHIP", "", "u3", "u31x"};
  const arrow::ArrayRef other_entries = entries_of(other);
  const auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("t", arrow::utf8()),
                                     arrow::field("u", arrow::utf8())});
  for (size_t p = 0; p < cases.size(); ++p) {
    const Case& c = cases[p];
    std::vector<Expr> all = {c.term};
    all.insert(all.end(), c.rest.begin(), c.rest.end());
    // The term in the middle of the conjunction when there are two others.
    if (all.size() == 3) std::swap(all[0], all[1]);
    const Expr whole = expr::simplify_boolean::join(all, Op::And);
    auto short_counters = std::make_shared<ExactFilterCounters>();
    auto long_counters = std::make_shared<ExactFilterCounters>();
    auto inner = exact_filter(whole, *schema, budget, options, false, short_counters);
    ASSERT_TRUE(inner) << inner.error();
    KeptRows kept{std::nullopt, short_counters};
    if (!c.rest.empty()) kept.rest = expr::simplify_boolean::join(c.rest, Op::And);
    auto made = text_prefilter(c.term, 1, budget, options, *inner, kept);
    ASSERT_TRUE(made) << made.error();
    // The road it shortens: the whole conjunction over the text in full.
    auto reference = exact_filter(whole, *schema, budget, options, false, long_counters);
    ASSERT_TRUE(reference) << reference.error();
    // The prefilter with the whole conjunction tested again after it: the
    // counters the Scan reported so far.
    auto tested_again_counters = std::make_shared<ExactFilterCounters>();
    auto tested_again = text_prefilter(
        c.term, 1, budget, options, *exact_filter(whole, *schema, budget, options, false, tested_again_counters));
    ASSERT_TRUE(tested_again) << tested_again.error();
    for (int b = 0; b < 8; ++b) {
      const int64_t n = int64_t(rng() % 3000);
      const arrow::ArrayRef deferred = deferred_column(entries, n, b % 2 ? 20 : 0, texts.size(), rng);
      const arrow::ArrayRef us_in = deferred_column(other_entries, n, b % 4 < 2 ? 10 : 0, other.size(), rng);
      arrow::PrimitiveBuilder<int64_t> ids(arrow::int64());
      for (int64_t i = 0; i < n; ++i) ids.append(int64_t(rng() % 3000));
      const arrow::ArrayRef id_column = ids.finish();
      // Every other batch carries "u" as plain text instead of entry numbers.
      const arrow::ArrayRef u_column = b % 2 ? text_of(*us_in) : us_in;
      auto got = (*made)(arrow::RecordBatch::make_unchecked(schema, {id_column, deferred, u_column}, n));
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE((*tested_again)(arrow::RecordBatch::make_unchecked(schema, {id_column, deferred, u_column}, n)));
      auto want = (*reference)(
          arrow::RecordBatch::make_unchecked(schema, {id_column, text_of(*deferred), text_of(*us_in)}, n));
      ASSERT_TRUE(want) << want.error();
      ASSERT_EQ(got->batch->num_rows, want->batch->num_rows) << "case " << p << " batch " << b;
      for (size_t col_at = 0; col_at < 3; ++col_at) {
        ASSERT_TRUE(arrow::validate(*got->batch->column(col_at)));
        EXPECT_TRUE(arrow::array_equals(*got->batch->column(col_at), *want->batch->column(col_at)))
            << "case " << p << " batch " << b << " column " << col_at;
      }
    }
    EXPECT_EQ(short_counters->rows_out, long_counters->rows_out) << "case " << p;
    EXPECT_EQ(short_counters->rows_in, tested_again_counters->rows_in) << "case " << p;
    EXPECT_EQ(short_counters->rows_out, tested_again_counters->rows_out) << "case " << p;
    EXPECT_EQ(short_counters->batches, tested_again_counters->batches) << "case " << p;
    // Bytes count what it built (the other terms' inputs at the kept rows,
    // then the rows they keep), not a batch it never made.
    EXPECT_EQ(short_counters->bytes_in > 0, short_counters->rows_in > 0) << "case " << p;
  }
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace quorlix::parquet_scan
