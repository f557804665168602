#include "mesh/datastream.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTag = crypto::kAeadTagSize;
constexpr size_t kMaxPayload = crypto::kNoiseMaxPayload;
// Frames sealed per write to the link.
constexpr size_t kFramesPerWrite = 4;
// Sending the end on a stream dropped without it: a courtesy, never a wait.
constexpr auto kEndLimit = 1s;

class DataStreamImpl final : public net::Stream {
 public:
  DataStreamImpl(Link link, std::string remote, std::function<void()> gone)
      : wire_(std::move(link.wire)),
        reader_(std::move(link.reader)),
        send_(std::move(link.transport.send)),
        recv_(std::move(link.transport.recv)),
        remote_(std::move(remote)),
        gone_(std::move(gone)) {}

  ~DataStreamImpl() override {
    if (!closed_ && !write_ended_) (void)SendEnd(Context::Background().WithTimeout(kEndLimit));
    wire_->Close();
    if (gone_) gone_();
  }

  Result<size_t> ReadSome(const Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    size_t got = TakeOpened(buf);
    // After the first frame, only frames that are already here: never wait
    // with bytes in hand.
    while (got < buf.size() && !read_ended_) {
      std::span<uint8_t> frame;
      if (got == 0) {
        auto next = reader_->Next(ctx);
        if (!next) return Fail(next.error());
        frame = *next;
      } else if (auto ready = reader_->Buffered()) {
        frame = *ready;
      } else {
        break;
      }
      if (auto s = Open(frame, buf.subspan(got)); !s) {
        Close();
        return Fail(s.error());
      }
      got += TakeOpened(buf.subspan(got));
    }
    return got;
  }

  Status WriteV(const Context& ctx, std::span<const ByteView> pieces) override {
    if (write_ended_) return Fail(Error(net::kClosed, "write after the end was sent"));
    size_t left = 0;
    for (auto p : pieces) left += p.size();
    size_t piece = 0, offset = 0;
    while (left > 0) {
      size_t frames = std::min(kFramesPerWrite, (left + kMaxPayload - 1) / kMaxPayload);
      size_t room = std::min(left, frames * kMaxPayload) + frames * (2 + kTag);
      if (out_.size() < room) out_.resize(room);
      size_t used = 0;
      for (size_t f = 0; f < frames; ++f) {
        size_t take = std::min(left, kMaxPayload);
        std::span<uint8_t> slot(out_.data() + used + 2, take + kTag);
        while (pieces[piece].size() == offset) ++piece, offset = 0;
        Status sealed;
        if (pieces[piece].size() - offset >= take) {
          sealed = send_.EncryptTo(pieces[piece].subspan(offset, take), {}, slot);
          offset += take;
        } else {
          // A frame across pieces: gathered, then sealed in place.
          for (size_t at = 0; at < take;) {
            while (pieces[piece].size() == offset) ++piece, offset = 0;
            size_t n = std::min(take - at, pieces[piece].size() - offset);
            std::copy_n(pieces[piece].data() + offset, n, slot.data() + at);
            at += n;
            offset += n;
          }
          sealed = send_.EncryptTo(ByteView(slot.data(), take), {}, slot);
        }
        if (!sealed) return sealed;
        out_[used] = uint8_t(slot.size() >> 8);
        out_[used + 1] = uint8_t(slot.size());
        used += 2 + slot.size();
        left -= take;
      }
      if (auto s = wire_->Write(ctx, ByteView(out_.data(), used)); !s) return s;
    }
    return {};
  }

  void CloseWrite() override { (void)SendEnd(Context::Background().WithTimeout(kEndLimit)); }
  void Close() override {
    closed_ = true;
    wire_->Close();
  }
  void CloseWhen(const Context& ctx) override { wire_->CloseWhen(ctx); }
  const std::string& RemoteAddress() const override { return remote_; }
  int Fd() const override { return wire_->Fd(); }

 private:
  // Opens one frame: straight into `dest` when it fits, else in place and
  // kept for the reads that follow.
  Status Open(std::span<uint8_t> frame, std::span<uint8_t> dest) {
    if (frame.size() < kTag) return Fail(Wrap("peer connection", Error(crypto::kAuthFailed)));
    size_t n = frame.size() - kTag;
    if (n == 0 || n > dest.size()) {
      if (auto s = recv_.DecryptTo(frame, {}, frame.first(n)); !s) return Fail(Wrap("peer connection", s.error()));
      if (n == 0) read_ended_ = true;
      opened_ = frame.first(n);
      return {};
    }
    if (auto s = recv_.DecryptTo(frame, {}, dest.first(n)); !s) return Fail(Wrap("peer connection", s.error()));
    direct_ = n;
    return {};
  }

  // What the last Open left for the caller: opened bytes kept from a frame,
  // or the size of one opened straight into the caller's buffer.
  size_t TakeOpened(std::span<uint8_t> buf) {
    if (direct_ > 0) return std::exchange(direct_, 0);
    size_t n = std::min(buf.size(), opened_.size());
    std::copy_n(opened_.data(), n, buf.data());
    opened_ = opened_.subspan(n);
    return n;
  }

  Status SendEnd(const Context& ctx) {
    if (write_ended_) return {};
    write_ended_ = true;
    uint8_t frame[2 + kTag] = {0, uint8_t(kTag)};
    if (auto s = send_.EncryptTo({}, {}, std::span(frame + 2, kTag)); !s) return s;
    return wire_->Write(ctx, ByteView(frame, sizeof frame));
  }

  std::shared_ptr<net::Stream> wire_;
  std::unique_ptr<FrameReader> reader_;
  crypto::CipherState send_;
  crypto::CipherState recv_;
  const std::string remote_;
  std::function<void()> gone_;
  std::atomic<bool> closed_ = false;
  // Reader's side.
  std::span<uint8_t> opened_;  // in the frame reader's buffer, until its next frame
  size_t direct_ = 0;
  bool read_ended_ = false;
  // Writer's side.
  Bytes out_;
  bool write_ended_ = false;
};

}  // namespace

std::unique_ptr<net::Stream> DataStream(Link link, std::string remote_address, std::function<void()> gone) {
  return std::make_unique<DataStreamImpl>(std::move(link), std::move(remote_address), std::move(gone));
}

}  // namespace fwk::mesh
