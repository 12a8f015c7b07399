// take, filter, concat, interleave, zip and value lengths: literal tables
// for the exact results, and seeded property tests that check every kernel
// against a row-by-row reference over every flat type and sliced inputs.
#include <gtest/gtest.h>

#include <random>

#include "arrow/compute/bitmap_words.h"
#include "arrow/compute/concat.h"
#include "arrow/compute/filter.h"
#include "arrow/compute/interleave.h"
#include "arrow/compute/length.h"
#include "arrow/compute/take.h"
#include "kernel_fixtures.h"

namespace quorlix::arrow::compute {
namespace {

using namespace quorlix::arrow::testing;

// Reports a malformed array through a non-fatal EXPECT, so the caller goes on and can still
// compare values. This catches outputs that print correctly but break the array's structural
// rules.
void expect_valid(const ArrayRef& a) {
  auto st = validate(*a);
  EXPECT_TRUE(st) << st.error();
}

// Turns success and failure alike into one string, so a single comparison covers both. A failed
// kernel shows up as its "error: " text instead of being dereferenced, and each successful result
// is validated on the way.
std::string render(const Result<ArrayRef>& r) {
  if (!r) return "error: " + r.error();
  expect_valid(*r);
  return array_to_string(**r);
}

// ---- take -------------------------------------------------------------------

TEST(TakeTest, LiteralCases) {
  // The expected text is the rendering of the whole output, so one string pins its length, NULL
  // positions, order and values together.
  struct Case {
    const char* name;
    ArrayRef values;
    ArrayRef indices;
    const char* expected;
  };
  // Each output row k is values[indices[k]], NULL if either side is NULL. In "ints", indices 2, 0,
  // 1, 2 read 30, 10, null and 30: rows may repeat and come in any order.
  const Case cases[] = {
      {"ints", i64({10, N, 30}), u32({2, 0, 1, 2}), "[30, 10, null, 30]"},
      {"null index", i64({10, 20}), u32({1, N, 0}), "[20, null, 10]"},
      {"u64 indices", i32({5, 6, 7}), u64({2, 2}), "[7, 7]"},
      {"sliced values and indices", i64({1, 2, 3}, 5), u32({2, N, 0}, 3), "[3, null, 1]"},
      {"bools", bools({true, false, N}, 3), u32({2, 1, 0, 0}), "[null, false, true, true]"},
      {"strings", strs({"ab", N, "", "cde"}, 3), u32({3, 1, 0, 2, 3}), "[\"cde\", null, \"ab\", \"\", \"cde\"]"},
      {"large strings", strs({"x", "yz"}, 1, large_utf8()), u32({1, N, 0}), "[\"yz\", null, \"x\"]"},
      {"binary", strs({"\x01", N}, 0, binary()), u64({0, 1}), "[x'01', null]"},
      {"decimals", decs({int128_t(1) << 90, -5}, 38, 0, 2), u32({1, 0}), "[-5, 1237940039285380274899124224]"},
      {"dates", d32({19000, N}), u32({1, 0}), "[null, 19000]"},
      {"null type", nulls(3), u32({2, N}), "[null, null]"},
      {"empty", i64({1}), u32({}), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(take(c.values, c.indices)), c.expected) << c.name;
  }
}

// Short values are copied as overlapping words of 4, 8 or 16 bytes, long
// ones by memcpy: every length across those bounds, each value distinct in
// every byte, taken in reverse so no value lands where it came from.
TEST(TakeTest, EveryValueLengthCopiesExactly) {
  std::vector<std::string> values;
  BinaryBuilder b(binary());
  for (size_t len = 0; len <= 70; ++len) {
    std::string v;
    // Steps of 7 modulo 256 do not repeat a byte within 70, and steps of 31 make the same position
    // differ between lengths. Length 3 holds 93, 100, 107, so a shifted or short copy cannot match
    // by chance.
    for (size_t k = 0; k < len; ++k) v.push_back(char((len * 31 + k * 7) & 0xFF));
    values.push_back(v);
    b.append(v);
  }
  ArrayRef source = *b.finish();
  std::vector<uint32_t> reversed;
  // The test runs before the decrement, so the unsigned counter visits 70 down to 0 without
  // wrapping inside the body. Row 35 keeps its row number, yet with values packed end to end its
  // bytes start at 595 in the source and at 1855 in the output.
  for (size_t i = values.size(); i-- > 0;) reversed.push_back(uint32_t(i));
  auto got = take_u32(*source, reversed.data(), int64_t(reversed.size()));
  ASSERT_TRUE(got) << got.error();
  expect_valid(*got);
  for (size_t k = 0; k < reversed.size(); ++k) {
    // Row i was built with length i, so the taken row number doubles as the length in the failure
    // message.
    EXPECT_EQ((*got)->binary_value(int64_t(k)), values[reversed[k]]) << "length " << reversed[k];
  }
  // 16-bit row numbers (a dictionary's entry numbers) pick the same rows.
  const std::vector<uint16_t> narrow(reversed.begin(), reversed.end());
  // All 71 row numbers fit in 16 bits, so the narrowing copy loses nothing and the two takes must
  // render alike.
  auto by_u16 = take_u16(*source, narrow.data(), int64_t(narrow.size()));
  ASSERT_TRUE(by_u16) << by_u16.error();
  expect_valid(*by_u16);
  EXPECT_EQ(render(by_u16), render(got));
}

// A text decoded from a dictionary keeps its rows' entry numbers through
// the take that asks for them, sliced or not; one without them gets none.
TEST(TakeTest, WithEntriesCarriesEachTakenRowsEntryNumber) {
  const std::vector<std::string> entries = {"AIR", "", "a text of more than sixteen bytes"};
  // The picks cover each entry, the empty text among them, and two NULL rows, with repeats so that
  // several rows share one number.
  const std::vector<int> picks = {2, -1, 0, 1, 0, 2, 2, -1, 1};  // -1: NULL
  BinaryBuilder rows(utf8()), dictionary(utf8());
  auto numbers = Buffer::allocate(picks.size() * 2);
  auto* number = reinterpret_cast<uint16_t*>(numbers->mutable_data());
  for (size_t i = 0; i < picks.size(); ++i) {
    // A NULL row still needs some number in its slot. It gets 0, which is also the number of
    // "AIR", so the validity bitmap alone tells the two apart.
    number[i] = uint16_t(picks[i] < 0 ? 0 : picks[i]);
    picks[i] < 0 ? rows.append_null() : rows.append(entries[size_t(picks[i])]);
  }
  for (const std::string& e : entries) dictionary.append(e);
  // The built array is copied into a new ArrayData so that its codes field can be set below,
  // before slices are made from it.
  auto whole = std::make_shared<ArrayData>(**rows.finish());
  auto dc = std::make_shared<DictionaryCodes>();
  dc->entries = *dictionary.finish();
  // This buffer holds one 16-bit number per row of the unsliced array, each an index into entries.
  dc->codes = numbers;
  whole->codes = dc;
  // With skip 3, source row 0 is picks[3] = 1, the empty text, while the unsliced start holds
  // picks[0] = 2. Numbers read without the slice's offset would therefore name the wrong entry.
  for (const int64_t skip : {0, 3}) {
    const ArrayRef source = slice(whole, skip, int64_t(picks.size()) - skip);
    // Takes out of order, with row 0 twice and the last row at the end. At skip 0 row 1 is NULL;
    // at skip 3 the source has 6 rows, so row 5 is the last one and is taken twice.
    const std::vector<uint32_t> taken = {5, 0, 3, 1, 0, uint32_t(source->length - 1)};
    auto got = take_u32_with_entries(*source, taken.data(), int64_t(taken.size()));
    ASSERT_TRUE(got) << got.error();
    expect_valid(*got);
    auto plain = take_u32(*source, taken.data(), int64_t(taken.size()));
    ASSERT_TRUE(plain) << plain.error();
    // Asking for the numbers must not change the values: the ordinary take is the reference.
    EXPECT_EQ(render(*got), render(*plain));
    const uint16_t* codes = entry_numbers(**got);
    ASSERT_NE(codes, nullptr);
    // Two bytes per output row, 12 for these six, so the numbers are counted for the taken rows
    // and not for the source.
    EXPECT_EQ(entries_bytes(**got), taken.size() * 2);
    for (size_t i = 0; i < taken.size(); ++i) {
      // The number under a NULL row carries no meaning, so it is not compared.
      if ((*got)->is_null(int64_t(i))) continue;
      // Following the number back to its entry must give the very text the row holds, which ties
      // the two forms of the output together.
      EXPECT_EQ((*got)->binary_value(int64_t(i)), entries[codes[i]]) << "skip " << skip << " row " << i;
    }
  }
  // The same rows as entry numbers over the dictionary: they stay so.
  auto numbers_form = std::make_shared<ArrayData>(*whole);
  numbers_form->type = arrow::dictionary(uint16(), utf8());
  // A dictionary column needs just validity and numbers here; the texts come from the dictionary
  // array, so the string offsets and bytes are left out.
  numbers_form->buffers = {whole->buffers[0], numbers};
  numbers_form->dictionary = dc->entries;
  numbers_form->codes = nullptr;
  const ArrayRef as_numbers = slice(numbers_form, 2, int64_t(picks.size()) - 2);
  // The slice starts at row 2, so these rows are picks[6], picks[2], picks[8] and picks[5], which
  // gives the numbers 2, 0, 1, 2.
  const std::vector<uint32_t> picked = {4, 0, 6, 3};
  auto kept = take_u32_with_entries(*as_numbers, picked.data(), int64_t(picked.size()));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ((*kept)->id(), TypeId::Dictionary);
  // Compares pointers, not contents: the output must share the source's dictionary rather than
  // build another, or the numbers would need translating.
  EXPECT_EQ((*kept)->dictionary, dc->entries);
  for (size_t i = 0; i < picked.size(); ++i) {
    const int pick = picks[2 + picked[i]];
    EXPECT_EQ((*kept)->is_null(int64_t(i)), pick < 0) << "row " << i;
    if (pick >= 0) {
      EXPECT_EQ((*kept)->values<uint16_t>()[i], uint16_t(pick)) << "row " << i;
    }
  }

  const ArrayRef bare = strs({"x", "y"});
  const uint32_t one = 1;
  auto got = take_u32_with_entries(*bare, &one, 1);
  ASSERT_TRUE(got) << got.error();
  // Missing numbers are not an error. The take succeeds, and their absence reads as a null pointer
  // and 0 bytes.
  EXPECT_EQ(entry_numbers(**got), nullptr);
  EXPECT_EQ(entries_bytes(**got), 0u);
}

// Checks the raw bytes of two-byte values one by one, with a NULL between them, instead of going
// through the rendered text.
TEST(TakeTest, FixedSizeBinary) {
  auto r = take(fixed(2, {"ab", N, "cd"}, 1), u32({2, 1, 0}));
  ASSERT_TRUE(r) << r.error();
  expect_valid(*r);
  EXPECT_EQ((*r)->fixed_value(0), "cd");
  EXPECT_TRUE((*r)->is_null(1));
  EXPECT_EQ((*r)->fixed_value(2), "ab");
}

// The first index past the end must be refused for each index width. The 64-bit case uses 2^40,
// whose low 32 bits are 0: cut to 32 bits before the check, it would pass as row 0.
TEST(TakeTest, Errors) {
  EXPECT_NE(render(take(i64({1, 2}), u32({0, 2}))).find("out of bounds"), std::string::npos);
  EXPECT_NE(render(take(i64({1, 2}), u64({uint64_t(1) << 40}))).find("out of bounds"), std::string::npos);
  const uint16_t beyond[] = {1, 2};
  EXPECT_NE(render(take_u16(*i64({1, 2}), beyond, 2)).find("out of bounds"), std::string::npos);
  // A NULL index is not bounds-checked, its slot may hold anything.
  ArrayRef idx = u32({N, 0});
  auto garbage = std::make_shared<ArrayData>(*idx);
  // The copied ArrayData shares its buffers with idx, so this writes 99 under the NULL slot of
  // both. Row 99 does not exist in a one-row array, so the take succeeds only if validity is
  // looked at before the bounds.
  const_cast<uint32_t*>(garbage->values<uint32_t>())[0] = 99;
  EXPECT_EQ(render(take(i64({4}), ArrayRef(garbage))), "[null, 4]");
  EXPECT_NE(render(take(i64({1}), i64({0}))).find("UInt32 or UInt64"), std::string::npos);
  // With no columns there is no per-column take to catch a bad index, so the batch's own row count
  // of 2 has to be the limit. For the same reason the output's 3 rows must be counted from the
  // indices.
  auto batch = RecordBatch::make(schema({}), {}, 2);
  EXPECT_FALSE(take_batch(**batch, *u32({2})));
  auto ok = take_batch(**batch, *u32({1, 1, 0}));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->num_rows, 3);
}

// ---- filter -----------------------------------------------------------------

TEST(FilterTest, LiteralCases) {
  struct Case {
    const char* name;
    ArrayRef values;
    ArrayRef mask;
    const char* expected;
  };
  // A row is kept only where the mask is true and valid. A NULL among the values is kept like any
  // other value: mask true, true over 1, NULL gives both rows.
  const Case cases[] = {
      {"null mask entry is false", i64({1, 2, 3, 4}), bools({true, N, false, true}), "[1, 4]"},
      {"all true", i64({1, N}), bools({true, true}), "[1, null]"},
      {"all false", strs({"a", "b"}), bools({false, N}), "[]"},
      {"sliced both", strs({"a", N, "c"}, 3), bools({true, true, false}, 5), "[\"a\", null]"},
      {"bools", bools({true, false, N, true}, 1), bools({false, true, true, true}), "[false, null, true]"},
      {"null type", nulls(3), bools({true, false, true}), "[null, null]"},
      {"decimals", decs({7, -7, 9}, 10, 2), bools({true, false, true}, 2), "[0.07, 0.09]"},
  };
  for (const auto& c : cases) {
    // The optimize flag may change how the rows are selected but not which, so both settings share
    // one expected text.
    for (bool optimize : {false, true}) {
      auto p = FilterPredicate::make(*c.mask, optimize);
      ASSERT_TRUE(p);
      EXPECT_EQ(render(p->apply(c.values)), c.expected) << c.name << " optimize=" << optimize;
    }
    // The one-call form must agree with a predicate that is built first and then applied.
    EXPECT_EQ(render(filter(c.values, c.mask)), c.expected) << c.name;
  }
}

TEST(FilterTest, Errors) {
  EXPECT_NE(render(filter(i64({1, 2}), bools({true}))).find("length"), std::string::npos);
  EXPECT_NE(render(filter(i64({1}), i64({1}))).find("Boolean"), std::string::npos);
}

TEST(FilterTest, BatchKeepsSchemaAndCountsRows) {
  auto s = schema({field("a", int64()), field("b", utf8())});
  auto b = RecordBatch::make(s, {i64({1, 2, 3}), strs({"x", "y", "z"})});
  ASSERT_TRUE(b);
  // The mask keeps rows 1 and 2, and one selection must cut both columns alike or their rows would
  // no longer line up.
  auto f = filter_batch(**b, *bools({false, true, true}));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ((*f)->num_rows, 2);
  // Schemas compare as pointers here, so the batch must pass on the same schema object and not an
  // equal copy.
  EXPECT_EQ((*f)->schema, s);
  EXPECT_EQ(array_to_string(*(*f)->column(1)), "[\"y\", \"z\"]");
  // With no columns the row count can come from the mask alone: true, NULL, true keeps 2.
  auto zero = RecordBatch::make(schema({}), {}, 3);
  auto fz = filter_batch(**zero, *bools({true, N, true}));
  ASSERT_TRUE(fz);
  EXPECT_EQ((*fz)->num_rows, 2);
}

// ---- concat -----------------------------------------------------------------

TEST(ConcatTest, LiteralCases) {
  // Pieces with different offsets and an empty piece join in list order. The string pieces need
  // their offsets moved to the joined data, and the boolean pieces start at different bits of a
  // byte, so whole bytes cannot simply be appended.
  EXPECT_EQ(render(concat({i64({1, N}), i64({3}, 3), i64({})})), "[1, null, 3]");
  EXPECT_EQ(render(concat({strs({"a"}, 1), strs({N, "bc"}, 2)})), "[\"a\", null, \"bc\"]");
  EXPECT_EQ(render(concat({bools({true}, 3), bools({N, false}, 5)})), "[true, null, false]");
  EXPECT_EQ(render(concat({nulls(2), nulls(1)})), "[null, null, null]");
  // An empty list gives no type for the output, so it is an error and not an empty array.
  EXPECT_NE(render(concat({})).find("at least one"), std::string::npos);
  EXPECT_NE(render(concat({i64({1}), i32({1})})).find("different types"), std::string::npos);
}

TEST(ConcatTest, BatchesTakeNamesFromTargetAndCheckTypes) {
  auto target = schema({field("x", int64(), false), field("y", utf8())});
  auto other = schema({field("a", int64()), field("b", utf8())});
  auto b1 = *RecordBatch::make(other, {i64({1}), strs({"p"})});
  auto b2 = *RecordBatch::make(other, {i64({2, 3}, 1), strs({N, "q"})});
  // Columns are matched by position: a and b become x and y because their types agree.
  auto r = concat_batches(target, {b1, b2});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->schema, target);
  EXPECT_EQ((*r)->num_rows, 3);
  EXPECT_EQ(array_to_string(*(*r)->column(0)), "[1, 2, 3]");
  EXPECT_EQ(array_to_string(*(*r)->column(1)), "[\"p\", null, \"q\"]");

  // Here the target schema supplies the types, so no batches at all still give a proper batch with
  // two columns and 0 rows, unlike concat of an empty list.
  auto empty = concat_batches(target, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->num_rows, 0);
  EXPECT_EQ((*empty)->num_columns(), 2u);

  // Only the second batch has the Int32 column, so checking the first batch alone would miss it.
  auto wrong = *RecordBatch::make(schema({field("a", int32()), field("b", utf8())}), {i32({1}), strs({"p"})});
  EXPECT_FALSE(concat_batches(target, {b1, wrong}));
  auto narrow = *RecordBatch::make(schema({field("a", int64())}), {i64({1})});
  EXPECT_FALSE(concat_batches(target, {narrow}));

  // Batches without columns still carry rows, and the counts add up: 4 + 4 = 8.
  auto rows_only = *RecordBatch::make(schema({}), {}, 4);
  auto r0 = concat_batches(schema({}), {rows_only, rows_only});
  ASSERT_TRUE(r0);
  EXPECT_EQ((*r0)->num_rows, 8);
}

TEST(ConcatTest, Utf8OffsetOverflowIsAnError) {
  // One 1.2 GB value, declared but never backed: the size checks come before
  // any byte is read, so the refusal must happen without touching the data.
  const size_t big = size_t(1200) * 1024 * 1024;
  auto backing = Buffer::allocate(64);
  // The buffer claims 1,258,291,200 bytes over a 64-byte block. One such value fits a 32-bit
  // offset, whose limit is 2,147,483,647, but two need 2,516,582,400.
  auto data = Buffer::wrap(backing->data(), big, backing);
  auto offsets = Buffer::allocate(8);
  // Only the value's end is written. Its start, offset 0, relies on allocate returning zeroed
  // memory.
  reinterpret_cast<int32_t*>(offsets->mutable_data())[1] = int32_t(big);
  for (const TypeRef& type : {binary(), utf8()}) {
    auto a = make_array(type, 1, {nullptr, offsets, data});
    auto r = concat({a, a});
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix without fixing the rest of the message.
    EXPECT_EQ(r.error().rfind("resource-limit: ", 0), 0u) << r.error();
    auto t = take(a, u32({0, 0}));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().rfind("resource-limit: ", 0), 0u) << t.error();
    // A pick is an array number and a row number; both picks here reach the same oversized value,
    // once through each list entry.
    std::vector<RowPick> picks = {{0, 0}, {1, 0}};
    auto il = interleave({a, a}, picks);
    ASSERT_FALSE(il);
    EXPECT_EQ(il.error().rfind("resource-limit: ", 0), 0u) << il.error();
  }
}

TEST(ConcatTest, EmptyStringsWithoutDataBuffer) {
  // Writers may leave the data buffer out when every value is empty.
  auto a = make_array(utf8(), 3, {nullptr, Buffer::allocate(16), nullptr});
  // The array's 16 bytes hold the four 32-bit offsets that three rows need, all zero. Each kernel
  // must therefore produce empty values without reading the absent data buffer.
  EXPECT_EQ(render(take(a, u32({2, 0}))), "[\"\", \"\"]");
  EXPECT_EQ(render(filter(a, bools({true, false, true}))), "[\"\", \"\"]");
  EXPECT_EQ(render(concat({a, strs({"x"})})), "[\"\", \"\", \"\", \"x\"]");
  std::vector<RowPick> picks = {{0, 1}, {0, 2}};
  EXPECT_EQ(render(interleave({a}, picks)), "[\"\", \"\"]");
  EXPECT_EQ(*max_value_length(*a), 0);
}

// ---- interleave and zip -------------------------------------------------------

TEST(InterleaveTest, PicksRowsAcrossArrays) {
  // Picks name the array first and the row second: {1, 0} is row 0 of the second array. The
  // neighbours {0, 1} and {0, 2} form a short run, while the other steps switch arrays or jump.
  std::vector<RowPick> picks = {{1, 0}, {0, 1}, {0, 2}, {1, 1}, {0, 0}};
  EXPECT_EQ(render(interleave({i64({1, 2, 3}, 2), i64({N, 20})}, picks)), "[null, 2, 3, 20, 1]");
  EXPECT_EQ(render(interleave({strs({"a", "b", "c"}), strs({"x", N}, 1)}, picks)),
            "[\"x\", \"b\", \"c\", null, \"a\"]");
  EXPECT_EQ(render(interleave({nulls(3), nulls(2)}, picks)), "[null, null, null, null, null]");
  // No picks is a valid request, since the listed array still supplies the type; the list without
  // arrays further down fails.
  EXPECT_EQ(render(interleave({i64({1})}, std::vector<RowPick>{})), "[]");
  std::vector<RowPick> bad_row = {{0, 1}};
  EXPECT_NE(render(interleave({i64({1})}, bad_row)).find("out of bounds"), std::string::npos);
  std::vector<RowPick> bad_array = {{1, 0}};
  EXPECT_NE(render(interleave({i64({1})}, bad_array)).find("out of bounds"), std::string::npos);
  EXPECT_FALSE(interleave({i64({1}), i32({1})}, picks));
  EXPECT_FALSE(interleave({}, picks));
}

TEST(InterleaveTest, BatchesAndTakeOfBatches) {
  auto s = schema({field("k", int64()), field("v", utf8())});
  auto b0 = *RecordBatch::make(s, {i64({1, 3}, 1), strs({"a", "c"}, 2)});
  auto b1 = *RecordBatch::make(s, {i64({2}), strs({N})});
  // One list of picks serves all columns, so k and v of an output row come from the same source
  // row even though the first batch's columns are sliced by different amounts.
  std::vector<RowPick> picks = {{0, 0}, {1, 0}, {0, 1}};
  auto merged = interleave_batches({b0, b1}, picks);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ((*merged)->num_rows, 3);
  EXPECT_EQ((*merged)->schema, s);
  EXPECT_EQ(array_to_string(*(*merged)->column(0)), "[1, 2, 3]");
  EXPECT_EQ(array_to_string(*(*merged)->column(1)), "[\"a\", null, \"c\"]");
  std::vector<RowPick> bad = {{1, 1}};
  EXPECT_FALSE(interleave_batches({b0, b1}, bad));

  const uint32_t picked[] = {2, 0, 2};
  auto rows = take_batch_u32(**merged, picked, 3);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)->schema, s);
  EXPECT_EQ(array_to_string(*(*rows)->column(0)), "[3, 1, 3]");
  EXPECT_EQ(array_to_string(*(*rows)->column(1)), "[\"c\", \"a\", \"c\"]");
  // The optional schema relabels the output without touching the data. The count of 1 means that
  // only the first entry of picked is used.
  auto renamed = schema({field("x", int64()), field("y", utf8())});
  auto under = take_batch_u32(**merged, picked, 1, renamed);
  ASSERT_TRUE(under) << under.error();
  EXPECT_EQ((*under)->schema, renamed);
  EXPECT_EQ((*under)->num_rows, 1);
  // Row 3 equals the row count, the smallest number that is out of range.
  const uint32_t beyond[] = {3};
  EXPECT_FALSE(take_batch_u32(**merged, beyond, 1));

  // A NULL index yields a row that is NULL in every column, and it still counts towards the 3
  // rows.
  auto taken = take_batch(**merged, *u64({2, N, 0}));
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ((*taken)->num_rows, 3);
  EXPECT_EQ(array_to_string(*(*taken)->column(0)), "[3, null, 1]");
  EXPECT_EQ(array_to_string(*(*taken)->column(1)), "[\"c\", null, \"a\"]");
  EXPECT_FALSE(take_batch(**merged, *u32({3})));
}

TEST(ZipTest, ArraysAndScalars) {
  auto mask = bools({true, false, N, true}, 1);
  // A NULL in the mask selects the second input, as false does: true, false, NULL, true takes 1,
  // 20, 30, 4. Rows stay at their own position and are not packed together.
  EXPECT_EQ(render(zip(*mask, i64({1, 2, 3, 4}, 2), i64({10, 20, 30, 40}))), "[1, 20, 30, 4]");
  // A scalar wraps a one-row array whose value serves every position that selects it. With scalars
  // on both sides only the mask can give the output's length.
  EXPECT_EQ(render(zip(*mask, Datum::scalar(strs({"t"})), strs({"a", N, "c", "d"}, 1))),
            "[\"t\", null, \"c\", \"t\"]");
  EXPECT_EQ(render(zip(*mask, i64({1, 2, 3, 4}), Datum::scalar(i64({N})))), "[1, null, null, 4]");
  EXPECT_EQ(render(zip(*mask, Datum::scalar(bools({true})), Datum::scalar(bools({false})))),
            "[true, false, false, true]");
  // A one-row array not wrapped as a scalar is not repeated, so its length must equal the mask's.
  EXPECT_FALSE(zip(*mask, i64({1}), i64({1, 2, 3, 4})));
  EXPECT_FALSE(zip(*mask, i64({1, 2, 3, 4}), i32({1, 2, 3, 4})));
}

// ---- value lengths ------------------------------------------------------------

TEST(LengthTest, MaxValueLengthSkipsNulls) {
  EXPECT_EQ(*max_value_length(*strs({"ab", N, "abcd"}, 3)), 4);
  EXPECT_EQ(*max_value_length(*strs({}, 0)), 0);
  EXPECT_EQ(*max_value_length(*strs({"x", "xyz"}, 1, large_binary())), 3);
  // A NULL slot spanning bytes does not count.
  auto s = strs({"long value", "ab"});
  // Builds a one-byte bitmap with only bit 1 set, so row 0 becomes NULL while its offsets still
  // span the 10 bytes of "long value". The maximum must then be 2, which shows that validity is
  // consulted and not just the offsets.
  auto masked = with_validity(s, [] {
    auto b = Buffer::allocate(1);
    set_bit(b->mutable_data(), 1);
    return BufferRef(b);
  }());
  EXPECT_EQ(*max_value_length(*masked), 2);
  // Integers have no variable length, so the call reports an error instead of a fixed width.
  EXPECT_FALSE(max_value_length(*i64({1})));
}

// ---- bitmap scanning ------------------------------------------------------------

TEST(BitmapTest, RunsBitsAndCopiesAgreeWithBitByBitReference) {
  std::mt19937_64 rng(99);
  // The first eight rounds give the lengths 63, 64, 65, 127, 128, 129, 191 and 192; later ones are
  // random and may be 0.
  for (int round = 0; round < 300; ++round) {
    // Lengths around word boundaries matter most.
    const int64_t len = round < 8 ? 63 + round % 3 + 64 * (round / 3) : int64_t(rng() % 300);
    const int64_t off = int64_t(rng() % 19);
    // The spare byte keeps the vector non-empty even when there are no bits at all.
    std::vector<uint8_t> src(size_t(bytes_for_bits(off + len)) + 1);
    // Both ends of the range count: 0 leaves all bits clear and 100 sets them all, giving no run
    // or a single one.
    const int density = int(rng() % 101);
    for (int64_t i = 0; i < off + len; ++i)
      if (int(rng() % 100) < density) set_bit(src.data(), i);
    // Positions in the loaded words count from off, so bit 0 of w is source bit off, and the
    // expected list is built the same way.
    BitWords w = load_bits(src.data(), off, len);
    std::vector<int64_t> expect_set, got_set, got_runs;
    for (int64_t i = 0; i < len; ++i)
      if (get_bit(src.data(), off + i)) expect_set.push_back(i);
    for_each_set_bit(w, [&](int64_t i) { got_set.push_back(i); });
    EXPECT_EQ(got_set, expect_set);
    EXPECT_EQ(w.count(), int64_t(expect_set.size()));
    // Starting at -1 lets the first run begin at bit 0. For bits 1, 1, 0, 1 the runs are [0, 2)
    // and [3, 4); a run starting exactly at the previous end would be one run reported in two
    // pieces.
    int64_t last_end = -1;
    for_each_set_run(w, [&](int64_t s, int64_t e) {
      EXPECT_LT(s, e);
      EXPECT_GT(s, last_end);  // maximal runs are separated by a clear bit
      last_end = e;
      for (int64_t i = s; i < e; ++i) got_runs.push_back(i);
    });
    EXPECT_EQ(got_runs, expect_set);

    const int64_t dst_off = int64_t(rng() % 13);
    // The 0xA5 filling mixes set and clear bits, and ref starts as a copy of it. Comparing the
    // whole vectors thus also shows a write before dst_off or past the last copied bit.
    std::vector<uint8_t> dst(size_t(bytes_for_bits(dst_off + len)) + 2, 0xA5), ref = dst;
    copy_bit_range(src.data(), off, len, dst.data(), dst_off);
    for (int64_t i = 0; i < len; ++i) set_bit_to(ref.data(), dst_off + i, get_bit(src.data(), off + i));
    EXPECT_EQ(dst, ref) << "len " << len << " off " << off << " dst_off " << dst_off;
  }
}

// ---- properties ---------------------------------------------------------------

TEST(SelectionPropertyTest, KernelsAgreeWithRowByRowReference) {
  // A fixed seed replays the same draws on each run, so the type, length and pad in the trace lead
  // back to the failing case.
  std::mt19937_64 rng(20240611);
  for (const TypeRef& type : all_flat_types()) {
    for (int round = 0; round < 12; ++round) {
      const int64_t n = int64_t(rng() % 300);
      const int pad = int(rng() % 9);
      ArrayRef values = random_array(type, n, rng, int(rng() % 60), pad);
      SCOPED_TRACE(type->to_string() + " n=" + std::to_string(n) + " pad=" + std::to_string(pad));

      // take with nullable indices
      std::vector<std::optional<uint32_t>> idx;
      // An empty array has no row to point at, and drawing an index modulo n would divide by zero,
      // so no indices are made then.
      const int64_t m = n == 0 ? 0 : int64_t(rng() % 200);
      for (int64_t i = 0; i < m; ++i)
        idx.push_back(rng() % 7 == 0 ? std::nullopt : std::optional<uint32_t>(uint32_t(rng() % n)));
      ArrayRef indices = u32(idx, int(rng() % 5));
      auto t = take(values, indices);
      ASSERT_TRUE(t) << t.error();
      expect_valid(*t);
      ASSERT_EQ((*t)->length, m);
      for (int64_t i = 0; i < m; ++i) {
        if (!idx[size_t(i)]) EXPECT_TRUE((*t)->is_null(i));
        else EXPECT_TRUE(row_equals(*t, i, values, *idx[size_t(i)])) << "take row " << i;
      }

      // filter, both forms, at a random selectivity (so every strategy runs)
      const int keep_percent = int(rng() % 101);
      std::vector<std::optional<bool>> mask_values;
      // The row numbers the mask keeps, in input order. This list is the reference for the count,
      // the length and each output row of both filter forms.
      std::vector<int64_t> kept;
      for (int64_t i = 0; i < n; ++i) {
        if (rng() % 10 == 0) {
          mask_values.push_back(std::nullopt);
        } else {
          bool k = int(rng() % 100) < keep_percent;
          mask_values.push_back(k);
          if (k) kept.push_back(i);
        }
      }
      ArrayRef mask = bools(mask_values, int(rng() % 11));
      for (bool optimize : {false, true}) {
        auto p = FilterPredicate::make(*mask, optimize);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->selected_count(), int64_t(kept.size()));
        auto f = p->apply(values);
        ASSERT_TRUE(f) << f.error();
        expect_valid(*f);
        ASSERT_EQ((*f)->length, int64_t(kept.size()));
        for (size_t i = 0; i < kept.size(); ++i)
          EXPECT_TRUE(row_equals(*f, int64_t(i), values, kept[i])) << "filter row " << i;
      }

      // concat of the array cut into random chunks
      std::vector<ArrayRef> chunks;
      // A drawn length of 0 adds an empty chunk and leaves the position where it is, so empty
      // pieces also occur between full ones.
      for (int64_t at = 0; at < n;) {
        int64_t len = std::min<int64_t>(n - at, int64_t(rng() % 50));
        chunks.push_back(slice(values, at, len));
        at += len;
      }
      // Guarantees at least one chunk, because concat refuses an empty list and the loop adds none
      // when n is 0.
      chunks.push_back(slice(values, 0, 0));
      auto c = concat(chunks);
      ASSERT_TRUE(c) << c.error();
      expect_valid(*c);
      EXPECT_TRUE(array_equals(**c, *values));

      // interleave of the array and a second one, and zip against it
      ArrayRef other = random_array(type, n, rng, 30, int(rng() % 4));
      std::vector<RowPick> picks;
      for (int64_t i = 0; n > 0 && i < 150; ++i) {
        // Runs of adjacent rows as a merge makes them, and random jumps.
        if (!picks.empty() && rng() % 2 && picks.back().second + 1 < size_t(n))
          picks.push_back({picks.back().first, picks.back().second + 1});
        else
          picks.push_back({size_t(rng() % 2), size_t(rng() % n)});
      }
      auto il = interleave({values, other}, picks);
      ASSERT_TRUE(il) << il.error();
      expect_valid(*il);
      for (size_t i = 0; i < picks.size(); ++i) {
        const ArrayRef& src = picks[i].first == 0 ? values : other;
        EXPECT_TRUE(row_equals(*il, int64_t(i), src, int64_t(picks[i].second))) << "interleave row " << i;
      }
      auto z = zip(*mask, values, other);
      ASSERT_TRUE(z) << z.error();
      expect_valid(*z);
      for (int64_t i = 0; i < n; ++i) {
        // A NULL mask entry counts as false, so the reference row comes from other, at the same
        // position i.
        const bool pick_true = mask_values[size_t(i)].value_or(false);
        EXPECT_TRUE(row_equals(*z, i, pick_true ? values : other, i)) << "zip row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::arrow::compute
