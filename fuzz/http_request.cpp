// Bytes from a stranger, as one connection to the HTTP server: every input
// must end with an answer or a close, never a crash or a hang.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

#include "net/router.h"
#include "net/server.h"
#include "net/stream.h"

namespace {

using namespace std::chrono_literals;
using fwk::net::Request;
using fwk::net::ResponseWriter;

fwk::net::Server& TheServer() {
  static auto* server = [] {
    fwk::net::Router router;
    router.Handle("GET", "/v1/items/{id}", [](Request& req, ResponseWriter& w) {
      w.Header().Set("X-Id", req.Param("id"));
      w.Send(200, req.Param("id") + req.Query("q"));
    });
    router.Handle("", "/files/{rest...}", [](Request& req, ResponseWriter& w) {
      if (!w.Start(200)) return;
      w.Write(std::string_view(req.Param("rest")));
      w.Write(std::string_view(req.body));
    });
    router.Handle("GET", "/upgrade", [](Request& req, ResponseWriter& w) {
      auto stream = w.Upgrade(req.headers.Get("Upgrade"));
      if (!stream) return;
      uint8_t buf[256];
      while (true) {
        auto n = (*stream)->ReadSome(req.ctx, buf);
        if (!n || *n == 0) return;
        if (!(*stream)->Write(req.ctx, fwk::ByteView(buf, *n))) return;
      }
    });
    return new fwk::net::Server(router, {.read_header_timeout = 2s,
                                         .read_timeout = 2s,
                                         .write_timeout = 2s,
                                         .idle_timeout = 2s,
                                         .max_header_bytes = 8192,
                                         .max_body_bytes = 64 * 1024});
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (!TheServer().ServeConn(fds[1], "100.64.0.2:41234")) {
    ::close(fds[0]);
    return 0;
  }
  auto stream = fwk::net::SocketStream(fds[0]);
  // Far past every limit of the server: running into it means a hang.
  auto ctx = fwk::Context::Background().WithTimeout(10s);
  (void)stream->Write(ctx, fwk::ByteView(data, size));
  stream->CloseWrite();
  uint8_t buf[16384];
  for (;;) {
    auto n = stream->ReadSome(ctx, buf);
    if (n && *n > 0) continue;
    if (!n && (n.error().Is(fwk::kDeadlineExceeded) || n.error().Is(fwk::kCanceled))) {
      std::abort();  // the server neither answered nor closed
    }
    break;
  }
  return 0;
}
