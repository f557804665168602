/*
 * Carries one host's tunnel on the event loop. Serve reads the host's messages: responses wake the
 * RoundTrip that waits for them, and stream bytes go through Deliver into that stream's
 * StreamPipe. Send and SendFrame append to out_ and start one Write coroutine that drains it.
 * Watch uses a single timer for pongs and the read and write deadlines. Close shuts the socket,
 * and Serve then runs Finish, which fails every waiting request and aborts every pipe. All pipes
 * share one Buffered count, which caps what the relay holds for slow members.
 */
#include "relayd/tunnel.h"

#include <boost/beast/core/flat_buffer.hpp>

#include "base/encoding.h"
#include "base/log.h"

namespace fwk::relayd {

namespace {

// A host must not fill the relay's log.
constexpr int kMaxUnknownLogged = 20;
// Messages queued for the host past which a member's upload waits.
constexpr size_t kTunnelHighWater = 1 << 20;

}  // namespace

bool StreamPipe::Push(std::string bytes) {
  if (aborted_ || ended_) return true;
  // Both caps must fit. With limit_ 64 KiB and 60 KiB queued, a 5 KiB push aborts the pipe even
  // when the shared total has room.
  if (queued_ + bytes.size() <= limit_ && total_.bytes + bytes.size() <= total_.limit) {
    queued_ += bytes.size();
    total_.bytes += bytes.size();
    queue_.push_back(std::move(bytes));
    wake_.Notify();
    return true;
  }
  Abort();
  return false;
}

void StreamPipe::End() {
  ended_ = true;
  wake_.Notify();
}

void StreamPipe::Abort() {
  aborted_ = true;
  queue_.clear();
  // Only the queued share leaves the shared total. Since queued_ then becomes 0, the destructor
  // subtracts nothing more.
  total_.bytes -= queued_;
  queued_ = 0;
  wake_.Notify();
  // Wakes a TakeCredit waiter, which then returns 0.
  credited_.Notify();
  if (close_member_) close_member_();
}

void StreamPipe::Attach(std::function<void()> close_member) {
  close_member_ = std::move(close_member);
  // An overflow before the member attached still closes the member as soon as it attaches.
  if (aborted_) close_member_();
}

Task<std::optional<std::string>> StreamPipe::Pop(Clock::time_point deadline) {
  while (queue_.empty() && !ended_ && !aborted_ && Clock::now() < deadline) co_await wake_.Wait(deadline);
  // After End, bytes already queued are still handed out one by one. An empty queue means the end
  // or the deadline.
  if (aborted_ || queue_.empty()) co_return std::nullopt;
  std::string out = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= out.size();
  total_.bytes -= out.size();
  co_return out;
}

void StreamPipe::AddCredit(uint32_t bytes) {
  credit_ += bytes;
  credited_.Notify();
}

Task<size_t> StreamPipe::TakeCredit(size_t want) {
  while (credit_ == 0 && !aborted_) co_await credited_.Wait();
  if (aborted_) co_return 0;
  // With want 10000 and credit 4096, this returns 4096 and leaves no credit.
  size_t n = std::min<uint64_t>(want, credit_);
  credit_ -= n;
  co_return n;
}

Tunnel::Tunnel(std::string fingerprint, TunnelSocket ws, bool binary, const Config& config, Buffered& buffered)
    : fingerprint_(std::move(fingerprint)),
      ws_(std::move(ws)),
      binary_(binary),
      config_(config),
      buffered_(buffered),
      out_drained_(ws_.get_executor()),
      timer_(ws_.get_executor()) {
  ws_.read_message_max(config_.max_message);
}

void Tunnel::Close() {
  // Repeated calls do nothing. Closing the socket fails the pending read and write, the notify
  // wakes SendData waiters, and the cancel wakes Watch.
  if (closed_) return;
  closed_ = true;
  ws_.next_layer().Close();
  out_drained_.Notify();
  timer_.cancel();
}

void Tunnel::Send(std::string_view type, const json::Ordered& data) {
  if (!Open()) return;
  Queue({relay::EncodeMessage(type, data), true});
}

void Tunnel::SendFrame(std::string frame) {
  if (!Open()) return;
  Queue({std::move(frame), false});
}

void Tunnel::Queue(Out out) {
  if (config_.tap) config_.tap(fingerprint_, true, out.data);
  out_bytes_ += out.data.size();
  out_.push_back(std::move(out));
  // Only the call that finds no writer running spawns one. Write clears the flag once out_ is
  // empty.
  if (std::exchange(writing_, true)) return;
  asio::co_spawn(ws_.get_executor(), Write(), asio::detached);
}

Task<> Tunnel::Write() {
  // Keeps the tunnel alive while the coroutine is suspended.
  auto self = shared_from_this();
  while (Open() && !out_.empty()) {
    Out out = std::move(out_.front());
    out_.pop_front();
    // A host that stops reading loses its tunnel.
    write_by_ = Clock::now() + config_.tunnel_write_timeout;
    // Watch may be sleeping until the next pong, so its timer is pulled in to this deadline.
    WakeBy(write_by_);
    ws_.text(out.text);
    error_code ec;
    co_await ws_.async_write(asio::buffer(out.data), Await(ec));
    // The write deadline applies only while a write is in flight.
    write_by_ = Clock::time_point::max();
    out_bytes_ -= out.data.size();
    out_drained_.Notify();
    // Write ends the loop because Open turns false.
    if (ec) Close();
  }
  writing_ = false;
}

void Tunnel::WakeBy(Clock::time_point t) {
  // Only ever moves the timer earlier. Watch recomputes it after every wake.
  if (t < timer_.expiry()) timer_.expires_at(t);
}

Task<> Tunnel::Watch() {
  auto self = shared_from_this();
  next_pong_ = Clock::now() + config_.pong_interval;
  while (Open()) {
    timer_.expires_at(std::min({next_pong_, read_by_, write_by_}));
    error_code ec;
    co_await timer_.async_wait(Await(ec));
    // Woken early (WakeBy), the loop sets the timer again.
    auto now = Clock::now();
    // read_by_ moves forward with each message from the host; write_by_ is max except during a
    // write.
    if (now >= read_by_ || now >= write_by_) {
      Close();
    } else if (now >= next_pong_) {
      next_pong_ = now + config_.pong_interval;
      Send(relay::kPong, nullptr);
    }
  }
}

Task<> Tunnel::Serve() {
  auto self = shared_from_this();
  read_by_ = Clock::now() + config_.tunnel_read_timeout;
  asio::co_spawn(ws_.get_executor(), Watch(), asio::detached);
  beast::flat_buffer buf;
  while (Open()) {
    error_code ec;
    // The wait for a message holds a few bytes, not a frame's worth: most
    // tunnels are idle most of the time.
    co_await ws_.async_read_some(buf, 16, Await(ec));
    // If the 16 bytes did not finish the message, the rest is read into the same buffer.
    if (!ec && !ws_.is_message_done()) co_await ws_.async_read(buf, Await(ec));
    if (ec) break;
    read_by_ = Clock::now() + config_.tunnel_read_timeout;
    // Read in place: a stream's bytes are copied once, into its pipe.
    std::string_view frame(static_cast<const char*>(buf.data().data()), buf.size());
    if (config_.tap) config_.tap(fingerprint_, false, frame);
    // A binary message on a tunnel without binary framing is parsed as a JSON message.
    if (binary_ && ws_.got_binary()) {
      if (auto f = relay::DecodeFrame(frame)) DispatchFrame(*f);
    } else if (auto msg = relay::DecodeMessage(frame)) {
      Dispatch(*msg);
    }
    // Empties the buffer for the next message; frame pointed into it.
    buf.consume(buf.size());
  }
  Close();
  Finish();
}

void Tunnel::Finish() {
  // A RoundTrip waiting on this returns kNoTunnel.
  for (auto& [id, p] : pending_) {
    p->failed = true;
    p->answered.Notify();
  }
  pending_.clear();
  // streams_ is emptied first, so anything the pipes' close callbacks do to this tunnel finds no
  // stream.
  auto streams = std::exchange(streams_, {});
  for (auto& [id, st] : streams) st.pipe->Abort();
}

void Tunnel::Dispatch(const relay::TunnelMessage& msg) {
  if (msg.type == relay::kResponse) {
    auto resp = relay::DecodeData<relay::TunnelResponse>(msg);
    if (!resp) return;
    auto it = pending_.find(resp->id);
    if (it == pending_.end()) return;
    it->second->answer = std::move(*resp);
    it->second->answered.Notify();
    // Erasing the entry means a second response with the same id is ignored.
    pending_.erase(it);
  } else if (msg.type == relay::kWsData) {
    auto data = relay::DecodeData<relay::WsData>(msg);
    if (!data) return;
    if (!data->is_binary) return Deliver(data->id, std::move(data->data));
    // Base64 that does not decode is dropped.
    if (auto decoded = Unbase64(data->data)) Deliver(data->id, std::string(AsText(*decoded)));
  } else if (msg.type == relay::kWsClose) {
    auto closed = relay::DecodeData<relay::WsClose>(msg);
    if (closed) End(closed->id);
  } else if (msg.type == relay::kPing || msg.type == relay::kPong) {
    // Proof of life is all they carry.
  } else if (++unknown_logged_ <= kMaxUnknownLogged) {
    Log("relayd", fingerprint_ + ": unknown tunnel message " + Quote(msg.type.substr(0, 64)));
  }
}

void Tunnel::DispatchFrame(const relay::Frame& frame) {
  std::string id(frame.id);
  switch (frame.type) {
    case relay::FrameType::kData:
      return Deliver(id, std::string(frame.payload));
    case relay::FrameType::kClose:
      return End(id);
    case relay::FrameType::kCredit:
      // Credit for an unknown stream is ignored.
      if (auto it = streams_.find(id); it != streams_.end()) it->second.pipe->AddCredit(frame.credit);
      return;
  }
}

void Tunnel::Deliver(const std::string& id, std::string bytes) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // The initial window is too small for a host a few wake-ups away: once the
  // host's end of the stream surely exists, it may send up to the stream's
  // buffer ahead.
  if (binary_ && !std::exchange(it->second.widened, true) && config_.stream_buffer > relay::kStreamWindow) {
    SendFrame(relay::EncodeCredit(id, uint32_t(std::min<size_t>(config_.stream_buffer - relay::kStreamWindow, UINT32_MAX))));
  }
  // An overflow aborts the pipe; the member's side then closes the stream.
  if (!it->second.pipe->Push(std::move(bytes))) {
    Log("relayd", fingerprint_ + ": stream " + id + " dropped: " +
                      (binary_ ? std::string("the host sent past its credit or the relay's buffers are full")
                               : "its member fell " + std::to_string(config_.stream_buffer) +
                                     " bytes behind or the relay's buffers are full"));
  }
}

void Tunnel::End(const std::string& id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // With the entry gone, a later CloseStream for this id sends nothing to the host.
  auto pipe = std::move(it->second.pipe);
  streams_.erase(it);
  pipe->End();
}

Task<Result<relay::TunnelResponse>> Tunnel::RoundTrip(relay::TunnelRequest req) {
  auto self = shared_from_this();
  if (!Open()) co_return Fail(kNoTunnel);
  if (pending_.size() >= config_.max_requests) co_return Fail(kBusy);
  auto pending = std::make_shared<Pending>(ws_.get_executor());
  // Requests and streams share one counter, so the ids ("r1", "s2", "r3") are unique within the
  // tunnel.
  req.id = "r" + std::to_string(next_id_++);
  const std::string id = req.id;
  pending_.emplace(id, pending);
  Send(relay::kRequest, json::ToJson(req));
  const auto deadline = Clock::now() + config_.response_timeout;
  while (!pending->answer && !pending->failed && Clock::now() < deadline) co_await pending->answered.Wait(deadline);
  if (pending->answer) co_return std::move(*pending->answer);
  // Once erased, a late response finds no entry in Dispatch and is dropped.
  pending_.erase(id);
  if (pending->failed) co_return Fail(kNoTunnel);
  co_return Fail(kDeadlineExceeded);
}

Result<std::pair<std::string, std::shared_ptr<StreamPipe>>> Tunnel::OpenStream(relay::TunnelRequest req) {
  if (!Open()) return Fail(kNoTunnel);
  if (streams_.size() >= config_.max_streams) return Fail(kBusy);
  // With credit the host never sends more than its window (the initial one,
  // widened to the stream's buffer); without, the member may fall this far
  // behind.
  size_t limit = std::max<size_t>(config_.stream_buffer, binary_ ? relay::kStreamWindow : 0);
  auto pipe = std::make_shared<StreamPipe>(ws_.get_executor(), limit, buffered_);
  req.id = "s" + std::to_string(next_id_++);
  streams_.emplace(req.id, StreamState{pipe});
  Send(relay::kWsOpen, json::ToJson(req));
  return std::pair{req.id, pipe};
}

Task<Status> Tunnel::SendData(const std::string& id, ByteView bytes) {
  auto self = shared_from_this();
  if (binary_)
    SendFrame(relay::EncodeData(id, bytes));
  else
    Send(relay::kWsData, json::ToJson(relay::WsData{id, Base64(bytes), true}));
  while (Open() && out_bytes_ > kTunnelHighWater) co_await out_drained_.Wait();
  if (!Open()) co_return Fail(kNoTunnel);
  co_return Status{};
}

void Tunnel::CloseStream(const std::string& id, int code, std::string_view reason) {
  // Does nothing when the stream is already gone, for example after the host's close.
  if (streams_.erase(id) == 0) return;
  if (binary_)
    SendFrame(relay::EncodeClose(id, code, reason));
  else
    Send(relay::kWsClose, json::ToJson(relay::WsClose{id, code, std::string(reason)}));
}

void Tunnel::Consumed(const std::string& id, size_t bytes) {
  if (!binary_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Credit in a few large grants rather than one per chunk.
  size_t& owed = it->second.consumed;
  owed += bytes;
  // With a 64 KiB window, 4 KiB reads accumulate until 16 KiB and then go out as one credit frame.
  if (owed < relay::kStreamWindow / 4) return;
  SendFrame(relay::EncodeCredit(id, uint32_t(owed)));
  owed = 0;
}

}  // namespace fwk::relayd
