#include "mesh/shim.h"

#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/log.h"
#include "net/client.h"
#include "net/server.h"
#include "net/url.h"
#include "proto/messages.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

bool HopByHop(std::string_view name) {
  // These connection-level headers, plus Content-Length and Host, are never copied across in
  // either direction.
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
                             "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length", "Host"}) {
    if (net::EqualFold(name, h)) return true;
  }
  return false;
}

}  // namespace

struct Shim::Impl {
  net::Url target;
  std::string target_base;  // scheme://authority and the target's path without a trailing "/"
  net::Client client;
  std::shared_mutex mu;
  std::string pinned;
  std::string address;
  net::Server server;

  Impl(net::Url t, const HttpSettings& http)
      : target(std::move(t)),
        client({.resolve = http.resolve, .extra_ca_file = http.extra_ca_file}),
        server([this](net::Request& req, net::ResponseWriter& w) { Handle(req, w); },
               {.read_header_timeout = 30s, .name = "tailnet shim"}) {
    std::string path = target.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    target_base = target.scheme + "://" + target.Authority() + path;
  }

  void Handle(net::Request& req, net::ResponseWriter& w) {
    if (req.path == proto::kKeyPath) {
      std::string key;
      {
        std::shared_lock lock(mu);
        key = pinned;
      }
      if (key.empty()) {
        w.Send(503, "control plane identity not yet verified");
        return;
      }
      w.Send(200, json::Value{{"publicKey", key}}.dump(), "application/json");
      return;
    }
    Forward(req, w);
  }

  // A single-host reverse proxy: the path goes onto the target's, the Host
  // header becomes the target's, upgrades are spliced through.
  void Forward(net::Request& req, net::ResponseWriter& w) {
    net::ClientRequest out;
    out.method = req.method;
    out.url = target_base + req.raw_path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
    for (const auto& [name, value] : req.headers) {
      if (!HopByHop(name)) out.headers.Add(name, value);
    }
    out.body = std::move(req.body);
    // An upgrade needs both a Connection header carrying the "upgrade" token and an Upgrade
    // header.
    bool upgrade = req.headers.HasToken("Connection", "upgrade") && req.headers.Has("Upgrade");
    if (upgrade) {
      auto up = client.Upgrade(req.ctx.WithTimeout(20s), std::move(out), req.headers.Get("Upgrade"));
      if (!up) return Unreachable(w, up.error());
      for (const auto& [name, value] : up->response.headers) {
        if (!HopByHop(name)) w.Header().Add(name, value);
      }
      // The target declined the upgrade, so its response goes back as an ordinary reply.
      if (!up->stream) {
        w.Send(up->response.status, up->response.body);
        return;
      }
      auto inbound = w.Upgrade(up->response.headers.Get("Upgrade"));
      if (!inbound) return;
      net::Splice(req.ctx, **inbound, *up->stream);
      return;
    }
    // Plain requests get 60 s; for an upgrade, the 20 s applied only to setting it up, and the
    // splice runs on the request's own context.
    out.timeout = 60s;
    auto resp = client.Do(req.ctx, std::move(out));
    if (!resp) return Unreachable(w, resp.error());
    for (const auto& [name, value] : resp->headers) {
      if (!HopByHop(name)) w.Header().Add(name, value);
    }
    w.Send(resp->status, resp->body);
  }

  void Unreachable(net::ResponseWriter& w, const Error& e) {
    Log("tailnet shim", e.Text());
    // Any failure to reach the target becomes a 502, with the details only in the log.
    w.Send(502, "relay unreachable");
  }
};

Result<std::unique_ptr<Shim>> Shim::New(const std::string& target_url, const HttpSettings& http) {
  auto target = net::ParseUrl(target_url);
  if (!target) return Fail(target.error());
  auto impl = std::make_unique<Impl>(std::move(*target), http);
  auto address = impl->server.ListenTcp("127.0.0.1:0");
  if (!address) return Fail(address.error());
  impl->address = *address;
  return std::unique_ptr<Shim>(new Shim(std::move(impl)));
}

Shim::Shim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shim::~Shim() { Close(); }

void Shim::SetPinned(const std::string& key) {
  std::unique_lock lock(impl_->mu);
  impl_->pinned = key;
}

std::string Shim::URL() const { return "http://" + impl_->address; }

// Close only stops the server; the destructor calls it too.
void Shim::Close() { impl_->server.Stop(); }

}  // namespace fwk::mesh
