// The records of a team as local.json, host.json and the catalog carry them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/time.h"

namespace fwk::team {

// One person of the team. The slug is also its user name on the team's
// coordination server.
struct Member {
  std::string slug;
  std::string display;
  // Only in the host's answer to who is on the team: invited, and no computer
  // of theirs has joined yet. Never stored nor sent to members.
  bool pending = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("slug", &Member::slug), json::Key("display", &Member::display),
                      json::Key("pending", &Member::pending, json::kOmitEmpty)};
  }
  bool operator==(const Member&) const = default;
};

// A folder shared by its owner. `root` is a path on the owner's computer and
// must never reach another computer.
struct Share {
  std::string id;
  std::string name;
  std::string owner;
  std::string root;
  // Member slugs, or "team" for everyone.
  std::vector<std::string> grants;
  Time created;
  // Only in the owner's own list: the root is no longer a folder there (moved
  // away, renamed, its disk gone). Never stored nor sent to members.
  bool missing = false;

  // Whether the member with this slug may see the share. Exact,
  // case-sensitive comparisons; an empty slug sees nothing.
  bool Allows(std::string_view slug) const;

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &Share::id),
                      json::Key("name", &Share::name),
                      json::Key("owner", &Share::owner),
                      json::Key("root", &Share::root, json::kOmitEmpty),
                      json::Key("grants", &Share::grants),
                      json::Key("created", &Share::created),
                      json::Key("missing", &Share::missing, json::kOmitEmpty)};
  }
  bool operator==(const Share&) const = default;
};

// One file of a published share.
struct FileEntry {
  std::string id;       // 24 hex characters
  std::string path;     // relative to the share root, "/"-separated
  int64_t size = 0;
  int64_t mod_time = 0;  // nanoseconds since the Unix epoch
  std::string version;  // 16 hex characters

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &FileEntry::id), json::Key("path", &FileEntry::path),
                      json::Key("size", &FileEntry::size), json::Key("mtime", &FileEntry::mod_time),
                      json::Key("version", &FileEntry::version)};
  }
  bool operator==(const FileEntry&) const = default;
};

// The file has another version than the one asked for, wherever that was
// found out: the owner's index, the peer client, the team tree.
inline const ErrorId kFileChanged{"the file changed on the owner's computer", ErrorKind::kChanged, "version"};

// The payload of a kFileChanged error where the file as it is now is known;
// empty when the owner's answer was unreadable.
struct ChangedFile {
  FileEntry current;
};

// A share as the host keeps it for the team; the share's own fields come
// first, at the top level of the JSON object.
// A share sent as a delta: its "files" are every file now in the `changed`
// buckets (ascending), and the member keeps the files it holds at stamp
// `from` in all others. The bucket count is the one of the share now and was
// the same at `from`.
struct ShareDelta {
  Time from;
  uint32_t buckets = 0;
  std::vector<uint32_t> changed;

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("from", &ShareDelta::from), json::Key("buckets", &ShareDelta::buckets),
                      json::Key("changed", &ShareDelta::changed)};
  }
  bool operator==(const ShareDelta&) const = default;
};

struct PublishedShare : Share {
  std::string source;         // the owner's peer address
  bool owner_online = false;  // set only in a computed catalog
  std::vector<FileEntry> files;
  Time updated;
  // Only in a catalog answer: the member holds the share at this stamp, so
  // its files were left out. Never stored.
  bool held = false;
  // Only in a catalog answer: the files are those of the buckets that
  // changed since the stamp the member holds. Never stored.
  std::optional<ShareDelta> delta;

  // The same keys for a record of the same form whose files are held
  // another way (a catalog answer written from the host's own records).
  template <class S>
  static constexpr auto FieldsOf() {
    return std::tuple_cat(Share::JsonFields(),
                          std::tuple{json::Key("source", &S::source), json::Key("ownerOnline", &S::owner_online),
                                     json::Key("files", &S::files), json::Key("updated", &S::updated),
                                     json::Key("held", &S::held, json::kOmitEmpty),
                                     json::Key("delta", &S::delta, json::kOmitEmpty)});
  }
  static constexpr auto JsonFields() { return FieldsOf<PublishedShare>(); }
  bool operator==(const PublishedShare&) const = default;
};

// What one member may see of the team.
struct Catalog {
  std::string team;
  uint64_t version = 0;
  std::vector<Member> members;
  std::vector<PublishedShare> shares;  // sorted by name
  Time fetched;
  // The host is deleting the team: the last catalog its members get.
  bool deleted = false;

  template <class C>
  static constexpr auto FieldsOf() {
    return std::tuple{json::Key("team", &C::team), json::Key("version", &C::version),
                      json::Key("members", &C::members), json::Key("shares", &C::shares),
                      json::Key("fetched", &C::fetched), json::Key("deleted", &C::deleted, json::kOmitEmpty)};
  }
  static constexpr auto JsonFields() { return FieldsOf<Catalog>(); }
  bool operator==(const Catalog&) const = default;
};

// The host's answer to "which team am I in, and as whom".
struct TeamInfo {
  std::string team;
  Member me;

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("team", &TeamInfo::team), json::Key("me", &TeamInfo::me)};
  }
  bool operator==(const TeamInfo&) const = default;
};

// host.json: the team's own record. `version` moves on every change so that
// members can tell a stale catalog.
struct HostState {
  std::string team;
  std::vector<Member> members;                   // in order of addition
  std::map<std::string, PublishedShare> shares;  // by share ID
  uint64_t version = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("team", &HostState::team), json::Key("members", &HostState::members),
                      json::Key("shares", &HostState::shares), json::Key("version", &HostState::version)};
  }
  bool operator==(const HostState&) const = default;
};

inline constexpr std::string_view kRoleHost = "host";
inline constexpr std::string_view kRoleMember = "member";
// How a member's team ended for it while it stays on this computer.
inline constexpr std::string_view kEndedRemoved = "removed";
inline constexpr std::string_view kEndedDeleted = "deleted";

// local.json: this computer's membership.
struct Local {
  std::string role;  // "", kRoleHost or kRoleMember
  std::string team;
  Member me;
  std::string server;
  std::string fingerprint;
  std::string pinned_key;  // member only
  std::string host_addr;
  std::string relay_url;  // host only
  std::vector<Share> shares;
  std::vector<std::string> pins;
  // The last one from the host, read-only: the team folder's tree holds the
  // same one.
  std::shared_ptr<const Catalog> catalog;
  bool keep_awake = false;
  Time joined;
  // kEndedRemoved or kEndedDeleted once the team is over for this member;
  // nothing runs for it any more.
  std::string ended{};

  static constexpr auto JsonFields() {
    return std::tuple{json::Key("role", &Local::role),
                      json::Key("team", &Local::team),
                      json::Key("me", &Local::me),
                      json::Key("server", &Local::server),
                      json::Key("fingerprint", &Local::fingerprint),
                      json::Key("pinnedKey", &Local::pinned_key),
                      json::Key("hostAddr", &Local::host_addr),
                      json::Key("relayUrl", &Local::relay_url),
                      json::Key("shares", &Local::shares),
                      json::Key("pins", &Local::pins),
                      json::Key("catalog", &Local::catalog, json::kOmitEmpty),
                      json::Key("keepAwake", &Local::keep_awake),
                      json::Key("joined", &Local::joined),
                      json::Key("ended", &Local::ended, json::kOmitEmpty)};
  }
  // The catalogs by value.
  bool operator==(const Local& other) const;
};

}  // namespace fwk::team
