/*
 * Runs Setup's team lifecycle: creating a team as host, joining as a member, checking and
 * switching invites, and leaving. Start picks a runner from the saved role. CreateTeam and
 * JoinTeam save the local record, mark started_ and spawn a runner, then wait on its StartReport.
 * A failed join empties the record and clears started_, so setup can be tried again. afterAnswer
 * runs one piece of deferred work on its own thread, and mu_ guards both started_ and
 * after_answer_.
 */
#include <filesystem>

#include "base/log.h"
#include "daemon/errors.h"
#include "daemon/runner.h"
#include "daemon/runtime.h"
#include "daemon/setup.h"
#include "daemon/status_board.h"
#include "daemon/switching.h"
#include "mesh/node.h"
#include "paths/paths.h"
#include "peer/host.h"
#include "relay/urls.h"
#include "team/slug.h"
#include "team/text.h"

namespace fwk::daemon {

namespace {

// Bounds how long CheckInvite waits to fetch the team server's key.
constexpr auto kServerKeyLimit = std::chrono::seconds(15);
// Time for the answer to reach the client before the server goes.
constexpr auto kRelaunchAfter = std::chrono::milliseconds(300);
// Members online are waiting on the catalog and answered at once; this only
// bounds the wait for those that are not.
constexpr auto kTellDeletedLimit = std::chrono::seconds(3);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty first fingerprint never matches, so two unset fingerprints don't count as the same
// team. The comparison ignores case: "AB12" matches "ab12".
bool SameFingerprint(std::string_view a, std::string_view b) { return !a.empty() && Lower(a) == Lower(b); }

Error AlreadyInTeam(const std::string& role) { return Error("this computer is already in a team (" + role + ")"); }

}  // namespace

Setup::Setup(const Config& cfg, team::LocalStore& local, StatusBoard& board, Runtime& runtime, Runner& runner,
             const Context& ctx, std::function<void()> close)
    : cfg_(cfg),
      local_(local),
      board_(board),
      runtime_(runtime),
      runner_(runner),
      ctx_(ctx),
      close_(std::move(close)) {}

// Runs only once, and not at all after CreateTeam or JoinTeam has set started_. A host role runs
// the host with no report. A member role runs the member unless the team has ended. An empty role
// joins only with a pending code.
void Setup::Start() {
  {
    MutexLock lock(mu_);
    if (started_) return;
    started_ = true;
  }
  std::string role = local_.Get().role;
  if (role == team::kRoleHost) {
    runtime_.Spawn([this] { runner_.RunHost(nullptr); });
  } else if (role == team::kRoleMember) {
    // Only leaving or a new invite gets past an ended team.
    if (std::string ended = local_.Get().ended; !ended.empty()) {
      return board_.SetPhase(api::kPhaseError, Error(EndedText(ended)));
    }
    runtime_.Spawn([this] { runner_.RunMember(); });
  } else if (role.empty()) {
    std::string code = takePendingJoin(cfg_.data_dir);
    if (code.empty()) return;
    runtime_.Spawn([this, code] {
      if (Result<void> s = JoinTeam(code); !s) {
        Log("join after switch", s.error().Text());
        board_.SetPhase(api::kPhaseSetup, s.error());
      }
    });
  }
}

// Both names are trimmed first. Setting started_ only after the record is saved keeps a later
// Start from spawning a second runner.
Result<void> Setup::CreateTeam(std::string_view team_name, std::string_view your_name) {
  std::string name(team::TrimSpace(team_name));
  std::string yours(team::TrimSpace(your_name));
  if (name.empty() || yours.empty()) return Fail("team name and your name are required");
  if (std::string role = local_.Get().role; !role.empty()) return Fail(AlreadyInTeam(role));
  std::string slug = team::Slug(yours);
  auto saved = local_.Update([&](team::Local& rec) -> Result<void> {
    rec.role = team::kRoleHost;
    rec.team = name;
    rec.me = team::Member{slug, yours};
    rec.relay_url = cfg_.relay_url;
    rec.joined = Now();
    return {};
  });
  if (!saved) return saved;
  {
    MutexLock lock(mu_);
    started_ = true;
  }
  auto report = std::make_shared<StartReport>();
  runtime_.Spawn([this, report] { runner_.RunHost(report); });
  // A daemon that closed before the runner began never runs it.
  if (ctx_.Done()) return Fail(*ctx_.Err());
  return report->Wait();
}

Result<void> Setup::JoinTeam(std::string_view code) {
  auto invite = team::DecodeInvite(code);
  if (!invite) return Fail(Error(kInviteInvalid, invite.error().Text()));
  if (std::string role = local_.Get().role; !role.empty()) return Fail(AlreadyInTeam(role));
  auto server = controlURL(*invite);
  if (!server) return Fail(server.error());
  std::error_code ec;
  // The node directory is cleared before the member record is written. A missing directory is not
  // an error; any other removal failure stops the join with nothing saved.
  std::filesystem::remove_all(paths::Join(cfg_.data_dir, "node"), ec);
  if (ec) return Fail(SystemError("remove", paths::Join(cfg_.data_dir, "node"), ec.value()));
  auto saved = local_.Update([&](team::Local& rec) -> Result<void> {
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
    MutexLock lock(mu_);
    started_ = true;
  }
  auto report = std::make_shared<StartReport>();
  runtime_.Spawn([this, key = invite->key, report] { runner_.RunJoin(key, report); });
  // When the daemon is already closing, the report is not waited on.
  Result<void> result = ctx_.Done() ? Result<void>(Fail(*ctx_.Err())) : report->Wait();
  if (result) return result;

  // On failure the record is reset to empty and any error from that save is ignored. started_ goes
  // back to false so a new create, join or Start can run, and the board shows the setup phase with
  // the mapped error.
  Error err = joinError(result.error());
  (void)local_.Update([](team::Local& rec) -> Result<void> {
    rec = team::Local{};
    return {};
  });
  {
    MutexLock lock(mu_);
    started_ = false;
  }
  board_.SetPhase(api::kPhaseSetup, err);
  return Fail(err);
}

// Tried in this order: the invite's own server, the configured control URL, then a URL derived
// from the relay and the fingerprint. With the relay set to "off", the last choice is an error.
Result<std::string> Setup::controlURL(const team::Invite& invite) {
  if (!invite.server.empty()) return invite.server;
  if (!cfg_.control_url.empty()) return cfg_.control_url;
  if (cfg_.relay_url == kRelayOff) {
    return Fail("the relay is off, so this computer can't find the team server (set FWK_CONTROL_URL)");
  }
  return relay::ControlURL(cfg_.relay_url, invite.fingerprint);
}

Error Setup::joinError(const Error& err) {
  if (err.Is(mesh::ErrKeyExpired)) return Error(kInviteInvalid, "this invite has expired; ask for a new one");
  if (err.Is(mesh::ErrKeyUsed)) return Error(kInviteInvalid, "this invite has already been used; ask for a new one");
  // The server can't tell a mistyped key from a withdrawn one.
  if (err.Is(mesh::ErrKeyUnknown)) {
    return Error(kInviteInvalid, "this invite isn't valid: check that it was pasted whole, or ask for a new one");
  }
  // Both must hold: the node never joined and the wait ran out.
  if (err.Is(mesh::ErrNotJoined) && err.Is(kDeadlineExceeded)) {
    return Error("the team server didn't accept this invite; it may have been revoked. Ask for a new one");
  }
  return err;
}

// Matching the current team or a parked team answers without any network call. Otherwise the
// server's key is fetched and checked against the invite's fingerprint. For example, a team that
// has ended and has the same fingerprint skips the first check, passes verification and counts as
// a rejoin, so its name comes from the local record.
Result<api::InviteCheck> Setup::CheckInvite(const Context& ctx, std::string_view code) {
  auto invite = team::DecodeInvite(code);
  if (!invite) return Fail(Error(kInviteInvalid, invite.error().Text()));
  api::InviteCheck check{.team = "", .display = invite->display, .expires = invite->expires, .current = false, .parked = ""};
  team::Local rec = local_.Get();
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

Result<void> Setup::Switch(const Context& ctx, std::string_view code, std::string_view parked) {
  // When the switch succeeds and a restart is configured, empty work is scheduled so that only the
  // restart runs.
  auto s = RequestSwitch(cfg_.teams_dir, code, parked, [&](std::string_view c) { return CheckInvite(ctx, c); });
  // The switch is applied by the next start.
  if (s && cfg_.restart) afterAnswer([] {});
  return s;
}

// close_ runs before the files are removed. Removal errors are ignored, so a leave always reports
// success.
Result<void> Setup::Leave() {
  // On the host, leaving deletes the team: members are told while the host
  // still serves, so that they don't wait for it for ever.
  team::Local rec = local_.Get();
  if (auto parts = runtime_.Get(); parts && parts->host_cat && rec.role == team::kRoleHost) {
    parts->host_cat->Delete(ctx_, rec.me.slug, kTellDeletedLimit);
  }
  close_();
  for (const char* entry : {"local.json", "host.json", "control", "node", "cache"}) {
    std::error_code ec;
    std::filesystem::remove_all(paths::Join(cfg_.data_dir, entry), ec);
  }
  return {};
}

void Setup::LeaveAfterAnswer() {
  afterAnswer([this] { (void)Leave(); });
}

// answered is read before the lock, so the delay counts from this call. Only the first call's work
// ever runs, because later calls return at once. Without a restart, the work runs immediately on
// the new thread.
void Setup::afterAnswer(std::function<void()> work) {
  auto answered = Clock::now();
  MutexLock lock(mu_);
  if (after_answer_) return;
  after_answer_ = true;
  after_.Spawn([this, answered, work = std::move(work)] {
    if (cfg_.restart) {
      // For example, a call made at time T runs its work at T plus 300 ms.
      std::this_thread::sleep_until(answered + kRelaunchAfter);
      // Stopped meanwhile: the process is ending, not starting afresh.
      if (ctx_.Done()) return;
    }
    work();
    if (cfg_.restart) cfg_.restart();
  });
}

}  // namespace fwk::daemon
