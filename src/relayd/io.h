// What the relay's event loop is made of: one thread runs every connection
// and tunnel as a coroutine, so nothing here takes a lock. A connection's
// time limits close its socket; the operation waiting on it then fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <functional>
#include <memory>

#include "base/context.h"

namespace fwk::relayd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
template <class T = void>
using Task = asio::awaitable<T>;

inline constexpr auto kAwait = asio::use_awaitable;
inline auto Await(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Wakes every coroutine waiting on it. Waiters check their condition before
// they wait, and there is one thread, so no wake-up is lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void Notify() { timer_.cancel(); }
  // Until Notify or the deadline.
  Task<> Wait(Clock::time_point deadline = Clock::time_point::max()) {
    // Setting the expiry cancels every wait: waiters that share a signal
    // share its deadline, and leave it as it is.
    if (timer_.expiry() != deadline) timer_.expires_at(deadline);
    error_code ec;
    co_await timer_.async_wait(Await(ec));
  }

 private:
  asio::steady_timer timer_;
};

// Calls `expire` once when the time armed last runs out.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::function<void()> expire)
      : state_(std::make_shared<State>(ex, std::move(expire))) {
    asio::co_spawn(ex, Watch(state_), asio::detached);
  }
  ~Deadline() {
    state_->stopped = true;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(Clock::duration d) { state_->timer.expires_after(d); }
  void Disarm() { state_->timer.expires_at(Clock::time_point::max()); }

 private:
  struct State {
    State(const asio::any_io_executor& ex, std::function<void()> f)
        : timer(ex, Clock::time_point::max()), expire(std::move(f)) {}
    asio::steady_timer timer;
    std::function<void()> expire;
    bool stopped = false;
  };
  static Task<> Watch(std::shared_ptr<State> s) {
    while (!s->stopped) {
      error_code ec;
      co_await s->timer.async_wait(Await(ec));
      if (!s->stopped && s->timer.expiry() <= Clock::now()) {
        s->expire();
        co_return;
      }
    }
  }
  std::shared_ptr<State> state_;
};

}  // namespace fwk::relayd
