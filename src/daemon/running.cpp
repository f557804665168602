/*
 * Starts the daemon inside this process and keeps it running until Stop. Start takes a file lock
 * in the data directory, waiting for a previous copy to let go. It then refuses to run if a daemon
 * already answers on the socket, binds the API listener and starts the daemon. Finally it serves
 * the API on a thread owned by the returned Running. Start records the socket file's device and
 * inode after binding, so Stop removes the socket only while that same file is still there. The
 * lock is released last.
 */
#include "daemon/running.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "daemon/api.h"
#include "daemon/switching.h"
#include "daemon/token.h"
#include "net/client.h"
#include "paths/paths.h"

namespace fwk::daemon {

namespace {

constexpr auto kLockWait = std::chrono::seconds(15);
constexpr auto kLockRetry = std::chrono::milliseconds(200);

// Only a "locked" error is retried, every 200 ms until the deadline: with the 15 s wait that is
// about 75 tries. Any other error from TryLock returns at once.
Result<FileLock> acquireLock(const std::string& path, Clock::duration wait) {
  if (auto s = MakeDirs(paths::Dir(path)); !s) return Fail(s.error());
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto lock = FileLock::TryLock(path);
    if (lock) return lock;
    if (!lock.error().Is(kLocked)) return lock;
    if (Clock::now() >= deadline) return Fail("another copy of Framewick is already running");
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Any answer, even a refusal, means a daemon lives there.
bool Answers(const std::string& socket) {
  net::Client http({.unix_socket = socket});
  net::ClientRequest req{.method = "GET", .url = "http://fwkd/v1/status"};
  return bool(http.Do(Context::Background().WithTimeout(std::chrono::seconds(2)), std::move(req)));
}

}  // namespace

Result<std::unique_ptr<Running>> Start(Config cfg) {
  if (cfg.data_dir.empty()) cfg.data_dir = paths::DataDir();
  if (cfg.teams_dir.empty()) cfg.teams_dir = paths::DefaultTeamsDir(cfg.data_dir);
  auto lock = acquireLock(paths::LockFile(cfg.data_dir), kLockWait);
  if (!lock) return Fail(lock.error());
  // From here on a failure returns, and the lock goes with `lock`.

  if (auto s = ApplySwitch(cfg.data_dir, cfg.teams_dir); !s) Log("fwk", "switching teams: " + s.error().Text());

  auto d = Daemon::New(cfg);
  if (!d) return Fail(d.error());
  auto token = LoadOrCreateToken(paths::TokenFile());
  if (!token) return Fail(token.error());

  std::string socket = paths::Socket();
  // The lock file lies in the data directory but the socket path does not depend on it. A daemon
  // using another data directory holds another lock, so this check is what refuses it.
  if (Answers(socket)) return Fail("another fwkd is already running on " + socket);

  auto listener = ListenAPI(socket);
  if (!listener) return Fail(listener.error());
  if (auto s = MakeDirs(paths::Staging()); !s) return Fail(s.error());

  (*d)->Start();
  // Taken after the bind, so it identifies the socket file this process created.
  struct stat st {};
  ::stat(socket.c_str(), &st);
  auto running = std::unique_ptr<Running>(
      new Running(std::move(*d), *token, socket, st.st_dev, st.st_ino, std::move(*lock)));
  // The raw pointer stays valid because Stop, which the destructor calls, joins api_ before any
  // member is destroyed.
  running->api_.Spawn([r = running.get(), l = std::make_shared<net::Listener>(std::move(*listener))] {
    if (auto s = ServeAPI(*r->daemon_, std::move(*l), r->token_); !s) Log("fwk api", s.error().Text());
  });
  return running;
}

Running::Running(std::unique_ptr<Daemon> d, std::string token, std::string socket, dev_t dev, ino_t ino,
                 FileLock lock)
    : daemon_(std::move(d)),
      token_(std::move(token)),
      socket_(std::move(socket)),
      socket_dev_(dev),
      socket_ino_(ino),
      lock_(std::move(lock)) {}

Running::~Running() { Stop(); }

// The daemon is closed before the join, and the socket is removed before the lock is released.
// Until then no new daemon can take the lock.
void Running::Stop() {
  daemon_->Close();
  api_.JoinAll();
  struct stat st {};
  // A different device or inode means another daemon replaced the socket file, so it is left
  // alone.
  if (!socket_.empty() && ::stat(socket_.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    ::unlink(socket_.c_str());
  }
  // Clearing the path makes a second Stop, such as the destructor's after an explicit call, skip
  // the unlink.
  socket_.clear();
  lock_.reset();
}

}  // namespace fwk::daemon
