/*
 * Wraps OpenSSL TLS over sockets: a shared, read-only TlsContext holds certificates and options,
 * and each TlsSession binds an SSL object to a file descriptor through a custom BIO that sends
 * with MSG_NOSIGNAL. Handshake, Read and Write all go through Run, which turns the library's
 * return code and error queue into a Step. That Step says to retry when the socket is readable or
 * writable, that the stream ended, or why it failed.
 */
#include "crypto/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>

namespace fwk::crypto {

namespace {

// The reason the library queued for its last failure, or nothing.
std::string QueuedReason() {
  // ERR_get_error returns the oldest queued code, and the rest of the queue is cleared so it
  // cannot leak into the next report. The short reason string is preferred, with the full
  // formatted text as a fallback.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : text;
}

Error LibraryError(std::string_view what) {
  std::string reason = QueuedReason();
  return Error(reason.empty() ? std::string(what) : std::string(what) + ": " + reason);
}

// Socket I/O through send(MSG_NOSIGNAL), so that a peer that hung up costs
// an error, never a SIGPIPE.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    // Built once on first use; the descriptor travels as an integer stored in the BIO's data
    // pointer.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fwk socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(int(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, size_t(len), MSG_NOSIGNAL);
      // Setting the retry flag lets SSL_get_error report WANT_WRITE rather than a system error, so
      // a full socket buffer is not a failure.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
      return int(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n = ::recv(int(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, size_t(len), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
      return int(n);
    });
    // Only flush is answered with success; every other control returns 0.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

void CommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // HTTP frames its own messages; a peer that drops the TCP connection
  // without close_notify is an ordinary end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let Write report how many bytes went out, and the moving-buffer mode allows a
  // retried write to come from a different address holding the same data.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records in one receive as far as they fit, rather than two receives
  // (head, then body) for each.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
}

// One call's worth of bytes: the library counts in int.
int Clamp(size_t n) { return int(std::min<size_t>(n, 1 << 30)); }

}  // namespace

void TlsContext::Free::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void TlsSession::Free::operator()(SSL* ssl) const { SSL_free(ssl); }

Result<std::shared_ptr<const TlsContext>> TlsContext::Client(const std::string& extra_ca_file) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Fail(LibraryError("TLS client"));
  // Wrapped before any further setup, so each early return below frees the context through its
  // deleter.
  std::shared_ptr<const TlsContext> out(new TlsContext(raw));
  CommonOptions(raw);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(raw) != 1) return Fail(LibraryError("TLS trust store"));
  if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(raw, extra_ca_file.c_str(), nullptr) != 1) {
    return Fail(LibraryError("load CA file " + extra_ca_file));
  }
  return out;
}

Result<std::shared_ptr<const TlsContext>> TlsContext::Server(const std::string& cert_chain_file,
                                                             const std::string& key_file) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Fail(LibraryError("TLS server"));
  std::shared_ptr<const TlsContext> out(new TlsContext(raw));
  CommonOptions(raw);
  if (SSL_CTX_use_certificate_chain_file(raw, cert_chain_file.c_str()) != 1) {
    return Fail(LibraryError("load certificate " + cert_chain_file));
  }
  if (SSL_CTX_use_PrivateKey_file(raw, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(LibraryError("load key " + key_file));
  }
  // Catches a key file that does not belong to the loaded certificate before any client connects.
  if (SSL_CTX_check_private_key(raw) != 1) return Fail(LibraryError("TLS key does not match certificate"));
  return out;
}

Result<TlsSession> TlsSession::New(const TlsContext& context, int fd) {
  TlsSession session(SSL_new(context.ctx_.get()));
  // When SSL_new failed no BIO is made, and both failures are reported the same way.
  BIO* bio = session.ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) return Fail(LibraryError("TLS"));
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  // One BIO serves both directions; the SSL object takes it over.
  SSL_set_bio(session.ssl_.get(), bio, bio);
  return session;
}

Result<TlsSession> TlsSession::Client(const TlsContext& context, int fd, const std::string& server_name) {
  auto session = New(context, fd);
  if (!session) return session;
  SSL* ssl = session->ssl_.get();
  SSL_set_connect_state(ssl);
  in6_addr ip{};
  // in6_addr has room for either address family. A literal address is checked against the
  // certificate's IP entries and sent without SNI, while a name sets both SNI and host name
  // verification.
  bool literal = ::inet_pton(AF_INET, server_name.c_str(), &ip) == 1 ||
                 ::inet_pton(AF_INET6, server_name.c_str(), &ip) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    SSL_set1_host(ssl, server_name.c_str());
  }
  return session;
}

Result<TlsSession> TlsSession::Server(const TlsContext& context, int fd) {
  auto session = New(context, fd);
  if (session) SSL_set_accept_state(session->ssl_.get());
  return session;
}

template <class Op>
TlsSession::Step TlsSession::Run(Op op) {
  // The error queue and errno are cleared first so that whatever is found afterwards belongs to
  // this operation; errno is saved before SSL_get_error can change it.
  ERR_clear_error();
  errno = 0;
  int n = op();
  int sys_err = errno;
  Step step;
  switch (n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_NONE:
      step.bytes = size_t(n);
      break;
    case SSL_ERROR_WANT_READ:
      step.kind = Step::Kind::kWantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      step.kind = Step::Kind::kWantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      step.kind = Step::Kind::kEnd;
      break;
    case SSL_ERROR_SYSCALL:
      step.kind = Step::Kind::kSystem;
      step.sys_err = sys_err;
      break;
    case SSL_ERROR_SSL:
      step.kind = Step::Kind::kFailed;
      step.reason = QueuedReason();
      // A certificate verification failure adds its readable reason next to the library's.
      if (long v = SSL_get_verify_result(ssl_.get()); v != X509_V_OK) step.verify = X509_verify_cert_error_string(v);
      break;
    default:
      step.kind = Step::Kind::kFailed;
      step.reason = QueuedReason();
      break;
  }
  return step;
}

TlsSession::Step TlsSession::Handshake() {
  Step step = Run([&] { return SSL_do_handshake(ssl_.get()); });
  // SSL_do_handshake returns 1 on success, which would otherwise read as one byte transferred.
  step.bytes = 0;
  return step;
}

TlsSession::Step TlsSession::Read(std::span<uint8_t> buf) {
  return Run([&] { return SSL_read(ssl_.get(), buf.data(), Clamp(buf.size())); });
}

TlsSession::Step TlsSession::Write(ByteView data) {
  return Run([&] { return SSL_write(ssl_.get(), data.data(), Clamp(data.size())); });
}

void TlsSession::Shutdown() { SSL_shutdown(ssl_.get()); }

void ForManyIdleConnections(const TlsContext& context) {
  // Idle connections give back their read and write buffers, and no sessions are cached for
  // resumption.
  SSL_CTX_set_mode(context.ctx_.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(context.ctx_.get(), SSL_SESS_CACHE_OFF);
}

}  // namespace fwk::crypto
