// Times the relational road on TPC-H-shaped single-file queries over
// DATADIR/lineitem.parquet, beside the single-table road on the same query
// in the same run. The relational tree is the one a planner gives a
// single-file SELECT: Plan (grouping, aggregates, projection, ORDER BY) over
// Filter (WHERE) over Scan (the needed columns). Prints one line per query:
// rows and minimum/median milliseconds of both roads and their ratio.
//
// Usage: bench_rel DATADIR WORKERS [reps=3] [query files...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "execute.h"
#include "parquet/reader.h"
#include "rel.h"
#include "rel/shared_retry.h"

using namespace quorlix;

namespace {

// The file's text, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Renumbers every expression of the plan from file columns to scan positions.
Result<bind::Plan> over_scan(bind::Plan plan, size_t file_columns) {
  std::vector<std::optional<uint64_t>> mapping(file_columns);
  for (size_t i = 0; i < plan.columns.size(); ++i) mapping[plan.columns[i]] = i;
  if (plan.filter) QX_RETURN_IF_ERROR(plan.filter->remap_columns(mapping));
  for (auto& g : plan.group_by) QX_RETURN_IF_ERROR(g.remap_columns(mapping));
  for (auto& a : plan.aggregates) {
    if (a.argument) QX_RETURN_IF_ERROR(a.argument->remap_columns(mapping));
  }
  for (auto& o : plan.outputs) {
    if (auto* e = std::get_if<bind::Output::Expr>(&o.value)) {
      QX_RETURN_IF_ERROR(e->expression.remap_columns(mapping));
    }
  }
  for (size_t i = 0; i < plan.columns.size(); ++i) plan.columns[i] = i;
  return plan;
}

Result<rel::Node> tree(const execute::Prepared& prepared, const std::string& path) {
  QX_ASSIGN_OR_RETURN(auto metadata, parquet::read_metadata_file(path));
  const uint64_t rows = uint64_t(metadata->footer.num_rows);
  const auto& file = *prepared.schema;
  std::vector<size_t> projection(prepared.plan.columns.begin(), prepared.plan.columns.end());
  std::vector<arrow::FieldRef> fields;
  for (size_t c : projection) fields.push_back(file.field(c));
  auto scan_schema = arrow::schema(fields);
  rel::Node node(scan_schema,
                 rel::op::Scan{path, projection, std::vector<uint64_t>(projection.size(), rows),
                               std::vector<rel::ColumnStatistics>(projection.size())},
                 rows);
  QX_ASSIGN_OR_RETURN(bind::Plan plan, over_scan(prepared.plan, file.num_fields()));
  if (plan.filter) {
    // A planner's guess for a conjunction of range predicates.
    node = rel::Node(scan_schema, rel::op::Filter{*plan.filter, node}, rows / 50);
    plan.filter.reset();
  }
  std::vector<arrow::FieldRef> out;
  for (size_t i = 0; i < plan.names.size(); ++i) out.push_back(plan.types[i].field(plan.names[i], true));
  const uint64_t estimate = plan.grouped ? 16 : node.estimated_rows;
  return rel::Node(arrow::schema(out), rel::op::Plan{std::move(plan), std::move(node)}, estimate);
}

struct Timing {
  int64_t rows = 0;
  std::vector<double> ms;
  std::string error;
};

template <class F>
Timing time_road(int reps, F run) {
  Timing t;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = run();
    if (!result) {
      t.error = result.error();
      return t;
    }
    t.rows = result->batch->num_rows;
    t.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.ms.begin(), t.ms.end());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_rel DATADIR WORKERS [reps] [query.sql...]\n");
    return 2;
  }
  const std::string data = argv[1];
  const uint64_t workers = std::stoull(argv[2]);
  const int reps = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::string path = data + "/lineitem.parquet";
  execute::TableMap tables{{"lineitem", path}};
  execute::Options options;
  options.workers = workers;
  options.memory_bytes = uint64_t(8) << 30;
  options.predicate_cache_bytes = 16 << 20;
  // Any failure (an unreadable file, a refused or failed query) is printed
  // and makes the exit status 1, after the other queries have run.
  int status = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string file = argv[i];
    const std::string name = file.substr(file.find_last_of('/') + 1);
    const auto text = read_file(file);
    if (!text) {
      std::printf("%s\terror=cannot read the query file\n", file.c_str());
      status = 1;
      continue;
    }
    std::string sql = *text;
    const std::string from = "read_parquet('@DATA@/lineitem.parquet')";
    if (auto at = sql.find(from); at != std::string::npos) sql.replace(at, from.size(), "lineitem");
    auto prepared = execute::prepare_simple(sql, tables, true);
    if (!prepared) {
      std::printf("%s\terror=%s\n", name.c_str(), prepared.error().c_str());
      status = 1;
      continue;
    }
    auto root = tree(*prepared, path);
    if (!root) {
      std::printf("%s\terror=%s\n", name.c_str(), root.error().c_str());
      status = 1;
      continue;
    }
    const Timing relational = time_road(reps, [&]() {
      memory::Budget budget(options.memory_bytes);
      return rel::shared_retry::execute_reported(*root, options, budget, false);
    });
    const Timing single = time_road(reps, [&]() { return execute::execute(*prepared, options); });
    if (!relational.error.empty() || !single.error.empty()) {
      std::printf("%s\terror=%s%s\n", name.c_str(), relational.error.c_str(), single.error.c_str());
      status = 1;
      continue;
    }
    std::printf("%s\tworkers=%llu\trows=%lld\tmin_ms=%.1f\tmedian_ms=%.1f\tsingle_table_min_ms=%.1f\tratio_to_single_table=%.2f\n",
                name.c_str(), (unsigned long long)workers, (long long)relational.rows,
                relational.ms[0], relational.ms[relational.ms.size() / 2], single.ms[0],
                relational.ms[0] / single.ms[0]);
  }
  return status;
}
