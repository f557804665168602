#include "daemon/shares.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "crypto/random.h"
#include "daemon/errors.h"
#include "daemon/runtime.h"
#include "daemon/status_board.h"

namespace fwk::daemon {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kGrantTeam = "team";

const ErrorId kNoSuchShare{"no such share"};

// 8 random bytes in hex.
std::string newID() { return Hex(crypto::RandomBytes(8)); }

// "/footage/" and "/footage" are one folder.
fs::path Clean(const fs::path& p) {
  fs::path clean = p.lexically_normal();
  if (clean.has_parent_path() && !clean.has_filename()) clean = clean.parent_path();
  return clean;
}

// The path with its links resolved as far as it exists: a link to a folder
// names that folder. A part that can't be read (a broken mount) stays as
// written.
fs::path Real(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p : real;
}

// `inner` is `outer` or lies below it.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto [i, o] = std::mismatch(inner.begin(), inner.end(), outer.begin(), outer.end());
  return o == outer.end();
}

// Why `root` can't be shared for lying in, at or around the team folder
// (both absolute and clean), as written or through links. Links are
// resolved only once the path as written is clear of the folder.
std::optional<Error> TeamFolderRefusal(const fs::path& root, const fs::path& folder) {
  auto refusal = [&](const fs::path& path, const fs::path& team) -> std::optional<Error> {
    if (Within(path, team)) {
      return Error(kTeamFolderShare, "can't share " + Quote(root.native()) +
                                         ": it's the team folder or inside it, which shows what your team shares "
                                         "with you; share a folder of your own footage instead");
    }
    if (Within(team, path)) {
      return Error(kTeamFolderShare, "can't share " + Quote(root.native()) + ": it holds the team folder (" +
                                         folder.native() + "); share the folders of your own footage inside it instead");
    }
    return std::nullopt;
  };
  if (auto refused = refusal(root, folder)) return refused;
  return refusal(Real(root), Real(folder));
}

}  // namespace

Shares::Shares(const Config& cfg, team::LocalStore& local, index::Index& idx, StatusBoard& board, Runtime& runtime,
               Publisher& publisher, ChangeSignal& changed, const Context& ctx)
    : cfg_(cfg),
      local_(local),
      idx_(idx),
      board_(board),
      runtime_(runtime),
      publisher_(publisher),
      changed_(changed),
      ctx_(ctx),
      rescanner_(idx) {}

std::vector<team::Share> Shares::List() { return local_.Get().shares; }

Result<team::Share> Shares::Add(std::string_view path, std::vector<std::string> grants) {
  team::Local rec = local_.Get();
  if (rec.role.empty()) return Fail("join or create a team first");
  // The system would see the path only up to the NUL: another folder than
  // the one stored.
  if (path.find('\0') != std::string_view::npos) return Fail("a folder's path can't contain a NUL byte");
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(SystemError("absolute path", path, ec.value()));
  root = Clean(root);
  // Before anything reads the path: inside a stuck mount that would hang.
  for (const std::string& folder : board_.TeamFolders()) {
    if (auto refused = TeamFolderRefusal(root, Clean(folder))) return Fail(*refused);
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(SystemError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("only folders can be shared");
  // Stored and sent as JSON text, such a path could never be read back.
  if (!ValidUtf8(root.native())) {
    return Fail("can't share " + Quote(root.native()) + ": its path is not valid UTF-8; rename the folder first");
  }
  if (grants.empty()) grants = {std::string(kGrantTeam)};

  // Members would see the same footage twice: a folder is shared once, and
  // never inside or around another shared folder.
  const fs::path real = Real(root);
  for (const team::Share& s : rec.shares) {
    const fs::path shared = Real(s.root);
    if (s.root == root.string() || shared == real) return Update(s.id, std::move(grants));
    if (Within(real, shared)) {
      return Fail(Error(kOverlappingShare, "can't share " + Quote(root.native()) + ": it's inside " +
                                               Quote(s.name) + ", which you share already (" + s.root +
                                               "); change who sees " + Quote(s.name) + " instead"));
    }
    if (Within(shared, real)) {
      return Fail(Error(kOverlappingShare, "can't share " + Quote(root.native()) + ": it holds " +
                                               Quote(s.name) + ", which you share already (" + s.root +
                                               "); stop sharing " + Quote(s.name) + " first to share the whole folder instead"));
    }
  }
  team::Share share{.id = newID(),
                    .name = root.filename().string(),
                    .owner = rec.me.slug,
                    .root = root.string(),
                    .grants = std::move(grants),
                    .created = Now()};
  if (auto scanned = idx_.Set(share); !scanned) return Fail(scanned.error());
  Result<void> saved = local_.Update([&](team::Local& r) -> Result<void> {
    r.shares.push_back(share);
    return {};
  });
  if (!saved) {
    idx_.Remove(share.id);
    return Fail(saved.error());
  }
  runtime_.Spawn([this, share] { Publish(share); });
  rescanner_.Poke();
  changed_.Notify();
  return share;
}

Result<team::Share> Shares::Update(std::string_view id, std::vector<std::string> grants) {
  team::Share updated;
  Result<void> saved = local_.Update([&](team::Local& r) -> Result<void> {
    auto it = std::find_if(r.shares.begin(), r.shares.end(), [&](const team::Share& s) { return s.id == id; });
    if (it == r.shares.end()) return Fail(kNoSuchShare);
    it->grants = grants;
    updated = *it;
    return {};
  });
  if (!saved) return Fail(saved.error());
  if (auto scanned = idx_.Set(updated); !scanned) return Fail(scanned.error());
  runtime_.Spawn([this, updated] { Publish(updated); });
  changed_.Notify();
  return updated;
}

Result<void> Shares::Remove(std::string_view id) {
  Result<void> saved = local_.Update([&](team::Local& r) -> Result<void> {
    std::erase_if(r.shares, [&](const team::Share& s) { return s.id == id; });
    return {};
  });
  if (!saved) return saved;
  idx_.Remove(id);
  rescanner_.Poke();
  runtime_.Spawn([this, id = std::string(id)] { publisher_.Unpublish(id); });
  changed_.Notify();
  return {};
}

void Shares::Publish(const team::Share& share) {
  if (auto scanned = idx_.Set(share); !scanned) {
    Log("fwk", "share " + share.name + ": " + scanned.error().Text());
    return;
  }
  publishIndexed(share);
}

void Shares::publishIndexed(const team::Share& share) {
  auto files = idx_.Share(share.id);
  if (!files) return;  // removed meanwhile
  team::PublishedShare published;
  static_cast<team::Share&>(published) = share;
  published.root.clear();  // the folder's path never leaves this computer
  published.files = std::move(files->files);

  std::optional<Status> s = publisher_.Publish(std::move(published));
  // Nothing running yet: published when the team runtime starts.
  if (s && !*s) Log("fwk", "publish " + share.name + ": " + s->error().Text());
}

void Shares::PublishAll() {
  for (const team::Share& share : local_.Get().shares) {
    if (ctx_.Done()) return;
    Publish(share);
  }
}

void Shares::RescanLoop() {
  rescanner_.Run(
      ctx_, [this] { return local_.Get().shares; }, [this](const team::Share& share) { publishIndexed(share); });
}

}  // namespace fwk::daemon
