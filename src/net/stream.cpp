/*
 * Stream over a plain socket, a wrapper that replays bytes already read before handing off to its
 * inner stream, and the Write, ReadFull and Splice helpers built on ReadSome and WriteV. The
 * socket stream keeps its fd blocking and cancels through the context. While a call runs, the
 * context's end calls Close, whose shutdown makes a blocked recv or sendmsg return, and closed_
 * then tells that apart from the peer's own end.
 */
#include "net/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "net/sock.h"

namespace fwk::net {

namespace {

using internal::Errno;

Error IoError(std::string_view what, int err) {
  // Errors meaning the peer went away become kClosed, so callers can tell a disconnect from other
  // failures.
  if (err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ESHUTDOWN) {
    return Error(kClosed, Errno(what, err).Text());
  }
  return Errno(what, err);
}

class SocketStreamImpl final : public Stream {
 public:
  SocketStreamImpl(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
    // Blocking mode, because waits here rely on shutdown rather than poll to wake recv and
    // sendmsg.
    internal::SetNonBlocking(fd, false);
    internal::TuneSocket(fd);
    if (remote_.empty()) remote_ = internal::PeerName(fd);
  }
  ~SocketStreamImpl() override { bound_ = {}; }

  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override {
    if (auto e = ctx.Err()) return Fail(*e);
    if (buf.empty()) return 0;
    ssize_t n;
    int err = 0;
    {
      auto reg = ctx.OnDone([this] { Close(); });
      n = RetryEintr([&] { return ::recv(fd_.Get(), buf.data(), buf.size(), 0); });
      err = errno;
    }
    // Data wins even if ctx has just ended. After that come the context's error, then kClosed
    // after a Close. The kClosed check is needed because the shutdown makes recv return 0, which
    // would otherwise read as a clean end.
    if (n > 0) return size_t(n);
    if (auto e = ctx.Err()) return Fail(*e);
    if (closed_) return Fail(kClosed);
    if (n == 0) return 0;
    return Fail(IoError("read", err));
  }

  Status WriteV(const Context& ctx, std::span<const ByteView> pieces) override {
    if (auto e = ctx.Err()) return Fail(*e);
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto p : pieces) {
      if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    }
    auto reg = ctx.OnDone([this] { Close(); });
    size_t first = 0;
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      // At most 1024 buffers per call, which stays within the usual iovec limit.
      msg.msg_iovlen = std::min<size_t>(iov.size() - first, 1024);
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which IoError maps to kClosed,
      // instead of a SIGPIPE.
      ssize_t n = RetryEintr([&] { return ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL); });
      if (n < 0) {
        int err = errno;
        if (auto e = ctx.Err()) return Fail(*e);
        if (closed_) return Fail(kClosed);
        return Fail(IoError("write", err));
      }
      // Skips fully sent buffers and trims the first partial one. With lengths 10, 20 and 30 and n
      // = 25, the first is skipped (left 15), and the second shrinks to its last 5 bytes.
      size_t left = size_t(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    // If ctx ends after the last send, the call still fails.
    if (auto e = ctx.Err()) return Fail(*e);
    return {};
  }

  void CloseWrite() override { ::shutdown(fd_.Get(), SHUT_WR); }
  void Close() override {
    closed_ = true;
    ::shutdown(fd_.Get(), SHUT_RDWR);
  }
  void CloseWhen(const Context& ctx) override {
    bound_ = ctx.OnDone([this] { Close(); });
  }
  const std::string& RemoteAddress() const override { return remote_; }
  int Fd() const override { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::string remote_;
  // Atomic because Close may run on any thread while a read or write checks the flag.
  std::atomic<bool> closed_ = false;
  Context::Registration bound_;
};

class PrefixedStreamImpl final : public Stream {
 public:
  PrefixedStreamImpl(std::string prefix, std::unique_ptr<Stream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override {
    if (offset_ < prefix_.size()) {
      if (auto e = ctx.Err()) return Fail(*e);
      // Prefix bytes are returned on their own, never joined with inner reads. A 10-byte prefix
      // read into 4-byte buffers yields 4, 4 and 2 bytes, then the inner stream.
      size_t n = std::min(buf.size(), prefix_.size() - offset_);
      std::copy_n(prefix_.data() + offset_, n, buf.data());
      offset_ += n;
      // Frees the consumed prefix. With size and offset both 0, the prefix branch is not taken
      // again.
      if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
      return n;
    }
    return inner_->ReadSome(ctx, buf);
  }
  Status WriteV(const Context& ctx, std::span<const ByteView> pieces) override { return inner_->WriteV(ctx, pieces); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void CloseWhen(const Context& ctx) override { inner_->CloseWhen(ctx); }
  const std::string& RemoteAddress() const override { return inner_->RemoteAddress(); }
  int Fd() const override { return inner_->Fd(); }

 private:
  std::string prefix_;
  size_t offset_ = 0;
  std::unique_ptr<Stream> inner_;
};

}  // namespace

Status Stream::Write(const Context& ctx, ByteView data) {
  ByteView one[] = {data};
  return WriteV(ctx, one);
}

std::unique_ptr<Stream> SocketStream(int fd, std::string remote_address) {
  return std::make_unique<SocketStreamImpl>(fd, std::move(remote_address));
}

std::unique_ptr<Stream> PrefixedStream(std::string prefix, std::unique_ptr<Stream> inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStreamImpl>(std::move(prefix), std::move(inner));
}

Status ReadFull(const Context& ctx, Stream& stream, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = stream.ReadSome(ctx, buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error(kClosed, "unexpected end of stream"));
    got += *n;
  }
  return {};
}

Status Splice(const Context& ctx, Stream& a, Stream& b) {
  auto pump = [&ctx](Stream& from, Stream& to) -> Status {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = from.ReadSome(ctx, buf);
      if (!n) return Fail(n.error());
      if (*n == 0) {
        // The end of one direction is passed on as a half-close, while the other direction keeps
        // copying.
        to.CloseWrite();
        return {};
      }
      if (auto s = to.Write(ctx, ByteView(buf.data(), *n)); !s) return s;
    }
  };
  Status back;
  std::thread other([&] {
    back = pump(b, a);
    // Closing both streams on an error wakes the other pump from its blocked read or write, so
    // join can return.
    if (!back) a.Close(), b.Close();
  });
  Status forth = pump(a, b);
  if (!forth) a.Close(), b.Close();
  other.join();
  // When both directions fail, forth's error is returned. Otherwise the result is back's status.
  return forth ? back : forth;
}

}  // namespace fwk::net
