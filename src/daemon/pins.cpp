// Pins: files kept whole on this computer, filled in the background at the
// lowest priority and spared from eviction, and freed again; and the list of remote files
// this computer holds or keeps.
#include <algorithm>

#include "base/log.h"
#include "daemon/daemon.h"
#include "daemon/tree.h"
#include "sched/fetcher.h"

namespace fwk::daemon {

Result<void> Daemon::SetPinned(std::string_view id, bool pinned) {
  auto snapshot = tree();
  const Tree& t = *snapshot;
  if (t.Find(id) == nullptr) return Fail(kNoSuchItem);
  std::vector<std::string> targets = t.FilesBelow(id);
  std::vector<std::string> all;
  {
    std::lock_guard lock(mu_);
    for (const std::string& target : targets) {
      if (pinned) pins_.insert(target);
      else pins_.erase(target);
    }
    all.assign(pins_.begin(), pins_.end());  // a set: sorted already
  }
  cache_->SetPinnedFiles(PinnedFiles(all));
  Result<void> saved = local_->Update([&](team::Local& rec) -> Result<void> {
    rec.pins = all;
    return {};
  });
  if (!saved) return saved;
  for (const std::string& target : targets) {
    auto ref = t.files.find(target);
    if (ref == t.files.end() || t.items.at(target).local) continue;
    piece::Key key = ref->second.Key();
    if (pinned) {
      if (auto file = cache_->File(key, ref->second.size)) (*file)->SetPinned(true);
      cache_->UnpinOthers(key);
      continue;
    }
    // Freed: the local copy goes, every version of it, unless another pin
    // still keeps it. The team folder drops the kernel's pages on the
    // change this makes.
    key.version.clear();
    cache_->UnpinOthers(key);
    cache_->Drop(key);
  }
  spawn([this] { refillPins(); });
  notify();
  return {};
}

void Daemon::refillPins() {
  std::shared_ptr<sched::Fetcher> fetch;
  std::set<std::string> pins;
  {
    std::lock_guard lock(mu_);
    fetch = fetch_;
    pins = pins_;
  }
  if (pins.empty()) return;
  auto snapshot = tree();
  const Tree& t = *snapshot;
  std::vector<sched::FileRef> filling;
  for (const std::string& id : pins) {
    const api::Item* item = t.Find(id);
    auto ref = t.files.find(id);
    // Pins of files the catalog no longer lists stay, for when they return.
    if (item == nullptr || ref == t.files.end() || item->local) continue;
    // Flagged even while nothing can be fetched: eviction must spare what
    // an earlier run filled.
    auto file = cache_->File(ref->second.Key(), ref->second.size);
    if (!file) {
      Log("pin " + item->name, file.error().Text());
      continue;
    }
    (*file)->SetPinned(true);
    cache_->UnpinOthers(ref->second.Key());
    if (fetch && item->online && (*file)->Present().bytes != ref->second.size) {
      fetch->Fill(ref->second);
      filling.push_back(ref->second);
    }
  }
  // A kept file that becomes whole is a visible change (its emblem, the
  // transfers list): told once it is, one file after the other.
  for (const sched::FileRef& ref : filling) {
    if (fetch->Ensure(ctx_, ref, 0, piece::PieceCount(ref.size) - 1, sched::Priority::kBackground)) notify();
  }
}

std::vector<api::Transfer> Daemon::Transfers() {
  auto snapshot = tree();
  const Tree& t = *snapshot;
  std::vector<api::Transfer> out;
  for (const auto& [id, ref] : t.files) {
    const api::Item& item = t.items.at(id);
    if (item.local) continue;
    int64_t cached = cache_->Present(ref.Key(), ref.size).bytes;
    if (cached == 0 && !item.pinned) continue;
    out.push_back(api::Transfer{.id = id,
                                .name = item.name,
                                .owner = item.owner,
                                .size = item.size,
                                .cached = cached,
                                .pinned = item.pinned,
                                .online = item.online});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace fwk::daemon
