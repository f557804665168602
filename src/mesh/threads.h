// Threads that a component owns: each ends before the component's Close
// returns, and finished ones are reaped as new ones start.
#pragma once

#include <functional>  // std::move_only_function
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fwk::mesh {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { JoinAll(); }

  // False once JoinAll has begun: the caller must not rely on fn running.
  bool Spawn(std::move_only_function<void()> fn);
  // Refuses new threads and waits for all; the caller makes them end first.
  // From one of the group's own threads, that thread is left to finish.
  void JoinAll();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace fwk::mesh
