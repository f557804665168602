/*
 * Handles what surrounds the mount: whether the system can mount at all, clearing a stale mount,
 * checking that the mount point is an empty folder, unmounting, choosing the default place, and
 * keeping the GTK bookmarks file. Root unmounts with umount2 directly, while other users go
 * through fusermount3 found on PATH, run as a child process with a time limit. Stale mounts are
 * recognised through /proc/self/mountinfo.
 */
#include "folder/mountpoint.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "folder/folder.h"
#include "paths/paths.h"

namespace fwk::folder {

namespace {

// The longest a fusermount3 child may run before it is killed, so an unmount never hangs its
// caller.
constexpr auto kFusermountLimit = std::chrono::seconds(10);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Root() { return ::geteuid() == 0; }

std::string FindFusermount() {
  std::stringstream dirs(Env("PATH"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory, as in shell lookup.
    std::string path = paths::Join(dir.empty() ? "." : dir, "fusermount3");
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// fusermount3 with `args` and the path; true when it succeeded in time.
bool Fusermount(std::vector<std::string> args, const std::string& path) {
  std::string prog = FindFusermount();
  if (prog.empty()) return false;
  args.insert(args.begin(), prog);
  // The path follows "--", so a path starting with '-' is not taken as an option.
  args.insert(args.end(), {"--", path});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // The child only execs; if exec fails it exits with 127, which the parent counts as failure.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  auto until = Clock::now() + kFusermountLimit;
  int status = 0;
  // Polls every 20 ms instead of blocking, about 500 polls within the 10 s limit; on timeout the
  // child is killed and reaped.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only a normal exit with status 0 is success; death by a signal is failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
std::string Unoctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Each escape is a backslash and three octal digits: "\040" gives 0*64 + 4*8 + 0 = 32, a
    // space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The file system type of the topmost mount at `path`; empty when none.
std::string MountedType(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // Mount id, parent, device, root and mount point come first; the file system type is the first
    // field after " - ".
    fields >> id >> parent >> dev >> root >> point;
    if (Unoctal(point) != path) continue;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    // Later matching lines overwrite found, so the last mount listed at the path, the topmost,
    // wins.
    rest >> found;
  }
  return found;
}

bool Detach(const std::string& path) {
  // MNT_DETACH and -z detach lazily, so a mount still in use goes without waiting.
  if (Root()) return ::umount2(path.c_str(), MNT_DETACH) == 0;
  return Fusermount({"-u", "-q", "-z"}, path);
}

// Where the file manager keeps its bookmarks; empty without a home.
std::string BookmarksFile() {
  std::string config = Env("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME is ignored, and ~/.config is used instead.
  if (!config.starts_with('/')) {
    std::string home = Env("HOME");
    if (home.empty()) return "";
    config = paths::Join(home, ".config");
  }
  return paths::Join(config, "gtk-3.0/bookmarks");
}

std::string FileURI(const std::string& path) {
  std::string uri = "file://";
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = std::min(path.find('/', start), path.size());
    uri += "/" + PathEscape(std::string_view(path).substr(start, slash - start));
    start = slash + 1;
  }
  return uri;
}

// Rewrites the bookmarks without the folder's line, then with `line` when
// it isn't empty.
Status RewriteBookmarks(const std::string& path, const std::string& line) {
  std::string file = BookmarksFile();
  if (file.empty()) return {};
  auto text = ReadFile(file);
  // A missing file counts as empty; any other read error fails.
  if (!text && !text.error().Is(kNotExist)) return Fail(text.error());
  const std::string uri = FileURI(path);
  std::string out;
  std::istringstream lines(text.value_or(""));
  for (std::string l; std::getline(lines, l);) {
    // Drops both the bare URI and any labelled line for it, so at most one line per folder
    // remains.
    if (l == uri || l.starts_with(uri + " ")) continue;
    out += l + "\n";
  }
  if (!line.empty()) out += line + "\n";
  // Unchanged text is not written again.
  if (text && out == *text) return {};
  if (auto s = MakeDirs(paths::Dir(file)); !s) return s;
  return WriteFileAtomic(file, out);
}

}  // namespace

std::string SystemProblem() {
  // Checks run from the device's presence, to its permissions, to fusermount3, so the first
  // missing piece is the one reported; root is not asked for fusermount3.
  if (::access("/dev/fuse", F_OK) != 0) return "this computer has no /dev/fuse, which the team folder needs";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return "the team folder can't use /dev/fuse: " + SystemError("open", "/dev/fuse", errno).Text();
  }
  if (!Root() && FindFusermount().empty()) {
    return "the team folder needs fusermount3, which isn't installed (Debian package fuse3)";
  }
  return "";
}

Status Prepare(const std::string& path) {
  // statfs always asks the file system, where stat may answer from cache.
  struct statfs fs {};
  // ENOTCONN marks a FUSE mount whose serving process died; other statfs errors, such as a missing
  // folder, fall through to MakeDirs.
  if (::statfs(path.c_str(), &fs) != 0 && errno == ENOTCONN) {
    // A mount whose process was killed: ours goes, anyone else's stays.
    if (MountedType(path) != "fuse." + std::string(kSubtype)) {
      return Fail(path + " is a broken mount of another program; unmount it or set FWK_MOUNT to another folder");
    }
    if (!Detach(path)) return Fail("the team folder's old mount at " + path + " could not be detached");
    Log("team folder", "detached the stale mount at " + path);
  }
  if (auto s = MakeDirs(path); !s) return s;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(SystemError("open", path, errno));
  // Any entry besides "." and ".." makes Prepare refuse the mount point.
  bool empty = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(dir);
  if (!empty) return Fail(path + " isn't empty; the team folder mounts only on an empty folder (or set FWK_MOUNT)");
  return {};
}

bool UnmountNow(const std::string& path) {
  // Without MNT_DETACH or -z this fails while an open file keeps the mount busy, and the caller
  // logs it.
  if (Root()) return ::umount2(path.c_str(), 0) == 0;
  return Fusermount({"-u", "-q"}, path);
}

std::string DefaultMountPoint() {
  std::string place = Env("FWK_MOUNT");
  if (place == "off") return "";
  const std::string home = Env("HOME");
  // Only a "~/" prefix expands: "~/Media" with HOME=/home/u gives /home/u/Media. A relative path
  // is joined to the working directory.
  if (place.starts_with("~/") && !home.empty()) place = home + place.substr(1);
  if (!place.empty()) {
    if (place.starts_with('/')) return paths::Clean(place);
    char* cwd = ::getcwd(nullptr, 0);
    // getcwd with a null buffer allocates the result; if it fails, "/" is used.
    std::string abs = paths::Join(cwd ? cwd : "/", place);
    std::free(cwd);
    return abs;
  }
  // A daemon given a home of its own (tests, a second daemon on one
  // account) mounts only where FWK_MOUNT says: two cannot share ~/Framewick.
  if (!Env("FWK_HOME").empty() || home.empty()) return "";
  return paths::Join(home, "Framewick");
}

Status Bookmark(const std::string& path, std::string_view label) {
  std::string line = FileURI(path);
  // One line per bookmark: a name can't break it.
  std::string name(label);
  // A newline would split the bookmark line, so each one becomes a space.
  std::replace(name.begin(), name.end(), '\n', ' ');
  // An empty label leaves the bare URI.
  if (!name.empty()) line += " " + name;
  return RewriteBookmarks(path, line);
}

// An empty line removes the folder's bookmark and adds none.
Status Unbookmark(const std::string& path) { return RewriteBookmarks(path, ""); }

}  // namespace fwk::folder
