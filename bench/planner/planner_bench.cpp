// Planning cost: rel::prepare_with_local_files (parse, plan, inline, prune,
// shared-scan choice, provenance check) against bind::parse of the same
// text, which every road pays. Files are small: planning reads footers only.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "arrow/array.h"
#include "bind.h"
#include "parquet/writer.h"
#include "rel/planner.h"

namespace {

using namespace quorlix;

// Planning is timed against a real Parquet file that this fixture writes to a fresh temporary
// directory and removes on destruction. The table t has 1000 rows and eight int64 columns, where
// column c holds i * (c + 1), so row 100 has 300 in c2. Both benchmarks take an index into the
// same query list, which lets a parse time be subtracted from the prepare time for the same text.
// No query is executed.
struct Files {
  std::string dir;
  rel::TableMap tables;
  Files() {
    char tmpl[] = "/tmp/qx-planner-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<arrow::FieldRef> fields;
    std::vector<arrow::ArrayRef> columns;
    for (int c = 0; c < 8; ++c) {
      fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
      arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
      for (int64_t i = 0; i < 1000; ++i) b.append(i * (c + 1));
      columns.push_back(b.finish());
    }
    auto schema = arrow::schema(fields);
    parquet::StringSink sink;
    auto writer = parquet::FileWriter::open(sink, schema);
    (void)(*writer)->write(**arrow::RecordBatch::make(schema, columns, 1000));
    (void)(*writer)->close();
    // The bytes are taken only after close(), because a Parquet file ends with its footer. The
    // temporary stream is flushed and closed at the end of this statement.
    std::ofstream(dir + "/t.parquet", std::ios::binary) << sink.bytes();
    tables["t"] = dir + "/t.parquet";
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

const char* kQueries[] = {
    "SELECT c0, c1 + c2 FROM t WHERE c3 > 10 ORDER BY 1 LIMIT 5",
    "SELECT c0, sum(c1), count(*) FROM t WHERE c2 BETWEEN 1 AND 500 GROUP BY c0 HAVING count(*) > 1",
    "WITH w AS (SELECT c0, c1 FROM t) SELECT c0 FROM w UNION SELECT c1 FROM w EXCEPT SELECT c2 FROM t",
};

void BM_ParseBaseline(benchmark::State& state) {
  const char* sql = kQueries[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(bind::parse(sql));
}

void BM_Prepare(benchmark::State& state) {
  // Static because the library may call this function several times per argument; the file is
  // written once, outside the timed loop.
  static Files files;
  const char* sql = kQueries[state.range(0)];
  execute::Options options;
  options.memory_bytes = uint64_t(1) << 30;
  const rel::ViewMap views;
  for (auto _ : state) {
    auto prepared = rel::prepare_with_local_files(sql, files.tables, options, views, nullptr);
    if (!prepared) state.SkipWithError(prepared.error().c_str());
    benchmark::DoNotOptimize(prepared);
  }
}

BENCHMARK(BM_ParseBaseline)->DenseRange(0, 2);
BENCHMARK(BM_Prepare)->DenseRange(0, 2);

}  // namespace
