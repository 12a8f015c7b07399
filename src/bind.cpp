/*
 * Turns SQL text into a Plan of typed expressions over column indexes, and returns an error for
 * the first construct it does not support. parse yields the single query; bind_output then binds
 * WHERE, GROUP BY, the projection and ORDER BY in that order, and last works out which columns
 * must be read. Binder does the expression work by recursion: expr calls expr_inner, which picks a
 * helper by syntax node, and the helpers call expr for their operands, so operand types are known
 * before a parent is typed. The input fields, the table name and the optional column facts are the
 * state its methods share.
 */
#include "bind.h"

#include <algorithm>
#include <limits>
#include <set>

#include "bind/branch_types.h"
#include "bind/date.h"
#include "dialect.h"
#include "expr/casts.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace quorlix::bind {

using expr::Expr;
using expr::Op;
using types::int128;
using types::Tag;
using types::Type;
namespace k = expr::kind;

namespace {

// The largest SUBSTRING length: a missing FOR takes all the rest.
constexpr uint64_t kSubstringRest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// CAST to DECIMAL(p, s) through the literal road accepts at most this scale.
constexpr uint64_t kMaxCastScale = 18;
// 10^38 is still below the int128 maximum of about 1.7 * 10^38, so the limit that cast computes
// for this precision can be represented.
constexpr uint64_t kMaxCastPrecision = 38;

std::string unsupported_expression(const sql::Expr& e) {
  return unsupported("expression " + sql::to_sql(e));
}

// Changes the letters A to Z and leaves other bytes alone, so multi-byte characters pass through
// intact. Column identifiers are folded with sql::unicode_lower instead.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The spelling of a binary operator the binder refuses.
std::string operator_text(sql::BinaryOperator op) {
  using B = sql::BinaryOperator;
  switch (op) {
    case B::Plus: return "+";
    case B::Minus: return "-";
    case B::Multiply: return "*";
    case B::Divide: return "/";
    case B::Modulo: return "%";
    case B::Eq: return "=";
    case B::NotEq: return "<>";
    case B::Lt: return "<";
    case B::LtEq: return "<=";
    case B::Gt: return ">";
    case B::GtEq: return ">=";
    case B::And: return "AND";
    case B::Or: return "OR";
    case B::Xor: return "XOR";
    case B::StringConcat: return "||";
    case B::Spaceship: return "<=>";
    case B::BitwiseAnd: return "&";
    case B::BitwiseOr: return "|";
    case B::BitwiseXor: return "^";
    case B::ShiftLeft: return "<<";
    case B::ShiftRight: return ">>";
  }
  // Reached by an operator value that has no case above.
  return "?";
}

// An empty result marks an operator the engine lacks. binary_chain tests for it on the whole chain
// first and dereferences the result later.
std::optional<Op> engine_operator(sql::BinaryOperator op) {
  using B = sql::BinaryOperator;
  switch (op) {
    case B::Plus: return Op::Add;
    case B::Minus: return Op::Sub;
    case B::Multiply: return Op::Mul;
    case B::Divide: return Op::Div;
    case B::Modulo: return Op::Mod;
    case B::Eq: return Op::Eq;
    case B::NotEq: return Op::Ne;
    case B::Lt: return Op::Lt;
    case B::LtEq: return Op::Le;
    case B::Gt: return Op::Gt;
    case B::GtEq: return Op::Ge;
    case B::And: return Op::And;
    case B::Or: return Op::Or;
    default: return std::nullopt;
  }
}

// Looks at the value and not at the type, so a NULL that already has a concrete type counts as
// well.
bool is_null_literal(const Expr& e) {
  const auto* lit = e.as<k::Literal>();
  return lit != nullptr && std::holds_alternative<expr::NullValue>(lit->value);
}

// A positional argument holding a plain expression, or nothing.
const sql::Expr* positional_expr(const sql::FunctionArg& arg) {
  if (arg.named || arg.arg.kind != sql::FunctionArgExprKind::Expr || !arg.arg.expr) return nullptr;
  return arg.arg.expr.get();
}

// Expects a lowercased name, as function_name returns it. bind_output asks this for a whole
// projection item, so an aggregate inside a larger expression, such as sum(a) + 1, ends up in
// Binder::function and is refused there.
bool is_aggregate_name(const std::string& name) {
  return name == "count" || name == "sum" || name == "avg" || name == "min" || name == "max";
}

std::string function_name(const sql::Function& call) { return ascii_lower(sql::to_sql(call.name)); }

}  // namespace

// ---- parsing ---------------------------------------------------------------

Result<sql::Query> parse(std::string_view text) {
  // Tested before the parser runs, so the text it has to work through is bounded.
  if (text.size() > kMaxQueryBytes) return Err(unsupported("SQL >64 KiB"));
  QX_ASSIGN_OR_RETURN(std::vector<sql::Statement> statements, sql::parse(text, dialect::QueryDialect));
  // Empty input gives zero statements and is refused here too, which is what lets front() be
  // called below.
  if (statements.size() != 1) return Err(unsupported("exactly one SELECT required"));
  sql::Query* query = statements.front().as<sql::Query>();
  if (query == nullptr) return Err(unsupported("only SELECT"));
  return std::move(*query);
}

// A quoted identifier keeps its spelling and an unquoted one is folded, so "Total" stays Total
// while Total becomes total.
std::string ident(const sql::Ident& identifier) {
  if (identifier.quote_style != 0) return identifier.value;
  return sql::unicode_lower(identifier.value);
}

// An empty optional means a SELECT without FROM. bind_output calls this first and relies on its
// refusal of a missing or non-SELECT body before it dereferences that body.
Result<std::optional<std::string>> table_name(const sql::Query& query) {
  const sql::Select* select = query.body ? query.body->as<sql::Select>() : nullptr;
  if (select == nullptr) return Err(unsupported("set operations/subqueries"));
  if (select->from.empty()) return std::optional<std::string>();
  if (select->from.size() > 1 || !select->from.front().joins.empty()) {
    return Err(unsupported("joins/multiple tables"));
  }
  const sql::TableFactor& factor = select->from.front().relation;
  // Comparing the printed factor with its printed name catches additions to the name without
  // listing them: t AS x prints longer than t and is refused.
  if (factor.kind != sql::TableFactorKind::Table ||
      sql::to_sql(factor) != sql::to_sql(factor.name)) {
    return Err(unsupported("table expressions/aliases"));
  }
  std::string name = sql::to_sql(factor.name);
  // A dot or a quote mark in the printed name fails this test. Because ASCII alone gets through,
  // ascii_lower is enough to fold the result.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return Err(unsupported("qualified/quoted table names"));
  }
  return std::optional<std::string>(ascii_lower(std::move(name)));
}

// ---- the binder ------------------------------------------------------------

Binder::Binder(const std::vector<arrow::FieldRef>& fields, std::optional<std::string> table,
               const std::vector<mixed_numeric::Fact>* facts)
    : fields_(fields), table_(std::move(table)), facts_(facts) {}

// Operands are bound through this method and not through expr_inner, so an inner CASE already has
// its final type when the enclosing expression looks at it.
Result<Expr> Binder::expr(const sql::Expr& expression) const {
  QX_ASSIGN_OR_RETURN(Expr bound, expr_inner(expression));
  if (bound.is<k::Case>()) return retype_case(std::move(bound));
  return bound;
}

// With quoted false, the caller must pass a name that is already lowercased, since only the field
// names are folded here. With quoted true, both sides are compared as spelled.
Result<Expr> Binder::resolve(const std::string& name, bool quoted) const {
  const bool dotted = name.find('.') != std::string::npos;
  std::optional<size_t> found;
  size_t matches = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const std::string field_name = quoted ? fields_[i]->name : sql::unicode_lower(fields_[i]->name);
    bool match = field_name == name;
    // A name without a dot may also match the part after a field's last dot, so id finds o.id. A
    // dotted name has to match the whole field name.
    if (!match && !dotted) {
      const size_t dot = field_name.rfind('.');
      match = dot != std::string::npos && std::string_view(field_name).substr(dot + 1) == name;
    }
    // The scan goes on after a hit so that duplicates are counted: id matches both o.id and c.id,
    // which makes two matches and an error instead of a silent pick.
    if (match) {
      ++matches;
      found = i;
    }
  }
  if (matches != 1) return Err("unknown or ambiguous column: " + name);
  QX_ASSIGN_OR_RETURN(Type type, Type::from_field(*fields_[*found]));
  // A column of null type is replaced by a NULL literal, so the bound expression holds no
  // reference to it.
  if (type.is_null()) return Expr::null_literal(Type::null());
  return Expr::column(*found, type);
}

// The quoting is passed along because resolve needs it to decide whether field names are folded
// before comparison.
Result<Expr> Binder::column(const sql::Ident& identifier) const {
  return resolve(ident(identifier), identifier.quote_style != 0);
}

// Both DATE '...' and a CAST of a text literal to DATE come through here, so the two accept the
// same spellings.
Result<Expr> Binder::date(std::string_view text) const {
  QX_ASSIGN_OR_RETURN(int32_t days, parse_date(text));
  return Expr::literal(expr::DateValue{days}, Type::date());
}

Result<Expr> Binder::literal(const sql::Value& value) const {
  switch (value.kind) {
    case sql::ValueKind::Number: {
      QX_ASSIGN_OR_RETURN(auto parsed, types::decimal_literal(value.text));
      // The parsed pair is the unscaled value and its scale: 1.5 arrives as 15 with scale 1 and
      // becomes a DECIMAL, while 15 has scale 0 and becomes an INTEGER.
      const Type type = parsed.second == 0 ? Type::integer()
                                           : Type::decimal(static_cast<uint8_t>(parsed.second));
      return Expr::literal(parsed.first, type);
    }
    case sql::ValueKind::SingleQuotedString:
      return Expr::literal(expr::TextValue{value.text}, Type::text());
    case sql::ValueKind::HexString: {
      QX_ASSIGN_OR_RETURN(std::string bytes, types::binary_literal(value.text));
      return Expr::literal(expr::BytesValue{std::move(bytes)}, Type::binary());
    }
    case sql::ValueKind::Boolean:
      return Expr::literal(value.boolean, Type::boolean());
    case sql::ValueKind::Null:
      // The literal starts with the null type; the place it is used in may give it a concrete one
      // later.
      return Expr::null_literal(Type::null());
    default:
      return Err(unsupported(sql::to_sql(value)));
  }
}

// Walks the left operands in a loop, so a long chain such as a + b + c + d does not add a level of
// recursion per operator. Right operands still recurse through expr.
Result<Expr> Binder::binary_chain(const sql::Expr& top) const {
  // Collect the left spine; refuse an unsupported operator before binding
  // any operand, top-most first (the order a recursive binder would use).
  std::vector<const sql::BinaryOp*> spine;
  const sql::Expr* cur = &top;
  while (const auto* node = cur->as<sql::BinaryOp>()) {
    if (!engine_operator(node->op)) return Err(unsupported(operator_text(node->op)));
    spine.push_back(node);
    cur = node->left.get();
  }
  QX_ASSIGN_OR_RETURN(Expr acc, expr(*cur));
  // The spine was collected from the top down, so it is folded from the back. For a + b - c it
  // holds minus, then plus, and acc starts as a; plus b is applied first and minus c second.
  for (size_t i = spine.size(); i-- > 0;) {
    QX_ASSIGN_OR_RETURN(Expr right, expr(*spine[i]->right));
    // The optional can be dereferenced because the loop above returned an error for operators
    // without an engine counterpart.
    QX_ASSIGN_OR_RETURN(acc, binary(*engine_operator(spine[i]->op), std::move(acc), std::move(right)));
  }
  return acc;
}

Result<Expr> Binder::unary(const sql::Expr& whole, const sql::UnaryOp& node) const {
  QX_ASSIGN_OR_RETURN(Expr operand, expr(*node.expr));
  switch (node.op) {
    case sql::UnaryOperator::Plus:
      // Unary plus leaves no node behind, so +3 is still a plain literal to callers that require
      // one.
      return operand;
    case sql::UnaryOperator::Minus: {
      // Copied now because operand is moved from before the result is built.
      const Type t = operand.type;
      if (!(t.is_numeric() || t.is_null())) return Err(unsupported(sql::to_sql(whole)));
      // -0.0 must be the REAL negative zero; an exact zero has no sign.
      if (t.tag == Tag::Decimal && operand.is_numeric_literal() &&
          std::get<int128>(operand.as<k::Literal>()->value) == 0) {
        QX_ASSIGN_OR_RETURN(Expr real, expr::casts::bind(std::move(operand), Type::real()));
        return Expr{k::Negate{std::move(real)}, Type::real()};
      }
      return Expr{k::Negate{std::move(operand)}, t};
    }
    case sql::UnaryOperator::Not:
      // An untyped NULL is accepted by minus but not here: the operand must already be boolean.
      if (operand.type.tag != Tag::Bool) return Err(unsupported(sql::to_sql(whole)));
      return Expr{k::Not{std::move(operand)}, Type::boolean()};
    default:
      return Err(unsupported(sql::to_sql(whole)));
  }
}

// There are two roads. Plain INT, INTEGER, REAL and TEXT targets are handed to expr::casts::bind
// for operands of whatever form. BIGINT, BOOLEAN, DATE and DECIMAL(p, s) are settled while
// binding, and accept just the literal and same-type cases at the end.
Result<Expr> Binder::cast(const sql::Expr& whole, const sql::Cast& node) const {
  if (node.kind == sql::CastKind::TryCast || node.kind == sql::CastKind::SafeCast || node.format) {
    return Err(unsupported_expression(whole));
  }
  QX_ASSIGN_OR_RETURN(Expr operand, expr(*node.expr));
  const sql::DataType& dt = node.data_type;
  using D = sql::DataTypeKind;
  // True for a type name written without precision, scale, sign or length unit. INT UNSIGNED is
  // therefore not plain, matches no branch below and is refused.
  const bool plain = !dt.precision && !dt.scale && !dt.length_max && !dt.is_unsigned && !dt.is_signed &&
                     dt.length_unit == sql::CharLengthUnit::None;
  if ((dt.kind == D::Int || dt.kind == D::Integer) && plain) {
    return expr::casts::bind(std::move(operand), Type::integer());
  }
  if (dt.kind == D::Real && plain) return expr::casts::bind(std::move(operand), Type::real());
  if (dt.kind == D::Text && plain) return expr::casts::bind(std::move(operand), Type::text());

  std::optional<Type> target;
  std::optional<uint64_t> precision;
  if (dt.kind == D::BigInt && plain) {
    target = Type::integer();
  } else if (dt.kind == D::Boolean && plain) {
    target = Type::boolean();
  } else if (dt.kind == D::Date && plain) {
    target = Type::date();
  } else if (dt.kind == D::Decimal && dt.precision && dt.scale && *dt.scale <= kMaxCastScale &&
             *dt.scale <= *dt.precision && *dt.precision <= kMaxCastPrecision && !dt.is_unsigned &&
             !dt.is_signed) {
    // The scale is at most 18 at this point, so the narrowing to uint8_t loses nothing. The
    // precision is kept apart because Type::decimal takes the scale alone.
    target = Type::decimal(static_cast<uint8_t>(*dt.scale));
    precision = dt.precision;
  }
  if (!target) return Err(unsupported("CAST AS " + sql::to_sql(dt)));

  // The literal road: only casts that cannot lose or invent information.
  const auto* lit = operand.as<k::Literal>();
  // Stays null both for an operand that is no literal and for a literal that is not text, so one
  // test covers the two.
  const auto* text = lit ? std::get_if<expr::TextValue>(&lit->value) : nullptr;
  if (text != nullptr && target->tag == Tag::Date) return date(text->text);
  if (text != nullptr && target->tag == Tag::Decimal) {
    QX_ASSIGN_OR_RETURN(auto parsed, types::decimal_literal(text->text));
    // For CAST('12.5' AS DECIMAL(4, 2)) the parsed 125 at scale 1 becomes 1250 at scale 2. The
    // limit is 10^4, so 1250 is accepted, while '123.4' becomes 12340 and is refused.
    QX_ASSIGN_OR_RETURN(int128 value, types::rescale(parsed.first, parsed.second, target->exact_scale()));
    QX_ASSIGN_OR_RETURN(int128 limit, types::factor(static_cast<uint32_t>(*precision)));
    if (value >= limit || value <= -limit) return Err("decimal cast precision overflow");
    return Expr::literal(value, *target);
  }
  // Runs before the same-type test so that NULL can be cast to each target, DECIMAL included, and
  // takes on the target's type.
  if (is_null_literal(operand)) return Expr::null_literal(*target);
  // A cast to the type the operand already has is dropped. DECIMAL is left out because equal types
  // say nothing about the requested precision, which would go unchecked.
  if (operand.type == *target && target->tag != Tag::Decimal) return operand;
  return Err(unsupported("only lossless literal casts in M1"));
}

// Turns the 1-based FROM and the FOR length into a number of characters to skip and a number to
// take. Both are fixed while binding, so they must be constants.
Result<Expr> Binder::substring(const sql::Substring& node) const {
  QX_ASSIGN_OR_RETURN(Expr value, expr(*node.expr));
  if (value.type.tag != Tag::Text) return Err("SUBSTRING requires text");
  // A bound must be an INTEGER-valued number literal. A literal with a
  // fraction (scale above 0) is refused rather than read through its
  // unscaled value, which would turn 1.5 into 15.
  auto bound = [&](const sql::Box<sql::Expr>& syntax, int128 missing) -> Result<int128> {
    // An omitted bound takes the caller's default: position 1 for FROM and kSubstringRest for FOR.
    if (!syntax) return missing;
    QX_ASSIGN_OR_RETURN(Expr b, expr(*syntax));
    // A bound of -1 is refused here as well, because unary binds it as a Negate node and not as a
    // literal.
    if (!b.is_numeric_literal() || b.type.exact_scale() != 0) {
      return Err(unsupported("SUBSTRING requires constant bounds"));
    }
    return std::get<int128>(b.as<k::Literal>()->value);
  };
  QX_ASSIGN_OR_RETURN(int128 start, bound(node.substring_from, 1));
  QX_ASSIGN_OR_RETURN(int128 length, bound(node.substring_for, static_cast<int128>(kSubstringRest)));
  // Position 0 is refused, not moved up to 1. A length of 0 is allowed.
  if (start < 1 || length < 0) return Err(unsupported("SUBSTRING bounds"));
  constexpr int128 kU64Limit = static_cast<int128>(1) << 64;
  // Checked in 128 bits before the casts below, which would drop the high bits: a start of 2^64 +
  // 1 would turn into a skip of 0.
  if (start - 1 >= kU64Limit || length >= kU64Limit) {
    return Err("out of range integral type conversion attempted");
  }
  k::Substring s;
  // FROM 3 FOR 2 becomes skip 2, take 2.
  s.skip = static_cast<uint64_t>(start - 1);
  s.take = static_cast<uint64_t>(length);
  s.value = std::move(value);
  return Expr{std::move(s), Type::text()};
}

// Binds scalar calls. Modifiers and the shape of the argument list are refused first. COALESCE and
// NULLIF then check their own argument counts, and the functions after them share the one-argument
// path.
Result<Expr> Binder::function(const sql::Expr& whole, const sql::Function& call) const {
  if (call.over || call.filter || call.null_treatment || !call.within_group.empty() ||
      call.parameters.kind != sql::FunctionArgumentsKind::None) {
    return Err(unsupported_expression(whole));
  }
  const std::string name = function_name(call);
  if (call.args.kind != sql::FunctionArgumentsKind::List) return Err(unsupported("function arguments"));
  const sql::FunctionArgumentList& list = call.args.list;
  if (list.duplicate_treatment || !list.clauses.empty()) {
    return Err(unsupported("scalar function arity/modifiers"));
  }
  const auto& args = list.args;
  if (name == "coalesce") {
    if (args.size() < 2) return Err("COALESCE requires at least two arguments");
    std::vector<Expr> bound;
    // Tracks a common type across the arguments just to refuse a list that has none. The result
    // type itself comes from branch_types::coalesce.
    Type declared = Type::null();
    for (const sql::FunctionArg& arg : args) {
      const sql::Expr* e = positional_expr(arg);
      if (e == nullptr) return Err(unsupported("scalar argument"));
      QX_ASSIGN_OR_RETURN(Expr b, expr(*e));
      QX_ASSIGN_OR_RETURN(declared, common_type(declared, b.type));
      bound.push_back(std::move(b));
    }
    return branch_types::coalesce(std::move(bound));
  }
  if (name == "nullif") {
    if (args.size() != 2) return Err("NULLIF requires exactly two arguments");
    const sql::Expr* ea = positional_expr(args[0]);
    const sql::Expr* eb = positional_expr(args[1]);
    if (ea == nullptr || eb == nullptr) return Err(unsupported("scalar argument"));
    QX_ASSIGN_OR_RETURN(Expr a, expr(*ea));
    QX_ASSIGN_OR_RETURN(Expr b, expr(*eb));
    // Neither operand is moved here, since both are needed for the node below; the comparison that
    // was built is thrown away.
    QX_RETURN_IF_ERROR(binary(Op::Eq, a, b));  // only the comparison rules
    // NULLIF yields its first argument or NULL, so it has the first argument's type, read before
    // that argument is moved.
    const Type type = a.type;
    return Expr{k::Nullif{std::move(a), std::move(b)}, type};
  }
  if (args.size() != 1) return Err(unsupported("scalar function arity/modifiers"));
  const sql::Expr* e = positional_expr(args[0]);
  if (e == nullptr) return Err(unsupported("scalar argument"));
  QX_ASSIGN_OR_RETURN(Expr arg, expr(*e));
  Type type;
  if (name == "factorial") {
    // In this branch and the two after it, an untyped NULL argument takes on a type the function
    // accepts, so LENGTH(NULL) binds instead of failing the type check.
    if (arg.type.is_null()) arg.type = Type::integer();
    if (arg.type.tag != Tag::Int) return Err(unsupported("FACTORIAL requires integer"));
    type = Type::integer();
  } else if (name == "length") {
    if (arg.type.is_null()) arg.type = Type::text();
    if (arg.type.tag != Tag::Text) return Err("LENGTH requires text");
    type = Type::integer();
  } else if (name == "abs") {
    if (arg.type.is_null()) arg.type = Type::integer();
    if (!arg.type.is_numeric()) return Err("ABS requires number");
    // The result keeps the argument's own type, so the ABS of a DECIMAL stays a DECIMAL of the
    // same scale.
    type = arg.type;
  } else {
    return Err(unsupported("scalar function " + name));
  }
  return Expr{k::Function{std::move(arg), name}, type};
}

// Binds both forms of CASE to a list of condition and result pairs. The running type is there to
// refuse branches without a common type; branch_types::case_ builds the node, and expr may narrow
// its type afterwards through retype_case.
Result<Expr> Binder::case_expr(const sql::Case& node) const {
  Type running = Type::null();
  std::vector<std::pair<Expr, Expr>> arms;
  for (const sql::CaseWhen& when : node.whens) {
    Expr condition;
    if (node.operand) {
      // The operand is bound afresh for each arm because it is moved into that arm's comparison.
      // CASE a WHEN 1 gets the condition a = 1.
      QX_ASSIGN_OR_RETURN(Expr operand, expr(*node.operand));
      QX_ASSIGN_OR_RETURN(Expr value, expr(when.condition));
      QX_ASSIGN_OR_RETURN(condition, binary(Op::Eq, std::move(operand), std::move(value)));
    } else {
      QX_ASSIGN_OR_RETURN(condition, expr(when.condition));
    }
    // An untyped NULL is let through as a condition, so CASE WHEN NULL THEN binds.
    if (condition.type.tag != Tag::Bool && !condition.type.is_null()) return Err("CASE WHEN requires boolean");
    QX_ASSIGN_OR_RETURN(Expr result, expr(when.result));
    QX_ASSIGN_OR_RETURN(running, common_type(running, result.type));
    arms.emplace_back(std::move(condition), std::move(result));
  }
  // Without an ELSE the CASE yields NULL, whose null type leaves the type of the arms to decide.
  Expr else_branch = Expr::null_literal(Type::null());
  if (node.else_result) {
    QX_ASSIGN_OR_RETURN(else_branch, expr(*node.else_result));
  }
  // The type is ignored and just the error matters: ELSE must share a type with the arms.
  QX_RETURN_IF_ERROR(common_type(running, else_branch.type));
  return branch_types::case_(std::move(arms), std::move(else_branch));
}

// Narrows a CASE to the type of the branches that can actually be taken. If the condition of the
// arm giving 1.5 is proven false and ELSE gives 2, the reachable type is INTEGER; the arm's result
// is then replaced by NULL and the CASE is typed INTEGER.
Result<Expr> Binder::retype_case(Expr bound) const {
  // Analysing conditions costs work that grows with the expression, so a CASE over the node budget
  // keeps the type it was bound with.
  if (!mixed_numeric::normalize::bounded(bound, mixed_numeric::kCaseRetypeNodeBudget)) return bound;
  std::vector<mixed_numeric::Fact> computed;
  const std::vector<mixed_numeric::Fact>* facts = facts_;
  // Facts supplied by the caller are preferred. Otherwise they are derived from the fields into
  // computed, which must outlive the loop that reads them through the pointer.
  if (facts == nullptr) {
    computed = mixed_numeric::fields(fields_);
    facts = &computed;
  }
  k::Case& node = *bound.as<k::Case>();
  Type reachable = Type::null();
  std::vector<bool> unreachable(node.arms.size(), false);
  std::optional<size_t> stopped_at;
  for (size_t i = 0; i < node.arms.size(); ++i) {
    QX_ASSIGN_OR_RETURN(mixed_numeric::Fact fact,
                        mixed_numeric::expression_mode(*node.arms[i].condition, *facts, false));
    // An arm is chosen only when its condition is true, so one that is always NULL or always false
    // cannot be taken and its type does not count.
    if (fact.always_null() || fact.truth == mixed_numeric::kFalse) {
      unreachable[i] = true;
      continue;
    }
    QX_ASSIGN_OR_RETURN(reachable, common_type(reachable, node.arms[i].result->type));
    // Both tests are needed. A condition that is true or NULL can still fall through to the next
    // arm, so the walk may stop just where NULL is ruled out too.
    if (fact.truth == mixed_numeric::kTrue && fact.never_null()) {
      stopped_at = i;
      break;
    }
  }
  // ELSE can be reached only when no arm is certain to be taken.
  if (!stopped_at) {
    QX_ASSIGN_OR_RETURN(reachable, common_type(reachable, node.else_branch->type));
  }
  // Nothing is rewritten when the reachable branches are all NULL or the type would stay the same,
  // so unreachable arms survive unchanged in that case.
  if (reachable.is_null() || reachable == bound.type) return bound;
  for (size_t i = 0; i < node.arms.size(); ++i) {
    // The condition stays in place and just the result is swapped, which removes a value of a
    // foreign type without shifting the other arms.
    if (unreachable[i]) node.arms[i].result = Expr::null_literal(Type::null());
  }
  if (stopped_at) {
    // Keeps the arm that is certain to be taken and drops those after it. ELSE can no longer be
    // reached either, so its value is replaced by NULL.
    node.arms.resize(*stopped_at + 1);
    node.else_branch = Expr::null_literal(Type::null());
  }
  bound.type = reachable;
  return bound;
}

// Chooses a binding by the kind of syntax node, and refuses a node that matches none of the tests.
// Children go back through expr so that a CASE among them is retyped.
Result<Expr> Binder::expr_inner(const sql::Expr& e) const {
  if (const auto* id = e.as<sql::Ident>()) return column(*id);
  if (const auto* compound = e.as<sql::CompoundIdentifier>()) {
    if (compound->parts.size() != 2) return Err(unsupported_expression(e));
    const sql::Ident& q = compound->parts[0];
    const sql::Ident& c = compound->parts[1];
    // When the qualifier is the table itself, the column part is looked up alone and keeps its own
    // quoting.
    if (table_ && ident(q) == *table_) return column(c);
    // Otherwise the two parts are read as one dotted field name, so o.id looks for a field called
    // o.id. Both sides are folded, even where a part was quoted.
    return resolve(sql::unicode_lower(ident(q) + "." + ident(c)), false);
  }
  // Parentheses leave no node behind, so (5) binds to the same literal as 5.
  if (const auto* nested = e.as<sql::Nested>()) return expr(*nested->expr);
  if (const auto* is_null = e.as<sql::IsNull>()) {
    QX_ASSIGN_OR_RETURN(Expr operand, expr(*is_null->expr));
    // The flag says whether the test is negated: false for IS NULL, true for IS NOT NULL below.
    return Expr{k::IsNull{false, std::move(operand)}, Type::boolean()};
  }
  if (const auto* is_not_null = e.as<sql::IsNotNull>()) {
    QX_ASSIGN_OR_RETURN(Expr operand, expr(*is_not_null->expr));
    return Expr{k::IsNull{true, std::move(operand)}, Type::boolean()};
  }
  if (const auto* in = e.as<sql::InList>()) {
    QX_ASSIGN_OR_RETURN(Expr x, expr(*in->expr));
    // Starting from FALSE gives each item the same step: x IN (1, 2) becomes (FALSE OR x = 1) OR x
    // = 2.
    Expr result = Expr::literal(false, Type::boolean());
    for (const sql::Expr& item : in->list) {
      QX_ASSIGN_OR_RETURN(Expr value, expr(item));
      // x is not moved, because the next item compares with it again.
      QX_ASSIGN_OR_RETURN(Expr eq, binary(Op::Eq, x, std::move(value)));
      QX_ASSIGN_OR_RETURN(result, binary(Op::Or, std::move(result), std::move(eq)));
    }
    if (in->list.empty()) {
      // x is still checked; the result is FALSE whatever x is.
    }
    // NOT is applied once, around the finished chain, and not to the single comparisons.
    if (in->negated) return Expr{k::Not{std::move(result)}, Type::boolean()};
    return result;
  }
  if (const auto* between = e.as<sql::Between>()) {
    QX_ASSIGN_OR_RETURN(Expr x, expr(*between->expr));
    QX_ASSIGN_OR_RETURN(Expr low, expr(*between->low));
    // BETWEEN becomes x >= low AND x <= high. x is passed unmoved here because the second
    // comparison needs it, and is moved there. The lower bound is fully checked before the upper
    // one is bound, so its error is reported first.
    QX_ASSIGN_OR_RETURN(Expr ge, binary(Op::Ge, x, std::move(low)));
    QX_ASSIGN_OR_RETURN(Expr high, expr(*between->high));
    QX_ASSIGN_OR_RETURN(Expr le, binary(Op::Le, std::move(x), std::move(high)));
    QX_ASSIGN_OR_RETURN(Expr both, binary(Op::And, std::move(ge), std::move(le)));
    if (between->negated) return Expr{k::Not{std::move(both)}, Type::boolean()};
    return both;
  }
  if (e.is<sql::BinaryOp>()) return binary_chain(e);
  if (const auto* like = e.as<sql::Like>()) {
    // Other kinds of LIKE, the ANY form and an ESCAPE clause are refused, because the Like node
    // built below has no place for them.
    if (like->kind != sql::LikeKind::Like || like->any || like->escape) return Err(unsupported_expression(e));
    QX_ASSIGN_OR_RETURN(Expr value, expr(*like->expr));
    QX_ASSIGN_OR_RETURN(Expr pattern, expr(*like->pattern));
    if (value.type.tag != Tag::Text || pattern.type.tag != Tag::Text) return Err("LIKE requires strings");
    return Expr{k::Like{like->negated, std::move(value), std::move(pattern)}, Type::boolean()};
  }
  if (const auto* u = e.as<sql::UnaryOp>()) return unary(e, *u);
  if (const auto* c = e.as<sql::Cast>()) return cast(e, *c);
  if (const auto* extract = e.as<sql::Extract>()) {
    // The field name is compared in lowercase, so YEAR and year are equal; other fields are
    // refused.
    if (ascii_lower(extract->field) != "year") return Err(unsupported_expression(e));
    QX_ASSIGN_OR_RETURN(Expr operand, expr(*extract->expr));
    if (operand.type.tag != Tag::Date) return Err("EXTRACT YEAR requires a date");
    return Expr{k::ExtractYear{std::move(operand)}, Type::integer()};
  }
  if (const auto* position = e.as<sql::Position>()) {
    QX_ASSIGN_OR_RETURN(Expr needle, expr(*position->needle));
    QX_ASSIGN_OR_RETURN(Expr haystack, expr(*position->haystack));
    // An untyped NULL on either side is treated as text, so the type check below accepts it.
    if (needle.type.is_null()) needle.type = Type::text();
    if (haystack.type.is_null()) haystack.type = Type::text();
    if (needle.type.tag != Tag::Text || haystack.type.tag != Tag::Text) return Err("POSITION requires text");
    return Expr{k::Position{std::move(needle), std::move(haystack)}, Type::integer()};
  }
  if (const auto* s = e.as<sql::Substring>()) return substring(*s);
  if (const auto* value = e.as<sql::Value>()) return literal(*value);
  if (const auto* typed = e.as<sql::TypedString>()) {
    if (typed->data_type.kind != sql::DataTypeKind::Date) return Err(unsupported_expression(e));
    if (typed->value.kind != sql::ValueKind::SingleQuotedString) return Err(unsupported(sql::to_sql(e)));
    return date(typed->value.text);
  }
  if (const auto* call = e.as<sql::Function>()) return function(e, *call);
  if (const auto* c = e.as<sql::Case>()) return case_expr(*c);
  return Err(unsupported_expression(e));
}

// Binds one aggregate call. The argument is bound before the function name is examined, so an
// error inside the argument is reported ahead of an unknown name.
Result<Agg> Binder::aggregate(const sql::Function& call) const {
  if (call.filter || call.over || call.null_treatment || !call.within_group.empty() ||
      call.uses_odbc_syntax || call.parameters.kind != sql::FunctionArgumentsKind::None) {
    return Err(unsupported("aggregate modifiers"));
  }
  if (call.args.kind != sql::FunctionArgumentsKind::List) return Err(unsupported("aggregate arguments"));
  const sql::FunctionArgumentList& list = call.args.list;
  if (!list.clauses.empty() || list.args.size() != 1) {
    return Err(unsupported("aggregate DISTINCT/clauses/arity"));
  }
  const sql::FunctionArg& arg = list.args.front();
  if (arg.named || arg.arg.kind == sql::FunctionArgExprKind::QualifiedWildcard) {
    return Err(unsupported("named aggregate arguments"));
  }
  Agg agg;
  // For COUNT(*) the argument stays empty. The MIN/MAX and SUM/AVG branches below test for that
  // and refuse it.
  if (arg.arg.kind == sql::FunctionArgExprKind::Expr) {
    QX_ASSIGN_OR_RETURN(agg.argument, expr(*arg.arg.expr));
  }
  // An explicit ALL leaves the flag false, the same as writing no modifier.
  agg.distinct = list.duplicate_treatment == sql::DuplicateTreatment::Distinct;
  const std::string name = function_name(call);
  if (name == "min" || name == "max") {
    if (!agg.argument) return Err("MIN/MAX require an expression");
    if (agg.argument->type.tag == Tag::Binary) return Err(unsupported("binary MIN/MAX"));
    agg.kind = name == "min" ? Aggregate::Min : Aggregate::Max;
    agg.type = agg.argument->type;
    return agg;
  }
  if (name == "sum" || name == "avg") {
    if (!agg.argument) return Err("SUM/AVG require an expression");
    const Type t = agg.argument->type;
    // Exact numbers and an untyped NULL may be summed. For other types t.scale() is called for its
    // error, which is reported in preference to the general message after it.
    if (!t.is_null() && !t.is_exact()) {
      QX_RETURN_IF_ERROR(t.scale());
      return Err("expected numeric type, got " + t.debug());
    }
    if (name == "sum") {
      agg.kind = Aggregate::Sum;
      // SUM keeps the argument's type, so DECIMAL input gives a DECIMAL of the same scale.
      agg.type = t;
    } else {
      agg.kind = Aggregate::Avg;
      // AVG is REAL whatever the exact input type; an untyped NULL argument keeps the null type.
      agg.type = t.is_null() ? Type::null() : Type::real();
    }
    return agg;
  }
  if (name == "count") {
    agg.kind = Aggregate::Count;
    agg.type = Type::integer();
    return agg;
  }
  return Err(unsupported("function " + name));
}

// ---- SELECT binding ---------------------------------------------------------

Result<std::vector<sql::SelectItem>> expand_wildcards(const std::vector<sql::SelectItem>& items,
                                                      const std::vector<arrow::FieldRef>& fields,
                                                      const std::optional<std::string>& table) {
  // Items that are not wildcards are copied through and each wildcard is expanded where it stands,
  // so the outputs follow the SELECT list and, within a wildcard, the field order.
  std::vector<sql::SelectItem> out;
  for (const sql::SelectItem& item : items) {
    const bool qualified = item.kind == sql::SelectItemKind::QualifiedWildcard;
    if (!qualified && item.kind != sql::SelectItemKind::Wildcard) {
      out.push_back(item);
      continue;
    }
    std::string qualifier;
    if (qualified) {
      if (item.expr_qualifier) return Err(unsupported("expression wildcard"));
      if (item.qualifier.parts.size() != 1) return Err(unsupported("qualified wildcard namespace"));
      qualifier = ident(item.qualifier.parts.front());
    }
    if (!item.options.is_plain()) return Err(unsupported("wildcard modifiers"));
    size_t taken = 0;
    for (const arrow::FieldRef& field : fields) {
      const std::string& name = field->name;
      const size_t dot = name.rfind('.');
      bool take = true;
      if (qualified) {
        // With a table, the qualifier names that table and so takes every field or none. Without
        // one, it must equal the part of the field name before the last dot, so o.* takes o.id but
        // not c.id.
        if (table) {
          take = qualifier == *table;
        } else {
          take = dot != std::string::npos && name.substr(0, dot) == qualifier;
        }
      }
      if (!take) continue;
      ++taken;
      // Without a table the prefix is cut off, so o.id is output as id. With a table the field
      // name is kept whole.
      std::string alias = table || dot == std::string::npos ? name : name.substr(dot + 1);
      // Quoted because ident would fold an unquoted name, and the lookup must see the field's
      // exact spelling.
      out.push_back(sql::aliased_item(sql::Expr(sql::quoted_ident(name)), sql::quoted_ident(alias)));
    }
    // Covers an unknown qualifier as well as an input without fields.
    if (taken == 0) return Err("wildcard has no matching input columns");
  }
  return out;
}

namespace {

// These clauses are refused and not ignored, because a plan without them would give different
// rows. ORDER BY is absent from the list because bind_output handles it.
Status check_query_modifiers(const sql::Query& query) {
  if (query.with || query.limit_clause || query.fetch || !query.locks.empty() || query.for_clause ||
      query.settings || query.format_clause || !query.pipe_operators.empty()) {
    return Err(unsupported("query modifiers/CTE/LIMIT"));
  }
  return Ok();
}

// WHERE and GROUP BY are absent here for the same reason: bind_output binds them itself.
Status check_select_modifiers(const sql::Select& select) {
  if (select.distinct || select.top || select.into || select.prewhere || !select.cluster_by.empty() ||
      !select.distribute_by.empty() || !select.sort_by.empty() || select.having ||
      !select.named_window.empty() || select.qualify) {
    return Err(unsupported("SELECT modifiers"));
  }
  return Ok();
}

// An unsigned decimal integer (digits only) or nothing.
std::optional<uint64_t> ordinal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives exactly the uint64_t maximum and passes; for a 6 the quotient is one lower, so n
    // exceeds it and the text is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The name under which an ORDER BY identifier meets an output: `name`, the
// output's own (its alias or printed text), except for an unaliased
// identifier, which is met under the name it gives, quoted or not.
std::string order_name(const sql::SelectItem& item, const std::string& name) {
  if (item.kind == sql::SelectItemKind::UnnamedExpr) {
    // The identifier's raw value carries no quote marks, unlike its printed text, so an output
    // written "Total" is met as Total.
    if (const auto* id = item.expr.as<sql::Ident>()) return id->value;
  }
  return name;
}

// A quoted name must match exactly. For an unquoted one both sides are folded, so ORDER BY total
// finds an output named Total.
bool order_name_matches(const sql::Ident& name, const std::string& output) {
  if (name.quote_style != 0) return output == name.value;
  return sql::unicode_lower(output) == sql::unicode_lower(name.value);
}

// `names`: per output, the name an ORDER BY identifier meets it under
// (order_name).
Result<std::vector<Order>> bind_order(const sql::OrderBy& order_by, const std::vector<std::string>& names) {
  if (order_by.interpolate) return Err(unsupported("ORDER BY interpolate"));
  if (order_by.all) return Err(unsupported("ORDER BY ALL"));
  std::vector<Order> out;
  for (const sql::OrderByExpr& item : order_by.exprs) {
    if (item.with_fill) return Err(unsupported("ORDER BY fill"));
    Order entry;
    if (const auto* id = item.expr.as<sql::Ident>()) {
      // Counts matches over the whole list, so two outputs of the same name are refused as
      // ambiguous, as is a name that fits none.
      size_t matches = 0;
      for (size_t i = 0; i < names.size(); ++i) {
        if (order_name_matches(*id, names[i])) {
          ++matches;
          entry.index = i;
        }
      }
      if (matches != 1) return Err("ORDER BY name must identify one output column");
    } else if (const auto* value = item.expr.as<sql::Value>()) {
      if (value->kind != sql::ValueKind::Number) return Err(unsupported("ORDER BY expression"));
      std::optional<uint64_t> n = ordinal(value->text);
      // Ordinals count from 1 and indexes from 0, so ORDER BY 2 gives index 1. A number such as
      // 1.0 is not made of digits alone and is refused here too.
      if (!n || *n < 1 || *n > names.size()) return Err("ORDER BY ordinal out of range");
      entry.index = static_cast<size_t>(*n - 1);
    } else {
      return Err(unsupported("ORDER BY must name an output or ordinal"));
    }
    entry.descending = item.asc == false;
    entry.nulls_first = item.nulls_first == true;
    out.push_back(entry);
  }
  return out;
}

}  // namespace

// Applies the matching rule of bind_order to one projection item before binding. A wildcard stands
// for no single name, so it does not match.
bool order_names_item(const sql::Ident& name, const sql::SelectItem& item) {
  if (item.kind != sql::SelectItemKind::UnnamedExpr && item.kind != sql::SelectItemKind::ExprWithAlias) {
    return false;
  }
  const std::string output =
      item.kind == sql::SelectItemKind::ExprWithAlias ? ident(item.alias) : sql::to_sql(item.expr);
  return order_name_matches(name, order_name(item, output));
}

// The order of steps matters: table_name must succeed before the body is dereferenced, outputs
// must be collected before they are matched to group keys or sorted, and the column set is
// gathered last from the finished expressions. facts may be null, in which case retype_case
// derives them itself.
Result<Plan> bind_output(const sql::Query& query, const std::vector<arrow::FieldRef>& fields,
                         std::optional<std::string> path, bool prune_columns,
                         const std::vector<mixed_numeric::Fact>* facts) {
  QX_ASSIGN_OR_RETURN(std::optional<std::string> table, table_name(query));
  QX_RETURN_IF_ERROR(check_query_modifiers(query));
  const sql::Select& select = *query.body->as<sql::Select>();
  QX_RETURN_IF_ERROR(check_select_modifiers(select));

  Plan plan;
  plan.table = table;
  plan.path = std::move(path);
  plan.prune_columns = prune_columns;
  Binder binder(fields, table, facts);

  if (select.selection) {
    QX_ASSIGN_OR_RETURN(Expr filter, binder.expr(*select.selection));
    // WHERE NULL has no type of its own, so it is made boolean to pass the check below.
    if (filter.type.is_null()) filter.type = Type::boolean();
    if (filter.type.tag != Tag::Bool) return Err("WHERE requires boolean");
    plan.filter = std::move(filter);
  }

  if (select.group_by.all || !select.group_by.modifiers.empty()) return Err(unsupported("GROUP BY modifiers"));
  for (const sql::Expr& key : select.group_by.exprs) {
    // Checked on the syntax, so GROUP BY 1 is refused and not mistaken for a constant or an output
    // position.
    if (key.is<sql::Value>() || key.is<sql::TypedString>()) return Err(unsupported("GROUP BY literals/ordinals"));
    QX_ASSIGN_OR_RETURN(Expr bound, binder.expr(key));
    // Catches keys that become literals only through binding, such as (1) or a column of null
    // type.
    if (bound.is<k::Literal>()) return Err(unsupported("GROUP BY literals/ordinals"));
    plan.group_by.push_back(std::move(bound));
  }

  // Points at the parsed list unless a wildcard forces a rewritten copy. expanded is declared in
  // this scope because items may point to it until the loop below ends.
  const std::vector<sql::SelectItem>* items = &select.projection;
  std::vector<sql::SelectItem> expanded;
  const bool has_wildcard = std::any_of(items->begin(), items->end(), [](const sql::SelectItem& item) {
    return item.kind == sql::SelectItemKind::Wildcard || item.kind == sql::SelectItemKind::QualifiedWildcard;
  });
  if (has_wildcard) {
    QX_ASSIGN_OR_RETURN(expanded, expand_wildcards(*items, fields, table));
    items = &expanded;
  }

  std::vector<std::string> order_names;
  for (const sql::SelectItem& item : *items) {
    if (item.kind != sql::SelectItemKind::UnnamedExpr && item.kind != sql::SelectItemKind::ExprWithAlias) {
      return Err(unsupported("wildcard projection"));
    }
    std::string name = item.kind == sql::SelectItemKind::ExprWithAlias ? ident(item.alias)
                                                                        : sql::to_sql(item.expr);
    // Kept apart from plan.names, since the name ORDER BY matches can differ from the output's
    // printed name. Both lists have one entry per output, in the same order.
    order_names.push_back(order_name(item, name));
    const auto* call = item.expr.as<sql::Function>();
    if (call != nullptr && is_aggregate_name(function_name(*call))) {
      QX_ASSIGN_OR_RETURN(Agg agg, binder.aggregate(*call));
      plan.types.push_back(agg.type);
      // The index is the list's size before the push below, which is the position this aggregate
      // is about to take.
      plan.outputs.push_back(Output{Output::Aggregate{plan.aggregates.size()}});
      plan.aggregates.push_back(std::move(agg));
    } else {
      QX_ASSIGN_OR_RETURN(Expr bound, binder.expr(item.expr));
      // The type is read before the expression is moved into the output.
      plan.types.push_back(bound.type);
      plan.outputs.push_back(Output{Output::Expr{std::move(bound)}});
    }
    plan.names.push_back(std::move(name));
  }

  // An aggregate without GROUP BY also groups. In SELECT COUNT(*), a there is no key for a to
  // match, so the query is refused below.
  plan.grouped = !plan.group_by.empty() || !plan.aggregates.empty();
  if (plan.grouped) {
    for (Output& output : plan.outputs) {
      auto* e = std::get_if<Output::Expr>(&output.value);
      if (e == nullptr) continue;
      // Compares bound expressions and not their text, so differences in spelling that disappear
      // in binding do not matter.
      auto key = std::find(plan.group_by.begin(), plan.group_by.end(), e->expression);
      if (key == plan.group_by.end()) return Err("nonaggregate output must match a GROUP BY expression");
      // The output now refers to the key by position: with GROUP BY a, b an output of b becomes
      // Group 1.
      output.value = Output::Group{static_cast<size_t>(key - plan.group_by.begin())};
    }
  }

  if (query.order_by) {
    // Runs after the projection because it needs the name of each output. Sorting refers to
    // outputs alone, so it adds no input columns below.
    QX_ASSIGN_OR_RETURN(plan.order, bind_order(*query.order_by, order_names));
  }

  // A set, so that a column used in several places is read once and the final list is in ascending
  // field order.
  std::set<uint64_t> needed;
  if (plan.filter) plan.filter->columns(needed);
  for (const Expr& key : plan.group_by) key.columns(needed);
  for (const Agg& agg : plan.aggregates) {
    if (agg.argument) agg.argument->columns(needed);
  }
  // In a grouped plan no Expr outputs are left, because each was replaced by a Group reference;
  // their columns were already gathered from the keys.
  for (const Output& output : plan.outputs) {
    if (const auto* e = std::get_if<Output::Expr>(&output.value)) e->expression.columns(needed);
  }
  // A plan that reads nothing still reads one column, so COUNT(*) sees rows.
  if (table && needed.empty() && !fields.empty()) needed.insert(0);
  // With pruning off, every field is listed, whether or not an expression uses it.
  if (!prune_columns) {
    for (uint64_t i = 0; i < fields.size(); ++i) needed.insert(i);
  }
  plan.columns.assign(needed.begin(), needed.end());
  return plan;
}

}  // namespace quorlix::bind
