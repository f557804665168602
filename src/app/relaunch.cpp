#include "app/relaunch.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"

extern char** environ;

namespace fwk::app {

Error Reexec() {
  // The kernel's copy of our arguments, NUL-separated, outlives whatever
  // main did with argv.
  auto cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return cmdline.error();
  std::vector<char*> argv;
  for (size_t at = 0; at < cmdline->size(); at += std::char_traits<char>::length(cmdline->data() + at) + 1) {
    argv.push_back(cmdline->data() + at);
  }
  argv.push_back(nullptr);
  ::execve("/proc/self/exe", argv.data(), environ);
  return SystemError("exec", "/proc/self/exe", errno);
}

void Relaunch(std::function<void()> before) {
  std::thread([before = std::move(before)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before();
    Log("relaunch", Reexec().Text());
    ::_exit(0);
  }).detach();
}

}  // namespace fwk::app
