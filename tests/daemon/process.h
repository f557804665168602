// Runs the build's programs as real processes, with their own environment,
// and collects what they print.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fwk::daemon::testing {

// Falls back to the current directory when FWK_BUILD_DIR is unset, so programs are looked up
// relative to where the tests run.
inline std::string BuildDir() {
  const char* dir = std::getenv("FWK_BUILD_DIR");
  return dir ? dir : ".";
}

// Owns one child from construction to destruction. The constructor forks and execs it, Wait reaps
// it and keeps the exit status, and the destructor kills and reaps a child not yet seen to exit,
// so a failed test leaves no process behind.
class Process {
 public:
  // Starts BuildDir()/program with `env` added to this process's environment.
  Process(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
          const std::filesystem::path& log)
      : log_(log) {
    // In the child (pid 0) stdout and stderr both go to the truncated log file, so Output later
    // reads everything the program printed; the parent keeps only the pid.
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // putenv adds each NAME=value entry on top of the inherited environment, overriding a
      // variable of the same name in the child only.
      for (auto& e : env) ::putenv(e.data());
      std::string path = BuildDir() + "/" + program;
      std::vector<char*> argv{path.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 if it is still running after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // A death by signal is folded into 128 plus its number, so a child ended by SIGKILL (9)
        // reports 137, as a shell would.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // Polls without blocking every 20 ms. Past the deadline it returns -1 but leaves the child
      // running, so a later Wait can still collect it.
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code_;
  }
  std::string Output() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace fwk::daemon::testing
