// Arithmetic, comparison and CAST kernels at 8,192 rows per batch, each
// beside a plain C++ loop over the same data (the "Baseline" rows).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "expr/arith.h"
#include "expr/casts.h"
#include "expr/numeric_compare.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

constexpr int64_t kRows = 8192;
using types::Type;

arrow::ArrayRef exact_column(uint64_t seed, bool with_nulls, int64_t range = 1000000) {
  std::mt19937_64 rng(seed);
  arrow::Decimal128Builder b(38, 0);
  for (int64_t i = 0; i < kRows; ++i) {
    if (with_nulls && rng() % 10 == 0) {
      b.append_null();
    } else {
      b.append(int128(int64_t(rng() % uint64_t(2 * range)) - range));
    }
  }
  return b.finish_unchecked();
}

arrow::ArrayRef real_column(uint64_t seed) {
  std::mt19937_64 rng(seed);
  arrow::PrimitiveBuilder<double> b(arrow::float64());
  for (int64_t i = 0; i < kRows; ++i) b.append(double(rng() % 100000) / 7.0);
  return b.finish();
}

void exact(benchmark::State& state, Op op, bool with_nulls) {
  auto l = exact_column(1, with_nulls), r = exact_column(2, with_nulls);
  for (auto _ : state) {
    auto out = exact_arithmetic(op, *l, Type::integer(), *r, Type::integer(), Type::integer());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same sum over the same 128-bit buffers with no checks at all.
void exact_baseline(benchmark::State& state, Op op) {
  auto l = exact_column(1, false), r = exact_column(2, false);
  std::vector<int128> out(kRows);
  const int128* a = l->values<int128>();
  const int128* b = r->values<int128>();
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) out[size_t(i)] = op == Op::Mul ? a[i] * b[i] : a[i] + b[i];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ExactAdd(benchmark::State& s) { exact(s, Op::Add, false); }
void BM_ExactAddNulls(benchmark::State& s) { exact(s, Op::Add, true); }
void BM_ExactMul(benchmark::State& s) { exact(s, Op::Mul, false); }
void BM_ExactMulNulls(benchmark::State& s) { exact(s, Op::Mul, true); }
void BM_BaselineAdd128(benchmark::State& s) { exact_baseline(s, Op::Add); }
void BM_BaselineMul128(benchmark::State& s) { exact_baseline(s, Op::Mul); }

// Wide values force the checked per-row road.
void BM_ExactAddCheckedRoad(benchmark::State& state) {
  auto l = exact_column(1, false, int64_t(1) << 62), r = exact_column(2, false, int64_t(1) << 62);
  for (auto _ : state) {
    auto out = exact_arithmetic(Op::Add, *l, Type::integer(), *r, Type::decimal(1), Type::decimal(1));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RealMul(benchmark::State& state) {
  auto l = real_column(1), r = real_column(2);
  for (auto _ : state) {
    auto out = real_arithmetic(Op::Mul, l, Type::real(), r, Type::real());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BaselineRealMul(benchmark::State& state) {
  auto l = real_column(1), r = real_column(2);
  std::vector<double> out(kRows);
  const double* a = l->values<double>();
  const double* b = r->values<double>();
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) out[size_t(i)] = a[i] * b[i];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// x < 500 through the evaluator's literal road (column node plus literal).
void BM_CompareLiteral(benchmark::State& state) {
  memory::Budget budget(uint64_t(1) << 40);
  auto in = bound::input(budget, {exact_column(1, false)});
  Expr e = bound::bin(Op::Lt, bound::col(0, Type::integer()), bound::lit(500), Type::boolean());
  for (auto _ : state) {
    auto out = e.eval(in, budget);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BaselineCompareLiteral(benchmark::State& state) {
  auto l = exact_column(1, false);
  std::vector<uint8_t> bits(kRows / 8);
  const int128* a = l->values<int128>();
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; i += 8) {
      uint8_t byte = 0;
      for (int k = 0; k < 8; ++k) byte |= uint8_t(a[i + k] < 500) << k;
      bits[size_t(i / 8)] = byte;
    }
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

arrow::ArrayRef text_numbers() {
  std::mt19937_64 rng(5);
  arrow::BinaryBuilder b(arrow::utf8());
  for (int64_t i = 0; i < kRows; ++i) b.append(std::to_string(int64_t(rng() % 2000000) - 1000000));
  return *b.finish();
}

void BM_CastTextToInteger(benchmark::State& state) {
  memory::Budget budget(uint64_t(1) << 40);
  auto v = bound::value(budget, text_numbers());
  for (auto _ : state) {
    auto out = casts::convert(v, Type::text(), Type::integer(), budget);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BaselineStrtoll(benchmark::State& state) {
  auto t = text_numbers();
  std::vector<int128> out(kRows);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) {
      const std::string_view s = t->binary_value(i);
      char buf[32];
      std::memcpy(buf, s.data(), s.size());
      buf[s.size()] = 0;
      out[size_t(i)] = std::strtoll(buf, nullptr, 10);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_ExactAdd);
BENCHMARK(BM_ExactAddNulls);
BENCHMARK(BM_BaselineAdd128);
BENCHMARK(BM_ExactMul);
BENCHMARK(BM_ExactMulNulls);
BENCHMARK(BM_BaselineMul128);
BENCHMARK(BM_ExactAddCheckedRoad);
BENCHMARK(BM_RealMul);
BENCHMARK(BM_BaselineRealMul);
BENCHMARK(BM_CompareLiteral);
BENCHMARK(BM_BaselineCompareLiteral);
BENCHMARK(BM_CastTextToInteger);
BENCHMARK(BM_BaselineStrtoll);

}  // namespace
}  // namespace quorlix::expr

BENCHMARK_MAIN();
