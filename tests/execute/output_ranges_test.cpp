// Output ranges under a budget: a range the budget refuses goes as smaller
// batches of the same rows, at every worker count, while a budget too small
// for a single group, a range over an eighth of the budget, or ranges cut
// at given positions, fail with the refusal the whole range gets when
// pieces are turned off. Windows built beside the sink, and ranges of a few
// groups each built one at a time, give the batches of windows built one
// after another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execute/stream.h"
#include "memory.h"

namespace quorlix::execute {
namespace {

constexpr uint64_t kGroups = 1000;
constexpr uint64_t kStep = 100;
constexpr uint64_t kBytesPerGroup = 1000;

struct Outcome {
  Status status = Ok();
  std::vector<int64_t> values;     // every value the sink saw, in order
  std::vector<int64_t> batches;    // the rows of each batch
};

// Groups [0, kGroups) at `free` bytes of room in a budget of `limit`:
// group g's value is 3g + 1; `failing` names a group whose range fails to
// build, `refused` one whose batch the sink fails on; ranges of `step`
// groups.
Outcome outcome(uint64_t free, uint64_t workers, bool pieces, uint64_t failing = kGroups,
                uint64_t limit = uint64_t(64) << 20, bool positioned = false, uint64_t step = kStep,
                uint64_t refused = kGroups, bool overlapped = true, uint64_t spread = 1,
                bool sparse_alone = false) {
  testing::set_output_pieces(pieces);
  testing::set_overlapped_output(overlapped);
  testing::set_sparse_ranges_alone(sparse_alone);
  memory::Budget budget(limit);
  auto taken = budget.reserve(limit - free);
  EXPECT_TRUE(taken);
  Options options;
  options.workers = workers;
  options.memory_bytes = limit;
  Metrics metrics;
  std::vector<uint64_t> positions;
  for (uint64_t g = 0; g < kGroups; ++g) positions.push_back(g * spread);
  Outcome out;
  out.status = output_ranges(
      kGroups, step, options, budget,
      [](uint64_t first, uint64_t end) -> Result<uint64_t> { return (end - first) * kBytesPerGroup; },
      [&](uint64_t first, uint64_t end) -> Result<arrow::BatchRef> {
        if (first <= failing && failing < end) return Err("output failed at " + std::to_string(failing));
        arrow::PrimitiveBuilder<int64_t> b(arrow::int64());
        for (uint64_t g = first; g < end; ++g) b.append(int64_t(3 * g + 1));
        auto batch = arrow::RecordBatch::make(arrow::schema({arrow::field("v", arrow::int64())}), {b.finish()});
        if (!batch) return Err(batch.error());
        return *batch;
      },
      metrics, [&](arrow::BatchRef batch) -> Status {
        const auto& column = *batch->column(0);
        const int64_t first = column.values<int64_t>()[0];
        if (first <= int64_t(3 * refused + 1) && int64_t(3 * refused + 1) <= column.values<int64_t>()[batch->num_rows - 1]) {
          return Err("sink refused " + std::to_string(refused));
        }
        for (int64_t i = 0; i < batch->num_rows; ++i) out.values.push_back(column.values<int64_t>()[i]);
        out.batches.push_back(batch->num_rows);
        return Ok();
      },
      positioned ? &positions : nullptr);
  testing::set_output_pieces(true);
  testing::set_overlapped_output(true);
  testing::set_sparse_ranges_alone(true);
  EXPECT_EQ(budget.used(), limit - free) << "every output reservation given back";
  return out;
}

std::vector<int64_t> expected_values() {
  std::vector<int64_t> v;
  for (uint64_t g = 0; g < kGroups; ++g) v.push_back(int64_t(3 * g + 1));
  return v;
}

TEST(OutputRanges, RefusedRangesGoInPiecesWithTheSameRows) {
  for (uint64_t workers : {1, 2, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    // Room for every range: both roads give the ranges as they are.
    for (bool pieces : {false, true}) {
      const Outcome roomy = outcome(uint64_t(32) << 20, workers, pieces);
      ASSERT_TRUE(roomy.status) << roomy.status.error();
      EXPECT_EQ(roomy.values, expected_values());
      EXPECT_EQ(roomy.batches, std::vector<int64_t>(kGroups / kStep, int64_t(kStep)));
    }
    // Room for 60 groups beside a range of 100 (and for 2.5 of them): the
    // old road fails with the budget's refusal of the range; pieces give
    // every row in order in batches of at most half the room.
    for (uint64_t room_groups : {60, 2}) {
      SCOPED_TRACE("room for groups " + std::to_string(room_groups));
      const uint64_t free = room_groups * kBytesPerGroup + kBytesPerGroup / 2;
      const Outcome old_road = outcome(free, workers, false);
      ASSERT_FALSE(old_road.status);
      EXPECT_TRUE(memory::is_memory_exhaustion(old_road.status.error())) << old_road.status.error();
      EXPECT_NE(old_road.status.error().find("requested " + std::to_string(kStep * kBytesPerGroup)),
                std::string::npos)
          << old_road.status.error();
      const Outcome pieces = outcome(free, workers, true);
      ASSERT_TRUE(pieces.status) << pieces.status.error();
      EXPECT_EQ(pieces.values, expected_values());
      for (int64_t rows : pieces.batches) EXPECT_LE(uint64_t(rows), room_groups / 2);
    }
    // No room for one group beside as much again: both roads fail with the
    // same refusal.
    const Outcome old_road = outcome(kBytesPerGroup * 3 / 2, workers, false);
    const Outcome pieces = outcome(kBytesPerGroup * 3 / 2, workers, true);
    ASSERT_FALSE(old_road.status);
    ASSERT_FALSE(pieces.status);
    EXPECT_TRUE(memory::is_memory_exhaustion(pieces.status.error()));
    EXPECT_EQ(pieces.status.error(), old_road.status.error());
    EXPECT_TRUE(pieces.values.empty());
    // A range over an eighth of the budget is refused as before.
    const uint64_t small = 8 * kStep * kBytesPerGroup - 8;
    const Outcome old_small = outcome(60 * kBytesPerGroup, workers, false, kGroups, small);
    const Outcome pieces_small = outcome(60 * kBytesPerGroup, workers, true, kGroups, small);
    ASSERT_FALSE(old_small.status);
    ASSERT_FALSE(pieces_small.status);
    EXPECT_EQ(pieces_small.status.error(), old_small.status.error());
    EXPECT_TRUE(memory::is_memory_exhaustion(pieces_small.status.error()));
    // Ranges cut at given positions keep their cuts: refused as before.
    const Outcome old_cut = outcome(60 * kBytesPerGroup, workers, false, kGroups, uint64_t(64) << 20, true);
    const Outcome pieces_cut = outcome(60 * kBytesPerGroup, workers, true, kGroups, uint64_t(64) << 20, true);
    ASSERT_FALSE(old_cut.status);
    ASSERT_FALSE(pieces_cut.status);
    EXPECT_EQ(pieces_cut.status.error(), old_cut.status.error());
    // A range failing to build fails the output with its own message on
    // both roads; in pieces, only rows before the failing group were sent.
    const Outcome roomy_failure = outcome(uint64_t(32) << 20, workers, false, 537);
    const Outcome piece_failure = outcome(60 * kBytesPerGroup, workers, true, 537);
    ASSERT_FALSE(roomy_failure.status);
    ASSERT_FALSE(piece_failure.status);
    EXPECT_EQ(piece_failure.status.error(), roomy_failure.status.error());
    for (int64_t v : piece_failure.values) EXPECT_LT(v, int64_t(3 * 537 + 1));
  }
}

// One case of the tests below: the room free, the group whose range fails
// to build and the one whose batch the sink fails on (kGroups: none).
struct RangeCase {
  const char* name;
  uint64_t free;
  uint64_t failing = kGroups;
  uint64_t refused = kGroups;
};

// Windows built while the window before goes to the sink give the batches,
// boundaries, order and first failure of windows built one after another:
// ranges of 10 groups make windows of 32, 32, 32 and 4 ranges. Room for
// every window beside the one passed on; for one window only (the next is
// reserved again once the window before went); for a few ranges only (each
// range alone); a range failing to build or a batch the sink fails on in
// the first, a middle or the last window.
TEST(OutputRanges, OverlappedWindowsGiveTheWindowAtATimeBatches) {
  constexpr uint64_t kSmallStep = 10;
  const uint64_t window_bytes = 32 * kSmallStep * kBytesPerGroup;
  const RangeCase cases[] = {
      {"roomy", uint64_t(32) << 20},
      {"one window of room", window_bytes + 8 * kBytesPerGroup},
      {"a few ranges of room", 5 * kSmallStep * kBytesPerGroup},
      {"build fails in the first window", uint64_t(32) << 20, 57},
      {"build fails in a middle window", uint64_t(32) << 20, 655},
      {"build fails in the last range", uint64_t(32) << 20, 999},
      {"sink fails in the first window", uint64_t(32) << 20, kGroups, 3},
      {"sink fails in a middle window", uint64_t(32) << 20, kGroups, 333},
      {"sink fails in the last window", uint64_t(32) << 20, kGroups, 981},
      {"sink fails with one window of room", window_bytes + 8 * kBytesPerGroup, kGroups, 641},
  };
  for (uint64_t workers : {2, 3, 8}) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      const Outcome before = outcome(c.free, workers, true, c.failing, uint64_t(64) << 20, false, kSmallStep,
                                     c.refused, false);
      const Outcome overlapped = outcome(c.free, workers, true, c.failing, uint64_t(64) << 20, false,
                                         kSmallStep, c.refused, true);
      EXPECT_EQ(overlapped.values, before.values);
      EXPECT_EQ(overlapped.batches, before.batches);
      ASSERT_EQ(bool(overlapped.status), bool(before.status));
      if (!before.status) {
        EXPECT_EQ(overlapped.status.error(), before.status.error());
      }
      // Against the rows themselves: every group up to the first failure,
      // in batches of the step.
      const uint64_t stop = std::min(c.failing, c.refused) / kSmallStep * kSmallStep;
      std::vector<int64_t> expected = expected_values();
      expected.resize(size_t(stop));
      EXPECT_EQ(overlapped.values, expected);
      EXPECT_EQ(overlapped.batches, std::vector<int64_t>(size_t(stop / kSmallStep), int64_t(kSmallStep)));
      if (c.failing < kGroups) {
        EXPECT_EQ(overlapped.status.error(), "output failed at " + std::to_string(c.failing));
      } else if (c.refused < kGroups) {
        EXPECT_EQ(overlapped.status.error(), "sink refused " + std::to_string(c.refused));
      } else {
        EXPECT_TRUE(overlapped.status) << overlapped.status.error();
      }
    }
  }
}

// Ranges of a few groups each (groups at positions 37 apart, cut where
// the groups of all would have been cut: 2 or 3 to a range) go one at a
// time on the calling thread, against windows on helpers
// (testing::set_sparse_ranges_alone(false)): the same batches, boundaries,
// order and first failure, with room for every range, for a few, for none
// beside one group, a range failing to build, a batch the sink fails on.
TEST(OutputRanges, SparseRangesAloneGiveTheWindowsBatches) {
  constexpr uint64_t kSpread = 37;
  const RangeCase cases[] = {
      {"roomy", uint64_t(32) << 20},
      {"a few ranges of room", 5 * kBytesPerGroup},
      {"room for one group", kBytesPerGroup * 3 / 2},
      {"build fails in a middle range", uint64_t(32) << 20, 537},
      {"build fails in the last range", uint64_t(32) << 20, 999},
      {"sink fails in the first range", uint64_t(32) << 20, kGroups, 1},
      {"sink fails in a middle range", uint64_t(32) << 20, kGroups, 333},
  };
  for (uint64_t workers : {2, 8}) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      const Outcome windows = outcome(c.free, workers, true, c.failing, uint64_t(64) << 20, true, kStep, c.refused,
                                      true, kSpread, false);
      const Outcome alone = outcome(c.free, workers, true, c.failing, uint64_t(64) << 20, true, kStep, c.refused,
                                    true, kSpread, true);
      EXPECT_EQ(alone.values, windows.values);
      EXPECT_EQ(alone.batches, windows.batches);
      ASSERT_EQ(bool(alone.status), bool(windows.status));
      if (!windows.status) {
        EXPECT_EQ(alone.status.error(), windows.status.error());
      }
      if (c.free < 2 * kBytesPerGroup) {
        EXPECT_TRUE(memory::is_memory_exhaustion(alone.status.error())) << alone.status.error();
        continue;
      }
      // Against the rows themselves: the ranges of the groups' positions
      // before the range of the first failure.
      std::vector<int64_t> batches, values;
      const uint64_t stop = std::min(c.failing, c.refused);
      for (uint64_t g = 0; g < kGroups; ++g) {
        const uint64_t range = g * kSpread / kStep;
        if (range == stop * kSpread / kStep) break;
        if (g == 0 || range != (g - 1) * kSpread / kStep) batches.push_back(0);
        ++batches.back();
        values.push_back(int64_t(3 * g + 1));
      }
      EXPECT_EQ(alone.values, values);
      EXPECT_EQ(alone.batches, batches);
      EXPECT_EQ(bool(alone.status), stop == kGroups);
    }
  }
}

}  // namespace
}  // namespace quorlix::execute
