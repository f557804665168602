// Where the daemon's socket and token are, by the daemon's own rules and
// settings: FWK_APP_GROUP, FWK_HOME, XDG_DATA_HOME and FWK_SOCKET.
#pragma once

#include <string>

namespace fwk::extclient {

// FWK_APP_GROUP, else the build's default, else "group.app.fwk"; read once.
const std::string& AppGroup();
// HOME, else the user database's home directory.
std::string HomeDir();
// FWK_HOME, else $XDG_DATA_HOME/<app group> (absolute only), else
// ~/.local/share/<app group>; read on every use.
std::string Root();
// FWK_SOCKET, else <root>/run/fwkd.sock.
std::string SocketPath();
// <root>/run/token, also when FWK_SOCKET moves the socket.
std::string TokenFile();

}  // namespace fwk::extclient
