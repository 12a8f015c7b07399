// The CSV record reader: a table of inputs with their records or errors, and
// a seeded round trip of random fields through a writer that quotes when it
// must.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "session/csv_rows.h"

namespace quorlix::session::local_files {
namespace {

using Records = std::vector<std::vector<std::string>>;

// All records, or the first error message.
std::variant<Records, std::string> read_all(std::string_view text, uint64_t max_fields = 256) {
  Rows rows(text, max_fields);
  Records out;
  for (;;) {
    // There are three outcomes: an error, an empty optional at the end of the text, or a record.
    // An error discards the records gathered so far.
    auto r = rows.next();
    if (!r) return r.error().message;
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}

TEST(CsvRows, Records) {
  struct Case { std::string text; Records records; };
  // A terminator ends a record and does not open another, so "a,b\n1,2\n" has two records. A lone
  // "\n" is one record with one empty field, while empty text has none.
  const Case cases[] = {
      {"", {}},
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"a\n\nb\n", {{"a"}, {""}, {"b"}}},
      {"\n", {{""}}},
      {"a,", {{"a", ""}}},
      {"a,\nb", {{"a", ""}, {"b"}}},
      {",", {{"", ""}}},
      {"\"x,y\",\"a\"\"b\"\n", {{"x,y", "a\"b"}}},
      {"\"line\r\nbreak\",z", {{"line\r\nbreak", "z"}}},
      {"\"\"", {{""}}},
      {" a , b ", {{" a ", " b "}}},
      {"\xc3\xa9,\xe2\x82\xac", {{"\xc3\xa9", "\xe2\x82\xac"}}},
  };
  for (const Case& c : cases) {
    auto got = read_all(c.text);
    // The std::get in the message runs just when the assertion fails, which is when the variant
    // does hold a string.
    ASSERT_TRUE(std::holds_alternative<Records>(got)) << c.text << ": " << std::get<std::string>(got);
    EXPECT_EQ(std::get<Records>(got), c.records) << c.text;
  }
}

TEST(CsvRows, Errors) {
  struct Case { std::string text; std::string message; };
  // A carriage return ends a record just as part of "\r\n", so it is refused alone. In the last
  // case the doubled quote stands for one quote character, which leaves the field open at the end.
  const Case cases[] = {
      {"\"open", "CSV unterminated quoted field"},
      {"a\"b", "CSV quote in unquoted field"},
      {"\"a\"b", "CSV expected comma or record terminator after field"},
      {"a\rb", "CSV expected comma or record terminator after field"},
      {"a\r", "CSV expected comma or record terminator after field"},
      {"x\n\"a\"\"", "CSV unterminated quoted field"},
  };
  for (const Case& c : cases) {
    auto got = read_all(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
    EXPECT_EQ(std::get<std::string>(got), c.message) << c.text;
  }
}

TEST(CsvRows, ColumnLimit) {
  std::string fields256, fields257;
  // 256 fields need 255 commas, so the string sits exactly at the default limit of read_all.
  for (int i = 0; i < 256; ++i) fields256 += (i ? "," : "") + std::to_string(i);
  fields257 = fields256 + ",x";
  EXPECT_EQ(std::get<Records>(read_all(fields256))[0].size(), 256u);
  EXPECT_EQ(std::get<std::string>(read_all(fields257)), "CSV column limit exceeded");
  // A trailing comma adds a field and is counted too.
  EXPECT_EQ(std::get<std::string>(read_all(fields256 + ",")), "CSV column limit exceeded");
}

// Quotes inside a field are doubled, so a"b becomes "a""b". An empty field is written as a pair of
// quotes.
std::string quote_if_needed(const std::string& f) {
  if (f.find_first_of(",\"\r\n") == std::string::npos && !f.empty()) return f;
  std::string out = "\"";
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

TEST(CsvRows, RandomRoundTrip) {
  std::mt19937_64 rng(20261213);
  const std::string alphabet = "ab,\"\r\n \xc3\xa9";
  for (int iteration = 0; iteration < 2000; ++iteration) {
    Records records(1 + rng() % 5);
    const size_t width = 1 + rng() % 4;
    std::string text;
    for (auto& record : records) {
      for (size_t k = 0; k < width; ++k) {
        std::string f;
        const size_t len = rng() % 6;
        for (size_t j = 0; j < len; ++j) {
          // The alphabet has nine bytes, so pick runs from 0 to 7. The value 7 is the first byte
          // of the letter and stands for both; the last byte is never drawn alone.
          const size_t pick = rng() % (alphabet.size() - 1);
          // keep the two-byte UTF-8 letter whole
          f += pick == alphabet.size() - 2 ? std::string("\xc3\xa9") : std::string(1, alphabet[pick]);
        }
        record.push_back(f);
        text += (k ? "," : "") + quote_if_needed(f);
      }
      // Both line endings can occur within one text, and the reader must treat them alike.
      text += rng() % 2 ? "\n" : "\r\n";
    }
    auto got = read_all(text);
    ASSERT_TRUE(std::holds_alternative<Records>(got)) << text;
    ASSERT_EQ(std::get<Records>(got), records) << text;
  }
}

}  // namespace
}  // namespace quorlix::session::local_files
