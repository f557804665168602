#include "daemon/pins.h"

#include <algorithm>

#include "base/log.h"
#include "daemon/runtime.h"
#include "daemon/team_tree.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

Pins::Pins(team::LocalStore& local, piece::Cache& cache, TeamTree& tree, Runtime& runtime, ChangeSignal& changed,
           const Context& ctx)
    : local_(local), cache_(cache), tree_(tree), runtime_(runtime), changed_(changed), ctx_(ctx) {}

Result<void> Pins::SetPinned(std::string_view id, bool pinned) {
  auto snapshot = tree_.Snapshot();
  const Tree& t = *snapshot;
  const Tree::Node at = t.Find(id);
  if (at == Tree::kNone) return Fail(kNoSuchItem);
  std::vector<Tree::Node> targets = t.FilesBelow(at);
  std::vector<std::string> ids;
  ids.reserve(targets.size());
  for (Tree::Node n : targets) ids.push_back(t.Id(n));
  std::vector<std::string> all = tree_.SetPins(ids, pinned);
  cache_.SetPinnedFiles(PinnedFiles(all));
  Result<void> saved = local_.Update([&](team::Local& rec) -> Result<void> {
    rec.pins = all;
    return {};
  });
  if (!saved) return saved;
  for (Tree::Node n : targets) {
    if (t.Local(n)) continue;
    piece::Key key = t.Key(n);
    if (pinned) {
      if (auto file = cache_.File(key, t.File(n)->size)) (*file)->SetPinned(true);
      cache_.UnpinOthers(key);
      continue;
    }
    // Freed: the local copy goes, every version of it, unless another pin
    // still keeps it. The team folder drops the kernel's pages on the
    // change this makes.
    key.version.clear();
    cache_.UnpinOthers(key);
    cache_.Drop(key);
  }
  runtime_.Spawn([this] { Refill(); });
  changed_.Notify();
  return {};
}

void Pins::Refill() {
  std::set<std::string> pins = tree_.Pins();
  if (pins.empty()) return;
  std::shared_ptr<const Parts> parts = runtime_.Get();
  std::shared_ptr<sched::Fetcher> fetch = parts ? parts->fetch : nullptr;
  auto snapshot = tree_.Snapshot();
  const Tree& t = *snapshot;
  std::vector<sched::FileRef> filling;
  for (const std::string& id : pins) {
    const Tree::Node n = t.Find(id);
    // Pins of files the catalog no longer lists stay, for when they return.
    if (n == Tree::kNone || t.IsDir(n) || t.Local(n)) continue;
    const api::Item item = t.Item(n);
    // Flagged even while nothing can be fetched: eviction must spare what
    // an earlier run filled.
    auto file = cache_.File(t.Key(n), item.size);
    if (!file) {
      Log("pin " + item.name, file.error().Text());
      continue;
    }
    (*file)->SetPinned(true);
    cache_.UnpinOthers(t.Key(n));
    if (fetch && item.online && (*file)->Present().bytes != item.size) {
      sched::FileRef ref = t.Ref(n);
      fetch->Fill(ref);
      filling.push_back(std::move(ref));
    }
  }
  // A kept file that becomes whole is a visible change (its emblem, the
  // transfers list): told once it is, one file after the other.
  for (const sched::FileRef& ref : filling) {
    if (fetch->Ensure(ctx_, ref, 0, piece::PieceCount(ref.size) - 1, sched::Priority::kBackground)) changed_.Notify();
  }
}

std::vector<api::Transfer> Pins::Transfers() {
  auto snapshot = tree_.Snapshot();
  const Tree& t = *snapshot;
  std::vector<api::Transfer> out;
  for (Tree::Node n = 0; n < t.Count(); ++n) {
    if (t.IsDir(n) || t.Local(n)) continue;
    const int64_t size = t.File(n)->size;
    int64_t cached = cache_.Present(t.Key(n), size).bytes;
    const api::Item item = t.Item(n);
    if (cached == 0 && !item.pinned) continue;
    out.push_back(api::Transfer{.id = item.id,
                                .name = item.name,
                                .owner = item.owner,
                                .size = size,
                                .cached = cached,
                                .pinned = item.pinned,
                                .online = item.online});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace fwk::daemon
