/*
 * Holds one key column's values, one per position, in a flat vector suited to the type instead of
 * a Key each, and builds output columns from such lists. A packed list starts in the form its type
 * picks; exact numbers move from 64 to 128 bits at the first value that needs it, and a value the
 * form cannot hold turns the whole list into Keys. No code here moves a list back. Appending
 * writes the value, then its validity bit, then raises size_, so one index serves all the vectors.
 * array() builds a column from a range of one list, and gather() from rows spread over several
 * lists.
 */
#include "execute/key_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/huge_pages.h"

namespace quorlix::execute {

using types::int128;
using types::Tag;

namespace {

// The longest TEXT or BLOB column an output may hold (32-bit offsets), as
// keys_array checks it.
constexpr uint64_t kMaxBinaryOffsetBytes = 2147483647;

uint64_t float_bits(double d) { return float_key_bits(d); }

template <class T>
int three(const T& x, const T& y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

// The order of a valid row's value against a Key of the same type (REAL by
// its total order); nothing when the Key holds another kind of value.
std::optional<int> order_against_key(const arrow::ArrayData& input, types::Type type, int64_t row,
                                     const Key& k) {
  switch (type.tag) {
    case Tag::Int:
    case Tag::Decimal:
      if (const auto* v = std::get_if<int128>(&k.value)) return three(input.decimal_value(row), *v);
      return std::nullopt;
    case Tag::Date:
      if (const auto* v = std::get_if<Key::Date>(&k.value)) return three(input.values<int32_t>()[row], v->days);
      return std::nullopt;
    case Tag::Bool:
      if (const auto* v = std::get_if<bool>(&k.value)) return three(input.bool_value(row), *v);
      return std::nullopt;
    case Tag::Float:
      if (const auto* v = std::get_if<Key::Float>(&k.value)) {
        // The row's value is folded the way the key's was, so -0.0 ties with +0.0 and all NaNs
        // tie. The total order then puts negative values below positive ones, which comparing the
        // raw bits would not.
        const uint64_t bits = float_bits(input.values<double>()[row]);
        return float_total_less(bits, v->bits) ? -1 : float_total_less(v->bits, bits) ? 1 : 0;
      }
      return std::nullopt;
    case Tag::Text:
      if (const auto* v = std::get_if<Key::Text>(&k.value)) {
        const int c = input.binary_value(row).compare(v->value);
        return (c > 0) - (c < 0);
      }
      return std::nullopt;
    case Tag::Binary:
      if (const auto* v = std::get_if<Key::Binary>(&k.value)) {
        const int c = input.binary_value(row).compare(v->value);
        return (c > 0) - (c < 0);
      }
      return std::nullopt;
    case Tag::Null: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The bitmap is allocated at the first NULL and starts with every row valid, so a column without
// NULLs pays nothing for it.
void NullBits::set_null(int64_t r) {
  if (!bits_) {
    const size_t bytes = size_t(arrow::bytes_for_bits(rows_));
    bits_ = arrow::Buffer::allocate(bytes);
    std::memset(bits_->mutable_data(), 0xFF, bytes);
    // Clears the bits past the last row. With 10 rows the second byte keeps its low 2 bits, 0x03.
    if (rows_ % 8 != 0) bits_->mutable_data()[size_t(rows_ / 8)] &= uint8_t((1u << (rows_ % 8)) - 1);
  }
  arrow::clear_bit(bits_->mutable_data(), r);
}

// Exact numbers start Narrow, DECIMAL included, as only the size of the unscaled value matters.
// Texts answer Keys here; the constructor is what moves a packed text list to Bytes.
KeyList::Form KeyList::form_of(types::Type type) {
  switch (type.tag) {
    case Tag::Int:
    case Tag::Decimal: return Form::Narrow;
    case Tag::Float: return Form::Double;
    case Tag::Date: return Form::Date;
    case Tag::Bool: return Form::Bool;
    case Tag::Null: return Form::Nulls;
    case Tag::Text:
    case Tag::Binary: return Form::Keys;
  }
  return Form::Keys;
}

KeyList::KeyList(types::Type type, bool packed)
    : type_(type), form_(packed ? form_of(type) : Form::Keys) {
  if (packed && (type.tag == Tag::Text || type.tag == Tag::Binary)) form_ = Form::Bytes;
}

// Counts a Narrow value at 16 bytes although it takes 8, so the figure still holds after to_wide.
// Texts count as a whole Key, because form_of answers Keys for them. Validity bits and a text's
// own bytes are not included.
uint64_t KeyList::value_bytes(types::Type type) {
  switch (form_of(type)) {
    case Form::Keys:
    case Form::Bytes: return sizeof(Key);
    case Form::Narrow:
    case Form::Wide: return sizeof(int128);
    case Form::Double: return 8;
    case Form::Date: return 4;
    case Form::Bool: return 1;
    case Form::Nulls: return 0;
  }
  return sizeof(Key);
}

uint64_t KeyList::value_bytes() const {
  // After widen the answer is the size of a Key whatever the type, so for a DATE list it rises
  // from 4 bytes per value to sizeof(Key).
  return form_ == Form::Keys ? sizeof(Key) : value_bytes(type_);
}

namespace {
// Room for `n` values, the part not yet written advised for huge pages
// before its first touch: a list of millions of groups otherwise took its
// pages in 4 KiB at a time (one fault each), where the aggregation's other
// lists take 2 MiB.
template <class V>
void reserve_advised(V& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(v[0]));
}
}  // namespace

void KeyList::reserve(size_t n) {
  switch (form_) {
    case Form::Keys: keys_.reserve(n); return;
    case Form::Narrow: reserve_advised(narrow_, n); break;
    case Form::Wide: reserve_advised(wide_, n); break;
    case Form::Double: reserve_advised(words_, n); break;
    case Form::Date: reserve_advised(days_, n); break;
    case Form::Bool: reserve_advised(flags_, n); break;
    // Only the end positions get room here; the bytes themselves go into chunks that push_bytes
    // opens as they are needed.
    case Form::Bytes: reserve_advised(ends_, n); break;
    case Form::Nulls: return;
  }
  // One bit per value in 64-bit words, rounded up: 65 values need 2 words.
  validity_.reserve((n + 63) / 64);
}

// Tells whether a value can be stored without turning the list into Keys. A NULL key answers false
// for every packed form, so callers that can store a NULL must test for it first. Narrow accepts
// any 128-bit integer, since put_exact moves the list to Wide when needed.
bool KeyList::fits(const Key& k) const {
  switch (form_) {
    case Form::Keys: return true;
    case Form::Narrow:
    case Form::Wide: return std::holds_alternative<int128>(k.value);
    case Form::Double: return std::holds_alternative<Key::Float>(k.value);
    case Form::Date: return std::holds_alternative<Key::Date>(k.value);
    case Form::Bool: return std::holds_alternative<bool>(k.value);
    case Form::Bytes:
      return type_.tag == Tag::Text ? std::holds_alternative<Key::Text>(k.value)
                                    : std::holds_alternative<Key::Binary>(k.value);
    case Form::Nulls: return false;
  }
  return false;
}

// Turns the list into Keys, keeping every position and size_.
void KeyList::widen() {
  if (form_ == Form::Keys) return;
  std::vector<Key> keys;
  keys.reserve(size_);
  // at() reads through the current form, so all the keys are copied out before a packed vector is
  // dropped or form_ changes. If an allocation fails in this loop, the list is still intact in its
  // old form.
  for (size_t i = 0; i < size_; ++i) keys.push_back(at(i));
  keys_ = std::move(keys);
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<int64_t>().swap(narrow_);
  std::vector<int128>().swap(wide_);
  std::vector<uint64_t>().swap(words_);
  std::vector<int32_t>().swap(days_);
  std::vector<uint8_t>().swap(flags_);
  std::vector<uint64_t>().swap(validity_);
  std::vector<std::vector<char>>().swap(chunks_);
  chunk_bytes_ = 0;
  std::vector<uint64_t>().swap(ends_);
  form_ = Form::Keys;
}

void KeyList::to_wide() {
  std::vector<int128> wide;
  // Keeps the room already reserved and has at least one slot for the value that caused the
  // change. The validity bits stay as they are because positions do not move.
  wide.reserve(std::max(narrow_.capacity(), narrow_.size() + 1));
  for (const int64_t v : narrow_) wide.push_back(v);
  wide_ = std::move(wide);
  std::vector<int64_t>().swap(narrow_);
  form_ = Form::Wide;
}

// Writes an exact value at i: appended when i is the vector's length, overwriting otherwise. The
// caller sets the validity bit and size_. In a Narrow list 2^63 - 1 is stored as it is, while 2^63
// first moves the whole list to Wide, where later small values stay too.
void KeyList::put_exact(size_t i, int128 v) {
  if (form_ == Form::Narrow && v >= INT64_MIN && v <= INT64_MAX) {
    if (i == narrow_.size()) narrow_.push_back(int64_t(v)); else narrow_[i] = int64_t(v);
    return;
  }
  if (form_ == Form::Narrow) to_wide();
  if (i == wide_.size()) wide_.push_back(v); else wide_[i] = v;
}

void KeyList::grow_validity() {
  // Must run before size_ is raised: a new cleared word is added when the value about to be stored
  // is the first of its 64, at sizes 0, 64, 128 and so on.
  if (size_ % 64 == 0) validity_.push_back(0);
}

uint64_t KeyList::bytes_end() const {
  // A position is the chunk's index in the high 32 bits and the length used in that chunk in the
  // low 32. With three chunks, the last holding 100 bytes, this gives (2 << 32) | 100.
  return chunks_.empty() ? 0 : uint64_t(chunks_.size() - 1) << 32 | chunks_.back().size();
}

void KeyList::push_bytes(std::string_view v) {
  if (!v.empty()) {
    // A value is never split over two chunks: when the last one lacks room for all of it, a new
    // one is opened and the rest of the old one stays unused. Bytes are added only within reserved
    // capacity, so those already stored do not move.
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < v.size()) {
      // A new chunk has a quarter of the room opened so far, between 1024 and 65536 bytes, or the
      // value's length if that is more. The first chunk for a short text has 1024 bytes, after
      // 100000 bytes of room the next has 25000, and a text of 200000 bytes gets a chunk of its
      // own size.
      const uint64_t room = std::max<uint64_t>(v.size(), std::clamp<uint64_t>(chunk_bytes_ / 4, 1024, 65536));
      chunks_.emplace_back().reserve(size_t(room));
      chunk_bytes_ += room;
    }
    chunks_.back().insert(chunks_.back().end(), v.begin(), v.end());
  }
  // Taken after the copy, so it marks where this value ends. An empty text repeats the end before
  // it, as a NULL does, and only the validity bit set below tells the two apart.
  ends_.push_back(bytes_end());
  grow_validity();
  validity_[size_ / 64] |= uint64_t{1} << (size_ % 64);
  ++size_;
}

// Packed forms store a placeholder so that later values keep the same index in every vector. The
// new validity bit is left clear, so readers must test valid() before using the value.
void KeyList::push_null() {
  switch (form_) {
    case Form::Keys: keys_.emplace_back(); ++size_; return;
    case Form::Narrow: narrow_.push_back(0); break;
    case Form::Wide: wide_.push_back(0); break;
    case Form::Double: words_.push_back(0); break;
    case Form::Date: days_.push_back(0); break;
    case Form::Bool: flags_.push_back(0); break;
    case Form::Bytes: ends_.push_back(bytes_end()); break;
    case Form::Nulls: break;
  }
  grow_validity();
  ++size_;
}

void KeyList::push_nulls(size_t n) {
  switch (form_) {
    case Form::Keys: keys_.resize(keys_.size() + n); size_ += n; return;
    case Form::Narrow: narrow_.resize(narrow_.size() + n); break;
    case Form::Wide: wide_.resize(wide_.size() + n); break;
    case Form::Double: words_.resize(words_.size() + n); break;
    case Form::Date: days_.resize(days_.size() + n); break;
    case Form::Bool: flags_.resize(flags_.size() + n); break;
    // Each NULL repeats the current end and so owns no bytes.
    case Form::Bytes: ends_.resize(ends_.size() + n, bytes_end()); break;
    case Form::Nulls: break;
  }
  // The new values' validity bits are clear: words are added cleared and
  // a bit is only set for a value already in the list.
  size_ += n;
  // Reaches the same word count as adding the values one at a time: 60 values plus 10 NULLs make
  // 70, which takes 2 words.
  validity_.resize((size_ + 63) / 64, 0);
}

void KeyList::push_back(const Key& k) {
  if (form_ == Form::Keys) {
    keys_.push_back(k);
    ++size_;
    return;
  }
  // Tested before fits(), which answers false for a NULL key and would turn the list into Keys for
  // no reason.
  if (k.is_null()) return push_null();
  if (!fits(k)) {
    // A value of another kind, or any value in a list of the NULL type, costs one conversion of
    // everything stored so far; from then on the list takes every kind.
    widen();
    keys_.push_back(k);
    ++size_;
    return;
  }
  switch (form_) {
    case Form::Narrow:
    case Form::Wide: put_exact(size_, std::get<int128>(k.value)); break;
    case Form::Double: words_.push_back(std::get<Key::Float>(k.value).bits); break;
    case Form::Date: days_.push_back(std::get<Key::Date>(k.value).days); break;
    case Form::Bool: flags_.push_back(std::get<bool>(k.value) ? 1 : 0); break;
    case Form::Bytes:
      // push_bytes sets the validity bit and raises size_ itself, so this must return instead of
      // falling through to the lines below, which would count the value twice.
      return push_bytes(type_.tag == Tag::Text ? std::string_view(std::get<Key::Text>(k.value).value)
                                               : std::string_view(std::get<Key::Binary>(k.value).value));
    case Form::Keys:
    case Form::Nulls: break;
  }
  grow_validity();
  validity_[size_ / 64] |= uint64_t{1} << (size_ % 64);
  ++size_;
}

void KeyList::append(const arrow::ArrayData& array, int64_t row) {
  if (form_ == Form::Keys) {
    // If this throws, append_key has already removed its unfinished key, and size_ has not been
    // raised, so the two still agree.
    append_key(keys_, array, type_, row);
    ++size_;
    return;
  }
  if (array.type->id == arrow::TypeId::Null || array.is_null(row)) return push_null();
  if (form_ == Form::Bytes) return push_bytes(array.binary_value(row));
  switch (form_) {
    case Form::Narrow:
    case Form::Wide: put_exact(size_, array.decimal_value(row)); break;
    case Form::Double: words_.push_back(float_bits(array.values<double>()[row])); break;
    case Form::Date: days_.push_back(array.values<int32_t>()[row]); break;
    case Form::Bool: flags_.push_back(array.bool_value(row) ? 1 : 0); break;
    case Form::Keys:
    case Form::Bytes:
    // Only a list of the NULL type gets this far. key() gives a NULL key for that type whatever
    // the row holds, so push_back adds a NULL.
    case Form::Nulls: return push_back(key(array, type_, row));
  }
  grow_validity();
  validity_[size_ / 64] |= uint64_t{1} << (size_ % 64);
  ++size_;
}

// Replaces value i, which must already be in the list. The packed forms read the row without a
// NULL test and mark the slot valid, so the row must hold a value; only the Keys form can take a
// NULL here.
void KeyList::set(size_t i, const arrow::ArrayData& array, int64_t row) {
  // The text runs cannot be changed in place: a new value of another length would shift every end
  // after it. The first replacement therefore turns the list into Keys.
  if (form_ == Form::Bytes) widen();
  if (form_ == Form::Keys) {
    keys_[i] = key(array, type_, row);
    return;
  }
  switch (form_) {
    case Form::Narrow:
    case Form::Wide: put_exact(i, array.decimal_value(row)); break;
    case Form::Double: words_[i] = float_bits(array.values<double>()[row]); break;
    case Form::Date: days_[i] = array.values<int32_t>()[row]; break;
    case Form::Bool: flags_[i] = array.bool_value(row) ? 1 : 0; break;
    case Form::Keys:
    case Form::Bytes:
    case Form::Nulls: {
      Key k = key(array, type_, row);
      widen();
      keys_[i] = std::move(k);
      return;
    }
  }
  // The slot may have held a NULL until now, so its bit is set even though size_ does not change.
  validity_[i / 64] |= uint64_t{1} << (i % 64);
}

void KeyList::set(size_t i, Key k) {
  // A NULL, a value of another kind and any text go through Keys; the other values overwrite their
  // slot in the packed form. Replacing a value with NULL thus converts the list instead of
  // clearing a bit.
  if (form_ != Form::Keys && (k.is_null() || !fits(k) || form_ == Form::Bytes)) widen();
  if (form_ == Form::Keys) {
    keys_[i] = std::move(k);
    return;
  }
  switch (form_) {
    case Form::Narrow:
    case Form::Wide: put_exact(i, std::get<int128>(k.value)); break;
    case Form::Double: words_[i] = std::get<Key::Float>(k.value).bits; break;
    case Form::Date: days_[i] = std::get<Key::Date>(k.value).days; break;
    case Form::Bool: flags_[i] = std::get<bool>(k.value) ? 1 : 0; break;
    case Form::Keys:
    case Form::Bytes:
    case Form::Nulls: return;
  }
  validity_[i / 64] |= uint64_t{1} << (i % 64);
}

bool KeyList::valid(size_t i) const {
  if (form_ == Form::Keys) return !keys_[i].is_null();
  if (form_ == Form::Nulls) return false;
  // Value 70 is bit 6 of word 1. The two forms above are answered first: Keys keeps no validity
  // words, and a list of the NULL type has no valid value.
  return (validity_[i / 64] >> (i % 64)) & 1;
}

Key KeyList::at(size_t i) const {
  if (form_ == Form::Keys) return keys_[i];
  Key k;
  // The placeholder under a clear bit is not read, so a NULL comes back as a NULL key and not as 0
  // or an empty text.
  if (!valid(i)) return k;
  switch (form_) {
    case Form::Narrow:
    case Form::Wide: k.value.emplace<int128>(exact_at(i)); break;
    case Form::Double: k.value.emplace<Key::Float>(Key::Float{words_[i]}); break;
    case Form::Date: k.value.emplace<Key::Date>(Key::Date{days_[i]}); break;
    case Form::Bool: k.value.emplace<bool>(flags_[i] != 0); break;
    case Form::Bytes:
      if (type_.tag == Tag::Text) k.value.emplace<Key::Text>().value.assign(bytes_at(i));
      else k.value.emplace<Key::Binary>().value.assign(bytes_at(i));
      break;
    case Form::Keys:
    case Form::Nulls: break;
  }
  return k;
}

size_t KeyList::byte_length(size_t i) const {
  if (form_ == Form::Bytes) return bytes_at(i).size();
  return form_ == Form::Keys ? keys_[i].byte_length() : 0;
}

// Gives -1, 0 or 1 as the row's value is below, equal to or above value i: a row holding 5 against
// a stored 7 gives -1. The packed forms test neither side for NULL and would compare a
// placeholder, so callers must pass a valid row and a valid i. With Keys, a stored NULL or another
// kind gives nothing.
std::optional<int> KeyList::order_against(size_t i, const arrow::ArrayData& array, int64_t row) const {
  switch (form_) {
    case Form::Keys: return order_against_key(array, type_, row, keys_[i]);
    case Form::Narrow:
    case Form::Wide: return three(array.decimal_value(row), exact_at(i));
    case Form::Date: return three(array.values<int32_t>()[row], days_[i]);
    case Form::Bool: return three(array.bool_value(row), flags_[i] != 0);
    case Form::Double: {
      const uint64_t bits = float_bits(array.values<double>()[row]);
      return float_total_less(bits, words_[i]) ? -1 : float_total_less(words_[i], bits) ? 1 : 0;
    }
    case Form::Bytes: {
      const int c = array.binary_value(row).compare(bytes_at(i));
      return (c > 0) - (c < 0);
    }
    case Form::Nulls: return std::nullopt;
  }
  return std::nullopt;
}

// Builds a column of n rows in which row r is the value at(r) names by list and index. at is
// called several times for the same row, to find the forms, to add up text lengths and to build,
// so it must give the same answer each time, and the lists must not change meanwhile.
Result<arrow::ArrayRef> KeyList::gather(
    int64_t n, const std::function<std::pair<const KeyList*, uint64_t>(int64_t)>& at, types::Type type) {
  // The forms of the lists the rows name: one packed form matching the
  // output type is built directly; Keys are read where they are kept.
  // (Narrow and Wide lists both read as 128-bit values.)
  const auto exact_form = [](Form f) { return f == Form::Narrow ? Form::Wide : f; };
  // Lists of one column can differ in form, because each changes on its own when it meets a value
  // it cannot hold. With no rows the form stays unset and the last path below builds the empty
  // column.
  std::optional<Form> form;
  bool mixed = false;
  for (int64_t r = 0; r < n; ++r) {
    const KeyList* list = at(r).first;
    if (!form) form = exact_form(list->form_);
    else if (*form != exact_form(list->form_)) mixed = true;
    if (mixed) break;
  }
  if (type.tag == Tag::Null) return arrow::new_null_array(arrow::null(), n);
  // A packed form that builds the column of `type` directly (as keys_array
  // would from its Keys).
  const bool direct = form && !mixed &&
                      ((type.tag == Tag::Int || type.tag == Tag::Decimal) ? *form == Form::Wide
                       : type.tag == Tag::Float                         ? *form == Form::Double
                       : type.tag == Tag::Date                          ? *form == Form::Date
                       : type.tag == Tag::Bool                          ? *form == Form::Bool
                                                                        : false);
  if (direct) {
    switch (type.tag) {
      case Tag::Int:
      case Tag::Decimal: {
        arrow::Decimal128Builder b(38, int32_t(type.exact_scale()));
        b.reserve(n);
        for (int64_t r = 0; r < n; ++r) {
          const auto [list, i] = at(r);
          // exact_at serves Narrow and Wide alike, so rows may alternate between lists of either
          // width. INTEGER values outside 64 bits are caught by materialize after the loop.
          if (list->valid(i)) b.append(list->exact_at(i)); else b.append_null();
        }
        return materialize(b.finish_unchecked(), type);
      }
      case Tag::Float: {
        arrow::PrimitiveBuilder<double> b(arrow::float64());
        b.reserve(n);
        for (int64_t r = 0; r < n; ++r) {
          const auto [list, i] = at(r);
          if (list->valid(i)) {
            double d;
            std::memcpy(&d, &list->words_[i], 8);
            b.append(d);
          } else {
            b.append_null();
          }
        }
        return b.finish();
      }
      case Tag::Date: {
        arrow::PrimitiveBuilder<int32_t> b(arrow::date32());
        b.reserve(n);
        for (int64_t r = 0; r < n; ++r) {
          const auto [list, i] = at(r);
          if (list->valid(i)) b.append(list->days_[i]); else b.append_null();
        }
        return b.finish();
      }
      case Tag::Bool: {
        arrow::BooleanBuilder b;
        b.reserve(n);
        for (int64_t r = 0; r < n; ++r) {
          const auto [list, i] = at(r);
          if (list->valid(i)) b.append(list->flags_[i] != 0); else b.append_null();
        }
        return b.finish();
      }
      default: break;
    }
  }
  if (form && !mixed && *form == Form::Bytes && (type.tag == Tag::Text || type.tag == Tag::Binary)) {
    // Copied from the runs, checked as keys_array checks its Keys.
    uint64_t total = 0;
    // The lengths are added up first so that a column past the limit fails before any byte is
    // copied; NULL rows add 0.
    for (int64_t r = 0; r < n; ++r) {
      const auto [list, i] = at(r);
      total += list->bytes_at(i).size();
    }
    if (total > kMaxBinaryOffsetBytes) {
      return Err(type.tag == Tag::Text ? "resource-limit: text array exceeds 32-bit offsets"
                                       : "resource-limit: binary array exceeds 32-bit offsets");
    }
    arrow::BinaryBuilder b(type.tag == Tag::Text ? arrow::utf8() : arrow::binary(), size_t(total));
    b.reserve(n);
    for (int64_t r = 0; r < n; ++r) {
      const auto [list, i] = at(r);
      if (list->valid(i)) b.append(list->bytes_at(i)); else b.append_null();
    }
    return b.finish_unchecked();
  }
  if (!mixed && form && *form == Form::Keys) {
    std::vector<const Key*> keys(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r) {
      const auto [list, i] = at(r);
      // These pointers lead into the lists' own vectors, so no list may grow or widen before
      // keys_array returns.
      keys[size_t(r)] = &list->keys_[i];
    }
    return keys_array(std::span<const Key* const>(keys), type);
  }
  // Reached when the lists differ in form, when a packed form does not match the output type, or
  // when there are no rows. Each value is copied into a Key of its own, texts included, which
  // makes this the costliest path.
  std::vector<Key> keys;
  keys.reserve(size_t(n));
  for (int64_t r = 0; r < n; ++r) {
    const auto [list, i] = at(r);
    keys.push_back(list->at(i));
  }
  return keys_array(std::span<const Key>(keys), type);
}

Result<arrow::ArrayRef> KeyList::array(uint64_t first, uint64_t end, types::Type type) const {
  // The range is half-open, so first == end gives an empty column. Testing first > end also keeps
  // the unsigned subtractions below from wrapping.
  if (first > end || end > size_) return Err("internal: output range beyond the groups");
  if (exact_packed() && (type.tag == Tag::Int || type.tag == Tag::Decimal)) {
    // Written in place: what gather builds for these values (an INTEGER
    // past 64 bits fails with "BIGINT overflow" as materialize fails), in
    // one pass without a builder.
    const int64_t n = int64_t(end - first);
    const bool narrow = type.tag == Tag::Int;
    auto values = arrow::Buffer::allocate_for_overwrite(size_t(n) * (narrow ? 8 : 16));
    NullBits nulls(n);
    for (int64_t r = 0; r < n; ++r) {
      const size_t i = size_t(first) + size_t(r);
      // A packed list's validity is its bits alone (valid(i) without the
      // call and the other forms' tests).
      if (((validity_[i / 64] >> (i % 64)) & 1) == 0) {
        nulls.set_null(r);
        // The buffer was allocated to be overwritten, so a NULL slot gets a 0 instead of being
        // left with whatever the memory held.
        if (narrow) {
          reinterpret_cast<int64_t*>(values->mutable_data())[r] = 0;
        } else {
          reinterpret_cast<int128*>(values->mutable_data())[r] = 0;
        }
        continue;
      }
      const int128 v = exact_at(i);
      if (narrow) {
        if (v < INT64_MIN || v > INT64_MAX) return Err("BIGINT overflow");
        reinterpret_cast<int64_t*>(values->mutable_data())[r] = int64_t(v);
      } else {
        // As its two words: an int128 copied whole went through the stack
        // at every row (a stalled load each).
        uint64_t* out = reinterpret_cast<uint64_t*>(values->mutable_data()) + 2 * r;
        // Low word first, as a little-endian machine lays out a 128-bit integer. Row r fills words
        // 2r and 2r + 1, and the high word carries the sign: -1 is written as two words of all
        // ones.
        out[0] = uint64_t(types::uint128(v));
        out[1] = uint64_t(types::uint128(v) >> 64);
      }
    }
    if (narrow) return arrow::make_array(arrow::int64(), n, {nulls.take(), values});
    // The label built here is already the one materialize wants for a DECIMAL, so the array comes
    // back unchanged.
    return materialize(
        arrow::make_array(arrow::decimal128(38, int32_t(type.exact_scale())), n, {nulls.take(), values}), type);
  }
  if (form_ == Form::Keys) {
    return keys_array(std::span<const Key>(keys_).subspan(first, end - first), type);
  }
  // The other packed forms go through gather with this list as the only source, so the forms
  // cannot be mixed. Output row r reads value first + r.
  return gather(int64_t(end - first), [this, first](int64_t r) {
    return std::pair<const KeyList*, uint64_t>(this, first + uint64_t(r));
  }, type);
}

}  // namespace quorlix::execute
