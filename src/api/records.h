// The records and phase names the local API carries, shared by the daemon
// that answers, its clients and the pages that show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "base/time.h"
#include "team/records.h"

namespace fwk::api {

// These are spelled as they travel. Status::phase is a plain std::string, so nothing limits it to
// these five at compile time, and a reader comparing against them must use the same spelling.
inline constexpr std::string_view kPhaseSetup = "setup";
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseError = "error";
inline constexpr std::string_view kPhaseHostOffline = "host-offline";

// A team parked aside so that another can take its place.
struct ParkedTeam {
  std::string id;  // the directory name under the teams directory
  std::string team;
  std::string role;
  team::Member me;
  std::string fingerprint;
  Time parked_at;
  static constexpr auto JsonFields() {
    using json::Key;
    // parked_at is written as parkedAt, the only key in this record that differs from its member
    // name.
    return std::tuple{Key("id", &ParkedTeam::id),       Key("team", &ParkedTeam::team),
                      Key("role", &ParkedTeam::role),   Key("me", &ParkedTeam::me),
                      Key("fingerprint", &ParkedTeam::fingerprint),
                      Key("parkedAt", &ParkedTeam::parked_at)};
  }
};

// Holds the daemon's whole state in one record. A default-built one has every count at zero and
// every flag false.
struct Status {
  std::string role;
  std::string team;
  team::Member me;
  std::string fingerprint;
  std::string server_url;
  std::string tailnet_ip;
  std::string phase;
  // It is flagged kOmitEmpty, unlike phase just above, so an error key appears only when there is
  // something to report.
  std::string error;
  bool relay_up = false;
  bool host_online = false;
  std::string host_path;
  bool keep_awake = false;
  // bytes_fetched, bytes_served and cache_bytes are int64_t while queued and in_flight are plain
  // int, so the byte counters stay exact past 2 GiB.
  int64_t bytes_fetched = 0;
  int64_t bytes_served = 0;
  int64_t cache_bytes = 0;
  int queued = 0;
  int in_flight = 0;
  Time catalog_at;
  // Uses kNullWhenEmpty, while folder, folder_problem and ended below use kOmitEmpty, so empty
  // values of these fields are encoded by different rules.
  std::vector<ParkedTeam> parked;
  // The team folder's mount point, or why there is none.
  std::string folder;
  std::string folder_problem;
  // "removed" or "deleted" once the team is over for this member.
  std::string ended;
  static constexpr auto JsonFields() {
    using json::Key;
    return std::tuple{Key("role", &Status::role),
                      Key("team", &Status::team),
                      Key("me", &Status::me),
                      Key("fingerprint", &Status::fingerprint),
                      Key("serverUrl", &Status::server_url),
                      Key("tailnetIp", &Status::tailnet_ip),
                      Key("phase", &Status::phase),
                      Key("error", &Status::error, json::kOmitEmpty),
                      Key("relayUp", &Status::relay_up),
                      Key("hostOnline", &Status::host_online),
                      Key("hostPath", &Status::host_path),
                      Key("keepAwake", &Status::keep_awake),
                      Key("bytesFetched", &Status::bytes_fetched),
                      Key("bytesServed", &Status::bytes_served),
                      Key("cacheBytes", &Status::cache_bytes),
                      Key("queued", &Status::queued),
                      Key("inFlight", &Status::in_flight),
                      Key("catalogAt", &Status::catalog_at),
                      Key("parked", &Status::parked, json::kNullWhenEmpty),
                      Key("folder", &Status::folder, json::kOmitEmpty),
                      Key("folderProblem", &Status::folder_problem, json::kOmitEmpty),
                      Key("ended", &Status::ended, json::kOmitEmpty)};
  }
};

// What inviting someone produced.
struct InviteResult {
  std::string code;
  std::string link;
  int64_t expires = 0;  // Unix seconds
  std::string member;
  // emailed_to and email_error are both kOmitEmpty, so the result of an invite that sent no email
  // has neither key.
  std::string emailed_to;
  std::string email_error;
  static constexpr auto JsonFields() {
    using json::Key;
    // Built on the spot, so in key order.
    return std::tuple{Key("code", &InviteResult::code),
                      Key("emailError", &InviteResult::email_error, json::kOmitEmpty),
                      Key("emailedTo", &InviteResult::emailed_to, json::kOmitEmpty),
                      Key("expires", &InviteResult::expires),
                      Key("link", &InviteResult::link),
                      Key("member", &InviteResult::member)};
  }
};

// What an invite code leads to, before joining.
struct InviteCheck {
  std::string team;
  std::string display;
  int64_t expires = 0;  // Unix seconds
  bool current = false;
  std::string parked;
  static constexpr auto JsonFields() {
    using json::Key;
    // parked alone carries kOmitEmpty; the other four keys are listed without a flag.
    return std::tuple{Key("team", &InviteCheck::team), Key("display", &InviteCheck::display),
                      Key("expires", &InviteCheck::expires), Key("current", &InviteCheck::current),
                      Key("parked", &InviteCheck::parked, json::kOmitEmpty)};
  }
};

// One computer on the team network. The keys are capitalised on the wire.
struct Device {
  std::string id;
  std::string name;
  std::string user;
  std::vector<std::string> ip_addresses;
  bool online = false;
  // This is a std::optional rather than a zero Time, so a device never seen is told apart from one
  // seen at the epoch.
  std::optional<Time> last_seen;
  static constexpr auto JsonFields() {
    using json::Key;
    return std::tuple{Key("ID", &Device::id),     Key("Name", &Device::name),
                      Key("User", &Device::user), Key("IPAddresses", &Device::ip_addresses, json::kNullWhenEmpty),
                      Key("Online", &Device::online), Key("LastSeen", &Device::last_seen)};
  }
};

// An entry of the team folder.
struct Item {
  // id and version are passed together to the client's Read, with size bounding the offsets, as
  // bench_team_read does after finding them with Children.
  std::string id;
  std::string parent;
  std::string name;
  // bench_team_read takes entries with dir set as shares to descend into, and reads only entries
  // without it.
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string version;
  std::string owner;
  bool online = false;
  bool pinned = false;
  int64_t cached = 0;
  bool local = false;
  std::string share;
  static constexpr auto JsonFields() {
    using json::Key;
    // owner, pinned, local and share carry kOmitEmpty, so a plain entry's JSON lacks those keys;
    // the other nine are listed without a flag.
    return std::tuple{Key("id", &Item::id),         Key("parent", &Item::parent),
                      Key("name", &Item::name),     Key("dir", &Item::dir),
                      Key("size", &Item::size),     Key("mtime", &Item::mtime),
                      Key("version", &Item::version), Key("owner", &Item::owner, json::kOmitEmpty),
                      Key("online", &Item::online), Key("pinned", &Item::pinned, json::kOmitEmpty),
                      Key("cached", &Item::cached), Key("local", &Item::local, json::kOmitEmpty),
                      Key("share", &Item::share, json::kOmitEmpty)};
  }
};

// A remote file this computer holds pieces of, or is asked to keep.
struct Transfer {
  // Shares key names with Item but flags none of them, so every field of a Transfer is listed
  // plainly, owner included.
  std::string id;
  std::string name;
  std::string owner;
  int64_t size = 0;
  int64_t cached = 0;
  bool pinned = false;
  bool online = false;
  static constexpr auto JsonFields() {
    using json::Key;
    return std::tuple{Key("id", &Transfer::id),         Key("name", &Transfer::name),
                      Key("owner", &Transfer::owner),   Key("size", &Transfer::size),
                      Key("cached", &Transfer::cached), Key("pinned", &Transfer::pinned),
                      Key("online", &Transfer::online)};
  }
};

}  // namespace fwk::api
