// What the peer server, the host endpoints and the peer client share: the
// port, peer addresses, who asks, and the forms of answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mesh/network.h"
#include "net/request.h"

namespace fwk::peer {

// Every computer of a team serves the peer protocol here on the mesh.
inline constexpr uint16_t kPort = 7700;

// "ip:7700", an IPv6 address in brackets.
std::string PeerAddress(std::string_view ip);

// The requester as the identity gate found it; empty outside the gate.
mesh::Identity Who(const net::Request& req);

// One JSON value, compact, and a line feed.
void WriteJSON(net::ResponseWriter& w, int status, const json::Ordered& value);
void WriteJSON(net::ResponseWriter& w, int status, const json::Value& value);
template <class T>
requires json::Record<T>
void WriteJSON(net::ResponseWriter& w, int status, const T& record) { WriteJSON(w, status, json::ToJson(record)); }
// The message and a line feed, as plain text.
void WriteText(net::ResponseWriter& w, int status, std::string_view message);

namespace internal {

// Attaches an identity to the request for as long as it lives; handlers run
// on the request's own thread, so Who finds it there.
class IdentityScope {
 public:
  IdentityScope(const net::Request& req, mesh::Identity who);
  ~IdentityScope();
  IdentityScope(const IdentityScope&) = delete;
  IdentityScope& operator=(const IdentityScope&) = delete;

 private:
  const net::Request* req_;
  mesh::Identity who_;
  IdentityScope* outer_;
  friend mesh::Identity fwk::peer::Who(const net::Request& req);
};

}  // namespace internal

}  // namespace fwk::peer
