// Test helpers for hand-built relational plans.
//
// A "source" is a CteMaterialize node whose id is pre-filled in the run
// context's materialisation cache, so a test decides exactly which batches
// a leaf yields without a Parquet file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execute/options.h"
#include "rel.h"
#include "rel/context.h"
#include "support/bound.h"

namespace quorlix::rel::testing {

inline arrow::SchemaRef wide_schema(const std::vector<std::string>& names) {
  std::vector<arrow::FieldRef> fields;
  for (const auto& n : names) fields.push_back(types::Type::integer().field(n, true));
  return arrow::schema(std::move(fields));
}

inline arrow::SchemaRef int64_schema(const std::vector<std::string>& names) {
  std::vector<arrow::FieldRef> fields;
  for (const auto& n : names) fields.push_back(arrow::field(n, arrow::int64(), true));
  return arrow::schema(std::move(fields));
}

// A one-column Int64 batch holding `first`, `first + 1`, ... (`rows` values).
inline arrow::BatchRef sequence(const arrow::SchemaRef& schema, int64_t first, int64_t rows) {
  arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
  for (int64_t i = 0; i < rows; ++i) b.append(first + i);
  return *arrow::RecordBatch::make(schema, {b.finish()});
}

struct Harness {
  execute::Options options;
  memory::Budget budget{uint64_t(1) << 30};
  std::unique_ptr<RunContext> context;
  uint64_t next_id = 1000;

  Harness() {
    // The connection's settings: a predicate cache and a real memory figure.
    options.predicate_cache_bytes = uint64_t(16) << 20;
    options.memory_bytes = uint64_t(1) << 30;
    reset();
  }
  void reset() { context = std::make_unique<RunContext>(options, budget); }

  // A leaf that yields exactly `batches`.
  Node source(arrow::SchemaRef schema, std::vector<arrow::BatchRef> batches,
              uint64_t estimated_rows = 0) {
    const uint64_t id = next_id++;
    auto m = std::make_shared<Materialized>(Materialized{std::move(batches), {}, budget});
    context->materialized[id] = m;
    return Node(schema, op::CteMaterialize{Node(schema, op::Empty{}, 0), id, false},
                estimated_rows);
  }

  // Runs `node`, collecting its batches.
  Status run(const Node& node, std::vector<arrow::BatchRef>& out) {
    return node.run(*context, [&](arrow::BatchRef b) -> Status {
      out.push_back(std::move(b));
      return Ok();
    });
  }

  // The "operator" value of every profile record, in order.
  std::vector<std::string> operators() const {
    std::vector<std::string> labels;
    for (const auto& r : context->metrics.profile) {
      const auto at = r.find("\"operator\":\"") + 12;
      labels.push_back(r.substr(at, r.find('"', at) - at));
    }
    return labels;
  }
  // The "output_rows" value of the i-th profile record.
  uint64_t output_rows(size_t i) const {
    const auto& r = context->metrics.profile.at(i);
    const auto at = r.find("\"output_rows\":") + 14;
    return std::stoull(r.substr(at));
  }
};

inline std::vector<int64_t> rows_of(const std::vector<arrow::BatchRef>& batches) {
  std::vector<int64_t> rows;
  for (const auto& b : batches) rows.push_back(b->num_rows);
  return rows;
}

}  // namespace quorlix::rel::testing
