// Date literal reader: the text of DATE '...' and CAST('...' AS DATE).
//
// The text is read with the pattern "%Y-%m-%d" and yields the signed count of
// days since 1970-01-01. The reading rules and the failure texts are fixed
// because users see them verbatim:
//   - before each of the three numbers leading white space is skipped;
//   - the year takes at most 4 digits, or any number of digits after an
//     explicit '+' or '-' sign; month and day take 1 or 2 digits;
//   - each '-' separator must follow exactly;
//   - "premature end of input" when the text ends where a number or a
//     separator is due, "input contains invalid characters" when something
//     else stands there, "trailing input" when text is left over, and
//     "input is out of range" for a number too large to hold or a calendar
//     date that does not exist (month 13, February 30, years beyond
//     +-262143).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace quorlix::bind {

// Days since 1970-01-01 of a "%Y-%m-%d" text, or the reader's failure text.
Result<int32_t> parse_date(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (no range check).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace quorlix::bind
