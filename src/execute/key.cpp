/*
 * Moves values between columns and owned Key objects: single slots become keys, keys are compared
 * and hashed, and lists of keys become columns again. key() and append_key() share set_key for
 * reading a slot, and both keys_array overloads share keys_column, which reaches the keys through
 * an accessor so it works the same for keys stored in a row and keys pointed to. Exact numbers are
 * first built as 128-bit decimals and then pass through materialize, which narrows INTEGER to 64
 * bits and does the range check. Nothing is kept between calls.
 */
#include "execute/key.h"

#include <cstring>

#include "arrow/compute/cast.h"
#include "common/hash_mix.h"

namespace quorlix::execute {

namespace {

constexpr uint64_t kMaxBinaryOffsetBytes = 2147483647;  // 32-bit offsets

bool fits_int64(types::int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

}  // namespace

// The kind decides first, so NULL (index 0) sorts before every other key, and values are compared
// only within one kind. Float compares its bits as unsigned numbers, so -1.0 (0xBFF0...) sorts
// after 1.0 (0x3FF0...) here.
std::strong_ordering Key::operator<=>(const Key& other) const {
  if (value.index() != other.value.index()) return value.index() <=> other.value.index();
  return value <=> other.value;
}

// The kind's index goes into the tag, so equal payloads of different kinds, such as the date 1 and
// the boolean true, start from different inputs. A new kind needs its own case, since the default
// reads the variant as Float.
size_t Key::hash() const {
  const uint64_t tag = value.index() * 0x9E3779B97F4A7C15ULL;
  switch (value.index()) {
    case 0: return mix64(tag);
    case 1: {
      const auto v = static_cast<types::uint128>(std::get<1>(value));
      // The high half is mixed before it is folded in. A plain xor of the halves would make -1
      // (both halves all ones) collide with 0, and -2 with 1.
      return mix64(tag ^ uint64_t(v) ^ mix64(uint64_t(v >> 64)));
    }
    case 2: return mix64(tag ^ std::hash<std::string>()(std::get<2>(value).value));
    case 3: return mix64(tag ^ std::hash<std::string>()(std::get<3>(value).value));
    case 4: return mix64(tag ^ uint64_t(std::get<4>(value)));
    case 5: return mix64(tag ^ uint64_t(uint32_t(std::get<5>(value).days)));
    default: return mix64(tag ^ std::get<6>(value).bits);
  }
}

size_t Key::byte_length() const {
  if (auto* t = std::get_if<Text>(&value)) return t->value.size();
  if (auto* b = std::get_if<Binary>(&value)) return b->value.size();
  return 0;
}

namespace {

// Sets `k`, a NULL key, to the value at `row` (left NULL for a NULL slot).
// Builds the value inside the key, so a list can take a new key in place.
void set_key(Key& k, const arrow::ArrayData& array, types::Type type, int64_t row) {
  using types::Tag;
  // A NULL slot, or any slot of a Null-typed array, leaves the key as it came, so the reads below
  // run on non-null slots only.
  if (array.type->id == arrow::TypeId::Null || array.is_null(row)) return;
  switch (type.tag) {
    case Tag::Int:
    case Tag::Decimal: k.value.emplace<types::int128>(array.decimal_value(row)); return;
    case Tag::Float: {
      k.value.emplace<Key::Float>(Key::Float{float_key_bits(array.values<double>()[row])});
      return;
    }
    case Tag::Bool: k.value.emplace<bool>(array.bool_value(row)); return;
    case Tag::Text: k.value.emplace<Key::Text>().value.assign(array.binary_value(row)); return;
    case Tag::Binary: k.value.emplace<Key::Binary>().value.assign(array.binary_value(row)); return;
    case Tag::Date: k.value.emplace<Key::Date>(Key::Date{array.values<int32_t>()[row]}); return;
    case Tag::Null: return;
  }
}

}  // namespace

Key key(const arrow::ArrayData& array, types::Type type, int64_t row) {
  Key k;
  set_key(k, array, type, row);
  return k;
}

void append_key(std::vector<Key>& out, const arrow::ArrayData& array, types::Type type, int64_t row) {
  Key& k = out.emplace_back();
  // Copying a text can throw after the slot was added; removing it keeps the list's length equal
  // to the number of finished keys. The emplace_back above stays outside because a vector is
  // unchanged when that call throws.
  try {
    set_key(k, array, type, row);
  } catch (...) {
    out.pop_back();
    throw;
  }
}

Result<std::optional<memory::Reservation>> binary_key_scratch(const arrow::ArrayData& array,
                                                              const memory::Budget& budget) {
  if (array.type->id != arrow::TypeId::Binary) return std::optional<memory::Reservation>();
  uint64_t longest = 0;
  const int32_t* offsets = array.offsets32();
  for (int64_t i = 0; i < array.length; ++i) {
    if (array.is_null(i)) continue;
    longest = std::max<uint64_t>(longest, uint64_t(offsets[i + 1] - offsets[i]));
  }
  // The sum stops at UINT64_MAX instead of wrapping to a small number. A longest value of 1000
  // bytes reserves 1128, and a column of NULLs or empty values still reserves 128.
  const uint64_t bytes = longest > UINT64_MAX - 128 ? UINT64_MAX : longest + 128;
  QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(bytes));
  return std::optional<memory::Reservation>(std::move(r));
}

Result<arrow::ArrayRef> materialize(const arrow::ArrayRef& array, types::Type type) {
  using types::Tag;
  if (array->type->id != arrow::TypeId::Decimal128) return array;
  if (type.tag == Tag::Int) {
    arrow::PrimitiveBuilder<int64_t> out(arrow::int64());
    // Reuse the validity bitmap; null slots hold 0 and are never tested.
    arrow::BufferBuilder values(size_t(array->length) * 8);
    values.resize(size_t(array->length) * 8);
    auto* dst = values.data_as<int64_t>();
    for (int64_t i = 0; i < array->length; ++i) {
      // NULL slots are skipped before the range check, so whatever bytes lie under them cannot
      // raise an overflow. A single non-null value out of range fails the whole column.
      if (array->is_null(i)) continue;
      const types::int128 v = array->decimal_value(i);
      if (!fits_int64(v)) return Err("BIGINT overflow");
      dst[i] = int64_t(v);
    }
    arrow::BufferRef validity;
    if (array->null_count > 0) {
      auto bits = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(array->length)));
      // The source may start at a bit offset, while the new values start at slot 0, so its bits
      // are copied down to bit 0. Without NULLs the buffer stays null, which marks every row
      // valid.
      arrow::copy_bits(array->validity(), array->offset, array->length, bits->mutable_data(), 0);
      validity = bits;
    }
    return arrow::make_array(arrow::int64(), array->length, {validity, values.finish()});
  }
  if (type.tag == Tag::Decimal) {
    const auto& t = *array->type;
    if (t.precision == 38 && t.scale == int(type.exact_scale())) return array;
    return arrow::relabel(array, arrow::decimal128(38, int32_t(type.exact_scale())));
  }
  return array;
}

namespace {

// The column of n keys, key i read through at(i) where it is kept.
template <class At>
Result<arrow::ArrayRef> keys_column(int64_t n, At&& at, types::Type type) {
  using types::Tag;
  switch (type.tag) {
    case Tag::Int:
    case Tag::Decimal: {
      arrow::Decimal128Builder b(38, int32_t(type.exact_scale()));
      b.reserve(n);
      for (int64_t i = 0; i < n; ++i) {
        const Key& k = at(i);
        if (k.is_null()) {
          b.append_null();
        } else if (auto* v = std::get_if<types::int128>(&k.value)) {
          b.append(*v);
        } else {
          // Only the exact types reject a key of another kind. Float, Bool and Date write NULL for
          // it, and the text branch takes Text and Binary keys alike.
          return Err("expected numeric type, got " + type.debug());
        }
      }
      return materialize(b.finish_unchecked(), type);
    }
    case Tag::Float: {
      arrow::PrimitiveBuilder<double> b(arrow::float64());
      b.reserve(n);
      for (int64_t i = 0; i < n; ++i) {
        const Key& k = at(i);
        if (auto* f = std::get_if<Key::Float>(&k.value)) {
          double d;
          // The folded bits go out as they are, so a key made from -0.0 leaves as +0.0 and every
          // NaN as the one quiet NaN.
          std::memcpy(&d, &f->bits, 8);
          b.append(d);
        } else {
          b.append_null();
        }
      }
      return b.finish();
    }
    case Tag::Bool: {
      arrow::BooleanBuilder b;
      b.reserve(n);
      for (int64_t i = 0; i < n; ++i) {
        const Key& k = at(i);
        if (auto* v = std::get_if<bool>(&k.value)) b.append(*v); else b.append_null();
      }
      return b.finish();
    }
    case Tag::Text:
    case Tag::Binary: {
      uint64_t total = 0;
      // The keys are visited twice, first to add up their lengths, so a column that is too long
      // fails before any byte is copied. A total of exactly 2147483647 still passes.
      for (int64_t i = 0; i < n; ++i) total += at(i).byte_length();
      if (total > kMaxBinaryOffsetBytes) {
        return Err(type.tag == Tag::Text ? "resource-limit: text array exceeds 32-bit offsets"
                                         : "resource-limit: binary array exceeds 32-bit offsets");
      }
      arrow::BinaryBuilder b(type.tag == Tag::Text ? arrow::utf8() : arrow::binary(), 1024);
      b.reserve(n);
      for (int64_t i = 0; i < n; ++i) {
        const Key& k = at(i);
        if (auto* t = std::get_if<Key::Text>(&k.value)) {
          b.append(t->value);
        } else if (auto* v = std::get_if<Key::Binary>(&k.value)) {
          b.append(v->value);
        } else {
          b.append_null();
        }
      }
      // Keys were copied from validated columns.
      return b.finish_unchecked();
    }
    case Tag::Date: {
      arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
      b.reserve(n);
      for (int64_t i = 0; i < n; ++i) {
        const Key& k = at(i);
        if (auto* d = std::get_if<Key::Date>(&k.value)) b.append(d->days); else b.append_null();
      }
      return b.finish();
    }
    case Tag::Null: return arrow::new_null_array(arrow::null(), n);
  }
  return Err("internal: key type");
}

}  // namespace

Result<arrow::ArrayRef> keys_array(std::span<const Key> keys, types::Type type) {
  // The lambda names its reference return type because a deduced one would be Key by value,
  // copying each text on every visit.
  return keys_column(int64_t(keys.size()), [&keys](int64_t i) -> const Key& { return keys[size_t(i)]; },
                     type);
}

Result<arrow::ArrayRef> keys_array(std::span<const Key* const> keys, types::Type type) {
  return keys_column(int64_t(keys.size()), [&keys](int64_t i) -> const Key& { return *keys[size_t(i)]; },
                     type);
}

Result<arrow::ArrayRef> output_array(const arrow::ArrayRef& array, const arrow::Field& field) {
  if (types::Type::is_wide_integer(field) && !(*array->type == *field.type)) {
    return arrow::compute::cast(array, field.type);
  }
  return array;
}

}  // namespace quorlix::execute
