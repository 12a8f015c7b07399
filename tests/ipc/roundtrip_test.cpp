// Our writers and readers agree with each other: random batches of every
// type, with and without NULLs, sliced at arbitrary (non-byte-aligned)
// offsets, empty and zero-column, round-trip through streams and files; the
// framing invariants (64-byte alignment, V5, end marker, footer) hold; sink
// errors keep their text.
#include <gtest/gtest.h>

#include "arrow/ipc/flatbuf.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/reader.h"
#include "arrow/ipc/writer.h"
#include "ipc_test_util.h"

namespace quorlix::arrow::ipc {
namespace {

using testing::all_writable_fields;
using testing::batches_equal;
using testing::RandomArrays;

// Builds a batch of random columns, one per field. The NULL rate is in thousandths and applies
// only to nullable fields; a non-nullable field gets 0, so its column keeps the promise of the
// schema. The schema metadata is there so that later schema comparisons cover it too.
BatchRef random_batch(RandomArrays& gen, const std::vector<FieldRef>& fields, int64_t rows,
                      int null_permille) {
  std::vector<ArrayRef> cols;
  for (const auto& f : fields) cols.push_back(gen.make(f->type, rows, f->nullable ? null_permille : 0));
  auto b = RecordBatch::make(schema(fields, {{"origin", "test"}}), cols, rows);
  EXPECT_TRUE(b) << b.error();
  return *b;
}

std::vector<uint8_t> to_stream(const RecordBatch& batch) {
  MemorySink sink;
  auto st = write_stream(sink, batch);
  EXPECT_TRUE(st) << st.error();
  return sink.take();
}

// The schema comes from the first batch, so the list must not be empty: at(0) throws on an empty
// one. A file without batches therefore has its own test, which drives FileWriter directly.
std::vector<uint8_t> to_file(const std::vector<BatchRef>& batches) {
  MemorySink sink;
  auto w = FileWriter::open(sink, batches.at(0)->schema);
  EXPECT_TRUE(w) << w.error();
  for (const auto& b : batches) {
    auto st = w->write(*b);
    EXPECT_TRUE(st) << st.error();
  }
  auto st = w->finish();
  EXPECT_TRUE(st) << st.error();
  // Compared after finish(), so the count has to include whatever finishing the file writes as
  // well as the batches.
  EXPECT_EQ(w->bytes_written(), sink.bytes().size());
  return sink.take();
}

// Expects exactly one batch. Returns null when reading fails or the stream holds none, so callers
// assert the result before they dereference it.
BatchRef read_one_stream(const std::vector<uint8_t>& bytes) {
  auto contents = read_stream(bytes);
  EXPECT_TRUE(contents) << contents.error();
  if (!contents) return nullptr;
  EXPECT_EQ(contents->batches.size(), 1u);
  return contents->batches.empty() ? nullptr : contents->batches[0];
}

void expect_validates(const RecordBatch& b) {
  for (const auto& c : b.columns) {
    auto st = validate(*c);
    EXPECT_TRUE(st) << st.error();
  }
}

TEST(IpcRoundTrip, RandomBatchesStreamAndFile) {
  RandomArrays gen(42);
  const auto fields = all_writable_fields();
  // Row counts run from 0 to 69, so empty batches occur and some validity bitmaps need more than
  // 64 bits. Each third iteration has no NULLs at all; the others draw a rate from 0 to 599 per
  // thousand.
  for (int iter = 0; iter < 60; ++iter) {
    const int64_t rows = int64_t(gen.rng()() % 70);
    const int nulls = iter % 3 == 0 ? 0 : int(gen.rng()() % 600);
    auto batch = random_batch(gen, fields, rows, nulls);
    // Slices at odd offsets exercise offset rebasing and bitmap re-packing.
    const int64_t off = rows ? int64_t(gen.rng()() % uint32_t(rows)) : 0;
    // The offset lies in 0..rows-1, and the + 1 lets the slice reach the last row: with 10 rows
    // and offset 7, the length is 0 to 3. An empty batch takes offset 0 without the modulo, which
    // would otherwise divide by zero.
    const int64_t len = rows - off ? int64_t(gen.rng()() % uint32_t(rows - off + 1)) : 0;
    for (const BatchRef& b : {batch, batch->slice(off, len)}) {
      SCOPED_TRACE("iter " + std::to_string(iter) + " rows " + std::to_string(b->num_rows) +
                   " offset " + std::to_string(b == batch ? 0 : off));
      const auto stream = to_stream(*b);
      // The size computed without a sink has to match what was really written, for slices as well
      // as whole batches.
      EXPECT_EQ(*stream_size(*b), stream.size());
      auto s = read_one_stream(stream);
      ASSERT_TRUE(s);
      EXPECT_TRUE(batches_equal(*b, *s));
      expect_validates(*s);

      // Holding the batch twice means the second read has to find its own position in the file
      // instead of reusing the first one.
      auto file = to_file({b, b});
      MemorySource src(file);
      auto r = FileReader::open(src);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->num_batches(), 2u);
      EXPECT_EQ(*r->schema(), *b->schema);
      for (size_t i = 0; i < 2; ++i) {
        auto got = r->read_batch(i);
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(got->has_value());
        // Three dereferences: the result, the optional inside it, then the batch pointer.
        EXPECT_TRUE(batches_equal(*b, ***got));
      }
      // Index 2 is one past the last batch. That is not an error: the call succeeds and returns an
      // empty optional.
      auto past = r->read_batch(2);
      ASSERT_TRUE(past);
      EXPECT_FALSE(past->has_value());
    }
  }
}

// Kept apart from all_writable_fields(), which also feeds the file test, because FileWriter
// refuses dictionaries. The index types cover signed and unsigned and all four widths, at the top
// level, in a list and in a struct. There are four dictionaries here, as "plain" has none; the
// "DDDD" expected by the resend test depends on that count.
std::vector<FieldRef> dictionary_fields() {
  return {field("plain", int32()),
          field("d8", dictionary(int8(), utf8())),
          field("du32", dictionary(uint32(), int64())),
          field("nested", list(field("item", dictionary(int16(), binary())))),
          field("in_struct", struct_({field("x", dictionary(int64(), float64())), field("y", int8())}))};
}

// The laid-out stream is write_stream's, byte for byte, whole or written
// range by range at random cuts, for every writable type (dictionaries and
// nesting included), with NULLs and at odd slice offsets; a batch the
// writer refuses is refused by the layout with the same message.
TEST(IpcStreamLayout, RangesSpellOutTheWrittenStream) {
  RandomArrays gen(2024);
  std::vector<FieldRef> fields = all_writable_fields();
  for (const auto& f : dictionary_fields()) fields.push_back(field("dict_" + f->name, f->type, f->nullable));
  for (int iter = 0; iter < 40; ++iter) {
    const int64_t rows = int64_t(gen.rng()() % 90);
    auto batch = random_batch(gen, fields, rows, iter % 3 == 0 ? 0 : int(gen.rng()() % 600));
    const int64_t off = rows ? int64_t(gen.rng()() % uint32_t(rows)) : 0;
    for (const BatchRef& b : {batch, batch->slice(off, rows - off)}) {
      SCOPED_TRACE("iter " + std::to_string(iter) + " rows " + std::to_string(b->num_rows));
      const auto expected = to_stream(*b);
      auto layout = StreamLayout::make(*b);
      ASSERT_TRUE(layout) << layout.error();
      ASSERT_EQ(layout->size(), expected.size());
      // Poisoned memory: every byte, padding included, must be written.
      std::vector<uint8_t> whole(expected.size(), 0xA5);
      layout->write_range(0, layout->size(), whole.data());
      EXPECT_EQ(whole, expected);
      // This fill is the bitwise complement of 0xA5, so a byte left unwritten in both passes could
      // match the expected value in at most one of the two buffers.
      std::vector<uint8_t> pieced(expected.size(), 0x5A);
      uint64_t at = 0;
      while (at < expected.size()) {
        // Each step covers 1 to 300 bytes, capped at the end of the stream, so the loop always
        // advances and cuts can fall inside metadata, padding or bodies.
        const uint64_t next = std::min<uint64_t>(expected.size(), at + 1 + gen.rng()() % 300);
        // The range is given in stream offsets, but the destination points at the first byte of
        // the range, hence the + at.
        layout->write_range(at, next, pieced.data() + at);
        at = next;
      }
      EXPECT_EQ(pieced, expected);
    }
  }
  PrimitiveBuilder<int32_t> pb(int32());
  pb.append(1);
  // The schema says int64 while the column is int32. make_unchecked lets this disagreement
  // through, so it reaches the writer and the layout.
  auto wrong = RecordBatch::make_unchecked(schema({field("x", int64())}), {pb.finish()}, 1);
  MemorySink sink;
  auto written = write_stream(sink, *wrong);
  auto laid = StreamLayout::make(*wrong);
  ASSERT_FALSE(written);
  ASSERT_FALSE(laid);
  EXPECT_EQ(laid.error(), written.error());
}

// With no columns there is no array length to infer the row count from, so it has to travel as a
// number of its own, through both the stream and the file.
TEST(IpcRoundTrip, ZeroColumnBatchKeepsRowCount) {
  for (int64_t rows : {0, 1, 12345}) {
    auto b = *RecordBatch::make(schema({}), {}, rows);
    auto s = read_one_stream(to_stream(*b));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->num_rows, rows);
    EXPECT_EQ(s->num_columns(), 0u);
    auto file = to_file({b});
    MemorySource src(file);
    auto r = FileReader::open(src);
    ASSERT_TRUE(r) << r.error();
    auto got = r->read_batch(0);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((**got)->num_rows, rows);
  }
}

TEST(IpcRoundTrip, FileWithoutBatches) {
  // Metadata on both the field and the schema, plus a non-nullable field, so the comparison after
  // reading covers more than names and types.
  auto s = schema({field("x", int64(), false, {{"k", "v"}})}, {{"m", "1"}});
  MemorySink sink;
  auto w = FileWriter::open(sink, s);
  ASSERT_TRUE(w && w->finish());
  MemorySource src(sink.bytes());
  auto r = FileReader::open(src);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->num_batches(), 0u);
  EXPECT_EQ(*r->schema(), *s);
  auto none = r->read_batch(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Writing after finish is refused.
  EXPECT_FALSE(w->write(*RecordBatch::empty(s)));
}

TEST(IpcRoundTrip, FramingInvariants) {
  RandomArrays gen(3);
  // With 33 rows the int32 values take 132 bytes and a validity bitmap 5. Neither is a multiple of
  // 64, so the alignment checked below can only come from padding.
  auto b = random_batch(gen, {field("x", int32()), field("s", utf8())}, 33, 200);
  auto bytes = to_stream(*b);
  // Walk the messages: each metadata block and body is a multiple of 64 and
  // the stream ends with the end-of-stream marker.
  size_t pos = 0;
  int messages = 0;
  while (true) {
    uint32_t marker, length;
    // Each message starts with 8 bytes: a 4-byte continuation marker and the 4-byte metadata
    // length. A length of zero marks the end of the stream.
    std::memcpy(&marker, bytes.data() + pos, 4);
    std::memcpy(&length, bytes.data() + pos + 4, 4);
    ASSERT_EQ(marker, 0xFFFFFFFFu);
    if (length == 0) {
      pos += 8;
      break;
    }
    // The length leaves out the 8-byte prefix but includes the padding, so it is the sum that is
    // aligned: a length of 120 gives 128.
    EXPECT_EQ((8 + length) % 64, 0u);
    pos += 8 + length;
    ++messages;
    // The first message is the schema, which has no body, so the next prefix follows at once. The
    // second is the batch; its body is skipped by jumping to the final 8 bytes, where the end
    // marker must be.
    if (messages == 2) {
      // The record batch body follows its metadata; its length is the rest
      // minus the end marker.
      EXPECT_EQ((bytes.size() - 8 - pos) % 64, 0u);
      pos = bytes.size() - 8;
    }
  }
  EXPECT_EQ(messages, 2);
  EXPECT_EQ(pos, bytes.size());
  EXPECT_EQ(*stream_size(*b), bytes.size());

  auto file = to_file({b});
  ASSERT_GE(file.size(), 18u);
  // The explicit length of 8 keeps the two padding NULs; without it the string would stop after
  // "ARROW1".
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(std::string(file.end() - 6, file.end()), "ARROW1");
}

TEST(IpcRoundTrip, NullColumnsAndNoNullValidity) {
  auto b = *RecordBatch::make(schema({field("n", null()), field("i", int64(), false)}),
                              {new_null_array(null(), 5), [] {
                                 PrimitiveBuilder<int64_t> pb(int64());
                                 for (int i = 0; i < 5; ++i) pb.append(i);
                                 return pb.finish();
                               }()});
  auto bytes = to_stream(*b);
  auto s = read_one_stream(bytes);
  ASSERT_TRUE(s);
  EXPECT_TRUE(batches_equal(*b, *s));
  // In a column of the null type each slot is NULL, so the count must equal the row count of 5.
  EXPECT_EQ(s->columns[0]->null_count, 5);
  // A column without NULLs comes back without a bitmap.
  EXPECT_EQ(s->columns[1]->validity(), nullptr);
}

TEST(IpcWriter, SinkErrorsKeepTheirText) {
  RandomArrays gen(9);
  auto b = random_batch(gen, {field("x", int64()), field("s", utf8())}, 100, 100);
  const uint64_t total = *stream_size(*b);
  // Fail at every stage: header, batch, end marker.
  for (uint64_t budget : {uint64_t(0), uint64_t(100), total - 20, total - 1}) {
    // The end marker is the last 8 bytes of the stream. A budget of total - 1 runs out inside it,
    // while total - 20 runs out 12 bytes before it, still in the batch.
    testing::FailingSink sink(budget, "Arrow result exceeds max_result_bytes");
    Status st;
    auto w = StreamWriter::open(sink, b->schema);
    if (!w) {
      st = Err(w.error());
    } else {
      st = w->write(*b);
      // finish() runs only after a successful write, so st keeps the first error and a later one
      // cannot replace it.
      if (st) st = w->finish();
      EXPECT_TRUE(w->sink_failed());
    }
    ASSERT_FALSE(st) << budget;
    EXPECT_EQ(st.error(), "Arrow result exceeds max_result_bytes");
  }
  // The budget is inclusive: a sink that accepts exactly the stream's size must not fail, and the
  // whole stream causes a single flush.
  testing::FailingSink exact(total, "never");
  EXPECT_TRUE(write_stream(exact, *b));
  EXPECT_EQ(exact.data.size(), total);
  EXPECT_EQ(exact.flushes, 1);
}

TEST(IpcWriter, MemorySinkCap) {
  RandomArrays gen(10);
  auto b = random_batch(gen, {field("x", int64())}, 10, 0);
  const uint64_t total = *stream_size(*b);
  MemorySink exact(total, "over the cap");
  EXPECT_TRUE(write_stream(exact, *b));
  EXPECT_FALSE(exact.limit_hit());
  EXPECT_EQ(exact.bytes().size(), total);

  MemorySink small(total - 1, "over the cap");
  auto st = write_stream(small, *b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "over the cap");
  EXPECT_TRUE(small.limit_hit());
  // Only an upper bound, since a refused write need not leave the sink filled right up to its cap.
  EXPECT_LE(small.bytes().size(), total - 1);
  EXPECT_TRUE(small.write({}));  // an empty write always succeeds
}

TEST(IpcWriter, RefusesMismatchedBatchesAndDictionaries) {
  MemorySink sink;
  auto w = StreamWriter::open(sink, schema({field("x", int64())}));
  ASSERT_TRUE(w);
  PrimitiveBuilder<int32_t> pb(int32());
  pb.append(1);
  // Unlike the batch in the layout test, this one agrees with its own schema. It is wrong only
  // against the int64 schema the stream was opened with.
  auto wrong = RecordBatch::make_unchecked(schema({field("x", int32())}), {pb.finish()}, 1);
  auto st = w->write(*wrong);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(st.error().rfind("Ipc error: ", 0), 0u) << st.error();

  // Files never hold dictionaries; streams refuse ones they cannot express.
  for (auto t : {dictionary(int32(), utf8()), list(field("item", dictionary(int8(), int64())))}) {
    MemorySink file_sink;
    auto fw = FileWriter::open(file_sink, schema({field("d", t)}));
    ASSERT_FALSE(fw);
    EXPECT_EQ(fw.error().rfind("Ipc error: ", 0), 0u) << fw.error();
  }
  // The two refused shapes are a dictionary with non-integer indices and one whose values are
  // themselves a dictionary.
  for (auto t : {dictionary(utf8(), utf8()), dictionary(int32(), dictionary(int8(), utf8()))}) {
    MemorySink stream_sink;
    auto sw = StreamWriter::open(stream_sink, schema({field("d", t)}));
    ASSERT_FALSE(sw) << t->to_string();
    EXPECT_EQ(sw.error().rfind("Ipc error: ", 0), 0u) << sw.error();
  }
}


// The header types of a stream's messages: "S" schema, "D" dictionary
// batch, "R" record batch; a space before each run of a new type.
std::string message_types(const std::vector<uint8_t>& bytes) {
  std::string out;
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    int32_t length;
    std::memcpy(&length, bytes.data() + pos + 4, 4);
    if (length == 0) break;
    // The metadata starts right after the 8-byte prefix and is read as a flatbuffer table.
    auto msg = *fb::Table::root(std::span<const uint8_t>(bytes).subspan(pos + 8, size_t(length)));
    // The header type picks the letter: 1 is S, 2 is D, 3 is R. The mask keeps the index within
    // the four characters.
    const char c = "?SDR"[*msg.get_u8(format::message::kHeaderType, 0) & 3];
    if (!out.empty() && out.back() != c) out += ' ';
    out += c;
    // Steps over prefix, metadata and body. For a schema message the body length is 0, so only the
    // first two count.
    pos += 8 + size_t(length) + size_t(*msg.get_i64(format::message::kBodyLength, 0));
  }
  return out;
}

TEST(IpcRoundTrip, DictionaryStreamsRoundTripAndResendOnlyChangedDictionaries) {
  RandomArrays gen(77);
  const auto fields = dictionary_fields();
  for (int iter = 0; iter < 20; ++iter) {
    auto first = random_batch(gen, fields, 1 + iter, iter % 2 ? 300 : 0);
    auto second = random_batch(gen, fields, 5, 100);   // new dictionaries
    // The batch has 1 + iter rows and the offset is iter % 3, so at least one row is left:
    // iteration 2 slices 3 rows at offset 2. Since second came in between with other dictionaries,
    // the reader must return to the values of first here.
    auto third = first->slice(iter % 3, first->num_rows - iter % 3);  // same dictionaries as first
    MemorySink sink;
    auto w = StreamWriter::open(sink, first->schema);
    ASSERT_TRUE(w) << w.error();
    for (const auto& b : {first, second, third}) ASSERT_TRUE(w->write(*b));
    ASSERT_TRUE(w->finish());
    auto contents = read_stream(sink.bytes());
    ASSERT_TRUE(contents) << contents.error();
    ASSERT_EQ(contents->batches.size(), 3u);
    EXPECT_TRUE(batches_equal(*first, *contents->batches[0]));
    EXPECT_TRUE(batches_equal(*second, *contents->batches[1]));
    EXPECT_TRUE(batches_equal(*third, *contents->batches[2]));
  }
  // Writing the same batch twice sends its four dictionaries once.
  auto b = random_batch(gen, fields, 10, 0);
  MemorySink once, twice;
  auto w1 = StreamWriter::open(once, b->schema);
  ASSERT_TRUE(w1 && w1->write(*b) && w1->finish());
  auto w2 = StreamWriter::open(twice, b->schema);
  ASSERT_TRUE(w2 && w2->write(*b) && w2->write(*b) && w2->finish());
  EXPECT_EQ(*stream_size(*b), once.bytes().size());
  EXPECT_EQ(message_types(once.bytes()), "S DDDD R");
  EXPECT_EQ(message_types(twice.bytes()), "S DDDD RR");
}

TEST(IpcMalformed, DictionaryFaultsAreRefused) {
  // An index past its dictionary.
  auto values = *[] {
    BinaryBuilder bb(utf8());
    bb.append("a");
    bb.append("b");
    return bb.finish();
  }();
  auto indices = Buffer::allocate(3);
  indices->mutable_data()[0] = 0;
  indices->mutable_data()[1] = 1;
  // The dictionary has two entries, so 0 and 1 are valid and 2 is the first index past the end.
  indices->mutable_data()[2] = 2;
  // The null first buffer means no validity bitmap, so all three indices count. The array is
  // copied into a mutable ArrayData so that its dictionary can be attached afterwards.
  auto bad = std::make_shared<ArrayData>(*make_array(dictionary(int8(), utf8()), 3, {nullptr, indices}));
  bad->dictionary = values;
  auto batch = *RecordBatch::make(schema({field("d", bad->type)}), {ArrayRef(bad)});
  // Both building the batch and writing it let the bad index through; the refusal comes from the
  // reader.
  auto r = read_stream(to_stream(*batch));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("dictionary index 2 out of range"), std::string::npos) << r.error();
  // A negative index.
  indices->mutable_data()[2] = 0xFF;
  r = read_stream(to_stream(*batch));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("dictionary index -1 out of range"), std::string::npos) << r.error();
  // Under a NULL slot any index is fine.
  ValidityBuilder vb;
  vb.append(true);
  vb.append(true);
  vb.append(false);
  // Only the third slot, which still holds -1, becomes NULL, so the same bytes that were refused
  // above are now accepted.
  auto masked = with_validity(bad, vb.finish());
  auto ok = read_stream(to_stream(**RecordBatch::make(batch->schema, {masked})));
  ASSERT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace quorlix::arrow::ipc
