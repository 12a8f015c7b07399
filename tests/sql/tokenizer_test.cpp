/*
 * Exercises the SQL tokenizer, which turns a text into tokens with kind, text and location, or
 * into one error message. Tests that care only about words, literals and operators go through
 * `significant`, which drops the whitespace tokens; those that look at whitespace, error messages,
 * the unescape option or bulk input call `tokenize` directly. Fixed tables pin the exact results,
 * and a seeded random run then checks properties that must hold for arbitrary mixes of pieces.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/tokenizer.h"

namespace quorlix::sql {
namespace {

// A failed tokenize is recorded as a non-fatal failure and gives an empty vector, so callers
// assert the size before they index into it.
std::vector<Token> significant(std::string_view text) {
  auto r = tokenize(text);
  EXPECT_TRUE(r) << r.error();
  std::vector<Token> out;
  if (!r) return out;
  for (Token& t : *r) {
    if (t.kind != TokenKind::Whitespace) out.push_back(std::move(t));
  }
  return out;
}

// `value` is the expected text after delimiters and prefix are removed and escapes resolved;
// `quote` is 0 unless the word was written in identifier quotes.
struct OneToken {
  const char* text;
  TokenKind kind;
  const char* value;
  char quote;
  bool is_long;
};

TEST(Tokenizer, SingleTokens) {
  // Some rows are pairs that differ in one rule: `'a\b'` keeps its backslash while `E'a\nb'` turns
  // the escape into a newline. In `$t$x$y$t$` the single `$` between x and y stays in the value,
  // since only the full `$t$` closes it.
  const OneToken cases[] = {
      {"abc", TokenKind::Word, "abc", 0, false},
      {"_x1$", TokenKind::Word, "_x1$", 0, false},
      {"#tmp", TokenKind::Word, "#tmp", 0, false},
      {"@v", TokenKind::Word, "@v", 0, false},
      {"\xC3\xA9t\xC3\xA9", TokenKind::Word, "\xC3\xA9t\xC3\xA9", 0, false},        // été
      {"\xE6\x97\xA5\xE4\xBB\x98", TokenKind::Word, "\xE6\x97\xA5\xE4\xBB\x98", 0, false},  // 日付
      {"\"A\"\"b\"", TokenKind::Word, "A\"b", '"', false},
      {"`we``ird`", TokenKind::Word, "we`ird", '`', false},
      {"12", TokenKind::Number, "12", 0, false},
      {"1.5", TokenKind::Number, "1.5", 0, false},
      {"1.", TokenKind::Number, "1.", 0, false},
      {".5", TokenKind::Number, ".5", 0, false},
      {"1e3", TokenKind::Number, "1e3", 0, false},
      {"1E-3", TokenKind::Number, "1E-3", 0, false},
      {"7L", TokenKind::Number, "7", 0, true},
      {"'it''s'", TokenKind::SingleQuotedString, "it's", 0, false},
      {"'a\\b'", TokenKind::SingleQuotedString, "a\\b", 0, false},
      {"X'00ff'", TokenKind::HexString, "00ff", 0, false},
      {"x'AB'", TokenKind::HexString, "AB", 0, false},
      {"N'n'", TokenKind::NationalString, "n", 0, false},
      {"E'a\\nb'", TokenKind::EscapedString, "a\nb", 0, false},
      {"B'01'", TokenKind::ByteString, "01", 0, false},
      {"R'r'", TokenKind::RawString, "r", 0, false},
      {"U&'u'", TokenKind::UnicodeString, "u", 0, false},
      {"$$dollar$$", TokenKind::DollarQuotedString, "$dollar", 0, false},  // tag, "$", value
      {"$t$x$y$t$", TokenKind::DollarQuotedString, "t$x$y", 0, false},
      {"?", TokenKind::Placeholder, "?", 0, false},
      {"$1", TokenKind::Placeholder, "$1", 0, false},
      {":name", TokenKind::Placeholder, ":name", 0, false},
  };
  for (const OneToken& c : cases) {
    SCOPED_TRACE(c.text);
    auto toks = significant(c.text);
    // Fatal, because the checks below read `toks[0]`; the first row with another count ends the
    // whole test.
    ASSERT_EQ(toks.size(), 1u);
    EXPECT_EQ(toks[0].kind, c.kind);
    EXPECT_EQ(toks[0].text, c.value);
    EXPECT_EQ(toks[0].quote_style, c.quote);
    EXPECT_EQ(toks[0].is_long, c.is_long);
  }
}

TEST(Tokenizer, OperatorsAndPunctuation) {
  // The spaces keep neighbours apart: `! =>` without its space would begin with `!=`. The order
  // must match `expected` entry by entry, and `<>` and `!=` have separate kinds although both mean
  // inequality.
  auto toks = significant("+ - * / % = <> != < <= > >= :: || <=> & | ^ << >> ~ ! => ; . , ( ) [ ] |> :=");
  const TokenKind expected[] = {
      TokenKind::Plus, TokenKind::Minus, TokenKind::Mul, TokenKind::Div, TokenKind::Mod,
      TokenKind::Eq, TokenKind::Neq, TokenKind::BangEq, TokenKind::Lt, TokenKind::LtEq,
      TokenKind::Gt, TokenKind::GtEq, TokenKind::DoubleColon, TokenKind::StringConcat,
      TokenKind::Spaceship, TokenKind::Ampersand, TokenKind::Pipe, TokenKind::Caret,
      TokenKind::ShiftLeft, TokenKind::ShiftRight, TokenKind::Tilde, TokenKind::Bang,
      TokenKind::RArrow, TokenKind::SemiColon, TokenKind::Period, TokenKind::Comma,
      TokenKind::LParen, TokenKind::RParen, TokenKind::LBracket, TokenKind::RBracket,
      TokenKind::PipeGreater, TokenKind::Assign};
  ASSERT_EQ(toks.size(), std::size(expected));
  for (size_t i = 0; i < toks.size(); ++i) EXPECT_EQ(toks[i].kind, expected[i]) << i;
}

TEST(Tokenizer, KeywordsAreCaseInsensitiveAndOnlyUnquoted) {
  auto toks = significant("select SeLeCt \"select\" selects");
  ASSERT_EQ(toks.size(), 4u);
  EXPECT_EQ(toks[0].keyword, Keyword::SELECT);
  EXPECT_EQ(toks[1].keyword, Keyword::SELECT);
  EXPECT_EQ(toks[1].text, "SeLeCt");  // the word keeps its spelling
  // Quoting makes the word a plain identifier, even when it spells a keyword.
  EXPECT_EQ(toks[2].keyword, Keyword::NoKeyword);
  // The whole word has to match, so a keyword as a prefix does not count.
  EXPECT_EQ(toks[3].keyword, Keyword::NoKeyword);
  // The enumerator carries a trailing underscore that the keyword's text does not have.
  EXPECT_EQ(keyword_of("null"), Keyword::NULL_);
  EXPECT_EQ(keyword_text(Keyword::NULL_), "NULL");
}

TEST(Tokenizer, SignIsNeverPartOfANumber) {
  auto toks = significant("-1 +2 t.5");
  // The seven are `-`, `1`, `+`, `2`, `t`, `.` and `5`. Alone, `.5` is one number, so the word
  // before the dot changes how it is read.
  ASSERT_EQ(toks.size(), 7u);
  EXPECT_EQ(toks[0].kind, TokenKind::Minus);
  EXPECT_EQ(toks[1].text, "1");
  EXPECT_EQ(toks[2].kind, TokenKind::Plus);
  EXPECT_EQ(toks[5].kind, TokenKind::Period);  // t.5 is a qualified name, not t and .5
}

TEST(Tokenizer, CommentsAreWhitespace) {
  auto r = tokenize("  -- line\n/* a /* nested */ still */reindex x;");
  ASSERT_TRUE(r) << r.error();
  // Points into the tokens held by `r`, which must stay alive and unchanged while `words` is used.
  std::vector<const Token*> words;
  size_t ws = 0;
  for (const Token& t : *r) {
    if (t.kind == TokenKind::Whitespace) ++ws;
    else words.push_back(&t);
  }
  // A lower bound, which leaves open how blanks and comments are grouped into tokens.
  EXPECT_GE(ws, 3u);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0]->keyword, Keyword::REINDEX);
  EXPECT_EQ(words[0]->location.line, 2u);
  EXPECT_EQ(words[0]->location.column, 27u);
  EXPECT_EQ(words[2]->kind, TokenKind::SemiColon);
}

TEST(Tokenizer, LocationsCountCharactersAndLines) {
  auto toks = significant("SELECT\n  \xC3\xA9t\xC3\xA9, b\r\n c");
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(toks[1].location.line, 2u);
  EXPECT_EQ(toks[1].location.column, 3u);
  EXPECT_EQ(toks[2].location.column, 6u);  // three characters, five bytes
  EXPECT_EQ(toks[4].location.line, 3u);
  EXPECT_EQ(toks[4].location.column, 2u);
}

TEST(Tokenizer, WithoutUnescapeQuotesStayDoubled) {
  // The outer quotes are still removed; only the doubled ones inside stay as written. Index 1 is
  // the space between the two tokens, as this result is not filtered.
  auto r = tokenize("'a''b' \"c\"\"d\"", kGenericDialect, /*unescape=*/false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].text, "a''b");
  EXPECT_EQ((*r)[2].text, "c\"\"d");
}

TEST(Tokenizer, ErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"SELECT 'abc", "Unterminated string literal at Line: 1, Column: 8"},
      {"SELECT\n  \"abc", "Expected close delimiter '\"' before EOF at Line: 2, Column: 3"},
      {"/* open /* inner */", "Unexpected EOF while in a multi-line comment at Line: 1, Column: 1"},
      {"SELECT {", ""},  // a brace is a token; the parser decides
      {"a \\ b", "Unexpected character '\\' at Line: 1, Column: 3"},
      {"x $ y", "Unexpected character '$' at Line: 1, Column: 3"},
      {"a \xFF b", "Unexpected character '\\xFF' at Line: 1, Column: 3"},
      {"a \x01", "Unexpected character '\\x01' at Line: 1, Column: 3"},
      {"\xC3\xA9 \xE2\x82\xAC", "Unexpected character '\xE2\x82\xAC' at Line: 1, Column: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = tokenize(c.text);
    if (*c.message == '\0') {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(Tokenizer, UnicodeHelpers) {
  EXPECT_TRUE(is_unicode_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_unicode_alphabetic(U'\u65E5'));
  EXPECT_FALSE(is_unicode_alphabetic(U'\u00B7'));
  EXPECT_FALSE(is_unicode_alphabetic(U'7'));
  EXPECT_EQ(unicode_lower("ABC_d"), "abc_d");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  EXPECT_EQ(unicode_lower("\xCE\xA3"), "\xCF\x83");                   // Σ -> σ
  EXPECT_EQ(unicode_lower("\xFF\xFE"), "\xFF\xFE");                   // invalid kept
}

// Takes the sequence length from the lead byte and then checks that the rest are continuation
// bytes. A stray continuation byte gives length 0 and fails; the empty text passes.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Must come before the loop below, which reads up to `s[i + n - 1]`: a text ending in a lone
    // `\xC3` wants 2 bytes and is rejected here.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Random texts over an alphabet of the lexically interesting pieces: the
// tokenizer either returns tokens in strictly increasing positions or one
// printable message that names a position, and never reads out of bounds.
TEST(Tokenizer, RandomTextsTokenizeOrFailCleanly) {
  // Openers come without their closers, and pieces can join into new ones: `/` followed by `*`
  // opens a comment, and `\xC3` before `a` is a broken character.
  const char* pieces[] = {"'", "''", "\"", "`", "$", "$$", "$a$", "-", "--", "/", "/*", "*/",
                          "*", "\n", "\r\n", " ", "\t", "a", "Z9", "_", "#", "@", "1", ".", "e",
                          "E-", "L", "x'", "N'", "E'", "\\", ":", "::", "?", "<", ">", "=", "!",
                          "|", "(", ")", ",", ";", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\xC3",
                          "\x01", "U&'", "select"};
  // The fixed seed makes each run build the same texts, so a failure can be repeated.
  std::mt19937 rng(42);
  size_t ok = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    size_t n = 1 + rng() % 24;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(text);
    auto r = tokenize(text);
    if (!r) {
      // A message about a bad byte must not contain that byte raw; it is spelled out, as `\xFF`
      // is.
      EXPECT_TRUE(valid_utf8(r.error()));
      EXPECT_NE(r.error().find(" at Line: "), std::string::npos);
      continue;
    }
    ++ok;
    for (size_t i = 1; i < r->size(); ++i) {
      const Location& a = (*r)[i - 1].location;
      const Location& b = (*r)[i].location;
      // Strictly increasing, so a token that consumed nothing would fail here by sharing its
      // successor's position.
      EXPECT_TRUE(a.line < b.line || (a.line == b.line && a.column < b.column));
    }
  }
  // Keeps the position check above meaningful: if nearly all texts were refused, it would hardly
  // run.
  EXPECT_GT(ok, 500u);
}

TEST(Tokenizer, LinearOnLongInput) {
  std::string text = "INSERT INTO t VALUES ";
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ", ";
    text += "(" + std::to_string(i) + ", 'v')";
  }
  auto r = tokenize(text);
  ASSERT_TRUE(r);
  // Each row gives 6 tokens, counting the space after its comma, and the `, ` between rows adds 2,
  // so about 800000 are expected.
  EXPECT_GT(r->size(), 700000u);
}

}  // namespace
}  // namespace quorlix::sql
