#include "folder/folder.h"

#include <thread>

#include "base/log.h"
#include "daemon/daemon.h"
#include "folder/content.h"
#include "folder/mountpoint.h"
#include "folder/session.h"

namespace fwk::folder {

namespace {

// A full resync this often even without changes: a mount point that was in
// the way may have been cleared.
constexpr auto kResync = std::chrono::seconds(25);

}  // namespace

Folder::Folder(daemon::Daemon& d, std::string mount_point) : d_(d), mount_point_(std::move(mount_point)) {}

Folder::~Folder() { Unmount(); }

Result<void> Folder::Mount(std::string_view display_name) {
  std::lock_guard lock(mu_);
  auto mounted = [&]() -> Result<void> {
    if (session_) return {};
    if (std::string problem = SystemProblem(); !problem.empty()) return Fail(problem);
    if (auto s = Prepare(mount_point_); !s) return s;
    auto session = Session::Start(Content(d_), mount_point_);
    if (!session) return Fail(session.error());
    session_ = std::move(*session);
    Log("team folder", "mounted at " + mount_point_);
    return {};
  }();
  if (!mounted) {
    problem_ = mounted.error().Text();
    return mounted;
  }
  problem_.clear();
  if (name_ != display_name) {
    name_ = display_name;
    if (auto s = Bookmark(mount_point_, name_); !s) Log("team folder", "bookmark: " + s.error().Text());
  }
  return {};
}

void Folder::Signal() {
  std::lock_guard lock(mu_);
  if (session_) session_->Invalidate();
}

void Folder::Unmount() {
  std::lock_guard lock(mu_);
  // Not wanted, so nothing stands in its way.
  problem_.clear();
  if (!session_) return;
  session_->Stop();
  session_.reset();
  name_.clear();
  if (auto s = Unbookmark(mount_point_); !s) Log("team folder", "bookmark: " + s.error().Text());
  Log("team folder", "unmounted " + mount_point_);
}

std::string Folder::Path() {
  std::lock_guard lock(mu_);
  return session_ ? mount_point_ : "";
}

std::string Folder::Problem() {
  std::lock_guard lock(mu_);
  return problem_;
}

std::string Folder::DisplayName() {
  std::lock_guard lock(mu_);
  return name_;
}

void Sync(Folder& folder, const api::Status& status) {
  if (status.role.empty() || status.phase == api::kPhaseSetup) return folder.Unmount();
  const std::string want = status.team.empty() ? "Framewick" : status.team;
  if (folder.DisplayName() != want) {
    const std::string before = folder.Problem();
    if (auto s = folder.Mount(want); !s) {
      if (s.error().Text() != before) Log("team folder", s.error().Text());
      return;
    }
  }
  folder.Signal();
}

struct Follower::State {
  daemon::Daemon& d;
  Folder folder;
  Context ctx;
  std::thread thread;

  State(daemon::Daemon& dm, std::string mount_point)
      : d(dm), folder(dm, std::move(mount_point)), ctx(dm.Lifetime().WithCancel()) {}

  void Run() {
    Content content(d);
    while (!ctx.Done()) {
      uint64_t seen = content.Generation();
      Sync(folder, d.Status());
      d.SetTeamFolder(folder.Path(), folder.Problem());
      content.WaitChange(seen, ctx, kResync);
    }
    folder.Unmount();
  }
};

Follower::Follower(daemon::Daemon& d, std::string mount_point)
    : s_(std::make_unique<State>(d, std::move(mount_point))) {
  s_->thread = std::thread([s = s_.get()] { s->Run(); });
}

Follower::~Follower() {
  s_->ctx.Cancel();
  s_->thread.join();
}

Folder& Follower::folder() { return s_->folder; }

}  // namespace fwk::folder
