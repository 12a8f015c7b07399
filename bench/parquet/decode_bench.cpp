// Decode throughput of lineitem.parquet (TPC-H shape, scale 1, Snappy,
// written by the peer engine), one thread, beside the peer engine's own time
// for a one-thread SUM/MAX query over the same columns of the same file.
//   build/release/bench/parquet/parquet_decode_bench
// The file is taken from $QX_LINEITEM, else /tmp/tpch1/lineitem.parquet, else
// generated once into build/release/bench-data/tpch1 (needs node and the
// packages of tests/node). Counters: peer_ms (the peer's query), ratio
// (our decode time / the peer's query time; goal <= 1.0), rows/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "parquet/reader.h"

namespace {

using namespace quorlix;
namespace fs = std::filesystem;

std::string g_file;
double g_peer_all_ms = 0, g_peer_four_ms = 0;

const char* kFour[] = {"l_quantity", "l_extendedprice", "l_discount", "l_shipdate"};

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

std::string locate_file() {
  if (const char* env = std::getenv("QX_LINEITEM")) return env;
  if (fs::exists("/tmp/tpch1/lineitem.parquet")) return "/tmp/tpch1/lineitem.parquet";
  const std::string dir = std::string(QX_BENCH_DATA_DIR) + "/tpch1";
  if (!fs::exists(dir + "/lineitem.parquet")) {
    std::printf("generating scale-1 TPC-H data into %s\n", dir.c_str());
    run("cd " QX_NODE_DIR " && node " QX_SHARED_DIR "/bench/gen-tpch.mjs " + dir + " 1 snappy");
  }
  return dir + "/lineitem.parquet";
}

double peer_ms(const std::string& sql) {
  std::string out = run("cd " QX_NODE_DIR " && node " QX_SOURCE_DIR "/bench/parquet/peer_time.mjs \"" + sql + "\" 5");
  return out.empty() ? 0 : std::atof(out.c_str());
}

void decode(benchmark::State& state, bool four) {
  auto md = parquet::read_metadata_file(g_file);
  if (!md) {
    state.SkipWithError(md.error().c_str());
    return;
  }
  std::vector<size_t> roots;
  for (size_t i = 0; i < (*md)->schema->num_fields(); ++i) {
    if (!four) {
      roots.push_back(i);
      continue;
    }
    for (const char* name : kFour)
      if ((*md)->schema->field(i)->name == name) roots.push_back(i);
  }
  int64_t rows = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto source = parquet::FileSource::open(g_file);
    parquet::ReaderOptions o;
    o.projection = parquet::ProjectionMask::of_roots((*md)->schema->num_fields(), roots);
    auto reader = parquet::BatchReader::open(*source, *md, o);
    if (!reader) {
      state.SkipWithError(reader.error().c_str());
      return;
    }
    while (true) {
      auto b = (*reader)->next();
      if (!b) {
        state.SkipWithError(b.error().c_str());
        return;
      }
      if (!*b) break;
      rows += (**b)->num_rows;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ours_ms = seconds * 1000 / double(state.iterations());
  const double peer = four ? g_peer_four_ms : g_peer_all_ms;
  state.counters["peer_ms"] = peer;
  state.counters["ours_ms"] = ours_ms;
  state.counters["ratio"] = peer > 0 ? ours_ms / peer : 0;
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}

void BM_DecodeAllColumns(benchmark::State& state) { decode(state, false); }
void BM_DecodeFourColumns(benchmark::State& state) { decode(state, true); }

}  // namespace

BENCHMARK(BM_DecodeAllColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeFourColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  g_file = locate_file();
  if (!fs::exists(g_file)) {
    std::printf("no lineitem.parquet (set QX_LINEITEM or install tests/node packages)\n");
    return 0;
  }
  const std::string f = "'" + g_file + "'";
  g_peer_four_ms = peer_ms("SELECT SUM(l_quantity), SUM(l_extendedprice), SUM(l_discount), MAX(l_shipdate) FROM " + f);
  g_peer_all_ms = peer_ms(
      "SELECT SUM(l_orderkey), SUM(l_partkey), SUM(l_suppkey), SUM(l_linenumber), SUM(l_quantity), "
      "SUM(l_extendedprice), SUM(l_discount), SUM(l_tax), MAX(l_returnflag), MAX(l_linestatus), MAX(l_shipdate), "
      "MAX(l_commitdate), MAX(l_receiptdate), MAX(l_shipinstruct), MAX(l_shipmode), MAX(l_comment) FROM " + f);
  std::printf("file %s\npeer one-thread query: four columns %.1f ms, all columns %.1f ms\n", g_file.c_str(),
              g_peer_four_ms, g_peer_all_ms);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
