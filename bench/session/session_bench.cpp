// Session benchmarks: INSERT of 10,000 literal rows into tables already
// holding 0, 100,000 and 1,000,000 rows (each INSERT rewrites the table's
// whole snapshot), and snapshot write throughput beside a plain sequential
// write(2) of the same number of bytes (the baseline, in the same run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "session.h"

namespace {

using quorlix::session::Session;

constexpr int64_t kInsertRows = 10'000;

std::string temp_root() {
  char tmpl[] = "/tmp/qx-session-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

std::unique_ptr<Session> open_session(const std::string& root) {
  quorlix::execute::Options o;
  o.workers = 1;
  o.memory_bytes = uint64_t(4) << 30;
  auto s = Session::create(root, std::move(o), quorlix::session::Limits{uint64_t(1) << 30});
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

void must(const quorlix::session::Expected<quorlix::session::Outcome>& r) {
  if (!r) throw std::runtime_error(r.error().message);
}

std::string values(int64_t start, int64_t rows) {
  std::string sql = "INSERT INTO t VALUES ";
  for (int64_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += "(" + std::to_string(start + i) + ", 'name" + std::to_string(start + i) + "', " +
           std::to_string((start + i) % 1000) + ".25)";
  }
  return sql;
}

// INSERT of 10,000 rows into a table of state.range(0) rows. The table grows
// by 10,000 rows per iteration; the largest size starts 50,000 rows below
// the 1,000,000-row table limit so that five iterations end exactly on it.
void BM_Insert10k(benchmark::State& state) {
  const std::string root = temp_root();
  auto session = open_session(root);
  must(session->execute_sql_mode("CREATE TABLE t(id INTEGER, name TEXT, amount DECIMAL(12,2))", 0));
  int64_t next = 0;
  for (; next < state.range(0); next += 30'000) {
    must(session->execute_sql_mode(values(next, std::min<int64_t>(30'000, state.range(0) - next)), 0));
  }
  next = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string sql = values(next, kInsertRows);
    next += kInsertRows;
    state.ResumeTiming();
    must(session->execute_sql_mode(sql, 0));
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
  session.reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Insert10k)->Arg(0)->Arg(100'000)->Arg(950'000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// File size of the last snapshot benchmark, so that the baseline writes the
// same number of bytes.
uint64_t g_snapshot_bytes = 0;

// Snapshot write of a 1,000,000-row table (bytes per second of file).
void BM_SnapshotWrite(benchmark::State& state) {
  const std::string root = temp_root();
  auto session = open_session(root);
  must(session->execute_sql_mode("CREATE TABLE t(id INTEGER, name TEXT, amount DECIMAL(12,2))", 0));
  for (int64_t next = 0; next < 1'000'000; next += 30'000) {
    must(session->execute_sql_mode(values(next, std::min<int64_t>(30'000, 1'000'000 - next)), 0));
  }
  const auto& table = session->tables().at("t");
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto written = session->write_snapshot(table.schema, table.batches);
    if (!written) throw std::runtime_error(written.error().message);
    bytes = written->size_bytes;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["file_bytes"] = double(bytes);
  g_snapshot_bytes = bytes;
  session.reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Baseline: the same number of bytes written sequentially in 8 KiB writes to
// a new file, then unlinked.
void BM_SequentialWriteBaseline(benchmark::State& state) {
  const std::string root = temp_root();
  const size_t total = size_t(g_snapshot_bytes ? g_snapshot_bytes : uint64_t(state.range(0)));
  std::string block(8192, 'x');
  for (auto _ : state) {
    const std::string path = root + "/plain.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (size_t done = 0; done < total; done += block.size()) {
      if (::write(fd, block.data(), std::min(block.size(), total - done)) < 0) throw std::runtime_error("write");
    }
    ::close(fd);
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
  std::filesystem::remove_all(root);
}
// The argument is only used when the snapshot benchmark was filtered out.
BENCHMARK(BM_SequentialWriteBaseline)->Arg(38 << 20)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
