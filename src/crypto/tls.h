// TLS as a library of steps: contexts loaded from files, and sessions that
// move bytes over a connected non-blocking socket one call at a time. The
// caller owns the socket and does the waiting, locking and cancelling, so
// that this stays the only place that speaks to the TLS library.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace fwk::crypto {

// Settings shared by every session made from them; TLS 1.2 at least.
class TlsContext {
 public:
  // The system trust store, plus `extra_ca_file` unless it is empty; the
  // peer's certificate must verify.
  static Result<std::shared_ptr<const TlsContext>> Client(const std::string& extra_ca_file);
  // A certificate chain and its key, from PEM files.
  static Result<std::shared_ptr<const TlsContext>> Server(const std::string& cert_chain_file,
                                                          const std::string& key_file);

  struct Free {
    void operator()(ssl_ctx_st* ctx) const;
  };

 private:
  friend class TlsSession;
  friend void ForManyIdleConnections(const TlsContext& context);
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<ssl_ctx_st, Free> ctx_;
};

// One connection. Calls must not overlap: the caller serialises them.
class TlsSession {
 public:
  // `server_name` goes out as SNI (unless it is an IP address) and must
  // match the server's certificate.
  static Result<TlsSession> Client(const TlsContext& context, int fd, const std::string& server_name);
  static Result<TlsSession> Server(const TlsContext& context, int fd);

  // What one call did.
  struct Step {
    enum class Kind {
      kDone,       // `bytes` moved (a handshake moves none)
      kWantRead,   // try again once the socket is readable
      kWantWrite,  // try again once the socket is writable
      kEnd,        // the peer closed the session cleanly
      kSystem,     // the socket failed with `sys_err`; 0: the peer left without a word
      kFailed,     // the protocol failed: `reason` and, when the peer's certificate was refused, `verify`
    };
    Kind kind = Kind::kDone;
    size_t bytes = 0;
    int sys_err = 0;
    std::string reason;
    std::string verify;
  };

  Step Handshake();
  Step Read(std::span<uint8_t> buf);
  Step Write(ByteView data);
  // Sends the close notice once, without waiting for the peer's.
  void Shutdown();

  struct Free {
    void operator()(ssl_st* ssl) const;
  };

 private:
  explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
  static Result<TlsSession> New(const TlsContext& context, int fd);
  template <class Op>
  Step Run(Op op);

  std::unique_ptr<ssl_st, Free> ssl_;
};

// For a server of many idle connections (the relay), before its first
// session: they then hold no record buffers, and the server no cache of
// sessions (its tickets carry what a resumption needs).
void ForManyIdleConnections(const TlsContext& context);

}  // namespace fwk::crypto
