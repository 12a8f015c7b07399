/*
 * Turns one evaluated batch, and the aggregation about to take it, into a worst-case byte count,
 * or refuses the pair with an error. Shapes and lengths are checked first, then budgets and array
 * forms, then the prepared keys, because later steps index and read what earlier ones have
 * confirmed. The arithmetic then runs through Sum, whose overflow flag is tested before a result
 * is used. Nothing is reserved or changed here; the caller gets just the number.
 */
#include "execute/aggregation/preflight.h"

namespace quorlix::execute::aggregation::preflight {

namespace {

constexpr std::string_view kShape =
    "private aggregate preflight requires a supported nonempty tokenized batch without "
    "dense/helper state";
constexpr std::string_view kFunding =
    "private aggregate preflight requires matching normalized query-funded input and keys";
constexpr std::string_view kOverflow = "private aggregate preflight size overflow";

// The array form every bound value of `type` is evaluated to.
bool evaluation_form(const arrow::DataType& t, types::Type type) {
  using arrow::TypeId;
  switch (type.tag) {
    case types::Tag::Int:
    case types::Tag::Decimal: {
      // INTEGER and DECIMAL share one form, Decimal128 of precision 38, so a decimal of scale 2
      // passes only as (38, 2). The cast turns a negative array scale into a huge number, which
      // then fails the comparison.
      if (t.id != TypeId::Decimal128) return false;
      return t.precision == 38 && uint32_t(t.scale) == type.exact_scale();
    }
    case types::Tag::Float: return t.id == TypeId::Float64;
    case types::Tag::Bool: return t.id == TypeId::Boolean;
    case types::Tag::Text: return t.id == TypeId::Utf8;
    case types::Tag::Binary: return t.id == TypeId::Binary;
    case types::Tag::Date: return t.id == TypeId::Date32;
    case types::Tag::Null: return t.id == TypeId::Null;
  }
  return false;
}

// A value with no reservation, or one of zero bytes, has no bytes to attribute to a budget, so it
// passes.
bool funded(const expr::Value& v, const memory::Budget& budget) {
  return !v.reservation || v.reservation->funded_by(budget) || v.reservation->bytes() == 0;
}

// Chained checked arithmetic. The flag stays set once an operation wraps, but value carries on
// with the wrapped result, so test overflow before using it.
struct Sum {
  uint64_t value = 0;
  bool overflow = false;
  Sum& add(uint64_t n) {
    overflow |= __builtin_add_overflow(value, n, &value);
    return *this;
  }
  Sum& mul(uint64_t n) {
    overflow |= __builtin_mul_overflow(value, n, &value);
    return *this;
  }
};

}  // namespace

Result<uint64_t> batch_export_headroom(const Aggregation& aggregation, const EvaluatedBatch& batch,
                                       const memory::Budget& query_budget, const bind::Plan& plan,
                                       const expr_program::ExpressionProgram& program) {
  const size_t k = plan.group_by.size();
  const size_t a_count = plan.aggregates.size();
  const uint64_t rows = batch.rows;
  const auto& states = Access::states(aggregation);
  const auto& sharing = program.sharing();
  // These size comparisons must hold before the loops below index keys, inputs, states and sharing
  // by plan position. The loops also test shape, so they stop at the first mismatch.
  bool shape = k >= 1 && !Access::window_enabled(aggregation) && !aggregation.has_workers() &&
               Access::tokenized(aggregation) && batch.keys.size() == k &&
               batch.inputs.size() == a_count && states.size() == a_count &&
               sharing.size() == a_count;
  for (size_t j = 0; shape && j < a_count; ++j) {
    const bind::Agg& agg = plan.aggregates[j];
    shape = batch.inputs[j].has_value() == agg.argument.has_value() && !states[j].extremes &&
            !states[j].distinct && !agg.distinct && agg.kind != bind::Aggregate::Min &&
            agg.kind != bind::Aggregate::Max;
    // COUNT is exempt because its argument may have another type; the remaining kinds need an
    // exact or NULL argument.
    if (shape && agg.kind != bind::Aggregate::Count && agg.argument) {
      const auto tag = agg.argument->type.tag;
      shape = tag == types::Tag::Int || tag == types::Tag::Decimal || tag == types::Tag::Null;
    }
    if (shape && batch.inputs[j]) shape = uint64_t(batch.inputs[j]->length()) == rows;
  }
  for (size_t j = 0; shape && j < k; ++j) shape = uint64_t(batch.keys[j].length()) == rows;
  if (!shape) return Err(std::string(kShape));
  if (Access::budget(aggregation).same_as(query_budget)) {
    return Err("private aggregate preflight requires a separate query budget");
  }
  for (size_t j = 0; j < k; ++j) {
    const auto& v = batch.keys[j];
    if (!evaluation_form(*v.array->type, plan.group_by[j].type) || !funded(v, query_budget)) {
      return Err(std::string(kFunding));
    }
  }
  for (size_t j = 0; j < a_count; ++j) {
    const auto& v = batch.inputs[j];
    if (!v || !plan.aggregates[j].argument) continue;
    if (!evaluation_form(*v->array->type, plan.aggregates[j].argument->type) ||
        !funded(*v, query_budget)) {
      return Err(std::string(kFunding));
    }
  }
  const bool numeric = k == 1 && program.share() &&
                       batch.keys[0].array->type->id == arrow::TypeId::Decimal128;
  // Prepared keys are checked whenever they are present, even if the numeric formula will not read
  // them. Only a numeric single key may come without them.
  if (batch.prepared) {
    if (batch.prepared->rows() != rows || !batch.prepared->funded_by(query_budget)) {
      return Err(std::string(kFunding));
    }
  } else if (!numeric) {
    return Err("private aggregate preflight requires query-funded prepared keys");
  }

  uint64_t width = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    // An aggregate that reads another's state adds no width of its own. The extremes and distinct
    // terms are zero here, since the shape check has refused such states.
    if (sharing[i] != i) continue;
    width += 8 + states[i].sum_bytes() + (states[i].extremes ? 32 : 0) +
             (states[i].distinct ? 8 : 0);
  }
  Sum b;
  // With width 24 and 1,000 rows: ((24 + 16) x 4 + 128) x 1,000 = 288,000 bytes.
  if (numeric) {
    b.add(width).add(16).mul(4).add(128).mul(rows);
  } else {
    Sum per_row;
    // Two keys and width 24 give (2 x 32 + 24) x 4 + 512 = 864; a row whose encoded key is 10
    // bytes long then costs 60 + 864 = 924.
    per_row.add(k).mul(32).add(width).mul(4).add(512);
    if (per_row.overflow) return Err(std::string(kOverflow));
    const keys::Keys::Contiguous contiguous = batch.prepared->contiguous();
    if (contiguous.data && rows > 0) {
      // Rows stored one after another: the sum over rows of 6 x length + a
      // is 6 x (their total length) + rows x a. Every term is positive, so
      // this overflows exactly when some partial sum of the row loop would.
      Sum bytes;
      bytes.add(contiguous.offsets[rows] - contiguous.offsets[0]).mul(6);
      Sum fixed;
      fixed.add(per_row.value).mul(rows);
      if (bytes.overflow || fixed.overflow) return Err(std::string(kOverflow));
      b.add(bytes.value).add(fixed.value);
    } else {
      // Zero rows also end up here and leave b at 0.
      for (uint64_t j = 0; j < rows; ++j) {
        Sum row;
        row.add(batch.prepared->row(j).size()).mul(6).add(per_row.value);
        if (row.overflow) return Err(std::string(kOverflow));
        b.add(row.value);
      }
    }
  }
  const uint64_t g = aggregation.groups();
  Sum tokens, ids, descriptors;
  tokens.add(g).add(rows).mul(48).add(256);
  ids.add(rows).mul(8);
  descriptors.add(g).add(rows).mul(40).add(512);
  // Starts as a copy of b, flag included. The other parts are added by value only, so their own
  // flags must be tested below. For the numeric example with 10 existing groups: 288,000 + 65,536
  // + 48,736 + 8,000 + 40,912 = 451,184.
  Sum h = b;
  h.add(kUpdateGrowthStep);
  h.add(tokens.value).add(ids.value).add(descriptors.value);
  if (b.overflow || tokens.overflow || ids.overflow || descriptors.overflow || h.overflow) {
    return Err(std::string(kOverflow));
  }
  return h.value;
}

}  // namespace quorlix::execute::aggregation::preflight
