// The relay's end of one host's tunnel: plain requests go down as "request"
// and wait for their "response"; upgraded connections are streams whose
// bytes go down as "ws_data" and come back into a pipe per stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"
#include "net/websocket.h"
#include "relay/protocol.h"
#include "relayd/config.h"

namespace fwk::relayd {

inline const ErrorId kNoTunnel{"the team's host is not connected to the relay"};
inline const ErrorId kBusy{"too many connections for this team"};

// Bytes from the host for one member's connection. The tunnel's reader only
// queues them, so a member that reads slowly never holds up the others; one
// that falls `limit` bytes behind loses its connection.
class StreamPipe {
 public:
  explicit StreamPipe(size_t limit) : limit_(limit) {}

  // False, and the pipe aborted, when the bytes do not fit.
  bool Push(std::string bytes);
  // Queued bytes stay readable; then the end.
  void End();
  // Drops what is queued and closes the member's connection.
  void Abort();
  bool Aborted();
  // The member's connection, closed by Abort.
  void Attach(std::shared_ptr<net::Stream> member);
  // The next bytes; nullopt at the end, after Abort, or when ctx ends.
  std::optional<std::string> Pop(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  size_t limit_;
  bool ended_ = false;
  bool aborted_ = false;
  std::shared_ptr<net::Stream> member_;
};

class Tunnel {
 public:
  Tunnel(std::string fingerprint, net::WebSocket ws, const Config& config, const Context& parent);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& Fingerprint() const { return fingerprint_; }
  // Reads the host's messages until the tunnel ends, with pongs on a timer;
  // ends every request and stream of the tunnel before it returns.
  void Serve();
  // Ends the tunnel (replaced, or the relay stops); Serve returns soon after.
  void Close();

  // kNoTunnel, kBusy, or the context's error (kDeadlineExceeded when the
  // host takes longer than the configured time).
  Result<relay::TunnelResponse> RoundTrip(const Context& ctx, relay::TunnelRequest req);
  // Sends "ws_open"; the pipe receives what the host sends for the stream.
  Result<std::pair<std::string, std::shared_ptr<StreamPipe>>> OpenStream(relay::TunnelRequest req);
  Status SendData(const std::string& id, ByteView bytes);
  // Forgets the stream and tells the host, unless the host ended it first.
  void CloseStream(const std::string& id, int code, std::string_view reason);

 private:
  struct Pending {
    std::optional<relay::TunnelResponse> answer;
    bool failed = false;
  };

  Status Send(std::string_view type, const json::Ordered& data);
  void Dispatch(const relay::TunnelMessage& msg);
  // Ends the tunnel's requests and streams.
  void Finish();

  const std::string fingerprint_;
  net::WebSocket ws_;
  const Config& config_;
  const Context ctx_;

  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable answered_;
  bool finished_ = false;
  uint64_t next_id_ = 1;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::shared_ptr<StreamPipe>> streams_;
  int unknown_logged_ = 0;
};

}  // namespace fwk::relayd
