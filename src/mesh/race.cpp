/*
 * Races connection attempts to one peer on a thread group: direct endpoints start one by one with
 * a stagger, the relay starts at a set delay, and the first completed handshake is kept. The
 * attempts and the deciding loop share a RaceState through a shared_ptr, so attempts can still
 * report after Race has returned; a success that arrives after the decision is dropped and its
 * link destroyed. Cancelling the race's own context makes the losers give up.
 */
#include "mesh/race.h"

#include <optional>

#include "base/thread_annotations.h"

namespace fwk::mesh {

namespace {

using namespace std::chrono_literals;

// Between direct endpoints: the likely one usually answers well within it.
constexpr auto kEndpointStagger = 50ms;

struct RaceState {
  explicit RaceState(Context c) : ctx(std::move(c)) {}
  Mutex mu;
  CondVar cv;
  // Counts attempts that were launched and haven't finished; when it reaches zero with nothing
  // left to start, the race ends.
  int pending GUARDED_BY(mu) = 0;
  bool decided GUARDED_BY(mu) = false;
  std::optional<Established> winner GUARDED_BY(mu);
  std::optional<Error> last GUARDED_BY(mu);
  const Context ctx;
};

}  // namespace

Result<Established> Race(const Context& ctx, ThreadGroup& threads, RacePlan plan) {
  auto race = std::make_shared<RaceState>(ctx.WithCancel());
  auto launch = [&](std::move_only_function<Result<Established>(const Context&)> attempt) {
    {
      MutexLock lock(race->mu);
      // Counted before spawning, so the loop never sees zero while an attempt is still starting.
      race->pending++;
    }
    bool ok = threads.Spawn([race, attempt = std::move(attempt)]() mutable {
      auto r = attempt(race->ctx);
      MutexLock lock(race->mu);
      race->pending--;
      if (r && !race->decided && !race->winner) race->winner = std::move(*r);
      else if (!r) race->last = r.error();
      race->cv.notify_all();
    });
    if (!ok) {
      MutexLock lock(race->mu);
      race->pending--;
      race->last = Error("the mesh node is closed");
    }
  };
  const auto& order = plan.endpoints;
  size_t next = 0;
  auto now = Clock::now();
  Clock::time_point next_at = now;
  bool relay_started = false;
  auto relay_at = now + plan.relay_after;

  std::optional<Established> won;
  std::optional<Error> last;
  {
    auto reg = ctx.OnDone([race] {
      MutexLock lock(race->mu);
      race->cv.notify_all();
    });
    race->mu.lock();
    for (;;) {
      if (race->winner || ctx.Done()) break;
      now = Clock::now();
      // The next endpoint starts once every earlier one has failed or the stagger has passed: if A
      // starts at 0 ms and is still running, B starts at 50 ms; if A fails at 20 ms, B starts at
      // once.
      if (next < order.size() && (race->pending == 0 || now >= next_at)) {
        // launch takes race->mu itself.
        race->mu.unlock();
        std::string e = order[next++];
        launch([direct = plan.direct, e](const Context& c) { return direct(c, e); });
        next_at = Clock::now() + kEndpointStagger;
        race->mu.lock();
        continue;
      }
      if (!relay_started && ((next == order.size() && race->pending == 0) || now >= relay_at)) {
        relay_started = true;
        race->mu.unlock();
        launch(plan.relay);
        race->mu.lock();
        continue;
      }
      if (race->pending == 0) break;
      // Sleeps until the relay's start time or the next endpoint's, whichever is sooner, or until
      // an attempt reports.
      auto until = relay_started ? Clock::time_point::max() : relay_at;
      if (next < order.size()) until = std::min(until, next_at);
      if (until == Clock::time_point::max()) race->cv.wait(race->mu);
      else race->cv.wait_until(race->mu, until);
    }
    race->decided = true;
    won = std::move(race->winner);
    race->winner.reset();
    last = race->last;
    race->mu.unlock();
  }
  race->ctx.Cancel();  // the others give up
  if (won) return std::move(*won);
  if (auto e = ctx.Err(); e && !last) return Fail(*e);
  return Fail(Wrap("no route to the device", last ? *last : Error("it reports no endpoints")));
}

}  // namespace fwk::mesh
