/*
 * Worker threads take jobs from one queue guarded by a single mutex and end after waiting idle too
 * long. Posting either starts a worker or wakes one, and the destructor sets the stop flag, then
 * waits until the last worker has counted itself out. Workers are detached and share ownership of
 * the state, so it stays alive until they finish.
 */
#include "core/runtime.h"

#include <malloc.h>

#include <deque>
#include <thread>

namespace parloo {

struct ThreadPool::State {
  mutable std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable all_done_cv;
  std::deque<std::function<void()>> queue;
  size_t max_threads = 1;
  std::chrono::milliseconds idle_timeout{10000};
  size_t threads = 0;
  // A notified worker stays counted here until it holds the mutex again, so post() compares this
  // with the queue length: one idle worker and two queued jobs start a second thread.
  size_t idle = 0;
  bool stopping = false;
};

namespace {

void worker_loop(std::shared_ptr<ThreadPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      auto job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy captured state outside the lock
      lock.lock();
      continue;
    }
    // Reached only with an empty queue, so jobs already posted still run before the pool stops.
    if (state->stopping) break;
    ++state->idle;
    bool woke = state->work_cv.wait_for(lock, state->idle_timeout,
                                        [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (!woke) break;
  }
  --state->threads;
  state->all_done_cv.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->all_done_cv.wait(lock, [&] { return state_->threads == 0; });
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // Start a thread when every running one is busy, up to the cap; otherwise
  // the job waits in the queue for the next free thread.
  if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
    // Counted here under the mutex, not by the new thread, so the cap and the destructor's wait
    // see it at once.
    ++state_->threads;
    std::thread(worker_loop, state_).detach();
  } else {
    state_->work_cv.notify_one();
  }
}

size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

ThreadPool& task_pool() {
  static ThreadPool* pool = new ThreadPool(64, std::chrono::seconds(10));
  return *pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool* pool = new ThreadPool(64, std::chrono::seconds(10));
  return *pool;
}

void fix_allocation_threshold() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace parloo
