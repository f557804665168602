// Direct links between computers of the team: the addresses a peer may
// reach this computer at, and the tuning of the TCP connections between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwk::mesh {

// Every address of this computer that a peer might reach, IPv4 first.
std::vector<std::string> InterfaceEndpoints(uint16_t port);

// A dead peer or a cut route ends the connection within about a minute,
// even while the application neither reads nor writes.
void TuneDataSocket(int fd);

}  // namespace fwk::mesh
