// The change signal: a generation counter that every visible change moves.
// Take the generation, do the work, then wait for it to move; a change made
// between taking and waiting is never lost, and every waiter wakes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace fwk {

class ChangeSignal {
 public:
  uint64_t Generation() const;
  void Notify();
  // True when the generation moved past `seen`; false on timeout or when the
  // context ended.
  bool Wait(uint64_t seen, const Context& ctx, Clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t generation_ = 0;
};

}  // namespace fwk
