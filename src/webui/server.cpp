/*
 * Serves the embedded page and the app service over HTTP behind one secret. Start normalizes the
 * address, registers routes and binds a listener. Every request passes Handle first: a GET
 * carrying the right k trades it for a port-named cookie and redirects; a request without the
 * secret gets 403; anything else goes to the router. Call hands a JSON argument list to the
 * service. Events keeps each stream open, fed by Publish through a per-subscriber queue reached
 * via the shared list.
 */
#include "webui/server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "crypto/random.h"
#include "crypto/secret.h"
#include "net/router.h"
#include "net/server.h"
#include "net/url.h"
#include "webui/assets.h"

namespace fwk::webui {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When this header is present, its value alone decides, even if a valid cookie is also sent.
constexpr std::string_view kSecretHeader = "X-Fwk-UI-Secret";
// This is the longest an idle stream waits before it writes a comment line. A failed write then
// ends the loop for a connection that has gone.
constexpr auto kKeepOpen = 15s;
constexpr size_t kMaxQueued = 256;  // a page that stops reading loses the oldest

// One open event stream.
struct Subscriber {
  // mu guards queue and closed. Publish fills the queue, the Events loop drains it, and the
  // request's done callback sets closed.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

// The value of one cookie in a Cookie header; empty when absent.
std::string CookieValue(const net::Headers& headers, std::string_view name) {
  // Splits each Cookie header on ';' and strips leading spaces; the first pair whose name matches
  // exactly wins. Example: "a=1; fwk_ui_8080=ab" with name fwk_ui_8080 gives "ab". A pair without
  // '=' is skipped.
  for (const std::string& field : headers.Values("Cookie")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return "";
}

void SendJson(net::ResponseWriter& w, int status, const json::Ordered& body) {
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Send(status, body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n",
               "application/json");
}

void SendError(net::ResponseWriter& w, int status, std::string_view text) {
  SendJson(w, status, json::Ordered{{"error", text}});
}

// The target without the query key "k", for the redirect that drops it.
std::string WithoutSecret(const net::Request& req) {
  // Rebuilds the query from the parsed pairs, escaping each one, so other keys survive. Example:
  // /x?k=S&tab=2 gives /x?tab=2, and /?k=S gives /.
  std::string query;
  for (const auto& [key, value] : req.query) {
    if (key == "k") continue;
    query += (query.empty() ? "?" : "&") + QueryEscape(key) + "=" + QueryEscape(value);
  }
  return req.raw_path + query;
}

}  // namespace

struct Server::Impl {
  app::Service& service;
  std::string secret;
  std::string kept_at;
  std::string address;
  // Named after the port: browsers keep cookies per host, not per port,
  // so two servers on one computer would overwrite each other's.
  std::string cookie;
  std::mutex mu;
  std::list<std::shared_ptr<Subscriber>> subscribers;  // guarded by mu
  net::Router router;
  std::unique_ptr<net::Server> http;

  Impl(app::Service& s, std::string sec) : service(s), secret(std::move(sec)) {}

  bool Authorized(const net::Request& req) const {
    std::string presented = req.headers.Has(kSecretHeader) ? req.headers.Get(kSecretHeader)
                                                           : CookieValue(req.headers, cookie);
    // Secret is never empty, because Start draws one when none is given, so an absent cookie or
    // header never matches.
    return crypto::ConstantTimeEqual(presented, secret);
  }

  void Handle(net::Request& req, net::ResponseWriter& w) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Referrer-Policy", "no-referrer");
    // Only a GET whose k matches is traded for the cookie. The 303 makes the browser ask again
    // without the secret in its address.
    if (req.method == "GET" && req.HasQuery("k") && crypto::ConstantTimeEqual(req.Query("k"), secret)) {
      w.Header().Set("Set-Cookie", cookie + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
      w.Header().Set("Location", WithoutSecret(req));
      (void)w.Send(303, "");
      return;
    }
    if (!Authorized(req)) {
      // A tab opened before fwkd drew a new secret: the page says where to go.
      std::string where = "open the address fwkd printed when it started";
      if (!kept_at.empty()) where += " (it is also kept in " + kept_at + ")";
      // API paths get JSON with code "forbidden"; other paths, the page among them, get plain
      // text.
      if (req.path.starts_with("/api/")) {
        SendJson(w, 403, json::Ordered{{"code", "forbidden"}, {"error", "this page's key no longer works: " + where}});
      } else {
        (void)w.Send(403, "forbidden: " + where + "\n", "text/plain; charset=utf-8");
      }
      return;
    }
    router(req, w);
  }

  void Call(net::Request& req, net::ResponseWriter& w) {
    std::string type = req.headers.Get("Content-Type");
    // Only the media type before any ';' is compared, so "application/json; charset=utf-8" passes.
    if (type.substr(0, type.find(';')) != "application/json") {
      SendError(w, 400, "the body must be application/json");
      return;
    }
    auto args = json::Parse(req.body);
    if (!args || !args->is_array()) {
      SendError(w, 400, "the body must be a JSON list of the arguments");
      return;
    }
    // Unknown method maps to 404, bad arguments to 400, and any other failure to 500 with the
    // service's own error answer.
    auto r = service.Call(req.Param("method"), *args);
    if (r) {
      SendJson(w, 200, *r);
    } else if (r.error().Is(app::kUnknownMethod)) {
      SendError(w, 404, "unknown method");
    } else if (r.error().Is(app::kBadArguments)) {
      SendError(w, 400, r.error().Text());
    } else {
      SendJson(w, 500, app::ErrorAnswer(r.error()));
    }
  }

  void Events(net::Request& req, net::ResponseWriter& w) {
    // The subscriber is listed before the response starts, so events published from here on are
    // queued even before the first write.
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(mu);
      subscribers.push_back(sub);
    }
    // sub is captured by shared_ptr, so the subscriber stays alive for this callback even after
    // the list drops it.
    auto wake = req.ctx.OnDone([sub] {
      std::lock_guard lock(sub->mu);
      sub->closed = true;
      sub->cv.notify_all();
    });
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-store");
    if (w.Start(200)) {
      // The first bytes tell the browser the stream is open.
      Status ok = w.Write(std::string_view(": open\n\n"));
      while (ok) {
        std::string out;
        {
          std::unique_lock lock(sub->mu);
          // On a timeout with an empty queue, out stays empty and a keep-open comment is written
          // instead. Otherwise every queued message goes out in one write.
          sub->cv.wait_for(lock, kKeepOpen, [&] { return sub->closed || !sub->queue.empty(); });
          if (sub->closed) break;
          while (!sub->queue.empty()) {
            out += sub->queue.front();
            sub->queue.pop_front();
          }
        }
        ok = w.Write(std::string_view(out.empty() ? ": keep open\n\n" : out));
      }
    }
    // Reached on close, on a failed write or on a failed Start. Leaving the list stops Publish
    // from queueing for this stream.
    std::lock_guard lock(mu);
    subscribers.remove(sub);
  }

  void Publish(std::string_view name, const json::Ordered& data) {
    // dump(-1) yields one line, so the whole payload fits one data field of the event-stream
    // format.
    std::string message = "event: " + std::string(name) + "\ndata: " +
                          data.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n\n";
    // Takes mu first and then each sub->mu. Events never takes mu while holding sub->mu, so the
    // two cannot wait on each other.
    std::lock_guard lock(mu);
    for (auto& sub : subscribers) {
      std::lock_guard sub_lock(sub->mu);
      if (sub->queue.size() >= kMaxQueued) sub->queue.pop_front();
      sub->queue.push_back(message);
      sub->cv.notify_all();
    }
  }

  void Asset(net::Request& req, net::ResponseWriter& w) {
    const webui::Asset* a = FindAsset(req.path);
    if (a == nullptr) {
      (void)w.Send(404, "not found\n", "text/plain; charset=utf-8");
      return;
    }
    w.Header().Set("Content-Security-Policy", kContentSecurityPolicy);
    // index.html is revalidated on every load. The other files are cached for a year (31536000
    // seconds) without asking again.
    w.Header().Set("Cache-Control", a->path == "index.html" ? "no-cache" : "max-age=31536000, immutable");
    (void)w.Send(200, a->bytes, a->content_type);
  }
};

Result<std::unique_ptr<Server>> Server::Start(const std::string& address, app::Service& service,
                                              std::string secret, std::string kept_at) {
  std::string where = address;
  if (where.find(':') == std::string::npos) where = ":" + where;
  if (where.starts_with(':')) where = "127.0.0.1" + where;
  // 32 random bytes in hex give the 64 characters the header documents.
  if (secret.empty()) secret = Hex(crypto::RandomBytes(32));
  auto impl = std::make_unique<Impl>(service, std::move(secret));
  Impl* self = impl.get();
  self->kept_at = std::move(kept_at);
  self->router.Handle("GET", "/api/mode", [](net::Request&, net::ResponseWriter& w) {
    SendJson(w, 200, json::Ordered{{"mode", "browser"}});
  });
  self->router.Handle("POST", "/api/call/{method}", [self](net::Request& req, net::ResponseWriter& w) {
    self->Call(req, w);
  });
  self->router.Handle("GET", "/api/events", [self](net::Request& req, net::ResponseWriter& w) {
    self->Events(req, w);
  });
  self->router.Handle("GET", "/{rest...}", [self](net::Request& req, net::ResponseWriter& w) { self->Asset(req, w); });
  net::ServerOptions options;
  options.name = "web ui";
  self->http = std::make_unique<net::Server>(
      [self](net::Request& req, net::ResponseWriter& w) { self->Handle(req, w); }, options);
  auto bound = self->http->ListenTcp(where);
  if (!bound) return Fail(Wrap("web ui: listen on " + where, bound.error()));
  self->address = *bound;
  self->cookie = "fwk_ui_" + self->address.substr(self->address.rfind(':') + 1);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->http->Stop(); }

std::string Server::URL() const { return "http://" + impl_->address + "/?k=" + impl_->secret; }

const std::string& Server::Secret() const { return impl_->secret; }

const std::string& Server::Address() const { return impl_->address; }

void Server::Publish(std::string_view name, const json::Ordered& data) { impl_->Publish(name, data); }

Result<json::Ordered> BrowserDesktop::PickFolder(std::string_view from) {
  std::string start(from);
  // An empty from starts at $HOME, or at / when HOME is unset or empty. Relative paths are
  // refused.
  if (start.empty()) {
    const char* home = std::getenv("HOME");
    start = home && *home ? home : "/";
  }
  if (start[0] != '/') return Fail("not a path");
  std::error_code ec;
  // The resolved, absolute form of the path is what path and parent report.
  fs::path dir = fs::weakly_canonical(start, ec);
  if (ec || !fs::is_directory(dir, ec)) return Fail(std::string(from) + " is not a folder");
  std::vector<std::pair<std::string, std::string>> folders;
  // Entries whose type can't be read are skipped through type_ec. An error while advancing ends
  // the loop and fails the whole listing.
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.starts_with('.') || !it->is_directory(type_ec)) continue;
    folders.emplace_back(name, it->path().string());
  }
  if (ec) return Fail(SystemError("list", dir, ec.value()));
  // Pairs sort by name, then by path, in byte order, so "Zed" comes before "alpha".
  std::sort(folders.begin(), folders.end());
  json::Ordered list = json::Ordered::array();
  for (auto& [name, path] : folders) list.push_back(json::Ordered{{"name", name}, {"path", path}});
  json::Ordered out = json::Ordered::object();
  out["path"] = dir.string();
  out["parent"] = dir == dir.root_path() ? "" : dir.parent_path().string();
  out["folders"] = std::move(list);
  return out;
}

// Answers the path as a JSON string and opens nothing.
Result<json::Ordered> BrowserDesktop::Reveal(const std::string& path) { return json::Ordered(path); }

}  // namespace fwk::webui
