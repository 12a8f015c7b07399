/*
 * Combines two Boolean or Null arrays under AND or OR, 64 rows at a time. The two public functions
 * differ only in the flag they pass to kleene, which checks types and lengths, splits each side
 * into known-true and known-false words, and builds a new array from the combined words.
 */
#include "arrow/compute/boolean.h"

#include "arrow/compute/bitmap_words.h"

namespace quorlix::arrow::compute {

namespace {

Result<ArrayRef> kleene(const ArrayData& l, const ArrayData& r, bool is_and) {
  for (const ArrayData* a : {&l, &r}) {
    if (a->id() != TypeId::Boolean && a->id() != TypeId::Null)
      return Err("Invalid argument error: Kleene logic needs Boolean arrays, got " +
                 a->type->to_string());
  }
  if (l.length != r.length) {
    return Err("Invalid argument error: cannot combine Boolean arrays of different lengths " +
               std::to_string(l.length) + " and " + std::to_string(r.length));
  }
  const int64_t n = l.length;
  const BitWords lt = true_bits(l);
  const BitWords lv = valid_bits(l);
  const BitWords rt = true_bits(r);
  const BitWords rv = valid_bits(r);
  std::vector<uint64_t> value(lt.words.size());
  std::vector<uint64_t> valid(lt.words.size());
  // Mask for the rows used in the last word: n = 70 gives 70 & 63 = 6 and a mask of 0x3F. When n
  // is a multiple of 64 the shift formula would give 0 and wipe 64 real rows, so the mask is all
  // ones instead.
  const uint64_t tail = (n & 63) ? (uint64_t{1} << (n & 63)) - 1 : ~uint64_t{0};
  for (size_t w = 0; w < value.size(); ++w) {
    const uint64_t l_true = lt.words[w], r_true = rt.words[w];
    const uint64_t l_false = lv.words[w] & ~l_true, r_false = rv.words[w] & ~r_true;
    uint64_t out_true, out_false;
    if (is_and) {
      out_true = l_true & r_true;
      out_false = l_false | r_false;
    } else {
      out_true = l_true | r_true;
      out_false = l_false & r_false;
    }
    value[w] = out_true;
    // A row is known when either outcome is proven. A row with neither becomes NULL, and its value
    // bit stays 0.
    valid[w] = out_true | out_false;
  }
  if (!valid.empty()) valid.back() &= tail;
  const size_t bytes = size_t(bytes_for_bits(n));
  int64_t valid_count = 0;
  for (uint64_t w : valid) valid_count += std::popcount(w);
  BufferRef validity;
  if (valid_count != n) validity = Buffer::copy_of(valid.data(), bytes);
  return make_array(boolean(), n, {std::move(validity), Buffer::copy_of(value.data(), bytes)});
}

}  // namespace

Result<ArrayRef> and_kleene(const ArrayData& left, const ArrayData& right) {
  return kleene(left, right, true);
}

Result<ArrayRef> or_kleene(const ArrayData& left, const ArrayData& right) {
  return kleene(left, right, false);
}

}  // namespace quorlix::arrow::compute
