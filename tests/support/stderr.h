// What the process writes to standard error, caught while the capture lives.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace fwk::support {

class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr() { Stop(); }
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Waits until `text` has been written, or `limit` passes.
  bool WaitFor(const std::string& text, Clock::duration limit = std::chrono::seconds(30));
  // Gives standard error back; everything written up to now.
  std::string Stop();

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace fwk::support
