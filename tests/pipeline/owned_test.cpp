// Partition owners: routing, the owned job runner and the partitioned output
// over hand-built raw partials.
#include "execute/aggregation/partitioned.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "execute.h"
#include "parquet/writer.h"

namespace quorlix::execute::aggregation::partitioned::owned {
namespace {

namespace fs = std::filesystem;
using types::I256;
using types::int128;

class Owned : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx-owned-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("x", arrow::int64())});
    arrow::PrimitiveBuilder<int64_t> k(arrow::int64()), x(arrow::int64());
    k.append(1);
    x.append(1);
    auto batch = arrow::RecordBatch::make(schema, {k.finish(), x.finish()});
    path_ = (dir_ / "t.parquet").string();
    parquet::StringSink sink;
    auto writer = parquet::FileWriter::open(sink, schema, parquet::WriterOptions{});
    ASSERT_TRUE((*writer)->write(**batch));
    ASSERT_TRUE((*writer)->close());
    std::ofstream(path_, std::ios::binary) << sink.bytes();
    Options o;
    o.memory_bytes = 64 << 20;
    auto prepared = prepare("SELECT k, COUNT(*), SUM(x) FROM t GROUP BY k", {{"t", path_}}, o);
    ASSERT_TRUE(prepared) << prepared.error();
    prepared_ = std::move(*prepared);
    program_ = std::make_shared<expr_program::ExpressionProgram>(
        expr_program::ExpressionProgram::make(prepared_.plan, prepared_.schema->num_fields(), true));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A numeric-form partial: (key or NULL, COUNT, SUM, token) per group.
  std::shared_ptr<const RawPartial> partial(
      std::vector<std::tuple<std::optional<int64_t>, uint64_t, int64_t, Token>> groups) {
    auto raw = std::make_shared<RawPartial>();
    raw->key_values.resize(1);
    raw->numeric_keys.emplace();
    raw->states.push_back(States::make(prepared_.plan.aggregates[0]));
    raw->states.push_back(States::make(prepared_.plan.aggregates[1]));
    for (const auto& [key, count, sum, token] : groups) {
      if (!key) raw->null_group = raw->group_count;
      raw->numeric_keys->push_back(key.value_or(0));
      raw->states[0].push();
      raw->states[0].counts.back() = count;
      raw->states[1].push();
      raw->states[1].counts.back() = count;
      if (raw->states[1].narrow_sums) {
        raw->states[1].narrow_sums->back() = int128(sum);
      } else {
        raw->states[1].wide_sums->back() = I256(int128(sum));
      }
      raw->tokens.push_back(token);
      ++raw->group_count;
    }
    raw->funding = RawFunding{*budget_.reserve(1024)};
    return raw;
  }

  // Routes and merges one partial the way the exchange does; the merge
  // errors of its jobs.
  std::vector<std::pair<std::string, OrderKey>> merge(OwnedPartitions& owners,
                                                      std::shared_ptr<const RawPartial> raw,
                                                      const bind::Plan& plan) {
    auto routed = routing::route(raw, owners.contract(), spill::Cancellation());
    EXPECT_TRUE(routed) << routed.error();
    auto record = std::make_shared<FlightRecord>();
    record->receipt.contract = routed->contract;
    std::vector<std::pair<std::string, OrderKey>> errors;
    for (uint64_t i = 0; i < routed->groups.size(); ++i) {
      if (routed->groups[i].empty()) continue;
      OwnedJob job;
      job.partition = std::move(*owners.slots[i]);
      owners.slots[i].reset();
      job.credit = *budget_.reserve(routed->growth[i]);
      job.groups = routed->groups[i];
      job.raw = raw;
      job.identity = owners.contract()->identity;
      job.record = record;
      job.credit_bytes = routed->growth[i];
      job.state_bytes = owners.contract()->state_bytes;
      job.index = i;
      OwnedCompletion done = run_owned_job(std::move(job), plan, *program_, spill::Cancellation());
      if (done.error) errors.emplace_back(*done.error, done.order);
      owners.slots[i] = std::move(done.partition);
      done.armed = false;
    }
    EXPECT_FALSE(record->abandoned.load());
    return errors;
  }

  fs::path dir_;
  std::string path_;
  Prepared prepared_;
  std::shared_ptr<expr_program::ExpressionProgram> program_;
  memory::Budget budget_{64 << 20};
};

TEST_F(Owned, SameKeysFromTwoProducersBecomeOneGroupAtTheirEarliestToken) {
  auto owners = OwnedPartitions::make(prepared_.plan, *program_, budget_, 4);
  ASSERT_TRUE(owners) << owners.error();
  // The second producer read earlier row groups for key 5 but met NULL later.
  EXPECT_TRUE(merge(*owners, partial({{5, 2, 10, {1, 0, 0}}, {std::nullopt, 1, 3, {1, 0, 1}},
                                      {7, 1, 4, {1, 1, 0}}}),
                    prepared_.plan).empty());
  EXPECT_TRUE(merge(*owners, partial({{std::nullopt, 1, 3, {2, 0, 0}}, {5, 2, 10, {0, 0, 3}}}),
                    prepared_.plan).empty());
  const uint64_t used = budget_.used();
  output::PartitionOutput out(std::move(*owners), spill::Cancellation());
  ASSERT_TRUE(out.finish_updates());
  ASSERT_TRUE(out.finish_updates());  // a second call changes nothing
  ASSERT_EQ(out.groups(), 3u);
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < prepared_.plan.names.size(); ++i)
    fields.push_back(prepared_.plan.types[i].field(prepared_.plan.names[i], false));
  auto schema = arrow::schema(fields);
  auto batch = out.output_batch(prepared_.plan, program_->sharing(), schema, 0, 3);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(arrow::array_to_string(*(*batch)->column(0)), "[5, null, 7]");
  EXPECT_EQ(arrow::array_to_string(*(*batch)->column(1)), "[4, 2, 1]");
  EXPECT_EQ(arrow::array_to_string(*(*batch)->column(2)), "[20, 6, 4]");
  auto empty = out.output_batch(prepared_.plan, program_->sharing(), schema, 1, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows, 0);
  auto beyond = out.output_bytes(prepared_.plan, 0, 4);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "partitioned output range");
  EXPECT_LE(budget_.used(), used);
}

TEST_F(Owned, MergeFailuresCarryTheirOrderKeyAndKeepThePartition) {
  auto owners = OwnedPartitions::make(prepared_.plan, *program_, budget_, 2);
  ASSERT_TRUE(owners);
  const int64_t near = int64_t(1) << 62;
  // SUM over INTEGER: the merged total must stay below 10^38 in magnitude;
  // 2^62 sums never reach it, so push the owner's sum up first.
  ASSERT_TRUE(merge(*owners, partial({{1, 1, near, {0, 0, 0}}}), prepared_.plan).empty());
  for (auto& slot : owners->slots) {
    auto& states = Access::states(slot->aggregation);
    if (states[1].narrow_sums && !states[1].narrow_sums->empty()) {
      (*states[1].narrow_sums)[0] = types::kPrecisionLimit - 2;
    }
    if (states[1].wide_sums && !states[1].wide_sums->empty()) {
      (*states[1].wide_sums)[0] = I256(types::kPrecisionLimit - 2);
    }
  }
  auto errors = merge(*owners, partial({{1, 1, near, {5, 0, 0}}}), prepared_.plan);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "decimal precision 38 overflow");
  EXPECT_EQ(errors[0].second, (OrderKey{1, 1, 0}));  // pass 2, state 1, group 0
  for (const auto& slot : owners->slots) EXPECT_TRUE(slot.has_value());
  // A plan that differs from the contract: nothing merged, key (0, 0, 0).
  bind::Plan other = prepared_.plan;
  other.aggregates[1].kind = bind::Aggregate::Avg;
  errors = merge(*owners, partial({{9, 1, 1, {6, 0, 0}}}), other);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "partition routing plan layout mismatch");
  EXPECT_EQ(errors[0].second, (OrderKey{0, 0, 0}));
}

TEST_F(Owned, AdmissionAndAbandonedJobs) {
  auto too_many = OwnedPartitions::make(prepared_.plan, *program_, budget_, 65);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "unsupported partitioned aggregate contract");
  EXPECT_EQ(budget_.used(), 0u);
  EXPECT_TRUE(OwnedPartitions::make(prepared_.plan, *program_, budget_, 64));
  auto owners = OwnedPartitions::make(prepared_.plan, *program_, budget_, 2);
  ASSERT_TRUE(owners);
  auto record = std::make_shared<FlightRecord>();
  owners->flight = Flight{std::nullopt, {}, record, 0, 1};
  {
    OwnedJob job;
    job.record = record;  // armed, dropped undelivered
  }
  auto c = owners->check();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "owned partition job/completion was abandoned");
  owners->flight.reset();
  EXPECT_FALSE(owners->check());  // sticky
}

// Numeric keys go to partitions by blocks of consecutive values; within a
// partition, local keys must tell every key apart and keep a dense run of
// keys dense (that is what lets an owner hold them in a window).
TEST_F(Owned, NumericBlocksSpreadKeysAndKeepThemDenseWithinEachPartition) {
  std::mt19937_64 rng(7);
  const int128 big = int128(1) << 100;
  for (uint64_t p : {1, 2, 3, 7, 8, 64}) {
    auto owners = OwnedPartitions::make(prepared_.plan, *program_, budget_, p);
    ASSERT_TRUE(owners) << owners.error();
    const routing::Contract& c = *owners->contract();
    // Runs of consecutive keys around zero, the ends of 64 bits and far
    // beyond them: every partition's share is one contiguous local range.
    for (int128 start : {int128(-100000), int128(INT64_MAX) - 50000, int128(INT64_MIN),
                         -big - 70000, big}) {
      const int64_t length = int64_t(p) * 4096 * 3 + 1234;
      std::vector<std::vector<int128>> local(p);
      for (int64_t i = 0; i < length; ++i) {
        const int128 key = start + i;
        const uint64_t part = c.partition_of(key);
        ASSERT_LT(part, p);
        local[part].push_back(c.local_key(key));
      }
      for (uint64_t part = 0; part < p; ++part) {
        auto& l = local[part];
        ASSERT_GE(l.size(), 3u * 4096 - 4096) << "p " << p;  // every partition used
        std::sort(l.begin(), l.end());
        // Distinct and without gaps: one contiguous local range.
        for (size_t i = 1; i < l.size(); ++i) ASSERT_EQ(l[i], l[i - 1] + 1) << "p " << p;
      }
    }
    // Scattered keys: distinct keys of one partition keep distinct local keys.
    std::vector<std::map<int128, int128>> seen(p);
    for (int i = 0; i < 20000; ++i) {
      int128 key = int128(int64_t(rng()));
      if (i % 3 == 0) key = key * (int128(1) << 60) + int128(rng() % 9);
      if (i % 5 == 0) key = int128(int64_t(rng() % 100000)) - 50000;
      const uint64_t part = c.partition_of(key);
      ASSERT_EQ(c.partition_of(key), part);
      const int128 l = c.local_key(key);
      auto [it, fresh] = seen[part].emplace(l, key);
      ASSERT_TRUE(fresh || it->second == key) << "p " << p;
    }
  }
}

// Owners of dense keys hold them in dense windows after their first merges;
// groups, sums and the first-encounter order are those of a reference, for
// dense, negative and scattered keys and keys met again in later partials.
TEST_F(Owned, DenseOwnersMergeThroughWindowsWithTheSameGroups) {
  struct Case {
    int64_t first, step, count, partials;
  };
  for (const Case c : {Case{1, 1, 30000, 4}, Case{-20000, 3, 15000, 3}, Case{5, 1000003, 4000, 3},
                       Case{-70000, 4, 40000, 5}}) {
    auto owners = OwnedPartitions::make(prepared_.plan, *program_, budget_, 4);
    ASSERT_TRUE(owners) << owners.error();
    // Partial j holds the keys of its slice of the run and again the first
    // keys of the previous slice (met later, so with later tokens).
    std::map<int64_t, std::tuple<Token, uint64_t, int64_t>> expected;
    const int64_t per = c.count / c.partials;
    for (int64_t j = 0; j < c.partials; ++j) {
      std::vector<std::tuple<std::optional<int64_t>, uint64_t, int64_t, Token>> groups;
      auto add = [&](int64_t i, uint64_t row) {
        const int64_t key = c.first + i * c.step;
        const Token token{uint64_t(j), 0, row};
        groups.emplace_back(key, 2, i % 11 - 5, token);
        auto [it, fresh] = expected.emplace(key, std::tuple<Token, uint64_t, int64_t>{token, 0, 0});
        auto& [t, n, sum] = it->second;
        t = std::min(t, token);
        n += 2;
        sum += i % 11 - 5;
      };
      uint64_t row = 0;
      for (int64_t i = j * per; i < (j + 1) * per; ++i) add(i, row++);
      for (int64_t i = std::max<int64_t>(0, (j - 1) * per); i < (j - 1) * per + per / 3; ++i) {
        add(i, row++);
      }
      ASSERT_TRUE(merge(*owners, partial(std::move(groups)), prepared_.plan).empty());
    }
    bool windows = false;
    for (auto& slot : owners->slots) {
      windows |= Access::numeric(slot->aggregation).window().has_value();
    }
    EXPECT_EQ(windows, c.step < 100) << "step " << c.step;
    output::PartitionOutput out(std::move(*owners), spill::Cancellation());
    ASSERT_TRUE(out.finish_updates());
    std::vector<std::pair<Token, int64_t>> order;
    for (const auto& [key, totals] : expected) order.emplace_back(std::get<0>(totals), key);
    std::sort(order.begin(), order.end());
    ASSERT_EQ(out.groups(), order.size());
    std::vector<arrow::FieldRef> fields;
    for (size_t i = 0; i < prepared_.plan.names.size(); ++i)
      fields.push_back(prepared_.plan.types[i].field(prepared_.plan.names[i], false));
    auto batch = out.output_batch(prepared_.plan, program_->sharing(), arrow::schema(fields), 0,
                                  out.groups());
    ASSERT_TRUE(batch) << batch.error();
    const auto& keys = *(*batch)->column(0);
    const auto& counts = *(*batch)->column(1);
    const auto& sums = *(*batch)->column(2);
    for (size_t r = 0; r < order.size(); ++r) {
      const int64_t key = order[r].second;
      ASSERT_EQ(keys.values<int64_t>()[r], key) << "row " << r;
      ASSERT_EQ(uint64_t(counts.values<int64_t>()[r]), std::get<1>(expected[key])) << "row " << r;
      ASSERT_EQ(sums.values<int64_t>()[r], std::get<2>(expected[key])) << "row " << r;
    }
  }
}

// The packed radix road and the heap road give the same first-encounter
// order, over narrow tokens (packable) and wide ones (heap only), any
// number of partitions, empty ones included.
TEST(EncounterOrder, PackedAndHeapRoadsAgree) {
  std::mt19937_64 rng(41);
  spill::Cancellation cancellation;
  for (int round = 0; round < 40; ++round) {
    const size_t parts = 1 + rng() % 64;
    const uint64_t word_limit = round % 4 == 3 ? (uint64_t{1} << 40) : 1 + rng() % 5000;
    std::set<Token> seen;
    std::vector<std::vector<Token>> lists(parts);
    const size_t groups = rng() % 3000;
    while (seen.size() < groups) {
      Token t{rng() % word_limit, rng() % 17, rng() % word_limit};
      if (!seen.insert(t).second) continue;
      lists[rng() % parts].push_back(t);
    }
    if (round % 5 == 0) lists[0].clear();
    std::vector<const std::vector<Token>*> tokens;
    for (const auto& l : lists) tokens.push_back(&l);
    auto packed = partitioned::encounter_order(tokens, cancellation);
    auto heap = partitioned::encounter_order(tokens, cancellation, partitioned::OrderRoad::Heap);
    ASSERT_TRUE(packed && heap);
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    ASSERT_EQ(packed->size(), total);
    ASSERT_EQ(heap->size(), total);
    for (size_t r = 0; r < total; ++r) {
      ASSERT_EQ((*packed)[r], (*heap)[r]) << round << " row " << r;
      if (r > 0) {
        const auto [p0, g0] = (*heap)[r - 1];
        const auto [p1, g1] = (*heap)[r];
        ASSERT_LT(lists[p0][g0], lists[p1][g1]);
      }
    }
  }
  spill::Cancellation cancelled;
  cancelled.flag()->store(true);
  std::vector<Token> one{{1, 2, 3}};
  auto refused = partitioned::encounter_order({&one}, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cancelled: query execution");
}

// A walk through an order from any row on gives the rows operator[] gives:
// orders kept as where each partition starts (empty partitions first, in
// the middle and last, one partition, none with groups) and as a word per
// row.
TEST(EncounterOrder, WalksGiveTheRowsOfTheOrder) {
  const std::vector<std::vector<uint64_t>> starts_cases = {
      {0, 3, 3, 7, 7, 7, 12}, {0, 0, 0, 5, 9, 9}, {0, 1, 2, 3}, {0, 6}, {0, 0, 4, 4, 4}, {0, 0, 0}};
  for (const auto& starts : starts_cases) {
    const Order order = Order::by_partition(starts);
    for (size_t from = 0; from <= order.size(); ++from) {
      Order::Walk walk(order, from);
      for (size_t r = from; r < order.size(); ++r) {
        const auto at = walk.next();
        ASSERT_EQ(at, order[r]) << "starts " << starts.size() << " from " << from << " row " << r;
        ASSERT_LT(at.second, starts[at.first + 1] - starts[at.first]);
      }
    }
  }
  std::vector<uint64_t> words;
  for (uint64_t r = 0; r < 20; ++r) words.push_back(((r * 7) % 3) << 10 | (r * 13) % 17);
  const Order packed(words, 10, 2);
  for (size_t from = 0; from <= packed.size(); ++from) {
    Order::Walk walk(packed, from);
    for (size_t r = from; r < packed.size(); ++r) ASSERT_EQ(walk.next(), packed[r]) << "from " << from;
  }
}

}  // namespace
}  // namespace quorlix::execute::aggregation::partitioned::owned
