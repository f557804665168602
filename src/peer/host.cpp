#include "peer/host.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/json.h"
#include "index/index.h"
#include "net/compress.h"
#include "net/url.h"
#include "peer/wire.h"

namespace fwk::peer {

namespace {

constexpr size_t kUnpublishBodyLimit = 4096;

struct UnpublishBody {
  std::string id;
  static constexpr auto JsonFields() { return std::tuple{json::Key("id", &UnpublishBody::id)}; }
};

template <class T>
std::optional<T> DecodeBody(const std::string& body, size_t limit) {
  if (body.size() > limit) return std::nullopt;
  // A null body is no body.
  auto out = json::Decode<std::optional<T>>(body);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Unparsable counts as 0, too large as the largest; neither stops a member
// from being answered.
uint64_t ParseSince(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? std::numeric_limits<uint64_t>::max() : 0;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A path as a scan of the owner's folder gives it: relative, "/"-separated,
// nothing that climbs out.
bool ValidPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (size_t at = 0;;) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    at = end + 1;
  }
}

// What the host can tell of a published share without the owner's disk:
// every file ID must be the one its share and path give, so that no member
// can pass its bytes off as another's file.
Status CheckShare(const team::PublishedShare& share) {
  std::set<std::string_view> seen;
  for (const team::FileEntry& f : share.files) {
    std::string what = "share " + share.id + ": file " + Quote(f.path);
    if (!ValidPath(f.path)) return Fail(what + ": not a path inside the share");
    if (f.id != index::FileID(share.id, f.path)) return Fail(what + ": its ID isn't the one its path gives");
    if (f.version.size() != 16 || !IsLowerHex(f.version)) return Fail(what + ": bad version " + Quote(f.version));
    if (f.size < 0) return Fail(what + ": negative size");
    if (!seen.insert(f.id).second) return Fail(what + ": listed twice");
  }
  return {};
}

bool IsHeld(const HeldShares& held, const team::PublishedShare& share) {
  auto it = held.find(share.id);
  return it != held.end() && it->second == share.updated;
}

// The catalog answer, compressed when the member asks for it. Shares the
// member holds at the same stamp carry "held" instead of their files.
void WriteCatalog(const net::Request& req, net::ResponseWriter& w, const team::Catalog& catalog) {
  std::string body = json::Encode(catalog);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Vary", "Accept-Encoding");
  if (net::AcceptsGzip(req.headers)) {
    body = net::Gzip(body);
    w.Header().Set("Content-Encoding", "gzip");
  }
  w.Send(200, body);
}

}  // namespace

Host::Host(std::shared_ptr<team::HostStore> store, std::shared_ptr<mesh::Network> net)
    : store_(std::move(store)), net_(std::move(net)) {}

Status Host::Publish(std::string_view owner, std::string_view source, team::PublishedShare share) {
  if (auto s = CheckShare(share); !s) return s;
  share.owner = std::string(owner);
  share.source = std::string(source);
  share.owner_online = false;
  if (auto s = store_->Publish(std::move(share)); !s) return s;
  changed_.Notify();
  return {};
}

Status Host::Unpublish(std::string_view owner, std::string_view share_id) {
  if (auto s = store_->Unpublish(share_id, owner); !s) return s;
  changed_.Notify();
  return {};
}

void Host::NotifyPresence() {
  (void)store_->Bump();
  changed_.Notify();
}

team::Catalog Host::Catalog(const Context& ctx, std::string_view slug, const HeldShares& held) const {
  auto online = [&](const std::string& source) {
    auto split = net::SplitHostPort(source);
    return split && net_->PeerOnline(ctx, split->first);
  };
  team::Catalog catalog = store_->CatalogFor(slug, online, [&](const team::PublishedShare& share) {
    return IsHeld(held, share);
  });
  std::lock_guard lock(mu_);
  catalog.deleted = deleted_;
  return catalog;
}

void Host::Delete(const Context& ctx, std::string_view self, Clock::duration limit) {
  {
    std::lock_guard lock(mu_);
    deleted_ = true;
  }
  // Waiting members ask again at once, and learn it.
  (void)store_->Bump();
  changed_.Notify();
  const Context until = ctx.WithTimeout(limit);
  for (;;) {
    uint64_t gen = changed_.Generation();
    const std::vector<team::Member> members = store_->Members();
    bool all_told = true;
    {
      std::lock_guard lock(mu_);
      for (const team::Member& m : members) all_told = all_told && (m.slug == self || told_.contains(m.slug));
    }
    if (all_told || until.Done()) return;
    changed_.Wait(gen, until, limit);
  }
}

void Host::Wait(const Context& ctx, uint64_t since, Clock::duration limit) const {
  // The generation is taken before the version is read, so a change that
  // lands in between still ends the wait.
  uint64_t gen = changed_.Generation();
  if (store_->Version() != since) return;
  changed_.Wait(gen, ctx, limit);
}

void Host::Routes(net::Router& router) {
  router.Handle("POST", "/v1/publish", [this](net::Request& req, net::ResponseWriter& w) { publish(req, w); });
  router.Handle("POST", "/v1/unpublish", [this](net::Request& req, net::ResponseWriter& w) { unpublish(req, w); });
  router.Handle("GET", "/v1/team", [this](net::Request& req, net::ResponseWriter& w) { teamInfo(req, w); });
  router.Handle("GET", "/v1/catalog", [this](net::Request& req, net::ResponseWriter& w) { catalog(req, w); });
}

void Host::publish(net::Request& req, net::ResponseWriter& w) {
  // The server cut the body one byte past the limit.
  if (req.body.size() > kMaxCatalogBytes) {
    return WriteText(w, 413, "share too large: its list of files is over the limit of " + std::string(kMaxCatalogText));
  }
  auto share = DecodeBody<team::PublishedShare>(req.body, kMaxCatalogBytes);
  // A share without an ID could never be told apart from another.
  if (!share || share->id.empty()) return WriteText(w, 400, "bad body");
  std::string slug = Who(req).member;
  if (!store_->HasMember(slug)) return WriteText(w, 403, "not a member of this team");
  // Served from the computer that published it, whatever the body says.
  auto caller = net::SplitHostPort(req.remote_address);
  if (!caller) return WriteText(w, 403, "can't tell the caller's address");
  if (auto s = Publish(slug, PeerAddress(caller->first), std::move(*share)); !s) {
    return WriteText(w, 403, s.error().Text());
  }
  json::Value answer = json::Value::object();
  answer["version"] = store_->Version();
  WriteJSON(w, 200, answer);
}

void Host::unpublish(net::Request& req, net::ResponseWriter& w) {
  auto body = DecodeBody<UnpublishBody>(req.body, kUnpublishBodyLimit);
  if (!body) return WriteText(w, 400, "bad body");
  // No membership check: only shares carrying the caller's own slug can go.
  if (auto s = Unpublish(Who(req).member, body->id); !s) return WriteText(w, 403, s.error().Text());
  WriteJSON(w, 200, json::Value::object());
}

void Host::teamInfo(net::Request& req, net::ResponseWriter& w) {
  std::string slug = Who(req).member;
  team::HostState state = store_->Get();
  for (const auto& m : state.members) {
    if (m.slug == slug) return WriteJSON(w, 200, team::TeamInfo{.team = state.team, .me = m});
  }
  WriteText(w, 403, "not a member of this team");
}

void Host::catalog(net::Request& req, net::ResponseWriter& w) {
  std::string slug = Who(req).member;
  if (!store_->HasMember(slug)) return WriteText(w, 403, "not a member of this team");
  if (std::string since = req.Query("since"); !since.empty()) {
    Wait(req.until_hangup, ParseSince(since), kCatalogWait);
    if (req.ctx.Done()) return;  // the server is stopping
    // The change may have been this member's removal.
    if (!store_->HasMember(slug)) return WriteText(w, 403, "not a member of this team");
  }
  const HeldShares held = ParseHeld(req.headers.Get(kHeldHeader));
  team::Catalog answer = Catalog(req.ctx.WithTimeout(std::chrono::seconds(10)), slug, held);
  WriteCatalog(req, w, answer);
  if (answer.deleted) {
    {
      std::lock_guard lock(mu_);
      told_.insert(slug);
    }
    changed_.Notify();
  }
}

}  // namespace fwk::peer
