#include "execute/limit_lanes.h"

#include "arrow/compute/sort.h"
#include "arrow/compute/take.h"
#include "common/saturating.h"

namespace quorlix::execute::limit_lanes {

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
