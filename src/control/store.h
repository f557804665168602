// The coordination server's database (SQLite, write-ahead log): users,
// pre-auth keys and nodes. Statements are prepared and bound, never built
// from text. One connection, one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "control/config.h"

struct sqlite3;

namespace fwk::control {

inline const ErrorId kNotFound{"not found"};
inline const ErrorId kConflict{"already exists"};
// A registration the server turns down; the text says why.
inline const ErrorId kRegistrationRefused{"registration refused"};
// A device registering without a key that the server does not know: it was
// deleted (its owner removed), so it can only join again with a new invite.
inline const ErrorId kUnknownDevice{"this device is not registered on the team network; join the team again"};

struct UserRow {
  uint64_t id = 0;
  std::string name;
  Time created{};
};

struct NodeRow {
  uint64_t id = 0;
  std::string machine_key;  // "mkey:…"
  std::string node_key;     // "nodekey:…"
  std::string hostname;     // as the device reported it
  std::string given_name;   // unique, DNS-safe
  uint64_t user_id = 0;
  std::string user;
  std::string ipv4;
  std::string ipv6;
  std::vector<std::string> endpoints;
  bool ephemeral = false;
  Time created{};
  std::optional<Time> last_seen;
};

struct Registration {
  std::string machine_key;
  std::string node_key;
  std::string hostname;
  std::string auth_key;
  std::vector<std::string> endpoints;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path, bool wal, Prefix4 v4, Prefix6 v6);
  ~Store();

  // Users whose name equals `name` regardless of case; all when empty.
  Result<std::vector<UserRow>> ListUsers(const std::string& name);
  Result<UserRow> CreateUser(const std::string& name);
  // kNotFound; kConflict while the user still has devices.
  Status DeleteUser(uint64_t id);

  // The key text, which only its hash is stored under.
  Result<std::string> CreatePreAuthKey(uint64_t user_id, bool reusable, bool ephemeral, Time expiration);

  // A known machine key keeps its node (and may bring a new node key);
  // an unknown one needs a valid pre-auth key, which is then used up.
  Result<NodeRow> Register(const Registration& r, Time now);
  Result<std::vector<NodeRow>> ListNodes();
  Result<std::optional<NodeRow>> NodeByMachineKey(const std::string& machine_key);
  Status DeleteNode(uint64_t id);
  Status SetEndpoints(uint64_t id, const std::vector<std::string>& endpoints);
  Status Touch(uint64_t id, Time seen);

 private:
  Store(sqlite3* db, Prefix4 v4, Prefix6 v6) : db_(db), v4_(v4), v6_(v6) {}
  Status Exec(const char* sql);
  Result<std::pair<std::string, std::string>> Allocate();
  Result<std::string> UniqueName(const std::string& hostname);

  std::mutex mu_;
  sqlite3* db_;
  Prefix4 v4_;
  Prefix6 v6_;
};

}  // namespace fwk::control
