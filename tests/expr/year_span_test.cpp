// EXTRACT(YEAR ...) over a column: every day from the late 17th century to
// the early 24th (the span looked up by year starts, its edges and the
// years on either side), far days and NULL rows among them, whole and in
// pieces of a narrow span, against the calendar of std::chrono.
#include "expr/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace quorlix::expr {
namespace {

int64_t chrono_year(int32_t days) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return int64_t(int(date.year()));
}

TEST(YearSpan, EveryDayMatchesTheCalendar) {
  std::vector<int32_t> days;
  const int32_t first = int32_t((std::chrono::sys_days{std::chrono::year{1699} / 12 / 20}).time_since_epoch().count());
  const int32_t last = int32_t((std::chrono::sys_days{std::chrono::year{2301} / 1 / 10}).time_since_epoch().count());
  for (int32_t d = first; d <= last; ++d) days.push_back(d);
  // Far days on both sides, and around the epoch.
  for (int32_t d : {-700000, -400000, 400000, 2000000, 0, -1, 1}) days.push_back(d);
  arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
  for (size_t i = 0; i < days.size(); ++i) {
    if (i % 997 == 5) {
      b.append_null();
    } else {
      b.append(days[i]);
    }
  }
  const arrow::ArrayRef all = b.finish();
  // The whole column (a span too wide for a table of days), then pieces of
  // 1,000 days each (narrow spans, looked up by a table of their years; the
  // last piece holds the far days).
  for (const int64_t piece : {int64_t(days.size()), int64_t(1000)}) {
    for (int64_t start = 0; start < int64_t(days.size()); start += piece) {
      const int64_t length = std::min<int64_t>(piece, int64_t(days.size()) - start);
      auto got = year_column(*arrow::slice(all, start, length));
      ASSERT_TRUE(got.has_value()) << got.error();
      const arrow::ArrayData& years = **got;
      ASSERT_EQ(years.length, length);
      for (int64_t j = 0; j < length; ++j) {
        const size_t i = size_t(start + j);
        if (i % 997 == 5) {
          ASSERT_FALSE(years.is_valid(j)) << i;
          continue;
        }
        ASSERT_TRUE(years.is_valid(j)) << i;
        ASSERT_EQ(int64_t(years.decimal_value(j)), chrono_year(days[i])) << "day " << days[i];
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::expr
