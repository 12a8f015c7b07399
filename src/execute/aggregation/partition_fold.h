// Folding one aggregation's batches on several threads, split by group key.
//
// An aggregation with one INTEGER/DECIMAL group key and no DISTINCT
// aggregate may spread its groups over p partitions, folded by p helper
// threads ("quorlix-aggregate-" + index) while the calling thread routes
// the batches; by key blocks, one partition more than helpers, of no
// helper's own. Each partition has its own queue, folded in order by one
// thread at a time but by any: a helper takes its own partition's next
// batch first, else that of the longest queue no thread is folding, and
// the calling thread does the same while it waits for queue room, so a
// helper slowed by a busy core holds back only the batch in its hands. Keys go to partitions by blocks of 32,768
// consecutive values dealt out in turn; a partition's aggregation holds each
// key with the other partitions' blocks taken out, so clustered keys stay
// dense enough for its dense window, and gets the real key back at finish:
// once the input has ended, a thread with no batch left to fold turns the
// keys of a partition whose queue is drained real while the partitions of
// the last key blocks still fold (the helpers stay until all are real).
// A batch whose keys all fall in one block goes whole to its partition;
// otherwise each participant gathers its own rows. Over a scan, the lanes
// list a batch of several blocks by partition (list_rows by blocks) and put
// its columns in the order of that list, each entry keeping its row's place
// in the batch as it came: each participant then reads its own run of rows
// (no pass over every row's partition, no gather; its inputs read where
// they lie) and stamps its new groups with those places, and the routing
// thread reads no key (a grouping of 1.5 million rows into 100,000 groups
// at 8 workers: 33-34 -> 28-31 ms; the EXCEPT of two key sets, 39-45 ->
// 37-38). A batch the budget refuses the reordered copies goes unlisted,
// routed by its keys as before. Every participant folds
// batch after batch in order, so every group sees its rows in the order of
// the serial road (the same running sums and checks). Each new group keeps
// its encounter token (batch number, row in the batch), and the output
// lists the partitions' groups in token order: the order of the serial
// road.
//
// A grouping by two or more keys of which one is INTEGER/DECIMAL
// (`Shape::Hashed`, over a scan or above a join) spreads its groups the
// same way, but routed by a hash of that one key's value (one partition a
// helper, two for a lone helper): rows of equal keys agree on it, so each
// group lives in one partition, which keeps its keys as the serial road
// keeps them (text too). Each participant gathers its rows of every key
// column, of the key rows encoded upstream when the batch has them, and of
// the inputs; the routing thread lists each participant's rows of a batch
// in one pass and, without key rows encoded upstream and for at most three
// participants, gathers them; the order of the output comes from the same
// tokens. Where no fold can fail on a row of its own (batch_groups::applies),
// hashed batches of fewer than kJoinedRows / 2 rows (a selective filter
// below) are held and routed together once they reach kJoinedRows, their
// rows in order, as one batch: the serial road's order of rows and groups.
//
// Over a scan, the scan lanes list each batch's rows of a hashed fold by
// partition (list_rows) while its route key is still in their cache, and
// the routing thread takes each participant's rows from that list instead
// of reading and hashing every key again: the same rows, in the same
// order, for the same partitions. For a fold that keeps no row positions
// (no tokens, see below) the lanes also put the batch's key and input
// columns in the order of that list (LaneRoutes::in_list_order), so that
// each participant's rows lie in one run: a helper then reads only its own
// rows, in order, where picking them out of the whole batch had each helper
// pull most of the batch's lines from another core's cache (and the
// routing thread does not gather them for it). Each partition still sees
// its rows in row order. Batches small enough to be held are not
// listed where the fold joins them: the joined batch is hashed while it is
// in the routing thread's cache, which cost that thread less than taking
// the small batches' lists together. A batch without a list (grouped on
// the lane, held, or refused its scratch) is routed by its keys as before.
// A listed batch may keep a text key as its dictionary entry numbers
// (scan_projection::Projection::listed_entry_keys): the participants
// gather and read those, and number the texts by entry
// (Aggregation::number_texts), reading an entry's text only for a new
// group or a row that does not pair.
//
// A fold started without `ordered` (nothing above reads the order of its
// groups) records no tokens and puts its groups out partition by
// partition, each partition's in the order it made them; the tokens' room
// is still charged (Aggregation::enable_row_tokens), so budgets meet the
// same charges, and the groups and their values are the same.
//
// Failures: of all failures, the one of the earliest batch wins (within a
// batch a refused reservation before an arithmetic failure, then the lowest
// partition), which is the one the serial road meets first. A failure is
// reported only once every batch queued before it was folded; drain() waits
// for that, so a caller whose input failed later reports the earlier fold
// failure instead. A helper that throws has its exception raised again on
// the calling thread. A helper thread that cannot be started leaves its
// partition to the calling thread.
//
// A COUNT(*) beside a SUM or AVG reads the SUM's counts while every row a
// partition folded had a non-NULL argument (the two lists would hold the
// same counts), instead of keeping a list of its own; the first batch that
// could count otherwise has it copy them and count on its own. At finish
// the partitions are made alike (every COUNT(*) follows, or none), and the
// owner reads the groups by the sharing they share (finished_sharing).
//
// Memory: every participant's aggregation reserves from the query budget as
// the serial one does; held batches keep their columns until they are
// routed, and the batch joined from them is charged as it is made; a queued
// batch keeps its inputs, and 21 bytes per row for its routing (and its
// list, for a batch in the order of a lane's list), until every participant
// is done with it; at most
// kQueuedBatches batches are queued.
//
// Protocol: start() before the scan takes its worker slots (nothing when the
// plan does not qualify or no helper slot is granted); update() per batch;
// finish() drains, joins the helpers and returns the partitions' groups as
// one output in first-encounter order. Destroying without finish() stops
// and joins the helpers and drops their groups.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bind/plan.h"
#include "common/result.h"
#include "execute/aggregation.h"
#include "expr_program.h"
#include "memory.h"

namespace quorlix::execute::aggregation::output {
class PartitionOutput;
}

namespace quorlix::execute::aggregation::partition_fold {

// Batches the helpers may be behind the calling thread.
inline constexpr size_t kQueuedBatches = 64;
// Bytes charged per helper for its bookkeeping, held until the helpers end.
inline constexpr uint64_t kHelperBytes = 4096;
// Hashed batches of fewer than half this many rows are held until they
// make this many together, then routed as one (Fold::update).
inline constexpr uint64_t kJoinedRows = 8192;

// How rows find their partition: by blocks of one numeric key (the only
// key; over a scan), or by a hash of one numeric key among several.
enum class Shape : uint8_t { Blocks, Hashed };

class Fold {
 public:
  // The helper threads wanted for `configured_workers`: half of the slots,
  // the rest staying for the scan lanes that feed the fold (none below 4).
  // Above a join three in eight (3 of 8): the probe below keeps the other
  // slots (a probe of 115K rows needs about four), and the
  // calling thread, which drains the probe, routes.
  static uint64_t helpers_for(uint64_t configured_workers, bool above_join = false);
  // Hashed partitions fed every row of a scan (no filter between): every
  // slot but the calling thread's, from 2 workers (at 2 and 3 workers the
  // serial fold of the calling thread took a third more time than one
  // helper and the calling thread folding two partitions). Such a fold (6 million rows by two
  // keys into 6 million groups) costs each helper several times what reading
  // and routing its rows costs, and half the slots left the scan lanes
  // mostly idle while the helpers were the critical path; the calling
  // thread reads the row groups no lane claims and routes them. From 8
  // workers five in eight: with seven helpers each folded less than the
  // calling thread read, widened and routed alone (the helpers idle for
  // the routing thread), and with six the one lane beside it still held
  // the helpers back where a group is cheap to find (800,000 pairs of
  // 6 million rows at 8 workers: 140 ms with six helpers, 108 with five,
  // while 6 million groups of 6 million rows took the same with either).
  // The same from 5 workers: with every slot but one folding, the calling
  // thread read alone and held the helpers back (800,000 pairs at 5, 6
  // and 7 workers: about 165 ms, against 105 with three or four helpers
  // and one or two lanes).
  // A grouping that folds only its keys (no aggregate: DISTINCT, UNION)
  // costs a helper about what reading, listing and ordering its rows costs
  // a reader: half the slots, rounded up, fold and the rest read (800,000
  // pairs of 6 million rows at 4 workers, three helpers beside the calling
  // thread reading alone: 149-160 ms, two and a lane 111-126; at 8 workers
  // five helpers 77-81, four 69-77; at 3, 5, 6 and 7 workers the same
  // helpers as with aggregates). With aggregates, two helpers and a lane at
  // 4 workers made a grouping of 6 million rows by two keys slower.
  static uint64_t helpers_for_every_row(uint64_t configured_workers, bool keys_only = false);
  // Whether the plan's shape can be folded by partitions.
  static bool applies(const bind::Plan& plan, const std::vector<size_t>& sharing, bool optimise,
                      Shape shape = Shape::Blocks);
  // The key column hashed rows are routed by (the first INTEGER/DECIMAL
  // key), when the plan has two or more keys and one of them is numeric.
  static std::optional<size_t> route_key(const bind::Plan& plan);
  // `every_row`: the input is a scan passing every row it reads (no
  // filter); hashed partitions then take helpers_for_every_row. Without
  // `ordered` the output comes partition by partition (see above).
  // `route`: for hashed partitions, the numeric key rows are routed by
  // (route_key's without it, or where it names no numeric key).
  static std::unique_ptr<Fold> start(const bind::Plan& plan,
                                     const expr_program::ExpressionProgram& program,
                                     const memory::Budget& budget, uint64_t configured_workers,
                                     spill::Cancellation cancellation, Shape shape = Shape::Blocks,
                                     bool above_join = false, bool every_row = false,
                                     bool ordered = true, std::optional<size_t> route = std::nullopt);
  ~Fold();

  // The partitions in use (participants).
  uint64_t partitions() const;
  // How scan lanes list each batch's rows (list_rows): by hash, where
  // batches of fewer rows than are joined are not listed, or by key block.
  std::optional<LaneRoutes> lane_routes() const;
  // An estimate of the rows to come (0: none): each partition expects its
  // share (Aggregation::expect_rows).
  void expect_rows(uint64_t rows);
  Status update(const bind::Plan& plan, EvaluatedBatch batch);
  // Waits until every queued batch is folded; the earliest failure, if any.
  Status drain();
  // With `filter` (see GroupFilter), evaluated on every partition once its
  // keys are real: when it tells for every group, only the kept groups are
  // ordered and put out, with their positions among all groups
  // (PartitionOutput::kept_positions); otherwise every group is, as without.
  // An unordered fold ignores `filter`.
  Result<std::unique_ptr<output::PartitionOutput>> finish(const GroupFilter* filter = nullptr);
  // After finish(): the sharing every partition's groups are read by when
  // their COUNT(*) aggregates read a SUM's counts (see the file comment),
  // which the owner's output must pass on; nothing otherwise.
  std::optional<std::vector<size_t>> finished_sharing() const;
  // Asks for the tallies fold_outer_states reads for `outer` (the keyless
  // aggregate above this grouping, of plan `plan` and output schema
  // `output`), made ahead: once the input has ended, a thread with no batch
  // left to fold tallies a partition whose queue is drained, a chunk of
  // its groups at a time beside the other threads free, while other
  // partitions still fold their last batches. finish() leaves them in
  // outer->ahead. A tally only reads the states, and fold_outer_states
  // still decides (declines, budget, shape) where it did, walking any
  // partition not tallied ahead; so nothing else changes. The tallies are
  // not charged: a few dozen bytes per column of the aggregate above and
  // partition (at most 64).
  void tally_outer(std::shared_ptr<OuterFold> outer, const bind::Plan& plan, arrow::SchemaRef output);

  struct Shared;

 private:
  Fold() = default;
  // Routes one batch to the partitions' queues.
  Status route(const bind::Plan& plan, EvaluatedBatch batch);
  // Routes the held batches, joined into one where their columns allow.
  Status route_held();
  std::unique_ptr<Shared> shared_;
};

// Runs task(0) .. task(tasks - 1) on the calling thread and up to `threads`
// pooled threads started for it (joined before it returns); a thread that
// cannot be started leaves its tasks to the others. A task that throws has
// its exception raised again here once all are joined.
void parallel_for(uint64_t threads, size_t tasks, const std::function<void(size_t)>& task);

// The partition of a key and its local key among p partitions, and back.
struct Placed {
  uint64_t partition;
  types::int128 local;
};
Placed place(types::int128 key, uint64_t partitions);
types::int128 key_of(types::int128 local, uint64_t partition, uint64_t partitions);
// key_of over n local keys of one partition, in place.
void real_keys(types::int128* keys, size_t n, uint64_t partition, uint64_t partitions);
// The partition of a hashed route key's value among p partitions.
uint64_t hashed_partition(types::int128 key, uint64_t partitions);
// A batch's rows listed by hashed partition (NULL keys: partition 0), as a
// UInt32 column of one entry per row: partition p's rows in row order,
// after the rows of every partition before p, each entry the row with its
// partition above kListedRowBits. All NULL (no list) when the key column is
// not Decimal128, the batch has 2^kListedRowBits rows or more, there are
// more than 64 partitions, or `budget` refuses the scratch of a byte a row.
inline constexpr int kListedRowBits = 26;
Result<arrow::ArrayRef> list_rows(const arrow::ArrayData& key, uint64_t partitions, const memory::Budget& budget);
// With `reorder` (LaneRoutes::in_list_order): once the list is made, each
// of those columns (the batch's keys and inputs, all of `key`'s length) is
// replaced by its rows in the list's order, and each entry then names its
// row's new position, so that a partition's rows lie together, in their
// row order. The reordered copies are paid for in `reordered`, which the
// caller holds until the batch they go into is paid for and the columns
// they replace are let go. The list is made the same; the columns stay as
// they are when `budget` refuses that room.
// With `blocks` the rows are listed by the partitions of their keys' blocks
// (place()), as a fold by key blocks routes them, and only together with
// `reorder`: the columns are put in the list's order while the entries keep
// naming each row's place in the batch as it came, and when the budget
// refuses the reordered copies there is no list (all NULL).
Result<arrow::ArrayRef> list_rows(const arrow::ArrayData& key, uint64_t partitions, const memory::Budget& budget,
                                  std::vector<arrow::ArrayRef>* reorder, memory::Reservation* reordered,
                                  bool blocks = false);
// Replaces each of `rising` (tokens in rising order) by how many tokens of
// all the rising lists `tokens` are below it: the position among all
// groups of each group a filter kept.
void tokens_before(const std::vector<const std::vector<uint64_t>*>& tokens, std::vector<uint64_t>& rising);
// Whether a key column (Decimal128 without a validity buffer, at least one
// row) holds keys of one block only. The scan lane that made the column
// tests it while the keys are in its cache, so that the thread routing the
// batch need not read them again (EvaluatedBatch::one_block).
bool one_block(const arrow::ArrayData& key);

// A keyless aggregate of order-blind aggregates reading a grouping's
// groups straight (Prepared::unordered_output; only renames and column
// selections between): the grouping's output ranges are built and folded
// into partials of that aggregate on several threads at once, window by
// window, instead of going one by one to the calling thread, which folded
// every group of the grouping (6 million for one of 6 million rows by two
// keys) behind the output's
// helpers. The aggregate merges the partials into its one group after its
// input has run. The aggregates qualify only where their result does not
// depend on the order of the rows (rel's plan check), and folding a batch
// of such aggregates fails only on a budget refusal, so the first failure
// is the first failing range's build, as range by range.
//
// Protocol: the aggregate above makes the request (`columns`, `schema`)
// and, once its executor is made, `make` and `fold`; the grouping, after
// its updates ended, folds ranges from the first on (fold_outer_ranges in
// the stream) and leaves the partials, a whole number of ranges from the
// first; the rest go out as batches as before. Partials are charged to the
// budget (Aggregation::make) until the aggregate has merged them.
struct StateTallies;
struct OuterFold {
  // Per column of the aggregate's input: the grouping's output column it is.
  std::vector<size_t> columns;
  // The aggregate's input schema.
  arrow::SchemaRef schema;
  // The aggregate's plan, set with `make` and `fold`.
  const bind::Plan* plan = nullptr;
  // An empty partial, and one input batch (of `schema`) folded into one.
  std::function<Result<Aggregation>()> make;
  std::function<Status(Aggregation&, arrow::BatchRef)> fold;
  // Left by the grouping.
  std::vector<Aggregation> partials;
  // Left by a partitioned fold asked for them (Fold::tally_outer): its
  // partitions' tallies for fold_outer_states, made while other
  // partitions still folded; taken (and dropped) by fold_outer_states.
  std::shared_ptr<StateTallies> ahead;
};

// The keyless aggregate above read straight from the grouping's finished
// group states (OuterFold), without the grouping's output rows: each part
// of the grouping (every partition of a partitioned fold, or the one
// aggregation) is walked by a task of `parallel` (one after another
// without it), which tallies per input column of the aggregate its
// non-NULL values, their exact sum, least and greatest; the tallies are
// added up and set into one partial of the aggregate, pushed onto
// outer.partials. That is the partial the rows would have made in any
// order: only COUNT, SUM, AVG, MIN and MAX (the plan check admitted them
// for exact arguments) over columns that are a COUNT (BIGINT) or a SUM of
// DECIMAL values (DECIMAL) of the grouping, and COUNT(*).
//
// False, with nothing pushed and nothing of the grouping touched, where it
// declines: another shape, a value its output would refuse (a count past
// BIGINT, a sum past 38 digits), or a budget that does not give the
// room one output range of the grouping would have reserved first
// (`first_range_bytes`; held only while the walk runs, and given back
// before the partial is made), so that the output road meets the refusal
// or failure as before. The partial is charged as OuterFold's are; the
// tallies (a few dozen bytes per column and part) are not.
using ParallelTasks = std::function<void(size_t tasks, const std::function<void(size_t)>& task)>;
Result<bool> fold_outer_states(OuterFold& outer, const bind::Plan& grouping_plan, const Aggregation& grouping,
                               const arrow::Schema& grouping_output, const memory::Budget& budget,
                               uint64_t first_range_bytes, const ParallelTasks& parallel);

// Adds a keyless partial's one group into `into`'s (counts, sums, and the
// extremes of exact values): "aggregate count overflow" and the sums'
// messages as merge_state gives them.
Status merge_partial(const bind::Plan& plan, Aggregation& into, const Aggregation& partial);

namespace testing {
// Counters of the roads taken, process-wide, so that tests can tell a road
// was taken; compiled only into builds with the tests.
#ifdef QX_TEST_HOOKS
// Batches folded with moved keys so far, process-wide.
uint64_t moved_key_batches();
// Partitions whose keys were made real while others still folded, so far,
// process-wide.
uint64_t drained_real_key_partitions();
// Hashed folds fed every row of a scan started leaving slots to scan
// lanes (from 8 workers), so far, process-wide.
uint64_t every_row_lanes();
// Partitions' batches whose pair keys were read in place, so far,
// process-wide.
uint64_t in_place_pair_batches();
// Folds started with a COUNT(*) reading a SUM's counts, so far,
// process-wide.
uint64_t followed_count_folds();
// Batches joined from held ones so far, process-wide.
uint64_t joined_batches();
// Batches routed by a lane's row list so far, process-wide.
uint64_t lane_routed_batches();
// Folds started without tokens so far, process-wide.
uint64_t unordered_folds();
// Groupings whose groups the aggregate above took folded, so far,
// process-wide.
uint64_t folded_outers();
void count_folded_outer();
// Groupings whose states the aggregate above read, so far, process-wide.
uint64_t folded_state_outers();
void count_folded_states();
// Partitions whose tallies fold_outer_states took made ahead, so far,
// process-wide.
uint64_t tallied_ahead_partitions();
// The groups of one chunk of a tally made ahead (0: the default), so that
// small tests cut partitions into several chunks.
void set_tally_chunk_groups(uint64_t groups);
// Hashed folds started routed by another key than the first numeric one,
// so far, process-wide.
uint64_t widest_routed_folds();
// Batches a lane put in the order of their row list, so far, process-wide.
uint64_t lane_ordered_batches();
#else
inline void count_folded_outer() {}
inline void count_folded_states() {}
#endif
}  // namespace testing

}  // namespace quorlix::execute::aggregation::partition_fold
