#include "relay/protocol.h"

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"

namespace fwk::relay {

namespace {


bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void AppendField(std::string& out, std::string_view field) {
  uint32_t n = uint32_t(field.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(field);
}

}  // namespace

bool ValidFingerprint(std::string_view fingerprint) { return fingerprint.size() == 32 && LowerHex(fingerprint); }

std::string registrationProof(const crypto::SharedSecret& secret, std::string_view fingerprint,
                              std::string_view key_text, std::string_view nonce, std::string_view proxy_key_text) {
  // 32 bytes is far under HKDF's limit: this cannot fail.
  Bytes key(32);
  if (auto derived = crypto::Hkdf(AsBytes(nonce), secret, AsBytes(kProofLabel), 32)) key = std::move(*derived);
  std::string message;
  message.reserve(5 * 4 + kProofLabel.size() + fingerprint.size() + key_text.size() + nonce.size() +
                  proxy_key_text.size());
  AppendField(message, kProofLabel);
  AppendField(message, fingerprint);
  AppendField(message, key_text);
  AppendField(message, nonce);
  AppendField(message, proxy_key_text);
  return Hex(crypto::HmacSha256(key, AsBytes(message)));
}

Result<TunnelMessage> DecodeMessage(std::string_view frame) {
  auto value = json::Parse(frame);
  if (!value) return Fail(Wrap("tunnel message", value.error()));
  if (!value->is_object()) return Fail("tunnel message: not an object");
  const json::Value* type = json::Find(*value, "type");
  if (type == nullptr || !type->is_string()) return Fail("tunnel message: no type");
  TunnelMessage out;
  out.type = type->get<std::string>();
  if (const json::Value* data = json::Find(*value, "data")) out.data = std::move(*const_cast<json::Value*>(data));
  return out;
}

std::string EncodeMessage(std::string_view type, const json::Ordered& data) {
  json::Ordered out = json::Ordered::object();
  out["type"] = type;
  if (!data.is_null()) out["data"] = data;
  return out.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<std::string> DecodeBody(const std::optional<std::string>& body, bool is_binary) {
  if (!body) return std::string();
  if (!is_binary) return *body;
  auto bytes = Unbase64(*body);
  if (!bytes) return Fail(Wrap("body", bytes.error()));
  return std::string(AsText(*bytes));
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0)
      n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      n = 3, cp = c & 0x07;
    else
      return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace fwk::relay
