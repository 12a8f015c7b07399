// LIKE over one batch of 8,192 texts, for each pattern form the compiled
// matcher distinguishes, beside a plain loop that answers the same question
// with std::string_view (the floor a hand-written filter would reach).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "expr/text.h"

namespace {

using namespace quorlix;

constexpr int64_t kRows = 8192;

const arrow::ArrayRef& texts() {
  static const arrow::ArrayRef column = [] {
    std::mt19937_64 rng(1);
    arrow::BinaryBuilder b(arrow::utf8());
    for (int64_t i = 0; i < kRows; ++i) {
      std::string s;
      const int len = 8 + int(rng() % 32);
      for (int k = 0; k < len; ++k) s += char('a' + rng() % 26);
      if (rng() % 4 == 0) s.insert(rng() % s.size(), "needle");
      if (rng() % 4 == 0) s = "abc" + s;
      b.append(s);
    }
    return *b.finish();
  }();
  return column;
}

void run_like(benchmark::State& state, const char* pattern) {
  const auto& column = texts();
  for (auto _ : state) {
    const expr::LikePattern compiled(pattern);
    benchmark::DoNotOptimize(expr::like_column(*column, compiled, false));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

template <class F>
void run_plain(benchmark::State& state, F&& test) {
  const auto& column = texts();
  std::vector<uint8_t> out(kRows);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) out[size_t(i)] = test(column->binary_value(i));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_LikePrefix(benchmark::State& s) { run_like(s, "abc%"); }
void BM_PlainPrefix(benchmark::State& s) {
  run_plain(s, [](std::string_view v) { return v.starts_with("abc"); });
}
void BM_LikeSuffix(benchmark::State& s) { run_like(s, "%xyz"); }
void BM_PlainSuffix(benchmark::State& s) {
  run_plain(s, [](std::string_view v) { return v.ends_with("xyz"); });
}
void BM_LikeContains(benchmark::State& s) { run_like(s, "%needle%"); }
void BM_PlainContains(benchmark::State& s) {
  run_plain(s, [](std::string_view v) { return v.find("needle") != std::string_view::npos; });
}
void BM_LikeEquals(benchmark::State& s) { run_like(s, "abcneedle"); }
void BM_PlainEquals(benchmark::State& s) {
  run_plain(s, [](std::string_view v) { return v == "abcneedle"; });
}
void BM_LikeUnderscore(benchmark::State& s) { run_like(s, "a_c%e%"); }
void BM_PlainUnderscore(benchmark::State& s) {
  // The same question asked by hand: 'a', any byte, 'c', then an 'e'
  // somewhere after (the data is ASCII here).
  run_plain(s, [](std::string_view v) {
    return v.size() >= 3 && v[0] == 'a' && v[2] == 'c' && v.find('e', 3) != std::string_view::npos;
  });
}

BENCHMARK(BM_LikePrefix);
BENCHMARK(BM_PlainPrefix);
BENCHMARK(BM_LikeSuffix);
BENCHMARK(BM_PlainSuffix);
BENCHMARK(BM_LikeContains);
BENCHMARK(BM_PlainContains);
BENCHMARK(BM_LikeEquals);
BENCHMARK(BM_PlainEquals);
BENCHMARK(BM_LikeUnderscore);
BENCHMARK(BM_PlainUnderscore);

}  // namespace
