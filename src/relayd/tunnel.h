// The relay's end of one host's tunnel: plain requests go down as "request"
// and wait for their "response"; upgraded connections are streams whose
// bytes go down as "ws_data" and come back into a pipe per stream. It lives
// on the relay's event loop.
#pragma once

#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/error.h"
#include "relay/frame.h"
#include "relay/protocol.h"
#include "relayd/config.h"
#include "relayd/io.h"
#include "relayd/tls_socket.h"

namespace fwk::relayd {

inline const ErrorId kNoTunnel{"the team's host is not connected to the relay"};
inline const ErrorId kBusy{"too many connections for this team"};

// Bytes waiting in the relay for slow members, all streams together.
struct Buffered {
  size_t bytes = 0;
  size_t limit = 0;
};

// Bytes from the host for one member's connection. The tunnel's reader only
// queues them, so a member that reads slowly never holds up the others; one
// that falls `limit` bytes behind (or finds the relay's buffers full) loses
// its connection.
class StreamPipe {
 public:
  StreamPipe(const asio::any_io_executor& ex, size_t limit, Buffered& total)
      : wake_(ex), limit_(limit), total_(total), credited_(ex) {}
  ~StreamPipe() { total_.bytes -= queued_; }

  // False, and the pipe aborted, when the bytes do not fit.
  bool Push(std::string bytes);
  // Queued bytes stay readable; then the end.
  void End();
  // Drops what is queued and closes the member's connection.
  void Abort();
  bool Aborted() const { return aborted_; }
  // Closes the member's connection on Abort.
  void Attach(std::function<void()> close_member);
  // The next bytes; nullopt at the end, after Abort, or at the deadline.
  Task<std::optional<std::string>> Pop(Clock::time_point deadline = Clock::time_point::max());

  // With binary framing, bytes the host will still take on this stream.
  void AddCredit(uint32_t bytes);
  // Up to `want` bytes of it, once there are any; 0 after Abort.
  Task<size_t> TakeCredit(size_t want);

 private:
  Signal wake_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  const size_t limit_;
  Buffered& total_;
  bool ended_ = false;
  bool aborted_ = false;
  std::function<void()> close_member_;
  uint64_t credit_ = relay::kStreamWindow;
  Signal credited_;
};

using TunnelSocket = beast::websocket::stream<TlsSocket>;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // `binary`: the host asked for the binary framing and was answered with it.
  Tunnel(std::string fingerprint, TunnelSocket ws, bool binary, const Config& config, Buffered& buffered);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& Fingerprint() const { return fingerprint_; }
  bool Binary() const { return binary_; }
  // Reads the host's messages until the tunnel ends, with pongs on a timer;
  // ends every request and stream of the tunnel before it returns. An idle
  // tunnel is this and its timer: the writer runs only while there is
  // something to send.
  Task<> Serve();
  // Ends the tunnel (replaced, or the relay stops); Serve returns soon after.
  void Close();

  // kNoTunnel, kBusy or kDeadlineExceeded (the host took longer than the
  // configured time).
  Task<Result<relay::TunnelResponse>> RoundTrip(relay::TunnelRequest req);
  // Sends "ws_open"; the pipe receives what the host sends for the stream.
  Result<std::pair<std::string, std::shared_ptr<StreamPipe>>> OpenStream(relay::TunnelRequest req);
  // Returns once the tunnel has room for more.
  Task<Status> SendData(const std::string& id, ByteView bytes);
  // Forgets the stream and tells the host, unless the host ended it first.
  void CloseStream(const std::string& id, int code, std::string_view reason);
  // The member took `bytes` of the stream; with binary framing the host
  // may send that much more.
  void Consumed(const std::string& id, size_t bytes);

 private:
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : answered(ex) {}
    std::optional<relay::TunnelResponse> answer;
    bool failed = false;
    Signal answered;
  };

  struct Out {
    std::string data;
    bool text = true;
  };
  // Queues one message; the writer sends it in order.
  void Send(std::string_view type, const json::Ordered& data);
  void SendFrame(std::string frame);
  // Starts the writer unless it runs.
  void Queue(Out out);
  Task<> Write();
  // Sends pongs and ends the tunnel at its read or write deadline.
  Task<> Watch();
  // Brings the timer forward to `t` when it is set later.
  void WakeBy(Clock::time_point t);
  void Dispatch(const relay::TunnelMessage& msg);
  void DispatchFrame(const relay::Frame& frame);
  // Host bytes for a stream, whichever framing brought them.
  void Deliver(const std::string& id, std::string bytes);
  void End(const std::string& id);
  // Ends the tunnel's requests and streams.
  void Finish();
  bool Open() const { return !closed_; }

  const std::string fingerprint_;
  TunnelSocket ws_;
  const bool binary_;
  const Config& config_;
  Buffered& buffered_;

  bool closed_ = false;
  std::deque<Out> out_;
  size_t out_bytes_ = 0;
  bool writing_ = false;
  Signal out_drained_;
  // One timer for pongs and both deadlines.
  asio::steady_timer timer_;
  Clock::time_point next_pong_;
  Clock::time_point read_by_;
  Clock::time_point write_by_ = Clock::time_point::max();

  uint64_t next_id_ = 1;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  struct StreamState {
    std::shared_ptr<StreamPipe> pipe;
    // Taken by the member and not yet credited to the host.
    size_t consumed = 0;
    // With binary framing: the window was widened past the initial one.
    bool widened = false;
  };
  std::map<std::string, StreamState> streams_;
  int unknown_logged_ = 0;
};

}  // namespace fwk::relayd
