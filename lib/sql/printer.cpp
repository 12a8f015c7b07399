/*
 * Turns a syntax tree back into SQL text. A to_sql overload for a tree type starts a fresh
 * Printer, enters it at the method for that type and returns the text gathered in one string.
 * Inside, statements, queries, table factors and expressions call each other as the tree nests,
 * and they write as they walk, so output order is call order. Long left-leaning operator chains
 * are walked in loops and everything else by recursion. Grouping is not worked out from
 * precedence: parentheses are printed where the tree has a node for them. The two operator
 * overloads at the end just map an enumerator to its spelling.
 */
#include "sql/printer.h"

#include <vector>

namespace quorlix::sql {
namespace {

// Holds the output of one print run and the mutually recursive methods that fill it. An optional
// clause usually writes its own leading space and keyword, so an absent clause leaves no gap.
// Words that come before a required part, such as TEMPORARY, end with a space instead. Keep to one
// of the two styles when adding a clause, or words will run together or be spaced twice.
class Printer {
 public:
  // Text is appended here as the walk goes on. The one place that changes text already written is
  // the unary minus code, which inserts a space. print moves the string out once the walk is done.
  std::string out;

  void w(std::string_view s) { out.append(s); }
  void w(char c) { out.push_back(c); }

  // Writes the separator before each item except the first, so an empty vector prints nothing and
  // no trailing separator needs removing. Lists nest freely, since fn may call list again: the
  // loop keeps its state in locals.
  template <class T, class Fn>
  void list(const std::vector<T>& items, Fn&& fn, std::string_view sep = ", ") {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) w(sep);
      fn(items[i]);
    }
  }

  // Wraps text in the quote character and doubles each occurrence inside it: it's becomes 'it''s'.
  // The text must therefore be held without such doubling, since quotes that were already doubled
  // would be doubled once more.
  void quoted(std::string_view text, char quote) {
    w(quote);
    for (char c : text) {
      if (c == quote) w(quote);
      w(c);
    }
    w(quote);
  }

  // A quote_style of zero means a bare name, written exactly as stored with no change of case. Any
  // other value is the character to quote with, so a quoted name keeps its own quote style.
  void ident(const Ident& i) {
    if (i.quote_style) {
      quoted(i.value, i.quote_style);
    } else {
      w(i.value);
    }
  }
  void idents(const std::vector<Ident>& ids) {
    list(ids, [&](const Ident& i) { ident(i); });
  }
  void paren_idents(const std::vector<Ident>& ids) {
    w('(');
    idents(ids);
    w(')');
  }
  // Each part is quoted by its own style and the dots stay outside the quotes, so a name can mix
  // both, as in a."b c".d.
  void object_name(const ObjectName& n) {
    list(n.parts, [&](const Ident& i) { ident(i); }, ".");
  }

  // Writes a literal with the prefix that its kind needs. The prefix has to touch the opening
  // quote, as in X'0F' or N'abc', so no space goes between them.
  void value(const Value& v) {
    switch (v.kind) {
      case ValueKind::Number:
        // The digits are written back as text and not converted to a number, so 1.50 stays 1.50
        // and a long literal loses no precision.
        w(v.text);
        if (v.is_long) w('L');
        return;
      case ValueKind::SingleQuotedString: quoted(v.text, '\''); return;
      case ValueKind::HexString: w('X'); quoted(v.text, '\''); return;
      case ValueKind::Boolean: w(v.boolean ? "true" : "false"); return;
      case ValueKind::Null: w("NULL"); return;
      case ValueKind::NationalString: w('N'); quoted(v.text, '\''); return;
      // Turns control characters back into backslash escapes, so a, newline, b prints as E'a\nb'
      // on one line. The backslash itself must be escaped too: otherwise a stored backslash
      // followed by the letter n would read back as a newline. A single quote gets a backslash
      // here where quoted would double it.
      case ValueKind::EscapedString: {
        w("E'");
        for (char c : v.text) {
          switch (c) {
            case '\'': w("\\'"); break;
            case '\\': w("\\\\"); break;
            case '\n': w("\\n"); break;
            case '\t': w("\\t"); break;
            case '\r': w("\\r"); break;
            case '\b': w("\\b"); break;
            case '\f': w("\\f"); break;
            case '\0': w("\\0"); break;
            default: w(c); break;
          }
        }
        w('\'');
        return;
      }
      case ValueKind::ByteString: w('B'); quoted(v.text, '\''); return;
      case ValueKind::RawString: w('R'); quoted(v.text, '\''); return;
      case ValueKind::UnicodeString: w("U&"); quoted(v.text, '\''); return;
      case ValueKind::DollarQuotedString:
        // The body is written with no escaping, because the tag marks where it ends. With the tag
        // x and the body it's, the result is $x$it's$x$. The same tag has to appear on both sides,
        // or the literal has no end.
        w('$'); w(v.tag); w('$'); w(v.text); w('$'); w(v.tag); w('$');
        return;
      // Nothing is added in front, so the stored text must already hold the marker, as in ? or $1.
      case ValueKind::Placeholder: w(v.text); return;
    }
  }

  // Array, Enum and Custom have a layout of their own and return from the switch. The other kinds
  // share the tail below: name, then length or precision, then sign, as in INT(11) UNSIGNED.
  void data_type(const DataType& t) {
    switch (t.kind) {
      case DataTypeKind::Array:
        // Both spellings of an array type are kept: INT[] puts the brackets after the element and
        // ARRAY<INT> wraps it. The element is printed by recursion, so an array of arrays gives
        // INT[][].
        if (t.array_brackets) {
          if (t.element) data_type(*t.element);
          w("[]");
        } else {
          w("ARRAY<");
          if (t.element) data_type(*t.element);
          w('>');
        }
        return;
      case DataTypeKind::Enum:
        w("ENUM(");
        // Members are written as stored with no quotes added, so any quotes they need must be part
        // of the strings.
        list(t.args, [&](const std::string& a) { w(a); });
        w(')');
        return;
      case DataTypeKind::Custom:
        object_name(t.custom);
        if (!t.args.empty()) {
          w('(');
          list(t.args, [&](const std::string& a) { w(a); });
          w(')');
        }
        return;
      default:
        break;
    }
    w(type_name(t.kind));
    // MAX takes the place of a number, so precision is not looked at when length_max is set. Scale
    // and the length unit print only inside the parentheses that precision opens: 10 and 2 give
    // (10,2), and 20 with Characters gives (20 CHARACTERS).
    if (t.length_max) {
      w("(MAX)");
    } else if (t.precision) {
      w('(');
      w(std::to_string(*t.precision));
      if (t.scale) {
        w(',');
        w(std::to_string(*t.scale));
      }
      if (t.length_unit == CharLengthUnit::Characters) w(" CHARACTERS");
      if (t.length_unit == CharLengthUnit::Octets) w(" OCTETS");
      w(')');
    }
    if (t.is_unsigned) w(" UNSIGNED");
    if (t.is_signed) w(" SIGNED");
  }

  // data_type returns for Array, Enum and Custom before it gets here, so the labels for these
  // three just complete the switch. There is no default label, which lets a compiler warn when a
  // new kind has no name yet.
  static std::string_view type_name(DataTypeKind k) {
    switch (k) {
      case DataTypeKind::Int: return "INT";
      case DataTypeKind::Integer: return "INTEGER";
      case DataTypeKind::BigInt: return "BIGINT";
      case DataTypeKind::SmallInt: return "SMALLINT";
      case DataTypeKind::TinyInt: return "TINYINT";
      case DataTypeKind::MediumInt: return "MEDIUMINT";
      case DataTypeKind::Int2: return "INT2";
      case DataTypeKind::Int4: return "INT4";
      case DataTypeKind::Int8: return "INT8";
      case DataTypeKind::Int64: return "INT64";
      case DataTypeKind::Real: return "REAL";
      case DataTypeKind::Float: return "FLOAT";
      case DataTypeKind::Float4: return "FLOAT4";
      case DataTypeKind::Float8: return "FLOAT8";
      case DataTypeKind::Float64: return "FLOAT64";
      case DataTypeKind::Double: return "DOUBLE";
      case DataTypeKind::DoublePrecision: return "DOUBLE PRECISION";
      case DataTypeKind::Decimal: return "DECIMAL";
      case DataTypeKind::Numeric: return "NUMERIC";
      case DataTypeKind::Dec: return "DEC";
      case DataTypeKind::Text: return "TEXT";
      case DataTypeKind::Varchar: return "VARCHAR";
      case DataTypeKind::NVarchar: return "NVARCHAR";
      case DataTypeKind::Char: return "CHAR";
      case DataTypeKind::Character: return "CHARACTER";
      case DataTypeKind::CharacterVarying: return "CHARACTER VARYING";
      case DataTypeKind::CharVarying: return "CHAR VARYING";
      case DataTypeKind::Clob: return "CLOB";
      case DataTypeKind::String: return "STRING";
      case DataTypeKind::Bool: return "BOOL";
      case DataTypeKind::Boolean: return "BOOLEAN";
      case DataTypeKind::Date: return "DATE";
      case DataTypeKind::Time: return "TIME";
      case DataTypeKind::Timestamp: return "TIMESTAMP";
      case DataTypeKind::Datetime: return "DATETIME";
      case DataTypeKind::Interval: return "INTERVAL";
      case DataTypeKind::Binary: return "BINARY";
      case DataTypeKind::Varbinary: return "VARBINARY";
      case DataTypeKind::Blob: return "BLOB";
      case DataTypeKind::Bytea: return "BYTEA";
      case DataTypeKind::Uuid: return "UUID";
      case DataTypeKind::Json: return "JSON";
      case DataTypeKind::Array: return "ARRAY";
      case DataTypeKind::Enum: return "ENUM";
      case DataTypeKind::Custom: return "";
    }
    return "";
  }

  // ------------------------------------------------------------ expressions
  void opt_expr(const Box<Expr>& e) {
    // An absent child prints nothing, so an incomplete tree yields text with a gap in it and not a
    // null dereference.
    if (e) expr(*e);
  }
  // An optional expression with the words that lead it (" WHERE "), or
  // nothing when it is absent.
  template <class Opt>
  void clause(std::string_view lead, const Opt& e) {
    // Opt can be any holder that tests as a bool and dereferences to an Expr, so one template
    // serves boxed and optional fields alike. The lead carries its own spaces or comma.
    if (e) {
      w(lead);
      expr(*e);
    }
  }

  // The parser builds a OR b OR c in a loop, so a left spine can be as long as the query text and
  // its depth is not bounded by kMaxParserDepth. Recursing down the left side would use one stack
  // frame for each operator; the loop below uses a vector instead. Right operands do count as
  // nesting levels in the parser, so recursion is fine for them.
  void expr(const Expr& e) {
    // Binary chains: print the bottom of the left spine, then each
    // operator and right operand on the way up.
    if (const BinaryOp* b = e.as<BinaryOp>()) {
      // For a OR b AND c OR d the spine holds the last OR first and then the first OR. The text
      // starts with a, then the first OR adds its right operand b AND c through a nested expr
      // call, then the last OR adds d.
      std::vector<const BinaryOp*> spine{b};
      // The walk stops at the first left child that is absent or is not a BinaryOp. A Nested node
      // also ends it, so a parenthesized chain starts a spine of its own.
      while (spine.back()->left && spine.back()->left->is<BinaryOp>()) {
        spine.push_back(spine.back()->left->as<BinaryOp>());
      }
      opt_expr(spine.back()->left);
      // Runs from the deepest operator back to the root. The test comes before the decrement, so
      // the body sees the last index down to 0 and the unsigned counter does not wrap while it is
      // in use.
      for (size_t i = spine.size(); i-- > 0;) {
        w(' ');
        w(to_sql(spine[i]->op));
        w(' ');
        opt_expr(spine[i]->right);
      }
      return;
    }
    // Picks the node overload by the type that the variant holds. A new expression type needs an
    // overload of its own below.
    std::visit([&](const auto& n) { node(n); }, e.node);
  }

  // Unwraps alternatives that are stored behind a Box and passes the content to the overload for
  // its type. An empty Box prints nothing.
  template <class T>
  void node(const Box<T>& n) {
    if (n) node(*n);
  }
  void node(const Ident& n) { ident(n); }
  void node(const CompoundIdentifier& n) { list(n.parts, [&](const Ident& i) { ident(i); }, "."); }
  // Grouping is a node of its own, because expr adds no parentheses for precedence. Code that
  // builds a tree by hand must put a Nested around a + b to get (a + b) * c; without it the text
  // reads a + b * c, which means something else.
  void node(const Nested& n) {
    w('(');
    opt_expr(n.expr);
    w(')');
  }
  void node(const IsNull& n) {
    opt_expr(n.expr);
    w(" IS NULL");
  }
  void node(const IsNotNull& n) {
    opt_expr(n.expr);
    w(" IS NOT NULL");
  }
  void node(const IsTruth& n) {
    opt_expr(n.expr);
    w(n.negated ? " IS NOT " : " IS ");
    w(n.value == TruthValue::True ? "TRUE" : n.value == TruthValue::False ? "FALSE" : "UNKNOWN");
  }
  void node(const IsDistinctFrom& n) {
    opt_expr(n.left);
    w(n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ");
    opt_expr(n.right);
  }
  void node(const InList& n) {
    opt_expr(n.expr);
    w(n.negated ? " NOT IN (" : " IN (");
    list(n.list, [&](const Expr& x) { expr(x); });
    w(')');
  }
  void node(const InSubquery& n) {
    opt_expr(n.expr);
    w(n.negated ? " NOT IN (" : " IN (");
    if (n.subquery) query(*n.subquery);
    w(')');
  }
  // The AND here belongs to BETWEEN and is not a BinaryOp. The bounds print without parentheses,
  // so a bound that contains an AND of its own needs a Nested node around it.
  void node(const Between& n) {
    opt_expr(n.expr);
    w(n.negated ? " NOT BETWEEN " : " BETWEEN ");
    opt_expr(n.low);
    w(" AND ");
    opt_expr(n.high);
  }
  // Gives the std::visit in expr an overload to compile against for this type. A BinaryOp that
  // arrives through expr has already been printed by the spine loop, so a change to how operators
  // are written belongs there as well.
  void node(const BinaryOp& n) {
    opt_expr(n.left);
    w(' ');
    w(to_sql(n.op));
    w(' ');
    opt_expr(n.right);
  }
  // NOT goes before the keyword and ANY after it, which gives forms such as a NOT ILIKE ANY (x).
  // The escape is a literal value and not an expression, so it goes through value.
  void node(const Like& n) {
    opt_expr(n.expr);
    if (n.negated) w(" NOT");
    w(n.kind == LikeKind::Like ? " LIKE " : n.kind == LikeKind::ILike ? " ILIKE " : " SIMILAR TO ");
    if (n.any) w("ANY ");
    opt_expr(n.pattern);
    if (n.escape) {
      w(" ESCAPE ");
      value(*n.escape);
    }
  }
  void node(const UnaryOp& n) {
    w(to_sql(n.op));
    // Remembers where the operand's text will begin. For a minus over the number text -1 the
    // buffer is "-" and mark is 1; the operand makes it "--1", out[1] is a minus, and the insert
    // gives "- -1". Looking at the text and not at the child's type also catches a minus that
    // comes from deeper down, such as the left end of a Subscript. The size test covers an operand
    // that printed nothing.
    size_t mark = out.size();
    // NOT is a word and would merge with the operand; the symbols can touch it, as in -a or ~a.
    if (n.op == UnaryOperator::Not) w(' ');
    opt_expr(n.expr);
    // "- -1" must not print as a line comment.
    if (n.op == UnaryOperator::Minus && out.size() > mark && out[mark] == '-') {
      // A nested call inserts at or after its own mark, which lies behind the marks of the calls
      // around it, so their positions stay valid.
      out.insert(mark, 1, ' ');
    }
  }
  void node(const Cast& n) {
    // The postfix form puts no parentheses around its operand, so a sum that is to be cast as a
    // whole must come in as a Nested. The other kinds delimit the operand with their own call
    // syntax.
    if (n.kind == CastKind::DoubleColon) {
      opt_expr(n.expr);
      w("::");
      data_type(n.data_type);
      return;
    }
    w(n.kind == CastKind::Cast ? "CAST(" : n.kind == CastKind::TryCast ? "TRY_CAST(" : "SAFE_CAST(");
    opt_expr(n.expr);
    w(" AS ");
    data_type(n.data_type);
    if (n.format) {
      w(" FORMAT ");
      value(*n.format);
    }
    w(')');
  }
  void node(const Extract& n) {
    w("EXTRACT(");
    w(n.field);
    w(" FROM ");
    opt_expr(n.expr);
    w(')');
  }
  void node(const Position& n) {
    w("POSITION(");
    opt_expr(n.needle);
    w(" IN ");
    opt_expr(n.haystack);
    w(')');
  }
  void node(const Substring& n) {
    w("SUBSTRING(");
    opt_expr(n.expr);
    // Keeps the two spellings apart: SUBSTRING(s, 2, 3) and SUBSTRING(s FROM 2 FOR 3). The start
    // and the length are each optional, and an absent one takes its comma or keyword with it.
    if (n.comma_form) {
      clause(", ", n.substring_from);
      clause(", ", n.substring_for);
    } else {
      clause(" FROM ", n.substring_from);
      clause(" FOR ", n.substring_for);
    }
    w(')');
  }
  void node(const Value& n) { value(n); }
  void node(const TypedString& n) {
    data_type(n.data_type);
    w(' ');
    value(n.value);
  }
  void node(const Case& n) {
    w("CASE");
    // With an operand this is CASE x WHEN 1 THEN ..., which compares x with each value. Without
    // one, each WHEN holds a full condition.
    if (n.operand) {
      w(' ');
      expr(*n.operand);
    }
    for (const CaseWhen& c : n.whens) {
      w(" WHEN ");
      expr(c.condition);
      w(" THEN ");
      expr(c.result);
    }
    clause(" ELSE ", n.else_result);
    w(" END");
  }
  void node(const Exists& n) {
    w(n.negated ? "NOT EXISTS (" : "EXISTS (");
    if (n.subquery) query(*n.subquery);
    w(')');
  }
  void node(const Subquery& n) {
    w('(');
    if (n.query) query(*n.query);
    w(')');
  }
  // A named argument prints its name, then the operator it was given, then the value, as in f(a =>
  // 1). The operator is kept because the three forms are not interchangeable between dialects.
  // Arguments of table functions come through here too.
  void function_arg(const FunctionArg& a) {
    if (a.named) {
      ident(a.name);
      w(a.op == FunctionArgOperator::RightArrow ? " => " : a.op == FunctionArgOperator::Assignment
                                                               ? " := "
                                                               : " = ");
    }
    switch (a.arg.kind) {
      case FunctionArgExprKind::Expr: opt_expr(a.arg.expr); break;
      case FunctionArgExprKind::Wildcard: w('*'); break;
      case FunctionArgExprKind::QualifiedWildcard:
        object_name(a.arg.qualifier);
        w(".*");
        break;
    }
  }
  void function_arguments(const FunctionArguments& a) {
    switch (a.kind) {
      // None prints not even parentheses, as a bare CURRENT_DATE needs, while a List with no
      // arguments prints (). Mixing up the two changes the call.
      case FunctionArgumentsKind::None: return;
      case FunctionArgumentsKind::Subquery:
        w('(');
        if (a.subquery) query(*a.subquery);
        w(')');
        return;
      case FunctionArgumentsKind::List: break;
    }
    const FunctionArgumentList& l = a.list;
    w('(');
    if (l.duplicate_treatment) {
      w(*l.duplicate_treatment == DuplicateTreatment::Distinct ? "DISTINCT " : "ALL ");
    }
    list(l.args, [&](const FunctionArg& x) { function_arg(x); });
    // Clauses inside the parentheses follow the arguments in the order they are stored. No order
    // is imposed here, so whoever builds the list decides it.
    for (const FunctionArgumentClause& c : l.clauses) {
      switch (c.kind) {
        case FunctionArgumentClauseKind::OrderBy:
          w(" ORDER BY ");
          list(c.order_by, [&](const OrderByExpr& o) { order_by_expr(o); });
          break;
        case FunctionArgumentClauseKind::Limit:
          w(" LIMIT ");
          opt_expr(c.limit);
          break;
        case FunctionArgumentClauseKind::IgnoreOrRespectNulls:
          w(c.null_treatment == NullTreatment::IgnoreNulls ? " IGNORE NULLS" : " RESPECT NULLS");
          break;
        case FunctionArgumentClauseKind::Separator:
          w(" SEPARATOR ");
          if (c.separator) value(*c.separator);
          break;
      }
    }
    w(')');
  }
  // Writes parameters before args, so a call with two lists prints as f(0.5)(x); a parameters
  // value of None adds nothing. The closing brace of the {fn ...} form comes right after the
  // arguments, so WITHIN GROUP, FILTER, the null treatment and OVER stand outside it, in that
  // order.
  void node(const Function& n) {
    if (n.uses_odbc_syntax) w("{fn ");
    object_name(n.name);
    function_arguments(n.parameters);
    function_arguments(n.args);
    if (n.uses_odbc_syntax) w('}');
    if (!n.within_group.empty()) {
      w(" WITHIN GROUP (ORDER BY ");
      list(n.within_group, [&](const OrderByExpr& o) { order_by_expr(o); });
      w(')');
    }
    if (n.filter) {
      w(" FILTER (WHERE ");
      expr(*n.filter);
      w(')');
    }
    if (n.null_treatment) {
      w(*n.null_treatment == NullTreatment::IgnoreNulls ? " IGNORE NULLS" : " RESPECT NULLS");
    }
    if (n.over) {
      w(" OVER ");
      window_spec(*n.over);
    }
  }
  void node(const AnyAllOp& n) {
    opt_expr(n.left);
    w(' ');
    w(to_sql(n.op));
    w(n.is_all ? " ALL(" : " ANY(");
    if (n.right) {
      // ANY( has already opened a parenthesis, so a Subquery on the right is printed by its inner
      // query. Going through expr would add the pair from the Subquery node and give ANY((SELECT
      // ...)).
      if (const Subquery* s = n.right->as<Subquery>()) {
        if (s->query) query(*s->query);
      } else {
        expr(*n.right);
      }
    }
    w(')');
  }
  void node(const AtTimeZone& n) {
    opt_expr(n.timestamp);
    w(" AT TIME ZONE ");
    opt_expr(n.time_zone);
  }
  void node(const CeilFloor& n) {
    w(n.is_floor ? "FLOOR(" : "CEIL(");
    opt_expr(n.expr);
    if (!n.field.empty()) {
      w(" TO ");
      w(n.field);
    }
    w(')');
  }
  void node(const Trim& n) {
    w("TRIM(");
    switch (n.trim_where) {
      case TrimWhere::None: break;
      case TrimWhere::Both: w("BOTH "); break;
      case TrimWhere::Leading: w("LEADING "); break;
      case TrimWhere::Trailing: w("TRAILING "); break;
    }
    // FROM is needed as soon as a side or a set of characters is given. The possible results are
    // TRIM(x), TRIM('a' FROM x), TRIM(LEADING FROM x) and TRIM(LEADING 'a' FROM x).
    if (n.trim_what) {
      expr(*n.trim_what);
      w(" FROM ");
    } else if (n.trim_where != TrimWhere::None) {
      w("FROM ");
    }
    opt_expr(n.expr);
    w(')');
  }
  void node(const Overlay& n) {
    w("OVERLAY(");
    opt_expr(n.expr);
    w(" PLACING ");
    opt_expr(n.overlay_what);
    w(" FROM ");
    opt_expr(n.overlay_from);
    clause(" FOR ", n.overlay_for);
    w(')');
  }
  void node(const Collate& n) {
    opt_expr(n.expr);
    w(" COLLATE ");
    object_name(n.collation);
  }
  void node(const Interval& n) {
    w("INTERVAL ");
    opt_expr(n.value);
    if (!n.unit.empty()) {
      w(' ');
      w(n.unit);
    }
  }
  void node(const Array& n) {
    if (n.named) w("ARRAY");
    w('[');
    list(n.elems, [&](const Expr& x) { expr(x); });
    w(']');
  }
  void node(const Tuple& n) {
    w('(');
    list(n.exprs, [&](const Expr& x) { expr(x); });
    w(')');
  }
  void node(const Subscript& n) {
    opt_expr(n.expr);
    w('[');
    opt_expr(n.index);
    w(']');
  }
  void node(const Grouping& n) {
    w(n.kind == GroupingKind::GroupingSets ? "GROUPING SETS (" : n.kind == GroupingKind::Cube
                                                                     ? "CUBE ("
                                                                     : "ROLLUP (");
    list(n.sets, [&](const std::vector<Expr>& set) {
      // A set of one expression drops its parentheses, while a larger or an empty set keeps them.
      // The sets {a, b}, {a} and {} print as GROUPING SETS ((a, b), a, ()), where the empty pair
      // stands for the grand total.
      if (set.size() == 1) {
        expr(set[0]);
      } else {
        w('(');
        list(set, [&](const Expr& x) { expr(x); });
        w(')');
      }
    });
    w(')');
  }

  // ------------------------------------------------------------ ordering, windows
  void order_by_expr(const OrderByExpr& o) {
    expr(o.expr);
    order_options(o);
  }
  // Split from order_by_expr so that index_column can place an operator class between the
  // expression and these options. Direction and null placement have three states: unset prints
  // nothing, which leaves the choice to the database's default.
  void order_options(const OrderByExpr& o) {
    if (o.asc) w(*o.asc ? " ASC" : " DESC");
    if (o.nulls_first) w(*o.nulls_first ? " NULLS FIRST" : " NULLS LAST");
    if (o.with_fill) {
      w(" WITH FILL");
      clause(" FROM ", o.with_fill->from);
      clause(" TO ", o.with_fill->to);
      clause(" STEP ", o.with_fill->step);
    }
  }
  void frame_bound(const WindowFrameBound& b) {
    if (b.kind == WindowFrameBoundKind::CurrentRow) {
      w("CURRENT ROW");
      return;
    }
    // A missing offset on a bound other than CURRENT ROW means UNBOUNDED, so UNBOUNDED PRECEDING
    // and 5 PRECEDING differ just in this field.
    if (b.offset) {
      expr(*b.offset);
    } else {
      w("UNBOUNDED");
    }
    w(b.kind == WindowFrameBoundKind::Preceding ? " PRECEDING" : " FOLLOWING");
  }
  void window_spec(const WindowSpec& s) {
    // OVER w refers to a named window, while OVER (w) starts a new definition based on it. The
    // flag keeps these apart, since both carry window_name.
    if (s.named_only) {
      if (s.window_name) ident(*s.window_name);
      return;
    }
    w('(');
    bool space = false;
    // Writes a space before each part except the first one present. The parts are all optional, so
    // none of them can know by itself whether it comes first. With no parts the result is (), a
    // valid empty window.
    auto sep = [&] {
      if (space) w(' ');
      space = true;
    };
    if (s.window_name) {
      sep();
      ident(*s.window_name);
    }
    if (!s.partition_by.empty()) {
      sep();
      w("PARTITION BY ");
      list(s.partition_by, [&](const Expr& x) { expr(x); });
    }
    if (!s.order_by.empty()) {
      sep();
      w("ORDER BY ");
      list(s.order_by, [&](const OrderByExpr& o) { order_by_expr(o); });
    }
    if (s.window_frame) {
      sep();
      const WindowFrame& f = *s.window_frame;
      w(f.units == WindowFrameUnits::Rows ? "ROWS " : f.units == WindowFrameUnits::Range
                                                          ? "RANGE "
                                                          : "GROUPS ");
      // Without an end bound the short form is used, as in ROWS 5 PRECEDING. BETWEEN can't be left
      // out once there are two bounds.
      if (f.end) {
        w("BETWEEN ");
        frame_bound(f.start);
        w(" AND ");
        frame_bound(*f.end);
      } else {
        frame_bound(f.start);
      }
    }
    w(')');
  }

  // ------------------------------------------------------------ queries
  void query(const Query& q) {
    // WITH comes before the body and so ends with a space. The clauses after the body each start
    // with one, and their order below is the order of the final text, whichever of them are set.
    if (q.with) {
      w("WITH ");
      if (q.with->recursive) w("RECURSIVE ");
      list(q.with->cte_tables, [&](const Cte& c) {
        // In a CTE the alias is the name being defined, so it goes before AS and takes no AS of
        // its own: t (a, b) AS (SELECT ...).
        table_alias(c.alias);
        w(" AS ");
        // Unset means that neither word is printed. A stored false is an explicit NOT MATERIALIZED
        // and must not be treated as absent.
        if (c.materialized) w(*c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ");
        w('(');
        if (c.query) query(*c.query);
        w(')');
        if (c.from) {
          w(" FROM ");
          ident(*c.from);
        }
      });
      w(' ');
    }
    if (q.body) set_expr(*q.body);
    if (q.order_by) {
      const OrderBy& ob = *q.order_by;
      w(" ORDER BY ");
      // ORDER BY ALL has no expression to attach its options to, so direction and null placement
      // live in fields of the OrderBy itself and are printed here and not by order_options.
      if (ob.all) {
        w("ALL");
        if (ob.all_asc) w(*ob.all_asc ? " ASC" : " DESC");
        if (ob.all_nulls_first) w(*ob.all_nulls_first ? " NULLS FIRST" : " NULLS LAST");
      } else {
        list(ob.exprs, [&](const OrderByExpr& o) { order_by_expr(o); });
      }
      if (ob.interpolate) {
        w(" INTERPOLATE");
        // An absent list prints INTERPOLATE alone, while a list that is present but empty prints
        // INTERPOLATE (). Test the optional, not the size of the vector.
        if (ob.interpolate->exprs) {
          w(" (");
          list(*ob.interpolate->exprs, [&](const InterpolateExpr& ie) {
            ident(ie.column);
            clause(" AS ", ie.expr);
          });
          w(')');
        }
      }
    }
    if (q.limit_clause) {
      const LimitClause& lc = *q.limit_clause;
      // The comma form puts the offset first. An offset of 5 with a limit of 10 prints LIMIT 5, 10
      // here and LIMIT 10 OFFSET 5 in the other form, so swapping the two fields would return
      // different rows without an error.
      if (lc.kind == LimitClauseKind::OffsetCommaLimit) {
        w(" LIMIT ");
        if (lc.offset) expr(lc.offset->value);
        w(", ");
        if (lc.limit) expr(*lc.limit);
        if (!lc.limit_by.empty()) {
          w(" BY ");
          list(lc.limit_by, [&](const Expr& x) { expr(x); });
        }
      } else {
        // LIMIT ALL is checked first and hides any stored limit. BY and OFFSET are tested on their
        // own, so an OFFSET can also appear with no LIMIT.
        if (lc.limit_all) {
          w(" LIMIT ALL");
        } else if (lc.limit) {
          w(" LIMIT ");
          expr(*lc.limit);
        }
        if (!lc.limit_by.empty()) {
          w(" BY ");
          list(lc.limit_by, [&](const Expr& x) { expr(x); });
        }
        if (lc.offset) {
          w(" OFFSET ");
          expr(lc.offset->value);
          if (lc.offset->rows == OffsetRows::Row) w(" ROW");
          if (lc.offset->rows == OffsetRows::Rows) w(" ROWS");
        }
      }
    }
    if (q.fetch) {
      w(" FETCH FIRST ");
      // The count is optional: a quantity of 5 gives FETCH FIRST 5 ROWS ONLY, and none gives FETCH
      // FIRST ROWS ONLY. PERCENT has no meaning without a count and is therefore tested inside
      // this branch.
      if (q.fetch->quantity) {
        expr(*q.fetch->quantity);
        if (q.fetch->percent) w(" PERCENT");
        w(' ');
      }
      w(q.fetch->with_ties ? "ROWS WITH TIES" : "ROWS ONLY");
    }
    for (const LockClause& l : q.locks) {
      w(l.lock_type == LockType::Update ? " FOR UPDATE" : " FOR SHARE");
      if (l.of) {
        w(" OF ");
        object_name(*l.of);
      }
      if (l.nonblock == NonBlock::Nowait) w(" NOWAIT");
      if (l.nonblock == NonBlock::SkipLocked) w(" SKIP LOCKED");
    }
    if (q.for_clause) {
      w(" FOR");
      for (const std::string& word : q.for_clause->words) {
        w(' ');
        w(word);
      }
    }
    if (q.settings) {
      w(" SETTINGS ");
      settings(*q.settings);
    }
    if (q.format_clause) {
      w(" FORMAT ");
      // A format clause without a name prints FORMAT NULL, which differs from having no format
      // clause at all.
      if (q.format_clause->ident) {
        ident(*q.format_clause->ident);
      } else {
        w("NULL");
      }
    }
    for (const PipeOperator& p : q.pipe_operators) {
      w(" |> ");
      w(p.name);
      if (!p.exprs.empty()) {
        w(' ');
        list(p.exprs, [&](const Expr& x) { expr(x); });
      }
    }
  }

  void settings(const std::vector<Setting>& s) {
    list(s, [&](const Setting& x) {
      ident(x.key);
      w(" = ");
      expr(x.value);
    });
  }

  // Uses the same loop as expr, because a chain of UNIONs is built in a loop by the parser and can
  // be very long. For A UNION B EXCEPT C the spine is EXCEPT, UNION; A is printed first, then
  // UNION B, then EXCEPT C. No parentheses are added for a right side that is itself a set
  // operation, so grouping has to come from a NestedQuery.
  void set_expr(const SetExpr& s) {
    if (const SetOperation* op = s.as<SetOperation>()) {
      std::vector<const SetOperation*> spine{op};
      while (spine.back()->left && spine.back()->left->is<SetOperation>()) {
        spine.push_back(spine.back()->left->as<SetOperation>());
      }
      if (spine.back()->left) set_expr_node(*spine.back()->left);
      for (size_t i = spine.size(); i-- > 0;) {
        const SetOperation& o = *spine[i];
        w(o.op == SetOperator::Union ? " UNION" : o.op == SetOperator::Except ? " EXCEPT"
                                               : o.op == SetOperator::Intersect ? " INTERSECT"
                                                                                : " MINUS");
        switch (o.set_quantifier) {
          case SetQuantifier::None: break;
          case SetQuantifier::All: w(" ALL"); break;
          case SetQuantifier::Distinct: w(" DISTINCT"); break;
          case SetQuantifier::ByName: w(" BY NAME"); break;
          case SetQuantifier::AllByName: w(" ALL BY NAME"); break;
          case SetQuantifier::DistinctByName: w(" DISTINCT BY NAME"); break;
        }
        w(' ');
        if (o.right) set_expr(*o.right);
      }
      return;
    }
    set_expr_node(s);
  }

  // Prints a single query body. set_expr hands over the bottom of a chain or a body that is no set
  // operation, so the two methods do not send the same node back and forth.
  void set_expr_node(const SetExpr& s) {
    if (const Select* sel = s.as<Select>()) {
      select(*sel);
    } else if (const NestedQuery* nq = s.as<NestedQuery>()) {
      w('(');
      if (nq->query) query(*nq->query);
      w(')');
    } else if (s.is<SetOperation>()) {
      set_expr(s);
    } else if (const Values* v = s.as<Values>()) {
      values(*v);
    } else if (const TableRef* t = s.as<TableRef>()) {
      w("TABLE ");
      object_name(t->name);
    } else if (const StatementBody* b = s.as<StatementBody>()) {
      // Lets a whole statement stand as the body of a query, which is how one such as an INSERT
      // can follow a WITH list.
      if (b->statement) statement(*b->statement);
    }
  }

  void values(const Values& v) {
    w("VALUES ");
    list(v.rows, [&](const std::vector<Expr>& row) {
      // One flag covers the whole list, so either all rows print as ROW(1, 2) or all print as (1,
      // 2).
      if (v.explicit_row) w("ROW");
      w('(');
      list(row, [&](const Expr& x) { expr(x); });
      w(')');
    });
  }

  // Options follow the star directly, and each starts with its own space. The order is fixed here,
  // whatever order the source text had. Both wildcard kinds of select_item share this method.
  void wildcard_options(const WildcardOptions& o) {
    if (o.ilike) {
      w(" ILIKE ");
      quoted(*o.ilike, '\'');
    }
    if (o.exclude) {
      w(" EXCLUDE ");
      // EXCLUDE a and EXCLUDE (a) are both accepted forms, so the flag records which one to print.
      // The EXCEPT list below has the parenthesized form alone.
      if (o.exclude_parenthesized) {
        paren_idents(*o.exclude);
      } else {
        idents(*o.exclude);
      }
    }
    if (o.except) {
      w(" EXCEPT ");
      paren_idents(*o.except);
    }
    if (o.replace) {
      w(" REPLACE (");
      list(*o.replace, [&](const ReplaceElement& r) {
        expr(r.expr);
        w(r.as_keyword ? " AS " : " ");
        ident(r.column_name);
      });
      w(')');
    }
    if (o.rename) {
      w(" RENAME (");
      list(*o.rename, [&](const IdentWithAlias& r) {
        ident(r.ident);
        w(" AS ");
        ident(r.alias);
      });
      w(')');
    }
  }

  void select_item(const SelectItem& item) {
    switch (item.kind) {
      case SelectItemKind::UnnamedExpr: expr(item.expr); break;
      case SelectItemKind::ExprWithAlias:
        expr(item.expr);
        w(" AS ");
        ident(item.alias);
        break;
      case SelectItemKind::QualifiedWildcard:
        // The part before .* can be a plain table name or a whole expression, as in (row_value).*.
        // Just one of the two fields is meaningful for an item, and this flag says which.
        if (item.expr_qualifier) {
          expr(item.expr);
        } else {
          object_name(item.qualifier);
        }
        w(".*");
        wildcard_options(item.options);
        break;
      case SelectItemKind::Wildcard:
        w('*');
        wildcard_options(item.options);
        break;
    }
  }

  // Leaves out the AS, because the place of that word differs: a CTE has it after the alias, a
  // table has it before. opt_alias adds it for tables.
  void table_alias(const TableAlias& a) {
    ident(a.name);
    if (!a.columns.empty()) {
      w(' ');
      paren_idents(a.columns);
    }
  }

  void opt_alias(const std::optional<TableAlias>& a) {
    if (a) {
      w(" AS ");
      table_alias(*a);
    }
  }

  void table_factor(const TableFactor& f) {
    switch (f.kind) {
      case TableFactorKind::Table:
        object_name(f.name);
        if (!f.partitions.empty()) {
          w(" PARTITION ");
          paren_idents(f.partitions);
        }
        if (f.args) {
          w('(');
          list(f.args->args, [&](const FunctionArg& a) { function_arg(a); });
          if (f.args->settings) {
            // The comma belongs between arguments and settings, so it is written only when there
            // is an argument before it: f(1, SETTINGS a = 2) but f(SETTINGS a = 2).
            if (!f.args->args.empty()) w(", ");
            w("SETTINGS ");
            settings(*f.args->settings);
          }
          w(')');
        }
        if (f.with_ordinality) w(" WITH ORDINALITY");
        if (f.sample) {
          w(" TABLESAMPLE ");
          if (!f.sample->method.empty()) {
            w(f.sample->method);
            w(' ');
          }
          w('(');
          opt_expr(f.sample->quantity);
          w(')');
        }
        opt_alias(f.alias);
        if (!f.with_hints.empty()) {
          w(" WITH (");
          list(f.with_hints, [&](const Expr& x) { expr(x); });
          w(')');
        }
        return;
      case TableFactorKind::Derived:
        if (f.lateral) w("LATERAL ");
        w('(');
        if (f.subquery) query(*f.subquery);
        w(')');
        opt_alias(f.alias);
        return;
      case TableFactorKind::NestedJoin:
        // The parentheses keep the inner join as one operand, as in a JOIN (b JOIN c ON ...) ON
        // .... Without them the ON conditions would pair up with different joins.
        w('(');
        if (f.table_with_joins) table_with_joins(*f.table_with_joins);
        w(')');
        opt_alias(f.alias);
        return;
      case TableFactorKind::Unnest:
        w("UNNEST(");
        list(f.array_exprs, [&](const Expr& x) { expr(x); });
        w(')');
        opt_alias(f.alias);
        // The alias comes before WITH ORDINALITY in this case, the reverse of the order used for
        // Table above.
        if (f.with_ordinality) w(" WITH ORDINALITY");
        return;
      case TableFactorKind::Function:
        w("LATERAL ");
        object_name(f.name);
        w('(');
        list(f.function_args, [&](const FunctionArg& a) { function_arg(a); });
        w(')');
        opt_alias(f.alias);
        return;
    }
  }

  // For left and right joins the OUTER word is part of the kind. A full join has one kind for both
  // spellings, so the outer flag chooses between FULL OUTER JOIN and FULL JOIN; the other kinds
  // ignore it.
  static std::string_view join_text(JoinOperatorKind k, bool outer) {
    switch (k) {
      case JoinOperatorKind::Join: return "JOIN";
      case JoinOperatorKind::Inner: return "INNER JOIN";
      case JoinOperatorKind::Left: return "LEFT JOIN";
      case JoinOperatorKind::LeftOuter: return "LEFT OUTER JOIN";
      case JoinOperatorKind::Right: return "RIGHT JOIN";
      case JoinOperatorKind::RightOuter: return "RIGHT OUTER JOIN";
      case JoinOperatorKind::FullOuter: return outer ? "FULL OUTER JOIN" : "FULL JOIN";
      case JoinOperatorKind::CrossJoin: return "CROSS JOIN";
      case JoinOperatorKind::Semi: return "SEMI JOIN";
      case JoinOperatorKind::LeftSemi: return "LEFT SEMI JOIN";
      case JoinOperatorKind::RightSemi: return "RIGHT SEMI JOIN";
      case JoinOperatorKind::Anti: return "ANTI JOIN";
      case JoinOperatorKind::LeftAnti: return "LEFT ANTI JOIN";
      case JoinOperatorKind::RightAnti: return "RIGHT ANTI JOIN";
      case JoinOperatorKind::CrossApply: return "CROSS APPLY";
      case JoinOperatorKind::OuterApply: return "OUTER APPLY";
      case JoinOperatorKind::AsOf: return "ASOF JOIN";
      case JoinOperatorKind::StraightJoin: return "STRAIGHT_JOIN";
    }
    return "";
  }

  // Joins print from left to right in stored order, which is also how they associate. The
  // constraint is split in two: NATURAL goes before the join words, while ON and USING go after
  // the joined table. A kind with no constraint, such as a cross join, prints neither.
  void table_with_joins(const TableWithJoins& t) {
    table_factor(t.relation);
    for (const Join& j : t.joins) {
      const JoinOperator& op = j.join_operator;
      w(' ');
      if (op.constraint.kind == JoinConstraintKind::Natural) w("NATURAL ");
      w(join_text(op.kind, op.outer_keyword));
      w(' ');
      table_factor(j.relation);
      if (op.match_condition) {
        w(" MATCH_CONDITION (");
        expr(*op.match_condition);
        w(')');
      }
      if (op.constraint.kind == JoinConstraintKind::On) {
        w(" ON ");
        if (op.constraint.on) expr(*op.constraint.on);
      } else if (op.constraint.kind == JoinConstraintKind::Using) {
        w(" USING (");
        list(op.constraint.using_columns, [&](const ObjectName& n) { object_name(n); });
        w(')');
      }
    }
  }

  // Writes the clauses in one fixed order, except for WINDOW and QUALIFY. DISTINCT and TOP stand
  // between SELECT and the projection, so they end with a space where the later clauses start with
  // one.
  void select(const Select& s) {
    w("SELECT ");
    if (s.distinct) {
      if (s.distinct->kind == DistinctKind::On) {
        w("DISTINCT ON (");
        list(s.distinct->on, [&](const Expr& x) { expr(x); });
        w(") ");
      } else {
        w("DISTINCT ");
      }
    }
    if (s.top) {
      w("TOP ");
      if (s.top->parenthesized) w('(');
      opt_expr(s.top->quantity);
      if (s.top->parenthesized) w(')');
      if (s.top->percent) w(" PERCENT");
      if (s.top->with_ties) w(" WITH TIES");
      w(' ');
    }
    list(s.projection, [&](const SelectItem& i) { select_item(i); });
    if (s.into) {
      w(" INTO ");
      if (s.into->temporary) w("TEMPORARY ");
      if (s.into->unlogged) w("UNLOGGED ");
      if (s.into->table) w("TABLE ");
      object_name(s.into->name);
    }
    if (!s.from.empty()) {
      w(" FROM ");
      list(s.from, [&](const TableWithJoins& t) { table_with_joins(t); });
    }
    clause(" PREWHERE ", s.prewhere);
    clause(" WHERE ", s.selection);
    // Either ALL or at least one expression brings out the clause, and ALL replaces the
    // expressions. Modifiers such as WITH ROLLUP depend on the clause and are printed inside this
    // branch.
    if (s.group_by.all || !s.group_by.exprs.empty()) {
      w(" GROUP BY ");
      if (s.group_by.all) {
        w("ALL");
      } else {
        list(s.group_by.exprs, [&](const Expr& x) { expr(x); });
      }
      for (GroupByModifier m : s.group_by.modifiers) {
        w(m == GroupByModifier::Rollup ? " WITH ROLLUP" : m == GroupByModifier::Cube
                                                              ? " WITH CUBE"
                                                              : " WITH TOTALS");
      }
    }
    if (!s.cluster_by.empty()) {
      w(" CLUSTER BY ");
      list(s.cluster_by, [&](const Expr& x) { expr(x); });
    }
    if (!s.distribute_by.empty()) {
      w(" DISTRIBUTE BY ");
      list(s.distribute_by, [&](const Expr& x) { expr(x); });
    }
    if (!s.sort_by.empty()) {
      w(" SORT BY ");
      list(s.sort_by, [&](const OrderByExpr& o) { order_by_expr(o); });
    }
    clause(" HAVING ", s.having);
    // WINDOW and QUALIFY are wrapped in lambdas because their order varies. The tree records which
    // came first in window_before_qualify, and the end of the method calls them in that order.
    auto window = [&] {
      if (s.named_window.empty()) return;
      w(" WINDOW ");
      list(s.named_window, [&](const NamedWindowDefinition& d) {
        ident(d.name);
        w(" AS ");
        window_spec(d.window);
      });
    };
    auto qualify = [&] {
      if (!s.qualify) return;
      w(" QUALIFY ");
      expr(*s.qualify);
    };
    if (s.window_before_qualify) {
      window();
      qualify();
    } else {
      qualify();
      window();
    }
  }

  // ------------------------------------------------------------ statements
  static std::string_view conflict_text(ConflictAction a) {
    switch (a) {
      case ConflictAction::Replace: return "REPLACE";
      case ConflictAction::Ignore: return "IGNORE";
      case ConflictAction::Rollback: return "ROLLBACK";
      case ConflictAction::Abort: return "ABORT";
      case ConflictAction::Fail: return "FAIL";
    }
    return "";
  }

  // The parameter is called list_ so that it does not hide the list method, which the body calls
  // twice. A tuple target prints as (a, b) = value, a single one as a = value. INSERT, UPDATE and
  // both upsert forms use this method.
  void assignments(const std::vector<Assignment>& list_) {
    list(list_, [&](const Assignment& a) {
      if (a.target.is_tuple) {
        w('(');
        list(a.target.tuple, [&](const ObjectName& n) { object_name(n); });
        w(')');
      } else {
        object_name(a.target.column);
      }
      w(" = ");
      expr(a.value);
    });
  }

  void returning(const std::optional<std::vector<SelectItem>>& r) {
    if (!r) return;
    w(" RETURNING ");
    list(*r, [&](const SelectItem& i) { select_item(i); });
  }

  // Modifiers go between the verb and the table name, each with a leading space. That is why a
  // plain space is written just before the name, whichever modifiers are present.
  void insert(const Insert& i) {
    w(i.replace_into ? "REPLACE" : "INSERT");
    if (i.priority) {
      w(*i.priority == InsertPriority::LowPriority ? " LOW_PRIORITY"
        : *i.priority == InsertPriority::Delayed   ? " DELAYED"
                                                   : " HIGH_PRIORITY");
    }
    if (i.or_) {
      w(" OR ");
      w(conflict_text(*i.or_));
    }
    if (i.ignore) w(" IGNORE");
    if (i.into) w(" INTO");
    if (i.overwrite) w(" OVERWRITE");
    if (i.table_keyword) w(" TABLE");
    w(' ');
    object_name(i.table_name);
    if (i.table_alias) {
      w(" AS ");
      ident(*i.table_alias);
    }
    if (i.partitioned) {
      w(" PARTITION (");
      list(*i.partitioned, [&](const Expr& x) { expr(x); });
      w(')');
    }
    if (!i.columns.empty()) {
      w(' ');
      paren_idents(i.columns);
    }
    if (!i.after_columns.empty()) {
      w(' ');
      paren_idents(i.after_columns);
    }
    // The row source takes one of three forms, tested in this order: DEFAULT VALUES, a query
    // (which includes VALUES lists), or SET with assignments. SET is the fallback, so a tree with
    // neither of the first two must have assignments.
    if (i.default_values) {
      w(" DEFAULT VALUES");
    } else if (i.source) {
      w(' ');
      query(*i.source);
    } else {
      w(" SET ");
      assignments(i.assignments);
    }
    if (i.insert_alias) {
      w(" AS ");
      object_name(i.insert_alias->row_alias);
      if (!i.insert_alias->col_aliases.empty()) {
        w(' ');
        paren_idents(i.insert_alias->col_aliases);
      }
    }
    if (i.on) {
      if (i.on->kind == OnInsertKind::OnConflict) {
        const OnConflict& c = i.on->on_conflict;
        w(" ON CONFLICT");
        // A named constraint wins over a list of target columns. With neither of them the text is
        // ON CONFLICT followed directly by the action.
        if (c.on_constraint) {
          w(" ON CONSTRAINT ");
          object_name(*c.on_constraint);
        } else if (!c.target_columns.empty()) {
          w(' ');
          paren_idents(c.target_columns);
        }
        if (c.action == OnConflictActionKind::DoNothing) {
          w(" DO NOTHING");
        } else {
          w(" DO UPDATE SET ");
          assignments(c.assignments);
          clause(" WHERE ", c.selection);
        }
      } else {
        w(" ON DUPLICATE KEY UPDATE ");
        assignments(i.on->duplicate_key_update);
      }
    }
    returning(i.returning);
  }

  void update(const Update& u) {
    w("UPDATE ");
    if (u.or_) {
      w("OR ");
      w(conflict_text(*u.or_));
      w(' ');
    }
    table_with_joins(u.table);
    w(" SET ");
    assignments(u.assignments);
    if (u.from) {
      w(" FROM ");
      table_with_joins(*u.from);
    }
    clause(" WHERE ", u.selection);
    returning(u.returning);
  }

  // The tables before FROM are the ones to delete from when FROM holds a join, as in DELETE t1
  // FROM t1 JOIN t2 .... from_keyword is kept apart from the list because the word can be left
  // out. RETURNING is printed ahead of ORDER BY and LIMIT.
  void delete_(const Delete& d) {
    w("DELETE ");
    if (!d.tables.empty()) {
      list(d.tables, [&](const ObjectName& n) { object_name(n); });
      w(' ');
    }
    if (d.from_keyword) w("FROM ");
    list(d.from, [&](const TableWithJoins& t) { table_with_joins(t); });
    if (d.using_) {
      w(" USING ");
      list(*d.using_, [&](const TableWithJoins& t) { table_with_joins(t); });
    }
    clause(" WHERE ", d.selection);
    returning(d.returning);
    if (!d.order_by.empty()) {
      w(" ORDER BY ");
      list(d.order_by, [&](const OrderByExpr& o) { order_by_expr(o); });
    }
    clause(" LIMIT ", d.limit);
  }

  // Each property has three states, and an unset one prints nothing. The leading spaces let
  // callers append this after any constraint without checking whether there is something to print.
  void characteristics(const std::optional<ConstraintCharacteristics>& c) {
    if (!c) return;
    if (c->deferrable) w(*c->deferrable ? " DEFERRABLE" : " NOT DEFERRABLE");
    if (c->initially) {
      w(*c->initially == DeferrableInitial::Deferred ? " INITIALLY DEFERRED" : " INITIALLY IMMEDIATE");
    }
    if (c->enforced) w(*c->enforced ? " ENFORCED" : " NOT ENFORCED");
  }

  static std::string_view action_text(ReferentialAction a) {
    switch (a) {
      case ReferentialAction::Restrict: return "RESTRICT";
      case ReferentialAction::Cascade: return "CASCADE";
      case ReferentialAction::SetNull: return "SET NULL";
      case ReferentialAction::NoAction: return "NO ACTION";
      case ReferentialAction::SetDefault: return "SET DEFAULT";
    }
    return "";
  }

  // Starts at the table name and leaves the REFERENCES word to the caller: a column option begins
  // with it, while a table constraint needs a space before it.
  void references(const ObjectName& table, const std::vector<Ident>& cols,
                  const std::optional<ReferentialAction>& on_delete,
                  const std::optional<ReferentialAction>& on_update) {
    object_name(table);
    if (!cols.empty()) {
      w(' ');
      paren_idents(cols);
    }
    if (on_delete) {
      w(" ON DELETE ");
      w(action_text(*on_delete));
    }
    if (on_update) {
      w(" ON UPDATE ");
      w(action_text(*on_update));
    }
  }

  // Writes no space before the option, so the caller must separate options. create_table also puts
  // an optional CONSTRAINT name in that gap, which is why the space can't be written here.
  void column_option(const ColumnOption& o) {
    switch (o.kind) {
      case ColumnOptionKind::Null: w("NULL"); break;
      case ColumnOptionKind::NotNull: w("NOT NULL"); break;
      case ColumnOptionKind::Default:
        w("DEFAULT ");
        if (o.expr) expr(*o.expr);
        break;
      case ColumnOptionKind::Unique:
        w(o.is_primary ? "PRIMARY KEY" : "UNIQUE");
        characteristics(o.characteristics);
        break;
      case ColumnOptionKind::ForeignKey:
        w("REFERENCES ");
        references(o.foreign_table, o.referred_columns, o.on_delete, o.on_update);
        characteristics(o.characteristics);
        break;
      case ColumnOptionKind::Check:
        w("CHECK (");
        if (o.expr) expr(*o.expr);
        w(')');
        break;
      case ColumnOptionKind::Collate:
        w("COLLATE ");
        object_name(o.collation);
        break;
      case ColumnOptionKind::Comment:
        w("COMMENT ");
        quoted(o.comment, '\'');
        break;
      case ColumnOptionKind::OnUpdate:
        w("ON UPDATE ");
        if (o.expr) expr(*o.expr);
        break;
      case ColumnOptionKind::CharacterSet:
        w("CHARACTER SET ");
        // The character set name is stored in the collation field, which two option kinds share.
        object_name(o.collation);
        break;
      case ColumnOptionKind::Generated:
        w("GENERATED ALWAYS AS (");
        if (o.expr) expr(*o.expr);
        w(')');
        if (o.generated_stored) w(" STORED");
        break;
      case ColumnOptionKind::AutoIncrement: w("AUTO_INCREMENT"); break;
    }
  }

  // The operator class has to stand between the expression and its direction, as in email my_ops
  // DESC. That is why this calls expr and order_options separately and not order_by_expr.
  void index_column(const IndexColumn& c) {
    expr(c.column.expr);
    if (c.operator_class) {
      w(' ');
      object_name(*c.operator_class);
    }
    order_options(c.column);
  }

  void index_columns(const std::vector<IndexColumn>& cols) {
    w('(');
    list(cols, [&](const IndexColumn& c) { index_column(c); });
    w(')');
  }

  void table_constraint(const TableConstraint& c) {
    if (c.name) {
      w("CONSTRAINT ");
      ident(*c.name);
      w(' ');
    }
    // KEY or INDEX after UNIQUE, FULLTEXT or SPATIAL is optional; any display value other than
    // these two prints nothing.
    auto display = [&] {
      if (c.index_type_display == KeyOrIndexDisplay::Key) w(" KEY");
      if (c.index_type_display == KeyOrIndexDisplay::Index) w(" INDEX");
    };
    auto index_name_and_type = [&] {
      if (c.index_name) {
        w(' ');
        ident(*c.index_name);
      }
      if (c.index_type) w(*c.index_type == IndexType::BTree ? " USING BTREE" : " USING HASH");
    };
    auto options = [&] {
      // These USING options come after the column list, while index_type is printed before it.
      // Both positions are kept, so the text follows the tree.
      for (IndexType t : c.index_options) w(t == IndexType::BTree ? " USING BTREE" : " USING HASH");
    };
    // What UNIQUE and PRIMARY KEY print after their own words.
    auto unique_rest = [&] {
      index_name_and_type();
      w(' ');
      index_columns(c.columns);
      options();
      characteristics(c.characteristics);
    };
    switch (c.kind) {
      case TableConstraintKind::Unique:
        w("UNIQUE");
        if (c.nulls_distinct) w(*c.nulls_distinct ? " NULLS DISTINCT" : " NULLS NOT DISTINCT");
        display();
        unique_rest();
        return;
      case TableConstraintKind::PrimaryKey:
        w("PRIMARY KEY");
        unique_rest();
        return;
      case TableConstraintKind::ForeignKey:
        w("FOREIGN KEY");
        if (c.index_name) {
          w(' ');
          ident(*c.index_name);
        }
        w(' ');
        index_columns(c.columns);
        w(" REFERENCES ");
        references(c.foreign_table, c.referred_columns, c.on_delete, c.on_update);
        characteristics(c.characteristics);
        return;
      case TableConstraintKind::Check:
        w("CHECK (");
        if (c.check) expr(*c.check);
        w(')');
        return;
      case TableConstraintKind::Index:
        // Here the word is the start of the constraint and can't be left out, so every display
        // value other than Key prints INDEX.
        w(c.index_type_display == KeyOrIndexDisplay::Key ? "KEY" : "INDEX");
        index_name_and_type();
        w(' ');
        index_columns(c.columns);
        options();
        return;
      case TableConstraintKind::Fulltext:
      case TableConstraintKind::Spatial:
        w(c.kind == TableConstraintKind::Fulltext ? "FULLTEXT" : "SPATIAL");
        display();
        if (c.index_name) {
          w(' ');
          ident(*c.index_name);
        }
        w(' ');
        index_columns(c.columns);
        return;
    }
  }

  void sql_options(const std::vector<SqlOption>& opts) {
    list(opts, [&](const SqlOption& o) {
      ident(o.name);
      w(" = ");
      expr(o.value);
    });
  }

  void create_table(const CreateTable& c) {
    w("CREATE ");
    if (c.or_replace) w("OR REPLACE ");
    if (c.global) w("GLOBAL ");
    if (c.local) w("LOCAL ");
    if (c.temporary) w("TEMPORARY ");
    if (c.external) w("EXTERNAL ");
    if (c.transient) w("TRANSIENT ");
    if (c.volatile_) w("VOLATILE ");
    w("TABLE ");
    if (c.if_not_exists) w("IF NOT EXISTS ");
    object_name(c.name);
    if (c.like) {
      w(" LIKE ");
      object_name(*c.like);
    }
    if (c.clone) {
      w(" CLONE ");
      object_name(*c.clone);
    }
    // The flag makes an explicit empty list print as (), while a table made from LIKE, CLONE or a
    // query can have no list at all. Columns or constraints bring out the parentheses even when
    // the flag is not set.
    if (c.has_column_list || !c.columns.empty() || !c.constraints.empty()) {
      w(" (");
      list(c.columns, [&](const ColumnDef& col) {
        ident(col.name);
        w(' ');
        data_type(col.data_type);
        for (const ColumnOptionDef& o : col.options) {
          w(' ');
          if (o.name) {
            w("CONSTRAINT ");
            ident(*o.name);
            w(' ');
          }
          column_option(o.option);
        }
      });
      // Columns and constraints are two vectors printed as one list, so the comma between them is
      // needed only when both have entries. All columns come before all constraints.
      if (!c.columns.empty() && !c.constraints.empty()) w(", ");
      list(c.constraints, [&](const TableConstraint& tc) { table_constraint(tc); });
      w(')');
    }
    if (!c.with_options.empty()) {
      w(" WITH (");
      sql_options(c.with_options);
      w(')');
    }
    // These options stand outside WITH (...) and are separated by spaces, so sql_options with its
    // commas does not fit here.
    for (const SqlOption& o : c.table_options) {
      w(' ');
      ident(o.name);
      w(" = ");
      expr(o.value);
    }
    if (c.comment) {
      w(" COMMENT ");
      quoted(*c.comment, '\'');
    }
    if (c.query) {
      w(" AS ");
      query(*c.query);
    }
  }

  void create_view(const CreateView& v) {
    w("CREATE ");
    if (v.or_replace) w("OR REPLACE ");
    if (v.or_alter) w("OR ALTER ");
    if (v.temporary) w("TEMPORARY ");
    if (v.materialized) w("MATERIALIZED ");
    // Params are ready-made words printed as stored, each followed by a space, between the known
    // modifiers and VIEW.
    for (const std::string& p : v.params) {
      w(p);
      w(' ');
    }
    w("VIEW ");
    if (v.if_not_exists) w("IF NOT EXISTS ");
    object_name(v.name);
    if (!v.columns.empty()) {
      w(" (");
      list(v.columns, [&](const ViewColumnDef& c) {
        ident(c.name);
        if (c.data_type) {
          w(' ');
          data_type(*c.data_type);
        }
        if (c.options) {
          for (const ColumnOption& o : *c.options) {
            w(' ');
            column_option(o);
          }
        }
      });
      w(')');
    }
    if (!v.options.empty()) {
      w(" WITH (");
      sql_options(v.options);
      w(')');
    }
    if (!v.cluster_by.empty()) {
      w(" CLUSTER BY (");
      list(v.cluster_by, [&](const Expr& x) { expr(x); });
      w(')');
    }
    if (v.comment) {
      // A view comment takes an equals sign, while create_table writes COMMENT 'text' without one.
      w(" COMMENT = ");
      quoted(*v.comment, '\'');
    }
    if (v.to) {
      w(" TO ");
      object_name(*v.to);
    }
    w(" AS ");
    if (v.query) query(*v.query);
    if (v.with_no_schema_binding) w(" WITH NO SCHEMA BINDING");
  }

  void create_index(const CreateIndex& i) {
    w(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
    if (i.concurrently) w("CONCURRENTLY ");
    if (i.if_not_exists) w("IF NOT EXISTS ");
    // The index name is optional. Its trailing space is written inside this branch, so an unnamed
    // index gives CREATE INDEX ON t (a) with single spaces.
    if (i.name) {
      object_name(*i.name);
      w(' ');
    }
    w("ON ");
    object_name(i.table_name);
    if (i.using_) {
      w(" USING ");
      ident(*i.using_);
    }
    w(' ');
    index_columns(i.columns);
    if (!i.include.empty()) {
      w(" INCLUDE ");
      paren_idents(i.include);
    }
    if (i.nulls_distinct) w(*i.nulls_distinct ? " NULLS DISTINCT" : " NULLS NOT DISTINCT");
    if (!i.with.empty()) {
      w(" WITH (");
      list(i.with, [&](const Expr& x) { expr(x); });
      w(')');
    }
    clause(" WHERE ", i.predicate);
  }

  void drop(const Drop& d) {
    w("DROP ");
    if (d.temporary) w("TEMPORARY ");
    switch (d.object_type) {
      case ObjectType::Table: w("TABLE "); break;
      case ObjectType::View: w("VIEW "); break;
      case ObjectType::Index: w("INDEX "); break;
      case ObjectType::Schema: w("SCHEMA "); break;
      case ObjectType::Database: w("DATABASE "); break;
      case ObjectType::Sequence: w("SEQUENCE "); break;
      case ObjectType::MaterializedView: w("MATERIALIZED VIEW "); break;
    }
    if (d.if_exists) w("IF EXISTS ");
    list(d.names, [&](const ObjectName& n) { object_name(n); });
    // Used where an object is dropped from a given table, as in DROP INDEX i ON t.
    if (d.table) {
      w(" ON ");
      object_name(*d.table);
    }
    if (d.cascade) w(" CASCADE");
    if (d.restrict) w(" RESTRICT");
    if (d.purge) w(" PURGE");
  }

  void set_names(const SetNames& s) {
    w("SET NAMES ");
    if (s.is_default) {
      w("DEFAULT");
      return;
    }
    ident(s.charset_name);
    if (s.collation_name) {
      w(" COLLATE ");
      ident(*s.collation_name);
    }
  }

  // Picks the method at compile time from the type held by the variant. The last branch is meant
  // for SetNames, so a new statement type that is not named above ends up in set_names and should
  // fail to compile there; add its branch before the else.
  void statement(const Statement& s) {
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Query>) {
            query(n);
          } else if constexpr (std::is_same_v<N, Insert>) {
            insert(n);
          } else if constexpr (std::is_same_v<N, Update>) {
            update(n);
          } else if constexpr (std::is_same_v<N, Delete>) {
            delete_(n);
          } else if constexpr (std::is_same_v<N, CreateTable>) {
            create_table(n);
          } else if constexpr (std::is_same_v<N, CreateView>) {
            create_view(n);
          } else if constexpr (std::is_same_v<N, CreateIndex>) {
            create_index(n);
          } else if constexpr (std::is_same_v<N, Drop>) {
            drop(n);
          } else {
            set_names(n);
          }
        },
        s.node);
  }
};

// Runs one entry point on a fresh Printer, so calls share no state. The std::move matters: out is
// a member of p and not a local variable itself, so a plain return would copy the whole string.
template <class Fn>
std::string print(Fn&& fn) {
  Printer p;
  fn(p);
  return std::move(p.out);
}

}  // namespace

std::string to_sql(const Expr& e) { return print([&](Printer& p) { p.expr(e); }); }
std::string to_sql(const Query& q) { return print([&](Printer& p) { p.query(q); }); }
std::string to_sql(const SetExpr& s) { return print([&](Printer& p) { p.set_expr(s); }); }
std::string to_sql(const Select& s) { return print([&](Printer& p) { p.select(s); }); }
std::string to_sql(const Statement& s) { return print([&](Printer& p) { p.statement(s); }); }
std::string to_sql(const SelectItem& i) { return print([&](Printer& p) { p.select_item(i); }); }
std::string to_sql(const TableFactor& f) { return print([&](Printer& p) { p.table_factor(f); }); }
std::string to_sql(const TableWithJoins& t) {
  return print([&](Printer& p) { p.table_with_joins(t); });
}
std::string to_sql(const DataType& t) { return print([&](Printer& p) { p.data_type(t); }); }
std::string to_sql(const ObjectName& n) { return print([&](Printer& p) { p.object_name(n); }); }
std::string to_sql(const Ident& i) { return print([&](Printer& p) { p.ident(i); }); }
std::string to_sql(const Value& v) { return print([&](Printer& p) { p.value(v); }); }
std::string to_sql(const OrderByExpr& o) { return print([&](Printer& p) { p.order_by_expr(o); }); }

// Returns views of string literals, which live as long as the program, so callers may keep them.
// There are no spaces around the text; the caller adds them, and AND, OR and XOR depend on that.
// NotEq has the single spelling <>.
std::string_view to_sql(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus: return "+";
    case BinaryOperator::Minus: return "-";
    case BinaryOperator::Multiply: return "*";
    case BinaryOperator::Divide: return "/";
    case BinaryOperator::Modulo: return "%";
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::NotEq: return "<>";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::GtEq: return ">=";
    case BinaryOperator::And: return "AND";
    case BinaryOperator::Or: return "OR";
    case BinaryOperator::Xor: return "XOR";
    case BinaryOperator::StringConcat: return "||";
    case BinaryOperator::Spaceship: return "<=>";
    case BinaryOperator::BitwiseAnd: return "&";
    case BinaryOperator::BitwiseOr: return "|";
    case BinaryOperator::BitwiseXor: return "^";
    case BinaryOperator::ShiftLeft: return "<<";
    case BinaryOperator::ShiftRight: return ">>";
  }
  return "";
}

// NOT is the one word among the symbols, and the UnaryOp printer adds the space that it needs.
std::string_view to_sql(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus: return "+";
    case UnaryOperator::Minus: return "-";
    case UnaryOperator::Not: return "NOT";
    case UnaryOperator::BitwiseNot: return "~";
    case UnaryOperator::Bang: return "!";
  }
  return "";
}

}  // namespace quorlix::sql
