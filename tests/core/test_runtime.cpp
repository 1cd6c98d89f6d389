/*
 * Tests tasks run on a thread pool: their results and exceptions, waiting with a deadline,
 * cancelling, and how the pool grows, queues and shrinks. Timing checks use short sleeps inside
 * the tasks and generous limits outside them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/runtime.h"

using namespace parloo;
using namespace std::chrono_literals;

TEST(Runtime, TasksReturnValuesAndRethrowFailures) {
  auto task = spawn([](const CancelToken&) { return 42; });
  EXPECT_EQ(task.take(), 42);
  auto failing = spawn([](const CancelToken&) -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.take(), std::runtime_error);
}

TEST(Runtime, WaitWithDeadlineReportsTimeoutThenResult) {
  std::atomic<bool> release{false};
  // The task uses a local by reference, so it has to finish before the test returns; take() below
  // sees to that.
  auto task = spawn([&](const CancelToken&) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return std::string("late");
  });
  // A wait that times out leaves the task running, and it can be waited for again.
  EXPECT_FALSE(task.wait_for(20ms));
  release = true;
  EXPECT_TRUE(task.wait_for(10s));
  EXPECT_EQ(task.take(), "late");
}

TEST(Runtime, CancelReachesTheTaskThroughItsToken) {
  auto task = spawn([](const CancelToken& token) {
    while (!token.cancelled()) std::this_thread::sleep_for(1ms);
    return true;
  });
  task.cancel();
  EXPECT_TRUE(task.take());
}

TEST(Runtime, NestedWaitsDoNotStarveAndThreadsStayBounded) {
  // Tasks that wait for other tasks of the same pool still finish.
  ThreadPool pool(8, 200ms);
  std::vector<Task<int>> outer;
  for (int i = 0; i < 4; ++i) {
    outer.push_back(spawn_on(pool, [&pool, i](const CancelToken&) {
      // Each outer job holds its thread while it waits here. Four of them can fill four threads,
      // so the pool must start more, within its 8, for the inner jobs.
      auto inner = spawn_on(pool, [i](const CancelToken&) { return i * 2; });
      return inner.take() + 1;
    }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outer[i].take(), i * 2 + 1);
  EXPECT_LE(pool.thread_count(), 8u);

  // More jobs than the cap queue up instead of starting more threads.
  ThreadPool small(2, 200ms);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::vector<Task<bool>> jobs;
  for (int i = 0; i < 10; ++i) {
    jobs.push_back(spawn_on(small, [&](const CancelToken&) {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads seen, so the
      // condition is tested against the latest value.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
      return true;
    }));
  }
  for (auto& job : jobs) job.wait();
  EXPECT_EQ(done.load(), 10);
  EXPECT_LE(peak.load(), 2);
}

TEST(Runtime, IdleThreadsEnd) {
  ThreadPool pool(4, 50ms);
  spawn_on(pool, [](const CancelToken&) { return 1; }).wait();
  // Polls for at most 200 x 10 ms = 2 s and stops as soon as the threads are gone.
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}
