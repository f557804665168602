#include "daemon/switching.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "crypto/random.h"
#include "paths/paths.h"
#include "team/slug.h"
#include "team/store.h"
#include "team/text.h"

namespace fwk::daemon {

namespace fs = std::filesystem;

namespace {

constexpr size_t kParkedSuffix = 6;

bool EndsWithTmp(std::string_view name) { return name.ends_with(".tmp"); }

std::string Trimmed(std::string_view s) { return std::string(team::TrimSpace(s)); }

// Stops the apply where a test says, as a kill would.
class Steps {
 public:
  explicit Steps(const detail::StepHook& hook) : hook_(hook) {}
  Status operator()(std::string_view step) const {
    if (hook_ && !hook_(step)) return Fail("stopped before " + std::string(step));
    return {};
  }

 private:
  const detail::StepHook& hook_;
};

// A rename is durable only once its directories are on disk; best effort,
// as a sync that fails leaves nothing worse than before.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SystemError("move " + from + " to", to, errno));
  syncDir(paths::Dir(from));
  if (paths::Dir(to) != paths::Dir(from)) syncDir(paths::Dir(to));
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("remove", path, errno));
  return {};
}

Result<std::vector<std::string>> listNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error("list " + dir + ": " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Error("list " + dir + ": " + ec.message()));
  std::ranges::sort(names);
  return names;
}

// Renames the entries of `from` that `which` picks into `to`, under the same
// names; the first failure stops and is returned.
Status moveEntries(const std::string& from, const std::string& to, const std::function<bool(std::string_view)>& which,
                   const Steps& step) {
  auto names = listNames(from);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    if (!which(name)) continue;
    if (auto s = step("move " + name); !s) return s;
    if (auto s = renamePath(paths::Join(from, name), paths::Join(to, name)); !s) return s;
  }
  return {};
}

Result<std::string> newParkedID(const std::string& teams_dir, std::string_view team_name) {
  std::string slug = team::Slug(team_name);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string id = slug + "-" + Hex(crypto::RandomBytes(3));
    struct stat st {};
    if (::lstat(paths::Join(teams_dir, id).c_str(), &st) != 0 && errno == ENOENT) return id;
  }
  return Fail(Error("no free name for a parked team in " + teams_dir));
}

// Puts the current team aside: the data directory, with its summary
// written inside it first, becomes the parked directory in one rename. Until
// that rename the team is still current; after it, it is parked and listed.
// A computer in no team, or in one that ended, only has its data directory
// emptied.
Status parkCurrent(const std::string& data_dir, const std::string& teams_dir, const Steps& step) {
  auto store = team::LocalStore::OpenLocal(paths::Join(data_dir, "local.json"));
  if (!store) return Fail(store.error());
  team::Local local = (*store)->Get();

  // A team that ended for this computer is not kept to switch back to.
  if (local.role.empty() || !local.ended.empty()) {
    auto names = listNames(data_dir);
    if (!names) return {};
    for (const std::string& name : *names) {
      if (auto s = step("clear " + name); !s) return s;
      std::error_code ec;
      fs::remove_all(paths::Join(data_dir, name), ec);
    }
    return {};
  }

  if (auto s = MakeDirs(teams_dir); !s) return s;
  auto id = newParkedID(teams_dir, local.team);
  if (!id) return Fail(id.error());
  std::string parked_dir = paths::Join(teams_dir, *id);

  // The invite code of an earlier switch must not travel with the team.
  if (auto s = step("delete pending-join"); !s) return s;
  if (auto s = removeFile(paths::Join(data_dir, std::string(kPendingJoinFile))); !s) return s;

  api::ParkedTeam rec{.id = "",
                      .team = local.team,
                      .role = local.role,
                      .me = local.me,
                      .fingerprint = local.fingerprint,
                      .parked_at = Now()};
  std::string summary = paths::Join(data_dir, std::string(kParkedFile));
  if (auto s = step("write parked.json"); !s) return s;
  if (auto s = WriteFileAtomic(summary, json::Encode(rec, 2)); !s) return s;

  if (auto s = step("park"); !s) return s;
  if (auto s = renamePath(paths::Clean(data_dir), parked_dir); !s) {
    ::unlink(summary.c_str());
    return s;
  }
  ::chmod(parked_dir.c_str(), 0700);

  if (auto s = step("make data dir"); !s) return s;
  if (auto s = MakeDirs(data_dir); !s) return s;
  // Half-written files stay where they were written.
  return moveEntries(parked_dir, data_dir, EndsWithTmp, step);
}

// Brings a parked team back in one rename over the emptied data directory.
// The data directory's half-written files go into the parked directory
// first so that they come back with it.
Status unpark(const std::string& parked_dir, const std::string& data_dir, const Steps& step) {
  auto names = listNames(data_dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    // Something the emptying could not delete: mixing it into the team
    // could overwrite the team's own files.
    if (!EndsWithTmp(name)) {
      return Fail(Error("return to " + parked_dir + ": the data directory still holds " + Quote(name)));
    }
  }
  if (auto s = moveEntries(data_dir, parked_dir, EndsWithTmp, step); !s) return s;
  if (auto s = step("unpark"); !s) return s;
  if (auto s = renamePath(parked_dir, paths::Clean(data_dir)); !s) return s;
  // A leftover summary in the data directory is harmless: nothing reads it
  // there and the next park writes it afresh.
  if (auto s = step("delete parked.json"); !s) return s;
  return removeFile(paths::Join(data_dir, std::string(kParkedFile)));
}

}  // namespace

bool ValidParkedID(std::string_view id) {
  if (id.size() < kParkedSuffix + 2) return false;
  std::string_view slug = id.substr(0, id.size() - kParkedSuffix - 1);
  std::string_view suffix = id.substr(id.size() - kParkedSuffix);
  if (id[slug.size()] != '-' || slug.size() > team::kMaxSlugLength) return false;
  if (slug.front() == '-' || slug.back() == '-') return false;
  bool slug_ok =
      std::ranges::all_of(slug, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  bool suffix_ok = std::ranges::all_of(suffix, [](char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); });
  return slug_ok && suffix_ok;
}

Status RequestSwitch(const std::string& teams_dir, std::string_view code_in, std::string_view parked_in,
                     const CheckInviteFn& check_invite) {
  std::string code = Trimmed(code_in);
  std::string parked = Trimmed(parked_in);
  if (!code.empty() && !parked.empty()) return Fail("choose an invite or a parked team, not both");
  if (!parked.empty()) {
    auto teams = ListParked(teams_dir);
    if (std::ranges::none_of(teams, [&](const api::ParkedTeam& t) { return t.id == parked; })) {
      return Fail("that team is no longer on this computer");
    }
    return WriteSwitch(teams_dir, "", parked);
  }
  if (code.empty()) return Fail("paste an invite code");
  auto check = check_invite(code);
  if (!check) return Fail(check.error());
  if (check->current) return Fail("this computer is already in " + check->team);
  if (!check->parked.empty()) return WriteSwitch(teams_dir, "", check->parked);
  return WriteSwitch(teams_dir, code, "");
}

Status WriteSwitch(const std::string& teams_dir, std::string_view code, std::string_view parked) {
  if (code.empty() == parked.empty()) return Fail("switch needs an invite code or a parked team, not both");
  if (auto s = MakeDirs(teams_dir); !s) return s;
  SwitchIntent intent{std::string(code), std::string(parked)};
  return WriteFileAtomic(paths::Join(teams_dir, std::string(kSwitchFile)), json::Encode(intent));
}

Status ApplySwitch(const std::string& data_dir, const std::string& teams_dir) {
  return detail::ApplySwitch(data_dir, teams_dir, nullptr);
}

Status detail::ApplySwitch(const std::string& data_dir, const std::string& teams_dir, const StepHook& hook) {
  Steps step(hook);
  std::string request_file = paths::Join(teams_dir, std::string(kSwitchFile));
  auto text = ReadFile(request_file);
  if (!text) {
    if (text.error().Is(kNotExist)) return {};
    return Fail(text.error());
  }
  if (auto s = step("delete switch.json"); !s) return s;
  if (::unlink(request_file.c_str()) != 0) return Fail(SystemError("remove", request_file, errno));

  auto intent = json::Decode<SwitchIntent>(*text);
  if (!intent) return Fail(Wrap("bad switch request", intent.error()));
  std::string code = Trimmed(intent->code);
  std::string parked = Trimmed(intent->parked);
  if (code.empty() == parked.empty()) return Fail("bad switch request");

  // Only a name the listing itself produced becomes a path, so a request
  // can never reach outside the teams directory.
  std::string parked_dir;
  if (!parked.empty()) {
    auto teams = ListParked(teams_dir);
    if (std::ranges::none_of(teams, [&](const api::ParkedTeam& t) { return t.id == parked; })) {
      return Fail("parked team " + Quote(parked) + " not found");
    }
    parked_dir = paths::Join(teams_dir, parked);
  }

  if (auto s = MakeDirs(data_dir); !s) return s;
  if (auto s = parkCurrent(data_dir, teams_dir, step); !s) return s;

  if (!parked_dir.empty()) return unpark(parked_dir, data_dir, step);
  if (auto s = step("write pending-join"); !s) return s;
  return WriteFileAtomic(paths::Join(data_dir, std::string(kPendingJoinFile)), code);
}

std::vector<api::ParkedTeam> ListParked(const std::string& teams_dir) {
  std::vector<api::ParkedTeam> out;
  std::error_code ec;
  for (fs::directory_iterator it(teams_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!ValidParkedID(name)) continue;
    // A symbolic link is nothing we parked, and could lead anywhere.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    auto text = ReadFile(paths::Join(paths::Join(teams_dir, name), std::string(kParkedFile)));
    if (!text) continue;
    auto rec = json::Decode<api::ParkedTeam>(*text);
    if (!rec) continue;
    rec->id = name;
    out.push_back(std::move(*rec));
  }
  std::ranges::stable_sort(out, std::ranges::greater{}, &api::ParkedTeam::parked_at);
  return out;
}

std::string takePendingJoin(const std::string& data_dir) {
  std::string path = paths::Join(data_dir, std::string(kPendingJoinFile));
  auto text = ReadFile(path);
  if (!text) return "";
  ::unlink(path.c_str());
  return Trimmed(*text);
}

}  // namespace fwk::daemon
