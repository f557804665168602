// The relay as a region of teams' networks: two nodes that cannot reach each
// other directly meet here and get their connections spliced. Each proves it
// holds the node key it names (proto/region.h), and two are paired only when
// each named the other under the same link ID, so nobody is reached here who
// did not ask. The nodes' own Noise runs over the splice: only ciphertext
// passes, and what the region learns is which node keys meet, when, from
// which addresses, and how many bytes go each way.
//
// Limits: links waiting or open per node key and in all; a fixed buffer per
// direction of a link, so a slow reader slows its writer and nothing queues;
// a time to send the hello, to meet, and for each write.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <map>
#include <memory>
#include <string>

#include "crypto/x25519.h"
#include "net/request.h"
#include "proto/region.h"
#include "relayd/config.h"
#include "relayd/io.h"
#include "relayd/tls_socket.h"

namespace fwk::relayd {

class Region {
 public:
  // Makes the region's X25519 key for this run.
  explicit Region(const Config& config);
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Serves one node's link on a connection whose request named kRegionPath;
  // `buffered` holds what was read past the request head. Returns when the
  // link is over.
  Task<> Serve(TlsSocket& stream, beast::flat_buffer& buffered, const net::Request& req, const std::string& remote);
  // Sends away the nodes still waiting for their peers; on the event loop.
  void Stop();

  // Totals since start, for tests and the benchmark; read from any thread.
  uint64_t LinksSpliced() const { return spliced_; }
  uint64_t BytesSpliced() const { return bytes_; }

 private:
  struct Waiter;
  Task<bool> Answer(TlsSocket& stream, const std::string& error);
  Task<> Splice(Waiter& first, TlsSocket& second, const proto::RegionHello& hello, std::string early,
                const std::string& remote);
  std::string Check(const proto::RegionHello& hello, const std::string& nonce) const;
  void LogLimit(const std::string& what);

  const Config& config_;
  crypto::KeyPair keys_;
  std::string key_text_;
  // The event loop's alone.
  std::map<std::string, std::shared_ptr<Waiter>> waiting_;  // by link ID
  std::map<std::string, size_t> per_node_;                  // links waiting or open, by node key
  size_t links_ = 0;
  bool stopping_ = false;
  std::map<std::string, Clock::time_point> limit_logged_;
  std::atomic<uint64_t> spliced_ = 0;
  std::atomic<uint64_t> bytes_ = 0;
};

}  // namespace fwk::relayd
