#include "peer/server.h"

#include <charconv>

#include "base/log.h"
#include "net/router.h"
#include "piece/hash.h"

namespace fwk::peer {

namespace {

using namespace std::chrono_literals;

// Publish bodies may reach the limit, and one byte more tells the host that
// a body went past it.
constexpr uint64_t kMaxBody = kMaxCatalogBytes + 1;
// Free buffers kept for the next requests; more are let go.
constexpr size_t kKeptBuffers = 32;

// The signed decimal of a piece index, with an optional sign.
std::optional<int64_t> ParseIndex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The answer for a failed Open, which never tells a member without a grant
// whether a file exists.
void OpenFailed(net::ResponseWriter& w, const Error& err) {
  if (const auto* v = err.Payload<team::ChangedFile>()) {
    json::Ordered body = json::Ordered::object();
    body["current"] = json::ToJson(v->current);
    body["error"] = "version";
    return WriteJSON(w, 409, body);
  }
  json::Value body = json::Value::object();
  if (err.Is(index::kNotShared)) {
    body["error"] = err.Text();
    return WriteJSON(w, 403, body);
  }
  body["error"] = err.Text();
  WriteJSON(w, 404, body);
}

}  // namespace

// Piece buffers, reused so that a busy server does not allocate a megabyte
// per request.
class Server::BufferPool {
 public:
  using Buffer = std::unique_ptr<uint8_t[]>;

  Buffer Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Buffer(new uint8_t[piece::kPieceSize]);
  }
  void Put(Buffer b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeptBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> free_;
};

struct Server::Serving {
  mesh::MeshListener* listener;
  std::shared_ptr<net::Server> http;
};

Server::Server(ServerOptions options) : options_(std::move(options)), bufs_(std::make_unique<BufferPool>()) {}

Server::~Server() { Close(); }

net::Handler Server::Handler() {
  auto router = std::make_shared<net::Router>();
  router->Handle("GET", "/v1/piece/{share}/{file}",
                 [this](net::Request& req, net::ResponseWriter& w) { piece(req, w); });
  router->Handle("GET", "/v1/manifest/{share}/{file}",
                 [this](net::Request& req, net::ResponseWriter& w) { manifest(req, w); });
  router->Handle("GET", "/v1/ping", [this](net::Request& req, net::ResponseWriter& w) { ping(req, w); });
  if (options_.host) options_.host->Routes(*router);
  return [network = options_.net, router](net::Request& req, net::ResponseWriter& w) {
    // Before anything else, unknown paths included: a caller the network
    // cannot name learns nothing.
    auto who = network->WhoIs(req.ctx.WithTimeout(3s), req.remote_address);
    if (!who || who->member.empty()) return WriteText(w, 403, "unknown tailnet peer");
    internal::IdentityScope scope(req, std::move(*who));
    (*router)(req, w);
  };
}

void Server::piece(net::Request& req, net::ResponseWriter& w) {
  auto i = ParseIndex(req.Query("i"));
  if (!i) return WriteText(w, 400, "bad piece index");
  auto opened = options_.index->Open(Who(req).member, req.Param("share"), req.Param("file"), req.Query("v"));
  if (!opened) return OpenFailed(w, opened.error());
  BufferPool::Buffer buf = bufs_->Get();
  // Back to the pool only once the answer has been written.
  struct Return {
    BufferPool& pool;
    BufferPool::Buffer& buf;
    ~Return() { pool.Put(std::move(buf)); }
  } give_back{*bufs_, buf};
  auto got = options_.index->ReadPiece(*opened, *i,
                                       std::span<uint8_t>(buf.get(), size_t(piece::kPieceSize)));
  if (!got) return WriteText(w, 416, got.error().Text());
  if (options_.delay > Clock::duration::zero() && !req.ctx.Sleep(options_.delay)) return;
  auto& h = w.Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("X-Fwk-Hash", got->hash);
  h.Set("X-Fwk-Version", opened->entry.version);
  h.Set("X-Fwk-Size", std::to_string(opened->entry.size));
  if (w.Send(200, AsText(got->bytes))) bytes_served_.fetch_add(int64_t(got->bytes.size()));
}

void Server::manifest(net::Request& req, net::ResponseWriter& w) {
  team::FileEntry entry;
  {
    // The manifest reads no file data: the handle goes at once.
    auto opened = options_.index->Open(Who(req).member, req.Param("share"), req.Param("file"), req.Query("v"));
    if (!opened) return OpenFailed(w, opened.error());
    entry = std::move(opened->entry);
  }
  json::Value body = json::Value::object();
  body["hashes"] = options_.index->Manifest(entry);
  body["pieceSize"] = piece::kPieceSize;
  body["size"] = entry.size;
  body["version"] = entry.version;
  WriteJSON(w, 200, body);
}

void Server::ping(net::Request& req, net::ResponseWriter& w) {
  json::Value body = json::Value::object();
  body["member"] = Who(req).member;
  WriteJSON(w, 200, body);
}

Status Server::Serve(mesh::MeshListener& listener, net::Handler handler) {
  net::ServerOptions o;
  o.read_header_timeout = kReadHeaderTimeout;
  // Generous limits rather than none: a long poll is answered within 25 s,
  // and a piece is written well within a minute on any working link.
  o.read_timeout = 60s;
  o.write_timeout = 60s;
  o.idle_timeout = 120s;
  o.max_body_bytes = kMaxBody;
  o.truncate_body = true;
  o.name = "peer server";
  auto http = std::make_shared<net::Server>(handler ? std::move(handler) : Handler(), o);
  Serving me{&listener, http};
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kServerClosed);
    serving_.push_back(&me);
  }
  Status result;
  for (;;) {
    auto conn = listener.Accept(http->Lifetime());
    if (!conn) {
      std::lock_guard lock(mu_);
      result = closed_ ? Status(Fail(kServerClosed)) : Status(Fail(conn.error()));
      break;
    }
    (void)http->ServeConn(std::move(*conn));
  }
  http->Stop();
  {
    std::lock_guard lock(mu_);
    std::erase(serving_, &me);
  }
  idle_.notify_all();
  return result;
}

void Server::Close() {
  std::vector<std::shared_ptr<net::Server>> servers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Serving* s : serving_) {
      // Under the lock: Serve cannot return, nor its caller drop the
      // listener, while it is being closed.
      s->listener->Close();
      servers.push_back(s->http);
    }
  }
  for (auto& s : servers) s->Stop();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return serving_.empty(); });
}

std::string FormatDuration(Clock::duration d) {
  int64_t ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  std::string out = sign;
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

net::Handler LogRequests(net::Handler next) {
  return [next = std::move(next)](net::Request& req, net::ResponseWriter& w) {
    auto start = Clock::now();
    next(req, w);
    // The escaped path: a decoded one could carry a line break into the log.
    Log("peer",
        req.remote_address + " " + req.method + " " + req.raw_path + " (" + FormatDuration(Clock::now() - start) + ")");
  };
}

}  // namespace fwk::peer
