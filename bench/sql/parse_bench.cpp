// Parse time of INSERT ... VALUES texts (1 MiB and 8 MiB) and of the bench
// queries, each beside tokenizing the same text alone, so the parser's own
// share reads off one run. Linear parsing shows as equal bytes/s at 1 and
// 8 MiB.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sql/parser.h"
#include "sql/tokenizer.h"

namespace {

using quorlix::sql::Dialect;

// Only the parse benchmarks take a dialect; tokenize is called with the text alone.
constexpr Dialect kQuery{"QueryDialect", true};

// INSERT INTO t (a, b, c) VALUES (i, 'text', -1.5), ... of about `bytes`.
std::string insert_text(size_t bytes) {
  std::string text = "INSERT INTO t (a, b, c) VALUES ";
  size_t row = 0;
  // The size is tested before each row, so the text ends on a whole row, at or just past the
  // requested bytes.
  while (text.size() < bytes) {
    if (row) text += ", ";
    // The text and the amount repeat while the first value keeps counting: row 1000 gives (1000,
    // 'value 0', -30.25), as 1000 % 97 is 30.
    text += "(" + std::to_string(row) + ", 'value " + std::to_string(row % 1000) + "', -" +
            std::to_string(row % 97) + ".25)";
    ++row;
  }
  return text;
}

// Built on the first call and then shared, so the tokenize and parse benchmarks read the same
// bytes. The text is an argument of the helper, so it is complete before the timed loop starts.
const std::string& insert_1mib() {
  static const std::string text = insert_text(1u << 20);
  return text;
}
const std::string& insert_8mib() {
  static const std::string text = insert_text(8u << 20);
  return text;
}

std::vector<std::string> load_queries() {
  std::vector<std::string> out;
  std::filesystem::path dir = std::filesystem::path(QX_SOURCE_DIR) / "bench" / "queries";
  std::error_code ec;
  // A missing directory gives an empty list instead of an exception, and the query benchmarks turn
  // that into a skip.
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".sql") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Each search starts again from the front, which ends because the replacement does not contain
    // the marker. The 6 is the marker's length: "@DATA@/x.parquet" becomes "/data/x.parquet".
    for (size_t p; (p = text.find("@DATA@")) != std::string::npos;) text.replace(p, 6, "/data");
    out.push_back(std::move(text));
  }
  return out;
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = load_queries();
  return q;
}

void tokenize_bench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = quorlix::sql::tokenize(text);
    if (!r) state.SkipWithError(r.error().c_str());
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_bench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = quorlix::sql::parse(text, kQuery);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Tokenize_Insert1MiB(benchmark::State& s) { tokenize_bench(s, insert_1mib()); }
void BM_Parse_Insert1MiB(benchmark::State& s) { parse_bench(s, insert_1mib()); }
void BM_Tokenize_Insert8MiB(benchmark::State& s) { tokenize_bench(s, insert_8mib()); }
void BM_Parse_Insert8MiB(benchmark::State& s) { parse_bench(s, insert_8mib()); }

void BM_Tokenize_BenchQueries(benchmark::State& state) {
  // Skipping before the loop makes the loop run zero times. This call also loads the files, which
  // keeps disk reads out of the measured time.
  if (queries().empty()) state.SkipWithError("no bench queries");
  size_t bytes = 0;
  // One iteration covers the whole set of queries, so the bytes per iteration are the sum of their
  // sizes: texts of 300 and 500 bytes count as 800.
  for (const std::string& q : queries()) bytes += q.size();
  for (auto _ : state) {
    for (const std::string& q : queries()) benchmark::DoNotOptimize(quorlix::sql::tokenize(q));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Parse_BenchQueries(benchmark::State& state) {
  if (queries().empty()) state.SkipWithError("no bench queries");
  size_t bytes = 0;
  for (const std::string& q : queries()) bytes += q.size();
  // The reported time is for one pass over the full set, not for one query, as in the tokenize
  // counterpart.
  for (auto _ : state) {
    for (const std::string& q : queries()) {
      auto r = quorlix::sql::parse(q, kQuery);
      if (!r) state.SkipWithError(r.error().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Tokenize_Insert1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Insert1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize_Insert8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Insert8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize_BenchQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_BenchQueries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
