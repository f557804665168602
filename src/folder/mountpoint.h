// The place the team folder mounts at, and what it leaves outside the
// mount: the checks before mounting, stale mounts of killed processes,
// unmounting, and the file manager's bookmark.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fwk::folder {

// The mount shows as file system type "fuse." + this.
inline constexpr std::string_view kSubtype = "framewick";

// Why this computer can't mount the folder at all (no /dev/fuse, no
// fusermount3); empty when it can.
std::string SystemProblem();
// Makes the folder (0700) when missing and detaches a stale mount of ours
// there; fails with the problem text when anything else is in the way.
Status Prepare(const std::string& path);
// Unmounts at once; false when a file keeps the mount busy, or it failed.
bool UnmountNow(const std::string& path);

// The file manager's bookmark of the folder, labelled with the team's name;
// one per folder.
Status Bookmark(const std::string& path, std::string_view label);
Status Unbookmark(const std::string& path);

}  // namespace fwk::folder
