#include "execute/aggregation/partitioned.h"

#include <algorithm>
#include <queue>
#include <deque>
#include <mutex>
#include <random>
#include <type_traits>

#include "aggregate_sum.h"
#include "common/huge_pages.h"
#include "common/prefetch.h"
#include "execute/key.h"
#include "keyed_hash.h"
#include "numeric_float.h"

namespace quorlix::execute::aggregation {

void give_group_storage(std::vector<States>& states, std::vector<Token>* tokens,
                        std::optional<std::vector<types::int128>>* numeric_keys) {
  for (States& st : states) {
    spare::give(st.counts);
    if (st.small_sums) spare::give(*st.small_sums);
    if (st.narrow_sums) spare::give(*st.narrow_sums);
    if (st.wide_sums) spare::give(*st.wide_sums);
  }
  if (tokens) spare::give(*tokens);
  if (numeric_keys && *numeric_keys) spare::give(**numeric_keys);
}

namespace {
// Room for between `n` and `most` elements in the empty list `v`: newly
// allocated (exactly `n`) unless a kept list serves, or, without
// `allocate`, a kept list only.
template <class T>
void room(std::vector<T>& v, size_t n, size_t most, bool allocate) {
  if (v.capacity() >= n) return;
  if (allocate) {
    spare::reserve(v, n);
    return;
  }
  std::vector<T> kept = spare::take<T>(n, most);
  if (kept.capacity() < n) return;
  kept.insert(kept.end(), v.begin(), v.end());
  spare::give(v);
  v.swap(kept);
}

template <class T>
uint64_t room_bytes(const std::vector<T>& v) {
  return uint64_t(v.capacity()) * sizeof(T);
}
}  // namespace

bool take_group_storage(Aggregation& aggregation, size_t n, bool numeric, bool allocate) {
  const auto& sharing = aggregation.sharing();
  auto& states = Access::states(aggregation);
  auto& tokens = Access::tokens(aggregation);
  auto& keys = Access::numeric_keys(aggregation);
  // Kept lists with up to twice the room asked for serve (lists grown by
  // doubling from the same start); allocated ones have exactly `n`.
  const size_t most = allocate ? n : 2 * n;
  uint64_t per_group = sizeof(Token) + (numeric ? sizeof(types::int128) : 0);
  for (size_t j = 0; j < states.size() && j < sharing.size(); ++j) {
    if (sharing[j] != j) continue;
    per_group += sizeof(uint64_t) + states[j].sum_bytes();
  }
  uint64_t bytes;
  if (n > (uint64_t{1} << 40) || __builtin_mul_overflow(uint64_t(most), per_group, &bytes)) return false;
  auto paid = Access::budget(aggregation).reserve(bytes);
  if (!paid) return false;
  uint64_t held = 0;
  for (size_t j = 0; j < states.size() && j < sharing.size(); ++j) {
    if (sharing[j] != j) continue;
    room(states[j].counts, n, most, allocate);
    held += room_bytes(states[j].counts);
    if (states[j].narrow_sums) {
      room(*states[j].narrow_sums, n, most, allocate);
      held += room_bytes(*states[j].narrow_sums);
    }
    if (states[j].wide_sums) {
      room(*states[j].wide_sums, n, most, allocate);
      held += room_bytes(*states[j].wide_sums);
    }
  }
  room(tokens, n, most, allocate);
  held += room_bytes(tokens);
  if (numeric) {
    if (!keys) keys.emplace();
    room(*keys, n, most, allocate);
    held += room_bytes(*keys);
  }
  paid->release_excess(held);
  if (held > 0) Access::reservations(aggregation).push_back(std::move(*paid));
  return true;
}

}  // namespace quorlix::execute::aggregation

namespace quorlix::execute::aggregation::partitioned::owned {

namespace {

using types::I256;
using types::int128;

bool add_overflows(uint64_t& into, uint64_t n) { return __builtin_add_overflow(into, n, &into); }

uint8_t kind_code(bind::Aggregate kind) {
  switch (kind) {
    case bind::Aggregate::Count: return 0;
    case bind::Aggregate::Sum: return 1;
    case bind::Aggregate::Avg: return 2;
    case bind::Aggregate::Min: return 3;
    case bind::Aggregate::Max: return 4;
  }
  return 255;
}

bool same_type(types::Type a, types::Type b) {
  return a.tag == b.tag && (a.tag != types::Tag::Decimal || a.detail == b.detail);
}

void mark_abandoned(bool armed, const std::shared_ptr<FlightRecord>& record) {
  if (armed && record) record->abandoned.store(true, std::memory_order_release);
}

}  // namespace

// ---- armed values ------------------------------------------------------------------

OwnedJob::OwnedJob(OwnedJob&& o) noexcept
    : partition(std::move(o.partition)), credit(std::move(o.credit)), groups(std::move(o.groups)),
      raw(std::move(o.raw)), identity(std::move(o.identity)), record(std::move(o.record)),
      owners_reservation(std::move(o.owners_reservation)), credit_bytes(o.credit_bytes),
      state_bytes(o.state_bytes), index(o.index), sequence(o.sequence), armed(o.armed) {
  o.armed = false;
}
OwnedJob::~OwnedJob() { mark_abandoned(armed, record); }
OwnedJob& OwnedJob::operator=(OwnedJob&& o) noexcept {
  if (this != &o) {
    this->~OwnedJob();
    new (this) OwnedJob(std::move(o));
  }
  return *this;
}

OwnedCompletion::OwnedCompletion(OwnedCompletion&& o) noexcept
    : partition(std::move(o.partition)), error(std::move(o.error)), order(o.order),
      identity(std::move(o.identity)), record(std::move(o.record)),
      owners_reservation(std::move(o.owners_reservation)), index(o.index), sequence(o.sequence),
      armed(o.armed) {
  o.armed = false;
}
OwnedCompletion::~OwnedCompletion() { mark_abandoned(armed, record); }
OwnedCompletion& OwnedCompletion::operator=(OwnedCompletion&& o) noexcept {
  if (this != &o) {
    this->~OwnedCompletion();
    new (this) OwnedCompletion(std::move(o));
  }
  return *this;
}

// ---- routing -----------------------------------------------------------------------

namespace routing {

namespace {
keyed_hash::SipHash13 hasher(const std::array<uint64_t, 4>& k) {
  return keyed_hash::SipHash13(k[0] ^ k[2], k[1] ^ k[3]);
}
}  // namespace

namespace {
// 64 x 64 -> 128-bit multiply folded to 64 bits.
uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const types::uint128 m = types::uint128(a) * b;
  return uint64_t(m) ^ uint64_t(m >> 64);
}
}  // namespace

// Numeric keys go to partitions by blocks of kKeyBlock consecutive values,
// dealt out in turn (block b to partition b mod p), not by a hash: with the
// other partitions' blocks taken out (local_key), a partition's keys are as
// dense as the input's, so an owner whose keys are dense (a file sorted or
// clustered by its key) finds them through a dense window instead of a hash
// table far larger than the caches. The same key still always lands in the
// same partition, and only the partition choice depends on this: the output
// follows the encounter tokens. The NULL group keeps a keyed hash.
namespace {
constexpr int kKeyBlockBits = 12;
constexpr int64_t kKeyBlock = int64_t{1} << kKeyBlockBits;

}  // namespace

uint64_t Contract::partition_of(std::optional<types::int128> key) const {
  if (!key) return fold_multiply(hash_keys[0], hash_keys[1] | 1) % partitions;
  return key_block(*key, kKeyBlockBits, partitions).partition;
}

types::int128 Contract::local_key(types::int128 key) const {
  // rank x kKeyBlock + offset never leaves 128 bits: |rank| <= |key| / 2^12.
  return key_block(key, kKeyBlockBits, partitions).rank * kKeyBlock + (key & (kKeyBlock - 1));
}

uint64_t Contract::partition_of(std::string_view key) const {
  auto h = hasher(hash_keys);
  h.update(key);
  return h.finish() % partitions;
}

Result<RoutedPartial> route(std::shared_ptr<const RawPartial> raw,
                            std::shared_ptr<const Contract> contract,
                            const spill::Cancellation& cancellation) {
  QX_RETURN_IF_ERROR(cancellation.check());
  const RawPartial& r = *raw;
  const Contract& c = *contract;
  if (!r.funding.funded_by(c.budget)) return Err("raw partial query funding domain mismatch");
  const uint64_t g_count = r.group_count;
  if (r.tokens.size() != g_count) return Err("raw partial encounter token count mismatch");
  const bool numeric = c.numeric();
  bool layout = r.key_values.size() == c.key_types.size() &&
                r.states.size() == c.aggregates.size() &&
                (!r.null_group || *r.null_group < g_count) &&
                r.numeric_keys.has_value() == numeric;
  if (layout && numeric) {
    layout = r.numeric_keys->size() == g_count && r.encoded_keys.empty();
  } else if (layout) {
    layout = r.encoded_keys.size() == g_count;
  }
  for (size_t j = 0; layout && j < r.states.size(); ++j) {
    const States& s = r.states[j];
    const Descriptor& d = c.aggregates[j];
    const uint64_t expected = d.state_index == j ? g_count : 0;
    layout = s.counts.size() == expected && s.has_sums() == d.has_sum &&
             (!s.narrow_sums || s.narrow_sums->size() == s.counts.size()) &&
             (!s.wide_sums || s.wide_sums->size() == s.counts.size()) && !s.extremes && !s.distinct;
  }
  if (!layout) return Err("raw partial routing layout mismatch");

  const uint64_t p = c.partitions;
  uint64_t fragment_bytes;
  if (g_count >= (uint64_t{1} << 58) || __builtin_mul_overflow(p, uint64_t{2048}, &fragment_bytes) ||
      add_overflows(fragment_bytes, g_count * 64) || add_overflows(fragment_bytes, 8192)) {
    return Err("fragment metadata overflow");
  }
  QX_ASSIGN_OR_RETURN(memory::Reservation fragment, c.budget.reserve(fragment_bytes));

  uint64_t base;
  const uint64_t keys = c.key_types.size();
  if (numeric) {
    if (__builtin_mul_overflow(c.state_bytes, uint64_t{4}, &base) || add_overflows(base, 192)) {
      return Err("partition growth overflow");
    }
  } else {
    uint64_t inner;
    if (__builtin_mul_overflow(keys, uint64_t{32}, &inner) || add_overflows(inner, c.state_bytes) ||
        __builtin_mul_overflow(inner, uint64_t{4}, &base) || add_overflows(base, 512)) {
      return Err("partition growth overflow");
    }
  }
  uint64_t per_group = base;
  if (add_overflows(per_group, 128)) return Err("partition growth overflow");

  RoutedPartial out;
  out.groups.resize(size_t(p));
  out.growth.assign(size_t(p), 0);
  for (uint64_t g = 0; g < g_count; ++g) {
    QX_RETURN_IF_ERROR(cancellation.check());
    uint64_t i;
    uint64_t cost = per_group;
    if (numeric) {
      i = r.null_group && *r.null_group == g ? c.partition_of(std::nullopt)
                                             : c.partition_of((*r.numeric_keys)[g]);
    } else {
      const std::string_view bytes = r.encoded_keys.at(size_t(g));
      i = c.partition_of(bytes);
      uint64_t extra;
      if (__builtin_mul_overflow(uint64_t(bytes.size()), uint64_t{6}, &extra) ||
          add_overflows(cost, extra)) {
        return Err("partition growth overflow");
      }
    }
    if (add_overflows(out.growth[i], cost)) return Err("partition growth overflow");
    out.groups[i].push_back(g);
  }
  out.raw = std::move(raw);
  out.contract = std::move(contract);
  out.fragment = std::move(fragment);
  return out;
}

}  // namespace routing

// ---- owners ------------------------------------------------------------------------

Result<OwnedPartitions> OwnedPartitions::make(const bind::Plan& plan,
                                              const expr_program::ExpressionProgram& program,
                                              const memory::Budget& budget, uint64_t p,
                                              bool extremes) {
  bool admitted = p >= 1 && p <= kMaxPartitions && !plan.group_by.empty();
  for (const auto& a : plan.aggregates) {
    const bool extreme = a.kind == bind::Aggregate::Min || a.kind == bind::Aggregate::Max;
    if (a.distinct || (a.kind != bind::Aggregate::Sum && a.kind != bind::Aggregate::Count &&
                       a.kind != bind::Aggregate::Avg && !(extremes && extreme))) {
      admitted = false;
    }
  }
  if (!admitted) return Err("unsupported partitioned aggregate contract");
  const uint64_t keys = plan.group_by.size();
  const uint64_t aggregates = plan.aggregates.size();
  const uint64_t owners_bytes = ((keys + aggregates) * 256 + 4096) * p + 4096;
  QX_ASSIGN_OR_RETURN(memory::Reservation owners_reservation, budget.reserve(owners_bytes));
  const auto& sharing = program.sharing();
  OwnedPartitions owners;
  for (uint64_t i = 0; i < p; ++i) {
    QX_ASSIGN_OR_RETURN(Aggregation agg, Aggregation::make(plan, sharing, budget, true));
    // Owners that merge routed partials look up and add encoded keys
    // themselves; owners that fold rows may pack two numeric keys.
    if (!extremes) agg.disable_pair_keys();
    owners.slots.emplace_back(Partition{std::move(agg), {}});
  }
  std::random_device random;
  auto word = [&random] { return (uint64_t(random()) << 32) ^ uint64_t(random()); };
  std::array<uint64_t, 4> hash_keys{word(), word(), word(), word()};
  bool layout = sharing.size() == aggregates;
  for (size_t j = 0; layout && j < sharing.size(); ++j) {
    layout = sharing[j] <= j && sharing[sharing[j]] == sharing[j];
  }
  if (!layout) return Err("invalid partition routing state layout");
  QX_ASSIGN_OR_RETURN(memory::Reservation contract_bytes,
                      budget.reserve(2 * keys + 16 * aggregates + 1024));
  auto contract = std::make_shared<routing::Contract>(routing::Contract{
      {}, {}, std::make_shared<const int>(0), budget, std::move(contract_bytes),
      std::make_shared<memory::Reservation>(std::move(owners_reservation)), hash_keys, p, 0,
      program.share()});
  for (const auto& k : plan.group_by) contract->key_types.push_back(k.type);
  uint64_t state_bytes = 0;
  for (size_t j = 0; j < aggregates; ++j) {
    const bind::Agg& a = plan.aggregates[j];
    routing::Descriptor d;
    d.state_index = sharing[j];
    if (a.argument) d.input = a.argument->type;
    d.output = a.type;
    d.kind = a.kind == bind::Aggregate::Count ? 0 : a.kind == bind::Aggregate::Sum ? 1 : 2;
    d.has_sum = a.kind != bind::Aggregate::Count;
    if (sharing[j] == j && add_overflows(state_bytes, d.has_sum ? 8 + sum_bytes_at_start() : 8)) {
      return Err("partition state size overflow");
    }
    contract->aggregates.push_back(d);
  }
  contract->state_bytes = state_bytes;
  owners.contract_ = std::move(contract);
  return owners;
}

Status OwnedPartitions::check() {
  if (failure) return Err(*failure);
  if (flight && flight->record && flight->record->abandoned.load(std::memory_order_acquire)) {
    failure = "owned partition job/completion was abandoned";
    return Err(*failure);
  }
  return Ok();
}

std::string OwnedPartitions::fail(std::string message) {
  failure = message;
  return message;
}

// ---- the owned job runner ----------------------------------------------------------

namespace {

// The plan must be the one the contract was built from.
bool plan_matches(const bind::Plan& plan, const expr_program::ExpressionProgram& program,
                  const routing::Contract& c) {
  if (plan.group_by.size() != c.key_types.size()) return false;
  for (size_t k = 0; k < plan.group_by.size(); ++k) {
    if (!same_type(plan.group_by[k].type, c.key_types[k])) return false;
  }
  const auto& sharing = program.sharing();
  if (plan.aggregates.size() != c.aggregates.size() || sharing.size() != c.aggregates.size()) {
    return false;
  }
  if (program.share() != c.optimise) return false;
  for (size_t j = 0; j < plan.aggregates.size(); ++j) {
    const bind::Agg& a = plan.aggregates[j];
    const routing::Descriptor& d = c.aggregates[j];
    if (a.distinct) return false;
    const uint8_t code = a.kind == bind::Aggregate::Count ? 0
                         : a.kind == bind::Aggregate::Sum ? 1
                         : a.kind == bind::Aggregate::Avg ? 2
                                                          : kind_code(a.kind);
    if (code != d.kind || !same_type(a.type, d.output)) return false;
    if (a.argument.has_value() != d.input.has_value()) return false;
    if (a.argument && !same_type(a.argument->type, *d.input)) return false;
    if (d.state_index != sharing[j]) return false;
  }
  return true;
}

}  // namespace

OwnedCompletion run_owned_job(OwnedJob job, const bind::Plan& plan,
                              const expr_program::ExpressionProgram& program,
                              const spill::Cancellation& cancellation) {
  if (!job.partition) throw std::logic_error("partition job without a partition");
  Partition& p = *job.partition;
  Aggregation& owner = p.aggregation;
  const RawPartial& r = *job.raw;
  const routing::Contract& c = *job.record->receipt.contract;
  uint64_t& pool = Access::pool(owner);
  pool += job.credit_bytes;

  std::optional<std::string> error;
  OrderKey order{0, 0, 0};
  std::vector<uint64_t> mapped;
  const bool numeric = c.numeric();
  const uint64_t keys = c.key_types.size();

  auto pass_one = [&]() -> Status {
    if (!plan_matches(plan, program, c)) return Err("partition routing plan layout mismatch");
    mapped.reserve(job.groups.size());
    // At most every routed group is new: one rehash up front at most.
    const size_t most = size_t(Access::group_count(owner)) + job.groups.size();
    const size_t routed = job.groups.size();
    // Every routed key as the owner's index holds it, worked out once.
    std::vector<types::int128> local;
    if (numeric) {
      local.resize(routed);
      std::optional<std::pair<types::int128, types::int128>> range;
      uint64_t keyed = 0;
      for (size_t at = 0; at < routed; ++at) {
        const uint64_t g = job.groups[at];
        if (r.null_group && *r.null_group == g) continue;
        const types::int128 l = c.local_key((*r.numeric_keys)[g]);
        local[at] = l;
        ++keyed;
        if (!range) range.emplace(l, l);
        range->first = std::min(range->first, l);
        range->second = std::max(range->second, l);
      }
      // Where the owner's keys with these are dense enough, a dense window
      // covers them all before the merge (its bytes paid from the query
      // budget; refused, the hash table serves), so the merge looks them
      // up and places them by their offset alone; the hash table is sized
      // for the keys beyond the window.
      group_index::NumericGroups& index = Access::numeric(owner);
      if (range) index.cover(Access::budget(owner), range->first, range->second, keyed);
      uint64_t outside = 0;
      for (size_t at = 0; at < routed; ++at) outside += !index.in_window(local[at]);
      index.reserve(index.map_size() + outside);
    } else {
      Access::encoded(owner).reserve(most);
    }
    // Room for every routed group, from kept lists where there are some.
    auto& states = Access::states(owner);
    const auto& sharing = program.sharing();
    for (size_t j = 0; j < states.size() && j < sharing.size(); ++j) {
      if (sharing[j] != j) continue;
      spare::reserve(states[j].counts, most);
      if (states[j].narrow_sums) spare::reserve(*states[j].narrow_sums, most);
      if (states[j].wide_sums) spare::reserve(*states[j].wide_sums, most);
    }
    spare::reserve(p.tokens, most);
    if (numeric) {
      auto& list = Access::numeric_keys(owner);
      if (!list) list.emplace();
      spare::reserve(*list, most);
    }
    // Owner lookups and the partial's entries mostly miss the cache: the
    // partial's key and token of a group 16 steps ahead are fetched, and the
    // table slot of the group 8 steps ahead (whose key came 8 steps ago),
    // while this one is mapped.
    constexpr size_t kAhead = 8;
    for (size_t at = 0; at < routed; ++at) {
      const uint64_t g = job.groups[at];
      if (numeric) {
        if (at + 2 * kAhead < routed) {
          const uint64_t later = job.groups[at + 2 * kAhead];
          ::quorlix::prefetch(r.numeric_keys->data() + later);
          ::quorlix::prefetch(r.tokens.data() + later);
        }
        if (at + kAhead < routed) {
          Access::numeric(owner).prefetch(local[at + kAhead]);
        }
      }
      order = {0, 0, g};
      QX_RETURN_IF_ERROR(cancellation.check());
      const bool is_null = numeric && r.null_group && *r.null_group == g;
      std::optional<uint64_t> found;
      if (is_null) {
        found = Access::null_group(owner);
      } else if (numeric) {
        found = Access::numeric(owner).get(local[at]);
      } else {
        found = group_lookup::lookup(Access::encoded(owner), r.encoded_keys.at(size_t(g)));
      }
      if (found) {
        p.tokens[*found] = std::min(p.tokens[*found], r.tokens[g]);
        mapped.push_back(*found);
        continue;
      }
      const uint64_t cost = numeric ? 4 * job.state_bytes + 320
                                    : 128 * keys + 640 + 6 * r.encoded_keys.at(size_t(g)).size() +
                                          4 * job.state_bytes;
      if (pool < cost) return Err("internal: insufficient merge credit");
      pool -= cost;
      const uint64_t id = Access::group_count(owner)++;
      if (numeric) {
        auto& list = Access::numeric_keys(owner);
        if (!list) list.emplace();
        list->push_back(is_null ? 0 : (*r.numeric_keys)[g]);
        if (is_null) {
          Access::null_group(owner) = id;
        } else {
          Access::numeric(owner).insert(local[at], id);
        }
      } else {
        Access::encoded(owner).insert(r.encoded_keys.at(size_t(g)), id);
        auto& values = Access::key_values(owner);
        for (size_t k = 0; k < values.size() && k < r.key_values.size(); ++k) {
          values[k].push_back(r.key_values[k].at(g));
        }
      }
      for (size_t j = 0; j < states.size(); ++j) {
        if (j >= sharing.size()) throw std::logic_error("state index outside the sharing list");
        if (sharing[j] == j) states[j].push();
      }
      p.tokens.push_back(r.tokens[g]);
      mapped.push_back(id);
    }
    return Ok();
  };
  auto pass_two = [&]() -> Status {
    auto& states = Access::states(owner);
    const auto& sharing = program.sharing();
    constexpr size_t kAhead = 16;  // the partial's entries of a later group
    for (size_t j = 0; j < states.size(); ++j) {
      if (sharing[j] != j) continue;
      const States& from = r.states[j];
      for (size_t i = 0; i < job.groups.size(); ++i) {
        if (i + kAhead < job.groups.size()) {
          const uint64_t later = job.groups[i + kAhead];
          ::quorlix::prefetch(from.counts.data() + later);
          if (from.narrow_sums) ::quorlix::prefetch(from.narrow_sums->data() + later);
          if (from.wide_sums) ::quorlix::prefetch(from.wide_sums->data() + later);
        }
        order = {1, j, job.groups[i]};
        QX_RETURN_IF_ERROR(cancellation.check());
        QX_RETURN_IF_ERROR(merge_state(states[j], r.states[j], job.groups[i], mapped[i]));
      }
    }
    return Ok();
  };
  Status status = pass_one();
  if (!status) {
    error = std::move(status).error();
  } else if (auto second = pass_two(); !second) {
    error = std::move(second).error();
  }

  // Settle the credit: what was not spent goes back now.
  const uint64_t before = pool;
  const uint64_t taken = std::min(pool, job.credit_bytes);
  pool -= taken;
  if (job.credit) {
    job.credit->release_excess(job.credit_bytes - taken);
    if (before < job.credit_bytes) {
      Access::reservations(owner).push_back(std::move(*job.credit));
    }
    job.credit.reset();
  }

  // The flight's last job to finish reading the partial keeps its lists
  // for the next aggregations (the other jobs are done with them).
  if (job.record->readers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    auto& raw = const_cast<RawPartial&>(*job.raw);
    give_group_storage(raw.states, &raw.tokens, &raw.numeric_keys);
  }

  OwnedCompletion done;
  done.partition = std::move(job.partition);
  done.error = error;
  done.order = order;
  done.identity = job.identity;
  done.record = job.record;
  done.owners_reservation = job.owners_reservation;
  done.index = job.index;
  done.sequence = job.sequence;
  done.armed = true;
  job.armed = false;
  return done;
}

}  // namespace quorlix::execute::aggregation::partitioned::owned

// ---- first-encounter order -----------------------------------------------------------

namespace quorlix::execute::aggregation::partitioned {

namespace {

uint32_t bit_width(uint64_t v) { return v == 0 ? 0 : 64 - uint32_t(__builtin_clzll(v)); }
uint64_t shifted(uint64_t v, uint32_t bits) { return bits >= 64 ? 0 : v << bits; }

constexpr uint32_t kHeapIdBits = 57;  // below a partition index of at most 64

Result<Order> heap_order(const std::vector<const std::vector<Token>*>& tokens, uint64_t total,
                         const spill::Cancellation& cancellation) {
  std::vector<uint64_t> rows;
  rows.reserve(size_t(total));
  std::vector<std::vector<uint64_t>> sorted(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& list = *tokens[i];
    auto& ids = sorted[i];
    ids.resize(list.size());
    for (size_t g = 0; g < ids.size(); ++g) ids[g] = g;
    std::sort(ids.begin(), ids.end(), [&list](uint64_t a, uint64_t b) { return list[a] < list[b]; });
  }
  using Entry = std::tuple<Token, uint64_t, uint64_t>;  // token, partition, position
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (!sorted[i].empty()) heap.emplace((*tokens[i])[sorted[i][0]], i, 0);
  }
  while (!heap.empty()) {
    auto [token, i, pos] = heap.top();
    heap.pop();
    QX_RETURN_IF_ERROR(cancellation.check());
    rows.push_back((uint64_t(i) << kHeapIdBits) | sorted[i][pos]);
    if (pos + 1 < sorted[i].size()) heap.emplace((*tokens[i])[sorted[i][pos + 1]], i, pos + 1);
  }
  return Order(std::move(rows), kHeapIdBits, 7);
}

}  // namespace

Result<Order> encounter_order(const std::vector<const std::vector<Token>*>& tokens,
                              const spill::Cancellation& cancellation, OrderRoad road,
                              const ParallelFor* parallel) {
  QX_RETURN_IF_ERROR(cancellation.check());
  auto each = [parallel](size_t tasks, const std::function<void(size_t)>& task) {
    if (parallel && *parallel && tasks > 1) {
      (*parallel)(tasks, task);
    } else {
      for (size_t t = 0; t < tasks; ++t) task(t);
    }
  };
  const size_t parts = tokens.size();
  uint64_t total = 0, largest = 0;
  std::vector<uint64_t> starts_of(parts + 1);
  for (size_t i = 0; i < parts; ++i) {
    starts_of[i] = total;
    total += tokens[i]->size();
    largest = std::max<uint64_t>(largest, tokens[i]->size());
  }
  starts_of[parts] = total;
  if (parts > 64) return heap_order(tokens, total, cancellation);
  // Every pass works on row chunks of the token lists laid end to end, so
  // the work spreads evenly whatever the partitions' sizes.
  constexpr size_t kChunkRows = 1 << 16;
  const size_t chunks = std::max<size_t>(1, std::min<size_t>(64, (total + kChunkRows - 1) / kChunkRows));
  const size_t per_chunk = (size_t(total) + chunks - 1) / chunks;
  // Calls f(partition, first id, end id, first row) for the pieces of the
  // partitions that chunk c covers.
  auto spans = [&](size_t c, auto&& f) {
    const uint64_t from = std::min<uint64_t>(total, uint64_t(c) * per_chunk);
    const uint64_t to = std::min<uint64_t>(total, from + per_chunk);
    for (size_t i = 0; i < parts && from < to; ++i) {
      const uint64_t a = std::max(from, starts_of[i]), b = std::min(to, starts_of[i + 1]);
      if (a < b) f(i, a - starts_of[i], b - starts_of[i], a);
    }
  };
  std::vector<Token> widest_of(chunks, Token{0, 0, 0});
  each(chunks, [&](size_t c) {
    Token& widest = widest_of[c];
    spans(c, [&](size_t i, uint64_t first, uint64_t end, uint64_t) {
      const Token* list = tokens[i]->data();
      for (uint64_t g = first; g < end; ++g) {
        for (size_t w = 0; w < 3; ++w) widest[w] |= list[g][w];
      }
    });
  });
  Token widest{0, 0, 0};
  for (const Token& t : widest_of) {
    for (size_t w = 0; w < 3; ++w) widest[w] |= t[w];
  }
  // One word per group: its token's three words side by side, then its
  // partition, then its id. Tokens are distinct, so sorting the words by
  // their token bits alone orders them completely.
  const uint32_t id_bits = bit_width(largest > 0 ? largest - 1 : 0);
  const uint32_t partition_bits = bit_width(parts > 0 ? parts - 1 : 0);
  const uint32_t b0 = bit_width(widest[0]), b1 = bit_width(widest[1]), b2 = bit_width(widest[2]);
  const uint32_t low = id_bits + partition_bits;
  if (road != OrderRoad::Auto || b0 + b1 + b2 + low > 64) {
    return heap_order(tokens, total, cancellation);
  }
  // Arrays of a word per group from the buffer pool: a block an earlier
  // order gave back serves again without its pages being faulted in.
  using Words = arrow::PodArray<uint64_t>;
  Words rows = Words::uninitialised(static_cast<size_t>(total));
  each(chunks, [&](size_t c) {
    spans(c, [&](size_t i, uint64_t first, uint64_t end, uint64_t at) {
      const Token* list = tokens[i]->data();
      uint64_t* out = rows.data() + at;
      for (uint64_t g = first; g < end; ++g) {
        const Token& t = list[g];
        *out++ = shifted(shifted(t[0], b1 + b2) | shifted(t[1], b2) | t[2], low) |
                 shifted(uint64_t(i), id_bits) | g;
      }
    });
  });
  // Least significant digit first over the token bits: each pass is a
  // stable counting sort on up to 12 bits, so after the last the words are
  // in token order. A pass over chunks keeps the chunks' order: chunk c's
  // rows of a digit go after those of chunks before it.
  Words scratch = Words::uninitialised(static_cast<size_t>(total));
  const uint32_t top = low + b0 + b1 + b2;
  const uint32_t passes = (top - low + 11) / 12;
  const uint32_t digit = passes == 0 ? 0 : (top - low + passes - 1) / passes;
  const size_t digits = size_t{1} << digit;
  std::vector<std::vector<size_t>> counts(chunks, std::vector<size_t>(digits));
  for (uint32_t shift = low; shift < top; shift += digit) {
    QX_RETURN_IF_ERROR(cancellation.check());
    const uint64_t mask = digits - 1;
    each(chunks, [&](size_t c) {
      auto& count = counts[c];
      std::fill(count.begin(), count.end(), 0);
      const size_t end = std::min(size_t(total), (c + 1) * per_chunk);
      for (size_t r = c * per_chunk; r < end; ++r) ++count[(rows[r] >> shift) & mask];
    });
    size_t at = 0;
    for (size_t d = 0; d < digits; ++d) {
      for (size_t c = 0; c < chunks; ++c) {
        const size_t n = counts[c][d];
        counts[c][d] = at;
        at += n;
      }
    }
    each(chunks, [&](size_t c) {
      auto& next = counts[c];
      const size_t end = std::min(size_t(total), (c + 1) * per_chunk);
      for (size_t r = c * per_chunk; r < end; ++r) {
        const uint64_t v = rows[r];
        scratch[next[(v >> shift) & mask]++] = v;
      }
    });
    std::swap(rows, scratch);
  }
  QX_RETURN_IF_ERROR(cancellation.check());
  return Order(std::move(rows), id_bits, partition_bits);
}

}  // namespace quorlix::execute::aggregation::partitioned

// ---- output ---------------------------------------------------------------------------

namespace quorlix::execute::aggregation::output {

namespace {

using types::int128;

}  // namespace

Status PartitionOutput::finish_updates() {
  auto& o = owners_;
  QX_RETURN_IF_ERROR(o.check());
  if (o.flight) return Err(o.fail("partition input finished with missing acknowledgements"));
  if (o.finished) return Ok();
  auto& side = o.finished_side;
  for (auto& slot : o.slots) {
    if (!slot) throw std::logic_error("all partitions acknowledged");
    side.partitions.push_back(std::move(*slot));
    slot.reset();
  }
  if (side.message) return Err(o.fail(*side.message));
  if (side.order) {
    o.finished = true;
    return Ok();
  }
  if (auto c = cancellation_.check(); !c) return Err(o.fail(c.error()));
  uint64_t total = 0;
  for (const auto& p : side.partitions) {
    if (__builtin_add_overflow(total, uint64_t(p.tokens.size()), &total)) {
      return Err(o.fail("partition group count overflow"));
    }
  }
  std::vector<const std::vector<Token>*> tokens;
  for (const auto& p : side.partitions) tokens.push_back(&p.tokens);
  auto order = partitioned::encounter_order(tokens, cancellation_, partitioned::OrderRoad::Auto,
                                           parallel_ ? &parallel_ : nullptr);
  if (!order) return Err(o.fail(order.error()));
  side.order = std::move(*order);
  o.finished = true;
  return Ok();
}

PartitionOutput::~PartitionOutput() {
  for (auto& p : owners_.finished_side.partitions) {
    give_group_storage(Access::states(p.aggregation), &p.tokens, &Access::numeric_keys(p.aggregation));
  }
}

void PartitionOutput::release_groups() {
  auto& side = owners_.finished_side;
  std::vector<partitioned::Partition> partitions = std::move(side.partitions);
  side.partitions.clear();
  side.order.reset();
  for (auto& slot : owners_.slots) slot.reset();
  auto drop = [&partitions](size_t i) {
    partitioned::Partition gone = std::move(partitions[i]);
    give_group_storage(Access::states(gone.aggregation), &gone.tokens,
                       &Access::numeric_keys(gone.aggregation));
  };
  if (parallel_ && partitions.size() > 1) {
    parallel_(partitions.size(), drop);
  } else {
    for (size_t i = 0; i < partitions.size(); ++i) drop(i);
  }
}

uint64_t PartitionOutput::groups() const {
  const auto& order = owners_.finished_side.order;
  return order ? order->size() : 0;
}

Result<uint64_t> PartitionOutput::output_bytes(const bind::Plan& plan, uint64_t first,
                                               uint64_t end) const {
  const auto& side = owners_.finished_side;
  if (!side.order) return Err("partitioned output before input completion");
  if (!(first <= end && end <= side.order->size())) return Err("partitioned output range");
  uint64_t variable = 0;
  bool encoded = false;  // numeric-form rows add no variable bytes
  for (const auto& p : side.partitions) encoded |= !Access::numeric_keys(p.aggregation).has_value();
  for (const auto& out : plan.outputs) {
    // MIN/MAX values own bytes as group keys do.
    if (const auto* a = std::get_if<bind::Output::Aggregate>(&out.value)) {
      for (uint64_t r = first; r < end; ++r) {
        const auto [pi, gid] = (*side.order)[r];
        const Aggregation& agg = side.partitions[pi].aggregation;
        const auto& states = Access::states(agg);
        const size_t at = a->index < agg.sharing().size() ? agg.sharing()[a->index] : a->index;
        if (at >= states.size() || !states[at].extremes) break;
        if (__builtin_add_overflow(variable, states[at].extremes->byte_length(gid), &variable)) {
          return Err("output size overflow");
        }
      }
      continue;
    }
    const auto* g = std::get_if<bind::Output::Group>(&out.value);
    if (!g || !encoded) continue;
    // Only TEXT and BLOB keys own bytes (a key of any other type never
    // holds them), so other key columns add nothing to walk for.
    if (g->index < plan.group_by.size()) {
      const types::Tag tag = plan.group_by[g->index].type.tag;
      if (tag != types::Tag::Text && tag != types::Tag::Binary) continue;
    }
    for (uint64_t r = first; r < end; ++r) {
      const auto [pi, gid] = (*side.order)[r];
      const Aggregation& agg = side.partitions[pi].aggregation;
      if (Access::numeric_keys(agg)) continue;
      const auto& values = Access::key_values(agg);
      if (g->index >= values.size()) continue;
      if (__builtin_add_overflow(variable, values[g->index].byte_length(gid), &variable)) {
        return Err("output size overflow");
      }
    }
  }
  uint64_t estimate, extra;
  if (__builtin_mul_overflow(end - first, uint64_t(128) * plan.outputs.size() + 128, &estimate) ||
      __builtin_mul_overflow(variable, uint64_t{4}, &extra) ||
      __builtin_add_overflow(estimate, extra, &estimate) ||
      __builtin_add_overflow(estimate, uint64_t{1024}, &estimate)) {
    return Err("output size overflow");
  }
  return estimate;
}

namespace {

// One output column written in place: a values buffer of fixed-width slots
// and, for a column that may hold NULLs, a validity bitmap set to all valid
// and kept only when some row turned out NULL (as a builder keeps one only
// then). Rows are filled in chunks that start at multiples of 64, so chunks
// on different threads never share a bitmap byte.
class ColumnFill {
 public:
  ColumnFill(int64_t rows, size_t width, bool nullable)
      : rows_(rows), values_(arrow::Buffer::allocate_for_overwrite(size_t(rows) * width)) {
    if (nullable && rows > 0) {
      const size_t bytes = size_t(arrow::bytes_for_bits(rows));
      validity_ = arrow::Buffer::allocate(bytes);
      std::memset(validity_->mutable_data(), 0xFF, bytes);
    }
  }
  template <class T>
  T* values() { return reinterpret_cast<T*>(values_->mutable_data()); }
  void null_at(int64_t i) { arrow::clear_bit(validity_->mutable_data(), i); }
  arrow::ArrayRef finish(arrow::TypeRef type, bool any_null) {
    if (!any_null) {
      validity_.reset();
    } else if (rows_ % 8 != 0) {
      // Bits past the last row stay clear, as a builder leaves them.
      uint8_t& last = validity_->mutable_data()[size_t(rows_ / 8)];
      last &= uint8_t((1u << (rows_ % 8)) - 1);
    }
    return arrow::make_array(std::move(type), rows_, {validity_, values_});
  }

 private:
  int64_t rows_;
  std::shared_ptr<arrow::Buffer> values_;
  std::shared_ptr<arrow::Buffer> validity_;
};

// What filling one chunk of a column found: whether a row was NULL, and the
// first row that failed with its message.
struct ChunkResult {
  bool any_null = false;
  std::optional<std::pair<int64_t, std::string>> error;
};

// Fills rows [0, n) chunk by chunk (on several threads when `parallel` is
// set) and returns the first failing row's message, as one pass over the
// rows in order would, or whether any row was NULL.
template <class Fill>
Result<bool> fill_rows(int64_t n, const partitioned::ParallelFor* parallel, Fill&& fill) {
  constexpr int64_t kChunkRows = 1 << 15;  // a multiple of 64
  const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(64, (n + kChunkRows - 1) / kChunkRows));
  const int64_t per_chunk = ((n + chunks - 1) / chunks + 63) / 64 * 64;
  std::vector<ChunkResult> results(static_cast<size_t>(chunks));
  auto task = [&](size_t c) {
    const int64_t first = int64_t(c) * per_chunk;
    const int64_t end = std::min(n, first + per_chunk);
    if (first < end) results[c] = fill(first, end);
  };
  if (parallel && *parallel && chunks > 1) {
    (*parallel)(size_t(chunks), task);
  } else {
    for (size_t c = 0; c < size_t(chunks); ++c) task(c);
  }
  bool any_null = false;
  for (auto& r : results) {
    if (r.error) return Err(std::move(r.error->second));  // chunks in row order
    any_null |= r.any_null;
  }
  return any_null;
}

// The rows of an output range in turn from one of them on, as (partition,
// group id), walked through the order (Order::Walk).
class RangeRows {
 public:
  RangeRows(const partitioned::Order& order, uint64_t first, int64_t from)
      : walk_(order, size_t(first) + size_t(from)) {}
  std::pair<uint64_t, uint64_t> next() { return walk_.next(); }

 private:
  partitioned::Order::Walk walk_;
};

// The column of exact keys of rows [0, n), key_at(partition, group id)
// giving a row's key (nothing for NULL), written in place in the row chunks,
// the rows taken in turn from rows_from(first row of the chunk). INTEGER
// keys go straight into 64-bit values: what materialize would make of the
// 128-bit column (NULL slots 0, "BIGINT overflow" for a key beyond 64 bits)
// without a second pass over all rows on one thread. DECIMAL keys stay
// 128-bit.
template <class RowsFrom, class KeyAt>
Result<arrow::ArrayRef> exact_keys(int64_t n, types::Type type, bool nullable,
                                   const partitioned::ParallelFor* parallel, RowsFrom&& rows_from,
                                   KeyAt&& key_at) {
  QX_ASSIGN_OR_RETURN(uint32_t scale, type.scale());
  const bool narrow = type.tag == types::Tag::Int;
  ColumnFill fill(n, narrow ? 8 : 16, nullable);
  auto* wide = fill.values<int128>();
  auto* narrowed = fill.values<int64_t>();
  QX_ASSIGN_OR_RETURN(bool any_null, fill_rows(n, parallel, [&](int64_t from, int64_t to) {
    ChunkResult result;
    RangeRows rows = rows_from(from);
    for (int64_t r = from; r < to; ++r) {
      const auto [pi, gid] = rows.next();
      const std::optional<int128> v = key_at(pi, gid);
      if (!v) {
        if (narrow) {
          narrowed[r] = 0;
        } else {
          wide[r] = 0;
        }
        fill.null_at(r);
        result.any_null = true;
        continue;
      }
      if (!narrow) {
        wide[r] = *v;
      } else if (*v < INT64_MIN || *v > INT64_MAX) {
        result.error.emplace(r, "BIGINT overflow");
        break;
      } else {
        narrowed[r] = int64_t(*v);
      }
    }
    return result;
  }));
  if (narrow) return fill.finish(arrow::int64(), any_null);
  return materialize(fill.finish(arrow::decimal128(38, int32_t(scale)), any_null), type);
}

// Whether `type` is DATE or REAL and every list (one a partition) keeps
// it packed (KeyList::date_packed, float_packed), for packed_fixed.
bool fixed_packed(types::Type type, const std::vector<const KeyList*>& lists) {
  const bool date = type.tag == types::Tag::Date;
  if (!date && type.tag != types::Tag::Float) return false;
  for (const KeyList* list : lists) {
    if (!list || (date ? !list->date_packed() : !list->float_packed())) return false;
  }
  return true;
}

// The DATE or REAL column of rows [0, n) from lists that fixed_packed
// accepts, written in place in the row chunks: what KeyList::gather builds
// of them (NULL slots 0), without a Key or a call a row.
template <class RowsFrom>
Result<arrow::ArrayRef> packed_fixed(int64_t n, types::Type type, const std::vector<const KeyList*>& lists,
                                     const partitioned::ParallelFor* parallel, RowsFrom&& rows_from) {
  const bool date = type.tag == types::Tag::Date;
  ColumnFill fill(n, date ? 4 : 8, true);
  auto* days = fill.values<int32_t>();
  auto* words = fill.values<uint64_t>();
  QX_ASSIGN_OR_RETURN(bool any_null, fill_rows(n, parallel, [&](int64_t from, int64_t to) {
    ChunkResult result;
    RangeRows rows = rows_from(from);
    for (int64_t r = from; r < to; ++r) {
      const auto [pi, gid] = rows.next();
      const KeyList& list = *lists[pi];
      const bool valid = list.packed_valid(gid);
      if (date) {
        days[r] = valid ? list.day(gid) : 0;
      } else {
        words[r] = valid ? list.float_word(gid) : 0;
      }
      if (!valid) {
        fill.null_at(r);
        result.any_null = true;
      }
    }
    return result;
  }));
  return fill.finish(date ? arrow::date32() : arrow::float64(), any_null);
}

}  // namespace

// Rows are gathered through the order from per-partition base pointers into
// buffers written in place, in row chunks that may run on several threads;
// values, NULLs, the order of checks and the messages are those of the
// per-row rules over the rows in order (a 38-digit check over the whole
// column before the 64-bit narrowing of `materialize`).
Result<arrow::BatchRef> PartitionOutput::output_batch(const bind::Plan& plan,
                                                      const std::vector<size_t>& sharing,
                                                      const arrow::SchemaRef& schema,
                                                      uint64_t first, uint64_t end) const {
  if (owners_.failure) return Err(*owners_.failure);
  if (!owners_.finished) return Err("partition output before completion");
  const auto& side = owners_.finished_side;
  if (side.message) return Err(*side.message);
  if (!side.order) return Err("partitioned output before input completion");
  if (!(first <= end && end <= side.order->size())) return Err("partitioned output range");
  const partitioned::Order& all = *side.order;
  auto order = [&all, first](int64_t r) { return all[size_t(first) + size_t(r)]; };
  // Each fill chunk takes its rows in turn from its first row on.
  auto rows_from = [&all, first](int64_t from) { return RangeRows(all, first, from); };
  const int64_t n = int64_t(end - first);
  const size_t parts = side.partitions.size();
  const partitioned::ParallelFor* parallel = parallel_ ? &parallel_ : nullptr;
  std::vector<arrow::ArrayRef> columns;
  const size_t outputs = output_column_count(plan, *schema);
  for (size_t j = 0; j < outputs; ++j) {
    const types::Type type = output_column_type(plan, *schema, j);
    arrow::ArrayRef column;
    const auto& out = plan.outputs[j].value;
    if (auto* g = std::get_if<bind::Output::Group>(&out)) {
      // Every owner is in the same form (the contract's).
      bool numeric = false;
      for (const auto& p : side.partitions) numeric |= Access::numeric_keys(p.aggregation).has_value();
      if (numeric) {
        if (!type.is_exact()) return Err("expected numeric type, got " + type.debug());
        std::vector<const int128*> keys(parts, nullptr);
        std::vector<uint64_t> nulls(parts, UINT64_MAX);
        bool nullable = false;
        for (size_t i = 0; i < parts; ++i) {
          const Aggregation& agg = side.partitions[i].aggregation;
          if (const auto& list = Access::numeric_keys(agg)) keys[i] = list->data();
          if (const auto& ng = Access::null_group(agg)) {
            nulls[i] = *ng;
            nullable = true;
          }
        }
        QX_ASSIGN_OR_RETURN(column, exact_keys(n, type, nullable, parallel, rows_from, [&](uint64_t pi, uint64_t gid) {
          return nulls[pi] == gid ? std::nullopt : std::optional<int128>(keys[pi][gid]);
        }));
      } else {
        // The keys are read where the partitions keep them (a copy would
        // allocate again every text key longer than a short string holds).
        std::vector<const KeyList*> lists(parts, nullptr);
        bool packed = type.is_exact();
        for (size_t i = 0; i < parts; ++i) {
          lists[i] = &Access::key_values(side.partitions[i].aggregation).at(g->index);
          packed &= lists[i]->exact_packed();
        }
        if (packed) {
          // Packed INTEGER/DECIMAL keys (of several key columns) as the
          // numeric key above: what gather builds of them.
          QX_ASSIGN_OR_RETURN(column, exact_keys(n, type, true, parallel, rows_from, [&](uint64_t pi, uint64_t gid) {
            const KeyList& list = *lists[pi];
            return list.valid(gid) ? std::optional<int128>(list.exact(gid)) : std::nullopt;
          }));
        } else if (fixed_packed(type, lists)) {
          QX_ASSIGN_OR_RETURN(column, packed_fixed(n, type, lists, parallel, rows_from));
        } else {
          QX_ASSIGN_OR_RETURN(column, KeyList::gather(n, [&](int64_t r) {
            const auto [pi, gid] = order(r);
            return std::pair<const KeyList*, uint64_t>(lists[pi], gid);
          }, type));
        }
      }
    } else if (auto* a = std::get_if<bind::Output::Aggregate>(&out)) {
      const bind::Agg& agg = plan.aggregates[a->index];
      const size_t s = sharing[a->index];
      std::vector<const uint64_t*> counts(parts, nullptr);
      // Each partition's sums are in its small, its narrow or its wide list.
      std::vector<const int64_t*> small(parts, nullptr);
      std::vector<const int128*> narrow(parts, nullptr);
      std::vector<const types::I256*> wide(parts, nullptr);
      for (size_t i = 0; i < parts; ++i) {
        const States& st = Access::states(side.partitions[i].aggregation)[s];
        counts[i] = st.counts.data();
        if (st.small_sums) small[i] = st.small_sums->data();
        if (st.narrow_sums) narrow[i] = st.narrow_sums->data();
        if (st.wide_sums) wide[i] = st.wide_sums->data();
      }
      if (type.tag == types::Tag::Null) {
        column = arrow::new_null_array(arrow::null(), n);
      } else if (agg.kind == bind::Aggregate::Count) {
        if (type.tag == types::Tag::Int) {
          ColumnFill fill(n, 8, false);
          auto* values = fill.values<int64_t>();
          QX_RETURN_IF_ERROR(fill_rows(n, parallel, [&](int64_t from, int64_t to) {
            ChunkResult result;
            RangeRows rows = rows_from(from);
            for (int64_t r = from; r < to; ++r) {
              const auto [pi, gid] = rows.next();
              const uint64_t c = counts[pi][gid];
              if (c > uint64_t(INT64_MAX)) {
                result.error.emplace(r, "BIGINT overflow");
                break;
              }
              values[r] = int64_t(c);
            }
            return result;
          }));
          column = fill.finish(arrow::int64(), false);
        } else {
          ColumnFill fill(n, 16, false);
          auto* values = fill.values<int128>();
          QX_RETURN_IF_ERROR(fill_rows(n, parallel, [&](int64_t from, int64_t to) {
            RangeRows rows = rows_from(from);
            for (int64_t r = from; r < to; ++r) {
              const auto [pi, gid] = rows.next();
              values[r] = int128(counts[pi][gid]);
            }
            return ChunkResult{};
          }));
          column = fill.finish(arrow::decimal128(38, 0), false);
        }
      } else if (agg.kind == bind::Aggregate::Sum) {
        ColumnFill fill(n, 16, true);
        auto* values = fill.values<int128>();
        QX_ASSIGN_OR_RETURN(bool any_null, fill_rows(n, parallel, [&](int64_t from, int64_t to) {
          ChunkResult result;
          RangeRows rows = rows_from(from);
          for (int64_t r = from; r < to; ++r) {
            const auto [pi, gid] = rows.next();
            if (counts[pi][gid] == 0) {
              values[r] = 0;
              fill.null_at(r);
              result.any_null = true;
              continue;
            }
            int128 v;
            bool fits = true;
            if (small[pi]) {
              v = small[pi][gid];
            } else if (narrow[pi]) {
              v = narrow[pi][gid];
            } else {
              const types::I256& sum = wide[pi][gid];
              v = low_128(sum);
              fits = fits_128(sum);
            }
            if (!fits || !types::fits_precision(v)) {
              result.error.emplace(r, "decimal precision 38 overflow");
              break;
            }
            values[r] = v;
          }
          return result;
        }));
        if (!type.is_exact()) return Err("expected numeric type, got " + type.debug());
        QX_ASSIGN_OR_RETURN(uint32_t scale, type.scale());
        QX_ASSIGN_OR_RETURN(
            column, materialize(fill.finish(arrow::decimal128(38, int32_t(scale)), any_null), type));
      } else if (agg.kind == bind::Aggregate::Avg) {
        const types::Type arg = agg.argument ? agg.argument->type : types::Type::null();
        if (!arg.is_exact() && arg.tag != types::Tag::Null) {
          return Err("expected numeric type, got " + arg.debug());
        }
        QX_ASSIGN_OR_RETURN(uint32_t scale, arg.scale());
        ColumnFill fill(n, 8, true);
        auto* values = fill.values<double>();
        QX_ASSIGN_OR_RETURN(bool any_null, fill_rows(n, parallel, [&](int64_t from, int64_t to) {
          ChunkResult result;
          std::optional<int128> factor;  // taken at the first group with values
          RangeRows rows = rows_from(from);
          for (int64_t r = from; r < to; ++r) {
            const auto [pi, gid] = rows.next();
            const uint64_t c = counts[pi][gid];
            if (c == 0) {
              values[r] = 0;
              fill.null_at(r);
              result.any_null = true;
              continue;
            }
            if (!factor) {
              auto f = types::factor(scale);
              if (!f) {
                result.error.emplace(r, std::move(f).error());
                break;
              }
              factor = *f;
            }
            auto v = small[pi]    ? average_of(int128(small[pi][gid]), *factor, scale, c)
                      : narrow[pi] ? average_of(narrow[pi][gid], *factor, scale, c)
                                   : average_of(wide[pi][gid], *factor, scale, c);
            if (!v) {
              result.error.emplace(r, std::move(v).error());
              break;
            }
            values[r] = *v;
          }
          return result;
        }));
        column = fill.finish(arrow::float64(), any_null);
      } else if (agg.kind == bind::Aggregate::Min || agg.kind == bind::Aggregate::Max) {
        std::vector<const KeyList*> lists(parts, nullptr);
        for (size_t i = 0; i < parts; ++i) {
          const States& st = Access::states(side.partitions[i].aggregation)[s];
          if (!st.extremes) return Err("internal: MIN/MAX state without its values");
          lists[i] = &*st.extremes;
        }
        // Read where the partitions keep them, as the serial output does.
        if (fixed_packed(type, lists)) {
          QX_ASSIGN_OR_RETURN(column, packed_fixed(n, type, lists, parallel, rows_from));
        } else {
          QX_ASSIGN_OR_RETURN(column, KeyList::gather(n, [&](int64_t r) {
            const auto [pi, gid] = order(r);
            return std::pair<const KeyList*, uint64_t>(lists[pi], gid);
          }, type));
        }
      } else {
        throw std::logic_error(
            "internal error: entered unreachable code: partitioned admission rejects unsupported "
            "states");
      }
    } else {
      throw std::logic_error(
          "internal error: entered unreachable code: partitioned admission rejects unsupported "
          "states");
    }
    QX_ASSIGN_OR_RETURN(column, output_array(column, *schema->field(j)));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::make(schema, std::move(columns), n);
}

}  // namespace quorlix::execute::aggregation::output

