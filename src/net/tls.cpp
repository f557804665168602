#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "net/sock.h"

namespace fwk::net {

struct TlsClientConfig::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

struct TlsServerConfig::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  const char* reason = ERR_reason_error_string(code);
  return std::string(what) + ": " + (reason != nullptr ? reason : text);
}

// Socket I/O for OpenSSL through send(MSG_NOSIGNAL), so that a peer that
// hung up costs an error, never a SIGPIPE.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fwk socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(int(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, size_t(len), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
      return int(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::recv(int(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, size_t(len), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
      return int(n);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

void WaitSocket(int fd, short events) {
  // Close() shuts the socket down, which ends this wait too.
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

class TlsStream final : public Stream {
 public:
  TlsStream(int fd, SSL* ssl, std::string remote) : fd_(fd), ssl_(ssl), remote_(std::move(remote)) {
    if (remote_.empty()) remote_ = internal::PeerName(fd_);
  }
  ~TlsStream() override {
    bound_ = {};
    if (!closed_ && handshaken_) {
      std::lock_guard lock(mu_);
      SSL_shutdown(ssl_);  // one try, no waiting: a courtesy to the peer
    }
    SSL_free(ssl_);
    ::close(fd_);
  }

  Status Handshake(const Context& ctx, bool client) {
    auto n = Drive(ctx, [&] { return client ? SSL_connect(ssl_) : SSL_accept(ssl_); }, "TLS handshake");
    if (!n) return Fail(n.error());
    if (*n <= 0) return Fail(Error(kClosed, "TLS handshake: connection closed"));
    handshaken_ = true;
    return {};
  }

  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    int len = int(std::min<size_t>(buf.size(), 1 << 30));
    auto n = Drive(ctx, [&] { return SSL_read(ssl_, buf.data(), len); }, "TLS read");
    if (!n) return Fail(n.error());
    return size_t(*n);
  }

  Status WriteV(const Context& ctx, std::span<const ByteView> pieces) override {
    size_t total = 0;
    for (auto p : pieces) total += p.size();
    std::string joined;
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
    SSL_shutdown(ssl_);
  }
  void Close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  void CloseWhen(const Context& ctx) override {
    bound_ = ctx.OnDone([this] { Close(); });
  }
  const std::string& RemoteAddress() const override { return remote_; }
  int Fd() const override { return fd_; }
  SSL* Native() { return ssl_; }

 private:
  Status WriteAll(const Context& ctx, std::span<const ByteView> pieces) {
    for (auto p : pieces) {
      while (!p.empty()) {
        int len = int(std::min<size_t>(p.size(), 1 << 30));
        auto n = Drive(ctx, [&] { return SSL_write(ssl_, p.data(), len); }, "TLS write");
        if (!n) return Fail(n.error());
        if (*n <= 0) return Fail(Error(kClosed, "TLS write: connection closed"));
        p = p.subspan(size_t(*n));
      }
    }
    return {};
  }

  // Runs one OpenSSL call under the lock, waiting on the socket between
  // tries; the lock lets one reader and one writer share the session.
  template <class Op>
  Result<int> Drive(const Context& ctx, Op op, std::string_view what) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto reg = ctx.OnDone([this] { Close(); });
    for (;;) {
      int n, err, sys_err;
      std::string detail;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        errno = 0;
        n = op();
        sys_err = errno;
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_SSL) {
          detail = OpenSslError(what);
          if (long v = SSL_get_verify_result(ssl_); v != X509_V_OK) {
            detail += std::string(" (") + X509_verify_cert_error_string(v) + ")";
          }
        }
      }
      if (err == SSL_ERROR_NONE) return n;
      if (auto e = ctx.Err()) return Fail(*e);
      if (closed_) return Fail(kClosed);
      switch (err) {
        case SSL_ERROR_WANT_READ:
          WaitSocket(fd_, POLLIN);
          continue;
        case SSL_ERROR_WANT_WRITE:
          WaitSocket(fd_, POLLOUT);
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        case SSL_ERROR_SYSCALL:
          if (sys_err == 0 || sys_err == ECONNRESET || sys_err == EPIPE) {
            return Fail(Error(kClosed, std::string(what) + ": connection closed"));
          }
          return Fail(internal::Errno(what, sys_err));
        default:
          return Fail(detail.empty() ? OpenSslError(what) : detail);
      }
    }
  }

  int fd_;
  SSL* ssl_;
  std::mutex mu_;
  std::string remote_;
  std::atomic<bool> closed_ = false;
  bool handshaken_ = false;
  Context::Registration bound_;
};

Result<std::unique_ptr<TlsStream>> Wrap(int fd, SSL_CTX* ctx, std::string remote) {
  SSL* ssl = SSL_new(ctx);
  BIO* bio = ssl != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ::close(fd);
    return Fail(OpenSslError("TLS"));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  SSL_set_bio(ssl, bio, bio);
  internal::SetNonBlocking(fd, true);
  internal::TuneSocket(fd);
  return std::make_unique<TlsStream>(fd, ssl, std::move(remote));
}

void CommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // HTTP frames its own messages; a peer that drops the TCP connection
  // without close_notify is an ordinary end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

}  // namespace

Result<TlsClientConfig> TlsClientConfig::Load(const std::string& extra_ca_file) {
  auto impl = std::make_shared<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) return Fail(OpenSslError("TLS client"));
  CommonOptions(impl->ctx);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(impl->ctx) != 1) return Fail(OpenSslError("TLS trust store"));
  if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(impl->ctx, extra_ca_file.c_str(), nullptr) != 1) {
    return Fail(OpenSslError("load CA file " + extra_ca_file));
  }
  TlsClientConfig config;
  config.impl = std::move(impl);
  return config;
}

Result<TlsServerConfig> TlsServerConfig::Load(const std::string& cert_chain_file, const std::string& key_file) {
  auto impl = std::make_shared<Impl>();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr) return Fail(OpenSslError("TLS server"));
  CommonOptions(impl->ctx);
  if (SSL_CTX_use_certificate_chain_file(impl->ctx, cert_chain_file.c_str()) != 1) {
    return Fail(OpenSslError("load certificate " + cert_chain_file));
  }
  if (SSL_CTX_use_PrivateKey_file(impl->ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(OpenSslError("load key " + key_file));
  }
  if (SSL_CTX_check_private_key(impl->ctx) != 1) return Fail(OpenSslError("TLS key does not match certificate"));
  TlsServerConfig config;
  config.impl = std::move(impl);
  return config;
}

Result<std::unique_ptr<Stream>> TlsConnect(const Context& ctx, int fd, const TlsClientConfig& config,
                                           const std::string& server_name, std::string remote_address) {
  if (!config.impl) {
    ::close(fd);
    return Fail("TLS client: no configuration");
  }
  auto stream = Wrap(fd, config.impl->ctx, std::move(remote_address));
  if (!stream) return Fail(stream.error());
  SSL* ssl = (*stream)->Native();
  in6_addr ip{};
  bool literal = ::inet_pton(AF_INET, server_name.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, server_name.c_str(), &ip) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    SSL_set1_host(ssl, server_name.c_str());
  }
  if (auto s = (*stream)->Handshake(ctx, true); !s) return Fail(s.error());
  return std::unique_ptr<Stream>(std::move(*stream));
}

Result<std::unique_ptr<Stream>> TlsAccept(const Context& ctx, int fd, const TlsServerConfig& config,
                                          std::string remote_address) {
  if (!config.impl) {
    ::close(fd);
    return Fail("TLS server: no configuration");
  }
  auto stream = Wrap(fd, config.impl->ctx, std::move(remote_address));
  if (!stream) return Fail(stream.error());
  if (auto s = (*stream)->Handshake(ctx, false); !s) return Fail(s.error());
  return std::unique_ptr<Stream>(std::move(*stream));
}

}  // namespace fwk::net
