/*
 * Runs shell commands and the build's programs for tests. Process builds its argv and environment
 * first, starts the program with posix_spawn, and sends stdout and stderr to a log file. Wait
 * polls waitpid and stores the exit code, so Signal and the destructor leave a reaped process
 * alone.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace fwk::support {

std::string BuildDir() {
  const char* dir = std::getenv("FWK_BUILD_DIR");
  return dir ? dir : ".";
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

int64_t ProcStatus(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  // Searching for the newline before the name matches only whole field names, not the ends of
  // longer ones.
  size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  // Skips the newline and colon; strtoll skips the tab and stops at " kB", e.g. "\nThreads:\t7"
  // gives 7.
  return std::strtoll(status.c_str() + at + field.size() + 2, nullptr, 10);
}

Process::Process(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                 const std::filesystem::path& log)
    : log_(log) {
  // Everything is made before the spawn: the test's other threads may hold
  // locks that a forked child could never take.
  // A later setting of a name wins, over an earlier one and over ours.
  std::vector<std::string> all;
  // Keeps only the first entry per "NAME=" prefix, so walking `env` backwards and then environ
  // lets later `env` entries win.
  auto add = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const auto& seen : all) {
      if (seen.starts_with(name)) return;
    }
    all.emplace_back(entry);
  };
  for (auto it = env.rbegin(); it != env.rend(); ++it) add(*it);
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = BuildDir() + "/" + program;
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout is the log, truncated and created with mode 0600; dup2 makes stderr the same file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A failed spawn leaves pid_ at -1, so Started is false and Wait returns -1 at once.
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int Process::Wait(Clock::duration limit) {
  if (pid_ <= 0) return code_;
  auto until = Clock::now() + limit;
  while (!exited_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // An exit by signal reports 128 plus the signal, e.g. SIGKILL (9) gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // On a timeout exited_ stays false, so Wait can be called again.
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return code_;
}

// Empty when the log can't be read.
std::string Process::Output() const { return ReadFile(log_).value_or(""); }

}  // namespace fwk::support
