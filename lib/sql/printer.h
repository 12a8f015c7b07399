// SQL printer: syntax tree -> canonical SQL text.
//
// The texts are part of the engine's visible behaviour: an unaliased select
// item is named by its printed expression, messages quote printed nodes, and
// catalog keys are printed names. Rules: identifiers as written (quoted ones
// keep their quotes, an embedded quote doubled), parts joined by "."; keywords
// in upper case, function names as written; numbers by their source text;
// strings in single quotes with ' doubled; one space around every binary
// operator; no parentheses the tree does not hold. So `a+1` prints `a + 1`,
// `count(*)` prints `count(*)`, `TRUE` prints `true`, `1.50` prints `1.50`,
// `x IN ()` prints `x IN ()`, `DECIMAL(40, 2)` prints `DECIMAL(40,2)`.
//
// Every parsed statement prints to a text that parses back to an equal tree.
// Binary-operator and set-operation chains print iteratively.
#pragma once

#include <string>
#include <string_view>

#include "sql/ast.h"

namespace quorlix::sql {

std::string to_sql(const Expr& e);
std::string to_sql(const Query& q);
std::string to_sql(const SetExpr& s);
std::string to_sql(const Select& s);
std::string to_sql(const Statement& s);
std::string to_sql(const SelectItem& item);
std::string to_sql(const TableFactor& f);
std::string to_sql(const TableWithJoins& t);
std::string to_sql(const DataType& t);
std::string to_sql(const ObjectName& name);
std::string to_sql(const Ident& ident);
std::string to_sql(const Value& v);
std::string to_sql(const OrderByExpr& o);

std::string_view to_sql(BinaryOperator op);
std::string_view to_sql(UnaryOperator op);

}  // namespace quorlix::sql
