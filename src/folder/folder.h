// The team folder: the daemon's tree as a FUSE file system, served by the
// process that runs the daemon. Applications see the team's footage with
// full sizes at once; bytes come piece by piece as they read. It is
// read-only, but for the extended attribute user.fwk.pinned (keep
// downloaded "1", free up "0"; on a folder, every file below it).
//
// The app service drives it like a file-manager domain on every status:
// Sync mounts (adds it under the team's name, which labels a file-manager
// bookmark), signals (the kernel forgets what it cached of changed items)
// and unmounts (removes it). All calls are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "api/records.h"
#include "folder/content.h"

namespace fwk::daemon {
class Daemon;
}

namespace fwk::folder {

class Session;

// FWK_MOUNT when set ("~/" is the home folder), else ~/Framewick; empty
// when FWK_MOUNT is "off", and when FWK_HOME gives the daemon a home of its
// own without FWK_MOUNT.
std::string DefaultMountPoint();

class Folder {
 public:
  // Nothing is mounted until Mount. The daemon must outlive the folder.
  Folder(daemon::Daemon& d, std::string mount_point);
  // Unmounts.
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Mounts at the mount point, made when missing, and bookmarks it under
  // `display_name`; mounted already, only the bookmark's label follows the
  // name, so open files stay open. A stale mount left by a killed process is
  // detached first. Fails with the problem text (also kept for Problem).
  Result<void> Mount(std::string_view display_name) EXCLUDES(mu_);
  // The kernel drops its entries, attributes and pages of items that changed
  // since the last signal; within a second for a caller that signals on
  // every change of the daemon's change signal. Unmounted: nothing.
  void Signal() EXCLUDES(mu_);
  // Unmounts and removes the bookmark. A mount kept busy by an open file is
  // detached lazily (and logged): the call never hangs, and the open file
  // fails its next read.
  void Unmount() EXCLUDES(mu_);

  // The mount point while mounted; empty otherwise.
  std::string Path() EXCLUDES(mu_);
  // Why the last Mount failed (no /dev/fuse, no fusermount3, the mount point
  // in the way); empty after a success, an Unmount and before any attempt.
  std::string Problem() EXCLUDES(mu_);
  // The name the folder is mounted under; empty when not mounted.
  std::string DisplayName() EXCLUDES(mu_);

 private:
  Result<void> startSession() REQUIRES(mu_);

  const std::unique_ptr<Content> content_;
  const std::string mount_point_;
  // Serialises mounting and unmounting; guards what follows.
  Mutex mu_;
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);
  std::string name_ GUARDED_BY(mu_);
  std::string problem_ GUARDED_BY(mu_);
};

// The app service's decision for one status: mounted under the team's name
// while this computer has a team and is past setup (relabelled when the
// team is renamed), signalled on every status while it stays, unmounted
// otherwise. A failure to mount is logged when its text changes.
void Sync(Folder& folder, const api::Status& status);

// The daemon's own driver, for a process without an app service (fwkd):
// syncs on the daemon's status after every change of its change signal,
// records the folder's path or problem in the status, and unmounts when the
// daemon closes or the returned object goes.
class Follower {
 public:
  Follower(daemon::Daemon& d, std::string mount_point);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  // The folder it drives, for an app service that drives it too.
  Folder& folder();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace fwk::folder
