// The engine's SQL dialect: the parser's generic dialect except that an empty
// IN list (x IN (), x NOT IN ()) parses. Every statement and query the
// engine parses uses it; only REINDEX and the identifier-set tokenising use
// the generic dialect. Its debug text is "QueryDialect".
#pragma once

#include "sql/tokenizer.h"

namespace quorlix::dialect {

inline constexpr sql::Dialect QueryDialect{"QueryDialect", true};

}  // namespace quorlix::dialect
