#include "base/relaunch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace fwk {

Error Relaunch() {
  // The kernel's copy of argv, so that no caller has to keep main's.
  auto cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return Wrap("relaunch", cmdline.error());
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline->size();) {
    size_t end = cmdline->find('\0', at);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return Error("relaunch: no arguments to start with");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Locks and sockets of the old run must not outlive it in the new one.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return Error("relaunch: close descriptors: " + std::string(std::strerror(errno)));
  }
  // The new run sets up its own signal handling from a clean mask.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve("/proc/self/exe", argv.data(), environ);
  return Error("relaunch: " + std::string(std::strerror(errno)));
}

}  // namespace fwk
