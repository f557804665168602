/*
 * Forwards each incoming request to one backend through a shared Client and copies the answer
 * back. The outgoing request keeps the method and raw target, carries only end-to-end header
 * fields, and extends X-Forwarded-For. A request asking to upgrade goes through Client::Upgrade,
 * and once both sides have switched the two streams are spliced. Any other request is streamed
 * back 64 KiB at a time, with the backend's length when it is usable. A failure before the answer
 * starts becomes 502, or 504 on a deadline; a failure mid-body cuts the connection.
 */
#include "net/proxy.h"

#include <charconv>
#include <vector>

#include "base/log.h"
#include "net/url.h"

namespace fwk::net {

namespace {

// Fields that describe one connection and are never copied across the proxy.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

// End-to-end fields only: hop-by-hop ones and those the Connection field
// names stay on their own hop.
Headers EndToEnd(const Headers& in) {
  // Tokens listed in every Connection value: "keep-alive, X-Trace" adds "keep-alive" and
  // "X-Trace", so an X-Trace field is dropped below as well.
  std::vector<std::string> named;
  for (const auto& value : in.Values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  Headers out;
  for (const auto& [name, value] : in) {
    // Content-Length is dropped too: the response length goes to Start separately, and the
    // request's body is carried in out.body.
    bool drop = HopByHop(name) || EqualFold(name, "Content-Length");
    for (const auto& n : named) drop = drop || EqualFold(name, n);
    if (!drop) out.Add(name, value);
  }
  return out;
}

// The host part of "ip:port", or the whole address when it does not split.
std::string HostOf(const std::string& address) {
  auto split = SplitHostPort(address);
  return split ? split->first : address;
}

}  // namespace

struct ReverseProxy::State {
  // options is declared before client and so is built first; the lambda reads it through the
  // captured this.
  explicit State(ProxyOptions o) : options(std::move(o)), client([&] {
    ClientOptions c;
    c.dialer = options.dialer;
    c.max_idle_per_host = options.max_idle;
    c.user_agent = "";
    return c;
  }()) {}
  ProxyOptions options;
  Client client;
};

ReverseProxy::ReverseProxy(ProxyOptions options) : state_(std::make_shared<State>(std::move(options))) {}

void ReverseProxy::operator()(Request& req, ResponseWriter& w) const {
  ClientRequest out;
  out.method = req.method;
  // The target stays escaped as received, so "a%2Fb" reaches the backend unchanged.
  std::string target = req.raw_path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  // An "OPTIONS *" request has no path to append to a URL, so it goes to the backend as "/".
  if (req.raw_path == "*") target = "/";
  out.url = "http://" + state_->options.backend + target;
  out.headers = EndToEnd(req.headers);
  if (!req.remote_address.empty()) {
    std::string chain = req.headers.Get("X-Forwarded-For");
    out.headers.Set("X-Forwarded-For", (chain.empty() ? "" : chain + ", ") + HostOf(req.remote_address));
  }
  out.body = std::move(req.body);
  out.timeout = state_->options.timeout;
  // Only a Connection token "upgrade" together with an Upgrade field takes the upgrade path.
  bool upgrade = req.headers.HasToken("Connection", "upgrade") && req.headers.Has("Upgrade");

  auto fail = [&](const Error& e) {
    Log("proxy", req.method + " " + req.raw_path + ": " + e.Text());
    // Once the response has started, only the log records the failure.
    if (!w.Started()) w.Send(e.Is(kDeadlineExceeded) ? 504 : 502, "bad gateway\n");
  };

  if (upgrade) {
    // An upgrade request's answer is bounded at 1 MiB.
    out.max_body = 1 << 20;
    auto up = state_->client.Upgrade(req.ctx, std::move(out), req.headers.Get("Upgrade"));
    if (!up) return fail(up.error());
    auto& r = up->response;
    for (const auto& [name, value] : EndToEnd(r.headers)) w.Header().Add(name, value);
    // No stream means the backend answered without switching protocols; that answer is relayed
    // whole.
    if (!up->stream) {
      w.Send(r.status, r.body);
      return;
    }
    // EndToEnd dropped the backend's Upgrade and Connection fields; w.Upgrade writes them again
    // with the backend's protocol.
    auto inbound = w.Upgrade(r.headers.Get("Upgrade"));
    // When the client side cannot be switched, nothing more can be sent on it.
    if (!inbound) return;
    Splice(req.ctx, **inbound, *up->stream);
    return;
  }

  // The answer is read as it arrives rather than buffered whole.
  out.stream = true;
  auto resp = state_->client.Do(req.ctx, std::move(out));
  if (!resp) return fail(resp.error());
  for (const auto& [name, value] : EndToEnd(resp->headers)) w.Header().Add(name, value);
  std::optional<uint64_t> length;
  // A length is passed on only without Transfer-Encoding and when every character parses: "12abc"
  // gives none, and the writer then chunks or closes.
  if (std::string cl = resp->headers.Get("Content-Length"); !cl.empty() && !resp->headers.Has("Transfer-Encoding")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && end == cl.data() + cl.size()) length = n;
  }
  // A failed Start means the client connection is unusable; the backend answer is left unread.
  if (!w.Start(resp->status, length)) return;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = resp->reader->Read(buf);
    if (!n) {
      // Too late for a status: cutting the connection tells the client.
      Log("proxy", req.method + " " + req.raw_path + ": " + n.error().Text());
      w.Abort();
      return;
    }
    // Zero bytes read marks the end of the backend's body.
    if (*n == 0) break;
    if (!w.Write(ByteView(buf.data(), *n))) return;
  }
  // Ends a chunked body, or checks that the promised length was met.
  w.Finish();
}

}  // namespace fwk::net
