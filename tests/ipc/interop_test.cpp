// Interop with an independent Arrow implementation (the npm apache-arrow
// package under node): streams and files our writer makes decode there with
// identical values, names, nullability and metadata; streams and files it
// writes decode in our readers with identical values. Skips when node or the
// package is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "arrow/ipc/reader.h"
#include "arrow/ipc/writer.h"
#include "ipc_test_util.h"

namespace quorlix::arrow::ipc {
namespace {

namespace fs = std::filesystem;
using testing::RandomArrays;

std::string node_dir() { return QX_NODE_DIR; }
std::string script(const char* name) { return std::string(QX_SOURCE_DIR) + "/tests/ipc/" + name; }

// Both checks must pass before a test may run. `why` is written only on a false return, so callers
// read it just in that case.
bool node_available(std::string* why) {
  // The shell exits with a nonzero status when it cannot find the command, so a missing node and a
  // failing one look the same here.
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return false;
  }
  if (!fs::exists(node_dir() + "/node_modules/apache-arrow/package.json")) {
    *why = "tests/node/node_modules/apache-arrow is missing (run scripts/setup.sh)";
    return false;
  }
  return true;
}

// Returns what the command printed to stdout. The exit status is not reported and a failed popen
// gives an empty string, so callers append "2>&1" and judge success by the text they get back.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and adds no entry for a trailing one: "a\nb\n" gives two lines, so
  // the count can be compared with a number of files.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TempDir {
 public:
  TempDir() {
    // The pid separates test processes that run at once, and the counter separates directories
    // made within one process.
    path_ = fs::temp_directory_path() / ("qx-ipc-interop-" + std::to_string(getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do;
    // cleanup is best effort.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Canonical rendering, matching arrow_dump.mjs ---------------------------

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first and two digits per byte, so 0x0f gives "0f".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Only quotes and backslashes are escaped. Other bytes pass through as they are, so the input must
// hold no control characters if the result is to be valid JSON.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

double half_to_double(uint16_t h) {
  const int sign = h >> 15, exp = (h >> 10) & 31, frac = h & 1023;
  // A zero exponent field means a subnormal, frac * 2^-24. Otherwise the hidden bit is added:
  // 0x3C00 has exp 15 and frac 0 and gives 1024 * 2^-10 = 1.0. Exponent 31 gets no infinity or NaN
  // treatment, so this relies on RandomArrays making finite halves.
  double v = exp == 0 ? std::ldexp(double(frac), -24) : std::ldexp(double(frac | 1024), exp - 25);
  return sign ? -v : v;
}

// Uses the bytes in memory order, so doubles are compared bit for bit: -0.0 and 0.0 differ, and
// C++ and JavaScript need not agree on decimal formatting. On a little-endian host 1.0 gives
// "000000000000f03f".
std::string double_hex(double d) {
  uint8_t b[8];
  std::memcpy(b, &d, 8);
  return json_string(hex(b, 8));
}

// Renders logical element i, recursing into children and dictionaries. NULL is settled first, so
// the cases below do not look at a null slot's contents. Typed accessors are indexed by i, while
// raw buffers, struct children and fixed-size list children need k, which includes the array's
// offset.
std::string render(const ArrayData& a, int64_t i) {
  if (!a.is_valid(i)) return "null";
  const DataType& t = *a.type;
  const int64_t k = a.offset + i;
  // Integers are quoted because a JavaScript number is exact only up to 2^53. to_string promotes
  // the 8-bit types to int, so they print as digits and not as characters.
  auto q = [](auto v) { return json_string(std::to_string(v)); };
  switch (t.id) {
    case TypeId::Boolean: return a.bool_value(i) ? "true" : "false";
    case TypeId::Int8: return q(a.values<int8_t>()[i]);
    case TypeId::Int16: return q(a.values<int16_t>()[i]);
    case TypeId::Int32:
    case TypeId::Time32: return q(a.values<int32_t>()[i]);
    case TypeId::Int64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Date64: return q(a.values<int64_t>()[i]);
    case TypeId::UInt8: return q(a.values<uint8_t>()[i]);
    case TypeId::UInt16: return q(a.values<uint16_t>()[i]);
    case TypeId::UInt32: return q(a.values<uint32_t>()[i]);
    case TypeId::UInt64: return q(a.values<uint64_t>()[i]);
    // Days become milliseconds, so day 1 gives "86400000". The widening must come first, since 25
    // days in milliseconds already exceed int32.
    case TypeId::Date32: return q(int64_t(a.values<int32_t>()[i]) * 86400000);
    case TypeId::Float16: return double_hex(half_to_double(a.values<uint16_t>()[i]));
    case TypeId::Float32: return double_hex(double(a.values<float>()[i]));
    case TypeId::Float64: return double_hex(a.values<double>()[i]);
    case TypeId::Interval:
      if (t.interval_unit == IntervalUnit::YearMonth) {
        // The package splits months into (years, months).
        const int32_t m = a.values<int32_t>()[i];
        // 14 months give {1, 2}. C++ division truncates toward zero, so -14 gives {-1, -2}.
        const int32_t parts[2] = {m / 12, m % 12};
        return json_string(hex(reinterpret_cast<const uint8_t*>(parts), 8));
      }
      [[fallthrough]];
    case TypeId::Decimal128:
    case TypeId::Decimal256:
    case TypeId::FixedSizeBinary: {
      const size_t w = size_t(t.bit_width() / 8);
      // The raw buffer is not shifted by a slice, so the slot is found with k: offset 3, i 2 and w
      // 16 start at byte 80.
      return json_string(hex(a.buffers[1]->data() + size_t(k) * w, w));
    }
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary: {
      auto v = a.binary_value(i);
      return json_string(hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      // Map shares List's 32-bit offsets, with the entries struct as its child. The offsets are
      // logical child positions; the recursive call deals with the child's own offset.
      const int64_t b = t.id == TypeId::LargeList ? a.offsets64()[i] : a.offsets32()[i];
      const int64_t e = t.id == TypeId::LargeList ? a.offsets64()[i + 1] : a.offsets32()[i + 1];
      std::string out = "[";
      for (int64_t j = b; j < e; ++j) {
        if (j > b) out += ",";
        out += render(*a.children[0], j);
      }
      return out + "]";
    }
    case TypeId::FixedSizeList: {
      std::string out = "[";
      // For this type byte_width holds the number of items per list. With offset 2, i 1 and 3
      // items, k is 3 and the children are 9 to 11.
      for (int64_t j = 0; j < t.byte_width; ++j) {
        if (j) out += ",";
        out += render(*a.children[0], k * t.byte_width + j);
      }
      return out + "]";
    }
    case TypeId::Struct: {
      std::string out = "[";
      for (size_t c = 0; c < a.children.size(); ++c) {
        if (c) out += ",";
        // Children are not shifted along with the struct's offset, so row 0 of a slice starting at
        // 3 is child row 3.
        out += render(*a.children[c], k);
      }
      return out + "]";
    }
    // Renders the entry and not the index, so a valid index to a NULL entry also gives null.
    case TypeId::Dictionary: return render(*a.dictionary, testing::dictionary_index(a, i));
    default: return "\"?\"";
  }
}

std::string render_metadata(const Metadata& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) out += ",";
    // Pairs in a list, unlike a JSON object, keep order and repeated keys in the comparison.
    out += "[" + json_string(m[i].first) + "," + json_string(m[i].second) + "]";
  }
  return out + "]";
}

// The parts of arrow_dump.mjs's line that do not depend on the package's
// type spellings: field names, nullability and metadata; rows and values.
std::string render_expected(const Schema& s, const std::vector<BatchRef>& batches) {
  std::string names = "[", nullable = "[", metadata = "[";
  for (size_t c = 0; c < s.num_fields(); ++c) {
    const char* sep = c ? "," : "";
    names += sep + json_string(s.fields[c]->name);
    nullable += std::string(sep) + (s.fields[c]->nullable ? "true" : "false");
    metadata += sep + render_metadata(s.fields[c]->metadata);
  }
  int64_t rows = 0;
  // Summed from num_rows and not from column lengths, so a batch without columns still counts its
  // rows.
  for (const auto& b : batches) rows += b->num_rows;
  std::string columns = "[";
  for (size_t c = 0; c < s.num_fields(); ++c) {
    if (c) columns += ",";
    columns += "[";
    // Reset per column, not per batch: values of successive batches run on in one list, and batch
    // boundaries do not show.
    bool first = true;
    for (const auto& b : batches) {
      for (int64_t r = 0; r < b->num_rows; ++r) {
        if (!first) columns += ",";
        first = false;
        columns += render(*b->columns[c], r);
      }
    }
    columns += "]";
  }
  columns += "]";
  return "{\"names\":" + names + "],\"nullable\":" + nullable + "],\"metadata\":" + metadata +
         "],\"schema_metadata\":" + render_metadata(s.metadata) + ",\"rows\":" + std::to_string(rows) +
         ",\"columns\":" + columns + "}";
}

class IpcInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!node_available(&why)) GTEST_SKIP() << why;
  }
  // Runs the dump script once over the whole list; callers match line i to file i. Stderr is mixed
  // in, so a script error shows up as a wrong line count or a mismatch.
  std::vector<std::string> dump(const std::vector<std::string>& files) {
    std::string cmd = "node " + script("arrow_dump.mjs") + " " + node_dir();
    for (const auto& f : files) cmd += " " + f;
    return lines_of(run(cmd + " 2>&1"));
  }
};

// Builds eight batches from a fixed seed: for null rates of 0 and 300 per mille a full batch, an
// offset slice and an empty slice, then the two special shapes at the end.
std::vector<BatchRef> interop_cases() {
  RandomArrays gen(1234);
  const auto fields = testing::all_writable_fields();
  std::vector<BatchRef> out;
  for (int nulls : {0, 300}) {
    std::vector<ArrayRef> cols;
    // 41 rows is not a multiple of 8, so bitmaps end in a partly used byte.
    for (const auto& f : fields) cols.push_back(gen.make(f->type, 41, f->nullable ? nulls : 0));
    std::vector<FieldRef> named;
    // The first key differs per column, so metadata attached to the wrong field is noticed.
    for (size_t i = 0; i < fields.size(); ++i)
      named.push_back(fields[i]->with_metadata({{"k" + std::to_string(i), "v"}, {"a", "b"}}));
    auto b = *RecordBatch::make(schema(named, {{"quorl", "1"}, {"z", ""}}), cols);
    out.push_back(b);
    out.push_back(b->slice(3, 29));   // offset not a multiple of 8
    out.push_back(b->slice(13, 0));   // empty
  }
  // A non-nullable column and a zero-column batch with rows.
  PrimitiveBuilder<int32_t> pb(int32());
  for (int i = 0; i < 9; ++i) pb.append(i * 7 - 20);
  out.push_back(*RecordBatch::make(schema({field("id", int32(), false)}), {pb.finish()}));
  // Without columns there is no length to take the row count from, so 17 is passed explicitly.
  out.push_back(*RecordBatch::make(schema({}), {}, 17));
  return out;
}

TEST_F(IpcInterop, OurStreamsAndFilesDecodeInApacheArrow) {
  TempDir dir;
  const auto cases = interop_cases();
  // `files` and `expected` grow in step, two entries per case: first the stream, then the file.
  std::vector<std::string> files, expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& b = cases[i];
    MemorySink stream;
    ASSERT_TRUE(write_stream(stream, *b));
    files.push_back(dir.file("case" + std::to_string(i) + ".arrows"));
    write_bytes(files.back(), stream.bytes());
    expected.push_back(render_expected(*b->schema, {b}));

    MemorySink file;
    auto w = FileWriter::open(file, b->schema);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(*b));
    ASSERT_TRUE(w->write(*b));  // two batches: the footer lists both
    ASSERT_TRUE(w->finish());
    files.push_back(dir.file("case" + std::to_string(i) + ".arrow"));
    write_bytes(files.back(), file.bytes());
    expected.push_back(render_expected(*b->schema, {b, b}));
  }
  auto lines = dump(files);
  // This has to be fatal because the loop below indexes `lines` by file number. The first line is
  // printed since it may hold the script's error text.
  ASSERT_EQ(lines.size(), files.size()) << (lines.empty() ? "" : lines[0]);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << files[i];
  }
}

TEST_F(IpcInterop, OurDictionaryStreamsDecodeInApacheArrow) {
  TempDir dir;
  RandomArrays gen(55);
  const std::vector<FieldRef> fields = {
      field("d8", dictionary(int8(), utf8())), field("du16", dictionary(uint16(), int64())),
      field("nested", list(field("item", dictionary(int32(), binary())))),
      field("x", struct_({field("f", dictionary(int16(), float64()))}))};  // the package cannot index with int64
  std::vector<std::string> files, expected;
  for (int nulls : {0, 250}) {
    std::vector<BatchRef> batches;
    for (int k = 0; k < 2; ++k) {  // the second batch replaces every dictionary
      std::vector<ArrayRef> cols;
      for (const auto& fd : fields) cols.push_back(gen.make(fd->type, 23, nulls));
      batches.push_back(*RecordBatch::make(schema(fields), cols));
    }
    MemorySink sink;
    auto w = StreamWriter::open(sink, batches[0]->schema);
    ASSERT_TRUE(w);
    // Writes rows 1 to 20 of 23, so the offset must be honoured for the indices, the list and the
    // struct child alike.
    for (const auto& b : batches) ASSERT_TRUE(w->write(*b->slice(1, 20)));
    ASSERT_TRUE(w->finish());
    files.push_back(dir.file("dict" + std::to_string(nulls) + ".arrows"));
    write_bytes(files.back(), sink.bytes());
    expected.push_back(render_expected(*batches[0]->schema, {batches[0]->slice(1, 20), batches[1]->slice(1, 20)}));
  }
  auto lines = dump(files);
  ASSERT_EQ(lines.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << files[i];
}

TEST_F(IpcInterop, ApacheArrowStreamsAndFilesDecodeInOurReaders) {
  TempDir dir;
  const std::string out = run("node " + script("arrow_write.mjs") + " " + node_dir() + " " +
                              dir.file("") + " 2>&1");
  const auto names = lines_of(out);
  ASSERT_FALSE(names.empty()) << out;
  for (const auto& n : names) {
    // Stderr is merged into the list of names, so a line without one of these endings is taken for
    // an error message.
    ASSERT_TRUE(n.ends_with(".arrow") || n.ends_with(".arrows")) << "writer failed:\n" << out;
  }
  std::vector<std::string> files;
  for (const auto& n : names) files.push_back(dir.file(n));
  // The package decodes its own files here, and its lines serve as the expected values for our
  // readers.
  const auto lines = dump(files);
  ASSERT_EQ(lines.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto bytes = read_bytes(files[i]);
    SchemaRef s;
    std::vector<BatchRef> batches;
    if (names[i].ends_with(".arrows")) {
      auto contents = read_stream(bytes);
      ASSERT_TRUE(contents) << contents.error();
      s = contents->schema;
      batches = contents->batches;
    } else {
      MemorySource src(bytes);
      auto r = FileReader::open(src);
      ASSERT_TRUE(r) << r.error();
      s = r->schema();
      for (size_t k = 0; k < r->num_batches(); ++k) {
        auto b = r->read_batch(k);
        ASSERT_TRUE(b) << b.error();
        // read_batch gives a Result around an optional, so two dereferences reach the BatchRef.
        batches.push_back(**b);
      }
    }
    for (const auto& b : batches)
      for (const auto& c : b->columns) EXPECT_TRUE(validate(*c)) << c->type->to_string();
    if (names[i].ends_with(".arrows")) {
      // The stream's first message is what Parquet files carry, base64
      // encoded, as their Arrow schema.
      auto text = base64_encode(std::span<const uint8_t>(bytes));
      auto raw = base64_decode(text);
      ASSERT_TRUE(raw);
      // `raw` is the whole stream, not just its first message, so the decoder has to take the
      // schema from the front and tolerate the bytes after it.
      auto from_message = decode_schema_message(*raw);
      ASSERT_TRUE(from_message) << from_message.error();
      EXPECT_EQ(**from_message, *s);
    }
    EXPECT_EQ(render_expected(*s, batches), lines[i]);
  }
}

}  // namespace
}  // namespace quorlix::arrow::ipc
