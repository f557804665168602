#include "peer/client.h"

#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "base/json.h"
#include "net/compress.h"
#include "net/http.h"
#include "peer/wire.h"

namespace fwk::peer {

namespace {

constexpr size_t kPieceBodyLimit = 2 << 20;
constexpr size_t kChangedBodyLimit = 8192;
constexpr size_t kErrorBodyLimit = 512;
constexpr size_t kTeamBodyLimit = 65536;

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A transport failure of a piece request: the caller's own ending, or the
// owner being out of reach.
Error Unreachable(const Context& ctx, const Error& cause) {
  if (auto e = ctx.Err()) return *e;
  return Error(sched::kOffline, std::string(sched::kOffline.text) + ": " + cause.Text());
}

// At most `limit` bytes of a streamed body. The connection is kept only
// when the whole body was read.
Result<std::string> ReadUpTo(net::BodyReader& r, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    size_t old = out.size();
    out.resize(std::min(limit, old + 4096));
    auto n = r.Read(std::span(reinterpret_cast<uint8_t*>(out.data()) + old, out.size() - old));
    out.resize(old + (n ? *n : 0));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  return out;
}

// Like a decoder reading one value from a stream: what follows the first
// value does not matter.
template <class T>
Status DecodeFirst(std::string_view text, T& out) {
  auto value = json::DecodeFirst<T>(text);
  if (!value) return Fail(value.error());
  out = std::move(*value);
  return {};
}

// A non-negative number in header `name`; 0 when missing or malformed.
int64_t HeaderNumber(const net::Headers& h, std::string_view name) {
  std::string v = h.Get(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return 0;
  return n;
}

struct ChangedBody {
  team::FileEntry current;
  static constexpr auto JsonFields() { return std::tuple{json::Key("current", &ChangedBody::current)}; }
};

struct UnpublishBody {
  std::string id;
  static constexpr auto JsonFields() { return std::tuple{json::Key("id", &UnpublishBody::id)}; }
};

// The files of `share` are those of `delta`'s buckets; the rest come from
// `from`, the share as this computer holds it at the delta's base stamp.
Status ApplyDelta(team::PublishedShare& share, const team::ShareDelta& delta, const team::PublishedShare* from) {
  if (from == nullptr) return Fail("sent as changes to a version this computer doesn't hold");
  if (delta.buckets == 0) return Fail("sent as changes in no buckets");
  std::vector<bool> moved(delta.buckets);
  for (uint32_t b : delta.changed) {
    if (b >= delta.buckets) return Fail("sent as changes in a bucket past its " + std::to_string(delta.buckets));
    moved[b] = true;
  }
  std::vector<team::FileEntry> sent = std::move(share.files);
  if (!std::ranges::all_of(sent, [&](const team::FileEntry& f) { return moved[BucketOf(f.id, delta.buckets)]; })) {
    return Fail("sent a file outside the buckets that changed");
  }
  share.files.clear();
  share.files.reserve(from->files.size() + sent.size());
  for (const team::FileEntry& f : from->files) {
    if (!moved[BucketOf(f.id, delta.buckets)]) share.files.push_back(f);
  }
  // Both lists are in path order, as the host keeps them.
  auto mid = share.files.insert(share.files.end(), std::make_move_iterator(sent.begin()),
                                std::make_move_iterator(sent.end()));
  std::inplace_merge(share.files.begin(), mid, share.files.end(),
                     [](const team::FileEntry& a, const team::FileEntry& b) { return a.path < b.path; });
  return {};
}

net::ClientOptions PoolOptions(const std::shared_ptr<mesh::Network>& network, Clock::duration timeout) {
  net::ClientOptions o;
  o.dialer = [network](const Context& ctx, const std::string& address) { return network->Dial(ctx, address); };
  o.max_idle_per_host = kConnsPerAddress;
  o.max_conns_per_host = kConnsPerAddress;
  o.idle_timeout = std::chrono::seconds(90);
  o.timeout = timeout;
  return o;
}

}  // namespace

Client::Client(std::shared_ptr<mesh::Network> network)
    : net_(std::move(network)),
      http_(std::make_unique<net::Client>(PoolOptions(net_, kRequestTimeout))),
      long_(std::make_unique<net::Client>(PoolOptions(net_, kLongPollTimeout))) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<mesh::Network> network) {
  return std::make_shared<Client>(std::move(network));
}

Result<sched::SourcePiece> Client::Piece(const Context& ctx, std::string_view address, std::string_view share,
                                         std::string_view file, std::string_view version, int64_t index) {
  net::ClientRequest req;
  req.url = "http://" + std::string(address) + "/v1/piece/" + PathEscape(share) + "/" + PathEscape(file) +
            "?v=" + QueryEscape(version) + "&i=" + std::to_string(index);
  req.stream = true;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return Fail(Unreachable(ctx, resp.error()));
  if (!resp->reader)
    return Fail("piece " + std::to_string(index) + ": HTTP " + std::to_string(resp->status) + ": no body");
  net::BodyReader& body = *resp->reader;

  if (resp->status == 200) {
    // The declared length sizes the buffer, never past the limit.
    size_t want = size_t(std::min<int64_t>(HeaderNumber(resp->headers, "Content-Length"), kPieceBodyLimit));
    sched::SourcePiece out;
    out.hash = resp->headers.Get("X-Fwk-Hash");
    out.size = HeaderNumber(resp->headers, "X-Fwk-Size");
    RawBytes& data = out.data;
    data.resize(want);
    size_t got = 0;
    // A longer body is cut at the limit; the cache refuses it by length.
    while (got < kPieceBodyLimit) {
      std::span<uint8_t> into(data.data() + got, data.size() - got);
      // Past the declared length only a probe: a body that really goes on
      // grows the buffer, one that ends costs no copy.
      uint8_t more[16 * 1024];
      if (into.empty()) into = std::span(more, std::min(sizeof more, kPieceBodyLimit - got));
      auto n = body.Read(into);
      if (!n) return Fail(Unreachable(ctx, n.error()));
      if (*n == 0) break;
      if (into.data() == more) data.insert(data.end(), more, more + *n);
      got += *n;
    }
    data.resize(got);
    return out;
  }
  if (resp->status == 409) {
    team::ChangedFile changed;
    if (auto text = ReadUpTo(body, kChangedBodyLimit)) {
      ChangedBody decoded;
      if (DecodeFirst(*text, decoded)) changed.current = std::move(decoded.current);
    }
    return Fail(Error(team::kFileChanged).WithPayload(std::move(changed)));
  }
  auto text = ReadUpTo(body, kErrorBodyLimit);
  return Fail("piece " + std::to_string(index) + ": HTTP " + std::to_string(resp->status) + ": " +
              Trim(text ? *text : ""));
}

Status Client::postJSON(const Context& ctx, const std::string& url, std::string body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  // Nothing of a 200 is read by the callers.
  req.max_body = kErrorBodyLimit;
  req.max_error_body = kErrorBodyLimit;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status == 200) return {};
  return Fail("HTTP " + std::to_string(resp->status) + ": " + Trim(resp->body));
}

Status Client::Publish(const Context& ctx, std::string_view host, team::PublishedShare share) {
  share.root.clear();
  return postJSON(ctx, "http://" + std::string(host) + "/v1/publish", json::Encode(share));
}

Status Client::Unpublish(const Context& ctx, std::string_view host, std::string_view share_id) {
  return postJSON(ctx, "http://" + std::string(host) + "/v1/unpublish",
                  json::Encode(UnpublishBody{.id = std::string(share_id)}));
}

Result<team::TeamInfo> Client::TeamInfo(const Context& ctx, std::string_view host) {
  net::ClientRequest req;
  req.url = "http://" + std::string(host) + "/v1/team";
  req.max_body = kTeamBodyLimit;
  req.max_error_body = kErrorBodyLimit;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) return Fail(kNotHost);
  if (resp->status != 200) {
    return Fail("team info: HTTP " + std::to_string(resp->status) + ": " + Trim(resp->body));
  }
  team::TeamInfo info;
  if (auto s = DecodeFirst(resp->body, info); !s) return Fail(Wrap("team info", s.error()));
  if (info.me.slug.empty()) return Fail("team info: host didn't say who this device is");
  return info;
}

Result<team::Catalog> Client::Catalog(const Context& ctx, std::string_view host, uint64_t since, bool wait,
                                      const team::Catalog* held) {
  net::ClientRequest req;
  req.url = "http://" + std::string(host) + "/v1/catalog";
  if (wait) req.url += "?since=" + std::to_string(since);
  req.headers.Set("Accept-Encoding", "gzip");
  // Also without a catalog held: the host then keeps the digests of what it
  // sends, which the next change is told against.
  req.headers.Set(kDeltaHeader, "buckets");
  if (held) {
    if (std::string listed = FormatHeld(*held); !listed.empty()) req.headers.Set(kHeldHeader, listed);
  }
  req.max_body = kMaxCatalogBytes;
  req.max_error_body = kErrorBodyLimit;
  req.fail_on_overflow = true;
  auto resp = (wait ? long_ : http_)->Do(ctx, std::move(req));
  if (!resp) {
    if (resp.error().Is(net::kBodyTooLarge)) {
      return Fail(Wrap("catalog: over the limit of " + std::string(kMaxCatalogText), resp.error()));
    }
    return Fail(resp.error());
  }
  if (resp->status != 200) return Fail("catalog: HTTP " + std::to_string(resp->status) + ": " + Trim(resp->body));
  team::Catalog catalog;
  if (net::IsGzip(resp->headers)) {
    // Read as it inflates: the text of a large catalog is many times its
    // records' worth of memory.
    net::GunzipReader plain(resp->body, kMaxCatalogBytes);
    auto decoded = json::DecodeFirstFrom<team::Catalog>([&plain] { return plain.Next(); });
    if (const auto& e = plain.Err(); e && e->Is(net::kBodyTooLarge)) {
      return Fail(Wrap("catalog: over the limit of " + std::string(kMaxCatalogText), *e));
    } else if (e) {
      return Fail(Wrap("catalog", *e));
    }
    if (!decoded) return Fail(Wrap("catalog", decoded.error()));
    catalog = std::move(*decoded);
  } else if (auto s = DecodeFirst(resp->body, catalog); !s) {
    return Fail(Wrap("catalog", s.error()));
  }
  resp->body = {};
  // The shares the host marked as held keep the files this computer has;
  // those sent as a delta are rebuilt from them.
  for (team::PublishedShare& share : catalog.shares) {
    auto holding = [&](Time stamp) -> const team::PublishedShare* {
      if (!held) return nullptr;
      auto it = std::ranges::find_if(held->shares, [&](const team::PublishedShare& s) {
        return s.id == share.id && s.updated == stamp;
      });
      return it == held->shares.end() ? nullptr : &*it;
    };
    if (share.held) {
      share.held = false;
      const team::PublishedShare* from = holding(share.updated);
      if (from == nullptr) {
        return Fail("catalog: the host left out the files of share " + share.id + ", which this computer doesn't hold");
      }
      share.files = from->files;
    } else if (share.delta) {
      const team::ShareDelta delta = *std::exchange(share.delta, std::nullopt);
      if (auto s = ApplyDelta(share, delta, holding(delta.from)); !s) {
        return Fail(Wrap("catalog: share " + share.id, s.error()));
      }
    }
  }
  return catalog;
}

}  // namespace fwk::peer
