// Stand-ins for what a shell gives the app service, recording what the
// service asked of them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/service.h"

namespace fwk::app::testing {

// Call records are added under a mutex, so the service's threads can add while a test takes. Take
// returns everything since the last Take and leaves the list empty.
class Recorder {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A team folder that mounts at /mnt/team.
class FakeDomain : public Domain {
 public:
  // mounted is the starting path, empty meaning unmounted. Problem returns problem unchanged.
  explicit FakeDomain(std::string mounted = "", std::string problem = "")
      : path_(std::move(mounted)), problem_(std::move(problem)) {}
  Status Add(std::string_view name) override {
    calls.Add("add " + std::string(name));
    // Succeeds whatever the name, and always mounts at the same path.
    SetPath("/mnt/team");
    return {};
  }
  Status Remove() override {
    calls.Add("remove");
    SetPath("");
    return {};
  }
  std::string Path() override {
    // Path and SetPath share mu_, so a read from another thread sees each change whole.
    std::lock_guard lock(mu_);
    return path_;
  }
  void Signal() override { calls.Add("signal"); }
  std::string Problem() override { return problem_; }
  Recorder calls;

 private:
  void SetPath(std::string p) {
    std::lock_guard lock(mu_);
    path_ = std::move(p);
  }
  std::mutex mu_;
  std::string path_;
  std::string problem_;
};

class FakeKeepAwake : public KeepAwake {
 public:
  // Always reports success, and only records which way it was asked.
  bool Set(bool on) override {
    calls.Add(on ? "on" : "off");
    return true;
  }
  Recorder calls;
};

class FakeDesktop : public Desktop {
 public:
  Result<json::Ordered> PickFolder(std::string_view from) override {
    calls.Add("pick " + std::string(from));
    // Whatever from is, the answer is the same string; Reveal answers null.
    return json::Ordered("/chosen");
  }
  Result<json::Ordered> Reveal(const std::string& path) override {
    calls.Add("reveal " + path);
    return json::Ordered(nullptr);
  }
  Recorder calls;
};

}  // namespace fwk::app::testing
