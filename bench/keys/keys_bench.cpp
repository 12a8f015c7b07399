// Key-row encoding of one batch of 8,192 rows for one INTEGER key (in place),
// two INTEGER keys (pair rows), two TEXT keys (composite text) and a mixed
// INTEGER + TEXT key (the general row format), each beside a plain loop that
// copies the same key bytes into a preallocated buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keys.h"

namespace {

using namespace quorlix;

constexpr int64_t kRows = 8192;

arrow::ArrayRef integers(uint64_t seed) {
  std::mt19937_64 rng(seed);
  arrow::Decimal128Builder b(38, 0);
  for (int64_t i = 0; i < kRows; ++i) b.append(int64_t(rng() % 1000));
  return b.finish_unchecked();
}

arrow::ArrayRef words(uint64_t seed) {
  std::mt19937_64 rng(seed);
  arrow::BinaryBuilder b(arrow::utf8());
  for (int64_t i = 0; i < kRows; ++i) b.append("key-" + std::to_string(rng() % 1000));
  return *b.finish();
}

void run_keys(benchmark::State& state, std::vector<arrow::ArrayRef> arrays) {
  memory::Budget budget(uint64_t{1} << 34);
  std::vector<expr::Value> values;
  for (auto& a : arrays) values.push_back(*expr::Value::adopt(a, budget));
  for (auto _ : state) {
    auto keys = keys::Keys::with_text_encoding(values, kRows, budget, true);
    if (!keys) state.SkipWithError(keys.error().c_str());
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The floor: the key bytes of every row copied into one buffer.
void run_copy(benchmark::State& state, std::vector<arrow::ArrayRef> arrays) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    for (int64_t i = 0; i < kRows; ++i) {
      for (const auto& a : arrays) {
        if (a->id() == arrow::TypeId::Decimal128) {
          const uint8_t* p = a->buffers[1]->data() + 16 * i;
          out.insert(out.end(), p, p + 16);
        } else {
          const std::string_view v = a->binary_value(i);
          const int32_t n = int32_t(v.size());
          const auto* np = reinterpret_cast<const uint8_t*>(&n);
          out.insert(out.end(), np, np + 4);
          out.insert(out.end(), v.begin(), v.end());
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_KeysOneInteger(benchmark::State& s) { run_keys(s, {integers(1)}); }
void BM_CopyOneInteger(benchmark::State& s) { run_copy(s, {integers(1)}); }
void BM_KeysTwoIntegers(benchmark::State& s) { run_keys(s, {integers(1), integers(2)}); }
void BM_CopyTwoIntegers(benchmark::State& s) { run_copy(s, {integers(1), integers(2)}); }
void BM_KeysTwoTexts(benchmark::State& s) { run_keys(s, {words(1), words(2)}); }
void BM_CopyTwoTexts(benchmark::State& s) { run_copy(s, {words(1), words(2)}); }
void BM_KeysMixed(benchmark::State& s) { run_keys(s, {integers(1), words(2)}); }
void BM_CopyMixed(benchmark::State& s) { run_copy(s, {integers(1), words(2)}); }

BENCHMARK(BM_KeysOneInteger);
BENCHMARK(BM_CopyOneInteger);
BENCHMARK(BM_KeysTwoIntegers);
BENCHMARK(BM_CopyTwoIntegers);
BENCHMARK(BM_KeysTwoTexts);
BENCHMARK(BM_CopyTwoTexts);
BENCHMARK(BM_KeysMixed);
BENCHMARK(BM_CopyMixed);

}  // namespace
