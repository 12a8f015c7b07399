/*
 * Compares two operands row by row and packs the answers into a Boolean array. compare validates
 * the operands, intersects their validity, and reduces the six operators to three functors by
 * swapping sides or inverting. run then fills the bits by the first route that accepts the
 * operands: once per dictionary entry, a short-text equality loop, or a typed loop built from an
 * accessor and a functor. These routes ignore NULLs or treat them loosely, so compare masks the
 * bits afterwards, and that step must stay last.
 */
#include "arrow/compute/compare.h"

#include <string>
#include <string_view>
#include <type_traits>

#include "arrow/compute/bitmap_words.h"
#include "arrow/compute/entry_verdicts.h"

namespace quorlix::arrow::compute {

namespace {

// Three functors serve all six operators. run also recognises EqOp by its type to choose the
// short-text route, so an equality functor of another type would skip that route.
struct EqOp {
  template <class A>
  bool operator()(const A& a, const A& b) const { return a == b; }
};
struct LtOp {
  template <class A>
  bool operator()(const A& a, const A& b) const { return a < b; }
};
struct LeOp {
  template <class A>
  bool operator()(const A& a, const A& b) const { return a <= b; }
};

template <class T>
struct PrimAccess {
  const T* p;
  explicit PrimAccess(const ArrayData& a) : p(a.values<T>()) {}
  T operator()(int64_t i) const { return p[i]; }
};
// A slice may begin in the middle of a byte, so the offset cannot be folded into the pointer and
// is added on each read.
struct BitAccess {
  const uint8_t* p;
  int64_t off;
  explicit BitAccess(const ArrayData& a) : p(a.buffers[1]->data()), off(a.offset) {}
  bool operator()(int64_t i) const { return get_bit(p, off + i); }
};
struct DecimalAccess {
  const uint8_t* p;
  explicit DecimalAccess(const ArrayData& a) : p(a.buffers[1]->data() + a.offset * 16) {}
  int128_t operator()(int64_t i) const {
    int128_t v;
    // Copying the bytes reads the value without requiring the buffer to be aligned for int128_t.
    std::memcpy(&v, p + i * 16, 16);
    return v;
  }
};
template <class O>
struct BinaryAccess {
  // Only the offsets pointer moves by the slice offset. The offsets themselves count from the
  // start of the value data, so d must stay unshifted.
  const O* o;
  const char* d;
  explicit BinaryAccess(const ArrayData& a)
      : o(reinterpret_cast<const O*>(a.buffers[1]->data()) + a.offset),
        d(reinterpret_cast<const char*>(a.value_data())) {}
  // Row i needs offset i + 1 too, so n rows read n + 1 offsets. With offsets 0, 3, 3, 7, row 1 is
  // empty and row 2 is the four bytes from 3 to 6.
  std::string_view operator()(int64_t i) const { return {d + o[i], size_t(o[i + 1] - o[i])}; }
};
struct FixedBinaryAccess {
  const char* p;
  size_t w;
  explicit FixedBinaryAccess(const ArrayData& a)
      : p(reinterpret_cast<const char*>(a.buffers[1]->data()) + a.offset * a.type->byte_width),
        w(size_t(a.type->byte_width)) {}
  std::string_view operator()(int64_t i) const { return {p + size_t(i) * w, w}; }
};

// Packs cmp(l(i), r(i)) eight rows to a byte.
template <class L, class R, class Cmp>
void pack_loop(int64_t n, const L& l, const R& r, Cmp cmp, uint8_t* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned byte = 0;
    // Row i + b lands in bit b, lowest bit first: if only rows 0 and 3 of the eight hold, the byte
    // is 1 + 8 = 9.
    for (int b = 0; b < 8; ++b) byte |= unsigned(cmp(l(i + b), r(i + b))) << b;
    out[i >> 3] = uint8_t(byte);
  }
  // The leftover rows get one byte whose unused high bits are 0. With n = 10 the loop above stops
  // at i = 8, and rows 8 and 9 fill bits 0 and 1.
  if (i < n) {
    unsigned byte = 0;
    for (int b = 0; i + b < n; ++b) byte |= unsigned(cmp(l(i + b), r(i + b))) << b;
    out[i >> 3] = uint8_t(byte);
  }
}

template <class Access, class Cmp>
void run_typed(const ArrayData& l, bool ls, const ArrayData& r, bool rs, int64_t n, Cmp cmp,
               uint8_t* out) {
  const Access la(l);
  const Access ra(r);
  // A scalar is read once, before the loop, and a lambda that ignores the row number stands in for
  // its accessor. The accessors would otherwise read past the scalar's single row.
  if (ls && rs) {
    const auto a = la(0);
    const auto b = ra(0);
    pack_loop(n, [&](int64_t) { return a; }, [&](int64_t) { return b; }, cmp, out);
  } else if (ls) {
    const auto a = la(0);
    pack_loop(n, [&](int64_t) { return a; }, ra, cmp, out);
  } else if (rs) {
    const auto b = ra(0);
    pack_loop(n, la, [&](int64_t) { return b; }, cmp, out);
  } else {
    pack_loop(n, la, ra, cmp, out);
  }
}

// A Utf8 column carrying dictionary codes against a scalar: the comparison
// runs once per dictionary entry (see entry_verdicts.h). False when the
// operands are not of that shape.
template <class Cmp>
bool run_by_entries(const ArrayData& l, bool ls, const ArrayData& r, bool rs, char op_tag, Cmp cmp,
                    uint8_t* out) {
  // Exactly one side must be a scalar. Testing the type of l is enough, because compare has
  // already required both sides to have the same type.
  if (ls == rs || l.type->id != TypeId::Utf8) return false;
  const ArrayData& column = ls ? r : l;
  if (!column.codes) return false;
  const std::string_view scalar = (ls ? l : r).binary_value(0);
  // Verdicts are remembered under this key, so it must tell apart everything that changes an
  // answer: operator, scalar side and scalar text. A column tested as < 'ab' gives "compare<Rab";
  // tested as > 'ab' it arrives with sides swapped and gives "compare<Lab".
  std::string key = "compare";
  key += op_tag;
  key += ls ? 'L' : 'R';
  key += scalar;
  // The invert argument stays false even for <>, because compare inverts the finished bits itself.
  // Inverting here as well would cancel that out, and = and <> can share the same remembered
  // verdicts.
  return test_entries(
      column, key,
      [&](std::string_view v) { return ls ? cmp(scalar, v) : cmp(v, scalar); }, false, out);
}

#ifdef QX_TEST_HOOKS
bool short_equality_enabled = true;
#else
constexpr bool short_equality_enabled = true;
#endif

// Text equal to one short value (a flag, a code, a mode): the length first,
// then the bytes in line. string_view's == calls the C library's memcmp for
// every row of the value's length, which cost more than the test itself.
constexpr size_t kShortEquality = 16;

template <class O>
void equal_to_short(const ArrayData& column, std::string_view value, int64_t n, uint8_t* out) {
  const O* o = reinterpret_cast<const O*>(column.buffers[1]->data()) + column.offset;
  const char* d = reinterpret_cast<const char*>(column.value_data());
  const char* v = value.data();
  const O k = O(value.size());
  pack_loop(
      n,
      [&](int64_t i) {
        const O at = o[i];
        // Unequal lengths settle the row before any byte is read. For an empty value k is 0, the
        // byte loop does not run, and exactly the empty rows match.
        if (o[i + 1] - at != k) return false;
        unsigned differ = 0;
        // XOR leaves a nonzero bit wherever two bytes differ, and OR collects them. There is no
        // early exit, which is cheap because k is at most kShortEquality.
        for (O j = 0; j < k; ++j) differ |= unsigned(uint8_t(d[at + j]) ^ uint8_t(v[j]));
        return differ == 0;
      },
      [](int64_t) { return true; }, [](bool a, bool) { return a; }, out);
}

bool run_short_equality(const ArrayData& l, bool ls, const ArrayData& r, bool rs, int64_t n, uint8_t* out) {
  // Declines without touching out, so the caller can go on to the general loop.
  if (!short_equality_enabled || ls == rs) return false;
  const ArrayData& column = ls ? r : l;
  const TypeId id = column.type->id;
  const bool large = id == TypeId::LargeUtf8 || id == TypeId::LargeBinary;
  if (!large && id != TypeId::Utf8 && id != TypeId::Binary) return false;
  const std::string_view value = (ls ? l : r).binary_value(0);
  if (value.size() > kShortEquality) return false;
  if (large) {
    equal_to_short<int64_t>(column, value, n, out);
  } else {
    equal_to_short<int32_t>(column, value, n, out);
  }
  return true;
}

template <class Cmp>
Status run(const ArrayData& l, bool ls, const ArrayData& r, bool rs, int64_t n, Cmp cmp,
           uint8_t* out, char op_tag) {
  // The first route to return true has filled out completely. A route that returns false has
  // written nothing, so the next one starts afresh.
  if (run_by_entries(l, ls, r, rs, op_tag, cmp, out)) return Ok();
  // <> also arrives with EqOp, so it takes this route as well.
  if constexpr (std::is_same_v<Cmp, EqOp>) {
    if (run_short_equality(l, ls, r, rs, n, out)) return Ok();
  }
  // Types are grouped by how they are stored, not by meaning: dates, times and timestamps compare
  // as their raw integers. The accessor chosen from l is used for r too, which is valid only
  // because the types were checked as equal.
  switch (l.type->id) {
    case TypeId::Int8: run_typed<PrimAccess<int8_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Int16: run_typed<PrimAccess<int16_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: run_typed<PrimAccess<int32_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: run_typed<PrimAccess<int64_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::UInt8: run_typed<PrimAccess<uint8_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::UInt16: run_typed<PrimAccess<uint16_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::UInt32: run_typed<PrimAccess<uint32_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::UInt64: run_typed<PrimAccess<uint64_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Float32: run_typed<PrimAccess<float>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Float64: run_typed<PrimAccess<double>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Decimal128: run_typed<DecimalAccess>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Boolean: run_typed<BitAccess>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::Utf8:
    case TypeId::Binary: run_typed<BinaryAccess<int32_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: run_typed<BinaryAccess<int64_t>>(l, ls, r, rs, n, cmp, out); break;
    case TypeId::FixedSizeBinary: run_typed<FixedBinaryAccess>(l, ls, r, rs, n, cmp, out); break;
    default:
      return Err("Not yet implemented: comparison of " + l.type->to_string() + " values");
  }
  return Ok();
}

bool comparable(const DataType& a, const DataType& b) {
  // Raw integers are comparable only at one scale: 1.00 is stored as 100 at scale 2 but 1.000 as
  // 1000 at scale 3. Precision only limits the range, so it may differ.
  if (a.id == TypeId::Decimal128 && b.id == TypeId::Decimal128) return a.scale == b.scale;
  return a == b;
}

// Validity of an operand as words over n rows (a scalar broadcasts its row).
BitWords operand_valid(const Datum& d, int64_t n) {
  if (!d.is_scalar) return valid_bits(*d.array);
  if (d.array->is_valid(0)) return load_bits(nullptr, 0, n);
  // The word count rounds up, so 65 rows take two words and match the other operand's words one
  // for one.
  return BitWords{std::vector<uint64_t>(size_t((n + 63) / 64), 0), n};
}

// Must agree with the switch in run, apart from Null, which compare finishes without calling run.
// Asking here first means an unsupported type is refused even when the input is empty or all NULL
// and run would not be reached.
bool is_comparable_type(TypeId id) {
  switch (id) {
    case TypeId::Null:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Decimal128:
    case TypeId::Boolean:
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::FixedSizeBinary: return true;
    default: return false;
  }
}

}  // namespace

const char* compare_op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "=";
    case CompareOp::NotEq: return "<>";
    case CompareOp::Lt: return "<";
    case CompareOp::LtEq: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::GtEq: return ">=";
  }
  return "?";
}

#ifdef QX_TEST_HOOKS
namespace testing {
void set_short_equality(bool enabled) { short_equality_enabled = enabled; }
}  // namespace testing
#endif

Result<ArrayRef> compare(CompareOp op, const Datum& left, const Datum& right) {
  if (!comparable(*left.type(), *right.type())) {
    return Err("Invalid argument error: cannot compare " + left.type()->to_string() + " with " +
               right.type()->to_string());
  }
  if (!is_comparable_type(left.type()->id))
    return Err("Not yet implemented: comparison of " + left.type()->to_string() + " values");
  // This has to come before the validity and value reads below, which take row 0 of a scalar
  // without checking that it exists.
  for (const Datum* d : {&left, &right}) {
    if (d->is_scalar && d->array->length != 1)
      return Err("Invalid argument error: a scalar operand must have exactly one row");
  }
  if (!left.is_scalar && !right.is_scalar && left.array->length != right.array->length) {
    return Err("Invalid argument error: cannot compare arrays of different lengths " +
               std::to_string(left.array->length) + " and " + std::to_string(right.array->length));
  }
  // With two scalars this is the right one's length, 1, so the result has one row.
  const int64_t n = left.is_scalar ? right.array->length : left.array->length;

  BitWords valid = operand_valid(left, n);
  {
    BitWords rv = operand_valid(right, n);
    for (size_t i = 0; i < valid.words.size(); ++i) valid.words[i] &= rv.words[i];
  }
  const int64_t valid_count = valid.count();
  auto values = Buffer::allocate(size_t(bytes_for_bits(n)));
  // A NULL scalar leaves no valid row, so the value it holds is never compared. With nothing to
  // compare, the value bits are left as allocated.
  if (left.type()->id != TypeId::Null && valid_count > 0) {
    // Greater-than forms run as less-than with the sides swapped; <> as =
    // inverted (right for NaN too: NaN <> x holds exactly when NaN = x fails).
    const Datum* a = &left;
    const Datum* b = &right;
    // The scalar flag travels with its Datum: column > 5 becomes 5 < column with the left side now
    // the scalar.
    if (op == CompareOp::Gt || op == CompareOp::GtEq) std::swap(a, b);
    uint8_t* out = values->mutable_data();
    Status st;
    switch (op) {
      case CompareOp::Eq:
      // The last argument only feeds the dictionary key, and it must differ for each functor or
      // one operator would read another's verdicts.
      case CompareOp::NotEq: st = run(*a->array, a->is_scalar, *b->array, b->is_scalar, n, EqOp{}, out, '='); break;
      case CompareOp::Lt:
      case CompareOp::Gt: st = run(*a->array, a->is_scalar, *b->array, b->is_scalar, n, LtOp{}, out, '<'); break;
      case CompareOp::LtEq:
      case CompareOp::GtEq: st = run(*a->array, a->is_scalar, *b->array, b->is_scalar, n, LeOp{}, out, 'l'); break;
    }
    QX_RETURN_IF_ERROR(st);
    // Clear NULL rows (and invert for <>) a word at a time.
    const bool invert = op == CompareOp::NotEq;
    for (size_t w = 0; w < valid.words.size(); ++w) {
      uint64_t v = 0;
      const size_t at = w * 8;
      // The last word may be partial: 70 rows take 9 bytes, so word 1 starts at byte 8 and copies
      // a single byte. v starts at 0 so that the bytes not copied are defined.
      const size_t bytes = std::min<size_t>(8, values->size() - at);
      std::memcpy(&v, out + at, bytes);
      // Inversion must come before the mask. Done the other way round, ~ would turn the cleared
      // NULL rows into 1.
      v = (invert ? ~v : v) & valid.words[w];
      std::memcpy(out + at, &v, bytes);
    }
  }
  BufferRef validity;
  if (valid_count != n) {
    auto bits = Buffer::allocate(size_t(bytes_for_bits(n)));
    std::memcpy(bits->mutable_data(), valid.words.data(), size_t(bytes_for_bits(n)));
    validity = std::move(bits);
  }
  return make_array(boolean(), n, {std::move(validity), std::move(values)});
}

}  // namespace quorlix::arrow::compute
