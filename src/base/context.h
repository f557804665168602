// Cancellation and deadlines for blocking work. A Context is a cheap shared
// handle; children end when their parent ends. Every blocking call takes one,
// and network waits register OnDone to wake themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace fwk {

inline const ErrorId kCanceled{"context canceled", ErrorKind::kCanceled};
// A computer that does not answer in time counts as out of reach.
inline const ErrorId kDeadlineExceeded{"context deadline exceeded", ErrorKind::kOffline, "offline"};

using Clock = std::chrono::steady_clock;

class Context {
 public:
  class Registration;

  // Never ends.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Ends this context and every context made from it.
  void Cancel() const;

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, capped at `cap`.
  Clock::duration Remaining(Clock::duration cap) const;

  // Sleeps for d; false when the context ended first.
  bool Sleep(Clock::duration d) const;

  // Runs fn once when the context ends, at once if it already has, on the
  // thread that ends it. Destroying the registration unregisters fn and waits
  // for a run in progress on another thread.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  void Reset();
  std::weak_ptr<State> s_;
  uint64_t id_ = 0;
};

}  // namespace fwk
