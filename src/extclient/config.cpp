/*
 * Resolves the daemon's data folder, socket and token paths from environment variables, the user
 * database and built-in defaults. Only AppGroup caches its answer; Root, SocketPath and TokenFile
 * recompute from the environment on each call.
 */
#include "extclient/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifndef FWK_DEFAULT_APP_GROUP
#define FWK_DEFAULT_APP_GROUP ""
#endif

namespace fwk::extclient {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Adds a '/' only when one is needed; an empty dir yields the name alone, a relative path.
std::string Under(std::string dir, const std::string& name) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

}  // namespace

const std::string& AppGroup() {
  // The lambda runs once, on the first call, so a later change to FWK_APP_GROUP is not seen.
  static const std::string group = [] {
    if (std::string env = Env("FWK_APP_GROUP"); !env.empty()) return env;
    if (std::string built = FWK_DEFAULT_APP_GROUP; !built.empty()) return built;
    return std::string("group.app.fwk");
  }();
  return group;
}

std::string HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // A non-positive answer from sysconf, meaning no fixed limit, falls back to 16384 bytes.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string Root() {
  if (std::string home = Env("FWK_HOME"); !home.empty()) return home;
  // A relative XDG_DATA_HOME is ignored, as the XDG rules require.
  if (std::string data = Env("XDG_DATA_HOME"); data.starts_with('/')) return Under(data, AppGroup());
  std::string home = HomeDir();
  return Under(home.empty() ? ".local/share" : Under(home, ".local/share"), AppGroup());
}

std::string SocketPath() {
  if (std::string socket = Env("FWK_SOCKET"); !socket.empty()) return socket;
  return Under(Root(), "run/fwkd.sock");
}

std::string TokenFile() { return Under(Root(), "run/token"); }

}  // namespace fwk::extclient
