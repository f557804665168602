#include "peer/wire.h"

#include "net/url.h"

namespace fwk::peer {

namespace {
thread_local internal::IdentityScope* current = nullptr;
}  // namespace

std::string PeerAddress(std::string_view ip) { return net::JoinHostPort(ip, kPort); }

internal::IdentityScope::IdentityScope(const net::Request& req, mesh::Identity who)
    : req_(&req), who_(std::move(who)), outer_(current) {
  current = this;
}

internal::IdentityScope::~IdentityScope() { current = outer_; }

mesh::Identity Who(const net::Request& req) {
  // Only the request the gate let through: another request on this thread
  // (a handler calling a handler) has no identity of its own.
  for (auto* s = current; s != nullptr; s = s->outer_) {
    if (s->req_ == &req) return s->who_;
  }
  return {};
}

void WriteJSON(net::ResponseWriter& w, int status, const json::Ordered& value) {
  std::string body = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.Send(status, body);
}

void WriteJSON(net::ResponseWriter& w, int status, const json::Value& value) {
  std::string body = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.Send(status, body);
}

void WriteText(net::ResponseWriter& w, int status, std::string_view message) {
  std::string body(message);
  body += '\n';
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Send(status, body);
}

}  // namespace fwk::peer
