// The build's programs run as real processes, with settings of their own in
// the environment and what they print collected in a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"

namespace fwk::support {

// Where the build's programs are: FWK_BUILD_DIR, which ctest sets.
std::string BuildDir();

// The standard output of a shell command; the test fails when the command does.
std::string Shell(const std::string& cmd);

// A number from /proc/<pid>/status ("Threads"; "VmRSS", "VmHWM" in KiB), or
// -1 when it can't be read.
int64_t ProcStatus(pid_t pid, const std::string& field);

// Whether this build runs under the address sanitizer, whose quarantine
// keeps freed memory resident: memory bounds mean nothing there.
// GCC says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

class Process {
 public:
  // Starts BuildDir()/program; `env` ("NAME=value") adds to and overrides
  // this process's environment. Standard output and error go to `log`.
  Process(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
          const std::filesystem::path& log);
  // Kills it when it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig);
  pid_t Pid() const { return pid_; }
  // The exit status (128 + the signal that ended it), or -1 while it still
  // runs after `limit`.
  int Wait(Clock::duration limit);
  int Stop(int sig, Clock::duration limit = std::chrono::seconds(30)) {
    Signal(sig);
    return Wait(limit);
  }
  std::string Output() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace fwk::support
