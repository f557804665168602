#include "daemon/api.h"

#include <functional>

#include <charconv>
#include <filesystem>
#include <memory>
#include <span>

#include "base/files.h"
#include "base/json.h"
#include "crypto/secret.h"
#include "daemon/daemon.h"
#include "daemon/errors.h"
#include "daemon/tree.h"
#include "mesh/node.h"
#include "net/router.h"
#include "net/server.h"
#include "paths/paths.h"
#include "piece/hash.h"
#include "peer/client.h"
#include "sched/fetcher.h"
#include "team/text.h"

namespace fwk::daemon {

namespace {

constexpr size_t kMaxBodyRead = 1 << 20;
constexpr auto kEventsWait = std::chrono::seconds(25);
constexpr auto kFetchLimit = std::chrono::seconds(120);

// The line feed goes on in place: a listing can run to hundreds of MB.
void SendJson(net::ResponseWriter& w, int status, std::string body) {
  body += '\n';
  w.Send(status, body, "application/json");
}

int HttpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kChanged: return 409;
    case ErrorKind::kOffline: return 503;
    case ErrorKind::kInvalid:
    case ErrorKind::kCanceled:
    case ErrorKind::kInternal: break;
  }
  return 400;
}

// A query number: missing or not a number is 0, beyond 64 bits the nearest
// limit.
int64_t QueryInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size() || text.empty()) return 0;
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? INT64_MIN : INT64_MAX;
  return ec == std::errc() ? v : 0;
}

// Clients switch on the code (the page words each cause for itself), never
// on the text.
void SendError(net::ResponseWriter& w, const Error& err) {
  // Built on the spot: "code" before "error".
  SendJson(w, HttpStatus(err.Kind()), json::Encode(json::Value{{"code", err.Code()}, {"error", err.Text()}}));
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

struct CreateBody {
  std::string team;
  std::string name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("team", &CreateBody::team), json::Key("name", &CreateBody::name)};
  }
};

struct CodeBody {
  std::string code;
  static constexpr auto JsonFields() { return std::tuple{json::Key("code", &CodeBody::code)}; }
};

struct InviteBody {
  std::string name;
  int64_t hours = 0;
  std::string email;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("name", &InviteBody::name), json::Key("hours", &InviteBody::hours),
                      json::Key("email", &InviteBody::email)};
  }
};

struct SwitchBody {
  std::string code;
  std::string parked;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("code", &SwitchBody::code), json::Key("parked", &SwitchBody::parked)};
  }
};

struct AddShareBody {
  std::string path;
  std::vector<std::string> grants;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("path", &AddShareBody::path), json::Key("grants", &AddShareBody::grants)};
  }
};

struct GrantsBody {
  std::vector<std::string> grants;
  static constexpr auto JsonFields() { return std::tuple{json::Key("grants", &GrantsBody::grants)}; }
};

struct FetchBody {
  std::string id;
  std::string version;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t alignment = 0;
  std::string dir;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &FetchBody::id),         json::Key("version", &FetchBody::version),
                      json::Key("offset", &FetchBody::offset), json::Key("length", &FetchBody::length),
                      json::Key("alignment", &FetchBody::alignment), json::Key("dir", &FetchBody::dir)};
  }
};

struct PinBody {
  std::string id;
  bool pinned = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &PinBody::id), json::Key("pinned", &PinBody::pinned)};
  }
};

struct Call {
  Daemon& d;
  net::Request& req;
  // Runs once the answer has been handed to the server.
  std::function<void()> after{};
};

// The status right after an operation that changes the role.
Answer StatusAfter(Daemon& d, const Result<void>& s) {
  if (!s) return Fail(s.error());
  return Json(d.board().Status());
}

Answer InviteSomeone(Call& c) {
  auto body = DecodeBody<InviteBody>(c.req);
  if (!body) return Fail(body.error());
  // Hours beyond any sensible lifetime are cut rather than overflowing.
  int64_t hours = std::min<int64_t>(body->hours, 24 * 365 * 100);
  auto invite = c.d.membership().Invite(body->name, std::chrono::hours(hours));
  if (!invite) return Fail(invite.error());
  api::InviteResult out{.code = invite->Encode(), .link = invite->Link(), .expires = invite->expires,
                           .member = invite->member, .emailed_to = "", .email_error = ""};
  std::string email(team::TrimSpace(body->email));
  if (!email.empty()) {
    if (auto sent = c.d.membership().EmailInvite(c.req.ctx, email, *invite); sent) out.emailed_to = email;
    // Whatever went wrong, the invite stands: the one next step is said once, here.
    else out.email_error = sent.error().Text() + "; copy the invite and send it yourself";
  }
  return Json(out);
}

template <class T>
Answer JsonOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

Answer Fetch(Call& c) {
  auto body = DecodeBody<FetchBody>(c.req);
  if (!body) return Fail(body.error());
  if (!body->dir.starts_with('/')) return Fail("dir must be an absolute path");
  auto done = c.d.reader().Materialize(c.req.ctx.WithTimeout(kFetchLimit),
                              MaterializeRequest{.id = body->id,
                                                 .version = body->version,
                                                 .offset = body->offset,
                                                 .length = body->length,
                                                 .alignment = body->alignment,
                                                 .dir = body->dir});
  if (!done) return Fail(done.error());
  return Json(json::Value{{"length", done->length}, {"offset", done->offset}, {"path", done->path}});
}

// A route answers JSON, or (the read route) writes for itself.
struct Route {
  const char* method;
  const char* pattern;
  std::function<Answer(Call&)> json;
  std::function<void(Call&, net::ResponseWriter&)> raw{};
};

// The range streams out a piece at a time as the pieces arrive, so memory
// stays the same whatever its length. An error before the first byte is
// answered; one after it cuts the connection, so the client sees a broken
// answer rather than a short one.
void Read(Call& c, net::ResponseWriter& w) {
  auto at = c.d.tree().Lookup(c.req.Param("id"), c.req.Query("v"));
  const int64_t off = QueryInt(c.req.Query("off"));
  if (at && off < 0) at = Fail("negative offset");
  if (!at) {
    SendError(w, at.error());
    return;
  }
  const int64_t n = QueryInt(c.req.Query("n"));
  const int64_t end = n <= 0 || off >= at->item.size ? off : off + std::min(n, at->item.size - off);
  // Filled before it is sent, so never zeroed.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size_t(std::min<int64_t>(end - off, piece::kPieceSize))]);
  int64_t pos = off;
  while (pos < end) {
    // Up to the next piece boundary.
    int64_t want = std::min(end, (pos / piece::kPieceSize + 1) * piece::kPieceSize) - pos;
    auto got = c.d.reader().Locate(c.req.ctx, *at, pos, want);
    // An own file shorter than the catalog says: being written right now.
    if (got && got->Size() == 0) break;
    if (!got) {
      if (!w.Started()) SendError(w, got.error());
      else w.Abort();
      return;
    }
    if (!w.Started()) {
      w.Header().Set("Content-Type", "application/octet-stream");
      if (!w.Start(200, uint64_t(end - off))) return;
    }
    // Pieces just fetched go out from where they lie; cached ones through
    // the buffer.
    Status sent = got->Each(std::span(buf.get(), size_t(want)), [&](ByteView bytes) -> Status {
      if (!w.Write(bytes)) return Fail("the reader went away");
      return {};
    });
    if (!sent) {
      w.Abort();
      return;
    }
    pos += int64_t(got->Size());
  }
  if (!w.Started()) w.Send(200, "", "application/octet-stream");
  else if (pos != end) w.Abort();
  else (void)w.Finish();
}

std::vector<Route> Routes() {
  return {
      {"GET", "/v1/status", [](Call& c) { return Json(c.d.board().Status()); }},
      {"GET", "/v1/events",
       [](Call& c) {
         c.d.Changes().Wait(c.d.Changes().Generation(), c.req.until_hangup, kEventsWait);
         return Json(json::Value{{"anchor", c.d.tree().AnchorVersion()}});
       }},
      {"POST", "/v1/team/create",
       [](Call& c) -> Answer {
         auto body = DecodeBody<CreateBody>(c.req);
         if (!body) return Fail(body.error());
         return StatusAfter(c.d, c.d.setup().CreateTeam(body->team, body->name));
       }},
      {"POST", "/v1/team/join",
       [](Call& c) -> Answer {
         auto body = DecodeBody<CodeBody>(c.req);
         if (!body) return Fail(body.error());
         return StatusAfter(c.d, c.d.setup().JoinTeam(body->code));
       }},
      {"POST", "/v1/team/invite", InviteSomeone},
      {"GET", "/v1/team/members", [](Call& c) { return JsonList(c.d.membership().Members()); }},
      {"DELETE", "/v1/team/members/{slug}", [](Call& c) { return Empty(c.d.membership().RemoveMember(c.req.Param("slug"))); }},
      {"GET", "/v1/team/devices",
       [](Call& c) -> Answer {
         auto devices = c.d.membership().Devices();
         if (!devices) return Fail(devices.error());
         return JsonList(*devices);
       }},
      {"POST", "/v1/team/leave",
       [](Call& c) -> Answer {
         // Closing stops this very server, which waits for this handler: the
         // leave itself runs once the answer is out.
         c.after = [&d = c.d] { d.setup().LeaveAfterAnswer(); };
         return std::string("{}");
       }},
      {"POST", "/v1/team/check-invite",
       [](Call& c) -> Answer {
         auto body = DecodeBody<CodeBody>(c.req);
         if (!body) return Fail(body.error());
         auto check = c.d.setup().CheckInvite(c.req.ctx, body->code);
         if (!check) return Fail(check.error());
         return Json(*check);
       }},
      {"POST", "/v1/team/switch",
       [](Call& c) -> Answer {
         auto body = DecodeBody<SwitchBody>(c.req);
         if (!body) return Fail(body.error());
         return Empty(c.d.setup().Switch(c.req.ctx, body->code, body->parked));
       }},
      {"GET", "/v1/shares",
       [](Call& c) {
         std::vector<team::Share> shares = c.d.shares().List();
         for (team::Share& s : shares) {
           std::error_code ec;
           s.missing = !std::filesystem::is_directory(s.root, ec);
         }
         return JsonList(shares);
       }},
      {"POST", "/v1/shares",
       [](Call& c) -> Answer {
         auto body = DecodeBody<AddShareBody>(c.req);
         if (!body) return Fail(body.error());
         return JsonOf(c.d.shares().Add(body->path, std::move(body->grants)));
       }},
      {"POST", "/v1/shares/{id}",
       [](Call& c) -> Answer {
         auto body = DecodeBody<GrantsBody>(c.req);
         if (!body) return Fail(body.error());
         return JsonOf(c.d.shares().Update(c.req.Param("id"), std::move(body->grants)));
       }},
      {"DELETE", "/v1/shares/{id}", [](Call& c) { return Empty(c.d.shares().Remove(c.req.Param("id"))); }},
      {"GET", "/v1/fp/item/{id}", [](Call& c) { return JsonOf(c.d.tree().Item(c.req.Param("id"))); }},
      {"GET", "/v1/fp/children/{id}", [](Call& c) { return JsonOf(c.d.tree().Children(c.req.Param("id"))); }},
      {"GET", "/v1/fp/all",
       [](Call& c) {
         uint64_t anchor = c.d.tree().AnchorVersion();  // before the tree: a change meanwhile shows next time
         // Members in key order, the items each in their own field order.
         return "{\"anchor\":" + std::to_string(anchor) + ",\"items\":" + json::Encode(c.d.tree().AllItems()) + "}";
       }},
      {"POST", "/v1/fp/fetch", Fetch},
      {"GET", "/v1/fp/read/{id}", nullptr, Read},
      {"POST", "/v1/fp/pin",
       [](Call& c) -> Answer {
         auto body = DecodeBody<PinBody>(c.req);
         if (!body) return Fail(body.error());
         return Empty(c.d.pins().SetPinned(body->id, body->pinned));
       }},
      {"GET", "/v1/transfers", [](Call& c) { return JsonList(c.d.pins().Transfers()); }},
      {"POST", "/v1/keepawake",
       [](Call& c) -> Answer {
         auto body = DecodeBody<KeepAwakeBody>(c.req);
         if (!body) return Fail(body.error());
         return Empty(c.d.board().SetKeepAwake(body->on));
       }},
  };
}

}  // namespace

net::Handler APIHandler(Daemon& d, std::string token) {
  auto router = std::make_shared<net::Router>();
  for (Route& route : Routes()) {
    if (route.raw) {
      router->Handle(route.method, route.pattern, [&d, fn = std::move(route.raw)](net::Request& req, net::ResponseWriter& w) {
        Call call{d, req};
        fn(call, w);
      });
      continue;
    }
    router->Handle(route.method, route.pattern, [&d, fn = std::move(route.json)](net::Request& req, net::ResponseWriter& w) {
      Call call{d, req};
      Answer answer = fn(call);
      if (answer) SendJson(w, 200, std::move(*answer));
      else SendError(w, answer.error());
      if (answer && call.after) call.after();
    });
  }
  return [router, token = std::move(token)](net::Request& req, net::ResponseWriter& w) {
    // Constant time: the comparison tells nothing about where a guess differs.
    if (!crypto::ConstantTimeEqual(req.headers.Get("X-Fwk-Token"), token)) {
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

Result<void> ServeAPI(Daemon& d, net::Listener listener, const std::string& token) {
  net::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  options.max_body_bytes = kMaxBodyRead;
  options.truncate_body = true;
  options.read_timeout = std::chrono::hours(24);
  options.write_timeout = std::chrono::hours(24);
  options.name = "fwk api";
  net::Server server(APIHandler(d, token), options);
  if (auto s = server.Serve(std::move(listener)); !s) return s;
  while (!d.Lifetime().Done()) d.Lifetime().Sleep(std::chrono::hours(1));
  server.Stop();
  return {};
}

}  // namespace fwk::daemon
