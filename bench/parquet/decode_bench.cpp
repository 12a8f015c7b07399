// Decode throughput of lineitem.parquet (TPC-H shape, scale 1, Snappy,
// written by the peer engine), one thread, beside the peer engine's own time
// for a one-thread SUM/MAX query over the same columns of the same file.
//   build/release/bench/parquet/parquet_decode_bench
// The file is taken from $QX_LINEITEM, else generated once by
// bench/tpch/gen.py (with the peer's Parquet writer) into
// build/tpch/sf1-snappy-122880-duckdb; the peer is duckdb from build/venv
// (bench/peer_time.py). Counters: peer_ms (the peer's query), ratio
// (our decode time / the peer's query time; goal <= 1.0), rows/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "parquet/reader.h"

namespace {

using namespace quorlix;
namespace fs = std::filesystem;

std::string g_file;
bool g_failed = false;  // a read failed: the exit status is 1

void fail(benchmark::State& state, const std::string& message) {
  g_failed = true;
  state.SkipWithError(message.c_str());
}
double g_peer_all_ms = 0, g_peer_four_ms = 0, g_peer_q01_ms = 0;

// Column sets: every column (empty), q06's four, q01's seven.
const std::vector<std::string> kAll;
const std::vector<std::string> kFour = {"l_quantity", "l_extendedprice", "l_discount", "l_shipdate"};
const std::vector<std::string> kQ01 = {"l_quantity", "l_extendedprice", "l_discount", "l_tax",
                                       "l_returnflag", "l_linestatus", "l_shipdate"};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

const std::string kPython = QX_SOURCE_DIR "/build/venv/bin/python";

std::string locate_file() {
  if (const char* env = std::getenv("QX_LINEITEM")) return env;
  std::printf("TPC-H data at scale 1 (generated on first use)\n");
  std::string dir = run(kPython + " " QX_SOURCE_DIR "/bench/tpch/gen.py --ensure --scale 1 --writer duckdb");
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return dir + "/lineitem.parquet";
}

// The peer's minimum milliseconds for `sql` at one thread, or a negative
// number when it could not be run.
double peer_ms(const std::string& sql) {
  std::string out = run(kPython + " " QX_SOURCE_DIR "/bench/peer_time.py --threads 1 --reps 5 --sql \"" + sql + "\"");
  return out.empty() ? -1 : std::atof(out.c_str());
}

// Times `state`'s iterations, each a read of the whole file through a reader
// with the options `make_options()` gives (made inside the timing, as a
// query would), and sets the time beside the peer's `peer` ms (peer_ms,
// ours_ms, ratio). Returns the rows read over all iterations, or nothing
// when a read failed (the benchmark is then skipped with its error).
template <class MakeOptions>
std::optional<int64_t> timed_reads(benchmark::State& state, const parquet::FileMetadataRef& md,
                                   MakeOptions make_options, double peer) {
  int64_t rows = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const parquet::ReaderOptions o = make_options();
    auto source = parquet::FileSource::open(g_file);
    auto reader = parquet::BatchReader::open(*source, md, o);
    if (!reader) {
      fail(state, reader.error());
      return std::nullopt;
    }
    while (true) {
      auto b = (*reader)->next();
      if (!b) {
        fail(state, b.error());
        return std::nullopt;
      }
      if (!*b) break;
      rows += (**b)->num_rows;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours_ms = seconds * 1000 / double(state.iterations());
  state.counters["peer_ms"] = peer;
  state.counters["ours_ms"] = ours_ms;
  state.counters["ratio"] = peer > 0 ? ours_ms / peer : 0;
  return rows;
}

void decode(benchmark::State& state, const std::vector<std::string>& names, double peer) {
  auto md = parquet::read_metadata_file(g_file);
  if (!md) {
    fail(state, md.error());
    return;
  }
  std::vector<size_t> roots;
  for (size_t i = 0; i < (*md)->schema->num_fields(); ++i) {
    if (names.empty()) {
      roots.push_back(i);
      continue;
    }
    for (const std::string& name : names)
      if ((*md)->schema->field(i)->name == name) roots.push_back(i);
  }
  const auto rows = timed_reads(state, *md, [&] {
    parquet::ReaderOptions o;
    o.projection = parquet::ProjectionMask::of_roots((*md)->schema->num_fields(), roots);
    return o;
  }, peer);
  if (!rows) return;
  state.counters["rows/s"] = benchmark::Counter(double(*rows), benchmark::Counter::kIsRate);
}

// A row filter on l_shipdate (one year, about 15% of rows, scattered) with
// the three other columns decoded only for kept rows, beside the peer's
// one-thread time for the matching filtered SUM.
double g_peer_filtered_ms = 0;
constexpr int32_t kYearStart = 8766, kYearEnd = 9131;  // 1994-01-01 .. 1995-01-01

void BM_FilteredThreeColumns(benchmark::State& state) {
  auto md = parquet::read_metadata_file(g_file);
  if (!md) {
    fail(state, md.error());
    return;
  }
  const auto& schema = *(*md)->schema;
  const size_t n = schema.num_fields();
  std::vector<size_t> out;
  size_t date = n;
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = schema.field(i)->name;
    if (name == "l_shipdate") date = i;
    if (name == "l_quantity" || name == "l_extendedprice" || name == "l_discount") out.push_back(i);
  }
  const auto kept = timed_reads(state, *md, [&] {
    parquet::ReaderOptions o;
    o.projection = parquet::ProjectionMask::of_roots(n, out);
    parquet::RowFilter f;
    f.predicates.push_back({parquet::ProjectionMask::of_roots(n, {date}),
                            [](const arrow::RecordBatch& b) -> Result<arrow::ArrayRef> {
                              // A plain vectorisable compare into a bitmap; NULL
                              // dates come out NULL through the shared validity.
                              const auto& a = *b.columns[0];
                              const int32_t* v = a.values<int32_t>();
                              auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(b.num_rows)));
                              uint8_t* out = bits->mutable_data();
                              for (int64_t i = 0; i < b.num_rows; i += 8) {
                                uint8_t byte = 0;
                                for (int k = 0; k < 8 && i + k < b.num_rows; ++k)
                                  byte |= uint8_t((v[i + k] >= kYearStart && v[i + k] < kYearEnd) << k);
                                out[i >> 3] = byte;
                              }
                              arrow::BufferRef validity = a.offset == 0 ? a.buffers[0] : nullptr;
                              return arrow::make_array(arrow::boolean(), b.num_rows, {validity, bits});
                            }});
    o.row_filter = f;
    return o;
  }, g_peer_filtered_ms);
  if (!kept) return;
  state.counters["kept/iter"] = double(*kept) / double(state.iterations());
}

void BM_DecodeAllColumns(benchmark::State& state) { decode(state, kAll, g_peer_all_ms); }
void BM_DecodeFourColumns(benchmark::State& state) { decode(state, kFour, g_peer_four_ms); }
void BM_DecodeQ01Columns(benchmark::State& state) { decode(state, kQ01, g_peer_q01_ms); }

}  // namespace

BENCHMARK(BM_DecodeAllColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeFourColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeQ01Columns)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FilteredThreeColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  g_file = locate_file();
  if (!fs::exists(g_file)) {
    std::fprintf(stderr, "no lineitem.parquet (set QX_LINEITEM, or run scripts/setup.sh for build/venv)\n");
    return 1;
  }
  const std::string f = "'" + g_file + "'";
  g_peer_four_ms = peer_ms("SELECT SUM(l_quantity), SUM(l_extendedprice), SUM(l_discount), MAX(l_shipdate) FROM " + f);
  g_peer_all_ms = peer_ms(
      "SELECT SUM(l_orderkey), SUM(l_partkey), SUM(l_suppkey), SUM(l_linenumber), SUM(l_quantity), "
      "SUM(l_extendedprice), SUM(l_discount), SUM(l_tax), MAX(l_returnflag), MAX(l_linestatus), MAX(l_shipdate), "
      "MAX(l_commitdate), MAX(l_receiptdate), MAX(l_shipinstruct), MAX(l_shipmode), MAX(l_comment) FROM " + f);
  g_peer_q01_ms = peer_ms("SELECT SUM(l_quantity), SUM(l_extendedprice), SUM(l_discount), SUM(l_tax), "
                          "MAX(l_returnflag), MAX(l_linestatus), MAX(l_shipdate) FROM " + f);
  g_peer_filtered_ms = peer_ms("SELECT SUM(l_quantity), SUM(l_extendedprice), SUM(l_discount) FROM " + f +
                               " WHERE l_shipdate >= DATE '1994-01-01' AND l_shipdate < DATE '1995-01-01'");
  if (g_peer_four_ms < 0 || g_peer_all_ms < 0 || g_peer_q01_ms < 0 || g_peer_filtered_ms < 0) {
    std::fprintf(stderr, "the peer could not run (duckdb in build/venv: run scripts/setup.sh)\n");
    return 1;
  }
  std::printf("file %s\npeer one-thread query: four columns %.1f ms, q01's seven %.1f ms, all columns %.1f ms, "
              "filtered %.1f ms\n",
              g_file.c_str(), g_peer_four_ms, g_peer_q01_ms, g_peer_all_ms, g_peer_filtered_ms);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
