// Test helpers for the IPC tests: seeded random arrays of every writable
// type (with NULLs, nesting and slices), element-wise deep equality that
// understands offsets and nesting, and a byte sink that fails on demand.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/ipc/writer.h"

namespace quorlix::arrow::ipc::testing {

// Every type the writer accepts, nested ones included.
inline std::vector<FieldRef> all_writable_fields() {
  // A map's child is a struct of key and value. The key is declared non-nullable, and RandomArrays
  // then gives it no NULLs.
  auto entries = struct_({field("key", utf8(), false), field("value", int64())});
  return {
      field("null", null()),
      field("bool", boolean()),
      field("i8", int8()), field("i16", int16()), field("i32", int32()), field("i64", int64()),
      field("u8", uint8()), field("u16", uint16()), field("u32", uint32()), field("u64", uint64()),
      field("f16", float16()), field("f32", float32()), field("f64", float64()),
      field("d128", decimal128(38, 3)), field("d256", decimal256(50, 2)),
      field("utf8", utf8()), field("lutf8", large_utf8()),
      field("bin", binary()), field("lbin", large_binary()), field("fsb", fixed_size_binary(5)),
      field("date32", date32()), field("date64", date64()),
      field("time32", time32(TimeUnit::Millisecond)), field("time64", time64(TimeUnit::Nanosecond)),
      field("ts", timestamp(TimeUnit::Microsecond)),
      field("tstz", timestamp(TimeUnit::Millisecond, "+00:00")),
      field("dur", duration(TimeUnit::Second)),
      field("iym", interval(IntervalUnit::YearMonth)),
      field("idt", interval(IntervalUnit::DayTime)),
      field("imdn", interval(IntervalUnit::MonthDayNano)),
      field("list", list(field("item", int32()))),
      field("llist", large_list(field("item", utf8()))),
      field("fsl", fixed_size_list(field("item", int16()), 3)),
      field("struct", struct_({field("a", int32()), field("b", utf8()),
                               field("c", list(field("item", boolean())))})),
      field("map", map(field("entries", entries, false))),
  };
}

// One generator feeds all methods, so the data depends on the seed and on the order of calls.
// Adding or dropping a draw changes the arrays made after it.
class RandomArrays {
 public:
  explicit RandomArrays(uint32_t seed) : rng_(seed) {}

  // A random array; about `null_permille`/1000 of its slots are NULL (none
  // when 0). Child arrays get NULLs too unless their field is non-nullable.
  ArrayRef make(const TypeRef& type, int64_t length, int null_permille) {
    const DataType& t = *type;
    // These two types leave before the validity draws: a null array needs no bitmap, and
    // make_dictionary draws its own.
    if (t.id == TypeId::Null) return new_null_array(type, length);
    if (t.id == TypeId::Dictionary) return make_dictionary(type, length, null_permille);
    ValidityBuilder vb;
    // The draw lies in 0..999, so 300 makes about 300 of 1000 slots NULL and 0 makes none. It is
    // made even at 0, which keeps the random sequence in step.
    for (int64_t i = 0; i < length; ++i) vb.append(int(rng_() % 1000) >= null_permille);
    BufferRef validity = vb.finish();
    // 1 means bit-packed booleans and larger values a fixed number of bytes per slot.
    // Variable-length and nested types fall through to the branches below.
    const int bw = t.bit_width();
    if (bw == 1) {
      auto values = Buffer::allocate(size_t(bytes_for_bits(length)));
      // Fills whole bytes, so the unused bits after the last element are random too, and code that
      // reads them by mistake is likely to be noticed.
      for (auto& b : std::span(values->mutable_data(), values->size())) b = uint8_t(rng_());
      return make_array(type, length, {validity, values});
    }
    if (bw > 0) {
      const size_t w = size_t(bw / 8);
      auto values = Buffer::allocate(size_t(length) * w);
      uint8_t* p = values->mutable_data();
      // Null slots also get random values, so a comparison that looks behind a NULL tends to fail.
      for (int64_t i = 0; i < length; ++i) fill_value(t, p + size_t(i) * w);
      return make_array(type, length, {validity, values});
    }
    if (t.is_binary_like() || t.is_large_binary_like()) {
      BinaryBuilder b(type);
      const bool text = t.id == TypeId::Utf8 || t.id == TypeId::LargeUtf8;
      for (int64_t i = 0; i < length; ++i) {
        // The bitmap only steers the builder, which records its own NULLs. A null pointer here
        // means there is no bitmap and the slot is valid.
        if (validity && !get_bit(validity->data(), i)) {
          b.append_null();
        } else {
          b.append(random_bytes(text));
        }
      }
      return *b.finish();
    }
    switch (t.id) {
      case TypeId::List:
      case TypeId::Map:
      case TypeId::LargeList: {
        const bool large = t.id == TypeId::LargeList;
        BufferBuilder offsets;
        int64_t total = 0;
        // Writes length + 1 offsets. `total` grows after the write, so the last growth is never
        // stored: with length 2 and draws 3, 1, 2 the offsets are 0, 3, 4 while total ends at 6.
        // That is why the child length is read back from the buffer. Null lists may cover child
        // items as well.
        for (int64_t i = 0; i <= length; ++i) {
          if (large) offsets.append_value(int64_t(total)); else offsets.append_value(int32_t(total));
          total += int64_t(rng_() % 4);
        }
        // The last offset is the child length.
        const int64_t child_length = large ? offsets.data_as<int64_t>()[length]
                                           : offsets.data_as<int32_t>()[length];
        // A map's item is its entries struct; being non-nullable in the writable fields, it is
        // made with a null rate of 0, as is its key one level down.
        const FieldRef& item = t.children[0];
        auto child = make(item->type, child_length, item->nullable ? null_permille : 0);
        return make_array(type, length, {validity, offsets.finish()}, {child});
      }
      case TypeId::FixedSizeList: {
        const FieldRef& item = t.children[0];
        // Null lists still occupy their child slots, so the child needs length * byte_width items:
        // 41 lists of 3 need 123.
        auto child = make(item->type, length * t.byte_width, item->nullable ? null_permille : 0);
        return make_array(type, length, {validity}, {child});
      }
      // Children are as long as the struct and draw their NULLs independently, so a null struct
      // may sit over valid child values.
      case TypeId::Struct: {
        std::vector<ArrayRef> children;
        for (const auto& c : t.children)
          children.push_back(make(c->type, length, c->nullable ? null_permille : 0));
        return make_array(type, length, {validity}, children);
      }
      default:
        // Marks the test as failed but does not stop it, so an array of the right length is still
        // returned to the caller.
        ADD_FAILURE() << "no generator for " << t.to_string();
        return new_null_array(type, length);
    }
  }

  std::mt19937& rng() { return rng_; }

  // Dictionary-encoded: random valid indices into a small random dictionary.
  ArrayRef make_dictionary(const TypeRef& type, int64_t length, int null_permille) {
    // Gives 1 to 6 entries. It must not be 0, as the indices are drawn modulo this number.
    const int64_t dict_length = 1 + int64_t(rng_() % 6);
    // The dictionary has NULLs of its own at half the rate, so an element can be NULL through its
    // index slot or through the entry it points to.
    ArrayRef values = make(type->value_type, dict_length, null_permille / 2);
    ValidityBuilder vb;
    for (int64_t i = 0; i < length; ++i) vb.append(int(rng_() % 1000) >= null_permille);
    const size_t w = size_t(type->index_type->bit_width() / 8);
    auto indices = Buffer::allocate(size_t(length) * w);
    for (int64_t i = 0; i < length; ++i) {
      // At most 5, so the value fits the narrowest index type. Null slots receive a valid index
      // too.
      const uint64_t k = rng_() % uint64_t(dict_length);
      std::memcpy(indices->mutable_data() + size_t(i) * w, &k, w);  // little endian
    }
    // The dictionary is attached to a private copy before that copy is handed out.
    auto a = std::make_shared<ArrayData>(*make_array(type, length, {vb.finish(), indices}));
    a->dictionary = values;
    return a;
  }

 private:
  // Writes one value of the type's full byte width at p. Types with no branch of their own accept
  // arbitrary bytes; the others need values that readers can represent or compare.
  void fill_value(const DataType& t, uint8_t* p) {
    const size_t w = size_t(t.bit_width() / 8);
    if (t.id == TypeId::Float64) {
      // An int32 scaled by a power of two from 2^-20 to 2^19 stays finite and exact in a double.
      double v = special_or(std::ldexp(double(int32_t(rng_())), int(rng_() % 40) - 20));
      std::memcpy(p, &v, 8);
    } else if (t.id == TypeId::Float32) {
      // The numerator is below 2^21 and the divisor is a power of two, so the cast to float loses
      // nothing.
      float v = float(special_or(double(int32_t(rng_() % 2000000)) / 64.0));
      std::memcpy(p, &v, 4);
    } else if (t.id == TypeId::Float16) {
      // Finite halves only: exponent field below 31.
      uint16_t v = uint16_t(rng_() & 0xFBFF);
      // The mask clears bit 10, the lowest exponent bit, so the exponent field is even and at most
      // 30. half_to_double in the interop test depends on this.
      std::memcpy(p, &v, 2);
    } else if (t.id == TypeId::Decimal128 || t.id == TypeId::Decimal256) {
      // Values within the precision: small magnitudes, sign-extended.
      int64_t v = int64_t(rng_()) - int64_t(rng_());
      // The order matters: the fill supplies the sign for the upper bytes, then the low 8 bytes
      // are overwritten. -1 ends up as 0xFF throughout. The magnitude stays below 2^32, ten digits
      // at most, well within both precisions used.
      std::memset(p, v < 0 ? 0xFF : 0, w);
      std::memcpy(p, &v, 8);
    } else if (t.id == TypeId::Date64) {
      // Milliseconds within +-2^50 (readers may hold them as doubles).
      int64_t v = (int64_t(rng_()) << 18) - (int64_t(rng_()) << 18);
      // A 32-bit draw shifted by 18 stays below 2^50, which a double represents exactly.
      std::memcpy(p, &v, 8);
    } else {
      for (size_t i = 0; i < w; ++i) p[i] = uint8_t(rng_());
    }
  }
  // Three draws in sixteen replace v by negative zero or an infinity. NaN is not produced here.
  double special_or(double v) {
    switch (rng_() % 16) {
      case 0: return -0.0;
      case 1: return INFINITY;
      case 2: return -INFINITY;
      default: return v;
    }
  }
  std::string random_bytes(bool text) {
    static const char* fragments[] = {"a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\""};
    std::string s;
    const int n = int(rng_() % 6);
    for (int i = 0; i < n; ++i) {
      // Text is put together from complete UTF-8 sequences of 1 to 4 bytes, so it is valid however
      // they are combined; binary takes arbitrary bytes. Zero pieces give an empty value. The
      // modulus must match the number of fragments.
      if (text) s += fragments[rng_() % 8]; else s += char(rng_());
    }
    return s;
  }
  std::mt19937 rng_;
};

// The dictionary entry element i of a dictionary-encoded array refers to.
inline int64_t dictionary_index(const ArrayData& a, int64_t i) {
  // data_as reads the raw buffer, so the array's offset is added by hand. The result is a logical
  // position in the dictionary. Callers check validity first, because a null slot's index has no
  // meaning.
  const int64_t k = a.offset + i;
  switch (a.type->index_type->id) {
    case TypeId::Int8: return a.buffers[1]->data_as<int8_t>()[k];
    case TypeId::UInt8: return a.buffers[1]->data_as<uint8_t>()[k];
    case TypeId::Int16: return a.buffers[1]->data_as<int16_t>()[k];
    case TypeId::UInt16: return a.buffers[1]->data_as<uint16_t>()[k];
    case TypeId::Int32: return a.buffers[1]->data_as<int32_t>()[k];
    case TypeId::UInt32: return a.buffers[1]->data_as<uint32_t>()[k];
    default: return a.buffers[1]->data_as<int64_t>()[k];
  }
}

// Element i of `a` equals element j of `b` (both logical indices).
inline bool element_equals(const ArrayData& a, int64_t i, const ArrayData& b, int64_t j) {
  // Only a's type is consulted from here on, so both arrays must have the same type; arrays_equal
  // checks that first. Two NULLs are equal whatever bytes lie behind them.
  if (a.is_valid(i) != b.is_valid(j)) return false;
  if (!a.is_valid(i)) return true;
  const DataType& t = *a.type;
  const int bw = t.bit_width();
  if (bw == 1) return a.bool_value(i) == b.bool_value(j);
  if (bw > 0) {
    const size_t w = size_t(bw / 8);
    // Compares bytes, not numbers: -0.0 differs from 0.0, and equal NaN bit patterns match.
    return std::memcmp(a.buffers[1]->data() + size_t(a.offset + i) * w,
                       b.buffers[1]->data() + size_t(b.offset + j) * w, w) == 0;
  }
  if (t.is_binary_like() || t.is_large_binary_like()) return a.binary_value(i) == b.binary_value(j);
  // Compares the entries and not the indices, so dictionaries that hold the same values in another
  // order still count as equal.
  if (t.id == TypeId::Dictionary)
    return element_equals(*a.dictionary, dictionary_index(a, i), *b.dictionary, dictionary_index(b, j));
  auto offsets = [](const ArrayData& x, int64_t k) -> std::pair<int64_t, int64_t> {
    if (x.type->id == TypeId::LargeList) return {x.offsets64()[k], x.offsets64()[k + 1]};
    return {x.offsets32()[k], x.offsets32()[k + 1]};
  };
  switch (t.id) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      auto [a0, a1] = offsets(a, i);
      auto [b0, b1] = offsets(b, j);
      // List lengths are compared instead of raw offsets, since a slice or a rewritten array may
      // start elsewhere: [5, 8) and [0, 3) can hold the same list.
      if (a1 - a0 != b1 - b0) return false;
      for (int64_t k = 0; k < a1 - a0; ++k)
        if (!element_equals(*a.children[0], a0 + k, *b.children[0], b0 + k)) return false;
      return true;
    }
    // The children of slot s start at s * n, where s includes the parent's offset: offset 2, i 1
    // and n 3 start at child 9.
    case TypeId::FixedSizeList: {
      const int64_t n = t.byte_width;
      for (int64_t k = 0; k < n; ++k)
        if (!element_equals(*a.children[0], (a.offset + i) * n + k, *b.children[0], (b.offset + j) * n + k))
          return false;
      return true;
    }
    case TypeId::Struct:
      for (size_t c = 0; c < a.children.size(); ++c)
        if (!element_equals(*a.children[c], a.offset + i, *b.children[c], b.offset + j)) return false;
      return true;
    default:
      // A type without a case compares as unequal, so it fails the test instead of passing
      // unnoticed.
      return false;
  }
}

// Type and length come first because element_equals relies on the one and the loop on the other.
// null_count is compared separately, since a wrong stored count would not show in the elements.
inline ::testing::AssertionResult arrays_equal(const ArrayData& a, const ArrayData& b) {
  if (!(*a.type == *b.type)) return ::testing::AssertionFailure() << "types differ: " << a.type->to_string() << " vs " << b.type->to_string();
  if (a.length != b.length) return ::testing::AssertionFailure() << "lengths differ: " << a.length << " vs " << b.length;
  if (a.null_count != b.null_count) return ::testing::AssertionFailure() << "null counts differ";
  for (int64_t i = 0; i < a.length; ++i)
    if (!element_equals(a, i, b, i)) return ::testing::AssertionFailure() << "element " << i << " differs (" << a.type->to_string() << ")";
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult batches_equal(const RecordBatch& a, const RecordBatch& b) {
  // Equal schemas also mean equal column counts, which the loop needs when it indexes b's columns.
  if (!(*a.schema == *b.schema)) return ::testing::AssertionFailure() << "schemas differ:\n" << a.schema->to_string() << "\n" << b.schema->to_string();
  if (a.num_rows != b.num_rows) return ::testing::AssertionFailure() << "rows differ: " << a.num_rows << " vs " << b.num_rows;
  for (size_t c = 0; c < a.num_columns(); ++c) {
    auto r = arrays_equal(*a.columns[c], *b.columns[c]);
    if (!r) return r << " in column " << c;
  }
  return ::testing::AssertionSuccess();
}

// A sink that accepts `budget` bytes and then fails with `message`.
class FailingSink : public Sink {
 public:
  FailingSink(uint64_t budget, std::string message) : budget_(budget), message_(std::move(message)) {}
  Status write(std::span<const uint8_t> bytes) override {
    // A write larger than the remaining budget is refused whole and leaves the state unchanged.
    // With a budget of 10, 8 bytes pass, the next 4 fail, and 2 more would still pass.
    if (bytes.size() > budget_) return Err(message_);
    budget_ -= bytes.size();
    data.insert(data.end(), bytes.begin(), bytes.end());
    // Counts accepted writes only; a refused one has already returned.
    ++calls;
    return Ok();
  }
  Status flush() override {
    ++flushes;
    return Ok();
  }
  std::vector<uint8_t> data;
  int calls = 0;
  int flushes = 0;

 private:
  uint64_t budget_;
  std::string message_;
};

}  // namespace quorlix::arrow::ipc::testing
