#include "piece/writer.h"

#include <algorithm>

#include "piece/file.h"

namespace fwk::piece {

Writer::Writer() { thread_.Spawn([this] { Run(); }); }

void Writer::Add(std::shared_ptr<File> file, int64_t bytes) {
  MutexLock lk(mu_);
  while (!stopped_ && pending_ >= kPendingLimit) room_.wait(lk);
  // Stopped by Close: the file is closed too and drops what it holds.
  if (stopped_) return;
  pending_ += bytes;
  queue_.push_back(std::move(file));
  work_.notify_one();
}

void Writer::Done(int64_t bytes) {
  if (bytes == 0) return;
  {
    MutexLock lk(mu_);
    pending_ -= bytes;
  }
  room_.notify_all();
}

void Writer::Stop() {
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  thread_.JoinAll();
  // Files hold the writer: no references back may outlive it.
  MutexLock lk(mu_);
  queue_.clear();
}

void Writer::Run() {
  for (;;) {
    std::shared_ptr<File> file;
    {
      MutexLock lk(mu_);
      while (!stopped_ && queue_.empty()) work_.wait(lk);
      if (stopped_) return;
      file = std::move(queue_.front());
      queue_.pop_front();
      // The same file queued again meanwhile is drained by this turn.
      std::erase(queue_, file);
    }
    file->Drain(false);
  }
}

}  // namespace fwk::piece
