// The host's coordination endpoints: members publish and withdraw shares,
// learn who they are, and read or long-poll the catalog. Who the caller is
// comes from the identity gate, never from a body.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "mesh/network.h"
#include "net/router.h"
#include "peer/wire.h"
#include "team/records.h"
#include "team/store.h"

namespace fwk::peer {

// How long a catalog request with "since" waits for a change.
inline constexpr Clock::duration kCatalogWait = std::chrono::seconds(25);

class Host {
 public:
  Host(std::shared_ptr<team::HostStore> store, std::shared_ptr<mesh::Network> net);

  // Stores the share as `owner`'s, served from `source`, whatever the
  // record says, and wakes waiters. Refused when a file's ID is not the
  // one its share and path give, or the entry cannot be a scanned file.
  Status Publish(std::string_view owner, std::string_view source, team::PublishedShare share);
  Status Unpublish(std::string_view owner, std::string_view share_id);
  // Moves the team record's version so that waiting members ask again.
  void NotifyPresence();
  // What `slug` may see, with each owner's presence from the network.
  team::Catalog Catalog(const Context& ctx, std::string_view slug) const;
  // Returns at once when the version is no longer `since`; otherwise at the
  // next change, after `limit`, or when ctx ends.
  void Wait(const Context& ctx, uint64_t since, Clock::duration limit) const;
  // The team is being deleted: every catalog from now on says so. Returns
  // once each member but `self` has been answered one, after `limit` (for
  // members that are offline), or when ctx ends.
  void Delete(const Context& ctx, std::string_view self, Clock::duration limit);

  // POST /v1/publish, POST /v1/unpublish, GET /v1/team, GET /v1/catalog.
  void Routes(net::Router& router);

  team::HostStore& Store() const { return *store_; }

 private:
  void publish(net::Request& req, net::ResponseWriter& w);
  void unpublish(net::Request& req, net::ResponseWriter& w);
  void teamInfo(net::Request& req, net::ResponseWriter& w);
  void catalog(net::Request& req, net::ResponseWriter& w);
  bool ownerOnline(const Context& ctx, const std::string& source) const;
  // The text of the catalog answer for `slug`, gzipped when asked. The
  // shares in `held` at the same stamp come without their files, marked
  // held. With `deltas`, a share held at an older stamp that this host still
  // has the bucket digests of comes as the files of the buckets that changed
  // since, with its delta.
  std::string answer(const Context& ctx, std::string_view slug, const HeldShares& held, bool deltas, bool gzip,
                     bool deleted) const;
  // Records the bucket digests of `share` as it is now, if new, and tells
  // which buckets changed since stamp `from`: nullopt without `from`, when
  // that stamp is no longer known, or when most buckets did. Runs under the
  // store's lock.
  std::optional<team::ShareDelta> delta(const team::PublishedShare& share, std::optional<Time> from) const
      EXCLUDES(digests_mu_);

  // The bucket digests of a share at one stamp; kept for the last few
  // stamps of each share that members were answered.
  struct Digests {
    Time updated;
    std::vector<uint64_t> buckets;
  };

  const std::shared_ptr<team::HostStore> store_;
  const std::shared_ptr<mesh::Network> net_;
  ChangeSignal changed_;
  mutable std::mutex mu_;
  bool deleted_ = false;             // guarded by mu_
  std::set<std::string> told_;       // guarded by mu_; members answered a deleted catalog
  mutable Mutex digests_mu_;
  // By share ID; each share's stamps oldest first.
  mutable std::map<std::string, std::deque<Digests>, std::less<>> digests_ GUARDED_BY(digests_mu_);
};

}  // namespace fwk::peer
