// A value behind its own mutex: the one way GuiState's fields are shared between threads.
#pragma once

#include <mutex>
#include <utility>

namespace orvantix::app {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Access for as long as the handle lives. Keep it to the use of this one field: never hold
  // it across a broker call, a pool job or another field's lock (but where the design says so).
  class Locked {
   public:
    T& operator*() const { return owner_.value_; }
    T* operator->() const { return &owner_.value_; }

   private:
    friend class Guarded;
    explicit Locked(Guarded& owner) : owner_(owner), lock_(owner.mutex_) {}
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

  // A copy taken under the lock.
  T get() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Puts `value` in and hands back what was there, in one step.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace orvantix::app
