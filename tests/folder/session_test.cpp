// A mount of a small tree held in memory: after a change and a signal, the
// kernel asks again about exactly what changed, and keeps what it knows of
// the rest.
#include "folder/session.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/signal.h"
#include "daemon/tree.h"
#include "support/files.h"

namespace fwk::folder {
namespace {

namespace fs = std::filesystem;

// Builds a folder item with only id, parent and name set; every other field keeps its default, and
// File starts from this and turns dir off.
api::Item Folder(std::string id, std::string parent, std::string name) {
  api::Item item;
  item.id = std::move(id);
  item.parent = std::move(parent);
  item.name = std::move(name);
  item.dir = true;
  return item;
}

// The size given here is what stat reports through the mount and is kept apart from the bytes
// passed to Put, so callers keep them equal ("hello" with 5). The fixed mtime and online flag give
// every file the same attributes apart from size and version.
api::Item File(std::string id, std::string parent, std::string name, int64_t size, std::string version) {
  api::Item item = Folder(std::move(id), std::move(parent), std::move(name));
  item.dir = false;
  item.size = size;
  item.mtime = 1'700'000'000'000'000'000;
  item.version = std::move(version);
  item.online = true;
  return item;
}

// The tree, and how often the kernel asked about each item (its attributes
// or, for a folder, its entries), listed folders and read files.
class MemoryTree final : public Content {
 public:
  // The root folder, with an empty parent, exists from construction, so the mount can list "root"
  // before any Put. life_ is cancelled in the destructor so that waits tied to Lifetime() end
  // while the tree still exists.
  MemoryTree() : life_(Context::Background().WithCancel()) {
    Put(Folder("root", "", ""));
  }
  ~MemoryTree() override { life_.Cancel(); }

  // Replaces any item with the same id, which is how tests restore a renamed or removed item; each
  // change notifies changed_, moving the generation that Revision and WaitChange report.
  void Put(api::Item item, std::string bytes = "") {
    std::lock_guard lock(mu_);
    bytes_[item.id] = std::move(bytes);
    items_[item.id] = std::move(item);
    changed_.Notify();
  }
  // items_.at throws if the id is absent, so Change only applies to items still in the tree; fn
  // runs under the lock.
  void Change(const std::string& id, const std::function<void(api::Item&)>& fn) {
    std::lock_guard lock(mu_);
    fn(items_.at(id));
    changed_.Notify();
  }
  // Only the item goes; its bytes stay in bytes_, but Read looks in items_ first and so never
  // serves them.
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    items_.erase(id);
    changed_.Notify();
  }
  // A copy, so a test can keep a snapshot and compare it with a later one.
  std::map<std::string, int> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int Listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }

  // Every query counts toward asked_, including ones for ids that do not exist.
  Result<api::Item> Item(std::string_view id) override {
    std::lock_guard lock(mu_);
    ++asked_[std::string(id)];
    auto it = items_.find(id);
    if (it == items_.end()) return Fail(daemon::kNoSuchItem);
    return it->second;
  }
  // Counted against the folder's id and in listings_; the children are found by scanning every
  // item, and a file id fails like a missing one.
  Result<std::vector<api::Item>> Children(std::string_view id) override {
    std::lock_guard lock(mu_);
    ++asked_[std::string(id)];
    ++listings_;
    auto folder = items_.find(id);
    if (folder == items_.end() || !folder->second.dir) return Fail(daemon::kNoSuchItem);
    std::vector<api::Item> out;
    for (const auto& [kid_id, kid] : items_) {
      if (kid.parent == id) out.push_back(kid);
    }
    return out;
  }
  // The lookup counts against the parent, not the child found: renaming or removing a.mov
  // therefore shows up as d:rushes being asked again.
  Result<api::Item> Child(std::string_view parent, std::string_view name) override {
    std::lock_guard lock(mu_);
    ++asked_[std::string(parent)];
    for (const auto& [id, item] : items_) {
      if (item.parent == parent && item.name == name) return item;
    }
    return Fail(daemon::kNoSuchItem);
  }
  // Walks all descendants depth first; folders count only through the files under them. True needs
  // at least one file and every file pinned, so a folder holding no files anywhere gives false.
  Result<bool> AllPinned(std::string_view id) override {
    std::lock_guard lock(mu_);
    bool any = false, all = true;
    std::vector<std::string_view> todo{id};
    while (!todo.empty()) {
      std::string_view next = todo.back();
      todo.pop_back();
      for (const auto& [kid_id, kid] : items_) {
        if (kid.parent != next) continue;
        if (kid.dir) {
          todo.push_back(kid_id);
          continue;
        }
        any = true;
        all = all && kid.pinned;
      }
    }
    return any && all;
  }
  // Fails with kFileChanged unless the caller's version is the item's current one. The range is
  // clipped to the bytes: offset 3, length 10 on "hello" yields "lo", and an offset at or past the
  // end yields empty Slices.
  Result<Slices> Read(const Context&, std::string_view id, std::string_view version, int64_t offset,
                      int64_t length) override {
    std::lock_guard lock(mu_);
    ++reads_;
    auto it = items_.find(id);
    if (it == items_.end()) return Fail(daemon::kNoSuchItem);
    if (it->second.version != version) return Fail(team::kFileChanged);
    const std::string& bytes = bytes_.at(it->first);
    auto data = std::make_shared<RawBytes>(bytes.begin(), bytes.end());
    Slices out;
    if (offset < int64_t(bytes.size())) {
      out.AddMemory(data, size_t(offset), size_t(std::min<int64_t>(length, int64_t(bytes.size()) - offset)));
    }
    return out;
  }
  Result<void> SetPinned(std::string_view id, bool pinned) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return Fail(daemon::kNoSuchItem);
    it->second.pinned = pinned;
    changed_.Notify();
    return {};
  }
  // Revision and Generation both report the change count, so any notified mutation moves both.
  const Context& Lifetime() override { return life_; }
  uint64_t Revision() override { return changed_.Generation(); }
  uint64_t Generation() override { return changed_.Generation(); }
  bool WaitChange(uint64_t seen, const Context& ctx, Clock::duration timeout) override {
    return changed_.Wait(seen, ctx, timeout);
  }

 private:
  const Context life_;
  std::mutex mu_;
  // std::less<> lets find take a string_view without building a string; asked_ has no such
  // comparator, hence the std::string keys there.
  std::map<std::string, api::Item, std::less<>> items_;
  std::map<std::string, std::string> bytes_;
  std::map<std::string, int> asked_;
  int reads_ = 0;
  int listings_ = 0;
  ChangeSignal changed_;
};


// The size at `path`, or minus the errno of a stat that failed.
int64_t SizeAt(const fs::path& path) {
  // A missing file gives -ENOENT, which the cases table compares against.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -errno;
  return st.st_size;
}

// Reading through the mount calls Read on the tree only for bytes the kernel does not already
// hold.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in the folder at `path`.
std::set<std::string> Names(const fs::path& path) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(path)) out.insert(entry.path().filename().string());
  return out;
}

// The value of the extended attribute, or "errno N" when asking failed.
std::string XattrAt(const fs::path& path, const char* name) {
  // A value longer than the buffer makes getxattr fail, and that is reported as an errno too.
  char buf[256];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return "errno " + std::to_string(errno);
  return std::string(buf, size_t(n));
}

// The items asked about more often in `after` than in `before`.
std::set<std::string> AskedAgain(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  // Ids absent from before count as asked again; ids only in before are ignored.
  std::set<std::string> out;
  for (const auto& [id, n] : after) {
    auto was = before.find(id);
    if (was == before.end() || was->second < n) out.insert(id);
  }
  return out;
}

// Rushes/a.mov and Rushes/b.mov, mounted.
class SessionTest : public ::testing::Test {
 protected:
  // Skipping comes before any Put or mount, so a machine without FUSE never starts a session.
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing or not usable";
    if (::geteuid() != 0 && std::system("command -v fusermount3 >/dev/null") != 0) {
      GTEST_SKIP() << "fusermount3 is missing";
    }
    tree_.Put(Folder("d:rushes", "root", "Rushes"));
    tree_.Put(File("f:a", "d:rushes", "a.mov", 5, "v1"), "hello");
    tree_.Put(File("f:b", "d:rushes", "b.mov", 7, "v1"), "goodbye");
    mnt_ = dir_.path / "Team";
    fs::create_directories(mnt_);
    auto session = Session::Start(tree_, mnt_.string());
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);
  }
  void TearDown() override {
    // The detached unmount follows Stop so a mount left behind or still busy does not hold the
    // directory after the test.
    if (session_) session_->Stop();
    ::umount2(mnt_.c_str(), MNT_DETACH);
  }

  // Members are destroyed in reverse order, so session_ goes before tree_ and never outlives the
  // tree it serves.
  MemoryTree tree_;
  support::TempDir dir_;
  fs::path mnt_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, AChangeVoidsWhatTheKernelKnewOfItAndNothingElse) {
  struct Case {
    std::string name;
    std::function<void(MemoryTree&)> change;
    std::set<std::string> asked_again;
    // Minus the errno where the file is gone.
    int64_t a_size;
    int64_t b_size;
  } cases[] = {
      {"nothing changed", [](MemoryTree&) {}, {}, 5, 7},
      {"a new version of a.mov",
       [](MemoryTree& t) { t.Change("f:a", [](api::Item& i) { i.size = 9, i.version = "v2"; }); },
       {"f:a"},
       9,
       7},
      {"a.mov renamed",
       [](MemoryTree& t) { t.Change("f:a", [](api::Item& i) { i.name = "a2.mov"; }); },
       {"d:rushes"},
       -ENOENT,
       7},
      {"a.mov removed", [](MemoryTree& t) { t.Remove("f:a"); }, {"d:rushes"}, -ENOENT, 7},
      {"the folder renamed",
       [](MemoryTree& t) { t.Change("d:rushes", [](api::Item& i) { i.name = "Dailies"; }); },
       {"root"},
       -ENOENT,
       -ENOENT},
  };
  const fs::path a = mnt_ / "Rushes" / "a.mov";
  const fs::path b = mnt_ / "Rushes" / "b.mov";
  // A "+" per case gives f:a a version the kernel has not seen ("v1+", "v1++", ...), so no case
  // starts from pages or attributes left by the one before.
  std::string last = "v1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a tree as it first was, known whole to the kernel.
    tree_.Put(Folder("d:rushes", "root", "Rushes"));
    last += "+";
    tree_.Put(File("f:a", "d:rushes", "a.mov", 5, last), "hello");
    // The second pair of stats must not reach the tree: that proves the kernel holds both files'
    // attributes before the change.
    session_->Invalidate();
    ASSERT_EQ(SizeAt(a), 5);
    ASSERT_EQ(SizeAt(b), 7);
    auto before = tree_.Asked();
    ASSERT_EQ(SizeAt(a), 5);
    ASSERT_EQ(SizeAt(b), 7);
    ASSERT_EQ(tree_.Asked(), before) << "the kernel should answer from what it knows";

    // Only what the change touched should be asked again: a new version re-asks f:a, a renamed
    // folder re-asks root, and b.mov stays answered from the kernel in every other case.
    c.change(tree_);
    session_->Invalidate();
    // What the kernel asks from here on.
    before = tree_.Asked();
    EXPECT_EQ(SizeAt(a), c.a_size);
    EXPECT_EQ(SizeAt(b), c.b_size);
    EXPECT_EQ(AskedAgain(before, tree_.Asked()), c.asked_again);
  }
}

TEST_F(SessionTest, FreedBytesAreReadAgainEvenAtTheSameVersion) {
  const fs::path a = mnt_ / "Rushes" / "a.mov";
  // cached = 5 marks all five bytes as held on this computer, with version v1 unchanged throughout
  // the test.
  tree_.Change("f:a", [](api::Item& i) { i.cached = 5; });
  ASSERT_EQ(ReadAll(a), "hello");
  const int reads = tree_.Reads();
  // Pages of an unchanged version stay with the kernel between opens.
  ASSERT_EQ(ReadAll(a), "hello");
  ASSERT_EQ(tree_.Reads(), reads);

  // Bytes freed at the same version: only Invalidate tells the kernel to drop its pages, so the
  // next read must reach the tree.
  tree_.Change("f:a", [](api::Item& i) { i.cached = 0; });
  session_->Invalidate();
  EXPECT_EQ(ReadAll(a), "hello");
  EXPECT_GT(tree_.Reads(), reads) << "the kernel went on serving bytes this computer freed";
}


TEST_F(SessionTest, AListingIsAskedForOnceUntilTheTreeMoves) {
  const fs::path rushes = mnt_ / "Rushes";
  ASSERT_EQ(Names(rushes), (std::set<std::string>{"a.mov", "b.mov"}));
  // The listing count after the first listing; a second listing must not add to it.
  const int listings = tree_.Listings();
  EXPECT_EQ(Names(rushes), (std::set<std::string>{"a.mov", "b.mov"}));
  EXPECT_EQ(tree_.Listings(), listings) << "the kernel should list the folder from its own copy";

  // Put notifies the change, and Invalidate then makes the kernel list Rushes again to see c.mov.
  tree_.Put(File("f:c", "d:rushes", "c.mov", 3, "v1"), "abc");
  session_->Invalidate();
  EXPECT_EQ(Names(rushes), (std::set<std::string>{"a.mov", "b.mov", "c.mov"}));
}

TEST_F(SessionTest, OtherNamespacesThanTheUsersAreUnsupported) {
  const fs::path a = mnt_ / "Rushes" / "a.mov";
  const std::string unsupported = "errno " + std::to_string(EOPNOTSUPP);
  const std::string none = "errno " + std::to_string(ENODATA);
  // In this order: an unsupported name must not stop the kernel from asking
  // for ours.
  const std::pair<const char*, std::string> cases[] = {
      {"security.selinux", unsupported}, {"system.posix_acl_access", unsupported},
      {"trusted.anything", unsupported}, {"user.other", none},
      {"user.fwk.online", "1"},          {"user.fwk.nothing", none},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(XattrAt(a, name), want) << name;
}

}  // namespace
}  // namespace fwk::folder
