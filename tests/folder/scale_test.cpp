// A reel of image sequences through a member's mount: tens of thousands of
// frame files listed as the owner has them, and a frame changed on the
// owner's disk shows in the mount without remounting.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "daemon/team_fixture.h"

namespace fwk::folder {
namespace {

using namespace daemon::testing;

constexpr int kShots = 20;
constexpr int kFrames = 1000;

std::string NoFuse() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (::geteuid() != 0 && std::system("command -v fusermount3 >/dev/null") != 0) return "fusermount3 is missing";
  return "";
}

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

class ScaleMount : public TeamFixture {
 protected:
  void SetUp() override {
    if (std::string why = NoFuse(); !why.empty()) GTEST_SKIP() << "FUSE is unavailable here: " << why;
    TeamFixture::SetUp();
  }
  void TearDown() override {
    TeamFixture::TearDown();
    for (Computer& c : computers_) {
      c.Stop();
      ::umount2((c.Home() / "Team").c_str(), MNT_DETACH);
    }
  }
};

TEST_F(ScaleMount, AMembersMountListsAReelAsTheOwnerHasItAndShowsAChangedFrame) {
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

  const fs::path home = dir_.path / "cleo-desk";
  Computer& cleo = Add("cleo-desk", {"FWK_MOUNT=" + (home / "Team").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string()});
  ASSERT_EQ(Join(cleo, Invite(host, "Cleo Colorist")).code, 0);
  const fs::path mounted = home / "Team" / "Shared with me" / "Ana Lead" / "Reel 1";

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
}

}  // namespace
}  // namespace fwk::folder
