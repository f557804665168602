// A daemon started in this process under the single-instance lock, with its
// API served on the socket.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/thread_group.h"
#include "daemon/config.h"
#include "daemon/daemon.h"

namespace fwk::daemon {

class Running {
 public:
  ~Running();
  Daemon& daemon() { return *daemon_; }
  const std::string& Token() const { return token_; }
  // Closes the daemon, removes its socket unless a newer daemon owns it now,
  // and releases the lock.
  void Stop();

 private:
  friend Result<std::unique_ptr<Running>> Start(Config cfg);
  Running(std::unique_ptr<Daemon> d, std::string token, std::string socket, dev_t dev, ino_t ino, FileLock lock);

  std::unique_ptr<Daemon> daemon_;
  std::string token_;
  std::string socket_;
  dev_t socket_dev_;
  ino_t socket_ino_;
  std::optional<FileLock> lock_;
  ThreadGroup api_;
};

// Starts the daemon in this process: takes the lock (waiting up to 15 s),
// applies a pending team switch, creates the daemon and its token, binds the
// socket and serves the API on a thread of its own.
Result<std::unique_ptr<Running>> Start(Config cfg);

}  // namespace fwk::daemon
