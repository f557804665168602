/*
 * Turns a daemon status into the tray's line and into a signature of the parked teams.
 */
#include "app/tray_text.h"

#include "team/records.h"

namespace fwk::app {

std::string TrayStatusLine(const api::Status& s) {
  if (s.role.empty()) return "Not set up";
  // Over for this computer: nothing to wait for or fix.
  if (s.ended == team::kEndedRemoved) return s.team + ": removed from the team";
  if (s.ended == team::kEndedDeleted) return s.team + ": deleted by its host";
  if (s.phase == api::kPhaseHostOffline) return s.team + ": host computer offline";
  if (s.phase == api::kPhaseError) return s.team + ": problem (open Framewick)";
  if (s.role == "host") return s.team + (s.relay_up ? ": hosted on this computer" : ": hosted here, connecting…");
  return s.team + ": connected";
}

std::string ParkedSignature(const api::Status& s) {
  std::string out;
  // Example: two parked teams give "a=Night Crew;b=Day;"; any change in ids, names or order
  // changes the string.
  for (const auto& p : s.parked) out += p.id + "=" + p.team + ";";
  return out;
}

}  // namespace fwk::app
