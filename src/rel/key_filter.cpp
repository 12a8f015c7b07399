#include "rel/key_filter.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "common/prefetch.h"
#include "join_index.h"
#include "keys.h"
#include "rel/filter.h"
#include "rel/planner.h"

namespace quorlix::rel {

namespace {

using types::int128;

bool exact_key(const expr::Expr& key) { return key.type.is_exact(); }

// The key expressions evaluated over the columns they read (each converted
// to its field's engine type); only those columns are charged.
Result<std::vector<expr::Value>> key_values(const arrow::RecordBatch& batch,
                                            const std::vector<expr::Expr>& keys,
                                            const memory::Budget& budget) {
  std::set<uint64_t> read;
  for (const auto& k : keys) k.columns(read);
  QX_ASSIGN_OR_RETURN(expr::Input input, expr::batch_input(batch, read, budget));
  std::vector<expr::Value> values;
  values.reserve(keys.size());
  for (const auto& k : keys) {
    QX_ASSIGN_OR_RETURN(expr::Value value, k.eval(input, budget));
    values.push_back(std::move(value));
  }
  return values;
}

// A Boolean array of `rows` values, no nulls, bit i = passes(i).
template <class Passes>
arrow::ArrayRef boolean_mask(int64_t rows, const Passes& passes) {
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(rows)));
  uint8_t* out = bits->mutable_data();
  for (int64_t i = 0; i < rows; ++i) {
    if (passes(i)) arrow::set_bit(out, i);
  }
  return arrow::make_array(arrow::boolean(), rows, {nullptr, std::move(bits)});
}

// Renumbers keys through `mapping`; the first failure is returned.
Status remap_all(std::vector<expr::Expr>& keys, const std::vector<std::optional<uint64_t>>& mapping) {
  for (auto& k : keys) QX_RETURN_IF_ERROR(k.remap_columns(mapping));
  return Ok();
}

std::set<uint64_t> columns_read(const std::vector<expr::Expr>& keys) {
  std::set<uint64_t> read;
  for (const auto& k : keys) k.columns(read);
  return read;
}

const Node* skip_renames(const Node* node) {
  while (const auto* r = node->as<op::Rename>()) node = r->child.get();
  return node;
}

// Bytes per row a scan column costs to decode, by its Arrow type.
uint64_t field_width(const arrow::DataType& type) {
  switch (type.id) {
    case arrow::TypeId::Boolean: return 1;
    case arrow::TypeId::Int32:
    case arrow::TypeId::Date32: return 4;
    case arrow::TypeId::Decimal128: return 16;
    case arrow::TypeId::Utf8: return 32;
    default: return 8;
  }
}

// Output position -> the input column a plan's output is a plain reference
// to (a plain column output of a projection, or a group key that is a plain
// column in an aggregating plan).
std::vector<std::optional<uint64_t>> plan_columns(const bind::Plan& plan) {
  std::vector<std::optional<uint64_t>> mapping(plan.outputs.size());
  for (size_t i = 0; i < plan.outputs.size(); ++i) {
    const auto& value = plan.outputs[i].value;
    if (!plan.grouped) {
      if (const auto* e = std::get_if<bind::Output::Expr>(&value)) {
        if (const auto* c = e->expression.as<expr::kind::Column>()) mapping[i] = c->index;
      }
    } else if (const auto* g = std::get_if<bind::Output::Group>(&value)) {
      if (g->index < plan.group_by.size()) {
        if (const auto* c = plan.group_by[g->index].as<expr::kind::Column>()) mapping[i] = c->index;
      }
    }
  }
  return mapping;
}

bool plan_aggregates(const bind::Plan& plan) { return plan.grouped; }

// A Scan that carries a key filter already takes another join's as well
// when nothing on the way from that join can fail (so the rows the new
// filter drops, rows that join would never match, change no outcome but
// their own absence) and its keys are plain columns (they cannot fail on a
// row either): the Parquet reader then tests the second filter only on the
// rows the first kept and decodes the other columns for fewer rows still.
// Shared scans keep one filter: their replay tests one per batch. A scan
// keeps one filter per key: a second join on the same key columns adds
// nothing.
bool takes_further_filter(const RunContext& context, const ScanTarget& target) {
  if (!target.node->is<op::Scan>() || !target.quiet) return false;
  for (const auto& k : target.keys) {
    if (!k.is<expr::kind::Column>()) return false;
  }
  const auto carried = key_filters_of(context, target.node);
  if (carried.size() >= kMaxKeyFiltersPerScan) return false;
  for (const auto& filter : carried) {
    if (filter->keys == target.keys) return false;
  }
  return true;
}

}  // namespace

Result<arrow::ArrayRef> scan_key_mask(const arrow::RecordBatch& batch, const ScanKeyFilter& filter,
                                      const memory::Budget& budget) {
  QX_ASSIGN_OR_RETURN(std::optional<arrow::ArrayRef> direct,
                      membership::direct_mask(batch.columns, filter.keys, filter.numeric.get(),
                                              filter.pair.get(), budget));
  if (direct) return std::move(*direct);
  const int64_t rows = batch.num_rows;
  QX_ASSIGN_OR_RETURN(std::vector<expr::Value> values, key_values(batch, filter.keys, budget));
  if (filter.numeric && values.size() == 1) {
    const arrow::ArrayData& a = expr::numeric(values[0]);
    const membership::NumericMembership& m = *filter.numeric;
    return boolean_mask(rows, [&](int64_t i) { return a.is_valid(i) && m.contains(a.decimal_value(i)); });
  }
  if (filter.pair && values.size() == 2) {
    const arrow::ArrayData& a = expr::numeric(values[0]);
    const arrow::ArrayData& b = expr::numeric(values[1]);
    const membership::NumericPairMembership& m = *filter.pair;
    return boolean_mask(rows, [&](int64_t i) {
      return a.is_valid(i) && b.is_valid(i) && m.contains(a.decimal_value(i), b.decimal_value(i));
    });
  }
  QX_ASSIGN_OR_RETURN(keys::Keys encoded,
                      keys::Keys::for_equality(values, uint64_t(rows), budget, true));
  static const KeySet kEmpty;
  const KeySet& set = filter.set ? *filter.set : kEmpty;
  return boolean_mask(rows, [&](int64_t i) {
    return encoded.valid(uint64_t(i)) && set.find(encoded.row(uint64_t(i))) != set.end();
  });
}

uint64_t filter_distinct(const Node& node, const std::vector<expr::Expr>& keys, size_t n) {
  if (n == 0) return 1;
  n = std::min(n, keys.size());
  uint64_t product = 1;
  for (size_t i = 0; i < n; ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) repeated = keys[j] == keys[i];
    if (repeated) continue;
    const uint64_t d = distinct(node, keys[i]);
    if (__builtin_mul_overflow(product, d, &product)) product = UINT64_MAX;
  }
  return std::min(product, std::max<uint64_t>(node.estimated_rows, 1));
}

namespace {

// The estimated share of `child`'s rows a Filter over it passes.
double passed_share(const Node& filter, const Node& child) {
  if (child.estimated_rows == 0) return 1.0;
  return std::min(1.0, double(filter.estimated_rows) / double(child.estimated_rows));
}

}  // namespace

namespace {

std::mutex g_summed_mutex;
std::multiset<const Node*> g_summed_probes;

bool summed_probe(const Node* node) {
  std::lock_guard<std::mutex> lock(g_summed_mutex);
  return g_summed_probes.contains(node);
}

}  // namespace

SummedProbe::SummedProbe(const Node* node) : node_(node) {
  std::lock_guard<std::mutex> lock(g_summed_mutex);
  g_summed_probes.insert(node_);
}

SummedProbe::~SummedProbe() {
  std::lock_guard<std::mutex> lock(g_summed_mutex);
  g_summed_probes.erase(g_summed_probes.find(node_));
}

Result<std::optional<ScanTarget>> scan_target(const Node& start, std::vector<expr::Expr> keys) {
  using Found = std::optional<ScanTarget>;
  const Node& node = *skip_renames(&start);
  if (const auto* scan = node.as<op::Scan>()) {
    (void)scan;
    const std::set<uint64_t> read = columns_read(keys);
    ScanTarget t;
    for (size_t i = 0; i < node.schema->fields.size(); ++i) {
      if (read.count(i)) continue;
      t.width += field_width(*node.schema->fields[i]->type);
    }
    t.distinct = filter_distinct(node, keys, keys.size());
    t.node = &node;
    t.keys = std::move(keys);
    return Found(std::move(t));
  }
  if (const auto* cte = node.as<op::CteMaterialize>()) {
    if (!cte->shared) return Found();
    std::vector<expr::Expr> own = keys;
    QX_ASSIGN_OR_RETURN(Found below, scan_target(*cte->child, std::move(keys)));
    if (!below) return Found();
    // The filter applies to the replayed batches; the child below was
    // materialised in full whatever the filter drops.
    below->quiet = true;
    // The replay filters the shared node's own batches, so the keys stay
    // numbered as its columns.
    below->node = &node;
    below->keys = std::move(own);
    return below;
  }
  if (const auto* plan = node.as<op::Plan>()) {
    const bind::Plan& p = plan->plan;
    if (plan_aggregates(p) && p.order.empty() && !p.filter && summed_probe(&node)) {
      const auto mapping = plan_columns(p);
      for (uint64_t c : columns_read(keys)) {
        if (c >= mapping.size() || !mapping[size_t(c)]) return Found();
      }
      QX_RETURN_IF_ERROR(remap_all(keys, mapping));
      QX_ASSIGN_OR_RETURN(Found below, scan_target(*plan->child, std::move(keys)));
      // Its aggregates' arguments may fail on rows the filter drops.
      if (below) below->quiet = false;
      return below;
    }
    if (plan_aggregates(p) || !p.order.empty() || p.filter) return Found();
    const auto mapping = plan_columns(p);
    for (const auto& m : mapping) {
      if (!m) return Found();
    }
    QX_RETURN_IF_ERROR(remap_all(keys, mapping));
    return scan_target(*plan->child, std::move(keys));
  }
  if (const auto* filter = node.as<op::Filter>()) {
    QX_ASSIGN_OR_RETURN(Found below, scan_target(*filter->child, std::move(keys)));
    if (below) {
      below->filtered = below->narrowed = true;
      below->quiet = below->quiet && scan_predicate::never_fails(filter->predicate);
      below->passed *= passed_share(node, *filter->child);
    }
    return below;
  }
  if (const auto* project = node.as<op::ColumnProject>()) {
    std::vector<std::optional<uint64_t>> mapping(project->columns.begin(), project->columns.end());
    QX_RETURN_IF_ERROR(remap_all(keys, mapping));
    return scan_target(*project->child, std::move(keys));
  }
  if (const auto* join = node.as<op::HashJoin>()) {
    if (join->kind != kInnerJoin) return Found();
    const std::set<uint64_t> read = columns_read(keys);
    if (read.empty()) return Found();
    const uint64_t left_columns = join->left->schema->fields.size();
    Found below;
    if (*read.rbegin() < left_columns) {
      QX_ASSIGN_OR_RETURN(below, scan_target(*join->left, std::move(keys)));
    } else if (*read.begin() >= left_columns) {
      std::vector<std::optional<uint64_t>> mapping(node.schema->fields.size());
      for (size_t i = left_columns; i < mapping.size(); ++i) mapping[i] = i - left_columns;
      QX_RETURN_IF_ERROR(remap_all(keys, mapping));
      QX_ASSIGN_OR_RETURN(below, scan_target(*join->right, std::move(keys)));
    }
    if (below) {
      below->narrowed = true;
      below->quiet = false;
    }
    return below;
  }
  return Found();
}

Result<std::optional<ScanTarget>> aggregate_scan_target(const Node& start, std::vector<expr::Expr> keys) {
  using Found = std::optional<ScanTarget>;
  const Node& node = *skip_renames(&start);
  if (const auto* project = node.as<op::ColumnProject>()) {
    std::vector<std::optional<uint64_t>> mapping(project->columns.begin(), project->columns.end());
    QX_RETURN_IF_ERROR(remap_all(keys, mapping));
    return aggregate_scan_target(*project->child, std::move(keys));
  }
  if (const auto* filter = node.as<op::Filter>()) {
    QX_ASSIGN_OR_RETURN(Found below, aggregate_scan_target(*filter->child, std::move(keys)));
    if (below) {
      below->filtered = below->narrowed = true;
      below->quiet = below->quiet && scan_predicate::never_fails(filter->predicate);
      below->passed *= passed_share(node, *filter->child);
    }
    return below;
  }
  if (const auto* plan = node.as<op::Plan>()) {
    const bind::Plan& p = plan->plan;
    if (!p.order.empty() || p.filter) return Found();
    const auto mapping = plan_columns(p);
    for (uint64_t c : columns_read(keys)) {
      if (c >= mapping.size() || !mapping[size_t(c)]) return Found();
    }
    QX_RETURN_IF_ERROR(remap_all(keys, mapping));
    if (!plan_aggregates(p)) return aggregate_scan_target(*plan->child, std::move(keys));
    if (p.group_by.empty()) return Found();
    for (const auto& a : p.aggregates) {
      if (a.argument && !a.argument->is<expr::kind::Column>()) return Found();
    }
    return scan_target(*plan->child, std::move(keys));
  }
  return Found();
}

bool keys_safe_at(const ScanTarget& target) {
  if (!target.narrowed) return true;
  for (const auto& k : target.keys) {
    if (!k.is<expr::kind::Column>()) return false;
  }
  return true;
}

std::shared_ptr<const membership::NumericMembership> numeric_membership(
    const std::vector<expr::Expr>& keys, const KeySet& set, const memory::Budget& budget) {
  if (keys.size() != 1 || !exact_key(keys[0]) || set.empty()) return nullptr;
  auto bitmap = membership::bitmap_of(
      [&set](const std::function<void(std::string_view)>& visit) {
        for (const auto& k : set) visit(k);
      },
      budget);
  if (!bitmap) return nullptr;
  return std::make_shared<const membership::NumericMembership>(std::move(*bitmap));
}

namespace {

// The two numbers of a pair key row (past each one's validity byte).
std::pair<int128, int128> pair_of(std::string_view k) {
  int128 a, b;
  std::memcpy(&a, k.data() + 2, 16);
  std::memcpy(&b, k.data() + 18, 16);
  return {a, b};
}

// numeric_pair_membership over `count` distinct key rows, which `each`
// visits (every call visits the same rows, none twice).
std::shared_ptr<const membership::NumericPairMembership> pair_membership_of(
    const std::vector<expr::Expr>& keys, uint64_t count, const membership::KeyVisitor& each,
    const memory::Budget& budget) {
  if (keys.size() != 2 || !exact_key(keys[0]) || !exact_key(keys[1])) return nullptr;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, membership::kPairBytes, &bytes) ||
      __builtin_add_overflow(bytes, membership::kPairBaseBytes, &bytes)) {
    return nullptr;
  }
  auto reserved = budget.reserve(bytes);
  if (!reserved) return nullptr;
  auto m = std::make_shared<membership::NumericPairMembership>();
  m->reservation = std::move(*reserved);
  m->pairs.reserve(size_t(count));
  bool pairs = true;
  each([&](std::string_view k) {
    if (!pairs || k.size() != keys::kPairRowBytes || k[0] != 1 || k[1] != 1) {
      pairs = false;
      return;
    }
    const auto [a, b] = pair_of(k);
    m->pairs.emplace_new(a, b);
  });
  if (!pairs) return nullptr;
  if (count != 0) {
    std::tie(m->first, m->second) = membership::bitmaps_of_pairs(
        [&each](const std::function<void(int128, int128)>& visit) {
          each([&](std::string_view k) {
            const auto [a, b] = pair_of(k);
            visit(a, b);
          });
        },
        budget);
    // The bitmap that holds the smaller share of its range leads: it
    // rejects more probe rows before the other is read.
    if (m->first && m->second) {
      const auto share = [](const membership::NumericMembership& b) {
        return std::pair{types::uint128(arrow::count_set_bits(b.bits.data(), 0, int64_t(b.bits.size()) * 8)),
                         types::uint128(b.bits.size())};
      };
      const auto [held_first, bytes_first] = share(*m->first);
      const auto [held_second, bytes_second] = share(*m->second);
      m->second_leads = held_second * bytes_first < held_first * bytes_second;
    }
  }
  return m;
}

}  // namespace

std::shared_ptr<const membership::NumericPairMembership> numeric_pair_membership(
    const std::vector<expr::Expr>& keys, const KeySet& set, const memory::Budget& budget) {
  return pair_membership_of(
      keys, uint64_t(set.size()),
      [&set](const std::function<void(std::string_view)>& visit) {
        for (const auto& k : set) visit(k);
      },
      budget);
}

namespace {

// The share of a scan's rows a filter of `build_keys` keys lets through
// when the scan holds `target_distinct` distinct keys.
double kept_share(uint64_t build_keys, uint64_t target_distinct) {
  return std::min(1.0, double(build_keys) / double(std::max<uint64_t>(target_distinct, 1)));
}

}  // namespace

bool may_install_scan_filter(const RunContext& context, const Node& probe, std::vector<expr::Expr> keys) {
  if (!context.options.optimise || keys.empty()) return false;
  const Result<std::optional<ScanTarget>> target = scan_target(probe, std::move(keys));
  return !target || target->has_value();
}

namespace {

bool numeric_mode_for(const RunContext& context, const std::vector<expr::Expr>& keys) {
  const auto& options = context.options;
  return keys.size() == 1 && exact_key(keys[0]) && options.predicate_cache_bytes &&
         *options.predicate_cache_bytes != 0;
}

// Whether `b` distinct build keys are too many for a filter over probe
// keys of `d` distinct values to pay (the first test of install_filter,
// which needs nothing but the counts). With `wide`, for a bitmap over a
// scan whose rows are wide (the caller tells that from the scan, once the
// counts alone leave the question open: wide_pays).
bool too_many_keys(bool numeric_mode, uint64_t b, uint64_t d, bool wide = false) {
  const uint64_t limit = numeric_mode ? kNumericKeyLimit : kGeneralKeyLimit;
  const uint64_t factor = !numeric_mode ? kGeneralFactor : wide ? kWideNumericFactor : kNumericFactor;
  // b <= limit keeps factor x b and 16 x b far from overflowing.
  return b > limit || factor * b >= d;
}

// Whether the counts refuse a filter only as long as the scan's rows are not
// wide: a bitmap then depends on the width of the scan below.
bool wide_pays(bool numeric_mode, uint64_t b, uint64_t d) {
  return numeric_mode && too_many_keys(numeric_mode, b, d) &&
         !too_many_keys(numeric_mode, b, d, true);
}

// install_scan_filter over `b` distinct build keys: `bitmap` makes the
// numeric mode's bitmap of them (called at most once), `index` gives them
// as key rows for the general mode (none: the general mode installs
// nothing).
Result<const Node*> install_filter(RunContext& context, const Node& probe, std::vector<expr::Expr> keys,
                                   uint64_t b, const std::function<std::optional<membership::NumericMembership>()>& bitmap,
                                   const join_index::JoinIndex* index, bool narrow_rows) {
  const auto& options = context.options;
  if (!options.optimise || keys.empty()) return nullptr;
  const bool numeric_mode = numeric_mode_for(context, keys);
  const uint64_t d = filter_distinct(probe, keys, keys.size());
  const bool wide_only = wide_pays(numeric_mode, b, d);
  if (!wide_only && too_many_keys(numeric_mode, b, d)) return nullptr;

  QX_ASSIGN_OR_RETURN(std::optional<ScanTarget> target, scan_target(probe, std::move(keys)));
  if (!target || !keys_safe_at(*target)) return nullptr;
  if (wide_only && target->width < kWideRowBytes) return nullptr;
  const uint64_t sixteen_b = kGeneralFactor * b;
  // Below a Filter the scan tests every row it decodes, while only the rows
  // the Filter passes would reach the probe, and the keys it passes may be
  // the very ones built (both sides cut by one date, say), so the share of
  // rows the filter keeps is less sure. A key-row filter, whose lookup
  // costs about what the probe's does, needs the scan sixteen times as
  // sparse in build keys. A bitmap costs a bit test per scan row, a small
  // part of the key encoding and lookup each row it drops spares the probe
  // (a scan of 6 million rows filtered by date, probed by 145,676 order
  // keys among 1.5 million, half its rows past the date): it needs no more than an unfiltered bitmap does, as
  // long as the rows it is expected to spare the probe are at least one in
  // kSparedRowsShare of those it tests. A filtered scan holds more at once
  // (each lane's row group of key and predicate columns decoded whole, the
  // selection of the rows kept, the lanes the probe leaves it), so the
  // bitmap goes there only with kBitmapRoomBytes of the budget free: a
  // statement near its limit keeps the limit it had without it.
  const bool filtered_bitmap =
      target->filtered && sixteen_b >= target->distinct && numeric_mode &&
      target->passed * (1.0 - kept_share(b, target->distinct)) * double(kSparedRowsShare) >= 1.0 &&
      context.budget.free_bytes() >= kBitmapRoomBytes;
  if (target->filtered && sixteen_b >= target->distinct && !filtered_bitmap) return nullptr;
  const bool plain_column = target->keys.size() == 1 && target->keys[0].is<expr::kind::Column>();
  const uint64_t threshold = numeric_mode && plain_column && sixteen_b < target->distinct
                                 ? kNumericWidthBytes
                                 : kGeneralWidthBytes;
  // The waiver holds only where a bitmap can answer (numeric mode); a
  // refused or unbuildable bitmap falls back to the general rules below,
  // width test included.
  const bool waived = narrow_rows && numeric_mode && target->quiet;
  if (target->width < threshold && b > 0 && !waived) return nullptr;
  if (context.key_filters.count(target->node) && !takes_further_filter(context, *target)) return nullptr;

  if (numeric_mode) {
    if (auto made = bitmap()) {
      auto reserved = context.budget.reserve(kFilterBaseBytes);
      if (!reserved) return nullptr;
      auto filter = std::make_shared<ScanKeyFilter>();
      filter->keys = std::move(target->keys);
      filter->set = std::make_shared<const KeySet>();
      filter->reservation = std::make_shared<const memory::Reservation>(std::move(*reserved));
      filter->numeric = std::make_shared<const membership::NumericMembership>(std::move(*made));
      filter->kept = kept_share(b, target->distinct);
      register_key_filter(context, target->node, std::move(filter));
      return target->node;
    }
  }
  // The key-row fallback of a refused or unbuildable bitmap weighs as a
  // key-row filter does.
  if (index == nullptr || filtered_bitmap || wide_only) return nullptr;
  if (target->width < threshold && b > 0) return nullptr;
  if (!((target->width >= kGeneralWidthBytes || b == 0) && b <= kGeneralKeyLimit && sixteen_b < d)) {
    return nullptr;
  }
  uint64_t size = kFilterBaseBytes;
  bool overflow = false;
  index->each_key([&](std::string_view key) {
    uint64_t entry = 0;
    if (__builtin_mul_overflow(uint64_t(key.size()), uint64_t{2}, &entry) ||
        __builtin_add_overflow(entry, kFilterKeyOverheadBytes, &entry) ||
        __builtin_add_overflow(size, entry, &size)) {
      overflow = true;
    }
  });
  if (overflow) return Err(std::string(kFilterSizeOverflow));
  QX_ASSIGN_OR_RETURN(memory::Reservation reserved, context.budget.reserve(size));
  auto filter = std::make_shared<ScanKeyFilter>();
  // Two exact numeric keys: the scan answers from the pair set alone, which
  // is made straight from the index's keys, so the key rows a copy of each
  // key would hold (a string per key: for 42,208 (part, supplier) pairs about
  // half of the 25-45 ms the filter took on the calling thread, the pair set
  // read from them the other half) are made only when the pair set cannot
  // be. The reservation above still covers them, so the budget sees the
  // same charges in the same order.
  if (target->keys.size() == 2) {
    filter->pair = pair_membership_of(
        target->keys, index->distinct_keys(),
        [index](const std::function<void(std::string_view)>& visit) { index->each_key(visit); }, context.budget);
  }
  auto set = std::make_shared<KeySet>();
  if (filter->pair == nullptr) {
    set->reserve(size_t(b));
    index->each_key([&](std::string_view key) { set->emplace(key); });
    filter->numeric = numeric_membership(target->keys, *set, context.budget);
    filter->pair = numeric_pair_membership(target->keys, *set, context.budget);
  }
  filter->keys = std::move(target->keys);
  filter->set = std::move(set);
  filter->reservation = std::make_shared<const memory::Reservation>(std::move(reserved));
  filter->kept = kept_share(b, target->distinct);
  register_key_filter(context, target->node, std::move(filter));
  return target->node;
}

}  // namespace

Result<const Node*> install_scan_filter(RunContext& context, const Node& probe,
                                        std::vector<expr::Expr> keys,
                                        const join_index::JoinIndex& index, bool narrow_rows) {
  const auto bitmap = [&]() { return membership::NumericMembership::from_keys(index, context.budget); };
  return install_filter(context, probe, std::move(keys), index.distinct_keys(), bitmap, &index, narrow_rows);
}

bool refuses_scan_filter(const RunContext& context, const Node& probe, const std::vector<expr::Expr>& keys,
                         uint64_t distinct) {
  if (!context.options.optimise || keys.empty()) return true;
  const bool numeric_mode = numeric_mode_for(context, keys);
  const uint64_t d = filter_distinct(probe, keys, keys.size());
  if (!wide_pays(numeric_mode, distinct, d)) return too_many_keys(numeric_mode, distinct, d);
  // Over wide rows the scan may still take a bitmap of these keys; a scan
  // that cannot be traced refuses, as the counts alone do.
  Result<std::optional<ScanTarget>> target = scan_target(probe, keys);
  return !target || !*target || (*target)->width < kWideRowBytes;
}

Result<const Node*> install_scan_filter(RunContext& context, const Node& probe, std::vector<expr::Expr> keys,
                                        membership::ColumnBitmap&& bitmap, bool narrow_rows) {
  if (!numeric_mode_for(context, keys)) return nullptr;
  const auto made = [&]() -> std::optional<membership::NumericMembership> { return std::move(bitmap.bitmap); };
  return install_filter(context, probe, std::move(keys), bitmap.distinct, made, nullptr, narrow_rows);
}

namespace {

uint64_t value_hash(types::int128 v) {
  uint64_t h = uint64_t(v) * 0x9E3779B97F4A7C15ull;
  h ^= uint64_t(types::uint128(v) >> 64) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 29);
}

}  // namespace

namespace {

// The set's table over slots of type T (a value's own type, or its 64-bit
// form), `free` marking an empty slot; the callers keep values equal to
// `free` out.
template <class T>
bool table_contains(const std::vector<T>& slots, T free, T v) {
  if (slots.empty()) return false;
  const size_t mask = slots.size() - 1;
  for (size_t at = size_t(value_hash(types::int128(v))) & mask; slots[at] != free; at = (at + 1) & mask) {
    if (slots[at] == v) return true;
  }
  return false;
}

// Lays out every held value of `order` (but `skip`, the flag-held one) in
// a fresh table of `capacity` slots, in list order; the slot of the value
// 16 places on is asked for ahead (the new table is larger than the caches).
template <class T>
void table_rebuild(std::vector<T>& slots, T free, size_t capacity, const std::vector<types::int128>& order,
                   types::int128 skip) {
  slots.assign(capacity, free);
  const size_t mask = capacity - 1;
  const size_t count = order.size();
  for (size_t j = 0; j < count; ++j) {
    if (j + 16 < count) ::quorlix::prefetch(&slots[size_t(value_hash(order[j + 16])) & mask]);
    const types::int128 held = order[j];
    if (held == skip) continue;
    size_t at = size_t(value_hash(held)) & mask;
    while (slots[at] != free) at = (at + 1) & mask;
    slots[at] = T(held);
  }
}

// Places v unless present (false then); doubles the table first when one
// more value would make it more than half full.
template <class T>
bool table_insert(std::vector<T>& slots, T free, T v, std::vector<types::int128>& order, types::int128 skip) {
  if ((order.size() + 1) * 2 > slots.size()) {
    table_rebuild(slots, free, std::max<size_t>(1024, slots.size() * 2), order, skip);
  }
  const size_t mask = slots.size() - 1;
  size_t at = size_t(value_hash(types::int128(v))) & mask;
  for (T held; (held = slots[at]) != free; at = (at + 1) & mask) {
    if (held == v) return false;
  }
  slots[at] = v;
  order.push_back(types::int128(v));
  return true;
}

}  // namespace

namespace {

// The table size that holds n values at most half full (at least 1024
// slots, a power of two), as doubling from 1024 slots reaches it.
size_t table_capacity(size_t n) {
  size_t capacity = 1024;
  while (capacity < 2 * (n + 1)) capacity *= 2;
  return capacity;
}

}  // namespace

bool PrerunKeys::ValueSet::contains(types::int128 v) const {
  if (v == kFree) return free_value_held;
  if (wide) return table_contains(slots, kFree, v);
  if (!narrow_fits(v)) return false;
  if (dense) {
    if (types::uint128(v) - types::uint128(dense_base) >= dense_bits) return false;
    const uint64_t at = uint64_t(types::uint128(v) - types::uint128(dense_base));
    return (dense_words[size_t(at / 64)] >> (at % 64)) & 1;
  }
  return table_contains(narrow_slots, kNarrowFree, int64_t(v));
}

void PrerunKeys::ValueSet::prefetch(types::int128 v) const {
  if (wide) {
    if (!slots.empty()) ::quorlix::prefetch(&slots[size_t(value_hash(v)) & (slots.size() - 1)]);
  } else if (!dense && !narrow_slots.empty()) {
    ::quorlix::prefetch(&narrow_slots[size_t(value_hash(v)) & (narrow_slots.size() - 1)]);
  }
}

// Turns the table into bits when the values held and v span at most
// kDenseBitsPerValue bits per value (v counted); false leaves the table.
bool PrerunKeys::ValueSet::try_dense(types::int128 v) {
  const types::int128 lo = narrow_held && low < v ? low : v;
  const types::int128 hi = narrow_held && high > v ? high : v;
  const types::uint128 span = types::uint128(hi - lo) + 1;
  if (span > types::uint128(kDenseBitsPerValue) * (order.size() + 1)) return false;
  dense_base = lo;
  dense_words.assign(size_t((span + 63) / 64), 0);
  dense_bits = uint64_t(dense_words.size()) * 64;
  for (const types::int128 held : order) {
    if (held == kFree) continue;
    const uint64_t at = uint64_t(held - dense_base);
    dense_words[size_t(at / 64)] |= uint64_t(1) << (at % 64);
  }
  std::vector<int64_t>().swap(narrow_slots);
  dense = true;
  return true;
}

// Back from bits to a table of 64-bit slots holding every value.
void PrerunKeys::ValueSet::leave_dense() {
  std::vector<uint64_t>().swap(dense_words);
  dense_bits = 0;
  dense = false;
  table_rebuild(narrow_slots, kNarrowFree, table_capacity(order.size()), order, kFree);
}

bool PrerunKeys::ValueSet::dense_insert(types::int128 v) {
  const types::uint128 covered = dense_bits;
  if (types::uint128(v) - types::uint128(dense_base) >= covered) {
    // Outside the bitmap: a table again when the values held and v span
    // more than kDenseBitsPerValue bits per value; else the bitmap grows
    // towards v by at least an eighth (so that the bits copied while it
    // grows stay a few times its final size), to at most
    // kDenseWindowBitsPerValue bits per value.
    const uint64_t n = uint64_t(order.size()) + 1;
    const types::int128 lo = narrow_held && low < v ? low : v;
    const types::int128 hi = narrow_held && high > v ? high : v;
    const types::uint128 span = types::uint128(hi - lo) + 1;
    const types::uint128 most = types::uint128(kDenseWindowBitsPerValue) * n;
    const types::uint128 needed = v < dense_base ? types::uint128(dense_base - v)
                                                 : types::uint128(v - dense_base) - covered + 1;
    types::uint128 extra = std::max(needed, covered / 4);
    if (covered + extra > most) extra = most > covered ? most - covered : 0;
    if (span > types::uint128(kDenseBitsPerValue) * n || extra < needed || extra < covered / 8) {
      leave_dense();
      if (!table_insert(narrow_slots, kNarrowFree, int64_t(v), order, kFree)) return false;
      note(v);
      return true;
    }
    const size_t more = size_t((extra + 63) / 64);
    if (v < dense_base) {
      dense_words.insert(dense_words.begin(), more, 0);
      dense_base -= types::int128(more) * 64;
    } else {
      dense_words.resize(dense_words.size() + more, 0);
    }
    dense_bits = uint64_t(dense_words.size()) * 64;
  }
  return set_dense_bit(v);
}

bool PrerunKeys::ValueSet::place(types::int128 v) {
  if (v == kFree) {
    if (free_value_held) return false;
    free_value_held = true;
    order.push_back(v);
    return true;
  }
  if (!wide && !narrow_fits(v)) {
    // A value beyond 64 bits: every held value moves to 128-bit slots, at
    // the table size it had (or would have had, from bits).
    wide = true;
    const size_t capacity = dense ? table_capacity(order.size()) : std::max<size_t>(1024, narrow_slots.size());
    std::vector<int64_t>().swap(narrow_slots);
    std::vector<uint64_t>().swap(dense_words);
    dense_bits = 0;
    dense = false;
    table_rebuild(slots, kFree, capacity, order, kFree);
  }
  if (wide) return table_insert(slots, kFree, v, order, kFree);
  if (dense) return dense_insert(v);
  // About to double: bits instead when the values lie close enough.
  if ((order.size() + 1) * 2 > narrow_slots.size() && try_dense(v)) return dense_insert(v);
  if (!table_insert(narrow_slots, kNarrowFree, int64_t(v), order, kFree)) return false;
  note(v);
  return true;
}

Status PrerunKeys::charge(uint64_t keys, uint64_t key_bytes, const memory::Budget& budget) {
  if (keys == 0) return Ok();
  const uint64_t each = 2 * key_bytes + kFilterKeyOverheadBytes;
  uint64_t total = 0;
  if (!__builtin_mul_overflow(keys, each, &total)) {
    if (auto r = budget.reserve(total)) {
      charges_.push_back(std::move(*r));
      charged_ += total;
      return Ok();
    }
  }
  // Refused as a whole: charged key by key, the refusal comes where a
  // key-by-key charge meets it, with the budget's message for that key.
  for (uint64_t i = 0; i < keys; ++i) {
    QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(each));
    charges_.push_back(std::move(r));
    charged_ += each;
  }
  return Ok();
}

void PrerunKeys::move_values_to_rows() {
  for (types::int128 v : values_.order) rows_.emplace(reinterpret_cast<const char*>(&v), sizeof v);
  values_ = ValueSet();
}

namespace {

// The key row of a pair of exact numbers, both present (pair_of's inverse).
std::string_view pair_row(char (&row)[keys::kPairRowBytes], types::int128 a, types::int128 b) {
  row[0] = 1;
  row[1] = 1;
  std::memcpy(row + 2, &a, 16);
  std::memcpy(row + 18, &b, 16);
  return std::string_view(row, keys::kPairRowBytes);
}

}  // namespace

void PrerunKeys::move_pairs_to_rows() {
  char row[keys::kPairRowBytes];
  for (const auto& [a, b] : pair_order_) rows_.emplace(pair_row(row, a, b));
  pairs_ = membership::PairSet();
  pair_order_ = {};
}

Status PrerunKeys::add_rows(const keys::Keys& encoded, uint64_t from, const memory::Budget& budget) {
  for (uint64_t i = from; i < encoded.rows(); ++i) {
    if (!encoded.valid(i)) continue;
    const std::string_view key = encoded.row(i);
    if (rows_.find(key) != rows_.end()) continue;
    if (rows_.size() >= kPrerunKeyLimit) {
      gave_up_ = true;
      break;
    }
    QX_RETURN_IF_ERROR(charge(1, key.size(), budget));
    rows_.emplace(key);
  }
  return Ok();
}

Status PrerunKeys::add(const keys::Keys& encoded, const memory::Budget& budget) {
  if (gave_up_) return Ok();
  const uint64_t n = encoded.rows();
  if (encoded.encoding() == keys::Encoding::InPlace && rows_.empty()) {
    // One 128-bit numeric key: its row is the value's 16 bytes.
    const arrow::ArrayData& column = *encoded.numeric_column();
    uint64_t charged = 0, extended = 0;
    // The set outgrows the caches (a pre-run collecting 145,599 order keys
    // in arrival order): the slot of the key kPrefetchAhead rows on is asked
    // for while this one is placed.
    constexpr uint64_t kPrefetchAhead = 16;
    for (uint64_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n && !values_.dense) {
        values_.prefetch(column.decimal_value(int64_t(i + kPrefetchAhead)));
      }
      if (!encoded.valid(i)) continue;
      const types::int128 v = column.decimal_value(int64_t(i));
      if (values_.size() >= kPrerunValueLimit) {
        // Full: a key already held passes, a new one ends the collection.
        if (values_.contains(v)) continue;
        gave_up_ = true;
        break;
      }
      if (!values_.insert(v)) continue;
      ++(values_.size() <= kPrerunKeyLimit ? charged : extended);
    }
    QX_RETURN_IF_ERROR(charge(charged, 16, budget));
    if (extended > 0) {
      auto r = budget.reserve(extended * kPrerunValueBytes);
      if (!r) {
        // Past the key-row limit a refusal only ends the collection.
        gave_up_ = true;
        extension_.clear();
        extended_ = 0;
        return Ok();
      }
      extension_.push_back(std::move(*r));
      extended_ += extended * kPrerunValueBytes;
    }
    return Ok();
  }
  if (!values_.order.empty()) {
    if (values_.size() > kPrerunKeyLimit) {
      // Key rows stop at kPrerunKeyLimit, which the values passed already.
      gave_up_ = true;
      return Ok();
    }
    move_values_to_rows();
  }
  uint64_t from = 0;
  if (encoded.encoding() == keys::Encoding::Pairs && rows_.empty()) {
    // Two exact numbers per row, both present in every valid row: kept as
    // pairs, charged as the key rows they stand for.
    uint64_t fresh = 0;
    for (; from < n; ++from) {
      if (!encoded.valid(from)) continue;
      const std::string_view key = encoded.row(from);
      if (key.size() != keys::kPairRowBytes || key[0] != 1 || key[1] != 1) break;
      int128 a, b;
      std::memcpy(&a, key.data() + 2, 16);
      std::memcpy(&b, key.data() + 18, 16);
      if (pairs_.contains(a, b)) continue;
      if (pair_order_.size() >= kPrerunKeyLimit) {
        gave_up_ = true;
        from = n;
        break;
      }
      pairs_.emplace_new(a, b);
      pair_order_.emplace_back(a, b);
      ++fresh;
    }
    QX_RETURN_IF_ERROR(charge(fresh, keys::kPairRowBytes, budget));
    if (from >= n) return Ok();
  }
  if (!pair_order_.empty()) move_pairs_to_rows();
  return add_rows(encoded, from, budget);
}

bool PrerunKeys::worth_a_filter(uint64_t right_distinct) const {
  const uint64_t n = size();
  if (gave_up_ || n >= kPrerunSetLimit) return false;
  const uint64_t factor = n > kPrerunKeyLimit ? kNumericFactor : kGeneralFactor;
  return factor * n < right_distinct;
}

bool PrerunKeys::may_be_worth(uint64_t keys, uint64_t right_distinct) {
  // Past kPrerunKeyLimit keys the factor falls to kNumericFactor, so that
  // kNumericFactor x keys bounds every later test from below.
  return keys <= kPrerunValueLimit && kNumericFactor * keys < right_distinct;
}

void PrerunKeys::clear() {
  rows_ = KeySet();
  values_ = ValueSet();
  pairs_ = membership::PairSet();
  pair_order_ = {};
  charges_.clear();
  charged_ = 0;
  extension_.clear();
  extended_ = 0;
}

Result<std::shared_ptr<ScanKeyFilter>> PrerunKeys::make_filter(std::vector<expr::Expr> keys,
                                                               const memory::Budget& budget) {
  const uint64_t size = charged_ + extended_;
  const bool extended = extended_ > 0;
  charges_.clear();
  charged_ = 0;
  extension_.clear();
  extended_ = 0;
  auto filter = std::make_shared<ScanKeyFilter>();
  if (!pair_order_.empty()) {
    char row[keys::kPairRowBytes];
    filter->pair = pair_membership_of(
        keys, uint64_t(pair_order_.size()),
        [this, &row](const std::function<void(std::string_view)>& visit) {
          for (const auto& [a, b] : pair_order_) visit(pair_row(row, a, b));
        },
        budget);
    // The filter keeps the key rows beside it, as a filter made of rows
    // does (and tests them where the membership could not be made).
    move_pairs_to_rows();
  }
  if (!values_.order.empty()) {
    if (keys.size() == 1 && exact_key(keys[0])) {
      // Held as bits, the values' bitmap is those bits from the least value
      // to the greatest (the least 128-bit value, held by its flag, would
      // make the span too wide for a bitmap either way).
      auto bitmap = values_.dense && !values_.free_value_held
                        ? membership::bitmap_of_bits(values_.dense_words, values_.dense_base, values_.low,
                                                     values_.high, budget)
                        : membership::bitmap_of_values(values_.order, budget);
      if (bitmap) {
        filter->numeric = std::make_shared<const membership::NumericMembership>(std::move(*bitmap));
      }
    }
    if (!filter->numeric) {
      if (extended) {
        clear();
        return std::shared_ptr<ScanKeyFilter>();
      }
      // Without a bitmap the values become the key rows they stand for.
      move_values_to_rows();
    }
  } else {
    filter->numeric = numeric_membership(keys, rows_, budget);
    if (!filter->pair) filter->pair = numeric_pair_membership(keys, rows_, budget);
  }
  auto reserved = budget.reserve(size);
  if (!reserved) {
    clear();
    if (extended) return std::shared_ptr<ScanKeyFilter>();
    return Err(reserved.error());
  }
  filter->reservation = std::make_shared<const memory::Reservation>(std::move(*reserved));
  filter->set = std::make_shared<const KeySet>(std::move(rows_));
  filter->keys = std::move(keys);
  clear();
  return filter;
}

Result<std::optional<ScanTarget>> prerun_scan_target(const Node& right, std::vector<expr::Expr> keys) {
  using Found = std::optional<ScanTarget>;
  if (right.estimated_rows < kPrerunScanMinRows) return Found();
  QX_ASSIGN_OR_RETURN(Found target, scan_target(right, std::move(keys)));
  if (!target || !target->quiet || !target->node->is<op::Scan>()) return Found();
  for (const auto& k : target->keys) {
    if (!k.is<expr::kind::Column>()) return Found();
  }
  return target;
}

std::vector<std::shared_ptr<const ScanKeyFilter>> key_filters_of(const RunContext& context, const Node* node) {
  std::vector<std::shared_ptr<const ScanKeyFilter>> out;
  auto first = context.key_filters.find(node);
  if (first == context.key_filters.end()) return out;
  out.push_back(first->second);
  auto [from, to] = context.further_key_filters.equal_range(node);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

void register_key_filter(RunContext& context, const Node* node, std::shared_ptr<const ScanKeyFilter> filter) {
  if (!context.key_filters.contains(node)) {
    context.key_filters.emplace(node, std::move(filter));
  } else {
    // A multimap keeps equal keys in insertion order.
    context.further_key_filters.emplace(node, std::move(filter));
  }
}

void KeyFilterRegistration::reset(RunContext& context, const Node* node) {
  release();
  context_ = &context;
  node_ = node;
  filter_ = nullptr;
  if (node == nullptr) return;
  auto [from, to] = context.further_key_filters.equal_range(node);
  if (from != to) {
    filter_ = std::prev(to)->second.get();
  } else if (auto it = context.key_filters.find(node); it != context.key_filters.end()) {
    filter_ = it->second.get();
  }
}

void KeyFilterRegistration::release() {
  if (context_ == nullptr || node_ == nullptr) return;
  auto& further = context_->further_key_filters;
  auto [from, to] = further.equal_range(node_);
  bool removed = false;
  for (auto it = from; it != to; ++it) {
    if (it->second.get() == filter_) {
      further.erase(it);
      removed = true;
      break;
    }
  }
  if (!removed) {
    auto first = context_->key_filters.find(node_);
    if (first != context_->key_filters.end() && (filter_ == nullptr || first->second.get() == filter_)) {
      context_->key_filters.erase(first);
      // The next filter moves up, so that a node carries further filters
      // only behind a first one.
      if (auto next = further.find(node_); next != further.end()) {
        context_->key_filters.emplace(node_, std::move(next->second));
        further.erase(next);
      }
    }
  }
  node_ = nullptr;
  filter_ = nullptr;
}

}  // namespace quorlix::rel
