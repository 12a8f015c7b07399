// Literal refusals: a numeric literal is digits, an optional "." and at most
// 18 fraction digits (kMaxLiteralFractionDigits); ".5", "1e3" and "-1" are
// refused with "unsupported numeric literal: " + the text. A hexadecimal
// binary literal needs an even number of digits.
#include "types.h"

#include <algorithm>

namespace quorlix::types {

namespace {

// Literals carry at most 18 fraction digits: their scale must leave room for
// a product of two literal scales within 38.
constexpr size_t kMaxLiteralFractionDigits = 18;

// Filled during compilation. The 39 entries cover scales 0..38; 10^38 still fits a signed 128-bit
// integer (about 1.7 x 10^38), while 10^39 would not.
struct Pow10Table {
  int128 v[39];
  constexpr Pow10Table() : v() {
    v[0] = 1;
    for (int i = 1; i < 39; ++i) v[i] = v[i - 1] * 10;
  }
};
constexpr Pow10Table kPowers;

}  // namespace

int128 pow10(uint32_t scale) { return kPowers.v[scale]; }

Result<int128> factor(uint32_t scale) {
  if (scale > kMaxScale) return Err("decimal scale outside 0..38");
  return kPowers.v[scale];
}

// The two errors mark different bounds: an empty input has already left 128 bits, while 10^38 up
// to about 1.7 x 10^38 fits the integer but needs 39 digits.
Result<int128> checked(std::optional<int128> result) {
  if (!result) return Err("numeric overflow");
  if (!fits_precision(*result)) return Err("decimal precision 38 overflow");
  return *result;
}

// Multiplies by the power of ten between the two scales: 1250 at scale 2 raised to scale 4 is 1250
// x 100 = 125000. Equal scales return the value untouched, with no precision check.
Result<int128> rescale(int128 value, uint32_t from, uint32_t to) {
  if (to < from) return Err("implicit decimal scale loss is unsupported");
  if (to == from) return value;
  QX_ASSIGN_OR_RETURN(int128 f, factor(to - from));
  int128 out;
  // The product can leave 128 bits before checked could look at it, so overflow is caught here and
  // checked only tests the precision.
  if (__builtin_mul_overflow(value, f, &out)) return Err("numeric overflow");
  return checked(out);
}

Result<std::vector<std::optional<int128>>> rescale_column(const arrow::ArrayData& array, Type type,
                                                          uint32_t to_scale) {
  // Thrown rather than returned because the caller chose the type, not the data. Without it
  // exact_scale would answer 0 for such a type and the values would be read as integers.
  if (!type.is_exact()) throw std::logic_error("internal: rescale of a non-numeric column");
  // Each entry starts empty, so a NULL row needs no more than the skip below.
  std::vector<std::optional<int128>> out(size_t(array.length));
  for (int64_t i = 0; i < array.length; ++i) {
    if (array.is_null(i)) continue;
    QX_ASSIGN_OR_RETURN(out[size_t(i)], rescale(array.decimal_value(i), type.exact_scale(), to_scale));
  }
  return out;
}

Result<std::pair<int128, uint32_t>> decimal_literal(std::string_view text) {
  const size_t dot = text.find('.');
  // Without a dot, find returns npos and substr(0, npos) is the whole text.
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // An empty fraction passes, so "5." reads as 5 at scale 0. A second dot ends up in the fraction
  // and fails the digit test, as a sign or exponent does.
  if (fraction.size() > kMaxLiteralFractionDigits || whole.empty() || !all_digits(whole) ||
      !all_digits(fraction)) {
    return Err("unsupported numeric literal: " + std::string(text));
  }
  int128 value = 0;
  // Both parts feed one accumulator, which drops the dot: "12.50" goes 1, 12, 125, 1250, and the
  // fraction's length gives scale 2. Trailing zeros therefore count towards the scale.
  for (std::string_view part : {whole, fraction}) {
    for (char c : part) {
      if (__builtin_mul_overflow(value, int128(10), &value) ||
          __builtin_add_overflow(value, int128(c - '0'), &value)) {
        return Err("numeric overflow");
      }
    }
  }
  // A 39-digit value below 2^127 gets through the loop, so precision needs its own test.
  if (!fits_precision(value)) return Err("decimal precision 38 overflow");
  return std::pair{value, uint32_t(fraction.size())};
}

Result<std::string> binary_literal(std::string_view text) {
  // The loop below reads digits in pairs, so an even length is what keeps text[i + 1] inside the
  // text. Empty text passes and gives an empty string.
  if (text.size() % 2 != 0) {
    return Err("semantic: binary literal requires an even number of hexadecimal digits");
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Err("semantic: invalid hexadecimal binary literal");
    // The first digit of a pair is the high half: "4a" gives 4 and 10, the byte 0x4A.
    out.push_back(char((hi << 4) | lo));
  }
  return out;
}

std::string int128_to_string(int128 v) {
  // The digit loop stops at zero and would leave the text empty.
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negated as unsigned because the smallest value, -2^127, has no positive counterpart in int128,
  // while 2^127 fits uint128.
  uint128 m = negative ? uint128(0) - uint128(v) : uint128(v);
  // Filled from the end, since the digits come out lowest first. The longest text is 39 digits and
  // a sign.
  char buf[48];
  int pos = 48;
  while (m != 0) {
    buf[--pos] = char('0' + int(m % 10));
    m /= 10;
  }
  if (negative) buf[--pos] = '-';
  return std::string(buf + pos, size_t(48 - pos));
}

// ---- Type ----------------------------------------------------------------------

Result<uint32_t> Type::scale() const {
  if (tag == Tag::Int) return 0u;
  if (tag == Tag::Decimal) return uint32_t(detail);
  return Err("expected numeric type, got " + debug());
}

std::string Type::debug() const {
  switch (tag) {
    case Tag::Int: return "Int";
    case Tag::Decimal: return "Decimal(" + std::to_string(detail) + ")";
    case Tag::Float: return "Float";
    case Tag::Bool: return "Bool";
    case Tag::Text: return "Text";
    case Tag::Binary: return "Binary";
    case Tag::Date: return "Date";
    case Tag::Null: return "Null";
  }
  return "Null";
}

arrow::TypeRef Type::internal_arrow_type() const {
  switch (tag) {
    case Tag::Int: return arrow::decimal128(38, 0);
    case Tag::Decimal: return arrow::decimal128(38, detail);
    case Tag::Float: return arrow::float64();
    case Tag::Bool: return arrow::boolean();
    case Tag::Text: return arrow::utf8();
    case Tag::Binary: return arrow::binary();
    case Tag::Date: return arrow::date32();
    case Tag::Null: return arrow::null();
  }
  return arrow::null();
}

arrow::FieldRef Type::field(std::string name, bool wide) const {
  // Only Int has two outer forms. The marker is what tells a wide Int from Decimal(0), as both are
  // Decimal128(38, 0).
  if (tag == Tag::Int) {
    if (wide) {
      return arrow::field(std::move(name), arrow::decimal128(38, 0), true,
                          {{std::string(kWideIntegerKey), std::string(kWideIntegerValue)}});
    }
    return arrow::field(std::move(name), arrow::int64(), true);
  }
  return arrow::field(std::move(name), internal_arrow_type(), true);
}

bool Type::is_wide_integer(const arrow::Field& field) {
  if (!field.type || field.type->id != arrow::TypeId::Decimal128 || field.type->precision != 38 ||
      field.type->scale != 0) {
    return false;
  }
  const std::string* v = arrow::metadata_get(field.metadata, kWideIntegerKey);
  return v != nullptr && *v == kWideIntegerValue;
}

Result<Type> Type::from_field(const arrow::Field& field) {
  // Must come before the switch, which would turn a wide integer into Decimal(0).
  if (is_wide_integer(field)) return Type::integer();
  const arrow::DataType& t = *field.type;
  switch (t.id) {
    case arrow::TypeId::Int32:
    case arrow::TypeId::Int64: return Type::integer();
    case arrow::TypeId::Decimal128:
      // Only the scale is kept, so Decimal128(10, 2) becomes Decimal(2). A negative scale or one
      // above 38 falls through to the error.
      if (t.scale >= 0 && t.scale <= int32_t(kMaxScale)) return Type::decimal(uint8_t(t.scale));
      break;
    case arrow::TypeId::Float64: return Type::real();
    case arrow::TypeId::Boolean: return Type::boolean();
    case arrow::TypeId::Utf8: return Type::text();
    case arrow::TypeId::Binary: return Type::binary();
    case arrow::TypeId::Date32: return Type::date();
    case arrow::TypeId::Null: return Type::null();
    default: break;
  }
  return Err("unsupported input type: " + t.to_string());
}

arrow::SchemaRef Type::external_schema(const arrow::Schema& schema) {
  std::vector<arrow::FieldRef> fields;
  fields.reserve(schema.fields.size());
  for (const auto& f : schema.fields) {
    // Looks for the key whatever its value, so a field with a value that is_wide_integer would
    // reject is cleaned too. Fields without the key are shared, not rebuilt.
    const bool marked = std::any_of(f->metadata.begin(), f->metadata.end(),
                                    [](const auto& kv) { return kv.first == kWideIntegerKey; });
    if (!marked) {
      fields.push_back(f);
      continue;
    }
    arrow::Metadata kept;
    for (const auto& kv : f->metadata) {
      if (kv.first != kWideIntegerKey) kept.push_back(kv);
    }
    fields.push_back(f->with_metadata(std::move(kept)));
  }
  return arrow::schema(std::move(fields), schema.metadata);
}

// ---- I256 ------------------------------------------------------------------------

std::optional<int128> I256::to_int128() const {
  const int128 low = int128((uint128(limb[1]) << 64) | limb[0]);
  // The value fits only if the upper limbs repeat the sign of the low half. For 2^127 the low half
  // reads as negative and asks for all ones above, but those limbs are zero, so there is no value.
  const uint64_t ext = low < 0 ? ~uint64_t{0} : 0;
  if (limb[2] != ext || limb[3] != ext) return std::nullopt;
  return low;
}

uint32_t I256::bit_length_unsigned() const {
  for (int i = 3; i >= 0; --i) {
    // The zero test also guards __builtin_clzll, which is undefined for 0. With limb[1] = 1 as the
    // top limb the result is 64 + 64 - 63 = 65.
    if (limb[i] != 0) return uint32_t(64 * i + 64 - __builtin_clzll(limb[i]));
  }
  return 0;
}

std::strong_ordering operator<=>(const I256& a, const I256& b) {
  const bool an = a.is_negative(), bn = b.is_negative();
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // With equal signs, two's-complement values order like unsigned ones, so the highest differing
  // limb decides.
  for (int i = 3; i >= 0; --i) {
    if (a.limb[i] != b.limb[i]) {
      return a.limb[i] < b.limb[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  return std::strong_ordering::equal;
}

I256 operator+(const I256& a, const I256& b) {
  I256 r;
  unsigned char carry = 0;
  for (int i = 0; i < 4; ++i) {
    // The 128-bit sum keeps the carry, which is at most 1. The carry out of the last limb is
    // dropped, and that is what makes the addition wrap.
    const uint128 s = uint128(a.limb[i]) + b.limb[i] + carry;
    r.limb[i] = uint64_t(s);
    carry = uint8_t(s >> 64);
  }
  return r;
}

// Inverts and adds one. min() maps to itself, which the callers that take magnitudes have to allow
// for.
I256 I256::operator-() const {
  I256 r;
  for (int i = 0; i < 4; ++i) r.limb[i] = ~limb[i];
  return r + I256(int128(1));
}

I256 operator-(const I256& a, const I256& b) { return a + (-b); }

I256 I256::shl(uint32_t bits) const {
  I256 r;
  const uint32_t words = bits / 64, rest = bits % 64;
  for (int i = 3; i >= 0; --i) {
    const int src = i - int(words);
    if (src < 0) continue;
    uint64_t v = limb[src] << rest;
    // The guard on rest avoids a shift by 64, which is undefined. For bits = 70, words is 1 and
    // rest is 6, so limb 2 becomes limb[1] << 6 joined with limb[0] >> 58.
    if (rest != 0 && src > 0) v |= limb[src - 1] >> (64 - rest);
    r.limb[i] = v;
  }
  return r;
}

// Mirror of shl. Zeros enter at the top even when the value is negative, so this does not divide a
// negative number.
I256 I256::lshr(uint32_t bits) const {
  I256 r;
  const uint32_t words = bits / 64, rest = bits % 64;
  for (int i = 0; i < 4; ++i) {
    const int src = i + int(words);
    if (src > 3) continue;
    uint64_t v = limb[src] >> rest;
    if (rest != 0 && src < 3) v |= limb[src + 1] << (64 - rest);
    r.limb[i] = v;
  }
  return r;
}

std::string I256::to_string() const {
  // Also handles zero, for which the loop below would produce no digits.
  if (auto small = to_int128()) return int128_to_string(*small);
  const bool negative = is_negative();
  I256 m = negative ? -*this : *this;  // min() stays itself but reads correctly as unsigned
  std::string digits;
  const I256 ten(int128(10));
  while (!m.is_zero()) {
    I256 q, r;
    udivmod(m, ten, &q, &r);
    digits.push_back(char('0' + int(r.limb[0])));
    m = q;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<I256> checked_add(const I256& a, const I256& b) {
  const I256 r = a + b;
  // A sum can overflow only when both operands have the same sign, and then the result's sign
  // flips.
  if (a.is_negative() == b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}

std::optional<I256> checked_sub(const I256& a, const I256& b) {
  const I256 r = a - b;
  // A difference can overflow only when the signs differ. Testing the operands themselves, not -b,
  // keeps b = min() right: -1 - min() gives max(), while 0 - min() has no value.
  if (a.is_negative() != b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}

std::optional<I256> checked_mul(const I256& a, const I256& b) {
  const bool negative = a.is_negative() != b.is_negative();
  // Negating min() leaves its bits alone, and read as unsigned they are the wanted magnitude
  // 2^255.
  const I256 ma = a.is_negative() ? -a : a;
  const I256 mb = b.is_negative() ? -b : b;
  // Schoolbook product of the magnitudes into 512 bits.
  uint64_t p[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      // Cannot overflow: (2^64 - 1)^2 plus two terms of at most 2^64 - 1 is exactly 2^128 - 1.
      const uint128 t = uint128(ma.limb[i]) * mb.limb[j] + p[i + j] + carry;
      p[i + j] = uint64_t(t);
      carry = uint64_t(t >> 64);
    }
    // Row i is the first to reach this limb, so it is still zero and takes the carry whole.
    p[i + 4] += carry;
  }
  if (p[4] | p[5] | p[6] | p[7]) return std::nullopt;
  I256 m;
  for (int i = 0; i < 4; ++i) m.limb[i] = p[i];
  // A clear top bit means the magnitude is below 2^255 and fits with either sign.
  if (!m.is_negative()) return negative ? -m : m;
  // Magnitude of 2^255 or more: only -2^255 is representable.
  if (negative && m == I256::min()) return m;
  return std::nullopt;
}

// Binary long division, one bit of n at a time from the top. For 13 / 10 the remainder runs 1, 3,
// 6, 13; only the last reaches 10, leaving quotient 1 and remainder 3. The results are stored
// after the loop, so the output pointers may refer to n or d.
void udivmod(const I256& n, const I256& d, I256* quotient, I256* remainder) {
  I256 q, r;
  const uint32_t bits = n.bit_length_unsigned();
  for (int i = int(bits) - 1; i >= 0; --i) {
    // The remainder is below d here, and d is below 2^255, so doubling it and adding a bit loses
    // nothing at the top.
    r = r.shl(1);
    r.limb[0] |= (n.limb[i / 64] >> (i % 64)) & 1;
    // Unsigned compare r >= d.
    bool ge = true;
    for (int k = 3; k >= 0; --k) {
      // The highest differing limb decides. The <=> operator would not do, since it reads a set
      // top bit as a minus sign.
      if (r.limb[k] != d.limb[k]) { ge = r.limb[k] > d.limb[k]; break; }
    }
    if (ge) {
      r = r - d;
      q.limb[i / 64] |= uint64_t{1} << (i % 64);
    }
  }
  *quotient = q;
  *remainder = r;
}

}  // namespace quorlix::types
