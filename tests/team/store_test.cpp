/*
 * Tests for the two JSON-backed stores, LocalStore and HostStore, and for the records they hold.
 * They pin down the exact encoded form, reading of loosely written files, error texts when opening
 * fails, and saving through a temporary file renamed into place, including what disk and memory
 * hold when saving fails. HostStore tests run its operations in order, checking after each how far
 * the version moved and that a reopened file equals memory. Further tests cover share access
 * rules, catalog visibility and order, copies from Get, and concurrent updates. The StoreTest
 * fixture gives every test a fresh directory.
 */
#include "team/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "support/files.h"

namespace fwk::team {
namespace {

namespace fs = std::filesystem;

// Dereferences without a check, so it is only for literal times known to parse.
Time At(std::string_view text) { return *ParseTime(text); }

// On a read error the text comes back in angle brackets, so a comparison fails with a readable
// message instead of the test crashing.
std::string Slurp(const fs::path& p) {
  auto text = ReadFile(p);
  return text ? *text : "<" + text.error().Text() + ">";
}

using support::Spit;

using support::Mode;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps concurrent runs of the same test apart; any leftover directory from an
    // earlier run is removed first.
    dir_ = fs::path(::testing::TempDir()) /
           ("team-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed open is recorded but a null pointer is returned, so callers must ASSERT_TRUE on the
  // result before using it.
  std::unique_ptr<LocalStore> OpenLocal(const fs::path& p) {
    auto s = LocalStore::OpenLocal(p);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<HostStore> OpenHost(const fs::path& p) {
    auto s = HostStore::OpenHost(p);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  fs::path dir_;
};

// Update callbacks return a Status; an empty one means success, so this one always lets the update
// through.
Status SetRole(Local& l, std::string role) {
  l.role = std::move(role);
  return {};
}

// Keys are camelCase in struct order; empty strings and empty lists are still written, while a
// null catalog and an unset `ended` are left out.
TEST(Records, JsonFormKeysOrderAndOmissions) {
  Local local{.role = "member",
              .team = "Cutting Room",
              .me = {"ana", "Ana"},
              .server = "https://r.example/t",
              .fingerprint = "0123456789abcdef0123456789abcdef",
              .pinned_key = "mkey:ab",
              .host_addr = "100.64.0.1:7700",
              .relay_url = "",
              .shares = {Share{.id = "s1",
                               .name = "Rushes",
                               .owner = "ana",
                               .root = "/footage/rushes",
                               .grants = {"team"},
                               .created = At("2024-03-01T10:00:00.5Z")}},
              .pins = {},
              .catalog = nullptr,
              .keep_awake = true,
              .joined = At("2024-03-01T11:00:00+02:00"),
              .ended = {}};
  // With an indent of 2 the output is pretty-printed, and the +02:00 join time is written in UTC,
  // two hours earlier, with ".5" seconds kept as given.
  EXPECT_EQ(json::Encode(local, 2), R"({
  "role": "member",
  "team": "Cutting Room",
  "me": {
    "slug": "ana",
    "display": "Ana"
  },
  "server": "https://r.example/t",
  "fingerprint": "0123456789abcdef0123456789abcdef",
  "pinnedKey": "mkey:ab",
  "hostAddr": "100.64.0.1:7700",
  "relayUrl": "",
  "shares": [
    {
      "id": "s1",
      "name": "Rushes",
      "owner": "ana",
      "root": "/footage/rushes",
      "grants": [
        "team"
      ],
      "created": "2024-03-01T10:00:00.5Z"
    }
  ],
  "pins": [],
  "keepAwake": true,
  "joined": "2024-03-01T09:00:00Z"
})");

  // A published share is encoded with the share fields first, then source, ownerOnline, files and
  // updated; it has no root field, and an unset `created` is written as the default Time.
  PublishedShare published;
  published.id = "s1";
  published.name = "Rushes";
  published.owner = "ana";
  published.source = "100.64.0.2:7700";
  // File entries are listed positionally as id, path, size, mtime and version, the order their
  // JSON keys appear in.
  published.files = {{"0123456789abcdef01234567", "Day 1/A001.mov", 1048577, 1709287200123456789,
                      "00112233445566aa"}};
  // Nanosecond precision survives encoding.
  published.updated = At("2024-03-02T00:00:00.000000001Z");
  // Without an indent the output is compact; members encode as an array, shares as an object keyed
  // by share id.
  HostState host{.team = "Cutting Room", .members = {{"ana", "Ana"}}, .shares = {{"s1", published}}, .version = 7};
  EXPECT_EQ(json::Encode(host), R"({"team":"Cutting Room","members":[{"slug":"ana","display":"Ana"}],)"
                                R"("shares":{"s1":{"id":"s1","name":"Rushes","owner":"ana","grants":[],)"
                                R"("created":"0001-01-01T00:00:00Z","source":"100.64.0.2:7700","ownerOnline":false,)"
                                R"("files":[{"id":"0123456789abcdef01234567","path":"Day 1/A001.mov",)"
                                R"("size":1048577,"mtime":1709287200123456789,"version":"00112233445566aa"}],)"
                                R"("updated":"2024-03-02T00:00:00.000000001Z"}},"version":7})");

  // A held catalog is written between the pins and the keep-awake flag.
  local.catalog = std::make_shared<const Catalog>(
      Catalog{.team = "Cutting Room", .version = 7, .members = {}, .shares = {}, .fetched = {}});
  std::string with_catalog = json::Encode(local);
  EXPECT_NE(with_catalog.find(R"("pins":[],"catalog":{"team":"Cutting Room","version":7,"members":[],)"
                              R"("shares":[],"fetched":"0001-01-01T00:00:00Z"},"keepAwake":true)"),
            std::string::npos)
      << with_catalog;
  // Decoding the form that holds a catalog gives back a Local equal to the one encoded.
  auto back = json::Decode<Local>(with_catalog);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, local);
}

// Opening a missing file succeeds with a default Local and creates nothing; the first Update
// creates the parent directories as 0700 and the file as 0600, leaves no temporary file, and
// writes pretty JSON with no final newline.
TEST_F(StoreTest, MissingLocalOpensEmptyAndIsCreatedOnFirstUpdate) {
  fs::path path = dir_ / "data/fwkd/local.json";
  auto store = OpenLocal(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get(), Local{});
  EXPECT_FALSE(fs::exists(dir_ / "data"));

  ASSERT_TRUE(store->Update([](Local& l) { return SetRole(l, "host"); }));
  EXPECT_EQ(Mode(dir_ / "data"), 0700u);
  EXPECT_EQ(Mode(dir_ / "data/fwkd"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "data/fwkd/local.json.tmp"));
  std::string text = Slurp(path);
  EXPECT_TRUE(text.starts_with("{\n  \"role\": \"host\",\n  \"team\": \"\",\n  \"me\": {\n    \"slug\"")) << text;
  EXPECT_FALSE(text.ends_with("\n"));

  // A second store opened on the same path reads what the first one saved.
  auto again = OpenLocal(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get().role, "host");
}

// Reads accept keys in any case, null lists as empty, unknown fields, a catalog without `fetched`,
// and times with offsets, which become UTC: -05:30 moves the time five and a half hours later.
TEST_F(StoreTest, ReadsLenientJson) {
  Spit(dir_ / "local.json", R"({"ROLE":"member","Me":{"SLUG":"ana"},"shares":null,"pins":null,
      "catalog":{"team":"T","version":3,"members":null,"shares":null},"keepawake":true,
      "somethingNew":{"nested":[1,2]},"joined":"2024-03-01T10:00:00.123456789-05:30"})");
  auto local = OpenLocal(dir_ / "local.json");
  ASSERT_TRUE(local);
  Local l = local->Get();
  EXPECT_EQ(l.role, "member");
  EXPECT_EQ(l.me.slug, "ana");
  EXPECT_TRUE(l.shares.empty());
  ASSERT_TRUE(l.catalog);
  EXPECT_EQ(l.catalog->version, 3u);
  EXPECT_TRUE(l.keep_awake);
  EXPECT_EQ(FormatTime(l.joined), "2024-03-01T15:30:00.123456789Z");

  Spit(dir_ / "host.json", R"({"team":"T","members":null,"shares":null,"version":41})");
  auto host = OpenHost(dir_ / "host.json");
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->Get().shares.empty());
  // Bump raises the version from 41 to 42 and rewrites the file, now with empty lists and maps in
  // place of the nulls it read.
  ASSERT_TRUE(host->Bump());
  EXPECT_EQ(Slurp(dir_ / "host.json"),
            "{\n  \"team\": \"T\",\n  \"members\": [],\n  \"shares\": {},\n  \"version\": 42\n}");
}

// Parse errors read "parse <path>: json: " plus the decoder's detail, and read errors "read
// <path>: "; none of them count as kNotExist, which would instead open as empty.
TEST_F(StoreTest, OpenFailures) {
  fs::create_directories(dir_ / "adir");
  struct Case {
    const char* name;
    std::string content;  // empty: the path is a directory
    std::string want_prefix;
  };
  const std::string p = (dir_ / "local.json").string();
  const Case cases[] = {
      {"not JSON", "{\"role\":", "parse " + p + ": json: "},
      {"trailing garbage", "{} {}", "parse " + p + ": json: "},
      {"wrong type", R"({"role":5})", "parse " + p + ": json: role: want a string"},
      {"bad time", R"({"joined":"yesterday"})", "parse " + p + ": json: joined: bad time"},
      {"not an object", "[]", "parse " + p + ": json: "},
      {"unreadable", "", "read " + (dir_ / "adir").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row with empty content opens the directory itself, which cannot be read as a file.
    fs::path path = c.content.empty() ? dir_ / "adir" : dir_ / "local.json";
    // Every other row overwrites the same local.json.
    if (!c.content.empty()) Spit(path, c.content);
    auto store = LocalStore::OpenLocal(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Text().starts_with(c.want_prefix)) << store.error().Text();
    EXPECT_FALSE(store.error().Is(kNotExist));
  }
}

// A partial temporary file left beside a good file is ignored on open, and the next Update
// replaces it and renames it away.
TEST_F(StoreTest, CrashBeforeRenameKeepsOldFile) {
  fs::path path = dir_ / "local.json";
  {
    auto store = OpenLocal(path);
    ASSERT_TRUE(store->Update([](Local& l) { return SetRole(l, "host"); }));
  }
  // What a crash between writing the temporary file and the rename leaves.
  Spit(dir_ / "local.json.tmp", "{\"role\":\"mem");
  auto store = OpenLocal(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get().role, "host");
  ASSERT_TRUE(store->Update([](Local& l) { return SetRole(l, "member"); }));
  EXPECT_FALSE(fs::exists(dir_ / "local.json.tmp"));
  EXPECT_EQ(OpenLocal(path)->Get().role, "member");
}

// Each case makes a first save work, then blocks the second: the temporary path is a non-empty
// directory, the target is a non-empty directory, or the parent directory's path is a file. The
// failed Update returns an error, the disk keeps what it had, and memory still holds the change.
TEST_F(StoreTest, FailedSaveKeepsFileOnDiskAndChangeInMemory) {
  struct Case {
    const char* name;
    fs::path path;
    std::function<void()> sabotage;
  };
  const Case cases[] = {
      {"temporary file cannot be written", dir_ / "a/local.json",
       [&] { fs::create_directories(dir_ / "a/local.json.tmp/x"); }},
      {"rename fails", dir_ / "b/local.json",
       [&] {
         // Replace the file with a non-empty directory: rename cannot take its place.
         fs::remove(dir_ / "b/local.json");
         // The child entry keeps the directory non-empty, so the rename cannot replace it.
         fs::create_directories(dir_ / "b/local.json/x");
       }},
      {"directory cannot be created", dir_ / "c/sub/local.json",
       [&] {
         // Removing sub also deletes the saved file, so for this case no regular file remains and
         // on_disk is empty.
         fs::remove_all(dir_ / "c/sub");
         Spit(dir_ / "c/sub", "a file");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = OpenLocal(c.path);
    ASSERT_TRUE(store->Update([](Local& l) { return SetRole(l, "host"); }));
    const std::string before = Slurp(c.path);
    c.sabotage();
    // Captured before the failing Update so the later check can tell whether the file was touched.
    const std::string on_disk = fs::is_regular_file(c.path) ? Slurp(c.path) : "";
    Status s = store->Update([](Local& l) { return SetRole(l, "member"); });
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(s.error().Text().empty());
    // When a file still exists, it must be byte for byte what the first save wrote.
    if (fs::is_regular_file(c.path)) EXPECT_EQ(Slurp(c.path), before);
    else EXPECT_EQ(on_disk, "");
    // The new role is kept in memory even though the save failed.
    EXPECT_EQ(store->Get().role, "member");
  }
}

// A callback's error comes back unchanged and nothing is written, so the deleted file stays gone;
// a callback that succeeds without changing anything still writes it again.
TEST_F(StoreTest, RefusedUpdateSavesNothing) {
  fs::path path = dir_ / "local.json";
  auto store = OpenLocal(path);
  ASSERT_TRUE(store->Update([](Local& l) { return SetRole(l, "host"); }));
  fs::remove(path);
  Status s = store->Update([](Local&) -> Status { return Fail("no thanks"); });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "no thanks");
  EXPECT_FALSE(fs::exists(path));
  // Even an update that changes nothing rewrites the file.
  ASSERT_TRUE(store->Update([](Local&) -> Status { return {}; }));
  EXPECT_TRUE(fs::exists(path));
}

// Changing vectors, pins, the catalog pointer or `me` in a copy from Get leaves the store's state
// untouched; the same holds for the host's share map and member list.
TEST_F(StoreTest, GetCopiesShareNothing) {
  auto local = OpenLocal(dir_ / "local.json");
  PublishedShare ps;
  ps.id = "s1";
  ps.grants = {"team"};
  ps.files = {{"f1", "a.mov", 1, 2, "v1"}};
  ASSERT_TRUE(local->Update([&](Local& l) -> Status {
    l.shares = {Share{.id = "s1", .name = "n", .owner = "ana", .root = "/r", .grants = {"ben"}, .created = {}}};
    l.pins = {"f:s1:f1"};
    l.catalog = std::make_shared<const Catalog>(
        Catalog{.team = "T", .version = 1, .members = {{"ana", "Ana"}}, .shares = {ps}, .fetched = {}});
    return {};
  }));
  const Local original = local->Get();
  Local copy = local->Get();
  copy.shares[0].grants.push_back("team");
  copy.pins.clear();
  // The catalog is shared read-only; a copy can only replace it.
  copy.catalog.reset();
  copy.me.slug = "zed";
  EXPECT_EQ(local->Get(), original);

  auto host = OpenHost(dir_ / "host.json");
  ASSERT_TRUE(host->Publish(ps));
  const HostState before = host->Get();
  HostState h = host->Get();
  h.shares["s1"].files.clear();
  h.shares["s2"] = ps;
  h.members.push_back({"x", "X"});
  EXPECT_EQ(host->Get(), before);
}

// An empty name defaults to the id; the source is fixed.
PublishedShare MakeShare(std::string id, std::string owner, std::vector<std::string> grants, std::string root = "",
                         std::string name = "") {
  PublishedShare s;
  s.id = std::move(id);
  // The id was already moved into `s`, so the default is read from `s.id`, not from the moved-from
  // parameter.
  s.name = name.empty() ? s.id : std::move(name);
  s.owner = std::move(owner);
  s.root = std::move(root);
  s.grants = std::move(grants);
  s.source = "100.64.0.9:7700";
  return s;
}

// Steps run in order on one store, and each names how far the version should move and any error. A
// successful change adds one; re-adding a member, a refused publish or unpublish, and unpublishing
// an unknown share add nothing, while removing an unknown member still adds one.
TEST_F(StoreTest, HostOperations) {
  fs::path path = dir_ / "host.json";
  auto host = OpenHost(path);
  ASSERT_TRUE(host);
  PublishedShare first = MakeShare("s1", "ana", {"team"}, "/Volumes/Footage");
  first.files = {{"f1", "a.mov", 10, 1, "v1"}, {"f2", "b.mov", 20, 2, "v2"}};
  PublishedShare again = MakeShare("s1", "ana", {"team"}, "/Volumes/Footage");
  again.files = {{"f3", "c.mov", 30, 3, "v3"}};
  // Publishing or unpublishing a share that another member owns fails with this exact text.
  const std::string taken = "share s1 belongs to ana";

  struct Step {
    const char* name;
    std::function<Status()> op;
    uint64_t version_moves;
    std::string error;
    std::function<void(const HostState&)> check;
  };
  const Step steps[] = {
      {"set team", [&] { return host->SetTeam("Cutting Room"); }, 1, "",
       [](const HostState& s) { EXPECT_EQ(s.team, "Cutting Room"); }},
      {"add ana", [&] { return host->AddMember("ana", "Ana"); }, 1, "", nullptr},
      {"add ana again keeps the old name", [&] { return host->AddMember("ana", "Ana B"); }, 0, "",
       [](const HostState& s) { EXPECT_EQ(s.members, (std::vector<Member>{{"ana", "Ana"}})); }},
      {"add ben", [&] { return host->AddMember("ben", "Ben"); }, 1, "", nullptr},
      {"publish", [&] { return host->Publish(first); }, 1, "",
       [](const HostState& s) {
         // Publishing drops the share's root and stamps `updated` with the current time.
         ASSERT_EQ(s.shares.count("s1"), 1u);
         EXPECT_EQ(s.shares.at("s1").root, "");
         EXPECT_EQ(s.shares.at("s1").files.size(), 2u);
         EXPECT_LE(Now() - s.shares.at("s1").updated, std::chrono::minutes(1));
       }},
      {"publish over another owner's share", [&] { return host->Publish(MakeShare("s1", "ben", {"team"})); }, 0,
       taken, [](const HostState& s) { EXPECT_EQ(s.shares.at("s1").owner, "ana"); }},
      {"unpublish another owner's share", [&] { return host->Unpublish("s1", "ben"); }, 0, taken, nullptr},
      {"unpublish an unknown share", [&] { return host->Unpublish("nope", "ana"); }, 0, "", nullptr},
      {"republish replaces", [&] { return host->Publish(again); }, 1, "",
       [&](const HostState& s) {
         // Republishing replaces the file list outright: f1 and f2 are gone and only f3 is left.
         EXPECT_EQ(s.shares.at("s1").files, again.files);
         EXPECT_EQ(s.shares.at("s1").root, "");
       }},
      {"bump", [&] { return host->Bump(); }, 1, "", nullptr},
      {"remove an unknown member", [&] { return host->RemoveMember("zed"); }, 1, "", nullptr},
      {"ben publishes", [&] { return host->Publish(MakeShare("s2", "ben", {})); }, 1, "", nullptr},
      {"remove ben and his shares", [&] { return host->RemoveMember("ben"); }, 1, "",
       [](const HostState& s) {
         // Removing a member also drops the shares they own, while others' shares stay.
         EXPECT_EQ(s.members, (std::vector<Member>{{"ana", "Ana"}}));
         EXPECT_EQ(s.shares.count("s2"), 0u);
         EXPECT_EQ(s.shares.count("s1"), 1u);
       }},
      {"unpublish", [&] { return host->Unpublish("s1", "ana"); }, 1, "",
       [](const HostState& s) { EXPECT_TRUE(s.shares.empty()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t before = host->Get().version;
    Status s = step.op();
    if (step.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), step.error);
    }
    const HostState now = host->Get();
    // Success or failure, the version must have moved by exactly the step's count.
    EXPECT_EQ(now.version, before + step.version_moves);
    if (step.check) step.check(now);
    // Every operation leaves the file in step with memory.
    auto reread = HostStore::OpenHost(path);
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->Get(), now);
  }
  // HasMember matches slugs exactly, so "Ana" is not "ana".
  EXPECT_TRUE(host->HasMember("ana"));
  EXPECT_FALSE(host->HasMember("Ana"));
  EXPECT_FALSE(host->HasMember("ben"));
}

// A root is never written to host.json and never handed out in a catalog, even from a hand-edited
// file that holds one.
TEST_F(StoreTest, RootNeverLeavesTheOwner) {
  fs::path path = dir_ / "host.json";
  auto host = OpenHost(path);
  ASSERT_TRUE(host->Publish(MakeShare("s1", "ana", {"team"}, "/home/ana/Footage")));
  EXPECT_EQ(Slurp(path).find("root"), std::string::npos);
  EXPECT_EQ(Slurp(path).find("/home/ana"), std::string::npos);

  // Even a hand-edited host.json with a root does not pass it on.
  Spit(path, R"({"shares":{"s1":{"id":"s1","name":"n","owner":"ana","root":"/home/ana/Footage","grants":["team"]}}})");
  host = OpenHost(path);
  Catalog c = host->CatalogFor("ben");
  ASSERT_EQ(c.shares.size(), 1u);
  EXPECT_EQ(c.shares[0].root, "");
  EXPECT_EQ(json::Encode(c).find("root"), std::string::npos);
}

// A slug is allowed if it is the owner, or if the grants hold "team" or that exact slug; matching
// is case-sensitive with no trimming, and an empty slug is never allowed.
TEST(Share, Allows) {
  struct Case {
    std::string owner;
    std::vector<std::string> grants;
    std::string slug;
    bool want;
  };
  const Case cases[] = {
      {"ben", {"team"}, "ana", true},     {"ben", {"team"}, "zed", true},
      {"ben", {"ana"}, "ana", true},      {"ben", {"ana"}, "ben", true},
      {"ben", {"ana"}, "cat", false},     {"ben", {}, "ben", true},
      {"ben", {}, "ana", false},          {"ben", {"team"}, "", false},
      {"", {}, "", false},                {"ben", {"Ana"}, "ana", false},
      {"ben", {"Team"}, "ana", false},    {"ben", {"ana", "cat"}, "cat", true},
      {"ben", {"ana "}, "ana", false},    {"ben", {""}, "", false},
  };
  for (const Case& c : cases) {
    Share s;
    s.owner = c.owner;
    s.grants = c.grants;
    EXPECT_EQ(s.Allows(c.slug), c.want) << "owner " << c.owner << ", slug " << Quote(c.slug);
    PublishedShare p;
    // Copying only the Share part into a PublishedShare checks that it answers the same way.
    static_cast<Share&>(p) = s;
    EXPECT_EQ(p.Allows(c.slug), c.want);
  }
}

// A catalog lists only the shares the slug may see, ordered by name byte by byte, so "Alpha",
// "Beta", "Zebra", "zebra", whatever their ids. It carries the host's team, version and members,
// and `fetched` is set during the call.
TEST_F(StoreTest, CatalogVisibilityAndOrder) {
  auto host = OpenHost(dir_ / "host.json");
  ASSERT_TRUE(host->SetTeam("Cutting Room"));
  ASSERT_TRUE(host->AddMember("ana", "Ana"));
  ASSERT_TRUE(host->AddMember("ben", "Ben"));
  // IDs run against the names so that map order and name order differ.
  auto publish = [&](std::string id, std::string name, std::string owner, std::vector<std::string> grants,
                     std::string source) {
    PublishedShare s = MakeShare(std::move(id), std::move(owner), std::move(grants), "/r", std::move(name));
    s.source = std::move(source);
    ASSERT_TRUE(host->Publish(s));
  };
  publish("a", "zebra", "ben", {"team"}, "100.64.0.2:7700");
  publish("b", "Zebra", "ben", {"ana"}, "100.64.0.2:7700");
  publish("c", "Beta", "ana", {}, "100.64.0.1:7700");
  publish("d", "Alpha", "ben", {"cat"}, "100.64.0.2:7700");

  auto names = [](const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& s : c.shares) out.push_back(s.name);
    return out;
  };
  struct Case {
    std::string slug;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ana", {"Beta", "Zebra", "zebra"}},
      {"ben", {"Alpha", "Zebra", "zebra"}},
      {"cat", {"Alpha", "zebra"}},
      {"dan", {"zebra"}},
      {"", {}},
  };
  const HostState state = host->Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    const Time before = Now();
    Catalog catalog = host->CatalogFor(c.slug);
    EXPECT_EQ(names(catalog), c.want);
    EXPECT_EQ(catalog.team, "Cutting Room");
    EXPECT_EQ(catalog.version, state.version);
    EXPECT_EQ(catalog.members, state.members);
    EXPECT_GE(catalog.fetched, before);
    EXPECT_LE(catalog.fetched, Now());
    // With no presence check given, no owner is shown online.
    for (const auto& s : catalog.shares) EXPECT_FALSE(s.owner_online);
  }

  std::vector<std::string> asked;
  // The presence check runs once per visible share with that share's source, three times for
  // "ana", and its answer sets owner_online.
  Catalog catalog = host->CatalogFor("ana", [&](const std::string& source) {
    asked.push_back(source);
    return source == "100.64.0.1:7700";
  });
  ASSERT_EQ(catalog.shares.size(), 3u);
  EXPECT_TRUE(catalog.shares[0].owner_online);  // Beta, ana's own
  EXPECT_FALSE(catalog.shares[1].owner_online);
  EXPECT_EQ(asked.size(), 3u);
  // Presence is never stored.
  for (const auto& [id, s] : host->Get().shares) EXPECT_FALSE(s.owner_online) << id;
}

// Four threads each add 25 distinct members, reading the catalog as they go; the jthreads are
// joined when the block ends. All 100 members must be kept, the version must be 100 from one bump
// per add, and the file must match memory.
TEST_F(StoreTest, ConcurrentUpdatesAreNotLost) {
  auto host = OpenHost(dir_ / "host.json");
  constexpr int kThreads = 4, kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string slug = fmt::format("m{}-{}", t, i);
          EXPECT_TRUE(host->AddMember(slug, slug));
          EXPECT_TRUE(host->HasMember(slug));
          host->CatalogFor(slug);
        }
      });
    }
  }
  EXPECT_EQ(host->Get().members.size(), size_t(kThreads * kEach));
  EXPECT_EQ(host->Get().version, uint64_t(kThreads * kEach));
  auto reread = HostStore::OpenHost(dir_ / "host.json");
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Get(), host->Get());
}

}  // namespace
}  // namespace fwk::team
