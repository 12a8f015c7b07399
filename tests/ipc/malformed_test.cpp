// Untrusted input: hand-built bad messages (each a precise fault), damaged
// files, and a seeded fuzz loop that flips and truncates bytes of valid
// streams and files. Every case must give an error value, never a crash or an
// out-of-bounds read (the tests run under the sanitizers), and whatever does
// decode must pass array validation.
#include <gtest/gtest.h>

#include <random>

#include "arrow/ipc/flatbuf.h"
#include "arrow/ipc/format.h"
#include "arrow/ipc/reader.h"
#include "arrow/ipc/schema.h"
#include "arrow/ipc/writer.h"
#include "ipc_test_util.h"

// Case tables give only the leading BatchSpec members; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlix::arrow::ipc {
namespace {

namespace f = format;

// Two packed int64 values, the 16-byte layout of both structs a record batch lists: a field node
// (length, null count) and a buffer (offset, length). The arrays are handed to the builder as raw
// memory, so the member order and size must stay as they are.
struct Pair {
  int64_t a, b;
};

// A framed RecordBatch message followed by its body.
struct BatchSpec {
  // The tests fill these members by position, so their order is part of the interface: inserting
  // or moving one changes the meaning of the case tables without a compile error in many rows.
  int64_t length = 0;
  std::vector<Pair> nodes;
  std::vector<Pair> buffers;
  std::vector<uint8_t> body;
  int16_t version = f::kV5;
  uint8_t header_type = f::message::kRecordBatch;
  bool compressed = false;
  std::optional<int64_t> body_length;  // default: the body's size
};

// Builds the metadata from the inside out, because a table can refer to another only through the
// Ref returned when that other one was added. Nothing is checked on the way, so a spec may
// contradict itself.
std::vector<uint8_t> batch_message(const BatchSpec& s) {
  fb::Builder b;
  auto rb = b.table();
  rb.add_i64(f::batch::kLength, s.length);
  rb.add_ref(f::batch::kNodes, b.add_struct_vector(s.nodes.data(), s.nodes.size(), 16, 8));
  rb.add_ref(f::batch::kBuffers, b.add_struct_vector(s.buffers.data(), s.buffers.size(), 16, 8));
  // An empty table is enough here: its presence alone marks the body as compressed.
  if (s.compressed) rb.add_ref(f::batch::kCompression, b.add_table(b.table()));
  fb::Ref header = b.add_table(std::move(rb));
  auto mb = b.table();
  mb.add_i16(f::message::kVersion, s.version);
  mb.add_u8(f::message::kHeaderType, s.header_type);
  mb.add_ref(f::message::kHeader, header);
  // The declared length may differ from the bytes appended below, which is how the body length
  // cases are made.
  mb.add_i64(f::message::kBodyLength, s.body_length.value_or(int64_t(s.body.size())));
  auto out = frame_message(b.finish(b.add_table(std::move(mb))), 8);
  out.insert(out.end(), s.body.begin(), s.body.end());
  return out;
}

// Puts a well-formed schema message in front and an end marker behind, so whatever goes wrong lies
// in the batches between them.
std::vector<uint8_t> stream_with(const Schema& schema, const std::vector<BatchSpec>& batches) {
  auto out = *encode_schema_message(schema);
  for (const auto& s : batches) {
    auto m = batch_message(s);
    out.insert(out.end(), m.begin(), m.end());
  }
  // The end marker has the framing of a message: four 0xFF bytes, then a metadata length of zero.
  const uint8_t eos[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  out.insert(out.end(), eos, eos + 8);
  return out;
}

template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  // Copies the values in the host's byte order, so the literal bodies in this file assume a
  // little-endian host.
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// `a` is taken by value, so shared pieces such as `offsets` can be extended again and again
// without being changed.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Result<StreamContents> decode(const std::vector<uint8_t>& bytes) { return read_stream(bytes); }

TEST(IpcMalformed, WellFormedHandBuiltBatchDecodes) {
  // The builder above makes valid messages; the bad cases below change one thing.
  auto s = schema({field("s", utf8())});
  // Two rows with node {2, 0}. The buffers are an empty validity range, which is allowed as there
  // are no NULLs, three int32 offsets in bytes 0 to 11, and the text at byte 16 after four bytes
  // of padding. Offsets 0, 1, 3 split "abc" into "a" and "bc".
  BatchSpec ok{2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 3}},
               concat(concat(bytes_of<int32_t>({0, 1, 3}), std::vector<uint8_t>(4, 0)),
                      {'a', 'b', 'c'})};
  auto r = decode(stream_with(*s, {ok}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->batches.size(), 1u);
  EXPECT_EQ(r->batches[0]->columns[0]->binary_value(1), "bc");
}

TEST(IpcMalformed, MisalignedBuffersAreRealigned) {
  // Offsets at body byte 3, values at byte 21: legal bounds, poor alignment.
  auto s = schema({field("s", utf8()), field("i", int64())});
  std::vector<uint8_t> body(40, 0);
  const int32_t offsets[3] = {0, 1, 3};
  // memcpy is needed because byte 3 is not a valid address for an int32 access.
  std::memcpy(body.data() + 3, offsets, 12);
  body[15] = 'a';
  body[16] = 'b';
  body[17] = 'c';
  const int64_t values[2] = {-7, 1LL << 40};
  std::memcpy(body.data() + 21, values, 16);
  // The buffers follow in column order: validity, offsets and text of `s`, then validity and
  // values of `i`. Offsets fill bytes 3 to 14, text 15 to 17 and values 21 to 36 of the 40, so the
  // ranges are in bounds and do not overlap.
  BatchSpec batch{2, {{2, 0}, {2, 0}}, {{0, 0}, {3, 12}, {15, 3}, {0, 0}, {21, 16}}, body};
  auto r = decode(stream_with(*s, {batch}));
  ASSERT_TRUE(r) << r.error();
  const auto& b = *r->batches.at(0);
  EXPECT_EQ(b.columns[0]->binary_value(1), "bc");
  EXPECT_EQ(b.columns[1]->values<int64_t>()[1], 1LL << 40);
  for (const auto& c : b.columns) {
    for (const auto& buf : c->buffers) {
      // Columns without NULLs may have no validity buffer, and a null pointer has no alignment to
      // check.
      if (buf) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf->data()) % 8, 0u);
      }
    }
  }
}

TEST(IpcMalformed, BadRecordBatchesAreRefused) {
  auto utf8_schema = schema({field("s", utf8())});
  auto int_schema = schema({field("i", int32())});
  // A list column needs two nodes, the list's and its item's, and four buffers: validity and
  // offsets, then the item's validity and values.
  auto list_schema = schema({field("l", list(field("item", int32())))});
  auto strict_schema = schema({field("i", int32(), false)});
  // Three int32 offsets and four bytes of padding, so the text appended after them starts at byte
  // 16, where the buffer entries expect it.
  const auto offsets = concat(bytes_of<int32_t>({0, 1, 3}), std::vector<uint8_t>(4, 0));
  const auto str_body = concat(offsets, {'a', 'b', 'c'});
  const auto ints = bytes_of<int32_t>({1, 2});
  struct Case {
    const char* name;
    SchemaRef schema;
    BatchSpec batch;
    // Text the error must contain. It shows that the intended check refused the batch and not
    // another one that came first.
    const char* error_part;
  };
  // A row lists the batch length, the nodes, the buffers and the body, then version, header type,
  // compression and declared body length where these matter. Read a row against the valid batch
  // above to find its fault. For "null count disagrees with bitmap" the node claims one NULL while
  // bitmap 0x03 marks both rows valid. For "values too short" three int32 values need 12 bytes and
  // the buffer has 8. When adding a row, keep the rest consistent, or an earlier check may answer
  // first.
  const std::vector<Case> cases = {
      {"buffer past body", utf8_schema, {2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 30}}, str_body}, "outside the message body"},
      {"negative buffer offset", utf8_schema, {2, {{2, 0}}, {{0, 0}, {-8, 12}, {16, 3}}, str_body}, "outside the message body"},
      {"negative node length", int_schema, {2, {{-1, 0}}, {{0, 0}, {0, 8}}, ints}, "invalid field node"},
      {"null count above length", int_schema, {2, {{2, 3}}, {{0, 0}, {0, 8}}, ints}, "invalid field node"},
      {"values too short", int_schema, {3, {{3, 0}}, {{0, 0}, {0, 8}}, ints}, "values buffer too short"},
      {"validity too short", int_schema, {2, {{2, 1}}, {{0, 0}, {0, 8}}, ints}, "validity buffer too short"},
      {"null count disagrees with bitmap", int_schema,
       {2, {{2, 1}}, {{0, 1}, {8, 8}}, concat({0x03, 0, 0, 0, 0, 0, 0, 0}, ints)}, "disagrees"},
      {"too few nodes", int_schema, {2, {}, {{0, 0}, {0, 8}}, ints}, "fewer field nodes"},
      {"too many nodes", int_schema, {2, {{2, 0}, {2, 0}}, {{0, 0}, {0, 8}}, ints}, "more field nodes"},
      {"too few buffers", int_schema, {2, {{2, 0}}, {{0, 0}}, ints}, "fewer buffers"},
      {"too many buffers", int_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}, {0, 0}}, ints}, "more buffers"},
      {"column shorter than batch", int_schema, {3, {{2, 0}}, {{0, 0}, {0, 8}}, ints}, "column length"},
      {"negative batch length", int_schema, {-2, {{2, 0}}, {{0, 0}, {0, 8}}, ints}, "negative record batch length"},
      {"offsets decrease", utf8_schema,
       {2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 3}}, concat(concat(bytes_of<int32_t>({0, 3, 1}), std::vector<uint8_t>(4, 0)), {'a', 'b', 'c'})}, "offsets decrease"},
      {"negative first offset", utf8_schema,
       {2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 3}}, concat(concat(bytes_of<int32_t>({-1, 1, 3}), std::vector<uint8_t>(4, 0)), {'a', 'b', 'c'})}, "negative offset"},
      {"offset past data", utf8_schema,
       {2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 3}}, concat(concat(bytes_of<int32_t>({0, 1, 9}), std::vector<uint8_t>(4, 0)), {'a', 'b', 'c'})}, "past the end"},
      {"offsets buffer too short", utf8_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}, {16, 3}}, str_body}, "offsets buffer too short"},
      {"invalid utf8", utf8_schema,
       {2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 3}}, concat(offsets, {'a', 0xC3, 0x28})}, "UTF-8"},
      {"list offset past child", list_schema,
       {2, {{2, 0}, {2, 0}}, {{0, 0}, {0, 12}, {0, 0}, {16, 8}}, concat(concat(bytes_of<int32_t>({0, 1, 3}), std::vector<uint8_t>(4, 0)), ints)}, "past the end"},
      {"nulls in a non-nullable column", strict_schema,
       {2, {{2, 1}}, {{0, 1}, {8, 8}}, concat({0x01, 0, 0, 0, 0, 0, 0, 0}, ints)}, "Ipc error: "},
      {"compressed body", int_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}}, ints, f::kV5, f::message::kRecordBatch, true}, "compressed"},
      {"old metadata version", int_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}}, ints, 1}, "metadata version"},
      {"dictionary batch", int_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}}, ints, f::kV5, f::message::kDictionaryBatch}, "dictionar"},
      {"second schema", int_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}}, ints, f::kV5, f::message::kSchema}, "unexpected message type"},
      {"body length past input", int_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}}, ints, f::kV5, f::message::kRecordBatch, false, 1 << 30}, "body length"},
      {"negative body length", int_schema, {2, {{2, 0}}, {{0, 0}, {0, 8}}, ints, f::kV5, f::message::kRecordBatch, false, -5}, "body length"},
  };
  for (const auto& c : cases) {
    auto r = decode(stream_with(*c.schema, {c.batch}));
    // Fatal, because error() is read from the result right after.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind("Ipc error: ", 0), 0u) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(IpcMalformed, BadStreamFramingIsRefused) {
  auto s = schema({field("i", int32())});
  // The body is 8 bytes of int32 values, so good consists of the schema message, one batch message
  // with its body, and the 8-byte end marker.
  auto good = stream_with(*s, {{2, {{2, 0}}, {{0, 0}, {0, 8}}, bytes_of<int32_t>({1, 2})}});
  // Overwrites bytes in place on a copy, so `good` stays intact and the total size does not
  // change. Position 4 is the schema message's length field, just after the four 0xFF bytes, and
  // position 8 is the start of its metadata.
  auto patched = [&](size_t pos, std::vector<uint8_t> patch) {
    auto b = good;
    std::copy(patch.begin(), patch.end(), b.begin() + long(pos));
    return b;
  };
  // The lengths are little endian: {0, 0, 0, 0x80} sets the sign bit, and {0, 0, 0, 0x10} is
  // 268435456, far more than the input holds. "batch first" cuts off exactly the encoded schema
  // message, so the stream opens with a record batch.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"end marker first", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"three bytes", {0xFF, 0xFF, 0xFF}},
      {"negative length", patched(4, {0, 0, 0, 0x80})},
      {"length past input", patched(4, {0, 0, 0, 0x10})},
      {"garbage root offset", patched(8, {0xFF, 0xFF, 0xFF, 0x7F})},
      {"batch first", std::vector<uint8_t>(good.begin() + long(encode_schema_message(*s)->size()), good.end())},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = decode(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().rfind("Ipc error: ", 0), 0u) << name << ": " << r.error();
  }
  // Truncation anywhere fails cleanly (the last 8 bytes are the optional end
  // marker, whose absence is allowed).
  for (size_t cut = 0; cut + 8 < good.size(); ++cut) {
    auto r = decode(std::vector<uint8_t>(good.begin(), good.begin() + long(cut)));
    // A cut exactly after the schema message looks like a stream that ended early without its
    // marker, which may decode. It must then report no batches; a batch from a shortened body
    // would be an error.
    if (r) {
      EXPECT_TRUE(r->batches.empty()) << cut;
    }
  }
}

// Writes one 20-row batch with a column for each writable type, about a fifth of the slots NULL,
// and returns the finished file's bytes. The same seed gives the same file, so a failure can be
// repeated.
std::vector<uint8_t> valid_file(uint32_t seed) {
  testing::RandomArrays gen(seed);
  std::vector<ArrayRef> cols;
  const auto fields = testing::all_writable_fields();
  for (const auto& fd : fields) cols.push_back(gen.make(fd->type, 20, 200));
  auto batch = *RecordBatch::make(schema(fields), cols);
  MemorySink sink;
  auto w = FileWriter::open(sink, batch->schema);
  // The chain stops at the first step that fails. EXPECT is used because a fatal assertion cannot
  // be placed in a function that returns a value.
  EXPECT_TRUE(w && w->write(*batch) && w->finish());
  return sink.take();
}

// Reads all batches and hands the first error back to the caller, who decides whether it was
// wanted. `src` is declared before the reader and so outlives it.
Result<std::vector<BatchRef>> read_file(const std::vector<uint8_t>& bytes) {
  MemorySource src(bytes);
  QX_ASSIGN_OR_RETURN(FileReader r, FileReader::open(src));
  std::vector<BatchRef> out;
  for (size_t i = 0; i < r.num_batches(); ++i) {
    QX_ASSIGN_OR_RETURN(auto b, r.read_batch(i));
    // A read can succeed and still yield no batch; for an index below num_batches that counts as
    // an error here.
    if (!b) return Err("missing batch");
    out.push_back(*b);
  }
  return out;
}

TEST(IpcMalformed, BadFilesAreRefused) {
  const auto good = valid_file(5);
  // The undamaged file has to read first, otherwise the refusals below would prove nothing about
  // the patches.
  ASSERT_TRUE(read_file(good));
  // A negative position counts from the end: -10 is the footer length, which sits just before the
  // six-byte closing magic, and -1 is the magic's last byte.
  auto patched = [&](long pos, std::vector<uint8_t> patch) {
    auto b = good;
    const long at = pos < 0 ? long(b.size()) + pos : pos;
    std::copy(patch.begin(), patch.end(), b.begin() + at);
    return b;
  };
  int32_t footer_length;
  // The file ends with the footer, its int32 length and six bytes of magic, hence 10 = 4 + 6. For
  // a file of 1000 bytes with a footer of 200, the footer starts at 790.
  std::memcpy(&footer_length, good.data() + good.size() - 10, 4);
  const long footer_pos = long(good.size()) - 10 - footer_length;
  // The footer lengths are little endian: a top byte of 0x80 makes the number negative and 0x40
  // makes it 2^30. The patched footer root is 0x0FFFFFF0, an offset far outside the footer.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"magic only", {'A', 'R', 'R', 'O', 'W', '1', 0, 0}},
      {"bad leading magic", patched(0, {'A', 'R', 'R', 'O', 'X'})},
      {"bad trailing magic", patched(-1, {'2'})},
      {"negative footer length", patched(-10, {0, 0, 0, 0x80})},
      {"zero footer length", patched(-10, {0, 0, 0, 0})},
      {"footer length past file", patched(-10, {0, 0, 0, 0x40})},
      {"garbage footer root", patched(footer_pos, {0xF0, 0xFF, 0xFF, 0x0F})},
      {"truncated head", std::vector<uint8_t>(good.begin() + 100, good.end())},
      {"truncated tail", std::vector<uint8_t>(good.begin(), good.end() - 3)},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = read_file(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().rfind("Ipc error: ", 0), 0u) << name << ": " << r.error();
  }
}

TEST(IpcMalformed, SourceErrorsPassThroughAndReadsAreChunked) {
  // A big column so the body needs several reads.
  PrimitiveBuilder<int64_t> pb(int64());
  // 40000 values of 8 bytes make a body of 320000 bytes.
  for (int i = 0; i < 40000; ++i) pb.append(i);
  auto batch = *RecordBatch::make(schema({field("x", int64())}), {pb.finish()});
  MemorySink sink;
  auto w = FileWriter::open(sink, batch->schema);
  ASSERT_TRUE(w && w->write(*batch) && w->finish());

  // Forwards to a MemorySource while recording the number of reads and the largest one. It can
  // also start failing after a set number of reads.
  struct CountingSource : Source {
    explicit CountingSource(std::span<const uint8_t> b) : inner(b) {}
    Result<uint64_t> size() override { return inner.size(); }
    Status read_at(uint64_t offset, std::span<uint8_t> out) override {
      max_read = std::max(max_read, out.size());
      // The count goes up before the test, so fail_after 0 fails the first read and 2 lets two
      // through. Once reached, later reads fail as well.
      if (++reads > fail_after) return Err("cancelled: query execution");
      return inner.read_at(offset, out);
    }
    MemorySource inner;
    size_t max_read = 0;
    int reads = 0;
    int fail_after = 1 << 30;
  };
  CountingSource src(sink.bytes());
  auto r = FileReader::open(src);
  ASSERT_TRUE(r) << r.error();
  auto b = r->read_batch(0);
  ASSERT_TRUE(b && b->has_value());
  EXPECT_TRUE(testing::batches_equal(*batch, ***b));
  // Holds for reads made while opening as well as for the body, since max_read covers both.
  EXPECT_LE(src.max_read, kReadChunkBytes);
  // The failure loop below needs this: with fail_after 5 the sixth read is the one that fails, so
  // there have to be at least six.
  EXPECT_GT(src.reads, 5);

  for (int fail_after : {0, 2, 5}) {
    CountingSource failing(sink.bytes());
    failing.fail_after = fail_after;
    Status st;
    auto fr = FileReader::open(failing);
    // The failure may hit while the file is being opened or only while the batch is read. Both
    // paths end in `st`, so the test does not depend on how many reads opening takes.
    if (!fr) {
      st = Err(fr.error());
    } else {
      auto got = fr->read_batch(0);
      st = got ? Ok() : Status(Err(got.error()));
    }
    ASSERT_FALSE(st) << fail_after;
    // The source's text must come back unchanged, without the "Ipc error: " prefix given to
    // malformed input, so callers can tell the two apart.
    EXPECT_EQ(st.error(), "cancelled: query execution");
  }
}

// A Schema message with two dictionary fields that share id 0 but differ in
// value type (utf8 and int64), both with int8 indices.
std::vector<uint8_t> shared_id_schema_message() {
  fb::Builder b;
  // Builds one dictionary-encoded field. The field's own type is that of the values; the index
  // type sits in the encoding table, here 8 bits wide and signed, which the test reads back as
  // int8.
  auto dict_field = [&](const char* name, uint8_t tag, fb::Ref type_table) {
    auto index = b.table();
    index.add_i32(0, 8);
    index.add_bool(1, true);
    fb::Ref index_ref = b.add_table(std::move(index));
    auto enc = b.table();
    // Both fields get the same id on purpose: this is the clash the test is about.
    enc.add_i64(f::dictionary::kId, 0);
    enc.add_ref(f::dictionary::kIndexType, index_ref);
    fb::Ref enc_ref = b.add_table(std::move(enc));
    auto fd = b.table();
    fd.add_ref(f::field::kName, b.add_string(name));
    fd.add_bool(f::field::kNullable, true);
    fd.add_u8(f::field::kTypeType, tag);
    fd.add_ref(f::field::kType, type_table);
    fd.add_ref(f::field::kDictionary, enc_ref);
    return b.add_table(std::move(fd));
  };
  fb::Ref a = dict_field("a", f::type::kUtf8, b.add_table(b.table()));
  auto int64_table = b.table();
  // Slot 0 is the bit width and slot 1 the sign flag, giving int64 values. The utf8 type above has
  // no parameters, so its table is empty.
  int64_table.add_i32(0, 64);
  int64_table.add_bool(1, true);
  fb::Ref c = dict_field("c", f::type::kInt, b.add_table(std::move(int64_table)));
  auto sb = b.table();
  sb.add_ref(f::schema::kFields, b.add_table_vector({a, c}));
  fb::Ref schema_ref = b.add_table(std::move(sb));
  auto mb = b.table();
  mb.add_i16(f::message::kVersion, f::kV5);
  mb.add_u8(f::message::kHeaderType, f::message::kSchema);
  mb.add_ref(f::message::kHeader, schema_ref);
  return frame_message(b.finish(b.add_table(std::move(mb))), 8);
}

TEST(IpcMalformed, SharedDictionaryIdOfAnotherTypeIsRefused) {
  auto s = decode_schema_message(shared_id_schema_message());
  // The schema alone is accepted. The conflict matters only once a dictionary arrives and a field
  // tries to use it.
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->to_string(), schema({field("a", dictionary(int8(), utf8())),
                                       field("c", dictionary(int8(), int64()))})->to_string());
  // Dictionary id 0 arrives as int64 values; the utf8 field must not use it.
  fb::Builder b;
  auto rb = b.table();
  // Two int64 entries without NULLs: an empty validity range and 16 bytes of values.
  rb.add_i64(f::batch::kLength, 2);
  const Pair node{2, 0};
  const Pair bufs[2] = {{0, 0}, {0, 16}};
  rb.add_ref(f::batch::kNodes, b.add_struct_vector(&node, 1, 16, 8));
  rb.add_ref(f::batch::kBuffers, b.add_struct_vector(bufs, 2, 16, 8));
  fb::Ref data = b.add_table(std::move(rb));
  auto db = b.table();
  db.add_i64(f::dictionary_batch::kId, 0);
  // A dictionary batch wraps an ordinary record batch table, so the values are described by the
  // same nodes and buffers and only the id is added.
  db.add_ref(f::dictionary_batch::kData, data);
  fb::Ref header = b.add_table(std::move(db));
  auto mb = b.table();
  mb.add_i16(f::message::kVersion, f::kV5);
  mb.add_u8(f::message::kHeaderType, f::message::kDictionaryBatch);
  mb.add_ref(f::message::kHeader, header);
  // Two int64 values of 8 bytes; it has to match the body appended after the framed metadata, or
  // the next message would be looked for in the wrong place.
  mb.add_i64(f::message::kBodyLength, 16);
  auto stream = shared_id_schema_message();
  auto framed = frame_message(b.finish(b.add_table(std::move(mb))), 8);
  stream.insert(stream.end(), framed.begin(), framed.end());
  auto body = bytes_of<int64_t>({7, 8});
  stream.insert(stream.end(), body.begin(), body.end());
  // Record batch: both columns index entry 0 and 1.
  BatchSpec rec{2, {{2, 0}, {2, 0}}, {{0, 0}, {0, 2}, {8, 0}, {8, 2}}, {0, 1, 0, 0, 0, 0, 0, 0, 1, 0}};
  // The body has 10 bytes: two int8 indices at byte 0, padding up to byte 8, then two more for the
  // second column.
  auto rec_message = batch_message(rec);
  stream.insert(stream.end(), rec_message.begin(), rec_message.end());
  auto r = read_stream(stream);
  ASSERT_FALSE(r);
  // Names both types, which shows that the type check refused the dictionary and not some later
  // decoding step.
  EXPECT_NE(r.error().find("has type Int64, field expects Utf8"), std::string::npos) << r.error();
}

// Does not compare values, since damaged input may decode to different data; it requires only that
// the arrays are consistent.
void expect_valid(const std::vector<BatchRef>& batches) {
  for (const auto& b : batches)
    for (const auto& c : b->columns) {
      auto st = validate(*c);
      EXPECT_TRUE(st) << st.error();
    }
}

// Makes 3 seeds * 1500 rounds * 3 originals = 13500 damaged inputs. An error is an acceptable
// result, and a success must pass validation. The generator's seed is fixed, so a failing run can
// be repeated.
TEST(IpcMalformed, ByteFlipFuzzOverFilesAndStreams) {
  std::mt19937 rng(99);
  for (uint32_t seed = 0; seed < 3; ++seed) {
    const auto file = valid_file(seed);
    auto contents = read_file(file);
    ASSERT_TRUE(contents) << contents.error();
    MemorySink stream_sink;
    // Re-encodes the batch just read from the file, so the file and the stream carry the same data
    // in two framings.
    ASSERT_TRUE(write_stream(stream_sink, *(*contents)[0]));
    const auto stream = stream_sink.take();
    // A stream with dictionary batches (nested ones too).
    testing::RandomArrays gen(seed);
    std::vector<FieldRef> dict_fields = {
        field("d", dictionary(int8(), utf8())),
        field("l", list(field("item", dictionary(uint16(), int32()))))};
    std::vector<ArrayRef> dict_cols;
    for (const auto& fd : dict_fields) dict_cols.push_back(gen.make(fd->type, 30, 200));
    MemorySink dict_sink;
    ASSERT_TRUE(write_stream(dict_sink, **RecordBatch::make(schema(dict_fields), dict_cols)));
    const auto dict_stream = dict_sink.take();
    // As with the file, the intact stream must decode, or the fuzz loop would only exercise its
    // first error.
    ASSERT_TRUE(read_stream(dict_stream));
    for (int iter = 0; iter < 1500; ++iter) {
      for (const auto* original : {&file, &stream, &dict_stream}) {
        // Works on a fresh copy, so damage does not pile up from one round to the next.
        auto b = *original;
        const int flips = 1 + int(rng() % 3);
        for (int k = 0; k < flips; ++k) {
          const size_t pos = rng() % b.size();
          // A quarter of the hits write a random byte, which reaches values far from the original.
          // The rest flip a single bit, which often leaves the input nearly valid and gets past
          // the early checks.
          if (rng() % 4 == 0) {
            b[pos] = uint8_t(rng());  // any byte
          } else {
            b[pos] ^= uint8_t(1u << (rng() % 8));
          }
        }
        // One input in eight is also cut to a random shorter length, possibly zero. This comes
        // after the flips because they take a position modulo the size, which must not be zero.
        if (rng() % 8 == 0) b.resize(rng() % b.size());
        if (original == &file) {
          // Refusals are passed over without a look at their text; only input that still decodes
          // is examined further.
          if (auto r = read_file(b)) expect_valid(*r);
        } else {
          if (auto r = read_stream(b)) expect_valid(r->batches);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::arrow::ipc
