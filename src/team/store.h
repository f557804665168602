// The stores of local.json (every computer) and host.json (the host only).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "team/json_file.h"
#include "team/records.h"

namespace fwk::team {

class LocalStore {
 public:
  static Result<std::unique_ptr<LocalStore>> OpenLocal(const std::filesystem::path& path);

  Local Get() const { return file_->Get(); }
  Status Update(const std::function<Status(Local&)>& fn) { return file_->Update(fn); }
  // Runs fn on the record under the store's lock, without copying it.
  template <class Fn>
  auto Read(Fn&& fn) const {
    return file_->Read(std::forward<Fn>(fn));
  }

 private:
  explicit LocalStore(std::unique_ptr<JsonFile<Local>> file) : file_(std::move(file)) {}
  std::unique_ptr<JsonFile<Local>> file_;
};

// The team record. Every change moves `version`, so members know when their
// catalog is stale; the version never goes back.
class HostStore {
 public:
  static Result<std::unique_ptr<HostStore>> OpenHost(const std::filesystem::path& path);

  // A deep copy of every share's files: Read or the calls below for less.
  HostState Get() const { return file_->Get(); }
  // Runs fn on the record under the store's lock, without copying it.
  template <class Fn>
  auto Read(Fn&& fn) const {
    return file_->Read(std::forward<Fn>(fn));
  }
  uint64_t Version() const;
  std::vector<Member> Members() const;

  Status SetTeam(std::string_view name);
  Status Bump();
  bool HasMember(std::string_view slug) const;
  // A member already known keeps its display name, and nothing moves.
  Status AddMember(std::string_view slug, std::string_view display);
  // Also drops the member's published shares. Moves the version even when
  // no such member exists.
  Status RemoveMember(std::string_view slug);
  // Stores the share under its ID without its root, stamped now; refused
  // when the ID belongs to another owner.
  Status Publish(PublishedShare share);
  // Unknown IDs change nothing; refused when the ID belongs to another owner.
  Status Unpublish(std::string_view id, std::string_view owner);

  // Whether a share's owner is online, by the share's source address.
  using OnlineFn = std::function<bool(const std::string& source)>;
  // The shares `slug` may see, sorted by name; `online` (if given) fills in
  // each share's owner_online.
  Catalog CatalogFor(std::string_view slug, const OnlineFn& online = nullptr) const;
  // The same shares, in the same order, where the record holds them: for
  // Read, which keeps them in place.
  static std::vector<const PublishedShare*> Visible(const HostState& state, std::string_view slug);

 private:
  explicit HostStore(std::unique_ptr<JsonFile<HostState>> file) : file_(std::move(file)) {}
  std::unique_ptr<JsonFile<HostState>> file_;
};

}  // namespace fwk::team
