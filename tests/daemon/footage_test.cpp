// Shared footage with real computers: a member's folder seen and read by the
// others through the relay, byte for byte; who may see a share, down to the
// owner's peer server; pins against eviction, restarts and outages; part
// files; and the local API's answers for the team folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/hash.h"
#include "daemon/config.h"
#include "index/index.h"
#include "mesh/node.h"
#include "net/client.h"
#include "peer/client.h"
#include "peer/server.h"
#include "peer/wire.h"
#include "piece/cache.h"
#include "piece/hash.h"
#include "team_fixture.h"

namespace fwk::daemon {
namespace {

using namespace testing;

constexpr int64_t MiB = 1 << 20;
constexpr int64_t GiB = 1 << 30;

// Incompressible bytes from splitmix64, cheap enough for a gibibyte; written
// beside the file and renamed over it, so a rescan never sees half of it.
void WriteNoise(const fs::path& path, int64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  fs::path tmp = path.string() + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buf(MiB);
  uint64_t s = seed * 0x9e3779b97f4a7c15ull;
  for (int64_t left = size; left > 0;) {
    for (uint64_t& w : buf) {
      uint64_t z = (s += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
    int64_t n = std::min<int64_t>(left, int64_t(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    left -= n;
  }
  out.close();
  fs::rename(tmp, path);
}

// A real MP4 with a GOP a second; ffmpeg puts the index last unless told
// to move it to the front.
void WriteMP4(const fs::path& path, bool index_first) {
  ASSERT_EQ(std::system("which ffmpeg >/dev/null"), 0) << "ffmpeg is not installed";
  fs::create_directories(path.parent_path());
  std::string cmd =
      "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=duration=5:size=640x360:rate=25"
      " -f lavfi -i sine=frequency=440:duration=5 -vf noise=alls=30:allf=t -c:v libx264 -preset ultrafast"
      " -b:v 12M -g 25 -pix_fmt yuv420p -c:a aac -threads 1 " +
      std::string(index_first ? "-movflags +faststart " : "") + "'" + path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string Slice(const fs::path& path, int64_t off, int64_t len) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(off);
  std::string out(size_t(len), '\0');
  in.read(out.data(), len);
  out.resize(size_t(in.gcount()));
  return out;
}

std::string Sha(std::string_view bytes) { return Hex(crypto::Sha256(AsBytes(bytes))); }

std::string ShaFile(const fs::path& path) {
  crypto::Sha256Hasher h;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(8 * MiB);
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    h.Update(ByteView(reinterpret_cast<const uint8_t*>(buf.data()), size_t(in.gcount())));
  }
  auto d = h.Final();
  return Hex(d);
}

// A request over a computer's API socket with its token, for the answers
// the client hides.
net::ClientResponse Ask(const Computer& c, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  client::Client api = c.Api();
  net::Client http(net::ClientOptions{.unix_socket = api.Socket()});
  net::ClientRequest req{.method = method, .url = "http://fwkd" + path, .body = body};
  req.headers.Set("X-Fwk-Token", api.Token());
  req.timeout = 180s;
  req.max_body = 64 * MiB;
  auto resp = http.Do(Context::Background(), std::move(req));
  if (resp) return std::move(*resp);
  net::ClientResponse failed;
  failed.body = resp.error().Text();
  return failed;
}

std::string Envelope(const std::string& code, const std::string& error) {
  return json::Encode(json::Value{{"code", code}, {"error", error}}) + "\n";
}

std::string ReadPath(const api::Item& item, int64_t off, int64_t n, const std::string& version) {
  return "/v1/fp/read/" + PathEscape(item.id) + "?off=" + std::to_string(off) + "&n=" + std::to_string(n) +
         "&v=" + QueryEscape(version);
}

// The item at a path of names from the top of the team folder, walked the
// way Finder does.
std::optional<api::Item> At(const Computer& c, const std::string& path) {
  client::Client api = c.Api();
  Context ctx = Context::Background().WithTimeout(20s);
  auto item = api.Item(ctx, "root");
  if (!item) return std::nullopt;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    at = end + 1;
    auto kids = api.Children(ctx, item->id);
    if (!kids) return std::nullopt;
    auto it = std::find_if(kids->begin(), kids->end(), [&](const api::Item& k) { return k.name == name; });
    if (it == kids->end()) return std::nullopt;
    item = *it;
  }
  return *item;
}

// The item that must be there; an empty one, and a failure, when it isn't.
api::Item ItemAt(const Computer& c, const std::string& path) {
  auto item = At(c, path);
  if (!item) ADD_FAILURE() << c.Name() << " has no " << path;
  return item.value_or(api::Item{});
}

// Bytes of a file of the team folder at the item's version, or the error.
Result<std::string> Read(const Computer& c, const api::Item& item, int64_t off, int64_t n) {
  std::string out;
  auto s = c.Api().Read(Context::Background().WithTimeout(180s), item.id, item.version, off, n,
                        [&](ByteView b) -> Result<void> {
                          out.append(AsText(b));
                          return {};
                        });
  if (!s) return Fail(s.error());
  return out;
}

// The SHA-256 of a whole file read through the API in chunks, or the error.
std::string ReadSha(const Computer& c, const api::Item& item) {
  crypto::Sha256Hasher h;
  for (int64_t off = 0; off < item.size; off += 32 * MiB) {
    auto s = c.Api().Read(Context::Background().WithTimeout(300s), item.id, item.version, off,
                          std::min(32 * MiB, item.size - off), [&](ByteView b) -> Result<void> {
                            h.Update(b);
                            return {};
                          });
    if (!s) return "read at " + std::to_string(off) + ": " + s.error().Text();
  }
  auto d = h.Final();
  return Hex(d);
}

// The version of the catalog a computer holds; 0 when it can't tell.
uint64_t Anchor(const Computer& c) {
  auto all = json::Parse(Ask(c, "GET", "/v1/fp/all").body);
  if (!all || !all->contains("anchor") || !(*all)["anchor"].is_number_unsigned()) return 0;
  return (*all)["anchor"].get<uint64_t>();
}

std::vector<api::Transfer> Transfers(const Computer& c) {
  auto t = c.Api().Transfers(Context::Background().WithTimeout(20s));
  return t ? *t : std::vector<api::Transfer>{};
}

std::optional<api::Transfer> TransferOf(const Computer& c, const std::string& name) {
  for (auto& t : Transfers(c)) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

// A bash script run with a computer's environment, $FWK naming the command
// line; for pipes, which the command line meets in real use.
CliResult Shell(Computer& c, const std::string& script) {
  static int runs = 0;
  fs::path log = c.Home() / ("shell-" + std::to_string(++runs) + ".log");
  std::vector<std::string> env = c.Env();
  env.push_back("FWK=" + BuildDir() + "/fwk");
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (auto& e : env) ::putenv(e.data());
    ::execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 300s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return CliResult{.code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   .out = ReadFile(log).value_or("")};
}

class Footage : public TeamFixture {
 protected:
  // The host, and Bob and Cleo as members; `cleo_env` goes to Cleo's fwkd.
  void StartTeam(std::vector<std::string> cleo_env = {}) {
    ASSERT_NO_FATAL_FAILURE(StartHostAndBob());
    cleo_ = &Add("cleo-desk", std::move(cleo_env));
    ASSERT_EQ(Join(*cleo_, Invite(*host_, "Cleo Colorist")).code, 0);
  }

  // The host and Bob as its one member.
  void StartHostAndBob() {
    host_ = &Add("studio");
    CreateTeam(*host_, "Night Crew", "Ana Lead");
    bob_ = &Add("bob-laptop");
    ASSERT_EQ(Join(*bob_, Invite(*host_, "Bob Editor")).code, 0);
  }

  // Shares a folder of Bob's with the command line.
  team::Share Share(const fs::path& folder, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"share", folder.string(), "--json"};
    args.insert(args.end(), more.begin(), more.end());
    auto r = bob_->Fwk(args);
    EXPECT_EQ(r.code, 0) << r.out;
    auto share = json::Decode<team::Share>(r.out);
    EXPECT_TRUE(share) << r.out;
    return share ? *share : team::Share{};
  }

  // A computer's own device on the team network, up in this process; its
  // fwkd must be stopped.
  Result<std::shared_ptr<mesh::Node>> DeviceOf(const Computer& c) {
    team::Local rec = c.Local();
    auto resolve = ParseResolve(kRelayDomain + "=" + relay_->Address() + ",." + kRelayDomain + "=" + relay_->Address());
    if (!resolve) return Fail(resolve.error());
    return mesh::Up(Context::Background().WithTimeout(60s),
                    mesh::UpOptions{.state_dir = (c.DataDir() / "node").string(),
                                    .hostname = c.Name(),
                                    .control_url = rec.server,
                                    .fingerprint = rec.fingerprint,
                                    .pinned_key = rec.pinned_key,
                                    .http = {.resolve = *resolve, .extra_ca_file = Certs::Get().ca}});
  }

  Computer* host_ = nullptr;
  Computer* bob_ = nullptr;
  Computer* cleo_ = nullptr;
};

// A member's device gone rogue: its peer port answers every piece request
// with the bytes of one file of its own, whatever file is asked for.
class RoguePeer {
 public:
  RoguePeer(std::shared_ptr<mesh::Node> node, fs::path bytes) : node_(std::move(node)), bytes_(std::move(bytes)) {
    auto listener = node_->Listen(":7700");
    if (!listener) {
      ADD_FAILURE() << listener.error().Text();
      return;
    }
    listener_ = std::move(*listener);
    serving_ = std::thread([this] {
      (void)server_.Serve(*listener_, [this](net::Request& req, net::ResponseWriter& w) {
        if (!req.path.starts_with("/v1/piece/") || !req.HasQuery("i")) return (void)w.Send(404, "no\n");
        std::string piece = Slice(bytes_, std::stoll(req.Query("i")) * MiB, MiB);
        w.Header().Set("X-Fwk-Hash", piece::Hash(AsBytes(piece)));
        w.Send(200, piece, "application/octet-stream");
      });
    });
  }
  ~RoguePeer() {
    server_.Close();
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    node_->Close();
  }

 private:
  std::shared_ptr<mesh::Node> node_;
  fs::path bytes_;
  peer::Server server_{{.net = node_, .index = std::make_shared<index::Index>()}};
  std::unique_ptr<mesh::MeshListener> listener_;
  std::thread serving_;
};

TEST_F(Footage, MembersReadAMembersFolderByteForByte) {
  StartTeam();
  Computer& host = *host_;
  Computer& bob = *bob_;
  Computer& cleo = *cleo_;
  fs::path rushes = bob.Home() / "footage" / "Rushes";
  WriteNoise(rushes / "A001.bin", GiB, 1);
  WriteMP4(rushes / "index-last.mp4", false);
  WriteMP4(rushes / "index-first.mp4", true);
  WriteNoise(rushes / "notes.bin", 24 * MiB, 2);

  team::Share share = Share(rushes);
  EXPECT_EQ(share.name, "Rushes");
  EXPECT_EQ(share.root, rushes.string());
  EXPECT_EQ(share.grants, std::vector<std::string>{"team"});
  const std::string dir = "Shared with me/Bob Editor/Rushes/";
  for (Computer* c : {&host, &cleo}) {
    EXPECT_TRUE(Eventually([&] { return At(*c, dir + "notes.bin").has_value(); }, 30s)) << c->Name();
  }
  auto listed = cleo.Fwk({"ls", "--json", "Shared with me/Bob Editor/Rushes"});
  ASSERT_EQ(listed.code, 0) << listed.out;
  auto items = json::Decode<std::vector<api::Item>>(listed.out);
  ASSERT_TRUE(items) << listed.out;
  std::vector<std::string> names;
  for (const auto& i : *items) {
    names.push_back(i.name);
    EXPECT_EQ(i.owner, "bob-editor");
    EXPECT_EQ(i.share, share.id);
    EXPECT_TRUE(i.online);
    EXPECT_FALSE(i.local);
    EXPECT_EQ(i.size, int64_t(fs::file_size(rushes / i.name))) << i.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A001.bin", "index-first.mp4", "index-last.mp4", "notes.bin"}));

  api::Item big = ItemAt(cleo, dir + "A001.bin");
  EXPECT_EQ(ReadSha(cleo, big), ShaFile(rushes / "A001.bin"));
  EXPECT_EQ(ItemAt(cleo, dir + "A001.bin").cached, GiB);
  for (std::string name : {"index-last.mp4", "index-first.mp4"}) {
    fs::path dest = dir_.path / ("got-" + name);
    auto got = host.Fwk({"get", dir + name, dest.string()});
    ASSERT_EQ(got.code, 0) << got.out;
    EXPECT_EQ(ShaFile(dest), ShaFile(rushes / name)) << name;
    auto cat = Shell(cleo, "\"$FWK\" cat '" + dir + name + "' | sha256sum");
    EXPECT_EQ(cat.out, ShaFile(rushes / name) + "  -\n") << name;
  }

  // A reader that stops early (head) ends the copy without an error, and
  // the daemon goes on serving.
  auto head = Shell(host, "\"$FWK\" cat '" + dir + "A001.bin' | head -c 3000000 | sha256sum; echo \"fwk ${PIPESTATUS[0]}\"");
  EXPECT_EQ(head.out, Sha(Slice(rushes / "A001.bin", 0, 3000000)) + "  -\nfwk 0\n");
  auto middle = Read(host, ItemAt(host, dir + "A001.bin"), 600 * MiB + 17, MiB);
  ASSERT_TRUE(middle) << middle.error().Text();
  EXPECT_TRUE(*middle == Slice(rushes / "A001.bin", 600 * MiB + 17, MiB));

  // A new file in the folder reaches the others with the next rescan.
  WriteNoise(rushes / "late.bin", 100000, 3);
  ASSERT_TRUE(Eventually([&] { return At(cleo, dir + "late.bin").has_value(); }, 30s));
  auto late = Read(cleo, ItemAt(cleo, dir + "late.bin"), 0, 200000);
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_TRUE(*late == Slice(rushes / "late.bin", 0, 100000));

  // Bob saves notes.bin again while Cleo holds the old version.
  api::Item old = ItemAt(cleo, dir + "notes.bin");
  auto start = Read(cleo, old, 0, 1000);
  ASSERT_TRUE(start) << start.error().Text();
  WriteNoise(rushes / "notes.bin", 24 * MiB, 4);
  auto stale = Ask(cleo, "GET", ReadPath(old, 20 * MiB, 1000, old.version));
  EXPECT_EQ(stale.status, 409) << stale.body;
  auto envelope = json::Parse(stale.body);
  ASSERT_TRUE(envelope) << stale.body;
  EXPECT_EQ((*envelope)["code"], "version");
  // The owner says so, or Cleo's catalog already did.
  EXPECT_TRUE((*envelope)["error"] == "the file changed on the owner's computer" ||
              (*envelope)["error"] == "the file changed; a newer version is available")
      << stale.body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto i = At(cleo, dir + "notes.bin");
        return i && i->version != old.version;
      },
      30s));
  api::Item now = ItemAt(cleo, dir + "notes.bin");
  stale = Ask(cleo, "GET", ReadPath(old, 20 * MiB, 1000, old.version));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, Envelope("version", "the file changed; a newer version is available"));
  auto fresh = Ask(cleo, "GET", ReadPath(now, 20 * MiB, 1000, now.version));
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(fresh.body == Slice(rushes / "notes.bin", 20 * MiB, 1000));

  auto pin = cleo.Fwk({"pin", dir + "index-last.mp4"});
  ASSERT_EQ(pin.code, 0) << pin.out;
  int64_t mp4_size = int64_t(fs::file_size(rushes / "index-last.mp4"));
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = TransferOf(cleo, "index-last.mp4");
        return t && t->pinned && t->cached == mp4_size;
      },
      60s));

  // Bob's computer goes away: what Cleo has is still hers, the rest waits.
  ASSERT_EQ(bob.Stop(), 0);
  auto offline = Ask(cleo, "GET", ReadPath(now, 10 * MiB, 1000, now.version));
  EXPECT_EQ(offline.status, 503) << offline.body;
  envelope = json::Parse(offline.body);
  ASSERT_TRUE(envelope) << offline.body;
  EXPECT_EQ((*envelope)["code"], "offline");
  // The peer client adds what went wrong to the text.
  EXPECT_TRUE((*envelope)["error"].get<std::string>().starts_with("the owner's computer is offline")) << offline.body;
  fs::path parts = dir_.path / "parts";
  auto part = Ask(cleo, "POST", "/v1/fp/fetch",
                  json::Encode(json::Value{{"id", now.id},
                                           {"version", now.version},
                                           {"offset", 12 * MiB},
                                           {"length", 10},
                                           {"dir", parts.string()}}));
  EXPECT_EQ(part.status, 503) << part.body;
  EXPECT_TRUE(!fs::exists(parts) || fs::is_empty(parts)) << "a part file was left behind";
  auto kept = Read(cleo, now, 20 * MiB, 1000);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE(*kept == Slice(rushes / "notes.bin", 20 * MiB, 1000));
  EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, dir + "index-last.mp4")), ShaFile(rushes / "index-last.mp4"));
  auto cached = Read(cleo, big, 900 * MiB + 5, 3 * MiB);
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_TRUE(*cached == Slice(rushes / "A001.bin", 900 * MiB + 5, 3 * MiB));
  EXPECT_TRUE(Eventually(
      [&] {
        auto i = At(cleo, dir + "notes.bin");
        return i && !i->online;
      },
      30s));

  // Started while the host is away too, Cleo's computer has no team network
  // to fetch through.
  ASSERT_EQ(host.Stop(), 0);
  ASSERT_EQ(cleo.Stop(), 0);
  ASSERT_TRUE(cleo.Start());
  offline = Ask(cleo, "GET", ReadPath(now, 10 * MiB, 1000, now.version));
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body, Envelope("offline", "the owner's computer is offline"));
  // What the cache holds still reads without any network: pinned footage is
  // for working away from the team.
  kept = Read(cleo, now, 20 * MiB, 1000);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE(*kept == Slice(rushes / "notes.bin", 20 * MiB, 1000));
  EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, dir + "index-last.mp4")), ShaFile(rushes / "index-last.mp4"));
}

TEST_F(Footage, AReadOfAnyLengthStreamsInBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(StartHostAndBob());
  Computer& host = *host_;
  fs::path rushes = bob_->Home() / "footage" / "Rushes";
  const int64_t size = 512 * MiB;
  WriteNoise(rushes / "long.bin", size, 21);
  Share(rushes);
  const std::string path = "Shared with me/Bob Editor/Rushes/long.bin";
  ASSERT_TRUE(Eventually([&] { return At(host, path).has_value(); }, 30s));
  api::Item item = ItemAt(host, path);

  // The peak resident size counts from here.
  {
    std::ofstream reset("/proc/" + std::to_string(host.Pid()) + "/clear_refs");
    reset << "5" << std::flush;
    ASSERT_TRUE(reset.good());
  }
  const int64_t before = support::ProcStatus(host.Pid(), "VmRSS");
  ASSERT_GT(before, 0);
  crypto::Sha256Hasher h;
  int64_t got = 0;
  auto s = host.Api().Read(Context::Background().WithTimeout(300s), item.id, item.version, 0, int64_t(1) << 40,
                           [&](ByteView b) -> Result<void> {
                             h.Update(b);
                             got += int64_t(b.size());
                             return {};
                           });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(got, size);
  EXPECT_EQ(Hex(h.Final()), ShaFile(rushes / "long.bin"));
  const int64_t peak = support::ProcStatus(host.Pid(), "VmHWM");
  if (!support::kSanitized) {
    EXPECT_LT(peak - before, 64 * 1024) << "resident " << before << " KiB before, peak " << peak << " KiB";
  }
}

// A recording still being written: each step appends to it in place, as a
// capture does.
void AppendTo(const fs::path& path, int64_t n, uint8_t seed) {
  std::string bytes(size_t(n), '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char(uint8_t(k * 131 + seed) ^ uint8_t(k >> 9));
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST_F(Footage, AMemberReadsARecordingWhileItGrows) {
  ASSERT_NO_FATAL_FAILURE(StartHostAndBob());
  Computer& host = *host_;
  fs::path rushes = bob_->Home() / "footage" / "Capture";
  fs::create_directories(rushes);
  const fs::path take = rushes / "take.bin";
  AppendTo(take, MiB + MiB / 2, 1);  // the last piece short, as it is while recording
  Share(rushes);
  const std::string path = "Shared with me/Bob Editor/Capture/take.bin";
  ASSERT_TRUE(Eventually([&] { return At(host, path).has_value(); }, 30s));
  // What an open file holds on to: the version it was opened at.
  const api::Item opened = ItemAt(host, path);
  EXPECT_EQ(ReadSha(host, opened), ShaFile(take));

  for (uint8_t step = 2; step <= 4; ++step) {
    SCOPED_TRACE(int(step));
    const int64_t known = ItemAt(host, path).size;
    AppendTo(take, MiB / 3 + step, step);
    // Before the owner's rescan the file still reads at the size the member
    // knows, old short last piece and all.
    auto early = Read(host, opened, 0, known);
    ASSERT_TRUE(early) << early.error().Text();
    EXPECT_TRUE(*early == Slice(take, 0, known));
    const int64_t size = int64_t(fs::file_size(take));
    ASSERT_TRUE(Eventually(
        [&] {
          auto i = At(host, path);
          return i && i->size == size;
        },
        30s));
    api::Item grown = ItemAt(host, path);
    EXPECT_EQ(grown.version, opened.version);
    api::Item handle = opened;
    handle.size = size;
    EXPECT_EQ(ReadSha(host, handle), ShaFile(take));
  }

  // Edited in place, the pieces read before no longer hold: a new version,
  // and the open file is told it changed.
  {
    std::fstream edit(take, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekp(10);
    edit.write("edit", 4);
  }
  AppendTo(take, 1000, 9);
  ASSERT_TRUE(Eventually(
      [&] {
        auto i = At(host, path);
        return i && i->version != opened.version;
      },
      30s));
  auto stale = Ask(host, "GET", ReadPath(opened, 0, 1000, opened.version));
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.body, Envelope("version", "the file changed; a newer version is available"));
  EXPECT_EQ(ReadSha(host, ItemAt(host, path)), ShaFile(take));
}

TEST_F(Footage, AShareForOneMemberIsHiddenFromTheOthers) {
  StartTeam();
  Computer& host = *host_;
  Computer& bob = *bob_;
  Computer& cleo = *cleo_;
  fs::path secret = bob.Home() / "footage" / "Private";
  fs::path open = bob.Home() / "footage" / "Open";
  WriteNoise(secret / "take.mov", 2 * MiB + 5, 5);
  WriteNoise(open / "cut.mov", MiB, 6);
  team::Share hidden = Share(secret, {"--with", "ana-lead"});
  EXPECT_EQ(hidden.grants, std::vector<std::string>{"ana-lead"});
  team::Share shown = Share(open);

  ASSERT_TRUE(Eventually([&] { return At(host, "Shared with me/Bob Editor/Private/take.mov").has_value(); }, 30s));
  ASSERT_TRUE(Eventually([&] { return At(host, "Shared with me/Bob Editor/Open/cut.mov").has_value(); }, 30s));
  // Cleo's catalog is at least as new as the host's that has both.
  uint64_t anchor = Anchor(host);
  ASSERT_GT(anchor, 0u);
  ASSERT_TRUE(Eventually([&] { return Anchor(cleo) >= anchor; }, 30s));
  auto theirs = json::Parse(Ask(cleo, "GET", "/v1/fp/all").body);
  ASSERT_TRUE(theirs);
  std::vector<std::string> ids;
  for (const auto& i : (*theirs)["items"]) ids.push_back(i["id"].get<std::string>());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "s:" + shown.id), ids.end());
  for (const std::string& id : ids) EXPECT_EQ(id.find(hidden.id), std::string::npos) << id;
  EXPECT_FALSE(At(cleo, "Shared with me/Bob Editor/Private"));
  EXPECT_FALSE(FindShare(cleo.Local(), hidden.id));
  EXPECT_TRUE(FindShare(cleo.Local(), shown.id));
  EXPECT_EQ(Ask(cleo, "GET", "/v1/fp/item/s:" + hidden.id).status, 404);

  // Cleo's own device, asking Bob's peer server directly: the server knows
  // her and still refuses the file, whether or not it exists.
  auto take = At(host, "Shared with me/Bob Editor/Private/take.mov");
  auto cut = At(host, "Shared with me/Bob Editor/Open/cut.mov");
  ASSERT_TRUE(take && cut);
  std::string bob_ip = bob.Status().tailnet_ip;
  ASSERT_NE(bob_ip, "");
  ASSERT_EQ(cleo.Stop(), 0);
  auto node = DeviceOf(cleo);
  ASSERT_TRUE(node) << node.error().Text();
  {
    auto peer = peer::NewClient(*node);
    auto get = [&](const std::string& path) {
      auto r = peer->HTTP().Do(Context::Background().WithTimeout(60s),
                               net::ClientRequest{.url = "http://" + peer::PeerAddress(bob_ip) + path});
      if (r) return std::move(*r);
      net::ClientResponse failed;
      failed.body = r.error().Text();
      return failed;
    };
    auto file_of = [](const api::Item& item) { return item.id.substr(item.id.rfind(':') + 1); };
    auto ping = get("/v1/ping");
    EXPECT_EQ(ping.status, 200) << ping.body;
    EXPECT_EQ(ping.body, "{\"member\":\"cleo-colorist\"}\n");
    const std::string refused = "{\"error\":\"not shared with you\"}\n";
    struct Case {
      const char* name;
      std::string path;
      int status;
    } cases[] = {
        {"manifest", "/v1/manifest/" + hidden.id + "/" + file_of(*take) + "?v=" + take->version, 403},
        {"piece", "/v1/piece/" + hidden.id + "/" + file_of(*take) + "?v=" + take->version + "&i=0", 403},
        {"no such file", "/v1/piece/" + hidden.id + "/000000000000000000000000?v=x&i=0", 403},
        {"shared with the team", "/v1/manifest/" + shown.id + "/" + file_of(*cut) + "?v=" + cut->version, 200},
    };
    for (const Case& c : cases) {
      auto r = get(c.path);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
      if (c.status == 403) {
        EXPECT_EQ(r.body, refused) << c.name;
      }
    }
    (*node)->Close();
  }
  ASSERT_TRUE(cleo.Start());
  ASSERT_TRUE(cleo.WaitPhase("running"));

  // Sharing the folder again opens it to the team: the same share, new grants.
  team::Share again = Share(secret);
  EXPECT_EQ(again.id, hidden.id);
  EXPECT_EQ(again.grants, std::vector<std::string>{"team"});
  auto shares = bob.Api().Shares(Context::Background());
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->size(), 2u);
  ASSERT_TRUE(Eventually([&] { return At(cleo, "Shared with me/Bob Editor/Private/take.mov").has_value(); }, 30s));
  auto bytes = Read(cleo, ItemAt(cleo, "Shared with me/Bob Editor/Private/take.mov"), 0, 3 * MiB);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_TRUE(*bytes == Slice(secret / "take.mov", 0, 3 * MiB));
}

TEST_F(Footage, PinsKeepFilesThroughEvictionRestartsAndOutages) {
  // Room for 40 of the 137 MiB that Cleo reads.
  StartTeam({"FWK_CACHE_BYTES=" + std::to_string(40 * MiB)});
  Computer& bob = *bob_;
  Computer& cleo = *cleo_;
  fs::path selects = bob.Home() / "footage" / "Selects";
  WriteNoise(selects / "Keep" / "a.bin", 8 * MiB, 7);
  WriteNoise(selects / "Keep" / "b.bin", 8 * MiB + 3, 8);
  WriteNoise(selects / "Loose" / "u.bin", 16 * MiB, 9);
  WriteNoise(selects / "Loose" / "big1.bin", 48 * MiB, 10);
  WriteNoise(selects / "Loose" / "big2.bin", 48 * MiB, 11);
  Share(selects);
  const std::string dir = "Shared with me/Bob Editor/Selects/";
  ASSERT_TRUE(Eventually([&] { return At(cleo, dir + "Loose/big2.bin").has_value(); }, 30s));

  auto whole = [&](const std::string& name, int64_t size) {
    auto t = TransferOf(cleo, name);
    return t && t->cached == size && t->size == size;
  };
  auto pin = cleo.Fwk({"pin", dir + "Keep"});
  ASSERT_EQ(pin.code, 0) << pin.out;
  ASSERT_TRUE(Eventually([&] { return whole("a.bin", 8 * MiB) && whole("b.bin", 8 * MiB + 3); }, 60s));
  auto listed = cleo.Fwk({"transfers", "--json"});
  auto rows = json::Decode<std::vector<api::Transfer>>(listed.out);
  ASSERT_TRUE(rows) << listed.out;
  ASSERT_EQ(rows->size(), 2u) << listed.out;
  for (const auto& t : *rows) {
    EXPECT_TRUE(t.pinned) << t.name;
    EXPECT_TRUE(t.online) << t.name;
    EXPECT_EQ(t.owner, "bob-editor");
  }
  EXPECT_TRUE(ItemAt(cleo, dir + "Keep/a.bin").pinned);

  // Reading past the capacity evicts the oldest unpinned file, not the
  // older pinned ones.
  for (std::string name : {"u.bin", "big1.bin"}) {
    EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, dir + "Loose/" + name)), ShaFile(selects / "Loose" / name));
  }
  EXPECT_TRUE(Eventually(
      [&] {
        auto u = At(cleo, dir + "Loose/u.bin");
        return u && u->cached == 0;
      },
      30s));
  EXPECT_TRUE(whole("a.bin", 8 * MiB) && whole("b.bin", 8 * MiB + 3));
  EXPECT_FALSE(TransferOf(cleo, "u.bin"));

  // Freed, their local copies go at once: the piece cache on disk shrinks
  // by their sizes (to whole blocks), and nothing of them is listed.
  auto on_disk = [&] {
    int64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(cleo.Home())) {
      struct stat st {};
      if (e.path().parent_path().filename() == "cache" && e.path().extension() == ".data" &&
          ::stat(e.path().c_str(), &st) == 0) {
        bytes += int64_t(st.st_blocks) * 512;
      }
    }
    return bytes;
  };
  const int64_t before = on_disk();
  ASSERT_EQ(cleo.Fwk({"unpin", dir + "Keep"}).code, 0);
  const int64_t freed = before - on_disk();
  EXPECT_GE(freed, 16 * MiB + 3);
  EXPECT_LE(freed, 16 * MiB + 8192);
  EXPECT_FALSE(ItemAt(cleo, dir + "Keep/a.bin").pinned);
  EXPECT_EQ(ItemAt(cleo, dir + "Keep/a.bin").cached, 0);
  EXPECT_FALSE(TransferOf(cleo, "a.bin") || TransferOf(cleo, "b.bin"));
  EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, dir + "Loose/big2.bin")), ShaFile(selects / "Loose" / "big2.bin"));

  // Pinned while Bob is away: listed with nothing cached, kept across
  // Cleo's restart, and filled once Bob is back, at the version he has then.
  ASSERT_EQ(bob.Stop(), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto a = At(cleo, dir + "Keep/a.bin");
        return a && !a->online;
      },
      30s));
  ASSERT_EQ(cleo.Fwk({"pin", dir + "Keep"}).code, 0);
  for (std::string name : {"a.bin", "b.bin"}) {
    auto t = TransferOf(cleo, name);
    ASSERT_TRUE(t) << name;
    EXPECT_TRUE(t->pinned) << name;
    EXPECT_FALSE(t->online) << name;
    EXPECT_EQ(t->cached, 0) << name;
  }
  auto pinned_ids = cleo.Local().pins;
  EXPECT_EQ(pinned_ids.size(), 2u);
  ASSERT_EQ(cleo.Stop(), 0);
  WriteNoise(selects / "Keep" / "b.bin", 5 * MiB + 7, 12);
  ASSERT_TRUE(cleo.Start());
  EXPECT_EQ(cleo.Local().pins, pinned_ids);
  EXPECT_TRUE(ItemAt(cleo, dir + "Keep/b.bin").pinned);
  ASSERT_TRUE(bob.Start());
  EXPECT_TRUE(Eventually([&] { return whole("a.bin", 8 * MiB) && whole("b.bin", 5 * MiB + 7); }, 60s))
      << json::Encode(Transfers(cleo));
  api::Item b = ItemAt(cleo, dir + "Keep/b.bin");
  EXPECT_TRUE(b.pinned);
  EXPECT_EQ(ReadSha(cleo, b), ShaFile(selects / "Keep" / "b.bin"));
}

TEST_F(Footage, PartFilesAndTheTeamFolderRoutes) {
  Computer& host = Add("studio");
  ASSERT_TRUE(host.Start());
  auto early = Ask(host, "POST", "/v1/shares", json::Encode(json::Value{{"path", dir_.path.string()}}));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body, Envelope("internal", "join or create a team first"));
  CreateTeam(host, "Night Crew", "Ana Lead");
  Computer& bob = Add("bob-laptop");
  ASSERT_EQ(Join(bob, Invite(host, "Bob Editor")).code, 0);

  fs::path cuts = bob.Home() / "footage" / "Cuts";
  WriteNoise(cuts / "ten.bin", 10 * MiB, 13);
  WriteNoise(cuts / "empty.bin", 0, 0);
  WriteNoise(cuts / "Day 1" / "clip.bin", 3 * MiB, 14);

  // fwkd runs in this process's folder: the daemon makes the path absolute.
  std::string relative = fs::relative(cuts, fs::current_path()).string() + "/";
  ASSERT_FALSE(relative.starts_with("/"));
  auto added = Ask(bob, "POST", "/v1/shares", json::Encode(json::Value{{"path", relative}}));
  ASSERT_EQ(added.status, 200) << added.body;
  auto share = json::Decode<team::Share>(added.body);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->root, cuts.string());
  EXPECT_EQ(share->name, "Cuts");
  EXPECT_EQ(share->owner, "bob-editor");
  EXPECT_EQ(share->grants, std::vector<std::string>{"team"});
  EXPECT_EQ(share->id.size(), 16u);
  client::Client bob_api = bob.Api();
  auto narrowed = bob_api.AddShare(Context::Background(), cuts.string(), {"ana-lead"});
  ASSERT_TRUE(narrowed) << narrowed.error().Text();
  EXPECT_EQ(narrowed->id, share->id);
  EXPECT_EQ(narrowed->grants, std::vector<std::string>{"ana-lead"});
  auto widened = bob_api.AddShare(Context::Background(), cuts.string(), {});
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->id, share->id);
  EXPECT_EQ(widened->grants, std::vector<std::string>{"team"});
  auto not_folder = Ask(bob, "POST", "/v1/shares", json::Encode(json::Value{{"path", (cuts / "ten.bin").string()}}));
  EXPECT_EQ(not_folder.status, 400);
  EXPECT_EQ(not_folder.body, Envelope("internal", "only folders can be shared"));
  auto unknown = Ask(bob, "DELETE", "/v1/shares/0123456789abcdef");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}\n");
  auto shares = bob_api.Shares(Context::Background());
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].id, share->id);

  const std::string remote = "Shared with me/Bob Editor/Cuts/";
  ASSERT_TRUE(Eventually([&] { return At(host, remote + "Day 1/clip.bin").has_value(); }, 30s));

  // Part files, from the owner's own disk and through the team network.
  struct Case {
    const char* name;
    const char* file;
    int64_t offset, length, alignment;
    int64_t want_offset, want_length;
    std::string error;  // instead of a part file
  } cases[] = {
      {"a small range grows to one aligned piece", "ten.bin", 5000, 10, 0, 4096, MiB, ""},
      {"the caller's alignment", "ten.bin", 70000, 10, 65536, 65536, MiB, ""},
      {"cut at the end of the file", "ten.bin", 9 * MiB + MiB / 2 + 1, 10, 0, 9 * MiB + MiB / 2, MiB / 2, ""},
      {"length 0 is the whole file", "ten.bin", 123, 0, 0, 0, 10 * MiB, ""},
      {"an empty file", "empty.bin", 0, 0, 0, 0, 0, ""},
      {"past the end", "ten.bin", 10 * MiB, 10, 0, 0, 0, "range starts past EOF"},
  };
  for (auto [reader, top] : {std::pair{&bob, std::string("My shares/Cuts/")}, std::pair{&host, remote}}) {
    fs::path parts = dir_.path / ("parts-" + reader->Name()) / "made on demand";
    for (const Case& c : cases) {
      SCOPED_TRACE(reader->Name() + ": " + c.name);
      auto item = At(*reader, top + c.file);
      ASSERT_TRUE(item);
      auto r = Ask(*reader, "POST", "/v1/fp/fetch",
                   json::Encode(json::Value{{"id", item->id},
                                            {"version", item->version},
                                            {"offset", c.offset},
                                            {"length", c.length},
                                            {"alignment", c.alignment},
                                            {"dir", parts.string()}}));
      if (!c.error.empty()) {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, Envelope("internal", c.error));
        if (fs::exists(parts)) {
          EXPECT_TRUE(fs::is_empty(parts)) << "a part file was left behind";
        }
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(r.body.starts_with("{\"length\":")) << r.body;
      auto answer = json::Parse(r.body);
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["offset"], c.want_offset);
      EXPECT_EQ((*answer)["length"], c.want_length);
      fs::path part = (*answer)["path"].get<std::string>();
      EXPECT_EQ(part.parent_path(), parts);
      std::string name = part.filename().string();
      EXPECT_TRUE(name.starts_with("fwk-") && name.ends_with(".part") && name.size() > 9 &&
                  name.find_first_not_of("0123456789", 4) == name.size() - 5)
          << part;
      struct stat st {};
      ASSERT_EQ(::stat(part.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, c.want_offset + c.want_length);
      std::string bytes = Slice(part, 0, st.st_size);
      EXPECT_EQ(bytes.substr(0, size_t(c.want_offset)), std::string(size_t(c.want_offset), '\0'));
      EXPECT_TRUE(bytes.substr(size_t(c.want_offset)) == Slice(cuts / c.file, c.want_offset, c.want_length));
      fs::remove(part);
    }
    for (const fs::path& made : {parts, parts.parent_path()}) {
      struct stat st {};
      ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
  }
  // The folder is checked before anything else, the item included.
  auto relative_dir = Ask(host, "POST", "/v1/fp/fetch",
                          json::Encode(json::Value{{"id", "nothing"}, {"length", 10}, {"dir", "parts/here"}}));
  EXPECT_EQ(relative_dir.status, 400);
  EXPECT_EQ(relative_dir.body, Envelope("internal", "dir must be an absolute path"));

  auto past_end = Ask(bob, "GET", ReadPath(ItemAt(bob, "My shares/Cuts/ten.bin"), 10 * MiB + 5, 10, ""));
  EXPECT_EQ(past_end.status, 200);
  EXPECT_EQ(past_end.body, "");

  // Answers for identifiers that name nothing, or the wrong kind of thing.
  auto ten = At(host, remote + "ten.bin");
  ASSERT_TRUE(ten);
  const std::string no_item = Envelope("no-such-item", "no such item");
  for (std::string path : {std::string("/v1/fp/item/nothing"), "/v1/fp/item/" + PathEscape("f:" + share->id + ":000000000000000000000000"),
                           "/v1/fp/children/" + PathEscape(ten->id), std::string("/v1/fp/children/nothing")}) {
    auto r = Ask(host, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, no_item) << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << path;
  }

  // Every item but the root, by identifier, under the catalog's anchor.
  auto all = Ask(host, "GET", "/v1/fp/all");
  ASSERT_EQ(all.status, 200);
  EXPECT_TRUE(all.body.starts_with("{\"anchor\":")) << all.body;
  auto parsed = json::Parse(all.body);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)["anchor"].is_number_unsigned());
  EXPECT_GT((*parsed)["anchor"], 0u);
  std::vector<std::string> ids;
  for (const auto& i : (*parsed)["items"]) ids.push_back(i["id"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "root"), 0);
  for (std::string id : {std::string("d:shared"), std::string("d:mine"), "s:" + share->id, ten->id}) {
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
  }
  EXPECT_EQ(ids.size(), 8u) << all.body;  // d:shared, d:mine, Bob's folder, the share, Day 1, 3 files

  // Transfers: a remote file with nothing cached only once pinned; the
  // owner's own files never, pinned or not.
  EXPECT_TRUE(TransferOf(host, "ten.bin"));
  EXPECT_FALSE(TransferOf(host, "clip.bin"));
  EXPECT_FALSE(TransferOf(host, "empty.bin"));
  ASSERT_EQ(host.Fwk({"pin", remote + "Day 1"}).code, 0);
  auto pinned = TransferOf(host, "clip.bin");
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->pinned);
  EXPECT_EQ(pinned->size, 3 * MiB);
  std::vector<std::string> names;
  for (const auto& t : Transfers(host)) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"clip.bin", "ten.bin"}));
  EXPECT_TRUE(Eventually(
      [&] {
        auto t = TransferOf(host, "clip.bin");
        return t && t->cached == 3 * MiB;
      },
      30s));
  ASSERT_EQ(bob.Fwk({"pin", "My shares/Cuts"}).code, 0);
  EXPECT_TRUE(ItemAt(bob, "My shares/Cuts/ten.bin").pinned);
  EXPECT_EQ(ItemAt(bob, "My shares/Cuts/ten.bin").cached, 10 * MiB);
  auto own = Ask(bob, "GET", "/v1/transfers");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "null\n");

  // The read route's numbers: missing or not numbers are 0, too large ones
  // the largest; reads end at the end of the file.
  api::Item day1 = ItemAt(host, remote + "Day 1/clip.bin");
  const std::string id = "/v1/fp/read/" + PathEscape(day1.id);
  const std::string day1_bytes = Slice(cuts / "Day 1" / "clip.bin", 0, 3 * MiB);
  struct Query {
    std::string query;
    std::string want;
  } queries[] = {
      {"?off=100&n=99999999999999999999999", day1_bytes.substr(100)},
      {"?off=3145000&n=1000", day1_bytes.substr(3145000)},
      {"?off=99999999999999999999999&n=10", ""},
      {"?off=100&n=ten", ""},
      {"?off=x&n=5", day1_bytes.substr(0, 5)},
      {"?n=5&v=" + day1.version, day1_bytes.substr(0, 5)},
  };
  for (const Query& q : queries) {
    auto r = Ask(host, "GET", id + q.query);
    EXPECT_EQ(r.status, 200) << q.query << ": " << r.body;
    EXPECT_TRUE(r.body == q.want) << q.query << ": " << r.body.size() << " bytes";
  }

  // A "/" inside an identifier survives only as "%2F": a share whose ID
  // holds one, asked for both ways, and read through the team network.
  ASSERT_EQ(bob.Stop(), 0);
  SeedShare(bob, "cafe/0001", "Slashed");
  ASSERT_TRUE(bob.Start());
  ASSERT_TRUE(Eventually([&] { return Ask(host, "GET", "/v1/fp/item/s:cafe%2F0001").status == 200; }, 30s));
  auto slashed = json::Decode<api::Item>(Ask(host, "GET", "/v1/fp/item/s:cafe%2F0001").body);
  ASSERT_TRUE(slashed);
  EXPECT_EQ(slashed->id, "s:cafe/0001");
  EXPECT_EQ(slashed->name, "Slashed");
  auto split = Ask(host, "GET", "/v1/fp/item/s:cafe/0001");
  EXPECT_EQ(split.status, 404);
  EXPECT_EQ(split.body.find("\"code\""), std::string::npos) << "an unescaped / matched the route: " << split.body;
  auto kids = host.Api().Children(Context::Background(), "s:cafe/0001");
  ASSERT_TRUE(kids) << kids.error().Text();
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_TRUE((*kids)[0].id.starts_with("f:cafe/0001:")) << (*kids)[0].id;
  auto seeded = Ask(host, "GET", ReadPath((*kids)[0], 0, 10000, (*kids)[0].version));
  EXPECT_EQ(seeded.status, 200) << seeded.body;
  EXPECT_EQ(seeded.body, std::string(4096, 'x'));

  // Unshared, the folder leaves the others' team folder.
  auto unshared = bob.Fwk({"unshare", cuts.string()});
  ASSERT_EQ(unshared.code, 0) << unshared.out;
  EXPECT_TRUE(Eventually([&] { return !At(host, "Shared with me/Bob Editor/Cuts").has_value(); }, 30s));
  EXPECT_EQ(Ask(host, "GET", "/v1/fp/item/" + PathEscape(ten->id)).status, 404);
  shares = bob_api.Shares(Context::Background());
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].id, "cafe/0001");
}

TEST_F(Footage, AForgedEntryNeverPlaysAnotherMembersBytes) {
  StartTeam();
  Computer& host = *host_;
  Computer& bob = *bob_;
  Computer& cleo = *cleo_;
  // Ana's clip, and Bob's decoy of the very same size.
  const int64_t size = 3 * MiB + 5;
  fs::path real_dir = host.Home() / "footage" / "Real";
  WriteNoise(real_dir / "clip.bin", size, 41);
  fs::path decoy_dir = bob.Home() / "footage" / "Decoy";
  WriteNoise(decoy_dir / "decoy.bin", size, 42);
  ASSERT_EQ(host.Fwk({"share", real_dir.string()}).code, 0);
  team::Share decoys = Share(decoy_dir);
  const std::string real_path = "Shared with me/Ana Lead/Real/clip.bin";
  const std::string decoy_path = "Shared with me/Bob Editor/Decoy/decoy.bin";
  ASSERT_TRUE(Eventually([&] { return At(cleo, real_path) && At(cleo, decoy_path); }, 30s));
  api::Item real = ItemAt(cleo, real_path);
  team::FileEntry forged{.id = real.id.substr(real.id.rfind(':') + 1),
                         .path = "decoy.bin",
                         .size = real.size,
                         .mod_time = real.mtime,
                         .version = real.version};
  team::PublishedShare forged_share;
  static_cast<team::Share&>(forged_share) = decoys;
  forged_share.root.clear();
  forged_share.files = {forged};

  // Bob's own device, with fwkd stopped, publishes the forged entry: the
  // host refuses it.
  std::string host_addr = bob.Local().host_addr;
  ASSERT_EQ(bob.Stop(), 0);
  auto node = DeviceOf(bob);
  ASSERT_TRUE(node) << node.error().Text();
  auto refused = peer::NewClient(*node)->Publish(Context::Background().WithTimeout(60s), host_addr, forged_share);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "HTTP 403: share " + decoys.id + ": file \"decoy.bin\": its ID isn't the one its path gives");
  EXPECT_EQ(ItemAt(cleo, decoy_path).id.find(forged.id), std::string::npos);

  // A team record that holds it all the same (written before the host
  // checked, or by hand), with Bob's device serving his decoy for it:
  // Cleo still gets each owner's bytes.
  RoguePeer rogue(*node, decoy_dir / "decoy.bin");
  ASSERT_EQ(host.Stop(), 0);
  auto state = json::Decode<team::HostState>(ReadFile(host.DataDir() / "host.json").value_or(""));
  ASSERT_TRUE(state);
  // Moved as any change of a share's files moves it, so that members who
  // hold the share are sent it again.
  state->shares.at(decoys.id).files = {forged};
  state->shares.at(decoys.id).updated = Now();
  ASSERT_TRUE(WriteFileAtomic(host.DataDir() / "host.json", json::Encode(*state, 2)));
  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(Eventually(
      [&] {
        auto d = At(cleo, decoy_path);
        return d && d->version == real.version && d->online;
      },
      120s));
  EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, decoy_path)), ShaFile(decoy_dir / "decoy.bin"));
  EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, real_path)), ShaFile(real_dir / "clip.bin"));
}

TEST_F(Footage, APinnedFileSurvivesAStartWhoseCatalogLacksItsShare) {
  // Room for 8 MiB: the pinned file and little else.
  StartTeam({"FWK_CACHE_BYTES=" + std::to_string(8 * MiB)});
  Computer& bob = *bob_;
  Computer& cleo = *cleo_;
  fs::path keep = bob.Home() / "footage" / "Keep";
  fs::path loose = bob.Home() / "footage" / "Loose";
  WriteNoise(keep / "a.bin", 6 * MiB, 31);
  WriteNoise(loose / "u.bin", 16 * MiB, 32);
  WriteNoise(loose / "big.bin", 40 * MiB, 33);
  team::Share kept = Share(keep);
  Share(loose);
  const std::string dir = "Shared with me/Bob Editor/";
  ASSERT_TRUE(Eventually([&] { return At(cleo, dir + "Keep/a.bin") && At(cleo, dir + "Loose/big.bin"); }, 30s));
  ASSERT_EQ(cleo.Fwk({"pin", dir + "Keep/a.bin"}).code, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = TransferOf(cleo, "a.bin");
        return t && t->cached == 6 * MiB;
      },
      60s));
  api::Item a = ItemAt(cleo, dir + "Keep/a.bin");
  const piece::Key key{"bob-editor", kept.id, a.id.substr(a.id.rfind(':') + 1), a.version};

  // Bob keeps the folder to the host for a while; Cleo's catalog, the one
  // her next start begins with, no longer lists it.
  Share(keep, {"--with", "ana-lead"});
  ASSERT_TRUE(Eventually([&] { return !FindShare(cleo.Local(), kept.id); }, 30s));
  ASSERT_EQ(cleo.Stop(), 0);
  ASSERT_TRUE(cleo.Start());
  ASSERT_TRUE(cleo.WaitPhase("running"));

  // Reading far past the capacity evicts what is not pinned.
  for (std::string name : {"u.bin", "big.bin"}) {
    EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, dir + "Loose/" + name)), ShaFile(loose / name));
  }
  EXPECT_TRUE(Eventually([&] { return ItemAt(cleo, dir + "Loose/u.bin").cached == 0; }, 30s));
  ASSERT_EQ(cleo.Stop(), 0);
  {
    auto cache = piece::Cache::Open(cleo.DataDir() / "cache", 0);
    ASSERT_TRUE(cache);
    EXPECT_EQ((*cache)->Present(key, 6 * MiB).pieces, 6) << "the pinned file was evicted";
  }

  // Shared with the team again, it is there whole, and reads with Bob away.
  ASSERT_TRUE(cleo.Start());
  Share(keep);
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = TransferOf(cleo, "a.bin");
        return t && t->pinned && t->cached == 6 * MiB;
      },
      60s));
  ASSERT_EQ(bob.Stop(), 0);
  EXPECT_EQ(ReadSha(cleo, ItemAt(cleo, dir + "Keep/a.bin")), ShaFile(keep / "a.bin"));
}

TEST_F(Footage, EveryFileOfAHostsDataFolderIsOwnerOnly) {
  StartTeam();
  Computer& host = *host_;
  Computer& bob = *bob_;
  fs::path cuts = bob.Home() / "footage" / "Cuts";
  WriteNoise(cuts / "one.bin", 2 * MiB, 51);
  Share(cuts);
  fs::path mine = host.Home() / "footage" / "Mine";
  WriteNoise(mine / "two.bin", MiB, 52);
  ASSERT_EQ(host.Fwk({"share", mine.string()}).code, 0);
  const std::string path = "Shared with me/Bob Editor/Cuts/one.bin";
  ASSERT_TRUE(Eventually([&] { return At(host, path).has_value(); }, 30s));
  EXPECT_EQ(ReadSha(host, ItemAt(host, path)), ShaFile(cuts / "one.bin"));
  ASSERT_EQ(host.Fwk({"pin", path}).code, 0);
  Invite(host, "Dee");
  ASSERT_EQ(host.Fwk({"remove", "cleo-colorist"}).code, 0);

  // Everything fwkd keeps: its data folder and its run folder (the test's
  // own logs and footage lie beside them).
  std::vector<std::string> loose;
  for (const fs::path& top : {host.DataDir(), host.Home() / "run"}) {
    ASSERT_TRUE(fs::is_directory(top)) << top;
    std::vector<fs::path> all{top};
    for (const auto& e : fs::recursive_directory_iterator(top)) all.push_back(e.path());
    for (const fs::path& p : all) {
      struct stat st;
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      mode_t mode = st.st_mode & 07777;
      bool ok = S_ISDIR(st.st_mode) ? mode == 0700 : S_ISREG(st.st_mode) ? mode == 0600 : (mode & 077) == 0;
      if (!ok) loose.push_back(p.string() + " " + fmt::format("{:o}", mode));
    }
  }
  std::string listed;
  for (const std::string& l : loose) listed += l + "\n";
  EXPECT_TRUE(loose.empty()) << listed;
  EXPECT_TRUE(fs::exists(host.DataDir() / "control" / "db.sqlite"));
}

}  // namespace
}  // namespace fwk::daemon
