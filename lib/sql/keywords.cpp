#include "sql/keywords.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorlix::sql {
namespace {

// A trailing "_" keeps an enumerator clear of a standard macro (NULL_).
constexpr std::string_view spelling(std::string_view name) {
  return name.ends_with('_') ? name.substr(0, name.size() - 1) : name;
}

constexpr std::string_view kTexts[] = {
    "",
#define QX_SQL_KEYWORD_TEXT(k) spelling(#k),
    QX_SQL_KEYWORDS(QX_SQL_KEYWORD_TEXT)
#undef QX_SQL_KEYWORD_TEXT
};
constexpr size_t kCount = sizeof(kTexts) / sizeof(kTexts[0]);

// The X-macro list is written in alphabetical order so lookup is a binary
// search; keyword_of() checks the order once.
bool less_upper(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Longest keyword; longer words skip the lookup.
constexpr size_t kMaxKeywordBytes = 32;

}  // namespace

Keyword keyword_of(std::string_view word) {
  if (word.empty() || word.size() > kMaxKeywordBytes) return Keyword::NoKeyword;
  char upper[kMaxKeywordBytes];
  for (size_t i = 0; i < word.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    if (c >= 0x80) return Keyword::NoKeyword;
    upper[i] = static_cast<char>(std::toupper(c));
  }
  std::string_view key(upper, word.size());
  const std::string_view* begin = kTexts + 1;
  const std::string_view* end = kTexts + kCount;
  const std::string_view* it = std::lower_bound(begin, end, key, less_upper);
  if (it != end && *it == key) return static_cast<Keyword>(it - kTexts);
  return Keyword::NoKeyword;
}

std::string_view keyword_text(Keyword keyword) {
  size_t i = static_cast<size_t>(keyword);
  return i < kCount ? kTexts[i] : std::string_view();
}

}  // namespace quorlix::sql
