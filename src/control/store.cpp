/*
 * Persists users, pre-auth keys and nodes in one SQLite connection, with every statement prepared
 * and bound through the Stmt wrapper. Public Store methods take mu_ before touching the
 * connection; Allocate and UniqueName take no lock and are called only from inside Register, which
 * already holds mu_ and an open Tx. Open makes the database file owner-only, connects, then
 * applies the schema. Registration either refreshes the node for a known machine key or spends a
 * pre-auth key to insert a new node with fresh addresses and a unique DNS-safe name.
 */
#include "control/store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "proto/keys.h"
#include "proto/messages.h"
#include "team/invite.h"

namespace fwk::control {

namespace {

int64_t Nanos(Time t) { return t.time_since_epoch().count(); }
Time FromNanos(int64_t n) { return Time(std::chrono::nanoseconds(n)); }

// Hex of the SHA-256 of the key text; pre-auth keys are stored and looked up only under this
// value.
std::string KeyHash(std::string_view key) { return Hex(crypto::Sha256(AsBytes(key))); }

// A prepared statement, finalized when it goes out of scope.
class Stmt {
 public:
  // On a prepare failure st_ stays null, so Step reports SQLITE_ERROR and Err then carries the
  // connection's message.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the bind.
    sqlite3_bind_text(st_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindNull(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool Null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // NULL columns read as an empty string; the byte count is taken after the text pointer so the
    // length matches it.
    return p ? std::string(p, size_t(sqlite3_column_bytes(st_, col))) : std::string();
  }
  Error Err(std::string_view what) const { return Error("database: " + std::string(what) + ": " + sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

constexpr const char* kNodeColumns =
    "n.id, n.machine_key, n.node_key, n.hostname, n.given_name, n.user_id, u.name, n.ipv4, n.ipv6, n.endpoints, "
    "n.ephemeral, n.created, n.last_seen";

// Column indexes follow the order of kNodeColumns, so both must change together. Endpoints that
// fail to decode as JSON leave the list empty, and a NULL last_seen stays unset.
NodeRow ReadNode(const Stmt& s) {
  NodeRow n;
  n.id = uint64_t(s.Int(0));
  n.machine_key = s.Text(1);
  n.node_key = s.Text(2);
  n.hostname = s.Text(3);
  n.given_name = s.Text(4);
  n.user_id = uint64_t(s.Int(5));
  n.user = s.Text(6);
  n.ipv4 = s.Text(7);
  n.ipv6 = s.Text(8);
  if (auto e = json::Decode<std::vector<std::string>>(s.Text(9))) n.endpoints = std::move(*e);
  n.ephemeral = s.Int(10) != 0;
  n.created = FromNanos(s.Int(11));
  if (!s.Null(12)) n.last_seen = FromNanos(s.Int(12));
  return n;
}

// Lower-case letters, digits and inner hyphens; at most 63 characters.
std::string DNSName(const std::string& hostname) {
  std::string out;
  for (char c : hostname) {
    // Example: "My_Laptop!!" yields "my-laptop": the underscore becomes one hyphen, the second '!'
    // adds nothing because a hyphen is already last, and the trailing hyphen is stripped. Leading
    // symbols add nothing while out is empty.
    char l = char(std::tolower(static_cast<unsigned char>(c)));
    bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    if (ok) out.push_back(l);
    else if (!out.empty() && out.back() != '-') out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Cutting at 55 can leave a hyphen at the end, hence the second strip below; input with no
  // letters or digits becomes "device".
  if (out.size() > 55) out.resize(55);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "device" : out;
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Tx {
 public:
  // IMMEDIATE takes the write lock at once, so reads made inside the transaction cannot be
  // invalidated by another writer before commit.
  explicit Tx(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  ~Tx() {
    // Any early return before Commit undoes the transaction here; the callers' error paths rely on
    // this.
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  Status Commit() {
    // Set first so the destructor does not roll back a second time after a failed commit.
    done_ = true;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return Fail(std::string("database: commit: ") + sqlite3_errmsg(db_));
    }
    return {};
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// The database holds the team's devices and keys. SQLite creates its
// journal, -wal and -shm files with the mode of the database file, so the
// database is made owner-only before SQLite ever opens it; files that an
// older run left readable are closed up too.
Status MakeOwnerOnly(const std::string& path) {
  // O_CREAT makes sure the file exists before SQLite opens it; the mode only applies on creation,
  // so fchmod below also tightens a file that already existed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open database", path, errno));
  int rc = ::fchmod(fd, 0600);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError("chmod", path, err));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::string side = path + suffix;
    // Side files that do not exist yet are not an error.
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) return Fail(SystemError("chmod", side, errno));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, bool wal, Prefix4 v4, Prefix6 v6) {
  if (Status s = MakeOwnerOnly(path); !s) return Fail(s.error());
  sqlite3* db = nullptr;
  // FULLMUTEX serializes use of the connection inside SQLite as well as under mu_.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail("open database " + path + ": " + why);
  }
  std::unique_ptr<Store> store(new Store(db, v4, v6));
  // Waits up to 5000 ms for another connection's lock before a statement fails with busy.
  sqlite3_busy_timeout(db, 5000);
  // Applied in order on every open: journal_mode and foreign_keys are per-connection settings, and
  // the CREATE statements are no-ops once the tables exist. With foreign keys on, deleting a user
  // cascades to its pre-auth keys but is refused while nodes reference it.
  const char* schema[] = {
      wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE",
      "PRAGMA foreign_keys=ON",
      "CREATE TABLE IF NOT EXISTS users ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
      " created INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS preauth_keys ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " hash TEXT NOT NULL UNIQUE,"
      " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
      " reusable INTEGER NOT NULL,"
      " ephemeral INTEGER NOT NULL,"
      " used INTEGER NOT NULL DEFAULT 0,"
      " expiration INTEGER NOT NULL,"
      " created INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS nodes ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " machine_key TEXT NOT NULL UNIQUE,"
      " node_key TEXT NOT NULL UNIQUE,"
      " hostname TEXT NOT NULL,"
      " given_name TEXT NOT NULL UNIQUE,"
      " user_id INTEGER NOT NULL REFERENCES users(id),"
      " ipv4 TEXT NOT NULL UNIQUE,"
      " ipv6 TEXT NOT NULL UNIQUE,"
      " endpoints TEXT NOT NULL,"
      " ephemeral INTEGER NOT NULL,"
      " created INTEGER NOT NULL,"
      " last_seen INTEGER)",
      "CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
  };
  for (const char* sql : schema) {
    // An early return here destroys store, which closes the connection.
    if (auto s = store->Exec(sql); !s) return Fail(s.error());
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

Status Store::Exec(const char* sql) {
  Stmt s(db_, sql);
  if (!s.ok()) return Fail(s.Err("prepare"));
  int rc;
  // Rows are drained and ignored; journal_mode answers with a row.
  while ((rc = s.Step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(s.Err("exec"));
  return {};
}

Result<std::vector<UserRow>> Store::ListUsers(const std::string& name) {
  std::lock_guard lock(mu_);
  Stmt s(db_, name.empty() ? "SELECT id, name, created FROM users ORDER BY id"
                           : "SELECT id, name, created FROM users WHERE name = ?1 COLLATE NOCASE ORDER BY id");
  if (!name.empty()) s.Bind(1, name);
  std::vector<UserRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back({uint64_t(s.Int(0)), s.Text(1), FromNanos(s.Int(2))});
  if (rc != SQLITE_DONE) return Fail(s.Err("list users"));
  return out;
}

Result<UserRow> Store::CreateUser(const std::string& name) {
  if (name.empty()) return Fail("a user needs a name");
  std::lock_guard lock(mu_);
  Time now = Now();
  Stmt s(db_, "INSERT INTO users (name, created) VALUES (?1, ?2)");
  s.Bind(1, name).Bind(2, Nanos(now));
  int rc = s.Step();
  // The name is UNIQUE under NOCASE, so "Alice" conflicts with an existing "alice".
  if (rc == SQLITE_CONSTRAINT) return Fail(Error(kConflict, "user " + Quote(name) + " already exists"));
  if (rc != SQLITE_DONE) return Fail(s.Err("create user"));
  // Read under mu_, so the rowid belongs to this insert.
  return UserRow{uint64_t(sqlite3_last_insert_rowid(db_)), name, now};
}

Status Store::DeleteUser(uint64_t id) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return Fail(std::string("database: ") + sqlite3_errmsg(db_));
  {
    Stmt s(db_, "SELECT COUNT(*) FROM nodes WHERE user_id = ?1");
    s.Bind(1, int64_t(id));
    if (s.Step() != SQLITE_ROW) return Fail(s.Err("delete user"));
    if (s.Int(0) > 0) return Fail(Error(kConflict, "user " + std::to_string(id) + " still has devices"));
  }
  Stmt s(db_, "DELETE FROM users WHERE id = ?1");
  s.Bind(1, int64_t(id));
  if (s.Step() != SQLITE_DONE) return Fail(s.Err("delete user"));
  // Nothing deleted means no such id; returning here lets Tx roll back.
  if (sqlite3_changes(db_) == 0) return Fail(Error(kNotFound, "no user " + std::to_string(id)));
  return tx.Commit();
}

Result<std::string> Store::CreatePreAuthKey(uint64_t user_id, bool reusable, bool ephemeral, Time expiration) {
  // 24 random bytes give 48 hex characters after the prefix; this text is returned once and never
  // stored.
  std::string key = std::string(team::kPreAuthKeyPrefix) + Hex(crypto::RandomBytes(24));
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO preauth_keys (hash, user_id, reusable, ephemeral, expiration, created) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  // The bool flags bind as integers 0 or 1.
  s.Bind(1, KeyHash(key)).Bind(2, int64_t(user_id)).Bind(3, reusable).Bind(4, ephemeral);
  s.Bind(5, Nanos(expiration)).Bind(6, Nanos(Now()));
  int rc = s.Step();
  // With foreign keys on, a user_id with no users row fails this constraint and is reported as a
  // missing user.
  if (rc == SQLITE_CONSTRAINT) return Fail(Error(kNotFound, "no user " + std::to_string(user_id)));
  if (rc != SQLITE_DONE) return Fail(s.Err("create pre-auth key"));
  return key;
}

Result<std::pair<std::string, std::string>> Store::Allocate() {
  // Picks the next unused address for one family: start at the stored counter, walk forward modulo
  // size, skip index 0 and size-1, skip any address a node already has, then store index+1 as the
  // new counter. Example with a /24 (size 256) and counter 254: index 254 is taken if free and 255
  // is saved; the next call skips 255 and 0 (256 % 256) and lands on 1.
  auto next = [&](const char* counter, auto make, uint64_t size) -> Result<std::string> {
    int64_t start = 1;
    {
      Stmt s(db_, "SELECT value FROM counters WHERE name = ?1");
      s.Bind(1, counter);
      // With no counter row yet, allocation starts at index 1.
      if (s.Step() == SQLITE_ROW) start = s.Int(0);
    }
    // Sequential: the next free address after the last one handed out.
    for (uint64_t tries = 0; tries < size; ++tries) {
      uint64_t index = uint64_t(start) + tries;
      index %= size;
      if (index == 0 || index == size - 1) continue;  // network and broadcast
      std::string address = make(index);
      Stmt used(db_, "SELECT 1 FROM nodes WHERE ipv4 = ?1 OR ipv6 = ?1");
      used.Bind(1, address);
      int rc = used.Step();
      if (rc == SQLITE_ROW) continue;
      if (rc != SQLITE_DONE) return Fail(used.Err("allocate"));
      Stmt save(db_, "INSERT INTO counters (name, value) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET value = ?2");
      save.Bind(1, counter).Bind(2, int64_t(index + 1));
      if (save.Step() != SQLITE_DONE) return Fail(save.Err("allocate"));
      return address;
    }
    return Fail("no free addresses left in the team network's prefix");
  };
  auto v4 = next(
      "v4",
      [&](uint64_t i) {
        // The index is added to the prefix base in host order and converted to network order for
        // printing.
        in_addr a{htonl(v4_.base + uint32_t(i))};
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        return std::string(text);
      },
      uint64_t(1) << (32 - v4_.bits));
  if (!v4) return Fail(v4.error());
  auto v6 = next(
      "v6",
      [&](uint64_t i) {
        auto bytes = v6_.base;
        // ORs the index into the base bytes from byte 15 down to byte 8, eight bits per byte,
        // stopping once the remaining index is zero; only the low 64 bits of the address can vary.
        for (int b = 15; b >= 8 && i != 0; --b, i >>= 8) bytes[size_t(b)] |= uint8_t(i);
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
        return std::string(text);
      },
      v6_.bits >= 96 ? uint64_t(1) << (128 - v6_.bits) : uint64_t(1) << 32);
  if (!v6) return Fail(v6.error());
  return std::pair{*v4, *v6};
}

Result<std::string> Store::UniqueName(const std::string& hostname) {
  std::string base = DNSName(hostname);
  for (int i = 0; i < 10000; ++i) {
    // Candidates are base, base-1, base-2 and so on up to base-9999; the first one no node uses
    // wins.
    std::string name = i == 0 ? base : base + "-" + std::to_string(i);
    Stmt s(db_, "SELECT 1 FROM nodes WHERE given_name = ?1");
    s.Bind(1, name);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return name;
    if (rc != SQLITE_ROW) return Fail(s.Err("name"));
  }
  return Fail("no free device name for " + Quote(hostname));
}

Result<NodeRow> Store::Register(const Registration& r, Time now) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return Fail(std::string("database: ") + sqlite3_errmsg(db_));
  std::string endpoints = json::Encode(r.endpoints);
  {
    Stmt s(db_, "SELECT id, node_key FROM nodes WHERE machine_key = ?1");
    s.Bind(1, r.machine_key);
    // Known machine key: only node key, endpoints and last_seen are replaced, and no pre-auth key
    // is consulted.
    if (int rc = s.Step(); rc == SQLITE_ROW) {
      int64_t id = s.Int(0);
      Stmt up(db_, "UPDATE nodes SET node_key = ?2, endpoints = ?3, last_seen = ?4 WHERE id = ?1");
      up.Bind(1, id).Bind(2, r.node_key).Bind(3, endpoints).Bind(4, Nanos(now));
      int urc = up.Step();
      // node_key is UNIQUE, so this means another node already holds the new key.
      if (urc == SQLITE_CONSTRAINT) return Fail(Error(kRegistrationRefused, "node key already in use"));
      if (urc != SQLITE_DONE) return Fail(up.Err("register"));
      if (auto c = tx.Commit(); !c) return Fail(c.error());
      // The row is read back after commit, still under mu_, so it includes the user name from the
      // join.
      Stmt get(db_, (std::string("SELECT ") + kNodeColumns + " FROM nodes n JOIN users u ON u.id = n.user_id WHERE n.id = ?1").c_str());
      get.Bind(1, id);
      if (get.Step() != SQLITE_ROW) return Fail(get.Err("register"));
      return ReadNode(get);
    } else if (rc != SQLITE_DONE) {
      return Fail(s.Err("register"));
    }
  }
  if (r.auth_key.empty()) {
    // Unknown machine key with no auth key: the device has to join again.
    return Fail(kUnknownDevice);
  }
  int64_t key_id = 0, user_id = 0, reusable = 0, ephemeral = 0, used = 0, expiration = 0;
  {
    Stmt s(db_, "SELECT id, user_id, reusable, ephemeral, used, expiration FROM preauth_keys WHERE hash = ?1");
    s.Bind(1, KeyHash(r.auth_key));
    int rc = s.Step();
    if (rc == SQLITE_DONE) return Fail(Error(kRegistrationRefused, std::string(proto::kKeyUnknown)));
    if (rc != SQLITE_ROW) return Fail(s.Err("register"));
    key_id = s.Int(0);
    user_id = s.Int(1);
    reusable = s.Int(2);
    ephemeral = s.Int(3);
    used = s.Int(4);
    expiration = s.Int(5);
  }
  // A reusable key may be spent any number of times; a one-time key only while used is 0.
  if (!reusable && used) return Fail(Error(kRegistrationRefused, std::string(proto::kKeyUsed)));
  // A key expiring exactly at now is already refused.
  if (expiration <= Nanos(now)) return Fail(Error(kRegistrationRefused, std::string(proto::kKeyExpired)));
  // Both are computed inside the open transaction, so the chosen addresses and name cannot be
  // taken before the insert.
  auto addresses = Allocate();
  if (!addresses) return Fail(addresses.error());
  auto name = UniqueName(r.hostname);
  if (!name) return Fail(name.error());
  {
    Stmt s(db_,
           "INSERT INTO nodes (machine_key, node_key, hostname, given_name, user_id, ipv4, ipv6, endpoints, ephemeral, "
           "created, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)");
    // ephemeral comes from the pre-auth key, not from the request.
    s.Bind(1, r.machine_key).Bind(2, r.node_key).Bind(3, r.hostname).Bind(4, *name).Bind(5, user_id);
    s.Bind(6, addresses->first).Bind(7, addresses->second).Bind(8, endpoints).Bind(9, ephemeral).Bind(10, Nanos(now));
    int rc = s.Step();
    // Any UNIQUE violation on the insert is reported with this text.
    if (rc == SQLITE_CONSTRAINT) return Fail(Error(kRegistrationRefused, "node key already in use"));
    if (rc != SQLITE_DONE) return Fail(s.Err("register"));
  }
  int64_t id = sqlite3_last_insert_rowid(db_);
  {
    // Marked used even for reusable keys, where the flag is not checked.
    Stmt s(db_, "UPDATE preauth_keys SET used = 1 WHERE id = ?1");
    s.Bind(1, key_id);
    if (s.Step() != SQLITE_DONE) return Fail(s.Err("register"));
  }
  if (auto c = tx.Commit(); !c) return Fail(c.error());
  // Same read-back as for a known machine key, so both paths return the full joined row.
  Stmt get(db_, (std::string("SELECT ") + kNodeColumns + " FROM nodes n JOIN users u ON u.id = n.user_id WHERE n.id = ?1").c_str());
  get.Bind(1, id);
  if (get.Step() != SQLITE_ROW) return Fail(get.Err("register"));
  return ReadNode(get);
}

Result<std::vector<NodeRow>> Store::ListNodes() {
  std::lock_guard lock(mu_);
  Stmt s(db_, (std::string("SELECT ") + kNodeColumns + " FROM nodes n JOIN users u ON u.id = n.user_id ORDER BY n.id").c_str());
  std::vector<NodeRow> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadNode(s));
  if (rc != SQLITE_DONE) return Fail(s.Err("list nodes"));
  return out;
}

Result<std::optional<NodeRow>> Store::NodeByMachineKey(const std::string& machine_key) {
  std::lock_guard lock(mu_);
  Stmt s(db_, (std::string("SELECT ") + kNodeColumns +
               " FROM nodes n JOIN users u ON u.id = n.user_id WHERE n.machine_key = ?1").c_str());
  s.Bind(1, machine_key);
  int rc = s.Step();
  // A machine key with no node gives an empty optional rather than an error.
  if (rc == SQLITE_ROW) return std::optional<NodeRow>(ReadNode(s));
  if (rc != SQLITE_DONE) return Fail(s.Err("node"));
  return std::optional<NodeRow>();
}

Status Store::DeleteNode(uint64_t id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "DELETE FROM nodes WHERE id = ?1");
  s.Bind(1, int64_t(id));
  if (s.Step() != SQLITE_DONE) return Fail(s.Err("delete node"));
  // A node id with no row is reported as kNotFound; the deletion is a single statement with no
  // transaction.
  if (sqlite3_changes(db_) == 0) return Fail(Error(kNotFound, "no node " + std::to_string(id)));
  return {};
}

Status Store::SetEndpoints(uint64_t id, const std::vector<std::string>& endpoints) {
  std::lock_guard lock(mu_);
  // An id that matches no row still returns success, since the change count is not checked here or
  // in Touch.
  Stmt s(db_, "UPDATE nodes SET endpoints = ?2 WHERE id = ?1");
  s.Bind(1, int64_t(id)).Bind(2, json::Encode(endpoints));
  if (s.Step() != SQLITE_DONE) return Fail(s.Err("endpoints"));
  return {};
}

Status Store::Touch(uint64_t id, Time seen) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE nodes SET last_seen = ?2 WHERE id = ?1");
  s.Bind(1, int64_t(id)).Bind(2, Nanos(seen));
  if (s.Step() != SQLITE_DONE) return Fail(s.Err("last seen"));
  return {};
}

}  // namespace fwk::control
