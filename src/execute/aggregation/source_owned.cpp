/*
 * Builds the aggregation each owner fills alone, then joins the filled ones into a single output
 * without copying their groups together. Joining validates all owners, finds the key values that
 * two owners both hold, folds the later owner's state into the earlier one and hides the later
 * group. Owners then receive consecutive ranges of global positions, which depend on the hidden
 * groups and so are assigned last. Output runs the other way: a position range is cut into
 * per-owner pieces, translated to local group ids, and read column by column from the keys and
 * states that stayed with their owners.
 */
#include "execute/aggregation/source_owned.h"

#include <algorithm>

#include "aggregate_sum.h"
#include "common/huge_pages.h"
#include "execute/key.h"
#include "group_index.h"
#include "numeric_float.h"

namespace quorlix::execute::aggregation::source_owned {

namespace {

using types::int128;

constexpr std::string_view kShapeMismatch = "source owned finalization shape mismatch";
constexpr std::string_view kStateShape = "source owned state shape mismatch";
constexpr std::string_view kEndpoints = "source owned domain endpoints mismatch";
constexpr std::string_view kCanonical = "source owned canonical state mismatch";
constexpr std::string_view kStateMismatch = "source owned aggregate state mismatch";

// A window of L slots: L < 2^62 and 4 x L below 2^64 - 256.
constexpr uint64_t kWindowSlotBytes = 4;
constexpr uint64_t kWindowOverheadBytes = 256;
constexpr uint64_t kOutputBytesPerValue = 128;
constexpr uint64_t kOutputOverheadBytes = 1024;

// SUM and AVG both need stored sums beside the counts, so they can read one shared state; COUNT
// needs the counts alone.
bool is_sum_like(bind::Aggregate kind) {
  return kind == bind::Aggregate::Sum || kind == bind::Aggregate::Avg;
}

// One boundary merge: group `later_group` of owner `later` goes into group
// `earlier_group` of owner `earlier`.
struct Boundary {
  size_t later = 0;
  uint64_t later_group = 0;
  size_t earlier = 0;
  uint64_t earlier_group = 0;
};

// Looks only at the plan and the list sizes. It has to pass before finish indexes domains by
// owner, or sharing by aggregate.
Status check_shape(const bind::Plan& plan, const std::vector<size_t>& sharing, size_t owners,
                   size_t domains) {
  bool ok = owners == domains && plan.group_by.size() == 1 &&
            sharing.size() == plan.aggregates.size();
  for (const auto& a : plan.aggregates) {
    ok = ok && !a.distinct &&
         (a.kind == bind::Aggregate::Count || is_sum_like(a.kind));
  }
  // An output that is neither the single group key nor an existing aggregate is refused here,
  // before any owner is examined.
  for (const auto& out : plan.outputs) {
    if (const auto* g = std::get_if<bind::Output::Group>(&out.value)) {
      ok = ok && g->index == 0;
    } else if (const auto* a = std::get_if<bind::Output::Aggregate>(&out.value)) {
      ok = ok && a->index < plan.aggregates.size();
    } else {
      ok = false;
    }
  }
  if (!ok) return Err(std::string(kShapeMismatch));
  return Ok();
}

// The per-owner checks of finish for one owner with `groups` groups.
Status check_owner(Aggregation& agg, const Domain& domain, const bind::Plan& plan,
                   const std::vector<size_t>& sharing) {
  const uint64_t groups = agg.groups();
  const auto& keys = Access::numeric_keys(agg);
  const auto& states = Access::states(agg);
  // Output reads a group's key directly by its group id, so there must be exactly one stored key
  // per group and no separate NULL group. A missing key store counts as zero keys, which suits an
  // owner without groups.
  if (Access::null_group(agg) || states.size() != plan.aggregates.size() ||
      (keys ? keys->size() : 0) != groups) {
    return Err(std::string(kStateShape));
  }
  if (!domain) {
    if (groups != 0) return Err("empty source domain produced groups");
  } else {
    // Both ends of the domain must be keys this owner really holds, with valid group ids. The test
    // takes two lookups however many groups there are, and the boundary merge relies on the ends
    // being present.
    const auto& numeric = Access::numeric(agg);
    const auto low = numeric.get(domain->first);
    const auto high = numeric.get(domain->second);
    if (groups == 0 || domain->first > domain->second || !low || !high || *low >= groups ||
        *high >= groups) {
      return Err(std::string(kEndpoints));
    }
  }
  for (size_t j = 0; j < plan.aggregates.size(); ++j) {
    // Aggregate j reads the state at c, which must be j itself or an earlier aggregate that owns
    // its state. Sharing {0, 0, 2} is valid; {1, 1} is not, as 1 > 0. Testing c > j first keeps
    // the two lookups by c in range. COUNT may share only with COUNT, because its state has no
    // sums.
    const size_t c = sharing[j];
    const bool count_j = plan.aggregates[j].kind == bind::Aggregate::Count;
    if (c > j || sharing[c] != c || count_j != (plan.aggregates[c].kind == bind::Aggregate::Count)) {
      return Err(std::string(kCanonical));
    }
    const States& s = states[j];
    // Only a state that aggregate j owns has one entry per group; a sharing aggregate keeps empty
    // columns. Whether sums exist must still match the aggregate's kind, even when they are empty.
    const uint64_t expected = c == j ? groups : 0;
    const bool wants_sums = is_sum_like(plan.aggregates[j].kind);
    if (s.counts.size() != expected || s.has_sums() != wants_sums ||
        (s.narrow_sums && s.narrow_sums->size() != expected) ||
        (s.wide_sums && s.wide_sums->size() != expected) || s.extremes || s.distinct) {
      return Err(std::string(kStateMismatch));
    }
  }
  return Ok();
}

}  // namespace

Result<Aggregation> owner_aggregation(const bind::Plan& plan,
                                      const expr_program::ExpressionProgram& program,
                                      const memory::Budget& budget, std::optional<Window> window) {
  QX_ASSIGN_OR_RETURN(Aggregation agg, Aggregation::make(plan, program.sharing(), budget, true));
  // Without a window the aggregation keeps the numeric groups it was made with.
  if (!window) return agg;
  const uint64_t length = window->length;
  // The first test keeps the multiplication from wrapping, the second leaves room for the
  // overhead. A length of 2^62 - 1 passes the first, but its 2^64 - 4 bytes fail the second.
  if (length >= (uint64_t{1} << 62) ||
      length * kWindowSlotBytes > UINT64_MAX - kWindowOverheadBytes) {
    return Err("source dense window overflow");
  }
  // Reserving comes before the table is built, so a refused budget means no slots are allocated. A
  // window of 1,000 slots reserves 4,256 bytes. The reservation then moves into the window it pays
  // for.
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation,
                      budget.reserve(length * kWindowSlotBytes + kWindowOverheadBytes));
  group_index::Dense dense;
  dense.reservation = std::move(reservation);
  dense.base = window->base;
  dense.slots = filled_table(size_t(length), group_index::kEmptySlot);
  // This replaces the numeric groups as a whole, so it has to happen before the first update.
  Access::numeric(agg) = group_index::NumericGroups::with_window(std::move(dense));
  return agg;
}

Result<std::shared_ptr<SourceOwned>> SourceOwned::finish(
    std::vector<Aggregation> aggregations, const std::vector<Domain>& domains,
    const bind::Plan& plan, const expr_program::ExpressionProgram& program,
    const spill::Cancellation& cancellation, std::shared_ptr<memory::Reservation> metadata) {
  std::shared_ptr<SourceOwned> out(new SourceOwned());
  out->metadata_ = std::move(metadata);
  auto& owners = out->owners_;
  owners.reserve(aggregations.size());
  // The aggregations are taken over before any check, so they are consumed on failure too: an
  // error return drops out together with the owners in it.
  for (auto& a : aggregations) owners.push_back(Owner{std::move(a)});
  aggregations.clear();
  const std::vector<size_t>& sharing = program.sharing();
  QX_RETURN_IF_ERROR(check_shape(plan, sharing, owners.size(), domains.size()));

  // Both directions stay possible until a pair of domains rules one out; with fewer than two
  // nonempty domains both remain true. Comparing neighbours is enough, because check_owner has
  // confirmed that each domain's minimum is not above its maximum.
  bool ascending = true;
  bool descending = true;
  const Domain* previous = nullptr;
  for (size_t i = 0; i < owners.size(); ++i) {
    QX_RETURN_IF_ERROR(cancellation.check());
    QX_RETURN_IF_ERROR(check_owner(owners[i].aggregation, domains[i], plan, sharing));
    if (!domains[i]) continue;
    if (previous) {
      // Equality is allowed, so domains may touch: [1, 5], [5, 9] is ascending and [5, 9], [1, 5]
      // descending. [1, 5], [5, 9], [7, 12] is neither, since 7 < 9. Empty domains were skipped
      // above and do not break the order.
      ascending = ascending && domains[i]->first >= (*previous)->second;
      descending = descending && (*previous)->first >= domains[i]->second;
    }
    previous = &domains[i];
  }
  if (!ascending && !descending) return Err("source owned domains overlap");

  // A value shared by several owners is merged into the earliest that holds
  // it: the scan over earlier owners starts at owner 0.
  std::vector<Boundary> boundaries;
  // For [1, 5], [5, 5], [5, 9], owners 1 and 2 both merge into owner 0. In an ordered sequence an
  // owner can share only one of its ends with earlier owners, so it appears as the later side at
  // most once and a single skipped group is enough.
  for (size_t i = 1; i < owners.size(); ++i) {
    if (!domains[i]) continue;
    for (size_t k = 0; k < i; ++k) {
      if (!domains[k]) continue;
      int128 shared;
      // The first case is a touch in ascending order, the second in descending order.
      if (domains[k]->second == domains[i]->first) {
        shared = domains[i]->first;
      } else if (domains[k]->first == domains[i]->second) {
        shared = domains[i]->second;
      } else {
        continue;
      }
      // Group ids are resolved and range-checked for all boundaries before any state is merged, so
      // a missing endpoint is reported while the states are still unmerged.
      const auto earlier = Access::numeric(owners[k].aggregation).get(shared);
      if (!earlier) return Err("source boundary missing in earliest owner");
      const auto later = Access::numeric(owners[i].aggregation).get(shared);
      if (!later) return Err("source boundary missing in later owner");
      if (*earlier >= owners[k].aggregation.groups() || *later >= owners[i].aggregation.groups()) {
        return Err("source boundary group index mismatch");
      }
      boundaries.push_back(Boundary{i, *later, k, *earlier});
      break;
    }
  }

  for (auto& owner : owners) QX_RETURN_IF_ERROR(owner.aggregation.finish_updates());

  for (const Boundary& b : boundaries) {
    QX_RETURN_IF_ERROR(cancellation.check());
    auto& later = Access::states(owners[b.later].aggregation);
    auto& earlier = Access::states(owners[b.earlier].aggregation);
    for (size_t j = 0; j < plan.aggregates.size(); ++j) {
      // A sharing aggregate has empty columns, so merging the states that own their values covers
      // it as well.
      if (sharing[j] != j) continue;
      // Mind the argument order: the receiving state comes first, but the source group comes
      // before the receiving group.
      QX_RETURN_IF_ERROR(merge_state(earlier[j], later[j], b.later_group, b.earlier_group));
    }
    // The merged group stays in the later owner's keys and states. Only this mark keeps it out of
    // the numbering and the output.
    owners[b.later].skip = 1;
    owners[b.later].skipped_group = b.later_group;
    ++out->merged_boundary_groups_;
  }

  // Owners with 3 and 4 groups, the second with one skipped, get positions [0, 3) and [3, 6). The
  // subtraction cannot go below zero, because an owner with a skipped group has at least that
  // group.
  uint64_t position = 0;
  for (auto& owner : owners) {
    owner.first = position;
    uint64_t end;
    if (__builtin_add_overflow(position, owner.aggregation.groups() - owner.skip, &end)) {
      return Err("source owned group count overflow");
    }
    owner.end = end;
    position = end;
  }
  out->total_groups_ = position;
  return out;
}

Result<uint64_t> SourceOwned::output_bytes(const bind::Plan& plan, uint64_t first,
                                           uint64_t end) const {
  if (first > end) return Err("source owned output range");
  uint64_t bytes;
  // Counts one value more per row than there are outputs: 3 outputs over 1,000 groups give 4 x 128
  // x 1,000 + 1,024 = 513,024 bytes. The last comparison leaves room for the fixed part added on
  // return, which is all an empty range costs.
  if (__builtin_mul_overflow(uint64_t(plan.outputs.size()) + 1, kOutputBytesPerValue, &bytes) ||
      __builtin_mul_overflow(bytes, end - first, &bytes) ||
      bytes >= UINT64_MAX - kOutputOverheadBytes) {
    return Err("output size overflow");
  }
  return bytes + kOutputOverheadBytes;
}

// Callbacks cannot stop the walk, so one that can fail has to remember its error and ignore the
// remaining calls.
template <class F>
void SourceOwned::each_group(uint64_t first, uint64_t end, F&& f) const {
  // Owners hold consecutive position ranges; each contributes its groups in
  // id order, less the one merged into an earlier owner.
  for (const auto& owner : owners_) {
    const uint64_t from = std::max(first, owner.first);
    const uint64_t to = std::min(end, owner.end);
    if (from >= to) continue;
    uint64_t q = from - owner.first;
    uint64_t stop = to - owner.first;
    if (owner.skip == 1) {
      // Local positions at or past the skipped group move up by one.
      const uint64_t below = owner.skipped_group;
      // Example: an owner has 5 groups, group 2 is skipped, and local positions 1 to 3 are wanted.
      // The first loop passes id 1, the second ids 3 and 4.
      for (; q < stop && q < below; ++q) f(owner, q);
      for (; q < stop; ++q) f(owner, q + 1);
    } else {
      for (; q < stop; ++q) f(owner, q);
    }
  }
}

Result<arrow::BatchRef> SourceOwned::output_batch(const bind::Plan& plan,
                                                  const std::vector<size_t>& sharing,
                                                  const arrow::SchemaRef& schema, uint64_t first,
                                                  uint64_t end) const {
  if (first > end || end > total_groups_) return Err("source owned output range");
  const uint64_t rows = end - first;

  std::vector<arrow::ArrayRef> columns;
  const size_t outputs = output_column_count(plan, *schema);
  for (size_t i = 0; i < outputs; ++i) {
    const types::Type type = output_column_type(plan, *schema, i);
    arrow::ArrayRef column;
    const auto& out = plan.outputs[i].value;
    if (const auto* g = std::get_if<bind::Output::Group>(&out); g && g->index == 0) {
      if (!type.is_exact()) return Err("expected numeric type, got " + type.debug());
      // Keys are stored as scaled 128-bit integers, so they are appended unchanged under the
      // output type's scale and then passed to materialize with that type.
      arrow::Decimal128Builder b(38, int32_t(type.exact_scale()));
      b.reserve(int64_t(rows));
      each_group(first, end, [&](const Owner& owner, uint64_t gid) {
        b.append((*Access::numeric_keys(owner.aggregation))[gid]);
      });
      QX_ASSIGN_OR_RETURN(column, materialize(b.finish_unchecked(), type));
    } else if (const auto* a = std::get_if<bind::Output::Aggregate>(&out);
               a && a->index < plan.aggregates.size() && a->index < sharing.size()) {
      const bind::Agg& agg = plan.aggregates[a->index];
      // Values are read through the sharing index, since an aggregate that shares has no entries
      // of its own.
      const size_t s = sharing[a->index];
      auto state = [&](const Owner& owner) -> const States& {
        return Access::states(owner.aggregation)[s];
      };
      // Holds the first error raised inside a callback. Status tests true while there is no error,
      // so `!failed` means one is already recorded. It must be checked after the walk, before the
      // column is used, because later groups were not appended.
      Status failed = Ok();
      if (type.tag == types::Tag::Null) {
        column = arrow::new_null_array(arrow::null(), int64_t(rows));
      } else if (agg.kind == bind::Aggregate::Sum) {
        // The type is checked once the values stand, as the values' own
        // failures come first.
        arrow::Decimal128Builder b(38, type.is_exact() ? int32_t(type.exact_scale()) : 0);
        b.reserve(int64_t(rows));
        each_group(first, end, [&](const Owner& owner, uint64_t gid) {
          if (!failed) return;
          const States& st = state(owner);
          // A group in which no row was counted has a NULL sum, not 0.
          if (st.counts[gid] == 0) {
            b.append_null();
            return;
          }
          const types::I256 sum = st.sum(gid);
          // A sum that fits 128 bits and the allowed precision is appended directly. Only the
          // others go through aggregate_sum::finish, which may report an error.
          if (fits_128(sum) && types::fits_precision(low_128(sum))) {
            b.append(low_128(sum));
            return;
          }
          auto v = aggregate_sum::finish(sum);
          if (!v) {
            failed = Err(std::move(v).error());
            return;
          }
          b.append(*v);
        });
        QX_RETURN_IF_ERROR(failed);
        if (!type.is_exact()) return Err("expected numeric type, got " + type.debug());
        QX_ASSIGN_OR_RETURN(column, materialize(b.finish_unchecked(), type));
      } else if (agg.kind == bind::Aggregate::Count) {
        if (type.tag == types::Tag::Int) {
          arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
          b.reserve(int64_t(rows));
          each_group(first, end, [&](const Owner& owner, uint64_t gid) {
            if (!failed) return;
            const uint64_t c = state(owner).counts[gid];
            // Counts are unsigned 64-bit but the column is signed, so anything above
            // 9,223,372,036,854,775,807 is an error rather than a negative number.
            if (c > uint64_t(INT64_MAX)) {
              failed = Err("BIGINT overflow");
              return;
            }
            b.append(int64_t(c));
          });
          QX_RETURN_IF_ERROR(failed);
          column = b.finish();
        } else {
          if (!type.is_exact()) return Err("expected numeric type, got " + type.debug());
          arrow::Decimal128Builder b(38, int32_t(type.exact_scale()));
          b.reserve(int64_t(rows));
          // An unsigned 64-bit count always fits in 128 bits, so this callback has no failure to
          // record.
          each_group(first, end, [&](const Owner& owner, uint64_t gid) {
            b.append(int128(state(owner).counts[gid]));
          });
          QX_ASSIGN_OR_RETURN(column, materialize(b.finish_unchecked(), type));
        }
      } else if (agg.kind == bind::Aggregate::Avg) {
        // A NULL-typed argument never counts a row, so every group is NULL;
        // it averages like an INTEGER (scale 0) and never divides.
        const types::Type arg = agg.argument ? agg.argument->type : types::Type::null();
        if (!arg.is_exact() && !arg.is_null()) {
          return Err("expected numeric type, got " + arg.debug());
        }
        // The sum is a scaled integer, so the average needs the argument's scale: at scale 2, a
        // sum of 400 over 2 rows means 4.00 / 2 = 2.0.
        const uint32_t scale = arg.exact_scale();
        arrow::PrimitiveBuilder<double> b(arrow::float64());
        b.reserve(int64_t(rows));
        each_group(first, end, [&](const Owner& owner, uint64_t gid) {
          if (!failed) return;
          const States& st = state(owner);
          const uint64_t c = st.counts[gid];
          // Handles the zero count before the average is computed, which would otherwise divide by
          // it.
          if (c == 0) {
            b.append_null();
            return;
          }
          auto v = numeric_float::average(st.sum(gid), scale, c);
          if (!v) {
            failed = Err(std::move(v).error());
            return;
          }
          b.append(*v);
        });
        QX_RETURN_IF_ERROR(failed);
        column = b.finish();
      } else {
        return Err("source owned unsupported aggregate");
      }
    } else {
      return Err("source owned unsupported output expression");
    }
    // Each finished column passes through output_array with the schema field at the same position,
    // so columns must be built in schema order.
    QX_ASSIGN_OR_RETURN(column, output_array(column, *schema->field(i)));
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::make(schema, std::move(columns), int64_t(rows));
}

}  // namespace quorlix::execute::aggregation::source_owned
