// Dialling a peer: its direct endpoints and the relay race, and the first
// link through its handshake wins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_group.h"
#include "mesh/datastream.h"

namespace fwk::mesh {

// A link through its handshake, and how it goes.
struct Established {
  Link link;
  std::string path;      // "direct" or "relay"
  std::string endpoint;  // the direct endpoint that answered
};

struct RacePlan {
  std::vector<std::string> endpoints;  // in the order to try them
  // When the relay joins, unless every direct attempt failed before.
  Clock::duration relay_after{};
  std::function<Result<Established>(const Context& ctx, const std::string& endpoint)> direct;
  std::function<Result<Established>(const Context& ctx)> relay;
};

// The first endpoint at once, the others one by one shortly after (at once
// when every attempt so far failed), the relay at `relay_after`; the first
// completed handshake wins and the others give up. Attempts run on `threads`.
Result<Established> Race(const Context& ctx, ThreadGroup& threads, RacePlan plan);

}  // namespace fwk::mesh
