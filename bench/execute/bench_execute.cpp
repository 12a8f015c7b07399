// Times the single-table road (execute::prepare + execute) on TPC-H-shaped
// queries over DATADIR/lineitem.parquet, the file registered as table
// `lineitem`. Prints one line per query and worker count: rows and the
// minimum and median milliseconds over the repetitions, and the budget's
// peak bytes of the last repetition.
//
// Usage: bench_execute DATADIR WORKERS [reps=3] [query files...]
// QX_ROAD=baseline runs every query on the baseline road (scan lanes, one
// aggregation) even where the pipelined aggregation would be chosen.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "execute.h"

using namespace quorlix;

// The file's text, or nothing when it cannot be read.
static std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_execute DATADIR WORKERS [reps] [query.sql...]\n");
    return 2;
  }
  const std::string data = argv[1];
  const uint64_t workers = std::stoull(argv[2]);
  const int reps = argc > 3 ? std::stoi(argv[3]) : 3;
  std::vector<std::string> files;
  for (int i = 4; i < argc; ++i) files.push_back(argv[i]);
  execute::TableMap tables{{"lineitem", data + "/lineitem.parquet"}};
  execute::Options options;
  options.workers = workers;
  options.memory_bytes = uint64_t(8) << 30;
  options.predicate_cache_bytes = 16 << 20;
  if (const char* b = std::getenv("QX_BATCH_ROWS")) options.batch_rows = std::stoull(b);
  // Any failure (an unreadable file, a refused or failed query) is printed
  // and makes the exit status 1, after the other queries have run.
  int status = 0;
  for (const auto& file : files) {
    const auto text = read_file(file);
    if (!text) {
      std::printf("%s\terror=cannot read the query file\n", file.c_str());
      status = 1;
      continue;
    }
    std::string sql = *text;
    const std::string from = "read_parquet('@DATA@/lineitem.parquet')";
    if (auto at = sql.find(from); at != std::string::npos) sql.replace(at, from.size(), "lineitem");
    std::vector<double> times;
    int64_t rows = 0;
    uint64_t peak = 0;
    for (int r = 0; r < reps; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto prepared = execute::prepare(sql, tables, options);
      if (!prepared) {
        std::printf("%s\terror=%s\n", file.c_str(), prepared.error().c_str());
        status = 1;
        break;
      }
      const char* road = std::getenv("QX_ROAD");
      auto result = road && std::string(road) == "baseline"
                        ? execute::execute_baseline(*prepared, options,
                                                    memory::Budget(options.memory_bytes))
                        : execute::execute(*prepared, options);
      if (!result) {
        std::printf("%s\terror=%s\n", file.c_str(), result.error().c_str());
        status = 1;
        break;
      }
      rows = result->batch->num_rows;
      peak = result->metrics.peak_memory_bytes;
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (times.empty()) continue;
    std::sort(times.begin(), times.end());
    std::string name = file.substr(file.find_last_of('/') + 1);
    std::printf("%s\tworkers=%llu\trows=%lld\tmin_ms=%.1f\tmedian_ms=%.1f\tpeak_mb=%.1f\n",
                name.c_str(), (unsigned long long)workers, (long long)rows, times[0],
                times[times.size() / 2], double(peak) / (1 << 20));
  }
  return status;
}
