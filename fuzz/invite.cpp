// Pasted text of any kind: DecodeInvite must answer without crashing, and
// what it accepts must hold together. Slug sees the same bytes as a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "team/invite.h"
#include "team/slug.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsFingerprint(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsSlug(std::string_view s) {
  if (s.empty() || s.size() > fwk::team::kMaxSlugLength || s.front() == '-' || s.back() == '-') return false;
  if (s.find("--") != std::string_view::npos) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto invite = fwk::team::DecodeInvite(text);
  if (invite) {
    Check(IsFingerprint(invite->fingerprint));
    Check(!invite->key.empty());
    if (invite->server.empty()) {
      // A current-format code: only fingerprint and key, and it comes back
      // whole through its own encoding.
      Check(invite->key.starts_with(fwk::team::kPreAuthKeyPrefix));
      Check(invite->member.empty() && invite->expires == 0 && invite->host_addr.empty());
      auto again = fwk::team::DecodeInvite(invite->Encode());
      Check(again.has_value() && *again == *invite);
      // Inside a link only a body of code characters can be found again.
      std::string_view body = std::string_view(invite->key).substr(fwk::team::kPreAuthKeyPrefix.size());
      if (body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
          std::string_view::npos) {
        auto linked = fwk::team::DecodeInvite(invite->Link());
        Check(linked.has_value() && *linked == *invite);
      }
    }
  } else {
    Check(!invite.error().Text().empty());
  }

  Check(IsSlug(fwk::team::Slug(text)));
  return 0;
}
