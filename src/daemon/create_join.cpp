// Creating a team (this computer becomes its host) and joining one with an
// invite code (it becomes a member), and the check of a code before either.
#include <filesystem>

#include "base/log.h"
#include "daemon/daemon.h"
#include "daemon/switching.h"
#include "mesh/node.h"
#include "paths/paths.h"
#include "relay/urls.h"
#include "team/slug.h"
#include "team/text.h"

namespace fwk::daemon {

namespace {

constexpr auto kLearnLimit = std::chrono::seconds(30);
constexpr auto kServerKeyLimit = std::chrono::seconds(15);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameFingerprint(std::string_view a, std::string_view b) { return !a.empty() && Lower(a) == Lower(b); }

Error AlreadyInTeam(const std::string& role) { return Error("this computer is already in a team (" + role + ")"); }

}  // namespace

Result<void> Daemon::CreateTeam(std::string_view team_name, std::string_view your_name) {
  std::string name(team::TrimSpace(team_name));
  std::string yours(team::TrimSpace(your_name));
  if (name.empty() || yours.empty()) return Fail("team name and your name are required");
  if (std::string role = local_->Get().role; !role.empty()) return Fail(AlreadyInTeam(role));
  std::string slug = team::Slug(yours);
  auto saved = local_->Update([&](team::Local& rec) -> Result<void> {
    rec.role = team::kRoleHost;
    rec.team = name;
    rec.me = team::Member{slug, yours};
    rec.relay_url = cfg_.relay_url;
    rec.joined = Now();
    return {};
  });
  if (!saved) return saved;
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  auto report = std::make_shared<StartReport>();
  spawn([this, report] { runHost(report); });
  // A daemon that closed before the runner began never runs it.
  if (ctx_.Done()) return Fail(*ctx_.Err());
  return report->Wait();
}

Result<void> Daemon::JoinTeam(std::string_view code) {
  auto invite = team::DecodeInvite(code);
  if (!invite) return Fail(Error(kInviteInvalid, invite.error().Text()));
  if (std::string role = local_->Get().role; !role.empty()) return Fail(AlreadyInTeam(role));
  auto server = controlURL(*invite);
  if (!server) return Fail(server.error());
  std::error_code ec;
  std::filesystem::remove_all(paths::Join(cfg_.data_dir, "node"), ec);
  if (ec) return Fail(SystemError("remove", paths::Join(cfg_.data_dir, "node"), ec.value()));
  auto saved = local_->Update([&](team::Local& rec) -> Result<void> {
    rec.role = team::kRoleMember;
    rec.team = invite->team;
    rec.me = team::Member{invite->member, invite->display};
    rec.server = *server;
    rec.fingerprint = invite->fingerprint;
    rec.host_addr = invite->host_addr;
    rec.joined = Now();
    return {};
  });
  if (!saved) return saved;
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  auto report = std::make_shared<StartReport>();
  spawn([this, key = invite->key, report] { runJoin(key, report); });
  Result<void> result = ctx_.Done() ? Result<void>(Fail(*ctx_.Err())) : report->Wait();
  if (result) return result;

  Error err = joinError(result.error());
  (void)local_->Update([](team::Local& rec) -> Result<void> {
    rec = team::Local{};
    return {};
  });
  {
    std::lock_guard lock(mu_);
    started_ = false;
  }
  setPhase(api::kPhaseSetup, err);
  return Fail(err);
}

void Daemon::runJoin(std::string key, std::shared_ptr<StartReport> report) {
  Result<void> up = memberUp(key);
  if (up) {
    if (auto learned = learnTeam(ctx_.WithTimeout(kLearnLimit)); !learned) {
      Log("fwk", "joined, but " + learned.error().Text());
    }
  }
  report->Send(up);
  if (up) memberLoop();
}

Result<std::string> Daemon::controlURL(const team::Invite& invite) {
  if (!invite.server.empty()) return invite.server;
  if (!cfg_.control_url.empty()) return cfg_.control_url;
  if (cfg_.relay_url == kRelayOff) {
    return Fail("the relay is off, so this computer can't find the team server (set FWK_CONTROL_URL)");
  }
  return relay::ControlURL(cfg_.relay_url, invite.fingerprint);
}

Error Daemon::joinError(const Error& err) {
  if (err.Is(mesh::ErrKeyExpired)) return Error(kInviteInvalid, "this invite has expired; ask for a new one");
  if (err.Is(mesh::ErrKeyUsed)) return Error(kInviteInvalid, "this invite has already been used; ask for a new one");
  // The server can't tell a mistyped key from a withdrawn one.
  if (err.Is(mesh::ErrKeyUnknown)) {
    return Error(kInviteInvalid, "this invite isn't valid: check that it was pasted whole, or ask for a new one");
  }
  if (err.Is(mesh::ErrNotJoined) && err.Is(kDeadlineExceeded)) {
    return Error("the team server didn't accept this invite; it may have been revoked. Ask for a new one");
  }
  return err;
}

Result<api::InviteCheck> Daemon::CheckInvite(const Context& ctx, std::string_view code) {
  auto invite = team::DecodeInvite(code);
  if (!invite) return Fail(Error(kInviteInvalid, invite.error().Text()));
  api::InviteCheck check{.team = "", .display = invite->display, .expires = invite->expires, .current = false, .parked = ""};
  team::Local rec = local_->Get();
  // A team that is over for this computer takes a fresh invite as a rejoin.
  if (!rec.role.empty() && rec.ended.empty() && SameFingerprint(invite->fingerprint, rec.fingerprint)) {
    check.team = rec.team;
    check.current = true;
    return check;
  }
  for (const api::ParkedTeam& parked : ListParked(cfg_.teams_dir)) {
    if (SameFingerprint(invite->fingerprint, parked.fingerprint)) {
      check.team = parked.team;
      check.parked = parked.id;
      return check;
    }
  }
  auto server = controlURL(*invite);
  if (!server) return Fail(server.error());
  auto key = mesh::FetchServerKey(ctx.WithTimeout(kServerKeyLimit), *server, cfg_.http);
  if (!key) return Fail(key.error());
  if (auto s = mesh::VerifyServerKey(invite->fingerprint, *key, ""); !s) return Fail(s.error());
  // A rejoin names the team this computer was in.
  const bool rejoin = !rec.role.empty() && SameFingerprint(invite->fingerprint, rec.fingerprint);
  check.team = rejoin ? rec.team : invite->team;
  return check;
}

}  // namespace fwk::daemon
