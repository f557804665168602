#include "relayd/tunnel.h"

#include <thread>

#include "base/encoding.h"
#include "base/log.h"

namespace fwk::relayd {

namespace {

using namespace std::chrono_literals;

// A host must not fill the relay's log.
constexpr int kMaxUnknownLogged = 20;

}  // namespace

bool StreamPipe::Push(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (aborted_ || ended_) return true;
    if (queued_ + bytes.size() <= limit_) {
      queued_ += bytes.size();
      queue_.push_back(std::move(bytes));
      cv_.notify_all();
      return true;
    }
  }
  Abort();
  return false;
}

void StreamPipe::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void StreamPipe::Abort() {
  std::shared_ptr<net::Stream> member;
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
    queue_.clear();
    queued_ = 0;
    member = member_;
    cv_.notify_all();
  }
  if (member) member->Close();
}

bool StreamPipe::Aborted() {
  std::lock_guard lock(mu_);
  return aborted_;
}

void StreamPipe::Attach(std::shared_ptr<net::Stream> member) {
  bool aborted;
  {
    std::lock_guard lock(mu_);
    member_ = member;
    aborted = aborted_;
  }
  if (aborted) member->Close();
}

std::optional<std::string> StreamPipe::Pop(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || ended_ || aborted_ || ctx.Done(); });
  if (aborted_ || queue_.empty()) return std::nullopt;
  std::string out = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= out.size();
  return out;
}

Tunnel::Tunnel(std::string fingerprint, net::WebSocket ws, const Config& config, const Context& parent)
    : fingerprint_(std::move(fingerprint)), ws_(std::move(ws)), config_(config), ctx_(parent.WithCancel()) {}

void Tunnel::Close() { ctx_.Cancel(); }

Status Tunnel::Send(std::string_view type, const json::Ordered& data) {
  std::string frame = relay::EncodeMessage(type, data);
  std::lock_guard lock(write_mu_);
  if (config_.tap) config_.tap(fingerprint_, true, frame);
  auto s = ws_.Write(ctx_.WithTimeout(config_.tunnel_write_timeout), frame, true);
  // A host that stops reading loses its tunnel.
  if (!s) ctx_.Cancel();
  return s;
}

void Tunnel::Serve() {
  std::thread pong([this] {
    while (ctx_.Sleep(config_.pong_interval)) {
      if (!Send(relay::kPong, nullptr)) break;
    }
  });
  for (;;) {
    auto frame = ws_.Read(ctx_.WithTimeout(config_.tunnel_read_timeout));
    if (!frame) break;
    if (config_.tap) config_.tap(fingerprint_, false, frame->data);
    auto msg = relay::DecodeMessage(frame->data);
    if (!msg) continue;
    Dispatch(*msg);
  }
  ctx_.Cancel();
  pong.join();
  Finish();
  ws_.Close(Context::Background().WithTimeout(1s));
}

void Tunnel::Finish() {
  std::map<std::string, std::shared_ptr<StreamPipe>> streams;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    for (auto& [id, p] : pending_) p->failed = true;
    pending_.clear();
    streams.swap(streams_);
    answered_.notify_all();
  }
  for (auto& [id, pipe] : streams) pipe->Abort();
}

void Tunnel::Dispatch(const relay::TunnelMessage& msg) {
  if (msg.type == relay::kResponse) {
    auto resp = relay::DecodeData<relay::TunnelResponse>(msg);
    if (!resp) return;
    std::lock_guard lock(mu_);
    auto it = pending_.find(resp->id);
    if (it == pending_.end()) return;
    it->second->answer = std::move(*resp);
    pending_.erase(it);
    answered_.notify_all();
  } else if (msg.type == relay::kWsData) {
    auto data = relay::DecodeData<relay::WsData>(msg);
    if (!data) return;
    std::shared_ptr<StreamPipe> pipe;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(data->id);
      if (it == streams_.end()) return;
      pipe = it->second;
    }
    std::string bytes;
    if (data->is_binary) {
      auto decoded = Unbase64(data->data);
      if (!decoded) return;
      bytes.assign(AsText(*decoded));
    } else {
      bytes = std::move(data->data);
    }
    // An overflow aborts the pipe; the member's side then closes the stream.
    pipe->Push(std::move(bytes));
  } else if (msg.type == relay::kWsClose) {
    auto closed = relay::DecodeData<relay::WsClose>(msg);
    if (!closed) return;
    std::shared_ptr<StreamPipe> pipe;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(closed->id);
      if (it == streams_.end()) return;
      pipe = std::move(it->second);
      streams_.erase(it);
    }
    pipe->End();
  } else if (msg.type == relay::kPing || msg.type == relay::kPong) {
    // Proof of life is all they carry.
  } else if (++unknown_logged_ <= kMaxUnknownLogged) {
    Log("relayd", fingerprint_ + ": unknown tunnel message " + Quote(msg.type.substr(0, 64)));
  }
}

Result<relay::TunnelResponse> Tunnel::RoundTrip(const Context& ctx, relay::TunnelRequest req) {
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mu_);
    if (finished_ || ctx_.Done()) return Fail(kNoTunnel);
    if (pending_.size() >= config_.max_requests) return Fail(kBusy);
    req.id = "r" + std::to_string(next_id_++);
    pending_.emplace(req.id, pending);
  }
  const std::string id = req.id;
  if (!Send(relay::kRequest, json::ToJson(req))) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(kNoTunnel);
  }
  Context wait = ctx.WithTimeout(config_.response_timeout);
  auto wake = wait.OnDone([this] {
    std::lock_guard lock(mu_);
    answered_.notify_all();
  });
  std::unique_lock lock(mu_);
  answered_.wait(lock, [&] { return pending->answer || pending->failed || wait.Done(); });
  if (pending->answer) return std::move(*pending->answer);
  pending_.erase(id);
  if (pending->failed) return Fail(kNoTunnel);
  return Fail(*wait.Err());
}

Result<std::pair<std::string, std::shared_ptr<StreamPipe>>> Tunnel::OpenStream(relay::TunnelRequest req) {
  auto pipe = std::make_shared<StreamPipe>(config_.stream_buffer);
  {
    std::lock_guard lock(mu_);
    if (finished_ || ctx_.Done()) return Fail(kNoTunnel);
    if (streams_.size() >= config_.max_streams) return Fail(kBusy);
    req.id = "s" + std::to_string(next_id_++);
    streams_.emplace(req.id, pipe);
  }
  if (!Send(relay::kWsOpen, json::ToJson(req))) {
    std::lock_guard lock(mu_);
    streams_.erase(req.id);
    return Fail(kNoTunnel);
  }
  return std::pair{req.id, pipe};
}

Status Tunnel::SendData(const std::string& id, ByteView bytes) {
  return Send(relay::kWsData, json::ToJson(relay::WsData{id, Base64(bytes), true}));
}

void Tunnel::CloseStream(const std::string& id, int code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (streams_.erase(id) == 0) return;
  }
  Send(relay::kWsClose, json::ToJson(relay::WsClose{id, code, std::string(reason)}));
}

}  // namespace fwk::relayd
