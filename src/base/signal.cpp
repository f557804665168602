/*
 * Notify bumps the generation under the mutex and wakes every waiter; Wait sleeps until the
 * generation differs from `seen`, the context ends, or the deadline passes.
 */
#include "base/signal.h"

namespace fwk {

uint64_t ChangeSignal::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void ChangeSignal::Notify() {
  std::lock_guard lock(mu_);
  ++generation_;
  cv_.notify_all();
}

bool ChangeSignal::Wait(uint64_t seen, const Context& ctx, Clock::duration timeout) const {
  bool ended = false;  // guarded by mu_
  // The flag is set under mu_, so this wake cannot fall between the predicate check and the sleep.
  auto wake = ctx.OnDone([&] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  auto until = Clock::now() + ctx.Remaining(timeout);
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return generation_ != seen || ended; });
  return generation_ != seen;
}

}  // namespace fwk
