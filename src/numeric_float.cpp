/*
 * Turns wide integers and their quotients into doubles, rounding a single time from exact integer
 * state. average and scaled_by reduce to ratio, which strips the sign, scales one operand so that
 * the integer quotient has 53 bits, and rounds from the remainder. A denominator of one needs no
 * division, so the magnitude goes straight to the 128- or 256-bit rounding helper. Nothing is kept
 * between calls, and unsupported operands come back as errors.
 */
#include "numeric_float.h"

#include <cmath>

namespace quorlix::numeric_float {

using types::I256;
using types::int128;
using types::uint128;

namespace {

// Rounds an unsigned magnitude of `bits` significant bits (> 53) to 53 bits,
// nearest, ties to even, and scales it back: an exact double operation.
template <class Shift, class Low>
double round_to_double(uint32_t bits, Shift shifted, Low low_bits_cmp) {
  const uint32_t shift = bits - 53;
  uint64_t q = shifted(shift);
  const int c = low_bits_cmp(shift);  // -1 below half, 0 exactly half, 1 above
  // For 2^53 + 1 the shift is 1, q is 2^52 and the tie leaves the even q alone, giving 2^53; for
  // 2^53 + 3 q is odd, so the tie goes up to 2^53 + 4. A carry to q = 2^53 is still exact.
  if (c > 0 || (c == 0 && (q & 1))) ++q;
  return std::ldexp(double(q), int(shift));
}

double round_u128(uint128 m) {
  // Past this return m has at least 54 bits, so the shift is at least 1 and s - 1 below cannot go
  // negative.
  if (m <= uint128(kExactDoubleLimit)) return double(uint64_t(m));
  const uint32_t bits = 128 - uint32_t(uint64_t(m >> 64) ? __builtin_clzll(uint64_t(m >> 64))
                                                           : 64 + __builtin_clzll(uint64_t(m)));
  return round_to_double(
      bits, [&](uint32_t s) { return uint64_t(m >> s); },
      [&](uint32_t s) {
        const uint128 low = m & ((uint128(1) << s) - 1);
        const uint128 half = uint128(1) << (s - 1);
        return low < half ? -1 : (low == half ? 0 : 1);
      });
}

double round_u256(const I256& m) {
  const uint32_t bits = m.bit_length_unsigned();
  if (bits <= 128) {
    return round_u128((uint128(m.limb[1]) << 64) | m.limb[0]);
  }
  return round_to_double(
      bits, [&](uint32_t s) { return m.lshr(s).limb[0]; },
      [&](uint32_t s) {
        // low = m mod 2^s compared with 2^(s-1), as 256-bit unsigned values.
        const I256 low = m - m.lshr(s).shl(s);
        const I256 half = I256(int128(1)).shl(s - 1);
        for (int k = 3; k >= 0; --k) {
          if (low.limb[k] != half.limb[k]) return low.limb[k] < half.limb[k] ? -1 : 1;
        }
        return 0;
      });
}

// Compares the full 256 bits as magnitudes from the top limb down; a doubled remainder may set the
// top bit, which a signed comparison would take for a minus sign.
bool unsigned_less(const I256& a, const I256& b) {
  for (int k = 3; k >= 0; --k) {
    if (a.limb[k] != b.limb[k]) return a.limb[k] < b.limb[k];
  }
  return false;
}

bool fits_u128(const I256& v) { return v.limb[2] == 0 && v.limb[3] == 0; }
uint128 as_u128(const I256& v) { return (uint128(v.limb[1]) << 64) | v.limb[0]; }
I256 from_u128(uint128 v) {
  I256 x;
  x.limb[0] = uint64_t(v);
  x.limb[1] = uint64_t(v >> 64);
  return x;
}

}  // namespace

double from_int128(int128 v) {
  if (v >= 0) return round_u128(uint128(v));
  // Negating in unsigned arithmetic also covers the minimum, whose magnitude 2^127 has no int128
  // form.
  return -round_u128(uint128(0) - uint128(v));
}

Result<double> ratio(const I256& numerator, const I256& denominator) {
  if (denominator.is_negative() || denominator.is_zero()) {
    return Err("numeric conversion needs a positive denominator");
  }
  const I256 one(int128(1));
  if (denominator == one) {
    if (auto small = numerator.to_int128()) return from_int128(*small);
    // The magnitude 2^255 cannot be negated within I256, but it is a power of two and so exact.
    if (numerator == I256::min()) return -std::ldexp(1.0, 255);
    const bool negative = numerator.is_negative();
    const double m = round_u256(negative ? -numerator : numerator);
    return negative ? -m : m;
  }
  // Zero has no leading bit, so the exponent estimate below would be meaningless for it.
  if (numerator.is_zero()) return 0.0;
  const I256 limit(kExactDoubleLimit);
  if (auto small = numerator.to_int128();
      small && *small <= kExactDoubleLimit && *small >= -kExactDoubleLimit && !(limit < denominator)) {
    return double(int64_t(*small)) / double(int64_t(denominator.limb[0]));
  }
  if (numerator == I256::min()) return Err("unsupported: numeric-to-REAL magnitude overflow");
  const bool negative = numerator.is_negative();
  const I256 m = negative ? -numerator : numerator;
  const int32_t bits_n = int32_t(m.bit_length_unsigned());
  // The bit lengths alone give k or one too many: 5 / 3 has lengths 3 and 2, so k starts at 1, and
  // 5 < 3 * 2 lowers it to 0.
  const int32_t bits_d = int32_t(denominator.bit_length_unsigned());
  // k = floor(log2(m / d)).
  int32_t k = bits_n - bits_d;
  const bool below = k >= 0 ? unsigned_less(m, denominator.shl(uint32_t(k)))
                            : unsigned_less(m.shl(uint32_t(-k)), denominator);
  if (below) --k;
  // Bring the quotient to 53 significant bits within the 256-bit workspace.
  I256 n_shifted = m, d_shifted = denominator;
  const auto fits_shift = [](const I256& v, int32_t shift) {
    // Keeping at most 255 bits leaves the sign bit clear.
    return shift <= 254 && int32_t(v.bit_length_unsigned()) + shift <= 255;
  };
  if (k > 52) {
    if (!fits_shift(denominator, k - 52)) {
      return Err("unsupported: exact numeric-to-REAL conversion exceeds bounded workspace");
    }
    d_shifted = denominator.shl(uint32_t(k - 52));
  } else {
    // The shifted numerator is 52 or 53 bits longer than the denominator, so in this branch a
    // denominator of more than 203 bits is refused.
    if (!fits_shift(m, 52 - k)) {
      return Err("unsupported: exact numeric-to-REAL conversion exceeds bounded workspace");
    }
    n_shifted = m.shl(uint32_t(52 - k));
  }
  I256 q, r;
  if (fits_u128(n_shifted) && fits_u128(d_shifted)) {
    const uint128 a = as_u128(n_shifted), b = as_u128(d_shifted);
    q = from_u128(a / b);
    r = from_u128(a % b);
  } else {
    types::udivmod(n_shifted, d_shifted, &q, &r);
  }
  if (q.limb[1] | q.limb[2] | q.limb[3]) return Err("numeric significand overflow");
  uint64_t significand = q.limb[0];
  const I256 twice_r = r.shl(1);  // r < d_shifted < 2^255, so no bit is lost
  // Comparing 2r with the divisor tells whether the dropped fraction is above, at or below one
  // half without losing a bit.
  if (unsigned_less(d_shifted, twice_r) || (twice_r == d_shifted && (significand & 1))) {
    ++significand;
  }
  const double result = std::ldexp(double(significand), k - 52);
  return negative ? -result : result;
}

Result<double> scaled_by(int128 value, int128 factor) {
  if (factor <= 0) return Err("numeric conversion needs a positive scale factor");
  if (factor == 1) return from_int128(value);
  if (value <= kExactDoubleLimit && value >= -kExactDoubleLimit && factor <= kExactDoubleLimit) {
    return double(int64_t(value)) / double(int64_t(factor));
  }
  return ratio(I256(value), I256(factor));
}

Result<double> average(const I256& sum, uint32_t scale, uint64_t count) {
  QX_ASSIGN_OR_RETURN(int128 f, types::factor(scale));
  // A sum of 1005 at scale 2 over 3 rows becomes 1005 / 300 = 3.35, rounded once instead of once
  // per division. A count of zero makes the denominator zero, which ratio rejects.
  auto denominator = types::checked_mul(I256(int128(count)), I256(f));
  if (!denominator) return Err("numeric conversion denominator overflow");
  return ratio(sum, *denominator);
}

}  // namespace quorlix::numeric_float
