/*
 * Checks hex and base64 in both alphabets through round trips and rejections, path and query
 * escaping with the reverse unescape, C-style quoting, and UTF-8 validation.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace fwk {
namespace {

// Hex writes lowercase and Unhex reads either case; an odd length or a non-hex digit is refused.
TEST(Encoding, HexRoundTrip) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(Hex(b), "00abff");
  EXPECT_EQ(*Unhex("00ABff"), b);
  EXPECT_FALSE(Unhex("abc"));
  EXPECT_FALSE(Unhex("zz"));
}

// The standard alphabet pads with '=' and the URL alphabet drops padding, so "f" gives "Zg==" and
// "Zg".
TEST(Encoding, Base64BothAlphabets) {
  struct Case {
    std::string in, std, url;
  };
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg"},
                                         {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"\xfb\xff\xfe", "+//+", "-__-"}}) {
    EXPECT_EQ(Base64(AsBytes(c.in)), c.std);
    EXPECT_EQ(Base64URL(AsBytes(c.in)), c.url);
    EXPECT_EQ(AsText(*Unbase64(c.std)), c.in);
    EXPECT_EQ(AsText(*Unbase64URL(c.url)), c.in);
  }
  EXPECT_FALSE(Unbase64("Zg="));   // bad length
  EXPECT_FALSE(Unbase64("-__-"));  // wrong alphabet
  EXPECT_FALSE(Unbase64URL("Zh"));  // non-zero leftover bits
}

TEST(Encoding, Escaping) {
  // PathEscape keeps ':' and '@' but escapes space, '/', '?' and '%'; QueryEscape turns space into
  // '+' and also escapes '&' and '='.
  EXPECT_EQ(PathEscape("a b/c?d%e:f@g"), "a%20b%2Fc%3Fd%25e:f@g");
  EXPECT_EQ(QueryEscape("a b/c?d&e=f"), "a+b%2Fc%3Fd%26e%3Df");
  EXPECT_EQ(*Unescape("a%20b%2Fc", false), "a b/c");
  // The flag decides whether '+' reads as a space.
  EXPECT_EQ(*Unescape("a+b", true), "a b");
  EXPECT_EQ(*Unescape("a+b", false), "a+b");
  // An escape cut short or with non-hex digits is refused.
  EXPECT_FALSE(Unescape("%4", false));
  EXPECT_FALSE(Unescape("%zz", false));
}

// The output is double-quoted, with quote, backslash and newline escaped, and another control byte
// as \x plus two hex digits.
TEST(Encoding, Quote) { EXPECT_EQ(Quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")"); }

}  // namespace
}  // namespace fwk

namespace fwk {
namespace {

// The bad inputs include a lone continuation byte, truncated sequences, including one at the end
// after valid text, and other malformed byte sequences.
TEST(Encoding, ValidUtf8) {
  for (std::string_view good : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xac"}) {
    EXPECT_TRUE(ValidUtf8(good)) << good;
  }
  for (std::string_view bad : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\xf8\x88\x80\x80\x80", "ok\xe2\x82"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << Quote(bad);
  }
}

}  // namespace
}  // namespace fwk
