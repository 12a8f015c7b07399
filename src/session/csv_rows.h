// CSV records for read_csv: a strict reader over one UTF-8 text.
//
// Records are separated by LF or CR LF; fields by commas. A field that
// starts with a double quote runs to the next lone double quote (a doubled
// quote stands for one) and may hold commas, CR and LF; any other field runs
// to the next comma, LF, CR or the end and may not hold a double quote.
// After a field only a comma, LF, CR LF or the end may follow. An empty line
// is a record of one empty field; a final terminator yields no extra record.
// Delimiters are ASCII, so scanning bytes never splits a UTF-8 sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"

namespace quorlix::session::local_files {

class Rows {
 public:
  // `max_fields`: fields per record allowed (the session's column limit).
  Rows(std::string_view text, uint64_t max_fields) : text_(text), max_fields_(max_fields) {}

  // The next record's fields, nothing at the end, or an error.
  Expected<std::optional<std::vector<std::string>>> next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t max_fields_;
};

}  // namespace quorlix::session::local_files
