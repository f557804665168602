/*
 * Context handles share a State; ending a State records the error, wakes sleepers, and runs OnDone
 * callbacks one at a time with its lock released. A child links to its parent through an OnDone
 * registration, so ending a parent ends each child with the parent's error. Deadlines end a
 * context lazily when Err or Sleep notices them, and through one background timer thread that
 * holds only weak references. A Registration unregisters on destruction and waits for its callback
 * if it is running on another thread.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace fwk {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Keyed by increasing id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The id of the callback running now; Reset waits on cv until it changes.
  uint64_t running_id = 0;
  // Lets a callback unregister on the thread that runs it without waiting for itself.
  std::thread::id firing_thread;
  Registration parent_link;  // unregistered when this state goes away
  uint64_t timer_id = 0;     // its entry in the deadline timer, if any

  ~State();
  void End(const Error& why);
};

namespace {

// One thread ends contexts whose deadline passed, so that OnDone callbacks
// run even when nobody polls Done. A context that goes away first takes its
// entry out, so short-lived time limits cost nothing once they are gone.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, so the detached thread never touches a destroyed timer.
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }
  uint64_t Add(Clock::time_point t, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    // A multimap allows equal deadlines; by_id_ keeps the iterator so Remove can find an entry by
    // id.
    auto it = due_.emplace(t, Entry{id, std::move(s)});
    by_id_.emplace(id, it);
    // Wakes the loop so it waits for a new, earlier deadline rather than the old one.
    cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(id); it != by_id_.end()) {
      due_.erase(it->second);
      by_id_.erase(it);
    }
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context::State> state;
  };
  using Due = std::multimap<Clock::time_point, Entry>;

  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be removed while we wait.
      Clock::time_point when = first->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // Only a weak reference: a state already gone just has its entry dropped.
      auto state = first->second.state.lock();
      by_id_.erase(first->second.id);
      due_.erase(first);
      if (state) {
        // End runs callbacks, which may add or remove timers, so mu_ is released first.
        lock.unlock();
        state->End(Error(kDeadlineExceeded));
        state.reset();  // may run ~State, which takes mu_
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Due due_;
  std::map<uint64_t, Due::iterator> by_id_;
  uint64_t next_id_ = 0;
};

}  // namespace

void Context::State::End(const Error& why) {
  std::unique_lock lock(mu);
  // Only the first End counts; a later Cancel or deadline keeps the first error.
  if (err) return;
  err = why;
  cv.notify_all();
  firing_thread = std::this_thread::get_id();
  // A callback that calls OnDone sees err already set, so its new callback runs at once rather
  // than joining this loop.
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    auto fn = std::move(it->second);
    running_id = it->first;
    callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id = 0;
    // Wakes any Reset waiting for this callback to finish.
    cv.notify_all();
  }
  firing_thread = {};
}

Context::State::~State() {
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id);
}

Context Context::Background() {
  static const Context background(std::make_shared<State>());
  return background;
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  // The parent's deadline is copied, so Deadline gives the earliest one without walking up the
  // chain.
  child->deadline = Deadline();
  std::weak_ptr<State> weak = child;
  // The callback runs inside the parent's End, so the parent is alive.
  child->parent_link = OnDone([weak, parent = s_.get()] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(parent->mu);
        why = parent->err;
      }
      // The child ends with the parent's error, so a parent's kDeadlineExceeded stays
      // kDeadlineExceeded.
      c->End(why.value_or(Error(kCanceled)));
    }
  });
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point t) const {
  Context child = WithCancel();
  {
    std::lock_guard lock(child.s_->mu);
    // An inherited deadline that is as early or earlier wins and needs no timer: a parent ending
    // in 5s keeps 5s for WithTimeout(10s).
    if (child.s_->deadline && *child.s_->deadline <= t) return child;
    child.s_->deadline = t;
  }
  uint64_t id = DeadlineTimer::Get().Add(t, child.s_);
  std::lock_guard lock(child.s_->mu);
  child.s_->timer_id = id;
  return child;
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const { s_->End(Error(kCanceled)); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(s_->mu);
    if (s_->err) return s_->err;
    deadline = s_->deadline;
  }
  // A passed deadline ends the context here, even before the timer thread gets to it.
  if (deadline && Clock::now() >= *deadline) {
    s_->End(Error(kDeadlineExceeded));
    std::lock_guard lock(s_->mu);
    return s_->err;
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Clock::duration Context::Remaining(Clock::duration cap) const {
  auto deadline = Deadline();
  if (!deadline) return cap;
  auto left = *deadline - Clock::now();
  // Example: with a 10s cap and 3s left, the result is 3s; after the deadline it is zero.
  if (left < Clock::duration::zero()) return Clock::duration::zero();
  return std::min(left, cap);
}

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  auto deadline = Deadline();
  std::unique_lock lock(s_->mu);
  // The predicate wakes the sleep early when the context ends and ignores spurious wakeups.
  s_->cv.wait_until(lock, deadline ? std::min(until, *deadline) : until,
                    [&] { return s_->err.has_value(); });
  if (s_->err) return false;
  lock.unlock();
  // Woken by the deadline rather than by the end of d, so the context ends now.
  if (deadline && Clock::now() >= *deadline) {
    s_->End(Error(kDeadlineExceeded));
    return false;
  }
  return true;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::unique_lock lock(s_->mu);
    // A context that has already ended runs fn at once on the caller's thread and returns an empty
    // Registration.
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return Registration();
}

Context::Registration::Registration(Registration&& o) noexcept
    : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = s_.lock()) {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // On the firing thread a callback may be unregistering itself, and waiting here would then
    // never end.
    if (s->firing_thread != std::this_thread::get_id()) {
      s->cv.wait(lock, [&] { return s->running_id != id_; });
    }
  }
  id_ = 0;
  s_.reset();
}

}  // namespace fwk
