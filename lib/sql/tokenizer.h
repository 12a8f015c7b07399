// SQL tokenizer: text -> tokens, each with its 1-based line and column.
//
// Protocol: `tokenize(text, dialect, unescape)` returns every token in order,
// white space and comments included (kind Whitespace), or a message that ends
// in " at Line: L, Column: C" naming where the bad token starts.
//
// Lexical rules (the generic dialect; the engine's query dialect shares them):
// - words: start with an ASCII letter, any Unicode alphabetic character, "_",
//   "#" or "@"; continue with alphabetic characters, ASCII digits, "@", "$",
//   "#", "_". Delimited words use "..." or `...`, a doubled delimiter standing
//   for one. A word remembers how it was written and its keyword identity
//   (unquoted words only).
// - numbers keep their source text (12, 1.5, 1., .5, 1e3, 1E-3); a trailing
//   L sets the long flag. A sign is never part of a number.
// - strings: '..' ('' is one quote, backslash is ordinary), X'..', N'..',
//   E'..' (backslash escapes), B'..', R'..', U&'..', $tag$..$tag$.
// - comments: "--" to the end of the line, and nested "/* */" blocks.
// Cost is linear in the text length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/ast.h"
#include "sql/keywords.h"

namespace quorlix::sql {

// Grammar switches. The generic dialect refuses x IN (); the engine's query
// dialect accepts it and is otherwise identical.
struct Dialect {
  std::string_view name = "GenericDialect";
  bool supports_empty_in_list = false;
};
inline constexpr Dialect kGenericDialect{"GenericDialect", false};

enum class TokenKind : uint8_t {
  Word,
  Number,
  SingleQuotedString,
  HexString,
  NationalString,
  EscapedString,
  ByteString,
  RawString,
  UnicodeString,
  DollarQuotedString,
  Placeholder,  // ?, $1, :name
  Whitespace,   // spaces, tabs, newlines, comments
  Comma,
  Period,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  SemiColon,
  Plus,
  Minus,
  Mul,
  Div,
  Mod,
  Eq,          // =
  Neq,         // <>
  BangEq,      // !=
  Lt,
  LtEq,
  Gt,
  GtEq,
  DoubleColon,  // ::
  Colon,
  Assign,       // :=
  StringConcat,  // ||
  Spaceship,     // <=>
  Ampersand,
  Pipe,
  Caret,
  ShiftLeft,
  ShiftRight,
  Tilde,
  Bang,
  RArrow,        // =>
  PipeGreater,   // |>
  Eof,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Word: the name (unquoted value); Number: source text; strings: the value
  // (unescaped when asked); DollarQuotedString: the tag, "$", then the value
  // (a tag holds no "$"); Placeholder: as written; Whitespace: the text.
  std::string text;
  char quote_style = 0;                // Word: 0, '"' or '`'
  Keyword keyword = Keyword::NoKeyword;  // Word, unquoted only
  bool is_long = false;                // Number with trailing L
  Location location;

  bool is_word(Keyword k) const { return kind == TokenKind::Word && keyword == k; }
};

// Tokenizes `text`. With `unescape` false, quoted strings and identifiers keep
// their inner text exactly as written (doubled quotes stay doubled).
Result<std::vector<Token>> tokenize(std::string_view text, const Dialect& dialect = kGenericDialect,
                                    bool unescape = true);

// Token spelling as it would be written in SQL (for error messages).
std::string token_text(const Token& token);

// " at Line: L, Column: C"
std::string location_suffix(Location location);

// Unicode helpers shared with the engine.
bool is_unicode_alphabetic(char32_t c);
// Full Unicode lower-case mapping of UTF-8 text (invalid UTF-8 is kept as is).
std::string unicode_lower(std::string_view text);

}  // namespace quorlix::sql
