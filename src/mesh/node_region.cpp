// Links through a relay region: the server tells the peer where to meet, both
// prove their node keys to the region and ask for each other, and the
// region splices the two connections. The link's Noise runs end to end over
// it, as over any other path.
#include "base/encoding.h"
#include "base/json.h"
#include "crypto/secret.h"
#include "mesh/direct.h"
#include "mesh/node_impl.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

// The peer hears of the link through the server and comes to the region;
// past this, the team server's relay gets its turn.
constexpr auto kRegionLimit = 8s;

Result<std::string> ReadRegionMessage(const Context& ctx, net::Stream& stream) {
  uint8_t prefix[2];
  if (auto s = net::ReadFull(ctx, stream, prefix); !s) return Fail(s.error());
  size_t n = proto::RegionMessageSize(prefix);
  if (n == 0 || n > proto::kMaxRegionMessage) return Fail("malformed answer");
  std::string text(n, '\0');
  // Exactly the answer: the peer's bytes follow it.
  if (auto s = net::ReadFull(ctx, stream, std::span(reinterpret_cast<uint8_t*>(text.data()), n)); !s) {
    return Fail(s.error());
  }
  return text;
}

}  // namespace

Result<std::unique_ptr<net::Stream>> Node::Impl::OpenRegion(const Context& ctx, const std::string& url,
                                                            const std::string& peer_key, const std::string& link) {
  auto up = http.Upgrade(ctx, {.url = url + std::string(proto::kRegionPath)}, proto::kRegionUpgrade);
  if (!up) return Fail(up.error());
  if (!up->stream) return Fail("the region answered HTTP " + std::to_string(up->response.status));
  std::string key_hex = up->response.headers.Get(proto::kRegionKeyHeader);
  std::string nonce = up->response.headers.Get(proto::kRegionNonceHeader);
  crypto::PublicKey region_key;
  auto key_bytes = Unhex(key_hex);
  if (!key_bytes || key_bytes->size() != region_key.size() || nonce.empty() || nonce.size() > 64) {
    return Fail("the region sent a malformed challenge");
  }
  std::copy(key_bytes->begin(), key_bytes->end(), region_key.begin());
  auto secret = crypto::X25519(node.private_key, region_key);
  if (!secret) return Fail("the region sent a malformed challenge");
  proto::RegionHello hello{.node_key = node_key_text, .peer = peer_key, .link = link};
  hello.proof = proto::RegionProof(*secret, key_hex, nonce, hello);
  crypto::Wipe(*secret);
  if (auto s = up->stream->Write(ctx, proto::EncodeRegionMessage(json::Encode(hello))); !s) return Fail(s.error());
  auto text = ReadRegionMessage(ctx, *up->stream);
  if (!text) return Fail(Wrap("the region's answer", text.error()));
  auto answer = json::Decode<proto::RegionAnswer>(*text);
  if (!answer) return Fail(Wrap("the region's answer", answer.error()));
  if (!answer->error.empty()) return Fail(answer->error);
  return std::move(up->stream);
}

// The dialing side: each region the map names, in order, when the peer
// meets at regions at all.
Result<Established> Node::Impl::RegionAttempt(const Context& ctx, const proto::Region& region,
                                              const std::string& key_text, const crypto::PublicKey& key) {
  Context c = ctx.WithTimeout(kRegionLimit);
  std::string link = proto::NewLinkID();
  auto told = Ask(c, proto::Message{.type = std::string(proto::kRegionLink), .peer = key_text, .ticket = link,
                                    .region = region.id});
  if (!told) return Fail(told.error());
  auto stream = OpenRegion(c, region.url, key_text, link);
  if (!stream) return Fail(Wrap("relay region " + region.url, stream.error()));
  auto reader = std::make_unique<FrameReader>(**stream);
  auto t = InitiatorHandshake(c, **stream, *reader, node, key, proto::kPeerPrologue);
  if (!t) return Fail(Wrap("relay region " + region.url, t.error()));
  Debug("link to " + key_text + " through relay region " + region.url);
  return Established{{std::move(*stream), std::move(reader), std::move(*t)}, "relay", ""};
}

// The server says a peer waits for us at a region. Only a region of our own
// map is visited, whatever the message says.
void Node::Impl::AnswerRegion(const std::string& from, int region_id, const std::string& link) {
  std::string url;
  {
    MutexLock lock(control.mu);
    if (!control.Usable() || control.PeerByKey(from) == nullptr) return;
    for (const auto& r : control.map.regions) {
      if (r.id == region_id) url = r.url;
    }
  }
  if (url.empty() || !proto::ValidLinkID(link)) return;
  auto stream = OpenRegion(life.WithTimeout(kRegionLimit), url, from, link);
  if (!stream) {
    Debug("relay region " + url + ": " + stream.error().Text());
    return;
  }
  ServePeer(std::move(*stream), "relay");
}

}  // namespace fwk::mesh
