// Hash partitioning into spill files: routing by key hash at every depth,
// order within a partition, buffer limits, and the spooler form (no keys).
#include "spill_partition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "keys.h"
#include "support/bound.h"

namespace quorlix::spill_partition {
namespace {

using types::Type;
namespace fs = std::filesystem;

// Pushes batches through a partition writer, finishes it, and reads the resulting files back to
// check where rows went and in what order. The fixture gives each test its own temporary
// directory, a budget and a spill store on that directory. The tests share the sequence column of
// keyed_batch, whose running numbers expose lost, repeated or reordered rows. A writer is made,
// pushed to, then moved into finish, which hands back the partitions with their files.
struct Fixture : ::testing::Test {
  fs::path dir;
  memory::Budget budget{64 << 20};
  execute::Options options;
  std::optional<spill::SpillStore> store;
  void SetUp() override {
    char tmpl[] = "/tmp/qx-partition-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    options.batch_rows = 100;
    make_store(budget);
  }
  void make_store(const memory::Budget& b) {
    // Destroys the old store before the new one opens on the same directory; assignment alone
    // would have both alive at once.
    store.reset();
    store = *spill::SpillStore::make(dir.string(), UINT64_MAX, b, spill::Cancellation(options.cancel));
  }
  void TearDown() override {
    // The store has to go first: the next line checks that nothing it wrote outlives it.
    store.reset();
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
  }
};

// Batches of (key TEXT, seq Int64) with keys drawn from `distinct` values.
arrow::BatchRef keyed_batch(int64_t first, int64_t rows, int distinct, std::mt19937_64& rng) {
  arrow::BinaryBuilder k(arrow::utf8());
  arrow::PrimitiveBuilder<int64_t> seq(arrow::int64());
  for (int64_t i = 0; i < rows; ++i) {
    // Value 0 stands for NULL, so distinct = 40 gives 39 texts and NULL, and distinct = 1 gives
    // only NULL keys.
    const uint64_t v = rng() % uint64_t(distinct);
    if (v == 0) k.append_null(); else k.append("key-" + std::to_string(v));
    seq.append(first + i);
  }
  auto schema = arrow::schema({arrow::field("k", arrow::utf8()), arrow::field("seq", arrow::int64())});
  return *arrow::RecordBatch::make(schema, {*k.finish(), seq.finish()});
}

std::optional<std::string> text_at(const arrow::ArrayData& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  // Buffer 1 holds the offsets and buffer 2 the bytes. Adding a.offset makes i relative to a
  // sliced array; with offsets 0, 5, 10, row 1 is bytes 5 up to 10.
  const int32_t* off = a.buffers[1]->data_as<int32_t>() + a.offset;
  return std::string(reinterpret_cast<const char*>(a.buffers[2]->data()) + off[i], size_t(off[i + 1] - off[i]));
}
int64_t int_at(const arrow::ArrayData& a, int64_t i) { return a.buffers[1]->data_as<int64_t>()[a.offset + i]; }

TEST_F(Fixture, RowsFollowTheirKeyHashAtEveryDepth) {
  std::mt19937_64 rng(7);
  // Depth 32 is the first past the 32 bit pairs of a 64-bit hash, so it covers the wrap back to
  // the lowest pair.
  for (uint32_t depth : {0u, 1u, 5u, 32u}) {
    auto writer = PartitionWriter::make(*store, budget, options, 1, depth);
    ASSERT_TRUE(writer);
    std::vector<arrow::BatchRef> input;
    for (int b = 0; b < 6; ++b) {
      input.push_back(keyed_batch(b * 500, 500, 40, rng));
      ASSERT_TRUE(writer->push(*input.back()));
    }
    auto parts = PartitionWriter::finish(std::move(*writer));
    ASSERT_TRUE(parts) << parts.error();
    // The hash of each key, from a one-row batch holding it.
    std::map<std::optional<std::string>, size_t> partition_of_key;
    uint64_t total = 0;
    for (size_t p = 0; p < kPartitions; ++p) {
      // Declared per partition, not per file, so order is checked across file boundaries too. It
      // starts at -1 because the first sequence number is 0.
      int64_t last_seq = -1;
      uint64_t rows = 0;
      for (const auto& file : (*parts)[p].files) {
        EXPECT_LE(file.rows(), std::max<uint64_t>(options.batch_rows, kMinBufferRows));
        auto back = file.read_batch();
        ASSERT_TRUE(back) << back.error();
        const auto& keys = *back->batch->column(0);
        for (int64_t i = 0; i < back->batch->num_rows; ++i) {
          // emplace keeps the first partition recorded for a key; later sightings return that
          // entry, and the next line compares it with the current partition.
          auto [it, inserted] = partition_of_key.emplace(text_at(keys, i), p);
          EXPECT_EQ(it->second, p) << "a key in two partitions";
          const int64_t seq = int_at(*back->batch->column(1), i);
          EXPECT_GT(seq, last_seq) << "order within a partition";
          last_seq = seq;
        }
        rows += uint64_t(back->batch->num_rows);
      }
      EXPECT_EQ(rows, (*parts)[p].rows);
      total += rows;
    }
    // Six batches of 500 rows; with the strictly rising sequence above, this total rules out lost
    // rows balanced by repeated ones within a partition.
    EXPECT_EQ(total, 3000u);
    // 39 texts and NULL make 40, so NULL must have been routed and read back as a key as well.
    EXPECT_GE(partition_of_key.size(), 40u);
    // The partition is the hash's bit pair at the depth.
    for (const auto& [key, p] : partition_of_key) {
      arrow::BinaryBuilder kb(arrow::utf8());
      key ? kb.append(*key) : kb.append_null();
      std::vector<expr::Value> values;
      values.push_back(*expr::Value::adopt(*kb.finish(), budget));
      // Encodes the key again outside the writer, so its routing is checked against a separately
      // computed hash.
      auto encoded = keys::Keys::with_text_encoding(values, 1, budget, true);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(partition_of(hash_key(encoded->row(0)), depth), p);
    }
  }
  // 0b1101 has the low pair 01, giving 1 at depth 0, and the next pair 11, giving 3 at depth 1.
  // Depth 32 wraps to the low pair and gives 1 again.
  EXPECT_EQ(partition_of(0b1101, 0), 1u);
  EXPECT_EQ(partition_of(0b1101, 1), 3u);
  EXPECT_EQ(partition_of(0b1101, 32), 1u);
}

TEST_F(Fixture, WithoutKeysEveryRowKeepsItsOrderInOnePartition) {
  std::mt19937_64 rng(3);
  // The fourth argument is the number of leading key columns; 0 means there is nothing to hash.
  auto writer = PartitionWriter::make(*store, budget, options, 0, 0);
  ASSERT_TRUE(writer);
  const uint64_t before = budget.used();
  ASSERT_TRUE(writer->push(*arrow::RecordBatch::empty(keyed_batch(0, 1, 2, rng)->schema)));
  EXPECT_EQ(budget.used(), before);  // an empty batch reserves nothing
  for (int b = 0; b < 5; ++b) ASSERT_TRUE(writer->push(*keyed_batch(b * 700, 700, 5, rng)));
  // Column-less batches keep their row counts.
  auto parts = PartitionWriter::finish(std::move(*writer));
  ASSERT_TRUE(parts);
  size_t used = 0;
  for (const auto& p : *parts) {
    if (p.files.empty()) {
      EXPECT_FALSE(p.first_hash);
      continue;
    }
    ++used;
    EXPECT_FALSE(p.other_hashes_seen);
    // Runs on across the files of the partition, so they must hold 0 to 3499 without a gap, in
    // file order.
    int64_t expected = 0;
    for (const auto& f : p.files) {
      auto back = f.read_batch();
      ASSERT_TRUE(back);
      for (int64_t i = 0; i < back->batch->num_rows; ++i) EXPECT_EQ(int_at(*back->batch->column(1), i), expected++);
    }
    EXPECT_EQ(expected, 3500);
  }
  // Without this, rows split over several partitions would not be named as the cause; the count of
  // 3500 above holds for the single partition in use.
  EXPECT_EQ(used, 1u);

  auto spooler = PartitionWriter::make(*store, budget, options, 0, 0);
  auto empty_schema = arrow::schema({});
  // With no column to take a length from, the row count is passed explicitly; the batch of 0 rows
  // in the middle must not disturb the sum of 3 and 4.
  for (int64_t rows : {3, 0, 4}) ASSERT_TRUE(spooler->push(**arrow::RecordBatch::make(empty_schema, {}, rows)));
  auto spooled = PartitionWriter::finish(std::move(*spooler));
  ASSERT_TRUE(spooled);
  uint64_t rows = 0;
  for (const auto& p : *spooled) rows += p.rows;
  EXPECT_EQ(rows, 7u);
}

TEST_F(Fixture, OneKeyLeavesTheOtherHashesFlagClear) {
  std::mt19937_64 rng(5);
  auto writer = PartitionWriter::make(*store, budget, options, 1, 0);
  ASSERT_TRUE(writer->push(*keyed_batch(0, 300, 1, rng)));  // every key NULL
  auto parts = PartitionWriter::finish(std::move(*writer));
  ASSERT_TRUE(parts);
  for (const auto& p : *parts) {
    // NULL keys all hash alike, so they share one partition and the others stay empty; those have
    // no first hash to check.
    if (p.rows) {
      EXPECT_TRUE(p.first_hash);
      EXPECT_FALSE(p.other_hashes_seen);
    }
  }
  auto many = PartitionWriter::make(*store, budget, options, 1, 0);
  // About 500 keys over four partitions leave each with many different hashes, so the flag must be
  // set in every one.
  ASSERT_TRUE(many->push(*keyed_batch(0, 2000, 500, rng)));
  parts = PartitionWriter::finish(std::move(*many));
  for (const auto& p : *parts) EXPECT_TRUE(p.other_hashes_seen);
}

TEST_F(Fixture, AnOversizedRowIsWrittenAlone) {
  memory::Budget small(8 << 20);  // byte limit 256 KiB per buffer
  // Replaces the store SetUp made on the larger budget, so that store and writer both work with
  // the small one.
  make_store(small);
  auto writer = PartitionWriter::make(*store, small, options, 0, 0);
  ASSERT_TRUE(writer);
  arrow::BinaryBuilder t(arrow::utf8());
  t.append("small");
  t.append(std::string(300 << 10, 'w'));  // alone above the byte limit
  t.append("after");
  auto schema = arrow::schema({arrow::field("t", arrow::utf8())});
  auto pushed = writer->push(**arrow::RecordBatch::make(schema, {*t.finish()}));
  ASSERT_TRUE(pushed) << pushed.error();
  auto parts = PartitionWriter::finish(std::move(*writer));
  ASSERT_TRUE(parts) << parts.error();
  std::vector<uint64_t> rows;
  for (const auto& p : *parts) for (const auto& f : p.files) rows.push_back(f.rows());
  // The 300 KiB row can share a buffer with neither neighbour: "small" is written out before it
  // and "after" starts a new file, giving three files of one row.
  EXPECT_EQ(rows, (std::vector<uint64_t>{1, 1, 1}));
}

TEST_F(Fixture, FinishWithoutRowsAndBudgetRestored) {
  // Taken before any writer exists; the inner scopes destroy writers and partitions, so that
  // whatever they reserved must be back by the comparison.
  const uint64_t before = budget.used();
  {
    auto writer = PartitionWriter::make(*store, budget, options, 2, 0);
    auto parts = PartitionWriter::finish(std::move(*writer));
    ASSERT_TRUE(parts);
    for (const auto& p : *parts) {
      EXPECT_EQ(p.rows, 0u);
      EXPECT_TRUE(p.files.empty());
    }
  }
  {
    std::mt19937_64 rng(1);
    auto writer = PartitionWriter::make(*store, budget, options, 1, 0);
    ASSERT_TRUE(writer->push(*keyed_batch(0, 5000, 100, rng)));
    // dropped unfinished: buffers and files go
  }
  EXPECT_EQ(budget.used(), before);
  EXPECT_EQ(store->metrics().live_files, 0u);
  // Comes last because the flag is shared through options and the store's Cancellation; from here
  // on a push is expected to fail, even one of 10 rows.
  options.cancel->store(true);
  auto writer = PartitionWriter::make(*store, budget, options, 1, 0);
  std::mt19937_64 rng(2);
  EXPECT_EQ(writer->push(*keyed_batch(0, 10, 3, rng)).error(), "cancelled: query execution");
}

}  // namespace
}  // namespace quorlix::spill_partition
