// Invite codes: what a new member pastes to join a team. The current code
// carries only the team fingerprint (to tell the real team server from an
// impostor) and the body of a single-use pre-auth key; everything else is
// learned from the host after joining. An older self-describing code is
// still read, never written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fwk::team {

// Every pre-auth key our coordination server issues begins with this; codes
// leave it out to stay short.
inline constexpr std::string_view kPreAuthKeyPrefix = "fwkpreauth-";
static_assert(kPreAuthKeyPrefix.size() == 11);

inline constexpr std::string_view kInvitePrefix = "fwc_v2_";
inline constexpr std::string_view kLegacyInvitePrefix = "fwk1_";

struct Invite {
  std::string fingerprint;  // 32 lowercase hex characters
  std::string key;          // the whole pre-auth key
  // Known on the host side and in old codes only.
  std::string member;
  std::string display;
  int64_t expires = 0;  // Unix seconds; 0 for none
  // Old codes only.
  std::string team;
  std::string server;
  std::string host_addr;

  // "fwc_v2_" + fingerprint + "_" + key body; nothing else is encoded.
  std::string Encode() const;
  // SiteURL() + "/join#" + code.
  std::string Link() const;
  // "framewick://join?key=" + code, escaped as a query value.
  std::string AppLink() const;

  bool operator==(const Invite&) const = default;
};

// FWK_SITE_URL without surrounding white space and trailing "/", or the
// product site's base URL when that is empty.
std::string SiteURL();

// Finds and decodes a code in pasted text (a bare code, a sentence or a link
// around it), in either format. Failures carry a message for the user.
Result<Invite> DecodeInvite(std::string_view text);

}  // namespace fwk::team
