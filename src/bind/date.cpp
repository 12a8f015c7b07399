#include "bind/date.h"

#include <limits>

namespace quorlix::bind {
namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// The calendar range of dates the reader accepts: 2^18 years either side,
// which keeps every day count well inside 32 bits.
constexpr int64_t kMaxYear = 262143;
constexpr int64_t kMinYear = -262144;

// Width of a year written without a sign.
constexpr size_t kUnsignedYearDigits = 4;

// Length in bytes of a white-space character at the start of s (Unicode
// White_Space), or 0.
size_t whitespace_length(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  // Decode one UTF-8 sequence; invalid bytes are simply not white space.
  uint32_t cp = 0;
  size_t len = 0;
  if ((c & 0xe0) == 0xc0) {
    cp = c & 0x1f;
    len = 2;
  } else if ((c & 0xf0) == 0xe0) {
    cp = c & 0x0f;
    len = 3;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char d = static_cast<unsigned char>(s[i]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
               cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return space ? len : 0;
}

void skip_whitespace(std::string_view& s) {
  while (size_t n = whitespace_length(s)) s.remove_prefix(n);
}

// Reads between min_digits and max_digits ASCII digits from the front of s.
Result<int64_t> read_number(std::string_view& s, size_t min_digits, size_t max_digits) {
  if (s.size() < min_digits) return Err(kTooShort);
  int64_t value = 0;
  size_t i = 0;
  for (; i < s.size() && i < max_digits; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') {
      if (i < min_digits) return Err(kInvalid);
      break;
    }
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return Err(kOutOfRange);
    value = value * 10 + (c - '0');
  }
  s.remove_prefix(i);
  return value;
}

Result<int64_t> read_year(std::string_view& s) {
  skip_whitespace(s);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    QX_ASSIGN_OR_RETURN(int64_t v, read_number(s, 1, std::numeric_limits<size_t>::max()));
    return negative ? -v : v;
  }
  return read_number(s, 1, kUnsignedYearDigits);
}

Status expect_separator(std::string_view& s) {
  if (s.empty()) return Err(kTooShort);
  if (s[0] != '-') return Err(kInvalid);
  s.remove_prefix(1);
  return Ok();
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Result<int32_t> parse_date(std::string_view text) {
  std::string_view s = text;
  QX_ASSIGN_OR_RETURN(int64_t year, read_year(s));
  // The year is stored as a 32-bit field the moment it is read.
  if (year < std::numeric_limits<int32_t>::min() || year > std::numeric_limits<int32_t>::max()) {
    return Err(kOutOfRange);
  }
  QX_RETURN_IF_ERROR(expect_separator(s));
  skip_whitespace(s);
  QX_ASSIGN_OR_RETURN(int64_t month, read_number(s, 1, 2));
  QX_RETURN_IF_ERROR(expect_separator(s));
  skip_whitespace(s);
  QX_ASSIGN_OR_RETURN(int64_t day, read_number(s, 1, 2));
  if (!s.empty()) return Err(kTooLong);
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) {
    return Err(kOutOfRange);
  }
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t last = kMonthDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > last) return Err(kOutOfRange);
  return static_cast<int32_t>(days_from_civil(year, month, day));
}

}  // namespace quorlix::bind
