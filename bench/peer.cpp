// A member reading another computer's file over the peer protocol, as the
// daemon does it: the owner's peer server and index, the member's peer
// client, fetch scheduler and piece cache, both computers on one team
// network on this machine (bench/peer.sh drives it and the scp comparison).
//
//   bench_peer mkfile PATH BYTES    writes a file of BYTES patterned bytes
//   bench_peer fetch PATH [--net overlay|loopback] [--workers N] [--cold N]
//       PATH alone in its folder, shared by the owner. Fetches the whole
//       file through N workers (8) and prints "ours: MB/s"; checks the
//       member's copy against the file; then N (20) cold reads, each with
//       fresh connections and an empty cache, timed to their first byte.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/memory.h"
#include "control/control.h"
#include "index/index.h"
#include "mesh/loopback.h"
#include "mesh/node.h"
#include "peer/client.h"
#include "peer/server.h"
#include "piece/cache.h"
#include "sched/fetcher.h"

namespace {

using namespace fwk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_peer: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result, or exits with `what` followed by the error's text.
template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The directory goes under $TMPDIR, or /tmp when that is unset. Removal uses an error_code, so a
// failed cleanup neither throws nor stops the process.
struct TempDir {
  fs::path path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/fwk-bench-peer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Two computers of one team: the owner (the oldest) and a member.
struct Pair {
  TempDir dir;
  std::unique_ptr<control::Control> control;
  std::shared_ptr<mesh::Network> owner, member;

  // In loopback mode it picks a random 127.x.y. subnet (x in 10..249, y in 1..254) so concurrent
  // runs rarely collide. Both networks share one table: .1 is the owner, .2 the member. In this
  // mode `control` stays null. In overlay mode the owner joins direct and the member does not.
  explicit Pair(bool overlay) {
    if (!overlay) {
      std::random_device rd;
      std::string subnet = "127." + std::to_string(10 + rd() % 240) + "." + std::to_string(1 + rd() % 254) + ".";
      std::vector<mesh::LoopbackPeer> table = {{subnet + "1", {"owner", "owner-computer", "1"}},
                                               {subnet + "2", {"member", "member-computer", "2"}}};
      owner = Must(mesh::Loopback::Start({.self_ip = subnet + "1", .peers = table}), "loopback network");
      member = Must(mesh::Loopback::Start({.self_ip = subnet + "2", .peers = table}), "loopback network");
      return;
    }
    control::Config cfg{.data_dir = (dir.path / "control").string(), .offline_derp = true};
    control = Must(control::Start(Context::Background(), cfg), "start the coordination server");
    auto key = Must(control::LoadOrCreateNoiseKey(cfg.NoiseKeyPath()), "server key");
    // The member is given this fingerprint of the server key. The direct owner gets an empty one.
    std::string fingerprint = control::Fingerprint(crypto::PublicKeyOf(key));
    auto up = [&](const std::string& slug, bool direct) -> std::shared_ptr<mesh::Network> {
      auto ctx = Context::Background().WithTimeout(60s);
      auto user = Must(control->EnsureUser(ctx, slug), "user");
      auto auth = Must(control->CreatePreAuthKey(ctx, user.id, 10min), "pre-auth key");
      return Must(mesh::Up(ctx, {.state_dir = (dir.path / slug).string(),
                                 .hostname = slug + "-computer",
                                 .control_url = control->HTTPBase(),
                                 .direct = direct,
                                 .fingerprint = direct ? "" : fingerprint,
                                 .auth_key = auth.key}),
                  "bring up " + slug);
    };
    owner = up("owner", true);
    member = up("member", false);
  }
  // `dir` is declared first, so it is destroyed last, after `control` and the networks.
  ~Pair() {
    member->Close();
    owner->Close();
  }
};

// The generator is seeded with 42, so every run writes the same bytes. Each 1 MiB buffer is
// refilled eight bytes at a time, and the last chunk is cut to what remains: 2.5 MiB is written as
// 1, 1, 0.5 MiB. A short write counts as failure.
int MkFile(const std::string& path, int64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("create " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> buf(1 << 20);
  std::mt19937_64 rng(42);
  for (int64_t done = 0; done < bytes;) {
    for (size_t k = 0; k < buf.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, 8);
    }
    size_t n = size_t(std::min<int64_t>(bytes - done, int64_t(buf.size())));
    if (::write(fd, buf.data(), n) != ssize_t(n)) Die("write " + path + ": " + std::strerror(errno));
    done += int64_t(n);
  }
  ::close(fd);
  return 0;
}

// The member's side: a client, a cache and a scheduler of its own.
struct Member {
  TempDir dir;
  std::shared_ptr<piece::Cache> cache;
  std::shared_ptr<sched::Fetcher> fetcher;

  // Each Member opens its own cache in its own TempDir and builds a new peer client, so a new
  // Member starts with no pieces and no connections. Errors carrying `sched::kOffline` are the
  // ones the scheduler treats as offline.
  Member(std::shared_ptr<mesh::Network> net, int workers) {
    cache = Must(piece::Cache::Open(dir.path / "pieces", 0), "open the piece cache");
    sched::Options o;
    o.workers = workers;
    o.is_offline = [](const Error& e) { return e.Is(sched::kOffline); };
    fetcher = sched::Fetcher::New(peer::NewClient(std::move(net)), cache, o);
  }
  ~Member() { fetcher->Close(); }
};

// The member's copy against the owner's file.
void Verify(piece::Cache& cache, const sched::FileRef& ref, const std::string& path) {
  // Compares in 8 MiB blocks. A read of zero or fewer bytes before `ref.size` ends the run, as
  // does the cache returning fewer bytes than the file did.
  auto file = Must(cache.File(ref.Key(), ref.size), "cache file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  std::vector<uint8_t> want(8 << 20), got(8 << 20);
  for (int64_t off = 0; off < ref.size;) {
    ssize_t n = ::pread(fd, want.data(), want.size(), off);
    if (n <= 0) Die("read " + path);
    auto m = Must(file->ReadAt(std::span(got.data(), size_t(n)), off), "read the cache");
    if (m != size_t(n) || std::memcmp(want.data(), got.data(), m) != 0) {
      Die("the member's copy differs from the file at offset " + std::to_string(off));
    }
    off += n;
  }
  ::close(fd);
}

// Shares the file's parent directory as share "bench", owned by "owner" and granted to "team". It
// then finds the file's index entry by file name. The owner's peer server answers on mesh port
// 7700 from a thread of its own.
int Fetch(const std::string& path, bool overlay, int workers, int cold) {
  fs::path file = fs::absolute(path);
  Pair pair(overlay);
  auto index = std::make_shared<index::Index>();
  team::Share share{.id = "bench",
                    .name = "Bench",
                    .owner = "owner",
                    .root = file.parent_path().string(),
                    .grants = {"team"},
                    .created = Now()};
  Must(index->Set(share), "index the share");
  auto files = index->Share(share.id);
  auto it = std::find_if(files->files.begin(), files->files.end(),
                         [&](const team::FileEntry& f) { return f.path == file.filename().string(); });
  if (it == files->files.end()) Die(path + " was not indexed");
  const team::FileEntry entry = *it;

  peer::Server server({.net = pair.owner, .index = index});
  auto listener = Must(pair.owner->Listen(":7700"), "listen");
  std::thread serving([&] { (void)server.Serve(*listener); });

  sched::FileRef ref{.share = share.id,
                     .file = entry.id,
                     .version = entry.version,
                     .size = entry.size,
                     .source = peer::PeerAddress(pair.owner->IPv4()),
                     .owner = "owner"};
  // Piece indexes run from 0 to PieceCount - 1, so Ensure over 0..last asks for every piece of the
  // file.
  const int64_t last = piece::PieceCount(entry.size) - 1;
  {
    Member m(pair.member, workers);
    auto start = Clock::now();
    // Verification runs after `secs` is taken, so reading both copies back is not counted in the
    // rate.
    auto done = m.fetcher->Ensure(Context::Background().WithTimeout(30min), ref, 0, last, sched::Priority::kBlocking);
    double secs = Seconds(Clock::now() - start);
    if (!done) Die("fetch: " + done.error().Text());
    Verify(*m.cache, ref, path);
    std::printf("ours: %.1f MB/s (%lld bytes in %.2f s over the %s network, %d workers, verified)\n",
                double(entry.size) / secs / 1e6, (long long)entry.size, secs, overlay ? "overlay" : "loopback",
                workers);
  }

  // Cold reads: fresh connections (dial, handshake), an empty cache, one
  // byte somewhere in the file.
  std::vector<double> ms;
  // Seed 7 gives the same offsets on every run, so runs are comparable.
  std::mt19937_64 rng(7);
  for (int k = 0; k < cold; ++k) {
    // A new Member for each read gives fresh connections and an empty cache, which makes every
    // read cold.
    Member m(pair.member, workers);
    int64_t off = int64_t(rng() % uint64_t(entry.size));
    auto start = Clock::now();
    auto got = m.fetcher->Read(Context::Background().WithTimeout(60s), ref, off, 1);
    ms.push_back(Seconds(Clock::now() - start) * 1e3);
    if (!got || got->size() != 1) Die("cold read failed");
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // The p90 index is clamped to the last element. For 20 reads it is 18; for one read it is 0.
    std::printf("first byte of a cold read: median %.2f ms, p90 %.2f ms (%d reads)\n", ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], cold);
  }
  // Closing the server ends Serve, so the join can return.
  server.Close();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon runs.
  fwk::KeepLargeBuffers();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "mkfile") return MkFile(args[1], std::stoll(args[2]));
  if (args.size() >= 2 && args[0] == "fetch") {
    bool overlay = true;
    int workers = 8, cold = 20;
    // Options are read in pairs from the third argument on, and a trailing option without a value
    // is ignored. For example, "fetch f --workers 4 --cold" runs with 4 workers and 20 cold reads.
    for (size_t k = 2; k + 1 < args.size(); k += 2) {
      if (args[k] == "--net")
        overlay = args[k + 1] != "loopback";
      else if (args[k] == "--workers")
        workers = std::stoi(args[k + 1]);
      else if (args[k] == "--cold")
        cold = std::stoi(args[k + 1]);
      else
        Die("unknown option " + args[k]);
    }
    return Fetch(args[1], overlay, workers, cold);
  }
  std::fprintf(stderr,
               "usage: bench_peer mkfile PATH BYTES | fetch PATH [--net overlay|loopback] [--workers N] [--cold N]\n");
  // Exit status 2 marks a usage error, distinct from the 1 that Die returns.
  return 2;
}
