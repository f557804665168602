#include "app/relaunch.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"

extern char** environ;

namespace fwk::app {

Error Reexec(const std::vector<std::string>& extra) {
  // The kernel's copy of our arguments, NUL-separated, outlives whatever
  // main did with argv.
  auto cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return cmdline.error();
  std::vector<char*> argv;
  for (size_t at = 0; at < cmdline->size(); at += std::char_traits<char>::length(cmdline->data() + at) + 1) {
    argv.push_back(cmdline->data() + at);
  }
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const std::string& e : extra) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  ::execve("/proc/self/exe", argv.data(), env.data());
  return SystemError("exec", "/proc/self/exe", errno);
}

void Relaunch(std::function<void()> before, std::vector<std::string> extra_env) {
  std::thread([before = std::move(before), extra_env = std::move(extra_env)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before();
    Log("relaunch", Reexec(extra_env).Text());
    ::_exit(0);
  }).detach();
}

}  // namespace fwk::app
