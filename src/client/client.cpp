/*
 * Talks to the local daemon over HTTP on a Unix socket, sending the token from the token file with
 * each request. Do sends one request. It turns a transport failure into the context's error, a
 * size error or kNotRunning, and a non-200 answer into an Error carrying an APIError. Otherwise it
 * returns the body or streams it to a sink. Call decodes that body as JSON for the endpoint
 * methods, while Read streams file bytes instead.
 */
#include "client/client.h"

#include "base/files.h"
#include "base/json.h"
#include "net/client.h"
#include "net/http.h"
#include "paths/paths.h"

namespace fwk::client {

namespace {

// Set on every request through the net client's options; Ping narrows its own context to two
// seconds.
constexpr auto kTimeout = std::chrono::seconds(150);
// Caps how much of an error answer becomes the message, whether buffered or streamed.
constexpr uint64_t kMaxErrorBody = 8192;
// The largest JSON answer read: the listing of a team folder of about five
// million files. It stays so that a broken daemon cannot exhaust the
// caller's memory.
constexpr uint64_t kMaxJsonBody = uint64_t(2) << 30;

// The JSON error body; FromAnswer uses it only when error is non-empty.
struct Envelope {
  std::string error;
  std::string code;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("error", &Envelope::error), json::Key("code", &Envelope::code)};
  }
};

std::string Trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  auto end = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(begin, end - begin + 1));
}

// A body that is not this JSON, or has an empty error, becomes the message itself, trimmed; the
// HTTP status goes into the APIError payload either way.
Error FromAnswer(int status, std::string_view body) {
  APIError api{status, "", ""};
  if (auto env = json::Decode<Envelope>(body); env && !env->error.empty()) {
    api.code = env->code;
    api.message = env->error;
  } else {
    api.message = Trim(body);
  }
  std::string text = api.message;
  return Error(std::move(text)).WithPayload(std::move(api));
}

std::string Seg(std::string_view id) { return PathEscape(id); }

}  // namespace

Client Client::NewClient() {
  // A token file that cannot be read gives an empty token rather than an error, so a Client is
  // still built.
  auto token = ReadFile(paths::TokenFile());
  return Client(paths::Socket(), token ? Trim(*token) : "");
}

Client::Client(std::string socket, std::string token)
    : socket_(std::move(socket)), token_(std::move(token)) {
  net::ClientOptions options;
  options.unix_socket = socket_;
  options.timeout = kTimeout;
  // Holding http_ through a unique_ptr lets the defaulted move operations below just move the
  // pointer.
  http_ = std::make_unique<net::Client>(std::move(options));
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<std::string> Client::Do(const Context& ctx, std::string_view method, const std::string& path,
                               const std::string& body, const ByteSink* sink) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = "http://fwkd" + path;
  req.headers.Set("X-Fwk-Token", token_);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  req.max_body = kMaxJsonBody;
  req.fail_on_overflow = true;
  req.max_error_body = kMaxErrorBody;
  // With a sink, the body is read from resp->reader below instead of from resp->body.
  req.stream = sink != nullptr;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    // A cancelled or expired context is reported as itself, so a timeout is not mistaken for a
    // daemon that is down.
    if (auto err = ctx.Err()) return Fail(*err);
    if (resp.error().Is(net::kBodyTooLarge)) {
      return Fail(Wrap("the daemon's answer is over this client's limit of 2 GiB", resp.error()));
    }
    // Any other transport failure becomes kNotRunning, keeping the original error as its cause.
    return Fail(Error(kNotRunning, "Framewick isn't running (" + resp.error().Text() + ")").WithCause(resp.error()));
  }
  if (resp->status != 200) {
    std::string text = resp->body;
    if (resp->reader) {
      // A streamed error answer: its first 8 KiB are enough for the envelope.
      text.resize(kMaxErrorBody);
      size_t got = 0;
      // Reads until 8 KiB are in, the stream ends, or a read fails; a failure just ends the text
      // with what arrived.
      while (got < text.size()) {
        auto n = resp->reader->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()) + got, text.size() - got));
        if (!n || *n == 0) break;
        got += *n;
      }
      text.resize(got);
    }
    return Fail(FromAnswer(resp->status, text));
  }
  // Without a sink, the whole JSON answer is already in resp->body.
  if (sink == nullptr) return std::move(resp->body);
  // Streams in 1 MiB pieces; a zero-byte read ends the body with an empty string, and the first
  // read or sink error is returned unchanged.
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto n = resp->reader->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return std::string();
    if (auto s = (*sink)(ByteView(buf.data(), *n)); !s) return Fail(s.error());
  }
}

template <class T>
Result<T> Client::Call(const Context& ctx, std::string_view method, const std::string& path,
                       const std::string& body) {
  auto answer = Do(ctx, method, path, body);
  if (!answer) return Fail(answer.error());
  // Void calls only check the status; the body is never decoded.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return json::Decode<T>(*answer);
  }
}

Result<void> Client::Ping(const Context& ctx) {
  // Two seconds, so a check for a running daemon fails fast instead of waiting up to 150 s.
  return Call<void>(ctx.WithTimeout(std::chrono::seconds(2)), "GET", "/v1/status");
}

Result<api::Status> Client::Status(const Context& ctx) { return Call<api::Status>(ctx, "GET", "/v1/status"); }

Result<void> Client::Events(const Context& ctx) { return Call<void>(ctx, "GET", "/v1/events"); }

Result<api::Status> Client::CreateTeam(const Context& ctx, std::string_view team, std::string_view name) {
  return Call<api::Status>(ctx, "POST", "/v1/team/create", json::Encode(json::Value{{"team", team}, {"name", name}}));
}

Result<api::Status> Client::JoinTeam(const Context& ctx, std::string_view code) {
  return Call<api::Status>(ctx, "POST", "/v1/team/join", json::Encode(json::Value{{"code", code}}));
}

Result<api::InviteResult> Client::Invite(const Context& ctx, std::string_view name, int hours, std::string_view email) {
  return Call<api::InviteResult>(ctx, "POST", "/v1/team/invite",
                                 json::Encode(json::Value{{"name", name}, {"hours", hours}, {"email", email}}));
}

Result<std::vector<team::Member>> Client::Members(const Context& ctx) {
  return Call<std::vector<team::Member>>(ctx, "GET", "/v1/team/members");
}

Result<void> Client::RemoveMember(const Context& ctx, std::string_view slug) {
  return Call<void>(ctx, "DELETE", "/v1/team/members/" + Seg(slug));
}

Result<std::vector<api::Device>> Client::Devices(const Context& ctx) {
  return Call<std::vector<api::Device>>(ctx, "GET", "/v1/team/devices");
}

Result<std::vector<team::Share>> Client::Shares(const Context& ctx) {
  return Call<std::vector<team::Share>>(ctx, "GET", "/v1/shares");
}

Result<team::Share> Client::AddShare(const Context& ctx, std::string_view path, const std::vector<std::string>& grants) {
  return Call<team::Share>(ctx, "POST", "/v1/shares", json::Encode(json::Value{{"path", path}, {"grants", grants}}));
}

Result<team::Share> Client::UpdateShare(const Context& ctx, std::string_view id,
                                        const std::vector<std::string>& grants) {
  return Call<team::Share>(ctx, "POST", "/v1/shares/" + Seg(id), json::Encode(json::Value{{"grants", grants}}));
}

Result<void> Client::RemoveShare(const Context& ctx, std::string_view id) {
  return Call<void>(ctx, "DELETE", "/v1/shares/" + Seg(id));
}

Result<api::Item> Client::Item(const Context& ctx, std::string_view id) {
  return Call<api::Item>(ctx, "GET", "/v1/fp/item/" + Seg(id));
}

Result<std::vector<api::Item>> Client::Children(const Context& ctx, std::string_view id) {
  return Call<std::vector<api::Item>>(ctx, "GET", "/v1/fp/children/" + Seg(id));
}

Result<void> Client::Read(const Context& ctx, std::string_view id, std::string_view version, int64_t offset,
                          int64_t length, const ByteSink& sink) {
  // Offset 1048576 and length 2097152 give "?n=2097152&off=1048576&v=" followed by the escaped
  // version.
  std::string path = "/v1/fp/read/" + Seg(id) + "?n=" + std::to_string(length) + "&off=" + std::to_string(offset) +
                     "&v=" + QueryEscape(version);
  // Passing the sink makes Do stream the body to it; the empty string Do returns is dropped.
  auto answer = Do(ctx, "GET", path, "", &sink);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<void> Client::SetPinned(const Context& ctx, std::string_view id, bool pinned) {
  return Call<void>(ctx, "POST", "/v1/fp/pin", json::Encode(json::Value{{"id", id}, {"pinned", pinned}}));
}

Result<std::vector<api::Transfer>> Client::Transfers(const Context& ctx) {
  return Call<std::vector<api::Transfer>>(ctx, "GET", "/v1/transfers");
}

Result<void> Client::SetKeepAwake(const Context& ctx, bool on) {
  return Call<void>(ctx, "POST", "/v1/keepawake", json::Encode(json::Value{{"on", on}}));
}

// The empty JSON object is a non-empty body, so Do still sets the JSON content type.
Result<void> Client::Leave(const Context& ctx) { return Call<void>(ctx, "POST", "/v1/team/leave", "{}"); }

Result<api::InviteCheck> Client::CheckInvite(const Context& ctx, std::string_view code) {
  return Call<api::InviteCheck>(ctx, "POST", "/v1/team/check-invite", json::Encode(json::Value{{"code", code}}));
}

Result<void> Client::SwitchTeam(const Context& ctx, std::string_view code, std::string_view parked) {
  return Call<void>(ctx, "POST", "/v1/team/switch", json::Encode(json::Value{{"code", code}, {"parked", parked}}));
}

}  // namespace fwk::client
