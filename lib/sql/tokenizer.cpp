/*
 * Turns SQL text into a token list in one pass from left to right, and spells single tokens back
 * as SQL. The lexer object holds the cursor, its line and column, and the kind of the last token
 * that was not white space; its run loop stamps each token's start and calls next, which picks a
 * scanning routine by the leading characters. Those routines share the cursor, so each must leave
 * it just past what it consumed. The first error ends the run in place of a list. One entry point
 * keeps white space and comments as tokens, the other drops them.
 */
#include "sql/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "sql/internal.h"

namespace quorlix::sql {

// ASCII is settled by the range tests, so ICU is asked only from 0x80 up. Digits and "_" are not
// alphabetic here; the lexer's identifier tests add them on their own.
bool is_unicode_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Pure ASCII text is mapped byte by byte; other text is checked as UTF-8 first and then mapped by
// ICU. The result can be longer than the input: U+0130 (two bytes) becomes "i" plus a combining
// dot (three bytes).
std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Keep text that is not valid UTF-8 unchanged rather than replacing bytes.
  size_t i = 0;
  // The whole text is decoded once before ICU sees it, because fromUTF8 puts U+FFFD in place of
  // malformed bytes, and two different malformed names could then come out equal.
  while (i < text.size()) {
    char32_t cp;
    size_t n = decode_utf8(text, i, &cp);
    if (n == 0) return std::string(text);
    i += n;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping independent of the machine's settings; under a Turkish
  // locale "I" would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Returns the byte length of the sequence at i, or 0 when it is malformed, in which case *out is
// not written. i must be below s.size(), as the first byte is read without a test. The lead byte
// gives the length and the top bits, and each further byte adds six bits: E2 82 AC starts as 0x02,
// becomes 0x82, then 0x20AC, and the result is 3.
size_t decode_utf8(std::string_view s, size_t i, char32_t* out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // Reached for a continuation byte in lead position (0x80 to 0xBF) and for bytes from 0xF8 up.
    return 0;
  }
  // A sequence cut off by the end of the text is malformed. The loop below reads up to s[i + n -
  // 1] and relies on this test.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: C0 80 decodes
  // to 0, which is below kMin[2] = 0x80. The other tests reject values past U+10FFFF and
  // surrogates.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

std::string location_suffix(Location location) {
  return " at Line: " + std::to_string(location.line) + ", Column: " +
         std::to_string(location.column);
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The cursor only moves forward, so one object serves one run. s_ is a view and the text must
// outlive the run, while tokens hold copies of what they keep.
class Lexer {
 public:
  Lexer(std::string_view text, bool unescape, bool keep_whitespace)
      : s_(text), unescape_(unescape), keep_whitespace_(keep_whitespace) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    // About one token per two bytes in dense VALUES lists; reserving that
    // much avoids copying the whole list while it grows.
    out.reserve(s_.size() / 2 + 8);
    while (i_ < s_.size()) {
      Token t;
      t.location = loc();
      QX_RETURN_IF_ERROR(next(t));
      if (t.kind == TokenKind::Whitespace && !keep_whitespace_) continue;
      // White space leaves prev_kind_ alone, so the "." rule in next looks at the last real token,
      // and the text is split the same way whether white space is kept or not.
      prev_kind_ = t.kind == TokenKind::Whitespace ? prev_kind_ : t.kind;
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  Location loc() const { return Location{line_, col_}; }

  // Past the end this answers '\0', which lets the scanning routines look ahead without bounds
  // tests, since none of them looks for a NUL.
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // Advances over one character (a whole UTF-8 sequence), tracking lines.
  void bump() {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '\n') {
      ++line_;
      col_ = 1;
      ++i_;
      return;
    }
    if (c == '\r') {
      ++i_;
      if (i_ < s_.size() && s_[i_] == '\n') ++i_;
      ++line_;
      col_ = 1;
      return;
    }
    size_t n = 1;
    if (c >= 0x80) {
      char32_t cp;
      n = decode_utf8(s_, i_, &cp);
      // A malformed byte counts as one character, so the cursor moves on in every case.
      if (n == 0) n = 1;
    }
    i_ += n;
    ++col_;
  }

  // n counts characters, not bytes. At least n must remain, because bump reads s_[i_] without a
  // bounds test.
  void bump_n(size_t n) {
    for (size_t k = 0; k < n; ++k) bump();
  }

  // Code point at i_ (0 when invalid UTF-8) and its byte length.
  char32_t cp_at(size_t i, size_t* len) const {
    char32_t cp = 0;
    size_t n = decode_utf8(s_, i, &cp);
    *len = n == 0 ? 1 : n;
    return n == 0 ? 0 : cp;
  }

  // cp_at answers 0 for malformed bytes and also for a NUL, so neither can begin a word.
  bool ident_start_at(size_t i) const {
    if (i >= s_.size()) return false;
    char c = s_[i];
    if (c == '_' || c == '#' || c == '@') return true;
    size_t n;
    char32_t cp = cp_at(i, &n);
    return cp != 0 && is_unicode_alphabetic(cp);
  }

  bool ident_part_at(size_t i) const {
    if (i >= s_.size()) return false;
    char c = s_[i];
    if (is_ascii_digit(c) || c == '@' || c == '$' || c == '#' || c == '_') return true;
    size_t n;
    char32_t cp = cp_at(i, &n);
    return cp != 0 && is_unicode_alphabetic(cp);
  }

  Status error(const std::string& message, Location at) {
    return Err(message + location_suffix(at));
  }

  // Scans one token at the cursor, which must be inside the text. Every success consumes at least
  // one byte, and that is what ends the loop in run. The token arrives with its location set and
  // the rest at defaults, so a routine fills in only what its kind needs.
  Status next(Token& t) {
    char c = s_[i_];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '\f':
      case '\v': {
        // One token per run of white space.
        size_t start = i_;
        do {
          bump();
        } while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' ||
                                    s_[i_] == '\r' || s_[i_] == '\f' || s_[i_] == '\v'));
        t.kind = TokenKind::Whitespace;
        if (keep_whitespace_) t.text.assign(s_.substr(start, i_ - start));
        return Ok();
      }
      case '\'':
        t.kind = TokenKind::SingleQuotedString;
        return quoted_string(t, '\'', false);
      case '"':
      case '`':
        return delimited_word(t, c);
      case '(': return single(t, TokenKind::LParen);
      case ')': return single(t, TokenKind::RParen);
      case '[': return single(t, TokenKind::LBracket);
      case ']': return single(t, TokenKind::RBracket);
      case '{': return single(t, TokenKind::LBrace);
      case '}': return single(t, TokenKind::RBrace);
      case ',': return single(t, TokenKind::Comma);
      case ';': return single(t, TokenKind::SemiColon);
      case '+': return single(t, TokenKind::Plus);
      case '*': return single(t, TokenKind::Mul);
      case '%': return single(t, TokenKind::Mod);
      case '&': return single(t, TokenKind::Ampersand);
      case '^': return single(t, TokenKind::Caret);
      case '~': return single(t, TokenKind::Tilde);
      case '?': {
        bump();
        t.kind = TokenKind::Placeholder;
        t.text = "?";
        return Ok();
      }
      case '-':
        if (peek(1) == '-') return line_comment(t);
        return single(t, TokenKind::Minus);
      case '/':
        if (peek(1) == '*') return block_comment(t);
        return single(t, TokenKind::Div);
      case '=':
        if (peek(1) == '>') return multi(t, TokenKind::RArrow, 2);
        return single(t, TokenKind::Eq);
      case '!':
        if (peek(1) == '=') return multi(t, TokenKind::BangEq, 2);
        return single(t, TokenKind::Bang);
      case '<':
        // Longer operators are tested before their own prefixes; with "<=" first, "<=>" would
        // split into "<=" and ">".
        if (peek(1) == '=' && peek(2) == '>') return multi(t, TokenKind::Spaceship, 3);
        if (peek(1) == '=') return multi(t, TokenKind::LtEq, 2);
        if (peek(1) == '>') return multi(t, TokenKind::Neq, 2);
        if (peek(1) == '<') return multi(t, TokenKind::ShiftLeft, 2);
        return single(t, TokenKind::Lt);
      case '>':
        if (peek(1) == '=') return multi(t, TokenKind::GtEq, 2);
        if (peek(1) == '>') return multi(t, TokenKind::ShiftRight, 2);
        return single(t, TokenKind::Gt);
      case '|':
        if (peek(1) == '|') return multi(t, TokenKind::StringConcat, 2);
        if (peek(1) == '>') return multi(t, TokenKind::PipeGreater, 2);
        return single(t, TokenKind::Pipe);
      case ':':
        if (peek(1) == ':') return multi(t, TokenKind::DoubleColon, 2);
        if (peek(1) == '=') return multi(t, TokenKind::Assign, 2);
        // The name or digit must touch the colon: ":id" is one placeholder, while ": id" is a
        // Colon and a Word. The colon stays in the token's text.
        if (ident_start_at(i_ + 1) || is_ascii_digit(peek(1))) {
          size_t start = i_;
          bump();
          while (ident_part_at(i_)) bump();
          t.kind = TokenKind::Placeholder;
          t.text.assign(s_.substr(start, i_ - start));
          return Ok();
        }
        return single(t, TokenKind::Colon);
      case '$':
        return dollar(t);
      case '.':
        // After a word, ")" or a number the period is a separator even when a digit follows: "t.5"
        // gives Word, Period, Number, while "(.5" gives LParen and the Number ".5".
        if (is_ascii_digit(peek(1)) && prev_kind_ != TokenKind::Word &&
            prev_kind_ != TokenKind::RParen && prev_kind_ != TokenKind::Number) {
          return number(t);
        }
        return single(t, TokenKind::Period);
      default:
        break;
    }
    if (is_ascii_digit(c)) return number(t);
    // Prefixed strings: X'..', N'..', E'..', B'..', R'..', U&'..'.
    if (peek(1) == '\'') {
      // These prefixes are also letters that can begin a word, so they are tested before the word
      // scan. The quote must follow at once: "x'1F'" is one HexString, "x '1F'" is a Word, white
      // space and a plain string.
      switch (c) {
        case 'x': case 'X': return prefixed_string(t, TokenKind::HexString, 1, false);
        case 'n': case 'N': return prefixed_string(t, TokenKind::NationalString, 1, false);
        case 'e': case 'E': return prefixed_string(t, TokenKind::EscapedString, 1, true);
        case 'b': case 'B': return prefixed_string(t, TokenKind::ByteString, 1, false);
        case 'r': case 'R': return prefixed_string(t, TokenKind::RawString, 1, false);
        default:
          break;
      }
    }
    if ((c == 'u' || c == 'U') && peek(1) == '&' && peek(2) == '\'') {
      return prefixed_string(t, TokenKind::UnicodeString, 2, false);
    }
    if (ident_start_at(i_)) {
      size_t start = i_;
      bump();
      while (ident_part_at(i_)) bump();
      t.kind = TokenKind::Word;
      t.text.assign(s_.substr(start, i_ - start));
      // Keywords are looked up only on this path. A delimited word keeps NoKeyword, so "select" in
      // double quotes is a plain name.
      t.keyword = keyword_of(t.text);
      return Ok();
    }
    size_t n;
    char32_t cp = cp_at(i_, &n);
    // Bytes that are not valid UTF-8, and control characters, are named by
    // their code so the message itself stays valid, printable text.
    std::string shown;
    // A malformed sequence is shown by its first byte alone: 0xFF gives \xFF, both digits being
    // kHex[15].
    if (cp == 0 || cp < 0x20 || cp == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      unsigned char b = static_cast<unsigned char>(s_[i_]);
      shown = std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
    } else {
      shown.assign(s_.substr(i_, n));
    }
    return error("Unexpected character '" + shown + "'", loc());
  }

  Status single(Token& t, TokenKind kind) { return multi(t, kind, 1); }
  // The text stays empty for these kinds; token_text derives their spelling from the kind.
  Status multi(Token& t, TokenKind kind, size_t n) {
    t.kind = kind;
    bump_n(n);
    return Ok();
  }

  Status line_comment(Token& t) {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') bump();
    // A comment that runs to the end of the text has no line break to take.
    if (i_ < s_.size()) bump();  // the line break belongs to the comment
    t.kind = TokenKind::Whitespace;
    if (keep_whitespace_) t.text.assign(s_.substr(start, i_ - start));
    return Ok();
  }

  Status block_comment(Token& t) {
    size_t start = i_;
    Location at = loc();
    bump_n(2);
    uint64_t depth = 1;
    while (depth > 0) {
      if (i_ >= s_.size()) return error("Unexpected EOF while in a multi-line comment", at);
      if (s_[i_] == '/' && peek(1) == '*') {
        bump_n(2);
        ++depth;
      } else if (s_[i_] == '*' && peek(1) == '/') {
        bump_n(2);
        --depth;
      } else {
        bump();
      }
    }
    t.kind = TokenKind::Whitespace;
    if (keep_whitespace_) t.text.assign(s_.substr(start, i_ - start));
    return Ok();
  }

  // At a string's prefix of `prefix_len` characters (X, N, E, B, R, U&),
  // which its opening quote follows.
  Status prefixed_string(Token& t, TokenKind kind, size_t prefix_len, bool backslash) {
    // t.location was set before the prefix, so an unterminated E'.. is reported at the E and not
    // at the quote.
    bump_n(prefix_len);
    t.kind = kind;
    return quoted_string(t, '\'', backslash);
  }

  // At `quote` inside a quoted literal: two in a row stand for one quote
  // character (kept doubled when not unescaping) and the literal goes on;
  // a single one closes it. Returns whether it closed.
  bool closes_at_quote(char quote, std::string& value) {
    // At the end of the text peek answers '\0', so a quote that is the last byte closes the
    // literal. In '''' the second and third quotes give one quote character and the fourth closes.
    if (peek(1) == quote) {
      value.push_back(quote);
      if (!unescape_) value.push_back(quote);
      bump_n(2);
      return false;
    }
    bump();
    return true;
  }

  // At the opening quote. `backslash`: E'..' resolves backslash escapes.
  Status quoted_string(Token& t, char quote, bool backslash) {
    Location at = t.location;
    bump();
    std::string value;
    for (;;) {
      if (i_ >= s_.size()) return error("Unterminated string literal", at);
      char c = s_[i_];
      if (c == quote) {
        if (closes_at_quote(quote, value)) break;
        continue;
      }
      // The escape takes its following character along, so \' does not close the literal. A
      // backslash that is the last byte of the text is handled as a plain character, and the next
      // turn reports the literal as unterminated.
      if (backslash && c == '\\' && i_ + 1 < s_.size()) {
        char d = s_[i_ + 1];
        if (!unescape_) {
          value.push_back(c);
          value.push_back(d);
        } else {
          switch (d) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case 'b': value.push_back('\b'); break;
            case 'f': value.push_back('\f'); break;
            case '0': value.push_back('\0'); break;
            default: value.push_back(d); break;
          }
        }
        bump_n(2);
        continue;
      }
      // A run of plain characters (up to the next quote, backslash or line
      // break) goes in one piece; its column advance is its count of UTF-8
      // lead bytes.
      size_t start = i_;
      // Line breaks go through bump, the one place that advances line_.
      if (c == '\n' || c == '\r') {
        bump();
      } else {
        // Starts one past the cursor because the current character may be a backslash that is
        // ordinary in this kind of literal. The run is therefore never empty and the loop always
        // advances.
        size_t end = i_ + 1;
        while (end < s_.size()) {
          char d = s_[end];
          if (d == quote || d == '\\' || d == '\n' || d == '\r') break;
          ++end;
        }
        for (; i_ < end; ++i_) {
          if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) ++col_;
        }
      }
      value.append(s_.substr(start, i_ - start));
    }
    t.text = std::move(value);
    return Ok();
  }

  // Only the delimiter that opened the word can close it: a double quote between backquotes is an
  // ordinary character. quote_style records which one was used, so that token_text can restore it.
  Status delimited_word(Token& t, char quote) {
    Location at = t.location;
    bump();
    std::string value;
    for (;;) {
      if (i_ >= s_.size()) {
        return error(std::string("Expected close delimiter '") + quote + "' before EOF", at);
      }
      char c = s_[i_];
      if (c == quote) {
        if (closes_at_quote(quote, value)) break;
        continue;
      }
      size_t start = i_;
      bump();
      value.append(s_.substr(start, i_ - start));
    }
    t.kind = TokenKind::Word;
    t.text = std::move(value);
    t.quote_style = quote;
    return Ok();
  }

  // Entered at a digit, or at a "." that a digit follows; in the second case the first loop
  // consumes nothing and the fraction does the work.
  Status number(Token& t) {
    size_t start = i_;
    while (is_ascii_digit(peek())) bump();
    if (peek() == '.') {
      bump();
      while (is_ascii_digit(peek())) bump();
    }
    // The exponent is taken only if a digit really follows, with or without a sign: "1e" gives the
    // Number "1" and the Word "e". The two characters consumed are the "e" and the sign or first
    // digit.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_ascii_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_ascii_digit(peek(2))))) {
      bump_n(2);
      while (is_ascii_digit(peek())) bump();
    }
    t.kind = TokenKind::Number;
    t.text.assign(s_.substr(start, i_ - start));
    // The suffix counts only when no word character comes after it: "10L" is a long 10, "10Lx" is
    // the Number "10" and the Word "Lx". The L is left out of the text and lives in is_long.
    if ((peek() == 'L' || peek() == 'l') && !ident_part_at(i_ + 1)) {
      bump();
      t.is_long = true;
    }
    return Ok();
  }

  // $1 placeholders and $tag$...$tag$ strings.
  Status dollar(Token& t) {
    Location at = t.location;
    if (is_ascii_digit(peek(1))) {
      size_t start = i_;
      bump();
      while (is_ascii_digit(peek())) bump();
      t.kind = TokenKind::Placeholder;
      t.text.assign(s_.substr(start, i_ - start));
      return Ok();
    }
    size_t j = i_ + 1;
    // ident_part_at accepts "$" as well, so the "$" that ends the tag needs its own test; without
    // it "$a$x" would be read as one long tag.
    while (j < s_.size() && s_[j] != '$' && ident_part_at(j)) {
      size_t n;
      cp_at(j, &n);
      j += n;
    }
    if (j >= s_.size() || s_[j] != '$') {
      return error("Unexpected character '$'", at);
    }
    std::string tag(s_.substr(i_ + 1, j - i_ - 1));
    std::string closing = "$" + tag + "$";
    while (i_ <= j) bump();  // the opening delimiter
    // Only the exact closing delimiter ends the body, so quotes, line breaks and other "$" signs
    // inside need no escaping. The body is then stepped over with bump to keep line and column
    // right.
    size_t end = s_.find(closing, i_);
    if (end == std::string_view::npos) return error("Unterminated dollar-quoted string", at);
    t.kind = TokenKind::DollarQuotedString;
    // The tag is stored ahead of the body: "$a$x$a$" gives "a$x", and "$$x$$", whose tag is empty,
    // gives "$x".
    t.text = tag + "$";
    t.text.append(s_.substr(i_, end - i_));
    while (i_ < end + closing.size()) bump();
    return Ok();
  }

  std::string_view s_;
  bool unescape_;
  bool keep_whitespace_;
  size_t i_ = 0;
  uint64_t line_ = 1;
  uint64_t col_ = 1;
  // Starts as a kind that the "." rule does not exclude, so a text that opens with ".5" yields a
  // Number.
  TokenKind prev_kind_ = TokenKind::Whitespace;
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text, const Dialect& dialect, bool unescape) {
  (void)dialect;  // both dialects share the lexical rules
  return Lexer(text, unescape, /*keep_whitespace=*/true).run();
}

// White space and comments are still scanned, so positions stay right, but their text is not
// copied.
Result<std::vector<Token>> tokenize_significant(std::string_view text) {
  return Lexer(text, /*unescape=*/true, /*keep_whitespace=*/false).run();
}

// Rebuilds the spelling from the kind and the stored value, so details that the token does not
// record are normalized: x'1f' comes back as X'1f'.
std::string token_text(const Token& t) {
  // Doubles the quotes that unescaping had reduced to one: the value it's is written 'it''s'.
  auto quoted = [](const std::string& prefix, const std::string& s) {
    std::string out = prefix + "'";
    for (char c : s) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    return out + "'";
  };
  switch (t.kind) {
    case TokenKind::Word:
      if (t.quote_style) {
        std::string out(1, t.quote_style);
        for (char c : t.text) {
          if (c == t.quote_style) out.push_back(c);
          out.push_back(c);
        }
        out.push_back(t.quote_style);
        return out;
      }
      return t.text;
    case TokenKind::Number: return t.text + (t.is_long ? "L" : "");
    case TokenKind::SingleQuotedString: return quoted("", t.text);
    case TokenKind::HexString: return quoted("X", t.text);
    case TokenKind::NationalString: return quoted("N", t.text);
    case TokenKind::EscapedString: return quoted("E", t.text);
    case TokenKind::ByteString: return quoted("B", t.text);
    case TokenKind::RawString: return quoted("R", t.text);
    case TokenKind::UnicodeString: return quoted("U&", t.text);
    case TokenKind::DollarQuotedString: {
      // The first "$" is the separator because a tag holds none; later ones belong to the body.
      // "a$x$y" splits into the tag "a" and the body "x$y".
      size_t cut = t.text.find('$');
      std::string tag = t.text.substr(0, cut);
      return "$" + tag + "$" + t.text.substr(cut + 1) + "$" + tag + "$";
    }
    case TokenKind::Placeholder: return t.text;
    case TokenKind::Whitespace: return t.text;
    case TokenKind::Comma: return ",";
    case TokenKind::Period: return ".";
    case TokenKind::LParen: return "(";
    case TokenKind::RParen: return ")";
    case TokenKind::LBracket: return "[";
    case TokenKind::RBracket: return "]";
    case TokenKind::LBrace: return "{";
    case TokenKind::RBrace: return "}";
    case TokenKind::SemiColon: return ";";
    case TokenKind::Plus: return "+";
    case TokenKind::Minus: return "-";
    case TokenKind::Mul: return "*";
    case TokenKind::Div: return "/";
    case TokenKind::Mod: return "%";
    case TokenKind::Eq: return "=";
    case TokenKind::Neq: return "<>";
    case TokenKind::BangEq: return "!=";
    case TokenKind::Lt: return "<";
    case TokenKind::LtEq: return "<=";
    case TokenKind::Gt: return ">";
    case TokenKind::GtEq: return ">=";
    case TokenKind::DoubleColon: return "::";
    case TokenKind::Colon: return ":";
    case TokenKind::Assign: return ":=";
    case TokenKind::StringConcat: return "||";
    case TokenKind::Spaceship: return "<=>";
    case TokenKind::Ampersand: return "&";
    case TokenKind::Pipe: return "|";
    case TokenKind::Caret: return "^";
    case TokenKind::ShiftLeft: return "<<";
    case TokenKind::ShiftRight: return ">>";
    case TokenKind::Tilde: return "~";
    case TokenKind::Bang: return "!";
    case TokenKind::RArrow: return "=>";
    case TokenKind::PipeGreater: return "|>";
    case TokenKind::Eof: return "EOF";
  }
  // Every TokenKind has a case above, so this is reached only for a value outside the enum.
  return "";
}

}  // namespace quorlix::sql
