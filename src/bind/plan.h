// The single-input query plan: what one SELECT over one input computes.
//
// A Plan is built by bind::bind_output from a SELECT over one input's fields
// (a table's Parquet file on the single-table road, or a relational child's
// output inside an operator tree) and is then only read: by the single-table
// executors and pipelines, by the relational interpreter as its plan
// operator, by the provenance walk and by expression programs. Copies are deep
// (every expression is copied), so a copy may be changed freely.
//
// Shape invariants the readers rely on:
//   - `columns` is ascending without duplicates (a Parquet projection yields
//     the selected columns in that order);
//   - in a `grouped` plan no output is an Output::Expr: every output reads a
//     group key or an aggregate result by index;
//   - `names`, `types` and `outputs` have the same length; every ORDER BY
//     index is below it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "expr.h"
#include "types.h"

namespace quorlix::bind {

// Aggregate kind codes; the numbers are part of the plan's contract.
enum class Aggregate : uint8_t { Sum = 0, Count = 1, Avg = 2, Min = 3, Max = 4 };

// One aggregate of a SELECT list.
struct Agg {
  std::optional<expr::Expr> argument;  // absent for COUNT(*)
  types::Type type;                    // the result type
  Aggregate kind = Aggregate::Count;
  bool distinct = false;

  bool operator==(const Agg&) const = default;
};

// One output column: an expression over the input, group key i, or aggregate i.
struct Output {
  struct Expr {
    expr::Expr expression;
    bool operator==(const Expr&) const = default;
  };
  struct Group {
    size_t index = 0;
    bool operator==(const Group&) const = default;
  };
  struct Aggregate {
    size_t index = 0;
    bool operator==(const Aggregate&) const = default;
  };
  std::variant<Expr, Group, Aggregate> value;

  bool operator==(const Output&) const = default;
};

// One ORDER BY entry, by output index.
struct Order {
  size_t index = 0;
  bool descending = false;   // set only for DESC
  bool nulls_first = false;  // set only for NULLS FIRST

  bool operator==(const Order&) const = default;
};

struct Plan {
  std::optional<std::string> table;  // lower-cased FROM table; absent without FROM
  std::optional<std::string> path;   // the Parquet file of the single-table road
  std::vector<uint64_t> columns;     // input columns read, ascending
  std::optional<expr::Expr> filter;  // WHERE, BOOLEAN
  std::vector<expr::Expr> group_by;
  std::vector<Agg> aggregates;
  std::vector<Output> outputs;
  std::vector<std::string> names;
  std::vector<types::Type> types;
  std::vector<Order> order;
  bool grouped = false;
  bool prune_columns = false;

  bool operator==(const Plan&) const = default;
};

}  // namespace quorlix::bind
