/*
 * Adapts Beast's HTTP/1.1 parser to a Stream and formats heads for the wire. Reader keeps one
 * flat_buffer for the life of the connection, so bytes read past one message stay there for the
 * next message or for TakeBuffered after an upgrade. Each head read creates a fresh request or
 * response parser and resets the other one; the body then comes either straight from the stream
 * when its length is declared, or through the parser with the caller's buffer as its body.
 * BeastReadStream carries our own Error past the parser, and MapError turns the parser's codes
 * back into the module's errors.
 */
#include "net/wire.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <cstring>

#include "base/encoding.h"
#include "net/http.h"

namespace fwk::net {

std::string_view StatusText(int status) {
  // Codes outside 100 to 999, and codes Beast does not know, return an empty reason.
  if (status < 100 || status > 999) return {};
  auto text = boost::beast::http::obsolete_reason(boost::beast::http::status(unsigned(status)));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

namespace internal {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// The parser's view of a Stream: a synchronous read stream under one
// Context, keeping our own error where the parser only sees a code.
class BeastReadStream {
 public:
  BeastReadStream(Stream& stream, const Context& ctx) : stream_(stream), ctx_(ctx) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    // Reads into the first non-empty buffer only. A Stream failure is stored in `error_` and shown
    // to the parser as connection_aborted, so MapError can return the original error. A read of 0
    // bytes is reported as eof.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = stream_.ReadSome(ctx_, std::span(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        error_ = n.error();
        ec = asio::error::connection_aborted;
        return 0;
      }
      if (*n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }

  // The throwing overload is required by Beast's synchronous read stream interface, which the read
  // functions are written against.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  std::optional<Error>& error() { return error_; }

 private:
  Stream& stream_;
  const Context& ctx_;
  std::optional<Error> error_;
};

template <bool isRequest>
void CopyHead(const http::parser<isRequest, http::buffer_body>& p, MessageHead& head) {
  const auto& msg = p.get();
  head.version = int(msg.version());
  // Add keeps each field in order, repeated names included.
  for (const auto& f : msg) head.headers.Add(std::string_view(f.name_string()), std::string_view(f.value()));
  head.keep_alive = p.keep_alive();
  if (auto n = p.content_length()) head.content_length = *n;
  head.chunked = p.chunked();
}

Error MapError(const beast::error_code& ec, BeastReadStream& io, std::string_view what) {
  if (io.error()) return Wrap(what, *io.error());
  if (ec == http::error::header_limit || ec == beast::error_code(http::error::buffer_overflow)) {
    return Error(kHeaderTooLarge, std::string(what) + ": " + kHeaderTooLarge.text);
  }
  if (ec == http::error::body_limit) return Error(kBodyTooLarge, std::string(what) + ": " + kBodyTooLarge.text);
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return Error(kClosed, std::string(what) + ": connection closed in the middle of a message");
  }
  return Error(kBadMessage, std::string(what) + ": " + ec.message());
}

}  // namespace

struct Reader::Impl {
  explicit Impl(Stream& s) : stream(s) {}
  Stream& stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> request;
  std::optional<http::response_parser<http::buffer_body>> response;
  // What is left of a body of declared length, which is read straight into
  // the caller's buffer: the parser would take it in small reads through its
  // own buffer and copy it once more.
  std::optional<uint64_t> left;

  // Called once a head has been read. `left` is set only when a length was declared, the body is
  // not chunked and the body is not already complete, so a Content-Length of 0 leaves the parser
  // in charge.
  template <class Parser>
  void Started(const Parser& p) {
    left.reset();
    if (!p.is_done() && !p.chunked() && p.content_length()) left = *p.content_length();
  }

  // Bytes that arrived along with the head are drained from the buffer first, and only then is the
  // stream read directly. For example, with a Content-Length of 10000, 300 bytes buffered and a
  // 4096-byte buf, the first call returns 300 and leaves 9700; later calls read up to 4096 each.
  Result<size_t> ReadDeclared(const Context& ctx, std::span<uint8_t> buf) {
    if (*left == 0) return 0;
    buf = buf.first(size_t(std::min<uint64_t>(buf.size(), *left)));
    size_t n = 0;
    if (auto early = buffer.data(); early.size() > 0) {
      n = std::min(early.size(), buf.size());
      std::memcpy(buf.data(), early.data(), n);
      buffer.consume(n);
    } else {
      auto got = stream.ReadSome(ctx, buf);
      if (!got) return Fail(Wrap("read body", got.error()));
      if (*got == 0) return Fail(Error(kClosed, "read body: connection closed in the middle of a message"));
      n = *got;
    }
    *left -= n;
    return n;
  }

  template <class Parser>
  Result<size_t> ReadBody(const Context& ctx, Parser& p, std::span<uint8_t> buf) {
    // The parser writes into buf and lowers body.size by the number of bytes it stored.
    // need_buffer only means buf is full. A pass that stores nothing, such as one that parsed only
    // a chunk size line, loops again.
    while (!p.is_done()) {
      auto& body = p.get().body();
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      BeastReadStream io(stream, ctx);
      beast::error_code ec;
      http::read_some(io, buffer, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Fail(MapError(ec, io, "read body"));
      size_t got = buf.size() - p.get().body().size;
      if (got > 0) return got;
    }
    return 0;
  }
};

Reader::Reader(Stream& stream) : impl_(std::make_unique<Impl>(stream)) {}
Reader::~Reader() = default;

Result<bool> Reader::WaitData(const Context& ctx) {
  if (impl_->buffer.size() > 0) return true;
  // Bytes already buffered, such as a pipelined request, count as data without a read. A read of 0
  // bytes means the peer ended cleanly and yields false.
  auto space = impl_->buffer.prepare(4096);
  auto n = impl_->stream.ReadSome(ctx, std::span(static_cast<uint8_t*>(space.data()), space.size()));
  if (!n) return Fail(n.error());
  impl_->buffer.commit(*n);
  return *n > 0;
}

Result<MessageHead> Reader::ReadRequestHead(const Context& ctx, size_t header_limit, uint64_t body_limit) {
  impl_->response.reset();
  auto& p = impl_->request.emplace();
  // The parser takes a 32-bit limit, so larger values are clamped.
  p.header_limit(uint32_t(std::min<size_t>(header_limit, UINT32_MAX)));
  p.body_limit(body_limit);
  // With eager off, read_header stops at the end of the head and leaves the body for ReadBody.
  p.eager(false);
  BeastReadStream io(impl_->stream, ctx);
  beast::error_code ec;
  http::read_header(io, impl_->buffer, p, ec);
  if (ec) return Fail(MapError(ec, io, "read request"));
  impl_->Started(p);
  MessageHead head;
  head.method = std::string(p.get().method_string());
  head.target = std::string(p.get().target());
  CopyHead(p, head);
  head.upgrade = p.upgrade();
  return head;
}

Result<MessageHead> Reader::ReadResponseHead(const Context& ctx, size_t header_limit, bool head_request) {
  impl_->request.reset();
  for (;;) {
    auto& p = impl_->response.emplace();
    p.header_limit(uint32_t(std::min<size_t>(header_limit, UINT32_MAX)));
    p.body_limit(boost::none);
    p.eager(false);
    // A response to HEAD has no body even when it declares a length, so the parser must skip it.
    if (head_request) p.skip(true);
    BeastReadStream io(impl_->stream, ctx);
    beast::error_code ec;
    http::read_header(io, impl_->buffer, p, ec);
    if (ec) return Fail(MapError(ec, io, "read response"));
    int status = int(p.get().result_int());
    // Interim answers are discarded, each one with a new parser: for example, a 100 is skipped and
    // the 200 after it is returned. A 101 ends the loop, because the stream then carries another
    // protocol.
    if (status >= 100 && status < 200 && status != 101) continue;
    impl_->Started(p);
    MessageHead head;
    head.status = status;
    head.reason = std::string(p.get().reason());
    CopyHead(p, head);
    head.upgrade = status == 101;
    return head;
  }
}

Result<size_t> Reader::ReadBody(const Context& ctx, std::span<uint8_t> buf) {
  // An empty buf is refused, since a return of 0 means the end of the body.
  if (buf.empty()) return Fail("read body: no room");
  if (impl_->left) return impl_->ReadDeclared(ctx, buf);
  if (impl_->request) return impl_->ReadBody(ctx, *impl_->request, buf);
  if (impl_->response) return impl_->ReadBody(ctx, *impl_->response, buf);
  return 0;
}

bool Reader::BodyDone() const {
  if (impl_->left) return *impl_->left == 0;
  if (impl_->request) return impl_->request->is_done();
  if (impl_->response) return impl_->response->is_done();
  return true;
}

std::string Reader::TakeBuffered() {
  auto data = impl_->buffer.data();
  // Bytes past the last message, such as the start of another protocol after a 101, leave the
  // buffer and become the caller's.
  std::string out(static_cast<const char*>(data.data()), data.size());
  impl_->buffer.consume(data.size());
  return out;
}

namespace {

Status AppendHeaders(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Names and values are validated before anything is appended, so no header can add a line
    // break or an extra line to the head.
    if (!ValidHeaderName(name)) return Fail("invalid header name " + Quote(name));
    if (!ValidHeaderValue(value)) return Fail("invalid value for header " + name);
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // The empty line ends the head.
  out += "\r\n";
  return {};
}

}  // namespace

Result<std::string> FormatRequestHead(std::string_view method, std::string_view target, const Headers& headers) {
  // The method must pass the same character check as a header name, and each target byte must be
  // between 0x21 and 0x7e, so neither can contain a space or a line break that would split the
  // request line.
  if (!ValidHeaderName(method)) return Fail("invalid method " + Quote(method));
  if (target.empty()) return Fail("empty request target");
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return Fail("invalid request target " + Quote(target));
  }
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (auto s = AppendHeaders(out, headers); !s) return Fail(s.error());
  return out;
}

Result<std::string> FormatResponseHead(int status, const Headers& headers) {
  if (status < 100 || status > 999) return Fail("invalid status " + std::to_string(status));
  std::string out;
  out.reserve(256);
  // When StatusText has no reason for the code, the status line ends in a space: a status of 799
  // gives "HTTP/1.1 799 " followed by CRLF.
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(StatusText(status)).append("\r\n");
  if (auto s = AppendHeaders(out, headers); !s) return Fail(s.error());
  return out;
}

}  // namespace internal
}  // namespace fwk::net
