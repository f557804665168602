// Keeping a hosting computer awake: a logind "sleep:idle" inhibitor held
// while wanted, taken over D-Bus through GIO.
#pragma once

#include <string>

#include "base/thread_annotations.h"

namespace fwk::app {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // On: take the hold unless one is held. Off: release a held one. False
  // when taking it failed.
  virtual bool Set(bool on) = 0;
};

class LogindInhibitor : public KeepAwake {
 public:
  // `bus_address` empty: the system bus.
  explicit LogindInhibitor(std::string bus_address = "");
  ~LogindInhibitor() override;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

  bool Set(bool on) override;

 private:
  std::string bus_address_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;  // the inhibitor; closing it lets the computer sleep again
  std::string logged_ GUARDED_BY(mu_);  // the last failure logged, so a lasting one is logged once
};

}  // namespace fwk::app
