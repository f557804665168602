// A team network made of loopback addresses, for tests and for daemons run
// side by side on one machine without the overlay. Each computer is one
// address in 127.0.0.0/8, listens on real TCP at that address and dials from
// it, so the far side sees who called by the source address; who owns each
// address is a fixed table that every computer of the team is given.
//
// Nothing here is authenticated: any local process can bind any loopback
// address. It stands in for the overlay only where everything on the
// machine is trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mesh/network.h"

namespace fwk::net {
class Listener;
}

namespace fwk::mesh {

struct LoopbackPeer {
  std::string ip;  // IPv4 in 127.0.0.0/8
  Identity identity;
  bool operator==(const LoopbackPeer&) const = default;
};

// "127.0.0.2=alice/alice-laptop/2,127.0.0.3=bob/bob-desk/3", oldest first;
// the form in which a table travels to another process.
Result<std::vector<LoopbackPeer>> ParseLoopbackPeers(std::string_view text);
std::string FormatLoopbackPeers(const std::vector<LoopbackPeer>& peers);

struct LoopbackOptions {
  // This computer's address; one of the table's.
  std::string self_ip;
  // The whole team, this computer included, oldest first.
  std::vector<LoopbackPeer> peers;
  // Each computer listens here while its network is up; others probe it to
  // tell whether it is online.
  uint16_t presence_port = 7699;
};

class Loopback final : public Network {
 public:
  // Claims the presence port on self_ip, so two computers cannot share an
  // address.
  static Result<std::shared_ptr<Loopback>> Start(LoopbackOptions options);
  ~Loopback() override;

  Result<std::unique_ptr<MeshListener>> Listen(const std::string& address) override;
  Result<std::unique_ptr<net::Stream>> Dial(const Context& ctx, const std::string& address) override;
  Result<Identity> WhoIs(const Context& ctx, const std::string& remote_address) override;
  bool PeerOnline(const Context& ctx, const std::string& ip) override;
  std::vector<std::string> PeerIPs(const Context& ctx) override;
  std::string IPv4() override;
  std::string PathTo(const Context& ctx, const std::string& ip) override;
  // Closes every listener and the presence port. Connections already handed
  // out are their holders' to close.
  void Close() override;

  struct ListenerState;

 private:
  Loopback(LoopbackOptions options, std::unique_ptr<net::Listener> presence);
  const LoopbackPeer* Find(std::string_view ip) const;

  const LoopbackOptions options_;
  const Context life_ = Context::Background().WithCancel();
  std::unique_ptr<net::Listener> presence_;
  std::thread presence_thread_;

  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<ListenerState>> listeners_;
};

}  // namespace fwk::mesh
