/*
 * Forwards to the sql::to_sql overloads; the statement length is the byte count of the text
 * printed in full.
 */
#include "session/printing.h"

#include "sql/printer.h"

namespace quorlix::session {

std::string print_query(const sql::Query& query) { return sql::to_sql(query); }
std::string print_data_type(const sql::DataType& type) { return sql::to_sql(type); }
uint64_t print_statement_length(const sql::Statement& statement) { return sql::to_sql(statement).size(); }

}  // namespace quorlix::session
