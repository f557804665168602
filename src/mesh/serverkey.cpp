// The coordination server's key: asking for it, and checking it against the
// team fingerprint and the key pinned at an earlier start.
#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "crypto/secret.h"
#include "mesh/node.h"
#include "net/client.h"
#include "proto/messages.h"

namespace fwk::mesh {

using namespace std::chrono_literals;

Status VerifyServerKey(std::string_view fingerprint, std::string_view key, std::string_view pinned) {
  // The invite's fingerprint must be exactly 32 characters; it is lowercased before the
  // constant-time comparison with the key's fingerprint.
  if (fingerprint.size() != 32) return Fail("no team fingerprint to verify against");
  std::string want(fingerprint);
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (!crypto::ConstantTimeEqual(proto::Fingerprint(key), want)) {
    return Fail("the team server's identity did not match the invite; something may be impersonating it");
  }
  // With no pinned key, as on a first start, the fingerprint match alone is enough; otherwise the
  // key must equal the pinned one exactly.
  if (pinned.empty()) return {};
  if (!crypto::ConstantTimeEqual(key, pinned)) return Fail("the team server's identity changed since this device joined; join again");
  return {};
}

Result<std::string> FetchServerKey(const Context& ctx, const std::string& control_url, const HttpSettings& http) {
  std::string base = control_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // max_idle_per_host 0 keeps no pooled connection after this single request.
  net::Client client({.resolve = http.resolve, .extra_ca_file = http.extra_ca_file, .max_idle_per_host = 0});
  auto resp = client.Do(ctx, {.url = base + std::string(proto::kKeyPath) + "?v=" + std::to_string(proto::kKeyVersion),
                              .timeout = 15s,
                              .max_body = 8192});
  if (!resp) return Fail(Wrap("can't reach the team server", resp.error()));
  switch (resp->status) {
    case 200:
      break;
    // These statuses count as the host being offline rather than as a generic HTTP failure.
    case 404:
    case 502:
    case 503:
      return Fail(ErrHostOffline);
    default:
      return Fail("the team server answered HTTP " + std::to_string(resp->status));
  }
  // A body cut at the limit fails to parse, as a longer one should.
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(Wrap("decode server key", doc.error()));
  if (!doc->is_object()) return Fail(Wrap("decode server key", json::TypeError("value", "an object", *doc)));
  const json::Value* key = json::Find(*doc, "publicKey");
  if (key != nullptr && key->is_string()) {
    const auto& text = key->get_ref<const std::string&>();
    // A key is accepted only as a string longer than four characters that starts with the
    // machine-key prefix; anything else is reported as malformed.
    if (text.size() > 4 && text.starts_with(proto::kMachineKeyPrefix)) return text;
  }
  return Fail("the team server sent a malformed identity key");
}

}  // namespace fwk::mesh
