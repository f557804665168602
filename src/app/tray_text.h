// What the tray shows for a daemon status, kept apart from the toolkit.
#pragma once

#include <string>

#include "api/records.h"

namespace fwk::app {

// The tray's status line: "Not set up", or the team's name and where it
// stands ("Night Crew: hosted on this computer").
std::string TrayStatusLine(const api::Status& status);

// The parked teams as the "Switch to Team" submenu shows them; the submenu
// is rebuilt only when this changes.
std::string ParkedSignature(const api::Status& status);

}  // namespace fwk::app
