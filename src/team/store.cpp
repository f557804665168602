/*
 * Keeps the host's team state and this computer's membership, each in a JsonFile. Every HostStore
 * change runs inside JsonFile::Update, so the check, the change and the save happen under one
 * lock. Each change that alters the team increments version, so members can tell a stale catalog.
 * Queries use Read, which copies only what they return. CatalogFor copies a member's view under
 * the lock, then clears share roots and asks about presence outside it.
 */
#include "team/store.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace fwk::team {

namespace {

// Used by Publish and Unpublish when a share ID is held by another owner.
Error BelongsTo(std::string_view id, std::string_view owner) {
  return Error("share " + std::string(id) + " belongs to " + std::string(owner));
}

}  // namespace

bool Share::Allows(std::string_view slug) const {
  // An empty slug sees nothing, even when owner is empty or a grant is "".
  if (slug.empty()) return false;
  if (slug == owner) return true;
  return std::ranges::any_of(grants, [&](const std::string& g) { return g == "team" || g == slug; });
}

bool Local::operator==(const Local& o) const {
  // Catalogs are equal when the pointers match (both null, or the same object) or when both are
  // non-null with equal contents. One null and one set counts as different.
  const bool same_catalog = catalog == o.catalog || (catalog && o.catalog && *catalog == *o.catalog);
  return same_catalog && std::tie(role, team, me, server, fingerprint, pinned_key, host_addr, relay_url, shares, pins,
                                  keep_awake, joined, ended) == std::tie(o.role, o.team, o.me, o.server, o.fingerprint,
                                                                         o.pinned_key, o.host_addr, o.relay_url,
                                                                         o.shares, o.pins, o.keep_awake, o.joined,
                                                                         o.ended);
}

// A missing file opens as a default Local; nothing is written until an update saves.
Result<std::unique_ptr<LocalStore>> LocalStore::OpenLocal(const std::filesystem::path& path) {
  auto file = JsonFile<Local>::Open(path);
  if (!file) return Fail(file.error());
  return std::unique_ptr<LocalStore>(new LocalStore(std::move(*file)));
}

Result<std::unique_ptr<HostStore>> HostStore::OpenHost(const std::filesystem::path& path) {
  // A null "shares" already reads as an empty map, which saves as {}.
  auto file = JsonFile<HostState>::Open(path);
  if (!file) return Fail(file.error());
  return std::unique_ptr<HostStore>(new HostStore(std::move(*file)));
}

// Increments version and saves even when the name is unchanged.
Status HostStore::SetTeam(std::string_view name) {
  return file_->Update([&](HostState& s) -> Status {
    s.team = name;
    ++s.version;
    return {};
  });
}

Status HostStore::Bump() {
  return file_->Update([](HostState& s) -> Status {
    ++s.version;
    return {};
  });
}

uint64_t HostStore::Version() const {
  return file_->Read([](const HostState& s) { return s.version; });
}

std::vector<Member> HostStore::Members() const {
  return file_->Read([](const HostState& s) { return s.members; });
}

bool HostStore::HasMember(std::string_view slug) const {
  return file_->Read([&](const HostState& s) {
    return std::ranges::any_of(s.members, [&](const Member& m) { return m.slug == slug; });
  });
}

// An existing slug returns success with no version bump and no display update, though Update still
// rewrites the file.
Status HostStore::AddMember(std::string_view slug, std::string_view display) {
  return file_->Update([&](HostState& s) -> Status {
    if (std::ranges::any_of(s.members, [&](const Member& m) { return m.slug == slug; })) return {};
    s.members.push_back(Member{std::string(slug), std::string(display)});
    ++s.version;
    return {};
  });
}

// Also drops every share the member owns. Version moves on even if the slug was absent.
Status HostStore::RemoveMember(std::string_view slug) {
  return file_->Update([&](HostState& s) -> Status {
    std::erase_if(s.members, [&](const Member& m) { return m.slug == slug; });
    std::erase_if(s.shares, [&](const auto& entry) { return entry.second.owner == slug; });
    ++s.version;
    return {};
  });
}

Status HostStore::Publish(PublishedShare share) {
  return file_->Update([&](HostState& s) -> Status {
    // Returning before any change means nothing is modified and nothing saved. A matching owner
    // replaces the stored share.
    if (auto it = s.shares.find(share.id); it != s.shares.end() && it->second.owner != share.owner) {
      return Fail(BelongsTo(share.id, it->second.owner));
    }
    // Cleared before storing, so host.json never holds an owner's path.
    share.root.clear();
    share.updated = Now();
    // Copied first, because share is moved in the same call.
    std::string id = share.id;
    s.shares.insert_or_assign(std::move(id), std::move(share));
    ++s.version;
    return {};
  });
}

Status HostStore::Unpublish(std::string_view id, std::string_view owner) {
  return file_->Update([&](HostState& s) -> Status {
    auto it = s.shares.find(std::string(id));
    // An unknown ID is a success that changes nothing.
    if (it == s.shares.end()) return {};
    if (it->second.owner != owner) return Fail(BelongsTo(id, it->second.owner));
    s.shares.erase(it);
    ++s.version;
    return {};
  });
}

// Returns pointers into state; they are valid only while the caller holds the store's lock, as
// CatalogFor does inside Read.
std::vector<const PublishedShare*> HostStore::Visible(const HostState& state, std::string_view slug) {
  std::vector<const PublishedShare*> out;
  for (const auto& [id, share] : state.shares) {
    if (share.Allows(slug)) out.push_back(&share);
  }
  // Equal names fall back to the ID so that every member sees one order.
  std::ranges::sort(out, [](const PublishedShare* a, const PublishedShare* b) {
    return std::tie(a->name, a->id) < std::tie(b->name, b->id);
  });
  return out;
}

Catalog HostStore::CatalogFor(std::string_view slug, const OnlineFn& online) const {
  Catalog catalog = file_->Read([&](const HostState& state) {
    // fetched records when this catalog was built; deleted stays false.
    Catalog c{.team = state.team, .version = state.version, .members = state.members, .shares = {}, .fetched = Now()};
    for (const PublishedShare* share : Visible(state, slug)) c.shares.push_back(*share);
    return c;
  });
  // Outside the lock: the presence check may be slow.
  for (PublishedShare& share : catalog.shares) {
    // A hand-edited host.json could hold a root; it still must not travel.
    share.root.clear();
    // Without a callback, owner_online keeps the value copied from host.json.
    if (online) share.owner_online = online(share.source);
  }
  return catalog;
}

}  // namespace fwk::team
