// The command runtime: one elastic pool that runs command jobs and their blocking broker calls.
#include "app/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/diagnostics.hpp"

namespace orvantix::app {
namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable work;                      // a job was queued
  std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
  int idle = 0;                                      // workers waiting for a job; guarded by mutex
  std::chrono::milliseconds idle_expiry{10'000};     // guarded by mutex
};

// Never destroyed: detached workers may still be waiting on it while the process exits.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

// A worker's body: runs jobs until it has been idle for the expiry. Holds the pool's lock but
// while a job runs.
void worker(Pool& p) {
  std::unique_lock lock(p.mutex);
  for (;;) {
    ++p.idle;
    bool got = p.work.wait_for(lock, p.idle_expiry, [&] { return !p.jobs.empty(); });
    --p.idle;
    if (!got) return;  // idle past the expiry: this worker ends
    auto job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    // A job that breaks its promise not to throw (a responder that fails, say) costs that job
    // alone.
    run_job_body("a job", job);
    job = nullptr;  // captured state dies before the worker waits again
    lock.lock();
  }
}

}  // namespace

void spawn_job(std::move_only_function<void()> job) {
  Pool& p = pool();
  bool start_worker;
  {
    std::lock_guard lock(p.mutex);
    p.jobs.push_back(std::move(job));
    // An idle worker takes it, unless the jobs already queued have claimed every idle one.
    start_worker = static_cast<int>(p.jobs.size()) > p.idle;
  }
  if (start_worker) {
    // Ends when it has been idle for the expiry; owned by nobody.
    std::thread([&p] { worker(p); }).detach();
  } else {
    p.work.notify_one();
  }
}

std::string job_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

void report_job_failure(std::string_view job, std::exception_ptr failure) noexcept {
  try {
    core::diag("[task] {} failed: {}", job, job_failure_text(failure));
  } catch (...) {
    // Out of memory for the line itself: nothing is left to tell it with.
  }
}

void set_idle_expiry(std::chrono::milliseconds expiry) {
  std::lock_guard lock(pool().mutex);
  pool().idle_expiry = expiry;
}

}  // namespace orvantix::app
