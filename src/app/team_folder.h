// The team folder of this process as the app service drives it: the FUSE
// mount of src/folder, once the daemon runs. Before that, and where it is
// turned off, nothing mounts and Problem says why.
#pragma once

#include <string>

#include "app/domain.h"
#include "base/thread_annotations.h"

namespace fwk::folder {
class Folder;
}

namespace fwk::app {

class TeamFolder : public Domain {
 public:
  // `mount_point` empty: the team folder is turned off (FWK_MOUNT=off).
  explicit TeamFolder(std::string mount_point);
  // The folder to drive from now on (the process keeps it alive, and
  // detaches it with nullptr before it goes).
  void Attach(folder::Folder* folder);
  Status Add(std::string_view display_name) override;
  // Without a folder attached, a mount an earlier run left is detached and
  // its bookmark removed, for --remove-domain.
  Status Remove() override;
  std::string Path() override;
  void Signal() override;
  std::string Problem() override;

 private:
  const std::string mount_point_;
  // Held while the folder is driven, so Attach(nullptr) waits for a call
  // in flight.
  Mutex mu_;
  folder::Folder* folder_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace fwk::app
