// Where every file of the daemon lives. All processes (daemon, command line,
// team folder) must agree on these, so the rules live in one place. Nothing
// here fails: a missing piece gives a shorter or relative path.
#pragma once

#include <string>
#include <string_view>

namespace fwk::paths {

// The app group identifier, resolved on first use and kept for the life of
// the process: FWK_APP_GROUP, then the build's default, then the FWKAppGroup
// key of the bundle around the executable, then "group.app.fwk".
std::string AppGroup();

// FWK_HOME if set, else $XDG_DATA_HOME/<app group> (~/.local/share/<app group>).
std::string Root();
// <root>/fwkd: the default data directory.
std::string DataDir();
// FWK_SOCKET if set, else <root>/run/fwkd.sock.
std::string Socket();
// <root>/run/token, also when FWK_SOCKET moves the socket.
std::string TokenFile();
// <root>/staging.
std::string Staging();

// Beside the data directory actually in use, so that a daemon given another
// data dir locks and parks next to it: <parent>/fwkd.lock and <parent>/teams.
std::string LockFile(std::string_view data_dir);
std::string DefaultTeamsDir(std::string_view data_dir);

// Lexical path helpers with the semantics the rules above rely on: Clean
// drops ".", "..", repeated and trailing slashes ("" becomes "."); Dir is the
// cleaned path without its last element; Join cleans the joined path.
std::string Clean(std::string_view path);
std::string Dir(std::string_view path);
std::string Join(std::string_view dir, std::string_view name);

}  // namespace fwk::paths
