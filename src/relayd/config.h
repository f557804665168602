// Settings of the relay service, from flags and the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fwk::relayd {

// Sees every tunnel frame as it goes over the wire, both ways.
using Tap = std::function<void(const std::string& fingerprint, bool to_host, std::string_view frame)>;

struct Config {
  std::string listen = "0.0.0.0:443";
  // Teams are served at https://<fingerprint>.<domain>/.
  std::string domain;
  // A chain for the domain and *.domain, and its key.
  std::string cert_file;
  std::string key_file;
  // A member's request body.
  uint64_t max_body = 1 << 20;
  // One tunnel message from a host: a 16 MiB answer in base64 with room to
  // spare.
  uint64_t max_message = 24 << 20;
  // Upgraded connections open per team.
  size_t max_streams = 128;
  // Plain requests waiting for their answer, per team.
  size_t max_requests = 64;
  // Tunnels at once.
  size_t max_teams = 10000;
  // Connections open at once: every tunnel, member request and stream holds
  // one; idle and slow ones make room for new ones beyond it.
  size_t max_conns = 16384;
  // Bytes from hosts waiting for slow members: per stream, and all streams
  // together. A stream that would go past either is closed. With binary
  // framing the host is given credit for stream_buffer bytes per stream, so
  // it waits instead.
  size_t stream_buffer = 4 << 20;
  size_t max_buffered = 256 << 20;
  // From a connection's start to the end of its request head.
  Clock::duration header_timeout = std::chrono::seconds(10);

  // The rest is fixed for a deployment; tests shorten it.
  // Registrations between init and tunnel, all teams together.
  size_t max_pending = 10000;
  Clock::duration pong_interval = std::chrono::seconds(30);
  // Hosts ping every 30 s.
  Clock::duration tunnel_read_timeout = std::chrono::seconds(90);
  Clock::duration tunnel_write_timeout = std::chrono::seconds(30);
  // Hosts give up on the coordination server after 30 s.
  Clock::duration response_timeout = std::chrono::seconds(35);
  // From ws_open to the head of the answer.
  Clock::duration upgrade_timeout = std::chrono::seconds(30);
  Clock::duration member_write_timeout = std::chrono::seconds(60);
  Clock::duration registration_ttl = std::chrono::seconds(60);
  Tap tap{};
  // The relay region where nodes without a direct route meet: links waiting
  // or open per node key and in all, and the bytes a link holds in each
  // direction (so at most 2 x region_buffer x region_max_links in all).
  size_t region_links_per_node = 64;
  size_t region_max_links = 4096;
  size_t region_buffer = 64 << 10;
  // How long the first node of a link waits for its peer.
  Clock::duration region_wait = std::chrono::seconds(20);
  // Answers a host that offers the binary framing with it; off, the relay
  // speaks only the JSON messages, as relays did before it.
  bool binary_framing = true;
};

struct Parsed {
  Config config;
  bool help = false;
};

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Flags win over the environment; --help needs nothing else.
Result<Parsed> ParseArgs(const std::vector<std::string>& args, const Getenv& getenv);
std::string Usage();

}  // namespace fwk::relayd
