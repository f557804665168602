/*
 * Runs each task on a thread of its own and keeps every thread until it is joined. A finishing
 * task moves its own thread from running_ to finished_. Spawn joins those threads after releasing
 * mu_. Wait drains both sets until a pass finds neither holding anything.
 */
#include "relay/tasks.h"

namespace fwk::relay {

bool TaskGroup::Spawn(std::function<void()> fn, size_t limit) {
  std::vector<std::thread> reap;
  {
    std::lock_guard lock(mu_);
    // Taking the finished threads here lets them be joined after the lock is released, so a slow
    // join never holds up the tasks' own bookkeeping.
    reap.swap(finished_);
    if (limit != 0 && running_.size() >= limit) {
      // At the limit, the finished threads go back so that a later Spawn or Wait joins them.
      finished_.swap(reap);
      return false;
    }
    uint64_t id = next_++;
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard lock(mu_);
                       if (auto it = running_.find(id); it != running_.end()) {
                         finished_.push_back(std::move(it->second));
                         running_.erase(it);
                       }
                     }));
  }
  for (auto& t : reap) t.join();
  return true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : running_) all.push_back(std::move(t));
      running_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    if (all.empty()) return;
    for (auto& t : all) t.join();
  }
}

}  // namespace fwk::relay
