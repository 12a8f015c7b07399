// Interoperability with independent implementations, through Node:
//  - files the peer engine writes (TPC-H shaped, several codecs, small row
//    groups) read here with exactly the values the peer itself reads;
//  - files our writer makes read back in the npm hyparquet reader and in the
//    peer engine with the values we wrote.
// Skips when node or the packages of tests/node are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "parquet/column_reader.h"
#include "parquet/writer.h"
#include "support/shell.h"
#include "support/tpch_data.h"
#include "test_util.h"

namespace quorlix::parquet {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using test_support::shell_quote;

const std::string kNodeDir = QX_NODE_DIR;
const std::string kScript = std::string(QX_SOURCE_DIR) + "/tests/parquet/interop_rows.mjs";

bool node_ready(std::string& why) {
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    why = "node is not installed";
    return false;
  }
  for (const char* pkg : {"@duckdb/node-api", "hyparquet"}) {
    if (!fs::exists(kNodeDir + "/node_modules/" + pkg)) {
      why = std::string("tests/node/node_modules/") + pkg + " is missing (run scripts/setup.sh)";
      return false;
    }
  }
  return true;
}

// Runs a command in tests/node; fails the test on a non-zero exit.
std::string run_node(const std::string& args) {
  const std::string cmd = "cd " + shell_quote(kNodeDir) + " && node " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out.substr(0, 2000);
  return out;
}

// Rows printed by interop_rows.mjs: cells split by U+001F, NULL as U+001E.
std::vector<std::vector<std::string>> parse_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> row;
    std::string line = text.substr(at, nl - at);
    size_t s = 0;
    while (true) {
      size_t e = line.find('\x1f', s);
      std::string cell = line.substr(s, e == std::string::npos ? std::string::npos : e - s);
      row.push_back(cell == "\x1e" ? "null" : cell);
      if (e == std::string::npos) break;
      s = e + 1;
    }
    rows.push_back(std::move(row));
    at = nl + 1;
  }
  return rows;
}

std::vector<std::vector<std::string>> peer_rows(const std::string& sql) {
  return parse_rows(run_node(shell_quote(kScript) + " duckdb " + shell_quote(sql)));
}

// The rows of each query, from one run of node and the peer.
std::vector<std::vector<std::vector<std::string>>> peer_rows_each(const std::vector<std::string>& sqls) {
  std::string args = shell_quote(kScript) + " duckdb-each";
  for (const std::string& sql : sqls) args += " " + shell_quote(sql);
  std::vector<std::vector<std::vector<std::string>>> out(1);
  for (auto& row : parse_rows(run_node(args))) {
    if (row.size() == 1 && row[0] == "\x1d") {
      out.emplace_back();
    } else {
      out.back().push_back(std::move(row));
    }
  }
  out.pop_back();  // after the last query's end
  return out;
}

std::vector<std::vector<std::string>> hyparquet_rows(const std::string& file) {
  return parse_rows(run_node(shell_quote(kScript) + " hyparquet " + shell_quote(file)));
}

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool same_number(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a == "null" || b == "null") return false;
  const double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
  return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::max(std::fabs(x), std::fabs(y)));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qx-parquet-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The SQL expression that makes the peer print a column the way our cell()
// renders it.
std::string peer_expr(const arrow::Field& f) {
  const std::string c = "\"" + f.name + "\"";
  switch (f.type->id) {
    case arrow::TypeId::Date32: return "CAST((" + c + " - DATE '1970-01-01') AS VARCHAR)";
    case arrow::TypeId::Binary: return "lower(hex(" + c + "))";
    default: return "CAST(" + c + " AS VARCHAR)";
  }
}

std::string ours_for_peer(const arrow::Field& f, const std::string& cell_text) {
  if (f.type->id == arrow::TypeId::Binary && cell_text != "null") return to_hex(cell_text);
  return cell_text;
}

// The query that makes the peer print `file`'s columns as cell() renders them.
std::string peer_query(const std::string& file) {
  auto md = read_metadata_file(file);
  EXPECT_TRUE(md) << md.error();
  if (!md) return "";
  const auto& schema = *(*md)->schema;
  std::string sql = "SELECT ";
  for (size_t c = 0; c < schema.num_fields(); ++c) sql += (c ? ", " : "") + peer_expr(*schema.field(c));
  return sql + " FROM read_parquet('" + file + "')";
}

// `file` read here against `peer`, the rows of peer_query(file).
void compare_with_peer(const std::string& file, const std::vector<std::vector<std::string>>& peer) {
  auto md = read_metadata_file(file);
  ASSERT_TRUE(md) << md.error();
  auto ours = read_file(file);
  ASSERT_TRUE(ours) << ours.error();
  const auto& schema = *(*md)->schema;
  ASSERT_EQ(int64_t(peer.size()), total_rows(*ours)) << file;
  for (size_t c = 0; c < schema.num_fields(); ++c) {
    const auto& f = *schema.field(c);
    auto cells = column_cells(*ours, c);
    const bool floating = f.type->id == arrow::TypeId::Float64 || f.type->id == arrow::TypeId::Float32;
    for (size_t r = 0; r < cells.size(); ++r) {
      if (floating) {
        ASSERT_TRUE(same_number(cells[r], peer[r][c])) << file << " column " << f.name << " row " << r;
      } else {
        ASSERT_EQ(ours_for_peer(f, cells[r]), peer[r][c]) << file << " column " << f.name << " row " << r;
      }
    }
  }
}

void compare_with_peer(const std::string& file) {
  const std::string sql = peer_query(file);
  ASSERT_FALSE(sql.empty()) << file;
  compare_with_peer(file, peer_rows(sql));
}

// Peer-written TPC-H tables in every codec this reader supports, with small
// row groups so many groups and pages are crossed.
TEST(PeerFilesTest, TpchTablesMatchThePeer) {
  std::string why;
  if (!node_ready(why)) GTEST_SKIP() << why;
  if (const std::string missing = test_support::tpch_unavailable(true); !missing.empty()) GTEST_SKIP() << missing;
  // Every file's rows from one run of the peer: starting node and the peer
  // once per file took most of this test's time.
  std::vector<std::string> files, sqls;
  for (const char* codec : {"snappy", "zstd", "gzip", "uncompressed", "lz4_raw", "lz4"}) {
    SCOPED_TRACE(codec);
    auto made = test_support::tpch_data("0.0015", std::string("--codec ") + codec +
                                                    " --row-group-rows 1000 --writer duckdb");
    ASSERT_TRUE(made) << made.error();
    const std::string out = *made;
    for (const char* table : {"lineitem", "orders", "customer", "part", "supplier", "nation", "region"}) {
      files.push_back(out + "/" + table + ".parquet");
      sqls.push_back(peer_query(files.back()));
      ASSERT_FALSE(sqls.back().empty()) << files.back();
    }
  }
  const auto peer = peer_rows_each(sqls);
  ASSERT_EQ(peer.size(), files.size());
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    compare_with_peer(files[f], peer[f]);
  }
}

// Snappy dictionary pages of fixed-width entries decompressed straight
// into the dictionary, and decimals stored as INT64 in them (the TPC-H
// prices, as pyarrow writes them) widened entry by entry as they are
// gathered, give the very arrays of the old roads (the dictionary copied
// out of the page buffer, a 16-byte copy of it widened first): every
// column read whole, and the kept rows of sparse, scattered and run-shaped
// filters taken from the pages against decoding every row and filtering
// afterwards on the old roads.
TEST(DictionaryRoadsTest, InPlaceAndWidenedAsGatheredEqualTheOldRoads) {
  if (const std::string missing = test_support::tpch_unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  auto made = test_support::tpch_data("0.002");
  ASSERT_TRUE(made) << made.error();
  const std::string path = *made + "/lineitem.parquet";
  const auto read_on = [&](bool new_roads, ReaderOptions o) {
    set_widen_on_gather(new_roads);
    set_dictionary_in_place(new_roads);
    auto got = read_file(path, o);
    set_widen_on_gather(true);
    set_dictionary_in_place(true);
    return got;
  };
  auto first = read_on(false, {});
  ASSERT_TRUE(first) << first.error();
  auto gathered = read_on(true, {});
  ASSERT_TRUE(gathered) << gathered.error();
  expect_identical(*gathered, *first);
  size_t decimals = 0;
  for (const auto& f : (*first)[0]->schema->fields) decimals += f->type->to_string().starts_with("Decimal128");
  ASSERT_GE(decimals, 4u);
  const size_t roots = (*first)[0]->schema->fields.size();
  for (const auto& [name, keep] : kKeepPatterns) {
    SCOPED_TRACE(name);
    int64_t row = 0;
    ReaderOptions on;
    on.batch_rows = 700;
    on.row_filter = filter_keeping(roots, 0, keep, row);
    ReaderOptions off = on;
    off.gather_from_pages = false;
    const auto fast = read_both_roads(row, [&] { return read_on(true, on); }, [&] { return read_on(false, off); });
    for (size_t c = 0; c < roots; ++c) {
      const auto want = kept_cells(column_cells(*first, c), keep);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(column_cells(fast, c), want) << "column " << c;
    }
  }
}

// A table of every written type, with NULLs, empty strings and many row
// groups, read back by hyparquet and by the peer engine.
TEST(WriterInteropTest, IndependentReadersSeeWhatWeWrote) {
  std::string why;
  if (!node_ready(why)) GTEST_SKIP() << why;
  TempDir dir;
  auto schema = arrow::schema({arrow::field("i64", arrow::int64()), arrow::field("i32", arrow::int32(), false),
                               arrow::field("d", arrow::date32()), arrow::field("f", arrow::float64()),
                               arrow::field("b", arrow::boolean()), arrow::field("s", arrow::utf8()),
                               arrow::field("bin", arrow::binary()), arrow::field("dec", arrow::decimal128(18, 3)),
                               arrow::field("wide", arrow::decimal128(38, 0))});
  const int64_t n = 2500;
  std::mt19937_64 rng(99);
  arrow::PrimitiveBuilder<int64_t> i64(arrow::int64());
  arrow::PrimitiveBuilder<int32_t> i32(arrow::int32());
  arrow::PrimitiveBuilder<int32_t> d(arrow::date32());
  arrow::PrimitiveBuilder<double> f(arrow::float64());
  arrow::BooleanBuilder b;
  arrow::BinaryBuilder s(arrow::utf8()), bin(arrow::binary());
  arrow::Decimal128Builder dec(arrow::decimal128(18, 3)), wide(arrow::decimal128(38, 0));
  __int128 big = 1;
  for (int k = 0; k < 37; ++k) big *= 10;
  for (int64_t r = 0; r < n; ++r) {
    const bool null = r % 7 == 3;
    null ? i64.append_null() : i64.append(int64_t(rng()));
    i32.append(int32_t(rng()));
    null ? d.append_null() : d.append(int32_t(rng() % 40000) - 10000);
    null ? f.append_null() : f.append(double(int64_t(rng() % 2000000) - 1000000) / 64.0);
    null ? b.append_null() : b.append(rng() % 2);
    if (null) s.append_null();
    else s.append(r % 5 == 0 ? "" : "v\xC3\xA9" + std::to_string(rng() % 1000));
    if (null) bin.append_null();
    else bin.append(std::string("\x00\xff", 2) + std::to_string(r));
    null ? dec.append_null() : dec.append(__int128(int64_t(rng() % 2000000000000LL) - 1000000000000LL));
    null ? wide.append_null() : wide.append(r % 2 ? big * 9 + r : -big * 9 - r);
  }
  auto batch = arrow::RecordBatch::make_unchecked(
      schema, {i64.finish(), i32.finish(), d.finish(), f.finish(), b.finish(), *s.finish(), *bin.finish(),
               *dec.finish(), *wide.finish()},
      n);
  for (int64_t rows : {n, int64_t(0)}) {
    SCOPED_TRACE(rows);
    const std::string file = dir.path() + "/ours-" + std::to_string(rows) + ".parquet";
    {
      FILE* fp = std::fopen(file.c_str(), "wb");
      ASSERT_TRUE(fp);
      FdSink sink(fileno(fp));
      auto w = FileWriter::open(sink, schema, {300});
      ASSERT_TRUE(w);
      if (rows) { ASSERT_TRUE((*w)->write(*batch)); }
      ASSERT_TRUE((*w)->close());
      std::fclose(fp);
    }
    auto md = read_metadata_file(file);
    ASSERT_TRUE(md);
    EXPECT_EQ((*md)->num_row_groups(), (rows + 299) / 300);
    std::vector<arrow::BatchRef> want;
    if (rows) want.push_back(batch);
    // The peer, exactly.
    compare_with_peer(file);
    auto peer = peer_rows("SELECT count(*) FROM read_parquet('" + file + "')");
    ASSERT_EQ(peer.size(), 1u);
    EXPECT_EQ(peer[0][0], std::to_string(rows));
    // hyparquet: numbers are JS doubles, so decimals and floats compare
    // numerically.
    auto hyp = hyparquet_rows(file);
    if (rows == 0) {
      EXPECT_TRUE(hyp.empty() || (hyp.size() == 1 && hyp[0] == std::vector<std::string>{""}));
      continue;
    }
    ASSERT_EQ(int64_t(hyp.size()), rows);
    for (size_t c = 0; c < schema->num_fields(); ++c) {
      const auto& field = *schema->field(c);
      auto cells = column_cells(want, c);
      for (int64_t r = 0; r < rows; ++r) {
        const std::string& theirs = hyp[size_t(r)][c];
        const std::string ours = ours_for_peer(field, cells[size_t(r)]);
        if (field.type->id == arrow::TypeId::Float64 || field.type->id == arrow::TypeId::Decimal128) {
          EXPECT_TRUE(same_number(ours, theirs)) << field.name << " row " << r << ": " << ours << " vs " << theirs;
        } else {
          ASSERT_EQ(ours, lower(theirs)) << field.name << " row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::parquet
