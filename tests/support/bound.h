// Test helpers: columns from literals and bound expressions in one line.
//
//   auto a = bound::column(Type::decimal(2), "[1.50, null, -3]");  // Decimal128(38,2)
//   auto t = bound::column(Type::text(), R"(["a", null, "é"])");
//   Input in = bound::input(budget, {a, t});             // normalised, charged
//   Expr e = bound::bin(Op::Add, bound::col(0, Type::integer()), bound::lit(5), Type::integer());
//
// Column literals: numbers (exact types are parsed exactly at the type's
// scale, REAL accepts nan/inf/-inf/-0.0), true/false, "strings" (TEXT and
// BLOB; \xNN escapes give raw bytes), and null. DATE takes day numbers.
#pragma once

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array.h"
#include "expr.h"
#include "types.h"

namespace quorlix::bound {

using expr::Expr;
using expr::Op;
using types::int128;
using types::Type;

namespace detail {

inline std::vector<std::string> split_items(std::string_view text) {
  std::vector<std::string> items;
  size_t i = text.find('[');
  if (i == std::string_view::npos) throw std::invalid_argument("column literal needs [ ]");
  ++i;
  std::string cur;
  bool in_string = false, any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      cur.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        cur.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') { in_string = true; cur.push_back(c); any = true; continue; }
    if (c == ',' || c == ']') {
      size_t b = cur.find_first_not_of(" \t\n"), e = cur.find_last_not_of(" \t\n");
      if (b != std::string::npos) items.push_back(cur.substr(b, e - b + 1));
      else if (any || c == ',') throw std::invalid_argument("empty item in column literal");
      cur.clear();
      any = false;
      if (c == ']') break;
      continue;
    }
    cur.push_back(c);
    if (c != ' ') any = true;
  }
  return items;
}

inline std::string unquote(const std::string& item) {
  std::string out;
  for (size_t i = 1; i + 1 < item.size(); ++i) {
    if (item[i] == '\\' && i + 2 < item.size()) {
      const char n = item[++i];
      if (n == 'x') {
        out.push_back(char(std::stoi(item.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else if (n == 'n') {
        out.push_back('\n');
      } else {
        out.push_back(n);
      }
    } else {
      out.push_back(item[i]);
    }
  }
  return out;
}

// Exact parse of "-12.5" at `scale` (extra fraction digits are an error).
inline int128 exact(const std::string& item, uint32_t scale) {
  bool negative = false;
  size_t i = 0;
  if (item[0] == '-' || item[0] == '+') { negative = item[0] == '-'; i = 1; }
  types::uint128 v = 0;  // unsigned, so that -2^127 parses
  uint32_t frac = 0;
  bool seen_dot = false;
  for (; i < item.size(); ++i) {
    if (item[i] == '.') { seen_dot = true; continue; }
    if (item[i] < '0' || item[i] > '9') throw std::invalid_argument("bad exact literal " + item);
    v = v * 10 + (item[i] - '0');
    if (seen_dot) ++frac;
  }
  if (frac > scale) throw std::invalid_argument("literal has more digits than the scale: " + item);
  for (; frac < scale; ++frac) v *= 10;
  return negative ? int128(types::uint128(0) - v) : int128(v);
}

}  // namespace detail

// A column in the internal form of `type`.
inline arrow::ArrayRef column(Type type, std::string_view text) {
  const auto items = detail::split_items(text);
  const int64_t n = int64_t(items.size());
  switch (type.tag) {
    case types::Tag::Int:
    case types::Tag::Decimal: {
      arrow::Decimal128Builder b(38, type.exact_scale());
      for (const auto& s : items) s == "null" ? b.append_null() : b.append(detail::exact(s, type.exact_scale()));
      return b.finish_unchecked();
    }
    case types::Tag::Float: {
      arrow::PrimitiveBuilder<double> b(arrow::float64());
      for (const auto& s : items) {
        if (s == "null") b.append_null();
        else if (s == "nan") b.append(std::nan(""));
        else if (s == "inf") b.append(INFINITY);
        else if (s == "-inf") b.append(-INFINITY);
        else b.append(std::strtod(s.c_str(), nullptr));
      }
      return b.finish();
    }
    case types::Tag::Bool: {
      arrow::BooleanBuilder b;
      for (const auto& s : items) s == "null" ? b.append_null() : b.append(s == "true");
      return b.finish();
    }
    case types::Tag::Text:
    case types::Tag::Binary: {
      arrow::BinaryBuilder b(type.tag == types::Tag::Text ? arrow::utf8() : arrow::binary());
      for (const auto& s : items) s == "null" ? b.append_null() : b.append(detail::unquote(s));
      return *b.finish_unchecked();
    }
    case types::Tag::Date: {
      arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
      for (const auto& s : items) s == "null" ? b.append_null() : b.append(std::stoi(s));
      return b.finish();
    }
    case types::Tag::Null: return arrow::new_null_array(arrow::null(), n);
  }
  return nullptr;
}

// An Int64 column (the form tables hand in before normalisation).
inline arrow::ArrayRef int64_column(std::string_view text) {
  arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
  for (const auto& s : detail::split_items(text)) s == "null" ? b.append_null() : b.append(std::stoll(s));
  return b.finish();
}

// A value wrapping an internal-form array (charged to the budget).
inline expr::Value value(const memory::Budget& budget, arrow::ArrayRef array) {
  auto v = expr::Value::adopt(std::move(array), budget);
  if (!v) throw std::runtime_error(v.error());
  return *v;
}

// An input whose columns are internal-form arrays (null entries are absent).
inline expr::Input input(const memory::Budget& budget, const std::vector<arrow::ArrayRef>& columns,
                         int64_t rows = -1) {
  expr::Input in;
  for (const auto& c : columns) {
    if (c) {
      in.columns.emplace_back(value(budget, c));
      if (rows < 0) rows = c->length;
    } else {
      in.columns.emplace_back();
    }
  }
  in.rows = uint64_t(rows < 0 ? 0 : rows);
  return in;
}

inline Expr col(uint64_t index, Type type) { return Expr::column(index, type); }
inline Expr lit(int128 v, Type type = Type::integer()) { return Expr::literal(v, type); }
inline Expr lit_decimal(const std::string& text, uint32_t scale) {
  return Expr::literal(detail::exact(text, scale), Type::decimal(uint8_t(scale)));
}
inline Expr lit_bool(bool v) { return Expr::literal(v, Type::boolean()); }
inline Expr lit_text(std::string v) { return Expr::literal(expr::TextValue{std::move(v)}, Type::text()); }
inline Expr null(Type type) { return Expr::null_literal(type); }
inline Expr bin(Op op, Expr l, Expr r, Type type) { return Expr::binary(op, std::move(l), std::move(r), type); }

// Renders a result for comparisons in tables: "[1.50, null]" etc.
inline std::string show(const arrow::ArrayRef& a) { return arrow::array_to_string(*a); }

}  // namespace quorlix::bound
