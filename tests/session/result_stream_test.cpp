// The query result stream: a complete Arrow IPC stream under an exact byte
// cap, read back by our own stream reader.
#include <gtest/gtest.h>

#include "arrow/ipc/reader.h"
#include "session/result_stream.h"

namespace quorlix::session {
namespace {

arrow::BatchRef sample_batch(int64_t rows) {
  arrow::PrimitiveBuilder<int64_t> ints(arrow::int64());
  arrow::BinaryBuilder texts(arrow::utf8());
  for (int64_t i = 0; i < rows; ++i) {
    i % 3 ? ints.append(i * 7) : ints.append_null();
    texts.append("row" + std::to_string(i));
  }
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8(), false)});
  return *arrow::RecordBatch::make(schema, {ints.finish(), *texts.finish()});
}

std::vector<uint8_t> encode(const arrow::RecordBatch& batch, uint64_t cap, std::string* error = nullptr,
                            bool* limit_hit = nullptr) {
  ResultSink sink(cap);
  Status s = write_result_stream(batch, sink);
  if (error) *error = s ? "" : s.error();
  if (limit_hit) *limit_hit = sink.limit_hit();
  return s ? sink.take() : std::vector<uint8_t>{};
}

TEST(ResultStream, RoundTripsAndEndsWithMarker) {
  for (int64_t rows : {0, 1, 100}) {
    auto batch = sample_batch(rows);
    auto bytes = encode(*batch, UINT64_MAX);
    ASSERT_GE(bytes.size(), 8u);
    const uint8_t marker[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes.data() + bytes.size() - 8, marker, 8));
    auto contents = arrow::ipc::read_stream(bytes);
    ASSERT_TRUE(contents) << contents.error();
    ASSERT_EQ(contents->batches.size(), 1u);
    EXPECT_EQ(contents->batches[0]->num_rows, rows);
    for (size_t c = 0; c < 2; ++c) {
      EXPECT_TRUE(arrow::array_equals(*contents->batches[0]->columns[c], *batch->columns[c]));
    }
  }
}

TEST(ResultStream, CapIsInclusive) {
  auto batch = sample_batch(10);
  const auto full = encode(*batch, UINT64_MAX);
  EXPECT_EQ(encode(*batch, full.size()), full);
  std::string error;
  bool limit_hit = false;
  EXPECT_TRUE(encode(*batch, full.size() - 1, &error, &limit_hit).empty());
  EXPECT_EQ(error, "Io error: Arrow result exceeds max_result_bytes");
  EXPECT_TRUE(limit_hit);
  EXPECT_TRUE(encode(*batch, 1, &error, &limit_hit).empty());
  EXPECT_EQ(error, "Io error: Arrow result exceeds max_result_bytes");
}

// A result of several megabytes in the engine's output types: INTEGER with
// NULLs, DECIMAL, BOOLEAN, TEXT and DATE.
arrow::BatchRef large_batch(int64_t rows) {
  arrow::PrimitiveBuilder<int64_t> ints(arrow::int64());
  arrow::Decimal128Builder decimals(38, 2);
  arrow::BooleanBuilder flags;
  arrow::BinaryBuilder texts(arrow::utf8());
  arrow::PrimitiveBuilder<int32_t> dates(arrow::date32());
  for (int64_t i = 0; i < rows; ++i) {
    i % 7 ? ints.append(i * 1'000'003) : ints.append_null();
    decimals.append(__int128(i) * -987'654'321);
    i % 5 ? flags.append(i % 3 == 0) : flags.append_null();
    texts.append(std::string(size_t(i % 23), char('a' + i % 26)));
    dates.append(int32_t(i % 20'000));
  }
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("d", arrow::decimal128(38, 2)),
                               arrow::field("b", arrow::boolean()), arrow::field("s", arrow::utf8()),
                               arrow::field("dt", arrow::date32())});
  return *arrow::RecordBatch::make(schema, {ints.finish(), *decimals.finish(), flags.finish(), *texts.finish(),
                                            dates.finish()});
}

// Written in parts on 1 to 8 threads, the stream is the one the sink road
// writes, byte for byte, and reads back as the batch: whole, and sliced at
// an offset that is not a whole byte of bitmap (re-packed validity, rebased
// text offsets). The output memory starts poisoned, so every byte counts.
TEST(ResultStream, PartsOnSeveralThreadsWriteTheSerialStream) {
  const auto batch = large_batch(300'000);
  for (const arrow::BatchRef& b : {batch, batch->slice(13, 250'001), sample_batch(100), sample_batch(0)}) {
    const auto serial = encode(*b, UINT64_MAX);
    auto layout = arrow::ipc::StreamLayout::make(*b);
    ASSERT_TRUE(layout) << layout.error();
    ASSERT_EQ(layout->size(), serial.size());
    if (b == batch) { ASSERT_GT(serial.size(), kMinParallelStreamBytes * 2); }
    for (uint64_t workers : {1, 2, 4, 8}) {
      SCOPED_TRACE("rows " + std::to_string(b->num_rows) + ", workers " + std::to_string(workers));
      std::vector<uint8_t> out(serial.size(), 0xEE);
      write_result_parts(*layout, out.data(), workers);
      ASSERT_TRUE(out == serial);
    }
    auto contents = arrow::ipc::read_stream(serial);
    ASSERT_TRUE(contents) << contents.error();
    ASSERT_EQ(contents->batches.size(), 1u);
    for (size_t c = 0; c < b->columns.size(); ++c) {
      EXPECT_TRUE(arrow::array_equals(*contents->batches[0]->columns[c], *b->columns[c])) << c;
    }
  }
}

}  // namespace
}  // namespace quorlix::session
