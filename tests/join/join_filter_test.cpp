// The residual join filter, the charged gather and the funded build batch.
#include <gtest/gtest.h>

#include <random>

#include "arrow/compute/concat.h"
#include "join_filter.h"
#include "rel/funded_concat.h"
#include "support/bound.h"

namespace quorlix::join_filter {
namespace {

using bound::bin;
using bound::col;
using expr::Op;
using types::Type;

arrow::ArrayRef u32(std::vector<std::optional<uint32_t>> v) {
  arrow::PrimitiveBuilder<uint32_t> b(arrow::uint32());
  for (auto x : v) b.append_option(x);
  return b.finish();
}

TEST(JoinGather, ReservesSeventeenBytesPerRowPlusTakenText) {
  memory::Budget budget(uint64_t(1) << 20);
  auto text = bound::column(Type::text(), R"(["abc", null, "defgh"])");
  {
    // Index 2 appears twice, so its text is copied and charged twice. The inner scopes matter: the
    // reservation is returned when g goes, which the check after both blocks relies on.
    auto g = gather(*text, *u32({2, 0, std::nullopt, 1, 2}), budget);
    ASSERT_TRUE(g) << g.error();
    // 5 x 17 + 256, plus "defgh" twice and "abc" (NULL index, NULL value: 0).
    EXPECT_EQ(g->reservation.bytes(), 5 * 17 + 256 + 5 + 3 + 5u);
    EXPECT_EQ(bound::show(g->array), R"(["defgh", "abc", null, null, "defgh"])");
    EXPECT_TRUE(arrow::validate(*g->array));
    EXPECT_EQ(budget.used(), g->reservation.bytes());
  }
  {
    auto empty = gather(*text, *u32({}), budget);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->reservation.bytes(), 256u);
    EXPECT_EQ(empty->array->length, 0);
    const uint32_t rows[] = {1, 1};
    // This overload takes raw row numbers and a count. Without text the charge is just 2 x 17 +
    // 256 = 290 bytes.
    auto ints = gather(*bound::int64_column("[4, 5]"), rows, 2, budget);
    ASSERT_TRUE(ints);
    EXPECT_EQ(ints->reservation.bytes(), 2 * 17 + 256u);
    EXPECT_EQ(bound::show(ints->array), "[5, 5]");
  }
  EXPECT_EQ(budget.used(), 0u);
  // One row of "abc" needs 17 + 256 + 3 = 276 bytes, so a budget of 100 is refused.
  memory::Budget tiny(100);
  auto refused = gather(*text, *u32({0}), tiny);
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the rest of the message open.
  EXPECT_EQ(refused.error().rfind("resource-limit: accounted memory ", 0), 0u);
  // A bad index fails with the take's message and keeps nothing.
  auto bad = gather(*text, *u32({9}), budget);
  ASSERT_FALSE(bad);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(JoinFilter, GathersOnlyTheColumnsThePredicateReads) {
  memory::Budget budget(uint64_t(1) << 20);
  auto ls = arrow::schema({arrow::field("a", arrow::int64(), true), arrow::field("t", arrow::utf8(), true)});
  auto rs = arrow::schema({arrow::field("b", arrow::int64(), true), arrow::field("u", arrow::utf8(), true)});
  auto left = *arrow::RecordBatch::make(
      ls, {bound::int64_column("[1, 5, null]"), bound::column(Type::text(), R"(["x", "y", "z"])")});
  auto right = *arrow::RecordBatch::make(
      rs, {bound::int64_column("[3, 4]"), bound::column(Type::text(), R"(["long text", "q"])")});
  // The predicate sees one numbering over both sides, left fields first: a is 0, t is 1, b is 2
  // and u is 3. That is why col(2, ...) below reads the right batch's column 0.
  std::vector<arrow::FieldRef> fields = ls->fields;
  fields.insert(fields.end(), rs->fields.begin(), rs->fields.end());
  // The two arrays are read in parallel as the pairs (0,0), (1,0), (2,1), (1,1); the same row may
  // appear in several pairs.
  const uint32_t lrows[] = {0, 1, 2, 1};
  const uint32_t rrows[] = {0, 0, 1, 1};

  // a > b over (left, right) pairs: [1>3, 5>3, null>4, 5>4].
  const expr::Expr cross = bin(Op::Gt, col(0, Type::integer()), col(2, Type::integer()), Type::boolean());
  auto filter = JoinFilter::make(cross, fields);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->columns().size(), 2u);
  auto value = filter->eval(*left, *right, lrows, rrows, 4, budget);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(bound::show(value->value.array), "[false, true, null, true]");
  EXPECT_TRUE(passes(*value->value.array, 1));
  // Value 2 is NULL, and a NULL predicate rejects the pair just as false does.
  EXPECT_FALSE(passes(*value->value.array, 2));

  // A predicate over the left text alone gathers nothing from the right:
  // the gathered bytes are those of the left column only.
  const expr::Expr left_only = bin(Op::Eq, col(1, Type::text()), bound::lit_text("y"), Type::boolean());
  auto lf = JoinFilter::make(left_only, fields);
  ASSERT_TRUE(lf);
  auto lv = lf->eval(*left, *right, lrows, rrows, 4, budget);
  ASSERT_TRUE(lv);
  EXPECT_EQ(bound::show(lv->value.array), "[false, true, false, true]");
  // An independent gather of t with the same row numbers gives the expected size; had a right
  // column been gathered too, the filter's count would be larger.
  auto taken = gather(*left->column(1), lrows, 4, budget);
  EXPECT_EQ(lv->gathered_bytes, arrow::memory_size(*taken->array));

  // A field without an engine type is refused when the filter is made.
  std::vector<arrow::FieldRef> odd = fields;
  odd[2] = arrow::field("b", arrow::uint32(), true);
  auto refused = JoinFilter::make(cross, odd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unsupported input type"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quorlix::join_filter

namespace quorlix::rel::funded_concat {
namespace {

using types::Type;

// Unwraps the result unchecked, so the columns must fit the schema and share one length.
arrow::BatchRef batch_of(const arrow::SchemaRef& schema, std::vector<arrow::ArrayRef> columns) {
  return *arrow::RecordBatch::make(schema, std::move(columns));
}

TEST(FundedConcat, FundedRoadTrimsToTheAccountedSize) {
  memory::Budget budget(uint64_t(1) << 20);
  spill::Cancellation cancel;
  auto schema = arrow::schema({arrow::field("a", arrow::int64(), true),
                               arrow::field("t", arrow::utf8(), true)});
  // The rows add up to 2 + 1 + 0 = 3. The empty batch adds none but still counts as an input in
  // the scratch term 3 * 64 below.
  std::vector<arrow::BatchRef> batches = {
      batch_of(schema, {bound::int64_column("[1, 2]"), bound::column(Type::text(), R"(["a", null])")}),
      batch_of(schema, {bound::int64_column("[null]"), bound::column(Type::text(), R"(["ccc"])")}),
      arrow::RecordBatch::empty(schema)};
  {
    auto build = for_join(schema, batches, budget, cancel);
    ASSERT_TRUE(build) << build.error();
    EXPECT_TRUE(build->funded);
    EXPECT_EQ(build->batch->num_rows, 3);
    EXPECT_EQ(bound::show(build->batch->column(1)), R"(["a", null, "ccc"])");
    // What stays charged is the memory of the concatenated columns, 16 bytes for each of the two
    // fields and a flat 568, so 600 bytes beyond the columns.
    const uint64_t accounted = arrow::memory_size(*build->batch->column(0)) +
                               arrow::memory_size(*build->batch->column(1)) + 2 * 16 + 568;
    EXPECT_EQ(build->reservation.bytes(), accounted);
    EXPECT_EQ(budget.used(), accounted);
    // While the work ran, the budget must have held at least 64 + 192 + 512 = 768 bytes more. This
    // is a lower bound because the reservation made up front follows the inputs' memory, which
    // need not equal that of the output.
    EXPECT_EQ(budget.peak() >= accounted + 2 * 32 + 3 * 64 + 512, true);
  }
  EXPECT_EQ(budget.used(), 0u);
  // No batch at all: an empty build batch.
  auto none = for_join(schema, {}, budget, cancel);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->batch->num_rows, 0);
}

TEST(FundedConcat, PlainRoadForOtherTypesAndRefusals) {
  memory::Budget budget(uint64_t(1) << 20);
  spill::Cancellation cancel;
  auto blob = arrow::schema({arrow::field("b", arrow::binary(), true)});
  auto b1 = batch_of(blob, {bound::column(Type::binary(), R"(["\x00\x01"])")});
  {
    auto build = for_join(blob, {b1, b1}, budget, cancel);
    ASSERT_TRUE(build);
    EXPECT_FALSE(build->funded);
    // The same batch passed twice is charged twice: the sum goes by inputs, not by distinct
    // buffers. This road adds no per-field or flat amount.
    EXPECT_EQ(build->reservation.bytes(), 2 * arrow::memory_size(*b1));
  }
  auto ints = arrow::schema({arrow::field("a", arrow::int64(), true)});
  auto wrong = batch_of(arrow::schema({arrow::field("a", arrow::utf8(), true)}),
                        {bound::column(Type::text(), R"(["x"])")});
  auto mismatch = for_join(ints, {wrong}, budget, cancel);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "join concat input schema mismatch");

  // The flag is already set and there are no batches, so the call has to look at it even when
  // there is nothing to concatenate.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = for_join(ints, {}, budget, spill::Cancellation(flag));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled: query execution");

  // By the sum in the funded test above, one field ends at 16 + 568 = 584 bytes before any column
  // memory or scratch, so 600 cannot cover the work.
  memory::Budget tiny(600);
  auto refused = for_join(ints, {batch_of(ints, {bound::int64_column("[1]")})}, tiny, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("resource-limit: accounted memory ", 0), 0u);
  EXPECT_EQ(tiny.used(), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(FundedConcat, NullFieldChargesMoreScratchAndPrepaidChecks) {
  memory::Budget budget(uint64_t(1) << 20);
  spill::Cancellation cancel;
  auto schema = arrow::schema({arrow::field("n", arrow::null(), true)});
  auto b = *arrow::RecordBatch::make(schema, {arrow::new_null_array(arrow::null(), 2)});
  auto build = for_join(schema, {b, b}, budget, cancel);
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->funded);
  // Reserved before the concatenation: the memory of both inputs plus 16 + 568 + 512 = 1096 bytes.
  const uint64_t prepaid = 2 * arrow::memory_size(*b) + 16 + 568 + 512;
  // Scratch comes on top: 32 + 2048 + 512 = 2592 bytes. A batch counts 1024 here, against 64 in
  // the test over integers and text, which is the larger scratch of this test's name.
  EXPECT_EQ(budget.peak(), prepaid + 32 + 2 * 1024 + 512);

  // The prepaid reservation must come from the same budget and be large enough.
  memory::Budget other(1 << 20);
  // 100000 bytes are ample, so the only fault is that they were reserved from another budget. The
  // next case reverses this: the right budget, but 10 bytes are too few.
  auto foreign = FundedBatch::from_prepaid(b, *other.reserve(100000), budget);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "join build payload funding domain mismatch");
  auto small = FundedBatch::from_prepaid(b, *budget.reserve(10), budget);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "join build payload exceeds prepaid reservation");
}

TEST(FundedConcat, ManyScanSizedBatchesFitTheirPrepaidReservation) {
  // The concatenation allocates exactly what the rows need, so a build of
  // many batches (late NULLs included) stays within the inputs' memory plus
  // the per-field allowance.
  memory::Budget budget(uint64_t(1) << 30);
  spill::Cancellation cancel;
  auto schema = arrow::schema({arrow::field("a", arrow::int64(), true),
                               arrow::field("d", arrow::decimal128(15, 2), true),
                               arrow::field("t", arrow::utf8(), true),
                               arrow::field("f", arrow::boolean(), true)});
  std::vector<arrow::BatchRef> batches;
  for (int b = 0; b < 19; ++b) {
    arrow::PrimitiveBuilder<int64_t> a(arrow::int64());
    arrow::Decimal128Builder d(15, 2);
    arrow::BinaryBuilder t(arrow::utf8());
    arrow::BooleanBuilder f;
    for (int i = 0; i < 8000; ++i) {
      // Only the last of the 19 batches has NULLs, in rows 0, 5, 10 and so on, 1600 in each
      // column. The output therefore needs validity for all 152000 rows although 18 inputs have no
      // NULL.
      const bool null = b == 18 && i % 5 == 0;
      null ? a.append_null() : a.append(i);
      null ? d.append_null() : d.append(i);
      null ? t.append_null() : t.append("row " + std::to_string(i));
      null ? f.append_null() : f.append(i % 2 == 0);
    }
    batches.push_back(batch_of(schema, {a.finish(), *d.finish(), *t.finish(), f.finish()}));
  }
  auto build = for_join(schema, batches, budget, cancel);
  ASSERT_TRUE(build) << build.error();
  EXPECT_TRUE(build->funded);
  EXPECT_EQ(build->batch->num_rows, 19 * 8000);
  for (const auto& c : build->batch->columns) EXPECT_TRUE(arrow::validate(*c));
}

}  // namespace
}  // namespace quorlix::rel::funded_concat

namespace quorlix::rel::funded_concat {
namespace {

// The split concatenation against the Arrow layer's: the same values, NULLs,
// buffers' memory and the same funded reservation, for copied columns
// (fixed width or text, no NULLs: inputs sliced, empty, of many sizes) and
// columns concatenated whole (Boolean, NULLs in some inputs).
TEST(FundedConcat, SplitConcatenationIsTheSerialOne) {
  std::mt19937_64 rng(7);
  auto schema = arrow::schema({arrow::field("i", arrow::int32(), true),
                               arrow::field("l", arrow::int64(), true),
                               arrow::field("d", arrow::date32(), true),
                               arrow::field("x", arrow::decimal128(15, 2), true),
                               arrow::field("f", arrow::float64(), true),
                               arrow::field("t", arrow::utf8(), true),
                               arrow::field("b", arrow::boolean(), true),
                               arrow::field("n", arrow::int64(), true),
                               arrow::field("u", arrow::utf8(), true)});
  // Shape 0 adds a trailing empty batch, shape 1 puts NULLs into n in batch 4 and into u in batch
  // 6, shape 2 slices its inputs, and shape 3 uses batches of three rows.
  for (int shape = 0; shape < 4; ++shape) {
    std::vector<arrow::BatchRef> batches;
    for (int b = 0; b < 9; ++b) {
      const int rows = shape == 3 ? 3 : int(rng() % 3000);
      arrow::PrimitiveBuilder<int32_t> i(arrow::int32());
      arrow::PrimitiveBuilder<int64_t> l(arrow::int64());
      arrow::PrimitiveBuilder<int32_t> d(arrow::date32());
      arrow::Decimal128Builder x(15, 2);
      arrow::PrimitiveBuilder<double> f(arrow::float64());
      arrow::BinaryBuilder t(arrow::utf8());
      arrow::BooleanBuilder bo;
      arrow::PrimitiveBuilder<int64_t> n(arrow::int64());
      arrow::BinaryBuilder u(arrow::utf8());
      for (int r = 0; r < rows; ++r) {
        const auto v = int64_t(rng());
        i.append(int32_t(v));
        l.append(v);
        d.append(int32_t(v % 40000));
        // The remainder keeps the value to at most twelve digits, within the column's precision of
        // 15.
        x.append(types::int128(v % 1000000000000));
        f.append(double(v) / 7);
        t.append("v" + std::to_string(v % 1000));
        bo.append(v % 2 == 0);
        (shape == 1 && b == 4 && r % 3 == 0) ? n.append_null() : n.append(v);
        (shape == 1 && b == 6 && r % 5 == 0) ? u.append_null() : u.append(std::string(size_t(uint64_t(v) % 70), 'u'));
      }
      auto batch = batch_of(schema, {i.finish(), l.finish(), d.finish(), *x.finish(), f.finish(),
                                     *t.finish(), bo.finish(), n.finish(), *u.finish()});
      // Shape 2: inputs are slices of larger batches.
      if (shape == 2 && rows > 10) batch = batch->slice(5, rows - 10);
      batches.push_back(std::move(batch));
    }
    if (shape == 0) batches.push_back(arrow::RecordBatch::empty(schema));
    memory::Budget budget(uint64_t(1) << 30);
    const split_work::Helpers helpers = split_work::Helpers::ask(budget, 4, 8);
    // Pinned so that the split call really has helpers to share the work with; with none granted
    // the comparison would prove little.
    ASSERT_EQ(helpers.count(), 3u);
    auto serial = arrow::compute::concat_batches(schema, batches);
    auto split = concat_split(schema, batches, helpers);
    ASSERT_TRUE(serial && split) << shape;
    ASSERT_EQ((*split)->num_rows, (*serial)->num_rows);
    for (size_t c = 0; c < schema->num_fields(); ++c) {
      const auto& a = *(*serial)->column(c);
      const auto& b = *(*split)->column(c);
      EXPECT_EQ(bound::show((*split)->column(c)), bound::show((*serial)->column(c))) << shape << " " << c;
      // Equal values are not enough: the funded reservation is computed from the columns' memory,
      // so a buffer of another size would change what is charged.
      EXPECT_EQ(arrow::memory_size(b), arrow::memory_size(a)) << shape << " " << c;
      EXPECT_EQ(b.null_count, a.null_count);
      // Buffer 0 is the validity bitmap. Both roads must agree on whether it exists, not just on
      // the NULL count, since a column without NULLs may have either form.
      EXPECT_EQ(b.buffers[0] == nullptr, a.buffers[0] == nullptr);
      EXPECT_TRUE(arrow::validate(b));
    }
    // for_join with and without helpers: the same reservation and peak.
    memory::Budget one(uint64_t(1) << 30), other(uint64_t(1) << 30);
    spill::Cancellation cancel;
    // These helpers come from other, the budget of the split run, so the peak compared below would
    // show any bytes charged for them.
    const split_work::Helpers more = split_work::Helpers::ask(other, 8, 8);
    auto plain = for_join(schema, batches, one, cancel);
    auto spread = for_join(schema, batches, other, cancel, more);
    ASSERT_TRUE(plain && spread);
    EXPECT_EQ(spread->reservation.bytes(), plain->reservation.bytes());
    EXPECT_EQ(other.peak(), one.peak());
  }
}

}  // namespace
}  // namespace quorlix::rel::funded_concat
