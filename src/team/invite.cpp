/*
 * Finds an invite code in pasted text with an RE2 pattern and turns it into an Invite, and writes
 * the current format back out. DecodeInvite trims the paste, narrows it to the first match and
 * dispatches on the prefix. ParseV2 checks the fingerprint and rebuilds the whole pre-auth key.
 * DecodeLegacy base64url-decodes a JSON object into LegacyInvite, then checks its version,
 * fingerprint, required fields and expiry. Encode reverses ParseV2, and Link and AppLink wrap its
 * result. Every failure carries a sentence meant for the user.
 */
#include "team/invite.h"

#include <re2/re2.h>

#include <cstdlib>
#include <tuple>

#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "team/text.h"

#ifndef FWK_DEFAULT_SITE_URL
#error "the build sets FWK_DEFAULT_SITE_URL"
#endif

namespace fwk::team {

namespace {

// These texts reach the user as they stand, so they are worded as instructions rather than
// diagnostics.
constexpr std::string_view kCutOff = "this invite code is cut off; copy the whole code and try again";
constexpr std::string_view kNewer =
    "this invite is from a newer version of Framewick; update Framewick and try again";
constexpr std::string_view kNotAnInvite = "that isn't a Framewick invite code";
constexpr std::string_view kBadFingerprint = "this invite code has an invalid team fingerprint";

// The old self-describing code, read only.
struct LegacyInvite {
  int64_t v = 0;
  std::string t, s, f, k, m, d, h;
  int64_t e = 0;

  // The JSON keys json::Decode reads; DecodeLegacy copies each of them into an Invite field except
  // v, which it only checks.
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("v", &LegacyInvite::v), json::Key("t", &LegacyInvite::t),
                      json::Key("s", &LegacyInvite::s), json::Key("f", &LegacyInvite::f),
                      json::Key("k", &LegacyInvite::k), json::Key("m", &LegacyInvite::m),
                      json::Key("d", &LegacyInvite::d), json::Key("h", &LegacyInvite::h),
                      json::Key("e", &LegacyInvite::e)};
  }
};

// Finds a code inside a pasted message or link. RE2 keeps the search linear
// however long the paste is.
const RE2& CodePattern() {
  // Built once, on first use; C++ makes that static initialisation thread-safe. Logging is off
  // because a failed search is an expected outcome.
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_log_errors(false);
    // The first branch matches "fwc_v2_", then 32 hex digits, then "_" and a body. Only the prefix
    // and fingerprint ignore case; the body keeps its case. The second branch is a legacy code:
    // "fwk1_" followed by base64url characters.
    return RE2("(?i:fwc_v2_[0-9a-f]{32})_[A-Za-z0-9_-]+|fwk1_[A-Za-z0-9_-]+", options);
  }();
  return pattern;
}

// Only A-Z change; every other byte, UTF-8 included, passes through untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Accepts only lowercase hex, so callers lower the case first.
bool IsFingerprint(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Invite> ParseV2(std::string_view rest) {
  // The body may hold further underscores, so only the first one splits. "<32 hex>_ab_cd" gives
  // the body "ab_cd".
  size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return Fail(std::string(kCutOff));
  std::string fingerprint = AsciiLower(rest.substr(0, sep));
  if (!IsFingerprint(fingerprint)) return Fail(std::string(kBadFingerprint));
  std::string_view body = rest.substr(sep + 1);
  if (body.empty()) return Fail("this invite code is missing its key; copy the whole code and try again");
  Invite invite;
  invite.fingerprint = std::move(fingerprint);
  // The inverse of Encode, which strips this prefix.
  invite.key = std::string(kPreAuthKeyPrefix) + std::string(body);
  return invite;
}

Result<Invite> DecodeLegacy(std::string_view code) {
  // DecodeInvite has already checked the legacy prefix, so this substr stays within the code.
  auto bytes = Unbase64URL(code.substr(kLegacyInvitePrefix.size()));
  if (!bytes) return Fail(Wrap("bad invite code", bytes.error()));
  auto legacy = json::Decode<LegacyInvite>(AsText(*bytes));
  if (!legacy) return Fail(Wrap("bad invite code", legacy.error()));
  LegacyInvite& l = *legacy;
  // Lowered before the check, so old codes with uppercase hex still pass.
  l.f = AsciiLower(l.f);
  if (l.v != 1) return Fail("invite version " + std::to_string(l.v) + " is not supported; update Framewick");
  if (!IsFingerprint(l.f)) return Fail(std::string(kBadFingerprint));
  if (l.s.empty() || l.k.empty() || l.m.empty() || l.h.empty()) return Fail("invite is incomplete");
  // Whole seconds since the Unix epoch, the unit that e is stored in.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  // An e of 0 means the invite never expires. An e equal to now is still valid.
  if (l.e != 0 && l.e < now) return Fail("this invite has expired; ask for a new one");
  return Invite{.fingerprint = std::move(l.f),
                .key = std::move(l.k),
                .member = std::move(l.m),
                .display = std::move(l.d),
                .expires = l.e,
                .team = std::move(l.t),
                .server = std::move(l.s),
                .host_addr = std::move(l.h)};
}

}  // namespace

std::string Invite::Encode() const {
  std::string_view body = key;
  // Only a key that starts with the prefix loses it. ParseV2 adds the prefix back, so such a key
  // survives a round trip unchanged.
  if (body.size() > 10 && body.starts_with(kPreAuthKeyPrefix)) body.remove_prefix(kPreAuthKeyPrefix.size());
  return std::string(kInvitePrefix) + AsciiLower(fingerprint) + "_" + std::string(body);
}

// The code goes after "#", as the fragment of the link.
std::string Invite::Link() const { return SiteURL() + "/join#" + Encode(); }

std::string Invite::AppLink() const { return "framewick://join?key=" + QueryEscape(Encode()); }

std::string SiteURL() {
  // Read again on every call, so a changed environment takes effect at once.
  const char* env = std::getenv("FWK_SITE_URL");
  std::string_view url = TrimSpace(env != nullptr ? env : "");
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return FWK_DEFAULT_SITE_URL;
  return std::string(url);
}

Result<Invite> DecodeInvite(std::string_view text) {
  std::string_view code = TrimSpace(text);
  // With no match, code stays the trimmed text, so the checks below can still say what is wrong
  // with it.
  re2::StringPiece found;
  if (CodePattern().Match(re2::StringPiece(code.data(), code.size()), 0, code.size(), RE2::UNANCHORED,
                          &found, 1)) {
    // A view into the caller's text; every field of the Invite returned is copied into its own
    // string.
    code = std::string_view(found.data(), found.size());
  }
  if (code.empty()) return Fail("paste the invite code you were sent");
  // A bare "fwc_v2_" reaches ParseV2 with an empty rest, finds no "_", and reports a cut-off code.
  if (code.size() > 6 && code.starts_with(kInvitePrefix)) return ParseV2(code.substr(kInvitePrefix.size()));
  // Handles anything longer than four characters that is not a current code. "fwc_v2" means the
  // code was cut short; any other "fwc_" prefix is treated as a newer format.
  if (code.size() > 4) {
    if (code.starts_with(kLegacyInvitePrefix)) return DecodeLegacy(code);
    if (code == "fwc_v2") return Fail(std::string(kCutOff));
    if (code.starts_with("fwc_")) return Fail(std::string(kNewer));
    return Fail(std::string(kNotAnInvite));
  }
  // At four characters, only "fwc_" itself counts as a newer format.
  if (code == "fwc_") return Fail(std::string(kNewer));
  return Fail(std::string(kNotAnInvite));
}

}  // namespace fwk::team
