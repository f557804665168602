#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "index/beneath.h"
#include "index/index.h"

namespace fwk::index {

// Hidden names (the file manager's own files among them), the folder-icon
// file and half-written saves never reach the team.
bool LeftOut(std::string_view name) { return name.starts_with('.') || name == "Icon\r" || name.ends_with(".tmp"); }

namespace {

std::string Join(const std::string& prefix, std::string_view name) {
  std::string rel;
  rel.reserve(prefix.size() + 1 + name.size());
  if (!prefix.empty()) rel.append(prefix).push_back('/');
  rel.append(name);
  return rel;
}

// One name of a folder, its path already whole so that the walk allocates
// nothing more per file than the entry it keeps.
struct Item {
  team::FileEntry entry;  // path only, for a folder
  Stamp stamp;
  uint32_t name_at = 0;  // where the name begins in entry.path
  bool folder = false;

  std::string_view Name() const { return std::string_view(entry.path).substr(name_at); }
};

// A folder sorts as its name with "/" added, which is where its files fall
// among the paths of its neighbours; walking each folder in this order
// yields every path in byte order with no sort of the whole list.
bool Before(const Item& a, const Item& b) {
  std::string_view x = a.Name(), y = b.Name();
  size_t n = std::min(x.size(), y.size());
  if (int c = x.substr(0, n).compare(y.substr(0, n)); c != 0) return c < 0;
  // One name begins the other; a name holds no "/", so the next bytes
  // differ unless the names are equal.
  auto next = [n](std::string_view s, bool folder) -> int {
    return n < s.size() ? int(static_cast<unsigned char>(s[n])) : folder ? int('/') : -1;
  };
  return next(x, a.folder) < next(y, b.folder);
}

struct Folder {
  std::string rel;
  std::vector<Item> items;
  size_t next = 0;
};

// Errors here only leave things out.
Folder Read(UniqueFd fd, std::string rel, size_t& not_utf8) {
  Folder out{.rel = std::move(rel), .items = {}, .next = 0};
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return out;
  fd.Release();  // closedir closes it
  int dfd = ::dirfd(d);
  const uint32_t name_at = out.rel.empty() ? 0 : uint32_t(out.rel.size() + 1);
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == ".." || LeftOut(name)) continue;
    if (!ValidUtf8(name)) {
      ++not_utf8;
      continue;
    }
    bool folder = de->d_type == DT_DIR;
    struct stat st;
    if (!folder) {
      if (de->d_type != DT_REG && de->d_type != DT_UNKNOWN) continue;
      // The type in the folder entry can be stale or missing; the file's own
      // metadata has the last word.
      if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
      if (!folder && !S_ISREG(st.st_mode)) continue;
    }
    Item& item = out.items.emplace_back();
    item.folder = folder;
    item.name_at = name_at;
    item.entry.path = Join(out.rel, name);
    if (!folder) {
      item.entry.size = int64_t(st.st_size);
      item.entry.mod_time = ModTimeNs(st);
      item.stamp = StampOf(st);
    }
  }
  ::closedir(d);
  std::ranges::sort(out.items, Before);
  return out;
}

}  // namespace

Result<std::vector<team::FileEntry>> Scan(std::string_view share_id, const std::filesystem::path& root,
                                          size_t* not_utf8, std::vector<Stamp>* stamps, Known known) {
  size_t left_out = 0;
  // The root is the owner's own choice and may itself be a link; only what
  // lies below it is held to the no-links rule.
  UniqueFd root_dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir.Valid()) return Fail(SystemError("open", root, errno));
  UniqueFd top(::openat(root_dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.Valid()) return Fail(SystemError("open", root, errno));

  if (known.stamps.size() != known.files.size()) known = {};
  size_t k = 0;  // in known
  std::vector<team::FileEntry> out;
  out.reserve(known.files.size());
  std::vector<Folder> path;
  path.push_back(Read(std::move(top), "", left_out));
  while (!path.empty()) {
    Folder& top = path.back();
    if (top.next == top.items.size()) {
      path.pop_back();
      continue;
    }
    Item& item = top.items[top.next++];
    if (!item.folder) {
      team::FileEntry& e = item.entry;
      // Paths come in order, so the known entries are met in order too.
      while (k < known.files.size() && known.files[k].path < e.path) ++k;
      if (k < known.files.size() && known.files[k].path == e.path && known.stamps[k] == item.stamp) {
        e.id = known.files[k].id;
        e.version = known.files[k].version;
      } else {
        e.id = FileID(share_id, e.path);
        e.version = VersionOf(item.stamp.size, item.stamp.mod_time, item.stamp.ino);
      }
      out.push_back(std::move(e));
      if (stamps != nullptr) stamps->push_back(std::move(item.stamp));
      continue;
    }
    // Each folder is reopened from the root by its whole path, so a folder
    // swapped for a link mid-walk is refused, and a deep tree holds no more
    // than one folder open.
    std::string rel = std::move(item.entry.path);
    auto dir = OpenBeneath(root_dir.Get(), rel, O_RDONLY | O_DIRECTORY);
    if (dir) path.push_back(Read(std::move(*dir), std::move(rel), left_out));
  }
  if (not_utf8 != nullptr) *not_utf8 = left_out;
  return out;
}

}  // namespace fwk::index
