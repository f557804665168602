#include "peer/host.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/json.h"
#include "base/memory.h"
#include "index/index.h"
#include "net/compress.h"
#include "net/url.h"
#include "peer/wire.h"

namespace fwk::peer {

namespace {

constexpr size_t kUnpublishBodyLimit = 4096;
// Stamps of one share whose bucket digests are kept: a member following the
// long poll holds one of the last few.
constexpr size_t kKeptDigests = 8;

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

// Each file's hash over all it carries, added up in its bucket, so that the
// order of the files does not matter.
std::vector<uint64_t> BucketDigests(const std::vector<team::FileEntry>& files) {
  std::vector<uint64_t> out(BucketCount(files.size()));
  for (const team::FileEntry& f : files) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](std::string_view part) {
      for (size_t n = part.size(), k = 0; k < 8; ++k, n >>= 8) h = (h ^ (n & 0xff)) * 1099511628211ull;
      for (char c : part) h = (h ^ uint8_t(c)) * 1099511628211ull;
    };
    mix(f.id);
    mix(f.path);
    mix(std::to_string(f.size));
    mix(std::to_string(f.mod_time));
    mix(f.version);
    // A finaliser spreads the bits before the sum.
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    out[BucketOf(f.id, uint32_t(out.size()))] += h ^ (h >> 31);
  }
  return out;
}

// A share as a catalog answer carries it: its files where the host's
// record holds them, so that answering copies none of them.
struct ShareAnswer : team::Share {
  std::string source;
  bool owner_online = false;
  std::vector<const team::FileEntry*> files;
  Time updated;
  bool held = false;
  std::optional<team::ShareDelta> delta;

  static constexpr auto JsonFields() { return team::PublishedShare::FieldsOf<ShareAnswer>(); }
};

struct CatalogAnswer {
  std::string team;
  uint64_t version = 0;
  std::vector<team::Member> members;
  std::vector<ShareAnswer> shares;
  Time fetched;
  bool deleted = false;

  static constexpr auto JsonFields() { return team::Catalog::FieldsOf<CatalogAnswer>(); }
};

}  // namespace

Host::Host(std::shared_ptr<team::HostStore> store, std::shared_ptr<mesh::Network> net)
    : store_(std::move(store)), net_(std::move(net)) {}

Status Host::Publish(std::string_view owner, std::string_view source, team::PublishedShare share) {
  if (auto s = CheckShare(share); !s) return s;
  share.owner = std::string(owner);
  share.source = std::string(source);
  share.owner_online = false;
  // In path order, as members rebuild a share sent as a delta.
  if (!std::ranges::is_sorted(share.files, {}, &team::FileEntry::path)) {
    std::ranges::sort(share.files, {}, &team::FileEntry::path);
  }
  if (auto s = store_->Publish(std::move(share)); !s) return s;
  changed_.Notify();
  return {};
}

Status Host::Unpublish(std::string_view owner, std::string_view share_id) {
  if (auto s = store_->Unpublish(share_id, owner); !s) return s;
  {
    MutexLock lock(digests_mu_);
    if (auto it = digests_.find(share_id); it != digests_.end()) digests_.erase(it);
  }
  changed_.Notify();
  return {};
}

void Host::NotifyPresence() {
  (void)store_->Bump();
  changed_.Notify();
}

bool Host::ownerOnline(const Context& ctx, const std::string& source) const {
  auto split = net::SplitHostPort(source);
  return split && net_->PeerOnline(ctx, split->first);
}

team::Catalog Host::Catalog(const Context& ctx, std::string_view slug) const {
  team::Catalog catalog =
      store_->CatalogFor(slug, [&](const std::string& source) { return ownerOnline(ctx, source); });
  std::lock_guard lock(mu_);
  catalog.deleted = deleted_;
  return catalog;
}

std::string Host::answer(const Context& ctx, std::string_view slug, const HeldShares& held, bool deltas, bool gzip,
                         bool deleted) const {
  // Presence first, outside the store's lock: the network may be slow to
  // tell. A share that shows up in between counts as offline until the
  // next answer.
  std::map<std::string, bool, std::less<>> online;
  store_->Read([&](const team::HostState& state) {
    for (const team::PublishedShare* share : team::HostStore::Visible(state, slug)) online.emplace(share->source, false);
  });
  for (auto& [source, up] : online) up = ownerOnline(ctx, source);
  // Written out under the lock, where the files are: a share's records
  // are never copied for an answer, and only its text is made (compressed
  // as it goes, when the member asks for that).
  return store_->Read([&](const team::HostState& state) {
    CatalogAnswer out{.team = state.team,
                      .version = state.version,
                      .members = state.members,
                      .shares = {},
                      .fetched = Now(),
                      .deleted = deleted};
    for (const team::PublishedShare* share : team::HostStore::Visible(state, slug)) {
      ShareAnswer& a = out.shares.emplace_back();
      static_cast<team::Share&>(a) = *share;
      // A hand-edited host.json could hold a root; it still must not travel.
      a.root.clear();
      a.source = share->source;
      auto up = online.find(share->source);
      a.owner_online = up != online.end() && up->second;
      a.updated = share->updated;
      std::optional<Time> from;
      if (auto it = held.find(share->id); it != held.end()) from = it->second;
      // Also for a share the member holds: it may hold this stamp at the
      // next change.
      std::optional<team::ShareDelta> d = deltas ? delta(*share, from) : std::nullopt;
      if (from == share->updated) {
        a.held = true;
        continue;
      }
      std::vector<bool> moved;
      if (d) {
        moved.resize(d->buckets);
        for (uint32_t b : d->changed) moved[b] = true;
      }
      if (!d) a.files.reserve(share->files.size());
      for (const team::FileEntry& f : share->files) {
        if (!d || moved[BucketOf(f.id, d->buckets)]) a.files.push_back(&f);
      }
      a.delta = std::move(d);
    }
    if (!gzip) return json::Encode(out) + "\n";
    net::GzipWriter gz;
    (void)json::EncodeTo(out, -1, [&gz](std::string_view text) -> Status {
      gz.Write(text);
      return {};
    });
    gz.Write("\n");
    return gz.Finish();
  });
}

std::optional<team::ShareDelta> Host::delta(const team::PublishedShare& share, std::optional<Time> from) const {
  MutexLock lock(digests_mu_);
  auto it = digests_.find(share.id);
  if (it == digests_.end()) it = digests_.emplace(share.id, std::deque<Digests>{}).first;
  std::deque<Digests>& kept = it->second;
  // Computed once for each stamp, whatever the member gets: it may hold this
  // one at the next change.
  if (kept.empty() || kept.back().updated != share.updated) {
    kept.push_back({share.updated, BucketDigests(share.files)});
    if (kept.size() > kKeptDigests) kept.pop_front();
  }
  if (!from || *from == share.updated) return std::nullopt;
  const std::vector<uint64_t>& now = kept.back().buckets;
  auto old = std::ranges::find(kept, *from, &Digests::updated);
  if (old == kept.end() || old->buckets.size() != now.size()) return std::nullopt;
  team::ShareDelta d{.from = *from, .buckets = uint32_t(now.size()), .changed = {}};
  for (uint32_t b = 0; b < now.size(); ++b) {
    if (old->buckets[b] != now[b]) d.changed.push_back(b);
  }
  // Most of the share moved: whole is as cheap and simpler to take in.
  if (d.changed.size() * 2 > now.size()) return std::nullopt;
  return d;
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
  // The share's body, and the list it replaced.
  ReleaseFreeMemory();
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
  const bool gzip = net::AcceptsGzip(req.headers);
  bool deleted;
  {
    std::lock_guard lock(mu_);
    deleted = deleted_;
  }
  std::string body = answer(req.ctx.WithTimeout(std::chrono::seconds(10)), slug, held, req.headers.Has(kDeltaHeader),
                            gzip, deleted);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Vary", "Accept-Encoding");
  if (gzip) w.Header().Set("Content-Encoding", "gzip");
  w.Send(200, body);
  body = {};
  ReleaseFreeMemory();
  if (deleted) {
    {
      std::lock_guard lock(mu_);
      told_.insert(slug);
    }
    changed_.Notify();
  }
}

}  // namespace fwk::peer
