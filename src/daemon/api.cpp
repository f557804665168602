#include "daemon/api.h"

#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "daemon/daemon.h"
#include "net/router.h"
#include "net/server.h"
#include "paths/paths.h"

namespace fwk::daemon {

namespace {

constexpr size_t kMaxBodyRead = 1 << 20;
constexpr auto kEventsWait = std::chrono::seconds(25);

void SendJson(net::ResponseWriter& w, int status, const std::string& body) {
  w.Send(status, body + "\n", "application/json");
}

// The status and code for an operation's error; the first match wins.
std::pair<int, const char*> Classify(const Error& err) {
  if (err.Is(kDeadlineExceeded)) return {503, "offline"};
  return {400, "internal"};
}

void SendError(net::ResponseWriter& w, const Error& err) {
  auto [status, code] = Classify(err);
  // Built on the spot: "code" before "error".
  SendJson(w, status, json::Encode(json::Value{{"code", code}, {"error", err.Text()}}));
}

// One JSON value from the body, which the server cut at 1 MiB; what follows
// the value is ignored.
template <class T>
Result<T> DecodeBody(const net::Request& req) {
  auto value = json::ParseFirst(req.body);
  T out{};
  if (!value || !value->is_object() || !json::FromJson(*value, out)) return Fail("bad request body");
  return out;
}

// What a JSON route answers: the body, or an error for the envelope.
using Answer = Result<std::string>;

template <class T>
Answer Json(const T& v) {
  return json::Encode(v);
}

// A list the table allows to be null: empty is written as null.
template <class T>
Answer JsonList(const std::vector<T>& v) {
  return v.empty() ? std::string("null") : json::Encode(v);
}

Answer Empty(Result<void> r) {
  if (!r) return Fail(r.error());
  return std::string("{}");
}

struct KeepAwakeBody {
  bool on = false;
  static constexpr auto JsonFields() { return std::tuple{json::Key("on", &KeepAwakeBody::on)}; }
};

struct Call {
  Daemon& d;
  net::Request& req;
};

// A route answers JSON, or (for reads and long polls) writes for itself.
struct Route {
  const char* method;
  const char* pattern;
  std::function<Answer(Call&)> json;
};

std::vector<Route> Routes() {
  return {
      {"GET", "/v1/status", [](Call& c) { return Json(c.d.Status()); }},
      {"GET", "/v1/events",
       [](Call& c) {
         c.d.WaitChange(c.req.ctx, kEventsWait);
         return Json(json::Value{{"anchor", c.d.AnchorVersion()}});
       }},
      {"GET", "/v1/team/members", [](Call& c) { return JsonList(c.d.Members()); }},
      {"GET", "/v1/shares", [](Call& c) { return JsonList(c.d.Shares()); }},
      {"POST", "/v1/keepawake",
       [](Call& c) -> Answer {
         auto body = DecodeBody<KeepAwakeBody>(c.req);
         if (!body) return Fail(body.error());
         return Empty(c.d.SetKeepAwake(body->on));
       }},
  };
}

// Equal length and every byte equal, looking at every byte whatever differs.
bool TokenMatches(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

}  // namespace

net::Handler APIHandler(Daemon& d, std::string token) {
  auto router = std::make_shared<net::Router>();
  for (Route& route : Routes()) {
    router->Handle(route.method, route.pattern, [&d, fn = std::move(route.json)](net::Request& req, net::ResponseWriter& w) {
      Call call{d, req};
      Answer answer = fn(call);
      if (answer) SendJson(w, 200, *answer);
      else SendError(w, answer.error());
    });
  }
  return [router, token = std::move(token)](net::Request& req, net::ResponseWriter& w) {
    if (!TokenMatches(req.headers.Get("X-Fwk-Token"), token)) {
      w.Send(401, "{\"error\":\"unauthorized\"}\n", "text/plain; charset=utf-8");
      return;
    }
    (*router)(req, w);
  };
}

Result<net::Listener> ListenAPI(const std::string& path) {
  if (auto s = MakeDirs(paths::Dir(path)); !s) return Fail(s.error());
  return net::Listener::Unix(path, 0600);
}

Result<void> Daemon::ServeAPI(net::Listener listener, const std::string& token) {
  net::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  options.max_body_bytes = kMaxBodyRead;
  options.truncate_body = true;
  options.read_timeout = std::chrono::hours(24);
  options.write_timeout = std::chrono::hours(24);
  options.name = "fwk api";
  net::Server server(APIHandler(*this, token), options);
  if (auto s = server.Serve(std::move(listener)); !s) return s;
  while (!Lifetime().Done()) Lifetime().Sleep(std::chrono::hours(1));
  server.Stop();
  return {};
}

}  // namespace fwk::daemon
