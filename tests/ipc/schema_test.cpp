// Schema message codec: every IPC-expressible type round-trips with names,
// nullability and ordered metadata; legacy framing decodes; base64 agrees
// with RFC 4648 vectors; corrupted messages give errors, never crashes.
#include <gtest/gtest.h>

#include <random>

#include "arrow/ipc/format.h"
#include "arrow/ipc/schema.h"

namespace quorlix::arrow::ipc {
namespace {

// Shared by the round-trip, malformed-input and fuzz tests, so a field added here widens all
// three. Beside the plain types it holds a negative decimal scale, an empty time zone, a struct
// without children, and an unnamed field whose metadata repeats the key z.
SchemaRef all_types_schema() {
  auto entries = struct_({field("key", utf8(), false), field("value", int64())});
  std::vector<FieldRef> fields = {
      field("n", null()),
      field("b", boolean(), false),
      field("i8", int8()), field("i16", int16()), field("i32", int32()), field("i64", int64()),
      field("u8", uint8()), field("u16", uint16()), field("u32", uint32()), field("u64", uint64()),
      field("f16", float16()), field("f32", float32()), field("f64", float64()),
      field("d128", decimal128(38, 4)), field("d128neg", decimal128(10, -2)),
      field("d256", decimal256(76, 10)),
      field("s", utf8()), field("ls", large_utf8()), field("bin", binary()),
      field("lbin", large_binary()), field("fsb", fixed_size_binary(7)),
      field("date32", date32()), field("date64", date64()),
      field("t32s", time32(TimeUnit::Second)), field("t32ms", time32(TimeUnit::Millisecond)),
      field("t64us", time64(TimeUnit::Microsecond)), field("t64ns", time64(TimeUnit::Nanosecond)),
      field("ts", timestamp(TimeUnit::Nanosecond)),
      field("tstz", timestamp(TimeUnit::Millisecond, "+00:00")),
      field("tsempty", timestamp(TimeUnit::Second, "")),
      field("dur", duration(TimeUnit::Microsecond)),
      field("iym", interval(IntervalUnit::YearMonth)),
      field("idt", interval(IntervalUnit::DayTime)),
      field("imdn", interval(IntervalUnit::MonthDayNano)),
      field("list", list(field("item", int32()))),
      field("llist", large_list(field("element", utf8(), false))),
      field("fsl", fixed_size_list(field("item", float64()), 3)),
      field("st", struct_({field("a", int32(), true, {{"k", "v"}}),
                           field("b", list(field("item", struct_({field("x", boolean())}))))})),
      field("empty_struct", struct_({})),
      field("m", map(field("entries", entries, false), true)),
      field("dict", dictionary(int16(), utf8())),
      field("", int32(), true, {{"z", "1"}, {"a", "2"}, {"z", "3"}}),
  };
  // The length 2 is needed: built from a plain C string the value would stop at its leading NUL
  // and be empty. The keys are not in sorted order, so a codec that sorted them would change what
  // it returns.
  return schema(fields, {{"ARROW:extra", ""}, {"b", "second"}, {"a", std::string("\0x", 2)}});
}

TEST(SchemaMessage, EveryTypeRoundTrips) {
  auto s = all_types_schema();
  for (int64_t alignment : {8, 64}) {
    auto bytes = encode_schema_message(*s, alignment);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size() % size_t(alignment), 0u);
    auto back = decode_schema_message(std::span<const uint8_t>(*bytes));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(**back, *s) << (*back)->to_string() << "\nvs\n" << s->to_string();
  }
}

TEST(SchemaMessage, EmptySchemaAndLegacyFraming) {
  auto empty = schema({});
  auto bytes = encode_schema_message(*empty);
  ASSERT_TRUE(bytes);
  auto back = decode_schema_message(std::span<const uint8_t>(*bytes));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)->num_fields(), 0u);

  // Legacy framing: int32 length, then the flatbuffer (no continuation).
  auto s = schema({field("x", int64(), false)}, {{"k", "v"}});
  auto framed = *encode_schema_message(*s);
  // A framed message opens with four 0xFF marker bytes and a four-byte length. Dropping the first
  // four leaves the length at offset 0 and the flatbuffer at offset 4 instead of 8, which is the
  // legacy layout.
  std::vector<uint8_t> legacy(framed.begin() + 4, framed.end());
  auto legacy_back = decode_schema_message(std::span<const uint8_t>(legacy));
  ASSERT_TRUE(legacy_back) << legacy_back.error();
  EXPECT_EQ(**legacy_back, *s);
}

TEST(SchemaMessage, RefusesTypesIpcCannotCarry) {
  for (auto t : {utf8_view(), binary_view()}) {
    auto r = encode_schema_message(*schema({field("v", t)}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Ipc error: "), std::string::npos) << r.error();
  }
}

TEST(SchemaMessage, MalformedInputGivesErrors) {
  auto good = *encode_schema_message(*all_types_schema());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Returns a copy of the good message with patch written over it from pos. Nothing checks the
  // range, so pos plus the patch size must stay within the message.
  auto with = [&](size_t pos, std::vector<uint8_t> patch) {
    auto b = good;
    for (size_t i = 0; i < patch.size(); ++i) b[pos + i] = patch[i];
    return b;
  };
  // The patched numbers are little-endian: 00 00 00 80 at offset 4 is a length of -2147483648, FF
  // FF FF 0F is 268435455, and F0 FF FF 7F at offset 8 is a root offset of 2147483632. The
  // truncated case keeps its original length field, which then promises more than the 40 bytes
  // hold.
  std::vector<Case> cases = {
      {"empty", {}},
      {"marker only", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"negative length", with(4, {0x00, 0x00, 0x00, 0x80})},
      {"length past end", with(4, {0xFF, 0xFF, 0xFF, 0x0F})},
      {"root offset past end", with(8, {0xF0, 0xFF, 0xFF, 0x7F})},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
  };
  for (const auto& c : cases) {
    auto r = decode_schema_message(std::span<const uint8_t>(c.bytes));
    EXPECT_FALSE(r) << c.name;
  }
  // Truncating anywhere (with the length field fixed up so it is believed)
  // must fail cleanly or decode; it must never read out of bounds.
  for (size_t cut = 8; cut < good.size(); cut += 3) {
    auto b = std::vector<uint8_t>(good.begin(), good.begin() + cut);
    int32_t len = int32_t(cut - 8);
    std::memcpy(b.data() + 4, &len, 4);
    (void)decode_schema_message(std::span<const uint8_t>(b));
  }
}

TEST(SchemaMessage, ByteFlipFuzzNeverCrashes) {
  auto good = *encode_schema_message(*all_types_schema());
  std::mt19937 rng(20261213);
  int failures = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    auto b = good;
    const int flips = 1 + int(rng() % 4);
    // Adding 8 spares the marker and the length, so the damage lands in the flatbuffer rather than
    // in the frame. Two flips may hit the same bit and undo each other.
    for (int k = 0; k < flips; ++k) b[8 + rng() % (b.size() - 8)] ^= uint8_t(1u << (rng() % 8));
    auto r = decode_schema_message(std::span<const uint8_t>(b));
    failures += !r;
  }
  // One failure is enough, since a flip can land in a value such as a name and leave a message
  // that still decodes.
  EXPECT_GT(failures, 0);
}

// A Schema message whose one field is `depth` lists deep, built by hand so
// that the decoder meets nesting the encoder would refuse to write.
std::vector<uint8_t> deep_list_message(int depth) {
  namespace f = format;
  fb::Builder b;
  auto leaf = b.table();
  leaf.add_i32(0, 32);
  leaf.add_bool(1, true);
  fb::Ref int_type = b.add_table(std::move(leaf));
  auto fd = b.table();
  fd.add_ref(f::field::kName, b.add_string("item"));
  fd.add_u8(f::field::kTypeType, f::type::kInt);
  fd.add_ref(f::field::kType, int_type);
  fb::Ref inner = b.add_table(std::move(fd));
  // Each pass wraps the field built so far as the only child of a new list field: depth 2 gives a
  // list of lists of int32. A child's reference must exist before its parent can name it, so the
  // nesting grows from the inside out.
  for (int i = 0; i < depth; ++i) {
    auto lt = b.table();
    auto outer = b.table();
    outer.add_ref(f::field::kName, b.add_string("item"));
    outer.add_u8(f::field::kTypeType, f::type::kList);
    outer.add_ref(f::field::kType, b.add_table(std::move(lt)));
    outer.add_ref(f::field::kChildren, b.add_table_vector({inner}));
    inner = b.add_table(std::move(outer));
  }
  auto sb = b.table();
  sb.add_ref(f::schema::kFields, b.add_table_vector({inner}));
  fb::Ref sref = b.add_table(std::move(sb));
  auto mb = b.table();
  mb.add_i16(f::message::kVersion, f::kV5);
  mb.add_u8(f::message::kHeaderType, f::message::kSchema);
  mb.add_ref(f::message::kHeader, sref);
  return frame_message(b.finish(b.add_table(std::move(mb))), 8);
}

TEST(SchemaMessage, DeepNestingIsRefused) {
  // The shallow message shows that the hand-built layout itself is valid, so the refusal at 200
  // comes from the depth and not from a malformed table.
  auto shallow = decode_schema_message(deep_list_message(20));
  ASSERT_TRUE(shallow) << shallow.error();
  auto r = decode_schema_message(deep_list_message(200));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too deep"), std::string::npos) << r.error();

  TypeRef t = int32();
  for (int i = 0; i < 200; ++i) t = list(field("item", t));
  auto encoded = encode_schema_message(*schema({field("deep", t)}));
  ASSERT_FALSE(encoded);
  EXPECT_NE(encoded.error().find("too deep"), std::string::npos) << encoded.error();
}

TEST(Base64, KnownVectorsAndErrors) {
  // The last vector needs its explicit length for the trailing NUL. Its bytes FF FE 00 split into
  // the six-bit values 63, 63, 56, 0, giving //4A, which also covers the slash of the standard
  // alphabet.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(plain), coded);
    auto back = base64_decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(*base64_decode("Zm8"), "fo");  // unpadded
  // In turn: six bits that cannot fill a byte, a character outside the alphabet, one pad where two
  // are due, three pads, and an inner space. Missing padding is accepted above, but wrong padding
  // is not.
  for (const char* bad : {"Z", "Zm9v!", "Zg=", "Z===", "Zm 9v"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Base64, RandomRoundTrip) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 500; ++iter) {
    std::string s(rng() % 100, '\0');
    for (auto& c : s) c = char(rng());
    auto back = base64_decode(base64_encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

TEST(SchemaMessage, Base64ArrowSchemaValue) {
  auto s = schema({field("id", int64(), false, {{"quorl.internal.integer.v1", "true"}}),
                   field("name", utf8())});
  auto bytes = *encode_schema_message(*s);
  auto text = base64_encode(std::span<const uint8_t>(bytes));
  auto raw = base64_decode(text);
  ASSERT_TRUE(raw);
  // The decoder takes the decoded string as it stands, marker and length included, so the base64
  // text carries the whole framed message.
  auto back = decode_schema_message(*raw);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(**back, *s);
}

}  // namespace
}  // namespace quorlix::arrow::ipc
