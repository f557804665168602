// Switching teams. A computer runs one team at a time; the others wait whole
// in the teams directory, one directory each. A running daemon never swaps
// its team under itself: it writes a request, the application relaunches,
// and the new process applies the request before the daemon exists.
//
// A team always moves as one directory rename, never entry by entry, so a
// kill at any moment leaves each team whole in exactly one place: the data
// directory or a parked directory that ListParked shows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/json_fields.h"

namespace fwk::daemon {

// <teams dir>/switch.json: what the next start should do. One of the two.
struct SwitchIntent {
  std::string code;    // an invite code to join
  std::string parked;  // a parked team's identifier to return to
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("code", &SwitchIntent::code, json::kOmitEmpty),
                      json::Key("parked", &SwitchIntent::parked, json::kOmitEmpty)};
  }
};

inline constexpr std::string_view kSwitchFile = "switch.json";
inline constexpr std::string_view kParkedFile = "parked.json";
inline constexpr std::string_view kPendingJoinFile = "pending-join";

// Whether a name is that parking could have made: a slug, "-" and six
// lowercase hex digits. Anything else (dots, slashes, names typed into a
// request) never becomes a path.
bool ValidParkedID(std::string_view id);

// The daemon's invite check, as RequestSwitch needs it.
using CheckInviteFn = std::function<Result<api::InviteCheck>(std::string_view code)>;

// The logic of Setup::Switch: validates what the API asked for and writes
// the request. An invite of a parked team returns to that team rather than
// joining again.
Status RequestSwitch(const std::string& teams_dir, std::string_view code, std::string_view parked,
                     const CheckInviteFn& check_invite);

// Writes switch.json (through switch.json.tmp), creating the teams directory.
Status WriteSwitch(const std::string& teams_dir, std::string_view code, std::string_view parked);

// Applies a waiting request, once: the request file is gone before anything
// moves, so a request that fails is reported by this start and not retried
// by the next. Call with the single-instance lock held, before the daemon is
// created; the caller logs a failure and starts with what the data
// directory then holds.
Status ApplySwitch(const std::string& data_dir, const std::string& teams_dir);

// The parked teams, most recently parked first; each ID is its directory's
// name. Directories without a readable parked.json are left out.
std::vector<api::ParkedTeam> ListParked(const std::string& teams_dir);

// The invite code a switch left for this start, trimmed, and deletes it;
// empty when there is none.
std::string takePendingJoin(const std::string& data_dir);

namespace detail {

// Called with a short name before every change ApplySwitch makes on disk;
// returning false stops right there, as a kill would. For tests.
using StepHook = std::function<bool(std::string_view step)>;
Status ApplySwitch(const std::string& data_dir, const std::string& teams_dir, const StepHook& hook);

}  // namespace detail

}  // namespace fwk::daemon
