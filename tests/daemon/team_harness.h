// Whole computers on loopback for the team tests: each one its own fwkd
// process with its own home, the real fwk-relayd over TLS with a CA that
// openssl makes for the test run, and the fwk command line. Names under
// relay.test and site.test resolve to loopback through the daemons' own
// resolver setting.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "client/client.h"
#include "support/certs.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/relayd.h"
#include "team/records.h"

namespace fwk::daemon::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kRelayDomain = "relay.test";
inline const std::string kSiteName = "site.test";

using support::BuildDir;
using support::Certs;
using support::Eventually;
using support::Process;
using support::TempDir;

// The real relay service on a free loopback port.
class Relay {
 public:
  explicit Relay(const fs::path& log)
      : process_("fwk-relayd",
                 {"--listen", "127.0.0.1:0", "--domain", kRelayDomain, "--cert", Certs::Get().cert, "--key",
                  Certs::Get().key},
                 {}, log) {
    Eventually([&] { return !(address_ = support::RelayAddress(process_.Output())).empty(); }, 30s);
  }
  const std::string& Address() const { return address_; }
  std::string Output() const { return process_.Output(); }

 private:
  Process process_;
  std::string address_;
};

struct CliResult {
  int code = -1;
  std::string out;
};

// One computer: a home of its own and the fwkd that runs on it, started and
// stopped as the test says.
class Computer {
 public:
  Computer(const fs::path& root, std::string name, std::vector<std::string> env)
      : name_(std::move(name)), home_(root / name_), env_(std::move(env)) {
    fs::create_directories(home_);
    env_.push_back("FWK_HOME=" + home_.string());
    env_.push_back("FWK_HOSTNAME=" + name_);
    env_.push_back("FWK_RELAY_MAP_URL=off");
    env_.push_back("FWK_VERBOSE=1");
  }
  ~Computer() { Kill(); }

  const std::string& Name() const { return name_; }
  const fs::path& Home() const { return home_; }
  fs::path DataDir() const { return home_ / "fwkd"; }
  std::vector<std::string>& Env() { return env_; }

  // Starts fwkd without waiting for anything.
  void Launch() {
    ++runs_;
    fwkd_ = std::make_unique<Process>("fwkd", std::vector<std::string>{}, env_, LogPath(runs_));
  }
  // Starts fwkd and waits until its API answers.
  bool Start() {
    Launch();
    return Eventually([&] { return Api().Ping(Context::Background()).has_value() || fwkd_->Wait(0ms) >= 0; }, 60s) &&
           fwkd_->Wait(0ms) < 0;
  }
  // The exit status, or -1 when it did not stop in time.
  int Stop(int sig = SIGTERM) {
    if (!fwkd_) return 0;
    fwkd_->Signal(sig);
    int code = fwkd_->Wait(30s);
    fwkd_.reset();
    return code;
  }
  void Kill() {
    if (fwkd_) Stop(SIGKILL);
  }
  bool Running() { return fwkd_ && fwkd_->Wait(0ms) < 0; }
  pid_t Pid() const { return fwkd_ ? fwkd_->Pid() : -1; }

  client::Client Api() const {
    auto token = ReadFile(home_ / "run/token");
    return client::Client((home_ / "run/fwkd.sock").string(), token ? *token : "");
  }
  api::Status Status() const {
    auto st = Api().Status(Context::Background().WithTimeout(10s));
    if (st) return *st;
    api::Status none;
    none.phase = "<" + st.error().Text() + ">";
    return none;
  }
  bool WaitPhase(std::string_view phase, Clock::duration limit = 60s) const {
    return Eventually([&] { return Status().phase == phase; }, limit);
  }

  // Runs the command line against this computer.
  CliResult Fwk(std::vector<std::string> args) {
    fs::path log = home_ / ("fwk-" + std::to_string(++cli_runs_) + ".log");
    Process p("fwk", std::move(args), env_, log);
    CliResult r;
    r.code = p.Wait(200s);
    r.out = p.Output();
    return r;
  }

  team::Local Local() const {
    auto text = ReadFile(DataDir() / "local.json");
    if (!text) return {};
    auto rec = json::Decode<team::Local>(*text);
    return rec ? *rec : team::Local{};
  }

  // Everything every run of fwkd on this computer printed.
  std::string Logs() const {
    std::string out;
    for (int i = 1; i <= runs_; ++i) out += ReadFile(LogPath(i)).value_or("");
    return out;
  }
  std::string LastLog() const { return ReadFile(LogPath(runs_)).value_or(""); }

 private:
  fs::path LogPath(int run) const { return home_ / ("fwkd-" + std::to_string(run) + ".log"); }

  std::string name_;
  fs::path home_;
  std::vector<std::string> env_;
  std::unique_ptr<Process> fwkd_;
  int runs_ = 0;
  int cli_runs_ = 0;
};

// Shares a folder (made with one file) from a computer whose fwkd is
// stopped; it is published when the computer's team runtime starts.
inline team::Share SeedShare(const Computer& c, const std::string& id, const std::string& name) {
  fs::path folder = c.Home() / "footage" / name;
  fs::create_directories(folder);
  (void)WriteFileAtomic(folder / "clip.mov", std::string(4096, 'x'));
  team::Local rec = c.Local();
  team::Share share{.id = id, .name = name, .owner = rec.me.slug, .root = folder.string(), .grants = {"team"},
                    .created = Now()};
  rec.shares.push_back(share);
  (void)WriteFileAtomic(c.DataDir() / "local.json", json::Encode(rec, 2));
  return share;
}

// The share of that ID in the catalog a computer last took in.
inline std::optional<team::PublishedShare> FindShare(const team::Local& rec, const std::string& id) {
  if (!rec.catalog) return std::nullopt;
  for (const auto& s : rec.catalog->shares) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// The settings that send a computer's HTTPS through the test relay and site.
inline std::vector<std::string> RelayEnv(const std::string& relay_address, const std::string& site_address = "") {
  std::string resolve = kRelayDomain + "=" + relay_address + ",." + kRelayDomain + "=" + relay_address;
  if (!site_address.empty()) resolve += "," + kSiteName + "=" + site_address;
  return {"FWK_RELAY=https://" + kRelayDomain, "FWK_RESOLVE=" + resolve, "FWK_EXTRA_CA=" + Certs::Get().ca};
}

// The value after "label:" on a line of the command line's readable output.
inline std::string Field(const std::string& out, const std::string& label) {
  size_t at = out.find(label + ":");
  if (at == std::string::npos) return "";
  size_t start = out.find_first_not_of(' ', at + label.size() + 1);
  return out.substr(start, out.find('\n', start) - start);
}

}  // namespace fwk::daemon::testing
