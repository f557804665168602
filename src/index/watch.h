// Keeping the index of the shared folders current: every folder of a share
// is watched with inotify, so a change is rescanned within a fraction of a
// second; every share is also rescanned on a fixed period, which covers
// folders that could not be watched and anything the kernel dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "index/index.h"
#include "team/records.h"

namespace fwk::index {

struct RescanOptions {
  // The backstop: every share, changed or not.
  Clock::duration every = std::chrono::seconds(10);
  // A burst of changes (a copy of a thousand frames) is rescanned once it
  // has been quiet this long, or this long after it began.
  Clock::duration quiet = std::chrono::milliseconds(300);
  Clock::duration at_most = std::chrono::seconds(2);
  // Watches this rescanner may take, below the system's own limit.
  size_t max_watches = std::numeric_limits<size_t>::max();
};

class Rescanner {
 public:
  explicit Rescanner(Index& idx, RescanOptions opts = {});
  ~Rescanner();
  Rescanner(const Rescanner&) = delete;
  Rescanner& operator=(const Rescanner&) = delete;

  // Makes Run read the list of shares again (one was added or removed).
  // Any thread.
  void Poke();

  // Until ctx ends: sets every share of `list()` on the index after its
  // folder changed and on the period, and calls `changed` for each share
  // whose set reported a change. One Run at a time.
  void Run(const Context& ctx, const std::function<std::vector<team::Share>()>& list,
           const std::function<void(const team::Share&)>& changed);

 private:
  struct Watching;

  Index& idx_;
  const RescanOptions opts_;
  UniqueFd wake_;  // an eventfd: Poke and the end of Run's context
};

}  // namespace fwk::index
