#include "folder/session.h"

#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"
#include "folder/mountpoint.h"

namespace fwk::folder {

namespace {

constexpr std::string_view kReadOnly = "Shared footage is read-only. Copy it to your own drive to edit it.";
constexpr std::string_view kRootID = "root";
// The kernel keeps entries and attributes this long: every change that
// voids them is signalled (see Invalidate).
constexpr double kCacheSeconds = 24 * 3600;
// Remote reads block on the network, so several run at once.
constexpr int kWorkers = 12;
constexpr unsigned kLargestRequest = 960 * 1024;
constexpr int kReadaheadKiB = 8192;

constexpr std::string_view kUserAttrs = "user.";
constexpr std::string_view kOurAttrs = "user.fwk.";
constexpr std::string_view kPinnedAttr = "user.fwk.pinned";
constexpr std::string_view kCachedAttr = "user.fwk.cached";
constexpr std::string_view kOnlineAttr = "user.fwk.online";
constexpr std::string_view kOwnerAttr = "user.fwk.owner";
constexpr std::string_view kLocalAttr = "user.fwk.local";

std::string Flag(bool b) { return b ? "1" : "0"; }

// An open file: the version it reads, whatever the tree says later.
struct Handle {
  std::string id;
  std::string version;
  std::string name;
};

// A listing as it stood when the kernel first read it through this handle,
// so that offsets stay meaningful across its readdir calls; "." and ".."
// first. Made at that first read, not at open: an open whose listing the
// kernel keeps reads nothing.
struct Listing {
  Listing(fuse_ino_t ino, std::string folder) : self(ino), id(std::move(folder)) {}
  const fuse_ino_t self;
  const std::string id;
  Mutex mu;
  bool made GUARDED_BY(mu) = false;
  std::vector<std::pair<fuse_ino_t, api::Item>> entries GUARDED_BY(mu);
};

}  // namespace

struct Session::Impl {
  Content& content;
  const std::string path;
  const Context life;
  fuse_session* se = nullptr;
  int stop_fd = -1;
  ThreadGroup workers;
  std::once_flag stopped;

  // What the kernel was told about an inode, to know what a change voids.
  struct Told {
    fuse_ino_t parent = 0;
    std::string name;
    std::string version;
    int64_t size = 0;
    int64_t mtime = 0;
  };

  // Guards the inode numbers and what the kernel holds; never held while
  // asking the content or telling the kernel.
  Mutex mu;
  std::unordered_map<std::string, fuse_ino_t> inos GUARDED_BY(mu);
  std::vector<std::string> ids GUARDED_BY(mu){std::string(kRootID)};  // by inode - 1
  std::unordered_map<fuse_ino_t, Told> told GUARDED_BY(mu);
  // The version whose pages the kernel may hold, by inode.
  std::unordered_map<fuse_ino_t, std::string> cached_version GUARDED_BY(mu);
  // The content's revision `told` was last checked against.
  uint64_t told_revision GUARDED_BY(mu) = 0;
  // The content's revision each folder was last listed at: the kernel keeps
  // a listing until the tree moves, so walks after the first ask nothing.
  std::unordered_map<fuse_ino_t, uint64_t> listed_revision GUARDED_BY(mu);
  // Open files and listings by handle, owned here: the kernel never
  // releases those still open when a connection ends.
  std::unordered_map<uint64_t, std::shared_ptr<void>> handles GUARDED_BY(mu);

  Impl(Content& c, std::string p) : content(c), path(std::move(p)), life(content.Lifetime().WithCancel()) {}

  // Whether the kernel's copy of the folder's listing, if any, is still
  // current; notes `revision` as the one it is listed at from now on.
  bool ListingKept(fuse_ino_t ino, uint64_t revision) {
    MutexLock lock(mu);
    auto [it, added] = listed_revision.try_emplace(ino, revision);
    if (added) return false;
    return std::exchange(it->second, revision) == revision;
  }

  // Stable for the life of the mount: an identifier keeps its number.
  fuse_ino_t Ino(const std::string& id) {
    MutexLock lock(mu);
    if (id == kRootID) return FUSE_ROOT_ID;
    auto [it, added] = inos.try_emplace(id, ids.size() + 1);
    if (added) ids.push_back(id);
    return it->second;
  }

  std::optional<std::string> Id(fuse_ino_t ino) {
    MutexLock lock(mu);
    if (ino == 0 || ino > ids.size()) return std::nullopt;
    return ids[ino - 1];
  }

  struct stat Attr(fuse_ino_t ino, const api::Item& item) const {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = item.dir ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    st.st_nlink = item.dir ? 2 : 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = item.size;
    st.st_blocks = (item.size + 511) / 512;
    st.st_blksize = 1 << 20;
    st.st_mtim.tv_sec = item.mtime / 1'000'000'000;
    st.st_mtim.tv_nsec = item.mtime % 1'000'000'000;
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
    return st;
  }

  // Records what the kernel learns; a parent of 0 keeps the known one.
  void Remember(fuse_ino_t ino, fuse_ino_t parent, const api::Item& item) {
    MutexLock lock(mu);
    Told& t = told[ino];
    if (parent != 0) {
      t.parent = parent;
      t.name = item.name;
    }
    t.version = item.version;
    t.size = item.size;
    t.mtime = item.mtime;
  }

  uint64_t Keep(std::shared_ptr<void> h) {
    auto fh = reinterpret_cast<uint64_t>(h.get());
    MutexLock lock(mu);
    handles.emplace(fh, std::move(h));
    return fh;
  }
  void Drop(uint64_t fh) {
    MutexLock lock(mu);
    handles.erase(fh);
  }

  void Refuse(fuse_req_t req, std::string_view what) {
    Log("team folder", std::string(what) + ": " + std::string(kReadOnly));
    fuse_reply_err(req, EROFS);
  }

  void Invalidate();
  void Serve();
  void Stop();
};

namespace {

Session::Impl& Of(fuse_req_t req) { return *static_cast<Session::Impl*>(fuse_req_userdata(req)); }

int Errno(const Error& err) { return Content::Errno(err); }

// The name of an inode for log lines.
std::string Named(Session::Impl& s, fuse_ino_t ino) {
  auto id = s.Id(ino);
  if (!id) return "inode " + std::to_string(ino);
  auto item = s.content.Item(*id);
  return item ? item->name : *id;
}

void Init(void*, fuse_conn_info* conn) {
  // Listings carry every entry's attributes, so that a long listing of a
  // folder of frames costs no request per file; always, not by guess.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // An open for truncation must reach open, which refuses it.
  conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Pages are dropped when the version changes, not on every attribute.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // Readahead of a sequential reader runs as many requests at once as the
  // workers serve.
  conn->max_background = kWorkers;
  conn->congestion_threshold = kWorkers * 3 / 4;
  // The kernel's largest request follows max_write. A reply spliced from a
  // file passes through a pipe, which holds at most 1 MiB unless the system
  // allows more; a request of a full MiB would never fit with its headers,
  // and every reply would be copied through a buffer instead.
  conn->max_write = std::min(conn->max_write, kLargestRequest);
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
}

// The entry the kernel is told of `item` in `parent`, remembered.
fuse_entry_param Entry(Session::Impl& s, fuse_ino_t parent, fuse_ino_t ino, const api::Item& item) {
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 1;
  e.attr = s.Attr(e.ino, item);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  s.Remember(e.ino, parent, item);
  return e;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Session::Impl& s = Of(req);
  auto id = s.Id(parent);
  if (!id) return (void)fuse_reply_err(req, ENOENT);
  auto kid = s.content.Child(*id, name);
  if (!kid) return (void)fuse_reply_err(req, Errno(kid.error()));
  fuse_entry_param e = Entry(s, parent, s.Ino(kid->id), *kid);
  fuse_reply_entry(req, &e);
}

void Forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Session::Impl& s = Of(req);
  auto id = s.Id(ino);
  if (!id) return (void)fuse_reply_err(req, ENOENT);
  auto item = s.content.Item(*id);
  if (!item) return (void)fuse_reply_err(req, Errno(item.error()));
  s.Remember(ino, 0, *item);
  struct stat st = s.Attr(ino, *item);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
  Session::Impl& s = Of(req);
  s.Refuse(req, "change " + Named(s, ino));
}

void MkNod(fuse_req_t req, fuse_ino_t, const char* name, mode_t, dev_t) { Of(req).Refuse(req, std::string("create ") + name); }
void MkDir(fuse_req_t req, fuse_ino_t, const char* name, mode_t) { Of(req).Refuse(req, std::string("make folder ") + name); }
void Unlink(fuse_req_t req, fuse_ino_t, const char* name) { Of(req).Refuse(req, std::string("delete ") + name); }
void RmDir(fuse_req_t req, fuse_ino_t, const char* name) { Of(req).Refuse(req, std::string("delete ") + name); }
void SymLink(fuse_req_t req, const char*, fuse_ino_t, const char* name) {
  Of(req).Refuse(req, std::string("create ") + name);
}
void Rename(fuse_req_t req, fuse_ino_t, const char* name, fuse_ino_t, const char*, unsigned int) {
  Of(req).Refuse(req, std::string("rename ") + name);
}
void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char* name) { Of(req).Refuse(req, std::string("link ") + name); }
void Create(fuse_req_t req, fuse_ino_t, const char* name, mode_t, fuse_file_info*) {
  Of(req).Refuse(req, std::string("create ") + name);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session::Impl& s = Of(req);
  auto id = s.Id(ino);
  if (!id) return (void)fuse_reply_err(req, ENOENT);
  auto item = s.content.Item(*id);
  if (!item) return (void)fuse_reply_err(req, Errno(item.error()));
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return s.Refuse(req, "write " + item->name);
  if (item->dir) return (void)fuse_reply_err(req, EISDIR);
  {
    // Contents of one version never change: what the kernel holds of it
    // stays good between opens, and goes when another version opens.
    MutexLock lock(s.mu);
    std::string& cached = s.cached_version[ino];
    fi->keep_cache = cached == item->version;
    cached = item->version;
  }
  fi->fh = s.Keep(std::make_shared<Handle>(Handle{*id, item->version, item->name}));
  if (fuse_reply_open(req, fi) != 0) s.Drop(fi->fh);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Session::Impl& s = Of(req);
  const Handle& h = *reinterpret_cast<Handle*>(fi->fh);
  // A reader that is killed, or a stopping mount, ends the wait.
  Context ctx = s.life.WithCancel();
  fuse_req_interrupt_func(
      req, [](fuse_req_t, void* c) { static_cast<Context*>(c)->Cancel(); }, &ctx);
  auto slices = s.content.Read(ctx, h.id, h.version, off, int64_t(size));
  fuse_req_interrupt_func(req, nullptr, nullptr);
  if (!slices) {
    int err = Errno(slices.error());
    if (err != EINTR) Log("team folder", "read " + h.name + ": " + slices.error().Text());
    return (void)fuse_reply_err(req, err);
  }
  // Bytes in the cache or an own file go to the kernel by splice, without
  // passing through this process; pieces still in memory are copied once.
  const std::vector<Slice>& parts = slices->Parts();
  if (parts.empty()) return (void)fuse_reply_buf(req, nullptr, 0);
  std::vector<uint8_t> room(sizeof(fuse_bufvec) + parts.size() * sizeof(fuse_buf));
  auto* bufs = reinterpret_cast<fuse_bufvec*>(room.data());
  *bufs = FUSE_BUFVEC_INIT(0);
  bufs->count = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const Slice& p = parts[i];
    fuse_buf& b = bufs->buf[i];
    b = {};
    b.size = p.size;
    if (p.bytes) {
      b.mem = const_cast<uint8_t*>(p.bytes->data() + p.offset);
    } else {
      b.flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
      b.fd = p.file->fd;
      b.pos = p.offset;
    }
  }
  // A reader that went away meanwhile is ENOENT, and nothing to report.
  if (int err = fuse_reply_data(req, bufs, FUSE_BUF_SPLICE_MOVE); err != 0 && err != -ENOENT) {
    Log("team folder", "read " + h.name + ": " + std::strerror(-err));
  }
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Of(req).Drop(fi->fh);
  fuse_reply_err(req, 0);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Session::Impl& s = Of(req);
  auto id = s.Id(ino);
  if (!id) return (void)fuse_reply_err(req, ENOENT);
  // Read before the listing is made: a change in between drops the
  // kernel's copy at the next open. A folder gone meanwhile fails its read.
  fi->keep_cache = s.ListingKept(ino, s.content.Revision()) ? 1 : 0;
  fi->cache_readdir = 1;
  fi->fh = s.Keep(std::make_shared<Listing>(ino, std::move(*id)));
  if (fuse_reply_open(req, fi) != 0) s.Drop(fi->fh);
}

// Entries from `off` on, as many as fit; with `plus`, each with its
// attributes, which the kernel then keeps as a lookup's.
void List(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Session::Impl& s = Of(req);
  Listing& l = *reinterpret_cast<Listing*>(fi->fh);
  MutexLock lock(l.mu);
  if (!l.made) {
    auto kids = s.content.Children(l.id);
    if (!kids) return (void)fuse_reply_err(req, Errno(kids.error()));
    l.entries.reserve(kids->size());
    for (api::Item& kid : *kids) {
      fuse_ino_t kid_ino = s.Ino(kid.id);
      l.entries.emplace_back(kid_ino, std::move(kid));
    }
    l.made = true;
  }
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t i = size_t(std::max<off_t>(off, 0)); i < l.entries.size() + 2; ++i) {
    const bool dot = i < 2;
    const char* name = i == 0 ? "." : i == 1 ? ".." : l.entries[i - 2].second.name.c_str();
    size_t n = 0;
    if (dot || !plus) {
      struct stat st {};
      st.st_ino = dot ? l.self : l.entries[i - 2].first;
      st.st_mode = dot || l.entries[i - 2].second.dir ? S_IFDIR : S_IFREG;
      if (plus) {
        // The kernel takes no entry for these, and counts no lookup.
        fuse_entry_param e{};
        e.attr = st;
        n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, off_t(i + 1));
      } else {
        n = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, off_t(i + 1));
      }
    } else {
      const auto& [ino, item] = l.entries[i - 2];
      fuse_entry_param e{};
      e.ino = ino;
      e.generation = 1;
      e.attr = s.Attr(ino, item);
      e.attr_timeout = kCacheSeconds;
      e.entry_timeout = kCacheSeconds;
      n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, off_t(i + 1));
      // Only what reaches the kernel is remembered.
      if (n <= size - used) s.Remember(ino, l.self, item);
    }
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) { List(req, size, off, fi, false); }

void ReadDirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  List(req, size, off, fi, true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Of(req).Drop(fi->fh);
  fuse_reply_err(req, 0);
}

// The value of one of our attributes, or nothing when the item has none.
std::optional<std::string> AttrValue(Session::Impl& s, const api::Item& item, std::string_view name) {
  if (name == kPinnedAttr) {
    if (!item.dir) return Flag(item.pinned);
    auto all = s.content.AllPinned(item.id);
    return Flag(all && *all);
  }
  if (name == kCachedAttr && !item.dir) return std::to_string(item.cached);
  if (name == kOnlineAttr) return Flag(item.online);
  if (name == kOwnerAttr && !item.owner.empty()) return item.owner;
  if (name == kLocalAttr) return Flag(item.local);
  return std::nullopt;
}

void ReplyXattr(fuse_req_t req, std::string_view value, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, value.size());
  if (value.size() > size) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, value.data(), value.size());
}

void GetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Session::Impl& s = Of(req);
  auto id = s.Id(ino);
  if (!id) return (void)fuse_reply_err(req, ENOENT);
  // `ls -l` asks every file for its security label and access list. There
  // are none here: saying that the file system has no such namespace (rather
  // than that this file lacks the attribute) lets such tools stop asking for
  // the rest of the walk, as they do on file systems without them.
  const std::string_view asked(name);
  if (!asked.starts_with(kUserAttrs)) return (void)fuse_reply_err(req, EOPNOTSUPP);
  if (!asked.starts_with(kOurAttrs)) return (void)fuse_reply_err(req, ENODATA);
  auto item = s.content.Item(*id);
  if (!item) return (void)fuse_reply_err(req, Errno(item.error()));
  auto value = AttrValue(s, *item, name);
  if (!value) return (void)fuse_reply_err(req, ENODATA);
  ReplyXattr(req, *value, size);
}

void ListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Session::Impl& s = Of(req);
  auto id = s.Id(ino);
  if (!id) return (void)fuse_reply_err(req, ENOENT);
  auto item = s.content.Item(*id);
  if (!item) return (void)fuse_reply_err(req, Errno(item.error()));
  std::string names;
  for (std::string_view n : {kPinnedAttr, kCachedAttr, kOnlineAttr, kOwnerAttr, kLocalAttr}) {
    if (n == kCachedAttr && item->dir) continue;
    if (n == kOwnerAttr && item->owner.empty()) continue;
    names.append(n);
    names.push_back('\0');
  }
  ReplyXattr(req, names, size);
}

// Keep downloaded ("1") and free up ("0"); freeing up also drops the
// kernel's pages of the files, at the next signal.
void SetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int) {
  Session::Impl& s = Of(req);
  auto id = s.Id(ino);
  if (!id) return (void)fuse_reply_err(req, ENOENT);
  if (name != kPinnedAttr) return s.Refuse(req, "set " + std::string(name) + " on " + Named(s, ino));
  std::string_view v(value, size);
  if (v.ends_with('\n')) v.remove_suffix(1);
  if (v != "1" && v != "0") return (void)fuse_reply_err(req, EINVAL);
  const bool pin = v == "1";
  if (auto set = s.content.SetPinned(*id, pin); !set) {
    Log("team folder", (pin ? "keep downloaded " : "free up ") + *id + ": " + set.error().Text());
    return (void)fuse_reply_err(req, Errno(set.error()));
  }
  fuse_reply_err(req, 0);
}

void RemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Session::Impl& s = Of(req);
  s.Refuse(req, "remove " + std::string(name) + " from " + Named(s, ino));
}

void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  Session::Impl& s = Of(req);
  if (!s.Id(ino)) return (void)fuse_reply_err(req, ENOENT);
  fuse_reply_err(req, (mask & W_OK) ? EROFS : 0);
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.readdirplus = ReadDirPlus;
  ops.releasedir = ReleaseDir;
  ops.setxattr = SetXattr;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  ops.access = Access;
  ops.create = Create;
  return ops;
}();

// libfuse's own messages, as our log lines.
void LogFuse(fuse_log_level, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view line(buf);
  while (line.ends_with('\n')) line.remove_suffix(1);
  Log("team folder", line);
}

}  // namespace

void Session::Impl::Invalidate() {
  // What the kernel was told is checked only when the tree moved; the
  // cached copies of opened files are checked on every signal, as the
  // cache drops them without the tree moving.
  const uint64_t revision = content.Revision();
  std::vector<std::pair<fuse_ino_t, std::string>> asked;
  {
    MutexLock lock(mu);
    if (revision != told_revision) {
      asked.reserve(told.size());
      for (const auto& [ino, t] : told) {
        if (ino != FUSE_ROOT_ID) asked.emplace_back(ino, ids[ino - 1]);
      }
    }
    for (const auto& [ino, version] : cached_version) asked.emplace_back(ino, ids[ino - 1]);
  }
  // Asked outside the lock: requests go on meanwhile.
  std::unordered_map<fuse_ino_t, std::optional<api::Item>> now;
  for (const auto& [ino, id] : asked) {
    if (now.contains(ino)) continue;
    auto item = content.Item(id);
    now.emplace(ino, item ? std::optional(std::move(*item)) : std::nullopt);
  }
  std::vector<std::pair<fuse_ino_t, std::string>> entries;
  std::vector<fuse_ino_t> nodes;
  {
    MutexLock lock(mu);
    if (revision != told_revision) {
      told_revision = revision;
      for (auto it = told.begin(); it != told.end();) {
        auto& [ino, t] = *it;
        auto found = now.find(ino);
        if (found == now.end()) {  // learnt meanwhile: current already
          ++it;
          continue;
        }
        const api::Item* item = found->second ? &*found->second : nullptr;
        const bool moved =
            item == nullptr || item->name != t.name || (t.parent != 0 && ids[t.parent - 1] != item->parent);
        const bool changed =
            item == nullptr || item->version != t.version || item->size != t.size || item->mtime != t.mtime;
        if (!moved && !changed) {
          ++it;
          continue;
        }
        if (moved && t.parent != 0) entries.emplace_back(t.parent, t.name);
        if (changed) nodes.push_back(ino);
        if (moved) {
          it = told.erase(it);
          continue;
        }
        // Still known under its name: a later rename must void that entry,
        // and the attributes asked for again are these.
        t.version = item->version;
        t.size = item->size;
        t.mtime = item->mtime;
        ++it;
      }
    }
    // A local copy freed, or evicted for room: whatever asked for it, the
    // kernel's pages of it go too, or they would go on serving reads.
    for (auto it = cached_version.begin(); it != cached_version.end();) {
      auto found = now.find(it->first);
      const api::Item* item = found == now.end() || !found->second ? nullptr : &*found->second;
      if (found == now.end() || (item != nullptr && (item->cached > 0 || item->local))) {
        ++it;
        continue;
      }
      nodes.push_back(it->first);
      it = cached_version.erase(it);
    }
  }
  // Outside the lock: the kernel may wait for a request that needs it.
  for (const auto& [parent, name] : entries) {
    fuse_lowlevel_notify_inval_entry(se, parent, name.c_str(), name.size());
  }
  for (fuse_ino_t ino : nodes) fuse_lowlevel_notify_inval_inode(se, ino, 0, 0);
}

namespace {

// The kernel reads ahead 128 KiB by default, so a player's sequential read
// reaches the daemon as many small requests; a larger window lets each
// carry up to 1 MiB, a piece. Only root may set it; others keep the default.
void WidenReadahead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::string knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                     "/read_ahead_kb";
  int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string kb = std::to_string(kReadaheadKiB);
  (void)!::write(fd, kb.data(), kb.size());
  ::close(fd);
}

}  // namespace

void Session::Impl::Serve() {
  // Each worker waits on its own epoll set with the device added exclusively,
  // so a request wakes one idle worker, not all twelve: with plain poll every
  // `ls -l` of a big folder paid a dozen wake-ups per attribute asked.
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event dev{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.fd = fuse_session_fd(se)}};
  epoll_event stop{.events = EPOLLIN, .data = {.fd = stop_fd}};
  if (!ep.Valid() || ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, dev.data.fd, &dev) != 0 ||
      ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, stop_fd, &stop) != 0) {
    Log("team folder", std::string("a worker could not wait for requests: ") + std::strerror(errno));
    return;
  }
  fuse_buf buf{};
  while (!fuse_session_exited(se)) {
    epoll_event ev{};
    int ready = ::epoll_wait(ep.Get(), &ev, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (ev.data.fd == stop_fd) break;
    int n = fuse_session_receive_buf(se, &buf);
    if (n == -EAGAIN || n == -EINTR) continue;
    if (n <= 0) break;  // unmounted, or the device failed
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
}

void Session::Impl::Stop() {
  std::call_once(stopped, [this] {
    // Reads waiting for the network give up first, so the workers come back.
    life.Cancel();
    if (!UnmountNow(path)) {
      Log("team folder", path + " is busy; detaching it now, it goes away when the last file in it is closed");
    }
    uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
    workers.JoinAll();
    // Detaches what UnmountNow could not, and closes the device, which ends
    // the connection for files still open.
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    se = nullptr;
    ::close(stop_fd);
  });
}

Result<std::unique_ptr<Session>> Session::Start(Content& content, const std::string& path) {
  static std::once_flag log_set;
  std::call_once(log_set, [] { fuse_set_log_func(LogFuse); });
  auto impl = std::make_unique<Impl>(content, path);
  std::string prog = "fwkd";
  std::string opt_flag = "-o";
  std::string opts = "fsname=framewick,subtype=" + std::string(kSubtype);
  char* argv[] = {prog.data(), opt_flag.data(), opts.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  impl->se = fuse_session_new(&args, &kOps, sizeof kOps, impl.get());
  fuse_opt_free_args(&args);
  if (impl->se == nullptr) return Fail("team folder: the FUSE session could not be made");
  if (fuse_session_mount(impl->se, path.c_str()) != 0) {
    fuse_session_destroy(impl->se);
    return Fail("team folder: mounting at " + path + " failed (see the log)");
  }
  int fd = fuse_session_fd(impl->se);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  for (int i = 0; i < kWorkers; ++i) impl->workers.Spawn([s = impl.get()] { s->Serve(); });
  WidenReadahead(path);
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() { Stop(); }

void Session::Invalidate() { impl_->Invalidate(); }

void Session::Stop() { impl_->Stop(); }

}  // namespace fwk::folder
