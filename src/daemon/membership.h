// Who belongs to the team, decided on the host: invitations (a member
// record, a coordination server user and a single-use key), the invite
// e-mail through the web site, removal, and the member and device lists.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "api/records.h"
#include "daemon/config.h"
#include "team/invite.h"
#include "team/records.h"
#include "team/store.h"

namespace fwk::daemon {

class Runner;
class Runtime;
class TeamTree;

class Membership {
 public:
  Membership(const Config& cfg, team::LocalStore& local, TeamTree& tree, Runtime& runtime, Runner& runner,
             const Context& ctx);

  Result<team::Invite> Invite(std::string_view name, Clock::duration lifetime);
  Result<void> EmailInvite(const Context& ctx, std::string_view address, const team::Invite& invite);
  Result<void> RemoveMember(std::string_view slug);
  // On a member, those of the catalog held.
  std::vector<team::Member> Members();
  Result<std::vector<api::Device>> Devices();

 private:
  const Config& cfg_;
  team::LocalStore& local_;
  TeamTree& tree_;
  Runtime& runtime_;
  Runner& runner_;
  const Context& ctx_;
};

}  // namespace fwk::daemon
