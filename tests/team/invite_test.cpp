/*
 * Tests for decoding, encoding and linking invites. DecodeInvite is driven by a table of pasted
 * texts: finding the current code form inside surrounding text, cut-off and malformed codes, other
 * versions, and the older base64 JSON form. Each row gives either the whole Invite expected or the
 * error text, compared exactly or as a leading part. A second test checks that mebibyte inputs
 * full of near-misses still come back with the right answer. The Encode and Link tests pin down
 * the exact strings produced, and check that decoding them gives back the invite.
 */
#include "team/invite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>

#include "base/encoding.h"

namespace fwk::team {
namespace {

// A fingerprint is 32 lower-case hex digits; kFpUpper has the same digits upper-cased, and
// decoding folds it to the lower form.
const std::string kFp = "0123456789abcdef0123456789abcdef";
const std::string kFpUpper = "0123456789ABCDEF0123456789ABCDEF";
// The full key has the "fwkpreauth-" prefix; kCode carries only the tail after it, and decoding
// puts the prefix back.
const std::string kKey = "fwkpreauth-3f9a1c_B-7e";
// The key tail itself holds an underscore, so decoding must split only at the separator right
// after the 32-character fingerprint.
const std::string kCode = "fwc_v2_" + kFp + "_3f9a1c_B-7e";

// The cut-off texts tell the user to copy the whole code; the others mean the text is whole but is
// not a usable invite.
const std::string kCutOff = "this invite code is cut off; copy the whole code and try again";
const std::string kNewer = "this invite is from a newer version of Framewick; update Framewick and try again";
const std::string kNotInvite = "that isn't a Framewick invite code";
const std::string kBadFp = "this invite code has an invalid team fingerprint";
const std::string kNoKey = "this invite code is missing its key; copy the whole code and try again";
const std::string kPaste = "paste the invite code you were sent";

// Whole seconds since the Unix epoch, the unit of the old format's "e" expiry field, so rows can
// expire an hour either side of now.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An old-format code is "fwk1_" followed by the URL-safe base64 of the JSON bytes.
std::string Legacy(std::string_view json) { return "fwk1_" + Base64URL(AsBytes(json)); }

// Only version, fingerprint, host address and expiry vary; the other fields are fixed to match
// `legacy` below, and the key "k" has no prefix and decodes unchanged.
std::string LegacyJson(int64_t v, std::string f, std::string h, int64_t e) {
  return R"({"v":)" + std::to_string(v) + R"(,"t":"Cutting Room","s":"https://relay.example/t1","f":")" + f +
         R"(","k":"otherkey-secret","m":"ana","d":"Ana María","h":")" + h + R"(","e":)" + std::to_string(e) + "}";
}

// Only fingerprint and key are set, since a current code carries nothing else; comparing a decoded
// invite to this checks that no other field gets filled in.
Invite V2(std::string fp = kFp, std::string key = kKey) {
  Invite i;
  i.fingerprint = std::move(fp);
  i.key = std::move(key);
  return i;
}

TEST(DecodeInvite, Table) {
  // An hour of margin keeps "not yet expired" valid even on a slow run.
  const int64_t later = UnixNow() + 3600;
  // An old-format "e" of 0 decodes to expires 0 and is not treated as expired.
  Invite legacy{.fingerprint = kFp,
                .key = "otherkey-secret",
                .member = "ana",
                .display = "Ana María",
                .expires = 0,
                .team = "Cutting Room",
                .server = "https://relay.example/t1",
                .host_addr = "100.64.0.1:7700"};
  Invite legacy_later = legacy;
  legacy_later.expires = later;

  struct Case {
    const char* name;
    std::string text;
    std::optional<Invite> want;  // nullopt: fails with `error`
    std::string error;
  };
  // The rows show that an upper-case fingerprint is accepted but an upper-case prefix is not, that
  // a code ending at its separator is kNoKey alone but kNotInvite inside a sentence, and that a
  // prefix with the wrong version tail, even "fwc_" alone, is reported as newer.
  const Case cases[] = {
      // Finding the code.
      {"bare code", kCode, V2(), ""},
      {"white space around", " \n\t" + kCode + "\r\n ", V2(), ""},
      {"unicode white space around", "\u00a0\u3000" + kCode + "\u2003", V2(), ""},
      {"inside a sentence", "Join my team on Framewick: " + kCode + ". See you there!", V2(), ""},
      {"web link", "https://framewick.app/join#" + kCode, V2(), ""},
      {"application link", "framewick://join?key=" + kCode, V2(), ""},
      {"quoted in a reply", "> " + kCode + "\n> -- \nsent from my phone", V2(), ""},
      {"upper-case fingerprint in text", "code: fwc_v2_" + kFpUpper + "_3f9a1c_B-7e!", V2(), ""},
      {"upper-case prefix", "FWC_V2_" + kFp + "_3f9a1c_B-7e", std::nullopt, kNotInvite},
      {"first code wins", kCode + " or fwc_v2_" + std::string(32, 'f') + "_other", V2(), ""},
      {"broken code before a good one",
       "fwc_v2_" + kFp.substr(1) + "_bad then " + kCode, V2(), ""},
      // Cut off and malformed.
      {"empty", "", std::nullopt, kPaste},
      {"only white space", " \n\u00a0", std::nullopt, kPaste},
      {"prefix without version tail", "fwc_v2", std::nullopt, kCutOff},
      {"prefix alone, unicode spaces", "\u00a0fwc_v2\u3000", std::nullopt, kCutOff},
      {"fingerprint without separator", "fwc_v2_" + kFp, std::nullopt, kCutOff},
      {"prefix and a little", "fwc_v2_01234", std::nullopt, kCutOff},
      {"separator without key", "fwc_v2_" + kFp + "_", std::nullopt, kNoKey},
      {"separator without key in a sentence", "try fwc_v2_" + kFp + "_", std::nullopt, kNotInvite},
      {"fingerprint of 31", "fwc_v2_" + kFp.substr(1) + "_key", std::nullopt, kBadFp},
      {"fingerprint of 33", "fwc_v2_" + kFp + "0_key", std::nullopt, kBadFp},
      {"fingerprint beyond f", "fwc_v2_" + kFp.substr(1) + "g_key", std::nullopt, kBadFp},
      {"empty fingerprint", "fwc_v2__key", std::nullopt, kBadFp},
      // Other versions and other things.
      {"newer version", "fwc_v3_" + kFp + "_key", std::nullopt, kNewer},
      {"newer marker alone", "fwc_", std::nullopt, kNewer},
      {"newer short", "fwc_x", std::nullopt, kNewer},
      {"not a code", "hello there", std::nullopt, kNotInvite},
      {"short", "fwc", std::nullopt, kNotInvite},
      {"one character", "x", std::nullopt, kNotInvite},
      {"prefix of the old format only", "fwk1", std::nullopt, kNotInvite},
      // The old format.
      {"old format", Legacy(LegacyJson(1, kFp, "100.64.0.1:7700", 0)), legacy, ""},
      {"old format, upper-case fingerprint, in a sentence",
       "here: " + Legacy(LegacyJson(1, kFpUpper, "100.64.0.1:7700", 0)) + " thanks", legacy, ""},
      {"old format, keys in other case",
       Legacy(R"({"V":1,"T":"Cutting Room","S":"https://relay.example/t1","F":")" + kFp +
              R"(","K":"otherkey-secret","M":"ana","D":"Ana María","H":"100.64.0.1:7700","x":[1]})"),
       legacy, ""},
      {"old format, not yet expired", Legacy(LegacyJson(1, kFp, "100.64.0.1:7700", later)), legacy_later, ""},
      {"old format, expired", Legacy(LegacyJson(1, kFp, "100.64.0.1:7700", UnixNow() - 3600)), std::nullopt,
       "this invite has expired; ask for a new one"},
      {"old format, missing host address", Legacy(LegacyJson(1, kFp, "", 0)), std::nullopt, "invite is incomplete"},
      {"old format, missing fields", Legacy(R"({"v":1,"f":")" + kFp + R"("})"), std::nullopt,
       "invite is incomplete"},
      {"old format, newer version", Legacy(LegacyJson(2, kFp, "h", 0)), std::nullopt,
       "invite version 2 is not supported; update Framewick"},
      {"old format, no version", Legacy(R"({"f":")" + kFp + R"("})"), std::nullopt,
       "invite version 0 is not supported; update Framewick"},
      {"old format, bad fingerprint", Legacy(LegacyJson(1, kFp.substr(2), "h", 0)), std::nullopt, kBadFp},
      {"old format, bad base64 length", "fwk1_a", std::nullopt, "bad invite code: illegal base64 data: bad length"},
      {"old format, bad base64 character", "fwk1_!abc", std::nullopt,
       "bad invite code: illegal base64 data: bad character"},
      {"old format, empty", "fwk1_", std::nullopt, "bad invite code: json: "},
      {"old format, not JSON", Legacy("not json"), std::nullopt, "bad invite code: json: "},
      {"old format, not an object", Legacy("[1,2]"), std::nullopt, "bad invite code: json: value: want an object"},
      {"old format, wrong type", Legacy(R"({"v":"1"})"), std::nullopt, "bad invite code: json: v: want a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeInvite(c.text);
    if (c.want) {
      // The error text is only streamed when the assertion fails, that is when there is no value.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      // Likewise `got->Encode()` runs only when `got` unexpectedly holds an invite, so the
      // dereference is valid there.
      ASSERT_FALSE(got.has_value()) << got->Encode();
      // Wrapped decoder errors keep their own detail after the given start.
      if (c.error.ends_with(": ") || c.error.starts_with("bad invite code: json: "))
        EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
      else
        EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// The valid code comes only at the very end, so decoding must scan the whole text and still return
// it.
TEST(DecodeInvite, LongPasteIsFound) {
  // Near-misses of both forms over a whole mebibyte: a search that backtracks
  // or restarts from each position would not come back from this.
  std::string text;
  // near_v2 matches the prefix but has a 31-digit fingerprint; near_v1 holds the old prefix
  // without its underscore and an upper-case new prefix, neither of which the table accepts.
  const std::string near_v2 = "fwc_v2_" + kFp.substr(1) + "_ ";
  const std::string near_v1 = "fwk1 FWC_V2_" + kFp + " ";
  while (text.size() < (1u << 20)) text += near_v2 + near_v1;
  auto got = DecodeInvite(text + kCode);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, V2());

  // A run of 'f' holds no prefix at all, so the answer is kNotInvite rather than a fingerprint
  // error.
  auto none = DecodeInvite(std::string(1u << 20, 'f'));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), kNotInvite);

  std::string repeated;
  while (repeated.size() < (1u << 20)) repeated += "fwc_v2_";
  // After each "fwc_v2_" the next characters are another prefix rather than 32 hex digits, so this
  // ends with kBadFp.
  auto prefixes = DecodeInvite(repeated);
  ASSERT_FALSE(prefixes.has_value());
  EXPECT_EQ(prefixes.error().Text(), kBadFp);
}

// An encoded code keeps only the fingerprint and the key with its "fwkpreauth-" prefix removed; a
// key of just the prefix leaves an empty tail, and a shorter or foreign key is kept whole.
TEST(Invite, Encode) {
  struct Case {
    const char* name;
    Invite invite;
    std::string want;
  };
  // `full` sets every other field and an upper-case fingerprint, yet must encode to exactly kCode.
  Invite full = V2(kFpUpper);
  full.member = "ana";
  full.display = "Ana";
  full.expires = 42;
  full.team = "T";
  const Case cases[] = {
      {"prefix dropped", V2(), kCode},
      {"fingerprint lower-cased, nothing else carried", full, kCode},
      {"foreign key kept whole", V2(kFp, "otherkey-xyz"), "fwc_v2_" + kFp + "_otherkey-xyz"},
      {"prefix alone", V2(kFp, "fwkpreauth-"), "fwc_v2_" + kFp + "_"},
      {"short key", V2(kFp, "fwkpre"), "fwc_v2_" + kFp + "_fwkpre"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.invite.Encode(), c.want) << c.name;

  // Only keys with the prefix come back as they went in.
  auto back = DecodeInvite(V2().Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, V2());
  // A foreign key loses nothing on encoding but gains the prefix on decoding: "otherkey-xyz"
  // returns as "fwkpreauth-otherkey-xyz".
  back = DecodeInvite(V2(kFp, "otherkey-xyz").Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, "fwkpreauth-otherkey-xyz");
}

TEST(Invite, Links) {
  // The variable is saved here and restored after the table, so the rest of the process sees its
  // earlier value.
  const char* old = ::getenv("FWK_SITE_URL");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("FWK_SITE_URL");
  // With the variable unset, SiteURL gives a built-in https address with no trailing slash; empty,
  // blank and slash-only values fall back to it.
  const std::string fallback = SiteURL();
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  EXPECT_FALSE(fallback.ends_with("/"));

  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n", fallback},
      {"///", fallback},
      {"https://site.example", "https://site.example"},
      {"  https://site.example/sub///\n", "https://site.example/sub"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    if (c.env) ::setenv("FWK_SITE_URL", c.env->c_str(), 1);
    else ::unsetenv("FWK_SITE_URL");
    EXPECT_EQ(SiteURL(), c.want) << c.env.value_or("(unset)");
    // Link is the site address, "/join#", then the code, so it follows the variable row by row.
    EXPECT_EQ(V2().Link(), c.want + "/join#" + kCode);
  }
  if (saved) ::setenv("FWK_SITE_URL", saved->c_str(), 1);
  else ::unsetenv("FWK_SITE_URL");

  // The app link has a fixed scheme and does not depend on the site variable.
  EXPECT_EQ(V2().AppLink(), "framewick://join?key=" + kCode);
  // A foreign key travels whole and must be escaped as a query value.
  EXPECT_EQ(V2(kFp, "odd key/+&").AppLink(), "framewick://join?key=fwc_v2_" + kFp + "_odd+key%2F%2B%26");

  // The link's part after "#" decodes back.
  auto back = DecodeInvite(V2().Link());
  // The decoder finds the code after "#" within the whole link, as in the "web link" row.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, V2());
}

}  // namespace
}  // namespace fwk::team
