// The coordination server's answer to an upgrade request, as raw bytes from
// the host: the relay reads its head to answer the member itself (101 and
// the server's fields), or, when the server refused, its whole body.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"

namespace fwk::relayd {

inline constexpr size_t kMaxAnswerHead = 16 * 1024;
inline constexpr size_t kMaxRefusalBody = 1 << 20;

struct AnswerHead {
  int status = 0;
  net::Headers headers;
  std::optional<uint64_t> content_length;
  bool chunked = false;
};

// The head, ending in an empty line; what follows it is not looked at.
Result<AnswerHead> ParseAnswerHead(std::string_view head);

// More bytes from the host; nullopt at the end of the stream.
using Pull = std::function<std::optional<std::string>()>;

// The body of a refusal: by its length, in chunks, or up to the end of the
// stream; `rest` holds the bytes read past the head.
Result<std::string> ReadAnswerBody(const AnswerHead& head, std::string rest, const Pull& pull,
                                   size_t limit = kMaxRefusalBody);

}  // namespace fwk::relayd
