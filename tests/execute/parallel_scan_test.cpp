// Parallel scans deliver exactly the serial scan's batches, in row-group
// order, for any worker count; every lane is joined and the budget and the
// worker slots come back, after success, early drop and failure.
#include "parallel_scan.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "parquet/writer.h"

namespace quorlix {
namespace {

namespace fs = std::filesystem;

struct File {
  std::string path;
  std::vector<int64_t> values;
};

// Writes `batch` to `path` as a Parquet file of `group_rows` rows a group.
void write_groups(const arrow::SchemaRef& schema, const arrow::RecordBatch& batch, int64_t group_rows,
                  const std::string& path) {
  parquet::StringSink sink;
  parquet::WriterOptions wo;
  wo.max_row_group_rows = group_rows;
  auto writer = parquet::FileWriter::open(sink, schema, wo);
  EXPECT_TRUE((*writer)->write(batch));
  EXPECT_TRUE((*writer)->close());
  std::ofstream(path, std::ios::binary) << sink.bytes();
}

File write_file(const fs::path& dir, uint64_t seed, int64_t rows, int64_t group_rows) {
  std::mt19937_64 rng(seed);
  arrow::PrimitiveBuilder<int64_t> ints(arrow::int64());
  arrow::BinaryBuilder texts(arrow::utf8());
  File f;
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t v = int64_t(rng() % 1000000);
    f.values.push_back(v);
    ints.append(v);
    texts.append("row" + std::to_string(v));
  }
  auto schema = arrow::schema({arrow::field("v", arrow::int64(), false),
                               arrow::field("s", arrow::utf8(), false)});
  auto batch = arrow::RecordBatch::make(schema, {ints.finish(), *texts.finish()});
  f.path = (dir / ("f" + std::to_string(seed) + ".parquet")).string();
  write_groups(schema, **batch, group_rows, f.path);
  return f;
}

Result<std::vector<int64_t>> scan(const File& f, uint64_t workers, uint64_t batch_rows,
                                  const memory::Budget& budget, bool* was_parallel,
                                  int64_t stop_after = -1) {
  execute::Options options;
  options.workers = workers;
  options.batch_rows = batch_rows;
  options.memory_bytes = budget.limit();
  QX_ASSIGN_OR_RETURN(int fd, parquet_scan::open_read_only(f.path));
  QX_ASSIGN_OR_RETURN(auto metadata, parquet_scan::external_metadata(fd));
  QX_ASSIGN_OR_RETURN(auto reader, parquet_scan::Reader::with_transform(
                                       f.path, fd, metadata, parquet::ProjectionMask::all(),
                                       nullptr, std::nullopt, options, budget));
  *was_parallel = reader->parallel() != nullptr;
  std::vector<int64_t> out;
  while (true) {
    QX_ASSIGN_OR_RETURN(auto batch, reader->next());
    if (!batch) break;
    EXPECT_LE((*batch)->num_rows, int64_t(batch_rows));
    const auto* v = (*batch)->column(0)->values<int64_t>();
    out.insert(out.end(), v, v + (*batch)->num_rows);
    if (stop_after >= 0 && int64_t(out.size()) >= stop_after) break;  // drop early
  }
  if (const auto* p = reader->parallel(); p && stop_after < 0) {
    const auto s = p->statistics();
    EXPECT_EQ(s.groups_completed, uint64_t(metadata->num_row_groups()));
    EXPECT_EQ(s.queued_batches_now, 0u);
    EXPECT_EQ(s.queued_bytes_now, 0u);
  }
  return out;
}

// The first column's values of every batch the reader delivers, and the
// failure that ended the scan, if any.
std::pair<std::vector<int64_t>, std::string> drain(parquet_scan::Reader& reader) {
  std::vector<int64_t> got;
  while (true) {
    auto next = reader.next();
    if (!next) return {std::move(got), next.error()};
    if (!*next) return {std::move(got), ""};
    const auto* v = (**next)->column(0)->values<int64_t>();
    got.insert(got.end(), v, v + (**next)->num_rows);
  }
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class ParallelScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx-pscan-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ParallelScanTest, SameRowsInSameOrderForEveryWorkerCount) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 6; ++round) {
    const int64_t rows = 1 + int64_t(rng() % 20000);
    const int64_t group_rows = 1 + int64_t(rng() % 3000);
    const uint64_t batch_rows = 1 + rng() % 700;
    File f = write_file(dir_, uint64_t(round), rows, group_rows);
    for (uint64_t workers : {1, 2, 8, 64}) {
      memory::Budget budget(uint64_t(1) << 30);
      bool parallel = false;
      auto got = scan(f, workers, batch_rows, budget, &parallel);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, f.values) << "workers " << workers << " rows " << rows;
      EXPECT_EQ(parallel, workers >= 2 && rows > group_rows);
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(budget.active_workers(), 0u);
    }
  }
}

TEST_F(ParallelScanTest, EarlyDropAndTightBudgetGiveEverythingBack) {
  File f = write_file(dir_, 99, 50000, 1000);
  {
    memory::Budget budget(uint64_t(1) << 30);
    bool parallel = false;
    auto got = scan(f, 8, 100, budget, &parallel, 150);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(parallel);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.active_workers(), 0u);
  }
  for (uint64_t limit : {uint64_t{20000}, uint64_t{60000}, uint64_t{200000}}) {
    memory::Budget budget(limit);
    bool parallel = false;
    auto got = scan(f, 8, 1000, budget, &parallel);
    if (!got) EXPECT_TRUE(got.error().starts_with("resource-limit: accounted memory")) << got.error();
    else EXPECT_EQ(*got, f.values);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.active_workers(), 0u);
  }
}

// Lanes drop the batches the consumer has moved past: a batch the consumer
// keeps stays whole (its values and texts those of the file at its rows),
// and once the reader is gone no batch the consumer let go of is still
// alive, whether the scan ran to its end, was dropped early or cancelled,
// at 2, 5 and 8 workers.
TEST_F(ParallelScanTest, KeptBatchesStayWholeAndDroppedOnesAreFreed) {
  File f = write_file(dir_, 11, 40000, 700);
  for (uint64_t workers : {2, 5, 8}) {
    for (const int ending : {0, 1, 2}) {  // to the end, dropped early, cancelled
      SCOPED_TRACE("workers " + std::to_string(workers) + " ending " + std::to_string(ending));
      memory::Budget budget(uint64_t(1) << 30);
      execute::Options options;
      options.workers = workers;
      options.batch_rows = 300;
      int fd = *parquet_scan::open_read_only(f.path);
      auto metadata = *parquet_scan::external_metadata(fd);
      auto reader = parquet_scan::Reader::with_transform(f.path, fd, metadata, parquet::ProjectionMask::all(),
                                                         nullptr, std::nullopt, options, budget);
      ASSERT_TRUE(reader) << reader.error();
      ASSERT_TRUE((*reader)->parallel());
      std::vector<std::pair<int64_t, arrow::BatchRef>> kept;
      std::vector<std::weak_ptr<const arrow::RecordBatch>> dropped;
      int64_t row = 0;
      for (int i = 0;; ++i) {
        if (ending == 2 && row >= 20000) options.cancel->store(true);
        auto batch = (*reader)->next();
        if (!batch) {
          EXPECT_EQ(ending, 2);
          EXPECT_EQ(batch.error(), "cancelled: query execution");
          break;
        }
        if (!*batch) break;
        if (i % 3 == 0) kept.emplace_back(row, **batch);
        else dropped.push_back(**batch);
        row += (**batch)->num_rows;
        if (ending == 1 && row >= 15000) break;
      }
      if (ending == 0) { EXPECT_EQ(row, int64_t(f.values.size())); }
      reader->reset();
      for (const auto& w : dropped) EXPECT_TRUE(w.expired());
      ASSERT_FALSE(kept.empty());
      for (const auto& [first, batch] : kept) {
        const auto* v = batch->column(0)->values<int64_t>();
        const arrow::ArrayData& texts = *batch->column(1);
        for (int64_t r = 0; r < batch->num_rows; ++r) {
          ASSERT_EQ(v[r], f.values[size_t(first + r)]) << "row " << first + r;
          ASSERT_EQ(texts.binary_value(r), "row" + std::to_string(f.values[size_t(first + r)]));
        }
      }
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(budget.active_workers(), 0u);
    }
  }
}

TEST_F(ParallelScanTest, CancellationStopsTheLanes) {
  File f = write_file(dir_, 5, 30000, 500);
  memory::Budget budget(uint64_t(1) << 30);
  execute::Options options;
  options.workers = 4;
  options.batch_rows = 100;
  int fd = *parquet_scan::open_read_only(f.path);
  auto metadata = *parquet_scan::external_metadata(fd);
  auto reader = parquet_scan::Reader::with_transform(f.path, fd, metadata, parquet::ProjectionMask::all(),
                                                     nullptr, std::nullopt, options, budget);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->next());
  options.cancel->store(true);
  Result<std::optional<arrow::BatchRef>> r = std::optional<arrow::BatchRef>();
  do {
    r = (*reader)->next();
  } while (r && *r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled: query execution");
  reader->reset();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.active_workers(), 0u);
}

// One lane slowed down (a transform that sleeps on that thread only, as a
// lane on a core shared with other work): the rows still arrive exactly in
// the serial order at every worker count, and the other lanes and the
// caller take the groups the slow lane would have read, so it reads only a
// few. Each failing group (a transform error on one group) is reported as
// the serial scan reports it, whoever reads it.
TEST_F(ParallelScanTest, ASlowLaneReadsFewerGroupsAndOrderHolds) {
  constexpr int64_t kGroupRows = 400, kGroups = 48;
  arrow::PrimitiveBuilder<int64_t> ints(arrow::int64());
  std::vector<int64_t> values;
  for (int64_t i = 0; i < kGroupRows * kGroups; ++i) {
    ints.append(i);
    values.push_back(i);
  }
  auto schema = arrow::schema({arrow::field("v", arrow::int64(), false)});
  auto batch = arrow::RecordBatch::make(schema, {ints.finish()});
  const std::string path = (dir_ / "slow.parquet").string();
  write_groups(schema, **batch, kGroupRows, path);
  ASSERT_FALSE(HasFailure());

  for (int64_t failing : {int64_t{-1}, int64_t{5}, int64_t{40}}) {
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      memory::Budget budget(uint64_t(1) << 30);
      execute::Options options;
      options.workers = workers;
      options.batch_rows = 100;
      options.memory_bytes = budget.limit();
      std::mutex mutex;
      std::set<int64_t> slow_groups;
      parquet_scan::Transform transform = [&](arrow::BatchRef b) -> Result<parquet_scan::TransformedBatch> {
        const int64_t group = b->column(0)->values<int64_t>()[0] / kGroupRows;
        if (group == failing) return Err("group " + std::to_string(group) + " refused");
        if (thread_name() == "quorlix-scan-0") {
          std::this_thread::sleep_for(std::chrono::milliseconds(4));
          std::lock_guard lock(mutex);
          slow_groups.insert(group);
        }
        QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::memory_size(*b)));
        return parquet_scan::TransformedBatch{std::move(b), std::move(r), false};
      };
      const int fd = *parquet_scan::open_read_only(path);
      auto metadata = *parquet_scan::external_metadata(fd);
      auto reader = parquet_scan::Reader::with_transform(path, fd, metadata, parquet::ProjectionMask::all(),
                                                         nullptr, transform, options, budget);
      ASSERT_TRUE(reader) << reader.error();
      auto [got, error] = drain(**reader);
      const bool parallel = (*reader)->parallel() != nullptr;
      reader->reset();
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(budget.active_workers(), 0u);
      EXPECT_EQ(parallel, workers >= 2);
      if (failing < 0) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(got, values) << "workers " << workers;
      } else {
        // The rows before the failing group, then its error.
        EXPECT_EQ(error, "group " + std::to_string(failing) + " refused") << "workers " << workers;
        EXPECT_EQ(got, std::vector<int64_t>(values.begin(), values.begin() + failing * kGroupRows))
            << "workers " << workers;
      }
      // Seven fast readers besides it take most of the 48 groups: a fixed
      // stride would have left it every seventh group (six or more).
      if (workers == 8 && failing < 0) { EXPECT_LE(slow_groups.size(), 4u) << "slow lane groups"; }
    }
  }
}

// Readers the budget refuses before any batch of their group has gone on
// (forced through the test builds' refusal hook) give the group back: a
// lane then stops and the consumer reads the group itself, a group the
// calling thread read ahead is read again once awaited. The rows arrive
// exactly in the serial order at every worker count; a refusal of the
// awaited group on the calling thread fails the scan with the budget's
// message after the rows before that group, as the serial scan fails.
TEST_F(ParallelScanTest, RefusedReadersGiveTheirGroupsBack) {
  constexpr int64_t kGroupRows = 400, kGroups = 48;
  arrow::PrimitiveBuilder<int64_t> ints(arrow::int64());
  std::vector<int64_t> values;
  for (int64_t i = 0; i < kGroupRows * kGroups; ++i) {
    ints.append(i * 7 % 1000);
    values.push_back(i * 7 % 1000);
  }
  auto schema = arrow::schema({arrow::field("v", arrow::int64(), false)});
  auto batch = arrow::RecordBatch::make(schema, {ints.finish()});
  const std::string path = (dir_ / "refused.parquet").string();
  write_groups(schema, **batch, kGroupRows, path);
  ASSERT_FALSE(HasFailure());
  struct Unhook {
    ~Unhook() { parallel_scan::testing::set_refusals({}); }
  } unhook;
  const std::string refusal = "resource-limit: accounted memory (refused by a test)";

  struct Case {
    const char* name;
    // Refuse (reader, group), with the groups refused so far.
    std::function<bool(size_t, uint64_t, std::set<uint64_t>&)> refuse;
    int64_t failing;  // the group whose refusal fails the scan, or -1
    bool lanes_complete_none;
  };
  const std::vector<Case> cases = {
      {"every lane and read ahead refused",
       [](size_t r, uint64_t, std::set<uint64_t>&) { return r != parallel_scan::testing::kCaller; }, -1, true},
      {"odd groups refused to lanes, every read ahead on the caller",
       [](size_t r, uint64_t g, std::set<uint64_t>&) {
         if (r == parallel_scan::testing::kCaller) return false;
         return r == parallel_scan::testing::kCallerAhead || g % 2 == 1;
       },
       -1, false},
      {"each group refused once, to whoever reads it first",
       [](size_t r, uint64_t g, std::set<uint64_t>& once) {
         return r != parallel_scan::testing::kCaller && once.insert(g).second;
       },
       -1, false},
      {"group 7 refused to every reader",
       [](size_t, uint64_t g, std::set<uint64_t>&) { return g == 7; }, 7, false},
  };
  for (const auto& c : cases) {
    for (uint64_t workers : {1u, 2u, 5u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      std::mutex mutex;
      std::set<uint64_t> once;
      parallel_scan::testing::set_refusals([&](size_t r, uint64_t g) {
        std::lock_guard lock(mutex);
        return c.refuse(r, g, once);
      });
      memory::Budget budget(uint64_t(1) << 30);
      execute::Options options;
      options.workers = workers;
      options.batch_rows = 100;
      options.memory_bytes = budget.limit();
      // The consumer takes its time, so lanes start while groups are left.
      parquet_scan::Transform slow = [&](arrow::BatchRef b) -> Result<parquet_scan::TransformedBatch> {
        if (!thread_name().starts_with("quorlix-scan-")) std::this_thread::sleep_for(std::chrono::microseconds(300));
        QX_ASSIGN_OR_RETURN(memory::Reservation r, budget.reserve(arrow::memory_size(*b)));
        return parquet_scan::TransformedBatch{std::move(b), std::move(r), false};
      };
      const int fd = *parquet_scan::open_read_only(path);
      auto metadata = *parquet_scan::external_metadata(fd);
      auto reader = parquet_scan::Reader::with_transform(path, fd, metadata, parquet::ProjectionMask::all(),
                                                         nullptr, slow, options, budget);
      ASSERT_TRUE(reader) << reader.error();
      auto [got, error] = drain(**reader);
      if (workers == 1) {
        EXPECT_EQ((*reader)->parallel(), nullptr);
      } else {
        const auto s = (*reader)->parallel()->statistics();
        if (c.failing < 0) {
          EXPECT_EQ(s.groups_completed, uint64_t(kGroups));
          EXPECT_GE(s.groups_handed_back + s.groups_put_off, 1u);
          EXPECT_LE(s.groups_handed_back, workers - 1);
        }
        if (c.lanes_complete_none) {
          EXPECT_EQ(s.groups_read_by_caller, uint64_t(kGroups));
          EXPECT_GE(s.groups_handed_back, 1u);
        }
      }
      reader->reset();
      EXPECT_EQ(budget.used(), 0u);
      EXPECT_EQ(budget.active_workers(), 0u);
      if (c.failing < 0 || workers == 1) {
        // The serial scan reads no group ahead, so the hook never fires there.
        EXPECT_EQ(error, "");
        EXPECT_EQ(got, values);
      } else {
        EXPECT_EQ(error, refusal);
        EXPECT_EQ(got, std::vector<int64_t>(values.begin(), values.begin() + c.failing * kGroupRows));
      }
    }
  }
}

}  // namespace
}  // namespace quorlix

namespace quorlix {
namespace {

TEST(OpenReadOnlyTest, RefusesWhatIsNotARegularFile) {
  const std::string fifo = "/tmp/qx-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = parquet_scan::open_read_only(fifo);  // must not block
  ::unlink(fifo.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Parquet error: not a regular file");
  EXPECT_FALSE(parquet_scan::open_read_only("/dev/null"));
  EXPECT_FALSE(parquet_scan::open_read_only("/tmp"));
  EXPECT_FALSE(parquet_scan::open_read_only(std::string("/tmp/x\0y", 8)));
}

}  // namespace
}  // namespace quorlix
