// A reverse proxy to one backend: plain requests go through with streamed
// answers, and upgraded connections are spliced both ways after the 101.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/client.h"
#include "net/dial.h"
#include "net/request.h"

namespace fwk::net {

struct ProxyOptions {
  std::string backend{};  // "host:port"
  // How to reach it; TCP by default.
  Dialer dialer{};
  // Per request, up to the end of the answer; zero leaves it to the
  // incoming request (long polls pass through).
  Clock::duration timeout{};
  size_t max_idle = 16;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ProxyOptions options);
  // A Handler: copies share one connection pool.
  void operator()(Request& req, ResponseWriter& w) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fwk::net
