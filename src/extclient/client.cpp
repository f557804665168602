/*
 * Sends one HTTP/1.1 request over the daemon's Unix socket and turns the reply into a Result.
 * request reads the token first, connects with per-operation time limits, writes the whole
 * request, and reads until the daemon closes the connection. It then hands the bytes to
 * ParseReply, which splits the headers from the body and undoes chunking. decode in the header
 * maps a 200 to a record and any other status to Refusal's error. The parsing helpers in the
 * anonymous namespace reject malformed input by returning nothing.
 */
#include "extclient/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "extclient/config.h"

namespace fwk::extclient {

namespace {

constexpr size_t kMaxSocketPath = 104;  // terminator included; the shortest limit among systems
// A token file longer than this is refused as unreadable with EFBIG rather than cut short.
constexpr size_t kMaxToken = 4096;
// The largest reply read: the listing of a team folder of about five
// million files. It stays so that a broken daemon cannot exhaust the file
// manager's memory.
constexpr size_t kMaxReply = size_t(2) << 30;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text as a signed decimal (an optional sign, then digits).
std::optional<int64_t> Decimal(std::string_view s) {
  bool negative = s.starts_with('-');
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Each digit is checked before multiplying, so n never passes limit. The negative limit is one
  // larger, so "-9223372036854775808" is accepted and yields INT64_MIN, while
  // "9223372036854775808" is refused. A lone sign, or any non-digit such as an inner space, gives
  // nothing.
  const uint64_t limit = uint64_t(INT64_MAX) + (negative ? 1 : 0);
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || n > (limit - uint64_t(c - '0')) / 10) return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return negative ? int64_t(0 - n) : int64_t(n);
}

// The n-th run of non-spaces of a line, or nothing.
std::optional<std::string_view> Field(std::string_view line, int n) {
  // Splits on the space character only, so a tab stays inside a field. For "HTTP/1.1 404 Not
  // Found", n = 1 gives "404"; a line with fewer fields gives nothing.
  size_t at = 0;
  for (int i = 0;; ++i) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = std::min(line.find(' ', at), line.size());
    if (i == n) return line.substr(at, end - at);
    at = end;
  }
}

// The whole text as a hexadecimal number, optionally signed.
std::optional<int64_t> Hexadecimal(std::string_view s) {
  bool negative = s.starts_with('-');
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Unlike Decimal, both signs share the INT64_MAX bound, so "-8000000000000000" is refused. A
    // "0x" prefix is not accepted.
    if (d < 0 || n > (uint64_t(INT64_MAX) - uint64_t(d)) / 16) return std::nullopt;
    n = n * 16 + uint64_t(d);
  }
  return negative ? -int64_t(n) : int64_t(n);
}

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone fixes the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A stray continuation byte or a lead of 0xF8 to 0xFF gives 0 and is replaced.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000);
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only the lead byte is skipped on failure, so each bad byte gets its own replacement and a
      // valid sequence after it is kept. "\xC0\x80" decodes to 0, below kMin[2] = 0x80, and
      // becomes two U+FFFD.
      ++i;
    }
  }
  return out;
}

}  // namespace

// Root() is read at call time, so the message names the data folder as this process resolves it
// from its own environment.
std::string NoAccess(const std::string& detail) {
  return "Can't reach Framewick from the file manager (" + detail +
         "). The file manager on this computer can't use Framewick's data folder " + Root() +
         "; start both as the same user with the same settings.";
}

Result<std::string> token() {
  std::string path = TokenFile();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Only a missing token file means offline; any other open failure, such as EACCES, becomes the
  // 401 "no-access" error below.
  if (!file.Valid() && errno == ENOENT) return Offline();
  auto unreadable = [&](int err) {
    return std::unexpected(Error{401, "no-access", NoAccess("can't read " + path + ": " + std::strerror(err))});
  };
  if (!file.Valid()) return unreadable(errno);
  std::string text;
  if (ReadToEnd(file.Get(), text, kMaxToken) != 0) return unreadable(errno);
  if (text.size() > kMaxToken) return unreadable(EFBIG);
  return std::string(Trim(text));
}

Result<Reply> request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                      std::chrono::seconds limit) {
  // The token is read before any socket is made, so a daemon without a token file is reported
  // offline with no connect attempt.
  auto tok = token();
  if (!tok) return std::unexpected(tok.error());

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return Offline();
  // A wedged daemon must not hold the file manager for ever: the receive
  // limit bounds each read, the send limit also bounds a connect to a full
  // backlog.
  struct timeval each = {time_t(limit.count()), 0};
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &each, sizeof each);
  ::setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &each, sizeof each);

  std::string where = SocketPath();
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminator within kMaxSocketPath; a longer path cannot be
  // connected to and is treated as offline.
  if (where.size() + 1 > kMaxSocketPath) return Offline();
  std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
  auto to = reinterpret_cast<const struct sockaddr*>(&addr);
  // Any connect failure, a missing socket file or a refused connection among them, is reported as
  // offline.
  if (RetryEintr([&] { return ::connect(sock.Get(), to, sizeof addr); }) != 0) return Offline();

  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  // Connection: close makes the daemon end the stream after its reply. That is how the read below
  // knows the reply is complete, since no Content-Length is parsed.
  out += "Host: fwkd\r\nConnection: close\r\nX-Fwk-Token: " + *tok + "\r\n";
  if (body) out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  // send may write only part of the buffer, so the loop resumes at sent until every byte is out.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE in the file
  // manager's process. A return of 0 or -1 ends the request as offline.
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = RetryEintr([&] { return ::send(sock.Get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL); });
    if (n < 1) return Offline();
    sent += size_t(n);
  }

  std::string raw;
  if (ReadToEnd(sock.Get(), raw, kMaxReply) != 0) return Offline();
  // The daemon was reached, so an oversized reply is an internal error rather than offline.
  if (raw.size() > kMaxReply) {
    return std::unexpected(Error{0, "internal", "fwkd's reply is over the file manager's limit of 2 GiB"});
  }
  return ParseReply(std::move(raw));
}

Result<Reply> ParseReply(std::string raw) {
  // The first blank line ends the headers; without one the bytes are not an HTTP reply and are
  // reported as offline.
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return Offline();
  // The body stays where it was read: a listing can run to hundreds of MB.
  const std::string head_text = raw.substr(0, end);
  std::string_view head = head_text;
  Reply reply;
  // head_text is copied out first because the erase would invalidate a view into raw. Erasing in
  // place moves the body to the front of the same buffer instead of copying it.
  raw.erase(0, end + 4);
  reply.body = std::move(raw);

  bool first = true;
  // Walks the header lines. The <= bound lets a last line without a CRLF be read. Only the first
  // line's second field is taken as the status, and a non-numeric one leaves 0.
  for (size_t at = 0; at <= head.size();) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    if (first) {
      first = false;
      if (auto code = Field(line, 1)) reply.status = Decimal(*code).value_or(0);
    }
    std::string lower(line);
    // Header names are matched without regard to case by lowering the ASCII letters of a copy.
    // "chunked" is searched for anywhere in the line, and the first such header de-chunks the body
    // once and ends the scan.
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) {
      reply.body = Dechunk(reply.body);
      break;
    }
  }
  return reply;
}

std::string Dechunk(std::string_view body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) break;
    std::string_view line = body.substr(at, eol - at);
    std::string_view field = line.substr(0, line.find(';'));
    // An empty size field counts as 0, the last chunk, and extensions after ';' are ignored. For
    // "1a;x=y" the chunk holds 26 bytes.
    auto size = Hexadecimal(field.empty() ? std::string_view("0") : field);
    if (!size || *size < 1) break;
    size_t data = eol + 2;
    // A chunk that claims more bytes than remain is cut to what is there instead of failing.
    size_t n = std::min(size_t(*size), body.size() - data);
    out.append(body.substr(data, n));
    // Skips the CRLF after the data, and ends the loop when fewer than two bytes follow. For
    // "3\r\nabc\r\n0\r\n\r\n", "abc" is kept, at moves to 8, and the size 0 there stops the loop.
    at = body.size() - (data + n) < 2 ? body.size() : data + n + 2;
  }
  return out;
}

Error Refusal(const Reply& reply) {
  // A 401 is always the no-access error, whatever the body says.
  if (reply.status == 401) return Error{401, "no-access", NoAccess("fwkd rejected the token")};
  Error e{reply.status, "internal", ""};
  bool found = false;
  // "code" and "error" are taken only when each is a string inside a JSON object. Without a string
  // "error", the whole body, made valid UTF-8, becomes the message, and the code stays "internal"
  // unless a string "code" was found.
  if (std::optional<Json> v = ParseJson(reply.body); v && v->kind == Json::Kind::Object) {
    if (const Json* code = v->Find("code"); code && code->kind == Json::Kind::String) e.code = code->text;
    if (const Json* msg = v->Find("error"); msg && msg->kind == Json::Kind::String) {
      e.message = msg->text;
      found = true;
    }
  }
  if (!found) e.message = ValidUtf8(reply.body);
  return e;
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // '/' is not among these, so "a/b" becomes "a%2Fb". Each other byte, UTF-8 ones included, is
  // encoded alone: a space becomes "%20" and byte 0xC3 becomes "%C3".
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKeep.find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Result<Item> item(std::string_view id) {
  // Transport errors pass through unchanged; decode handles a non-200 status and a body that is
  // not an Item.
  auto reply = request("GET", "/v1/fp/item/" + escape(id), std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  return decode<Item>(*reply);
}

Result<std::vector<Item>> children(std::string_view id) {
  // One malformed entry fails the whole list.
  auto reply = request("GET", "/v1/fp/children/" + escape(id), std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  return decode<std::vector<Item>>(*reply);
}

}  // namespace fwk::extclient
