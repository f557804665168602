/*
 * Implements the pieces shared by peer server, host and client: the held-shares header that
 * FormatHeld writes and ParseHeld reads back, the bucket split behind deltas, and the per-thread
 * identity that the gate attaches. Each IdentityScope pushes itself onto a thread-local chain
 * through outer_ and pops on destruction, so scopes must end in reverse order on the thread that
 * made them; Who walks that chain.
 */
#include "peer/wire.h"

#include "base/encoding.h"
#include "net/url.h"

namespace fwk::peer {

namespace {
// Innermost live scope on this thread; null outside any gate.
thread_local internal::IdentityScope* current = nullptr;
}  // namespace

std::string FormatHeld(const team::Catalog& held) {
  std::string out;
  for (const team::PublishedShare& share : held.shares) {
    std::string item = QueryEscape(share.id) + " " + FormatTime(share.updated);
    // The 2 covers the ", " separator; the first share that would cross the budget ends the list,
    // so it and all later shares are sent whole.
    if (out.size() + item.size() + 2 > kHeldHeaderBudget) break;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

HeldShares ParseHeld(std::string_view header) {
  HeldShares out;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    while (item.starts_with(' ')) item.remove_prefix(1);
    size_t space = item.find(' ');
    // An item with no space carries no stamp and is skipped.
    if (space == std::string_view::npos) continue;
    auto id = Unescape(item.substr(0, space), true);
    auto stamp = ParseTime(item.substr(space + 1));
    if (id && stamp && !id->empty()) out.insert_or_assign(std::move(*id), *stamp);
  }
  return out;
}

uint32_t BucketCount(size_t files) {
  constexpr size_t kPerBucket = 64;
  constexpr uint32_t kMostBuckets = 1u << 16;
  uint32_t n = 1;
  while (n < kMostBuckets && n * kPerBucket < files) n *= 2;
  return n;
}

uint32_t BucketOf(std::string_view file_id, uint32_t buckets) {
  // FNV-1a: both sides must agree on it for as long as peers speak this.
  uint64_t h = 14695981039346656037ull;
  for (char c : file_id) h = (h ^ uint8_t(c)) * 1099511628211ull;
  // BucketCount never returns zero, so the modulo is defined for its counts.
  return uint32_t(h % buckets);
}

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
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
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
