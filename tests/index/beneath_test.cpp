/*
 * Checks that OpenBeneath opens a path under a directory handle only when the path is a plain
 * relative path below that directory with no symlink along it, and rejects anything else. The
 * ShareDir fixture supplies a share root and a sibling directory holding a secret file. Each case
 * runs under both Resolve values through the parameterized suite, so the two strategies must agree
 * on every case.
 */
#include "index/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "index/helpers.h"

namespace fwk::index {
namespace {

using testing::ShareDir;
using testing::Spit;
namespace fs = std::filesystem;

class BeneathTest : public ShareDir, public ::testing::WithParamInterface<Resolve> {};

// Reads up to 256 bytes from offset 0 with pread, which leaves the descriptor's offset alone; a
// failed read gives an empty string instead of resizing to a negative length.
std::string ReadAll(int fd) {
  std::string out(256, '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

TEST_P(BeneathTest, OnlyPlainPathsBelowTheRootOpen) {
  Spit(root_ / "a.mov", "clip a");
  Spit(root_ / "dir/x.mov", "clip x");
  fs::create_symlink(outside_ / "secret.txt", root_ / "link.mov");
  fs::create_symlink(outside_, root_ / "dirlink");
  // From root/dir, "../.." reaches the temporary base, so "dir/up/private" leads outside the root.
  fs::create_symlink("../..", root_ / "dir/up");
  fs::create_symlink("dir", root_ / "inlink");  // stays inside, still a link

  // An O_PATH directory handle is enough to anchor relative opens, and UniqueFd closes it when the
  // test ends.
  int root = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  UniqueFd root_file(root);

  struct Case {
    std::string rel;
    const char* want;  // content, or null when the open must fail
  };
  // Only the two plain paths may open. The explicit length of 8 keeps the NUL and the bytes after
  // it in the path; a cut at the NUL would leave "a.mov", which must still fail.
  const Case cases[] = {
      {"a.mov", "clip a"},
      {"dir/x.mov", "clip x"},
      {"../private/secret.txt", nullptr},
      {"dir/../a.mov", nullptr},
      {"dir/../../private/secret.txt", nullptr},
      {outside_.string() + "/secret.txt", nullptr},
      {"./a.mov", nullptr},
      {"dir//x.mov", nullptr},
      {"a.mov/", nullptr},
      {"", nullptr},
      {std::string("a.mov\0/x", 8), nullptr},
      {"link.mov", nullptr},
      {"dirlink/secret.txt", nullptr},
      {"dir/up/private/secret.txt", nullptr},
      {"inlink/x.mov", nullptr},
  };
  for (const Case& c : cases) {
    auto f = OpenBeneath(root, c.rel, O_RDONLY, GetParam());
    if (c.want == nullptr) {
      EXPECT_FALSE(f) << "opened " << c.rel;
    } else if (f) {
      EXPECT_EQ(ReadAll(f->Get()), c.want) << c.rel;
    } else {
      ADD_FAILURE() << c.rel << ": " << f.error().Text();
    }
  }
}

// The name generator labels each instance "Kernel" or "Components" so a failure shows which
// resolution mode broke.
INSTANTIATE_TEST_SUITE_P(Resolve, BeneathTest, ::testing::Values(Resolve::kKernel, Resolve::kComponents),
                         [](const auto& info) { return info.param == Resolve::kKernel ? "Kernel" : "Components"; });

}  // namespace
}  // namespace fwk::index
