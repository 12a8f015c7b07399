/*
 * Drives a runtime of int jobs through its whole life: make with a participant count and a slot
 * count, try_submit with a kind and a byte charge, next_completion to collect results, then
 * stop_and_join, shutdown_for_retry or plain destruction. The tests fund each runtime from a
 * budget of their own, and several read used() and active_workers() back to see that charges and
 * thread slots are returned. With one participant there is no thread, so a job runs on the caller
 * inside next_completion and the order of events is fixed. A closing test covers how long thread
 * names are shortened.
 */
#include "pipeline_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace quorlix::pipeline_runtime {
namespace {

using IntRuntime = Runtime<int>;

spill::Cancellation fresh() { return spill::Cancellation(); }

Job<int> value_job(int v) {
  return [v](const spill::Cancellation&) -> Completion<int> { return v; };
}

TEST(PipelineRuntime, ParticipantCountOutsideRangeReservesNothing) {
  memory::Budget budget(1 << 20);
  // Both counters must still read zero after the refusal, so the range is checked before memory or
  // a thread slot is held.
  for (uint64_t w : {uint64_t{0}, uint64_t{65}}) {
    auto r = IntRuntime::make(budget, w, 4, fresh());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid pipeline worker/slot count");
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.active_workers(), 0u);
  }
}

TEST(PipelineRuntime, NoGrantedThreadRunsEverythingOnTheCaller) {
  memory::Budget budget(1 << 20);
  auto hold = budget.workers(3, 3);  // every slot the runtime could ask for is taken
  auto rt = IntRuntime::make(budget, 4, 4, fresh());
  ASSERT_TRUE(rt) << rt.error();
  // Four participants are the caller plus three threads. With those three slots taken make still
  // succeeds, only without threads.
  EXPECT_EQ((*rt)->threads(), 0u);
  for (int i = 0; i < 3; ++i) {
    Job<int> job = value_job(i);
    ASSERT_TRUE((*rt)->try_submit(job, 0, 100));
  }
  // The loop ends at the first empty result, when nothing is outstanding. Values go into a set, so
  // completion order does not matter here.
  std::set<int> seen;
  while (auto taken = (*rt)->next_completion()) seen.insert(*taken->completion);
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
  const auto stats = (*rt)->statistics();
  EXPECT_EQ(stats.caller_runs[0], 3u);
  EXPECT_EQ(stats.worker_runs[0], 0u);
  EXPECT_EQ(stats.completed[0], 3u);
  auto s = IntRuntime::shutdown_for_retry(std::move(*rt));
  ASSERT_TRUE(s) << s.error();
}

// The signals a running job reads: queued jobs, those of kinds other than
// 0, and the stop.
TEST(PipelineRuntime, SignalsFollowTheQueueAndTheStop) {
  memory::Budget budget(1 << 20);
  auto rt = IntRuntime::make(budget, 1, 4, fresh());  // no thread: nothing runs until asked
  ASSERT_TRUE(rt);
  auto signals = (*rt)->signals();
  Job<int> a = value_job(1), b = value_job(2), c = value_job(3);
  ASSERT_TRUE((*rt)->try_submit(a, 0, 10));
  ASSERT_TRUE((*rt)->try_submit(b, 1, 10));
  ASSERT_TRUE((*rt)->try_submit(c, 1, 10));
  EXPECT_EQ(signals->queued.load(), 3u);
  EXPECT_EQ(signals->queued_other.load(), 2u);
  // Only the first job has kind 0, so running it takes queued from 3 to 2 and leaves queued_other
  // at 2. The next call runs a kind-1 job and takes queued_other to 1.
  ASSERT_TRUE((*rt)->next_completion());  // runs the kind-0 job first
  EXPECT_EQ(signals->queued.load(), 2u);
  EXPECT_EQ(signals->queued_other.load(), 2u);
  ASSERT_TRUE((*rt)->next_completion());
  EXPECT_EQ(signals->queued_other.load(), 1u);
  EXPECT_FALSE(signals->stopped.load());
  (*rt)->stop_and_join(false);
  EXPECT_TRUE(signals->stopped.load());
  // The third job was still queued at the stop, which takes it off both counts.
  EXPECT_EQ(signals->queued.load(), 0u);
  EXPECT_EQ(signals->queued_other.load(), 0u);
}

TEST(PipelineRuntime, SlotExhaustionHandsTheJobBackAndIdsFollowAcceptance) {
  memory::Budget budget(1 << 20);
  auto rt = IntRuntime::make(budget, 1, 2, fresh());
  ASSERT_TRUE(rt);
  Job<int> a = value_job(1), b = value_job(2), c = value_job(3);
  EXPECT_EQ(*(*rt)->try_submit(a, 0, 10), 0u);
  EXPECT_EQ(*(*rt)->try_submit(b, 1, 10), 1u);
  // A slot is held from acceptance until the completion is collected, so two queued jobs fill both
  // slots although nothing has run yet.
  auto refused = (*rt)->try_submit(c, 0, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pipeline completion slots full");
  ASSERT_TRUE(c);  // handed back unrun
  auto first = (*rt)->next_completion();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(first->kind, 0u);
  EXPECT_EQ(*(*rt)->try_submit(c, 0, 10), 2u);  // the refusal consumed no id
  const auto stats = (*rt)->statistics();
  // Kind 0 counts the first and the third job once each; the refused attempt is not counted.
  EXPECT_EQ(stats.submitted[0], 2u);
  EXPECT_EQ(stats.submitted[1], 1u);
  EXPECT_EQ(stats.peak_outstanding, 2u);
}

TEST(PipelineRuntime, ClosureChargeRefusalIsTheFixedMemoryText) {
  memory::Budget budget(64 * 1024);
  auto rt = IntRuntime::make(budget, 1, 2, fresh());
  ASSERT_TRUE(rt);
  Job<int> job = value_job(1);
  // The charge is the size the caller states, here 1,048,576 bytes against a budget of 65,536.
  auto r = (*rt)->try_submit(job, 0, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pipeline closure memory limit");
  EXPECT_TRUE(job);
}

TEST(PipelineRuntime, ThrowingJobBecomesPanicCompletionAndForbidsRetry) {
  memory::Budget budget(1 << 20);
  auto rt = IntRuntime::make(budget, 3, 4, fresh());
  ASSERT_TRUE(rt);
  // The exception is turned into an error completion, and the runtime remembers it: shutdown
  // refuses a retry even after that completion has been taken.
  Job<int> job = [](const spill::Cancellation&) -> Completion<int> {
    throw std::runtime_error("boom");
  };
  ASSERT_TRUE((*rt)->try_submit(job, 0, 10));
  auto taken = (*rt)->next_completion();
  ASSERT_TRUE(taken);
  ASSERT_FALSE(taken->completion);
  EXPECT_EQ(taken->completion.error(), "pipeline job panicked");
  auto s = IntRuntime::shutdown_for_retry(std::move(*rt));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "pipeline job or worker panicked; retry forbidden");
  // A shutdown that returns an error still gives back the memory and the thread slots.
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.active_workers(), 0u);
}

TEST(PipelineRuntime, DestroyedWithQueuedJobNeverRunsItAndCancelsItsOwnFlag) {
  memory::Budget budget(1 << 20);
  spill::Cancellation cancellation;
  std::atomic<bool> ran{false};
  {
    auto rt = IntRuntime::make(budget, 1, 2, cancellation);  // no threads: stays queued
    ASSERT_TRUE(rt);
    Job<int> job = [&ran](const spill::Cancellation&) -> Completion<int> {
      ran = true;
      return 1;
    };
    ASSERT_TRUE((*rt)->try_submit(job, 0, 500));
    // The excess over the job's 500 bytes is the runtime's own charge to the same budget.
    EXPECT_GT(budget.used(), 500u);
  }
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(budget.used(), 0u);
  // The flag is read through the caller's object, so dropping an unfinished job shows up as a
  // cancelled query.
  ASSERT_FALSE(cancellation.check());
  EXPECT_EQ(cancellation.check().error(), "cancelled: query execution");
}

TEST(PipelineRuntime, DestroyedWithNothingOutstandingLeavesTheFlag) {
  memory::Budget budget(1 << 20);
  spill::Cancellation cancellation;
  {
    auto rt = IntRuntime::make(budget, 4, 2, cancellation);
    ASSERT_TRUE(rt);
    Job<int> job = value_job(5);
    ASSERT_TRUE((*rt)->try_submit(job, 0, 10));
    ASSERT_TRUE((*rt)->next_completion());
    EXPECT_FALSE((*rt)->next_completion());
    // Passing true leaves the flag unset because the only job has already been collected.
    EXPECT_FALSE((*rt)->stop_and_join(true));
    EXPECT_FALSE((*rt)->stop_and_join(true));  // already joined
  }
  EXPECT_TRUE(cancellation.check());
  EXPECT_EQ(budget.active_workers(), 0u);
}

TEST(PipelineRuntime, ShutdownWithQueuedAndReadyJobsCountsThemOff) {
  memory::Budget budget(1 << 20);
  auto rt = IntRuntime::make(budget, 1, 4, fresh());
  ASSERT_TRUE(rt);
  for (int i = 0; i < 3; ++i) {
    Job<int> job = value_job(i);
    ASSERT_TRUE((*rt)->try_submit(job, 0, 10));
  }
  // Three jobs are still uncollected; shutdown succeeds all the same and reports them as
  // submitted.
  auto s = IntRuntime::shutdown_for_retry(std::move(*rt));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->submitted[0], 3u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(PipelineRuntime, WorkersAreNamedAndSubmittedAfterStopIsRefused) {
  memory::Budget budget(1 << 20);
  auto rt = IntRuntime::make(budget, 8, 16, fresh());
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->threads(), 7u);
  EXPECT_EQ(budget.active_workers(), 7u);
  std::mutex mutex;
  std::set<std::string> names;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 16; ++i) {
      Job<int> job = [&mutex, &names, i](const spill::Cancellation&) -> Completion<int> {
        // The sleep spreads each round of 16 jobs over several participants; without it one of
        // them could drain the queue and leave fewer than two names.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(mutex);
        names.insert(platform::current_thread_name());
        return i;
      };
      ASSERT_TRUE((*rt)->try_submit(job, 1, 10));
    }
    int taken = 0;
    while ((*rt)->next_completion()) ++taken;
    EXPECT_EQ(taken, 16);
  }
  for (const auto& n : names) {
    // The calling thread runs jobs too and is not named here, so an empty name is accepted.
    EXPECT_TRUE(n.empty() || n.starts_with("quorlix-pipeline-")) << n;
  }
  EXPECT_GE(names.size(), 2u);
  (*rt)->stop_and_join(false);
  Job<int> late = value_job(1);
  auto r = (*rt)->try_submit(late, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pipeline stopped");
  EXPECT_EQ(budget.active_workers(), 0u);
}

TEST(PlatformThreadName, OsFormKeepsTheIndex) {
  // The full name has 19 characters and the short form 14, within the 15 that Linux keeps. The
  // next name already has 14 and stays as it is.
  EXPECT_EQ(platform::os_thread_name("quorlix-pipeline-63"), "qx-pipeline-63");
  EXPECT_EQ(platform::os_thread_name("quorlix-scan-3"), "quorlix-scan-3");
  EXPECT_LE(platform::os_thread_name("quorlix-aggregate-31").size(), 15u);
}

}  // namespace
}  // namespace quorlix::pipeline_runtime
