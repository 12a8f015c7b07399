// The parallel ORDER BY (per-thread sorted runs, a partitioned stable merge
// and a gather in row ranges straight from the collected batches) against
// the serial road it replaces: concatenate, sort_indices, take. Seeded random
// batches of every output type, with NULLs, NaN and -0.0, few distinct values
// (so ties and their order matter), sliced and empty batches, at several
// thread counts and limits; the two must give the same rows in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

#include "arrow/compute/concat.h"
#include "arrow/compute/take.h"
#include "arrow/kernel_fixtures.h"
#include "execute/parallel_sort.h"
#include "execute/parallel_sort_ranks.h"
#include "external_sort.h"

namespace quorlix::execute::parallel_sort {
namespace {

using namespace quorlix::arrow;
using quorlix::arrow::testing::random_array;

Result<BatchRef> serial(const SchemaRef& schema, const std::vector<BatchRef>& batches,
                        const std::vector<Key>& keys) {
  QX_ASSIGN_OR_RETURN(BatchRef all, compute::concat_batches(schema, batches));
  std::vector<external_sort::SortColumn> sort;
  for (const Key& k : keys) sort.push_back({all->column(k.column), k.options});
  QX_ASSIGN_OR_RETURN(ArrayRef indices, external_sort::sort_indices(sort, uint64_t(all->num_rows)));
  return compute::take_batch(*all, *indices);
}

// The fields c0, c1, ... of `types`.
SchemaRef schema_of(const std::vector<TypeRef>& types) {
  std::vector<FieldRef> fields;
  for (size_t c = 0; c < types.size(); ++c) fields.push_back(field("c" + std::to_string(c), types[c]));
  return arrow::schema(fields);
}

// `total` random rows of `schema`, cut into batches of 1 to `max_rows`
// rows; each column draws its spread of values below `spreads` and its
// NULL mode below `null_modes`.
std::vector<BatchRef> random_batches(const SchemaRef& schema, int64_t total, uint64_t max_rows, uint64_t spreads,
                                     uint64_t null_modes, std::mt19937_64& rng) {
  std::vector<BatchRef> batches;
  for (int64_t done = 0; done < total;) {
    const int64_t rows = std::min<int64_t>(total - done, 1 + int64_t(rng() % max_rows));
    std::vector<ArrayRef> columns;
    for (size_t c = 0; c < schema->num_fields(); ++c) {
      columns.push_back(random_array(schema->field(c)->type, rows, rng, int(rng() % spreads), int(rng() % null_modes)));
    }
    batches.push_back(*RecordBatch::make(schema, std::move(columns), rows));
    done += rows;
  }
  return batches;
}

// These tests hold the threaded road against the serial one on a few
// thousand rows, which stay on the calling thread unless told otherwise.
class ParallelSort : public ::testing::Test {
 protected:
  void SetUp() override { testing::set_min_parallel_rows(0); }
  void TearDown() override { testing::set_min_parallel_rows(kMinParallelRows); }
};

TEST_F(ParallelSort, MatchesTheSerialSortAtEveryThreadCount) {
  std::mt19937_64 rng(8675309);
  const std::vector<TypeRef> types = {int64(), decimal128(15, 2), utf8(), float64(), boolean(),
                                      date32(), null(), int32(), binary()};
  memory::Budget budget(uint64_t(1) << 32);
  for (int round = 0; round < 10; ++round) {
    std::vector<FieldRef> fields;
    for (size_t c = 0; c < types.size(); ++c) fields.push_back(field("c" + std::to_string(c), types[c]));
    const SchemaRef schema = arrow::schema(fields);
    std::vector<BatchRef> batches;
    const int n_batches = 1 + int(rng() % 8);
    for (int b = 0; b < n_batches; ++b) {
      // Mostly a few thousand rows, sometimes none; offsets from `pad`.
      const int64_t rows = rng() % 7 == 0 ? 0 : int64_t(rng() % 4000);
      std::vector<ArrayRef> columns;
      for (const TypeRef& t : types) {
        columns.push_back(random_array(t, rows, rng, int(rng() % 30), int(rng() % 5)));
      }
      batches.push_back(*RecordBatch::make(schema, std::move(columns), rows));
    }
    std::vector<Key> keys;
    std::string desc;
    for (int k = 1 + int(rng() % 3); k > 0; --k) {
      const Key key{size_t(rng() % types.size()), {bool(rng() & 1), bool(rng() & 2)}};
      keys.push_back(key);
      desc += types[key.column]->to_string() + (key.options.descending ? " desc" : " asc") +
              (key.options.nulls_first ? " nf; " : " nl; ");
    }
    auto expected = serial(schema, batches, keys);
    ASSERT_TRUE(expected) << expected.error();
    const int64_t total = (*expected)->num_rows;
    for (uint64_t workers : {1, 2, 3, 4, 8}) {
      for (std::optional<uint64_t> limit :
           {std::optional<uint64_t>(), std::optional<uint64_t>(1), std::optional<uint64_t>(777),
            std::optional<uint64_t>(uint64_t(total))}) {
        SCOPED_TRACE("round " + std::to_string(round) + " rows " + std::to_string(total) + " workers " +
                     std::to_string(workers) + " limit " +
                     (limit ? std::to_string(*limit) : std::string("none")) + ": " + desc);
        auto got = sort_batches(schema, batches, keys, workers, budget, limit);
        ASSERT_TRUE(got) << got.error();
        const int64_t want = std::min<int64_t>(total, int64_t(limit.value_or(uint64_t(total))));
        ASSERT_EQ((*got)->num_rows, want);
        for (size_t c = 0; c < types.size(); ++c) {
          const ArrayRef& column = (*got)->column(c);
          ASSERT_TRUE(validate(*column)) << "column " << c;
          ASSERT_TRUE(array_equals(*column, *slice((*expected)->column(c), 0, want))) << "column " << c;
        }
      }
    }
  }
  EXPECT_EQ(budget.active_workers(), 0u);
}

// Fixed-width keys of narrow ranges: together they fit one 64-bit word, so
// the merge compares packed keys alone. Each batch shifts its values, so the
// runs' own ranges differ from the whole input's; NULLs, both directions
// and both NULL placements; a wide column now and then pushes the keys
// past 64 bits and back onto the leading-key road.
TEST_F(ParallelSort, PackedMergeKeysMatchTheSerialSort) {
  std::mt19937_64 rng(20261214);
  memory::Budget budget(uint64_t(1) << 32);
  struct Case {
    TypeRef type;
    int64_t span;  // distinct values per batch; 0: full-width random values
  };
  const std::vector<std::vector<Case>> cases = {
      {{date32(), 40}, {int64(), 3000}, {int64(), 7}},
      {{decimal128(15, 2), 5000}, {int64(), 100000}, {int32(), 8}},
      {{boolean(), 2}, {float64(), 0}, {int64(), 50}},
      {{int64(), 3}, {date32(), 2}},
      {{int64(), 0}, {int32(), 10}},
      {{decimal128(38, 0), 0}, {int64(), 20}},
      {{int32(), 1}, {int64(), 1}},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& cols = cases[ci];
    std::vector<FieldRef> fields;
    for (size_t c = 0; c < cols.size(); ++c) fields.push_back(field("k" + std::to_string(c), cols[c].type));
    // The input position of every row: ties must keep it in order.
    fields.push_back(field("row", int64()));
    const SchemaRef schema = arrow::schema(fields);
    int64_t position = 0;
    for (int round = 0; round < 4; ++round) {
      std::vector<BatchRef> batches;
      const int n_batches = 2 + int(rng() % 6);
      for (int b = 0; b < n_batches; ++b) {
        const int64_t rows = int64_t(1000 + rng() % 6000);
        const int null_percent = round == 0 ? 0 : int(rng() % 25);
        std::vector<ArrayRef> columns;
        for (const Case& c : cols) {
          if (c.span == 0) {
            columns.push_back(random_array(c.type, rows, rng, null_percent));
            continue;
          }
          // Values base + [0, span), the base moving with the batch.
          const int64_t base = int64_t(b) * (c.span / 2 + 1) - 1000;
          std::uniform_int_distribution<int64_t> value(0, c.span - 1);
          std::uniform_int_distribution<int> pct(0, 99);
          auto validity = Buffer::allocate(size_t(bytes_for_bits(rows)));
          int64_t nulls = 0;
          for (int64_t i = 0; i < rows; ++i) {
            if (pct(rng) >= null_percent) set_bit(validity->mutable_data(), i);
            else ++nulls;
          }
          const int bw = c.type->bit_width();
          auto values = Buffer::allocate(size_t(bw == 1 ? bytes_for_bits(rows) : rows * (bw / 8)));
          for (int64_t i = 0; i < rows; ++i) {
            const int64_t v = bw == 1 ? value(rng) : base + value(rng);
            uint8_t* slot = values->mutable_data() + size_t(i) * size_t(bw / 8);
            switch (bw) {
              case 1: if (v) set_bit(values->mutable_data(), i); break;
              case 32: { const int32_t x = int32_t(v); std::memcpy(slot, &x, 4); break; }
              case 64: { const int64_t x = v; std::memcpy(slot, &x, 8); break; }
              default: { const __int128 x = v; std::memcpy(slot, &x, 16); break; }
            }
          }
          columns.push_back(make_array(c.type, rows, {nulls ? BufferRef(validity) : nullptr, values}));
        }
        PrimitiveBuilder<int64_t> row(int64());
        for (int64_t i = 0; i < rows; ++i) row.append(position++);
        columns.push_back(row.finish());
        batches.push_back(*RecordBatch::make(schema, std::move(columns), rows));
      }
      std::vector<Key> keys;
      for (size_t c = 0; c < cols.size(); ++c) keys.push_back({c, {bool(rng() & 1), bool(rng() & 2)}});
      auto expected = serial(schema, batches, keys);
      ASSERT_TRUE(expected) << expected.error();
      for (uint64_t workers : {1, 2, 3, 4, 8}) {
        SCOPED_TRACE("case " + std::to_string(ci) + " round " + std::to_string(round) + " workers " +
                     std::to_string(workers));
        auto got = sort_batches(schema, batches, keys, workers, budget);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ((*got)->num_rows, (*expected)->num_rows);
        for (size_t c = 0; c <= cols.size(); ++c) {
          ASSERT_TRUE(array_equals(*(*got)->column(c), *(*expected)->column(c))) << "column " << c;
        }
      }
    }
  }
  EXPECT_EQ(budget.active_workers(), 0u);
}

// Text values of a given shape: `distinct` < 0 gives unique values, else
// values drawn from `distinct` texts that share prefixes, include the empty
// text, bytes above 0x7F (which must order after ASCII) and a NUL.
std::string text_value(std::mt19937_64& rng, int64_t distinct, int64_t row) {
  if (distinct < 0) return "unique text " + std::to_string(row * 7919 % 100003) + "/" + std::to_string(row);
  static const char* const kStems[] = {"", "a", "ab", "a\x7F", "a\x80", "\xFF", "a\0b", "lineitem comment "};
  const int64_t v = int64_t(rng() % uint64_t(std::max<int64_t>(distinct, 1)));
  std::string s(kStems[v % 8], v % 8 == 6 ? 3 : std::strlen(kStems[v % 8]));
  if (v >= 8) s += std::to_string(v);
  return s;
}

// A text array of `rows` values, every `null_every`-th NULL (0: none). With
// `coded`, the array also carries dictionary codes over its own distinct
// values, listed in a shuffled order, as a Parquet dictionary page gives them.
ArrayRef text_array(const TypeRef& type, std::mt19937_64& rng, int64_t rows, int64_t distinct,
                    int64_t null_every, bool coded, int64_t& row_number) {
  std::vector<std::optional<std::string>> values;
  for (int64_t i = 0; i < rows; ++i, ++row_number) {
    if (null_every > 0 && i % null_every == null_every - 1) values.emplace_back();
    else values.emplace_back(text_value(rng, distinct, row_number));
  }
  BinaryBuilder b(type);
  for (const auto& v : values) b.append_option(v ? std::optional<std::string_view>(*v) : std::nullopt);
  ArrayRef array = *b.finish_unchecked();
  if (!coded) return array;
  std::vector<std::string> entries;
  for (const auto& v : values) {
    if (v && std::find(entries.begin(), entries.end(), *v) == entries.end()) entries.push_back(*v);
  }
  std::shuffle(entries.begin(), entries.end(), rng);
  BinaryBuilder e(utf8());
  for (const auto& v : entries) e.append(v);
  auto codes = Buffer::allocate(size_t(rows) * 2);
  uint16_t* c = reinterpret_cast<uint16_t*>(codes->mutable_data());
  for (int64_t i = 0; i < rows; ++i) {
    c[i] = values[size_t(i)] ? uint16_t(std::find(entries.begin(), entries.end(), *values[size_t(i)]) -
                                        entries.begin())
                             : 0;
  }
  auto with_codes = std::make_shared<ArrayData>(*array);
  auto dictionary = std::make_shared<DictionaryCodes>();
  dictionary->entries = *e.finish_unchecked();
  dictionary->codes = codes;
  with_codes->codes = dictionary;
  return with_codes;
}

// Text keys, ranked where their values repeat and sorted as texts where they
// do not, against the serial sort: few distinct values (ranked), unique
// values (every run gives up), runs that disagree (early batches repeat,
// later ones are unique), dictionary-coded arrays whose codes differ from
// batch to batch, sliced arrays, NULLs, both directions and placements, and
// text keys before and after fixed-width ones.
TEST_F(ParallelSort, RankedTextKeysMatchTheSerialSort) {
  struct Case {
    const char* name;
    TypeRef type;
    int64_t distinct_early, distinct_late;  // per batch; < 0: unique values
    int64_t null_every;
    bool coded;
  };
  const std::vector<Case> cases = {
      {"few distinct", utf8(), 40, 40, 0, false},
      {"few distinct with NULLs", utf8(), 9, 9, 5, false},
      {"binary few distinct", binary(), 300, 300, 11, false},
      {"unique", utf8(), -1, -1, 13, false},
      {"runs disagree", utf8(), 20, -1, 0, false},
      {"dictionary codes", utf8(), 50, 50, 7, true},
      {"codes then plain", utf8(), 12, 12, 0, true},
      {"one value", utf8(), 1, 1, 3, false},
  };
  std::mt19937_64 rng(4242);
  memory::Budget budget(uint64_t(1) << 32);
  for (const Case& tc : cases) {
    const SchemaRef schema = arrow::schema({field("t", tc.type), field("k", int64()), field("row", int64())});
    for (int round = 0; round < 2; ++round) {
      std::vector<BatchRef> batches;
      int64_t row_number = 0;
      const int n_batches = 3 + int(rng() % 4);
      for (int b = 0; b < n_batches; ++b) {
        const int64_t rows = int64_t(1500 + rng() % 4000);
        const bool late = b * 2 >= n_batches;
        const int64_t first = row_number;
        // "codes then plain": only the first half of the batches carry codes.
        const bool coded = tc.coded && (std::string(tc.name) != "codes then plain" || !late);
        ArrayRef t = text_array(tc.type, rng, rows + 5, late ? tc.distinct_late : tc.distinct_early,
                                tc.null_every, coded, row_number);
        t = slice(t, 5, rows);  // codes and values both count the offset
        PrimitiveBuilder<int64_t> k(int64()), row(int64());
        for (int64_t i = 0; i < rows; ++i) {
          k.append(int64_t(rng() % 3));
          row.append(first + i);
        }
        batches.push_back(*RecordBatch::make(schema, {t, k.finish(), row.finish()}, rows));
      }
      const compute::SortOptions o{bool(rng() & 1), bool(rng() & 2)};
      const std::vector<std::vector<Key>> key_lists = {
          {{0, o}}, {{0, o}, {1, {false, false}}}, {{1, {true, true}}, {0, o}}};
      for (const auto& keys : key_lists) {
        auto expected = serial(schema, batches, keys);
        ASSERT_TRUE(expected) << expected.error();
        for (uint64_t workers : {1, 4}) {
          SCOPED_TRACE(std::string(tc.name) + " round " + std::to_string(round) + " keys " +
                       std::to_string(keys.size()) + " workers " + std::to_string(workers));
          auto got = sort_batches(schema, batches, keys, workers, budget);
          ASSERT_TRUE(got) << got.error();
          for (size_t c = 0; c < 3; ++c) {
            ASSERT_TRUE(array_equals(*(*got)->column(c), *(*expected)->column(c))) << "column " << c;
          }
        }
      }
    }
  }
  EXPECT_EQ(budget.active_workers(), 0u);
}

// Ranks order exactly as the texts do (unsigned bytes, a proper prefix
// first), equal texts share a rank across runs, and a run past its distinct
// limit gives up for every run.
// Below kMinParallelRows rows the sort takes no helper at any worker
// count; from it on it takes helpers. Both give the serial sort's rows in
// its order: fixed-width and text keys (few text values, so ranked),
// ties, NULLs, limits.
TEST(ParallelSortSize, FewRowsSortOnTheCallingThreadAsTheSerialSortDoes) {
  ASSERT_EQ(testing::min_parallel_rows(), kMinParallelRows);
  std::mt19937_64 rng(20261215);
  const std::vector<TypeRef> types = {int64(), utf8(), decimal128(15, 2), float64(), int32()};
  const SchemaRef schema = schema_of(types);
  const auto batches_of = [&](int64_t total) { return random_batches(schema, total, 9000, 20, 3, rng); };
  for (const int64_t total : {int64_t(kMinParallelRows) - 1, int64_t(kMinParallelRows)}) {
    const auto batches = batches_of(total);
    for (const std::vector<Key>& keys :
         {std::vector<Key>{{1, {true, true}}, {4, {false, false}}, {2, {false, true}}},
          std::vector<Key>{{3, {true, false}}, {1, {false, false}}}}) {
      auto expected = serial(schema, batches, keys);
      ASSERT_TRUE(expected) << expected.error();
      for (uint64_t workers : {1, 2, 8}) {
        for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(100)}) {
          SCOPED_TRACE("rows " + std::to_string(total) + " key " + std::to_string(keys[0].column) +
                       " workers " + std::to_string(workers) + (limit ? " limit" : ""));
          memory::Budget budget(uint64_t(1) << 32);
          auto got = sort_batches(schema, batches, keys, workers, budget, limit);
          ASSERT_TRUE(got) << got.error();
          const int64_t want = std::min<int64_t>(total, int64_t(limit.value_or(uint64_t(total))));
          ASSERT_EQ((*got)->num_rows, want);
          for (size_t c = 0; c < types.size(); ++c) {
            ASSERT_TRUE(validate(*(*got)->column(c))) << "column " << c;
            ASSERT_TRUE(array_equals(*(*got)->column(c), *slice((*expected)->column(c), 0, want)))
                << "column " << c;
          }
          if (total < int64_t(kMinParallelRows) || workers == 1) {
            EXPECT_EQ(budget.peak_workers(), 0u);
          } else {
            EXPECT_GT(budget.peak_workers(), 0u);
          }
          EXPECT_EQ(budget.active_workers(), 0u);
        }
      }
    }
  }
}

TEST(ParallelSortRanks, RanksFollowTheTextOrderAcrossRuns) {
  std::mt19937_64 rng(77);
  int64_t row_number = 0;
  std::vector<ArrayRef> arrays;
  for (int r = 0; r < 4; ++r) arrays.push_back(text_array(utf8(), rng, 3000, 200, 9, r == 2, row_number));
  std::atomic<bool> given_up{false};
  std::vector<TextRun> runs;
  for (const ArrayRef& a : arrays) {
    auto run = collect({{a.get(), 0, a->length}}, 1000, given_up);
    ASSERT_TRUE(run);
    runs.push_back(std::move(*run));
  }
  assign_ranks(runs);
  std::vector<std::pair<std::string, uint32_t>> seen;
  for (size_t r = 0; r < runs.size(); ++r) {
    ArrayRef ranks = ranked_array(runs[r]);
    ASSERT_TRUE(validate(*ranks));
    ASSERT_EQ(ranks->null_count, arrays[r]->null_count);
    for (int64_t i = 0; i < ranks->length; ++i) {
      ASSERT_EQ(ranks->is_valid(i), arrays[r]->is_valid(i));
      if (ranks->is_valid(i)) seen.emplace_back(std::string(arrays[r]->binary_value(i)), ranks->values<uint32_t>()[i]);
    }
  }
  for (int t = 0; t < 20000; ++t) {
    const auto& x = seen[rng() % seen.size()];
    const auto& y = seen[rng() % seen.size()];
    // std::string compares as unsigned char.
    ASSERT_EQ(x.first < y.first, x.second < y.second) << x.first << " / " << y.first;
    ASSERT_EQ(x.first == y.first, x.second == y.second) << x.first << " / " << y.first;
  }
  std::atomic<bool> flag{false};
  int64_t unique_rows = 0;
  ArrayRef unique = text_array(utf8(), rng, 5000, -1, 0, false, unique_rows);
  EXPECT_FALSE(collect({{unique.get(), 0, unique->length}}, 1000, flag));
  EXPECT_TRUE(flag.load());
  EXPECT_FALSE(collect({{arrays[0].get(), 0, arrays[0]->length}}, 1000, flag));  // another run gave up
}

// Key columns that are also output columns, for the road that deals packed
// keys into buckets and reads key columns back from the sorted words: every
// integer width, signed and unsigned, DATE, DECIMAL far from zero, a key
// spanning all 64 bits, skewed values (one far outlier puts nearly every row
// into one bucket), one value only, all NULL, many ties; NULL slots hold
// garbage bytes, which both roads must copy alike. Every output is compared
// with the serial road value for value and, for fixed-width columns, byte
// for byte (NULL slots too).
struct Gen {
  TypeRef type;
  enum Kind { Small, Full, Far, Skewed, One, AllNull, Ties } kind;
};

ArrayRef generated_column(const Gen& g, int64_t rows, std::mt19937_64& rng, int null_percent) {
  const int width = g.type->bit_width() / 8;
  auto values = Buffer::allocate(size_t(rows * width));
  auto validity = Buffer::allocate(size_t(bytes_for_bits(rows)));
  int64_t nulls = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const bool null = g.kind == Gen::AllNull || int(rng() % 100) < null_percent;
    __int128 v = 0;
    switch (g.kind) {
      case Gen::Small: v = __int128(rng() % 2000) - 1000; break;
      case Gen::Full: v = __int128(int64_t(rng())); break;
      case Gen::Far: v = (__int128(1) << 100) * (rng() & 1 ? 1 : -1) + __int128(rng() % 100000); break;
      case Gen::Skewed: v = rng() % 1000 == 0 ? (__int128(1) << 40) + __int128(rng() % 5) : __int128(rng() % 5000); break;
      case Gen::One: v = 42; break;
      case Gen::AllNull: v = 0; break;
      case Gen::Ties: v = __int128(rng() % 3); break;
    }
    if (null) {
      ++nulls;
      v = __int128(rng());  // garbage in the NULL slot
    } else {
      set_bit(validity->mutable_data(), i);
    }
    std::memcpy(values->mutable_data() + size_t(i) * size_t(width), &v, size_t(width));
  }
  return make_array(g.type, rows, {nulls ? BufferRef(validity) : nullptr, values});
}

TEST_F(ParallelSort, KeyColumnsReadBackFromPackedWordsMatchTheSerialSort) {
  std::mt19937_64 rng(1412);
  memory::Budget budget(uint64_t(1) << 32);
  const std::vector<std::vector<Gen>> cases = {
      {{int8(), Gen::Small}, {int16(), Gen::Small}, {uint8(), Gen::Small}},
      {{int32(), Gen::Small}, {uint16(), Gen::Small}, {uint32(), Gen::Ties}},
      {{int64(), Gen::Full}},
      {{uint64(), Gen::Full}},
      {{decimal128(38, 2), Gen::Far}, {int8(), Gen::Ties}},
      {{decimal128(15, 2), Gen::Skewed}, {int64(), Gen::Small}},
      {{date32(), Gen::Skewed}, {int32(), Gen::Small}, {int64(), Gen::Ties}},
      {{int64(), Gen::One}, {int32(), Gen::Small}},
      {{int64(), Gen::AllNull}, {date32(), Gen::Small}},
      {{uint8(), Gen::Ties}, {int16(), Gen::Ties}},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& gens = cases[ci];
    std::vector<FieldRef> fields;
    for (size_t c = 0; c < gens.size(); ++c) fields.push_back(field("k" + std::to_string(c), gens[c].type));
    fields.push_back(field("payload", int64()));  // not a key: gathered
    const SchemaRef schema = arrow::schema(fields);
    for (int round = 0; round < 3; ++round) {
      std::vector<BatchRef> batches;
      const int n_batches = round == 2 ? 16 : 2 + int(rng() % 4);
      for (int b = 0; b < n_batches; ++b) {
        const int64_t rows = int64_t(500 + rng() % 5000);
        std::vector<ArrayRef> columns;
        for (const Gen& g : gens) columns.push_back(generated_column(g, rows, rng, round == 0 ? 0 : 15));
        columns.push_back(generated_column({int64(), Gen::Full}, rows, rng, 10));
        batches.push_back(*RecordBatch::make(schema, std::move(columns), rows));
      }
      std::vector<Key> keys;
      for (size_t c = 0; c < gens.size(); ++c) keys.push_back({c, {bool(rng() & 1), bool(rng() & 2)}});
      auto expected = serial(schema, batches, keys);
      ASSERT_TRUE(expected) << expected.error();
      const int64_t total = (*expected)->num_rows;
      for (uint64_t workers : {1, 3, 8}) {
        for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(1000)}) {
          SCOPED_TRACE("case " + std::to_string(ci) + " round " + std::to_string(round) + " workers " +
                       std::to_string(workers) + (limit ? " limit" : ""));
          auto got = sort_batches(schema, batches, keys, workers, budget, limit);
          ASSERT_TRUE(got) << got.error();
          const int64_t want = std::min<int64_t>(total, int64_t(limit.value_or(uint64_t(total))));
          ASSERT_EQ((*got)->num_rows, want);
          for (size_t c = 0; c <= gens.size(); ++c) {
            const ArrayRef& column = (*got)->column(c);
            const ArrayRef wanted = slice((*expected)->column(c), 0, want);
            ASSERT_TRUE(validate(*column)) << "column " << c;
            ASSERT_TRUE(array_equals(*column, *wanted)) << "column " << c;
            ASSERT_EQ(column->null_count, wanted->null_count) << "column " << c;
            const size_t width = size_t(column->type->bit_width() / 8);
            ASSERT_EQ(std::memcmp(column->buffers[1]->data() + column->offset * width,
                                  wanted->buffers[1]->data() + wanted->offset * width, size_t(want) * width),
                      0)
                << "value bytes of column " << c;
          }
        }
      }
    }
  }
  EXPECT_EQ(budget.active_workers(), 0u);
}

// Wide INTEGER key columns narrowed to Int64 by the sort: read back from the
// packed words or gathered, NULL slots 0 and "BIGINT overflow" exactly when
// a valid value lies outside 64 bits, as narrowing the serial sort's output.
TEST_F(ParallelSort, NarrowedKeyColumnsMatchNarrowingTheSerialSort) {
  std::mt19937_64 rng(77);
  memory::Budget budget(uint64_t(1) << 32);
  for (const bool overflow : {false, true}) {
    for (const bool nulls : {false, true}) {
      const SchemaRef wide = arrow::schema({field("k", decimal128(38, 0)), field("p", decimal128(38, 0))});
      const SchemaRef narrowed = arrow::schema({field("k", int64()), field("p", int64())});
      std::vector<BatchRef> batches;
      for (int b = 0; b < 6; ++b) {
        const int64_t rows = 3000;
        std::vector<ArrayRef> columns;
        for (int c = 0; c < 2; ++c) {
          auto values = Buffer::allocate(size_t(rows * 16));
          auto validity = Buffer::allocate(size_t(bytes_for_bits(rows)));
          int64_t null_count = 0;
          for (int64_t i = 0; i < rows; ++i) {
            __int128 v = __int128(int64_t(rng() % 100000)) - 50000;
            if (overflow && c == 0 && b == 4 && i == 17) v = __int128(INT64_MAX) + 1;
            if (nulls && rng() % 10 == 0) {
              ++null_count;
              v = __int128(rng()) << 64;  // garbage beyond 64 bits in a NULL slot
            } else {
              set_bit(validity->mutable_data(), i);
            }
            std::memcpy(values->mutable_data() + i * 16, &v, 16);
          }
          columns.push_back(make_array(decimal128(38, 0), rows, {null_count ? BufferRef(validity) : nullptr, values}));
        }
        batches.push_back(*RecordBatch::make(wide, std::move(columns), rows));
      }
      const std::vector<Key> keys = {{0, {true, nulls}}};
      auto sorted = serial(wide, batches, keys);
      ASSERT_TRUE(sorted) << sorted.error();
      for (uint64_t workers : {1, 2, 4, 8}) {
        SCOPED_TRACE(std::string(overflow ? "overflow " : "") + (nulls ? "nulls " : "") + "workers " +
                     std::to_string(workers));
        auto got = sort_batches(narrowed, batches, keys, workers, budget, std::nullopt, {true, true});
        if (overflow) {
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error(), "BIGINT overflow");
          continue;
        }
        ASSERT_TRUE(got) << got.error();
        for (int c = 0; c < 2; ++c) {
          const ArrayData& from = *(*sorted)->column(c);
          const ArrayData& to = *(*got)->column(c);
          ASSERT_EQ(to.type->id, TypeId::Int64);
          ASSERT_EQ(to.length, from.length);
          ASSERT_EQ(to.null_count, from.null_count);
          for (int64_t i = 0; i < from.length; ++i) {
            ASSERT_EQ(to.is_valid(i), from.is_valid(i)) << "row " << i;
            ASSERT_EQ(to.values<int64_t>()[i], from.is_valid(i) ? int64_t(from.decimal_value(i)) : 0)
                << "column " << c << " row " << i;
          }
        }
      }
    }
  }
  EXPECT_EQ(budget.active_workers(), 0u);
}

// A sort of fewer rows than two runs gathers its columns on the calling
// thread: no helper slot is taken at any worker count, and the rows are
// those of the serial road (every output type, NULLs, limits, a narrowed
// column and its overflow). Just past one run the helpers still come.
TEST_F(ParallelSort, OneRunSortsGatherOnTheCallingThread) {
  std::mt19937_64 rng(4242);
  const std::vector<TypeRef> types = {int64(), decimal128(15, 2), utf8(), float64(), boolean(),
                                      date32(), int32(), binary()};
  const SchemaRef schema = schema_of(types);
  auto batches_of = [&](int64_t total) { return random_batches(schema, total, 3000, 30, 5, rng); };
  const int64_t one_run = int64_t(2 * kMinRunRows) - 1;
  for (const int64_t total : {int64_t(1), int64_t(21), int64_t(4095), int64_t(4097), one_run}) {
    const auto batches = batches_of(total);
    for (const std::vector<Key>& keys :
         {std::vector<Key>{{0, {false, false}}}, std::vector<Key>{{2, {true, true}}, {3, {false, true}}},
          std::vector<Key>{{4, {false, false}}, {5, {true, false}}}}) {
      auto expected = serial(schema, batches, keys);
      ASSERT_TRUE(expected) << expected.error();
      for (uint64_t workers : {1, 2, 5, 8}) {
        for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(7)}) {
          SCOPED_TRACE("rows " + std::to_string(total) + " key " + std::to_string(keys[0].column) + " workers " +
                       std::to_string(workers) + (limit ? " limit" : ""));
          memory::Budget budget(uint64_t(1) << 32);
          auto got = sort_batches(schema, batches, keys, workers, budget, limit);
          ASSERT_TRUE(got) << got.error();
          const int64_t want = std::min<int64_t>(total, int64_t(limit.value_or(uint64_t(total))));
          ASSERT_EQ((*got)->num_rows, want);
          for (size_t c = 0; c < types.size(); ++c) {
            ASSERT_TRUE(validate(*(*got)->column(c))) << "column " << c;
            ASSERT_TRUE(array_equals(*(*got)->column(c), *slice((*expected)->column(c), 0, want))) << "column " << c;
          }
          EXPECT_EQ(budget.peak_workers(), 0u);
          EXPECT_EQ(budget.active_workers(), 0u);
        }
      }
    }
  }
  // Narrowed wide integers, one run: the overflow is found on the calling
  // thread as well, and the values match narrowing the serial sort.
  const SchemaRef wide = arrow::schema({field("k", decimal128(38, 0))});
  const SchemaRef narrowed = arrow::schema({field("k", int64())});
  for (const bool overflow : {false, true}) {
    const int64_t rows = 300;
    auto values = Buffer::allocate(size_t(rows * 16));
    for (int64_t i = 0; i < rows; ++i) {
      __int128 v = __int128(int64_t(rng() % 1000)) - 500;
      if (overflow && i == 123) v = __int128(INT64_MIN) - 1;
      std::memcpy(values->mutable_data() + i * 16, &v, 16);
    }
    const std::vector<BatchRef> batches = {
        *RecordBatch::make(wide, {make_array(decimal128(38, 0), rows, {nullptr, values})}, rows)};
    auto sorted = serial(wide, batches, {{0, {false, false}}});
    ASSERT_TRUE(sorted) << sorted.error();
    for (uint64_t workers : {1, 8}) {
      memory::Budget budget(uint64_t(1) << 32);
      auto got = sort_batches(narrowed, batches, {{0, {false, false}}}, workers, budget, std::nullopt, {true});
      EXPECT_EQ(budget.peak_workers(), 0u);
      if (overflow) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "BIGINT overflow");
        continue;
      }
      ASSERT_TRUE(got) << got.error();
      const ArrayData& to = *(*got)->column(0);
      for (int64_t i = 0; i < rows; ++i) {
        ASSERT_EQ(to.values<int64_t>()[i], int64_t((*sorted)->column(0)->decimal_value(i))) << "row " << i;
      }
    }
  }
  // Two runs: the helpers are asked for again.
  const auto two_runs = batches_of(int64_t(2 * kMinRunRows));
  memory::Budget budget(uint64_t(1) << 32);
  auto got = sort_batches(schema, two_runs, {{0, {false, false}}}, 8, budget);
  ASSERT_TRUE(got) << got.error();
  auto expected = serial(schema, two_runs, {{0, {false, false}}});
  ASSERT_TRUE(expected) << expected.error();
  for (size_t c = 0; c < types.size(); ++c) {
    ASSERT_TRUE(array_equals(*(*got)->column(c), *(*expected)->column(c))) << "column " << c;
  }
  EXPECT_GT(budget.peak_workers(), 0u);
  EXPECT_EQ(budget.active_workers(), 0u);
}

TEST_F(ParallelSort, TasksRunOnceAndTheFirstFailureWins) {
  memory::Budget budget(uint64_t(1) << 20);
  std::vector<std::atomic<int>> seen(50);
  auto status = run_tasks(50, 8, budget, [&](size_t t) -> Status {
    seen[t].fetch_add(1);
    if (t == 7 || t == 31) return Err("task " + std::to_string(t));
    if (t == 12) throw std::runtime_error("boom");
    return Ok();
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "task 7");
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(budget.active_workers(), 0u);
  auto panicked = run_tasks(3, 4, budget, [&](size_t t) -> Status {
    if (t == 1) throw std::runtime_error("boom");
    return Ok();
  });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error(), "sort worker panicked");
}

TEST_F(ParallelSort, NoBatchesGiveAnEmptyBatchOfTheSchema) {
  memory::Budget budget(uint64_t(1) << 30);
  const SchemaRef schema = arrow::schema({field("x", int64()), field("t", utf8())});
  auto empty = sort_batches(schema, {}, {{0, {}}}, 4, budget);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)->num_rows, 0);
  EXPECT_EQ((*empty)->num_columns(), 2u);
}

}  // namespace
}  // namespace quorlix::execute::parallel_sort
