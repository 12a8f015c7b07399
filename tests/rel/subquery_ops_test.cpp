// The subquery operators on hand-built trees: the scalar guards
// (ScalarEmptyDefault), the IN marks (NullAwareMark, TypedNullAwareMark) and
// the correlated mark. IN answers are checked against SQL's definition of
// IN as an OR of equality comparisons, computed independently here.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "rel/correlated.h"
#include "rel/in_subquery.h"
#include "rel_fixture.h"

namespace quorlix::rel {
namespace {

using testing::Harness;
using testing::rows_of;
using types::Type;

// Each field is declared nullable, since the tests put NULLs into nearly every kind of column. The
// Arrow type comes from the engine type through type.field, so the arrays put under this schema
// must be built with bound::column for the same Type.
arrow::SchemaRef schema_of(const std::vector<std::pair<std::string, Type>>& columns) {
  std::vector<arrow::FieldRef> fields;
  for (const auto& [name, type] : columns) fields.push_back(type.field(name, true));
  return arrow::schema(std::move(fields));
}

// Throws when the batch cannot be made, so a badly written input stops the test at once instead of
// reaching an operator.
arrow::BatchRef batch_of(const arrow::SchemaRef& schema, std::vector<arrow::ArrayRef> columns) {
  auto b = arrow::RecordBatch::make(schema, std::move(columns));
  if (!b) throw std::runtime_error(b.error());
  return *b;
}

// Gives one string per batch, not one for the whole column. Comparing with a one-element vector
// therefore also checks that the operator gave out exactly one batch.
std::vector<std::string> shown_column(const std::vector<arrow::BatchRef>& out, size_t column) {
  std::vector<std::string> shown;
  for (const auto& b : out) shown.push_back(bound::show(b->column(column)));
  return shown;
}

// ---- ScalarEmptyDefault ------------------------------------------------------

TEST(ScalarEmptyDefault, RowsWithoutGroupTakeTheEmptyInputValue) {
  // The test column k decides, not the value: k = [1, null, 3] and v = [5, null, null] give [5, 0,
  // null]. Only the second row has a NULL k and takes the 0; the third keeps its own NULL.
  Harness h;
  const auto main_schema = schema_of({{"o", Type::integer()}, {"v", Type::integer()}, {"k", Type::integer()}});
  const auto value_schema = schema_of({{"v", Type::integer()}});
  Node main = h.source(main_schema,
                       {batch_of(main_schema, {bound::column(Type::integer(), "[1, 2, 3]"),
                                               bound::column(Type::integer(), "[5, null, null]"),
                                               bound::column(Type::integer(), "[1, null, 3]")})});
  // The default's trailing empty batch must not hide the row before it.
  Node value = h.source(value_schema, {batch_of(value_schema, {bound::column(Type::integer(), "[0]")}),
                                       arrow::RecordBatch::empty(value_schema)});
  // The two numbers are column positions in main: 1 is the value column v that may be replaced, 2
  // is the column k whose NULL marks a row without a group.
  Node node(main_schema, op::ScalarEmptyDefault{main, value, 1, 2}, 3);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(node, out));
  // Row 3 found a group whose value is NULL (a SUM over NULLs): it stays NULL.
  EXPECT_EQ(shown_column(out, 1), (std::vector<std::string>{"[5, 0, null]"}));
  EXPECT_EQ(shown_column(out, 0), (std::vector<std::string>{"[1, 2, 3]"}));
  // The default runs first.
  EXPECT_EQ(h.operators(), (std::vector<std::string>{"CteMaterialize", "CteMaterialize",
                                                     "ScalarEmptyDefault"}));
}

// A column of the NULL type has no non-NULL slot, so every main row counts as having no group. The
// values 7 and 8 are then replaced by 0 although they are not NULL themselves.
TEST(ScalarEmptyDefault, NullTypedTestColumnAndEmptyMain) {
  Harness h;
  const auto main_schema = schema_of({{"v", Type::integer()}, {"k", Type::null()}});
  const auto value_schema = schema_of({{"v", Type::integer()}});
  Node main = h.source(main_schema, {batch_of(main_schema, {bound::column(Type::integer(), "[7, 8]"),
                                                            bound::column(Type::null(), "[null, null]")})});
  Node value = h.source(value_schema, {batch_of(value_schema, {bound::column(Type::integer(), "[0]")})});
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(h.run(Node(main_schema, op::ScalarEmptyDefault{main, value, 0, 1}, 2), out));
  EXPECT_EQ(shown_column(out, 0), (std::vector<std::string>{"[0, 0]"}));

  out.clear();
  // The profile of the first run is dropped here, because the list of operators checked below is
  // meant to be that of the second run alone.
  h.context->metrics.profile.clear();
  Node empty_main = h.source(main_schema, {});
  ASSERT_TRUE(h.run(Node(main_schema, op::ScalarEmptyDefault{empty_main, value, 0, 1}, 2), out));
  EXPECT_TRUE(out.empty());
  // Both inputs still show up as materialised when main is empty: the default is run although no
  // row will take it. Main gives no batch, so the output has none either, rather than one empty
  // batch.
  EXPECT_EQ(h.operators(), (std::vector<std::string>{"CteMaterialize", "CteMaterialize",
                                                     "ScalarEmptyDefault"}));
}

TEST(ScalarEmptyDefault, DefaultWithoutARowFails) {
  // A default can lack a row in two ways: no batch at all, or one batch of zero rows. Both must
  // give the same error. The main row has a NULL test column, so the missing value is really
  // needed, and nothing may be put out before the failure.
  for (const bool zero_row_batch : {false, true}) {
    Harness h;
    const auto schema = schema_of({{"v", Type::integer()}, {"k", Type::integer()}});
    const auto value_schema = schema_of({{"v", Type::integer()}});
    std::vector<arrow::BatchRef> defaults;
    if (zero_row_batch) defaults.push_back(arrow::RecordBatch::empty(value_schema));
    Node main = h.source(schema, {batch_of(schema, {bound::column(Type::integer(), "[1]"),
                                                    bound::column(Type::integer(), "[null]")})});
    std::vector<arrow::BatchRef> out;
    Status st = h.run(Node(schema, op::ScalarEmptyDefault{main, h.source(value_schema, defaults), 0, 1}, 1), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "missing scalar empty-input result");
    EXPECT_TRUE(out.empty());
  }
}

// ---- IN marks ------------------------------------------------------------------

// SQL: K IN (v1, ..., vn) is (K = v1) OR ... OR (K = vn), FALSE for n = 0;
// NOT IN is its negation. `equal` compares two non-NULL values.
template <class T, class Equal>
std::optional<bool> reference_in(std::optional<T> k, const std::vector<std::optional<T>>& values,
                                 bool negated, Equal equal) {
  // Three-valued OR, with nullopt standing for NULL. It starts at FALSE, which is the answer for
  // an empty list even when k is NULL, since the loop then compares nothing.
  std::optional<bool> any = false;
  for (const auto& v : values) {
    std::optional<bool> eq;
    // eq stays empty when either side is NULL, so the comparison itself is NULL and `equal` is not
    // called on a missing value.
    if (k && v) eq = equal(*k, *v);
    // TRUE wins over everything and NULL replaces only FALSE. For k = 1 and (2, NULL) the result
    // goes FALSE, FALSE, NULL; for (NULL, 1) it goes FALSE, NULL, TRUE, so the order of the values
    // does not matter.
    if (eq == true) any = true;
    else if (!eq && any == false) any = std::nullopt;
  }
  // The test is for presence, not for truth: FALSE becomes TRUE here, while NULL falls through and
  // is returned as it is, because NOT NULL is NULL.
  if (negated && any) return !*any;
  return any;
}

// Writes marks in the same text form that bound::show gives for a boolean column, so that the two
// can be compared as strings.
std::string render(const std::vector<std::optional<bool>>& marks) {
  std::string s = "[";
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i) s += ", ";
    s += !marks[i] ? "null" : (*marks[i] ? "true" : "false");
  }
  return s + "]";
}

// Serves two ends: it writes the text from which bound::column builds an input, and the text that
// bound::show should give when that column passes through unchanged.
std::string text_of(const std::vector<std::optional<int64_t>>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i] ? std::to_string(*v[i]) : "null";
  }
  return s + "]";
}

// Runs both mark operators, as IN and as NOT IN, over the same small inputs and compares each with
// reference_in. On integer keys the typed and the untyped operator must therefore agree with each
// other too.
TEST(NullAwareMark, TruthTableAgainstOrOfComparisons) {
  using Values = std::vector<std::optional<int64_t>>;
  // The left side has a value that some right sides contain, a NULL, and a second value for the
  // miss or the later match. Against (1, NULL) the marks for IN are TRUE, NULL, NULL; against an
  // empty right side all three are FALSE, the NULL key included.
  const Values left = {1, std::nullopt, 3};
  const std::vector<Values> rights = {{}, {2, std::nullopt}, {1, std::nullopt}, {std::nullopt},
                                      {1, 2}, {3, 3, 1}, {std::nullopt, std::nullopt}};
  for (const bool typed : {false, true}) {
    for (const Values& right : rights) {
      for (const uint8_t negated : {0, 1}) {
        Harness h;
        const auto left_schema = schema_of({{"x", Type::integer()}});
        const auto right_schema = schema_of({{"y", Type::integer()}});
        const auto out_schema = arrow::schema({left_schema->field(0), arrow::field("m", arrow::boolean(), true)});
        Node l = h.source(left_schema, {batch_of(left_schema, {bound::column(Type::integer(), text_of(left))})});
        std::vector<arrow::BatchRef> right_batches;
        // One value per batch, so the set is filled across batches.
        for (const auto& v : right) {
          right_batches.push_back(batch_of(right_schema, {bound::column(Type::integer(), text_of({v}))}));
        }
        Node r = h.source(right_schema, right_batches);
        const expr::Expr key = bound::col(0, Type::integer());
        Node node = typed ? Node(out_schema, op::TypedNullAwareMark{l, r, key, negated}, 3)
                          : Node(out_schema, op::NullAwareMark{l, r, key, negated}, 3);
        std::vector<arrow::BatchRef> out;
        ASSERT_TRUE(h.run(node, out));
        std::vector<std::optional<bool>> expected;
        for (const auto& k : left) {
          expected.push_back(reference_in<int64_t>(k, right, negated != 0,
                                                   [](int64_t a, int64_t b) { return a == b; }));
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(bound::show(out[0]->column(1)), render(expected))
            << "typed " << typed << " right " << text_of(right) << " negated " << int(negated);
        // The left column must come through untouched beside the mark, in the same row order.
        EXPECT_EQ(bound::show(out[0]->column(0)), text_of(left));
      }
    }
  }
}

// The right side holds "b" twice, which must still give a single output row per left row. The NULL
// key gives NULL and not FALSE because the right side is not empty.
TEST(NullAwareMark, TextKeysAndBudgetBalance) {
  Harness h;
  const uint64_t before = h.budget.used();
  {
    const auto s = schema_of({{"t", Type::text()}});
    const auto out_schema = arrow::schema({s->field(0), arrow::field("m", arrow::boolean(), true)});
    Node l = h.source(s, {batch_of(s, {bound::column(Type::text(), R"(["a", "b", null])")})});
    Node r = h.source(s, {batch_of(s, {bound::column(Type::text(), R"(["b", "b", "c"])")})});
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(h.run(Node(out_schema, op::NullAwareMark{l, r, bound::col(0, Type::text()), 0}, 3), out));
    EXPECT_EQ(bound::show(out[0]->column(1)), "[false, true, null]");
  }
  // The nodes and output batches are gone with the block above, and the reset comes before the
  // count is read. What is then still counted as used would be a charge that was not given back.
  h.reset();
  EXPECT_EQ(h.budget.used(), before);
}

// One input pair with its marks written by hand, one mark for each left value. The NOT IN marks
// are the IN marks negated, with NULL left as NULL.
struct TypedCase {
  const char* name;
  Type left;
  const char* left_values;
  Type right;
  const char* right_values;
  const char* in_marks;
  const char* not_in_marks;
};

TEST(TypedNullAwareMark, KeyRoads) {
  // Each case pairs two key types that need their own way of comparing. Decimals of different
  // scale must be brought together first: 1.50 at scale 2 is stored as 150 and 1.5 at scale 1 as
  // 15, yet they are equal. NaN equals nothing, itself included, so it gives FALSE, but NULL once
  // the right side holds a NULL. A NULL-typed key gives NULL unless the subquery is empty, where
  // the answer is FALSE.
  const std::vector<TypedCase> cases = {
      {"integer against decimal(1)", Type::integer(), "[15, 2, null]", Type::decimal(1), "[1.5, 15.0]",
       "[true, false, null]", "[false, true, null]"},
      {"decimal(2) against decimal(1)", Type::decimal(2), "[1.50, 1.55]", Type::decimal(1), "[1.5]",
       "[true, false]", "[false, true]"},
      {"real zeros, NaN never found", Type::real(), "[-0.0, nan, 1.0]", Type::real(), "[0.0, nan]",
       "[true, false, false]", "[false, true, true]"},
      {"NaN with a NULL on the right", Type::real(), "[nan]", Type::real(), "[nan, null]", "[null]", "[null]"},
      {"decimal against nearest real", Type::decimal(1), "[0.1, 0.2]", Type::real(), "[0.1]",
       "[true, false]", "[false, true]"},
      {"real against decimal", Type::real(), "[0.5, 0.25]", Type::decimal(2), "[0.50]", "[true, false]",
       "[false, true]"},
      {"NULL-typed subquery", Type::integer(), "[1, null]", Type::null(), "[null]", "[null, null]",
       "[null, null]"},
      {"NULL-typed key", Type::null(), "[null, null]", Type::integer(), "[1]", "[null, null]", "[null, null]"},
      {"NULL-typed key, empty subquery", Type::null(), "[null]", Type::integer(), "[]", "[false]", "[true]"},
      {"text key, NULL-typed subquery", Type::text(), R"(["a"])", Type::null(), "[null]", "[null]", "[null]"},
  };
  for (const TypedCase& c : cases) {
    for (const uint8_t negated : {0, 1}) {
      Harness h;
      const auto ls = schema_of({{"x", c.left}});
      const auto rs = schema_of({{"y", c.right}});
      const auto out_schema = arrow::schema({ls->field(0), arrow::field("m", arrow::boolean(), true)});
      Node l = h.source(ls, {batch_of(ls, {bound::column(c.left, c.left_values)})});
      Node r = h.source(rs, {batch_of(rs, {bound::column(c.right, c.right_values)})});
      std::vector<arrow::BatchRef> out;
      Status st = h.run(Node(out_schema, op::TypedNullAwareMark{l, r, bound::col(0, c.left), negated}, 1), out);
      ASSERT_TRUE(st) << c.name << ": " << st.error();
      ASSERT_EQ(out.size(), 1u);
      // The same node is built for IN and NOT IN apart from the flag, so a wrong answer in just
      // one of them points to the negation and not to the key comparison.
      EXPECT_EQ(bound::show(out[0]->column(1)), negated ? c.not_in_marks : c.in_marks) << c.name;
    }
  }
}

TEST(TypedNullAwareMark, CancellationAndBudget) {
  Harness h;
  const auto ls = schema_of({{"x", Type::integer()}});
  const auto rs = schema_of({{"y", Type::decimal(1)}});
  const auto out_schema = arrow::schema({ls->field(0), arrow::field("m", arrow::boolean(), true)});
  Node l = h.source(ls, {batch_of(ls, {bound::column(Type::integer(), "[1]")})});
  Node r = h.source(rs, {batch_of(rs, {bound::column(Type::decimal(1), "[1.0, 2.0, 3.0]")})});
  Node node(out_schema, op::TypedNullAwareMark{l, r, bound::col(0, Type::integer()), 0}, 1);
  // The flag is set before the run starts, and options hold it through a pointer, so it can be
  // raised after the nodes are built.
  h.options.cancel->store(true);
  std::vector<arrow::BatchRef> out;
  Status st = h.run(node, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cancelled: query execution");
  h.options.cancel->store(false);

  // Three stored values at 256 bytes plus the 512-byte base do not fit.
  Harness small;
  // The limit is 512 + 2 * 256 + 100 = 1124 bytes. The base and two values take 1024 and fit; the
  // third would bring the sum to 1280. The failure thus comes while the set is being filled.
  small.budget = memory::Budget(512 + 2 * 256 + 100);
  // The budget is replaced first, then the harness is reset, and only then are the sources built.
  // The other tests that change the budget or the batch size keep this order.
  small.reset();
  Node l2 = small.source(ls, {batch_of(ls, {bound::column(Type::integer(), "[1]")})});
  Node r2 = small.source(rs, {batch_of(rs, {bound::column(Type::decimal(1), "[1.0, 2.0, 3.0]")})});
  st = small.run(Node(out_schema, op::TypedNullAwareMark{l2, r2, bound::col(0, Type::integer()), 0}, 1), out);
  ASSERT_FALSE(st);
  // rfind from position 0 is a test for the prefix, so the rest of the message is left open.
  EXPECT_EQ(st.error().rfind("resource-limit: accounted memory", 0), 0u) << st.error();
}

// Checks the two key forms directly. float_key compares values as reals and mixed_key as exact
// integers; in both, a missing key means that the value can match nothing.
TEST(InSubqueryKeys, FloatAndExactKeys) {
  auto real = bound::column(Type::real(), "[-0.0, 0.0, nan, 1.5, 3.0, 3.5, inf]");
  auto zero = *in_subquery::float_key(*real, Type::real(), 0);
  // zero is an optional, so this asks whether there is a key, not whether the key differs from 0.
  // The two zeros must share one key because -0.0 = 0.0 holds in SQL, although their bits differ.
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero, *in_subquery::float_key(*real, Type::real(), 1));
  EXPECT_FALSE(*in_subquery::float_key(*real, Type::real(), 2));
  auto dec = bound::column(Type::decimal(2), "[1.50]");
  EXPECT_EQ(*in_subquery::float_key(*dec, Type::decimal(2), 0), *in_subquery::float_key(*real, Type::real(), 3));
  arrow::Decimal128Builder big(38, 0);
  // A double has 53 bits of precision, so near 2^60 neighbouring doubles lie at least 128 apart.
  // 2^60 and 2^60 + 1 round to the same double and must get the same key when compared as reals.
  big.append(types::int128(1) << 60);
  big.append((types::int128(1) << 60) + 1);
  auto bigs = big.finish_unchecked();
  EXPECT_EQ(*in_subquery::float_key(*bigs, Type::integer(), 1), *in_subquery::float_key(*bigs, Type::integer(), 0));
  // A decimal array read as a real one must give an error and not a key made from bytes of the
  // wrong type.
  Result<std::optional<uint64_t>> wrong = in_subquery::float_key(*dec, Type::real(), 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid membership float array");

  // Only a whole, finite real has an integer key: 3.0 gives 3, while 3.5, infinity and NaN have
  // none.
  EXPECT_EQ(in_subquery::Set::mixed_key(*real, true, 4), types::int128(3));
  EXPECT_FALSE(in_subquery::Set::mixed_key(*real, true, 5));
  EXPECT_FALSE(in_subquery::Set::mixed_key(*real, true, 6));
  EXPECT_FALSE(in_subquery::Set::mixed_key(*real, true, 2));
  // The largest int128 is 2^127 - 1, so this value is the first whole positive real that does not
  // fit. It must be turned away before conversion, since converting a double out of range is
  // undefined in C++.
  auto edge = bound::column(Type::real(), "[1.7014118346046923e38]");  // 2^127
  EXPECT_FALSE(in_subquery::Set::mixed_key(*edge, true, 0));
  // For an exact column the key is the stored integer without its scale: 1.50 at scale 2 gives
  // 150.
  EXPECT_EQ(in_subquery::Set::mixed_key(*dec, false, 0), types::int128(150));
}

// ---- CorrelatedMark ------------------------------------------------------------

struct CorrelatedFixture {
  Harness h;
  arrow::SchemaRef outer_schema = schema_of({{"o", Type::integer()}});
  arrow::SchemaRef inner_schema = schema_of({{"i", Type::integer()}});

  // Builds the node and its output schema, the outer column followed by the mark. The modes differ
  // in what they say of the matching inner rows: 0 whether there is one, 1 whether there is none,
  // 2 how many there are. Only mode 2 therefore has an INTEGER mark.
  Node mark(Node outer, Node inner, expr::Expr predicate, uint8_t mode) {
    const Type mark_type = mode == 2 ? Type::integer() : Type::boolean();
    auto s = arrow::schema({outer_schema->field(0), mark_type.field("m", true)});
    return Node(s, op::CorrelatedMark{std::move(outer), std::move(inner), std::move(predicate), mode}, 1);
  }
  arrow::BatchRef ints(const arrow::SchemaRef& schema, const std::string& values) {
    return batch_of(schema, {bound::column(Type::integer(), values)});
  }
};

// o < i over the combined columns (outer column 0, inner column 1).
expr::Expr less_than() {
  return bound::bin(expr::Op::Lt, bound::col(0, Type::integer()), bound::col(1, Type::integer()),
                    Type::boolean());
}

// Matches must add up across inner batches. Outer value 0 is below 1, 2 and 3 to 7, which makes 7;
// outer value 3 is below 4 to 7, which makes 4. The middle batch matches no outer row and must not
// undo what the first one found. A NULL on either side makes the comparison NULL, which counts as
// no match, so the mark is FALSE or 0 and not NULL.
TEST(CorrelatedMark, ModesOverSeveralInnerBatches) {
  CorrelatedFixture f;
  // For outer row 0: inner batches match 2, 0 and 5 rows.
  std::vector<arrow::BatchRef> inner = {f.ints(f.inner_schema, "[1, 2, null]"), f.ints(f.inner_schema, "[0, -1]"),
                                        f.ints(f.inner_schema, "[3, 4, 5, 6, 7]")};
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0, "[true, true, false, false]"}, {1, "[false, false, true, true]"}, {2, "[7, 4, 0, 0]"}};
  for (const auto& [mode, expected] : cases) {
    Node outer = f.h.source(f.outer_schema, {f.ints(f.outer_schema, "[0, 3, 7, null]")});
    Node node = f.mark(outer, f.h.source(f.inner_schema, inner), less_than(), mode);
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(f.h.run(node, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bound::show(out[0]->column(1)), expected) << int(mode);
    // The batch must carry the schema the node declares, mark type included, in all three modes.
    EXPECT_TRUE(*out[0]->schema == *node.schema);
  }
}

TEST(CorrelatedMark, EmptyInnerNullPredicateAndOuterSlices) {
  CorrelatedFixture f;
  // With batches of 4 rows the 10 outer rows come out as 4, 4 and 2, even though they went in as
  // one batch.
  f.h.options.batch_rows = 4;
  f.h.reset();
  const expr::Expr null_predicate = bound::null(Type::boolean());
  for (uint8_t mode : {0, 1, 2}) {
    Node outer = f.h.source(f.outer_schema, {f.ints(f.outer_schema, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]")});
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(f.h.run(f.mark(outer, f.h.source(f.inner_schema, {}), less_than(), mode), out));
    EXPECT_EQ(rows_of(out), (std::vector<int64_t>{4, 4, 2}));
    // The mark for an outer row without a match, by mode. It is expected both for an empty inner
    // side and for a predicate that is NULL on every pair.
    const std::string none = mode == 0 ? "false" : mode == 1 ? "true" : "0";
    EXPECT_EQ(bound::show(out[2]->column(1)), "[" + none + ", " + none + "]");

    out.clear();
    Node outer2 = f.h.source(f.outer_schema, {f.ints(f.outer_schema, "[1, 2]")});
    Node inner = f.h.source(f.inner_schema, {f.ints(f.inner_schema, "[5, 6, 7, 8, 9, 10]")});
    ASSERT_TRUE(f.h.run(f.mark(outer2, inner, null_predicate, mode), out));
    EXPECT_EQ(bound::show(out[0]->column(1)), "[" + none + ", " + none + "]");
  }
  // Inner slices of 4 rows still count every pair.
  Node outer = f.h.source(f.outer_schema, {f.ints(f.outer_schema, "[0]")});
  // The 10 inner rows exceed the batch size of 4, so the count for the one outer row has to be
  // summed over several slices.
  Node inner = f.h.source(f.inner_schema, {f.ints(f.inner_schema, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]")});
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(f.h.run(f.mark(outer, inner, less_than(), 2), out));
  EXPECT_EQ(bound::show(out[0]->column(1)), "[10]");
}

TEST(CorrelatedMark, BudgetBalanceAndCancellation) {
  CorrelatedFixture f;
  const uint64_t before = f.h.budget.used();
  {
    Node outer = f.h.source(f.outer_schema, {f.ints(f.outer_schema, "[0, 1]")});
    Node inner = f.h.source(f.inner_schema, {f.ints(f.inner_schema, "[1, 2]")});
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(f.h.run(f.mark(outer, inner, less_than(), 2), out));
  }
  // Read without a reset in between, unlike in the IN test: the charges must be gone as soon as
  // the nodes and the output batches are destroyed.
  EXPECT_EQ(f.h.budget.used(), before);
  f.h.options.cancel->store(true);
  Node outer = f.h.source(f.outer_schema, {f.ints(f.outer_schema, "[0, 1]")});
  std::vector<arrow::BatchRef> out;
  // The inner side is empty, so there is no pair to compare. The cancellation must be noticed even
  // so.
  Status st = f.h.run(f.mark(outer, f.h.source(f.inner_schema, {}), less_than(), 0), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cancelled: query execution");
}

// The search road against the road that compares every pair (taken without
// the optimisation), on random small inputs: several column types, NULLs, duplicates,
// -0.0, NaN and infinities, empty sides, small slices, several batches, and
// predicates of every form (the ones the search road does not take too).
struct RandomCorrelated {
  // All choices come from this one generator, so a seed named in a failure message gives back the
  // whole case. Adding, removing or reordering a draw changes the inputs of the seeds.
  std::mt19937_64 rng;
  explicit RandomCorrelated(uint64_t seed) : rng(seed) {}

  // A number from 0 to n - 1; n must not be 0.
  uint64_t pick(uint64_t n) { return rng() % n; }

  // One value as list text for bound::column, NULL in about one draw of five. The ranges are small
  // on purpose of the comparison: integers from -3 to 5, decimals from -2.50 to 2.50 in steps of a
  // half, dates from -2 to 3. Short columns then still hold duplicates and equal values on both
  // sides.
  std::string item(Type type) {
    if (pick(5) == 0) return "null";
    switch (type.tag) {
      case types::Tag::Int: return std::to_string(int(pick(9)) - 3);
      case types::Tag::Decimal: return std::to_string(int(pick(5)) - 2) + "." + std::to_string(pick(2) * 5) + "0";
      case types::Tag::Float: {
        static const char* const v[] = {"-0.0", "0.0", "1.5", "-2", "nan", "inf", "-inf", "1.5", "3"};
        return v[pick(9)];
      }
      case types::Tag::Text: {
        static const char* const v[] = {R"("")", R"("a")", R"("ab")", R"("b")", R"("é")", R"("a\x00")"};
        return v[pick(6)];
      }
      case types::Tag::Date: return std::to_string(int(pick(6)) - 2);
      default: return "null";
    }
  }

  // Joins the drawn items into one list; zero rows give "[]". With table_form the same text is
  // read into an Int64 array, which is only meant for INTEGER columns.
  arrow::ArrayRef column(Type type, uint64_t rows, bool table_form) {
    std::string text = "[";
    for (uint64_t i = 0; i < rows; ++i) text += (i ? ", " : "") + item(type);
    text += "]";
    if (table_form) return bound::int64_column(text);
    return bound::column(type, text);
  }

  // A side's schema and batches; INTEGER columns come in the table form
  // (Int64) or in the engine's, one form per column.
  std::pair<arrow::SchemaRef, std::vector<arrow::BatchRef>> side(const std::vector<std::string>& names,
                                                                const std::vector<Type>& types) {
    std::vector<bool> table_form;
    std::vector<arrow::FieldRef> fields;
    for (size_t c = 0; c < types.size(); ++c) {
      // Drawn once per column and not per batch, because all batches of a side share one schema
      // and their arrays must fit it.
      table_form.push_back(types[c].tag == types::Tag::Int && pick(2) == 0);
      fields.push_back(table_form[c] ? arrow::field(names[c], arrow::int64(), true) : types[c].field(names[c], true));
    }
    const arrow::SchemaRef schema = arrow::schema(std::move(fields));
    std::vector<arrow::BatchRef> out;
    // A quarter of the sides have no batch at all, the others one to three. A batch has 0 to 11
    // rows, so an empty batch may also stand between filled ones.
    const uint64_t count = pick(4) == 0 ? 0 : 1 + pick(3);
    for (uint64_t b = 0; b < count; ++b) {
      const uint64_t rows = pick(12);
      std::vector<arrow::ArrayRef> columns;
      for (size_t c = 0; c < types.size(); ++c) columns.push_back(column(types[c], rows, table_form[c]));
      out.push_back(batch_of(schema, std::move(columns)));
    }
    return {schema, out};
  }
};

// Each seed builds one input and one predicate and runs them twice, first comparing every pair and
// then with the optimisation on. The marks must agree for every seed. For predicates that the
// search road should take, the test also checks that it was really taken, since equal answers
// alone would not show a silent fall back to the pairs.
TEST(CorrelatedMark, SearchRoadGivesThePairRoadsAnswers) {
  const Type kinds[] = {Type::integer(), Type::decimal(2), Type::real(), Type::text(), Type::date()};
  const expr::Op ops[] = {expr::Op::Eq, expr::Op::Lt, expr::Op::Le, expr::Op::Gt, expr::Op::Ge, expr::Op::Ne};
  uint64_t searched = 0;
  for (uint64_t seed = 0; seed < 400; ++seed) {
    RandomCorrelated r(seed);
    // Columns 0 and 1 of each side share one type, column 2 another.
    const Type t = kinds[r.pick(5)];
    const Type u = kinds[r.pick(5)];
    const std::vector<Type> types = {t, t, u};
    const auto [outer_schema, outer_batches] = r.side({"o0", "o1", "o2"}, types);
    const auto [inner_schema, inner_batches] = r.side({"i0", "i1", "i2"}, types);
    // An AND of 0..3 terms; mostly bounds on inner column 0 and equalities,
    // now and then a form the search road leaves to the pairs.
    std::optional<expr::Expr> predicate;
    bool searchable = true;
    const uint64_t terms = r.pick(4);
    for (uint64_t k = 0; k < terms; ++k) {
      // The inner draw picks the range for the outer one: in one case of eight all six operators
      // are open, otherwise only the first five. Ne is last in the list, so it turns up in about
      // one term of 48.
      expr::Op op = ops[r.pick(r.pick(8) == 0 ? 6 : 5)];
      uint64_t o = r.pick(2), i = 0;
      Type type = t;
      // An equality joins column 1 or 2 of both sides, the same position on each, so the types
      // agree. Other operators stay on inner column 0, which keeps the bounds on a single column.
      if (op == expr::Op::Eq) {
        i = 1 + r.pick(2);
        o = i;
        type = types[i];
      } else if (r.pick(8) == 0) {
        i = 1;  // a second bound column
        searchable = false;
      }
      if (op == expr::Op::Ne) searchable = false;
      expr::Expr outer_col = bound::col(o, type);
      // The predicate sees the three outer columns first and the inner ones after them, so inner
      // column i is number 3 + i.
      expr::Expr inner_col = bound::col(3 + i, type);
      // Only outer columns 0 and 1 share the type t, so only there is 1 - o a valid partner of the
      // same type.
      if (r.pick(10) == 0 && o < 2 && types[o] == t) {
        inner_col = bound::col(1 - o, t);  // outer against outer
        searchable = false;
      }
      // Half of the terms are written with the inner column first. The operator is mirrored with
      // the operands, so o < i becomes i > o and the meaning stays the same.
      expr::Expr term = r.pick(2) ? bound::bin(op, outer_col, inner_col, Type::boolean())
                                  : bound::bin(expr::mirrored(op), inner_col, outer_col, Type::boolean());
      predicate = predicate ? bound::bin(expr::Op::And, *predicate, term, Type::boolean()) : term;
    }
    // With no terms every pair matches. This case still counts as one the search road must take.
    if (!predicate) predicate = bound::lit_bool(true);
    const uint8_t mode = uint8_t(r.pick(3));
    const uint64_t batch_rows = 1 + r.pick(7);

    std::vector<std::string> answers[2];
    double pair_seconds[2] = {0, 0};
    // Road 0 runs without the optimisation and sets the expected answers; road 1 runs with it. The
    // harness, the sources and the node are made anew for each, so nothing carries over.
    for (int road = 0; road < 2; ++road) {
      Harness h;
      h.options.batch_rows = batch_rows;
      h.options.optimise = road == 1;
      h.reset();
      const uint64_t before = h.budget.used();
      {
        const Type mark_type = mode == 2 ? Type::integer() : Type::boolean();
        auto s = arrow::schema({outer_schema->field(0), outer_schema->field(1), outer_schema->field(2),
                                mark_type.field("m", true)});
        Node node(s,
                  op::CorrelatedMark{h.source(outer_schema, outer_batches), h.source(inner_schema, inner_batches),
                                     *predicate, mode},
                  1);
        std::vector<arrow::BatchRef> out;
        Status st = h.run(node, out);
        ASSERT_TRUE(st) << "seed " << seed << ", road " << road << ": " << st.error();
        for (const auto& b : out) {
          // The row count goes in front of the marks, so both roads must also cut the output into
          // the same batches.
          answers[road].push_back(std::to_string(b->num_rows) + " " + bound::show(b->column(3)));
        }
        // The time spent on evaluating filters, read before the reset below. It serves as a sign
        // of use, not as a measurement: exactly 0 means that no predicate was evaluated over
        // pairs.
        pair_seconds[road] = h.context->metrics.filter_seconds;
      }
      h.reset();
      EXPECT_EQ(h.budget.used(), before) << seed;
    }
    EXPECT_EQ(answers[1], answers[0]) << "seed " << seed;
    if (searchable) {
      EXPECT_EQ(pair_seconds[1], 0.0) << "seed " << seed << ": the search road compared pairs";
      ++searched;
    }
  }
  // Keeps the check above from becoming empty. If a change to the draws made searchable predicates
  // rare, the loop would still pass, but this line would fail unless more than half of the 400
  // seeds qualify.
  EXPECT_GT(searched, 200u);
}

TEST(CorrelatedMark, SearchRoadKeepsCancellationAndItsBudget) {
  CorrelatedFixture f;
  // Under budgets from too small to roomy both roads give the same answer
  // or the budget's error; the search road's index is charged like the rest.
  std::string many = "[";
  // The 600 values are 16 full rounds of 0 to 36 plus 0 to 7 once more, so 0 to 7 occur 17 times
  // each. That leaves 600 - 17 = 583 values above 0 and 600 - 34 = 566 above 1, and none above 36.
  for (int i = 0; i < 600; ++i) many += (i ? ", " : "") + std::to_string(i % 37);
  many += "]";
  uint64_t answered = 0;
  // Nine limits, doubling from 2000 to 512000 bytes. The two roads need different amounts of
  // memory, so at one limit one of them may fail while the other answers; answers are compared
  // only where both succeed.
  for (uint64_t limit = 2000; limit <= 512000; limit *= 2) {
    std::string outcome[2];
    for (int road = 0; road < 2; ++road) {
      Harness small;
      small.budget = memory::Budget(limit);
      small.options.optimise = road == 1;
      small.reset();
      Node outer = small.source(f.outer_schema, {f.ints(f.outer_schema, "[0, 1, 36, null]")});
      Node inner = small.source(f.inner_schema, {f.ints(f.inner_schema, many)});
      std::vector<arrow::BatchRef> out;
      Status st = small.run(f.mark(outer, inner, less_than(), 2), out);
      if (!st) {
        EXPECT_TRUE(st.error().starts_with("resource-limit: accounted memory")) << st.error();
        outcome[road] = "resource";
      } else {
        outcome[road] = bound::show(out.at(0)->column(1));
      }
      // Holds for failed runs as well: a charge that would pass the limit must be refused, not
      // booked first and then reported.
      EXPECT_LE(small.budget.peak(), limit);
    }
    if (outcome[0] != "resource" && outcome[1] != "resource") {
      EXPECT_EQ(outcome[1], outcome[0]) << limit;
      EXPECT_EQ(outcome[1], "[583, 566, 0, 0]") << limit;
      ++answered;
    }
  }
  // At least one limit must have let both roads finish, or the comparison of their answers would
  // not have run at all.
  EXPECT_GT(answered, 0u);
  f.h.options.cancel->store(true);
  Node outer = f.h.source(f.outer_schema, {f.ints(f.outer_schema, "[0, 1]")});
  Node inner = f.h.source(f.inner_schema, {f.ints(f.inner_schema, "[1, 2]")});
  std::vector<arrow::BatchRef> out;
  Status st = f.h.run(f.mark(outer, inner, less_than(), 2), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cancelled: query execution");
}

}  // namespace
}  // namespace quorlix::rel
