/*
 * Checks the arithmetic kernels by comparing their printed results, error messages included, with
 * literal tables or with references worked out row by row in 128- or 256-bit integers. Random
 * batches, drawn from fixed seeds, mix values that fit 64 bits with wider ones, so that both the
 * fast roads and the exact fallback have to give the same text. Columns are built from unscaled
 * integers, often sliced or with values hidden under NULL, and then handed to the kernel and to
 * the reference alike. Some tests lower the vector level or switch the AVX2 loops off; these
 * settings outlive a call, so each such test puts them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "expr/arith.h"
#include "expr/remainder.h"
#include "expr/vector_level.h"
#include "support/bound.h"

namespace quorlix::expr {
namespace {

using bound::column;
using types::I256;
using types::Type;

const Type kInt = Type::integer();
const Type kReal = Type::real();
Type dec(uint8_t s) { return Type::decimal(s); }

// Folds a result into one string, the array's text or the error message, so that a single
// comparison covers both success and failure. A successful array must also pass validation, which
// catches a malformed one that happens to print correctly.
std::string show(const Result<arrow::ArrayRef>& r) {
  if (!r) return r.error();
  EXPECT_TRUE(arrow::validate(**r)) << arrow::array_to_string(**r);
  return arrow::array_to_string(**r);
}

// One row of the table: operand columns in the text form that column() parses, their types, the
// result type asked for, and in `expected` either the printed array or the error message.
struct BinaryCase {
  Op op;
  Type lt;
  std::string left;
  Type rt;
  std::string right;
  Type result;
  std::string expected;
};

TEST(Arith, BinaryTable) {
  // INT64_MAX, so adding 1 has to leave 64 bits without failing, and below it the largest value of
  // 38 digits, so adding 1 to that has to fail.
  const std::string big = "9223372036854775807";
  const std::string p38 = "99999999999999999999999999999999999999";
  // The two overflow messages differ by size: 10^19 * 10^19 is 10^38, which fits 128 bits but has
  // 39 digits, so it breaks the precision; 10^20 * 10^20 is 10^40, past 2^127 (about 1.7 * 10^38),
  // so it is a numeric overflow. Zero divisors differ by type: INTEGER or REAL over INTEGER 0
  // gives NULL, while DECIMAL over INTEGER 0 is an error. A NULL beside an infinity is NULL for
  // addition but an error for the remainder.
  const std::vector<BinaryCase> cases = {
      {Op::Add, kInt, "[" + big + "]", kInt, "[1]", kInt, "[9223372036854775808]"},
      {Op::Add, kInt, "[" + p38 + "]", kInt, "[1]", kInt, "decimal precision 38 overflow"},
      {Op::Mul, kInt, "[10000000000000000000]", kInt, "[10000000000000000000]", kInt, "decimal precision 38 overflow"},
      {Op::Mul, kInt, "[100000000000000000000]", kInt, "[100000000000000000000]", kInt, "numeric overflow"},
      {Op::Add, dec(1), "[1.5]", kInt, "[2]", dec(1), "[3.5]"},
      {Op::Mul, dec(2), "[1.25]", dec(1), "[0.2]", dec(3), "[0.250]"},
      {Op::Sub, dec(2), "[1.20]", dec(3), "[0.005]", dec(3), "[1.195]"},
      {Op::Sub, kInt, "[5, null, -3]", kInt, "[null, 2, 4]", kInt, "[null, null, -7]"},
      {Op::Div, kInt, "[7, -7, 7, 5, null]", kInt, "[2, 2, -2, 0, 0]", kInt, "[3, -3, -3, null, null]"},
      {Op::Div, kInt, "[-170141183460469231731687303715884105728]", kInt, "[-1]", kInt, "numeric overflow"},
      {Op::Mod, kInt, "[7, -7, 7, 7, 5, null]", kInt, "[3, 3, -3, 0, -1, 1]", kInt, "[1, -1, 1, null, 0, null]"},
      {Op::Mod, kReal, "[7.5, -7.5]", kInt, "[2, 2]", kReal, "[1, -1]"},
      {Op::Mod, kInt, "[5]", kReal, "[0.5]", kReal, "[null]"},
      {Op::Mod, kReal, "[nan]", kInt, "[1]", kReal, "floating arithmetic overflow"},
      {Op::Mod, kInt, "[null]", kReal, "[inf]", kReal, "floating arithmetic overflow"},
      {Op::Mod, kReal, "[1e300]", kInt, "[10]", kReal, "[7]"},
      {Op::Div, kReal, "[1.0, 1.0]", kInt, "[0, 4]", kReal, "[null, 0.25]"},
      {Op::Div, dec(1), "[1.5]", kInt, "[0]", kReal, "division by zero"},
      {Op::Div, kReal, "[1.0]", dec(1), "[null]", kReal, "[null]"},
      {Op::Mul, kReal, "[1e308]", kInt, "[10]", kReal, "floating arithmetic overflow"},
      {Op::Add, kReal, "[null, 1.5]", kReal, "[inf, 2]", kReal, "[null, 3.5]"},
      {Op::Add, kReal, "[nan]", kReal, "[1]", kReal, "floating arithmetic overflow"},
      {Op::Sub, dec(2), "[1.50]", kReal, "[0.5]", kReal, "[1]"},
      {Op::Add, Type::null(), "[null, null]", Type::null(), "[null, null]", kInt, "[null, null]"},
      {Op::Add, kInt, "[1, 2]", Type::null(), "[null, null]", kReal, "[null, null]"},
  };
  for (const BinaryCase& c : cases) {
    auto got = binary_arithmetic(c.op, column(c.lt, c.left), c.lt, column(c.rt, c.right), c.rt, c.result);
    EXPECT_EQ(show(got), c.expected) << c.left << " " << op_text(c.op) << " " << c.right;
  }
}

TEST(Arith, UnaryAndFactorial) {
  // The sign bit is read directly because -0.0 == 0.0, so comparing values could not tell whether
  // the negation took place.
  auto neg_zero = negate(column(kReal, "[0.0]"), kReal, kReal);
  EXPECT_TRUE(std::signbit((*neg_zero)->values<double>()[0]));
  // Pins that -0.0 keeps its sign bit through absolute(), and that a NaN passes through as a NaN
  // instead of raising the overflow error that binary arithmetic gives for it.
  auto abs_neg_zero = absolute(column(kReal, "[-0.0, -2, nan]"), kReal);
  EXPECT_TRUE(std::signbit((*abs_neg_zero)->values<double>()[0]));
  EXPECT_EQ((*abs_neg_zero)->values<double>()[1], 2.0);
  EXPECT_TRUE(std::isnan((*abs_neg_zero)->values<double>()[2]));
  EXPECT_EQ(show(absolute(column(dec(2), "[-1.50, null]"), dec(2))), "[1.50, null]");
  EXPECT_EQ(show(negate(column(dec(2), "[-1.50, 2]"), dec(2), dec(2))), "[1.50, -2.00]");
  // This is -2^127, whose positive counterpart does not exist in 128 bits, so negating it must be
  // reported and not wrap around.
  EXPECT_EQ(show(negate(column(kInt, "[-170141183460469231731687303715884105728]"), kInt, kInt)), "numeric overflow");
  // 10^38 fits 128 bits but has 39 digits, so even a value whose sign does not change is checked
  // against the precision.
  EXPECT_EQ(show(absolute(column(kInt, "[100000000000000000000000000000000000000]"), kInt)),
            "decimal precision 38 overflow");
  EXPECT_EQ(show(negate(column(Type::null(), "[null]"), Type::null(), dec(1))), "[null]");
  // 20! is the largest factorial that fits 64 bits; 21! is about 5.1 * 10^19. The argument is
  // therefore limited to 0..20, and a value on either side fails the whole column.
  EXPECT_EQ(show(factorial(*column(kInt, "[0, 20, null, 5]"))), "[1, 2432902008176640000, null, 120]");
  EXPECT_EQ(show(factorial(*column(kInt, "[21]"))), "FACTORIAL argument outside 0..20");
  EXPECT_EQ(show(factorial(*column(kInt, "[-1]"))), "FACTORIAL argument outside 0..20");
}

TEST(Arith, ToFloat) {
  auto small = to_float(column(dec(2), "[1.25, null, -0.01]"), dec(2));
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->values<double>()[0], 1.25);
  EXPECT_TRUE((*small)->is_null(1));
  EXPECT_EQ((*small)->values<double>()[2], -0.01);
  // The stored integer is 1 at scale 20, so the division by 10^20 must land on exactly the double
  // that the literal 1e-20 denotes.
  auto tiny = to_float(column(dec(20), "[0.00000000000000000001]"), dec(20));
  EXPECT_EQ((*tiny)->values<double>()[0], 1e-20);
  auto real = column(kReal, "[1]");
  // Compares the array references and not their text: a REAL column is expected back as it came,
  // without a copy.
  EXPECT_EQ(*to_float(real, kReal), real);
  EXPECT_EQ(show(to_float(column(Type::null(), "[null]"), Type::null())), "[null]");
  EXPECT_EQ(show(to_float(column(Type::text(), R"(["a"])"), Type::text())), "expected numeric type, got Text");
}

// ---- differential: fast roads against an exact 256-bit oracle --------------------------

// The result of one exact row, or its message, computed with 256-bit integers.
std::variant<int128, std::string> oracle(Op op, int128 a, int128 b, int128 fa, int128 fb) {
  // The 128-bit test comes before the precision test, because that order decides the message: a
  // value past 2^127 breaks both limits and must say "numeric overflow". The precision limit is
  // exclusive on both sides.
  const I256 limit(types::kPrecisionLimit);
  auto check = [&](const I256& v) -> std::variant<int128, std::string> {
    if (!v.to_int128()) return std::string("numeric overflow");
    if (!(v < limit) || !(-limit < v)) return std::string("decimal precision 38 overflow");
    return *v.to_int128();
  };
  // Factors are not used for a product, whose scale is the sum of the operands' scales. Two
  // 128-bit magnitudes multiply to at most 2^254, so the 256-bit product exists and can be
  // dereferenced.
  if (op == Op::Mul) return check(*types::checked_mul(I256(a), I256(b)));
  // Each operand is scaled and checked by itself, left first, before the two are combined. A
  // scaled operand out of range therefore fails the row even if the sum would come back into
  // range, and the left operand's message wins.
  auto x = check(*types::checked_mul(I256(a), I256(fa)));
  if (x.index() == 1) return x;
  auto y = check(*types::checked_mul(I256(b), I256(fb)));
  if (y.index() == 1) return y;
  // Both terms are under 10^38 here, so the sum cannot leave 256 bits, but it can still fail
  // either way: (10^38 - 1) + 1 breaks the precision, while (10^38 - 1) + (10^38 - 1) is past
  // 2^127 and is a numeric overflow.
  const I256 s = op == Op::Add ? I256(std::get<0>(x)) + I256(std::get<0>(y)) : I256(std::get<0>(x)) - I256(std::get<0>(y));
  return check(s);
}

// Draws from five shapes so that narrow, borderline and wide values all turn up often; uniform
// 128-bit values alone would hardly ever fit 64 bits.
int128 random_value(std::mt19937_64& rng) {
  // Values where a road may change: 2^62, the ends of 64 bits, and 3037000499, the largest integer
  // whose square stays below 2^63. The draw below moves each by -1, 0 or 1, so both sides of a
  // limit are hit, including the first value beyond 38 digits.
  static const int128 kEdges[] = {0, 1, -1, int128(1) << 62, (int128(1) << 63) - 1, -(int128(1) << 63),
                                  int128(1) << 63, int128(3037000499LL), int128(1000000000000000000LL),
                                  types::kPrecisionLimit - 1, -(types::kPrecisionLimit - 1)};
  switch (rng() % 5) {
    case 0: return kEdges[rng() % std::size(kEdges)] + int128(int64_t(rng() % 3) - 1);
    case 1: return int128(int64_t(rng() % 2000) - 1000);
    // The shift is at least 1, so the cast gives no negative number; the sign is drawn separately.
    // The varying shift spreads the values over all bit lengths up to 63.
    case 2: return int128(int64_t(rng() >> (1 + rng() % 63))) * (rng() % 2 ? 1 : -1);
    case 3: return int128(int32_t(rng()));
    // An arithmetic shift of 128 random bits keeps the sign and gives magnitudes of every length,
    // up to values that no longer fit 38 digits.
    default: return int128((types::uint128(rng()) << 64) | rng()) >> (rng() % 128);
  }
}

// The integers are unscaled: 150 at scale 2 is 1.50. An empty optional becomes a NULL row.
arrow::ArrayRef make_column(const std::vector<std::optional<int128>>& v, uint32_t scale) {
  return *decimal(v, scale);
}

// Builds a random batch, computes each row with the oracle, and expects exact_arithmetic to print
// the same array or the same message. The constant road is then compared with the column road just
// checked, and the 64-bit road is called directly to count how often it accepts a batch.
TEST(Arith, FastRoadsMatchExactOracle) {
  std::mt19937_64 rng(7);
  const int64_t sizes[] = {1, 5, 63, 64, 65, 300};
  const Op ops[] = {Op::Add, Op::Sub, Op::Mul};
  int fast_hits = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const int64_t n = sizes[rng() % std::size(sizes)];
    const Op op = ops[rng() % 3];
    const uint8_t ls = uint8_t(rng() % 4), rs = uint8_t(rng() % 4);
    const Type lt = ls == 0 && rng() % 2 ? kInt : dec(ls), rt = rs == 0 && rng() % 2 ? kInt : dec(rs);
    // A product adds the scales, a sum takes the larger one. The result is INTEGER only if both
    // operands are; a DECIMAL of scale 0 on either side keeps it DECIMAL.
    const uint8_t ns = op == Op::Mul ? uint8_t(ls + rs) : std::max(ls, rs);
    const Type result = ns == 0 && lt == kInt && rt == kInt ? kInt : dec(ns);
    const bool with_nulls = rng() % 3 == 0;
    // Mostly narrow batches so the 64-bit road is exercised, sometimes wide.
    const int mode = int(rng() % 4);
    std::vector<std::optional<int128>> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      // Mode 0 stays within a million either way, and mode 1 stays below 2^62, where unscaled sums
      // still fit 64 bits but products mostly do not. The other two modes take any shape.
      auto draw = [&] {
        if (mode == 0) return int128(int64_t(rng() % 2000000) - 1000000);
        if (mode == 1) return int128(int64_t(rng() >> 2)) * (rng() % 2 ? 1 : -1);
        return random_value(rng);
      };
      l[size_t(i)] = draw();
      r[size_t(i)] = draw();
      if (with_nulls && rng() % 4 == 0) l[size_t(i)].reset();
      if (with_nulls && rng() % 4 == 0) r[size_t(i)].reset();
    }
    // Factors that bring both operands to the result's scale. For a sum of scales 1 and 3 the
    // result has scale 3, so the left is multiplied by 10^2 and the right by 1.
    const int128 lf = op == Op::Mul ? 1 : types::pow10(ns - ls), rf = op == Op::Mul ? 1 : types::pow10(ns - rs);
    std::string expected;
    std::vector<std::optional<int128>> want(static_cast<size_t>(n));
    // Stops at the first failing row, so a batch holding both kinds of overflow must report the
    // message of its earliest one. Rows with a NULL operand are skipped and cannot fail.
    for (int64_t i = 0; i < n && expected.empty(); ++i) {
      if (!l[size_t(i)] || !r[size_t(i)]) continue;
      auto o = oracle(op, *l[size_t(i)], *r[size_t(i)], lf, rf);
      if (o.index() == 1) expected = std::get<1>(o);
      else want[size_t(i)] = std::get<0>(o);
    }
    if (expected.empty()) expected = arrow::array_to_string(*make_column(want, ns));
    auto lc = make_column(l, ls), rc = make_column(r, rs);
    const auto got = exact_arithmetic(op, *lc, lt, *rc, rt, result);
    ASSERT_EQ(show(got), expected) << "iteration " << iter << " op " << op_text(op);
    // The literal road over a constant right or left operand agrees as well.
    if (r[0]) {
      // The same constant repeated in each row, as the column the literal road must agree with.
      // The guard is needed because the literal is passed as a plain value, which cannot be NULL.
      std::vector<std::optional<int128>> constant(static_cast<size_t>(n), r[0]);
      auto cc = make_column(constant, rs);
      EXPECT_EQ(show(exact_with_constant(op, *lc, lt, *r[0], rt, false, result)),
                show(exact_arithmetic(op, *lc, lt, *cc, rt, result))) << iter;
      EXPECT_EQ(show(exact_with_constant(op, *lc, lt, *r[0], rt, true, result)),
                show(exact_arithmetic(op, *cc, rt, *lc, lt, result))) << iter;
    }
    // The 64-bit road takes bare values without validity, so only batches without NULLs and of at
    // least its minimum length are passed to it. It returns whether it accepted the batch; the sum
    // of these is checked at the end, since the comparisons above would also pass if each batch
    // fell back to the exact road.
    if (!with_nulls && n >= kNarrowBatchMinRows) {
      std::vector<int128> lv(static_cast<size_t>(n)), rv(static_cast<size_t>(n)), out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) lv[size_t(i)] = *l[size_t(i)], rv[size_t(i)] = *r[size_t(i)];
      fast_hits += narrow_batch_arithmetic(lv, rv, op, lf, rf, out.data());
    }
  }
  EXPECT_GT(fast_hits, 200);  // the 64-bit road really ran
}

// A column of every value of `v`, the slots `valid` says not hidden as
// NULL (every slot holds a value; the validity bitmap hides some), the n
// rows from `skip` on.
arrow::ArrayRef hidden_column(const std::vector<int128>& v, const std::vector<bool>& valid, int64_t skip,
                              int64_t n) {
  // Every slot gets its real value first, and the bitmap is attached afterwards, so a kernel that
  // reads a hidden slot sees a plausible number instead of zero.
  std::vector<std::optional<int128>> all(v.begin(), v.end());
  auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(int64_t(v.size()))));
  // Only the bits of valid rows are written; the rest rely on the buffer starting out as zeros.
  for (size_t i = 0; i < v.size(); ++i) {
    if (valid[i]) arrow::set_bit(bits->mutable_data(), int64_t(i));
  }
  // Slicing comes last, so that values and bitmap are both read from the offset `skip`.
  return arrow::slice(arrow::with_validity(make_column(all, 0), bits), skip, n);
}

// INTEGER % INTEGER (rows fitting 64 bits divided in 64 bits, the others in
// 128) against a row-by-row reference, over the edges of 64 bits, divisors
// 0 / -1 / INT64_MIN, wide rows beside narrow ones in one batch, NULLs with
// any value under them and sliced inputs.
TEST(Arith, RemainderRoadsMatchReference) {
  std::mt19937_64 rng(11);
  const int128 min64 = -(int128(1) << 63), max64 = (int128(1) << 63) - 1;
  // The last two lie just outside 64 bits, one on each side, so a batch holding them cannot be
  // divided in 64 bits throughout.
  const int128 divisors[] = {7, -7, 1, -1, 0, 2, 1000000007, min64, max64, max64 + 1, min64 - 1};
  for (int iter = 0; iter < 2000; ++iter) {
    const int64_t n = 1 + int64_t(rng() % 130), skip = int64_t(rng() % 3);
    const int mode = int(rng() % 3);  // 0: all narrow, 1: mostly narrow, 2: any
    // Half of the divisors in the narrow modes come from the list above. Mode 0 replaces a listed
    // divisor wider than 64 bits by 3 to keep the batch narrow; mode 1 lets in one wide value in
    // about sixteen of the remaining draws.
    auto draw = [&](bool divisor) -> int128 {
      if (mode != 2 || rng() % 2) {
        if (divisor && rng() % 2) {
          const int128 d = divisors[rng() % std::size(divisors)];
          return mode == 0 && (d > max64 || d < min64) ? int128(3) : d;
        }
        if (mode == 1 && rng() % 16 == 0) return random_value(rng);
        return rng() % 4 == 0 ? (rng() % 2 ? min64 : max64) : int128(int64_t(rng() >> (rng() % 64)));
      }
      return random_value(rng);
    };
    std::vector<int128> l(size_t(n + skip)), r(l.size());
    std::vector<bool> lv(l.size()), rv(l.size());
    for (size_t i = 0; i < l.size(); ++i) {
      l[i] = draw(false), r[i] = draw(true);
      lv[i] = rng() % 8 != 0, rv[i] = rng() % 8 != 0;
    }
    std::string expected;
    std::vector<std::optional<int128>> want(static_cast<size_t>(n));
    for (int64_t i = 0; i < n && expected.empty(); ++i) {
      const size_t at = size_t(i + skip);
      // A NULL on either side or a zero divisor leaves the row NULL, whatever the other slot
      // holds.
      if (!lv[at] || !rv[at] || r[at] == 0) continue;
      // A divisor of -1 is answered without dividing: -2^127 % -1 overflows in C++, though the
      // remainder is 0 for any dividend.
      const int128 rem = r[at] == -1 ? 0 : l[at] % r[at];
      // The drawn values may themselves have 39 digits, so a remainder can too, for example when
      // such a dividend is smaller in magnitude than its divisor. The first such row gives the
      // message for the batch.
      if (!types::fits_precision(rem)) expected = "decimal precision 38 overflow";
      want[size_t(i)] = rem;
    }
    if (expected.empty()) expected = arrow::array_to_string(*make_column(want, 0));
    const auto lc = hidden_column(l, lv, skip, n), rc = hidden_column(r, rv, skip, n);
    EXPECT_EQ(show(remainder::evaluate(*lc, kInt, *rc, kInt, kInt)), expected) << "iteration " << iter;
  }
}

// One divisor in every row's slot, or a literal divisor, of either sign:
// those below 2^32 in magnitude taken by their reciprocal, wider ones and 0
// as before; dividends about the ends of 32 bits, of 64 bits and beyond,
// NULLs on either side, sliced inputs; against the row-by-row reference.
TEST(Arith, RemainderByOneDivisorMatchesReference) {
  std::mt19937_64 rng(29);
  const int128 two32 = int128(1) << 32;
  const int128 divisors[] = {1,     -1,           2,     3, 7, -7, 1000, -1000, 65537, two32 - 1, -(two32 - 1),
                             two32, int128(1) << 70, 0};
  for (const int128 d : divisors) {
    for (int iter = 0; iter < 60; ++iter) {
      const int64_t n = 1 + int64_t(rng() % 300), skip = int64_t(rng() % 3);
      std::vector<int128> l(size_t(n + skip)), r(l.size(), d);
      std::vector<bool> lv(l.size()), rv(l.size());
      for (size_t i = 0; i < l.size(); ++i) {
        // Dividends sit at 2^32 and the two values below it, at their negatives, at the ends of 64
        // bits, or anywhere; the default keeps the sign while varying the length.
        switch (rng() % 6) {
          case 0: l[i] = two32 - int128(rng() % 3); break;
          case 1: l[i] = -(two32 - int128(rng() % 3)); break;
          case 2: l[i] = random_value(rng); break;
          case 3: l[i] = rng() % 2 ? -(int128(1) << 63) : (int128(1) << 63) - 1; break;
          default: l[i] = int128(int64_t(rng())) >> (rng() % 64);
        }
        lv[i] = rng() % 8 != 0;
        // In even iterations no divisor is NULL, which makes the column equivalent to a literal
        // and allows the by_constant comparison below. Odd iterations hide some of the divisors.
        rv[i] = iter % 2 == 0 || rng() % 8 != 0;
      }
      std::vector<std::optional<int128>> want(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        const size_t at = size_t(i + skip);
        if (!lv[at] || !rv[at] || d == 0) continue;
        // No precision check is needed here, unlike in the test above: a remainder is smaller in
        // magnitude than its divisor, and the largest divisor is 2^70.
        want[size_t(i)] = d == -1 ? 0 : l[at] % d;
      }
      const auto lc = hidden_column(l, lv, skip, n), rc = hidden_column(r, rv, skip, n);
      const std::string expected = arrow::array_to_string(*make_column(want, 0));
      EXPECT_EQ(show(remainder::evaluate(*lc, kInt, *rc, kInt, kInt)), expected)
          << "divisor " << int64_t(d) << " iteration " << iter;
      // A literal divisor (never NULL): the same without its column.
      if (iter % 2 == 0) {
        EXPECT_EQ(show(remainder::by_constant(*lc, d)), expected) << "divisor " << int64_t(d) << " iteration " << iter;
      }
    }
  }
}

TEST(Arith, NarrowRoadQualification) {
  // With 2^62 in each row, the outcome depends only on the factors and the other operand: adding 1
  // at factor 1 stays in 64 bits.
  std::vector<int128> near(64, (int128(1) << 62));
  std::vector<int128> one(64, 1), out(64);
  EXPECT_FALSE(narrow_batch_arithmetic(near, one, Op::Add, 10, 1, out.data()));  // 10 * 2^62 > 2^63
  EXPECT_TRUE(narrow_batch_arithmetic(near, one, Op::Add, 1, 1, out.data()));
  EXPECT_EQ(out[0], (int128(1) << 62) + 1);
  // 2^62 * 2 is 2^63, one more than INT64_MAX, so the batch has to be refused.
  EXPECT_FALSE(narrow_batch_arithmetic(near, std::vector<int128>(64, 2), Op::Mul, 1, 1, out.data()));
  // Takes the largest magnitudes of the two sides, not the rows. A magnitude of 2^63 is refused
  // even beside 0, and so is a negative factor.
  EXPECT_TRUE(narrow_factors(3, 5, Op::Mul, 1, 1));
  EXPECT_FALSE(narrow_factors(types::uint128(1) << 63, 0, Op::Add, 1, 1));
  EXPECT_FALSE(narrow_factors(1, 1, Op::Add, -1, 1));
  EXPECT_EQ(largest_magnitude(std::vector<int128>{3, -7, 5}), 7u);
  // An empty batch has largest magnitude 0.
  EXPECT_EQ(largest_magnitude({}), 0u);
  // The exact result survives the fallback near 2^62 with factor 10.
  auto l = column(kInt, "[4611686018427387904]");
  std::vector<std::optional<int128>> vals(64, int128(1) << 62);
  // The left has scale 0 and is multiplied by 10, the right already has scale 1, so each row is 10
  // * 2^62 + 2^62 = 11 * 2^62. That is beyond 64 bits, and the right answer shows that the
  // fallback was taken.
  auto got = exact_arithmetic(Op::Add, *make_column(vals, 0), kInt, *make_column(vals, 1), dec(1), dec(1));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->decimal_value(63), (int128(1) << 62) * 11);
}

// The 64-bit roads compute while they prove: one edge value anywhere in an
// otherwise small batch must send the whole batch to the exact road, and the
// rows written before it was seen must not survive. Inputs are also sliced
// so the roads read from a non-zero offset.
void narrow_road_edges_and_slices() {
  const int128 two63 = int128(1) << 63;
  // 3037000499 squared is still below 2^63 and 3037000500 squared is above it. The value -2^63
  // fits 64 bits, but its magnitude does not.
  const int128 edges[] = {two63 - 1, -(two63 - 1), -two63, two63, int128(1) << 62, -(int128(1) << 62),
                          int128(3037000499LL), int128(3037000500LL), 0};
  struct Shape {
    Op op;
    Type lt, rt, result;
  };
  // The shapes with mixed scales multiply the INTEGER side by 100, so an edge that fits 64 bits as
  // stored can leave them once scaled.
  const Shape shapes[] = {{Op::Mul, kInt, kInt, kInt},       {Op::Add, kInt, kInt, kInt},
                          {Op::Sub, kInt, kInt, kInt},       {Op::Add, dec(2), kInt, dec(2)},
                          {Op::Sub, kInt, dec(2), dec(2)},   {Op::Mul, dec(2), dec(2), dec(4)}};
  constexpr int64_t kRows = 3 * kNarrowBatchMinRows;
  constexpr int64_t kSkip = 5;  // the slice offset
  std::mt19937_64 rng(99);
  for (const Shape& s : shapes) {
    const uint32_t ls = s.lt.exact_scale(), rs = s.rt.exact_scale(), ns = s.result.exact_scale();
    const int128 lf = s.op == Op::Mul ? 1 : types::pow10(ns - ls), rf = s.op == Op::Mul ? 1 : types::pow10(ns - rs);
    for (int128 edge : edges) {
      // The first, middle and last row of the slice, so an edge is met at the start, midway and
      // after almost all rows have been written.
      for (int64_t at : {kSkip, kSkip + kRows / 2, kSkip + kRows - 1}) {
        for (bool edge_right : {false, true}) {
          std::vector<std::optional<int128>> l(static_cast<size_t>(kSkip + kRows)), r(l.size());
          for (size_t i = 0; i < l.size(); ++i) {
            // All other rows are within a thousand either way, so the edge is the one value that
            // can disqualify the batch.
            l[i] = int128(int64_t(rng() % 2001) - 1000);
            r[i] = int128(int64_t(rng() % 2001) - 1000);
          }
          (edge_right ? r : l)[size_t(at)] = edge;
          std::string expected;
          std::vector<std::optional<int128>> want(static_cast<size_t>(kRows));
          for (int64_t i = 0; i < kRows && expected.empty(); ++i) {
            auto o = oracle(s.op, *l[size_t(kSkip + i)], *r[size_t(kSkip + i)], lf, rf);
            if (o.index() == 1) expected = std::get<1>(o);
            else want[size_t(i)] = std::get<0>(o);
          }
          if (expected.empty()) expected = arrow::array_to_string(*make_column(want, ns));
          auto lc = arrow::slice(make_column(l, ls), kSkip, kRows);
          auto rc = arrow::slice(make_column(r, rs), kSkip, kRows);
          // The edge is halved for the label because 2^63 does not fit the int64_t that is
          // printed.
          const std::string where = std::string(op_text(s.op)) + " edge " + std::to_string(int64_t(edge >> 1)) +
                                    " at " + std::to_string(at) + (edge_right ? " right" : " left");
          EXPECT_EQ(show(exact_arithmetic(s.op, *lc, s.lt, *rc, s.rt, s.result)), expected) << where;
          // The left rows against a constant on either side: the edge as the
          // constant (left rows small), or 7 against left rows holding it.
          const int128 c = edge_right ? edge : int128(7);
          for (bool constant_left : {false, true}) {
            // The constant takes the type of the side it stands on, and the left rows' integers
            // are then read at the other side's scale, so that each shape's result type still
            // applies.
            const Type ct = constant_left ? s.lt : s.rt, vt = constant_left ? s.rt : s.lt;
            auto vc = arrow::slice(make_column(l, vt.exact_scale()), kSkip, kRows);
            auto cc = make_column(std::vector<std::optional<int128>>(size_t(kRows), c), ct.exact_scale());
            auto via_constant = exact_with_constant(s.op, *vc, vt, c, ct, constant_left, s.result);
            auto via_columns = constant_left ? exact_arithmetic(s.op, *cc, ct, *vc, vt, s.result)
                                             : exact_arithmetic(s.op, *vc, vt, *cc, ct, s.result);
            EXPECT_EQ(show(via_constant), show(via_columns)) << where << " constant";
          }
        }
      }
    }
  }
}

// Once on each of the plain, AVX2 and AVX-512 loops the processor has.
TEST(Arith, NarrowRoadEdgesAndSlices) {
  using vector_level::Level;
  // Levels are tried in ascending order, so the first one above what the processor offers ends the
  // loop.
  for (Level level : {Level::Plain, Level::Avx2, Level::Avx512}) {
    if (int(level) > int(vector_level::available())) break;
    vector_level::cap(level);
    SCOPED_TRACE("vector level " + std::to_string(int(level)));
    narrow_road_edges_and_slices();
  }
  // Lifts the cap again, since a lower one would stay in force for the tests that run after this
  // one.
  vector_level::cap(Level::Avx512);
}

// a * (c op b) on the AVX2 loops (four rows at a time, the 64-bit multiply
// made of 32-bit ones) against the baseline loops and a row-by-row product:
// lengths around the four rows, slices, NULLs, values near and past 64 bits
// on either column, both operators and both constant sides. The AVX2 loops
// are asked for by capping the processor's level at AVX2.
TEST(Arith, ProductWithConstantSumOnAvx2LoopsMatchesBaselineAndRows) {
  using vector_level::Level;
  if (int(vector_level::available()) < int(Level::Avx2)) GTEST_SKIP() << "the processor has no AVX2";
  const int128 two63 = int128(1) << 63;
  // Each edge is an unscaled value put into one row of its column. When both are set they share
  // the row, so their product is tested too.
  struct Case {
    const char* what;
    int128 a_edge, b_edge;  // 0: none
    bool nulls;
  };
  const Case cases[] = {
      {"small", 0, 0, false},
      {"nulls", 0, 0, true},
      {"a near 2^63", two63 - 1, 0, false},
      {"a at -2^63", -two63, 0, false},
      {"a past 64 bits", two63, 0, false},
      {"b near 2^62", 0, int128(1) << 62, false},
      {"b past 64 bits", 0, -(two63 + 1), false},
      {"product past 64 bits", int128(3037000500LL), int128(3037000500LL), false},
  };
  std::mt19937_64 rng(41);
  for (const Case& c : cases) {
    // Leaves remainders of 0, 1, 2 and 3 after groups of four rows, so the handling of the last
    // rows is covered along with the loop.
    for (int64_t n : {64, 65, 66, 67, 68, 71, 1001}) {
      for (int64_t skip : {0, 3}) {
        std::vector<std::optional<int128>> av(static_cast<size_t>(n + skip)), bv(av.size());
        for (size_t i = 0; i < av.size(); ++i) {
          av[i] = int128(int64_t(rng() % 20000001) - 10000000);
          bv[i] = int128(int64_t(rng() % 201) - 100);
          // Hides one operand of a row, either a or b, so each validity must be honoured on its
          // own.
          if (c.nulls && rng() % 7 == 0) (rng() % 2 ? av : bv)[i].reset();
        }
        // The edge is placed inside the slice, since a value in the skipped rows would test
        // nothing. For 3037000500 on both sides, the sum form gives 3037000500 * 3037000600, past
        // 2^63, while the difference gives a magnitude of 3037000500 * 3037000400, which just
        // fits.
        const size_t at = size_t(skip) + size_t(rng() % uint64_t(n));
        if (c.a_edge != 0) av[at] = c.a_edge;
        if (c.b_edge != 0) bv[at] = c.b_edge;
        auto a = arrow::slice(make_column(av, 2), skip, n);
        auto b = arrow::slice(make_column(bv, 2), skip, n);
        for (Op op : {Op::Add, Op::Sub}) {
          for (bool constant_left : {false, true}) {
            const std::string where = std::string(c.what) + " n " + std::to_string(n) + " skip " +
                                      std::to_string(skip) + " " + op_text(op) + (constant_left ? " c-left" : "");
            // (1 op b) with b DECIMAL(2): the constant scaled by 100.
            auto run = [&] { return product_with_constant_sum(a, dec(2), true, op, b, dec(2), 1, kInt, constant_left,
                                                              dec(2), dec(4)); };
            // Both runs happen under the AVX2 cap and differ only in the loop switch. Switch and
            // cap are restored before the first check, so a failing assertion cannot leave them
            // changed.
            vector_level::cap(Level::Avx2);
            auto avx2 = run();
            expr::testing::set_avx2_loops(false);
            auto baseline = run();
            expr::testing::set_avx2_loops(true);
            vector_level::cap(Level::Avx512);
            EXPECT_EQ(show(avx2), show(baseline)) << where;
            // A failure has no rows to compare; that both roads fail with the same message was
            // checked just above.
            if (!avx2) continue;
            for (int64_t i = 0; i < n; ++i) {
              const auto& x = av[size_t(skip + i)];
              const auto& y = bv[size_t(skip + i)];
              if (!x || !y) {
                EXPECT_TRUE((*avx2)->is_null(i)) << where << " row " << i;
                continue;
              }
              // The constant 1 is 100 at scale 2. With a = 1.50 and b = 0.25, 1 - b is 75 and the
              // product 150 * 75 = 11250, which is 1.1250 at scale 4.
              const int128 sum = op == Op::Add ? 100 + *y : constant_left ? 100 - *y : *y - 100;
              ASSERT_TRUE((*avx2)->is_valid(i)) << where << " row " << i;
              EXPECT_TRUE((*avx2)->decimal_value(i) == *x * sum) << where << " row " << i;
            }
          }
        }
      }
    }
  }
}

// NULL rows may hold any value in their slots (files and other kernels
// leave what they like there). The roads that compute every slot must give
// the same result, with zero values under NULL, as when those slots hold
// zero - even when a slot's value would overflow or is wider than 64 bits.
TEST(Arith, NullSlotsHoldAnything) {
  const int128 garbage[] = {0, 123456789, types::kPrecisionLimit - 1, int128(1) << 64, -(int128(1) << 63)};
  constexpr int64_t kRows = 3 * kNarrowBatchMinRows + 5;
  std::mt19937_64 rng(17);
  // `slot` fills the NULL rows' values; validity is every fifth row NULL.
  auto build = [&](const std::vector<int128>& v, int128 slot, uint32_t scale) {
    // Assembles the array from raw buffers, because the test must choose the bytes under a NULL
    // itself.
    auto values = arrow::Buffer::allocate(size_t(kRows) * 16);
    auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(kRows)));
    auto* out = reinterpret_cast<int128*>(values->mutable_data());
    for (int64_t i = 0; i < kRows; ++i) {
      const bool valid = i % 5 != 2;
      out[i] = valid ? v[size_t(i)] : slot;
      if (valid) arrow::set_bit(bits->mutable_data(), i);
    }
    return arrow::make_array(arrow::decimal128(38, int32_t(scale)), kRows, {bits, values});
  };
  // Appends the raw value bytes to the printed array. Printing shows a NULL row as null whatever
  // its slot holds, so without the bytes a leftover value under a NULL would go unnoticed.
  auto bytes = [](const Result<arrow::ArrayRef>& r) {
    if (!r) return r.error();
    const auto& a = **r;
    return arrow::array_to_string(a) + "|" +
           std::string(reinterpret_cast<const char*>(a.buffers[1]->data()), size_t(a.length) * 16);
  };
  std::vector<int128> l(static_cast<size_t>(kRows)), r(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    l[i] = int128(int64_t(rng() % 2000001) - 1000000);
    r[i] = int128(int64_t(rng() % 2001) - 1000);
  }
  for (int128 slot : garbage) {
    for (Op op : {Op::Add, Op::Sub, Op::Mul}) {
      const Type result = op == Op::Mul ? dec(4) : dec(2);
      const std::string where = std::string(op_text(op)) + " slot>>1 " + std::to_string(int64_t(slot >> 1));
      auto clean_l = build(l, 0, 2), dirty_l = build(l, slot, 2);
      // Each pair differs only in the slots of its NULL rows, so any difference between the
      // outputs must come from those slots.
      auto clean_r = build(r, 0, 2), dirty_r = build(r, slot, 2);
      EXPECT_EQ(bytes(exact_arithmetic(op, *dirty_l, dec(2), *dirty_r, dec(2), result)),
                bytes(exact_arithmetic(op, *clean_l, dec(2), *clean_r, dec(2), result))) << where;
      EXPECT_EQ(bytes(exact_with_constant(op, *dirty_l, dec(2), 3, kInt, true, result)),
                bytes(exact_with_constant(op, *clean_l, dec(2), 3, kInt, true, result))) << where;
      // The inner operator of this kernel is a sum or a difference, so the product case is left
      // out.
      if (op != Op::Mul) {
        EXPECT_EQ(bytes(product_with_constant_sum(dirty_l, dec(2), true, op, dirty_r, dec(2), 1, kInt, true, dec(2),
                                                  dec(4))),
                  bytes(product_with_constant_sum(clean_l, dec(2), true, op, clean_r, dec(2), 1, kInt, true, dec(2),
                                                  dec(4)))) << where;
      }
    }
  }
  // And the clean result is the row-by-row one.
  auto got = exact_arithmetic(Op::Mul, *build(l, 0, 0), kInt, *build(r, 0, 0), kInt, kInt);
  ASSERT_TRUE(got);
  for (int64_t i = 0; i < kRows; ++i) {
    if (i % 5 == 2) {
      EXPECT_TRUE((*got)->is_null(i));
    } else {
      // The operands are at most 10^6 and 10^3 in magnitude, so the plain 128-bit product is
      // exact.
      EXPECT_EQ((*got)->decimal_value(i), l[size_t(i)] * r[size_t(i)]) << i;
    }
  }
}

}  // namespace
}  // namespace quorlix::expr

namespace quorlix::expr {
namespace {

// INTEGER inputs read as BIGINT are widened to 128-bit values eight at a
// time with AVX-512 and one at a time otherwise: every value, the ends of
// the range among them, must come out as its own 128-bit value on both
// roads, for lengths around the eight, sliced columns and NULL rows (which
// keep their NULLs, whatever their slots hold).
TEST(Arith, WidenedBigintsAreTheirValuesOnBothRoads) {
  memory::Budget budget(uint64_t{1} << 30);
  std::mt19937_64 rng(31);
  using vector_level::Level;
  for (int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 1000, 8191}) {
    for (int64_t skip : {0, 3}) {
      arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
      std::vector<std::optional<int64_t>> want;
      for (int64_t i = 0; i < n + skip; ++i) {
        // One random number chooses both the value and its kind: about a third of the rows become
        // an end of the range or a small value that is zero or negative, and some of all kinds are
        // then made NULL.
        const uint64_t r = rng();
        std::optional<int64_t> v = int64_t(r);
        if (r % 9 == 0) v = INT64_MIN;
        if (r % 9 == 1) v = INT64_MAX;
        if (r % 9 == 2) v = -int64_t(r % 100);
        if (r % 13 == 3) v.reset();
        if (v) b.append(*v); else b.append_null();
        // Only rows from `skip` on are expected, since the slice below drops the ones before.
        if (i >= skip) want.push_back(v);
      }
      arrow::ArrayRef column = b.finish();
      if (skip) column = arrow::slice(column, skip, n);
      for (Level level : {Level::Plain, Level::Avx512}) {
        if (int(level) > int(vector_level::available())) break;
        // The cap is lifted right after the call and before the first assertion, because ASSERT
        // returns from the test at once and would otherwise leave the lower level in force.
        vector_level::cap(level);
        auto widened = normalize_input(column, types::Type::integer(), budget);
        vector_level::cap(Level::Avx512);
        ASSERT_TRUE(widened) << widened.error();
        const arrow::ArrayData& got = *widened->array;
        ASSERT_EQ(got.length, n);
        for (int64_t i = 0; i < n; ++i) {
          ASSERT_EQ(got.is_valid(i), want[size_t(i)].has_value()) << "n " << n << " row " << i;
          if (want[size_t(i)]) {
            EXPECT_TRUE(got.decimal_value(i) == types::int128(*want[size_t(i)]))
                << "n " << n << " skip " << skip << " row " << i << " level " << int(level);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::expr
