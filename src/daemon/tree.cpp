/*
 * Builds an unchanging, index-based tree of the team folder from a catalog. It has a root with
 * "Shared with me" and "My shares", one folder per other owner, one folder per share, and folders
 * taken from file paths. All nodes live in one vector. Each folder holds a range into order_
 * (listing order) and into named_ (byte order for exact lookup), and each share keeps its file
 * nodes sorted by file ID for Find. Only Ref changes state after construction, filling the
 * per-folder sequence cache under seq_mu_.
 */
#include "daemon/tree.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "crypto/hash.h"
#include "paths/paths.h"

namespace fwk::daemon {

namespace {

// Byte order without regard to ASCII case, as file managers list names.
bool LessNoCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A single zero byte goes between parts, so {"ab","c"} and {"a","bc"} hash differently. The result
// is "d:" followed by the first 10 bytes of the SHA-256 digest, which is 20 hex characters.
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
  std::string out;
  // The extra 3 bytes are "f:" and the ":" separator.
  out.reserve(3 + share_id.size() + file_id.size());
  out.append("f:").append(share_id).append(":").append(file_id);
  return out;
}

// Turns pinned item IDs back into (share, file) pairs and skips folder IDs and entries with no
// colon. For example, "f:a:b:c1" gives share "a:b" and file "c1".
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

Tree::Tree(std::shared_ptr<const team::Catalog> catalog, TreeInputs in, const std::set<std::string>& pins)
    : catalog_(std::move(catalog)), in_(std::move(in)) {
  build(pins);
}

// The first folder of an identifier wins; later ones add to it.
Tree::Node Tree::addDir(std::string id, Node parent, uint32_t share, std::string name) {
  // A known ID returns the existing node unchanged, keeping its first parent, share and name. A
  // folder's `at` indexes dirs_.
  if (auto known = dir_ids_.find(id); known != dir_ids_.end()) return known->second;
  const Node n = Node(nodes_.size());
  nodes_.push_back({.parent = parent, .share = share, .at = uint32_t(dirs_.size()), .dir = true, .pinned = false});
  dir_ids_.emplace(id, n);
  Dir& d = dirs_.emplace_back();
  d.id = std::move(id);
  d.name = std::move(name);
  return n;
}

void Tree::build(const std::set<std::string>& pins) {
  // These become nodes 0, 1 and 2. The root has no parent, and it is named after the team, or
  // empty with no catalog.
  const Node root = addDir(std::string(kRootID), kNone, kNone, catalog_ ? catalog_->team : "");
  const Node shared = addDir(std::string(kSharedID), root, kNone, "Shared with me");
  const Node mine = addDir(std::string(kMineID), root, kNone, "My shares");

  if (catalog_) {
    std::unordered_map<std::string_view, std::string_view> display;
    for (const team::Member& m : catalog_->members) display.emplace(m.slug, m.display);
    shares_.resize(catalog_->shares.size());
    for (uint32_t si = 0; si < catalog_->shares.size(); ++si) {
      const team::PublishedShare& s = catalog_->shares[si];
      // A share ID listed twice keeps its first entry. The duplicate's shares_ slot stays default
      // (neither local nor online) and gets no nodes.
      if (!share_ids_.emplace(s.id, si).second) continue;
      ShareAt& at = shares_[si];
      // Requiring a nonempty slug keeps an empty slug from matching an owner whose slug is empty.
      at.local = !in_.me.empty() && s.owner == in_.me;
      // While the host is out of reach, offline_source holds its address, and shares served from
      // it count as offline even if their owner is online.
      at.online = s.owner_online && (in_.offline_source.empty() || s.source != in_.offline_source);

      Node parent = mine;
      if (!at.local) {
        auto known = display.find(s.owner);
        // The owner folder falls back to the slug when the member is unknown or has no display
        // name.
        std::string_view name = known == display.end() || known->second.empty() ? std::string_view(s.owner) : known->second;
        const size_t before = dirs_.size();
        parent = addDir(DirID({"owner", s.owner}), shared, kNone, std::string(name));
        // Owner and online are set only when this owner folder was just made, so the flag comes
        // from the first share seen for that owner.
        if (dirs_.size() != before) {
          dirs_.back().owner = s.owner;
          dirs_.back().online = at.online;
        }
      }
      const Node top = addDir("s:" + s.id, parent, si, s.name);

      // A file ID listed twice keeps its first entry.
      std::vector<uint32_t> by_id(s.files.size());
      std::iota(by_id.begin(), by_id.end(), 0);
      // The stable sort keeps list order among equal IDs, so the earliest entry wins. For example,
      // IDs [x,y,x] give by_id [0,2,1], and index 2 is dropped.
      std::ranges::stable_sort(by_id, {}, [&](uint32_t i) -> const std::string& { return s.files[i].id; });
      std::vector<bool> dropped(s.files.size());
      for (size_t k = 1; k < by_id.size(); ++k) {
        if (s.files[by_id[k]].id == s.files[by_id[k - 1]].id) dropped[by_id[k]] = true;
      }

      std::vector<Node> file_node(s.files.size(), kNone);
      std::string_view last_folder;
      Node folder = top;
      for (uint32_t fi = 0; fi < s.files.size(); ++fi) {
        if (dropped[fi]) continue;
        const team::FileEntry& f = s.files[fi];
        const size_t slash = f.path.rfind('/');
        std::string_view dir_path = slash == std::string::npos ? std::string_view() : std::string_view(f.path).substr(0, slash);
        // Files of one folder come together in a scan: its folders are found once.
        if (fi == 0 || dir_path != last_folder) {
          folder = top;
          size_t start = 0;
          for (size_t cut = f.path.find('/'); cut != std::string::npos && cut <= slash; cut = f.path.find('/', start)) {
            folder = addDir(DirID({"dir", s.id, std::string_view(f.path).substr(0, cut)}), folder, si,
                            f.path.substr(start, cut - start));
            start = cut + 1;
          }
          last_folder = dir_path;
        }
        file_node[fi] = Node(nodes_.size());
        nodes_.push_back({.parent = folder,
                          .share = si,
                          .at = fi,
                          .dir = false,
                          .pinned = !pins.empty() && pins.contains(FileItemID(s.id, f.id))});
      }
      at.by_file.reserve(s.files.size());
      // by_file lists file nodes in file-ID order and skips dropped entries, which lets Find
      // binary-search it.
      for (uint32_t fi : by_id) {
        if (file_node[fi] != kNone) at.by_file.push_back(file_node[fi]);
      }
    }
  }

  // Children grouped by folder, in the order the nodes were made.
  for (Node n = 1; n < nodes_.size(); ++n) dirs_[nodes_[nodes_[n].parent].at].count++;
  // This is a counting sort. Per-folder counts become start offsets and are reset, then the next
  // pass places each node; the root is skipped because it has no parent.
  uint32_t next = 0;
  for (Dir& d : dirs_) {
    d.first = next;
    next += d.count;
    d.count = 0;
  }
  order_.resize(next);
  for (Node n = 1; n < nodes_.size(); ++n) {
    Dir& d = dirs_[nodes_[nodes_[n].parent].at];
    order_[d.first + d.count++] = n;
  }
  named_ = order_;
  for (const Dir& d : dirs_) {
    auto kids = std::span(order_).subspan(d.first, d.count);
    // order_ puts folders first, then names ignoring ASCII case; equal names keep their creation
    // order. named_ is sorted by exact bytes for Child's binary search.
    std::ranges::stable_sort(kids, [&](Node a, Node b) {
      if (nodes_[a].dir != nodes_[b].dir) return nodes_[a].dir;
      return LessNoCase(Name(a), Name(b));
    });
    std::ranges::sort(std::span(named_).subspan(d.first, d.count), {}, [&](Node n) { return Name(n); });
  }

  // A folder shows when the newest file below it changed, as a file manager
  // sorts and shows it; a folder with no file keeps none.
  for (Node n = 0; n < nodes_.size(); ++n) {
    // Each file adds its size, count, pin and newest mtime to every ancestor up to the root, so
    // the root's figures cover the whole team.
    if (nodes_[n].dir) continue;
    const team::FileEntry& f = *File(n);
    for (Node up = nodes_[n].parent; up != kNone; up = nodes_[up].parent) {
      Dir& d = dirs_[nodes_[up].at];
      d.mtime = std::max(d.mtime, f.mod_time);
      d.figures.files++;
      d.figures.size += f.size;
      if (nodes_[n].pinned) d.figures.pinned++;
    }
  }
}

Tree::Node Tree::Find(std::string_view id) const {
  // File IDs are split at the last colon. The share is found through share_ids_ and the file by
  // binary search in by_file. Any other ID is looked up in dir_ids_, and an unknown one gives
  // kNone.
  if (id.starts_with("f:")) {
    std::string_view rest = id.substr(2);
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return kNone;
    auto s = share_ids_.find(rest.substr(0, colon));
    if (s == share_ids_.end()) return kNone;
    std::string_view file = rest.substr(colon + 1);
    const auto& by_file = shares_[s->second].by_file;
    auto it = std::ranges::lower_bound(by_file, file, {}, [&](Node n) -> std::string_view { return File(n)->id; });
    return it != by_file.end() && File(*it)->id == file ? *it : kNone;
  }
  auto d = dir_ids_.find(id);
  return d == dir_ids_.end() ? kNone : d->second;
}

Tree::Node Tree::Child(Node folder, std::string_view name) const {
  if (!IsDir(folder)) return kNone;
  const Dir& d = dirs_[nodes_[folder].at];
  auto kids = std::span(named_).subspan(d.first, d.count);
  // The match is by exact bytes, so a name differing only in case is not found.
  auto it = std::ranges::lower_bound(kids, name, {}, [&](Node n) { return Name(n); });
  return it != kids.end() && Name(*it) == name ? *it : kNone;
}

std::span<const Tree::Node> Tree::Children(Node folder) const {
  if (!IsDir(folder)) return {};
  const Dir& d = dirs_[nodes_[folder].at];
  return std::span(order_).subspan(d.first, d.count);
}

// Walks depth first with an explicit stack and returns file nodes only. A file argument gives just
// itself, and the order is not listing order.
std::vector<Tree::Node> Tree::FilesBelow(Node n) const {
  std::vector<Node> out;
  std::vector<Node> todo{n};
  while (!todo.empty()) {
    Node next = todo.back();
    todo.pop_back();
    if (!IsDir(next)) {
      out.push_back(next);
      continue;
    }
    for (Node kid : Children(next)) todo.push_back(kid);
  }
  return out;
}

std::string Tree::Id(Node n) const {
  const Entry& e = nodes_[n];
  if (e.dir) return dirs_[e.at].id;
  return FileItemID(share(e).id, share(e).files[e.at].id);
}

std::string_view Tree::Name(Node n) const {
  const Entry& e = nodes_[n];
  if (e.dir) return dirs_[e.at].name;
  return BaseName(share(e).files[e.at].path);
}

const team::FileEntry* Tree::File(Node n) const {
  const Entry& e = nodes_[n];
  return e.dir ? nullptr : &share(e).files[e.at];
}

// Root, "Shared with me", "My shares" and owner folders have no share, so they are never local.
bool Tree::Local(Node n) const { return nodes_[n].share != kNone && shares_[nodes_[n].share].local; }

api::Item Tree::Item(Node n) const {
  const Entry& e = nodes_[n];
  api::Item item;
  item.id = Id(n);
  if (e.parent != kNone) item.parent = dirs_[nodes_[e.parent].at].id;
  item.name = Name(n);
  item.dir = e.dir;
  if (e.share != kNone) {
    const team::PublishedShare& s = share(e);
    item.owner = s.owner;
    item.online = shares_[e.share].online;
    item.local = shares_[e.share].local;
    item.share = s.id;
  } else {
    // Folders outside any share take owner and online from their Dir; only owner folders have
    // these set.
    item.owner = dirs_[e.at].owner;
    item.online = dirs_[e.at].online;
  }
  if (e.dir) {
    item.mtime = dirs_[e.at].mtime;
    return item;
  }
  const team::FileEntry& f = share(e).files[e.at];
  item.size = f.size;
  item.mtime = f.mod_time;
  item.version = f.version;
  item.pinned = e.pinned;
  return item;
}

piece::Key Tree::Key(Node file) const {
  const team::PublishedShare& s = share(nodes_[file]);
  const team::FileEntry& f = s.files[nodes_[file].at];
  return {s.owner, s.id, f.id, f.version};
}

sched::FileRef Tree::Ref(Node file) const {
  // Builds a file's FileRef and adds sequence data. The first request for a folder passes all its
  // files, with names and pointers, to sched::LinkSequences and caches the results in linked_
  // under seq_mu_. Later requests for that folder reuse the cache.
  auto ref = [&](Node n) {
    const team::PublishedShare& s = share(nodes_[n]);
    const team::FileEntry& f = s.files[nodes_[n].at];
    return sched::FileRef{
        .share = s.id, .file = f.id, .version = f.version, .size = f.size, .source = s.source, .owner = s.owner};
  };
  sched::FileRef out = ref(file);
  const Node folder = nodes_[file].parent;
  MutexLock lock(seq_mu_);
  auto [it, added] = linked_.try_emplace(folder);
  if (added) {
    std::vector<sched::FileRef> refs;
    std::vector<Node> files;
    for (Node kid : Children(folder)) {
      if (IsDir(kid)) continue;
      refs.push_back(ref(kid));
      files.push_back(kid);
    }
    std::vector<sched::FolderFile> named;
    named.reserve(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) named.push_back({Name(files[i]), &refs[i]});
    sched::LinkSequences(dirs_[nodes_[folder].at].id, named);
    for (size_t i = 0; i < refs.size(); ++i) {
      // Only files that received a sequence are kept, sorted by node for the lookup below.
      if (refs[i].sequence) it->second.push_back({files[i], std::move(refs[i].sequence), refs[i].frame});
    }
    std::ranges::sort(it->second, {}, &Linked::node);
  }
  auto link = std::ranges::lower_bound(it->second, file, {}, &Linked::node);
  if (link != it->second.end() && link->node == file) {
    out.sequence = link->sequence;
    out.frame = link->frame;
  }
  return out;
}

std::optional<std::string> Tree::LocalPath(Node file) const {
  const Entry& e = nodes_[file];
  // A path exists only for this computer's own files whose share root the index knows; it joins
  // that root with the share-relative path.
  if (e.dir || !Local(file)) return std::nullopt;
  auto root = in_.roots.find(share(e).id);
  if (root == in_.roots.end()) return std::nullopt;
  return paths::Join(root->second, share(e).files[e.at].path);
}

}  // namespace fwk::daemon
