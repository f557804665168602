/*
 * Works out where the daemon's files live from environment variables, a build-time default, the
 * user database and the Info.plist beside the executable, and supplies the lexical path helpers
 * every rule is built from. AppGroup resolves the group once and caches it, Root builds on it, and
 * the remaining locations join fixed names onto Root. The starting working directory is captured
 * at start-up so a relative executable path can still be resolved later. Clean, Dir and Join work
 * on strings alone and never touch the file system.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "paths/bundle.h"

#ifndef FWK_DEFAULT_APP_GROUP
// Left empty, ResolveAppGroup skips this step and goes on to the bundle and then to the fixed
// name.
#define FWK_DEFAULT_APP_GROUP ""
#endif

namespace fwk::paths {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string CurrentDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // The buffer doubles on ERANGE from 4096 up to 2 MiB; past that, or on any other error, the
    // result is empty.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// The working directory the process started in; a relative executable path
// is relative to it, whatever the process did since.
const std::string& InitialCwd() {
  static const std::string cwd = CurrentDir();
  return cwd;
}
// Its initialiser runs InitialCwd at start-up rather than on first use, before later code has a
// chance to change directory.
[[maybe_unused]] const bool kCwdTaken = (InitialCwd(), true);

std::string Executable() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink neither terminates nor reports truncation, so a result that fills the buffer is
    // treated as possibly cut and read again into a doubled one.
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    if (buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string Home() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  // Started without HOME (by a service manager, say): ask the user database.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no bound, so 16384 bytes are used instead.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A zero return with `found` null means the uid has no entry.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string ResolveAppGroup(std::string_view env_value, std::string_view build_default,
                            const std::function<std::string()>& bundle) {
  if (!env_value.empty()) return std::string(env_value);
  if (!build_default.empty()) return std::string(build_default);
  // The bundle is only read when neither earlier source gave a value.
  if (bundle) {
    if (std::string from_bundle = bundle(); !from_bundle.empty()) return from_bundle;
  }
  return "group.app.fwk";
}

std::string PlistAppGroup(std::string_view plist) {
  // A literal scan instead of an XML parser: only this one key is wanted and
  // the file is never interpreted beyond it.
  constexpr std::string_view kKey = "<key>FWKAppGroup</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  // When an occurrence fails to match, for example a key followed by <true/>, the search resumes
  // past it for a later one.
  for (size_t at = plist.find(kKey); at != std::string_view::npos; at = plist.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    while (i < plist.size() && space(plist[i])) ++i;
    if (plist.substr(i, kOpen.size()) != kOpen) continue;
    i += kOpen.size();
    size_t end = plist.find('<', i);
    // An empty <string></string> is skipped rather than returned, and entities in the value are
    // returned undecoded.
    if (end == std::string_view::npos || end == i) continue;
    if (plist.substr(end, kClose.size()) != kClose) continue;
    return std::string(plist.substr(i, end - i));
  }
  return {};
}

std::string BundleAppGroup(std::string_view executable, std::string_view initial_cwd) {
  if (executable.empty()) return {};
  std::string exe(executable);
  if (exe.front() != '/') {
    if (exe.starts_with("./")) exe.erase(0, 2);
    // For example "bin/X.app/Contents/MacOS/exe" with start directory "/home/u" becomes
    // "/home/u/bin/X.app/Contents/MacOS/exe", whose Dir of Dir is "/home/u/bin/X.app/Contents". An
    // empty start directory leaves the path relative.
    exe = Join(initial_cwd, exe);
  }
  std::string contents = Dir(Dir(exe));
  auto text = ReadFile(Join(contents, "Info.plist"));
  if (!text) return {};
  return PlistAppGroup(*text);
}

std::string AppGroup() {
  // Initialised once; FWK_APP_GROUP changes made after the first call have no effect.
  static const std::string group = ResolveAppGroup(Env("FWK_APP_GROUP"), FWK_DEFAULT_APP_GROUP,
                                                   [] { return BundleAppGroup(Executable(), InitialCwd()); });
  return group;
}

std::string Root() {
  if (std::string home = Env("FWK_HOME"); !home.empty()) return home;
  // The XDG rules say a relative XDG_DATA_HOME is invalid and to be ignored.
  if (std::string data = Env("XDG_DATA_HOME"); data.starts_with('/')) return Join(data, AppGroup());
  std::string home = Home();
  // With no home directory, the root is relative to the current directory.
  std::string base = home.empty() ? std::string(".local/share") : Join(home, ".local/share");
  return Join(base, AppGroup());
}

std::string DataDir() { return Join(Root(), "fwkd"); }

std::string Socket() {
  if (std::string socket = Env("FWK_SOCKET"); !socket.empty()) return socket;
  return Join(Root(), "run/fwkd.sock");
}

std::string TokenFile() { return Join(Root(), "run/token"); }

std::string Staging() { return Join(Root(), "staging"); }

std::string LockFile(std::string_view data_dir) { return Join(Dir(data_dir), "fwkd.lock"); }

std::string DefaultTeamsDir(std::string_view data_dir) { return Join(Dir(data_dir), "teams"); }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The `<=` lets the last element after the final slash be taken; `i` then ends at size + 1.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // On a rooted path ".." at the top is dropped ("/.." gives "/"); on a relative one it is
      // kept, so "a/../.." gives "..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Dir(std::string_view path) {
  std::string clean = Clean(path);
  size_t slash = clean.rfind('/');
  // "a" and ".." give ".", while "/a" and "/" give "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string Join(std::string_view dir, std::string_view name) {
  // Two empty inputs give "" rather than ".". A name starting with "/" is still placed under
  // `dir`: Join("/r", "/x") is "/r/x".
  if (dir.empty()) return name.empty() ? std::string() : Clean(name);
  if (name.empty()) return Clean(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return Clean(joined);
}

}  // namespace fwk::paths
