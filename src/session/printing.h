// SQL text printed back from syntax trees, where the session needs it: the
// source query of INSERT ... SELECT (run again as its own statement), the
// refused type in "column type: " messages, and the length of a CREATE VIEW
// statement (the view's catalog charge).
#pragma once

#include <cstdint>
#include <string>

#include "sql/ast.h"

namespace quorlix::session {

std::string print_query(const sql::Query& query);
std::string print_data_type(const sql::DataType& type);
uint64_t print_statement_length(const sql::Statement& statement);

}  // namespace quorlix::session
