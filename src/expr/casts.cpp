/*
 * Decides which casts are allowed when an expression is bound, and converts whole columns when it
 * is evaluated. convert() bounds the output size, reserves memory, then calls to_integer(),
 * to_real() or to_text() by target type. Their row loops skip NULL rows and take the result's
 * validity from validity_of(). Text and BLOB rows become numbers through the two lenient readers
 * at the end, which never report an error, so refusing a value is left to the loops that call
 * them.
 */
#include "expr/casts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expr/arith.h"
#include "numeric_float.h"

namespace quorlix::expr::casts {

using arrow::ArrayData;
using arrow::ArrayRef;
using arrow::Buffer;
using types::Tag;
using types::Type;

namespace {

// The significand stops taking digits once it passes this value: one more
// digit could overflow 64 bits.
constexpr uint64_t kSignificandCap = 1844674407370955159ULL;
// Decimal exponents beyond these give zero or infinity for any 64-bit
// significand; an exponent stops growing at kExponentCap.
constexpr int64_t kMinDecimalExponent = -348;
constexpr int64_t kMaxDecimalExponent = 347;
constexpr int64_t kExponentCap = 10000;

bool is_space(unsigned char c) { return c == 32 || (c >= 9 && c <= 13); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A pair admitted here also needs a branch in the matching conversion function, whose switch
// otherwise ends in an error. NULL-typed columns are the exception, since their rows are never
// converted.
bool allowed(Type from, Type to) {
  if (to.tag != Tag::Int && to.tag != Tag::Float && to.tag != Tag::Text) return false;
  switch (from.tag) {
    case Tag::Int:
    case Tag::Bool:
    case Tag::Text:
    case Tag::Binary:
    case Tag::Null: return true;
    case Tag::Decimal:
    case Tag::Float: return to.tag != Tag::Text;
    case Tag::Date: return false;
  }
  return false;
}

// Casting a double outside the int64 range is undefined in C++, so both ends are cut off first.
// 2^63 does not fit, hence >=, while -2^63 does, hence <. NaN fails both tests and would reach the
// cast, so the caller filters it with finite_float().
int64_t saturate_double(double d) {
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}

std::shared_ptr<Buffer> validity_of(const ArrayData& a, int64_t n) {
  // The untouched bitmap has to mean "all NULL", which depends on Buffer::allocate() returning
  // zeroed bytes.
  if (a.type->id == arrow::TypeId::Null) return Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  if (a.null_count == 0 || a.validity() == nullptr) return nullptr;
  auto bits = Buffer::allocate(size_t(arrow::bytes_for_bits(n)));
  // The input may be a slice. With offset 3, its bit 3 becomes bit 0 here, in step with values
  // written from index 0.
  arrow::copy_bits(a.validity(), a.offset, n, bits->mutable_data(), 0);
  return bits;
}

Result<ArrayRef> to_integer(const ArrayRef& in, Type from) {
  const int64_t n = in->length;
  if (from.tag == Tag::Int) return arrow::relabel(in, arrow::decimal128(38, 0));
  auto values = Buffer::allocate(size_t(n) * 16);
  auto* out = reinterpret_cast<int128*>(values->mutable_data());
  const bool null_type = in->type->id == arrow::TypeId::Null;
  for (int64_t i = 0; i < n && !null_type; ++i) {
    if (!in->is_valid(i)) continue;
    switch (from.tag) {
      case Tag::Decimal: {
        // Division drops the fraction toward zero: -2.75 at scale 2 is stored as -275 and gives
        // -2. The quotient may exceed 64 bits, so it is clamped while still 128 bits wide.
        const int128 q = in->decimal_value(i) / types::pow10(from.exact_scale());
        out[i] = q > INT64_MAX ? INT64_MAX : q < INT64_MIN ? INT64_MIN : q;
        break;
      }
      case Tag::Float: {
        QX_ASSIGN_OR_RETURN(double d, finite_float(*in, i));
        out[i] = saturate_double(d);
        break;
      }
      case Tag::Bool: out[i] = in->bool_value(i) ? 1 : 0; break;
      case Tag::Text:
      case Tag::Binary: out[i] = lenient_integer(bytes_at(*in, from, i)); break;
      default: return Err("invalid INTEGER cast source");
    }
  }
  return arrow::make_array(arrow::decimal128(38, 0), n, {validity_of(*in, n), values});
}

Result<ArrayRef> to_real(const ArrayRef& in, Type from) {
  const int64_t n = in->length;
  const bool null_type = in->type->id == arrow::TypeId::Null;
  ArrayRef exact_as_real;
  if (from.is_exact() && !null_type) {
    QX_ASSIGN_OR_RETURN(exact_as_real, to_float(in, from));
  }
  auto values = Buffer::allocate(size_t(n) * 8);
  auto* out = reinterpret_cast<double*>(values->mutable_data());
  for (int64_t i = 0; i < n && !null_type; ++i) {
    if (!in->is_valid(i)) continue;
    double d;
    switch (from.tag) {
      case Tag::Int:
      case Tag::Decimal: d = exact_as_real->values<double>()[i]; break;
      case Tag::Float: {
        QX_ASSIGN_OR_RETURN(d, finite_float(*in, i));
        break;
      }
      case Tag::Bool: d = in->bool_value(i) ? 1.0 : 0.0; break;
      case Tag::Text:
      case Tag::Binary: d = lenient_number(bytes_at(*in, from, i)); break;
      default: return Err("invalid REAL cast source");
    }
    // Catches infinities from REAL input, which finite_float() lets through, and from text such as
    // "1e999".
    if (!std::isfinite(d)) return Err("unsupported: REAL cast nonfinite result");
    out[i] = d;
  }
  return arrow::make_array(arrow::float64(), n, {validity_of(*in, n), values});
}

// A NULL row adds no bytes, so the rows 12, NULL, 5 give the offsets 0, 2, 2, 3. The narrowing to
// int32_t relies on convert() having refused estimates of 2^31 or more, and on the estimate being
// no smaller than the bytes written.
Result<ArrayRef> to_text(const ArrayRef& in, Type from, uint64_t estimate) {
  const int64_t n = in->length;
  const bool null_type = in->type->id == arrow::TypeId::Null;
  auto offsets = Buffer::allocate(size_t(n + 1) * 4);
  auto* off = reinterpret_cast<int32_t*>(offsets->mutable_data());
  arrow::BufferBuilder data{static_cast<size_t>(estimate)};
  for (int64_t i = 0; i < n; ++i) {
    off[i] = int32_t(data.size());
    if (null_type || !in->is_valid(i)) continue;
    switch (from.tag) {
      case Tag::Int: {
        const std::string s = types::int128_to_string(in->decimal_value(i));
        data.append(s.data(), s.size());
        break;
      }
      case Tag::Bool: data.append(in->bool_value(i) ? "1" : "0", 1); break;
      case Tag::Binary: {
        const std::string_view v = in->binary_value(i);
        if (!arrow::is_valid_utf8(v)) return Err("unsupported: BLOB to TEXT requires valid UTF-8");
        data.append(v.data(), v.size());
        break;
      }
      default: return Err("invalid TEXT cast source");
    }
  }
  off[n] = int32_t(data.size());
  return arrow::make_array(arrow::utf8(), n, {validity_of(*in, n), offsets, data.finish()});
}

}  // namespace

Result<Expr> bind(Expr operand, Type target) {
  if (!allowed(operand.type, target)) {
    return Err("unsupported: CAST " + operand.type.debug() + " AS " + target.debug());
  }
  if (const auto* lit = operand.as<kind::Literal>(); lit && std::holds_alternative<NullValue>(lit->value)) {
    return Expr::null_literal(target);
  }
  if (operand.type.tag == Tag::Text && target.tag == Tag::Text) return operand;
  return Expr{kind::Cast{Box(std::move(operand))}, target};
}

Result<Value> convert(const Value& operand, Type from, Type target, const memory::Budget& budget) {
  if (from.tag == Tag::Text && target.tag == Tag::Text) return operand;
  const ArrayRef& in = operand.array;
  const uint64_t n = uint64_t(in->length);
  uint64_t estimate = 0;
  if (target.tag == Tag::Text) {
    // The limit below is tested against this upper bound, not the real text. At 40 bytes a row,
    // 53,687,092 INTEGER rows come to 2,147,483,680 and are refused, however short the numbers
    // are.
    switch (from.tag) {
      case Tag::Int:
        if (__builtin_mul_overflow(n, kIntegerTextBytes, &estimate)) return Err("cast text size overflow");
        break;
      case Tag::Bool: estimate = n; break;
      case Tag::Binary:
        if (in->type->id != arrow::TypeId::Null) {
          for (int64_t i = 0; i < in->length; ++i) {
            if (in->is_valid(i) && __builtin_add_overflow(estimate, uint64_t(in->binary_value(i).size()), &estimate)) {
              return Err("cast text size overflow");
            }
          }
        }
        break;
      case Tag::Null: break;
      default: return Err("unsupported: numeric TEXT formatting");
    }
    if (estimate >= kMaxTextBytes) return Err("resource-limit: cast text exceeds 32-bit offsets");
  }
  uint64_t workspace = 0, total = 0;
  // For example, 1,000 INTEGER rows cast to TEXT reserve 40,000 + 64,000 + 256 = 104,256 bytes.
  if (__builtin_mul_overflow(n, uint64_t(64), &workspace) || workspace >= UINT64_MAX - 256) {
    return Err("batch size overflow");
  }
  workspace += 256;
  if (__builtin_add_overflow(estimate, workspace, &total)) return Err("cast workspace overflow");
  QX_ASSIGN_OR_RETURN(memory::Reservation reservation, budget.reserve(total));
  Result<ArrayRef> out = Err("invalid cast target");
  switch (target.tag) {
    case Tag::Int: out = to_integer(in, from); break;
    case Tag::Float: out = to_real(in, from); break;
    case Tag::Text: out = to_text(in, from, estimate); break;
    default: break;
  }
  if (!out) return Err(std::move(out).error());
  return Value::allocated(std::move(*out), std::move(reservation));
}

std::string_view bytes_at(const ArrayData& array, Type, int64_t row) { return array.binary_value(row); }

// Infinity is returned as it is: to_integer() saturates it and to_real() refuses it.
Result<double> finite_float(const ArrayData& array, int64_t row) {
  const double d = array.values<double>()[row];
  if (std::isnan(d)) return Err("unsupported: cast from NaN");
  return d;
}

int64_t lenient_integer(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && is_space(uint8_t(bytes[i]))) ++i;
  bool negative = false;
  if (i < bytes.size() && (bytes[i] == '-' || bytes[i] == '+')) negative = bytes[i++] == '-';
  // Saturates at 2^63 - 1, or 2^63 before a minus sign.
  const uint64_t cap = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t m = 0;
  for (; i < bytes.size() && is_digit(uint8_t(bytes[i])); ++i) {
    const uint64_t d = uint64_t(bytes[i] - '0');
    // Dividing the cap tests the next step without overflowing. With the positive cap and m =
    // 922337203685477580, a 7 lands exactly on 9223372036854775807, while an 8 lowers the quotient
    // to 922337203685477579, so m becomes the cap. It then exceeds the quotient for every later
    // digit and stays there.
    m = m > (cap - d) / 10 ? cap : m * 10 + d;
  }
  // Negating as unsigned keeps m = 2^63 well defined and gives INT64_MIN.
  return negative ? int64_t(uint64_t(0) - m) : int64_t(m);
}

// Collects an integer significand and a power of ten, so "1.25e2" becomes 125 with exponent -2 + 2
// = 0.
double lenient_number(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n && is_space(uint8_t(bytes[i]))) ++i;
  bool negative = false;
  if (i < n && (bytes[i] == '-' || bytes[i] == '+')) negative = bytes[i++] == '-';
  uint64_t significand = 0;
  int64_t exponent = 0;
  bool any_digit = false, full = false;
  for (; i < n && is_digit(uint8_t(bytes[i])); ++i) {
    any_digit = true;
    if (full) {
      // A digit that no longer fits is dropped but still scales the value by ten. In the fraction
      // a dropped digit leaves the exponent alone.
      ++exponent;
    } else {
      significand = significand * 10 + uint64_t(bytes[i] - '0');
      full = significand > kSignificandCap;
    }
  }
  if (i + 1 < n && bytes[i] == '.' && is_digit(uint8_t(bytes[i + 1]))) {
    for (++i; i < n && is_digit(uint8_t(bytes[i])); ++i) {
      any_digit = true;
      if (significand <= kSignificandCap) {
        significand = significand * 10 + uint64_t(bytes[i] - '0');
        --exponent;
      }
    }
  } else if (i < n && bytes[i] == '.') {
    ++i;  // "5." reads as 5 and may still carry an exponent ("5.e3")
  }
  if (!any_digit) return 0.0;
  if (i < n && (bytes[i] == 'e' || bytes[i] == 'E')) {
    // Without digits after the "e", the exponent stays 0, so "7e+" reads as 7.
    size_t j = i + 1;
    bool exp_negative = false;
    if (j < n && (bytes[j] == '-' || bytes[j] == '+')) exp_negative = bytes[j++] == '-';
    int64_t e = 0;
    for (; j < n && is_digit(uint8_t(bytes[j])); ++j) {
      // Digits accumulate until the magnitude passes 9999; after that it
      // stays at the cap, so it can never overflow.
      e = e >= kExponentCap ? kExponentCap : e * 10 + (bytes[j] - '0');
    }
    exponent += exp_negative ? -e : e;
  }
  // Zero is tested before the upper bound, so "0e999" gives 0 and not infinity.
  if (significand == 0 || exponent < kMinDecimalExponent) return negative ? -0.0 : 0.0;
  if (exponent > kMaxDecimalExponent) return negative ? -HUGE_VAL : HUGE_VAL;
  // The C library's reading of "<significand>e<exponent>" is correctly
  // rounded (nearest, ties to even).
  char text[48];
  // The text is at most 20 digits, "e", a sign and three digits. It has no decimal point, so the
  // locale's separator cannot affect strtod().
  std::snprintf(text, sizeof text, "%llue%lld", static_cast<unsigned long long>(significand),
                static_cast<long long>(exponent));
  const double d = std::strtod(text, nullptr);
  return negative ? -d : d;
}

}  // namespace quorlix::expr::casts
