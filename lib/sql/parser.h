// SQL parser: text -> statements (sql/ast.h).
//
// Protocol: `parse(text, dialect)` tokenizes the whole text, then parses
// statements separated by ";" (empty statements are skipped). A failure is
// one message "sql parser error: " + reason; a tokenizer failure carries
// " at Line: L, Column: C".
//
// Algorithm: recursive descent for statements and clauses, precedence
// climbing for expressions. Binding strength, loosest first:
//   OR < XOR < AND < prefix NOT < IS ... < comparisons, [NOT] LIKE/IN/BETWEEN
//   < | < ^ < & < << >> < binary + - < * / % || < prefix + - ~ < :: and [ ]
// Left-associative chains (a OR b OR ..., IN lists, VALUES rows, select
// lists, set operations) are built in loops, so their length costs no depth
// and parsing is linear in the text.
//
// Nesting limit: every statement, query and recursive expression entry
// (parenthesis, prefix operator, right operand, function argument, subquery)
// counts one level while it is being parsed; more than kMaxParserDepth fails
// with "recursion limit exceeded". Postfix forms other than binary operators
// (IS NULL, ::, IN, BETWEEN, LIKE, ...) applied in a chain count one level
// each, so every tree the parser builds is at most kMaxParserDepth deep
// outside its binary-operator and set-operation spines.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/ast.h"
#include "sql/tokenizer.h"

namespace quorlix::sql {

// 50 levels: deep enough for any hand-written query, shallow enough that the
// recursive walks over a parsed tree stay far from the stack limit even under
// the sanitizers.
inline constexpr int kMaxParserDepth = 50;

// The prefix of every parser failure.
inline constexpr std::string_view kParserErrorPrefix = "sql parser error: ";

Result<std::vector<Statement>> parse(std::string_view text, const Dialect& dialect = kGenericDialect);

// One expression and nothing else (tests, planner-internal texts).
Result<Expr> parse_expression(std::string_view text, const Dialect& dialect = kGenericDialect);

// One data type and nothing else, such as "DECIMAL(10,2)".
Result<DataType> parse_data_type(std::string_view text);

}  // namespace quorlix::sql
