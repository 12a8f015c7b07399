// The HashJoin operator on hand-built trees: every kind against a
// nested-loop reference computed here, over NULL and duplicate keys, empty
// sides, residuals, several key types and both index forms; the reverse
// existence road; output order; budget balance; cancellation and the
// build-row limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "support/parquet_file.h"
#include "parquet/writer.h"
#include "prune.h"
#include "rel/ordered_batches.h"
#include "rel/probe.h"
#include "rel/operators.h"
#include "rel/planner.h"
#include "rel_fixture.h"

namespace quorlix::rel {
namespace {

using bound::bin;
using bound::col;
using expr::Op;
using testing::Harness;
using types::Type;

enum class KeyType { Int, Decimal, Text, Date, Bool };

types::Type engine_type(KeyType t) {
  switch (t) {
    case KeyType::Int: return Type::integer();
    case KeyType::Decimal: return Type::decimal(2);
    case KeyType::Text: return Type::text();
    case KeyType::Date: return Type::date();
    case KeyType::Bool: return Type::boolean();
  }
  return Type::null();
}

arrow::TypeRef arrow_type(KeyType t) {
  switch (t) {
    case KeyType::Int: return arrow::int64();
    case KeyType::Decimal: return arrow::decimal128(38, 2);
    case KeyType::Text: return arrow::utf8();
    case KeyType::Date: return arrow::date32();
    case KeyType::Bool: return arrow::boolean();
  }
  return arrow::null();
}

using Cell = std::optional<int64_t>;

// A column of key type `t` whose row r stands for the canonical value
// cells[r] (equal cells give equal values and nothing else does); `spread`
// multiplies integers so that the key range is too wide for a dense index.
arrow::ArrayRef key_column(KeyType t, const std::vector<Cell>& cells, int64_t spread) {
  switch (t) {
    case KeyType::Int: {
      arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
      for (auto c : cells) c ? b.append(*c * spread) : b.append_null();
      return b.finish();
    }
    case KeyType::Decimal: {
      arrow::Decimal128Builder b(38, 2);
      for (auto c : cells) c ? b.append(types::int128(*c) * 100 + *c % 7) : b.append_null();
      return b.finish_unchecked();
    }
    case KeyType::Text: {
      arrow::BinaryBuilder b(arrow::utf8());
      for (auto c : cells) c ? b.append("t" + std::string(size_t(*c % 3), 'x') + std::to_string(*c)) : b.append_null();
      return *b.finish();
    }
    case KeyType::Date: {
      arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
      for (auto c : cells) c ? b.append(int32_t(*c * 3 - 5)) : b.append_null();
      return b.finish();
    }
    case KeyType::Bool: {
      arrow::BooleanBuilder b;
      for (auto c : cells) c ? b.append(*c % 2 == 1) : b.append_null();
      return b.finish();
    }
  }
  return nullptr;
}

arrow::ArrayRef int_column(const std::vector<Cell>& cells) {
  arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
  for (auto c : cells) b.append_option(c);
  return b.finish();
}

// One input: key columns, then an id (the row's number) and a payload.
struct Table {
  std::vector<std::vector<Cell>> keys;  // per key column
  std::vector<Cell> payload;
  size_t rows() const { return payload.size(); }
};

arrow::SchemaRef table_schema(const std::vector<KeyType>& types, const std::string& side) {
  std::vector<arrow::FieldRef> fields;
  for (size_t k = 0; k < types.size(); ++k) {
    fields.push_back(arrow::field(side + "k" + std::to_string(k), arrow_type(types[k]), true));
  }
  fields.push_back(arrow::field(side + "id", arrow::int64(), true));
  fields.push_back(arrow::field(side + "v", arrow::int64(), true));
  return arrow::schema(std::move(fields));
}

// The table's rows cut into batches at `cuts` (ascending row numbers).
std::vector<arrow::BatchRef> batches_of(const Table& t, const std::vector<KeyType>& types,
                                        const arrow::SchemaRef& schema, std::vector<size_t> cuts,
                                        int64_t spread) {
  std::vector<arrow::BatchRef> out;
  cuts.push_back(t.rows());
  size_t from = 0;
  for (size_t to : cuts) {
    std::vector<arrow::ArrayRef> columns;
    for (size_t k = 0; k < types.size(); ++k) {
      columns.push_back(key_column(
          types[k], std::vector<Cell>(t.keys[k].begin() + long(from), t.keys[k].begin() + long(to)), spread));
    }
    std::vector<Cell> ids, payload(t.payload.begin() + long(from), t.payload.begin() + long(to));
    for (size_t r = from; r < to; ++r) ids.push_back(int64_t(r));
    columns.push_back(int_column(ids));
    columns.push_back(int_column(payload));
    out.push_back(*arrow::RecordBatch::make(schema, std::move(columns)));
    from = to;
  }
  return out;
}

enum class Residual { None, Greater, NullBoolean, NullTyped, LeftOnly };

std::optional<expr::Expr> residual_expr(Residual r, size_t width) {
  const size_t lv = width - 1, rv = 2 * width - 1;
  switch (r) {
    case Residual::None: return std::nullopt;
    case Residual::Greater:
      return bin(Op::Gt, col(lv, Type::integer()), col(rv, Type::integer()), Type::boolean());
    case Residual::NullBoolean: return expr::Expr::null_literal(Type::boolean());
    case Residual::NullTyped: return expr::Expr::null_literal(Type::null());
    case Residual::LeftOnly:
      return bin(Op::Gt, col(lv, Type::integer()), bound::lit(3), Type::boolean());
  }
  return std::nullopt;
}

// The residual over one pair, as the reference sees it (NULL is false).
bool residual_holds(Residual r, Cell x, Cell y) {
  switch (r) {
    case Residual::None: return true;
    case Residual::Greater: return x && y && *x > *y;
    case Residual::NullBoolean:
    case Residual::NullTyped: return false;
    case Residual::LeftOnly: return x && *x > 3;
  }
  return false;
}

using Row = std::pair<int64_t, Cell>;  // (left id, right id or NULL)

// The nested-loop reference, in left row order.
std::vector<Row> reference(const Table& l, const Table& r, uint8_t kind, Residual res, bool keyed) {
  std::vector<Row> out;
  for (size_t i = 0; i < l.rows(); ++i) {
    std::vector<int64_t> matches;
    for (size_t j = 0; j < r.rows(); ++j) {
      bool equal = true;
      for (size_t k = 0; keyed && k < l.keys.size(); ++k) {
        equal = equal && l.keys[k][i] && r.keys[k][j] && *l.keys[k][i] == *r.keys[k][j];
      }
      if (equal && residual_holds(res, l.payload[i], r.payload[j])) matches.push_back(int64_t(j));
    }
    switch (kind) {
      case kInnerJoin:
      case kLeftJoin:
        for (int64_t j : matches) out.emplace_back(int64_t(i), j);
        if (kind == kLeftJoin && matches.empty()) out.emplace_back(int64_t(i), std::nullopt);
        break;
      case kSemiJoin:
        if (!matches.empty()) out.emplace_back(int64_t(i), std::nullopt);
        break;
      case kAntiJoin:
        if (matches.empty()) out.emplace_back(int64_t(i), std::nullopt);
        break;
    }
  }
  return out;
}

// The (left id, right id) rows of a join's output; checks every array.
std::vector<Row> rows_of(const std::vector<arrow::BatchRef>& batches, size_t width, uint8_t kind) {
  std::vector<Row> out;
  for (const auto& b : batches) {
    for (const auto& c : b->columns) EXPECT_TRUE(arrow::validate(*c));
    const auto& lid = *b->column(width - 2);
    for (int64_t i = 0; i < b->num_rows; ++i) {
      Cell rid;
      if (kind == kInnerJoin || kind == kLeftJoin) {
        const auto& r = *b->column(2 * width - 2);
        if (r.is_valid(i)) rid = r.values<int64_t>()[i];
      }
      out.emplace_back(lid.values<int64_t>()[i], rid);
    }
  }
  return out;
}

arrow::SchemaRef join_schema(const arrow::SchemaRef& l, const arrow::SchemaRef& r, uint8_t kind) {
  if (kind == kSemiJoin || kind == kAntiJoin) return l;
  return combined(l->fields, r->fields);
}

struct JoinCase {
  std::vector<KeyType> types;
  uint8_t kind = 0;
  Residual residual = Residual::None;
  bool keyed = true;  // false: no key pairs (a cross join with a residual)
  bool optimise = true;
  uint64_t batch_rows = 8192;
  int64_t spread = 1;
  uint64_t left_estimate = 100, right_estimate = 100;
  bool whole_left = false;  // the left side as one batch
};

std::vector<size_t> random_cuts(std::mt19937& rng, size_t rows) {
  std::vector<size_t> cuts;
  for (size_t r = 0; r <= rows; ++r) {
    if (rng() % 6 == 0) cuts.push_back(r);
  }
  return cuts;
}

Table random_table(std::mt19937& rng, const std::vector<KeyType>& types, size_t rows, int domain) {
  Table t;
  t.keys.resize(types.size());
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < types.size(); ++k) {
      const int d = types[k] == KeyType::Bool ? 2 : domain;
      t.keys[k].push_back(rng() % 8 == 0 ? Cell() : Cell(int64_t(rng() % unsigned(d))));
    }
    t.payload.push_back(rng() % 10 == 0 ? Cell() : Cell(int64_t(rng() % 10)));
  }
  return t;
}

struct Outcome {
  std::vector<Row> rows;
  execute::Metrics metrics;
};

Outcome run_join(const JoinCase& c, const Table& l, const Table& r, std::mt19937& rng) {
  Harness h;
  h.options.optimise = c.optimise;
  h.options.batch_rows = c.batch_rows;
  const auto ls = table_schema(c.types, "l"), rs = table_schema(c.types, "r");
  Node left = h.source(
      ls, batches_of(l, c.types, ls, c.whole_left ? std::vector<size_t>{} : random_cuts(rng, l.rows()), c.spread),
      c.left_estimate);
  Node right = h.source(rs, batches_of(r, c.types, rs, random_cuts(rng, r.rows()), c.spread), c.right_estimate);
  op::HashJoin join{left, right, {}, residual_expr(c.residual, ls->num_fields()), c.kind};
  for (size_t k = 0; c.keyed && k < c.types.size(); ++k) {
    join.keys.emplace_back(col(k, engine_type(c.types[k])), col(k, engine_type(c.types[k])));
  }
  Node node(join_schema(ls, rs, c.kind), std::move(join), 0);
  const uint64_t before = h.budget.used();
  std::vector<arrow::BatchRef> out;
  Status s = h.run(node, out);
  EXPECT_TRUE(s) << s.error();
  for (const auto& b : out) {
    EXPECT_TRUE(b->schema == node.schema);
    EXPECT_LE(uint64_t(b->num_rows), std::max<uint64_t>(c.batch_rows, l.rows()));
  }
  EXPECT_EQ(h.budget.used(), before);
  Outcome o{rows_of(out, ls->num_fields(), c.kind), h.context->metrics};
  EXPECT_EQ(o.metrics.join_output_rows, o.rows.size());
  return o;
}

TEST(HashJoin, RandomJoinsMatchNestedLoops) {
  std::mt19937 rng(20261213);
  const std::vector<std::vector<KeyType>> key_sets = {
      {KeyType::Int},  {KeyType::Decimal}, {KeyType::Text}, {KeyType::Date}, {KeyType::Bool},
      {KeyType::Int, KeyType::Int}, {KeyType::Text, KeyType::Text}, {KeyType::Int, KeyType::Text, KeyType::Bool},
  };
  const std::vector<Residual> residuals = {Residual::None, Residual::Greater, Residual::NullBoolean,
                                           Residual::NullTyped, Residual::LeftOnly};
  uint64_t dense = 0, reverse = 0, bitmasks = 0, residual_pairs = 0;
  for (int round = 0; round < 400; ++round) {
    JoinCase c;
    c.types = key_sets[rng() % key_sets.size()];
    c.kind = uint8_t(rng() % 4);
    c.residual = residuals[rng() % residuals.size()];
    c.keyed = rng() % 8 != 0 || c.residual == Residual::None ? true : false;
    c.optimise = rng() % 4 != 0;
    c.batch_rows = std::vector<uint64_t>{1, 2, 3, 7, 8192}[rng() % 5];
    c.spread = rng() % 3 == 0 ? int64_t(1000000007) : 1;
    if (rng() % 3 == 0) c.left_estimate = 1;  // semi/anti: the reverse existence road
    const int domain = 1 + int(rng() % 12);
    const Table l = random_table(rng, c.types, size_t(rng() % 40), domain);
    const Table r = random_table(rng, c.types, size_t(rng() % (rng() % 5 == 0 ? 200 : 40)), domain);
    Outcome o = run_join(c, l, r, rng);
    std::vector<Row> expected = reference(l, r, c.kind, c.residual, c.keyed);
    const bool reversed = o.metrics.reverse_existence_joins == 1;
    EXPECT_EQ(reversed, (c.kind == kSemiJoin || c.kind == kAntiJoin) && c.optimise &&
                            c.left_estimate * 4 < c.right_estimate)
        << "round " << round;
    if (reversed) {
      EXPECT_EQ(o.rows, expected) << "round " << round;  // left input order
    } else {
      std::vector<Row> got = o.rows;
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected) << "round " << round;
    }
    dense += o.metrics.join_dense_indexes;
    reverse += o.metrics.reverse_existence_joins;
    bitmasks += o.metrics.join_rejection_bitmasks;
    residual_pairs += o.metrics.join_residual_pairs;
  }
  // The rounds went down every road.
  EXPECT_GT(dense, 20u);
  EXPECT_GT(reverse, 20u);
  EXPECT_GT(bitmasks, 0u);
  EXPECT_GT(residual_pairs, 100u);
}


// A hashed index's inner or LEFT join against the nested loop's rows
// (`expected`, in probe-row order, build rows oldest first): the joined
// pairs come for each probe row in order with its build rows newest first,
// and the whole output is the nested loop's bag.
void expect_newest_first(const std::vector<Row>& rows, std::vector<Row> expected) {
  std::vector<Row> joined, want_joined, bag = rows;
  for (const Row& row : rows) {
    if (row.second) joined.push_back(row);
  }
  for (size_t at = 0; at < expected.size();) {
    size_t end = at;
    while (end < expected.size() && expected[end].first == expected[at].first) ++end;
    for (size_t k = end; k > at; --k) {
      if (expected[k - 1].second) want_joined.push_back(expected[k - 1]);
    }
    at = end;
  }
  EXPECT_EQ(joined, want_joined);
  std::sort(bag.begin(), bag.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bag, expected);
}

// Build keys that arrive in runs (as from a file sorted by its key), with
// NULL keys inside and between the runs, over a range too wide for a dense
// index: the hashed index chains a run's rows as it chains any other rows.
// An inner join gives, for each probe row in order, its build rows newest
// first; a LEFT join the same joined pairs in that order, and the nested
// loop's bag. One-key INTEGER, DECIMAL and TEXT keys and a two-key key, each
// with the flag on and off and in probe batches of 7 and 8,192 rows.
TEST(HashJoin, BuildKeysInRunsChainNewestFirst) {
  std::mt19937 rng(20261214);
  const std::vector<std::vector<KeyType>> key_sets = {
      {KeyType::Int}, {KeyType::Decimal}, {KeyType::Text}, {KeyType::Int, KeyType::Text}};
  for (const auto& types : key_sets) {
    Table r;
    r.keys.resize(types.size());
    int64_t key = 0;
    for (size_t row = 0; row < 400; ++row) {
      // Runs of 1 to 6 rows of one key; every 7th row NULL in one column.
      if (rng() % 3 == 0) key += 1 + int64_t(rng() % 3);
      for (size_t k = 0; k < types.size(); ++k) {
        r.keys[k].push_back(row % 7 == k ? Cell() : Cell(key));
      }
      r.payload.push_back(int64_t(row % 10));
    }
    const Table l = random_table(rng, types, 80, int(key + 2));
    for (const uint8_t kind : {kInnerJoin, kLeftJoin}) {
      for (const bool optimise : {true, false}) {
        for (const uint64_t batch_rows : {uint64_t(7), uint64_t(8192)}) {
          SCOPED_TRACE(std::to_string(types.size()) + " keys, first " + std::to_string(int(types[0])) + ", kind " +
                       std::to_string(kind) + (optimise ? "" : ", flag off") + ", batch " +
                       std::to_string(batch_rows));
          JoinCase c;
          c.types = types;
          c.kind = kind;
          c.optimise = optimise;
          c.batch_rows = batch_rows;
          c.spread = int64_t(1000000007);
          Outcome o = run_join(c, l, r, rng);
          EXPECT_EQ(o.metrics.join_dense_indexes, 0u);
          expect_newest_first(o.rows, reference(l, r, kind, Residual::None, true));
        }
      }
    }
  }
}

// Probe batches longer than the hashed probe's look-ahead (each row's key
// is hashed, and its first slot asked for, 16 rows before its lookup): one
// left batch of 1 to 300 rows with NULL keys among them, over a hashed
// index (one TEXT key, two INTEGER keys, INTEGER and TEXT, a wide-range
// DECIMAL). Inner and LEFT joins give each probe row's matches in row
// order, newest build row first, and the nested loop's bag; SEMI and ANTI
// the nested loop's rows in order; with the flag on and off.
TEST(HashJoin, LongProbeBatchesOverAHashedIndexMatchNestedLoops) {
  std::mt19937 rng(20261215);
  const std::vector<std::vector<KeyType>> key_sets = {
      {KeyType::Text}, {KeyType::Int, KeyType::Int}, {KeyType::Int, KeyType::Text}, {KeyType::Decimal}};
  for (const auto& types : key_sets) {
    const Table r = random_table(rng, types, 200, 30);
    for (const size_t left_rows : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(40), size_t(300)}) {
      const Table l = random_table(rng, types, left_rows, 30);
      for (const uint8_t kind : {kInnerJoin, kLeftJoin, kSemiJoin, kAntiJoin}) {
        for (const bool optimise : {true, false}) {
          SCOPED_TRACE(std::to_string(types.size()) + " keys, first " + std::to_string(int(types[0])) + ", " +
                       std::to_string(left_rows) + " rows, kind " + std::to_string(kind) +
                       (optimise ? "" : ", flag off"));
          JoinCase c;
          c.types = types;
          c.kind = kind;
          c.optimise = optimise;
          c.spread = int64_t(1000000007);
          c.whole_left = true;
          Outcome o = run_join(c, l, r, rng);
          EXPECT_EQ(o.metrics.join_dense_indexes, 0u);
          std::vector<Row> expected = reference(l, r, kind, Residual::None, true);
          if (kind == kSemiJoin || kind == kAntiJoin) {
            EXPECT_EQ(o.rows, expected);
            continue;
          }
          expect_newest_first(o.rows, expected);
        }
      }
    }
  }
}

// A join of two one-key Int64 inputs (key, id) given as column literals.
struct Small {
  Harness h;
  arrow::SchemaRef ls = testing::int64_schema({"lk", "lid"});
  arrow::SchemaRef rs = testing::int64_schema({"rk", "rid"});

  Node join(std::vector<arrow::BatchRef> left, std::vector<arrow::BatchRef> right, uint8_t kind,
            uint64_t left_estimate = 100, uint64_t right_estimate = 100) {
    Node l = h.source(ls, std::move(left), left_estimate);
    Node r = h.source(rs, std::move(right), right_estimate);
    op::HashJoin j{l, r, {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(join_schema(ls, rs, kind), std::move(j), 0);
  }
  arrow::BatchRef left(const std::string& keys, const std::string& ids) {
    return *arrow::RecordBatch::make(ls, {bound::int64_column(keys), bound::int64_column(ids)});
  }
  arrow::BatchRef right(const std::string& keys, const std::string& ids) {
    return *arrow::RecordBatch::make(rs, {bound::int64_column(keys), bound::int64_column(ids)});
  }
};

std::vector<std::string> shown(const std::vector<arrow::BatchRef>& batches, size_t column) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(bound::show(b->column(column)));
  return out;
}

TEST(HashJoin, OutputOrderFollowsProbeRowsThenNewestBuildRows) {
  // Batch rows 2 and a probe row with three equal build rows 0, 1, 2: the
  // first flush holds build rows 2 and 1, the second build row 0; the left
  // join's unmatched rows come last in one batch.
  Small s;
  s.h.options.batch_rows = 2;
  Node node = s.join({s.left("[5, 9, 6, null]", "[0, 1, 2, 3]")},
                     {s.right("[6, 6, 6, 7]", "[10, 11, 12, 13]")}, kLeftJoin);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(s.h.run(node, out));
  EXPECT_EQ(shown(out, 1), (std::vector<std::string>{"[2, 2]", "[2]", "[0, 1, 3]"}));
  EXPECT_EQ(shown(out, 3), (std::vector<std::string>{"[12, 11]", "[10]", "[null, null, null]"}));
  EXPECT_EQ(s.h.operators().back(), "HashJoin");
  EXPECT_EQ(s.h.output_rows(s.h.operators().size() - 1), 6u);
}

TEST(HashJoin, EmptySidesAndExistenceOutputs) {
  struct Case {
    uint8_t kind;
    bool empty_right;
    std::vector<std::string> ids;  // lid of every output batch
  };
  const std::vector<Case> cases = {
      {kInnerJoin, true, {}},
      {kLeftJoin, true, {"[0, 1, 2, 3]"}},
      {kSemiJoin, true, {}},
      {kAntiJoin, true, {"[0, 1, 2, 3]"}},
      // Semi outputs each matching row once, ascending, in the final batch;
      // anti keeps the NULL key.
      {kSemiJoin, false, {"[0, 2]"}},
      {kAntiJoin, false, {"[1, 3]"}},
  };
  for (const auto& c : cases) {
    for (bool reverse : {false, true}) {
      Small s;
      std::vector<arrow::BatchRef> right;
      if (!c.empty_right) right.push_back(s.right("[4, 4, 6, 4]", "[0, 1, 2, 3]"));
      Node node = s.join({s.left("[4, 5, 6, null]", "[0, 1, 2, 3]")}, right, c.kind, reverse ? 1 : 100,
                         reverse ? 5 : 100);
      std::vector<arrow::BatchRef> out;
      ASSERT_TRUE(s.h.run(node, out));
      EXPECT_EQ(shown(out, 1), c.ids) << int(c.kind) << reverse;
      const bool existence = c.kind == kSemiJoin || c.kind == kAntiJoin;
      EXPECT_EQ(s.h.context->metrics.reverse_existence_joins, existence && reverse ? 1u : 0u);
    }
  }
  // An empty probe side outputs nothing of any kind.
  for (uint8_t kind = 0; kind < 4; ++kind) {
    Small s;
    std::vector<arrow::BatchRef> out;
    ASSERT_TRUE(s.h.run(s.join({}, {s.right("[1]", "[0]")}, kind), out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(HashJoin, ReverseExistenceRoadNeedsLeftTimesFourBelowRight) {
  for (auto [left, right, reverse] : std::vector<std::tuple<uint64_t, uint64_t, bool>>{
           {25, 100, false}, {24, 100, true}, {uint64_t(1) << 62, UINT64_MAX, false}}) {
    Small s;
    Node node = s.join({}, {}, kSemiJoin, left, right);
    EXPECT_EQ(chooses_reverse_existence_join(*node.as<op::HashJoin>(), s.h.options), reverse);
  }
  Small s;
  s.h.options.optimise = false;
  EXPECT_FALSE(chooses_reverse_existence_join(*s.join({}, {}, kAntiJoin, 1, 100).as<op::HashJoin>(),
                                              s.h.options));
  EXPECT_FALSE(chooses_reverse_existence_join(*s.join({}, {}, kInnerJoin, 1, 100).as<op::HashJoin>(),
                                              s.h.options));
}

TEST(HashJoin, BudgetRefusalLeavesTheBudgetAsItWas) {
  // Inner joins of growing size under a small budget: each either succeeds
  // or fails with the budget's message, and the budget returns to its entry
  // value either way.
  bool refused = false, succeeded = false;
  for (uint8_t kind = 0; kind < 4; ++kind) {
    for (uint64_t limit : {uint64_t(2000), uint64_t(20000), uint64_t(60000), uint64_t(1) << 22}) {
      for (bool reverse : {false, true}) {
        Small s;
        s.h.budget = memory::Budget(limit);
        s.h.reset();
        std::string keys = "[", ids = "[";
        for (int i = 0; i < 300; ++i) {
          keys += std::to_string(i % 7) + (i < 299 ? ", " : "]");
          ids += std::to_string(i) + (i < 299 ? ", " : "]");
        }
        Node node = s.join({s.left(keys, ids)}, {s.right(keys, ids)}, kind, reverse ? 1 : 100,
                           reverse ? 100 : 100);
        const uint64_t before = s.h.budget.used();
        std::vector<arrow::BatchRef> out;
        Status result = s.h.run(node, out);
        if (result) {
          succeeded = true;
        } else {
          refused = true;
          EXPECT_EQ(result.error().rfind("resource-limit: accounted memory ", 0), 0u) << result.error();
        }
        out.clear();
        EXPECT_EQ(s.h.budget.used(), before) << int(kind) << " " << limit;
      }
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(succeeded);
}

TEST(HashJoin, CancellationStopsTheProbe) {
  Small s;
  s.h.options.batch_rows = 1;
  Node node = s.join({s.left("[1, 1, 1]", "[0, 1, 2]")}, {s.right("[1]", "[0]")}, kInnerJoin);
  int batches = 0;
  Status result = node.run(*s.h.context, [&](arrow::BatchRef) -> Status {
    ++batches;
    s.h.options.cancel->store(true);
    return Ok();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled: query execution");
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(s.h.budget.used(), 0u);
}

TEST(HashJoin, BuildSidesBeyondSignedThirtyTwoBitRowsAreRefused) {
  // Column-less batches carry a row count without allocating rows, so a
  // build side of 2^31 rows costs nothing here. One row fewer gets past
  // the limit (and then fails on its key rows' memory instead).
  const auto empty = arrow::schema({});
  const auto ls = testing::int64_schema({"a"});
  for (bool reverse : {false, true}) {
    for (int64_t rows : {int64_t(2147483648), int64_t(2147483647)}) {
      Harness h;
      auto big = *arrow::RecordBatch::make(empty, {}, rows);
      Node small = h.source(ls, {testing::sequence(ls, 0, 3)}, 100);
      Node huge = h.source(empty, {big}, reverse ? 1 : 100);
      // Reverse: the huge side is the left (build) input of a semi join.
      op::HashJoin j = reverse ? op::HashJoin{huge, small, {}, std::nullopt, kSemiJoin}
                               : op::HashJoin{small, huge, {}, std::nullopt, kInnerJoin};
      Node node(reverse ? empty : ls, std::move(j), 0);
      std::vector<arrow::BatchRef> out;
      Status result = h.run(node, out);
      ASSERT_FALSE(result);
      if (rows > 2147483647) {
        EXPECT_EQ(result.error(), "resource-limit: join build indices");
      } else {
        EXPECT_EQ(result.error().rfind("resource-limit: accounted memory ", 0), 0u) << result.error();
      }
      EXPECT_EQ(h.context->metrics.reverse_existence_joins, 0u);
      EXPECT_EQ(h.budget.used(), 0u);
    }
  }
}

TEST(HashJoin, RejectionBitmaskDiscardsProbeKeys) {
  // Numeric build keys too sparse for the dense form (181 slots for 10 rows)
  // with a probe estimated at least four times larger get a bitmask; keys
  // outside it are counted and skipped.
  Small s;
  std::string keys = "[", ids = "[";
  for (int i = 0; i < 10; ++i) {
    keys += std::to_string(i * 20) + (i < 9 ? ", " : "]");
    ids += std::to_string(i) + (i < 9 ? ", " : "]");
  }
  Node node = s.join({s.left("[0, 1, 180, null, 100, 99999]", "[0, 1, 2, 3, 4, 5]")},
                     {s.right(keys, ids)}, kAntiJoin, 40, 10);
  std::vector<arrow::BatchRef> out;
  ASSERT_TRUE(s.h.run(node, out));
  EXPECT_EQ(shown(out, 1), (std::vector<std::string>{"[1, 3, 5]"}));
  const auto& m = s.h.context->metrics;
  EXPECT_EQ(m.join_dense_indexes, 0u);
  EXPECT_EQ(m.join_rejection_bitmasks, 1u);
  EXPECT_EQ(m.join_rejection_bitmask_bytes, (181 + 7) / 8 + 128u);
  EXPECT_EQ(m.join_rejection_tests, 5u);
  EXPECT_EQ(m.join_rejections, 2u);  // 1 and 99999
  EXPECT_EQ(m.join_build_rows, 10u);
  EXPECT_EQ(m.join_output_rows, 3u);
}

TEST(HashJoin, PrunedLeftJoinKeepsRightColumnsNullable) {
  // A right input whose columns are declared non-nullable (a Parquet
  // required column) still gets NULLs under an unmatched left row, so the
  // join rebuilt by column pruning must keep its right fields nullable.
  Harness h;
  const auto ls = testing::int64_schema({"lk"});
  const auto rs = arrow::schema({arrow::field("rk", arrow::int64(), false),
                                 arrow::field("rv", arrow::int64(), false)});
  Node left = h.source(ls, {*arrow::RecordBatch::make(ls, {bound::int64_column("[1, 2]")})});
  Node right = h.source(rs, {*arrow::RecordBatch::make(
                                rs, {bound::int64_column("[1]"), bound::int64_column("[10]")})});
  op::HashJoin j{left, right, {}, std::nullopt, kLeftJoin};
  j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
  Node node(join_schema(ls, rs, kLeftJoin), std::move(j), 0);
  auto pruned = prune::prune(std::move(node));
  ASSERT_TRUE(pruned) << pruned.error();
  for (const auto& f : pruned->schema->fields) EXPECT_TRUE(f->nullable) << f->name;
  std::vector<arrow::BatchRef> out;
  Status s = h.run(*pruned, out);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(bound::show(out[0]->column(2)), "[10]");
  EXPECT_EQ(bound::show(out[1]->column(2)), "[null]");
}

// Two Parquet files with many row groups: left (lk, lid) of 6000 rows with
// every 37th key NULL, right (rk, rid) of 1000 rows.
class JoinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorlix-rel-join-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    left_ = write("l.parquet", {"lk", "lid"}, 6000, 500, 37);
    right_ = write("r.parquet", {"rk", "rid"}, 1000, 700, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Keys (i x 7919) mod `modulus`, or i / `ascending_run` when that is set
  // (ascending, each key on that many rows); every null_every-th key NULL.
  std::string write(const std::string& name, const std::vector<std::string>& names, int64_t rows,
                    int64_t modulus, int64_t null_every, int64_t ascending_run = 0) {
    const std::string path = (dir_ / name).string();
    auto schema = testing::int64_schema(names);
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), id(arrow::int64());
    for (int64_t i = 0; i < rows; ++i) {
      if (null_every > 0 && i % null_every == 0) k.append_null();
      else k.append(ascending_run > 0 ? i / ascending_run : (i * 7919) % modulus);
      id.append(i);
    }
    auto batch = *arrow::RecordBatch::make(schema, {k.finish(), id.finish()});
    EXPECT_TRUE(test_support::write_parquet(path, *batch, 250));
    return path;
  }

  // (lid, rid) of every output row of a join of two {key, id} files (rid
  // absent from semi and anti output, NULL when a LEFT join found nothing).
  static std::vector<Row> lid_rid(const std::vector<arrow::BatchRef>& out) {
    std::vector<Row> rows;
    for (const auto& b : out) {
      for (int64_t i = 0; i < b->num_rows; ++i) {
        Cell rid;
        if (b->num_columns() > 2 && b->column(3)->is_valid(i)) rid = b->column(3)->values<int64_t>()[i];
        rows.emplace_back(b->column(1)->values<int64_t>()[i], rid);
      }
    }
    return rows;
  }

  Node scan(const std::string& path, const std::vector<std::string>& names, uint64_t rows) const {
    return Node(testing::int64_schema(names),
                op::Scan{path, {0, 1}, {rows, rows}, std::vector<ColumnStatistics>(2)}, rows);
  }

  Node join(uint8_t kind) const {
    Node l = scan(left_, {"lk", "lid"}, 6000);
    Node r = scan(right_, {"rk", "rid"}, 1000);
    op::HashJoin j{l, r, {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(join_schema(l.schema, r.schema, kind), std::move(j), 0);
  }

  std::filesystem::path dir_;
  std::string left_, right_;
};

// `node` under a budget of `limit` bytes fails with the budget's message
// before any output, and gives back every byte and worker.
void expect_budget_refusal(const Node& node, uint64_t limit, uint64_t workers, bool optimise, uint64_t batch_rows) {
  Harness h;
  h.budget = memory::Budget(limit);
  h.options.workers = workers;
  h.options.optimise = optimise;
  h.options.batch_rows = batch_rows;
  h.reset();
  std::vector<arrow::BatchRef> out;
  Status s = h.run(node, out);
  ASSERT_FALSE(s) << workers;
  EXPECT_EQ(s.error().rfind("resource-limit: accounted memory ", 0), 0u) << s.error();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(h.budget.used(), 0u);
  EXPECT_EQ(h.budget.active_workers(), 0u);
}

// Every output row as (lid, rid or NULL), in delivery order.
std::vector<Row> ordered_rows(const std::vector<arrow::BatchRef>& batches) {
  std::vector<Row> out;
  for (const auto& b : batches) {
    for (int64_t i = 0; i < b->num_rows; ++i) {
      Cell rid;
      if (b->column(3)->is_valid(i)) rid = b->column(3)->values<int64_t>()[i];
      out.emplace_back(b->column(1)->values<int64_t>()[i], rid);
    }
  }
  return out;
}

// The nested-loop answer over the JoinFiles files, sorted: left ids 0..5999
// (every 37th with a NULL key) against right ids 0..999, keys (i * 7919) %
// 500 and (j * 7919) % 700; a LEFT join keeps unmatched left rows.
std::vector<Row> nested_loop_rows(uint8_t kind) {
  std::vector<Row> expected;
  for (int64_t i = 0; i < 6000; ++i) {
    bool any = false;
    for (int64_t j = 0; i % 37 != 0 && j < 1000; ++j) {
      if ((i * 7919) % 500 == (j * 7919) % 700) {
        expected.emplace_back(i, j);
        any = true;
      }
    }
    if (!any && kind == kLeftJoin) expected.emplace_back(i, std::nullopt);
  }
  std::sort(expected.begin(), expected.end());
  return expected;
}

TEST_F(JoinFiles, ParallelProbeGivesTheSerialRowsInOrder) {
  for (uint8_t kind : {kInnerJoin, kLeftJoin}) {
    std::vector<Row> serial;
    for (uint64_t workers : {1, 2, 5, 8, 64}) {
      Harness h;
      h.options.workers = workers;
      h.options.batch_rows = 100;
      const uint64_t used = h.budget.used(), active = h.budget.active_workers();
      std::vector<arrow::BatchRef> out;
      Node node = join(kind);
      Status s = h.run(node, out);
      ASSERT_TRUE(s) << s.error();
      const auto& m = h.context->metrics;
      EXPECT_EQ(m.batch_pipeline_runs, workers >= 5 ? 1u : 0u) << workers;
      std::vector<Row> rows = ordered_rows(out);
      EXPECT_EQ(m.join_output_rows, rows.size());
      if (workers == 1) {
        serial = rows;
        // The nested-loop answer as a bag.
        std::vector<Row> sorted = rows;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, nested_loop_rows(kind));
      } else {
        EXPECT_EQ(rows, serial) << int(kind) << " workers " << workers;
        if (workers >= 5) {
          EXPECT_GT(m.batch_pipeline_tasks, 10u);
          EXPECT_EQ(m.batch_pipeline_output_batches, out.size());
        }
      }
      out.clear();
      EXPECT_EQ(h.budget.used(), used);
      EXPECT_EQ(h.budget.active_workers(), active);
    }
  }
}

TEST_F(JoinFiles, ProbeThatFansOutTakesWorkersAndKeepsTheSerialRows) {
  // The left scan is estimated at 600 rows, too few batches for the batch
  // workers by themselves; the join is estimated to output ten times as
  // many, so from five workers the probe runs on them. Its rows and their
  // order are those of one worker and of the road without the optimisation
  // flag, every kind that probes; a join estimated at its left side's rows
  // stays on the calling thread.
  const auto make = [&](uint8_t kind, uint64_t join_estimate) {
    Node l = scan(left_, {"lk", "lid"}, 600);
    Node r = scan(right_, {"rk", "rid"}, 1000);
    op::HashJoin j{l, r, {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(join_schema(l.schema, r.schema, kind), std::move(j), join_estimate);
  };
  for (uint8_t kind : {kInnerJoin, kLeftJoin}) {
    for (uint64_t join_estimate : {uint64_t(6000), uint64_t(600)}) {
      std::optional<std::vector<Row>> serial;
      for (uint64_t workers : {1, 2, 5, 8}) {
        for (bool optimise : {true, false}) {
          Harness h;
          h.options.workers = workers;
          h.options.optimise = optimise;
          h.options.batch_rows = 100;
          const uint64_t used = h.budget.used(), active = h.budget.active_workers();
          std::vector<arrow::BatchRef> out;
          Node node = make(kind, join_estimate);
          Status s = h.run(node, out);
          ASSERT_TRUE(s) << s.error();
          const auto& m = h.context->metrics;
          const bool fans_out = join_estimate > 600;
          EXPECT_EQ(m.batch_pipeline_runs, optimise && fans_out && workers >= 5 ? 1u : 0u)
              << workers << " " << join_estimate;
          std::vector<Row> rows = ordered_rows(out);
          if (!serial) {
            serial = rows;
            std::vector<Row> sorted = rows;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, nested_loop_rows(kind));
          } else {
            EXPECT_EQ(rows, *serial) << int(kind) << " workers " << workers << " optimise " << optimise;
          }
          out.clear();
          EXPECT_EQ(h.budget.used(), used);
          EXPECT_EQ(h.budget.active_workers(), active);
        }
      }
    }
  }
}

// A probe whose scan's row filters are expected to pass fewer than one row
// in eight runs on the calling thread (the scan's lanes take every spare
// worker), even when the join is estimated to fan out; a filter expected to
// pass more leaves the probe its batch workers from five workers on, and
// without the optimisation flag it never takes them. On every road the rows
// and their order are those of one worker, and they match a nested loop over
// the rows the filter keeps.
TEST_F(JoinFiles, ProbeOverFewFilteredRowsLeavesTheWorkersToTheScan) {
  struct Case {
    uint64_t filter_estimate;
    bool batch_workers;  // at 5 and 8 workers, with the optimisation
  };
  const Case cases[] = {{600, false}, {740, false}, {760, true}, {3000, true}};
  const auto make = [&](uint8_t kind, uint64_t filter_estimate) {
    Node scanned = scan(left_, {"lk", "lid"}, 6000);
    // lid % 10 = 3: a tenth of the rows, whatever the estimate says.
    auto keep = bin(Op::Eq, bin(Op::Mod, col(1, Type::integer()), bound::lit(10), Type::integer()),
                    bound::lit(3), Type::boolean());
    const auto schema = scanned.schema;
    Node l(schema, op::Filter{std::move(keep), Child(std::move(scanned))}, filter_estimate);
    Node r = scan(right_, {"rk", "rid"}, 1000);
    op::HashJoin j{l, r, {}, std::nullopt, kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(join_schema(l.schema, r.schema, kind), std::move(j), 6000);
  };
  for (uint8_t kind : {kInnerJoin, kLeftJoin}) {
    std::vector<Row> expected;
    for (const Row& row : nested_loop_rows(kind)) {
      if (row.first % 10 == 3) expected.push_back(row);
    }
    for (const Case& c : cases) {
      std::optional<std::vector<Row>> serial;
      for (uint64_t workers : {1, 2, 5, 8}) {
        for (bool optimise : {true, false}) {
          Harness h;
          h.options.workers = workers;
          h.options.optimise = optimise;
          h.options.batch_rows = 100;
          std::vector<arrow::BatchRef> out;
          Node node = make(kind, c.filter_estimate);
          Status s = h.run(node, out);
          ASSERT_TRUE(s) << s.error();
          EXPECT_EQ(h.context->metrics.batch_pipeline_runs, optimise && c.batch_workers && workers >= 5 ? 1u : 0u)
              << c.filter_estimate << " workers " << workers;
          std::vector<Row> rows = ordered_rows(out);
          if (!serial) {
            serial = rows;
            std::vector<Row> sorted = rows;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, expected) << int(kind);
          } else {
            EXPECT_EQ(rows, *serial) << int(kind) << " " << c.filter_estimate << " workers " << workers
                                     << " optimise " << optimise;
          }
          out.clear();
          EXPECT_EQ(h.budget.used(), 0u);
          EXPECT_EQ(h.budget.active_workers(), 0u);
        }
      }
    }
  }
}

// The slots a grouping above a join keeps for its partition helpers
// (RunContext::consumer_workers, by join node) are left free by that join's
// probe while the probe keeps at least its minimum of spare workers; other
// joins, and a probe that would fall below its minimum, plan with all of
// them. The rows and their order stay those of one worker.
TEST_F(JoinFiles, ProbeLeavesTheSlotsItsConsumerKeeps) {
  struct Case {
    uint64_t workers, kept, planned;
  };
  // An inner join of the two files on their first columns, planned for
  // 6,000 rows.
  const auto inner_join = [this] {
    Node l = scan(left_, {"lk", "lid"}, 600);
    Node r = scan(right_, {"rk", "rid"}, 1000);
    op::HashJoin j{l, r, {}, std::nullopt, kInnerJoin};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    return Node(join_schema(l.schema, r.schema, kInnerJoin), std::move(j), 6000);
  };
  const Case cases[] = {
      {8, 0, 8}, {8, 2, 6}, {8, 3, 5}, {8, 4, 8},  // 7 - 4 spare is below the minimum of 4
      {5, 1, 5}, {6, 1, 5}, {1, 1, 1}, {16, 4, 12}, {2, 5, 2},
  };
  for (const Case& c : cases) {
    Harness h;
    h.options.workers = c.workers;
    h.reset();
    Node node = inner_join();
    if (c.kept > 0) h.context->consumer_workers.emplace(&node, c.kept);
    EXPECT_EQ(probe::probe_workers(node, *h.context), c.planned) << c.workers << " " << c.kept;
    // Another join is not concerned.
    EXPECT_EQ(probe::probe_workers(*node.as<op::HashJoin>()->left, *h.context), c.workers);
  }
  // A fanning-out probe at 8 workers keeping 3 slots still probes on batch
  // workers, with the rows of one worker.
  std::optional<std::vector<Row>> serial;
  for (uint64_t kept : {0u, 3u}) {
    for (uint64_t workers : {1u, 8u}) {
      Harness h;
      h.options.workers = workers;
      h.options.batch_rows = 100;
      h.reset();
      Node node = inner_join();
      if (kept > 0) h.context->consumer_workers.emplace(&node, kept);
      std::vector<arrow::BatchRef> out;
      Status s = h.run(node, out);
      ASSERT_TRUE(s) << s.error();
      std::vector<Row> rows = ordered_rows(out);
      if (!serial) serial = rows;
      EXPECT_EQ(rows, *serial) << kept << " " << workers;
      if (workers == 8) {
        EXPECT_EQ(h.context->metrics.batch_pipeline_runs, 1u) << kept;
      }
      out.clear();
      EXPECT_EQ(h.budget.used(), 0u);
      EXPECT_EQ(h.budget.active_workers(), 0u);
    }
  }
}

// A build side large enough (over 2^20 rows) to be concatenated and widened
// on helper threads: every kind, with and without a residual, gives the rows
// of one worker in the same order, and the budget and workers come back.
TEST_F(JoinFiles, SplitBuildGivesTheSerialRowsInOrder) {
  // Two build sides: keys spread over the range (the index linked serially)
  // and keys ascending in runs of three with NULLs among them, as a file
  // sorted by its key gives them (the dense index linked in parts on the
  // helpers, cut where the key changes).
  constexpr int64_t kBig = 1100000;
  const std::string spread = write("big.parquet", {"rk", "rid"}, kBig, 400000, 101);
  const std::string ascending = write("ascending.parquet", {"rk", "rid"}, kBig, 0, 101, 3);
  struct Case {
    uint8_t kind;
    bool residual;
  };
  const std::vector<Case> every{Case{kInnerJoin, false}, Case{kLeftJoin, true}, Case{kSemiJoin, true},
                                Case{kAntiJoin, false}};
  const std::vector<Case> inner_and_left{Case{kInnerJoin, false}, Case{kLeftJoin, true}};
  for (const std::string& big : {spread, ascending}) {
    for (const Case c : big == spread ? every : inner_and_left) {
      std::vector<Row> serial;
      for (uint64_t workers : {1, 8}) {
        Harness h;
        h.options.workers = workers;
        h.options.batch_rows = 1000;
        // The big file on the right is the build side; the left estimate
        // above the right one keeps every kind on the in-memory road with no
        // probe pre-run.
        Node l = scan(left_, {"lk", "lid"}, uint64_t(2 * kBig));
        Node r = scan(big, {"rk", "rid"}, uint64_t(kBig));
        op::HashJoin j{l, r, {}, std::nullopt, c.kind};
        j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
        if (c.residual) {
          j.residual = bound::bin(expr::Op::Lt, col(1, Type::integer()),
                                  bound::bin(expr::Op::Mul, col(3, Type::integer()), bound::lit(2),
                                             Type::integer()),
                                  Type::boolean());
        }
        Node node(join_schema(l.schema, r.schema, c.kind), std::move(j), 0);
        std::vector<arrow::BatchRef> out;
        Status s = h.run(node, out);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(h.context->metrics.join_build_rows, uint64_t(kBig));
        std::vector<Row> rows = lid_rid(out);
        if (workers == 1) {
          serial = std::move(rows);
          EXPECT_FALSE(serial.empty());
        } else {
          EXPECT_EQ(rows, serial) << big << " " << int(c.kind) << " " << c.residual << " workers " << workers;
        }
        out.clear();
        EXPECT_EQ(h.budget.used(), 0u);
        EXPECT_EQ(h.budget.active_workers(), 0u);
      }
    }
  }
}

// The reverse existence join (a small left side with NULL keys built, the
// large right side streamed past it) probes on the batch workers from 5
// workers up: semi and anti, with and without a residual, mark the same
// left rows as one worker, which match a nested loop; a budget too small
// for the build is refused on every road before anything is output (the
// figures in the message differ with the scan's lanes), and the budget and
// the workers come back.
TEST_F(JoinFiles, ReverseExistenceProbeOnWorkersMarksTheSerialRows) {
  const std::string small = write("s.parquet", {"sk", "sid"}, 1200, 900, 13);
  struct Case {
    uint8_t kind;
    bool residual;
  };
  const auto make_join = [&](const Case& c) {
    Node l = scan(small, {"sk", "sid"}, 1200);
    Node r = scan(left_, {"lk", "lid"}, 6000);
    op::HashJoin j{l, r, {}, std::nullopt, c.kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    if (c.residual) {
      // sid < lid: pairs of one key disagree, so only some of them pass.
      j.residual = bound::bin(expr::Op::Lt, col(1, Type::integer()), col(3, Type::integer()), Type::boolean());
    }
    return Node(join_schema(l.schema, r.schema, c.kind), std::move(j), 0);
  };
  const auto key = [](int64_t i, int64_t null_every, int64_t modulus) -> Cell {
    if (i % null_every == 0) return std::nullopt;
    return (i * 7919) % modulus;
  };
  for (const Case c : {Case{kSemiJoin, false}, Case{kAntiJoin, false}, Case{kSemiJoin, true},
                       Case{kAntiJoin, true}}) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.residual ? " with residual" : ""));
    // The nested loop: left rows in order, kept when some right row matches
    // (semi) or none does (anti).
    std::vector<int64_t> expected;
    for (int64_t i = 0; i < 1200; ++i) {
      bool any = false;
      const Cell k = key(i, 13, 900);
      for (int64_t j = 0; k && !any && j < 6000; ++j) {
        any = key(j, 37, 500) == k && (!c.residual || i < j);
      }
      if (any == (c.kind == kSemiJoin)) expected.push_back(i);
    }
    // The right scan tests a bitmap of the build keys at every worker count.
    for (uint64_t workers : {1, 2, 5, 8, 64}) {
      Harness h;
      h.options.workers = workers;
      h.options.batch_rows = 100;
      std::vector<arrow::BatchRef> out;
      Node node = make_join(c);
      Status s = h.run(node, out);
      ASSERT_TRUE(s) << s.error();
      const auto& m = h.context->metrics;
      EXPECT_EQ(m.reverse_existence_joins, 1u);
      EXPECT_EQ(m.key_filter_scans, 1u) << workers;
      EXPECT_EQ(m.batch_pipeline_runs, workers >= 5 ? 1u : 0u) << workers;
      if (workers >= 5) {
        EXPECT_GT(m.batch_pipeline_tasks, 10u);
      }
      std::vector<int64_t> rows;
      for (const auto& b : out) {
        for (int64_t i = 0; i < b->num_rows; ++i) rows.push_back(b->column(1)->values<int64_t>()[i]);
      }
      EXPECT_EQ(rows, expected) << "workers " << workers;
      EXPECT_EQ(m.join_output_rows, expected.size());
      out.clear();
      EXPECT_EQ(h.budget.used(), 0u);
      EXPECT_EQ(h.budget.active_workers(), 0u);
    }
    // A budget of a tenth of the plain road's peak (1 worker, no bitmap:
    // the scan holds no more than it needs) cannot hold the build.
    uint64_t serial_peak = 0;
    {
      Harness h;
      h.options.optimise = false;
      h.options.batch_rows = 100;
      std::vector<arrow::BatchRef> out;
      Node node = make_join(c);
      ASSERT_TRUE(h.run(node, out));
      serial_peak = h.budget.peak();
    }
    for (uint64_t workers : {1, 8}) expect_budget_refusal(make_join(c), serial_peak / 10, workers, true, 100);
  }
}

// A build side of 100,000 rows whose keys arrive scattered (a dense range
// of 30,000 keys, about three rows each, every 101st key NULL) is laid out
// key by key before it is indexed; one whose keys arrive sorted is not.
// Either way every kind gives the pairs a nested loop gives, in the order
// of the probe rows and, for each, the build rows newest first; at 1 and
// at 8 workers.
TEST_F(JoinFiles, ClusteredBuildGivesThePairsInTheirOrder) {
  constexpr int64_t kRows = 100000;
  const auto scattered_key = [](int64_t i) -> Cell {
    if (i % 101 == 0) return std::nullopt;
    return (i * 7919) % 30000;
  };
  const auto sorted_key = [](int64_t i) -> Cell {
    if (i % 101 == 0) return std::nullopt;
    return i / 4;
  };
  const std::string scattered = write("scattered.parquet", {"rk", "rid"}, kRows, 30000, 101);
  // write() keys row i as (i * 7919) % modulus; the sorted file is written here.
  const std::string sorted = (dir_ / "sorted.parquet").string();
  {
    auto schema = testing::int64_schema({"rk", "rid"});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), id(arrow::int64());
    for (int64_t i = 0; i < kRows; ++i) {
      const Cell key = sorted_key(i);
      key ? k.append(*key) : k.append_null();
      id.append(i);
    }
    auto batch = *arrow::RecordBatch::make(schema, {k.finish(), id.finish()});
    ASSERT_TRUE(test_support::write_parquet(sorted, *batch, 4096));
  }
  const auto left_key = [](int64_t i) -> Cell {
    if (i % 37 == 0) return std::nullopt;
    return (i * 7919) % 500;
  };
  struct Case {
    uint8_t kind;
    bool residual;
  };
  for (const bool scattered_build : {true, false}) {
    const auto build_key = scattered_build ? std::function<Cell(int64_t)>(scattered_key)
                                           : std::function<Cell(int64_t)>(sorted_key);
    std::map<int64_t, std::vector<int64_t>> build_rows;  // key -> build ids, ascending
    for (int64_t i = 0; i < kRows; ++i) {
      if (const Cell k = build_key(i)) build_rows[*k].push_back(i);
    }
    for (const Case c : {Case{kInnerJoin, false}, Case{kInnerJoin, true}, Case{kLeftJoin, false},
                         Case{kSemiJoin, false}, Case{kAntiJoin, true}}) {
      SCOPED_TRACE(std::string(scattered_build ? "scattered " : "sorted ") + std::to_string(c.kind) +
                   (c.residual ? " with residual" : ""));
      // lid < 3 x rid keeps some pairs of a key and drops others.
      const auto passes = [&](int64_t lid, int64_t rid) { return !c.residual || lid < 3 * rid; };
      std::vector<Row> expected;
      for (int64_t i = 0; i < 6000; ++i) {
        std::vector<Row> pairs;
        if (const Cell k = left_key(i)) {
          auto at = build_rows.find(*k);
          if (at != build_rows.end()) {
            for (auto b = at->second.rbegin(); b != at->second.rend(); ++b) {
              if (passes(i, *b)) pairs.emplace_back(i, *b);
            }
          }
        }
        if (c.kind == kInnerJoin || c.kind == kLeftJoin) {
          expected.insert(expected.end(), pairs.begin(), pairs.end());
          if (pairs.empty() && c.kind == kLeftJoin) expected.emplace_back(i, std::nullopt);
        } else if (pairs.empty() == (c.kind == kAntiJoin)) {
          expected.emplace_back(i, std::nullopt);
        }
      }
      for (uint64_t workers : {1, 8}) {
        Harness h;
        h.options.workers = workers;
        h.options.batch_rows = 1000;
        // A left estimate above the build's keeps the in-memory road without
        // a probe pre-run, and says the probe reaches most keys.
        Node l = scan(left_, {"lk", "lid"}, uint64_t(4 * kRows));
        Node r = scan(scattered_build ? scattered : sorted, {"rk", "rid"}, uint64_t(kRows));
        op::HashJoin j{l, r, {}, std::nullopt, c.kind};
        j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
        if (c.residual) {
          j.residual = bound::bin(expr::Op::Lt, col(1, Type::integer()),
                                  bound::bin(expr::Op::Mul, bound::lit(3), col(3, Type::integer()),
                                             Type::integer()),
                                  Type::boolean());
        }
        Node node(join_schema(l.schema, r.schema, c.kind), std::move(j), 0);
        std::vector<arrow::BatchRef> out;
        Status s = h.run(node, out);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(h.context->metrics.join_clustered_builds, scattered_build ? 1u : 0u) << workers;
        std::vector<Row> rows = lid_rid(out);
        if (c.kind == kLeftJoin) {
          // Unmatched rows close each probe batch: the joined pairs keep
          // their order, the whole is the nested loop's bag.
          std::vector<Row> joined, want_joined;
          for (const Row& row : rows) if (row.second) joined.push_back(row);
          for (const Row& row : expected) if (row.second) want_joined.push_back(row);
          EXPECT_EQ(joined, want_joined) << workers;
          std::sort(rows.begin(), rows.end());
          std::vector<Row> bag = expected;
          std::sort(bag.begin(), bag.end());
          EXPECT_EQ(rows, bag) << workers;
        } else {
          EXPECT_EQ(rows, expected) << workers;
        }
        out.clear();
        EXPECT_EQ(h.budget.used(), 0u);
        EXPECT_EQ(h.budget.active_workers(), 0u);
      }
    }
  }
}

// A build side of 300,000 rows (enough for the build's helper threads)
// whose keys arrive scattered over a dense range of 100,000 keys, every
// 101st NULL, with an INTEGER payload holding NULLs and a TEXT payload (the
// two columns the layout takes at the inverse permutation, the id column it
// writes row by row); the probe side's keys reach past both ends of the
// range. Every kind, with and without a residual, gives at 2 and 8 workers
// (the layout counted, placed and permuted on helpers) and with the
// optimisation flag off (no layout, a hashed index probed through key
// bytes) the one-worker rows in the same order, whose bag is a nested
// loop's; the layout happens exactly where the flag is on. A budget of a
// tenth of the one-worker peak fails with the budget's message on every
// road, and the budget and workers come back.
TEST_F(JoinFiles, LaidOutBuildOnHelpersGivesTheRowsOfEveryRoad) {
  constexpr int64_t kRows = 300000, kProbe = 20000;
  const auto build_key = [](int64_t i) -> Cell {
    if (i % 101 == 0) return std::nullopt;
    return (i * 7919) % 100000 + 50;
  };
  const auto probe_key = [](int64_t i) -> Cell {
    if (i % 37 == 0) return std::nullopt;
    return (i * 31) % 100200;
  };
  const auto payload = [](int64_t i) -> Cell {
    if (i % 13 == 0) return std::nullopt;
    return i % 1000;
  };
  const std::string build = (dir_ / "laid_out.parquet").string();
  const std::string probe = (dir_ / "probe.parquet").string();
  const auto write_file = [](const std::string& path, arrow::SchemaRef schema, std::vector<arrow::ArrayRef> columns) {
    auto batch = *arrow::RecordBatch::make(schema, std::move(columns));
    ASSERT_TRUE(test_support::write_parquet(path, *batch, 8192));
  };
  auto build_schema = arrow::schema({arrow::field("rk", arrow::int64(), true), arrow::field("rid", arrow::int64(), true),
                                     arrow::field("rv", arrow::int64(), true), arrow::field("rt", arrow::utf8(), true)});
  {
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), id(arrow::int64()), v(arrow::int64());
    arrow::BinaryBuilder t(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      k.append_option(build_key(i));
      id.append(i);
      v.append_option(payload(i));
      t.append("t" + std::to_string(i % 977));
    }
    write_file(build, build_schema, {k.finish(), id.finish(), v.finish(), *t.finish()});
  }
  {
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), id(arrow::int64());
    for (int64_t i = 0; i < kProbe; ++i) {
      k.append_option(probe_key(i));
      id.append(i);
    }
    write_file(probe, testing::int64_schema({"lk", "lid"}), {k.finish(), id.finish()});
  }
  std::map<int64_t, std::vector<int64_t>> build_rows;  // key -> build ids, ascending
  for (int64_t i = 0; i < kRows; ++i) {
    if (const Cell k = build_key(i)) build_rows[*k].push_back(i);
  }
  struct Case {
    uint8_t kind;
    bool residual;
  };
  struct Road {
    uint64_t workers;
    bool optimise;
  };
  const auto make_join = [&](const Case& c) {
    // A left estimate above the build's keeps the in-memory road without a
    // probe pre-run and says the probe reaches most keys.
    Node l(testing::int64_schema({"lk", "lid"}),
           op::Scan{probe, {0, 1}, {uint64_t(kProbe), uint64_t(kProbe)}, std::vector<ColumnStatistics>(2)},
           uint64_t(4 * kRows));
    Node r(build_schema, op::Scan{build, {0, 1, 2, 3}, {uint64_t(kRows), uint64_t(kRows)},
                                  std::vector<ColumnStatistics>(4)},
           uint64_t(kRows));
    op::HashJoin j{l, r, {}, std::nullopt, c.kind};
    j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
    if (c.residual) {
      // lid < 20 x rid keeps some pairs of a key and drops others.
      j.residual = bound::bin(expr::Op::Lt, col(1, Type::integer()),
                              bound::bin(expr::Op::Mul, bound::lit(20), col(3, Type::integer()), Type::integer()),
                              Type::boolean());
    }
    return Node(join_schema(l.schema, r.schema, c.kind), std::move(j), 0);
  };
  for (const Case c : {Case{kInnerJoin, false}, Case{kLeftJoin, true}, Case{kSemiJoin, false},
                       Case{kAntiJoin, true}}) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.residual ? " with residual" : ""));
    std::vector<Row> expected;
    for (int64_t i = 0; i < kProbe; ++i) {
      std::vector<Row> pairs;
      if (const Cell k = probe_key(i)) {
        auto at = build_rows.find(*k);
        if (at != build_rows.end()) {
          for (int64_t b : at->second) {
            if (!c.residual || i < 20 * b) pairs.emplace_back(i, b);
          }
        }
      }
      if (c.kind == kInnerJoin || c.kind == kLeftJoin) {
        expected.insert(expected.end(), pairs.begin(), pairs.end());
        if (pairs.empty() && c.kind == kLeftJoin) expected.emplace_back(i, std::nullopt);
      } else if (pairs.empty() == (c.kind == kAntiJoin)) {
        expected.emplace_back(i, std::nullopt);
      }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<Row> first;
    std::vector<std::pair<std::optional<int64_t>, std::string>> first_payload;
    uint64_t serial_peak = 0;
    for (const Road road : {Road{1, true}, Road{2, true}, Road{8, true}, Road{8, false}}) {
      SCOPED_TRACE("workers " + std::to_string(road.workers) + (road.optimise ? "" : " flag off"));
      Harness h;
      h.options.workers = road.workers;
      h.options.optimise = road.optimise;
      h.options.batch_rows = 1000;
      std::vector<arrow::BatchRef> out;
      Status s = h.run(make_join(c), out);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(h.context->metrics.join_clustered_builds, road.optimise ? 1u : 0u);
      std::vector<Row> rows;
      std::vector<std::pair<std::optional<int64_t>, std::string>> payloads;
      for (const auto& b : out) {
        for (int64_t i = 0; i < b->num_rows; ++i) {
          Cell rid;
          if (b->num_columns() > 2 && b->column(3)->is_valid(i)) {
            rid = b->column(3)->values<int64_t>()[i];
            const arrow::ArrayData& v = *b->column(4);
            payloads.emplace_back(v.is_valid(i) ? std::optional<int64_t>(v.values<int64_t>()[i]) : std::nullopt,
                                  std::string(b->column(5)->binary_value(i)));
            ASSERT_EQ(payloads.back().first, payload(*rid));
            ASSERT_EQ(payloads.back().second, "t" + std::to_string(*rid % 977));
          }
          rows.emplace_back(b->column(1)->values<int64_t>()[i], rid);
        }
      }
      if (first.empty()) {
        first = rows;
        first_payload = payloads;
        std::vector<Row> bag = rows;
        std::sort(bag.begin(), bag.end());
        EXPECT_EQ(bag, expected);
        serial_peak = h.budget.peak();
      } else {
        EXPECT_EQ(rows, first);
        EXPECT_EQ(payloads, first_payload);
      }
      out.clear();
      EXPECT_EQ(h.budget.used(), 0u);
      EXPECT_EQ(h.budget.active_workers(), 0u);
    }
    for (const Road road : {Road{1, true}, Road{8, true}, Road{8, false}}) {
      expect_budget_refusal(make_join(c), serial_peak / 10, road.workers, road.optimise, 1000);
    }
  }
}

// A build side without NULL keys (300,000 rows over a dense range of 50,000
// keys, negative ones among them, arriving scattered) is laid out key by
// key, and its keys are then written run after run rather than moved: when
// the key is a bare INTEGER column (64 or 32 bits), that column too. Each
// road (1, 2 and 8 workers, and 8 with the flag off) gives the rows of the
// road with the flag off in the same order, their bag is the nested loop's,
// and every joined row carries its build row's own key and payload.
TEST_F(JoinFiles, LaidOutKeysWrittenByRunsGiveTheRowsOfEveryRoad) {
  constexpr int64_t kRows = 300000, kProbe = 20000;
  const auto build_key = [](int64_t i) { return (i * 7919) % 50000 - 20000; };
  const auto probe_key = [](int64_t i) -> Cell {
    if (i % 41 == 0) return std::nullopt;
    if (i < 3) return i == 1 ? -20000 : 29999;  // the lowest and the highest key
    return (i * 31) % 50200 - 20000;
  };
  const auto payload = [](int64_t i) { return i % 1000 - 500; };
  const std::string probe = (dir_ / "runs_probe.parquet").string();
  {
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), id(arrow::int64());
    for (int64_t i = 0; i < kProbe; ++i) {
      k.append_option(probe_key(i));
      id.append(i);
    }
    auto batch = *arrow::RecordBatch::make(testing::int64_schema({"lk", "lid"}), {k.finish(), id.finish()});
    ASSERT_TRUE(test_support::write_parquet(probe, *batch, 8192));
  }
  std::map<int64_t, std::vector<int64_t>> build_rows;  // key -> build ids, ascending
  for (int64_t i = 0; i < kRows; ++i) build_rows[build_key(i)].push_back(i);
  struct Case {
    bool narrow;     // the build key stored in 32 bits
    bool bare;       // joined on the column as it is, else on key + 1
    uint8_t kind;
  };
  const Case cases[] = {{false, true, kInnerJoin}, {false, true, kLeftJoin},  {true, true, kInnerJoin},
                        {true, true, kLeftJoin},   {false, false, kInnerJoin}, {true, false, kLeftJoin}};
  for (const Case c : cases) {
    SCOPED_TRACE(std::string(c.narrow ? "32-bit" : "64-bit") + (c.bare ? " bare key " : " key + 1 ") +
                 std::to_string(c.kind));
    const std::string build = (dir_ / (c.narrow ? "runs32.parquet" : "runs64.parquet")).string();
    auto build_schema = arrow::schema({arrow::field("rk", c.narrow ? arrow::int32() : arrow::int64(), false),
                                       arrow::field("rid", arrow::int64(), false),
                                       arrow::field("rv", arrow::int64(), false)});
    {
      arrow::PrimitiveBuilder<int64_t> id(arrow::int64()), v(arrow::int64());
      arrow::PrimitiveBuilder<int64_t> k64(arrow::int64());
      arrow::PrimitiveBuilder<int32_t> k32(arrow::int32());
      for (int64_t i = 0; i < kRows; ++i) {
        c.narrow ? k32.append(int32_t(build_key(i))) : k64.append(build_key(i));
        id.append(i);
        v.append(payload(i));
      }
      auto batch = *arrow::RecordBatch::make(build_schema, {c.narrow ? k32.finish() : k64.finish(), id.finish(),
                                                            v.finish()});
      ASSERT_TRUE(test_support::write_parquet(build, *batch, 8192));
    }
    const auto make_join = [&] {
      // A left estimate above the build's keeps the in-memory road without a
      // probe pre-run and says the probe reaches most keys.
      Node l(testing::int64_schema({"lk", "lid"}),
             op::Scan{probe, {0, 1}, {uint64_t(kProbe), uint64_t(kProbe)}, std::vector<ColumnStatistics>(2)},
             uint64_t(4 * kRows));
      Node r(build_schema, op::Scan{build, {0, 1, 2}, {uint64_t(kRows), uint64_t(kRows)},
                                    std::vector<ColumnStatistics>(3)},
             uint64_t(kRows));
      op::HashJoin j{l, r, {}, std::nullopt, c.kind};
      if (c.bare) {
        j.keys.emplace_back(col(0, Type::integer()), col(0, Type::integer()));
      } else {
        j.keys.emplace_back(bin(Op::Add, col(0, Type::integer()), bound::lit(1), Type::integer()),
                            bin(Op::Add, col(0, Type::integer()), bound::lit(1), Type::integer()));
      }
      return Node(join_schema(l.schema, r.schema, c.kind), std::move(j), 0);
    };
    std::vector<Row> expected;
    for (int64_t i = 0; i < kProbe; ++i) {
      const Cell k = probe_key(i);
      auto at = k ? build_rows.find(*k) : build_rows.end();
      if (at != build_rows.end()) {
        for (int64_t b : at->second) expected.emplace_back(i, b);
      } else if (c.kind == kLeftJoin) {
        expected.emplace_back(i, std::nullopt);
      }
    }
    std::sort(expected.begin(), expected.end());
    struct Road {
      uint64_t workers;
      bool optimise;
    };
    std::vector<Row> reference;
    uint64_t serial_peak = 0;
    for (const Road road : {Road{8, false}, Road{1, true}, Road{2, true}, Road{8, true}}) {
      SCOPED_TRACE("workers " + std::to_string(road.workers) + (road.optimise ? "" : " flag off"));
      Harness h;
      h.options.workers = road.workers;
      h.options.optimise = road.optimise;
      h.options.batch_rows = 1000;
      std::vector<arrow::BatchRef> out;
      Status s = h.run(make_join(), out);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(h.context->metrics.join_clustered_builds, road.optimise ? 1u : 0u);
      std::vector<Row> rows;
      for (const auto& b : out) {
        const arrow::ArrayData& rk = *b->column(2);
        ASSERT_EQ(rk.id(), c.narrow ? arrow::TypeId::Int32 : arrow::TypeId::Int64);
        for (int64_t i = 0; i < b->num_rows; ++i) {
          const int64_t lid = b->column(1)->values<int64_t>()[i];
          if (!b->column(3)->is_valid(i)) {
            ASSERT_FALSE(rk.is_valid(i));
            rows.emplace_back(lid, std::nullopt);
            continue;
          }
          const int64_t rid = b->column(3)->values<int64_t>()[i];
          const int64_t key = c.narrow ? int64_t(rk.values<int32_t>()[i]) : rk.values<int64_t>()[i];
          ASSERT_EQ(key, build_key(rid));
          ASSERT_EQ(b->column(0)->values<int64_t>()[i], key);
          ASSERT_EQ(b->column(4)->values<int64_t>()[i], payload(rid));
          rows.emplace_back(lid, rid);
        }
      }
      if (reference.empty()) {
        reference = rows;
        std::vector<Row> bag = rows;
        std::sort(bag.begin(), bag.end());
        EXPECT_EQ(bag, expected);
      } else {
        EXPECT_EQ(rows, reference);
      }
      if (road.workers == 1) serial_peak = h.budget.peak();
      out.clear();
      EXPECT_EQ(h.budget.used(), 0u);
      EXPECT_EQ(h.budget.active_workers(), 0u);
    }
    for (uint64_t workers : {1, 8}) expect_budget_refusal(make_join(), serial_peak / 10, workers, true, 1000);
  }
}

TEST_F(JoinFiles, ParallelProbeStopsCleanlyOnSinkErrorAndCancellation) {
  for (bool cancel : {false, true}) {
    Harness h;
    h.options.workers = 8;
    h.options.batch_rows = 100;
    Node node = join(kInnerJoin);
    int delivered = 0;
    Status s = node.run(*h.context, [&](arrow::BatchRef) -> Status {
      if (++delivered < 3) return Ok();
      if (cancel) {
        h.options.cancel->store(true);
        return Ok();
      }
      return Err("sink full");
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), cancel ? "cancelled: query execution" : "sink full");
    EXPECT_EQ(h.budget.used(), 0u);
    EXPECT_EQ(h.budget.active_workers(), 0u);
  }
}

// Workers whose tasks are not the oldest keep working while the caller
// drains the oldest one: each of three tasks emits twelve batches, and the
// consumer holds the first output until the two later tasks have emitted
// all of theirs (with outputs queued one per worker, they could not, and
// the run would stall). Outputs still arrive in submission order. Under a
// budget whose permit is one byte, workers wait for credit instead, and
// the run gives the same outputs; the budget and workers come back.
TEST(OrderedBatches, LaterTasksWorkWhileTheOldestDrains) {
  auto schema = testing::int64_schema({"a"});
  struct Count {
    uint64_t rows = 0;
    void add(const Count& o) { rows += o.rows; }
  };
  constexpr int64_t kTasks = 6, kPerTask = 12;
  for (bool tight : {false, true}) {
    SCOPED_TRACE(tight ? "permit of one byte" : "roomy budget");
    memory::Budget budget(uint64_t(1) << 30);
    std::optional<memory::Reservation> filler;
    if (tight) filler.emplace(*budget.reserve((uint64_t(1) << 30) - 3 * 4096 - (uint64_t(1) << 16)));
    {
      auto c = ordered_batches::Configuration::with_permits(budget, budget.workers(3, 8));
      ASSERT_TRUE(c);
      ASSERT_EQ(c->workers(), 3u);
      if (tight) { ASSERT_LT(c->permit(), 20000u); }
      std::array<std::atomic<int64_t>, kTasks> emitted{};
      const std::function<Result<Count>(const arrow::RecordBatch&, const ordered_batches::WorkerCalls&)>
          work = [&](const arrow::RecordBatch& b, const ordered_batches::WorkerCalls& calls) -> Result<Count> {
        const int64_t task = b.column(0)->values<int64_t>()[0] / 100;
        for (int64_t k = 0; k < kPerTask; ++k) {
          QX_RETURN_IF_ERROR(calls.credit());
          QX_RETURN_IF_ERROR(calls.emit(testing::sequence(b.schema, task * 100 + k, 64)));
          emitted[size_t(task)]++;
        }
        return Count{uint64_t(b.num_rows)};
      };
      const std::function<Status(const Sink&)> producer = [&](const Sink& submit) -> Status {
        for (int64_t i = 0; i < kTasks; ++i) QX_RETURN_IF_ERROR(submit(testing::sequence(schema, i * 100, 2)));
        return Ok();
      };
      std::vector<int64_t> seen;
      bool waited_for_later_tasks = false;
      auto run = ordered_batches::run<Count>(
          std::move(*c), budget, spill::Cancellation(), work, producer, [&](arrow::BatchRef b) -> Status {
            if (seen.empty() && !tight) {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while ((emitted[1].load() < kPerTask || emitted[2].load() < kPerTask) &&
                     std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              waited_for_later_tasks = emitted[1].load() == kPerTask && emitted[2].load() == kPerTask;
            }
            seen.push_back(b->column(0)->values<int64_t>()[0]);
            return Ok();
          });
      ASSERT_TRUE(run) << run.error();
      if (!tight) { EXPECT_TRUE(waited_for_later_tasks); }
      std::vector<int64_t> expected;
      for (int64_t t = 0; t < kTasks; ++t) {
        for (int64_t k = 0; k < kPerTask; ++k) expected.push_back(t * 100 + k);
      }
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(run->tasks, uint64_t(kTasks));
      EXPECT_EQ(run->output_batches, uint64_t(kTasks * kPerTask));
    }
    filler.reset();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.active_workers(), 0u);
  }
}

TEST(OrderedBatches, PermitsAndRoundRobinOrder) {
  memory::Budget budget(1 << 20);
  // 2^52 workers or a refused reservation: no configuration, grant returned.
  EXPECT_FALSE(ordered_batches::Configuration::with_permits(memory::Budget(100), budget.workers(2, 8)));
  EXPECT_EQ(budget.active_workers(), 0u);
  {
    auto c = ordered_batches::Configuration::with_permits(budget, budget.workers(2, 8));
    ASSERT_TRUE(c);
    EXPECT_EQ(budget.used(), 2 * 4096u);
    EXPECT_EQ(c->permit(), (uint64_t(1 << 20) - 2 * 4096) / 4);
    // Five batches over two workers come back in submission order; each
    // task emits its batch twice, the second time after a credit check.
    auto schema = testing::int64_schema({"a"});
    std::vector<int64_t> seen;
    struct Count {
      uint64_t rows = 0;
      void add(const Count& o) { rows += o.rows; }
    };
    const std::function<Result<Count>(const arrow::RecordBatch&, const ordered_batches::WorkerCalls&)>
        work = [&](const arrow::RecordBatch& b, const ordered_batches::WorkerCalls& calls) -> Result<Count> {
      auto batch = arrow::RecordBatch::make_unchecked(b.schema, b.columns, b.num_rows);
      QX_RETURN_IF_ERROR(calls.emit(batch));
      QX_RETURN_IF_ERROR(calls.credit());
      QX_RETURN_IF_ERROR(calls.emit(batch));
      return Count{uint64_t(b.num_rows)};
    };
    const std::function<Status(const Sink&)> producer = [&](const Sink& submit) -> Status {
      for (int64_t i = 0; i < 5; ++i) QX_RETURN_IF_ERROR(submit(testing::sequence(schema, i * 10, 2)));
      return Ok();
    };
    auto run = ordered_batches::run<Count>(std::move(*c), budget, spill::Cancellation(), work, producer,
                                           [&](arrow::BatchRef b) -> Status {
                                             seen.push_back(b->column(0)->values<int64_t>()[0]);
                                             return Ok();
                                           });
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 0, 10, 10, 20, 20, 30, 30, 40, 40}));
    EXPECT_EQ(run->tasks, 5u);
    EXPECT_EQ(run->output_batches, 10u);
    EXPECT_EQ(run->totals.rows, 10u);
    EXPECT_GE(run->peak_queued_batches, 1u);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.active_workers(), 0u);
}

}  // namespace
}  // namespace quorlix::rel
