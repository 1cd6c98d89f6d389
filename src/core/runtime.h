// The asynchronous runtime: a pool of task workers and a separate blocking
// pool (on-device recognition, pastes). Both pools start threads on demand up
// to a fixed cap and let idle threads go, so a task that waits for another
// task cannot starve the pool in practice, and thread creation stays bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace parloo {

// Cooperative cancellation: a task checks cancelled() at its waiting points
// and returns early; its result is then dropped.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }
  void cancel() const { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

namespace detail {

template <class T>
struct SharedResult {
  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  std::optional<T> value;
  std::exception_ptr failure;
};

}  // namespace detail

// The awaitable result of a spawned task. Copyable; every copy sees the same
// result. take() may be called once.
template <class T>
class Task {
 public:
  Task() = default;
  Task(std::shared_ptr<detail::SharedResult<T>> shared, CancelToken token)
      : shared_(std::move(shared)), token_(std::move(token)) {}

  bool valid() const { return shared_ != nullptr; }

  bool is_ready() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ready;
  }

  // Waits until the task ends or the deadline passes; true when it ended.
  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->ready_cv.wait_until(lock, deadline, [&] { return shared_->ready; });
  }

  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  void wait() const {
    std::unique_lock lock(shared_->mutex);
    shared_->ready_cv.wait(lock, [&] { return shared_->ready; });
  }

  // Waits for the end and moves the result out; rethrows what the task threw.
  T take() {
    wait();
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure) std::rethrow_exception(shared_->failure);
    T out = std::move(*shared_->value);
    shared_->value.reset();
    return out;
  }

  // Asks the task to stop; it ends at its next check of the token.
  void cancel() const { token_.cancel(); }
  const CancelToken& token() const { return token_; }

 private:
  std::shared_ptr<detail::SharedResult<T>> shared_;
  CancelToken token_;
};

// A pool of threads started on demand up to max_threads; threads idle for
// idle_timeout end.
class ThreadPool {
 public:
  ThreadPool(size_t max_threads, std::chrono::milliseconds idle_timeout);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's runtime (the desktop shell's task runtime).
ThreadPool& task_pool();
ThreadPool& blocking_pool();

template <class F>
using TaskResultOf = std::invoke_result_t<F, const CancelToken&>;

// Runs fn(token) on the given pool; fn returns a value (use bool or a unit
// struct for "nothing").
template <class F>
Task<TaskResultOf<F>> spawn_on(ThreadPool& pool, F fn) {
  using T = TaskResultOf<F>;
  auto shared = std::make_shared<detail::SharedResult<T>>();
  CancelToken token;
  pool.post([shared, token, fn = std::move(fn)]() mutable {
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(fn(token));
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    shared->value = std::move(value);
    shared->failure = failure;
    shared->ready = true;
    shared->ready_cv.notify_all();
  });
  return Task<T>(std::move(shared), std::move(token));
}

template <class F>
auto spawn(F fn) {
  return spawn_on(task_pool(), std::move(fn));
}

template <class F>
auto spawn_blocking(F fn) {
  return spawn_on(blocking_pool(), std::move(fn));
}

// Fixes glibc's mmap threshold at 128 KiB. glibc otherwise raises it
// whenever a large block is freed, and the recogniser's buffers, freed on one
// thread, then linger in that thread's arena while the next piece allocates
// on another. Called first thing by both programs.
void fix_allocation_threshold();

}  // namespace parloo
