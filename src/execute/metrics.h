// Per-query measurements. They stay inside the engine (never returned to
// Python); tests read them to prove which road ran and what it did.
//
// merge() folds one record into another: counters and seconds are added,
// peaks take the maximum, and the fields only the statement runner writes
// (attempt texts, totals) are kept.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlix::execute {

// Seconds from t to now on the steady clock; never negative.
inline double seconds_since(std::chrono::steady_clock::time_point t) {
  const auto d = std::chrono::steady_clock::now() - t;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
}

struct Metrics {
  // Profile records of executed relational operators (JSON text each).
  std::vector<std::string> profile;
  // Attempt texts: pipelined/shared attempt diagnostics and the first error
  // of an automatic spill retry.
  std::optional<std::string> attempt_failure;
  std::optional<std::string> attempt_sql_failure;
  std::optional<std::string> spill_retry_first_error;

  // Spill retry record.
  uint64_t spill_retries = 0;
  double first_attempt_seconds = 0;
  uint64_t first_attempt_peak_bytes = 0;

  // Totals.
  double total_seconds = 0;
  uint64_t peak_memory_bytes = 0;
  uint64_t peak_workers = 0;
  uint64_t configured_workers = 1;

  // Executor counters.
  uint64_t batches = 0;
  uint64_t input_rows = 0;
  uint64_t rows_after_filter = 0;
  double filter_seconds = 0;
  double evaluation_seconds = 0;
  double output_seconds = 0;
  double scan_seconds = 0;
  uint64_t program_steps = 0;
  uint64_t shared_aggregate_states = 0;
  uint64_t scan_bytes = 0;
  uint64_t projected_file_bytes = 0;
  uint64_t exact_filter_scans = 0;
  uint64_t exact_filter_batches = 0;
  uint64_t exact_filter_rows_in = 0;
  uint64_t exact_filter_rows_out = 0;
  // ORDER BY ... LIMIT: row groups and rows the scan dropped by the sort
  // key against the k-th row kept (execute/limit_lanes).
  uint64_t sort_pruned_row_groups = 0;
  uint64_t sort_pruned_rows = 0;

  // Parallel scan statistics.
  uint64_t parallel_scan_row_groups = 0;
  uint64_t parallel_scan_lanes = 0;
  uint64_t parallel_scan_helped_groups = 0;
  uint64_t parallel_scan_peak_queued = 0;

  // Aggregation counters.
  double aggregation_preparation_seconds = 0;
  double aggregation_seconds = 0;
  uint64_t dense_window_rebuilds = 0;
  // Times a grouping's lists took room ahead for many new groups.
  uint64_t group_room_ahead = 0;
  // Of those, times the room was sized by the estimated input rows.
  uint64_t group_room_estimated = 0;
  uint64_t dense_window_batches = 0;
  uint64_t peak_dense_window_bytes = 0;
  uint64_t short_cache_batches = 0;
  uint64_t led_group_batches = 0;  // batches grouped by their first key (aggregation.h)
  uint64_t short_cache_hits = 0;
  uint64_t short_cache_misses = 0;
  uint64_t short_cache_bypasses = 0;
  uint64_t peak_short_cache_bytes = 0;
  uint64_t fast_state_updates = 0;
  uint64_t helper_batches = 0;      // batches folded with aggregate helper threads
  double helper_seconds = 0;        // the helpers' time on those batches
  uint64_t grouped_scan_batches = 0;  // batches grouped by key on the scan lanes
  uint64_t ordered_fold_batches = 0;  // aggregate input batches folded on the ordered fold helper
  uint64_t partition_fold_batches = 0;  // aggregate input batches routed to partition helpers
  uint64_t filtered_group_outputs = 0;  // partitioned outputs that left out the groups a filter above rejects

  // Pipelined aggregation: the runtime's fourteen counters (per job kind
  // submitted, caller runs, worker runs, completed; peak outstanding, peak
  // queued), the attempt record, and the producers' own counters.
  std::array<uint64_t, 14> pipeline_runtime{};
  bool pipelined_attempt = false;
  bool pipeline_replayed = false;
  double pipeline_attempt_seconds = 0;
  double pipeline_replay_seconds = 0;
  uint64_t pipeline_attempt_peak_bytes = 0;
  uint64_t pipeline_job_steps = 0;
  uint64_t pipeline_thread_changes = 0;
  uint64_t pipeline_forced_exports = 0;
  uint64_t pipeline_partials_exported = 0;
  uint64_t pipeline_groups_exported = 0;
  uint64_t pipeline_worker_exports = 0;
  uint64_t pipeline_finished_producers = 0;
  uint64_t pipeline_worker_producers = 0;  // finished producers that ran on a pipeline thread
  uint64_t pipeline_peak_exchange_depth = 0;
  uint64_t pipeline_batches_read = 0;
  uint64_t pipeline_rows_read = 0;
  // Source-owned aggregation over a shared input: owners, the bytes of
  // their dense windows, the proof phase's and the finish's seconds, and the
  // boundary groups merged into an earlier owner.
  uint64_t source_owners = 0;
  uint64_t source_window_bytes = 0;
  double source_proof_seconds = 0;
  double source_finish_seconds = 0;
  uint64_t source_merged_boundary_groups = 0;
  // The shared pipeline candidate record of a relational query: whether a
  // source-owned run began, whether the query was rerun without it, and
  // their seconds and the candidate's peak bytes.
  uint64_t shared_candidate_attempts = 0;
  uint64_t shared_baseline_reruns = 0;
  double shared_candidate_seconds = 0;
  double shared_rerun_seconds = 0;
  uint64_t shared_candidate_peak_bytes = 0;

  // Relational operator counters.
  uint64_t pushed_predicate_scans = 0;   // scans given a pushed row predicate
  uint64_t key_filter_scans = 0;         // scans (shared scans included) given a runtime key filter
  uint64_t shared_key_filter_scans = 0;  // shared scans replayed through a runtime key filter
  uint64_t further_key_filters = 0;      // key filters a scan tested behind its first one
  uint64_t numeric_membership_filters = 0;  // of those, filters carrying a key bitmap
  uint64_t pair_membership_filters = 0;     // filters carrying a key pair set
  uint64_t column_projection_batches = 0;
  uint64_t column_projection_rows = 0;
  uint64_t scan_cached_readers = 0;      // scan read statistics, summed over scans
  uint64_t scan_rows_from_cache = 0;
  uint64_t scan_rows_decoded = 0;
  uint64_t scan_bytes_read = 0;
  uint64_t cte_materializations = 0;
  uint64_t cte_reuses = 0;
  uint64_t shared_scan_materializations = 0;
  uint64_t shared_scan_reuses = 0;
  // Filtered replays of shared scans (serial or on the batch pipeline).
  uint64_t parallel_replays = 0;          // replays that ran on the batch pipeline
  uint64_t replay_tasks = 0;              // batches handed to replay workers
  uint64_t replay_output_batches = 0;
  uint64_t replay_input_rows = 0;         // rows replayed, before filtering
  uint64_t replay_filtered_batches = 0;   // batches through a Filter's pushed predicate
  uint64_t replay_peak_batches = 0;       // queued replay output batches, at most at once
  uint64_t replay_peak_bytes = 0;

  // Hash join counters.
  uint64_t join_dense_indexes = 0;          // dense join indexes built
  uint64_t join_clustered_builds = 0;       // build sides laid out key by key before indexing
  uint64_t join_build_rows = 0;             // build rows indexed
  uint64_t join_prerun_key_filters = 0;     // runtime key filters made by a probe pre-run
  uint64_t join_rejection_bitmasks = 0;     // rejection bitmasks built
  uint64_t join_rejection_bitmask_bytes = 0;  // bitmap bytes + 128 per bitmask
  uint64_t join_residual_pairs = 0;         // candidate pairs the residual filter evaluated
  uint64_t join_residual_bytes = 0;         // bytes it gathered for them
  uint64_t join_rejection_tests = 0;        // probe keys tested against a bitmask
  uint64_t join_rejections = 0;             // probe keys a bitmask rejected
  uint64_t join_output_rows = 0;
  uint64_t join_stacked_probes = 0;         // probes run behind the probe of a join below
  uint64_t join_overlapped_builds = 0;      // build sides indexed on a worker while the probe side started
  uint64_t join_late_builds = 0;            // build sides indexed by the first probe batch, after their key filter
  uint64_t join_early_left_inputs = 0;      // probe sides read on a worker while the build side ran
  uint64_t join_narrowed_outputs = 0;       // joins that gathered only the columns picked above them
  uint64_t join_broadcast_batches = 0;      // probe batches whose columns passed through beside a single build row
  uint64_t join_passed_batches = 0;         // probe batches whose rows each met one build row, columns passed through
  uint64_t reverse_existence_joins = 0;
  double join_seconds = 0;                  // building, filter setup and probing
  // Ordered batch pipeline (parallel probe).
  uint64_t batch_pipeline_runs = 0;
  uint64_t batch_pipeline_tasks = 0;
  uint64_t batch_pipeline_output_batches = 0;
  uint64_t batch_pipeline_peak_batches = 0;  // queued output batches, at most at once
  uint64_t batch_pipeline_peak_bytes = 0;
  double batch_pipeline_probe_seconds = 0;   // the workers' probe kernel time
  // Spilling: the spill store's seven counters (written once per attempt),
  // the external sort's counters, the external aggregation's and the
  // spilled materialisations.
  uint64_t spill_current_disk_bytes = 0;
  uint64_t spill_peak_disk_bytes = 0;
  uint64_t spill_bytes_written = 0;
  uint64_t spill_bytes_read = 0;
  uint64_t spill_files_created = 0;
  uint64_t spill_live_files = 0;
  uint64_t spill_removal_failures = 0;
  uint64_t external_sort_runs = 0;
  uint64_t external_sort_merge_passes = 0;
  uint64_t external_sort_rows = 0;
  uint64_t external_sort_largest_batch_bytes = 0;  // the largest batch a sort wrote or passed on
  // ORDER BY ... LIMIT under a spill store whose bounded in-memory sort ran
  // out of room and was run again through the external sort.
  uint64_t bounded_sort_fallbacks = 0;
  uint64_t external_aggregate_partitions = 0;
  uint64_t external_aggregate_splits = 0;
  uint64_t external_aggregate_deduplications = 0;
  uint64_t external_aggregate_input_rows = 0;
  double external_aggregate_seconds = 0;
  // External join: partition pairs joined (recursive ones included), pairs
  // re-partitioned deeper, pairs joined block-wise, both sides' input rows,
  // build rows and the joining phase's seconds. Its residual pairs and bytes
  // and its output rows go to the hash join counters above.
  uint64_t external_join_partitions = 0;
  uint64_t external_join_splits = 0;
  uint64_t external_join_block_joins = 0;
  uint64_t external_join_input_rows = 0;
  uint64_t external_join_build_rows = 0;
  double external_join_seconds = 0;
  uint64_t spilled_materializations = 0;
  uint64_t spilled_batches_replayed = 0;

  // Folds executor and operator counters of `from` into this record.
  void merge(const Metrics& from) {
    profile.insert(profile.end(), from.profile.begin(), from.profile.end());
    batches += from.batches;
    rows_after_filter += from.rows_after_filter;
    filter_seconds += from.filter_seconds;
    evaluation_seconds += from.evaluation_seconds;
    output_seconds += from.output_seconds;
    scan_seconds += from.scan_seconds;
    program_steps += from.program_steps;
    shared_aggregate_states += from.shared_aggregate_states;
    scan_bytes += from.scan_bytes;
    projected_file_bytes += from.projected_file_bytes;
    exact_filter_scans += from.exact_filter_scans;
    exact_filter_batches += from.exact_filter_batches;
    exact_filter_rows_in += from.exact_filter_rows_in;
    exact_filter_rows_out += from.exact_filter_rows_out;
    sort_pruned_row_groups += from.sort_pruned_row_groups;
    sort_pruned_rows += from.sort_pruned_rows;
    parallel_scan_row_groups += from.parallel_scan_row_groups;
    parallel_scan_lanes += from.parallel_scan_lanes;
    parallel_scan_helped_groups += from.parallel_scan_helped_groups;
    parallel_scan_peak_queued = std::max(parallel_scan_peak_queued, from.parallel_scan_peak_queued);
    aggregation_preparation_seconds += from.aggregation_preparation_seconds;
    aggregation_seconds += from.aggregation_seconds;
    dense_window_rebuilds += from.dense_window_rebuilds;
    group_room_ahead += from.group_room_ahead;
    group_room_estimated += from.group_room_estimated;
    dense_window_batches += from.dense_window_batches;
    peak_dense_window_bytes = std::max(peak_dense_window_bytes, from.peak_dense_window_bytes);
    short_cache_batches += from.short_cache_batches;
    led_group_batches += from.led_group_batches;
    short_cache_hits += from.short_cache_hits;
    short_cache_misses += from.short_cache_misses;
    short_cache_bypasses += from.short_cache_bypasses;
    peak_short_cache_bytes = std::max(peak_short_cache_bytes, from.peak_short_cache_bytes);
    fast_state_updates += from.fast_state_updates;
    helper_batches += from.helper_batches;
    helper_seconds += from.helper_seconds;
    grouped_scan_batches += from.grouped_scan_batches;
    ordered_fold_batches += from.ordered_fold_batches;
    partition_fold_batches += from.partition_fold_batches;
    filtered_group_outputs += from.filtered_group_outputs;
    pushed_predicate_scans += from.pushed_predicate_scans;
    key_filter_scans += from.key_filter_scans;
    shared_key_filter_scans += from.shared_key_filter_scans;
    further_key_filters += from.further_key_filters;
    numeric_membership_filters += from.numeric_membership_filters;
    pair_membership_filters += from.pair_membership_filters;
    column_projection_batches += from.column_projection_batches;
    column_projection_rows += from.column_projection_rows;
    scan_cached_readers += from.scan_cached_readers;
    scan_rows_from_cache += from.scan_rows_from_cache;
    scan_rows_decoded += from.scan_rows_decoded;
    scan_bytes_read += from.scan_bytes_read;
    cte_materializations += from.cte_materializations;
    cte_reuses += from.cte_reuses;
    shared_scan_materializations += from.shared_scan_materializations;
    shared_scan_reuses += from.shared_scan_reuses;
    parallel_replays += from.parallel_replays;
    replay_tasks += from.replay_tasks;
    replay_output_batches += from.replay_output_batches;
    replay_input_rows += from.replay_input_rows;
    replay_filtered_batches += from.replay_filtered_batches;
    replay_peak_batches = std::max(replay_peak_batches, from.replay_peak_batches);
    replay_peak_bytes = std::max(replay_peak_bytes, from.replay_peak_bytes);
    join_dense_indexes += from.join_dense_indexes;
    join_clustered_builds += from.join_clustered_builds;
    join_build_rows += from.join_build_rows;
    join_prerun_key_filters += from.join_prerun_key_filters;
    join_rejection_bitmasks += from.join_rejection_bitmasks;
    join_rejection_bitmask_bytes += from.join_rejection_bitmask_bytes;
    join_residual_pairs += from.join_residual_pairs;
    join_residual_bytes += from.join_residual_bytes;
    join_rejection_tests += from.join_rejection_tests;
    join_rejections += from.join_rejections;
    join_output_rows += from.join_output_rows;
    join_stacked_probes += from.join_stacked_probes;
    join_overlapped_builds += from.join_overlapped_builds;
    join_late_builds += from.join_late_builds;
    join_early_left_inputs += from.join_early_left_inputs;
    join_narrowed_outputs += from.join_narrowed_outputs;
    join_broadcast_batches += from.join_broadcast_batches;
    join_passed_batches += from.join_passed_batches;
    reverse_existence_joins += from.reverse_existence_joins;
    join_seconds += from.join_seconds;
    batch_pipeline_runs += from.batch_pipeline_runs;
    batch_pipeline_tasks += from.batch_pipeline_tasks;
    batch_pipeline_output_batches += from.batch_pipeline_output_batches;
    batch_pipeline_peak_batches = std::max(batch_pipeline_peak_batches, from.batch_pipeline_peak_batches);
    batch_pipeline_peak_bytes = std::max(batch_pipeline_peak_bytes, from.batch_pipeline_peak_bytes);
    batch_pipeline_probe_seconds += from.batch_pipeline_probe_seconds;
    external_sort_runs += from.external_sort_runs;
    external_sort_merge_passes += from.external_sort_merge_passes;
    external_sort_rows += from.external_sort_rows;
    external_sort_largest_batch_bytes =
        std::max(external_sort_largest_batch_bytes, from.external_sort_largest_batch_bytes);
    bounded_sort_fallbacks += from.bounded_sort_fallbacks;
    external_aggregate_partitions += from.external_aggregate_partitions;
    external_aggregate_splits += from.external_aggregate_splits;
    external_aggregate_deduplications += from.external_aggregate_deduplications;
    external_aggregate_input_rows += from.external_aggregate_input_rows;
    external_aggregate_seconds += from.external_aggregate_seconds;
    external_join_partitions += from.external_join_partitions;
    external_join_splits += from.external_join_splits;
    external_join_block_joins += from.external_join_block_joins;
    external_join_input_rows += from.external_join_input_rows;
    external_join_build_rows += from.external_join_build_rows;
    external_join_seconds += from.external_join_seconds;
    spilled_materializations += from.spilled_materializations;
    spilled_batches_replayed += from.spilled_batches_replayed;
  }
};

}  // namespace quorlix::execute
