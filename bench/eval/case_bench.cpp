// A 4-arm CASE over one batch of 8,192 INTEGER rows, evaluated by the
// engine (row routing, one gather per arm, one concatenation and one final
// gather), beside a plain if/else loop over the same int64 values.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "expr.h"

namespace {

using namespace quorlix;
using expr::Expr;
using expr::Op;
using types::Type;

// Compares a CASE expression tree, evaluated over a decimal column, with a nested conditional over
// plain integers. Both sides draw their input from the same seeded generator, and the tree's arms
// and the conditional must keep the same thresholds and results for the comparison to hold.
constexpr int64_t kRows = 8192;

std::vector<int64_t> raw_values() {
  std::mt19937_64 rng(2);
  std::vector<int64_t> v(kRows);
  // Values are 0 to 99, so each of the four arms takes about a fifth of the rows and the rest, 80
  // to 99, reach the else branch.
  for (auto& x : v) x = int64_t(rng() % 100);
  return v;
}

Expr four_arm_case() {
  const Type I = Type::integer(), B = Type::boolean();
  expr::kind::Case c;
  c.else_branch = Expr::literal(expr::int128(0), I);
  for (int k = 1; k <= 4; ++k) {
    // Arm k tests x < 20k and yields x + k, and order matters because the ranges overlap. For x =
    // 45 the first two tests fail, x < 60 holds, and the result is 48.
    c.arms.push_back({Expr::binary(Op::Lt, Expr::column(0, I), Expr::literal(expr::int128(20 * k), I), B),
                      Expr::binary(Op::Add, Expr::column(0, I), Expr::literal(expr::int128(k), I), I)});
  }
  return Expr{std::move(c), I};
}

void BM_Case4Arms(benchmark::State& state) {
  const auto raw = raw_values();
  arrow::Decimal128Builder b(38, 0);
  for (int64_t x : raw) b.append(x);
  memory::Budget budget(uint64_t{1} << 34);
  expr::Input input;
  input.columns.emplace_back(*expr::Value::adopt(b.finish_unchecked(), budget));
  input.rows = kRows;
  const Expr e = four_arm_case();
  for (auto _ : state) {
    auto v = e.eval(input, budget);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PlainIfElse4Arms(benchmark::State& state) {
  const auto raw = raw_values();
  std::vector<int64_t> out(kRows);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRows; ++i) {
      const int64_t x = raw[size_t(i)];
      out[size_t(i)] = x < 20 ? x + 1 : x < 40 ? x + 2 : x < 60 ? x + 3 : x < 80 ? x + 4 : 0;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_Case4Arms);
BENCHMARK(BM_PlainIfElse4Arms);

}  // namespace
