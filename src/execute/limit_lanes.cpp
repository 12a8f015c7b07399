#include "execute/limit_lanes.h"

#include <cstring>

#include "arrow/compute/sort.h"
#include "arrow/compute/take.h"
#include "common/saturating.h"
#include "parquet/reader.h"

namespace quorlix::execute::limit_lanes {

using types::int128;

bool cannot_fail(const expr::Expr& e) {
  if (e.is<expr::kind::Column>() || e.is<expr::kind::Literal>()) return true;
  if (const auto* n = e.as<expr::kind::IsNull>()) return cannot_fail(*n->operand);
  if (const auto* n = e.as<expr::kind::Not>()) return cannot_fail(*n->operand);
  if (const auto* b = e.as<expr::kind::Binary>()) {
    if (b->op == expr::Op::And || b->op == expr::Op::Or) return cannot_fail(*b->left) && cannot_fail(*b->right);
    return expr::is_comparison(b->op) && b->left->type == b->right->type && cannot_fail(*b->left) &&
           cannot_fail(*b->right);
  }
  return false;
}

namespace {

// Conversions that accept every stored value.
bool decodes_without_checks(parquet::Conversion c) {
  switch (c) {
    case parquet::Conversion::Null:
    case parquet::Conversion::Boolean:
    case parquet::Conversion::Int32:
    case parquet::Conversion::Int64:
    case parquet::Conversion::Float:
    case parquet::Conversion::Double:
    case parquet::Conversion::Int32ToDecimal:
    case parquet::Conversion::Int64ToDecimal:
    case parquet::Conversion::Binary:
    case parquet::Conversion::FixedBinary: return true;
    default: return false;
  }
}

// The threshold row's leading key as the integer its column stores.
std::optional<int128> stored_value(const arrow::ArrayData& a, int64_t row) {
  if (!a.is_valid(row)) return std::nullopt;
  switch (a.type->id) {
    case arrow::TypeId::Decimal128: return a.decimal_value(row);
    case arrow::TypeId::Int64: return a.values<int64_t>()[row];
    case arrow::TypeId::Int32:
    case arrow::TypeId::Date32: return a.values<int32_t>()[row];
    default: return std::nullopt;
  }
}

}  // namespace

rel::RunContext::ScanPruningFactory pruning(const Prepared& prepared, std::shared_ptr<Shared> shared,
                                            std::vector<size_t> projection, size_t scan_column) {
  const bind::Plan& plan = prepared.plan;
  if (plan.order.empty() || scan_column >= projection.size()) return {};
  const size_t key_output = plan.order[0].index;
  const arrow::compute::SortOptions options{plan.order[0].descending, plan.order[0].nulls_first};
  return [shared, projection = std::move(projection), scan_column, key_output, options](
             const parquet::FileMetadataRef& metadata, const std::vector<const expr::Expr*>& predicates,
             bool key_filtered) -> rel::RunContext::ScanPruning {
    if (key_filtered || !metadata || !metadata->descriptor || !metadata->schema) return {};
    for (const expr::Expr* p : predicates) {
      if (!cannot_fail(*p)) return {};
    }
    const auto& d = *metadata->descriptor;
    for (size_t root : projection) {
      if (root >= d.roots.size() || !d.roots[root].flat) return {};
      const auto& leaf = d.leaves[size_t(d.roots[root].first_leaf)];
      if (!decodes_without_checks(leaf.conversion)) return {};
    }
    const size_t root = projection[scan_column];
    const auto& leaf = d.leaves[size_t(d.roots[root].first_leaf)];
    const auto id = leaf.arrow_type->id;
    const bool plain_signed = (leaf.conversion == parquet::Conversion::Int32 &&
                               (id == arrow::TypeId::Int32 || id == arrow::TypeId::Date32)) ||
                              (leaf.conversion == parquet::Conversion::Int64 && id == arrow::TypeId::Int64) ||
                              leaf.conversion == parquet::Conversion::Int32ToDecimal ||
                              leaf.conversion == parquet::Conversion::Int64ToDecimal;
    if (!plain_signed) return {};
    const int leaf_index = d.roots[root].first_leaf;
    // T's leading key, or nothing while fewer than k rows are kept or when
    // it is NULL (valid values may still come before a NULL).
    auto threshold = [shared, key_output]() -> std::optional<int128> {
      const arrow::BatchRef t = shared->threshold();
      if (!t || t->num_rows == 0 || key_output >= t->num_columns()) return std::nullopt;
      return stored_value(*t->column(key_output), t->num_rows - 1);
    };
    rel::RunContext::ScanPruning out;
    out.skip = [shared, metadata, leaf_index, options, threshold](int group) {
      const std::optional<int128> t = threshold();
      if (!t) return false;
      const parquet::ColumnStatistics s = parquet::column_statistics(*metadata, group, leaf_index);
      if (options.nulls_first && (!s.null_count || *s.null_count > 0)) return false;
      const bool skip = options.descending ? (s.max && int128(*s.max) < *t) : (s.min && int128(*s.min) > *t);
      if (skip) shared->skipped_groups.fetch_add(1);
      return skip;
    };
    const parquet::ProjectionMask mask = parquet::ProjectionMask::of_roots(d.roots.size(), {root});
    out.predicate = [shared, mask, options, threshold](const parquet_scan::ErrorSlotRef&) {
      parquet::RowPredicate predicate;
      predicate.projection = mask;
      predicate.evaluate = [shared, options, threshold](const arrow::RecordBatch& batch) -> Result<arrow::ArrayRef> {
        const int64_t n = batch.num_rows;
        auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
        uint8_t* out = bits->mutable_data();
        const std::optional<int128> t = threshold();
        if (!t || batch.num_columns() != 1) {
          std::memset(out, 0xFF, size_t(arrow::bytes_for_bits(n)));
          return arrow::make_array(arrow::boolean(), n, {nullptr, std::move(bits)});
        }
        const arrow::ArrayData& a = *batch.column(0);
        // A row stays unless its key sorts strictly after T's; NULLs stay
        // only when they sort first.
        auto keep = [&](auto value) {
          int64_t kept = 0;
          for (int64_t r = 0; r < n; ++r) {
            bool k;
            if (!a.is_valid(r)) {
              k = options.nulls_first;
            } else {
              const int128 v = value(r);
              k = options.descending ? v >= *t : v <= *t;
            }
            if (k) {
              arrow::set_bit(out, r);
              ++kept;
            }
          }
          shared->pruned_rows.fetch_add(uint64_t(n - kept));
        };
        switch (a.type->id) {
          case arrow::TypeId::Decimal128: keep([&](int64_t r) { return a.decimal_value(r); }); break;
          case arrow::TypeId::Int64: {
            const int64_t* v = a.values<int64_t>();
            keep([v](int64_t r) { return int128(v[r]); });
            break;
          }
          case arrow::TypeId::Int32:
          case arrow::TypeId::Date32: {
            const int32_t* v = a.values<int32_t>();
            keep([v](int64_t r) { return int128(v[r]); });
            break;
          }
          default: std::memset(out, 0xFF, size_t(arrow::bytes_for_bits(n)));
        }
        return arrow::make_array(arrow::boolean(), n, {nullptr, std::move(bits)});
      };
      return predicate;
    };
    return out;
  };
}

Result<parquet_scan::Transform> transform(const Prepared& prepared, arrow::SchemaRef output_schema,
                                          std::shared_ptr<Shared> shared,
                                          std::optional<parquet_scan::Transform> inner,
                                          std::vector<uint64_t> positions, const Options& options,
                                          const memory::Budget& budget) {
  const bind::Plan& plan = prepared.plan;
  std::vector<std::pair<uint64_t, types::Type>> input_list;
  for (uint64_t c : plan.columns) {
    if (c >= prepared.schema->num_fields()) return Err("planner removed a required column");
    QX_ASSIGN_OR_RETURN(types::Type t, types::Type::from_field(*prepared.schema->field(c)));
    input_list.emplace_back(c, t);
  }
  if (positions.size() != input_list.size()) return Err("internal: plan input width mismatch");
  const size_t width = prepared.schema->num_fields();
  const Prepared* plan_ref = &prepared;
  return parquet_scan::Transform(
      [plan_ref, output_schema, shared, inner = std::move(inner), positions = std::move(positions),
       input_list, width, options, budget](arrow::BatchRef batch) -> Result<parquet_scan::TransformedBatch> {
        constexpr std::string_view kCancelled = "cancelled: query execution";
        if (options.cancelled()) return Err(std::string(kCancelled));
        const Prepared& prepared = *plan_ref;
        const bind::Plan& plan = prepared.plan;
        std::optional<memory::Reservation> held;
        if (inner) {
          QX_ASSIGN_OR_RETURN(parquet_scan::TransformedBatch t, (*inner)(std::move(batch)));
          batch = std::move(t.batch);
          held.emplace(std::move(t.reservation));
        } else {
          QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::memory_size(*batch)));
          held.emplace(std::move(r));
        }
        expr::Input input;
        input.columns.resize(width);
        input.rows = uint64_t(batch->num_rows);
        for (size_t k = 0; k < input_list.size(); ++k) {
          const size_t column = size_t(positions[k]);
          if (column >= size_t(batch->num_columns())) return Err("internal: plan input width mismatch");
          QX_ASSIGN_OR_RETURN(expr::Value v,
                              expr::normalize_input(batch->column(column), input_list[k].second, budget));
          input.columns[input_list[k].first] = std::move(v);
        }
        batch.reset();
        held.reset();
        shared->input_rows.fetch_add(input.rows);
        shared->batches.fetch_add(1);
        if (plan.filter) {
          QX_ASSIGN_OR_RETURN(expr::Value mask, plan.filter->eval(input, budget));
          QX_ASSIGN_OR_RETURN(input, filter_input(input, expr::boolean(mask), budget, true));
        }
        shared->filtered_rows.fetch_add(input.rows);
        QX_ASSIGN_OR_RETURN(auto projected, project_outputs(prepared, output_schema, input, budget));
        input = expr::Input{};
        arrow::BatchRef out = std::move(projected.first);
        if (const arrow::BatchRef threshold = shared->threshold(); threshold && out->num_rows > 0) {
          std::vector<arrow::compute::SortColumn> columns;
          std::vector<arrow::ArrayRef> pivot;
          for (const auto& o : plan.order) {
            columns.push_back({out->column(o.index), {o.descending, o.nulls_first}});
            pivot.push_back(threshold->column(o.index));
          }
          std::vector<uint32_t> before;
          QX_RETURN_IF_ERROR(
              arrow::compute::rows_before(columns, pivot, threshold->num_rows - 1, before));
          if (before.size() < uint64_t(out->num_rows)) {
            std::vector<arrow::ArrayRef> kept;
            for (const auto& c : out->columns) {
              QX_ASSIGN_OR_RETURN(arrow::ArrayRef taken,
                                  arrow::compute::take_u32(*c, before.data(), int64_t(before.size())));
              kept.push_back(std::move(taken));
            }
            QX_ASSIGN_OR_RETURN(out, arrow::RecordBatch::make(output_schema, std::move(kept),
                                                              int64_t(before.size())));
          }
        }
        uint64_t bytes = 256;
        for (const auto& c : out->columns) bytes = sat_add(bytes, arrow::memory_size(*c));
        QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(bytes));
        if (options.cancelled()) return Err(std::string(kCancelled));
        return parquet_scan::TransformedBatch{std::move(out), std::move(reservation), false};
      });
}

}  // namespace quorlix::execute::limit_lanes
