#include "index/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/helpers.h"

namespace fwk::index {
namespace {

using namespace std::chrono_literals;
using testing::ShareDir;
using testing::Spit;
namespace fs = std::filesystem;

// A rescanner running on its own thread over the fixture's share; the
// period is an hour unless a test says otherwise, so that only a watch can
// explain a change seen within seconds.
class WatchTest : public ShareDir {
 protected:
  void Start(RescanOptions opts) {
    opts_ = opts;
    rescanner_ = std::make_unique<Rescanner>(idx_, opts_);
    thread_ = std::thread([this] {
      rescanner_->Run(
          ctx_,
          [this] {
            std::lock_guard lock(mu_);
            return shares_;
          },
          [this](const team::Share&) { ++changes_; });
    });
    // A new share is scanned once its watches are in place.
    ASSERT_TRUE(Eventually([&] { return changes_ > 0; })) << "the share was never scanned";
  }
  void TearDown() override {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  bool Eventually(const std::function<bool()>& ok, Clock::duration within = 3s) {
    for (auto end = Clock::now() + within; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (ok()) return true;
    }
    return ok();
  }
  bool Indexed(std::string_view path, std::string_view share = "s1") {
    auto sf = idx_.Share(share);
    return sf && std::ranges::any_of(sf->files, [&](const team::FileEntry& f) { return f.path == path; });
  }
  size_t Count() {
    auto sf = idx_.Share("s1");
    return sf ? sf->files.size() : 0;
  }

  Index idx_;
  Context ctx_ = Context::Background().WithCancel();
  std::mutex mu_;
  std::vector<team::Share> shares_{
      team::Share{.id = "s1", .name = "Footage", .owner = "olga", .root = root_.string(), .grants = {"team"}, .created = {}}};
  RescanOptions opts_;
  std::unique_ptr<Rescanner> rescanner_;
  std::thread thread_;
  std::atomic<int> changes_ = 0;
};

RescanOptions NoPeriod() { return RescanOptions{.every = 1h}; }

TEST_F(WatchTest, ChangesShowWithoutThePeriod) {
  Spit(root_ / "Reel 1/old.dpx");
  Start(NoPeriod());
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string path;
    bool present;
  } cases[] = {
      {"a new file in the root", [&] { Spit(root_ / "a.mov"); }, "a.mov", true},
      {"a folder made after the watch began",
       [&] { Spit(root_ / "Shot 1/plates/f0001.dpx"); }, "Shot 1/plates/f0001.dpx", true},
      // Only a watch on the new folder itself can tell of this one.
      {"a second file in that folder", [&] { Spit(root_ / "Shot 1/plates/f0002.dpx"); }, "Shot 1/plates/f0002.dpx",
       true},
      {"moved in from outside the share",
       [&] {
         Spit(outside_ / "x.dpx");
         fs::rename(outside_ / "x.dpx", root_ / "Reel 1/x.dpx");
       },
       "Reel 1/x.dpx", true},
      {"deleted", [&] { fs::remove(root_ / "a.mov"); }, "a.mov", false},
      {"a folder renamed", [&] { fs::rename(root_ / "Shot 1", root_ / "Shot 2"); }, "Shot 2/plates/f0001.dpx", true},
      // Its watches follow it under its new name.
      {"a file in the renamed folder", [&] { Spit(root_ / "Shot 2/plates/f0003.dpx"); }, "Shot 2/plates/f0003.dpx",
       true},
      {"a folder moved out of the share", [&] { fs::rename(root_ / "Shot 2", outside_ / "Shot 2"); },
       "Shot 2/plates/f0001.dpx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_TRUE(Eventually([&] { return Indexed(c.path) == c.present; }));
  }
}

TEST_F(WatchTest, ABurstIsRescannedFewTimes) {
  Start(NoPeriod());
  int before = changes_;
  for (int i = 0; i < 1000; ++i) Spit(root_ / "Shot 1" / ("f" + std::to_string(10000 + i) + ".dpx"));
  ASSERT_TRUE(Eventually([&] { return Count() == 1000; }));
  std::this_thread::sleep_for(opts_.quiet * 2);
  // One per burst; a slow machine may split it at the longest wait.
  EXPECT_LE(changes_ - before, 5);
}

TEST_F(WatchTest, WithoutWatchesLeftThePeriodStillFinds) {
  fs::create_directories(root_ / "Reel 1/Shot 1");
  // The root alone is watched.
  Start(RescanOptions{.every = 500ms, .max_watches = 1});
  Spit(root_ / "Reel 1/Shot 1/f0001.dpx");
  EXPECT_TRUE(Eventually([&] { return Indexed("Reel 1/Shot 1/f0001.dpx"); }));
}

TEST_F(WatchTest, SharesAddedAndRemovedAreFollowed) {
  fs::path second = base_ / "Grade";
  Spit(second / "g.exr");
  Start(NoPeriod());
  {
    std::lock_guard lock(mu_);
    shares_.push_back(team::Share{.id = "s2", .name = "Grade", .owner = "olga", .root = second.string(), .grants = {"team"}, .created = {}});
  }
  rescanner_->Poke();
  ASSERT_TRUE(Eventually([&] { return Indexed("g.exr", "s2"); }));
  Spit(second / "h.exr");
  EXPECT_TRUE(Eventually([&] { return Indexed("h.exr", "s2"); }));

  // Unshared: its changes no longer bring it back.
  {
    std::lock_guard lock(mu_);
    shares_.pop_back();
  }
  rescanner_->Poke();
  idx_.Remove("s2");
  std::this_thread::sleep_for(100ms);
  Spit(second / "i.exr");
  std::this_thread::sleep_for(opts_.quiet * 3);
  EXPECT_FALSE(idx_.Share("s2"));
}

}  // namespace
}  // namespace fwk::index
