/*
 * Adapts the attached FUSE folder to the Domain interface that the service drives. Each call takes
 * mu_ and forwards to the folder when one is attached. Without a folder, Add fails with Problem's
 * text, and Remove detaches and unbookmarks whatever sits at the mount point.
 */
#include "app/team_folder.h"

#include "folder/folder.h"
#include "folder/mountpoint.h"

namespace fwk::app {

TeamFolder::TeamFolder(std::string mount_point) : mount_point_(std::move(mount_point)) {}

void TeamFolder::Attach(folder::Folder* folder) {
  MutexLock lock(mu_);
  folder_ = folder;
}

Status TeamFolder::Add(std::string_view display_name) {
  MutexLock lock(mu_);
  // Example: with FWK_MOUNT off, Add fails with the turned-off text; otherwise, with no system
  // problem, it fails with "isn't ready yet".
  if (!folder_) return Fail(Problem().empty() ? "the team folder isn't ready yet" : Problem());
  return folder_->Mount(display_name);
}

Status TeamFolder::Remove() {
  MutexLock lock(mu_);
  if (folder_) {
    folder_->Unmount();
    // With a folder attached, Remove always reports success.
    return {};
  }
  if (mount_point_.empty()) return {};
  // Nothing mounted there is the usual case, and no failure.
  (void)folder::UnmountNow(mount_point_);
  return folder::Unbookmark(mount_point_);
}

std::string TeamFolder::Path() {
  MutexLock lock(mu_);
  return folder_ ? folder_->Path() : "";
}

void TeamFolder::Signal() {
  MutexLock lock(mu_);
  if (folder_) folder_->Signal();
}

std::string TeamFolder::Problem() {
  // The turned-off case is checked before the system is asked anything.
  if (mount_point_.empty()) return "the team folder is turned off on this computer (FWK_MOUNT)";
  return folder::SystemProblem();
}

}  // namespace fwk::app
