/*
 * Text keys become integers in three steps here. For one run, collect hashes its texts to local
 * ids in first-seen order and then sorts the distinct ones; assign_ranks walks the sorted lists of
 * the runs together and numbers the texts; ranked_array swaps the local ids for those numbers. The
 * distinct texts are views into the input arrays, not copies. While collecting, runs share nothing
 * but the given_up flag, whereas assign_ranks needs the whole set of collections and must come
 * between the other two steps.
 */
#include "execute/parallel_sort_ranks.h"

#include <algorithm>
#include <cstring>

namespace quorlix::execute::parallel_sort {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

uint64_t mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

// The length seeds the hash because the tail is padded with zero bytes: "ab" and "ab" followed by
// a zero byte load the same tail word and differ only through the seed.
uint64_t hash_text(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return mix((h ^ w) * 0x94d049bb133111ebULL);
}

// Distinct texts of one run, by local id, in an open-addressing table kept
// at most half full.
class Distinct {
 public:
  // The vector must be empty at this point: an id indexes both values_ and hashes_, so the two
  // have to grow in step from zero. The table size must be a power of two, since mask_ is size -
  // 1.
  explicit Distinct(std::vector<std::string_view>& values) : values_(values) { rehash(1024); }

  uint32_t id(std::string_view v) {
    const uint64_t h = hash_text(v);
    size_t s = size_t(h) & mask_;
    for (;; s = (s + 1) & mask_) {
      const uint32_t e = slots_[s];
      if (e == kNone) break;
      if (hashes_[e] == h && values_[e] == v) return e;
    }
    const uint32_t e = uint32_t(values_.size());
    slots_[s] = e;
    values_.push_back(v);
    hashes_.push_back(h);
    // Growing at half full keeps an empty slot in reach, which is what ends the probe loop above.
    // With 1024 slots, the 513th distinct text doubles the table.
    if (values_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
    return e;
  }

 private:
  void rehash(size_t size) {
    slots_.assign(size, kNone);
    mask_ = size - 1;
    for (uint32_t e = 0; e < hashes_.size(); ++e) {
      size_t s = size_t(hashes_[e]) & mask_;
      while (slots_[s] != kNone) s = (s + 1) & mask_;
      slots_[s] = e;
    }
  }

  std::vector<std::string_view>& values_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// How often a run looks at the shared flag while it collects.
constexpr int64_t kCheckRows = 4096;

}  // namespace

std::optional<TextRun> collect(const std::vector<TextPiece>& pieces, uint64_t max_distinct,
                               std::atomic<bool>& given_up) {
  TextRun run;
  int64_t rows = 0;
  bool nulls = false;
  for (const TextPiece& p : pieces) {
    rows += p.rows;
    nulls |= p.array->null_count > 0;
  }
  run.ids.resize(size_t(rows));
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls) validity = arrow::Buffer::allocate(size_t(arrow::bytes_for_bits(rows)));
  Distinct table(run.distinct);
  // Per dictionary entry of the current piece's dictionary: its local id.
  const arrow::ArrayData* entries = nullptr;
  std::vector<uint32_t> entry_ids;
  int64_t at = 0;
  for (const TextPiece& p : pieces) {
    const arrow::ArrayData& a = *p.array;
    const uint16_t* codes = nullptr;
    if (a.codes && a.codes->entries && a.codes->codes) {
      codes = a.codes->codes->data_as<uint16_t>() + a.offset;
      // Pieces in a row that share one dictionary keep their cached ids; another dictionary clears
      // the cache, as its codes stand for other texts.
      if (a.codes->entries.get() != entries) {
        entries = a.codes->entries.get();
        entry_ids.assign(size_t(entries->length), kNone);
      }
    }
    for (int64_t begin = 0; begin < p.rows; begin += kCheckRows) {
      if (given_up.load(std::memory_order_relaxed)) return std::nullopt;
      const int64_t end = std::min(p.rows, begin + kCheckRows);
      for (int64_t k = begin; k < end; ++k) {
        const int64_t i = p.offset + k;
        uint32_t id = 0;
        if (a.is_valid(i)) {
          if (codes) {
            uint32_t& e = entry_ids[codes[i]];
            if (e == kNone) e = table.id(entries->binary_value(codes[i]));
            id = e;
          } else {
            id = table.id(a.binary_value(i));
          }
          if (validity) arrow::set_bit(validity->mutable_data(), at + k);
        }
        run.ids[size_t(at + k)] = id;
      }
      // Tested once per block, so a run can pass max_distinct by up to a block of new texts before
      // it stops.
      if (run.distinct.size() > max_distinct) {
        given_up.store(true, std::memory_order_relaxed);
        return std::nullopt;
      }
    }
    at += p.rows;
  }
  run.validity = std::move(validity);
  run.sorted.resize(run.distinct.size());
  for (uint32_t e = 0; e < run.sorted.size(); ++e) run.sorted[e] = e;
  std::sort(run.sorted.begin(), run.sorted.end(),
            [&](uint32_t x, uint32_t y) { return run.distinct[x] < run.distinct[y]; });
  return run;
}

// A k-way merge over a heap of run numbers, with the comparison reversed so the smallest text
// surfaces. The rank moves on only when the text changes: runs {a, c} and {b, c} give a 0, b 1 and
// c 2 in both.
void assign_ranks(std::vector<TextRun>& runs) {
  std::vector<size_t> at(runs.size(), 0), heap;
  for (size_t r = 0; r < runs.size(); ++r) {
    runs[r].rank_of.assign(runs[r].distinct.size(), 0);
    if (!runs[r].sorted.empty()) heap.push_back(r);
  }
  auto value = [&](size_t r) { return runs[r].distinct[runs[r].sorted[at[r]]]; };
  auto after = [&](size_t x, size_t y) { return value(y) < value(x); };
  std::make_heap(heap.begin(), heap.end(), after);
  uint32_t rank = 0;
  bool first = true;
  std::string_view last;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const size_t r = heap.back();
    const std::string_view v = value(r);
    if (!first && v != last) ++rank;
    first = false;
    last = v;
    runs[r].rank_of[runs[r].sorted[at[r]]] = rank;
    // The cursor may move only while r is popped off the heap; changing the text of a run still
    // inside would break the heap order.
    if (++at[r] < runs[r].sorted.size()) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
}

arrow::ArrayRef ranked_array(TextRun& run) {
  const size_t rows = run.ids.size();
  auto values = arrow::Buffer::allocate_for_overwrite(rows * sizeof(uint32_t));
  uint32_t* out = reinterpret_cast<uint32_t*>(values->mutable_data());
  const uint32_t* rank = run.rank_of.data();
  if (run.validity) {
    const uint8_t* bits = run.validity->data();
    // The validity test must come before the lookup: a NULL row carries local id 0, and in a run
    // of nothing but NULLs rank_of is empty.
    for (size_t k = 0; k < rows; ++k) out[k] = arrow::get_bit(bits, int64_t(k)) ? rank[run.ids[k]] : 0;
  } else {
    for (size_t k = 0; k < rows; ++k) out[k] = rank[run.ids[k]];
  }
  // Frees the ids early, so this can be called once per collection; a second call would see zero
  // rows.
  run.ids = {};
  return arrow::make_array(arrow::uint32(), int64_t(rows), {run.validity, std::move(values)});
}

}  // namespace quorlix::execute::parallel_sort
