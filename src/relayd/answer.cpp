/*
 * Reads the coordination server's answer off the raw byte stream. ParseAnswerHead checks the
 * status line and the header lines of a complete head, then decides how its body is framed:
 * chunked takes precedence over Content-Length. ReadAnswerBody then follows that framing through
 * Source, which keeps the bytes already read past the head and pulls more only when a line or a
 * count of bytes needs them. Every size is bounded: the head, a single line and the body.
 */
#include "relayd/answer.h"

#include <charconv>

#include "base/encoding.h"

namespace fwk::relayd {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error Bad(std::string_view why) { return Error("upgrade answer: " + std::string(why)); }

// Buffered bytes from the host, pulled as needed; the callers bound what
// they take.
class Source {
 public:
  Source(std::string rest, const Pull& pull) : buf_(std::move(rest)), pull_(pull) {}

  // A line ending in CRLF, without it.
  Result<std::string> Line() {
    for (;;) {
      size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      // With no CRLF in sight, more than 4096 unread bytes end the read, so an endless line is
      // never buffered.
      if (buf_.size() - pos_ > 4096) return Fail(Bad("line too long"));
      if (!More()) return Fail(Bad("the stream ended inside the body"));
    }
  }
  // Exactly n bytes appended to out.
  Status Take(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (!More()) return Fail(Bad("the stream ended inside the body"));
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return {};
  }
  // Everything up to the end of the stream, at most `max` bytes.
  Status Rest(std::string& out, size_t max) {
    for (;;) {
      out.append(buf_, pos_);
      buf_.clear();
      pos_ = 0;
      // The size is checked after each append, so the body may go past max by up to one chunk
      // before the read fails.
      if (out.size() > max) return Fail(Bad("body too large"));
      if (!More()) return {};
    }
  }

 private:
  bool More() {
    auto chunk = pull_();
    if (!chunk) return false;
    // Consumed bytes are dropped before the new chunk is appended, so buf_ holds only unread data
    // and pos_ starts again at 0.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_ += *chunk;
    return true;
  }

  std::string buf_;
  size_t pos_ = 0;
  // This is held by reference, so the Pull must outlive the Source.
  const Pull& pull_;
};

}  // namespace

Result<AnswerHead> ParseAnswerHead(std::string_view head) {
  if (head.size() > kMaxAnswerHead) return Fail(Bad("head too large"));
  if (!head.ends_with("\r\n\r\n")) return Fail(Bad("incomplete head"));
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  if (!(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 ")) || status_line.size() < 12 ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return Fail(Bad("malformed status line"));
  }
  AnswerHead out;
  std::string_view code = status_line.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + 3, out.status);
  if (ec != std::errc() || end != code.data() + 3 || out.status < 100) return Fail(Bad("malformed status"));
  std::string_view rest = head.substr(eol + 2);
  // The head was checked to end in an empty line, so every find in this loop finds a CRLF and the
  // loop stops at that line.
  while (!rest.starts_with("\r\n")) {
    size_t line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Bad("malformed header line"));
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (!net::ValidHeaderName(name) || !net::ValidHeaderValue(value)) return Fail(Bad("malformed header line"));
    out.headers.Add(name, value);
  }
  if (out.headers.HasToken("Transfer-Encoding", "chunked")) {
    out.chunked = true;
  } else if (out.headers.Has("Content-Length")) {
    // Repeated Content-Length values must all agree: "5" and "5" give 5, while "5" and "6" fail.
    auto values = out.headers.Values("Content-Length");
    uint64_t n = 0;
    for (const auto& v : values) {
      uint64_t m = 0;
      auto [e, err] = std::from_chars(v.data(), v.data() + v.size(), m);
      if (err != std::errc() || e != v.data() + v.size() || (&v != &values.front() && m != n)) {
        return Fail(Bad("malformed Content-Length"));
      }
      n = m;
    }
    out.content_length = n;
  }
  return out;
}

Result<std::string> ReadAnswerBody(const AnswerHead& head, std::string rest, const Pull& pull, size_t limit) {
  std::string body;
  // Informational answers, 204 and 304 have no body, so nothing is read.
  if (head.status < 200 || head.status == 204 || head.status == 304) return body;
  Source src(std::move(rest), pull);
  if (head.chunked) {
    for (;;) {
      auto line = src.Line();
      if (!line) return Fail(line.error());
      // Chunk extensions after ";" are ignored, and the size is in hex: "1a;x=y" gives 26.
      std::string_view size_text = Trim(std::string_view(*line).substr(0, line->find(';')));
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) {
        return Fail(Bad("malformed chunk size"));
      }
      if (size == 0) break;
      // The body never exceeds limit, so limit - body.size() cannot wrap. Comparing this way also
      // avoids overflowing size + body.size() when size is huge.
      if (size > limit - body.size()) return Fail(Bad("body too large"));
      if (auto s = src.Take(size_t(size), body); !s) return Fail(s.error());
      auto crlf = src.Line();
      if (!crlf) return Fail(crlf.error());
      if (!crlf->empty()) return Fail(Bad("malformed chunk"));
    }
    // Trailers, up to the empty line.
    for (int i = 0;; ++i) {
      auto line = src.Line();
      if (!line) return Fail(line.error());
      if (line->empty()) break;
      // Up to 101 trailer lines are read and discarded. A 102nd non-empty line fails.
      if (i > 100) return Fail(Bad("too many trailers"));
    }
    return body;
  }
  if (head.content_length) {
    if (*head.content_length > limit) return Fail(Bad("body too large"));
    if (auto s = src.Take(size_t(*head.content_length), body); !s) return Fail(s.error());
    return body;
  }
  // Without a length or chunking, the body runs to the end of the stream.
  if (auto s = src.Rest(body, limit); !s) return Fail(s.error());
  return body;
}

}  // namespace fwk::relayd
