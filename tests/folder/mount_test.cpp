// The team folder as applications see it: real mounts served by real fwkd
// processes of a team that meets through the relay. Programs read footage
// through the mount byte for byte, edits are refused, changes show without
// remounting, and the mount survives an owner going away and its own
// daemon being killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "daemon/team_fixture.h"

namespace fwk::folder {
namespace {

using namespace daemon::testing;

constexpr int64_t MiB = 1 << 20;

// Why this machine can't run the mounts; empty when it can.
std::string NoFuse() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (::geteuid() != 0 && std::system("command -v fusermount3 >/dev/null") != 0) return "fusermount3 is missing";
  return "";
}

struct Sh {
  int code;
  std::string out;
};

// In single quotes, for bash.
std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string Q(const fs::path& p) { return Q(p.string()); }

// A bash script's exit status and what it printed (both streams), in the
// C locale.
Sh Bash(const std::string& script) {
  FILE* p = ::popen(("LC_ALL=C bash -c " + Q(script) + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Sha(const fs::path& p) {
  Sh r = Bash("sha256sum < " + Q(p));
  return r.out.substr(0, 64);
}

std::string Bytes(const fs::path& p, int64_t off, int64_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(off);
  std::string out(size_t(n), '\0');
  in.read(out.data(), n);
  out.resize(size_t(in.gcount()));
  return out;
}

std::string Xattr(const fs::path& p, const std::string& name) {
  char buf[256];
  ssize_t n = ::getxattr(p.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "errno " + std::to_string(errno) : std::string(buf, size_t(n));
}

// `head -c` of random bytes, written beside and renamed in, as an editor
// saves.
void Noise(const fs::path& p, int64_t size) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(Bash("head -c " + std::to_string(size) + " /dev/urandom > " + Q(p) + ".tmp && mv " + Q(p) + ".tmp " + Q(p)).code, 0);
}

class Mount : public TeamFixture {
 protected:
  void SetUp() override {
    if (std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << "FUSE is unavailable here: " << why;
    TeamFixture::SetUp();
  }

  void TearDown() override {
    TeamFixture::TearDown();
    // A stopped daemon unmounts; whatever a failure left must not outlive
    // the test's folder.
    for (Computer& c : computers_) {
      c.Stop();
      ::umount2(MountPoint(c).c_str(), MNT_DETACH);
    }
  }

  static fs::path MountPoint(const Computer& c) { return c.Home() / "Team"; }

  // A computer whose fwkd mounts the team folder in its home.
  Computer& AddMounted(const std::string& name) {
    fs::path home = dir_.path / name;
    return Add(name, {"FWK_MOUNT=" + (home / "Team").string(), "XDG_CONFIG_HOME=" + (home / "config").string()});
  }

  // The item through the local API, for what the tree says.
  static std::optional<api::Item> Item(const Computer& c, const std::string& path) {
    client::Client api = c.Api();
    Context ctx = Context::Background().WithTimeout(20s);
    std::string id = "root";
    std::optional<api::Item> found;
    std::stringstream names(path);
    for (std::string name; std::getline(names, name, '/');) {
      auto kids = api.Children(ctx, id);
      if (!kids) return std::nullopt;
      found.reset();
      for (const auto& k : *kids) {
        if (k.name == name) found = k;
      }
      if (!found) return std::nullopt;
      id = found->id;
    }
    return found;
  }
};

TEST_F(Mount, ProgramsReadAMembersFootageThroughTheMount) {
  Computer& host = Add("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  Computer& bob = Add("bob-laptop");
  ASSERT_EQ(Join(bob, Invite(host, "Bob Editor")).code, 0);
  Computer& cleo = AddMounted("cleo-desk");
  ASSERT_EQ(Join(cleo, Invite(host, "Cleo Colorist")).code, 0);
  const fs::path mnt = MountPoint(cleo);

  fs::path rushes = bob.Home() / "footage" / "Rushes";
  Noise(rushes / "A001.bin", 40 * MiB + 4321);
  Noise(rushes / "cold.bin", 30 * MiB);
  Noise(rushes / "Day 1" / "notes.txt", 777);
  ASSERT_EQ(Bash("cd " + Q(rushes) +
                " && for f in last first; do flags=; [ $f = first ] && flags='-movflags +faststart';"
                " ffmpeg -v error -nostdin -f lavfi -i testsrc2=duration=6:size=480x270:rate=25 -c:v libx264"
                " -preset ultrafast -g 25 -pix_fmt yuv420p $flags moov-$f.mp4 || exit 1; done")
                .code,
            0);
  auto shared = bob.Fwk({"share", rushes.string()});
  ASSERT_EQ(shared.code, 0) << shared.out;

  // The mount is in the status and in the file manager's bookmarks.
  ASSERT_TRUE(Eventually([&] { return cleo.Status().folder == mnt.string(); }, 30s)) << cleo.Status().folder_problem;
  EXPECT_EQ(Field(cleo.Fwk({"status"}).out, "folder"), mnt.string());
  EXPECT_EQ(ReadFile(cleo.Home() / "config/gtk-3.0/bookmarks").value_or(""), "file://" + mnt.string() + " Night Crew\n");

  const fs::path dir = mnt / "Shared with me" / "Bob Editor" / "Rushes";
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "moov-first.mp4"); }, 30s));

  // ls -l: names, sizes and times as the tree has them.
  for (std::string name : {"A001.bin", "cold.bin", "Day 1/notes.txt", "moov-last.mp4", "moov-first.mp4"}) {
    auto item = Item(cleo, "Shared with me/Bob Editor/Rushes/" + name);
    ASSERT_TRUE(item) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, item->size) << name;
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, item->mtime) << name;
    EXPECT_EQ(st.st_mode, S_IFREG | 0444) << name;
    EXPECT_EQ(Xattr(dir / name, "user.fwk.owner"), "bob-editor");
    EXPECT_EQ(Xattr(dir / name, "user.fwk.online"), "1");
    EXPECT_EQ(Xattr(dir / name, "user.fwk.local"), "0");
  }
  auto ls = Bash("ls " + Q(dir));
  EXPECT_EQ(ls.out, "A001.bin\nDay 1\ncold.bin\nmoov-first.mp4\nmoov-last.mp4\n");

  // cat, dd at odd places, cp and mmap give the owner's bytes.
  const fs::path a001 = dir / "A001.bin";
  EXPECT_EQ(Bash("cat " + Q(a001) + " | sha256sum").out.substr(0, 64), Sha(rushes / "A001.bin"));
  for (auto [skip, bs, count] : {std::tuple{13, 4099, 7}, {9001, 333, 1000}, {0, 1, 5}, {10240, 4096, 200}}) {
    std::string args = " bs=" + std::to_string(bs) + " skip=" + std::to_string(skip) + " count=" + std::to_string(count);
    EXPECT_EQ(Bash("dd status=none if=" + Q(a001) + args + " | sha256sum").out,
              Bash("dd status=none if=" + Q(rushes / "A001.bin") + args + " | sha256sum").out)
        << args;
  }
  ASSERT_EQ(Bash("cp " + Q(dir / "moov-last.mp4") + " " + Q(dir_.path / "copy.mp4")).code, 0);
  EXPECT_EQ(Sha(dir_.path / "copy.mp4"), Sha(rushes / "moov-last.mp4"));
  {
    int fd = ::open((dir / "moov-first.mp4").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    size_t size = fs::file_size(rushes / "moov-first.mp4");
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_TRUE(std::string_view(static_cast<const char*>(map), size) ==
                Bytes(rushes / "moov-first.mp4", 0, int64_t(size)));
    ::munmap(map, size);
    ::close(fd);
  }
  EXPECT_EQ(Bash("cd " + Q(dir) + " && sha256sum 'Day 1/notes.txt' *.mp4 A001.bin").out,
            Bash("cd " + Q(rushes) + " && sha256sum 'Day 1/notes.txt' *.mp4 A001.bin").out);

  // Players and editors probe and seek the clips as on the owner's disk.
  for (std::string name : {"moov-first.mp4", "moov-last.mp4"}) {
    std::string probe = "ffprobe -v error -show_format -show_streams ";
    std::string frame = "ffmpeg -v error -nostdin -ss 3.4 -i ";
    std::string raw = " -frames:v 1 -f rawvideo -pix_fmt rgb24 - | sha256sum";
    EXPECT_EQ(Bash(probe + Q(dir / name) + " | grep -v ^filename=").out,
              Bash(probe + Q(rushes / name) + " | grep -v ^filename=").out)
        << name;
    EXPECT_EQ(Bash(frame + Q(dir / name) + raw).out, Bash(frame + Q(rushes / name) + raw).out) << name;
  }

  // Edits fail as on a read-only disk and leave everything as it was.
  const fs::path notes = dir / "Day 1" / "notes.txt";
  struct stat before {};
  ASSERT_EQ(::stat(notes.c_str(), &before), 0);
  EXPECT_EQ(::utimensat(AT_FDCWD, notes.c_str(), nullptr, 0), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::open(notes.c_str(), O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::unlink(notes.c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::rename(notes.c_str(), (dir / "moved.txt").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::mkdir((dir / "New").c_str(), 0700), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::open((dir / "new.txt").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::chmod(notes.c_str(), 0777), -1);
  EXPECT_EQ(errno, EROFS);
  struct stat after {};
  ASSERT_EQ(::stat(notes.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(Bash("ls " + Q(dir)).out, ls.out);
  EXPECT_EQ(Bytes(rushes / "Day 1" / "notes.txt", 0, 1000).size(), 777u);
  EXPECT_NE(cleo.LastLog().find("Shared footage is read-only. Copy it to your own drive to edit it."), std::string::npos);

  // A share added on the owner lists as soon as the member's catalog has it.
  fs::path grade = bob.Home() / "footage" / "Grade";
  Noise(grade / "lut.cube", 1000);
  ASSERT_EQ(bob.Fwk({"share", grade.string()}).code, 0);
  ASSERT_TRUE(Eventually([&] { return Item(cleo, "Shared with me/Bob Editor/Grade").has_value(); }, 30s));
  EXPECT_EQ(Bash("ls " + Q(mnt / "Shared with me" / "Bob Editor")).out, "Grade\nRushes\n");
  EXPECT_TRUE(fs::exists(mnt / "Shared with me" / "Bob Editor" / "Grade" / "lut.cube"));

  // A file saved anew: the open handle is stale, a new open reads the new
  // bytes, and ls shows the new size.
  const fs::path cold = dir / "cold.bin";
  int old_fd = ::open(a001.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  std::string old_version = Item(cleo, "Shared with me/Bob Editor/Rushes/A001.bin").value_or(api::Item{}).version;
  Noise(rushes / "A001.bin", 20 * MiB + 5);
  ASSERT_TRUE(Eventually(
      [&] { return Item(cleo, "Shared with me/Bob Editor/Rushes/A001.bin").value_or(api::Item{}).version != old_version; },
      30s));
  // Once the daemon's signal reached the kernel, which drops its pages.
  char buf[4096];
  EXPECT_TRUE(Eventually([&] { return ::pread(old_fd, buf, sizeof buf, 7 * MiB) == -1 && errno == ESTALE; }, 2s));
  ::close(old_fd);
  EXPECT_TRUE(Eventually([&] { return fs::file_size(a001) == uint64_t(20 * MiB + 5); }, 2s));
  EXPECT_EQ(Sha(a001), Sha(rushes / "A001.bin"));

  // Keep downloaded on a folder pins every file below it.
  ASSERT_EQ(Bash("setfattr -n user.fwk.pinned -v 1 " + Q(dir / "Day 1")).code, 0);
  EXPECT_EQ(Xattr(notes, "user.fwk.pinned"), "1");
  EXPECT_EQ(Xattr(dir / "Day 1", "user.fwk.pinned"), "1");
  EXPECT_EQ(Xattr(dir / "moov-last.mp4", "user.fwk.pinned"), "0");
  ASSERT_EQ(Bash("setfattr -n user.fwk.pinned -v 1 " + Q(dir / "moov-last.mp4")).code, 0);
  ASSERT_TRUE(Eventually(
      [&] { return Xattr(dir / "moov-last.mp4", "user.fwk.cached") == std::to_string(fs::file_size(rushes / "moov-last.mp4")); },
      60s));
  EXPECT_NE(Bash("setfattr -n user.fwk.owner -v ana " + Q(notes)).code, 0);
  EXPECT_NE(Bash("setfattr -n user.fwk.pinned -v maybe " + Q(notes)).code, 0);

  // The owner goes away: what this computer has still reads; the rest fails
  // with "Host is down" until the owner is back.
  ASSERT_EQ(bob.Stop(), 0);
  EXPECT_EQ(Sha(a001), Sha(rushes / "A001.bin"));
  EXPECT_EQ(Sha(dir / "moov-last.mp4"), Sha(rushes / "moov-last.mp4"));
  {
    int fd = ::open(cold.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 11 * MiB + 3), -1);
    EXPECT_EQ(errno, EHOSTDOWN);
    ::close(fd);
  }
  ASSERT_TRUE(bob.Start());
  EXPECT_TRUE(Eventually([&] { return Sha(cold) == Sha(rushes / "cold.bin"); }, 60s));

  // Free up: unpinned, and the kernel's copy of the pages goes too.
  ASSERT_EQ(Bash("setfattr -n user.fwk.pinned -v 0 " + Q(dir / "moov-last.mp4")).code, 0);
  EXPECT_EQ(Xattr(dir / "moov-last.mp4", "user.fwk.pinned"), "0");
}

// A capture still being written, read by a player that keeps the file open:
// each time the owner's rescan publishes more, the open file reads on to
// the new end; an edit in place makes it stale.
TEST_F(Mount, AnOpenFileReadsARecordingAsItGrows) {
  Computer& host = AddMounted("studio");
  CreateTeam(host, "Night Crew", "Ana Lead");
  Computer& bob = Add("bob-laptop");
  ASSERT_EQ(Join(bob, Invite(host, "Bob Editor")).code, 0);
  const fs::path rushes = bob.Home() / "footage" / "Capture";
  const fs::path take = rushes / "take.bin";
  Noise(take, MiB + 12345);
  ASSERT_EQ(bob.Fwk({"share", rushes.string()}).code, 0);
  const fs::path seen = MountPoint(host) / "Shared with me" / "Bob Editor" / "Capture" / "take.bin";
  ASSERT_TRUE(Eventually([&] { return fs::exists(seen); }, 30s));
  int fd = ::open(seen.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto read_all = [&] {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off_t(out.size()))) > 0;) out.append(buf, size_t(n));
    return out;
  };
  EXPECT_TRUE(read_all() == Bytes(take, 0, MiB + 12345));
  for (int step = 1; step <= 2; ++step) {
    ASSERT_EQ(Bash("head -c " + std::to_string(MiB / 2 + step) + " /dev/urandom >> " + Q(take)).code, 0);
    const int64_t size = int64_t(fs::file_size(take));
    ASSERT_TRUE(Eventually(
        [&] {
          struct stat st {};
          return ::fstat(fd, &st) == 0 && st.st_size == size;
        },
        30s))
        << "step " << step;
    EXPECT_TRUE(read_all() == Bytes(take, 0, size)) << "step " << step;
  }
  ASSERT_EQ(Bash("printf edit | dd status=none conv=notrunc of=" + Q(take) + " && head -c 99 /dev/urandom >> " + Q(take)).code, 0);
  char buf[4096];
  EXPECT_TRUE(Eventually([&] { return ::pread(fd, buf, sizeof buf, 0) == -1 && errno == ESTALE; }, 30s));
  ::close(fd);
  EXPECT_EQ(Sha(seen), Sha(take));
}

TEST_F(Mount, TheMountOutlivesAKilledDaemonAndNeverHoldsUpAStop) {
  Computer& host = AddMounted("studio");
  const fs::path mnt = MountPoint(host);
  // Something in the way: the status says so, and nothing is mounted.
  fs::create_directories(mnt);
  ASSERT_TRUE(WriteFileAtomic(mnt / "mine.txt", "x"));
  CreateTeam(host, "Night Crew", "Ana Lead");
  EXPECT_TRUE(Eventually([&] { return host.Status().folder_problem.find("isn't empty") != std::string::npos; }, 10s))
      << host.Status().folder_problem;
  EXPECT_EQ(host.Status().folder, "");
  ASSERT_EQ(host.Stop(), 0);
  fs::remove(mnt / "mine.txt");

  fs::path own = host.Home() / "footage" / "Own";
  Noise(own / "clip.bin", 3 * MiB + 1);
  ASSERT_TRUE(host.Start());
  ASSERT_EQ(host.Fwk({"share", own.string()}).code, 0);
  const fs::path clip = mnt / "My shares" / "Own" / "clip.bin";
  ASSERT_TRUE(Eventually([&] { return fs::exists(clip); }, 30s));
  EXPECT_EQ(Sha(clip), Sha(own / "clip.bin"));

  // Killed with a file open in the mount: the next start mounts afresh.
  int busy = ::open(clip.c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  host.Kill();
  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(Eventually([&] { return host.Status().folder == mnt.string(); }, 30s)) << host.Status().folder_problem;
  // Own files read once the daemon has indexed its shares again.
  EXPECT_TRUE(Eventually([&] { return Sha(clip) == Sha(own / "clip.bin"); }, 30s));
  EXPECT_NE(host.LastLog().find("detached the stale mount"), std::string::npos) << host.LastLog();
  ::close(busy);

  // Stopped with a file open: the daemon ends, the mount goes lazily.
  busy = ::open(clip.c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_NE(host.LastLog().find("is busy"), std::string::npos) << host.LastLog();
  ::close(busy);
  EXPECT_EQ(Bash("grep -c " + Q(mnt.string()) + " /proc/self/mountinfo").out, "0\n");
  EXPECT_EQ(ReadFile(host.Home() / "config/gtk-3.0/bookmarks").value_or(""), "");
}

// A reel of image sequences: tens of thousands of frame files listed as the
// owner has them, and a frame changed on the owner's disk shows in the
// mount without remounting.
constexpr int kShots = 20;
constexpr int kFrames = 1000;

// Every folder and file below `root` with each file's size, sorted: what
// `ls -lR` shows of names and sizes.
std::string Listing(const fs::path& root) {
  std::string cmd = "cd '" + root.string() +
                    "' && find . -mindepth 1 \\( -type d -printf 'd %P\\n' \\) -o \\( -type f -printf 'f %P %s\\n' \\)"
                    " | LC_ALL=C sort";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

int64_t SizeAt(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(Mount, AMembersMountListsAReelAsTheOwnerHasItAndFollowsItsChanges) {
  Computer& host = Add("studio");
  CreateTeam(host, "Conform", "Ana Lead");
  const fs::path reel = host.Home() / "footage" / "Reel 1";
  char name[64];
  for (int shot = 1; shot <= kShots; ++shot) {
    std::snprintf(name, sizeof name, "shot_%02d", shot);
    const fs::path dir = reel / name;
    fs::create_directories(dir);
    for (int frame = 1; frame <= kFrames; ++frame) {
      std::snprintf(name, sizeof name, "plate.%04d.dpx", frame);
      std::ofstream(dir / name, std::ios::binary) << std::string(size_t(100 + (shot * 7 + frame) % 300), 'p');
    }
  }
  auto shared = host.Fwk({"share", reel.string()});
  ASSERT_EQ(shared.code, 0) << shared.out;

  Computer& cleo = AddMounted("cleo-desk");
  ASSERT_EQ(Join(cleo, Invite(host, "Cleo Colorist")).code, 0);
  const fs::path mounted = MountPoint(cleo) / "Shared with me" / "Ana Lead" / "Reel 1";

  const std::string owner = Listing(reel);
  ASSERT_EQ(std::count(owner.begin(), owner.end(), '\n'), kShots * (kFrames + 1));
  std::string seen;
  EXPECT_TRUE(Eventually([&] { return (seen = Listing(mounted)) == owner; }, 120s))
      << "the mount lists " << std::count(seen.begin(), seen.end(), '\n') << " entries";

  // A frame rendered again, longer: its new size shows through the mount,
  // whose kernel held the old attributes.
  const fs::path frame = fs::path("shot_07") / "plate.0500.dpx";
  ASSERT_EQ(SizeAt(mounted / frame), SizeAt(reel / frame));
  std::ofstream(reel / frame, std::ios::binary | std::ios::trunc) << std::string(4321, 'q');
  EXPECT_TRUE(Eventually([&] { return SizeAt(mounted / frame) == 4321; }, 45s));

  // A frame added to one listed folder and one removed from another: the
  // kernel's kept listings of both follow. The added frame is dated before
  // the others, so its folder's own time does not move.
  const fs::path added = reel / "shot_02" / "plate.9999.dpx";
  std::ofstream(added, std::ios::binary) << "late";
  fs::last_write_time(added, fs::last_write_time(reel / "shot_02" / "plate.0001.dpx") - std::chrono::hours(24));
  fs::remove(reel / "shot_03" / "plate.0001.dpx");
  const std::string changed = Listing(reel);
  EXPECT_TRUE(Eventually([&] { return (seen = Listing(mounted)) == changed; }, 45s))
      << "the mount lists " << std::count(seen.begin(), seen.end(), '\n') << " entries";
}

}  // namespace
}  // namespace fwk::folder
