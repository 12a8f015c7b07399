// Output ranges under a budget: a range the budget refuses goes as smaller
// batches of the same rows, at every worker count, while a budget too small
// for a single group, a range over an eighth of the budget, or ranges cut
// at given positions, fail with the budget's refusal of the whole range.
// Windows built beside the sink, and ranges of a few groups each built one
// at a time, give the batches, boundaries, order and first failure worked
// out from the groups.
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
Outcome outcome(uint64_t free, uint64_t workers, uint64_t failing = kGroups, uint64_t limit = uint64_t(64) << 20,
                bool positioned = false, uint64_t step = kStep, uint64_t refused = kGroups, uint64_t spread = 1) {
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
  EXPECT_EQ(budget.used(), limit - free) << "every output reservation given back";
  return out;
}

std::vector<int64_t> expected_values() {
  std::vector<int64_t> v;
  for (uint64_t g = 0; g < kGroups; ++g) v.push_back(int64_t(3 * g + 1));
  return v;
}

// The budget's refusal of a whole range of kStep groups.
void expect_whole_range_refused(const Outcome& out) {
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(memory::is_memory_exhaustion(out.status.error())) << out.status.error();
  EXPECT_NE(out.status.error().find("requested " + std::to_string(kStep * kBytesPerGroup)), std::string::npos)
      << out.status.error();
}

TEST(OutputRanges, RefusedRangesGoInPiecesWithTheSameRows) {
  for (uint64_t workers : {1, 2, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    // Room for every range: the ranges as they are.
    const Outcome roomy = outcome(uint64_t(32) << 20, workers);
    ASSERT_TRUE(roomy.status) << roomy.status.error();
    EXPECT_EQ(roomy.values, expected_values());
    EXPECT_EQ(roomy.batches, std::vector<int64_t>(kGroups / kStep, int64_t(kStep)));
    // Room for 60 groups beside a range of 100 (and for 2.5 of them): every
    // row in order in batches of at most half the room.
    for (uint64_t room_groups : {60, 2}) {
      SCOPED_TRACE("room for groups " + std::to_string(room_groups));
      const uint64_t free = room_groups * kBytesPerGroup + kBytesPerGroup / 2;
      const Outcome pieces = outcome(free, workers);
      ASSERT_TRUE(pieces.status) << pieces.status.error();
      EXPECT_EQ(pieces.values, expected_values());
      for (int64_t rows : pieces.batches) EXPECT_LE(uint64_t(rows), room_groups / 2);
    }
    // No room for one group beside as much again: the whole range's refusal.
    const Outcome none = outcome(kBytesPerGroup * 3 / 2, workers);
    ASSERT_NO_FATAL_FAILURE(expect_whole_range_refused(none));
    EXPECT_TRUE(none.values.empty());
    // A range over an eighth of the budget is refused whole.
    const uint64_t small = 8 * kStep * kBytesPerGroup - 8;
    ASSERT_NO_FATAL_FAILURE(expect_whole_range_refused(outcome(60 * kBytesPerGroup, workers, kGroups, small)));
    // Ranges cut at given positions keep their cuts: refused whole.
    ASSERT_NO_FATAL_FAILURE(
        expect_whole_range_refused(outcome(60 * kBytesPerGroup, workers, kGroups, uint64_t(64) << 20, true)));
    // A range failing to build fails the output with its own message, roomy
    // or in pieces; in pieces, only rows before the failing group were sent.
    for (uint64_t free : {uint64_t(32) << 20, 60 * kBytesPerGroup}) {
      const Outcome failure = outcome(free, workers, 537);
      ASSERT_FALSE(failure.status);
      EXPECT_EQ(failure.status.error(), "output failed at 537");
      for (int64_t v : failure.values) EXPECT_LT(v, int64_t(3 * 537 + 1));
    }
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
// boundaries, order and first failure of one range at a time: ranges of 10
// groups make windows of 32, 32, 32 and 4 ranges. Room for
// every window beside the one passed on; for one window only (the next is
// reserved again once the window before went); for a few ranges only (each
// range alone); a range failing to build or a batch the sink fails on in
// the first, a middle or the last window.
TEST(OutputRanges, OverlappedWindowsGiveTheOneRangeBatches) {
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
  for (uint64_t workers : {1, 2, 3, 8}) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      const Outcome overlapped =
          outcome(c.free, workers, c.failing, uint64_t(64) << 20, false, kSmallStep, c.refused);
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
// time on the calling thread: the batches, boundaries, order and first
// failure worked out from the positions, with room for every range, for a
// few, for none beside one group, a range failing to build, a batch the
// sink fails on.
TEST(OutputRanges, SparseRangesGiveTheirPositionsBatches) {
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
  for (uint64_t workers : {1, 2, 8}) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      const Outcome alone =
          outcome(c.free, workers, c.failing, uint64_t(64) << 20, true, kStep, c.refused, kSpread);
      if (c.free < 2 * kBytesPerGroup) {
        ASSERT_FALSE(alone.status);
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
      if (c.failing < kGroups) {
        EXPECT_EQ(alone.status.error(), "output failed at " + std::to_string(c.failing));
      } else if (c.refused < kGroups) {
        EXPECT_EQ(alone.status.error(), "sink refused " + std::to_string(c.refused));
      }
    }
  }
}

}  // namespace
}  // namespace quorlix::execute
