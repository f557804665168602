// Threads that must all be gone before their owner is: each task runs on a
// thread of its own, finished threads are joined as new ones start, and Wait
// joins the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fwk::relay {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn unless `limit` tasks are running already (0: no limit).
  bool Spawn(std::function<void()> fn, size_t limit = 0);
  size_t Running() const;
  // Joins every task, including those started while it waits. Never call it
  // from one of the group's own tasks.
  void Wait();

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace fwk::relay
