// The command runtime: one elastic pool that runs command jobs and their blocking broker calls.
#pragma once

#include <chrono>
#include <functional>

namespace orvantix::app {

// Every job gets a thread at once: an idle worker when one waits, else a new one, so no job
// ever waits behind another job's blocking call. Workers left idle for `idle_expiry` end.
// Jobs must not throw; the dispatcher catches for them.
void spawn_job(std::move_only_function<void()> job);

// How long an idle worker waits for a new job before it ends (tests shrink it).
void set_idle_expiry(std::chrono::milliseconds expiry);

}  // namespace orvantix::app
