// The software device's worker pool: every index runs exactly once, whatever the pool's size,
// the job's length or its nesting, in both ways of handing indices out.
#include "d3d9/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

INSTANTIATE_TEST_SUITE_P(HandOut, WorkerPoolTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "Affine" : "InOrder";
                         });

}  // namespace
