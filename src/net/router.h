// Routes by method and path pattern. "/v1/items/{id}" binds one segment; a
// last segment "{rest...}" binds the rest of the path. Segments are matched
// escaped and decoded one by one, so "a%2Fb" is one value "a/b".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/request.h"

namespace fwk::net {

class Router {
 public:
  // An empty method matches any. A more literal pattern wins over a less
  // literal one; among equals, the first added.
  void Handle(std::string method, std::string pattern, Handler handler);
  // 404 when no pattern fits the path, 405 (with Allow) when none takes the
  // method; HEAD falls back to GET.
  void operator()(Request& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool rest = false;
    int literals = 0;
    Handler handler;
  };
  static bool Match(const Route& route, const std::vector<std::string_view>& raw,
                    std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
};

}  // namespace fwk::net
