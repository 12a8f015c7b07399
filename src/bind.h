// The binder: SQL text to a query syntax tree, syntax expressions to typed
// expr::Expr trees, and one SELECT over one input to a bind::Plan.
//
// Protocol:
//   parse(sql)                      -> the syntax tree of exactly one query
//   table_name(query)               -> the one plain FROM table (or none)
//   Binder(fields, table, facts).expr(e)
//                                   -> a typed expression over the fields
//   bind_output(query, fields, path, prune, facts)
//                                   -> the single-input Plan
//
// Binding has no side effects and reads no data: only the input's fields,
// an optional table name and optional provenance facts. Everything outside
// the supported subset is refused with a message beginning "unsupported: ";
// the type and name errors carry no prefix. The first failure, in binding
// order (operands left to right, a CASE condition before its result), is the
// result.
//
// Deep input: a binary operator chain (a long IN list, AND/OR chains) is
// walked along its left spine without recursion, so a 30,000-term predicate
// binds on an ordinary stack; other nesting is bounded by the parser's depth
// limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/type.h"
#include "bind/plan.h"
#include "bind/typing.h"
#include "common/result.h"
#include "expr.h"
#include "mixed_numeric/provenance.h"
#include "sql/ast.h"

namespace quorlix::bind {

// Queries longer than this many bytes are refused before parsing.
inline constexpr size_t kMaxQueryBytes = 65536;

// The query of exactly one SELECT statement.
Result<sql::Query> parse(std::string_view sql);

// The lower-cased FROM table of a plain single-table SELECT; none without FROM.
Result<std::optional<std::string>> table_name(const sql::Query& query);

// The name text of an identifier: unquoted ones folded to lower case,
// quoted ones exactly as written.
std::string ident(const sql::Ident& identifier);

// Whether an ORDER BY identifier names the output of a SELECT item, as a
// column reference names a column: the item's alias, or, unaliased, the
// column it names or its printed text; an unquoted identifier in any case,
// a quoted one exactly.
bool order_names_item(const sql::Ident& name, const sql::SelectItem& item);

class Binder {
 public:
  // `fields` and `facts` are borrowed for the binder's lifetime. `facts`, when
  // given, holds one Fact per field.
  Binder(const std::vector<arrow::FieldRef>& fields, std::optional<std::string> table = std::nullopt,
         const std::vector<mixed_numeric::Fact>* facts = nullptr);

  // Binds one syntax expression (then retypes a CASE from its reachable arms).
  Result<expr::Expr> expr(const sql::Expr& expression) const;
  // Resolves one identifier against the fields.
  Result<expr::Expr> column(const sql::Ident& identifier) const;
  // A DATE literal from its text.
  Result<expr::Expr> date(std::string_view text) const;
  // One aggregate call of a SELECT list.
  Result<Agg> aggregate(const sql::Function& call) const;

  const std::vector<arrow::FieldRef>& fields() const { return fields_; }
  const std::optional<std::string>& table() const { return table_; }

 private:
  Result<expr::Expr> expr_inner(const sql::Expr& expression) const;
  Result<expr::Expr> resolve(const std::string& name, bool quoted) const;
  Result<expr::Expr> binary_chain(const sql::Expr& expression) const;
  Result<expr::Expr> unary(const sql::Expr& whole, const sql::UnaryOp& node) const;
  Result<expr::Expr> cast(const sql::Expr& whole, const sql::Cast& node) const;
  Result<expr::Expr> substring(const sql::Substring& node) const;
  Result<expr::Expr> literal(const sql::Value& value) const;
  Result<expr::Expr> function(const sql::Expr& whole, const sql::Function& call) const;
  Result<expr::Expr> case_expr(const sql::Case& node) const;
  Result<expr::Expr> retype_case(expr::Expr bound) const;

  const std::vector<arrow::FieldRef>& fields_;
  std::optional<std::string> table_;
  const std::vector<mixed_numeric::Fact>* facts_;
};

// The SELECT list with every wildcard replaced by aliased column items.
Result<std::vector<sql::SelectItem>> expand_wildcards(const std::vector<sql::SelectItem>& items,
                                                      const std::vector<arrow::FieldRef>& fields,
                                                      const std::optional<std::string>& table);

// The Plan of the query's SELECT over `fields`.
Result<Plan> bind_output(const sql::Query& query, const std::vector<arrow::FieldRef>& fields,
                         std::optional<std::string> path, bool prune_columns,
                         const std::vector<mixed_numeric::Fact>* facts = nullptr);

}  // namespace quorlix::bind
