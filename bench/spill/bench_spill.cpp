// Spilled versus in-memory runs of a large ORDER BY, a large GROUP BY, TPC-H
// q18 and a large join.
//
// Usage: bench_spill DATADIR [reps=3] [query names...]
// DATADIR/<table>.parquet is table <table> (lineitem, orders, customer).
// Without names every query runs. Each query runs first in
// memory (relational road, no spill settings, a roomy budget) to find its
// peak bytes, then with spill settings under a quarter of that peak. Prints
// one line per road: query, road, budget, min ms, peak bytes and the spill
// counters; the last line per query is the budget to give the peer engine.
// order_limit (ORDER BY ... LIMIT 3000) spills at 64 MiB instead, where its
// rows fit in memory.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "execute.h"

using namespace quorlix;

namespace {

struct Query {
  const char* name;
  const char* sql;
  // The spilled run's budget when not 0 (else a quarter of the in-memory
  // peak): a budget the query's rows fit in, to show what the spill
  // settings alone cost.
  uint64_t spill_budget = 0;
};

const Query kQueries[] = {
    {"order_by",
     "SELECT l_orderkey, l_linenumber, l_extendedprice, l_comment FROM lineitem "
     "ORDER BY l_comment, l_extendedprice DESC, l_orderkey, l_linenumber LIMIT 10"},
    {"group_by",
     "SELECT l_orderkey, SUM(l_quantity) AS q, COUNT(*) AS n FROM lineitem "
     "GROUP BY l_orderkey HAVING SUM(l_quantity) > 350"},
    {"q18",
     "SELECT c.c_name, c.c_custkey, o.o_orderkey, o.o_orderdate, o.o_totalprice, SUM(l.l_quantity) AS total_qty "
     "FROM customer c JOIN orders o ON c.c_custkey = o.o_custkey "
     "JOIN lineitem l ON o.o_orderkey = l.l_orderkey "
     "WHERE o.o_orderkey IN (SELECT l_orderkey FROM lineitem GROUP BY l_orderkey HAVING SUM(l_quantity) > 300) "
     "GROUP BY c.c_name, c.c_custkey, o.o_orderkey, o.o_orderdate, o.o_totalprice "
     "ORDER BY 5 DESC, 4, 3 LIMIT 100"},
    {"join",
     "SELECT o.o_orderpriority, COUNT(*) AS n, SUM(l.l_extendedprice) AS s "
     "FROM lineitem l JOIN orders o ON l.l_orderkey = o.o_orderkey "
     "GROUP BY o.o_orderpriority"},
    {"order_limit",
     "SELECT l_orderkey, l_linenumber, l_shipdate, l_extendedprice FROM lineitem "
     "ORDER BY l_extendedprice DESC, l_orderkey, l_linenumber LIMIT 3000",
     uint64_t(64) << 20},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_spill DATADIR [reps]\n");
    return 2;
  }
  const std::string data = argv[1];
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<std::string> wanted(argv + std::min(argc, 3), argv + argc);
  const execute::TableMap tables = {{"lineitem", data + "/lineitem.parquet"},
                                    {"orders", data + "/orders.parquet"},
                                    {"customer", data + "/customer.parquet"}};
  const std::string spill_dir = "/tmp/quorlix-bench-spill-" + std::to_string(::getpid());
  std::filesystem::create_directories(spill_dir);
  bool failed = false;
  for (const auto& q : kQueries) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), q.name) == wanted.end()) continue;
    execute::Options memory_options;
    memory_options.memory_bytes = uint64_t(24) << 30;
    memory_options.workers = 1;
    auto settings = std::make_shared<execute::SpillSettings>();
    settings->directory = spill_dir;
    settings->disk_quota_bytes = UINT64_MAX;
    settings->merge_fan_in = 16;
    settings->max_sort_run_bytes = 1;  // set from the budget below
    execute::Options spill_options = memory_options;
    spill_options.spill = settings;
    // Prepared with spill settings: the relational road for both runs.
    auto prepared = execute::prepare(q.sql, tables, spill_options);
    if (!prepared) {
      std::fprintf(stderr, "%s: %s\n", q.name, prepared.error().c_str());
      return 1;
    }
    auto timed = [&](const execute::Options& o, execute::Metrics& metrics) -> double {
      double best = 1e300;
      for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto result = execute::execute(*prepared, o);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!result) {
          std::fprintf(stderr, "%s: %s\n", q.name, result.error().c_str());
          return -1;
        }
        metrics = result->metrics;
        best = std::min(best, ms);
      }
      return best;
    };
    execute::Metrics in_memory;
    const double memory_ms = timed(memory_options, in_memory);
    if (memory_ms < 0) return 1;
    const uint64_t quarter =
        q.spill_budget ? q.spill_budget : std::max<uint64_t>(in_memory.peak_memory_bytes / 4, 1);
    spill_options.memory_bytes = quarter;
    settings->max_sort_run_bytes = std::max<uint64_t>(quarter / 16, 1);
    execute::Metrics spilled;
    const double spill_ms = timed(spill_options, spilled);
    if (spill_ms < 0) {
      // Too small a budget for every road (order_by's quarter of its top
      // rows' peak): said above; the other queries still run.
      failed = true;
      continue;
    }
    std::printf("%s\tin_memory\tbudget=%llu\tmin_ms=%.1f\tpeak=%llu\n", q.name,
                (unsigned long long)memory_options.memory_bytes, memory_ms,
                (unsigned long long)in_memory.peak_memory_bytes);
    std::printf(
        "%s\tspilled\tbudget=%llu\tmin_ms=%.1f\tpeak=%llu\tspill_written=%llu\tfiles=%llu\t"
        "sort_runs=%llu\tmerge_passes=%llu\tagg_partitions=%llu\tagg_splits=%llu\t"
        "join_partitions=%llu\tjoin_splits=%llu\tjoin_block_joins=%llu\n",
        q.name, (unsigned long long)quarter, spill_ms, (unsigned long long)spilled.peak_memory_bytes,
        (unsigned long long)spilled.spill_bytes_written, (unsigned long long)spilled.spill_files_created,
        (unsigned long long)spilled.external_sort_runs, (unsigned long long)spilled.external_sort_merge_passes,
        (unsigned long long)spilled.external_aggregate_partitions,
        (unsigned long long)spilled.external_aggregate_splits,
        (unsigned long long)spilled.external_join_partitions, (unsigned long long)spilled.external_join_splits,
        (unsigned long long)spilled.external_join_block_joins);
    std::printf("%s\tpeer_memory_limit_mb=%llu\n", q.name, (unsigned long long)std::max<uint64_t>(quarter >> 20, 1));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(spill_dir);
  return failed ? 1 : 0;
}
