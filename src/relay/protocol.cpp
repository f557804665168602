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


}  // namespace fwk::relay
