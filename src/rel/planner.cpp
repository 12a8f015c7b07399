// The relational planner: statement entry, query walk, table references and
// the SELECT tail. See planner.h for the protocol.
#include "rel/planner.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "bind.h"
#include "bind/typing.h"
#include "cardinality.h"
#include "cte.h"
#include "mixed_numeric/plans.h"
#include "parquet/reader.h"
#include "platform/stack.h"
#include "prune.h"
#include "rel/branch_facts.h"
#include "rel/column_projection.h"
#include "rel/empty_in.h"
#include "rel/group_binding/group_binding.h"
#include "rel/set_ops.h"
#include "sql/printer.h"
#include "sql/tokenizer.h"
#include "syntax.h"

namespace quorlix::rel {

using types::Tag;
using types::Type;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// The comparison is against kMaxU64 - b, which cannot wrap, so the check itself is free of
// overflow. Sums stick at the maximum, so a huge row estimate stays huge instead of wrapping round
// to a small one.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
// The zero test comes first because the overflow check divides by b.
uint64_t mul_sat(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kMaxU64 / b ? kMaxU64 : a * b;
}

// Bytes outside A to Z pass through unchanged, so multi-byte UTF-8 text survives. CTE, view and
// table keys use sql::unicode_lower instead; the two foldings differ on non-ASCII letters and are
// not interchangeable.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Folds both sides during the comparison, without building new strings. The length check first is
// what keeps b[i] in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_wildcard(const std::vector<sql::SelectItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const sql::SelectItem& item) {
    return item.kind == sql::SelectItemKind::Wildcard || item.kind == sql::SelectItemKind::QualifiedWildcard;
  });
}

// Reads a LIMIT clause: a plain unsigned decimal literal only.
Result<std::optional<uint64_t>> limit_count(const std::optional<sql::LimitClause>& clause) {
  // A missing clause gives an empty optional, which is distinct from LIMIT 0: the latter gives the
  // number 0 and still produces a Limit node in select().
  if (!clause) return std::optional<uint64_t>();
  // OFFSET, LIMIT ALL and LIMIT BY are refused rather than ignored, since dropping one of them
  // silently would change the rows of the answer.
  if (clause->kind != sql::LimitClauseKind::LimitOffset || !clause->limit || clause->limit_all ||
      clause->offset || !clause->limit_by.empty()) {
    return Err("unsupported: LIMIT/OFFSET");
  }
  const auto* value = clause->limit->as<sql::Value>();
  if (value == nullptr) return Err("unsupported: LIMIT/OFFSET");
  if (value->kind != sql::ValueKind::Number) return Err("unsupported: LIMIT");
  std::string_view text = value->text;
  // One leading plus is accepted. A lone "+" becomes empty here and is rejected by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || value->is_long) return Err("invalid LIMIT");
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Err("invalid LIMIT");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161, the digit 5 is
    // accepted and gives exactly the 64-bit maximum, while the digit 6 lowers the bound to
    // 1844674407370955160 and is rejected.
    if (n > (kMaxU64 - d) / 10) return Err("invalid LIMIT");
    n = n * 10 + d;
  }
  return std::optional<uint64_t>(n);
}

// Name comparison of the name-substitution walk: exact when quoted, else
// ignoring ASCII case; an undotted name also matches the part after a dot.
bool names_column(const sql::Ident& id, const std::string& field_name) {
  auto eq = [&](std::string_view a) { return id.quote_style != 0 ? a == id.value : ascii_iequal(a, id.value); };
  if (eq(field_name)) return true;
  // Here a matches the field t.a, because the text after the last dot is compared. An identifier
  // that itself contains a dot has to match the whole field name.
  if (id.value.find('.') == std::string::npos) {
    const size_t dot = field_name.rfind('.');
    if (dot != std::string::npos && eq(std::string_view(field_name).substr(dot + 1))) return true;
  }
  return false;
}

// The quoting of the reference alone decides between exact and case-blind comparison; whether the
// alias was quoted plays no part.
bool alias_matches(const sql::Ident& id, const sql::Ident& alias) {
  return id.quote_style != 0 ? alias.value == id.value : ascii_iequal(alias.value, id.value);
}

}  // namespace

// ---- small builders --------------------------------------------------------

Node make(arrow::SchemaRef schema, RelOp op, uint64_t rows) { return Node(std::move(schema), std::move(op), rows); }

// Pairs names with types up to the shorter list, so a length mismatch drops the tail instead of
// reading out of range. All fields come out nullable.
arrow::SchemaRef schema(const std::vector<std::string>& names, const std::vector<Type>& types) {
  std::vector<arrow::FieldRef> fields;
  const size_t n = std::min(names.size(), types.size());
  for (size_t i = 0; i < n; ++i) fields.push_back(types[i].field(names[i], true));
  return arrow::schema(std::move(fields));
}

// Left fields come first, so column i of the right side has index left.size() + i in the result.
// All fields are made nullable, whatever the inputs declared.
arrow::SchemaRef combined(const std::vector<arrow::FieldRef>& left, const std::vector<arrow::FieldRef>& right) {
  std::vector<arrow::FieldRef> fields;
  fields.reserve(left.size() + right.size());
  for (const auto& f : left) fields.push_back(f->with_nullable(true));
  for (const auto& f : right) fields.push_back(f->with_nullable(true));
  return arrow::schema(std::move(fields));
}

// Binds against the node's output columns together with the numeric facts collected for that node.
// The facts are a local that outlives the binder, which receives a pointer to them.
Result<expr::Expr> bind_node_expression(const Node& node, const sql::Expr& expression) {
  QX_ASSIGN_OR_RETURN(std::vector<mixed_numeric::Fact> facts, mixed_numeric::node_mode(node, false));
  const std::vector<arrow::FieldRef>& fields = node.schema->fields;
  bind::Binder binder(fields, std::nullopt, &facts);
  return binder.expr(expression);
}

// Binds a condition over two inputs as if they were one row. Facts and fields are both joined left
// before right; changing the order of one without the other would pair facts with the wrong
// columns.
Result<expr::Expr> bind_pair_expression(const Node& left, const Node& right, const sql::Expr& expression) {
  QX_ASSIGN_OR_RETURN(std::vector<mixed_numeric::Fact> facts, mixed_numeric::node_mode(left, false));
  QX_ASSIGN_OR_RETURN(std::vector<mixed_numeric::Fact> right_facts, mixed_numeric::node_mode(right, false));
  facts.insert(facts.end(), right_facts.begin(), right_facts.end());
  const std::vector<arrow::FieldRef> fields = combined(left.schema->fields, right.schema->fields)->fields;
  bind::Binder binder(fields, std::nullopt, &facts);
  return binder.expr(expression);
}

// Returns a condition that the expression implies and that binds against these fields alone, or
// nothing. It may be weaker than the original, so it can filter early but cannot replace it. With
// only a in fields, (a = 1 AND b = 2) OR a = 3 gives a = 1 OR a = 3: the AND keeps its bindable
// half, and the OR then has both branches.
std::optional<sql::Expr> local_condition(const sql::Expr& expression, const std::vector<arrow::FieldRef>& fields) {
  bind::Binder binder(fields);
  if (binder.expr(expression)) return expression;
  const sql::Expr* e = &expression;
  while (const auto* nested = e->as<sql::Nested>()) e = nested->expr.get();
  const auto* binary = e->as<sql::BinaryOp>();
  if (binary == nullptr) return std::nullopt;
  if (binary->op == sql::BinaryOperator::And) {
    std::optional<sql::Expr> l = local_condition(*binary->left, fields);
    std::optional<sql::Expr> r = local_condition(*binary->right, fields);
    if (l && r) {
      std::vector<sql::Expr> both;
      both.push_back(std::move(*l));
      both.push_back(std::move(*r));
      return syntax::and_all(std::move(both));
    }
    // Dropping one half of an AND merely lets more rows through, so a single bindable half is
    // still a valid condition.
    return l ? l : r;
  }
  if (binary->op == sql::BinaryOperator::Or) {
    std::optional<sql::Expr> l = local_condition(*binary->left, fields);
    // Both branches of an OR are required. Keeping one alone would throw away rows that satisfy
    // the other branch.
    if (!l) return std::nullopt;
    std::optional<sql::Expr> r = local_condition(*binary->right, fields);
    if (!r) return std::nullopt;
    sql::BinaryOp node;
    node.left = sql::box(std::move(*l));
    node.op = sql::BinaryOperator::Or;
    node.right = sql::box(std::move(*r));
    return sql::Expr(std::move(node));
  }
  // Other operators are not taken apart. Under a NOT, for example, a weaker operand would make the
  // whole condition stronger, and rows would be lost.
  return std::nullopt;
}

// Lists terms that must hold whenever the expression holds. AND concatenates the terms of both
// sides, OR keeps those found on both, and anything else is its own single term without outer
// parentheses. So (a = b AND x = 1) OR (a = b AND x = 2) gives just a = b. Duplicates can remain;
// select_block filters them out.
std::vector<sql::Expr> common_terms(const sql::Expr& expression) {
  const sql::Expr* e = &expression;
  while (const auto* nested = e->as<sql::Nested>()) e = nested->expr.get();
  const auto* binary = e->as<sql::BinaryOp>();
  if (binary != nullptr && binary->op == sql::BinaryOperator::And) {
    std::vector<sql::Expr> out = common_terms(*binary->left);
    for (sql::Expr& t : common_terms(*binary->right)) out.push_back(std::move(t));
    return out;
  }
  if (binary != nullptr && binary->op == sql::BinaryOperator::Or) {
    std::vector<sql::Expr> left = common_terms(*binary->left);
    const std::vector<sql::Expr> right = common_terms(*binary->right);
    std::vector<sql::Expr> out;
    for (sql::Expr& t : left) {
      if (std::find(right.begin(), right.end(), t) != right.end()) out.push_back(std::move(t));
    }
    return out;
  }
  return {*e};
}

// Groups columns linked by written equalities into classes, then returns the pairs inside each
// class that nobody wrote. From a = b and b = c, the second equality absorbs the first class and
// gives {b, c, a}; b = c is known, b = a is known through its mirror, and c = a is returned as
// new.
std::vector<sql::Expr> equality_closure(const std::vector<sql::Expr>& conjuncts) {
  auto is_column = [](const sql::Expr& e) { return e.is<sql::Ident>() || e.is<sql::CompoundIdentifier>(); };
  std::vector<std::vector<sql::Expr>> classes;
  for (const sql::Expr& c : conjuncts) {
    const auto* eq = c.as<sql::BinaryOp>();
    if (eq == nullptr || eq->op != sql::BinaryOperator::Eq || !is_column(*eq->left) || !is_column(*eq->right)) continue;
    std::vector<sql::Expr> fresh_class{*eq->left, *eq->right};
    bool merged = true;
    // One equality can bridge several classes: with {a, b} and {c, d} present, b = c must absorb
    // both. The scan restarts after each erase, because positions have shifted, and ends once no
    // class overlaps.
    while (merged) {
      merged = false;
      for (size_t i = 0; i < classes.size(); ++i) {
        const bool overlaps = std::any_of(classes[i].begin(), classes[i].end(), [&](const sql::Expr& m) {
          return std::find(fresh_class.begin(), fresh_class.end(), m) != fresh_class.end();
        });
        if (!overlaps) continue;
        // Members can be moved out because their class is erased straight after this loop.
        for (sql::Expr& m : classes[i]) {
          if (std::find(fresh_class.begin(), fresh_class.end(), m) == fresh_class.end()) fresh_class.push_back(std::move(m));
        }
        classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(i));
        merged = true;
        break;
      }
    }
    classes.push_back(std::move(fresh_class));
  }
  std::vector<sql::Expr> out;
  for (const auto& members : classes) {
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size(); ++j) {
        auto equality = [](const sql::Expr& l, const sql::Expr& r) {
          sql::BinaryOp eq;
          eq.left = sql::box(l);
          eq.op = sql::BinaryOperator::Eq;
          eq.right = sql::box(r);
          return sql::Expr(std::move(eq));
        };
        sql::Expr e = equality(members[i], members[j]);
        // A written b = a already says a = b.
        const sql::Expr mirror = equality(members[j], members[i]);
        const bool known = std::find(conjuncts.begin(), conjuncts.end(), e) != conjuncts.end() ||
                           std::find(conjuncts.begin(), conjuncts.end(), mirror) != conjuncts.end();
        if (!known) out.push_back(std::move(e));
      }
    }
  }
  return out;
}

// Turns a SELECT over one input into a Plan node on top of that input. select() uses it both for
// the grouping step and for a projection without grouping. The row estimate is carried over
// unchanged, even when the plan groups.
Result<Node> unary(const sql::Query& query, Node input) {
  QX_ASSIGN_OR_RETURN(std::vector<mixed_numeric::Fact> facts, mixed_numeric::node_mode(input, false));
  const std::vector<arrow::FieldRef> in_fields = input.schema->fields;
  QX_ASSIGN_OR_RETURN(bind::Plan plan, bind::bind_output(query, in_fields, std::nullopt, true, &facts));
  arrow::SchemaRef out = schema(plan.names, plan.types);
  if (auto picks = column_projection::columns(plan, in_fields, out->fields)) {
    // A pure column pick passes 64-bit integer columns through as they are.
    std::vector<arrow::FieldRef> fields = out->fields;
    for (size_t i = 0; i < picks->size(); ++i) {
      const arrow::Field& source = *in_fields[(*picks)[i]];
      if (plan.types[i].tag == Tag::Int && source.type->id == arrow::TypeId::Int64) {
        fields[i] = arrow::field(plan.names[i], source.type, true);
      }
    }
    out = arrow::schema(std::move(fields));
  }
  const uint64_t rows = input.estimated_rows;
  return make(std::move(out), op::Plan{std::move(plan), std::move(input)}, rows);
}

Result<Node> filtered(Node input, expr::Expr predicate, bool optimise) {
  // WHERE NULL keeps no row; typed BOOLEAN here as on the single-table road.
  if (predicate.type.is_null()) predicate.type = Type::boolean();
  // Numbers are not taken as truth values: a predicate must be boolean, apart from the NULL
  // literal type converted just above.
  if (predicate.type.tag != Tag::Bool) return Err("WHERE/ON requires boolean");
  // Without optimisation a filter is assumed to keep a quarter of its input. The floor of one row
  // below matters for small inputs: 3 / 4 is 0 in integer arithmetic and becomes 1.
  uint64_t rows = optimise ? cardinality::filter_rows(predicate, input) : input.estimated_rows / 4;
  rows = std::max<uint64_t>(rows, 1);
  // The schema is taken out before input is moved into the operator. Function arguments have no
  // fixed left-to-right order, so reading it inside the call could meet a node already moved from.
  // Other places here that wrap a node copy schema and row count first for the same reason.
  arrow::SchemaRef s = input.schema;
  return make(std::move(s), op::Filter{std::move(predicate), std::move(input)}, rows);
}

// ---- the planner -----------------------------------------------------------

Planner::Planner(const TableMap& tables, const ViewMap& views, const execute::Options& options,
                 std::set<std::string> identifiers, const LocalFiles* local_files)
    : tables_(tables), views_(views), options_(options), identifiers_(std::move(identifiers)),
      local_files_(local_files) {}

// Skips a candidate that collides with a word of the statement, a word of an expanded view or a
// column name of a scanned file. If the statement mentions __m2_1, the first name handed out is
// __m2_2. Both sets hold lowercased text, which the generated names match as they are. Names
// learned after the call are not checked.
std::string Planner::fresh() {
  while (true) {
    const std::string name = "__m2_" + std::to_string(++counter_);
    if (!identifiers_.contains(name) && !column_names_.contains(name)) return name;
  }
}

// Adds every word token of the text, keywords and aliases included. The set feeds both fresh() and
// the column pruning in scan_path, where an extra word costs at most an unneeded column, while a
// missing one would drop a column the query uses.
Status Planner::add_words(std::string_view text) {
  QX_ASSIGN_OR_RETURN(std::vector<sql::Token> tokens, sql::tokenize(text, sql::kGenericDialect));
  for (const sql::Token& token : tokens) {
    if (token.kind == sql::TokenKind::Word) identifiers_.insert(sql::unicode_lower(token.text));
  }
  return Ok();
}

// Plans one query level: refuses modifiers it cannot honour, plans the WITH entries in order, then
// hands the body to select_block or set_operation. Scope maps lowercased CTE names to their
// finished plans.
Result<Node> Planner::query(sql::Query query, const Scope& outer) {
  // Nested CTEs, derived tables, set operation branches and views all come back through this
  // method, so recursion depth follows the statement. The stack is therefore checked on each
  // entry, before other work.
  QX_CHECK_STACK();
  if (query.fetch || !query.locks.empty() || query.for_clause || query.settings || query.format_clause ||
      !query.pipe_operators.empty()) {
    return Err("unsupported: query modifiers");
  }
  // Only a WITH clause extends the scope; a query without one reads its
  // caller's scope as it is (copying it at every nested query made a chain
  // of N WITH queries cost N^2 copies of their plans).
  std::optional<Scope> own;
  if (query.with) {
    // Works on a copy, so names defined here can shadow outer ones without changing what the
    // caller sees.
    own.emplace(outer);
    Scope& scope = *own;
    sql::With with = std::move(*query.with);
    // Moving the clause out leaves the optional engaged, hence the reset. set_operation copies the
    // rest of the query into both branches, and a WITH still present there would make each branch
    // extend the scope again.
    query.with.reset();
    if (with.recursive) return Err("unsupported: recursive CTE");
    for (sql::Cte& cte : with.cte_tables) {
      // The CTE's own name is entered only after its body is planned. A body can thus read earlier
      // CTEs, but a reference to its own name finds an outer CTE, a view or a table, or fails.
      QX_ASSIGN_OR_RETURN(Node node, this->query(std::move(*cte.query), scope));
      if (options_.optimise) {
        // One id per CTE: each reference copies this node from the scope and so carries the same
        // id, by which check_spread recognises a plan it has already counted.
        const uint64_t id = advance();
        arrow::SchemaRef s = node.schema;
        const uint64_t rows = node.estimated_rows;
        node = make(std::move(s), op::CteMaterialize{std::move(node), id, false}, rows);
      }
      // Runs before the node enters the scope, so that with optimisation on its size is already
      // recorded when later CTEs refer to it.
      QX_RETURN_IF_ERROR(check_spread(node));
      if (!cte.alias.columns.empty()) return Err("unsupported: CTE column aliases");
      // Assignment overwrites, so a repeated name replaces the earlier entry for everything
      // planned afterwards.
      scope[sql::unicode_lower(cte.alias.name.value)] = std::move(node);
    }
  }
  const Scope& scope = own ? *own : outer;
  if (query.body && query.body->is<sql::Select>()) return select_block(std::move(query), scope);
  if (query.body && query.body->is<sql::SetOperation>()) return set_operation(std::move(query), scope);
  return Err("unsupported: set operations");
}

// Counts the nodes a plan would have with each shared CTE written out at every place that reads
// it, and fails above kMaxPlanNodes. If CTE a was counted as 10 nodes and b reads it twice, b is
// charged 20 for those reads plus its own nodes, without walking a again. An explicit stack
// replaces recursion, so deep plans do not use up the call stack.
Status Planner::check_spread(const Node& node) {
  uint64_t total = 0;
  std::vector<const Node*> pending{&node};
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    uint64_t count = 1;
    bool known = false;
    if (const auto* m = n->as<op::CteMaterialize>()) {
      if (auto it = cte_nodes_.find(m->id); it != cte_nodes_.end()) {
        count = it->second;
        known = true;
      }
    }
    total = add_sat(total, count);
    // Checked inside the loop because references can double the total at each CTE level. Each
    // popped node adds at least one, so the walk ends soon after the budget is used up.
    if (total > kMaxPlanNodes) return Err("view expansion memory/depth budget exceeded");
    if (!known) {
      for (const Node* c : cte::children(*n)) pending.push_back(c);
    }
  }
  // The stored total includes the materialize node itself, so a later reference can add it as it
  // stands.
  if (const auto* m = node.as<op::CteMaterialize>()) cte_nodes_[m->id] = total;
  return Ok();
}

// Gives both branches the same surrounding query, plans each through query() and joins the
// results. ALL is accepted for UNION alone; INTERSECT ALL and EXCEPT ALL are refused, as their
// duplicate counting is not provided here.
Result<Node> Planner::set_operation(sql::Query query, const Scope& scope) {
  sql::SetOperation set = std::move(*query.body->as<sql::SetOperation>());
  const bool all = set.set_quantifier == sql::SetQuantifier::All;
  const bool plain = set.set_quantifier == sql::SetQuantifier::None ||
                     set.set_quantifier == sql::SetQuantifier::Distinct;
  if (!(plain || (all && set.op == sql::SetOperator::Union))) {
    return Err("unsupported: set operation quantifier");
  }
  if (query.order_by || query.limit_clause || query.fetch) return Err("unsupported: UNION modifiers");
  const sql::SetOperator op = set.op;
  // The set operation has already been moved out. Clearing the body first keeps the copy on the
  // next line from duplicating the emptied remains.
  query.body.reset();
  sql::Query left_query = query;
  left_query.body = sql::Box<sql::SetExpr>(std::move(*set.left));
  sql::Query right_query = std::move(query);
  right_query.body = sql::Box<sql::SetExpr>(std::move(*set.right));

  QX_ASSIGN_OR_RETURN(Node left, this->query(std::move(left_query), scope));
  QX_ASSIGN_OR_RETURN(Node right, this->query(std::move(right_query), scope));
  if (left.schema->num_fields() != right.schema->num_fields()) return Err("UNION column count mismatch");
  QX_ASSIGN_OR_RETURN(std::vector<Type> types, set_ops::column_types(left, right));
  // Output names come from the left branch: SELECT a followed by UNION SELECT b yields a column
  // named a. The types are settled from both sides.
  std::vector<std::string> names;
  for (const auto& f : left.schema->fields) names.push_back(f->name);
  if (all) {
    const uint64_t rows = add_sat(left.estimated_rows, right.estimated_rows);
    return make(schema(names, types), op::UnionAll{std::move(left), std::move(right)}, rows);
  }
  return set_ops::distinct(std::move(left), std::move(right), static_cast<uint8_t>(op), names, types);
}

// Plans one SELECT from the bottom up: WHERE is split into conjuncts, FROM items become nodes,
// these are joined, subqueries in WHERE are worked in, and what is left in conjuncts becomes a
// filter. Grouping, projection, DISTINCT and LIMIT follow in select().
Result<Node> Planner::select_block(sql::Query query, const Scope& scope) {
  sql::Select& select = *query.body->as<sql::Select>();
  std::vector<sql::Expr> conjuncts;
  if (select.selection) {
    conjuncts = syntax::conjuncts(std::move(*select.selection));
    select.selection.reset();
  }
  // Terms every branch of an OR implies become conjuncts of their own, so
  // they can filter early; column equalities are closed transitively.
  const size_t written = conjuncts.size();
  // The bound is fixed before the loop, so derived terms are not examined again. The original OR
  // stays in the list because a derived term is weaker than it: from (t.a = u.b AND t.x = 1) OR
  // (t.a = u.b AND t.x = 2) the term t.a = u.b is added beside it. common_terms returns copies, so
  // growing the vector does not disturb the terms being added.
  for (size_t i = 0; i < written; ++i) {
    for (sql::Expr& term : common_terms(conjuncts[i])) {
      if (std::find(conjuncts.begin(), conjuncts.end(), term) == conjuncts.end()) conjuncts.push_back(std::move(term));
    }
  }
  // These equalities follow from the written ones and do not change the result; they give the
  // planner more conditions to choose from, so they are skipped without optimisation.
  if (options_.optimise) {
    for (sql::Expr& e : equality_closure(conjuncts)) conjuncts.push_back(std::move(e));
  }

  // Must be known before the tables are planned. A star does not spell out column names, so
  // word-based pruning in scan_path would otherwise drop columns that the star has to return.
  const bool wildcard = has_wildcard(select.projection);
  std::vector<Node> relations;
  for (const sql::TableWithJoins& item : select.from) {
    QX_ASSIGN_OR_RETURN(Node node, table_with_joins(item, scope, wildcard));
    relations.push_back(std::move(node));
  }
  select.from.clear();
  // Without a FROM clause the query gets an input with no columns and an estimate of one row, so
  // that SELECT 1 takes the same path as any other query.
  if (relations.empty()) relations.push_back(make(arrow::schema({}), op::One{}, 1));

  // Expanded while the relations are still separate and in FROM order, which fixes the column
  // order of the star before join_relations takes them over.
  if (wildcard) {
    std::vector<arrow::FieldRef> all;
    for (const Node& r : relations) all.insert(all.end(), r.schema->fields.begin(), r.schema->fields.end());
    QX_ASSIGN_OR_RETURN(select.projection, bind::expand_wildcards(select.projection, all, std::nullopt));
  }

  QX_ASSIGN_OR_RETURN(Node current, join_relations(std::move(relations), conjuncts));
  QX_ASSIGN_OR_RETURN(current, where_subqueries(std::move(current), conjuncts, scope));

  // What is still in conjuncts is bound against the joined columns and applied in one filter. An
  // empty list gives no condition and adds no node.
  if (std::optional<sql::Expr> residual = syntax::and_all(std::move(conjuncts))) {
    QX_ASSIGN_OR_RETURN(expr::Expr bound, bind_node_expression(current, *residual));
    QX_ASSIGN_OR_RETURN(current, filtered(std::move(current), std::move(bound), options_.optimise));
  }
  return this->select(std::move(query), std::move(current), scope);
}

namespace {

// One grouping item: the syntax expression, its generated name, and for a
// GROUP BY key that binds to a plain input column, that column.
struct GroupingItem {
  sql::Expr expression;
  // A name from fresh(), used as the column name of the item in the grouped node.
  std::string name;
  // Index in the schema before grouping. It lets a and t.a be recognised as the same key although
  // they differ as syntax.
  std::optional<uint64_t> column;
  std::optional<sql::Expr> replacement{};  // a proven constant value
};

// A proven constant takes the place of the grouped column, so expressions above the grouping see
// the value itself.
sql::Expr grouping_reference(const GroupingItem& item) {
  return item.replacement ? *item.replacement : syntax::ident(item.name);
}

// Replaces grouping items (and references to grouped columns) by their names.
Status substitute_grouping(sql::Expr& expression, const std::vector<GroupingItem>& items,
                           const bind::Binder& input_binder) {
  // Returning true marks an expression as finished; false lets the walk go on into its parts.
  // After a replacement the walk must stop, as the new name belongs to the grouped node and not to
  // the input.
  return sql::rewrite(expression, [&](sql::Expr& e) -> Result<bool> {
    // Whole items are compared before single columns. With GROUP BY a + 1, the expression (a + 1)
    // * 2 becomes the generated name times 2, rather than being broken up at a.
    for (const GroupingItem& item : items) {
      if (e == item.expression) {
        e = grouping_reference(item);
        return true;
      }
    }
    if (e.is<sql::Ident>() || e.is<sql::CompoundIdentifier>()) {
      // Second chance for a column written differently from its key: with GROUP BY t.a, a plain a
      // is not equal as syntax but binds to the same input index. A column that matches no key is
      // left as it is for the later binding to judge.
      auto bound = input_binder.expr(e);
      if (bound) {
        if (const auto* column = bound->as<expr::kind::Column>()) {
          for (const GroupingItem& item : items) {
            if (item.column && *item.column == column->index) {
              e = grouping_reference(item);
              return true;
            }
          }
        }
      }
      return true;
    }
    return false;
  });
}

}  // namespace

// Builds everything above the joined and filtered input. LIMIT and DISTINCT are taken off the
// query first and added back as nodes at the end, DISTINCT below LIMIT, so that the limit counts
// distinct rows. Aliases are resolved before aggregates are collected, and grouping runs before
// HAVING and the final projection.
Result<Node> Planner::select(sql::Query query, Node input, const Scope& scope) {
  QX_ASSIGN_OR_RETURN(std::optional<uint64_t> limit, limit_count(query.limit_clause));
  query.limit_clause.reset();
  sql::Select& select = *query.body->as<sql::Select>();
  bool distinct = false;
  if (select.distinct) {
    if (select.distinct->kind == sql::DistinctKind::On) return Err("unsupported: DISTINCT ON");
    distinct = true;
    select.distinct.reset();
  }
  if (select.group_by.all) return Err("unsupported: grouping");
  if (!select.group_by.modifiers.empty()) return Err("unsupported: group modifiers");

  // A copy of the input's columns, still needed after input is moved and grouped: HAVING, the
  // SELECT list and the final projection are all resolved with the help of the columns before
  // grouping.
  const std::vector<arrow::FieldRef> pre_fields = input.schema->fields;
  bind::Binder input_binder(pre_fields);

  // GROUP BY may name a SELECT alias when no input column has that name.
  for (sql::Expr& key : select.group_by.exprs) {
    if (input_binder.expr(key)) continue;
    const auto* id = key.as<sql::Ident>();
    if (id == nullptr) continue;
    for (const sql::SelectItem& item : select.projection) {
      // The first matching alias is taken here, whereas the HAVING walk below accepts an alias
      // only when exactly one item carries it.
      if (item.kind == sql::SelectItemKind::ExprWithAlias && ascii_iequal(item.alias.value, id->value)) {
        key = item.expr;
        break;
      }
    }
  }

  // HAVING may name SELECT aliases that are no input column.
  if (select.having) {
    QX_RETURN_IF_ERROR(sql::rewrite(*select.having, [&](sql::Expr& e) -> Result<bool> {
      const auto* id = e.as<sql::Ident>();
      if (id == nullptr) return false;
      // A name that matches an input column is left untouched, so the column wins over an alias of
      // the same name.
      for (const auto& f : pre_fields) {
        if (names_column(*id, f->name)) return true;
      }
      const sql::SelectItem* found = nullptr;
      size_t matches = 0;
      for (const sql::SelectItem& item : select.projection) {
        if (item.kind == sql::SelectItemKind::ExprWithAlias && alias_matches(*id, item.alias)) {
          found = &item;
          ++matches;
        }
      }
      // Runs before aggregates are collected: with SUM(x) AS total, HAVING total > 5 turns into
      // SUM(x) > 5, and that SUM is then found like any other. An ambiguous alias is left as
      // written.
      if (matches == 1) e = found->expr;
      return true;
    }));
  }

  // The aggregate calls of the SELECT list and HAVING, first occurrence kept;
  // an aggregate is live unless every occurrence stands under an empty IN list.
  std::vector<sql::Expr> aggregates;
  // Parallel to aggregates: live[i] describes aggregates[i]. Grouping keys have no entry here.
  std::vector<bool> live;
  // A std::function because the lambda calls itself: the operand of an empty IN list is walked
  // again with the flag set.
  std::function<Status(sql::Expr&, bool)> collect = [&](sql::Expr& root, bool under_empty_in) -> Status {
    return sql::rewrite(root, [&](sql::Expr& e) -> Result<bool> {
      // SUM(x) IN () still needs a column for SUM(x), so the aggregate is collected but marked
      // dead. If the same SUM(x) also occurs elsewhere, the branch below raises it to live, in
      // whichever order the two are met.
      if (auto* in = e.as<sql::InList>(); in && in->list.empty()) {
        QX_RETURN_IF_ERROR(collect(*in->expr, true));
        return true;
      }
      if (!syntax::is_aggregate(e)) return false;
      auto it = std::find(aggregates.begin(), aggregates.end(), e);
      if (it == aggregates.end()) {
        aggregates.push_back(e);
        live.push_back(!under_empty_in);
      } else if (!under_empty_in) {
        live[static_cast<size_t>(it - aggregates.begin())] = true;
      }
      return true;
    });
  };
  for (sql::SelectItem& item : select.projection) {
    if (item.kind == sql::SelectItemKind::Wildcard || item.kind == sql::SelectItemKind::QualifiedWildcard) {
      return Err("unsupported: wildcard projection");
    }
    QX_RETURN_IF_ERROR(collect(item.expr, false));
  }
  if (select.having) QX_RETURN_IF_ERROR(collect(*select.having, false));

  Node current = std::move(input);
  // An aggregate alone is enough: SELECT COUNT(*) without GROUP BY is a grouping with no keys.
  const bool grouping = !select.group_by.exprs.empty() || !aggregates.empty();
  if (grouping) {
    std::vector<GroupingItem> items;
    for (const sql::Expr& key : select.group_by.exprs) {
      GroupingItem item{key, fresh(), std::nullopt};
      if (auto bound = input_binder.expr(key)) {
        if (const auto* c = bound->as<expr::kind::Column>()) item.column = c->index;
      }
      items.push_back(std::move(item));
    }
    // Keys first, then aggregates. The grouping SELECT lists the items in this order, so items[i]
    // is column i of the grouped node, and the constants below are matched by the same index.
    for (const sql::Expr& agg : aggregates) items.push_back(GroupingItem{agg, fresh(), std::nullopt});

    // Writes the grouping as a query of its own. For SELECT k, SUM(x) ... GROUP BY k it amounts to
    // SELECT k AS "__m2_1", SUM(x) AS "__m2_2" GROUP BY k, and the rest of the statement then
    // refers to those names.
    sql::Select grouping_select;
    grouping_select.group_by.exprs = select.group_by.exprs;
    for (const GroupingItem& item : items) {
      grouping_select.projection.push_back(sql::aliased_item(item.expression, sql::quoted_ident(item.name)));
    }
    sql::Query grouping_query;
    grouping_query.body = sql::box(sql::SetExpr(std::move(grouping_select)));
    QX_ASSIGN_OR_RETURN(current, unary(grouping_query, std::move(current)));
    QX_RETURN_IF_ERROR(empty_in::suppress_dead_inputs(current, live));
    std::vector<std::optional<sql::Expr>> constants = branch_facts::aggregate_constants(current);
    // Has to come before the substitutions below, since grouping_reference reads replacement while
    // they run.
    for (size_t i = 0; i < constants.size() && i < items.size(); ++i) items[i].replacement = std::move(constants[i]);

    for (sql::SelectItem& item : select.projection) {
      // Printed before the substitution, so an unnamed SUM(x) keeps its own text as column name
      // instead of showing a generated one.
      const std::string printed = sql::to_sql(item.expr);
      QX_RETURN_IF_ERROR(substitute_grouping(item.expr, items, input_binder));
      if (item.kind == sql::SelectItemKind::UnnamedExpr) {
        item.kind = sql::SelectItemKind::ExprWithAlias;
        item.alias = sql::quoted_ident(printed);
      }
    }
    // The grouping has been done by the node below; keys left in the query would ask the final
    // projection to group again.
    select.group_by.exprs.clear();
    if (select.having) {
      // Taken out of the query because HAVING becomes a filter of its own below the projection.
      // That filter sits on the grouped columns, before subqueries of the SELECT list are added.
      sql::Expr having = std::move(*select.having);
      select.having.reset();
      QX_RETURN_IF_ERROR(substitute_grouping(having, items, input_binder));
      QX_ASSIGN_OR_RETURN(current, subqueries(having, std::move(current), scope));
      QX_ASSIGN_OR_RETURN(expr::Expr predicate, group_binding::expression(having, current, pre_fields));
      QX_ASSIGN_OR_RETURN(current, filtered(std::move(current), std::move(predicate), options_.optimise));
    }
    QX_RETURN_IF_ERROR(select_list_subqueries(select, current, scope));
    QX_ASSIGN_OR_RETURN(current, group_binding::projection(query, std::move(current), pre_fields));
  } else {
    if (select.having) return Err("unsupported: HAVING without aggregation");
    QX_RETURN_IF_ERROR(select_list_subqueries(select, current, scope));
    QX_ASSIGN_OR_RETURN(current, unary(query, std::move(current)));
  }

  // Works on the projected rows, since DISTINCT compares output columns rather than input columns.
  if (distinct) {
    QX_ASSIGN_OR_RETURN(current, set_ops::deduplicate_projection(std::move(current)));
  }
  // Tests whether a limit was given, not its value, so LIMIT 0 also builds a node. The estimate
  // takes the smaller figure: LIMIT 10 over 3 expected rows stays at 3.
  if (limit) {
    arrow::SchemaRef s = current.schema;
    const uint64_t rows = std::min(*limit, current.estimated_rows);
    current = make(std::move(s), op::Limit{std::move(current), *limit}, rows);
  }
  return current;
}

// ---- table references ------------------------------------------------------

namespace {

// Names the node's columns qualifier.column (or by the alias's column list).
Result<Node> qualify(Node node, const std::optional<sql::TableAlias>& alias,
                     const std::optional<std::string>& default_qualifier, bool wildcard) {
  // Column names get cut at their last dot further down, so an input column called x.y would come
  // out as y. For a star, where names go straight to the output, this is refused instead.
  if (wildcard) {
    for (const auto& f : node.schema->fields) {
      if (f->name.find('.') != std::string::npos) return Err("unsupported: relational wildcard over dotted input names");
    }
    if (alias) {
      for (const auto& c : alias->columns) {
        if (c.value.find('.') != std::string::npos) {
          return Err("unsupported: relational wildcard over dotted input names");
        }
      }
    }
  }
  // An alias replaces the default qualifier altogether. With neither, as for a derived table
  // without alias, columns keep bare names.
  std::optional<std::string> qualifier = default_qualifier;
  if (alias) qualifier = sql::unicode_lower(alias->name.value);
  if (alias && !alias->columns.empty() && alias->columns.size() != node.schema->num_fields()) {
    return Err("table alias column count mismatch");
  }
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < node.schema->num_fields(); ++i) {
    const arrow::FieldRef& f = node.schema->field(i);
    std::string column;
    if (alias && !alias->columns.empty()) {
      column = alias->columns[i].value;
    } else {
      // The old qualifier is dropped: t.a from a subquery aliased u becomes u.a, not u.t.a.
      const size_t dot = f->name.rfind('.');
      column = dot == std::string::npos ? f->name : f->name.substr(dot + 1);
    }
    fields.push_back(f->with_name(qualifier ? *qualifier + "." + column : column));
  }
  arrow::SchemaRef renamed = arrow::schema(std::move(fields));
  // Avoids a Rename node that would change nothing.
  if (*renamed == *node.schema) return node;
  const uint64_t rows = node.estimated_rows;
  return make(std::move(renamed), op::Rename{std::move(node)}, rows);
}

std::string unsupported_factor(const sql::TableFactor& factor) {
  return "unsupported: table factor " + sql::to_sql(factor);
}

}  // namespace

// Resolves one FROM entry. Plain names are looked up among CTEs, then views, then tables, so a CTE
// hides a view or table of the same name. Apart from parenthesised joins, the result passes
// through qualify, which gives its columns the form name.column.
Result<Node> Planner::relation(const sql::TableFactor& factor, const Scope& scope, bool wildcard) {
  switch (factor.kind) {
    case sql::TableFactorKind::NestedJoin:
      if (factor.alias) return Err("unsupported: alias on parenthesized join");
      return table_with_joins(*factor.table_with_joins, scope, wildcard);
    case sql::TableFactorKind::Derived: {
      if (factor.lateral) return Err(unsupported_factor(factor));
      QX_ASSIGN_OR_RETURN(Node node, query(*factor.subquery, scope));
      return qualify(std::move(node), factor.alias, std::nullopt, wildcard);
    }
    case sql::TableFactorKind::Table:
      break;
    default:
      return Err(unsupported_factor(factor));
  }
  if (factor.with_ordinality || factor.sample || !factor.with_hints.empty() || !factor.partitions.empty()) {
    return Err(unsupported_factor(factor));
  }
  // An alias column list renames every file column, so every column is read.
  const bool all_columns = wildcard || (factor.alias && !factor.alias->columns.empty());
  if (factor.args) {
    QX_ASSIGN_OR_RETURN(Node node, table_function(factor, all_columns));
    const std::string reader = ascii_lower(sql::to_sql(factor.name));
    return qualify(std::move(node), factor.alias, reader, wildcard);
  }
  const std::string key = sql::unicode_lower(sql::to_sql(factor.name));
  if (auto it = scope.find(key); it != scope.end()) {
    // The scope is const, so its node is copied into qualify and stays available for further
    // references to the CTE.
    return qualify(it->second, factor.alias, key, wildcard);
  }
  if (auto it = views_.find(key); it != views_.end() && it->second != nullptr) {
    QX_ASSIGN_OR_RETURN(Node node, expand_view(key, *it->second));
    return qualify(std::move(node), factor.alias, key, wildcard);
  }
  if (auto it = tables_.find(key); it != tables_.end()) {
    QX_ASSIGN_OR_RETURN(Node node, scan_path(it->second, all_columns));
    return qualify(std::move(node), factor.alias, key, wildcard);
  }
  return Err("unknown table: " + key);
}

// Plans the view's query anew at each reference, then applies the view's column list if it has
// one. Cycles, nesting depth and the number of expansions are checked before any planning is done.
Result<Node> Planner::expand_view(const std::string& key, const ViewDefinition& view) {
  QX_RETURN_IF_ERROR(options_.check_cancel());
  // Holds just the views being expanded at the moment, so using a view twice side by side is fine,
  // while v reading w reading v is an error.
  if (std::find(view_stack_.begin(), view_stack_.end(), key) != view_stack_.end()) {
    return Err("semantic: circular view: " + key);
  }
  // Not lowered when an expansion ends. Views that each read the previous one twice stay shallow
  // but double the work per level; this total stops them where the depth limit would not.
  ++view_expansions_;
  if (view_stack_.size() >= kMaxViewDepth || view_expansions_ > kMaxViewExpansions) {
    return Err("view expansion memory/depth budget exceeded");
  }
  // The view's words must be known before its tables are scanned. Otherwise scan_path would prune
  // columns named only in the view, and fresh() could hand out a name the view uses.
  QX_RETURN_IF_ERROR(add_words(sql::to_sql(view.query)));
  view_stack_.push_back(key);
  // An empty scope keeps the caller's CTEs out of the view, so its meaning does not depend on
  // where it is used. The result is held and checked after pop_back, so the stack is restored on
  // failure too.
  Result<Node> planned = query(view.query, Scope{});
  view_stack_.pop_back();
  QX_RETURN_IF_ERROR(planned);
  Node node = std::move(*planned);
  if (view.columns.empty()) return node;
  if (view.columns.size() != node.schema->num_fields()) return Err("semantic: view column count mismatch");
  std::vector<arrow::FieldRef> fields;
  for (size_t i = 0; i < view.columns.size(); ++i) {
    // Recorded so that fresh() avoids the names a view gives its columns.
    column_names_.insert(sql::unicode_lower(view.columns[i]));
    fields.push_back(node.schema->field(i)->with_name(view.columns[i]));
  }
  const uint64_t rows = node.estimated_rows;
  return make(arrow::schema(std::move(fields)), op::Rename{std::move(node)}, rows);
}

// Accepts read_csv and read_parquet with exactly one unnamed string literal. The path must be
// known while planning, because the file's metadata is read right away.
Result<Node> Planner::table_function(const sql::TableFactor& factor, bool wildcard) {
  const std::string name = ascii_lower(sql::to_sql(factor.name));
  if (factor.name.parts.size() != 1 || (name != "read_csv" && name != "read_parquet")) {
    return Err(unsupported_factor(factor));
  }
  const sql::TableFunctionArgs& args = *factor.args;
  if (args.args.size() != 1 || args.settings) return Err("unsupported: local reader requires exactly one literal path");
  const sql::FunctionArg& arg = args.args.front();
  const sql::Value* literal = nullptr;
  if (!arg.named && arg.arg.kind == sql::FunctionArgExprKind::Expr && arg.arg.expr) {
    literal = arg.arg.expr->as<sql::Value>();
  }
  if (literal == nullptr || literal->kind != sql::ValueKind::SingleQuotedString) {
    return Err("unsupported: local reader requires a string literal path");
  }
  // Both a null pointer and an empty callback mean that local files are off.
  if (local_files_ == nullptr || !*local_files_) {
    return Err("unsupported: local file readers are disabled; enable the Session local-files capability");
  }
  // The callback receives the reader's name and the literal and decides which path is opened. Both
  // readers continue in scan_path, which reads Parquet metadata, so for read_csv too the returned
  // path has to name a Parquet file.
  QX_ASSIGN_OR_RETURN(std::string path, (*local_files_)(name, literal->text));
  return scan_path(path, wildcard);
}

// Builds a scan from the file's metadata: it chooses the columns, then derives null counts, value
// bounds and a distinct estimate per column from the row group statistics.
Result<Node> Planner::scan_path(const std::string& path, bool wildcard) {
  QX_ASSIGN_OR_RETURN(parquet::FileMetadataRef meta, parquet::read_metadata_file(path, options_.optimise));
  arrow::SchemaRef file_schema = types::Type::external_schema(*meta->schema);
  const size_t n = file_schema->num_fields();
  // All file columns are recorded, including those not read, so generated names avoid them as
  // well.
  for (size_t i = 0; i < n; ++i) column_names_.insert(sql::unicode_lower(file_schema->field(i)->name));
  std::vector<size_t> projection;
  for (size_t i = 0; i < n; ++i) {
    // A column is read if its lowercased name occurs as a word anywhere in the statement or in a
    // view expanded so far. For SELECT a FROM t over columns a and b, only a is read.
    const bool take = !options_.column_pruning || wildcard ||
                      identifiers_.contains(sql::unicode_lower(file_schema->field(i)->name));
    if (take) projection.push_back(i);
  }
  // A query such as SELECT COUNT(*) may name no file column; the first one is kept so that the
  // projection is not empty.
  if (projection.empty() && n > 0) projection.push_back(0);

  const uint64_t rows = meta->num_rows() < 0 ? 0 : static_cast<uint64_t>(meta->num_rows());
  const int groups = meta->num_row_groups();
  std::vector<arrow::FieldRef> fields;
  std::vector<uint64_t> distinct;
  std::vector<ColumnStatistics> statistics;
  for (size_t c : projection) {
    const arrow::FieldRef& f = file_schema->field(c);
    fields.push_back(arrow::field(f->name, f->type, f->nullable, f->metadata));
    ColumnStatistics stats;
    stats.rows = rows;
    bool nulls_known = true;
    uint64_t nulls = 0;
    bool bounds_ok = true;
    bool contributed = false;
    bool all_integer_stats = true;
    // Two ranges are tracked. lo and hi become bounds, so each row group with non-null values must
    // supply them. dlo and dhi serve the distinct estimate and take in whatever minimum and
    // maximum values exist.
    types::int128 lo = 0, hi = 0, dlo = 0, dhi = 0;
    bool dseen = false;
    for (int g = 0; g < groups; ++g) {
      const parquet::ColumnStatistics s = parquet::column_statistics(*meta, g, static_cast<int>(c));
      if (!s.null_count) {
        nulls_known = false;
      } else if (nulls_known) {
        const uint64_t add = static_cast<uint64_t>(*s.null_count);
        // On overflow, or after one group without a null count, the total is left unset rather
        // than reported too low.
        if (nulls > kMaxU64 - add) nulls_known = false; else nulls += add;
      }
      const bool has_minmax = s.min && s.max;
      if (!has_minmax) {
        all_integer_stats = false;
      } else {
        const types::int128 mn = *s.min, mx = *s.max;
        dlo = dseen ? std::min(dlo, mn) : mn;
        dhi = dseen ? std::max(dhi, mx) : mx;
        dseen = true;
      }
      const int64_t group_rows = meta->row_group_rows(g);
      if (s.null_count && *s.null_count == group_rows) continue;  // an all-NULL chunk says nothing
      // One group without usable limits voids the bounds of the whole column, as its values could
      // lie anywhere.
      if (!has_minmax || *s.max < *s.min) {
        bounds_ok = false;
        continue;
      }
      lo = contributed ? std::min<types::int128>(lo, *s.min) : *s.min;
      hi = contributed ? std::max<types::int128>(hi, *s.max) : *s.max;
      contributed = true;
    }
    if (nulls_known) stats.null_count = nulls;
    // A column whose groups are all NULL contributed nothing, and gets no bounds instead of the
    // initial zeros.
    if (bounds_ok && contributed) stats.bounds = std::make_pair(lo, hi);
    // The row count is the fallback. With full statistics the width of the value range caps it:
    // values from 5 to 14 allow at most 10 distinct ones, so 1000 rows give 10 and 4 rows give 4.
    // The result is at least 1, also for an empty file.
    uint64_t d = rows;
    if (groups == 0) {
      d = 1;
    } else if (all_integer_stats && dseen) {
      const types::int128 width = dhi - dlo + 1;  // 64-bit inputs cannot overflow 128 bits
      types::int128 capped = std::min<types::int128>(width, static_cast<types::int128>(rows));
      d = capped < 1 ? 1 : static_cast<uint64_t>(capped);
    }
    distinct.push_back(d);
    statistics.push_back(stats);
  }
  // Distinct counts and statistics follow the order of projection, not the column order of the
  // file as a whole.
  op::Scan scan{path, std::move(projection), std::move(distinct), std::move(statistics)};
  return make(arrow::schema(std::move(fields)), std::move(scan), rows);
}

// ---- preparation -----------------------------------------------------------

namespace {

// From this many workers a large repeated Parquet read costs less read
// again on its own (each read decoded on parallel scan lanes, filtered and
// pruned by its own predicates and runtime key filters) than read once into
// memory and replayed (every row of its columns copied, then filtered on
// each replay). With fewer workers the second decode costs more than the
// copy saves, and so it does for a small read (below kOwnReadBytes of
// estimated columns, planner.h), which stays shared.
constexpr uint64_t kOwnReadWorkers = 4;

// True when the tree puts out the same rows in the same order whatever the
// batch boundaries of its scans, given that each scan delivers the same rows
// in the same order: hash joins put out each probe row's pairs together, in
// probe order, and semi and anti joins their kept rows in probe order, but a
// left join puts a batch's unmatched rows after its matched ones; groupings
// number their groups by first appearance, but a REAL aggregate's value
// depends on how its rows were split into partial sums.
bool batch_blind(const Node& node) {
  if (const auto* join = node.as<op::HashJoin>(); join && join->kind == kLeftJoin) return false;
  if (const auto* plan = node.as<op::Plan>(); plan && plan->plan.grouped && !order_blind(plan->plan)) return false;
  // One operator that depends on batch boundaries anywhere below is enough to fail the whole tree.
  for (const Node* child : cte::children(node)) {
    if (!batch_blind(*child)) return false;
  }
  return true;
}

// Whether the statement's large repeated Parquet reads are each read on
// their own.
// A shared read and an own read deliver the same rows of the file in file
// order, only cut into other batches (an own read filters while it decodes),
// so the answer stays the same where no operator above sees batch
// boundaries, or where the answer is one order-blind aggregation. Without
// spill settings only: there the memory a shared read holds decides whether
// operators run out of core, which orders rows by partition.
bool own_reads(const Node& root, const execute::Options& options) {
  return testing::own_parallel_reads() && options.workers >= kOwnReadWorkers && options.spill == nullptr &&
         answer_batch_blind(root);
}

}  // namespace

bool answer_batch_blind(const Node& root) { return batch_blind(root) || answer_is_order_blind(root); }

namespace {

#ifdef QX_TEST_HOOKS
std::atomic<bool> own_reads_enabled{true};
std::atomic<uint64_t> own_read_bytes_at{kOwnReadBytes};
#endif

// Chooses repeated Parquet reads to share and wraps them.
Status share_scans(Node& root, const execute::Options& options) {
  const bool own = own_reads(root, options);
  const uint64_t memory_bytes = options.memory_bytes;
  uint64_t next_id = 0;
  // Takes in the ids already used in the plan before new ones are drawn with ++next_id, as two
  // different results must not carry the same id.
  cte::materialization_ids(root, next_id);
  cte::ScanMap map;
  cte::scan_counts(root, map);
  // One shared read may hold up to an eighth of the memory, all of them a quarter.
  const uint64_t single_cap = memory_bytes / 8;
  const uint64_t total_cap = memory_bytes / 4;
  struct Candidate {
    const cte::ScanKey* key;
    const cte::ScanInfo* info;
    uint64_t benefit;
  };
  // Tells whether read a can also serve read b, and if so where b's columns are found in a.
  auto positions = [](const cte::ScanKey& a, const cte::ScanInfo& ia, const cte::ScanKey& b,
                      const cte::ScanInfo& ib) {
    return cte::subset(a, *ia.scan.schema, ia.scan.estimated_rows, b, *ib.scan.schema, ib.scan.estimated_rows);
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, info] : map) {
    // Reads too large to hold are left unshared, and so are large ones when each is to be read on
    // its own.
    if (info.estimate > single_cap || (own && info.estimate >= testing::own_read_bytes())) continue;
    uint64_t uses = 0, bytes = 0;
    for (const auto& [other, other_info] : map) {
      if (!positions(key, info, other, other_info)) continue;
      uses = add_sat(uses, other_info.count);
      // Adds up what the covered reads would cost separately. Three uses of a read estimated at
      // 100 bytes make 300, and the benefit is 200 once the single shared read is taken off.
      bytes = add_sat(bytes, mul_sat(other_info.count, other_info.estimate));
    }
    if (uses <= 1) continue;
    candidates.push_back({&key, &info, bytes > info.estimate ? bytes - info.estimate : 0});
  }
  // The greedy choice below takes the greatest saving first; a stable sort leaves equal candidates
  // in the map's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.benefit > b.benefit; });
  cte::ReuseMap reuse;
  uint64_t total = 0;
  for (const Candidate& c : candidates) {
    if (reuse.contains(*c.key)) continue;
    // Skips this candidate without ending the loop, as a smaller one further on may still fit.
    if (add_sat(total, c.info->estimate) > total_cap) continue;
    std::vector<std::pair<const cte::ScanKey*, std::vector<size_t>>> covered;
    // Counted again, because earlier choices may have claimed some of these reads. With fewer than
    // two left, holding the rows in memory saves nothing.
    uint64_t uses = 0;
    for (const auto& [other, other_info] : map) {
      if (reuse.contains(other)) continue;
      if (auto p = positions(*c.key, *c.info, other, other_info)) {
        covered.emplace_back(&other, std::move(*p));
        uses = add_sat(uses, other_info.count);
      }
    }
    if (uses < 2) continue;
    if (next_id == kMaxU64) return Err("materialization id overflow");
    const uint64_t id = ++next_id;
    total = add_sat(total, c.info->estimate);
    // All covered reads point to the same scan and id; they differ in the positions at which each
    // finds its columns.
    for (auto& [key, pos] : covered) reuse.emplace(*key, cte::ScanReuse{c.info->scan, id, std::move(pos)});
  }
  if (!reuse.empty()) cte::wrap_scans(root, reuse);
  return Ok();
}

}  // namespace

#ifdef QX_TEST_HOOKS
namespace testing {
void set_own_parallel_reads(bool enabled) { own_reads_enabled.store(enabled); }
bool own_parallel_reads() { return own_reads_enabled.load(); }
void set_own_read_bytes(uint64_t bytes) { own_read_bytes_at.store(bytes); }
uint64_t own_read_bytes() { return own_read_bytes_at.load(); }
}  // namespace testing
#endif

// Runs the whole preparation: parse, plan, turn the shared plan into a tree, rewrite it, and wrap
// the result in a plan that passes each column through.
Result<PreparedQuery> prepare_with_local_files(std::string_view sql, const TableMap& tables,
                                               const execute::Options& options, const ViewMap& views,
                                               const LocalFiles* local_files) {
  QX_ASSIGN_OR_RETURN(sql::Query parsed, bind::parse(sql));
  QX_ASSIGN_OR_RETURN(std::vector<sql::Token> tokens, sql::tokenize(sql, sql::kGenericDialect));
  // Seeds the planner's word set with the statement's own text, lowercased as file column names
  // are when scan_path compares them.
  std::set<std::string> words;
  for (const sql::Token& token : tokens) {
    if (token.kind == sql::TokenKind::Word) words.insert(sql::unicode_lower(token.text));
  }
  Planner planner(tables, views, options, std::move(words), local_files);
  // The lambda confines the facts scope to planning; it has ended before the passes below change
  // the tree.
  Result<Node> planned = [&] {
    mixed_numeric::WithFactsScope facts;
    return planner.query(std::move(parsed), Scope{});
  }();
  QX_ASSIGN_OR_RETURN(Node root, std::move(planned));
  // The planner shares the plan of a WITH query between the places that
  // read it; the passes below and the interpreter want a tree.
  QX_RETURN_IF_ERROR(planner.check_spread(root));
  own_nodes(root);

  // The counts describe the tree as it stands now, so nothing may alter it before inline_single
  // uses them.
  cte::Counts counts;
  cte::count(root, counts);
  cte::inline_single(root, counts);
  if (options.optimise) {
    // Pruning precedes share_scans, so that repeated reads are compared and sized by the columns
    // that remain.
    if (options.column_pruning) {
      QX_ASSIGN_OR_RETURN(root, prune::prune(std::move(root)));
    }
    settle_keyed_reads(root);
    QX_RETURN_IF_ERROR(share_scans(root, options));
  }

  bind::Plan plan;
  plan.prune_columns = true;
  // Output i is simply column i of the root under its own name. A field whose type has no
  // counterpart in Type makes preparation fail here, before execution.
  for (size_t i = 0; i < root.schema->num_fields(); ++i) {
    const arrow::FieldRef& f = root.schema->field(i);
    QX_ASSIGN_OR_RETURN(Type type, Type::from_field(*f));
    plan.columns.push_back(i);
    plan.outputs.push_back(bind::Output{bind::Output::Expr{expr::Expr::column(i, type)}});
    plan.names.push_back(f->name);
    plan.types.push_back(type);
  }
  // Called for its status: the facts it returns are dropped, but an error ends preparation.
  QX_RETURN_IF_ERROR(mixed_numeric::node_mode(root, true));
  PreparedQuery prepared;
  prepared.plan = std::move(plan);
  // Copied before root is moved on the next line.
  prepared.schema = root.schema;
  prepared.root = std::move(root);
  return prepared;
}

}  // namespace quorlix::rel
