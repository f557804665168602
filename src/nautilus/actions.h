// What the menu's commands do, as blocking calls to the daemon; the
// extension runs them off the file manager's main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "extclient/error.h"
#include "nautilus/team_index.h"

namespace fwk::nautilus {

// Shares each folder with the whole team, in order, up to the first that
// fails; that folder, if any, is returned and the later ones are left alone.
std::optional<std::string> ShareWithTeam(const std::vector<std::string>& folders);

// Where the daemon mounts the team folder (empty when it doesn't) and what
// it holds.
struct Team {
  std::string mount;
  TeamIndex index;
};

// The daemon's team folder now, each request waiting at most `limit`.
extclient::Result<Team> LoadTeam(std::chrono::seconds limit);

// Keeps (or stops keeping) the items at the paths below the mount, found in
// the index, in order, stopping at the first failure: the items before it
// keep their new state, the later ones are not touched. Freeing gives the
// files' local copies back.
extclient::Result<void> SetKept(const TeamIndex& index, const std::vector<std::string>& paths, bool kept);

}  // namespace fwk::nautilus
