// The peer client: how this computer talks to the others of its team, every
// connection dialled through the team network. It fetches pieces from
// owners for the scheduler, and publishes shares, learns who this device is
// and follows the catalog at the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mesh/network.h"
#include "net/client.h"
#include "sched/source.h"
#include "team/records.h"

namespace fwk::peer {

// The addressed computer runs a peer server without the host endpoints.
inline const ErrorId kNotHost{"not the team host"};

inline constexpr Clock::duration kRequestTimeout = std::chrono::seconds(60);
inline constexpr Clock::duration kLongPollTimeout = std::chrono::seconds(40);
inline constexpr size_t kConnsPerAddress = 16;

class Client final : public sched::Source {
 public:
  explicit Client(std::shared_ptr<mesh::Network> network);

  // Piece `index` of a file version and the owner's hash of it. Fails with
  // sched::kOffline when the owner cannot be reached, with the context's own
  // error once it has ended, and with team::kFileChanged carrying a
  // team::ChangedFile when the owner has another version.
  Result<sched::SourcePiece> Piece(const Context& ctx, std::string_view address, std::string_view share,
                                   std::string_view file, std::string_view version, int64_t index) override;

  // The share goes without its root: the owner's folder path stays here.
  Status Publish(const Context& ctx, std::string_view host, team::PublishedShare share);
  Status Unpublish(const Context& ctx, std::string_view host, std::string_view share_id);
  // The team and this device's member record, as the host knows them;
  // kNotHost from a computer that is not the host.
  Result<team::TeamInfo> TeamInfo(const Context& ctx, std::string_view host);
  // With `wait`, a long poll that the host answers once its version is no
  // longer `since`, or after 25 s. With the catalog this computer holds, the
  // host leaves out the files of shares that did not change and sends only
  // the buckets of files that changed of the others (a host that knows how);
  // the rest is taken from `held`: the result is whole either way.
  Result<team::Catalog> Catalog(const Context& ctx, std::string_view host, uint64_t since, bool wait,
                                const team::Catalog* held = nullptr);

  // Every request but the long poll.
  net::Client& HTTP() { return *http_; }
  // The catalog long poll only.
  net::Client& Long() { return *long_; }

 private:
  // POSTs the JSON; a transport failure comes back as it is.
  Status postJSON(const Context& ctx, const std::string& url, std::string body);

  const std::shared_ptr<mesh::Network> net_;
  std::unique_ptr<net::Client> http_;
  std::unique_ptr<net::Client> long_;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<mesh::Network> network);

}  // namespace fwk::peer
