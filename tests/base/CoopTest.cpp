#include "base/coop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ThreadCoop, HelperInsideTaskTakesOnlyItsLevelOrDeeper) {
  thread_coop pool;
  std::string order;
  bool shallowRanInside = true;
  auto outer = pool.submit([&] {
    // Runs at level 1: its sub-task is queued at level 1 and is eligible
    // here, the level-0 task queued after this one is not.
    auto inner = pool.submit([&] { order += "y"; });
    pool.work(0);
    shallowRanInside = order.find('x') != std::string::npos;
    inner.get();
  });
  auto shallow = pool.submit([&] { order += "x"; });
  pool.work(0);
  EXPECT_FALSE(shallowRanInside);
  EXPECT_EQ(order, "yx");
  outer.get();
  shallow.get();
}

// A thread at level 0 (an idle pool thread) taking a task queued at level 1
// runs it at level 2: the task's sub-tasks go below its siblings, and while
// it waits for them it does not start a sibling first.
TEST(ThreadCoop, TaskTakenFromADeeperQueueRunsBelowIt) {
  thread_coop pool;
  std::string order;
  int levelInside = -1;
  std::future<void> first, second;
  auto walker = pool.submit([&] {
    first = pool.submit([&] {
      levelInside = thread_coop::level();
      auto sub = pool.submit([&] { order += "s"; });
      pool.waitAll(&sub, &sub + 1);
      order += "1";
    });
    second = pool.submit([&] { order += "2"; });
  });
  ASSERT_TRUE(pool.runOne());  // the walker, which queues both at level 1
  walker.get();
  ASSERT_EQ(thread_coop::level(), 0);
  ASSERT_TRUE(pool.runOne());  // the first, taken from level 1 by a level-0 thread
  EXPECT_EQ(levelInside, 2);
  EXPECT_EQ(order, "s1");
  ASSERT_TRUE(pool.runOne());
  EXPECT_EQ(order, "s12");
  EXPECT_FALSE(pool.runOne());
  EXPECT_EQ(thread_coop::level(), 0);
  first.get();
  second.get();
}

TEST(ThreadCoop, WorkWithEmptyQueuesReturnsAtOnce) {
  thread_coop pool;
  pool.work(0);
  pool.leave();
  pool.work(-1);
  SUCCEED();
}

TEST(ThreadCoop, WaitAllRethrowsFirstFailureAfterAllEnded) {
  thread_coop pool;
  pool.start(2);
  std::atomic<int> ran{0};
  std::vector<std::future<void>> futs;
  futs.push_back(pool.submit([&] { ++ran; }));
  futs.push_back(pool.submit([&] { ++ran; throw std::runtime_error("second"); }));
  futs.push_back(pool.submit([&] { ++ran; throw std::runtime_error("third"); }));
  try {
    pool.waitAll(futs.begin(), futs.end());
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(futs[0].valid());
  EXPECT_TRUE(futs[2].valid());
  pool.leave();
  pool.join();
}

TEST(ThreadCoop, QueuedTasksRunAfterLeave) {
  thread_coop pool;
  std::atomic<int> ran{0};
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 100; ++i) futs.push_back(pool.submit([&] { ++ran; }));
  pool.leave();
  pool.start(4);
  pool.join();
  EXPECT_EQ(ran.load(), 100);
}

TEST(ThreadCoop, DestroyedPoolBreaksPromises) {
  std::future<void> f;
  {
    thread_coop pool;
    f = pool.submit([] {});
  }
  try {
    f.get();
    FAIL();
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadCoop, EmptyWaitAll) {
  thread_coop pool;
  std::vector<std::future<void>> none;
  pool.waitAll(none.begin(), none.end());
  SUCCEED();
}

}  // namespace

namespace {

TEST(ThreadCoop, DestroyingARunningPoolEndsItsThreads) {
  std::atomic<int> ran{0};
  {
    thread_coop pool;
    pool.start(3);
    pool.submit([&] { ++ran; }).wait();
  }  // no leave() or join(): the destructor must not hang
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
