// Columnar kernels over 1M rows, each beside its baseline in the same run:
// memcpy of the bytes the kernel moves (filter, take, concat, row format) and
// std::sort of the raw keys (sort to indices). Read the ratio of each pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "arrow/compute/concat.h"
#include "arrow/compute/filter.h"
#include "arrow/compute/row_format.h"
#include "arrow/compute/sort.h"
#include "arrow/compute/take.h"

namespace quorlix::arrow::compute {
namespace {

// Fixed-seed generators build million-row integer, text and decimal columns, and function-local
// statics let the benchmarks share them. A benchmark runs one kernel over such a column in its
// timing loop and passes the dereferenced result to DoNotOptimize so the work can't be dropped.
// Baselines either copy a byte count derived from the same columns or sort plain keys taken from
// them. Both sides report kRows items per iteration, so their rates compare directly as rows per
// second.
constexpr int64_t kRows = 1 << 20;

// Casting raw 64-bit draws covers the whole int64 range, both signs. A fixed seed yields the same
// column in every run, which keeps timings comparable between runs.
ArrayRef random_int64(int64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  PrimitiveBuilder<int64_t> b(int64());
  b.reserve(n);
  for (int64_t i = 0; i < n; ++i) b.append(int64_t(rng()));
  return b.finish();
}

ArrayRef random_utf8(int64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Lengths drawn below run from 4 to 19 bytes, 11.5 on average, so 12 bytes a row comes out just
  // above the expected text total.
  BinaryBuilder b(utf8(), size_t(n) * 12);
  b.reserve(n);
  std::string s;
  for (int64_t i = 0; i < n; ++i) {
    s.assign(4 + rng() % 16, 'a');
    for (auto& c : s) c = char('a' + rng() % 26);
    b.append(s);
  }
  return *b.finish();
}

ArrayRef random_mask(int64_t n, int percent, uint64_t seed) {
  std::mt19937_64 rng(seed);
  BooleanBuilder b;
  b.reserve(n);
  // The draw is 0 to 99, so percent = 50 sets the bit for 0 to 49. A percent of 0 sets no bits and
  // 100 sets them all.
  for (int64_t i = 0; i < n; ++i) b.append(int(rng() % 100) < percent);
  return b.finish();
}

// Built on the first call and kept until exit, so filter, take, sort, concat and row format all
// read the same values.
const ArrayRef& ints() { static ArrayRef a = random_int64(kRows, 1); return a; }
const ArrayRef& strings() { static ArrayRef a = random_utf8(kRows, 2); return a; }

// For text, the last 32-bit offset gives the total text bytes when offsets start at 0, as in an
// unsliced column; 4 more bytes a row cover the offsets. Other types are counted at 8 bytes a row,
// which fits only 64-bit values.
size_t data_bytes(const ArrayRef& a) {
  return a->type->is_binary_like() ? size_t(a->offsets32()[a->length]) + size_t(a->length) * 4
                                   : size_t(a->length) * 8;
}

// Baseline: memcpy of `bytes` bytes.
void memcpy_bytes(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    // Exposing the pointer and then clobbering memory forces the compiler to treat the copied
    // bytes as read. Without the pair it could remove the memcpy as a dead store.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Items are rows, not bytes, whatever size was copied. The half-size filter copy therefore still
  // reports the full kRows input rows, as the filter kernel does.
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- filter: 50% random selection (arg 0 = plain, 1 = prepared) ----------------

void BM_FilterInt64(benchmark::State& state) {
  auto mask = random_mask(kRows, 50, 3);
  // The predicate is made once before the loop, so the cost of preparing it stays out of the
  // timing and only apply is measured. Arg 1 turns the second parameter on.
  auto pred = *FilterPredicate::make(*mask, state.range(0) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(*pred.apply(ints()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FilterInt64)->Arg(0)->Arg(1);

void BM_FilterInt64_Dense90(benchmark::State& state) {
  // Same seed as the 50 percent mask, hence the same draws: a row kept there is kept here too, and
  // those drawing 50 to 89 are added.
  auto mask = random_mask(kRows, 90, 3);
  auto pred = *FilterPredicate::make(*mask, state.range(0) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(*pred.apply(ints()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FilterInt64_Dense90)->Arg(0)->Arg(1);

void BM_FilterUtf8(benchmark::State& state) {
  auto mask = random_mask(kRows, 50, 3);
  auto pred = *FilterPredicate::make(*mask, state.range(0) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(*pred.apply(strings()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FilterUtf8)->Arg(0)->Arg(1);

// A 50 percent mask keeps about half of the 8-byte values: 1,048,576 * 8 / 2 = 4,194,304 bytes.
void BM_FilterInt64_Baseline_Memcpy(benchmark::State& state) { memcpy_bytes(state, kRows * 8 / 2); }
BENCHMARK(BM_FilterInt64_Baseline_Memcpy);
void BM_FilterUtf8_Baseline_Memcpy(benchmark::State& state) { memcpy_bytes(state, data_bytes(strings()) / 2); }
BENCHMARK(BM_FilterUtf8_Baseline_Memcpy);

// ---- take: random permutation-like u32 indices --------------------------------

ArrayRef random_indices(int64_t n, int64_t bound) {
  std::mt19937_64 rng(4);
  PrimitiveBuilder<uint32_t> b(uint32());
  b.reserve(n);
  // Draws are independent, so indices can repeat and some rows are never taken. The narrowing to
  // uint32 loses nothing while bound is at most 2^32; here it is 2^20.
  for (int64_t i = 0; i < n; ++i) b.append(uint32_t(rng() % uint64_t(bound)));
  return b.finish();
}

void BM_TakeInt64(benchmark::State& state) {
  auto idx = random_indices(kRows, kRows);
  for (auto _ : state) benchmark::DoNotOptimize(*take(ints(), idx));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TakeInt64);

void BM_TakeUtf8(benchmark::State& state) {
  auto idx = random_indices(kRows, kRows);
  for (auto _ : state) benchmark::DoNotOptimize(*take(strings(), idx));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TakeUtf8);

// Take returns as many rows as it has indices, so the full column size is copied. The copy reads
// in sequence while take jumps about, so the ratio also includes the cost of random access.
void BM_TakeInt64_Baseline_Memcpy(benchmark::State& state) { memcpy_bytes(state, kRows * 8); }
BENCHMARK(BM_TakeInt64_Baseline_Memcpy);
void BM_TakeUtf8_Baseline_Memcpy(benchmark::State& state) { memcpy_bytes(state, data_bytes(strings())); }
BENCHMARK(BM_TakeUtf8_Baseline_Memcpy);

// ---- sort to indices ------------------------------------------------------------

void BM_SortInt64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(*sort_to_indices(ints()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortInt64)->Unit(benchmark::kMillisecond);

void BM_SortInt64_Baseline_StdSort(benchmark::State& state) {
  const int64_t* v = ints()->values<int64_t>();
  for (auto _ : state) {
    // std::sort works in place, so a fresh copy is needed each time; otherwise later iterations
    // would sort already ordered keys. The copy is part of the measured time.
    std::vector<int64_t> keys(v, v + kRows);
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortInt64_Baseline_StdSort)->Unit(benchmark::kMillisecond);

// The engine's INTEGER column: Decimal128(38, 0) holding values of a few
// digits, both signs.
const ArrayRef& small_decimals() {
  static ArrayRef a = [] {
    std::mt19937_64 rng(6);
    Decimal128Builder b(38, 0);
    b.reserve(kRows);
    // The modulus gives 0 to 2,000,000, and the shift makes that -1,000,000 to 1,000,000
    // inclusive.
    for (int64_t i = 0; i < kRows; ++i) b.append(int128_t(int64_t(rng() % 2000001) - 1000000));
    return b.finish_unchecked();
  }();
  return a;
}

void BM_SortDecimal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(*sort_to_indices(small_decimals()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortDecimal)->Unit(benchmark::kMillisecond);

void BM_SortDecimal_Baseline_StdSort(benchmark::State& state) {
  const ArrayRef& d = small_decimals();
  for (auto _ : state) {
    // The braces in size_t{kRows} matter: with size_t(kRows) the line would parse as a function
    // declaration instead of a vector.
    std::vector<int128_t> keys(size_t{kRows});
    for (int64_t i = 0; i < kRows; ++i) keys[size_t(i)] = d->decimal_value(i);
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortDecimal_Baseline_StdSort)->Unit(benchmark::kMillisecond);

void BM_SortUtf8(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(*sort_to_indices(strings()));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortUtf8)->Unit(benchmark::kMillisecond);

void BM_SortUtf8_Baseline_StdSort(benchmark::State& state) {
  const ArrayRef& s = strings();
  for (auto _ : state) {
    // The views point into the shared text column, so sorting swaps pointer and length pairs and
    // never moves text. The column is static and outlives them.
    std::vector<std::string_view> keys(size_t{kRows});
    for (int64_t i = 0; i < kRows; ++i) keys[size_t(i)] = s->binary_value(i);
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortUtf8_Baseline_StdSort)->Unit(benchmark::kMillisecond);

void BM_LexsortInt64Utf8(benchmark::State& state) {
  // Few distinct first keys, so the second column decides often.
  std::mt19937_64 rng(5);
  PrimitiveBuilder<int64_t> b(int64());
  // With 100 distinct keys, about 10,500 rows share each one, and ties among them fall to the text
  // column.
  for (int64_t i = 0; i < kRows; ++i) b.append(int64_t(rng() % 100));
  auto first = b.finish();
  for (auto _ : state)
    benchmark::DoNotOptimize(*lexsort_to_indices({{first, {}}, {strings(), {true, false}}}));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LexsortInt64Utf8)->Unit(benchmark::kMillisecond);

void BM_LexsortInt64Utf8_Baseline_StdSort(benchmark::State& state) {
  // The same seed as in the lexsort benchmark reproduces its first key column exactly, so both
  // sides order the same pairs.
  std::mt19937_64 rng(5);
  std::vector<std::pair<int64_t, std::string_view>> base(size_t{kRows});
  for (int64_t i = 0; i < kRows; ++i) base[size_t(i)] = {int64_t(rng() % 100), strings()->binary_value(i)};
  for (auto _ : state) {
    auto keys = base;
    // Integers ascend and ties put the larger text first, so (3, "b") comes before (3, "a"). Both
    // tests are strict, as std::sort requires.
    std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
      return x.first < y.first || (x.first == y.first && y.second < x.second);
    });
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LexsortInt64Utf8_Baseline_StdSort)->Unit(benchmark::kMillisecond);

// ---- concat: 16 slices ------------------------------------------------------------

std::vector<ArrayRef> sixteen_slices(const ArrayRef& a) {
  std::vector<ArrayRef> out;
  const int64_t step = kRows / 16;
  // The step is 65,536 rows. Both the loop and the step rely on kRows, so the array must have that
  // many rows, and kRows must stay a multiple of 16: with 100 rows the step would be 6 and a
  // seventeenth slice at 96 would run past the end.
  for (int64_t at = 0; at < kRows; at += step) out.push_back(slice(a, at, step));
  return out;
}

void BM_ConcatInt64(benchmark::State& state) {
  auto parts = sixteen_slices(ints());
  for (auto _ : state) benchmark::DoNotOptimize(*concat(parts));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ConcatInt64);

void BM_ConcatUtf8(benchmark::State& state) {
  auto parts = sixteen_slices(strings());
  for (auto _ : state) benchmark::DoNotOptimize(*concat(parts));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ConcatUtf8);

void BM_ConcatInt64_Baseline_Memcpy(benchmark::State& state) { memcpy_bytes(state, kRows * 8); }
BENCHMARK(BM_ConcatInt64_Baseline_Memcpy);
void BM_ConcatUtf8_Baseline_Memcpy(benchmark::State& state) { memcpy_bytes(state, data_bytes(strings())); }
BENCHMARK(BM_ConcatUtf8_Baseline_Memcpy);

// ---- row format encoding ------------------------------------------------------------

void BM_RowFormatInt64(benchmark::State& state) {
  // The converter is made once and reused, so its setup is not timed.
  auto conv = *RowConverter::make({{int64()}});
  for (auto _ : state) benchmark::DoNotOptimize(*conv.convert({ints()}));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowFormatInt64);

void BM_RowFormatInt64Utf8(benchmark::State& state) {
  auto conv = *RowConverter::make({{int64()}, {utf8(), true, true}});
  for (auto _ : state) benchmark::DoNotOptimize(*conv.convert({ints(), strings()}));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowFormatInt64Utf8);

void BM_RowFormatInt64_Baseline_Memcpy(benchmark::State& state) { memcpy_bytes(state, kRows * 8); }
BENCHMARK(BM_RowFormatInt64_Baseline_Memcpy);
void BM_RowFormatInt64Utf8_Baseline_Memcpy(benchmark::State& state) {
  // The sum is the size of the two input columns, text offsets included, not the size of the
  // encoded rows.
  memcpy_bytes(state, kRows * 8 + data_bytes(strings()));
}
BENCHMARK(BM_RowFormatInt64Utf8_Baseline_Memcpy);

}  // namespace
}  // namespace quorlix::arrow::compute
