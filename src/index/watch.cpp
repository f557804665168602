#include "index/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/encoding.h"
#include "base/log.h"
#include "base/memory.h"

namespace fwk::index {

namespace {

constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string Join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  if (!a.empty()) out.append(a).push_back('/');
  out.append(b);
  return out;
}

void Drain(int fd) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

}  // namespace

// The watches of one Run, on its thread alone.
struct Rescanner::Watching {
  struct Folder {
    std::string share;  // ID
    std::string rel;    // "" for the root
  };
  struct ShareState {
    std::string root;
    // Every folder holds a watch; else only the period notices changes.
    bool complete = false;
    // A folder moved away: its watches may name stale paths.
    bool stale = false;
  };

  size_t max_watches;
  UniqueFd fd;
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  std::map<std::string, ShareState, std::less<>> shares;
  bool told_full = false;

  explicit Watching(size_t max) : max_watches(max), fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd.Valid()) {
      Log("shares", std::string("can't watch shared folders (") + std::strerror(errno) +
                        "); their changes are noticed by the periodic rescan");
    }
  }

  // Watches `rel` of the share and every folder below it that a scan would
  // walk. False when the watches ran out or the root could not be watched.
  bool Add(const std::string& id, ShareState& s, std::string rel) {
    std::vector<std::string> todo{std::move(rel)};
    while (!todo.empty()) {
      std::string at = std::move(todo.back());
      todo.pop_back();
      std::string path = at.empty() ? s.root : s.root + "/" + at;
      int wd = folders.size() < max_watches ? ::inotify_add_watch(fd.Get(), path.c_str(), kEvents) : -1;
      if (wd < 0 && (folders.size() >= max_watches || errno == ENOSPC || errno == ENOMEM)) {
        if (!told_full) {
          told_full = true;
          Log("shares", "out of inotify watches (the system's limit is fs.inotify.max_user_watches); folders beyond "
                        "it are noticed by the periodic rescan only");
        }
        return false;
      }
      if (wd < 0 && path == s.root) return false;  // tried again on the period
      if (wd < 0) continue;                         // gone or unreadable: the scan leaves it out too
      folders[wd] = Folder{.share = id, .rel = at};
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) continue;
      while (dirent* de = ::readdir(d)) {
        std::string_view name = de->d_name;
        if (name == "." || name == ".." || LeftOut(name) || !ValidUtf8(name)) continue;
        bool dir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
          struct stat st;
          dir = ::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (dir) todo.push_back(Join(at, name));
      }
      ::closedir(d);
    }
    return true;
  }

  void Drop(std::string_view id) {
    std::erase_if(folders, [&](const auto& f) {
      if (f.second.share != id) return false;
      ::inotify_rm_watch(fd.Get(), f.first);
      return true;
    });
  }

  // Watches the whole share again: after a share is added, a folder moved
  // away, or the watches ran out before.
  void Rewatch(const std::string& id, ShareState& s) {
    Drop(id);
    s.stale = false;
    s.complete = fd.Valid() && Add(id, s, "");
  }

  // Follows the stored list of shares. A share new here goes into `dirty`:
  // whatever changed before its watches were in place is seen by its rescan.
  void Follow(const std::vector<team::Share>& list, std::set<std::string>& dirty) {
    std::erase_if(shares, [&](const auto& w) {
      bool gone = std::ranges::none_of(list, [&](const team::Share& s) { return s.id == w.first && s.root == w.second.root; });
      if (gone) Drop(w.first);
      return gone;
    });
    for (const team::Share& s : list) {
      if (shares.contains(s.id)) continue;
      ShareState& state = shares[s.id];
      state.root = s.root;
      Rewatch(s.id, state);
      dirty.insert(s.id);
    }
  }

  // Reads what the kernel has and adds to `dirty` the shares that changed;
  // when the kernel dropped events, every share.
  void Read(std::set<std::string>& dirty) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          for (auto& [id, s] : shares) {
            s.stale = true;
            dirty.insert(id);
          }
          continue;
        }
        auto it = folders.find(ev->wd);
        if (it == folders.end()) continue;
        if (ev->mask & IN_IGNORED) {
          folders.erase(it);
          continue;
        }
        const Folder f = it->second;  // Add below may rehash `folders`
        auto share = shares.find(f.share);
        if (share == shares.end()) continue;
        std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        if (!name.empty() && LeftOut(name)) continue;
        dirty.insert(f.share);
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          if (f.rel.empty()) share->second.complete = false;  // the root itself: watched again on the period
          continue;
        }
        if (!(ev->mask & IN_ISDIR) || name.empty()) continue;
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (!Add(f.share, share->second, Join(f.rel, name))) share->second.complete = false;
        } else if (ev->mask & IN_MOVED_FROM) {
          share->second.stale = true;
        }
      }
    }
  }
};

Rescanner::Rescanner(Index& idx, RescanOptions opts)
    : idx_(idx), opts_(opts), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Rescanner::~Rescanner() = default;

void Rescanner::Poke() {
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void Rescanner::Run(const Context& ctx, const std::function<std::vector<team::Share>()>& list,
                    const std::function<void(const team::Share&)>& changed) {
  Context::Registration woken = ctx.OnDone([this] { Poke(); });
  Watching w(opts_.max_watches);

  Clock::time_point next_all = Clock::now() + opts_.every;
  std::set<std::string> dirty;
  w.Follow(list(), dirty);
  Clock::time_point first = Clock::now(), last = first;  // of the burst of changes in `dirty`
  // A tree written to without pause (a render) is rescanned at most a
  // quarter of the time.
  Clock::time_point rested{};

  // Every share, or those in `dirty`.
  auto pass = [&](bool all) {
    // The stored records, not copies from before: grants may have changed.
    std::vector<team::Share> shares = list();
    w.Follow(shares, dirty);
    for (const team::Share& share : shares) {
      if (!all && !dirty.contains(share.id)) continue;
      if (ctx.Done()) return;
      auto& state = w.shares[share.id];
      // Before the scan, so that whatever lands after it raises an event.
      if (w.fd.Valid() && (state.stale || (all && !state.complete))) w.Rewatch(share.id, state);
      auto c = idx_.Set(share);
      if (c && *c) changed(share);
    }
    dirty.clear();
    // Each scan made a new list of the share's files and dropped the old.
    ReleaseFreeMemory();
  };
  while (!ctx.Done()) {
    Clock::time_point due = next_all;
    if (!dirty.empty()) due = std::min(due, std::max(rested, std::min(last + opts_.quiet, first + opts_.at_most)));
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(due - Clock::now(), Clock::duration::zero()));
    pollfd fds[2] = {{.fd = wake_.Get(), .events = POLLIN, .revents = 0},
                     {.fd = w.fd.Get(), .events = POLLIN, .revents = 0}};
    int ready = ::poll(fds, w.fd.Valid() ? 2 : 1, int(std::min<int64_t>(wait.count(), 60'000)));
    if (ctx.Done()) return;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      Drain(wake_.Get());
      w.Follow(list(), dirty);
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      bool was_quiet = dirty.empty();
      w.Read(dirty);
      if (!dirty.empty()) {
        last = Clock::now();
        if (was_quiet) first = last;
      }
    }

    Clock::time_point now = Clock::now();
    if (now >= next_all) {
      pass(true);
      next_all = Clock::now() + opts_.every;
    } else if (!dirty.empty() && now >= rested && (now >= last + opts_.quiet || now >= first + opts_.at_most)) {
      pass(false);
      Clock::time_point end = Clock::now();
      rested = end + 3 * (end - now);
    }
  }
}

}  // namespace fwk::index
