// fwk-relayd: the public relay that teams' hosts register with. Settings come
// from flags and the environment (--help lists them); SIGINT or SIGTERM stops
// it cleanly.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "relayd/config.h"
#include "relayd/relay.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::puts("fwk-relayd " FWK_VERSION_TEXT);
    return 0;
  }
  auto parsed = fwk::relayd::ParseArgs(args, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  if (!parsed) {
    std::fprintf(stderr, "fwk-relayd: %s\nrun fwk-relayd --help for the settings\n", parsed.error().Text().c_str());
    return 2;
  }
  if (parsed->help) {
    std::fputs(fwk::relayd::Usage().c_str(), stdout);
    return 0;
  }

  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every connection is a descriptor: take what the system allows, and say
  // so when the connection limit cannot be met.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != RLIM_INFINITY && parsed->config.max_conns + 64 > files.rlim_cur) {
      fwk::Log("fwk-relayd", "only " + std::to_string(files.rlim_cur) + " open files allowed for " +
                                 std::to_string(parsed->config.max_conns) + " connections; raise the limit or lower --max-conns");
    }
  }

  std::string domain = parsed->config.domain;
  auto relay = fwk::relayd::Relay::New(std::move(parsed->config));
  if (!relay) {
    fwk::Log("fwk-relayd", relay.error().Text());
    return 1;
  }
  auto address = (*relay)->Start();
  if (!address) {
    fwk::Log("fwk-relayd", address.error().Text());
    return 1;
  }
  fwk::Log("fwk-relayd", "serving https://" + domain + "/ and its teams on " + *address);
  int sig = 0;
  sigwait(&stop, &sig);
  fwk::Log("fwk-relayd", "stopping");
  (*relay)->Stop();
  return 0;
}
