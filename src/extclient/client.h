// The file manager's way into the daemon: one blocking HTTP/1.1 request per
// call over the daemon's Unix socket, with its token, then the reply read to
// the end and decoded. Calls share nothing and may run on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extclient/error.h"
#include "extclient/json.h"
#include "extclient/records.h"

namespace fwk::extclient {

struct Reply {
  int64_t status = 0;
  std::string body;
};

// The token file's text without surrounding white space. A missing file
// means the daemon isn't running (offline); another read error is
// "no-access".
Result<std::string> token();

// How long one send or receive may wait for the daemon.
inline constexpr std::chrono::seconds kReceiveLimit{150};

// One request with "Connection: close"; `body`, when given, is a JSON
// document. Every transport failure, a send or receive waiting past `limit`
// among them, is the offline error.
Result<Reply> request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                      std::chrono::seconds limit = kReceiveLimit);

// The status and body of a whole reply as read from the socket: the status
// line's code (0 when it has none), the body to the end of the stream,
// de-chunked when the headers say chunked. No header end: offline.
Result<Reply> ParseReply(std::string raw);

// A lenient reader of the chunked coding that never fails: it stops at the
// last chunk, at a size line that is not hexadecimal, or at the end.
std::string Dechunk(std::string_view body);

// A 200 reply decoded as T; any other status as the daemon's error (401 as
// "no-access").
Error Refusal(const Reply& reply);
template <typename T>
Result<T> decode(const Reply& reply) {
  if (reply.status != 200) return std::unexpected(Refusal(reply));
  std::optional<Json> v = ParseJson(reply.body);
  if (!v) return std::unexpected(Error{reply.status, "bad-reply", "the reply is not JSON"});
  T out{};
  if (auto e = FromJson(*v, out)) return std::unexpected(Error{reply.status, "bad-reply", *e});
  return out;
}

// Percent-encodes (upper-case hex) every byte outside the path characters,
// and "/", so that an identifier stays one path segment.
std::string escape(std::string_view text);

Result<Item> item(std::string_view id);
Result<std::vector<Item>> children(std::string_view id);

// The words for a file manager that can't use the daemon's data folder.
std::string NoAccess(const std::string& detail);

}  // namespace fwk::extclient
