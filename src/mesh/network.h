// The team network as the peer protocol and the daemon see it: listen and
// dial on mesh addresses, and ask who is behind one. The overlay node
// implements it; tests may supply their own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"

namespace fwk::mesh {

// Who owns a device, from its authenticated key.
struct Identity {
  std::string member;   // the owning user's login name (the member's slug)
  std::string device;   // the device's name as the network computes it
  std::string node_id;  // decimal
  bool operator==(const Identity&) const = default;
};

class MeshListener {
 public:
  virtual ~MeshListener() = default;
  // Waits for the next connection, whose RemoteAddress() is the caller's
  // mesh "ip:port"; fails once the listener or the network is closed, or
  // ctx ends.
  virtual Result<std::unique_ptr<net::Stream>> Accept(const Context& ctx) = 0;
  // Stops listening and wakes Accept. Safe from any thread.
  virtual void Close() = 0;
  // "ip:port" on the mesh.
  virtual std::string Address() const = 0;
};

class Network {
 public:
  virtual ~Network() = default;

  // ":port" (or "ip:port" with one of this node's own addresses).
  virtual Result<std::unique_ptr<MeshListener>> Listen(const std::string& address) = 0;
  // A connection to "ip:port" on the mesh, which the caller owns.
  virtual Result<std::unique_ptr<net::Stream>> Dial(const Context& ctx, const std::string& address) = 0;
  // Who is behind a remote "ip:port" of an accepted connection.
  virtual Result<Identity> WhoIs(const Context& ctx, const std::string& remote_address) = 0;
  // True for a connected peer and for this node's own addresses.
  virtual bool PeerOnline(const Context& ctx, const std::string& ip) = 0;
  // One IPv4 address per known peer, oldest first.
  virtual std::vector<std::string> PeerIPs(const Context& ctx) = 0;
  // This node's own IPv4 address ("" when it has none).
  virtual std::string IPv4() = 0;
  // "direct", "relay", or "" when not known.
  virtual std::string PathTo(const Context& ctx, const std::string& ip) = 0;
  // Ends every listener and connection; waits for the network's threads.
  virtual void Close() = 0;
};

}  // namespace fwk::mesh
