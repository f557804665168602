// Which team this computer is in: resuming the stored role at start,
// creating a team (this computer becomes its host), joining one with an
// invite code, checking a code before either, switching to another team
// at the next start, and leaving.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/thread_group.h"
#include "api/records.h"
#include "daemon/config.h"
#include "team/invite.h"
#include "team/store.h"

namespace fwk::daemon {

class Runner;
class Runtime;
class StatusBoard;

class Setup {
 public:
  // `close` stops the daemon.
  Setup(const Config& cfg, team::LocalStore& local, StatusBoard& board, Runtime& runtime, Runner& runner,
        const Context& ctx, std::function<void()> close);

  // Starts the stored role's runner; once only, and never fails (problems
  // show as the phase).
  void Start() EXCLUDES(mu_);
  // Both return once the new role runs or failed to.
  Result<void> CreateTeam(std::string_view team_name, std::string_view your_name) EXCLUDES(mu_);
  Result<void> JoinTeam(std::string_view code) EXCLUDES(mu_);
  Result<api::InviteCheck> CheckInvite(const Context& ctx, std::string_view code);
  // Writes a switch request for the next start; exactly one of the two.
  // With cfg.restart that start follows once the answer is out.
  Result<void> Switch(const Context& ctx, std::string_view code, std::string_view parked);
  // Closes the daemon and forgets the team on this computer.
  Result<void> Leave();
  // Leave from a request thread, which the API server waits for: the work
  // happens on a thread of its own, and with cfg.restart the program then
  // starts afresh.
  void LeaveAfterAnswer();

 private:
  Result<std::string> controlURL(const team::Invite& invite);
  static Error joinError(const Error& err);
  // Runs `work` on a thread of its own once the request's answer is out,
  // then, with cfg.restart, starts the program afresh. Once.
  void afterAnswer(std::function<void()> work) EXCLUDES(mu_);

  const Config& cfg_;
  team::LocalStore& local_;
  StatusBoard& board_;
  Runtime& runtime_;
  Runner& runner_;
  const Context& ctx_;
  const std::function<void()> close_;

  // Guards whether a role was started and the after-answer work; taken alone.
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool after_answer_ GUARDED_BY(mu_) = false;
  // Apart from the runtime's threads: its work closes the daemon, which
  // joins those.
  ThreadGroup after_;
};

}  // namespace fwk::daemon
