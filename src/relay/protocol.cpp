/*
 * Holds the shared protocol helpers: the fingerprint check, the registration proof, the JSON form
 * of tunnel messages, and message bodies. The proof is passed on to `proto::KeyProof`.
 */
#include "relay/protocol.h"

#include "base/encoding.h"
#include "crypto/hash.h"
#include "proto/keys.h"

namespace fwk::relay {

bool ValidFingerprint(std::string_view fingerprint) { return fingerprint.size() == 32 && proto::IsLowerHex(fingerprint); }

std::string registrationProof(const crypto::SharedSecret& secret, std::string_view fingerprint,
                              std::string_view key_text, std::string_view nonce, std::string_view proxy_key_text) {
  // The nonce is passed on its own and also as one of the covered fields, which are given in the
  // order fingerprint, key text, nonce, proxy key text.
  return proto::KeyProof(secret, kProofLabel, nonce, {fingerprint, key_text, nonce, proxy_key_text});
}

Result<TunnelMessage> DecodeMessage(std::string_view frame) {
  auto value = json::Parse(frame);
  if (!value) return Fail(Wrap("tunnel message", value.error()));
  if (!value->is_object()) return Fail("tunnel message: not an object");
  const json::Value* type = json::Find(*value, "type");
  if (type == nullptr || !type->is_string()) return Fail("tunnel message: no type");
  TunnelMessage out;
  out.type = type->get<std::string>();
  // Moves "data" out of the locally parsed value instead of copying it; when "data" is absent,
  // `out.data` stays null.
  if (const json::Value* data = json::Find(*value, "data")) out.data = std::move(*const_cast<json::Value*>(data));
  return out;
}

std::string EncodeMessage(std::string_view type, const json::Ordered& data) {
  json::Ordered out = json::Ordered::object();
  out["type"] = type;
  if (!data.is_null()) out["data"] = data;
  // Compact output; invalid UTF-8 in any string is replaced rather than making the dump throw.
  return out.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<std::string> DecodeBody(const std::optional<std::string>& body, bool is_binary) {
  // A missing body becomes empty bytes. A binary body is standard base64, and a decode failure is
  // reported as a body error.
  if (!body) return std::string();
  if (!is_binary) return *body;
  auto bytes = Unbase64(*body);
  if (!bytes) return Fail(Wrap("body", bytes.error()));
  return std::string(AsText(*bytes));
}


}  // namespace fwk::relay
