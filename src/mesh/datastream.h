// An application's connection over the team network, as a stream: sealed
// frames over a direct or relayed link once the handshake is done. Reads
// open frames straight into the caller's buffer and writes seal the caller's
// bytes, so no thread or socket stands between the application and the link.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "crypto/noise.h"
#include "mesh/channel.h"
#include "net/stream.h"

namespace fwk::mesh {

// A link that got through its handshake.
struct Link {
  // Shared with whoever may have to cut it from outside (the node, when the
  // peer leaves the team or the node closes).
  std::shared_ptr<net::Stream> wire;
  std::unique_ptr<FrameReader> reader;
  crypto::NoiseTransport transport;
};

// An empty sealed frame ends a direction: only an authenticated frame may
// end anything, so a link cut short reads as an error, never as the end.
// `remote_address` is what RemoteAddress() answers; `gone` runs once, when
// the stream is destroyed.
std::unique_ptr<net::Stream> DataStream(Link link, std::string remote_address, std::function<void()> gone);

}  // namespace fwk::mesh
