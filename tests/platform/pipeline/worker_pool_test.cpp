// The software device's worker pool: every index runs exactly once, whatever the pool's size,
// the job's length or its nesting, in both ways of handing indices out.
#include "d3d9/pipeline/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform_test.h"

namespace {

using softd3d::WorkerPool;

class WorkerPoolTest : public testing::TestWithParam<bool> {
 protected:
  void TearDown() override { platform::SetWorkerCount(0); }

  template <typename Task>
  void Run(std::size_t count, Task&& task) {
    if (GetParam()) {
      WorkerPool::Instance().RunAffine(count, task);
    } else {
      WorkerPool::Instance().Run(count, task);
    }
  }
};

TEST_P(WorkerPoolTest, EveryIndexRunsOnceOnAKnownWorker) {
  for (unsigned workers : {1u, 3u, 8u}) {
    platform::SetWorkerCount(workers);
    // Fewer indices than workers, parts of one index and of several, and uneven parts.
    for (std::size_t count : {0u, 1u, 2u, 7u, 8u, 9u, 1000u}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << count << " indices");
      std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[count + 1]());
      std::atomic<bool> badWorker{false};
      Run(count, [&](std::size_t i, unsigned worker) {
        runs[i].fetch_add(1);
        if (worker >= workers) badWorker = true;
        // Uneven work, so that workers finish their own parts at different times.
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      });
      EXPECT_FALSE(badWorker);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
    }
  }
}

TEST_P(WorkerPoolTest, NestedRunsStayOnTheCallingWorker) {
  platform::SetWorkerCount(4);
  std::atomic<int> total{0}, strayed{0};
  Run(16, [&](std::size_t, unsigned outer) {
    Run(10, [&](std::size_t, unsigned inner) {
      total.fetch_add(1);
      if (inner != outer) strayed.fetch_add(1);
    });
  });
  EXPECT_EQ(total.load(), 160);
  EXPECT_EQ(strayed.load(), 0);
}

// Jobs back to back, and after pauses long enough for the workers to sleep (with and without
// an early wake-up): every job's plain writes are seen by its caller once it returns, and a
// worker that finds a job closed never runs a later job's indices twice or an earlier one's.
TEST_P(WorkerPoolTest, ResultsAreSeenAfterEveryJobWhetherWorkersSpinOrSleep) {
  platform::SetWorkerCount(6);
  std::vector<std::uint64_t> cells(64), expected(64);
  for (int job = 0; job < 600; ++job) {
    const int phase = job / 200;  // back to back, after a sleep, after a sleep and a wake-up
    if (phase > 0 && job % 10 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(400));
      if (phase == 2) WorkerPool::Instance().WakeWorkers();
    }
    const std::size_t count = 1 + static_cast<std::size_t>(job) % cells.size();
    const auto add = static_cast<std::uint64_t>(job) + 1;
    Run(count, [&](std::size_t i, unsigned) { cells[i] += add; });
    for (std::size_t i = 0; i < count; ++i) expected[i] += add;
    ASSERT_EQ(cells, expected) << "after job " << job;
  }
}

// A pool the system refuses threads runs on those it could start, down to the caller alone,
// and hands out every index all the same, affine parts included.
TEST_P(WorkerPoolTest, APoolShortOfThreadsRunsOnTheWorkersItStarted) {
  for (unsigned started : {2u, 0u}) {
    SCOPED_TRACE(testing::Message() << started << " threads start");
    WorkerPool::LimitThreadStartsForTesting(started);
    platform::SetWorkerCount(8);
    WorkerPool::LimitThreadStartsForTesting(UINT_MAX);
    ASSERT_EQ(WorkerPool::Instance().WorkerCount(), started + 1);
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<bool> badWorker{false};
    Run(runs.size(), [&](std::size_t i, unsigned worker) {
      runs[i].fetch_add(1);
      if (worker > started) badWorker = true;
    });
    EXPECT_FALSE(badWorker);
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
  }
  // Asked again once threads start, the pool gets all of them.
  platform::SetWorkerCount(8);
  EXPECT_EQ(WorkerPool::Instance().WorkerCount(), 8u);
}

// Parts the caller gives, some empty, one holding everything, and a list for another number of
// workers (which the pool replaces by its own parts).
TEST(WorkerPoolPartsTest, EveryIndexOfGivenPartsRunsOnce) {
  platform::SetWorkerCount(4);
  const std::vector<std::vector<std::size_t>> layouts = {
      {0, 0, 0, 0, 40}, {0, 40, 40, 40, 40}, {0, 3, 3, 29, 40}, {0, 10, 20, 40}};
  for (const auto& parts : layouts) {
    const auto partCount = static_cast<unsigned>(parts.size() - 1);
    std::vector<std::atomic<int>> runs(parts.back());
    WorkerPool::Instance().RunParts(parts.data(), partCount, [&](std::size_t i, unsigned) {
      runs[i].fetch_add(1);
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    for (std::size_t i = 0; i < runs.size(); ++i)
      ASSERT_EQ(runs[i].load(), 1) << partCount << " parts, index " << i;
  }
  platform::SetWorkerCount(0);
}

INSTANTIATE_TEST_SUITE_P(HandOut, WorkerPoolTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "Affine" : "InOrder";
                         });

}  // namespace
