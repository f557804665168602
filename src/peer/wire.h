// What the peer server, the host endpoints and the peer client share: the
// port, peer addresses, who asks, and the forms of answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mesh/network.h"
#include "net/request.h"
#include "team/records.h"

namespace fwk::peer {

// Every computer of a team serves the peer protocol here on the mesh.
inline constexpr uint16_t kPort = 7700;

// The most JSON that one catalog answer or one published share may take, in
// either direction: about five million files, past what a daemon can hold
// within its memory goal. It stays so that a peer cannot make another hold
// an unbounded body.
inline constexpr uint64_t kMaxCatalogBytes = uint64_t(1) << 30;
inline constexpr std::string_view kMaxCatalogText = "1 GiB";

// A member that holds a catalog lists its shares and their `updated` stamps
// in this request header; the host answers the shares that still carry the
// same stamp with "held": true and no files. A member or host that does not
// know the header sends or reads the whole catalog.
inline constexpr std::string_view kHeldHeader = "X-Fwk-Held";
// Shares past this many bytes of the header are left out of it (and sent
// whole), so that the header stays within any server's limit.
inline constexpr size_t kHeldHeaderBudget = 32 * 1024;
// Share ID to its `updated` stamp.
using HeldShares = std::map<std::string, Time, std::less<>>;
// "id stamp, id stamp": IDs query-escaped, stamps in RFC 3339.
std::string FormatHeld(const team::Catalog& held);
// Items that do not read are left out: their shares come whole.
HeldShares ParseHeld(std::string_view header);

// A member that sends this header (any value) takes a share it holds at
// an older stamp as a delta: the host sends only the files of the buckets
// that changed since that stamp and marks the share with "delta" (a
// team::ShareDelta). A host that does not know it sends the share whole.
inline constexpr std::string_view kDeltaHeader = "X-Fwk-Delta";

// A share's files fall into BucketCount(files) buckets, a power of two that
// keeps about 32 to 64 files in each, by BucketOf their ID: stable under
// every other file's change, so one changed file moves one bucket.
uint32_t BucketCount(size_t files);
uint32_t BucketOf(std::string_view file_id, uint32_t buckets);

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
