// The command runtime: one elastic pool that runs command jobs and their blocking broker calls.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

namespace orvantix::app {

// Every job gets a thread at once: an idle worker when one waits, else a new one, so no job
// ever waits behind another job's blocking call, and the thread that spawns (the window's
// main thread among them) never waits for anything. Workers left idle for `idle_expiry` end.
// Jobs must not throw; the dispatcher and `run_blocking` catch for them.
void spawn_job(std::move_only_function<void()> job);

// How long an idle worker waits for a new job before it ends (tests shrink it).
void set_idle_expiry(std::chrono::milliseconds expiry);

// The description of an exception that escaped a job, for "Task join error: {}".
std::string job_failure_text(std::exception_ptr failure);

// Runs `work` as a job of its own and waits for it: a broker call, a back-end open, a refresh.
// The caller is itself a pool job, so waiting blocks only its own thread. The error is the
// failure's description when the job did not complete (it threw).
template <class F, class R = std::invoke_result_t<F&>>
std::expected<R, std::string> run_blocking(F work) {
  std::promise<R> promise;
  auto result = promise.get_future();
  spawn_job([work = std::move(work), promise = std::move(promise)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise.set_value();
      } else {
        promise.set_value(work());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  try {
    if constexpr (std::is_void_v<R>) {
      result.get();
      return {};
    } else {
      return result.get();
    }
  } catch (...) {
    return std::unexpected(job_failure_text(std::current_exception()));
  }
}

}  // namespace orvantix::app
