#include "daemon/tree.h"

#include <algorithm>
#include <unordered_map>

#include "crypto/hash.h"

namespace fwk::daemon {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class Builder {
 public:
  explicit Builder(Tree& t) : t_(t) {}

  // The first item of an identifier wins; later ones are dropped.
  void Add(api::Item item) {
    if (t_.items.contains(item.id)) return;
    if (!item.parent.empty()) t_.children[item.parent].push_back(item.id);
    if (item.dir) t_.children.try_emplace(item.id);
    std::string id = item.id;
    t_.items.emplace(std::move(id), std::move(item));
  }

  void SortChildren() {
    for (auto& [_, kids] : t_.children) {
      std::vector<std::pair<std::pair<bool, std::string>, std::string>> keyed;
      keyed.reserve(kids.size());
      for (std::string& id : kids) {
        const api::Item& item = t_.items.at(id);
        keyed.push_back({{!item.dir, Lower(item.name)}, std::move(id)});
      }
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < kids.size(); ++i) kids[i] = std::move(keyed[i].second);
    }
  }

 private:
  Tree& t_;
};

api::Item Folder(std::string id, std::string parent, std::string name) {
  api::Item item;
  item.id = std::move(id);
  item.parent = std::move(parent);
  item.name = std::move(name);
  item.dir = true;
  item.online = true;
  return item;
}

}  // namespace

std::string DirID(std::initializer_list<std::string_view> parts) {
  crypto::Sha256Hasher h;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) h.Update(AsBytes(std::string_view("\0", 1)));
    first = false;
    h.Update(AsBytes(p));
  }
  crypto::Digest d = h.Final();
  return "d:" + Hex(ByteView(d.data(), 10));
}

std::string FileItemID(std::string_view share_id, std::string_view file_id) {
  return "f:" + std::string(share_id) + ":" + std::string(file_id);
}

std::set<piece::PinnedFile> PinnedFiles(const std::vector<std::string>& pins) {
  std::set<piece::PinnedFile> out;
  for (std::string_view id : pins) {
    if (!id.starts_with("f:")) continue;
    id.remove_prefix(2);
    // File IDs are hex; whatever precedes the last colon is the share.
    size_t colon = id.rfind(':');
    if (colon == std::string_view::npos) continue;
    out.insert({std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))});
  }
  return out;
}

const api::Item* Tree::Find(std::string_view id) const {
  auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

std::vector<std::string> Tree::FilesBelow(std::string_view id) const {
  std::vector<std::string> out;
  std::vector<std::string_view> todo{id};
  while (!todo.empty()) {
    std::string_view next = todo.back();
    todo.pop_back();
    const api::Item* item = Find(next);
    if (item == nullptr) continue;
    if (!item->dir) {
      out.push_back(item->id);
      continue;
    }
    if (auto kids = children.find(next); kids != children.end()) {
      for (const std::string& kid : kids->second) todo.push_back(kid);
    }
  }
  return out;
}

Tree BuildTree(const team::Catalog* catalog, std::string_view me, const std::set<std::string>& pins) {
  Tree t;
  Builder b(t);
  b.Add(Folder(std::string(kRootID), "", catalog ? catalog->team : ""));
  b.Add(Folder(std::string(kSharedID), std::string(kRootID), "Shared with me"));
  b.Add(Folder(std::string(kMineID), std::string(kRootID), "My shares"));
  if (catalog == nullptr) return t;

  std::unordered_map<std::string_view, std::string_view> display;
  for (const team::Member& m : catalog->members) display.emplace(m.slug, m.display);

  for (const team::PublishedShare& share : catalog->shares) {
    const bool local = !me.empty() && share.owner == me;
    // Every item below the share carries who owns it and whether they are reachable.
    auto below = [&](std::string id, std::string parent, std::string name, bool dir) {
      api::Item item = Folder(std::move(id), std::move(parent), std::move(name));
      item.dir = dir;
      item.owner = share.owner;
      item.online = share.owner_online;
      item.local = local;
      item.share = share.id;
      return item;
    };

    std::string parent(kMineID);
    if (!local) {
      parent = DirID({"owner", share.owner});
      auto known = display.find(share.owner);
      std::string name(known == display.end() || known->second.empty() ? std::string_view(share.owner) : known->second);
      api::Item folder = Folder(parent, std::string(kSharedID), std::move(name));
      folder.owner = share.owner;
      folder.online = share.owner_online;
      b.Add(std::move(folder));
    }
    const std::string share_item = "s:" + share.id;
    b.Add(below(share_item, parent, share.name, true));

    for (const team::FileEntry& f : share.files) {
      std::string folder = share_item;
      size_t start = 0;
      for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', start)) {
        std::string id = DirID({"dir", share.id, std::string_view(f.path).substr(0, slash)});
        b.Add(below(id, folder, f.path.substr(start, slash - start), true));
        folder = std::move(id);
        start = slash + 1;
      }
      std::string id = FileItemID(share.id, f.id);
      api::Item file = below(id, folder, f.path.substr(start), false);
      file.size = f.size;
      file.mtime = f.mod_time;
      file.version = f.version;
      file.pinned = pins.contains(id);
      b.Add(std::move(file));
      t.files[id] = sched::FileRef{.share = share.id,
                                   .file = f.id,
                                   .version = f.version,
                                   .size = f.size,
                                   .source = share.source,
                                   .owner = share.owner};
    }
  }
  b.SortChildren();
  for (const auto& [folder, kids] : t.children) {
    std::vector<sched::FolderFile> files;
    for (const std::string& kid : kids) {
      if (auto f = t.files.find(kid); f != t.files.end()) files.push_back({t.items.at(kid).name, &f->second});
    }
    sched::LinkSequences(folder, files);
  }
  return t;
}

}  // namespace fwk::daemon
