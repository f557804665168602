/*
 * Matches a request's raw path against registered patterns and calls the best handler with the
 * bound parameters. Handle splits each pattern into segments once and counts the literal ones.
 * Each request then tries every route in order, decoding path segments one at a time, and keeps
 * the route with the most literals whose method fits. The methods of routes that fit only by path
 * are collected to answer 405.
 */
#include "net/router.h"

#include <set>

#include "base/encoding.h"

namespace fwk::net {

namespace {

// One leading slash is dropped and empty segments are kept: "/a/b/" gives "a", "b", "", and "/"
// gives one empty segment.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" counts, binding a parameter with an empty name.
bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void Router::Handle(std::string method, std::string pattern, Handler handler) {
  Route route;
  route.method = std::move(method);
  route.handler = std::move(handler);
  auto parts = Split(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string seg(parts[i]);
    // Only the last segment can be a rest parameter; elsewhere "{x...}" stays a one-segment
    // parameter named "x...".
    if (IsParam(seg) && seg.ends_with("...}") && i + 1 == parts.size()) {
      route.rest = true;
      seg.erase(seg.size() - 4, 3);  // "{rest...}" names the parameter "rest"
    } else if (!IsParam(seg)) {
      ++route.literals;
    }
    route.segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(route));
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& raw,
                   std::map<std::string, std::string>& params) {
  size_t n = route.segments.size();
  // A rest route needs at least as many segments as the pattern, so "/files/{rest...}" does not
  // match "/files" but matches "/files/" with rest "".
  if (route.rest ? raw.size() < n : raw.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const std::string& seg = route.segments[i];
    if (route.rest && i + 1 == n) {
      std::string joined;
      for (size_t j = i; j < raw.size(); ++j) {
        // Each segment is decoded on its own and rejoined with "/": "a/b%2Fc" binds "a/b/c".
        auto part = Unescape(raw[j], false);
        if (!part) return false;
        if (j > i) joined += '/';
        joined += *part;
      }
      params[seg.substr(1, seg.size() - 2)] = std::move(joined);
      return true;
    }
    auto value = Unescape(raw[i], false);
    // A segment that fails to decode makes the route not match rather than answering 400.
    if (!value) return false;
    if (IsParam(seg)) {
      params[seg.substr(1, seg.size() - 2)] = std::move(*value);
    } else if (*value != seg) {
      return false;
    }
  }
  return true;
}

void Router::operator()(Request& req, ResponseWriter& w) const {
  auto raw = Split(req.raw_path);
  const Route* best = nullptr;
  std::map<std::string, std::string> best_params;
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!Match(route, raw, params)) continue;
    // An empty route method takes any request method.
    bool method_ok = route.method.empty() || route.method == req.method ||
                     (req.method == "HEAD" && route.method == "GET");
    if (!method_ok) {
      // Routes with an empty method never get here, so Allow lists only named methods.
      allowed.insert(route.method);
      continue;
    }
    // An exact method beats the GET fallback of HEAD at the same rank.
    bool better = best == nullptr || route.literals > best->literals ||
                  (route.literals == best->literals && best->method != req.method && route.method == req.method);
    // The comparison is strict, so among equal routes the first added stays.
    if (better) {
      best = &route;
      best_params = std::move(params);
    }
  }
  if (best == nullptr) {
    if (allowed.empty()) {
      w.Send(404, "not found\n");
      return;
    }
    std::string allow;
    // std::set keeps the methods sorted and unique: "GET, POST".
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", allow);
    w.Send(405, "method not allowed\n");
    return;
  }
  req.params = std::move(best_params);
  best->handler(req, w);
}

}  // namespace fwk::net
