// Content-Encoding "gzip" for whole bodies: whether a request accepts it,
// and the two directions. Large JSON answers (the team catalog) shrink
// tenfold; a client that does not ask gets the plain body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"

namespace fwk::net {

// Whether Accept-Encoding allows gzip: listed (or "*") with a weight above 0.
bool AcceptsGzip(const Headers& request_headers);
// Whether the body came with Content-Encoding gzip.
bool IsGzip(const Headers& response_headers);

std::string Gzip(std::string_view data);
// Inflates a gzip body. More than `limit` bytes inflated fails with
// kBodyTooLarge naming the limit: a small body can stand for a huge one.
Result<std::string> Gunzip(std::string_view data, uint64_t limit);

}  // namespace fwk::net
