/*
 * Checks parse_date against a fixed table of texts and then against thousands of generated dates.
 * A table row carries either the day count from 1970-01-01 or the exact failure text, so the
 * wording of errors is pinned as well as the numbers. The second test builds valid dates, compares
 * them with days_from_civil, and steps one day on to check both the succession of days and the
 * refusal past a month's end.
 */
#include "bind/date.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorlix::bind {
namespace {

struct DateCase {
  const char* text;
  // Years run through zero: -0001-01-01 lies 366 + 365 = 731 days before 0001-01-01, hence -719162
  // - 731 = -719893.
  int64_t days;         // used when message is empty
  const char* message;  // expected failure text, or ""
};

TEST(DateLiteral, TableOfCases) {
  const DateCase cases[] = {
      {"1970-01-01", 0, ""},
      {"2020-01-01", 18262, ""},
      {"1969-12-31", -1, ""},
      {"2000-02-29", 11016, ""},
      {"2020-1-1", 18262, ""},
      {" 2020- 01- 01", 18262, ""},
      {"\t2020-01-01", 18262, ""},
      {"0001-01-01", -719162, ""},
      {"-0001-01-01", -719893, ""},
      {"+2020-01-01", 18262, ""},
      {"262143-12-31", 0, "input contains invalid characters"},
      {"+262143-12-31", 95026601, ""},
      {"-262144-01-01", -96465658, ""},
      {"+262144-01-01", 0, "input is out of range"},
      {"2020-13-01", 0, "input is out of range"},
      {"2020-00-01", 0, "input is out of range"},
      {"2020-02-30", 0, "input is out of range"},
      {"2019-02-29", 0, "input is out of range"},
      {"1900-02-29", 0, "input is out of range"},
      {"2020-04-31", 0, "input is out of range"},
      {"2020-01-00", 0, "input is out of range"},
      {"+99999999999999999999-01-01", 0, "input is out of range"},
      {"+9999999999-01-01", 0, "input is out of range"},
      {"2020/01/01", 0, "input contains invalid characters"},
      {"abc", 0, "input contains invalid characters"},
      {"20200-01-01", 0, "input contains invalid characters"},
      {"2020-x1-01", 0, "input contains invalid characters"},
      {"2020-01-", 0, "premature end of input"},
      {"2020-01", 0, "premature end of input"},
      {"2020", 0, "premature end of input"},
      {"", 0, "premature end of input"},
      {"   ", 0, "premature end of input"},
      {"-", 0, "premature end of input"},
      {"2020-01-01x", 0, "trailing input"},
      {"2020-01-01 ", 0, "trailing input"},
      {"2020-01-011", 0, "trailing input"},
      {"2020-01-01T00:00", 0, "trailing input"},
  };
  for (const auto& c : cases) {
    auto r = parse_date(c.text);
    // An empty message marks a row that must parse, so a zero in days is a real expectation there
    // and a filler in failing rows.
    if (*c.message == 0) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.days) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text << " gave " << *r;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

// Every valid date prints back to a text that reads to the same day, and
// consecutive days differ by one.
TEST(DateLiteral, RoundTripsAcrossCalendar) {
  // The fixed seed, and plain modulo instead of a library distribution, give the same dates on
  // each run.
  std::mt19937_64 rng(20261213);
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int i = 0; i < 5000; ++i) {
    // Years stay within 1 to 9999 because an unsigned year of more than four digits is refused, as
    // the 20200-01-01 row shows.
    int year = static_cast<int>(rng() % 9999) + 1;
    int month = static_cast<int>(rng() % 12) + 1;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The condition adds 0 or 1, so February gets 28 + 1 = 29 in a leap year.
    int last = kDays[month - 1] + (month == 2 && leap);
    int day = static_cast<int>(rng() % last) + 1;
    char text[32];
    snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    auto r = parse_date(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, days_from_civil(year, month, day));
    if (day < last) {
      snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day + 1);
      auto next = parse_date(text);
      ASSERT_TRUE(next.has_value()) << text;
      EXPECT_EQ(*next, *r + 1) << text;
    } else {
      // Here day is the month's last, so the text names a day that does not exist, such as
      // 2019-02-29 or 2020-12-32. It still has two digits, so it fails on range and not as
      // trailing input.
      snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day + 1);
      EXPECT_EQ(parse_date(text).error(), "input is out of range") << text;
    }
  }
}

}  // namespace
}  // namespace quorlix::bind
