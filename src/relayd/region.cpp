/*
 * Runs the region side of a link. Serve answers an upgrade request with the region's key and a
 * fresh nonce, reads a two-byte-length-prefixed JSON hello, checks it with Check, and counts the
 * link against per-node and total limits. The first node of a link ID parks as a Waiter in
 * waiting_ until its named peer arrives, Stop is called, or region_wait passes. The second node's
 * coroutine removes the waiter, wakes it and runs Splice, which sends both an empty answer and
 * then pumps bytes both ways. The first coroutine stays suspended until done is set, so its stream
 * outlives the splice.
 */
#include "relayd/region.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "proto/keys.h"

namespace fwk::relayd {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace http = beast::http;

// A node key as a log line shows it.
std::string Short(const std::string& node_key) { return node_key.substr(0, proto::kNodeKeyPrefix.size() + 8); }

// Reads until `buf` holds `n` bytes, and no further.
Task<bool> ReadUpTo(TlsSocket& stream, beast::flat_buffer& buf, size_t n) {
  // Each read asks only for the bytes still missing (prepare(n - size)), so nothing past n enters
  // buf. Any read error returns false, including one caused by a deadline closing the socket.
  while (buf.size() < n) {
    error_code ec;
    size_t got = co_await stream.async_read_some(buf.prepare(n - buf.size()), Await(ec));
    if (ec) co_return false;
    buf.commit(got);
  }
  co_return true;
}

// One direction of a link; its end ends the other too.
Task<> Pump(TlsSocket& from, TlsSocket& to, std::string early, uint64_t& count, size_t buffer,
            Clock::duration write_timeout) {
  // Closing both sockets makes the other direction's pending read fail too, so both Pumps of a
  // link finish together.
  auto close_both = [&] {
    from.Close();
    to.Close();
  };
  // Armed only around writes: a write to a peer that stalls longer than write_timeout closes both
  // sockets. Reads have no time limit here.
  Deadline deadline(from.get_executor(), close_both);
  error_code ec;
  // Bytes the sender had already sent past its hello go out first, so the peer sees the stream in
  // order.
  if (!early.empty()) {
    deadline.Arm(write_timeout);
    co_await asio::async_write(to, asio::buffer(early), Await(ec));
    deadline.Disarm();
    count += early.size();
  }
  // One buffer of `buffer` bytes, and the next read waits for the write to finish, so a slow
  // reader holds back its writer instead of letting data pile up.
  std::vector<uint8_t> buf(buffer);
  while (!ec) {
    size_t n = co_await from.async_read_some(asio::buffer(buf), Await(ec));
    if (ec) break;
    deadline.Arm(write_timeout);
    co_await asio::async_write(to, asio::buffer(buf.data(), n), Await(ec));
    deadline.Disarm();
    // Only bytes whose write succeeded are counted.
    if (!ec) count += n;
  }
  close_both();
}

}  // namespace

// A node that arrived first, until its peer comes and its link is over.
struct Region::Waiter {
  // The shared_ptr in waiting_ and the one held by the second node's Serve keep this alive while
  // both coroutines use it.
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
  std::string node, peer, remote;
  // Owned by the first node's connection; it stays valid because that node's Serve does not return
  // until done is set.
  TlsSocket* stream = nullptr;
  std::string early;  // its bytes read past the hello
  Signal wake;
  // paired ends the first node's wait for a peer, and done ends its wait for the splice; both are
  // set by the second node's coroutine.
  bool paired = false;
  bool done = false;
};

Region::Region(const Config& config)
    : config_(config), keys_(crypto::GenerateKeyPair()), key_text_(Hex(keys_.public_key)) {}

Region::~Region() { crypto::Wipe(keys_.private_key); }

// Waiters leave their meeting loop on the wake and see stopping_. Ones already paired keep waiting
// for their splice to end.
void Region::Stop() {
  stopping_ = true;
  for (auto& [id, w] : waiting_) w->wake.Notify();
}

// Each distinct message is logged the first time and then at most once every 60 seconds.
void Region::LogLimit(const std::string& what) {
  auto now = Clock::now();
  auto [it, fresh] = limit_logged_.try_emplace(what, now);
  if (!fresh && now - it->second < 60s) return;
  it->second = now;
  Log("relayd", "limit reached: " + what);
}

// Returns an empty string when the hello is accepted, or else the reason that is sent back to the
// node.
std::string Region::Check(const proto::RegionHello& hello, const std::string& nonce) const {
  auto node = proto::ParseNodeKey(hello.node_key);
  auto peer = proto::ParseNodeKey(hello.peer);
  // Only the exact text forms, since the proof is taken over the text.
  if (!node || proto::NodeKeyText(*node) != hello.node_key || !peer || proto::NodeKeyText(*peer) != hello.peer) {
    return "the hello names no valid node keys";
  }
  if (hello.node_key == hello.peer) return "a node cannot link to itself";
  if (!proto::ValidLinkID(hello.link)) return "the hello's link ID is malformed";
  // A low-order key would give a secret anyone knows.
  auto secret = crypto::X25519(keys_.private_key, *node);
  if (!secret) return "the node key's proof did not match";
  std::string expected = proto::RegionProof(*secret, key_text_, nonce, hello);
  crypto::Wipe(*secret);
  // Both a low-order key and a wrong proof give the same message, and the comparison takes
  // constant time.
  if (!crypto::ConstantTimeEqual(expected, hello.proof)) return "the node key's proof did not match";
  return "";
}

// An empty error means the node was accepted, which is what Splice sends. A write stuck past
// member_write_timeout closes the stream, and any write failure returns false.
Task<bool> Region::Answer(TlsSocket& stream, const std::string& error) {
  std::string frame = proto::EncodeRegionMessage(json::Encode(proto::RegionAnswer{error}));
  Deadline deadline(stream.get_executor(), [&stream] { stream.Close(); });
  deadline.Arm(config_.member_write_timeout);
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(frame), Await(ec));
  co_return !ec;
}

Task<> Region::Serve(TlsSocket& stream, beast::flat_buffer& buffered, const net::Request& req,
                     const std::string& remote) {
  // header_timeout covers sending the challenge and reading the whole hello; it is disarmed once
  // the hello is in.
  auto ex = stream.get_executor();
  Deadline deadline(ex, [&stream] { stream.Close(); });
  deadline.Arm(config_.header_timeout);
  error_code ec;
  // Anything other than a GET with the region's Upgrade gets a 426 and the connection ends.
  if (req.method != "GET" || !net::EqualFold(req.headers.Get("Upgrade"), proto::kRegionUpgrade)) {
    http::response<http::string_body> r{http::status::upgrade_required, 11};
    r.set(http::field::upgrade, proto::kRegionUpgrade);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = "want GET with Upgrade: " + std::string(proto::kRegionUpgrade) + "\n";
    r.keep_alive(false);
    r.prepare_payload();
    co_await http::async_write(stream, r, Await(ec));
    co_return;
  }
  // The challenge: this run's key, and a nonce that makes every proof good
  // for this connection alone.
  std::string nonce = Hex(crypto::RandomBytes(16));
  http::response<http::empty_body> switching{http::status::switching_protocols, 11};
  switching.set(http::field::connection, "Upgrade");
  switching.set(http::field::upgrade, proto::kRegionUpgrade);
  switching.set(proto::kRegionKeyHeader, key_text_);
  switching.set(proto::kRegionNonceHeader, nonce);
  co_await http::async_write(stream, switching, Await(ec));
  // The first two bytes give the hello's length. For a 300-byte hello, buffered must hold 302
  // bytes before it is parsed.
  if (ec || !co_await ReadUpTo(stream, buffered, 2)) co_return;
  size_t size = proto::RegionMessageSize(static_cast<const uint8_t*>(buffered.data().data()));
  // A length of zero is refused along with an oversized one.
  if (size == 0 || size > proto::kMaxRegionMessage) {
    co_await Answer(stream, "the hello is larger than " + std::to_string(proto::kMaxRegionMessage) + " bytes");
    co_return;
  }
  if (!co_await ReadUpTo(stream, buffered, 2 + size)) co_return;
  deadline.Disarm();
  std::string text(static_cast<const char*>(buffered.data().data()) + 2, size);
  buffered.consume(2 + size);
  // Whatever the node sent after its hello is kept in `early` and later sent ahead of the peer's
  // first read.
  std::string early = beast::buffers_to_string(buffered.data());
  buffered.consume(buffered.size());

  auto hello = json::Decode<proto::RegionHello>(text);
  if (!hello) {
    co_await Answer(stream, "the hello is malformed");
    co_return;
  }
  if (auto why = Check(*hello, nonce); !why.empty()) {
    co_await Answer(stream, why);
    co_return;
  }
  // Once stopping, a checked hello gets no answer and no link is counted.
  if (stopping_) co_return;
  // operator[] creates a zero entry; it is erased again on refusal so refused nodes leave nothing
  // behind.
  size_t& mine = per_node_[hello->node_key];
  if (mine >= config_.region_links_per_node || links_ >= config_.region_max_links) {
    std::string why = mine >= config_.region_links_per_node
                          ? std::to_string(config_.region_links_per_node) + " links for one node (--region-links-per-node)"
                          : std::to_string(config_.region_max_links) + " links (--region-max-links)";
    if (mine == 0) per_node_.erase(hello->node_key);
    LogLimit("region: " + why);
    co_await Answer(stream, "the region is full: " + why);
    co_return;
  }
  ++mine;
  ++links_;
  // Counted until this coroutine ends, whichever way.
  struct Release {
    Region& r;
    std::string node;
    ~Release() {
      --r.links_;
      if (auto it = r.per_node_.find(node); it != r.per_node_.end() && --it->second == 0) r.per_node_.erase(it);
    }
  } release{*this, hello->node_key};

  // Whether the link ID is already waiting decides whether this node waits or splices.
  auto it = waiting_.find(hello->link);
  if (it == waiting_.end()) {
    auto w = std::make_shared<Waiter>(ex);
    w->node = hello->node_key;
    w->peer = hello->peer;
    w->remote = remote;
    w->stream = &stream;
    w->early = std::move(early);
    waiting_.emplace(hello->link, w);
    // The end time is fixed once, so repeated wake-ups cannot stretch the wait. The loop re-checks
    // its conditions because Wait also returns on any Notify.
    const auto until = Clock::now() + config_.region_wait;
    while (!w->paired && !stopping_ && Clock::now() < until) co_await w->wake.Wait(until);
    if (!w->paired) {
      // Removed only if the entry is still this waiter.
      if (auto again = waiting_.find(hello->link); again != waiting_.end() && again->second == w) waiting_.erase(again);
      if (!stopping_) {
        co_await Answer(stream, "the peer did not come to the region within " +
                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config_.region_wait).count()) + "s");
      }
      co_return;
    }
    // The second node's coroutine splices; this one keeps the stream alive.
    while (!w->done) co_await w->wake.Wait();
    co_return;
  }
  std::shared_ptr<Waiter> w = it->second;
  // Only the two nodes that named each other meet.
  if (w->node != hello->peer || w->peer != hello->node_key) {
    co_await Answer(stream, "that link ID is taken");
    co_return;
  }
  // Erased before splicing, so a later hello with the same link ID starts a new wait instead of
  // joining this pair.
  waiting_.erase(it);
  w->paired = true;
  w->wake.Notify();
  co_await Splice(*w, stream, *hello, std::move(early), remote);
  // This tells the first node's coroutine it may return and release its connection.
  w->done = true;
  w->wake.Notify();
}

Task<> Region::Splice(Waiter& first, TlsSocket& second, const proto::RegionHello& hello, std::string early,
                      const std::string& remote) {
  // The first node is answered first; if either write fails both connections are closed and no
  // bytes are pumped.
  if (!co_await Answer(*first.stream, "") || !co_await Answer(second, "")) {
    first.stream->Close();
    second.Close();
    co_return;
  }
  const auto start = Clock::now();
  uint64_t from_first = 0, from_second = 0;
  // The && operator runs both Pumps at once and finishes when both have ended. Each Pump closes
  // both sockets at its end, so neither is left waiting.
  co_await (Pump(*first.stream, second, std::move(first.early), from_first, config_.region_buffer,
                 config_.member_write_timeout) &&
            Pump(second, *first.stream, std::move(early), from_second, config_.region_buffer,
                 config_.member_write_timeout));
  // These totals are atomics because they are read from other threads.
  ++spliced_;
  bytes_ += from_first + from_second;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  Log("relayd", "region link " + Short(first.node) + "… (" + first.remote + ") with " + Short(hello.node_key) + "… (" +
                    remote + ") ended after " + std::to_string(secs) + "s: " + std::to_string(from_first) + " and " +
                    std::to_string(from_second) + " bytes");
}

}  // namespace fwk::relayd
