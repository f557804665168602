// Waiting on a condition rather than for a fixed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/context.h"

namespace fwk::support {

// Polls until `pred` holds or `limit` passes; true when it held. The pause
// between polls grows from 1 ms to 100 ms, so a quick condition is seen at
// once and a slow one is not polled hard.
template <class F>
bool Eventually(F&& pred, Clock::duration limit = std::chrono::seconds(10)) {
  auto until = Clock::now() + limit;
  Clock::duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace fwk::support
