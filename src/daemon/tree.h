// The team folder: the catalog turned into items with stable identifiers.
// One built tree is a snapshot: files are places in the catalog it holds,
// never copies of it, and each question (an item, a child by name, a
// folder's children) is answered from indexes made once at build.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "sched/fetcher.h"
#include "sched/sequence.h"
#include "team/records.h"

namespace fwk::daemon {

inline const ErrorId kNoSuchItem{"no such item", ErrorKind::kNotFound, "no-such-item"};

inline constexpr std::string_view kRootID = "root";
inline constexpr std::string_view kSharedID = "d:shared";
inline constexpr std::string_view kMineID = "d:mine";

// "d:" and the first 10 bytes of SHA-256 over the parts joined by NUL bytes,
// in hex: stable for as long as the parts stay the same.
std::string DirID(std::initializer_list<std::string_view> parts);
// "f:<share>:<file>".
std::string FileItemID(std::string_view share_id, std::string_view file_id);
// The files that pinned item identifiers name; other identifiers name none.
std::set<piece::PinnedFile> PinnedFiles(const std::vector<std::string>& pins);

// What a tree is built from besides the catalog.
struct TreeInputs {
  // This computer's member slug: its shares sit under "My shares".
  std::string me;
  // Shares served from this address show their owner offline.
  std::string offline_source;
  // Own shares' roots on this disk, by share ID.
  std::map<std::string, std::string, std::less<>> roots;

  bool operator==(const TreeInputs&) const = default;
};

class Tree {
 public:
  using Node = uint32_t;
  static constexpr Node kNone = UINT32_MAX;

  // Over every file at or below a folder.
  struct Figures {
    int64_t files = 0;
    int64_t pinned = 0;
    int64_t size = 0;
  };

  // Without a catalog, just the three fixed folders. `pins` are item IDs.
  Tree(std::shared_ptr<const team::Catalog> catalog, TreeInputs in, const std::set<std::string>& pins);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const TreeInputs& Inputs() const { return in_; }
  const std::shared_ptr<const team::Catalog>& Catalog() const { return catalog_; }
  // Every node, the root first.
  Node Count() const { return Node(nodes_.size()); }

  // kNone when no item has the identifier.
  Node Find(std::string_view id) const;
  // The child of `folder` named exactly `name`, or kNone.
  Node Child(Node folder, std::string_view name) const;
  // Folders first, then by name without regard to case; none for a file.
  std::span<const Node> Children(Node folder) const;
  // Every file at or below `n`.
  std::vector<Node> FilesBelow(Node n) const;

  bool IsDir(Node n) const { return nodes_[n].dir; }
  std::string Id(Node n) const;
  std::string_view Name(Node n) const;
  const Figures& FolderFigures(Node folder) const { return dirs_[nodes_[folder].at].figures; }
  // The item without its cached byte count, which the caller asks the cache for.
  api::Item Item(Node n) const;
  // Null for a folder.
  const team::FileEntry* File(Node n) const;
  // The file's pieces in the cache.
  piece::Key Key(Node file) const;
  // Where the file's bytes come from, linked to its image sequence if any.
  sched::FileRef Ref(Node file) const EXCLUDES(seq_mu_);
  bool Local(Node n) const;
  // An own file's path on this disk.
  std::optional<std::string> LocalPath(Node file) const;

 private:
  struct Entry {
    Node parent = kNone;
    uint32_t share = kNone;  // its place in the catalog's shares; kNone above them
    uint32_t at = 0;         // a file's place in its share, a folder's in dirs_
    bool dir = false;
    bool pinned = false;
  };
  struct Dir {
    std::string id;
    std::string name;
    std::string owner;  // owner folders only; below them the share tells
    bool online = true;
    uint32_t first = 0, count = 0;  // its children in order_ and named_
    int64_t mtime = 0;              // the newest file below it
    Figures figures;
  };
  struct ShareAt {
    bool online = false;
    bool local = false;
    std::vector<Node> by_file;  // its files by file ID
  };
  // A frame's link to its sequence.
  struct Linked {
    Node node;
    std::shared_ptr<const sched::Sequence> sequence;
    size_t frame;
  };

  Node addDir(std::string id, Node parent, uint32_t share, std::string name);
  void build(const std::set<std::string>& pins);
  const team::PublishedShare& share(const Entry& e) const { return catalog_->shares[e.share]; }

  const std::shared_ptr<const team::Catalog> catalog_;
  const TreeInputs in_;
  std::vector<Entry> nodes_;
  std::vector<Dir> dirs_;
  std::vector<ShareAt> shares_;
  std::map<std::string, Node, std::less<>> dir_ids_;
  std::map<std::string_view, uint32_t> share_ids_;
  std::vector<Node> order_;
  std::vector<Node> named_;

  // Sequences are linked when a file of the folder is first read.
  mutable Mutex seq_mu_;
  mutable std::map<Node, std::vector<Linked>> linked_ GUARDED_BY(seq_mu_);
};

}  // namespace fwk::daemon
