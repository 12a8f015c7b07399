// Source-owned aggregation: the owners' merge and output, the pipeline with
// its key proofs, and the shared candidate road of relational queries that
// read one file twice. Answers are checked against references computed
// here (per key, in first-encounter order).
#include "execute/pipeline/source_owned.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>

#include "execute/aggregation/source_owned.h"
#include "parquet/writer.h"
#include "thread_count.h"
#include "rel/context.h"
#include "rel/shared_retry.h"
#include "support/relational.h"

namespace quorlix::execute {
namespace {

namespace fs = std::filesystem;
using aggregation::Aggregation;
using aggregation::source_owned::Domain;
using aggregation::source_owned::SourceOwned;
using aggregation::source_owned::Window;
using types::int128;

// One input row: key and an optional value.
struct Row {
  int64_t k;
  std::optional<int64_t> v;
};

arrow::SchemaRef input_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::int64())});
}

// Builds one batch from the rows, with an absent v appended as NULL. It throws instead of using an
// ASSERT macro, because those can only stand in functions that return void.
arrow::BatchRef batch_of(const std::vector<Row>& rows, arrow::SchemaRef schema = input_schema()) {
  arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), v(arrow::int64());
  for (const auto& r : rows) {
    k.append(r.k);
    v.append_option(r.v);
  }
  auto batch = arrow::RecordBatch::make(std::move(schema), {k.finish(), v.finish()});
  if (!batch) throw std::runtime_error(batch.error());
  return *batch;
}

// Both ends are included, and a negative step counts down: keys(12, 9, -1) gives 12, 11, 10, 9.
// The step must not be zero. Each v is k % 7 and so never NULL, but keys such as 7 and 14 carry
// the value 0.
std::vector<Row> keys(int64_t first, int64_t last, int64_t step = 1) {
  std::vector<Row> rows;
  for (int64_t k = first; step > 0 ? k <= last : k >= last; k += step) rows.push_back({k, k % 7});
  return rows;
}

// Per key in first-encounter order: COUNT(*), COUNT(v), SUM(v).
struct Reference {
  // Kept beside the map because the map iterates by key value, while the output is checked in the
  // order in which keys first appeared.
  std::vector<int64_t> order;
  std::map<int64_t, std::array<int64_t, 3>> totals;
  // May be called batch after batch; totals go on adding up. A row with a NULL v raises only the
  // first count, so a key whose second count is 0 has a NULL sum and not a sum of zero.
  void add(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      auto [it, fresh] = totals.emplace(r.k, std::array<int64_t, 3>{0, 0, 0});
      if (fresh) order.push_back(r.k);
      ++it->second[0];
      if (r.v) {
        ++it->second[1];
        it->second[2] += *r.v;
      }
    }
  }
};

// Checks (k, COUNT(*), SUM(v)) batches, concatenated, against `ref`.
void expect_rows(const std::vector<arrow::BatchRef>& batches, const Reference& ref) {
  // Not reset between batches: the output may be cut anywhere, but its rows must follow the
  // reference order from the first batch to the last.
  size_t r = 0;
  for (const auto& b : batches) {
    for (int64_t i = 0; i < b->num_rows; ++i, ++r) {
      ASSERT_LT(r, ref.order.size());
      const int64_t key = ref.order[r];
      const auto& t = ref.totals.at(key);
      const auto& kc = *b->column(0);
      // Integer results may arrive as Int64 or in a decimal column. Both are brought to int64_t,
      // here and for the count and the sum below, so one check serves either form.
      const int64_t got_key = kc.type->id == arrow::TypeId::Int64 ? kc.values<int64_t>()[i]
                                                                   : int64_t(kc.decimal_value(i));
      ASSERT_EQ(got_key, key) << "row " << r;
      const auto& cc = *b->column(1);
      const int64_t got_count = cc.type->id == arrow::TypeId::Int64 ? cc.values<int64_t>()[i]
                                                                     : int64_t(cc.decimal_value(i));
      ASSERT_EQ(got_count, t[0]) << "row " << r;
      const auto& sc = *b->column(2);
      // SQL gives NULL for the sum of a group without any non-NULL value, so a 0 here would be
      // wrong.
      if (t[1] == 0) {
        ASSERT_TRUE(sc.is_null(i)) << "row " << r;
      } else {
        const int64_t got_sum = sc.type->id == arrow::TypeId::Int64 ? sc.values<int64_t>()[i]
                                                                     : int64_t(sc.decimal_value(i));
        ASSERT_EQ(got_sum, t[2]) << "row " << r;
      }
    }
  }
  // The loop checks only rows that are present; this catches output that ends too early.
  EXPECT_EQ(r, ref.order.size());
}

using testing_threads::settled_thread_count;
using testing_threads::thread_count;

// Writes the batch into memory first and then to disk. The writer must be closed before the bytes
// are copied out, since a Parquet file ends with its footer. A small group_rows splits the rows
// over several row groups.
void write_parquet(const std::string& path, const arrow::BatchRef& batch, int64_t group_rows) {
  parquet::StringSink sink;
  parquet::WriterOptions wo;
  wo.max_row_group_rows = group_rows;
  auto writer = parquet::FileWriter::open(sink, batch->schema, wo);
  if (!writer) throw std::runtime_error(writer.error());
  if (!(*writer)->write(*batch)) throw std::runtime_error("parquet write");
  if (!(*writer)->close()) throw std::runtime_error("parquet close");
  std::ofstream(path, std::ios::binary) << sink.bytes();
}

// Builds owners by hand, without the pipeline: bind compiles a query, owner aggregates batches for
// it, merge passes the owners to finish, and all_rows turns the result into one batch. The Parquet
// file serves only to prepare queries; the rows that are aggregated come from memory.
class SourceOwnedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The derived fixtures inherit this setup and share the static pointers. GoogleTest runs the
    // suites of a process one after another, so each makes the directory again after the previous
    // teardown removed it. The process id keeps concurrent test processes apart.
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("qx-source-owned-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    path_ = new std::string((*dir_ / "plan.parquet").string());
    // One row is enough, because bind needs the file for its columns and not for its contents.
    write_parquet(*path_, batch_of({{1, 1}}), 1024);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete path_;
  }

  // A bound plan over (k, v) with the program an executor compiles for it.
  struct Bound {
    Prepared prepared;
    std::shared_ptr<const expr_program::ExpressionProgram> program;
  };
  static Bound bind(const std::string& sql) {
    auto prepared = prepare_simple(sql, {{"t", *path_}}, true);
    if (!prepared) throw std::runtime_error(prepared.error());
    // From here on the rows are handed over as batches, so the plan no longer carries the file's
    // path.
    prepared->plan.path.reset();
    memory::Budget scratch(1 << 20);
    // The executor and its small budget live only until bind returns. Shared ownership keeps the
    // compiled program alive in the returned Bound.
    auto ex = Executor::make(*prepared, scratch, true);
    if (!ex) throw std::runtime_error(ex.error());
    return Bound{std::move(*prepared), ex->shared_program()};
  }

  // One owner: its aggregation over `batches`, with the window of its keys.
  static Result<Aggregation> owner(const Bound& b, const memory::Budget& budget,
                                   const std::vector<std::vector<Row>>& batches,
                                   std::optional<Window> window) {
    // The window is fixed before the first row is seen, so the caller must already know the range
    // of all the keys in the batches.
    QX_ASSIGN_OR_RETURN(Aggregation agg, aggregation::source_owned::owner_aggregation(
                                             b.prepared.plan, *b.program, budget, window));
    Metrics metrics;
    for (const auto& rows : batches) {
      auto batch = batch_of(rows);
      expr::Input input;
      // One slot for each column of the schema, since the plan addresses columns by position. Only
      // those the plan reads are filled below; for a query with COUNT(*) alone the slot of v stays
      // empty. The row count is therefore set separately.
      input.columns.resize(2);
      input.rows = rows.size();
      for (uint64_t c : b.prepared.plan.columns) {
        QX_ASSIGN_OR_RETURN(expr::Value v, expr::normalize_input(batch->column(c),
                                                                 types::Type::integer(), budget));
        input.columns[c] = std::move(v);
      }
      QX_ASSIGN_OR_RETURN(auto evaluated, b.program->evaluate(input, budget));
      // The empty third member means that no prepared keys come with the batch.
      QX_RETURN_IF_ERROR(agg.update(b.prepared.plan, metrics,
                                    {std::move(evaluated.keys), std::move(evaluated.inputs),
                                     std::nullopt, rows.size()}));
    }
    return agg;
  }

  // Finds the smallest and largest key over all batches, both included, or nothing if there are no
  // rows. The direction is lost: keys falling from 12 to 9 give {9, 12}, the same as rising ones.
  static Domain domain_of(const std::vector<std::vector<Row>>& batches) {
    Domain d;
    for (const auto& rows : batches) {
      for (const auto& r : rows) {
        if (!d) d.emplace(r.k, r.k);
        d->first = std::min<int128>(d->first, r.k);
        d->second = std::max<int128>(d->second, r.k);
      }
    }
    return d;
  }

  // Owners over the given ranges (each a list of batches), merged.
  static Result<std::shared_ptr<SourceOwned>> merge(const Bound& b, const memory::Budget& budget,
                                                    const std::vector<std::vector<std::vector<Row>>>& ranges,
                                                    std::optional<std::vector<Domain>> domains = {}) {
    // Both lists have one entry per range, in the same order, because finish takes owners and
    // domains by position. A range without rows still adds an aggregation and an empty domain.
    std::vector<Aggregation> aggs;
    std::vector<Domain> ds;
    for (const auto& range : ranges) {
      const Domain d = domain_of(range);
      std::optional<Window> w;
      // The width counts both ends: keys 9 to 12 give a window that starts at 9 with 4 values. The
      // subtraction is done in 128 bits, where the distance between any two int64 keys fits.
      if (d) w = Window{d->first, uint64_t(d->second - d->first + 1)};
      QX_ASSIGN_OR_RETURN(Aggregation agg, owner(b, budget, range, w));
      aggs.push_back(std::move(agg));
      ds.push_back(d);
    }
    // The domains passed in by a test replace the measured ones only here. The windows above still
    // come from the real keys, so a test can present a false claim about owners that were
    // aggregated correctly.
    return SourceOwned::finish(std::move(aggs), domains ? *domains : ds, b.prepared.plan,
                               *b.program, spill::Cancellation(),
                               std::make_shared<memory::Reservation>());
  }

  static Result<arrow::BatchRef> all_rows(const Bound& b, const SourceOwned& out) {
    // Needed only for the output schema, hence the small separate budget.
    auto ex = Executor::make(b.prepared, memory::Budget(1 << 20), true);
    if (!ex) return Err(ex.error());
    return out.output_batch(b.prepared.plan, b.program->sharing(), ex->output_schema(), 0,
                            out.groups());
  }

  static fs::path* dir_;
  static std::string* path_;
};
fs::path* SourceOwnedTest::dir_ = nullptr;
std::string* SourceOwnedTest::path_ = nullptr;

// ---- merge and output of the owners ---------------------------------------------------

TEST_F(SourceOwnedTest, OwnersTouchingAtEndpointsMergeIntoTheEarliest) {
  const auto b = bind("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k");
  struct Case {
    std::string name;
    std::vector<std::vector<std::vector<Row>>> ranges;
    // Counts the foldings and not the distinct shared keys. In [1,5] [5,5] [5,8] key 5 is folded
    // into the first owner twice, which gives 2.
    uint64_t merged;
    std::vector<uint64_t> owner_groups;  // groups each owner outputs
  };
  // The owner_groups of a case add up to its distinct keys, because a shared key is output by its
  // earliest owner alone. For [1,5] [5,5] [5,8] that is 5 + 0 + 3 = 8, the keys 1 to 8. Batches
  // within a single owner may repeat keys and change direction freely; only the ranges of
  // different owners have to keep apart.
  const std::vector<Case> cases = {
      {"ascending [1,5] [5,9]", {{keys(1, 5)}, {keys(5, 9)}}, 1, {5, 4}},
      {"descending [9,12] [3,9]", {{keys(12, 9, -1)}, {keys(9, 3, -1)}}, 1, {4, 6}},
      {"three owners [1,5] [5,5] [5,8]", {{keys(1, 5)}, {keys(5, 5)}, {keys(5, 8)}}, 2, {5, 0, 3}},
      {"an owner without rows", {{keys(1, 3)}, {{}}, {keys(3, 6)}}, 1, {3, 0, 3}},
      {"a single owner", {{keys(4, 2, -1), keys(1, 6)}}, 0, {6}},
      {"disjoint owners", {{keys(1, 3)}, {keys(4, 6)}, {keys(10, 12)}}, 0, {3, 3, 3}},
      {"repeated keys across batches", {{keys(1, 3), keys(3, 1, -1)}, {keys(3, 3), keys(4, 5)}}, 1,
       {3, 2}},
      // The shared key is the later owner's last group: the output skips it
      // after the groups before it.
      {"shared key met last by the later owner", {{keys(1, 5)}, {keys(7, 6, -1), keys(5, 5)}}, 1,
       {5, 2}},
      {"shared key in the middle of the later owner",
       {{keys(1, 5)}, {keys(7, 7), keys(5, 5), keys(6, 6)}}, 1, {5, 2}},
  };
  for (const auto& c : cases) {
    memory::Budget budget(64 << 20);
    Reference ref;
    for (const auto& range : c.ranges) {
      // Feeding the ranges in owner order makes the reference's first-encounter order the order
      // expected of the merged output.
      for (const auto& rows : range) ref.add(rows);
    }
    auto out = merge(b, budget, c.ranges);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ((*out)->merged_boundary_groups(), c.merged) << c.name;
    ASSERT_EQ((*out)->owners().size(), c.owner_groups.size());
    for (size_t i = 0; i < c.owner_groups.size(); ++i) {
      // first and end delimit the owner's rows in the joined output, so a group folded into an
      // earlier owner is not part of the difference.
      const auto& o = (*out)->owners()[i];
      EXPECT_EQ(o.end - o.first, c.owner_groups[i]) << c.name << " owner " << i;
    }
    auto batch = all_rows(b, **out);
    ASSERT_TRUE(batch) << c.name << ": " << batch.error();
    expect_rows({*batch}, ref);
    // Ranges of one row each give the same rows.
    std::vector<arrow::BatchRef> pieces;
    auto ex = Executor::make(b.prepared, budget, true);
    // The last step has p equal to groups() and asks for the empty range at the end, which must
    // give a batch without rows. One-row ranges also start and stop right beside each skipped
    // shared key, where a wrong offset would repeat or lose a row.
    for (uint64_t p = 0; p <= (*out)->groups(); ++p) {
      auto piece = (*out)->output_batch(b.prepared.plan, b.program->sharing(), ex->output_schema(),
                                        p, std::min(p + 1, (*out)->groups()));
      ASSERT_TRUE(piece) << piece.error();
      pieces.push_back(*piece);
    }
    expect_rows(pieces, ref);
  }
}

TEST_F(SourceOwnedTest, FinishRefusesWhatTheProofDidNotPromise) {
  const auto b = bind("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k");
  memory::Budget budget(64 << 20);
  struct Case {
    std::string name;
    std::vector<std::vector<std::vector<Row>>> ranges;
    // When absent, merge measures the domains from the keys.
    std::optional<std::vector<Domain>> domains;
    std::string error;
  };
  // Domains may touch but must keep moving in one direction: after [1,5] and [5,9], the range
  // [2,4] falls back into the first. A domain must also be exact. With keys 1 to 5 the claim [1,6]
  // is refused, because its upper end never occurs as a key.
  const std::vector<Case> cases = {
      {"overlapping domains", {{keys(1, 5)}, {keys(3, 9)}}, {}, "source owned domains overlap"},
      {"rising then falling", {{keys(1, 5)}, {keys(5, 9)}, {keys(4, 2, -1)}}, {},
       "source owned domains overlap"},
      {"fewer domains than owners", {{keys(1, 2)}, {keys(3, 4)}}, std::vector<Domain>{Domain()},
       "source owned finalization shape mismatch"},
      {"rows without a domain", {{keys(1, 2)}}, std::vector<Domain>{Domain()},
       "empty source domain produced groups"},
      {"a domain wider than its keys", {{keys(1, 5)}},
       std::vector<Domain>{Domain(std::pair<int128, int128>{1, 6})},
       "source owned domain endpoints mismatch"},
  };
  for (const auto& c : cases) {
    auto out = merge(b, budget, c.ranges, c.domains);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
  // Shapes the strategy never admits.
  for (const std::string sql : {"SELECT k, MIN(v) FROM t GROUP BY k",
                                "SELECT k, COUNT(DISTINCT v) FROM t GROUP BY k",
                                "SELECT k, v, COUNT(*) FROM t GROUP BY k, v"}) {
    const auto odd = bind(sql);
    // These aggregations are made directly, without owner_aggregation, and never receive a row.
    // The refusal therefore rests on the shape of the plan: an unsupported function, DISTINCT, or
    // a second key.
    std::vector<Aggregation> aggs;
    auto agg = Aggregation::make(odd.prepared.plan, odd.program->sharing(), budget, true);
    ASSERT_TRUE(agg) << agg.error();
    aggs.push_back(std::move(*agg));
    auto out = SourceOwned::finish(std::move(aggs), {Domain()}, odd.prepared.plan, *odd.program,
                                   spill::Cancellation(), nullptr);
    ASSERT_FALSE(out) << sql;
    EXPECT_EQ(out.error(), "source owned finalization shape mismatch") << sql;
  }
  // By now every owner of the refused merges has been destroyed, and no charge may be left behind.
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(SourceOwnedTest, SharedStatesAverageAndArithmeticLimits) {
  // AVG shares SUM's state (same argument): its own state stays empty.
  const auto b = bind("SELECT k, COUNT(*), SUM(v), AVG(v), COUNT(v) FROM t GROUP BY k");
  // Aggregates are numbered from 0 after the key, so index 2 is AVG(v) and the 1 it points to is
  // SUM(v).
  ASSERT_EQ(b.program->sharing()[2], 1u);
  memory::Budget budget(64 << 20);
  std::vector<Row> first = {{1, 4}, {2, std::nullopt}, {3, 5}};
  // Its domain is [2,4] against [1,3] for the first owner.
  std::vector<Row> second = {{3, 6}, {4, 8}, {2, std::nullopt}};
  // Keys 2 and 3 span both owners' domains only at 3: key 2 of the second
  // owner lies inside the first's domain, which the proof would refuse.
  auto overlap = merge(b, budget, {{first}, {second}});
  ASSERT_FALSE(overlap);
  // With 5 in place of 2 the domain becomes [3,5], which touches [1,3] only at 3. The NULL value
  // stays, so the later owner also has a key with nothing to average.
  second = {{3, 6}, {4, 8}, {5, std::nullopt}};
  auto out = merge(b, budget, {{first}, {second}});
  ASSERT_TRUE(out) << out.error();
  auto batch = all_rows(b, **out);
  ASSERT_TRUE(batch) << batch.error();
  const auto& avg = *(*batch)->column(3);
  ASSERT_EQ(avg.type->id, arrow::TypeId::Float64);
  EXPECT_EQ(avg.values<double>()[0], 4.0);
  EXPECT_TRUE(avg.is_null(1));  // no counted value: NULL, never a division
  // Key 3 has the value 5 in the first owner and 6 in the second. The result (5 + 6) / 2 = 5.5
  // appears only if both the sum and the count were merged into the shared state.
  EXPECT_EQ(avg.values<double>()[2], 5.5);
  EXPECT_EQ(avg.values<double>()[3], 8.0);
  EXPECT_TRUE(avg.is_null(4));
  const auto& counted = *(*batch)->column(4);
  // The two non-NULL values of key 3, one from each owner.
  EXPECT_EQ(counted.values<int64_t>()[2], 2);

  // Empty ranges and ranges past the end.
  auto ex = Executor::make(b.prepared, budget, true);
  // An empty range inside the output is valid and gives a batch without rows.
  auto empty = (*out)->output_batch(b.prepared.plan, b.program->sharing(), ex->output_schema(), 2, 2);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)->num_rows, 0);
  // A range that ends one past the last group is refused as a whole and not cut to fit.
  auto past = (*out)->output_batch(b.prepared.plan, b.program->sharing(), ex->output_schema(), 0,
                                   (*out)->groups() + 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "source owned output range");

  // A COUNT beyond BIGINT, and an INTEGER sum merged past 38 digits.
  auto big = merge(b, budget, {{keys(1, 2)}});
  ASSERT_TRUE(big) << big.error();
  // The count is written straight into the finished state, as no test could feed 2^63 rows. The
  // merge has already succeeded by then, so it is the output step that has to notice that the
  // value no longer fits a BIGINT.
  auto& states = const_cast<std::vector<aggregation::States>&>(
      aggregation::Access::states((*big)->owners()[0].aggregation));
  states[0].counts[0] = uint64_t(INT64_MAX) + 1;
  auto refused = all_rows(b, **big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "BIGINT overflow");

  std::vector<Aggregation> aggs;
  std::vector<Domain> ds;
  // The two owners cover keys 1 to 2 and 2 to 3, each with a window of two values, and share key
  // 2. Both sums of key 2 are set to one below the precision limit: each is valid alone, but
  // folding them goes past 38 digits, so finish itself must fail.
  for (auto range : {keys(1, 2), keys(2, 3)}) {
    auto agg = owner(b, budget, {range}, Window{range.front().k, 2});
    ASSERT_TRUE(agg) << agg.error();
    auto& st = aggregation::Access::states(*agg);
    // Looks up the group index of key 2, which is the position of its sum in the state's arrays.
    const auto g = aggregation::Access::numeric(*agg).get(2);
    ASSERT_TRUE(g);
    // The sums are held in one of two widths; the test sets whichever this aggregation uses.
    if (st[1].narrow_sums) {
      (*st[1].narrow_sums)[*g] = types::kPrecisionLimit - 1;
    } else {
      (*st[1].wide_sums)[*g] = types::I256(types::kPrecisionLimit - 1);
    }
    aggs.push_back(std::move(*agg));
    ds.push_back(Domain(std::pair<int128, int128>{range.front().k, range.back().k}));
  }
  auto merged = SourceOwned::finish(std::move(aggs), ds, b.prepared.plan, *b.program,
                                    spill::Cancellation(), nullptr);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "decimal precision 38 overflow");
}

TEST_F(SourceOwnedTest, WindowsAreReservedAndBounded) {
  const auto b = bind("SELECT k, COUNT(*) FROM t GROUP BY k");
  memory::Budget budget(64 << 20);
  {
    auto agg = aggregation::source_owned::owner_aggregation(b.prepared.plan, *b.program, budget,
                                                            Window{-3, 1000});
    ASSERT_TRUE(agg) << agg.error();
    // The window is charged when it is made, before any row: 4 bytes for each of the 1,000 values
    // plus 256, so at least 4,256 bytes.
    EXPECT_GE(budget.used(), 4 * 1000 + 256u);
    ASSERT_TRUE(aggregation::Access::numeric(*agg).window());
    EXPECT_EQ(aggregation::Access::numeric(*agg).window()->slots.size(), 1000u);
  }
  EXPECT_EQ(budget.used(), 0u);
  // At 4 bytes a value, 2^62 values need 2^64 bytes, which wraps to 0 in 64 bits. The size must be
  // refused by its own check, or a tiny charge would stand for a huge window.
  auto huge = aggregation::source_owned::owner_aggregation(b.prepared.plan, *b.program, budget,
                                                           Window{0, uint64_t{1} << 62});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "source dense window overflow");
  memory::Budget small(4096);
  // 2^20 values need a little over 4 MiB. That size can be computed without trouble, so here the
  // refusal comes from the 4,096-byte budget and carries the budget's own text.
  auto refused = aggregation::source_owned::owner_aggregation(b.prepared.plan, *b.program, small,
                                                              Window{0, 1 << 20});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("resource-limit: accounted memory ")) << refused.error();
}

// ---- the pipeline with its proofs -------------------------------------------------------

struct PipelineRun {
  // Has three outcomes: an error if the query failed, an empty optional if the strategy declined
  // and the query must take another road, and metrics if it ran. A declined run must leave batches
  // empty.
  Result<std::optional<Metrics>> result = std::optional<Metrics>();
  std::vector<arrow::BatchRef> batches;
};

// Runs the strategy over batches in memory. After each run, whether done, declined or failed, it
// checks that charged memory, worker slots and the number of threads are back where they were.
class SourcePipeline : public SourceOwnedTest {
 protected:
  Options options(uint64_t workers) const {
    Options o;
    o.workers = workers;
    o.batch_rows = 64;
    o.memory_bytes = 256 << 20;
    return o;
  }

  PipelineRun run(const Bound& b, const std::vector<arrow::BatchRef>& batches, uint64_t workers,
                  const memory::Budget& budget, std::optional<memory::Budget> funding = {},
                  std::shared_ptr<pipeline::fallback::Attempt> attempt = nullptr) {
    // Taken as baselines before the input is built, since the test may already hold charges or
    // threads of its own.
    const uint64_t used = budget.used();
    const size_t threads = thread_count();
    // The input names the budget that paid for it. It defaults to the budget of the run; passing
    // another one lets a test provoke the mismatch.
    auto input = std::make_shared<rel::Materialized>(
        rel::Materialized{batches, {}, funding ? *funding : budget, {}});
    if (!attempt) attempt = std::make_shared<pipeline::fallback::Attempt>();
    PipelineRun out;
    Options o = options(workers);
    out.result = pipeline::source_owned::try_execute(b.prepared, o, budget, input, attempt,
                                                     [&](arrow::BatchRef batch) -> Status {
                                                       out.batches.push_back(std::move(batch));
                                                       return Ok();
                                                     });
    EXPECT_EQ(budget.used(), used);
    EXPECT_EQ(budget.active_workers(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
    return out;
  }
};

TEST_F(SourcePipeline, ProvenRangesAreAggregatedByTheirOwners) {
  const auto b = bind("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k");
  struct Case {
    std::string name;
    std::vector<std::vector<Row>> batches;
    // Tells whether the ranges can be proved at all; the loop below adds the condition of at least
    // two workers.
    bool applies;
  };
  std::vector<Row> with_null = keys(1, 50);
  // A batch is the smallest unit given to an owner, so the proof compares the key ranges of whole
  // batches. Neighbours may share one end key, as 1 to 100 and 100 to 200 do. The ranges 1 to 100
  // and 50 to 150 overlap, and one batch alone leaves nothing to divide.
  const std::vector<Case> cases = {
      {"rising, sharing 100", {keys(1, 100), keys(100, 200)}, true},
      {"falling, sharing 100", {keys(200, 100, -1), keys(100, 1, -1)}, true},
      {"rising over many batches", {keys(1, 30), keys(30, 60), keys(61, 61), keys(61, 90), keys(91, 99)},
       true},
      {"zero-row batches join no order", {keys(1, 10), {}, {}, keys(10, 20)}, true},
      {"overlapping", {keys(1, 100), keys(50, 150)}, false},
      {"one batch", {keys(1, 100)}, false},
  };
  for (const auto& c : cases) {
    Reference ref;
    std::vector<arrow::BatchRef> batches;
    for (const auto& rows : c.batches) {
      ref.add(rows);
      batches.push_back(batch_of(rows));
    }
    for (uint64_t workers : {1, 2, 3, 4, 8}) {
      memory::Budget budget(256 << 20);
      auto got = run(b, batches, workers, budget);
      ASSERT_TRUE(got.result) << c.name << ": " << got.result.error();
      // With one worker there is nobody to share the ranges with, so even proven input is
      // declined.
      const bool applies = c.applies && workers >= 2;
      ASSERT_EQ(got.result->has_value(), applies) << c.name << " workers " << workers;
      if (!applies) {
        EXPECT_TRUE(got.batches.empty());
        continue;
      }
      const Metrics& m = **got.result;
      // There are never more owners than batches: 8 workers over 2 batches give 2 owners. Zero-row
      // batches count as well, so the case with two of them still reaches 4.
      EXPECT_EQ(m.source_owners, std::min<uint64_t>(workers, c.batches.size())) << c.name;
      EXPECT_EQ(m.pipeline_rows_read, uint64_t(std::accumulate(
                                          c.batches.begin(), c.batches.end(), size_t{0},
                                          [](size_t n, const auto& r) { return n + r.size(); })));
      // Owners may finish in any order, but the rows must come out in the order in which the keys
      // were first met in the input.
      expect_rows(got.batches, ref);
    }
  }
}

TEST_F(SourcePipeline, DeclinesWhatItCannotProve) {
  const auto b = bind("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k");
  memory::Budget budget(256 << 20);
  // A NULL key anywhere.
  arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), v(arrow::int64());
  k.append(5);
  // The NULL is in the second batch while the first is free of them, so a check that looked at the
  // first batch alone would miss it. A NULL has no place between a smallest and a largest key, and
  // without those two there is no proof.
  k.append_null();
  v.append(1);
  v.append(2);
  auto nulls = *arrow::RecordBatch::make(input_schema(), {k.finish(), v.finish()});
  auto got = run(b, {batch_of(keys(1, 4)), nulls}, 2, budget);
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_FALSE(*got.result);
  // A key column of another Arrow type than its field's.
  auto narrow = arrow::schema({arrow::field("k", arrow::int32()), arrow::field("v", arrow::int64())});
  arrow::PrimitiveBuilder<int32_t> k32(arrow::int32());
  k32.append(9);
  arrow::PrimitiveBuilder<int64_t> v1(arrow::int64());
  v1.append(1);
  auto odd = *arrow::RecordBatch::make(narrow, {k32.finish(), v1.finish()});
  got = run(b, {batch_of(keys(1, 4)), odd}, 2, budget);
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_FALSE(*got.result);
  // Shapes: a filter, MIN, DISTINCT, an expression key, a REAL sum.
  for (const std::string sql : {"SELECT k, COUNT(*) FROM t WHERE v > 1 GROUP BY k",
                                "SELECT k, MIN(v) FROM t GROUP BY k",
                                "SELECT k, COUNT(DISTINCT v) FROM t GROUP BY k",
                                "SELECT k + 1, COUNT(*) FROM t GROUP BY k + 1",
                                "SELECT k, SUM(v * 1.5) FROM t GROUP BY k"}) {
    const auto shaped = bind(sql);
    // The keys are rising and disjoint, so the decline can only come from the shape of the query.
    got = run(shaped, {batch_of(keys(1, 4)), batch_of(keys(5, 8))}, 2, budget);
    ASSERT_TRUE(got.result) << sql << ": " << got.result.error();
    EXPECT_FALSE(*got.result) << sql;
  }
  // Metadata the budget refuses: declined, not failed.
  memory::Budget tiny(2048);
  // Here the input was paid from another budget than the one that runs the query. That is an error
  // and not a decline.
  got = run(b, {batch_of(keys(1, 4)), batch_of(keys(5, 8))}, 2, tiny, budget);
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "source ownership funding domain mismatch");
  // Now the input names the small budget itself, so the funding matches, and 2,048 bytes are too
  // few for the bookkeeping. Only then is the run declined without an error.
  auto tiny_input = std::make_shared<rel::Materialized>(
      rel::Materialized{{batch_of(keys(1, 4)), batch_of(keys(5, 8))}, {}, tiny, {}});
  auto declined = pipeline::source_owned::try_execute(
      b.prepared, options(2), tiny, tiny_input, std::make_shared<pipeline::fallback::Attempt>(),
      [](arrow::BatchRef) { return Ok(); });
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_FALSE(*declined);
  // A cancelled query fails.
  Options cancelled = options(2);
  // Set before the start. Cancellation must come back as an error, because an empty result would
  // send the caller on to execute the query by another road.
  cancelled.cancel->store(true);
  auto stopped = pipeline::source_owned::try_execute(
      b.prepared, cancelled, budget,
      std::make_shared<rel::Materialized>(
          rel::Materialized{{batch_of(keys(1, 4)), batch_of(keys(5, 8))}, {}, budget, {}}),
      std::make_shared<pipeline::fallback::Attempt>(), [](arrow::BatchRef) { return Ok(); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled: query execution");
}

TEST_F(SourcePipeline, WindowsUpToThirtyTwoMebibytesInAll) {
  const auto b = bind("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k");
  // Two owners spanning 4,194,240 values each: 2 x (4 x 4,194,240 + 256)
  // = 33,554,432 bytes, exactly the limit.
  const int64_t span = 4194240;
  for (int64_t extra : {0, 1}) {
    memory::Budget budget(256 << 20);
    std::vector<Row> first = {{0, 1}, {span - 1, 2}};
    // The first owner spans 0 to span - 1, the second span - 1 to 2 * span - 2, which is again
    // span values, with one key in common. An extra of 1 widens the second window by 4 bytes to a
    // total of 33,554,436, and the run is declined. Two rows per owner are enough, because a
    // window's size depends on the distance between its keys and not on the rows.
    std::vector<Row> second = {{span - 1, 3}, {2 * span - 2 + extra, 4}};
    Reference ref;
    ref.add(first);
    ref.add(second);
    auto got = run(b, {batch_of(first), batch_of(second)}, 2, budget);
    ASSERT_TRUE(got.result) << got.result.error();
    ASSERT_EQ(got.result->has_value(), extra == 0) << "extra " << extra;
    if (extra == 0) {
      EXPECT_EQ((*got.result)->source_window_bytes, 33554432u);
      EXPECT_EQ((*got.result)->source_merged_boundary_groups, 1u);
      expect_rows(got.batches, ref);
    }
  }
}

TEST_F(SourcePipeline, IntegerSumsOnlyOverPlainIntegerColumns) {
  const auto b = bind("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k");
  // The same plan over an input whose v is carried as a wide integer.
  Bound wide = b;
  // Only the declared schema changes; the batches passed below still hold v as Int64. The decline
  // therefore follows from the type of the field.
  wide.prepared.schema = arrow::schema(
      {arrow::field("k", arrow::int64()), types::Type::integer().field("v", true)});
  memory::Budget budget(256 << 20);
  auto got = run(wide, {batch_of(keys(1, 4)), batch_of(keys(5, 8))}, 2, budget);
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_FALSE(*got.result);
  // The same batches with the unchanged plan are accepted, so nothing but the type of v made the
  // difference.
  got = run(b, {batch_of(keys(1, 4)), batch_of(keys(5, 8))}, 2, budget);
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_TRUE(*got.result);
}

TEST_F(SourcePipeline, AFailedOutputIsRecordedForTheRerun) {
  const auto b = bind("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k");
  memory::Budget budget(256 << 20);
  std::vector<arrow::BatchRef> batches = {batch_of(keys(1, 100)), batch_of(keys(101, 200))};
  auto attempt = std::make_shared<pipeline::fallback::Attempt>();
  // Lets one output batch through and fails the next. The 200 groups do not fit into one batch of
  // 64 rows, so there is a next one.
  pipeline::source_owned::testing::fail_output_after(1);
  auto got = run(b, batches, 2, budget, {}, attempt);
  // Cleared before the first assertion: the setting is not tied to this test, and a failing ASSERT
  // would return and leave it active for the tests that follow.
  pipeline::source_owned::testing::fail_output_after(std::nullopt);
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.batches.size(), 1u);
  EXPECT_TRUE(attempt->admitted());
  // The error may be answered by a rerun even though one batch has already been delivered. Whoever
  // reruns has to drop that batch, or its keys would appear twice.
  const auto verdict = attempt->decision(got.result.error());
  EXPECT_TRUE(verdict.replay) << verdict.text;
}

// ---- the shared candidate road of relational queries --------------------------------

// A table read twice by one query: its scan is shared and materialised
// once, and both aggregates over it may run source-owned.
class SharedCandidate : public SourceOwnedTest {
 protected:
  // The shared read these tests hand to source owners, at every worker count.
  test_support::SharedReads shared_reads_;
  static constexpr int64_t kRows = 40000;
  // Both sides group the same table by k, so the join gives one row per key. A NULL key finds no
  // partner, since comparing NULL with NULL is not true in SQL.
  static constexpr const char* kSelfJoin =
      "SELECT a.k, a.c, b.s FROM (SELECT k, COUNT(*) AS c FROM src GROUP BY k) a "
      "JOIN (SELECT k, SUM(v) AS s FROM src GROUP BY k) b ON a.k = b.k";

  // Writes `rows` as table src and returns its path.
  std::string table(const std::string& name, const std::vector<Row>& rows) {
    const std::string path = (*dir_ / (name + ".parquet")).string();
    // At most 8,192 rows go into a row group, so a table of 40,000 rows has at least five of them.
    write_parquet(path, batch_of(rows), 8192);
    return path;
  }

  static Options options(uint64_t workers) {
    Options o;
    o.workers = workers;
    // The touching keys of the worker-count test are laid out for this batch size; change the two
    // together.
    o.batch_rows = 1024;
    o.memory_bytes = 256 << 20;
    return o;
  }

  static Result<Execution> run(const std::string& sql, const std::string& path,
                               const Options& o) {
    // Takes the whole road from SQL text to result, so whether a query runs source-owned is
    // decided by the engine and can be seen only in the metrics.
    QX_ASSIGN_OR_RETURN(Prepared prepared, prepare(sql, {{"src", path}}, o));
    return execute(prepared, o);
  }

  // (k, c, s) rows of a result, in result order.
  static std::vector<std::array<std::optional<int64_t>, 3>> rows_of(const arrow::RecordBatch& b) {
    std::vector<std::array<std::optional<int64_t>, 3>> out;
    for (int64_t i = 0; i < b.num_rows; ++i) {
      std::array<std::optional<int64_t>, 3> row;
      for (size_t c = 0; c < 3; ++c) {
        const auto& col = *b.column(c);
        // A NULL stays an empty optional. The value is read as Int64 without a look at the type,
        // so the query must return three columns of that kind.
        if (!col.is_null(i)) row[c] = col.values<int64_t>()[i];
      }
      out.push_back(row);
    }
    return out;
  }

  // The self-join's rows by key from a computation here.
  static std::map<int64_t, std::array<std::optional<int64_t>, 3>> expected(const std::vector<Row>& rows) {
    // The result is keyed by k, as callers look rows up by key and do not expect the join to
    // return them in any particular order.
    Reference ref;
    ref.add(rows);
    std::map<int64_t, std::array<std::optional<int64_t>, 3>> out;
    for (const auto& [k, t] : ref.totals) {
      out[k] = {k, t[0], t[1] == 0 ? std::nullopt : std::optional<int64_t>(t[2])};
    }
    return out;
  }
};

TEST_F(SharedCandidate, SelfJoinOfAggregatesAtEveryWorkerCount) {
  std::vector<Row> rising, falling, touching;
  for (int64_t i = 0; i < kRows; ++i) {
    // Seven rows share a key, so batches of 1,024 rows cut through keys. Every thirteenth v is
    // NULL, which makes COUNT(*) differ from the number of values summed but never empties a key,
    // as seven neighbouring rows hold at most one such row.
    rising.push_back({i / 7, i % 13 == 0 ? std::nullopt : std::optional<int64_t>(i % 11 - 5)});
    // Falls from 4,344 to -100, so the ranges descend and also cross zero.
    falling.push_back({(kRows - i) / 9 - 100, i % 5});
    // 1,024-row batches: every batch boundary splits a key.
    touching.push_back({(i + 512) / 1024 * 3, 1});
  }
  for (const auto& [name, rows] : std::vector<std::pair<std::string, std::vector<Row>>>{
           {"rising", rising}, {"falling", falling}, {"touching", touching}}) {
    const std::string path = table(name, rows);
    const auto want = expected(rows);
    // Holds the rows of the run with one worker. Later runs must match them in order as well as in
    // content, so adding workers may not reorder the answer.
    std::optional<std::vector<std::array<std::optional<int64_t>, 3>>> first;
    for (uint64_t workers : {1, 2, 4, 8}) {
      const size_t threads = thread_count();
      auto got = run(kSelfJoin, path, options(workers));
      ASSERT_TRUE(got) << name << " workers " << workers << ": " << got.error();
      EXPECT_EQ(settled_thread_count(threads), threads);
      const Metrics& m = got->metrics;
      if (workers == 1) {
        EXPECT_EQ(m.source_owners, 0u);
      } else {
        // The SUM side reads the shared scan's every column and runs
        // source-owned, one owner per worker; the COUNT side reads a
        // projection of it and takes the ordinary road.
        EXPECT_EQ(m.source_owners, workers) << name << " workers " << workers;
        EXPECT_EQ(m.shared_candidate_attempts, 1u);
        EXPECT_EQ(m.shared_baseline_reruns, 0u);
        // Key 3 covers rows 512 to 1,535, and the cut after 1,024 rows falls inside it.
        // Neighbouring owners therefore both hold such a key and have to merge it.
        if (name == "touching") { EXPECT_GT(m.source_merged_boundary_groups, 0u); }
      }
      const auto rows_got = rows_of(*got->batch);
      ASSERT_EQ(rows_got.size(), want.size()) << name;
      for (const auto& r : rows_got) {
        ASSERT_TRUE(r[0]);
        EXPECT_EQ(r, want.at(*r[0])) << name << " key " << *r[0];
      }
      if (!first) first = rows_got;
      EXPECT_EQ(rows_got, *first) << name << " workers " << workers;
    }
  }
}

TEST_F(SharedCandidate, DeclinedShapesStillGiveTheRightAnswer) {
  std::vector<Row> rows, unordered, with_null;
  for (int64_t i = 0; i < kRows; ++i) {
    rows.push_back({i / 7, i % 3});
    // 7919 and 500 have no common factor, so any 500 rows in a row visit each key from 0 to 499
    // once. Every full batch of 1,024 rows thus spans the same range, and all of them overlap.
    unordered.push_back({(i * 7919) % 500, i % 3});
  }
  const std::string ordered_path = table("ordered", rows);
  const std::string unordered_path = table("unordered", unordered);
  // A NULL key: the table's k holds one NULL.
  const std::string null_path = (*dir_ / "nulls.parquet").string();
  {
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), v(arrow::int64());
    for (int64_t i = 0; i < kRows; ++i) {
      if (i == kRows / 2) k.append_null(); else k.append(i / 7);
      v.append(i % 3);
    }
    write_parquet(null_path, *arrow::RecordBatch::make(input_schema(), {k.finish(), v.finish()}), 8192);
  }
  struct Case {
    std::string name;
    std::string path;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"a NULL key", null_path, kSelfJoin},
      {"a key out of order", unordered_path, kSelfJoin},
      {"a filter",
       ordered_path,
       "SELECT a.k, a.c, b.s FROM (SELECT k, COUNT(*) AS c FROM src WHERE v > 0 GROUP BY k) a "
       "JOIN (SELECT k, SUM(v) AS s FROM src WHERE v > 0 GROUP BY k) b ON a.k = b.k"},
      {"MIN and MAX",
       ordered_path,
       "SELECT a.k, a.c, b.s FROM (SELECT k, MIN(v) AS c FROM src GROUP BY k) a "
       "JOIN (SELECT k, MAX(v) AS s FROM src GROUP BY k) b ON a.k = b.k"},
  };
  for (const auto& c : cases) {
    // The run with one worker serves as the reference, because expected computes only COUNT and
    // SUM and cannot answer the MIN and MAX or the filtered case.
    auto serial = run(c.sql, c.path, options(1));
    ASSERT_TRUE(serial) << c.name << ": " << serial.error();
    auto got = run(c.sql, c.path, options(4));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->metrics.source_owners, 0u) << c.name;
    // Declining is settled before the strategy starts and is not a failure, so nothing has to be
    // run again.
    EXPECT_EQ(got->metrics.shared_baseline_reruns, 0u) << c.name;
    // Both results are sorted before the comparison, so only their contents have to agree here.
    auto sorted = [](std::vector<std::array<std::optional<int64_t>, 3>> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(rows_of(*got->batch)), sorted(rows_of(*serial->batch))) << c.name;
  }
  // The NULL key's group is in the answer.
  auto with_nulls = run(kSelfJoin, null_path, options(4));
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  // Row 20,000 lost its key 2857 to the NULL, but that key covers rows 19,999 to 20,005 and keeps
  // six of them. The joined result therefore has as many rows as the table without a NULL has
  // keys.
  EXPECT_EQ(size_t(with_nulls->batch->num_rows), expected(rows).size());
}

TEST_F(SharedCandidate, ALateFailureRerunsIntoAFreshCollector) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) rows.push_back({i / 5, i % 17});
  const std::string path = table("late", rows);
  const auto want = expected(rows);
  // Fails before any output, after one batch and after three, so the rerun starts with different
  // amounts already delivered.
  for (uint64_t after : {0, 1, 3}) {
    const size_t threads = thread_count();
    pipeline::source_owned::testing::fail_output_after(after);
    auto got = run(kSelfJoin, path, options(4));
    pipeline::source_owned::testing::fail_output_after(std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(settled_thread_count(threads), threads);
    const Metrics& m = got->metrics;
    EXPECT_EQ(m.shared_candidate_attempts, 1u);
    EXPECT_EQ(m.shared_baseline_reruns, 1u);
    ASSERT_TRUE(m.attempt_failure);
    // The injected failure carries the text of a refused memory charge, which is a kind of error
    // that allows a rerun.
    EXPECT_TRUE(m.attempt_failure->starts_with("resource-limit: accounted memory "));
    EXPECT_EQ(m.source_owners, 0u);  // the rerun's metrics
    const auto got_rows = rows_of(*got->batch);
    ASSERT_EQ(got_rows.size(), want.size()) << "after " << after;
    // Rows left over from the failed attempt would show up as a second row for the same key.
    std::set<int64_t> seen;
    for (const auto& r : got_rows) {
      ASSERT_TRUE(seen.insert(*r[0]).second) << "duplicated key " << *r[0];
      EXPECT_EQ(r, want.at(*r[0]));
    }
  }
}

TEST_F(SharedCandidate, ARewrittenSourceFailsTheCandidate) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) rows.push_back({i / 5, 1});
  const std::string path = table("guarded", rows);
  Options o = options(4);
  auto prepared = prepare(kSelfJoin, {{"src", path}}, o);
  ASSERT_TRUE(prepared) << prepared.error();
  memory::Budget budget(o.memory_bytes);
  uint64_t count = 0;
  // Walks the prepared query and adds to count, which must start at 0.
  ASSERT_TRUE(rel::shared_retry::visit(*prepared->node, count));
  EXPECT_EQ(count, 2u);  // each reference wraps its own copy of the shared scan
  // The memory for the list of sources is reserved before anything is collected, sized by the
  // references and not by the files: 64 * 2 + 512 = 640 bytes.
  rel::shared_retry::Sources sources(*budget.reserve(64 * count + 512));
  ASSERT_TRUE(sources.collect(*prepared->node, o));
  EXPECT_EQ(sources.size(), 1u);  // one file, captured once
  // Passes while the file is as it was when collected; without this the refusal below would prove
  // little.
  EXPECT_TRUE(sources.verify(o));
  rows.push_back({1, 1});
  // Writes the same path again with one row more. A rerun would now read other data than the first
  // attempt did, so verify has to forbid it instead of letting the two mix.
  write_parquet(path, batch_of(rows), 8192);
  auto changed = sources.verify(o);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "pipeline source changed during query; replay forbidden");
}

}  // namespace
}  // namespace quorlix::execute
