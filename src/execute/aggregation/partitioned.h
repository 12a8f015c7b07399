// Partition owners of a pipelined aggregation, and their output.
//
// Producers aggregate row-group ranges privately and export raw partials
// (RawPartial). Routing splits a raw partial's groups over p partitions by
// the group key (route: a keyed hash of encoded keys, blocks of consecutive
// values for numeric keys), so the same key always lands in the same
// partition within one attempt. Each partition has one owner, itself an
// Aggregation, which merges the groups routed to it in a partition job
// (run_owned_job) on the pipeline runtime, and keeps for every group the
// smallest encounter token any producer reported. PartitionOutput then lists
// the owners' groups in token order: the order a single scan of the file
// would have met them first.
//
// Protocol: OwnedPartitions::make -> (producers route partials; the exchange
// dispatches each as a flight of OwnedJobs, takes the OwnedCompletions back,
// check() before each step) -> PartitionOutput(owners).finish_updates ->
// output_bytes / output_batch per range.
//
// Only grouped SUM, COUNT and AVG without DISTINCT are admitted. Memory is
// paid before it is used: the owners' fixed reservation, the contract's, the
// fragment metadata of every routed partial and, per partition, the exact
// worst-case merge credit, so an owner never reserves while merging. Limits:
// at most kMaxPartitions partitions (the query's worker cap).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arrow/buffer.h"
#include "bind/plan.h"
#include "common/result.h"
#include "execute/aggregation.h"
#include "execute/aggregation/output.h"
#include "execute/aggregation/spare.h"
#include "execute/pipeline/fallback.h"
#include "expr_program.h"
#include "memory.h"

namespace quorlix::execute::aggregation {

inline constexpr uint64_t kMaxPartitions = 64;

// Keys dealt out to partitions by blocks of 2^block_bits consecutive values,
// in turn: a key's block goes to partition (block mod p) and is that
// partition's rank-th block. Floor division throughout, so negative keys
// keep their order and no two keys of a partition share a local key. Keys
// within 64 bits take 64-bit division; this runs once per routed block.
struct KeyBlock {
  types::int128 rank;
  uint64_t partition;
};
inline KeyBlock key_block(types::int128 key, int block_bits, uint64_t partitions) {
  const auto p = int64_t(partitions);
  if (key >= INT64_MIN && key <= INT64_MAX) {
    const int64_t block = int64_t(key) >> block_bits;
    int64_t q = block / p;
    int64_t r = block - q * p;
    if (r < 0) {
      r += p;
      --q;
    }
    return {types::int128(q), uint64_t(r)};
  }
  const types::int128 block = key >> block_bits;
  types::int128 q = block / p;
  types::int128 r = block - q * p;
  if (r < 0) {
    r += p;
    --q;
  }
  return {q, uint64_t(r)};
}

// The funding domain of a raw partial: bytes held against a budget, or a
// bare budget handle.
struct RawFunding {
  std::variant<memory::Reservation, memory::Budget> value;
  bool funded_by(const memory::Budget& budget) const {
    if (auto* r = std::get_if<memory::Reservation>(&value)) return r->funded_by(budget);
    return std::get<memory::Budget>(value).same_as(budget);
  }
};

// A producer's exported partial aggregation; shared read-only once built.
struct RawPartial {
  std::optional<uint64_t> null_group;
  std::vector<KeyList> key_values;                      // encoded form
  std::vector<States> states;                           // independent states filled
  group_lookup::KeyRun encoded_keys;                    // encoded form, by group id
  std::vector<Token> tokens;
  std::vector<memory::Reservation> reservations;
  std::optional<std::vector<types::int128>> numeric_keys;  // numeric form
  uint64_t group_count = 0;
  RawFunding funding{memory::Reservation()};
};

// The lists of an aggregation's groups to the store (tokens and states; the
// numeric keys too), or from it, with room for `n` groups.
void give_group_storage(std::vector<States>& states, std::vector<Token>* tokens,
                        std::optional<std::vector<types::int128>>* numeric_keys);
// Room made before any group is: its bytes are reserved from the
// aggregation's budget first and held with its reservations. `allocate`:
// room for exactly `n` groups, from kept lists when there are some;
// otherwise only kept lists with room for `n` to `2n` groups are taken. False
// when the budget refuses the room (no list is touched then).
bool take_group_storage(Aggregation& aggregation, size_t n, bool numeric, bool allocate);

}  // namespace quorlix::execute::aggregation

namespace quorlix::execute::aggregation::partitioned::owned::routing {

// One aggregate of the contract. Kind codes: COUNT 0, SUM 1, AVG 2.
struct Descriptor {
  uint64_t state_index = 0;
  std::optional<types::Type> input;
  types::Type output;
  uint8_t kind = 0;
  bool has_sum = false;
};

struct Contract {
  std::vector<types::Type> key_types;
  std::vector<Descriptor> aggregates;
  std::shared_ptr<const int> identity;
  memory::Budget budget;
  memory::Reservation reservation;
  std::shared_ptr<memory::Reservation> owners_reservation;
  std::array<uint64_t, 4> hash_keys{};
  uint64_t partitions = 0;
  uint64_t state_bytes = 0;  // S': 40 per SUM/AVG state, 8 per COUNT state
  bool optimise = false;

  // One INTEGER or DECIMAL key while optimising.
  bool numeric() const {
    return optimise && key_types.size() == 1 &&
           (key_types[0].tag == types::Tag::Int || key_types[0].tag == types::Tag::Decimal);
  }
  // The partition of a numeric key (absent: the NULL group) or key bytes.
  uint64_t partition_of(std::optional<types::int128> key) const;
  // A numeric key as its owner's group index holds it: the partition's
  // blocks of keys packed side by side, so dense keys stay dense. Distinct
  // keys of one partition have distinct local keys.
  types::int128 local_key(types::int128 key) const;
  uint64_t partition_of(std::string_view key) const;
};

struct RoutedPartial {
  std::vector<std::vector<uint64_t>> groups;  // per partition, ascending group ids
  std::vector<uint64_t> growth;               // per partition, merge credit bytes
  std::shared_ptr<const RawPartial> raw;
  std::shared_ptr<const Contract> contract;
  memory::Reservation fragment;
};

// Routes every group of `raw` to its partition, with the merge credit each
// partition needs if all its groups turn out new.
Result<RoutedPartial> route(std::shared_ptr<const RawPartial> raw,
                            std::shared_ptr<const Contract> contract,
                            const spill::Cancellation& cancellation);

}  // namespace quorlix::execute::aggregation::partitioned::owned::routing

namespace quorlix::execute::aggregation::partitioned {

// One owner: its aggregation and one encounter token per owner group.
struct Partition {
  Aggregation aggregation;
  std::vector<Token> tokens;
};

// Result rows in first-encounter order: row r names (partition, group id),
// packed into one word as partition above `id_bits` bits of group id (higher
// bits, where the packed road sorted, are ignored). The words live in a
// plain vector or in a block of the buffer pool (reused by the next query's
// order instead of being faulted in again); moving an order keeps them.
// An order of every partition's groups in turn, each partition's in id
// order (a fold whose order nothing reads), keeps no words: only where
// each partition starts.
class Order {
 public:
  Order() = default;
  Order(std::vector<uint64_t> rows, uint32_t id_bits, uint32_t partition_bits)
      : vector_(std::move(rows)), id_bits_(id_bits),
        id_mask_(id_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << id_bits) - 1),
        partition_mask_((uint64_t{1} << partition_bits) - 1) {
    data_ = vector_.data();
    size_ = vector_.size();
  }
  Order(arrow::PodArray<uint64_t> rows, uint32_t id_bits, uint32_t partition_bits)
      : pooled_(std::move(rows)), id_bits_(id_bits),
        id_mask_(id_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << id_bits) - 1),
        partition_mask_((uint64_t{1} << partition_bits) - 1) {
    data_ = pooled_.data();
    size_ = pooled_.size();
  }
  // Partition by partition: `starts[p]` is the row partition p's group 0
  // takes, rising, with the rows in all last (starts.size() - 1
  // partitions).
  static Order by_partition(std::vector<uint64_t> starts) {
    Order order;
    order.size_ = starts.empty() ? 0 : size_t(starts.back());
    order.starts_ = std::move(starts);
    return order;
  }
  Order(Order&&) noexcept = default;
  Order& operator=(Order&&) noexcept = default;
  Order(const Order&) = delete;
  Order& operator=(const Order&) = delete;
  size_t size() const { return size_; }
  std::pair<uint64_t, uint64_t> operator[](size_t r) const {
    if (!data_) {
      // The last partition starting at or before r (empty ones skipped).
      const auto p = size_t(std::upper_bound(starts_.begin(), starts_.end(), uint64_t(r)) - starts_.begin()) - 1;
      return {uint64_t(p), uint64_t(r) - starts_[p]};
    }
    const uint64_t v = data_[r];
    return {id_bits_ >= 64 ? 0 : (v >> id_bits_) & partition_mask_, v & id_mask_};
  }
  // Rows r, r + 1, ... in turn, as operator[] gives them: an order kept as
  // where each partition starts steps from group to group and on to the
  // next partition, without a search per row.
  class Walk {
   public:
    Walk(const Order& order, size_t r) : order_(&order), r_(r) {
      if (order.data_ || r >= order.size_) return;
      const auto at = order[r];
      partition_ = at.first;
      id_ = at.second;
      partition_end_ = order.starts_[partition_ + 1];
    }
    std::pair<uint64_t, uint64_t> next() {
      if (order_->data_) return (*order_)[r_++];
      if (r_ == partition_end_) {
        // Past the last group of this partition: the next one holding any.
        do {
          ++partition_;
          partition_end_ = order_->starts_[partition_ + 1];
        } while (partition_end_ == r_);
        id_ = 0;
      }
      ++r_;
      return {partition_, id_++};
    }

   private:
    const Order* order_;
    size_t r_;
    uint64_t partition_ = 0;
    uint64_t id_ = 0;
    uint64_t partition_end_ = 0;
  };

 private:
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> vector_;
  arrow::PodArray<uint64_t> pooled_;
  const uint64_t* data_ = nullptr;
  size_t size_ = 0;
  uint32_t id_bits_ = 0;
  uint64_t id_mask_ = 0;
  uint64_t partition_mask_ = 0;
};

// How encounter_order sorts. Both roads give the same order (tokens are
// distinct): Heap sorts each partition's group ids by token and merges the
// lists through a min-heap; Packed, taken when the three token words fit one
// 64-bit key together (row groups, batches and rows of any real file do),
// radix-sorts packed keys of all groups at once in a few linear passes.
enum class OrderRoad : uint8_t { Auto, Heap };

// Runs task(0) .. task(tasks - 1), possibly at the same time on several
// threads, and returns when all have run. Tasks write disjoint data.
using ParallelFor = std::function<void(size_t tasks, const std::function<void(size_t)>& task)>;

// The groups of the given partitions (one token list each, indexed by group
// id) in token order; "cancelled: query execution" when cancelled meanwhile.
// With `parallel`, the packed road spreads its passes over its tasks; the
// order is the same either way.
Result<Order> encounter_order(const std::vector<const std::vector<Token>*>& tokens,
                              const spill::Cancellation& cancellation,
                              OrderRoad road = OrderRoad::Auto,
                              const ParallelFor* parallel = nullptr);

// The owners once taken back, and the output order.
struct Partitioned {
  std::vector<Partition> partitions;
  std::optional<Order> order;
  std::optional<std::string> message;
};

}  // namespace quorlix::execute::aggregation::partitioned

namespace quorlix::execute::aggregation::partitioned::owned {

// Error order key of a partition job: (phase, state index, group index).
using OrderKey = std::tuple<uint8_t, uint64_t, uint64_t>;

struct BatchReceipt {
  std::shared_ptr<const routing::Contract> contract;
  memory::Reservation fragment;
};

// Shared by a flight and every job and completion of it.
struct FlightRecord {
  BatchReceipt receipt;
  std::atomic<bool> abandoned{false};
  // Jobs of the flight still reading its partial: the last one to finish
  // hands the partial's lists to the spare store.
  std::atomic<uint64_t> readers{0};
};

struct Flight {
  std::optional<std::string> error;
  OrderKey order{};
  std::shared_ptr<FlightRecord> record;
  uint64_t sequence = 0;
  uint64_t outstanding = 0;
};

// One partition job. Dropped while armed, it marks its flight abandoned.
struct OwnedJob {
  OwnedJob() = default;
  OwnedJob(OwnedJob&& o) noexcept;
  OwnedJob& operator=(OwnedJob&& o) noexcept;
  ~OwnedJob();

  std::optional<Partition> partition;
  std::optional<memory::Reservation> credit;
  std::vector<uint64_t> groups;
  std::shared_ptr<const RawPartial> raw;
  std::shared_ptr<const int> identity;
  std::shared_ptr<FlightRecord> record;
  std::shared_ptr<memory::Reservation> owners_reservation;
  uint64_t credit_bytes = 0;
  uint64_t state_bytes = 0;
  uint64_t index = 0;
  uint64_t sequence = 0;
  bool armed = true;
};

struct OwnedCompletion {
  OwnedCompletion() = default;
  OwnedCompletion(OwnedCompletion&& o) noexcept;
  OwnedCompletion& operator=(OwnedCompletion&& o) noexcept;
  ~OwnedCompletion();

  std::optional<Partition> partition;
  std::optional<std::string> error;
  OrderKey order{};
  std::shared_ptr<const int> identity;
  std::shared_ptr<FlightRecord> record;
  std::shared_ptr<memory::Reservation> owners_reservation;
  uint64_t index = 0;
  uint64_t sequence = 0;
  bool armed = true;
};

// The body of a partition job: merges the routed groups into the owner.
// Merge failures travel inside the completion with their order key; the
// exchange records the smallest-keyed one of a flight once the whole flight
// is back, so the reported text does not depend on which job ran first.
OwnedCompletion run_owned_job(OwnedJob job, const bind::Plan& plan,
                              const expr_program::ExpressionProgram& program,
                              const spill::Cancellation& cancellation);

class OwnedPartitions {
 public:
  // `extremes`: MIN and MAX are admitted too, and two numeric keys may be
  // packed (for owners that fold rows themselves; partials routed between
  // owners carry no extremes, and their keys are encoded).
  static Result<OwnedPartitions> make(const bind::Plan& plan,
                                      const expr_program::ExpressionProgram& program,
                                      const memory::Budget& budget, uint64_t partitions,
                                      bool extremes = false);

  // The sticky failure, or "owned partition job/completion was abandoned"
  // (recorded as sticky) when the current flight was abandoned.
  Status check();
  // Records `message` as the sticky failure and returns it as the error.
  std::string fail(std::string message);

  const std::shared_ptr<const routing::Contract>& contract() const { return contract_; }

  std::vector<std::optional<Partition>> slots;
  Partitioned finished_side;
  std::optional<std::string> failure;
  std::optional<Flight> flight;
  uint64_t sequence = 0;
  bool finished = false;

 private:
  std::shared_ptr<const routing::Contract> contract_;
};

}  // namespace quorlix::execute::aggregation::partitioned::owned

namespace quorlix::execute::aggregation::output {

// The owners seen as one aggregation whose groups come out in
// first-encounter order.
class PartitionOutput : public AggregateOutput {
 public:
  PartitionOutput(partitioned::owned::OwnedPartitions owners, spill::Cancellation cancellation)
      : owners_(std::move(owners)), cancellation_(std::move(cancellation)) {}
  // The owners' group lists go to the kept group storage (spare.h), for
  // the next aggregation to grow into.
  ~PartitionOutput() override;
  // Threads to build the order and the output columns with, in row chunks;
  // results, their order and messages are those of one thread.
  void set_parallel(partitioned::ParallelFor parallel) { parallel_ = std::move(parallel); }

  Status finish_updates() override;
  // Frees the owners' groups, one partition per task (on the parallel
  // threads when set), for a caller done with every output range: giving
  // hundreds of megabytes back to the system takes a while on one thread.
  // Output calls afterwards fail as before completion would.
  void release_groups();
  // The partitions holding groups (none once released).
  size_t partitions() const { return owners_.finished_side.partitions.size(); }
  // Partition i's groups (below partitions()), for a reader of their states.
  const Aggregation& partition(size_t i) const { return owners_.finished_side.partitions[i].aggregation; }
  // With an order of some groups only: per output row its position among
  // all groups in first-encounter order (partition_fold's group filter),
  // held with the charge for it and the order.
  void set_kept_positions(std::vector<uint64_t> positions, memory::Reservation held) {
    kept_positions_ = std::move(positions);
    kept_held_ = std::move(held);
  }
  const std::vector<uint64_t>* kept_positions() const {
    return kept_positions_ ? &*kept_positions_ : nullptr;
  }
  uint64_t groups() const override;
  Result<uint64_t> output_bytes(const bind::Plan& plan, uint64_t first,
                                uint64_t end) const override;
  Result<arrow::BatchRef> output_batch(const bind::Plan& plan, const std::vector<size_t>& sharing,
                                       const arrow::SchemaRef& schema, uint64_t first,
                                       uint64_t end) const override;

 private:
  partitioned::owned::OwnedPartitions owners_;
  spill::Cancellation cancellation_;
  partitioned::ParallelFor parallel_;
  std::optional<std::vector<uint64_t>> kept_positions_;
  memory::Reservation kept_held_;
};

}  // namespace quorlix::execute::aggregation::output
