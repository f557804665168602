// The one owner of long-lived threads: every thread a component starts
// belongs to a group that joins it before the component is gone. Finished
// threads are reaped as new ones start, so a busy group stays small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>  // std::move_only_function
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace fwk {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { JoinAll(); }

  // Starts fn on a thread of its own. False, and fn never runs, once JoinAll
  // has begun or while `limit` threads run (0: no limit).
  bool Spawn(std::move_only_function<void()> fn, size_t limit = 0) EXCLUDES(mu_);
  size_t Running() const EXCLUDES(mu_);
  // Refuses new threads and waits for all, including those started while it
  // waits; the caller makes them end first. Called from one of the group's
  // own threads, that thread is left to finish by itself.
  void JoinAll() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
};

}  // namespace fwk
