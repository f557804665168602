// TLS straight on a non-blocking socket, as an Asio stream for Beast. The
// session reads and writes the socket itself and waits for readiness only
// when it must: no buffers between the socket and the library, so a record
// costs one copy fewer each way, and an idle connection holds nothing but
// the session (its record buffers are released while idle).
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <optional>
#include <string>

#include "crypto/tls.h"
#include "relayd/io.h"

namespace fwk::relayd {

class TlsSocket {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;

  // Fails when the library cannot make a session.
  static Result<TlsSocket> Server(asio::ip::tcp::socket socket, const crypto::TlsContext& context) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return Fail("TLS: " + ec.message());
    auto session = crypto::TlsSession::Server(context, socket.native_handle());
    if (!session) return Fail(session.error());
    return TlsSocket(std::move(socket), std::move(*session));
  }
  TlsSocket(TlsSocket&&) = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  // Pending operations end with operation_aborted; later ones fail at once,
  // and the session never touches the descriptor again.
  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return Run([](crypto::TlsSession& s, std::string&) { return s.Handshake(); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if ((first = *it).size() > 0) break;
    }
    return Run(
        [first](crypto::TlsSession& s, std::string&) {
          return s.Read(std::span(static_cast<uint8_t*>(first.data()), first.size()));
        },
        std::forward<Token>(token), first.size() == 0);
  }

  // A small first buffer (a frame's head) goes in one record with what
  // follows it, rather than a record of its own.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    asio::const_buffer first;
    auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      if ((first = *it).size() > 0) break;
    }
    std::string joined;
    if (first.size() > 0 && first.size() < kJoinBelow && std::next(it) != end) {
      for (; it != end && joined.size() < kRecord; ++it) {
        asio::const_buffer b = *it;
        joined.append(static_cast<const char*>(b.data()), std::min(b.size(), kRecord - joined.size()));
      }
    }
    return Run(
        [first](crypto::TlsSession& s, std::string& joined) {
          return s.Write(joined.empty() ? ByteView(static_cast<const uint8_t*>(first.data()), first.size())
                                        : AsBytes(joined));
        },
        std::forward<Token>(token), first.size() == 0, std::move(joined));
  }

 private:
  static constexpr size_t kJoinBelow = 1024;
  static constexpr size_t kRecord = 16 * 1024;

  TlsSocket(asio::ip::tcp::socket socket, crypto::TlsSession session)
      : socket_(std::move(socket)), session_(std::move(session)) {}

  static error_code ErrorOf(const crypto::TlsSession::Step& step) {
    using Kind = crypto::TlsSession::Step::Kind;
    if (step.kind == Kind::kEnd) return asio::error::eof;
    if (step.kind == Kind::kSystem) {
      return step.sys_err == 0 ? error_code(asio::error::eof) : error_code(step.sys_err, boost::system::system_category());
    }
    return asio::error::connection_aborted;
  }

  // Tries `step` and waits for the socket between tries; completes with the
  // bytes moved.
  template <class Step, class Token>
  auto Run(Step step, Token&& token, bool nothing = false, std::string joined = {}) {
    using Kind = crypto::TlsSession::Step::Kind;
    return asio::async_compose<Token, void(error_code, size_t)>(
        [this, step, nothing, joined = std::move(joined), waited = false,
         outcome = std::optional<std::pair<error_code, size_t>>()](auto& self, error_code ec = {}) mutable {
          if (outcome) return self.complete(outcome->first, outcome->second);
          // Completes through the executor when nothing was awaited yet.
          auto finish = [&](error_code e, size_t n) {
            if (waited) return self.complete(e, n);
            outcome.emplace(e, n);
            asio::post(socket_.get_executor(), beast::bind_front_handler(std::move(self), error_code{}));
          };
          if (ec) return finish(ec, 0);
          if (nothing) return finish({}, 0);
          if (!socket_.is_open()) return finish(asio::error::operation_aborted, 0);
          auto result = step(session_, joined);
          if (result.kind == Kind::kDone) return finish({}, result.bytes);
          if (result.kind == Kind::kWantRead || result.kind == Kind::kWantWrite) {
            waited = true;
            return socket_.async_wait(result.kind == Kind::kWantRead ? asio::socket_base::wait_read
                                                                     : asio::socket_base::wait_write,
                                      std::move(self));
          }
          finish(ErrorOf(result), 0);
        },
        token, socket_);
  }

  asio::ip::tcp::socket socket_;
  crypto::TlsSession session_;
};

// Beast ends a websocket with these: no close notice of our own, the
// websocket's close frame has said it.
inline void teardown(beast::role_type, TlsSocket& s, error_code& ec) {
  s.Close();
  ec = {};
}
template <class Handler>
void async_teardown(beast::role_type, TlsSocket& s, Handler&& handler) {
  s.Close();
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

}  // namespace fwk::relayd
