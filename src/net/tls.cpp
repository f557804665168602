/*
 * TLS streams on a non-blocking socket, driven one step at a time through a TlsSession. The
 * handshake, reads and writes all go through Drive. Drive runs one session call under mu_, polls
 * the socket for the readiness the session asks for, then tries again. Ending the context calls
 * Close, whose shutdown ends that poll. TlsConnect and TlsAccept take the fd, build a client or
 * server session from a loaded config, and return the stream only after its handshake succeeds.
 */
#include "net/tls.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/fd.h"
#include "net/sock.h"

namespace fwk::net {

namespace {

void WaitSocket(int fd, short events) {
  // Close() shuts the socket down, which ends this wait too.
  pollfd p{fd, events, 0};
  // The poll result is ignored, because Drive retries the step and then checks ctx and closed_.
  RetryEintr([&] { return ::poll(&p, 1, -1); });
}

class TlsStream final : public Stream {
 public:
  TlsStream(UniqueFd fd, crypto::TlsSession session, std::string remote)
      : fd_(std::move(fd)), session_(std::move(session)), remote_(std::move(remote)) {
    if (remote_.empty()) remote_ = internal::PeerName(fd_.Get());
  }
  ~TlsStream() override {
    bound_ = {};
    // Sent only when the handshake finished and Close was never called.
    if (!closed_ && handshaken_) {
      std::lock_guard lock(mu_);
      session_.Shutdown();  // one try, no waiting: a courtesy to the peer
    }
  }

  Status Handshake(const Context& ctx) {
    auto n = Drive(ctx, [&] { return session_.Handshake(); }, "TLS handshake");
    if (!n) return Fail(n.error());
    // If the peer ends the session mid-handshake (no value), this becomes kClosed.
    if (!*n) return Fail(Error(kClosed, "TLS handshake: connection closed"));
    handshaken_ = true;
    return {};
  }

  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    auto n = Drive(ctx, [&] { return session_.Read(buf); }, "TLS read");
    if (!n) return Fail(n.error());
    // If the peer ends the session (no value), the read returns 0, the end of the stream.
    return n->value_or(0);
  }

  Status WriteV(const Context& ctx, std::span<const ByteView> pieces) override {
    size_t total = 0;
    for (auto p : pieces) total += p.size();
    std::string joined;
    // Several pieces totalling at most 64 KiB go out as one write. A 200-byte head and a 1000-byte
    // body become one 1200-byte write, while larger totals go piece by piece.
    if (pieces.size() > 1 && total <= 64 * 1024) {
      // Small pieces in one record rather than one record each.
      joined.reserve(total);
      for (auto p : pieces) joined.append(AsText(p));
      ByteView one[] = {AsBytes(joined)};
      return WriteAll(ctx, one);
    }
    return WriteAll(ctx, pieces);
  }

  void CloseWrite() override {
    std::lock_guard lock(mu_);
    // Ends our direction through the session rather than the socket. It runs under mu_ because a
    // reader may be inside the session.
    session_.Shutdown();
  }
  void Close() override {
    // Only the socket is shut down, not the session, so no lock is taken. This wakes a WaitSocket
    // poll on another thread, and closed_ makes Drive report kClosed.
    closed_ = true;
    ::shutdown(fd_.Get(), SHUT_RDWR);
  }
  void CloseWhen(const Context& ctx) override {
    bound_ = ctx.OnDone([this] { Close(); });
  }
  const std::string& RemoteAddress() const override { return remote_; }
  int Fd() const override { return fd_.Get(); }

 private:
  Status WriteAll(const Context& ctx, std::span<const ByteView> pieces) {
    for (auto p : pieces) {
      while (!p.empty()) {
        auto n = Drive(ctx, [&] { return session_.Write(p); }, "TLS write");
        if (!n) return Fail(n.error());
        if (!*n) return Fail(Error(kClosed, "TLS write: connection closed"));
        // Partial writes advance p and loop on the remaining bytes. If the peer ends the session
        // mid-write, the result is kClosed.
        p = p.subspan(**n);
      }
    }
    return {};
  }

  // Runs one step under the lock, waiting on the socket between tries; the
  // lock lets one reader and one writer share the session. The bytes moved,
  // or nothing when the peer ended the session.
  template <class Op>
  Result<std::optional<size_t>> Drive(const Context& ctx, Op op, std::string_view what) {
    using Kind = crypto::TlsSession::Step::Kind;
    if (auto e = ctx.Err()) return Fail(*e);
    auto reg = ctx.OnDone([this] { Close(); });
    for (;;) {
      crypto::TlsSession::Step step;
      {
        // The lock covers only the session call, not the wait, so a reader waiting for input does
        // not hold up a writer.
        std::lock_guard lock(mu_);
        step = op();
      }
      // A finished step returns its bytes before ctx is checked, so completed work is reported
      // even if ctx has just ended.
      if (step.kind == Kind::kDone) return step.bytes;
      if (auto e = ctx.Err()) return Fail(*e);
      if (closed_) return Fail(kClosed);
      switch (step.kind) {
        case Kind::kWantRead:
          WaitSocket(fd_.Get(), POLLIN);
          continue;
        case Kind::kWantWrite:
          WaitSocket(fd_.Get(), POLLOUT);
          continue;
        case Kind::kEnd:
          return std::nullopt;
        case Kind::kSystem:
          // A sys_err of 0, a reset or a broken pipe means the peer went away, so it becomes
          // kClosed.
          if (step.sys_err == 0 || step.sys_err == ECONNRESET || step.sys_err == EPIPE) {
            return Fail(Error(kClosed, std::string(what) + ": connection closed"));
          }
          return Fail(internal::Errno(what, step.sys_err));
        default: {
          // Other kinds join what, the reason and the verify text, as in "TLS handshake: reason
          // (verify)".
          std::string text(what);
          if (!step.reason.empty()) text += ": " + step.reason;
          if (!step.verify.empty()) text += " (" + step.verify + ")";
          return Fail(std::move(text));
        }
      }
    }
  }

  UniqueFd fd_;
  crypto::TlsSession session_;
  std::mutex mu_;
  std::string remote_;
  std::atomic<bool> closed_ = false;
  // A plain bool, set only in Handshake before the stream is handed out.
  bool handshaken_ = false;
  Context::Registration bound_;
};

// Takes the socket over, also on failure.
Result<std::unique_ptr<Stream>> Handshake(const Context& ctx, UniqueFd fd, Result<crypto::TlsSession> session,
                                          std::string remote) {
  if (!session) return Fail(session.error());
  // Non-blocking, unlike SocketStream, because Drive waits with poll between session steps.
  internal::SetNonBlocking(fd.Get(), true);
  internal::TuneSocket(fd.Get());
  auto stream = std::make_unique<TlsStream>(std::move(fd), std::move(*session), std::move(remote));
  if (auto s = stream->Handshake(ctx); !s) return Fail(s.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace

Result<TlsClientConfig> TlsClientConfig::Load(const std::string& extra_ca_file) {
  auto context = crypto::TlsContext::Client(extra_ca_file);
  if (!context) return Fail(context.error());
  return TlsClientConfig{std::move(*context)};
}

Result<TlsServerConfig> TlsServerConfig::Load(const std::string& cert_chain_file, const std::string& key_file) {
  auto context = crypto::TlsContext::Server(cert_chain_file, key_file);
  if (!context) return Fail(context.error());
  return TlsServerConfig{std::move(*context)};
}

Result<std::unique_ptr<Stream>> TlsConnect(const Context& ctx, int fd, const TlsClientConfig& config,
                                           const std::string& server_name, std::string remote_address) {
  UniqueFd owned(fd);
  if (!config.context) return Fail("TLS client: no configuration");
  return Handshake(ctx, std::move(owned), crypto::TlsSession::Client(*config.context, fd, server_name),
                   std::move(remote_address));
}

Result<std::unique_ptr<Stream>> TlsAccept(const Context& ctx, int fd, const TlsServerConfig& config,
                                          std::string remote_address) {
  UniqueFd owned(fd);
  if (!config.context) return Fail("TLS server: no configuration");
  return Handshake(ctx, std::move(owned), crypto::TlsSession::Server(*config.context, fd),
                   std::move(remote_address));
}

}  // namespace fwk::net
