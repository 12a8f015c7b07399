/*
 * Turns SQL values into typed cells and packs rows of cells into one Arrow record batch for a
 * table. Cells come from two sources: literal() reads a parsed expression, array_cell() reads one
 * row of an Arrow array, and both shape the value for the target column.
 * validate_assignment_type() decides from types alone whether a source column may go into a
 * target, before any value is seen. make_batch() then needs rows whose cells already have the
 * variant alternative of their column, and it is the step that refuses NULL in a NOT NULL column.
 * No state is shared between calls, and refusals come back as Error values with a kind.
 */
#include "session/cells.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bind/date.h"
#include "numeric_float.h"

namespace quorlix::session {

namespace {

constexpr const char* kLiteralForms = "INSERT supports typed literals, NULL and signed numeric literals";

// Returns a reference into the caller's expression tree, so the result lives only as long as that
// tree. The loop removes any depth of nesting: ((5)) ends at 5.
const sql::Expr& strip_parentheses(const sql::Expr& e) {
  const sql::Expr* p = &e;
  while (const auto* n = p->as<sql::Nested>()) p = n->expr.get();
  return *p;
}

// Looks at the node as it stands, without removing parentheses. For literal() this means (-5) is
// accepted, because the outer parentheses are stripped first, while -(5) and -(-5) are refused.
bool is_plain_number(const sql::Expr& e) {
  const auto* v = e.as<sql::Value>();
  return v && v->kind == sql::ValueKind::Number;
}

// The error kind hangs on the wording of the message: only a text that begins with "unsupported"
// gets that kind. Rewording the messages of types::decimal_literal can therefore change the kind
// reported here.
std::unexpected<Error> kind_by_prefix(const std::string& message) {
  return fail(message, message.starts_with("unsupported") ? kUnsupported : kSemantic);
}
// Looser than kind_by_prefix: the word may stand anywhere in the message. It is applied to the
// errors of types::rescale.
std::unexpected<Error> kind_by_word(const std::string& message) {
  return fail(message, message.find("unsupported") != std::string::npos ? kUnsupported : kSemantic);
}

// Expects the digits with at most a leading minus, since std::from_chars accepts "-" but not "+";
// literal() drops a unary plus for this reason. Exact columns refuse an exponent outright, so 1e2
// is not taken as 100 for an INTEGER or DECIMAL column.
Expected<Cell> numeric_literal(const std::string& text, const Column& column) {
  const bool exponent = text.find_first_of("eE") != std::string::npos;
  switch (column.type.tag) {
    case types::Tag::Int: {
      if (exponent) return fail("exponent literal for exact numeric column", kUnsupported);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed, so 12.0 stops at the point and is refused with the same
      // message as an overflow. Nothing is rounded to an integer.
      if (ec != std::errc() || end != text.data() + text.size()) {
        return fail("integer literal/type overflow", kSemantic);
      }
      return Cell(v);
    }
    case types::Tag::Decimal: {
      if (exponent) return fail("exponent literal for exact numeric column", kUnsupported);
      // The sign is taken off before parsing and put back on the result, so the precision test
      // below needs to look at one side only.
      const bool negative = text.starts_with("-");
      auto parsed = types::decimal_literal(negative ? std::string_view(text).substr(1) : std::string_view(text));
      if (!parsed) return kind_by_prefix(parsed.error());
      auto rescaled = types::rescale(parsed->first, parsed->second, column.type.exact_scale());
      if (!rescaled) return kind_by_word(rescaled.error());
      // The bound applies to the value after rescaling, counted in units of the last decimal
      // place. For DECIMAL(5,2) it is 10^5: 99999 (999.99) passes and 100000 (1000.00) is refused.
      if (*rescaled >= types::pow10(column.precision)) return fail("decimal precision overflow", kSemantic);
      return Cell(negative ? -*rescaled : *rescaled);
    }
    case types::Tag::Float: {
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return fail("invalid float literal", kSemantic);
      }
      // std::from_chars leaves v unchanged when the value is out of range, so strtod has to supply
      // the result. 1e400 becomes infinity and is refused by the finite test below, while 1e-400
      // becomes zero and is stored.
      if (ec == std::errc::result_out_of_range) {
        // Overflow gives infinity; underflow rounds to a (signed) zero.
        v = std::strtod(text.c_str(), nullptr);
      }
      if (!std::isfinite(v)) return fail("non-finite float literal", kSemantic);
      return Cell(v);
    }
    default:
      return fail("numeric literal does not match column type", kSemantic);
  }
}

}  // namespace

// Only constants are accepted; nothing is evaluated beyond one sign in front of a number. NULL
// passes for every column here, because nullability is tested later in make_batch().
Expected<Cell> literal(const sql::Expr& expression, const Column& column) {
  const sql::Expr& e = strip_parentheses(expression);
  if (const auto* u = e.as<sql::UnaryOp>()) {
    if (u->op != sql::UnaryOperator::Plus && u->op != sql::UnaryOperator::Minus) {
      return fail(kLiteralForms, kUnsupported);
    }
    if (!is_plain_number(*u->expr)) return fail("INSERT numeric expression", kUnsupported);
    const sql::Value& v = *u->expr->as<sql::Value>();
    if (v.is_long) return fail("INSERT literal syntax", kUnsupported);
    // The minus is joined to the digits before parsing, not applied afterwards. That lets
    // -9223372036854775808 fit an INTEGER column, although its digits alone overflow int64_t.
    return numeric_literal(u->op == sql::UnaryOperator::Minus ? "-" + v.text : v.text, column);
  }
  if (const auto* v = e.as<sql::Value>()) {
    switch (v->kind) {
      case sql::ValueKind::Null:
        return Cell(NullCell{});
      case sql::ValueKind::Number:
        if (v->is_long) return fail("INSERT literal syntax", kUnsupported);
        return numeric_literal(v->text, column);
      case sql::ValueKind::Boolean:
        if (column.type.tag == types::Tag::Bool) return Cell(v->boolean);
        if (column.type.tag == types::Tag::Text) return fail("literal does not match TEXT column", kSemantic);
        return fail("literal does not match column type", kSemantic);
      // A plain string fits a TEXT column only. '2024-01-31' for a DATE column is a mismatch; it
      // has to be written as a DATE literal, which is handled below.
      case sql::ValueKind::SingleQuotedString:
        if (column.type.tag == types::Tag::Text) return Cell(v->text);
        if (column.type.tag == types::Tag::Bool) return fail("literal does not match BOOLEAN column", kSemantic);
        return fail("literal does not match column type", kSemantic);
      default:
        return fail("INSERT literal syntax", kUnsupported);
    }
  }
  if (const auto* t = e.as<sql::TypedString>()) {
    // Both sides must be DATE. A DATE literal for a TEXT column is refused as unsupported rather
    // than turned into text.
    if (t->data_type.kind != sql::DataTypeKind::Date || column.type.tag != types::Tag::Date) {
      return fail(kLiteralForms, kUnsupported);
    }
    if (t->value.kind != sql::ValueKind::SingleQuotedString) return fail("DATE literal syntax", kUnsupported);
    auto days = bind::parse_date(t->value.text);
    if (!days) return fail("invalid DATE literal", kSemantic);
    return Cell(DateCell{*days});
  }
  // A double-quoted word is parsed as an identifier, not a string, and gets its own message. Other
  // identifiers fall through to the general refusal.
  if (const auto* id = e.as<sql::Ident>()) {
    if (id->quote_style == '"') return fail("INSERT literal syntax", kUnsupported);
  }
  return fail(kLiteralForms, kUnsupported);
}

// Judges types only and ignores column.precision, so a pair accepted here can still fail on a
// single value in array_cell(). A source of NULL type fits every target.
Done validate_assignment_type(types::Type value, const Column& column) {
  const types::Type target = column.type;
  if (value == target || value.is_null()) return {};
  if (target.tag == types::Tag::Decimal) {
    if (value.tag == types::Tag::Int) return {};
    if (value.tag == types::Tag::Decimal) {
      // Equal types have returned already, so this passes only a strictly smaller scale: scale 2
      // into scale 4 is accepted, scale 4 into scale 2 is refused.
      if (value.exact_scale() < target.exact_scale()) return {};
      return fail("implicit decimal scale loss is unsupported", kUnsupported);
    }
  }
  // Widening to REAL goes one way. REAL into an exact column, and DECIMAL into INTEGER, fall
  // through to the mismatch.
  if (target.tag == types::Tag::Float && value.is_exact()) return {};
  return fail("assignment type mismatch: " + value.debug() + " to " + target.debug(), kSemantic);
}

namespace {

// Widens to 128 bits so that the callers can do range checks and rescaling without overflow in the
// read itself. The row must not be NULL; array_cell() tests that first.
Expected<types::int128> exact_value(const arrow::ArrayData& a, int64_t row) {
  switch (a.id()) {
    case arrow::TypeId::Decimal128: return a.decimal_value(row);
    case arrow::TypeId::Int64: return types::int128(a.values<int64_t>()[row]);
    case arrow::TypeId::Int32: return types::int128(a.values<int32_t>()[row]);
    default: return internal("invalid exact numeric array");
  }
}

}  // namespace

// `value` is the SQL type of the source and `array` its storage. They are checked separately: a
// wrong SQL type is a semantic mismatch, a wrong storage type an internal error. A scale reduction
// is not refused here itself but handed to types::rescale, so the rule against it rests with
// validate_assignment_type().
Expected<Cell> array_cell(const arrow::ArrayData& array, int64_t row, types::Type value, const Column& column) {
  // This comes before the type tests, so a NULL cell is accepted whatever the source type is.
  if (array.id() == arrow::TypeId::Null || array.is_null(row)) return Cell(NullCell{});
  const types::Type target = column.type;
  auto mismatch = [&]() {
    return fail("assignment type mismatch: " + value.debug() + " to " + target.debug(), kSemantic);
  };
  switch (target.tag) {
    case types::Tag::Int: {
      if (value.tag != types::Tag::Int) return mismatch();
      auto v = exact_value(array, row);
      if (!v) return std::unexpected(v.error());
      // The source may be stored as Decimal128, which holds values beyond int64_t; without this
      // test the cast below would change them silently.
      if (*v > INT64_MAX || *v < INT64_MIN) return fail("integer assignment overflow", kSemantic);
      return Cell(int64_t(*v));
    }
    case types::Tag::Decimal: {
      if (!value.is_exact()) return mismatch();
      auto v = exact_value(array, row);
      if (!v) return std::unexpected(v.error());
      auto rescaled = types::rescale(*v, value.exact_scale(), target.exact_scale());
      if (!rescaled) return kind_by_word(rescaled.error());
      const types::int128 limit = types::pow10(column.precision);
      // Unlike in numeric_literal(), the value still carries its sign here, so both ends of the
      // range are tested.
      if (*rescaled >= limit || *rescaled <= -limit) return fail("decimal precision overflow", kSemantic);
      return Cell(*rescaled);
    }
    case types::Tag::Float: {
      double f = 0;
      if (value.tag == types::Tag::Float) {
        if (array.id() != arrow::TypeId::Float64) return internal("invalid float array");
        f = array.values<double>()[row];
      } else if (value.is_exact()) {
        auto v = exact_value(array, row);
        if (!v) return std::unexpected(v.error());
        // The stored integer is passed with its power of ten: 12.50 at scale 2 goes in as 1250 and
        // 100.
        auto scaled = numeric_float::scaled_by(*v, types::pow10(value.exact_scale()));
        if (!scaled) return fail(scaled.error(), kUnsupported);
        f = *scaled;
      } else {
        return mismatch();
      }
      if (!std::isfinite(f)) return fail("non-finite float assignment", kSemantic);
      return Cell(f);
    }
    case types::Tag::Bool:
      if (value.tag != types::Tag::Bool) return mismatch();
      if (array.id() != arrow::TypeId::Boolean) return internal("invalid bool array");
      return Cell(array.bool_value(row));
    case types::Tag::Text:
      if (value.tag != types::Tag::Text) return mismatch();
      if (array.id() != arrow::TypeId::Utf8) return internal("invalid text array");
      // The text is copied, so the cell does not depend on the array staying alive.
      return Cell(std::string(array.binary_value(row)));
    case types::Tag::Date:
      if (value.tag != types::Tag::Date) return mismatch();
      if (array.id() != arrow::TypeId::Date32) return internal("invalid date array");
      return Cell(DateCell{array.values<int32_t>()[row]});
    default:
      return mismatch();
  }
}

namespace {

// Arrays are built with exactly sized buffers (64-byte rounding only): a
// table keeps these batches for its lifetime and pays for their memory size.
struct ColumnWriter {
  // Call set_validity() before building the array: fixed() and the BOOLEAN and TEXT cases take
  // whatever bitmap is held at that moment, and an unset one declares that the column has no
  // NULLs.
  explicit ColumnWriter(int64_t rows) : rows(rows) {}
  int64_t rows;
  arrow::BufferRef validity;

  // The validity bitmap from the NULL cells of column c, none when none.
  void set_validity(const std::vector<Row>& cells, size_t c) {
    int64_t nulls = 0;
    for (const Row& r : cells) nulls += std::holds_alternative<NullCell>(r[c]);
    if (nulls == 0) return;
    auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(rows)));
    uint8_t* p = bits->mutable_data();
    for (int64_t i = 0; i < rows; ++i) {
      // Only the bits of non-NULL rows are set, so the buffer has to start zeroed. With 10 rows
      // and a NULL in row 3 the first two bytes become 0xF7 and 0x03.
      if (!std::holds_alternative<NullCell>(cells[size_t(i)][c])) arrow::set_bit(p, i);
    }
    validity = std::move(bits);
  }

  template <class T, class Get>
  arrow::ArrayRef fixed(const arrow::TypeRef& type, const std::vector<Row>& cells, size_t c, Get get) {
    auto values = arrow::Buffer::allocate(size_t(rows) * sizeof(T));
    T* out = reinterpret_cast<T*>(values->mutable_data());
    for (int64_t i = 0; i < rows; ++i) {
      const Cell& cell = cells[size_t(i)][c];
      // A NULL slot is given a zero value so that its bytes are defined. It must not reach get(),
      // whose std::get would throw on a NullCell.
      out[i] = std::holds_alternative<NullCell>(cell) ? T{} : get(cell);
    }
    return arrow::make_array(type, rows, {validity, std::move(values)});
  }
};

}  // namespace

// Each row needs a cell for every column, in column order, and `schema` must describe the same
// columns. A cell of another alternative than its column's makes std::get throw instead of
// returning an Error.
Expected<arrow::BatchRef> make_batch(const arrow::SchemaRef& schema, const std::vector<Column>& columns,
                                     const std::vector<Row>& rows) {
  // NOT NULL is checked for all rows before any buffer is allocated. The error names the leftmost
  // offending column of the first offending row.
  for (const Row& row : rows) {
    const size_t n = std::min(row.size(), columns.size());
    for (size_t c = 0; c < n; ++c) {
      if (!columns[c].nullable && std::holds_alternative<NullCell>(row[c])) {
        return fail("NOT NULL violation: " + columns[c].name, kSemantic);
      }
    }
  }
  const int64_t length = int64_t(rows.size());
  std::vector<arrow::ArrayRef> arrays;
  arrays.reserve(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const types::Type type = columns[c].type;
    ColumnWriter w(length);
    w.set_validity(rows, c);
    switch (type.tag) {
      case types::Tag::Int:
        arrays.push_back(w.fixed<int64_t>(arrow::int64(), rows, c, [](const Cell& v) { return std::get<int64_t>(v); }));
        break;
      case types::Tag::Decimal:
        // The array is declared with precision 38 whatever the column declares; the declared
        // precision is enforced only when the cells are made.
        arrays.push_back(w.fixed<types::int128>(arrow::decimal128(38, int32_t(type.exact_scale())), rows, c,
                                                [](const Cell& v) { return std::get<types::int128>(v); }));
        break;
      case types::Tag::Float:
        arrays.push_back(w.fixed<double>(arrow::float64(), rows, c, [](const Cell& v) { return std::get<double>(v); }));
        break;
      case types::Tag::Date:
        arrays.push_back(w.fixed<int32_t>(arrow::date32(), rows, c,
                                          [](const Cell& v) { return std::get<DateCell>(v).days; }));
        break;
      case types::Tag::Bool: {
        auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(length)));
        uint8_t* p = bits->mutable_data();
        for (int64_t i = 0; i < length; ++i) {
          const Cell& cell = rows[size_t(i)][c];
          // FALSE and NULL both leave the bit clear; the validity bitmap tells them apart.
          if (!std::holds_alternative<NullCell>(cell) && std::get<bool>(cell)) arrow::set_bit(p, i);
        }
        arrays.push_back(arrow::make_array(arrow::boolean(), length, {w.validity, std::move(bits)}));
        break;
      }
      case types::Tag::Text: {
        // The total is summed in size_t and checked first, so the int32_t offsets written below
        // cannot overflow.
        size_t bytes = 0;
        for (const Row& r : rows) {
          if (const auto* s = std::get_if<std::string>(&r[c])) bytes += s->size();
        }
        // 32-bit offsets: one batch column holds at most 2^31 - 1 text bytes.
        if (bytes > size_t(INT32_MAX)) {
          return fail("TEXT column exceeds 2147483647 bytes in one statement", kResource);
        }
        auto offsets = arrow::Buffer::allocate(size_t(length + 1) * sizeof(int32_t));
        auto data = arrow::Buffer::allocate(bytes);
        int32_t* o = reinterpret_cast<int32_t*>(offsets->mutable_data());
        uint8_t* d = data->mutable_data();
        int32_t at = 0;
        // There is one offset more than there are rows, and row i spans o[i] to o[i + 1]. The rows
        // 'ab', NULL, 'c' give offsets 0, 2, 2, 3 over the bytes "abc"; a NULL looks like an empty
        // string here and differs only in the validity bitmap.
        o[0] = 0;
        for (int64_t i = 0; i < length; ++i) {
          if (const auto* s = std::get_if<std::string>(&rows[size_t(i)][c])) {
            std::memcpy(d + at, s->data(), s->size());
            at += int32_t(s->size());
          }
          o[i + 1] = at;
        }
        arrays.push_back(arrow::make_array(arrow::utf8(), length, {w.validity, std::move(offsets), std::move(data)}));
        break;
      }
      case types::Tag::Binary:
        return fail("binary catalog columns", kUnsupported);
      default:
        // This leaves by an exception, unlike the other refusals of this function, so callers that
        // test only the returned Error do not see it.
        throw std::logic_error("NULL catalog column");
    }
  }
  auto batch = arrow::RecordBatch::make(schema, std::move(arrays), length);
  if (!batch) return internal(batch.error());
  return *batch;
}

// Adds up the columns' arrays only; the schema is not counted, and a batch without columns gives
// 0.
uint64_t batch_memory_size(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (const auto& c : batch.columns) total += arrow::memory_size(c);
  return total;
}

}  // namespace quorlix::session
