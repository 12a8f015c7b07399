// Arrow IPC encode/decode throughput against a plain memcpy of the same
// bytes (the floor any writer or reader that copies once must pay).
//   build/release/bench/ipc/ipc_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "arrow/ipc/reader.h"
#include "arrow/ipc/writer.h"

namespace {

using namespace quorlix::arrow;

// One batch feeds four benchmarks: batch() builds it on first use, and stream_bytes() encodes it
// once for the copy and stream-read loops. The write loop encodes the batch or a slice of it,
// while the file benchmark writes and reads back within each iteration. Rates are all based on a
// stream encoding's size, so they can be compared.
constexpr int64_t kRows = 1 << 20;

// int64, float64 and a short Utf8 column, one row in ten NULL.
BatchRef make_batch() {
  std::mt19937_64 rng(1);
  PrimitiveBuilder<int64_t> ints(int64());
  PrimitiveBuilder<double> floats(float64());
  BinaryBuilder text(utf8(), size_t(kRows) * 8);
  for (int64_t i = 0; i < kRows; ++i) {
    // Rows 3, 13, 23 and so on are NULL in all three columns at once. They draw nothing from rng,
    // since a conditional evaluates only the chosen side.
    const bool null = i % 10 == 3;
    null ? ints.append_null() : ints.append(int64_t(rng()));
    null ? floats.append_null() : floats.append(double(rng() % 100000) / 7);
    // The length is 1 to 12, so a non-NULL text is never empty and never runs past the 16-letter
    // literal.
    null ? text.append_null() : text.append(std::string_view("abcdefghijklmnop", 1 + rng() % 12));
  }
  return *RecordBatch::make(
      schema({field("i", int64()), field("f", float64()), field("s", utf8())}),
      {ints.finish(), floats.finish(), *text.finish()});
}

const BatchRef& batch() {
  static BatchRef b = make_batch();
  return b;
}

const std::vector<uint8_t>& stream_bytes() {
  static std::vector<uint8_t> bytes = [] {
    ipc::MemorySink sink;
    (void)ipc::write_stream(sink, *batch());
    return sink.take();
  }();
  return bytes;
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const auto& src = stream_bytes();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied bytes are observed; otherwise it could drop a memcpy
    // whose result nobody reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_WriteStream(benchmark::State& state) {
  // range(0): slice offset; 3 forces bitmap re-packing and offset rebasing.
  BatchRef b = state.range(0) ? batch()->slice(state.range(0), kRows - state.range(0)) : batch();
  // Measured on b after slicing, so for offset 3 the reservation and the byte rate both cover
  // 1,048,573 rows.
  const uint64_t size = *ipc::stream_size(*b);
  for (auto _ : state) {
    ipc::MemorySink sink;
    sink.reserve(size);
    if (!ipc::write_stream(sink, *b)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_WriteStream)->Arg(0)->Arg(3);

void BM_ReadStream(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  for (auto _ : state) {
    auto r = ipc::read_stream(bytes);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r->batches.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_ReadStream);

void BM_FileWriteThenRead(benchmark::State& state) {
  for (auto _ : state) {
    ipc::MemorySink sink;
    auto w = ipc::FileWriter::open(sink, batch()->schema);
    if (!w || !w->write(*batch()) || !w->finish()) state.SkipWithError("write failed");
    ipc::MemorySource src(sink.bytes());
    auto r = ipc::FileReader::open(src);
    if (!r) state.SkipWithError("open failed");
    auto b = r->read_batch(0);
    if (!b) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(b->value().get());
  }
  // Counts the stream encoding's size once per write and read together, not the size of the file
  // form.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream_bytes().size()));
}
BENCHMARK(BM_FileWriteThenRead);

}  // namespace

BENCHMARK_MAIN();
