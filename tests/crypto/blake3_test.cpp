// BLAKE3 against the b3sum tool on real files.
#include "crypto/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/random.h"

namespace fwk::crypto {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch directory named by process ID under the system temp directory, removed
// again in TearDown.
class Blake3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fwk-blake3-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so it is flushed and closed before the path is returned.
  fs::path Write(const std::string& name, const Bytes& data) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }

  // What b3sum prints for the file: the hash in hex.
  static std::string B3sum(const fs::path& p) {
    std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    // Every failure returns text that is not 64 characters long, so the caller's size check fails
    // and shows the reason.
    if (f == nullptr) return "popen failed";
    char line[256] = {};
    if (fgets(line, sizeof line, f) == nullptr) line[0] = 0;
    int rc = pclose(f);
    std::string out(line);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return rc == 0 ? out : "b3sum failed: " + out;
  }

  fs::path dir_;
};

TEST_F(Blake3Test, MatchesB3sum) {
  // Empty input, one byte, exactly 1 MiB, and one byte more, which starts a fresh chunk.
  for (size_t size : {size_t(0), size_t(1), size_t(1) << 20, (size_t(1) << 20) + 1}) {
    Bytes data = RandomBytes(size);
    fs::path p = Write("in-" + std::to_string(size), data);
    std::string want = B3sum(p);
    ASSERT_EQ(want.size(), 64u) << want;
    EXPECT_EQ(Hex(Blake3(data)), want) << size;

    // Incremental, cut at sizes that straddle chunk (1 KiB) and block (64 B)
    // boundaries.
    Blake3Hasher hasher;
    ByteView rest = data;
    // Steps run 1, 70, 553, 3934, 2586 and so on (step * 7 % 5003 + 63), so the cut points move
    // around block and chunk boundaries.
    for (size_t step = 1; !rest.empty(); step = step * 7 % 5003 + 63) {
      size_t n = std::min(step, rest.size());
      hasher.Update(rest.first(n));
      rest = rest.subspan(n);
    }
    EXPECT_EQ(Hex(hasher.Final()), want) << size;
    // After Reset, hashing the whole input in one Update must match again.
    hasher.Reset();
    hasher.Update(data);
    EXPECT_EQ(Hex(hasher.Final()), want) << size << " after reset";
  }
}

// Final only reads the state: input added after it continues the same hash.
TEST_F(Blake3Test, FinalDoesNotEndTheHasher) {
  Bytes data = RandomBytes(5000);
  Blake3Hasher hasher;
  hasher.Update(ByteView(data).first(3000));
  EXPECT_EQ(hasher.Final(), Blake3(ByteView(data).first(3000)));
  hasher.Update(ByteView(data).subspan(3000));
  EXPECT_EQ(hasher.Final(), Blake3(data));
}

}  // namespace
}  // namespace fwk::crypto
