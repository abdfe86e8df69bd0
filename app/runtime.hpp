// The command runtime: one elastic pool that runs command jobs and their blocking broker calls.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvantix::app {

// Every job gets a thread at once: an idle worker when one waits, else a new one, so no job
// ever waits behind another job's blocking call, and the thread that spawns (the window's
// main thread among them) never waits for anything. Workers left idle for `idle_expiry` end.
// Jobs must not throw; the dispatcher and `run_blocking` catch for them, and a job that throws
// all the same is caught by `run_job_body`.
void spawn_job(std::move_only_function<void()> job);

// How long an idle worker waits for a new job before it ends (tests shrink it).
void set_idle_expiry(std::chrono::milliseconds expiry);

// The description of an exception that escaped a job or a thread's body, for "Task join error:
// {}" and the lines that report such a failure: its what() when it is a std::exception, else
// "unknown failure".
std::string job_failure_text(std::exception_ptr failure);

// Prints "[task] {job} failed: {description}" for a failure that no caller will hear of.
// Never throws.
void report_job_failure(std::string_view job, std::exception_ptr failure) noexcept;

// Runs the body of a job that nobody waits for (a pool worker's job, the event pump) and
// catches whatever it throws: an exception leaving a thread's body ends the process, so a job
// that breaks its promise not to throw costs that job alone. What it caught is printed (see
// report_job_failure), never swallowed.
template <class F>
void run_job_body(std::string_view job, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_job_failure(job, std::current_exception());
  }
}

// Runs `work` as a job of its own and waits for it: a broker call, a back-end open, a refresh.
// The caller is itself a pool job, so waiting blocks only its own thread. The error is the
// failure's description when the job did not complete (it threw).
template <class F, class R = std::invoke_result_t<F&>>
std::expected<R, std::string> run_blocking(F work) {
  // The failure becomes text on the job's own thread: an exception object handed to another
  // thread is shared through reference counts that ThreadSanitizer cannot see in libstdc++.
  std::promise<std::expected<R, std::string>> promise;
  auto result = promise.get_future();
  spawn_job([work = std::move(work), promise = std::move(promise)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise.set_value({});
      } else {
        promise.set_value(work());
      }
    } catch (...) {
      promise.set_value(std::unexpected(job_failure_text(std::current_exception())));
    }
  });
  return result.get();
}

}  // namespace orvantix::app
