// Helpers shared by the tokenizer, parser and printer; not part of the
// library's interface.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/tokenizer.h"

namespace quorlix::sql {

// Decodes the UTF-8 sequence at s[i]; returns its byte length, or 0 when the
// bytes are not valid UTF-8 (then *out is unspecified).
size_t decode_utf8(std::string_view s, size_t i, char32_t* out);

// Tokens without white space and comments, always unescaped (the parser's
// input).
Result<std::vector<Token>> tokenize_significant(std::string_view text);

}  // namespace quorlix::sql
