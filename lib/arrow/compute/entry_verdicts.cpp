#include "arrow/compute/entry_verdicts.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow/compute/bitmap_words.h"

namespace quorlix::arrow::compute {

namespace {

// Remembered verdicts of one test over one dictionary: 0 not yet known,
// 1 false, 2 true, one byte per possible code (so no code can index past it).
struct VerdictSlot {
  std::weak_ptr<const ArrayData> entries;
  const ArrayData* address = nullptr;
  std::string key;
  std::vector<uint8_t> memo;
  bool complete = false;  // every entry's verdict is known
  uint64_t last_use = 0;
};

// A few slots per thread: a query tests a handful of text columns at once
// (q19 tests two with three different tests).
constexpr size_t kSlots = 8;

struct VerdictCache {
  std::array<VerdictSlot, kSlots> slots;
  uint64_t clock = 0;

  VerdictSlot& find(const std::shared_ptr<const ArrayData>& entries, std::string_view key) {
    ++clock;
    VerdictSlot* oldest = &slots[0];
    for (VerdictSlot& s : slots) {
      // The address is compared only while the dictionary is alive, when no
      // other array can have it.
      if (s.address == entries.get() && s.key == key && !s.entries.expired()) {
        s.last_use = clock;
        return s;
      }
      if (s.last_use < oldest->last_use) oldest = &s;
    }
    oldest->entries = entries;
    oldest->address = entries.get();
    oldest->key.assign(key);
    oldest->memo.assign(kMaxDictionaryCodes, 0);
    oldest->complete = false;
    oldest->last_use = clock;
    return *oldest;
  }
};

}  // namespace

bool test_entries(const ArrayData& values, std::string_view key,
                  const std::function<bool(std::string_view)>& test, bool invert, uint8_t* out) {
  if (!values.codes || values.id() != TypeId::Utf8) return false;
  const DictionaryCodes& dc = *values.codes;
  const ArrayData& entries = *dc.entries;
  thread_local VerdictCache cache;
  VerdictSlot& slot = cache.find(dc.entries, key);
  uint8_t* memo = slot.memo.data();
  const int64_t n = values.length;
  const uint16_t* codes = dc.codes->data_as<uint16_t>() + values.offset;
  const BitWords valid = valid_bits(values);
  const uint64_t flip = invert ? ~uint64_t{0} : 0;
  // A dictionary not much larger than the batch is tested whole, once:
  // the rows then read verdicts without a branch. A much larger one (a
  // short read of a big chunk) is tested entry by entry as rows need them.
  if (!slot.complete && entries.length <= 4 * std::max<int64_t>(n, 1024)) {
    for (int64_t e = 0; e < entries.length; ++e) {
      if (memo[e] == 0) memo[e] = test(entries.binary_value(e)) ? 2 : 1;
    }
    slot.complete = true;
  }
  if (slot.complete) {
    for (int64_t base = 0; base < n; base += 64) {
      const int64_t end = std::min<int64_t>(n, base + 64);
      uint64_t word = 0;
      // Codes of NULL rows (0) may lie past an empty dictionary's memo
      // entries, which stay 0: their bits are cleared below.
      for (int64_t i = base; i < end; ++i) word |= uint64_t(memo[codes[i]] >> 1) << (i - base);
      word = (word ^ flip) & valid.words[size_t(base >> 6)];
      std::memcpy(out + base / 8, &word, size_t(bytes_for_bits(end - base)));
    }
    return true;
  }
  for (int64_t base = 0; base < n; base += 64) {
    const int64_t end = std::min<int64_t>(n, base + 64);
    uint64_t word = 0;
    for (int64_t i = base; i < end; ++i) {
      const uint16_t code = codes[i];
      uint8_t v = memo[code];
      if (v == 0) {
        // NULL rows hold code 0, which may not name an entry of an empty
        // dictionary; their bits are cleared below whatever they read.
        if (!valid.get(i)) continue;
        if (int64_t(code) >= entries.length) {
          throw std::logic_error("internal: dictionary code beyond its entries");
        }
        v = test(entries.binary_value(code)) ? 2 : 1;
        memo[code] = v;
      }
      word |= uint64_t(v >> 1) << (i - base);
    }
    word = (word ^ flip) & valid.words[size_t(base >> 6)];
    std::memcpy(out + base / 8, &word, size_t(bytes_for_bits(end - base)));
  }
  return true;
}

}  // namespace quorlix::arrow::compute
