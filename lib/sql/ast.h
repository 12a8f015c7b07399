// The SQL syntax tree: what the parser (sql/parser.h) builds, the printer
// (sql/printer.h) turns back into text, and the engine's binder, planner and
// session inspect and edit.
//
// Protocol
// - Every clause the grammar recognises is kept as a field, also the ones the
//   engine only refuses, so callers can refuse by inspecting fields (or by
//   comparing with a template tree) with their own message.
// - Ownership is by value; a recursive link is a `Box<T>`, an owning pointer
//   that copies deeply and compares the pointees. Every type is copyable
//   (deep copy), movable, and has `operator==` comparing every field, flag,
//   literal text and quote style; source positions (`Span`) never take part.
// - Expressions are `Expr`, a `std::variant` of node structs
//   (`e.as<BinaryOp>()`, `e.is<Ident>()`); they are edited in place through
//   `Expr&` (assign a new `Expr` over the old one). `sql/walk.h` walks them.
// - Left-deep chains of binary operators (a OR b OR ..., 1 + 2 + ...) and of
//   set operations are not depth-limited by the parser, so copying, comparing
//   and destroying walk their left spines iteratively: a 30,000-term chain
//   never exhausts the stack. Every other nesting is bounded by the parser's
//   depth limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorlix::sql {

// Owning pointer with value semantics: copying copies the pointee, equality
// compares pointees (two empty boxes are equal). May be empty where the field
// is optional.
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  explicit Box(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_.get(); }
  T* get() const { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset() { ptr_.reset(); }
  std::unique_ptr<T> release_unique() { return std::move(ptr_); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

template <class T>
Box<T> box(T value) {
  return Box<T>(std::move(value));
}

// 1-based line and column (in characters) of a token in the source text.
struct Location {
  uint64_t line = 0;
  uint64_t column = 0;
};

// Source range of a node. Ignored by equality: trees parsed from texts that
// differ only in layout are equal.
struct Span {
  Location start;
  Location end;
  friend bool operator==(const Span&, const Span&) { return true; }
};

// An identifier as written. `quote_style` is 0 (unquoted), '"' or '`'; a
// SET NAMES charset written as a string keeps '\''.
struct Ident {
  std::string value;
  char quote_style = 0;
  Span span;
  bool operator==(const Ident&) const = default;
};

// A possibly qualified name: parts joined by "." when printed.
struct ObjectName {
  std::vector<Ident> parts;
  bool operator==(const ObjectName&) const = default;
};

// ---------------------------------------------------------------- literals

enum class ValueKind : uint8_t {
  Number,               // text as written (no sign); `is_long` for a trailing L
  SingleQuotedString,   // 'text' ('' unescaped to ')
  HexString,            // X'00ff': the characters between the quotes
  Boolean,              // `boolean`
  Null,
  NationalString,       // N'..'
  EscapedString,        // E'..' (backslash escapes resolved)
  ByteString,           // B'..'
  RawString,            // R'..'
  UnicodeString,        // U&'..'
  DollarQuotedString,   // $tag$..$tag$ (`tag` may be empty)
  Placeholder,          // ?, $1, :name (text as written)
};

struct Value {
  ValueKind kind = ValueKind::Null;
  std::string text;
  bool is_long = false;
  bool boolean = false;
  std::string tag;  // dollar-quote tag
  bool operator==(const Value&) const = default;
};

// ---------------------------------------------------------------- data types

// Each spelling the grammar distinguishes is its own kind, so the written
// type can be printed back and refused by name.
enum class DataTypeKind : uint8_t {
  Int, Integer, BigInt, SmallInt, TinyInt, MediumInt, Int2, Int4, Int8, Int64,
  Real, Float, Float4, Float8, Float64, Double, DoublePrecision,
  Decimal, Numeric, Dec,
  Text, Varchar, NVarchar, Char, Character, CharacterVarying, CharVarying, Clob, String,
  Bool, Boolean,
  Date, Time, Timestamp, Datetime, Interval,
  Binary, Varbinary, Blob, Bytea, Uuid, Json,
  Array,   // element[] or ARRAY<element>
  Enum,    // ENUM('a', ...): `args` hold the values as written (quoted)
  Custom,  // any other name: `custom` plus optional `args` as written
};

enum class CharLengthUnit : uint8_t { None, Characters, Octets };

struct DataType {
  DataTypeKind kind = DataTypeKind::Int;
  // Numeric arguments as written: INT(11), DECIMAL(10,2), FLOAT(24),
  // DOUBLE(10,2), VARCHAR(10), CHAR(3).
  std::optional<uint64_t> precision;
  std::optional<uint64_t> scale;
  bool length_max = false;  // VARCHAR(MAX)
  CharLengthUnit length_unit = CharLengthUnit::None;
  bool is_unsigned = false;  // INT UNSIGNED and friends
  bool is_signed = false;    // INT SIGNED
  ObjectName custom;                // Custom
  std::vector<std::string> args;    // Custom and Enum arguments as written
  Box<DataType> element;            // Array
  bool array_brackets = false;      // Array written element[] (else ARRAY<..>)
  bool operator==(const DataType&) const = default;
};

// ---------------------------------------------------------------- expressions

struct Expr;
struct Query;
struct OrderByExpr;
struct WindowSpec;

enum class BinaryOperator : uint8_t {
  Plus, Minus, Multiply, Divide, Modulo,
  Eq, NotEq, Lt, LtEq, Gt, GtEq,
  And, Or, Xor,
  StringConcat,   // ||
  Spaceship,      // <=>
  BitwiseAnd, BitwiseOr, BitwiseXor,  // & | ^
  ShiftLeft, ShiftRight,              // << >>
};

enum class UnaryOperator : uint8_t {
  Plus, Minus, Not,
  BitwiseNot,  // ~
  Bang,        // ! (prefix)
};

struct CompoundIdentifier {
  std::vector<Ident> parts;
  bool operator==(const CompoundIdentifier&) const = default;
};
struct Nested {  // (expr)
  Box<Expr> expr;
  bool operator==(const Nested&) const = default;
};
struct IsNull {
  Box<Expr> expr;
  bool operator==(const IsNull&) const = default;
};
struct IsNotNull {
  Box<Expr> expr;
  bool operator==(const IsNotNull&) const = default;
};
enum class TruthValue : uint8_t { True, False, Unknown };
struct IsTruth {  // expr IS [NOT] TRUE/FALSE/UNKNOWN
  Box<Expr> expr;
  TruthValue value = TruthValue::True;
  bool negated = false;
  bool operator==(const IsTruth&) const = default;
};
struct IsDistinctFrom {  // left IS [NOT] DISTINCT FROM right
  Box<Expr> left;
  Box<Expr> right;
  bool negated = false;  // IS NOT DISTINCT FROM
  bool operator==(const IsDistinctFrom&) const = default;
};
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;  // may be empty under the engine's dialect
  bool negated = false;
  bool operator==(const InList&) const;
};
struct InSubquery {
  Box<Expr> expr;
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const InSubquery&) const = default;
};
struct Between {
  Box<Expr> expr;
  bool negated = false;
  Box<Expr> low;
  Box<Expr> high;
  bool operator==(const Between&) const = default;
};
struct BinaryOp {
  Box<Expr> left;
  BinaryOperator op = BinaryOperator::Plus;
  Box<Expr> right;
  bool operator==(const BinaryOp&) const = default;
};
enum class LikeKind : uint8_t { Like, ILike, SimilarTo };
// [NOT] LIKE / ILIKE / SIMILAR TO. `any` is LIKE ANY (...).
struct Like {
  LikeKind kind = LikeKind::Like;
  bool negated = false;
  bool any = false;
  Box<Expr> expr;
  Box<Expr> pattern;
  std::optional<Value> escape;
  bool operator==(const Like&) const = default;
};
struct UnaryOp {
  UnaryOperator op = UnaryOperator::Minus;
  Box<Expr> expr;
  bool operator==(const UnaryOp&) const = default;
};
enum class CastKind : uint8_t { Cast, TryCast, SafeCast, DoubleColon };
struct Cast {
  CastKind kind = CastKind::Cast;
  Box<Expr> expr;
  DataType data_type;
  std::optional<Value> format;  // CAST(x AS T FORMAT 'f')
  bool operator==(const Cast&) const = default;
};
struct Extract {  // EXTRACT(field FROM expr); field upper-cased keyword text
  std::string field;
  Box<Expr> expr;
  bool operator==(const Extract&) const = default;
};
struct Position {  // POSITION(needle IN haystack)
  Box<Expr> needle;
  Box<Expr> haystack;
  bool operator==(const Position&) const = default;
};
struct Substring {  // SUBSTRING(expr FROM a FOR b) or SUBSTRING(expr, a, b)
  Box<Expr> expr;
  Box<Expr> substring_from;
  Box<Expr> substring_for;
  bool comma_form = false;
  bool operator==(const Substring&) const = default;
};
struct TypedString {  // DATE '2020-01-01'
  DataType data_type;
  Value value;
  bool operator==(const TypedString&) const = default;
};
struct CaseWhen;
struct Case {
  Box<Expr> operand;
  std::vector<CaseWhen> whens;
  Box<Expr> else_result;
  bool operator==(const Case&) const;
};
struct Exists {
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const Exists&) const = default;
};
struct Subquery {  // (query) used as a value
  Box<Query> query;
  bool operator==(const Subquery&) const = default;
};

// Function calls.
enum class FunctionArgExprKind : uint8_t { Expr, QualifiedWildcard, Wildcard };
struct FunctionArgExpr {
  FunctionArgExprKind kind = FunctionArgExprKind::Expr;
  Box<Expr> expr;  // Expr
  ObjectName qualifier;   // QualifiedWildcard: t.*
  bool operator==(const FunctionArgExpr&) const = default;
};
enum class FunctionArgOperator : uint8_t { RightArrow /* => */, Assignment /* := */, Equals /* = */ };
struct FunctionArg {
  bool named = false;
  Ident name;                                              // named only
  FunctionArgOperator op = FunctionArgOperator::RightArrow;  // named only
  FunctionArgExpr arg;
  bool operator==(const FunctionArg&) const = default;
};
enum class DuplicateTreatment : uint8_t { Distinct, All };
enum class NullTreatment : uint8_t { IgnoreNulls, RespectNulls };
// A clause written inside the argument parentheses after the arguments.
enum class FunctionArgumentClauseKind : uint8_t { OrderBy, Limit, IgnoreOrRespectNulls, Separator };
struct FunctionArgumentClause {
  FunctionArgumentClauseKind kind = FunctionArgumentClauseKind::OrderBy;
  std::vector<OrderByExpr> order_by;  // OrderBy
  Box<Expr> limit;             // Limit
  NullTreatment null_treatment = NullTreatment::IgnoreNulls;
  std::optional<Value> separator;     // Separator
  bool operator==(const FunctionArgumentClause&) const;
};
struct FunctionArgumentList {
  std::optional<DuplicateTreatment> duplicate_treatment;
  std::vector<FunctionArg> args;
  std::vector<FunctionArgumentClause> clauses;
  bool operator==(const FunctionArgumentList&) const = default;
};
enum class FunctionArgumentsKind : uint8_t {
  None,      // CURRENT_DATE-style call without parentheses
  Subquery,  // f(SELECT ...)
  List,      // f(...), possibly empty
};
struct FunctionArguments {
  FunctionArgumentsKind kind = FunctionArgumentsKind::List;
  FunctionArgumentList list;
  Box<Query> subquery;
  bool operator==(const FunctionArguments&) const = default;
};
struct Function {
  ObjectName name;
  FunctionArguments parameters;  // f(params)(args): kind None when absent
  FunctionArguments args;
  Box<Expr> filter;       // FILTER (WHERE e)
  std::optional<NullTreatment> null_treatment;  // after the parentheses
  Box<WindowSpec> over;          // OVER (...) or OVER name
  std::vector<OrderByExpr> within_group;
  bool uses_odbc_syntax = false;  // {fn f(...)}
  bool operator==(const Function&) const;
};

// Forms kept only so the engine can name and refuse them.
struct AnyAllOp {  // left op ANY|ALL (right)
  Box<Expr> left;
  BinaryOperator op = BinaryOperator::Eq;
  Box<Expr> right;  // an expression, or a Subquery node
  bool is_all = false;
  bool operator==(const AnyAllOp&) const = default;
};
struct AtTimeZone {
  Box<Expr> timestamp;
  Box<Expr> time_zone;
  bool operator==(const AtTimeZone&) const = default;
};
struct CeilFloor {  // CEIL(e [TO field]) / FLOOR(e [TO field])
  bool is_floor = false;
  Box<Expr> expr;
  std::string field;  // upper-cased field after TO, or empty
  bool operator==(const CeilFloor&) const = default;
};
enum class TrimWhere : uint8_t { None, Both, Leading, Trailing };
struct Trim {  // TRIM([where] [what FROM] expr)
  TrimWhere trim_where = TrimWhere::None;
  Box<Expr> trim_what;
  Box<Expr> expr;
  bool operator==(const Trim&) const = default;
};
struct Overlay {  // OVERLAY(expr PLACING what FROM a [FOR b])
  Box<Expr> expr;
  Box<Expr> overlay_what;
  Box<Expr> overlay_from;
  Box<Expr> overlay_for;
  bool operator==(const Overlay&) const = default;
};
struct Collate {
  Box<Expr> expr;
  ObjectName collation;
  bool operator==(const Collate&) const = default;
};
struct Interval {  // INTERVAL value [unit]
  Box<Expr> value;
  std::string unit;  // upper-cased, may be empty
  bool operator==(const Interval&) const = default;
};
struct Array {  // [a, b] or ARRAY[a, b]
  std::vector<Expr> elems;
  bool named = false;
  bool operator==(const Array&) const;
};
struct Tuple {  // (a, b)
  std::vector<Expr> exprs;
  bool operator==(const Tuple&) const;
};
struct Subscript {  // expr[index]
  Box<Expr> expr;
  Box<Expr> index;
  bool operator==(const Subscript&) const = default;
};
enum class GroupingKind : uint8_t { GroupingSets, Cube, Rollup };
struct Grouping {  // GROUPING SETS (...), CUBE (...), ROLLUP (...)
  GroupingKind kind = GroupingKind::Rollup;
  std::vector<std::vector<Expr>> sets;
  bool operator==(const Grouping&) const;
};

// Node kinds held behind a Box inside `Expr::node`, so that an `Expr` stays
// small (a VALUES cell is one Expr). `as<T>()` and `is<T>()` hide the box;
// code that visits `node` directly sees `Box<T>` for these.
template <class T>
inline constexpr bool kBoxedExprNode = std::is_same_v<T, Function> || std::is_same_v<T, Cast> ||
                                       std::is_same_v<T, Like> || std::is_same_v<T, TypedString>;

// The expression node. Alternatives in a fixed order; new forms are added at
// the end so existing code keeps its meaning. Use `as<T>()` / `is<T>()`.
struct Expr {
  using Node = std::variant<Ident, CompoundIdentifier, Nested, IsNull, IsNotNull, InList,
                            InSubquery, Between, BinaryOp, Box<Like>, UnaryOp, Box<Cast>, Extract,
                            Position, Substring, Value, Box<TypedString>, Case, Exists, Subquery,
                            Box<Function>, IsTruth, IsDistinctFrom, AnyAllOp, AtTimeZone, CeilFloor,
                            Trim, Overlay, Collate, Interval, Array, Tuple, Subscript, Grouping>;
  Node node;

  // The default and move constructors are out of line: building or moving
  // the variant here would need every node type complete, and some are only
  // declared at this point (clang checks that where g++ does not).
  Expr();
  template <class T, class D = std::decay_t<T>,
            class = std::enable_if_t<!std::is_same_v<D, Expr> &&
                                     (kBoxedExprNode<D> || std::is_constructible_v<Node, T&&>)>>
  Expr(T&& n) : node(wrap(std::forward<T>(n))) {}  // NOLINT: implicit from any node
  Expr(const Expr& other);
  Expr(Expr&& other) noexcept;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();

  template <class T>
  bool is() const {
    if constexpr (kBoxedExprNode<T>) {
      return std::holds_alternative<Box<T>>(node);
    } else {
      return std::holds_alternative<T>(node);
    }
  }
  template <class T>
  T* as() {
    if constexpr (kBoxedExprNode<T>) {
      Box<T>* b = std::get_if<Box<T>>(&node);
      return b ? b->get() : nullptr;
    } else {
      return std::get_if<T>(&node);
    }
  }
  template <class T>
  const T* as() const {
    return const_cast<Expr*>(this)->as<T>();
  }

  bool operator==(const Expr& other) const;

 private:
  template <class T>
  static Node wrap(T&& n) {
    using D = std::decay_t<T>;
    if constexpr (kBoxedExprNode<D>) {
      return Node(Box<D>(D(std::forward<T>(n))));
    } else {
      return Node(std::forward<T>(n));
    }
  }
};

struct CaseWhen {
  Expr condition;
  Expr result;
  bool operator==(const CaseWhen&) const = default;
};

// ---------------------------------------------------------------- ordering, windows

struct WithFill {
  Box<Expr> from;
  Box<Expr> to;
  Box<Expr> step;
  bool operator==(const WithFill&) const = default;
};

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // unset / ASC / DESC
  std::optional<bool> nulls_first;  // unset / NULLS FIRST / NULLS LAST
  std::optional<WithFill> with_fill;
  bool operator==(const OrderByExpr&) const = default;
};

struct InterpolateExpr {
  Ident column;
  std::optional<Expr> expr;
  bool operator==(const InterpolateExpr&) const = default;
};
struct Interpolate {
  std::optional<std::vector<InterpolateExpr>> exprs;
  bool operator==(const Interpolate&) const = default;
};

struct OrderBy {
  bool all = false;  // ORDER BY ALL [ASC|DESC] [NULLS ...]: options in all_options
  std::vector<OrderByExpr> exprs;
  std::optional<bool> all_asc;
  std::optional<bool> all_nulls_first;
  std::optional<Interpolate> interpolate;
  bool operator==(const OrderBy&) const = default;
};

enum class WindowFrameUnits : uint8_t { Rows, Range, Groups };
enum class WindowFrameBoundKind : uint8_t { CurrentRow, Preceding, Following };
struct WindowFrameBound {
  WindowFrameBoundKind kind = WindowFrameBoundKind::CurrentRow;
  Box<Expr> offset;  // empty: UNBOUNDED
  bool operator==(const WindowFrameBound&) const = default;
};
struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;  // BETWEEN start AND end
  bool operator==(const WindowFrame&) const = default;
};
// OVER name, or OVER ([name] [PARTITION BY ..] [ORDER BY ..] [frame]).
struct WindowSpec {
  bool named_only = false;  // OVER w (no parentheses)
  std::optional<Ident> window_name;
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> window_frame;
  bool operator==(const WindowSpec&) const = default;
};

// ---------------------------------------------------------------- queries

struct SetExpr;
struct Statement;
struct TableWithJoins;
struct Setting;

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  bool operator==(const TableAlias&) const = default;
};

struct Cte {
  TableAlias alias;
  Box<Query> query;
  std::optional<bool> materialized;  // MATERIALIZED (true) / NOT MATERIALIZED (false)
  std::optional<Ident> from;
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  std::vector<Cte> cte_tables;
  bool operator==(const With&) const = default;
};

// Wildcard options; all empty is the plain wildcard.
struct ReplaceElement {
  Expr expr;
  Ident column_name;
  bool as_keyword = true;
  bool operator==(const ReplaceElement&) const = default;
};
struct IdentWithAlias {
  Ident ident;
  Ident alias;
  bool operator==(const IdentWithAlias&) const = default;
};
struct WildcardOptions {
  std::optional<std::string> ilike;                      // * ILIKE 'pat'
  std::optional<std::vector<Ident>> exclude;             // * EXCLUDE (a, b) / EXCLUDE a
  bool exclude_parenthesized = true;
  std::optional<std::vector<Ident>> except;              // * EXCEPT (a, b)
  std::optional<std::vector<ReplaceElement>> replace;    // * REPLACE (e AS a)
  std::optional<std::vector<IdentWithAlias>> rename;     // * RENAME (a AS b)
  bool is_plain() const {
    return !ilike && !exclude && !except && !replace && !rename;
  }
  bool operator==(const WildcardOptions&) const = default;
};

enum class SelectItemKind : uint8_t { UnnamedExpr, ExprWithAlias, QualifiedWildcard, Wildcard };
struct SelectItem {
  SelectItemKind kind = SelectItemKind::UnnamedExpr;
  Expr expr;                 // UnnamedExpr, ExprWithAlias
  Ident alias;               // ExprWithAlias
  ObjectName qualifier;      // QualifiedWildcard: qualifier.*
  // QualifiedWildcard whose qualifier is an expression, as in f(x).* or
  // (a).*: the expression is in `expr` and `qualifier` stays empty.
  bool expr_qualifier = false;
  WildcardOptions options;   // wildcards
  bool operator==(const SelectItem&) const = default;
};

enum class JoinOperatorKind : uint8_t {
  Join,        // JOIN
  Inner,       // INNER JOIN
  Left,        // LEFT JOIN
  LeftOuter,   // LEFT OUTER JOIN
  Right,       // RIGHT JOIN
  RightOuter,  // RIGHT OUTER JOIN
  FullOuter,   // FULL [OUTER] JOIN (outer keyword in `outer_keyword`)
  CrossJoin,   // CROSS JOIN
  Semi,        // SEMI JOIN
  LeftSemi,    // LEFT SEMI JOIN
  RightSemi,   // RIGHT SEMI JOIN
  Anti,        // ANTI JOIN
  LeftAnti,    // LEFT ANTI JOIN
  RightAnti,   // RIGHT ANTI JOIN
  CrossApply,  // CROSS APPLY
  OuterApply,  // OUTER APPLY
  AsOf,        // ASOF JOIN .. MATCH_CONDITION (e)
  StraightJoin,  // STRAIGHT_JOIN
};
enum class JoinConstraintKind : uint8_t { None, On, Using, Natural };
struct JoinConstraint {
  JoinConstraintKind kind = JoinConstraintKind::None;
  std::optional<Expr> on;
  std::vector<ObjectName> using_columns;
  bool operator==(const JoinConstraint&) const = default;
};

enum class TableFactorKind : uint8_t {
  Table,       // name [(args)] [AS alias]
  Derived,     // [LATERAL] (query) [AS alias]
  NestedJoin,  // (t JOIN u ...) [AS alias]
  Unnest,      // UNNEST(e, ...) [AS alias] [WITH ORDINALITY]
  Function,    // LATERAL f(args) [AS alias]
};
struct TableFunctionArgs {
  std::vector<FunctionArg> args;
  std::optional<std::vector<Setting>> settings;
  bool operator==(const TableFunctionArgs&) const;
};
struct TableSample {  // TABLESAMPLE method (quantity)
  std::string method;
  Box<Expr> quantity;
  bool operator==(const TableSample&) const = default;
};
struct TableFactor {
  TableFactorKind kind = TableFactorKind::Table;
  ObjectName name;                         // Table, Function
  std::optional<TableAlias> alias;
  std::optional<TableFunctionArgs> args;   // Table: name(args)
  std::vector<Expr> with_hints;            // Table: WITH (hints)
  bool with_ordinality = false;            // Table, Unnest
  std::vector<Ident> partitions;           // Table: PARTITION (p, ..)
  std::optional<TableSample> sample;       // Table
  bool lateral = false;                    // Derived, Function
  Box<Query> subquery;                     // Derived
  Box<TableWithJoins> table_with_joins;    // NestedJoin
  std::vector<Expr> array_exprs;           // Unnest
  std::vector<FunctionArg> function_args;  // Function
  bool operator==(const TableFactor&) const = default;
};

struct JoinOperator {
  JoinOperatorKind kind = JoinOperatorKind::Join;
  bool outer_keyword = false;  // FULL OUTER JOIN
  JoinConstraint constraint;
  std::optional<Expr> match_condition;  // AsOf
  bool operator==(const JoinOperator&) const = default;
};
struct Join {
  TableFactor relation;
  JoinOperator join_operator;
  bool operator==(const Join&) const = default;
};
struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

enum class DistinctKind : uint8_t { Distinct, On };
struct Distinct {
  DistinctKind kind = DistinctKind::Distinct;
  std::vector<Expr> on;
  bool operator==(const Distinct&) const = default;
};

struct Top {  // TOP n [PERCENT] [WITH TIES]
  Box<Expr> quantity;
  bool parenthesized = false;
  bool percent = false;
  bool with_ties = false;
  bool operator==(const Top&) const = default;
};

struct SelectInto {  // INTO [TEMPORARY|UNLOGGED] [TABLE] name
  bool temporary = false;
  bool unlogged = false;
  bool table = false;
  ObjectName name;
  bool operator==(const SelectInto&) const = default;
};

enum class GroupByModifier : uint8_t { Rollup, Cube, Totals };
struct GroupByExpr {
  bool all = false;  // GROUP BY ALL
  std::vector<Expr> exprs;
  std::vector<GroupByModifier> modifiers;  // WITH ROLLUP / WITH CUBE / WITH TOTALS
  bool operator==(const GroupByExpr&) const = default;
};

struct NamedWindowDefinition {  // WINDOW name AS (window) | name AS other
  Ident name;
  WindowSpec window;
  bool operator==(const NamedWindowDefinition&) const = default;
};

struct Select {
  std::optional<Distinct> distinct;
  std::optional<Top> top;
  std::vector<SelectItem> projection;
  std::optional<SelectInto> into;
  std::vector<TableWithJoins> from;
  std::optional<Expr> prewhere;
  std::optional<Expr> selection;  // WHERE
  GroupByExpr group_by;
  std::vector<Expr> cluster_by;
  std::vector<Expr> distribute_by;
  std::vector<OrderByExpr> sort_by;
  std::optional<Expr> having;
  std::vector<NamedWindowDefinition> named_window;
  std::optional<Expr> qualify;
  bool window_before_qualify = false;
  bool operator==(const Select&) const = default;
};

enum class SetOperator : uint8_t { Union, Except, Intersect, Minus };
enum class SetQuantifier : uint8_t { None, All, Distinct, ByName, AllByName, DistinctByName };

struct SetOperation {
  SetOperator op = SetOperator::Union;
  SetQuantifier set_quantifier = SetQuantifier::None;
  Box<SetExpr> left;
  Box<SetExpr> right;
  bool operator==(const SetOperation&) const = default;
};

struct Values {
  bool explicit_row = false;  // VALUES ROW(1, 2), ROW(3, 4)
  std::vector<std::vector<Expr>> rows;
  bool operator==(const Values&) const = default;
};

struct NestedQuery {  // a parenthesised query used as a body
  Box<Query> query;
  bool operator==(const NestedQuery&) const = default;
};

struct TableRef {  // TABLE name
  ObjectName name;
  bool operator==(const TableRef&) const = default;
};

struct StatementBody {  // INSERT/UPDATE/DELETE used as a body
  Box<Statement> statement;
  bool operator==(const StatementBody&) const = default;
};

struct SetExpr {
  using Node = std::variant<Select, NestedQuery, SetOperation, Values, TableRef, StatementBody>;
  Node node;

  SetExpr();  // out of line, as in Expr
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, SetExpr> &&
                                              std::is_constructible_v<Node, T&&>>>
  SetExpr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT
  SetExpr(const SetExpr& other);
  SetExpr(SetExpr&& other) noexcept;
  SetExpr& operator=(const SetExpr& other);
  SetExpr& operator=(SetExpr&& other) noexcept;
  ~SetExpr();

  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }

  bool operator==(const SetExpr& other) const;
};

// LIMIT e | LIMIT ALL | OFFSET e | LIMIT e OFFSET e | LIMIT a, b | LIMIT n BY e.
enum class OffsetRows : uint8_t { None, Row, Rows };
struct Offset {
  Expr value;
  OffsetRows rows = OffsetRows::None;
  bool operator==(const Offset&) const = default;
};
enum class LimitClauseKind : uint8_t {
  LimitOffset,       // [LIMIT e | LIMIT ALL] [OFFSET e] [BY ...]
  OffsetCommaLimit,  // LIMIT offset, limit
};
struct LimitClause {
  LimitClauseKind kind = LimitClauseKind::LimitOffset;
  std::optional<Expr> limit;  // LIMIT e (for OffsetCommaLimit: the second number)
  bool limit_all = false;     // LIMIT ALL
  std::optional<Offset> offset;
  std::vector<Expr> limit_by;
  bool operator==(const LimitClause&) const = default;
};

struct Fetch {  // FETCH FIRST [n [PERCENT]] ROWS {ONLY | WITH TIES}
  bool with_ties = false;
  bool percent = false;
  std::optional<Expr> quantity;
  bool operator==(const Fetch&) const = default;
};

enum class LockType : uint8_t { Update, Share };
enum class NonBlock : uint8_t { None, Nowait, SkipLocked };
struct LockClause {
  LockType lock_type = LockType::Update;
  std::optional<ObjectName> of;
  NonBlock nonblock = NonBlock::None;
  bool operator==(const LockClause&) const = default;
};

// FOR XML/JSON/BROWSE (kept as the words written after FOR, upper-cased).
struct ForClause {
  std::vector<std::string> words;
  bool operator==(const ForClause&) const = default;
};

struct Setting {  // SETTINGS key = value
  Ident key;
  Expr value;
  bool operator==(const Setting&) const = default;
};

struct FormatClause {  // FORMAT ident | FORMAT NULL
  std::optional<Ident> ident;
  bool operator==(const FormatClause&) const = default;
};

// |> operator ... (kept as the operator keyword and its expressions).
struct PipeOperator {
  std::string name;  // upper-cased keyword(s): WHERE, SELECT, LIMIT, ...
  std::vector<Expr> exprs;
  bool operator==(const PipeOperator&) const = default;
};

struct Query {
  Box<With> with;
  Box<SetExpr> body;
  Box<OrderBy> order_by;
  std::optional<LimitClause> limit_clause;
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  std::optional<ForClause> for_clause;
  std::optional<std::vector<Setting>> settings;
  std::optional<FormatClause> format_clause;
  std::vector<PipeOperator> pipe_operators;
  bool operator==(const Query&) const = default;
};

// ---------------------------------------------------------------- statements

enum class ConflictAction : uint8_t { Replace, Ignore, Rollback, Abort, Fail };  // OR ...

struct AssignmentTarget {
  bool is_tuple = false;
  ObjectName column;               // column name
  std::vector<ObjectName> tuple;   // (a, b) = ...
  bool operator==(const AssignmentTarget&) const = default;
};
struct Assignment {
  AssignmentTarget target;
  Expr value;
  bool operator==(const Assignment&) const = default;
};

enum class OnConflictActionKind : uint8_t { DoNothing, DoUpdate };
struct OnConflict {  // ON CONFLICT [(cols) | ON CONSTRAINT name] DO ...
  std::vector<Ident> target_columns;
  std::optional<ObjectName> on_constraint;
  OnConflictActionKind action = OnConflictActionKind::DoNothing;
  std::vector<Assignment> assignments;
  std::optional<Expr> selection;
  bool operator==(const OnConflict&) const = default;
};
enum class OnInsertKind : uint8_t { OnConflict, DuplicateKeyUpdate };
struct OnInsert {
  OnInsertKind kind = OnInsertKind::OnConflict;
  OnConflict on_conflict;
  std::vector<Assignment> duplicate_key_update;
  bool operator==(const OnInsert&) const = default;
};
enum class InsertPriority : uint8_t { LowPriority, Delayed, HighPriority };
struct InsertAliases {  // VALUES (...) AS row_alias [(col_aliases)]
  ObjectName row_alias;
  std::vector<Ident> col_aliases;
  bool operator==(const InsertAliases&) const = default;
};

struct Insert {
  std::optional<ConflictAction> or_;  // INSERT OR REPLACE / IGNORE / ...
  bool ignore = false;                // INSERT IGNORE
  bool into = false;                  // INTO written
  bool replace_into = false;          // REPLACE INTO
  bool overwrite = false;             // INSERT OVERWRITE
  bool table_keyword = false;         // INSERT INTO TABLE t
  std::optional<InsertPriority> priority;
  ObjectName table_name;
  std::optional<Ident> table_alias;
  std::vector<Ident> columns;
  std::optional<std::vector<Expr>> partitioned;  // PARTITION (..)
  std::vector<Ident> after_columns;              // columns after PARTITION
  Box<Query> source;                              // empty: DEFAULT VALUES or SET form
  bool default_values = false;                    // DEFAULT VALUES
  std::vector<Assignment> assignments;            // INSERT ... SET a = 1
  std::optional<InsertAliases> insert_alias;
  std::optional<OnInsert> on;
  std::optional<std::vector<SelectItem>> returning;
  std::optional<std::vector<Setting>> settings;
  std::optional<FormatClause> format_clause;
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::optional<ConflictAction> or_;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::optional<TableWithJoins> from;
  std::optional<Expr> selection;
  std::optional<std::vector<SelectItem>> returning;
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::vector<ObjectName> tables;  // DELETE t1, t2 FROM ...
  bool from_keyword = true;        // false: DELETE t WHERE ... (no FROM)
  std::vector<TableWithJoins> from;
  std::optional<std::vector<TableWithJoins>> using_;
  std::optional<Expr> selection;
  std::optional<std::vector<SelectItem>> returning;
  std::vector<OrderByExpr> order_by;
  std::optional<Expr> limit;
  bool operator==(const Delete&) const = default;
};

// Constraint characteristics: [NOT] DEFERRABLE, INITIALLY DEFERRED|IMMEDIATE,
// [NOT] ENFORCED.
enum class DeferrableInitial : uint8_t { Immediate, Deferred };
struct ConstraintCharacteristics {
  std::optional<bool> deferrable;
  std::optional<DeferrableInitial> initially;
  std::optional<bool> enforced;
  bool operator==(const ConstraintCharacteristics&) const = default;
};

enum class ReferentialAction : uint8_t { Restrict, Cascade, SetNull, NoAction, SetDefault };

enum class ColumnOptionKind : uint8_t {
  Null, NotNull, Default, Unique /* also PRIMARY KEY */, ForeignKey, Check, Collate,
  Comment, OnUpdate, CharacterSet, Generated, AutoIncrement,
};
struct ColumnOption {
  ColumnOptionKind kind = ColumnOptionKind::Null;
  std::optional<Expr> expr;        // Default, Check, OnUpdate, Generated (AS (e))
  bool is_primary = false;         // Unique: PRIMARY KEY
  std::optional<ConstraintCharacteristics> characteristics;  // Unique, ForeignKey
  ObjectName foreign_table;        // ForeignKey (REFERENCES t (cols))
  std::vector<Ident> referred_columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  ObjectName collation;            // Collate, CharacterSet
  std::string comment;             // Comment
  bool generated_stored = false;   // Generated ... STORED
  bool operator==(const ColumnOption&) const = default;
};
struct ColumnOptionDef {
  std::optional<Ident> name;  // CONSTRAINT name
  ColumnOption option;
  bool operator==(const ColumnOptionDef&) const = default;
};
struct ColumnDef {
  Ident name;
  DataType data_type;
  std::vector<ColumnOptionDef> options;
  bool operator==(const ColumnDef&) const = default;
};

struct IndexColumn {
  OrderByExpr column;
  std::optional<ObjectName> operator_class;
  bool operator==(const IndexColumn&) const = default;
};

enum class TableConstraintKind : uint8_t {
  Unique, PrimaryKey, ForeignKey, Check, Index, Fulltext, Spatial,
};
enum class KeyOrIndexDisplay : uint8_t { None, Key, Index };
enum class IndexType : uint8_t { BTree, Hash };
struct TableConstraint {
  TableConstraintKind kind = TableConstraintKind::Unique;
  std::optional<Ident> name;            // CONSTRAINT name
  std::optional<Ident> index_name;      // UNIQUE idx (..), INDEX idx (..)
  KeyOrIndexDisplay index_type_display = KeyOrIndexDisplay::None;  // UNIQUE KEY / UNIQUE INDEX
  std::optional<IndexType> index_type;  // USING BTREE|HASH
  std::vector<IndexColumn> columns;
  std::vector<IndexType> index_options;  // trailing USING ...
  std::optional<ConstraintCharacteristics> characteristics;
  std::optional<bool> nulls_distinct;   // NULLS [NOT] DISTINCT
  ObjectName foreign_table;             // ForeignKey
  std::vector<Ident> referred_columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  std::optional<Expr> check;            // Check
  bool operator==(const TableConstraint&) const = default;
};

struct SqlOption {  // name = value in WITH (...) or table options
  Ident name;
  Expr value;
  bool operator==(const SqlOption&) const = default;
};

struct CreateTable {
  bool or_replace = false;
  bool temporary = false;
  bool global = false;    // GLOBAL TEMPORARY
  bool local = false;     // LOCAL TEMPORARY
  bool external = false;
  bool transient = false;
  bool volatile_ = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  bool has_column_list = false;  // parentheses written (CREATE TABLE t () ...)
  std::vector<SqlOption> with_options;    // WITH (k = v)
  std::vector<SqlOption> table_options;   // ENGINE = x, ...
  Box<Query> query;                        // AS query
  std::optional<ObjectName> like;
  std::optional<ObjectName> clone;
  std::optional<std::string> comment;
  bool operator==(const CreateTable&) const = default;
};

struct ViewColumnDef {
  Ident name;
  std::optional<DataType> data_type;
  std::optional<std::vector<ColumnOption>> options;
  bool operator==(const ViewColumnDef&) const = default;
};

struct CreateView {
  bool or_replace = false;
  bool or_alter = false;
  bool materialized = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ViewColumnDef> columns;
  Box<Query> query;
  std::vector<SqlOption> options;          // WITH (k = v)
  std::vector<Expr> cluster_by;
  std::optional<std::string> comment;
  bool with_no_schema_binding = false;
  std::optional<ObjectName> to;
  // ALGORITHM = x, DEFINER = x, SQL SECURITY x before VIEW (upper-cased words)
  std::vector<std::string> params;
  bool operator==(const CreateView&) const = default;
};

struct CreateIndex {
  std::optional<ObjectName> name;
  ObjectName table_name;
  std::optional<Ident> using_;
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool concurrently = false;
  bool if_not_exists = false;
  std::vector<Ident> include;
  std::optional<bool> nulls_distinct;
  std::vector<Expr> with;
  std::optional<Expr> predicate;
  bool operator==(const CreateIndex&) const = default;
};

enum class ObjectType : uint8_t { Table, View, Index, Schema, Database, Sequence, MaterializedView };

struct Drop {
  ObjectType object_type = ObjectType::Table;
  bool if_exists = false;
  std::vector<ObjectName> names;
  bool cascade = false;
  bool restrict = false;
  bool purge = false;
  bool temporary = false;
  std::optional<ObjectName> table;  // DROP INDEX i ON t
  bool operator==(const Drop&) const = default;
};

struct SetNames {  // SET NAMES charset [COLLATE c] | SET NAMES DEFAULT
  bool is_default = false;
  Ident charset_name;
  std::optional<Ident> collation_name;
  bool operator==(const SetNames&) const = default;
};

struct Statement {
  using Node = std::variant<Query, Insert, Update, Delete, CreateTable, CreateView,
                            CreateIndex, Drop, SetNames>;
  Node node;

  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }

  bool operator==(const Statement&) const = default;
};

// ---------------------------------------------------------------- builders

// Unquoted identifier with an empty span.
Ident ident(std::string name);
// Double-quoted identifier (resolves exactly, prints with quotes).
Ident quoted_ident(std::string name);
Expr identifier(std::string name);
Expr boolean(bool value);
Expr number(std::string text);
Expr string_literal(std::string text);
Expr null_literal();
Expr binary(Expr left, BinaryOperator op, Expr right);
Expr and_(Expr left, Expr right);
Expr nested(Expr inner);
SelectItem aliased_item(Expr expr, Ident alias);
SelectItem unnamed_item(Expr expr);
GroupByExpr group_by_list(std::vector<Expr> exprs);

}  // namespace quorlix::sql
