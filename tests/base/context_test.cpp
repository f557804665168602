/*
 * Checks that cancellation and deadlines flow from a Context to its descendants only, that OnDone
 * callbacks fire once and not after their registration ends, and that Sleep is cut short by
 * cancellation. It also checks that ChangeSignal waiters, keyed by a generation number taken
 * beforehand, wake on Notify, time out or stop on cancel.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "support/eventually.h"

namespace fwk {
namespace {

using namespace std::chrono_literals;

// The grandchild's own one-hour timeout is not what ends it; its parent's cancel reaches it as
// kCanceled.
TEST(Context, CancelReachesChildrenNotParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DeadlineEndsWithoutPolling) {
  Context ctx = Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired = false;
  // The callback fires from the deadline itself, with nothing polling Done or Err.
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(support::Eventually([&] { return fired.load(); }));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

// A child asking for an hour under a parent with one second keeps a deadline no later than the
// parent's.
TEST(Context, ChildKeepsEarlierParentDeadline) {
  Context parent = Context::Background().WithTimeout(1s);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_LE(*child.Deadline(), *parent.Deadline());
}

TEST(Context, SleepWakesOnCancel) {
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  // Sleep returns false when cut short, and the 5s bound is far below the 10s asked for.
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, RegistrationRemovedBeforeEnd) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  { auto reg = ctx.OnDone([&] { ++calls; }); }
  auto kept = ctx.OnDone([&] { ++calls; });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ChangeSignal, WaiterThatTookGenerationBeforeNotifyWakes) {
  ChangeSignal signal;
  uint64_t seen = signal.Generation();
  signal.Notify();  // lands between taking and waiting
  // Wait compares with the generation taken before Notify, so it returns true at once instead of
  // missing the wakeup.
  EXPECT_TRUE(signal.Wait(seen, Context::Background(), 5s));
}

TEST(ChangeSignal, EveryWaiterWakes) {
  ChangeSignal signal;
  uint64_t seen = signal.Generation();
  std::atomic<int> woke = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (signal.Wait(seen, Context::Background(), 10s)) ++woke;
    });
  }
  // Gives the waiters time to reach Wait; a late waiter still wakes, because seen was taken before
  // Notify.
  std::this_thread::sleep_for(20ms);
  signal.Notify();
  // Clearing the jthreads joins them, so all four waits have ended before woke is read.
  waiters.clear();
  EXPECT_EQ(woke, 4);
}

TEST(ChangeSignal, WaitEndsOnTimeoutAndCancel) {
  ChangeSignal signal;
  EXPECT_FALSE(signal.Wait(signal.Generation(), Context::Background(), 10ms));
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(signal.Wait(signal.Generation(), ctx, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace fwk
