// Whole-body gzip: both directions, and an inflated size past the limit.
#include "net/compress.h"

#include <gtest/gtest.h>

#include <random>

#include "net/http.h"

namespace fwk::net {
namespace {

TEST(Compress, RoundTripsAndStopsAtTheLimit) {
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "{\"path\":\"frame_" + std::to_string(rng() % 100000) + ".dpx\"},";
  std::string packed = Gzip(text);
  EXPECT_LT(packed.size(), text.size() / 4);
  auto back = Gunzip(packed, text.size());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, text);
  EXPECT_EQ(*Gunzip(Gzip(""), 0), "");

  auto over = Gunzip(packed, text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kBodyTooLarge));
  EXPECT_NE(over.error().Text().find(std::to_string(text.size() - 1)), std::string::npos) << over.error().Text();
}

// Written and read a piece at a time, as a catalog answer is made and
// read, a body is the same as whole, and the limit holds on the total.
TEST(Compress, InPiecesAsWhole) {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "{\"id\":\"" + std::to_string(rng()) + "\"},";
  GzipWriter gz;
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    size_t n = std::min(text.size() - at, size_t(k % 5 == 0 ? 0 : rng() % 70000));
    gz.Write(std::string_view(text).substr(at, n));
    at += n;
  }
  const std::string packed = gz.Finish();
  EXPECT_EQ(*Gunzip(packed, text.size()), text);

  for (size_t piece : {7, 4096, 1 << 20}) {
    GunzipReader reader(packed, text.size(), piece);
    std::string back;
    for (std::string_view p = reader.Next(); !p.empty(); p = reader.Next()) {
      ASSERT_LE(p.size(), piece);
      back += p;
    }
    EXPECT_FALSE(reader.Err()) << reader.Err()->Text();
    EXPECT_EQ(back, text);
  }
  GunzipReader over(packed, text.size() - 1, 1000);
  while (!over.Next().empty()) {
  }
  ASSERT_TRUE(over.Err());
  EXPECT_TRUE(over.Err()->Is(kBodyTooLarge));
}

TEST(Compress, BrokenBodiesFail) {
  // Varied bytes: in a run of one letter, a damaged back-reference would
  // still copy the same letter.
  std::mt19937 rng(9);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(rng()) + ",";
  std::string packed = Gzip(text);
  EXPECT_FALSE(Gunzip(packed.substr(0, packed.size() / 2), 1 << 20));
  EXPECT_FALSE(Gunzip("not gzip at all", 1 << 20));
  packed[packed.size() / 2] ^= 0x55;
  EXPECT_FALSE(Gunzip(packed, 1 << 20));
}

}  // namespace
}  // namespace fwk::net
