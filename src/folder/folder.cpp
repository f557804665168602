/*
 * Keeps one FUSE session mounted or not under a single mutex, with the last mount failure and the
 * bookmark label beside it. Mount starts a session only when none runs, after the system check and
 * Prepare; later calls only relabel the bookmark. Sync turns one status into Mount, Signal or
 * Unmount. Follower's thread calls Sync after every change of the daemon's change signal, or at
 * least every 25 seconds.
 */
#include "folder/folder.h"

#include "base/log.h"
#include "base/thread_group.h"
#include "daemon/daemon.h"
#include "folder/daemon_content.h"
#include "folder/mountpoint.h"
#include "folder/session.h"

namespace fwk::folder {

namespace {

// A full resync this often even without changes: a mount point that was in
// the way may have been cleared.
constexpr auto kResync = std::chrono::seconds(25);

}  // namespace

Folder::Folder(daemon::Daemon& d, std::string mount_point)
    : content_(DaemonContent(d)), mount_point_(std::move(mount_point)) {}

Folder::~Folder() { Unmount(); }

Result<void> Folder::startSession() {
  // Already mounted: succeeds without touching the mount, so a new name only changes the bookmark.
  if (session_) return {};
  if (std::string problem = SystemProblem(); !problem.empty()) return Fail(problem);
  if (auto s = Prepare(mount_point_); !s) return s;
  auto session = Session::Start(*content_, mount_point_);
  if (!session) return Fail(session.error());
  session_ = std::move(*session);
  Log("team folder", "mounted at " + mount_point_);
  return {};
}

Result<void> Folder::Mount(std::string_view display_name) {
  MutexLock lock(mu_);
  Result<void> mounted = startSession();
  if (!mounted) {
    problem_ = mounted.error().Text();
    return mounted;
  }
  problem_.clear();
  // The bookmark is rewritten only when the label changes; a bookmark failure is only logged, and
  // Mount still succeeds.
  if (name_ != display_name) {
    name_ = display_name;
    if (auto s = Bookmark(mount_point_, name_); !s) Log("team folder", "bookmark: " + s.error().Text());
  }
  return {};
}

void Folder::Signal() {
  MutexLock lock(mu_);
  if (session_) session_->Invalidate();
}

void Folder::Unmount() {
  MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  return session_ ? mount_point_ : "";
}

std::string Folder::Problem() {
  MutexLock lock(mu_);
  return problem_;
}

std::string Folder::DisplayName() {
  MutexLock lock(mu_);
  return name_;
}

void Sync(Folder& folder, const api::Status& status) {
  // No role, or still in setup, means unmount. Otherwise a differing name mounts or relabels: an
  // unmounted folder's name is empty, so it always mounts, while a team renamed from A to B only
  // relabels.
  if (status.role.empty() || status.phase == api::kPhaseSetup) return folder.Unmount();
  const std::string want = status.team.empty() ? "Framewick" : status.team;
  if (folder.DisplayName() != want) {
    // The problem text from before the attempt lets a failure that repeats on every status be
    // logged once, for as long as its text stays the same.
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
  ThreadGroup thread;

  State(daemon::Daemon& dm, std::string mount_point)
      : d(dm), folder(dm, std::move(mount_point)), ctx(dm.Lifetime().WithCancel()) {}

  void Run() {
    while (!ctx.Done()) {
      // The generation is read before syncing, so a change that arrives during Sync makes Wait
      // return at once instead of being missed.
      uint64_t seen = d.Changes().Generation();
      Sync(folder, d.board().Status());
      d.board().SetTeamFolder(folder.Path(), folder.Problem());
      d.Changes().Wait(seen, ctx, kResync);
    }
    // Unmounts on this thread once the context ends, before JoinAll in the destructor returns.
    folder.Unmount();
  }
};

Follower::Follower(daemon::Daemon& d, std::string mount_point)
    : s_(std::make_unique<State>(d, std::move(mount_point))) {
  s_->thread.Spawn([s = s_.get()] { s->Run(); });
}

Follower::~Follower() {
  // Cancelling ends both Wait and the loop; joining before s_ is destroyed keeps the thread's raw
  // pointer to State valid.
  s_->ctx.Cancel();
  s_->thread.JoinAll();
}

Folder& Follower::folder() { return s_->folder; }

}  // namespace fwk::folder
