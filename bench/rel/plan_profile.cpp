// Prints the relational tree a query is planned into (operators, estimated
// rows, scanned files, join kinds) and, after running it, the accounted
// memory peak, the profile record of every operator (inclusive seconds,
// output rows) and the join and key filter counters of the last run: where the time of a join query goes,
// operator by operator. The query text may name its files as @DATA@/x.parquet
// (the form of bench/queries); they are read as local files.
//
// Usage: plan_profile DATADIR WORKERS QUERYFILE [reps=1]
// In a build with the tests, QX_PROFILE_LED_GROUPS=0 finds every group of
// several keys by its key row; QX_PROFILE_WIDEN_ON_GATHER=0 reads
// INT32/INT64 decimal dictionaries through a 16-byte copy of each;
// QX_PROFILE_DICTIONARY_IN_PLACE=0 copies fixed-width dictionaries out of
// the page buffer they decompress into;
// QX_PROFILE_PICKED_ROWS=0 decodes every row a sparse selection reads from
// dictionary pages and filters afterwards; QX_PROFILE_CACHE_PICKS=0 appends
// the rows taken from the predicate cache as ranges (the general interleave)
// even where the cached arrays are of one fixed width without NULLs.
// QX_PROFILE_AVX2_ARITHMETIC=0 runs the 64-bit roads of exact +, -, * on the
// baseline loops where the processor has AVX2 but not AVX-512.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "execute.h"
#include "execute/aggregation.h"
#include "execute/aggregation/partition_fold.h"
#include "execute/aggregation/partitioned.h"
#include "execute/batch_groups.h"
#include "execute/distinct_values.h"
#include "execute/key_list.h"
#include "execute/scan_projection.h"
#include "execute/stream.h"
#include "expr/arith.h"
#include "join_index.h"
#include "parquet/column_reader.h"
#include "platform/allocator.h"
#include "prune.h"
#include "rel.h"
#include "rel/key_filter.h"
#include "rel/operators.h"
#include "rel/probe.h"
#include "rel/ordered_batches.h"
#include "rel/replay.h"

using namespace quorlix;

namespace {

void print_tree(const rel::Node& n, int depth) {
  std::string extra;
  if (const auto* s = n.as<rel::op::Scan>()) {
    extra = " " + s->path.substr(s->path.rfind('/') + 1) + " columns=" + std::to_string(s->projection.size());
  }
  if (const auto* j = n.as<rel::op::HashJoin>()) {
    extra = " kind=" + std::to_string(j->kind) + " keys=" + std::to_string(j->keys.size()) +
            (j->residual ? " residual" : "");
  }
  std::printf("%*s%.*s estimated=%llu%s\n", depth * 2, "", int(n.label().size()), n.label().data(),
              static_cast<unsigned long long>(n.estimated_rows), extra.c_str());
  std::visit(
      [&](const auto& o) {
        if constexpr (requires { o.child; }) print_tree(*o.child, depth + 1);
        if constexpr (requires { o.left; o.right; }) {
          print_tree(*o.left, depth + 1);
          print_tree(*o.right, depth + 1);
        }
        if constexpr (requires { o.main; o.default_value; }) {
          print_tree(*o.main, depth + 1);
          print_tree(*o.default_value, depth + 1);
        }
      },
      n.op);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: plan_profile DATADIR WORKERS QUERYFILE [reps]\n");
    return 2;
  }
  const std::string data = argv[1];
  std::ifstream in(argv[3]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string sql = text.str();
  for (size_t at; (at = sql.find("@DATA@")) != std::string::npos;) sql.replace(at, 6, data);
  const int reps = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  // QX_PROFILE_MODULE_HEAPS=1: the allocator settings the Python module
  // takes when it loads (heaps that keep freed room for the next statement).
  if (const char* heaps = std::getenv("QX_PROFILE_MODULE_HEAPS"); heaps && std::string(heaps) == "1") {
    platform::keep_freed_memory();
  }
#ifdef QX_TEST_HOOKS
  if (const char* old = std::getenv("QX_PROFILE_LED_GROUPS"); old && std::string(old) == "0") {
    execute::aggregation::testing::set_led_groups(false);
  }
  // QX_PROFILE_ESTIMATED_PARTITIONS=0 starts partition helpers under every
  // grouping over a scan that qualifies, however few rows or groups it is
  // estimated to fold.
  if (const char* old = std::getenv("QX_PROFILE_ESTIMATED_PARTITIONS"); old && std::string(old) == "0") {
    execute::testing::set_estimated_partitions(false);
  }
  if (const char* old = std::getenv("QX_PROFILE_AVX2_ARITHMETIC"); old && std::string(old) == "0") {
    expr::testing::set_avx2_loops(false);
  }
#endif
  if (const char* old = std::getenv("QX_PROFILE_WIDEN_ON_GATHER"); old && std::string(old) == "0") {
    parquet::set_widen_on_gather(false);
  }
  if (const char* old = std::getenv("QX_PROFILE_DICTIONARY_IN_PLACE"); old && std::string(old) == "0") {
    parquet::set_dictionary_in_place(false);
  }
  if (const char* old = std::getenv("QX_PROFILE_CACHE_PICKS"); old && std::string(old) == "0") {
    parquet::set_pick_cache_directly(false);
  }
  if (const char* old = std::getenv("QX_PROFILE_PICKED_ROWS"); old && std::string(old) == "0") {
    parquet::set_pick_dictionary_rows(false);
  }

  execute::Options options;
  options.predicate_cache_bytes = uint64_t(16) << 20;
  options.workers = uint64_t(std::max(1, std::atoi(argv[2])));
  options.memory_bytes = uint64_t(8) << 30;
  const execute::LocalFiles local_files = [](std::string_view, std::string_view path) -> Result<std::string> {
    return std::string(path);
  };
  auto prepared = execute::prepare_with_local_files(sql, {}, options, {}, &local_files);
  if (!prepared) {
    std::printf("prepare: %s\n", prepared.error().c_str());
    return 1;
  }
  if (prepared->node) print_tree(*prepared->node, 0);
  double best = 0;
  // The calling thread's own CPU time per run (its least): the share of a
  // run's work that thread does, less sensitive to a busy machine than the
  // run's time.
  double best_caller_cpu = 0;
  const auto thread_cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
  };
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    auto run = execute::execute(*prepared, options);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double caller_cpu = thread_cpu_ms() - cpu_start;
    best_caller_cpu = r == 0 ? caller_cpu : std::min(best_caller_cpu, caller_cpu);
    if (!run) {
      std::printf("execute: %s\n", run.error().c_str());
      return 1;
    }
    best = r == 0 ? ms : std::min(best, ms);
    if (r + 1 < reps) continue;
    std::printf("min_ms=%.1f last_ms=%.1f peak_bytes=%llu\n", best, ms,
                static_cast<unsigned long long>(run->metrics.peak_memory_bytes));
    std::printf("min_caller_cpu_ms=%.1f\n", best_caller_cpu);
#ifdef QX_TEST_HOOKS
    // Over every run.
    std::printf("joined_batches=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::joined_batches()));
    std::printf("lane_routed_batches=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::lane_routed_batches()));
    std::printf("unordered_folds=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::unordered_folds()));
    std::printf("folded_outers=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::folded_outers()));
    std::printf("folded_state_outers=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::folded_state_outers()));
    std::printf("widest_routed_folds=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::widest_routed_folds()));
    std::printf("lane_ordered_batches=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::lane_ordered_batches()));
    std::printf("tallied_ahead_partitions=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::tallied_ahead_partitions()));
    std::printf("followed_count_folds=%llu\n",
                static_cast<unsigned long long>(execute::aggregation::partition_fold::testing::followed_count_folds()));
#endif
    for (const auto& record : run->metrics.profile) std::printf("%s\n", record.c_str());
    const auto& m = run->metrics;
    std::printf(
        "join_build_rows=%llu prerun_key_filters=%llu key_filter_scans=%llu shared_key_filter_scans=%llu "
        "replay_input_rows=%llu reverse_existence_joins=%llu stacked_probes=%llu batch_pipeline_runs=%llu "
        "rejection_bitmasks=%llu further_key_filters=%llu overlapped_builds=%llu late_builds=%llu early_left_inputs=%llu ordered_fold_batches=%llu "
        "partition_fold_batches=%llu narrowed_join_outputs=%llu broadcast_join_batches=%llu passed_join_batches=%llu led_group_batches=%llu\n",
        static_cast<unsigned long long>(m.join_build_rows), static_cast<unsigned long long>(m.join_prerun_key_filters),
        static_cast<unsigned long long>(m.key_filter_scans), static_cast<unsigned long long>(m.shared_key_filter_scans),
        static_cast<unsigned long long>(m.replay_input_rows), static_cast<unsigned long long>(m.reverse_existence_joins),
        static_cast<unsigned long long>(m.join_stacked_probes), static_cast<unsigned long long>(m.batch_pipeline_runs),
        static_cast<unsigned long long>(m.join_rejection_bitmasks),
        static_cast<unsigned long long>(m.further_key_filters),
        static_cast<unsigned long long>(m.join_overlapped_builds),
        static_cast<unsigned long long>(m.join_late_builds),
        static_cast<unsigned long long>(m.join_early_left_inputs),
        static_cast<unsigned long long>(m.ordered_fold_batches),
        static_cast<unsigned long long>(m.partition_fold_batches),
        static_cast<unsigned long long>(m.join_narrowed_outputs),
        static_cast<unsigned long long>(m.join_broadcast_batches),
        static_cast<unsigned long long>(m.join_passed_batches),
        static_cast<unsigned long long>(m.led_group_batches));
  }
  return 0;
}
