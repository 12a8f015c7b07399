// Times the build of a dense join index (make + populate) over N build rows,
// with no helpers and with helpers granted from an 8-worker budget, for keys
// that ascend (a file sorted by its key: lineitem by l_orderkey) and for
// shuffled keys, then of a hashed index over 150,000 pair keys (at most N)
// on one thread. Prints one line per shape: the minimum milliseconds of
// make and of populate on each road.
//
// Usage: join_build_bench [rows=6000000] [reps=7] [workers=8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "expr.h"
#include "join_index.h"
#include "keys.h"
#include "memory.h"
#include "rel/split_work.h"

using namespace quorlix;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Milliseconds of make and of populate.
std::pair<double, double> build_ms(const keys::Keys& keys, uint64_t rows, const memory::Budget& budget,
                                   uint64_t workers) {
  const auto start = Clock::now();
  const rel::split_work::Helpers helpers =
      workers > 1 ? rel::split_work::Helpers::ask(budget, workers, 8) : rel::split_work::Helpers();
  auto index = join_index::JoinIndex::make(keys, rows, budget, true, helpers);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().c_str());
    std::exit(1);
  }
  const double made = ms_since(start);
  const auto populating = Clock::now();
  arrow::PodArray<int32_t> chains = join_index::row_chains(size_t(rows));
  index->populate(keys, chains.data(), chains.size(), helpers);
  return {made, ms_since(populating)};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 6000000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  const uint64_t workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8;
  for (const bool ascending : {true, false}) {
    // About four rows per key, like lineitem's order keys.
    std::vector<int64_t> values(rows);
    for (uint64_t r = 0; r < rows; ++r) values[r] = int64_t(r / 4) * 3 + 1;
    if (!ascending) std::shuffle(values.begin(), values.end(), std::mt19937_64(7));
    arrow::Decimal128Builder b(38, 0);
    for (int64_t v : values) b.append(types::int128(v));
    memory::Budget budget(uint64_t(8) << 30);
    auto value = expr::Value::adopt(b.finish_unchecked(), budget);
    if (!value) return 1;
    std::vector<expr::Value> columns{*value};
    auto keys = keys::Keys::with_text_encoding(columns, rows, budget, true);
    if (!keys) return 1;
    std::pair<double, double> serial{1e30, 1e30}, split{1e30, 1e30};
    const auto keep_min = [](std::pair<double, double>& best, std::pair<double, double> t) {
      best = {std::min(best.first, t.first), std::min(best.second, t.second)};
    };
    for (int i = 0; i < reps; ++i) {
      keep_min(serial, build_ms(*keys, rows, budget, 1));
      keep_min(split, build_ms(*keys, rows, budget, workers));
    }
    std::printf("%s keys, %llu rows: make %.1f / %.1f ms, populate %.1f / %.1f ms (1 / %llu workers)\n",
                ascending ? "ascending" : "shuffled", (unsigned long long)rows, serial.first, split.first,
                serial.second, split.second, (unsigned long long)workers);
  }
  {
    // Keys spread over fifty times as many values as rows take the hashed
    // form: about two rows per key in ascending order, like q10's
    // lineitem rows of one quarter's returned orders (115,525 rows over
    // six million order keys).
    const uint64_t sparse_rows = std::min<uint64_t>(rows, 115525);
    std::mt19937_64 rng(11);
    arrow::Decimal128Builder b(38, 0);
    int64_t key = 1;
    for (uint64_t r = 0; r < sparse_rows; ++r) {
      if (rng() % 2 == 0) key += 1 + int64_t(rng() % 200);
      b.append(types::int128(key));
    }
    memory::Budget budget(uint64_t(8) << 30);
    auto value = expr::Value::adopt(b.finish_unchecked(), budget);
    if (!value) return 1;
    std::vector<expr::Value> columns{*value};
    auto keys = keys::Keys::with_text_encoding(columns, sparse_rows, budget, true);
    if (!keys) return 1;
    std::pair<double, double> serial{1e30, 1e30}, split{1e30, 1e30};
    for (int i = 0; i < reps; ++i) {
      auto t = build_ms(*keys, sparse_rows, budget, 1);
      serial = {std::min(serial.first, t.first), std::min(serial.second, t.second)};
      t = build_ms(*keys, sparse_rows, budget, workers);
      split = {std::min(split.first, t.first), std::min(split.second, t.second)};
    }
    std::printf("sparse keys, %llu rows: make %.1f / %.1f ms, populate %.1f / %.1f ms (1 / %llu workers, hashed form)\n",
                (unsigned long long)sparse_rows, serial.first, split.first, serial.second, split.second,
                (unsigned long long)workers);
  }
  {
    // Pair keys take the hashed form: a unique ascending first key and a
    // small second one, like q05's customers keyed on (c_custkey,
    // c_nationkey), built on the calling thread before q05's other inputs
    // run.
    const uint64_t pair_rows = std::min<uint64_t>(rows, 150000);
    arrow::Decimal128Builder first(38, 0), second(38, 0);
    std::mt19937_64 rng(7);
    for (uint64_t r = 0; r < pair_rows; ++r) {
      first.append(types::int128(int64_t(r) + 1));
      second.append(types::int128(int64_t(rng() % 25)));
    }
    memory::Budget budget(uint64_t(8) << 30);
    auto a = expr::Value::adopt(first.finish_unchecked(), budget);
    auto b = expr::Value::adopt(second.finish_unchecked(), budget);
    if (!a || !b) return 1;
    std::vector<expr::Value> columns{*a, *b};
    auto keys = keys::Keys::with_text_encoding(columns, pair_rows, budget, true);
    if (!keys) return 1;
    std::pair<double, double> serial{1e30, 1e30};
    for (int i = 0; i < reps; ++i) {
      const auto t = build_ms(*keys, pair_rows, budget, 1);
      serial = {std::min(serial.first, t.first), std::min(serial.second, t.second)};
    }
    std::printf("pair keys, %llu rows: make %.1f ms, populate %.1f ms (hashed form)\n",
                (unsigned long long)pair_rows, serial.first, serial.second);
  }
  return 0;
}
