/*
 * Reads one record per call from the text and moves pos_ just past its terminator, so repeated
 * calls to next() walk the whole text until it returns nothing.
 */
#include "session/csv_rows.h"

namespace quorlix::session::local_files {

Expected<std::optional<std::vector<std::string>>> Rows::next() {
  const size_t n = text_.size();
  if (pos_ >= n) return std::optional<std::vector<std::string>>();
  std::vector<std::string> fields;
  for (;;) {
    if (fields.size() >= max_fields_) return fail("CSV column limit exceeded", kResource);
    std::string value;
    // pos_ is below n here: the entry test covers the first field, and the comma branch continues
    // only while characters remain.
    if (text_[pos_] == '"') {
      size_t i = pos_ + 1;
      for (;;) {
        const size_t q = text_.find('"', i);
        if (q == std::string_view::npos) return fail("CSV unterminated quoted field", kSemantic);
        value.append(text_.substr(i, q - i));
        // A second quote right after the first is data: the field "a""b" yields a"b. Any other
        // quote closes the field.
        if (q + 1 < n && text_[q + 1] == '"') {
          value.push_back('"');
          i = q + 2;
          continue;
        }
        pos_ = q + 1;
        break;
      }
    } else {
      size_t i = pos_;
      while (i < n && text_[i] != ',' && text_[i] != '\n' && text_[i] != '\r') {
        if (text_[i] == '"') return fail("CSV quote in unquoted field", kSemantic);
        ++i;
      }
      value.assign(text_.substr(pos_, i - pos_));
      pos_ = i;
    }
    fields.push_back(std::move(value));
    if (pos_ >= n) break;
    const char c = text_[pos_];
    if (c == ',') {
      ++pos_;
      if (pos_ >= n) {  // a comma at the very end gives a last, empty field
        if (fields.size() >= max_fields_) return fail("CSV column limit exceeded", kResource);
        fields.emplace_back();
        break;
      }
      continue;
    }
    if (c == '\n') {
      ++pos_;
      break;
    }
    // A CR counts as a terminator only together with the LF after it; a lone CR reaches the error
    // below.
    if (c == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') {
      pos_ += 2;
      break;
    }
    return fail("CSV expected comma or record terminator after field", kSemantic);
  }
  return std::optional<std::vector<std::string>>(std::move(fields));
}

}  // namespace quorlix::session::local_files
