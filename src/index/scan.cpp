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

namespace {

// Hidden names (the file manager's own files among them), the folder-icon
// file and half-written saves never reach the team.
bool Excluded(std::string_view name) { return name.starts_with('.') || name == "Icon\r" || name.ends_with(".tmp"); }

std::string Join(const std::string& prefix, std::string_view name) {
  std::string rel;
  rel.reserve(prefix.size() + 1 + name.size());
  if (!prefix.empty()) rel.append(prefix).push_back('/');
  rel.append(name);
  return rel;
}

// One name of a folder. A folder sorts under its name with "/" added, which
// is where its files fall among the paths of its neighbours; walking each
// folder in this order yields every path in byte order with no sort of the
// whole list.
struct Item {
  std::string key;
  bool folder = false;
  team::FileEntry entry;  // files only
  Stamp stamp;
};

struct Folder {
  std::string rel;
  std::vector<Item> items;
  size_t next = 0;
};

// Errors here only leave things out.
Folder Read(UniqueFd fd, std::string rel, std::string_view share_id, size_t& not_utf8) {
  Folder out{.rel = std::move(rel), .items = {}, .next = 0};
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return out;
  fd.Release();  // closedir closes it
  int dfd = ::dirfd(d);
  while (dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == ".." || Excluded(name)) continue;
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
    Item item{.key = std::string(name), .folder = folder, .entry = {}, .stamp = {}};
    if (folder) {
      item.key.push_back('/');
    } else {
      item.entry.path = Join(out.rel, name);
      item.entry.id = FileID(share_id, item.entry.path);
      item.entry.size = int64_t(st.st_size);
      item.entry.mod_time = ModTimeNs(st);
      item.stamp = StampOf(st);
      item.entry.version = item.stamp.seen;
    }
    out.items.push_back(std::move(item));
  }
  ::closedir(d);
  std::ranges::sort(out.items, {}, &Item::key);
  return out;
}

}  // namespace

Result<std::vector<team::FileEntry>> Scan(std::string_view share_id, const std::filesystem::path& root,
                                          size_t* not_utf8, std::vector<Stamp>* stamps) {
  size_t left_out = 0;
  // The root is the owner's own choice and may itself be a link; only what
  // lies below it is held to the no-links rule.
  UniqueFd root_dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir.Valid()) return Fail(SystemError("open", root, errno));
  UniqueFd top(::openat(root_dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.Valid()) return Fail(SystemError("open", root, errno));

  std::vector<team::FileEntry> out;
  std::vector<Folder> path;
  path.push_back(Read(std::move(top), "", share_id, left_out));
  while (!path.empty()) {
    Folder& top = path.back();
    if (top.next == top.items.size()) {
      path.pop_back();
      continue;
    }
    Item& item = top.items[top.next++];
    if (!item.folder) {
      out.push_back(std::move(item.entry));
      if (stamps != nullptr) stamps->push_back(std::move(item.stamp));
      continue;
    }
    // Each folder is reopened from the root by its whole path, so a folder
    // swapped for a link mid-walk is refused, and a deep tree holds no more
    // than one folder open.
    std::string rel = Join(top.rel, std::string_view(item.key).substr(0, item.key.size() - 1));
    auto dir = OpenBeneath(root_dir.Get(), rel, O_RDONLY | O_DIRECTORY);
    if (dir) path.push_back(Read(std::move(*dir), std::move(rel), share_id, left_out));
  }
  if (not_utf8 != nullptr) *not_utf8 = left_out;
  return out;
}

}  // namespace fwk::index
