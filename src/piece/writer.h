// The thread that writes stored pieces into their data files behind the
// readers, and the bound on how far it may fall behind. One per cache, shared
// by its files.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "base/thread_annotations.h"
#include "base/thread_group.h"

namespace fwk::piece {

class File;

class Writer {
 public:
  Writer();
  ~Writer() { Stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Counts `bytes` pending for `file` and wakes the thread; waits first
  // while the thread is too far behind.
  void Add(std::shared_ptr<File> file, int64_t bytes) EXCLUDES(mu_);
  // Bytes that left the pending set, written or dropped.
  void Done(int64_t bytes) EXCLUDES(mu_);
  // Ends the thread; what is still queued is left to its files' own Close.
  void Stop() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  // Guards the queue and the count of bytes pending.
  Mutex mu_;
  CondVar work_;
  CondVar room_;
  std::deque<std::shared_ptr<File>> queue_ GUARDED_BY(mu_);
  int64_t pending_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  ThreadGroup thread_;
};

}  // namespace fwk::piece
