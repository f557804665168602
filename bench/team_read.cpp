// A member's reads of another member's files through its own daemon's local
// API, as an application would make them (bench/team-read.sh drives it).
// The daemon is the one FWK_HOME names.
//
//   bench_team_read find SHARE NAME...
//       One line "ID VERSION SIZE" per file NAME directly in the share
//       SHARE of another member; exits 1 while any is not in the tree yet.
//   bench_team_read read ID VERSION SIZE [CHUNK]
//       The whole file in sequential requests of CHUNK bytes (16 MiB), one
//       after another, to standard output; the rate on standard error.
//   bench_team_read first ID VERSION BYTES OUT
//       One request for the first BYTES of the file, written to OUT; prints
//       the milliseconds from sending it to the last byte in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "client/client.h"

namespace {

using namespace fwk;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_team_read: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Status WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("write: ") + std::strerror(errno));
    data = data.subspan(size_t(n));
  }
  return {};
}

int Find(const std::string& share, const std::vector<std::string>& names) {
  auto client = client::Client::NewClient();
  auto ctx = Context::Background().WithTimeout(30s);
  auto owners = client.Children(ctx, "d:shared");
  if (!owners) Die("children of d:shared: " + owners.error().Text());
  for (const auto& owner : *owners) {
    auto shares = client.Children(ctx, owner.id);
    if (!shares) continue;
    for (const auto& s : *shares) {
      if (!s.dir || s.name != share) continue;
      auto files = client.Children(ctx, s.id);
      if (!files) Die("children of " + s.id + ": " + files.error().Text());
      std::vector<const api::Item*> found;
      for (const auto& name : names) {
        for (const auto& f : *files) {
          if (!f.dir && f.name == name) found.push_back(&f);
        }
      }
      if (found.size() != names.size()) return 1;
      for (const auto* f : found) std::printf("%s %s %lld\n", f->id.c_str(), f->version.c_str(), (long long)f->size);
      return 0;
    }
  }
  return 1;
}

int Read(const std::string& id, const std::string& version, int64_t size, int64_t chunk) {
  auto client = client::Client::NewClient();
  auto start = Clock::now();
  int64_t requests = 0;
  for (int64_t off = 0; off < size; off += chunk) {
    const int64_t want = std::min(chunk, size - off);
    int64_t got = 0;
    auto r = client.Read(Context::Background().WithTimeout(120s), id, version, off, want, [&](ByteView b) {
      got += int64_t(b.size());
      return WriteAll(STDOUT_FILENO, b);
    });
    if (!r) Die("read at " + std::to_string(off) + ": " + r.error().Text());
    // A short answer would hash differently anyway; this says where.
    if (got != want) Die("read at " + std::to_string(off) + ": " + std::to_string(got) + " bytes, want " +
                         std::to_string(want));
    ++requests;
  }
  double secs = Seconds(Clock::now() - start);
  std::fprintf(stderr, "read: %lld bytes in %lld requests of %lld bytes, %.2f s, %.1f MB/s\n", (long long)size,
               (long long)requests, (long long)chunk, secs, double(size) / secs / 1e6);
  return 0;
}

int First(const std::string& id, const std::string& version, int64_t bytes, const std::string& out) {
  auto client = client::Client::NewClient();
  std::vector<uint8_t> data;
  data.reserve(size_t(bytes));
  auto start = Clock::now();
  auto r = client.Read(Context::Background().WithTimeout(60s), id, version, 0, bytes, [&](ByteView b) {
    data.insert(data.end(), b.begin(), b.end());
    return Status{};
  });
  double ms = Seconds(Clock::now() - start) * 1e3;
  if (!r) Die("read: " + r.error().Text());
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("create " + out + ": " + std::strerror(errno));
  if (auto s = WriteAll(fd, data); !s) Die(out + ": " + s.error().Text());
  ::close(fd);
  std::printf("%.3f\n", ms);
  return 0;
}

int64_t Number(const std::string& text) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0) Die("not a number: " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "find") return Find(args[1], {args.begin() + 2, args.end()});
  if ((args.size() == 4 || args.size() == 5) && args[0] == "read") {
    int64_t chunk = args.size() == 5 ? Number(args[4]) : 16 << 20;
    if (chunk <= 0) Die("the chunk must be at least one byte");
    return Read(args[1], args[2], Number(args[3]), chunk);
  }
  if (args.size() == 5 && args[0] == "first") return First(args[1], args[2], Number(args[3]), args[4]);
  std::fprintf(stderr,
               "usage: bench_team_read find SHARE NAME... | read ID VERSION SIZE [CHUNK] |"
               " first ID VERSION BYTES OUT\n");
  return 2;
}
