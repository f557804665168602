/*
 * Runs each spawned function on its own std::thread, stored in running_ under a fresh id. When the
 * function returns, its thread moves its own std::thread into finished_, and the next Spawn joins
 * it outside the lock. JoinAll sets stopped_ and drains both containers until none remain.
 */
#include "base/thread_group.h"

namespace fwk {

bool ThreadGroup::Spawn(std::move_only_function<void()> fn, size_t limit) {
  std::vector<std::thread> reap;
  {
    MutexLock lock(mu_);
    if (stopped_ || (limit != 0 && running_.size() >= limit)) return false;
    uint64_t id = next_++;
    // The new thread takes mu_ after fn returns, and this emplace runs under that lock, so its
    // lookup by id always comes after its entry exists; if JoinAll has already taken the entry,
    // the lookup finds nothing.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                       fn();
                       MutexLock lock(mu_);
                       if (auto it = running_.find(id); it != running_.end()) {
                         finished_.push_back(std::move(it->second));
                         running_.erase(it);
                       }
                     }));
    reap.swap(finished_);
  }
  for (auto& t : reap) t.join();
  return true;
}

size_t ThreadGroup::Running() const {
  MutexLock lock(mu_);
  return running_.size();
}

void ThreadGroup::JoinAll() {
  for (;;) {
    std::vector<std::thread> all;
    {
      MutexLock lock(mu_);
      stopped_ = true;
      for (auto& [id, t] : running_) all.push_back(std::move(t));
      running_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    if (all.empty()) return;
    for (auto& t : all) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }
}

}  // namespace fwk
