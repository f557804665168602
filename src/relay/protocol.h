// The relay protocol as both ends speak it: the registration bodies and the
// proof, and the JSON messages of the tunnel websocket.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "crypto/x25519.h"
#include "proto/keys.h"

namespace fwk::relay {

inline constexpr int kProtocolVersion = 2;
// Names the proof and its version; the relay service uses the same bytes.
inline constexpr std::string_view kProofLabel = "framewick relay host proof v2";
static_assert(kProofLabel.size() == 29);

// Tunnel message types.
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kWsOpen = "ws_open";
inline constexpr std::string_view kWsData = "ws_data";
inline constexpr std::string_view kWsClose = "ws_close";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";

// 32 lower-case hex digits, as proto::Fingerprint makes them.
bool ValidFingerprint(std::string_view fingerprint);

// HMAC-SHA256 under a key that HKDF derives from the X25519 secret (salt: the
// nonce, info: the label), over the label, fingerprint, key text, nonce and
// proxy key text, each with a 4-byte big-endian length; lower-case hex.
std::string registrationProof(const crypto::SharedSecret& secret, std::string_view fingerprint,
                              std::string_view key_text, std::string_view nonce, std::string_view proxy_key_text);

struct InitRequest {
  std::string public_key;
  static constexpr auto JsonFields() { return std::tuple{json::Key("publicKey", &InitRequest::public_key)}; }
};

struct InitAnswer {
  std::string fingerprint;
  std::string nonce;
  std::string proxy_public_key;
  int protocol_version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("fingerprint", &InitAnswer::fingerprint), json::Key("nonce", &InitAnswer::nonce),
                      json::Key("proxyPublicKey", &InitAnswer::proxy_public_key),
                      json::Key("protocolVersion", &InitAnswer::protocol_version)};
  }
};

struct VerifyRequest {
  std::string fingerprint;
  std::string proof;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("fingerprint", &VerifyRequest::fingerprint), json::Key("proof", &VerifyRequest::proof)};
  }
};

struct VerifyAnswer {
  std::string fingerprint;
  std::string tunnel_url;
  std::string public_url;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("fingerprint", &VerifyAnswer::fingerprint),
                      json::Key("tunnelUrl", &VerifyAnswer::tunnel_url),
                      json::Key("publicUrl", &VerifyAnswer::public_url)};
  }
};

// "request" and "ws_open".
struct TunnelRequest {
  std::string id;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  bool is_binary = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &TunnelRequest::id),
                      json::Key("method", &TunnelRequest::method),
                      json::Key("url", &TunnelRequest::url),
                      json::Key("headers", &TunnelRequest::headers),
                      json::Key("body", &TunnelRequest::body, json::kOmitEmpty),
                      json::Key("isBinary", &TunnelRequest::is_binary, json::kOmitEmpty)};
  }
};

struct TunnelResponse {
  std::string id;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  bool is_binary = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &TunnelResponse::id), json::Key("status", &TunnelResponse::status),
                      json::Key("headers", &TunnelResponse::headers),
                      json::Key("body", &TunnelResponse::body, json::kOmitEmpty),
                      json::Key("isBinary", &TunnelResponse::is_binary, json::kOmitEmpty)};
  }
};

struct WsData {
  std::string id;
  std::string data;
  bool is_binary = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &WsData::id), json::Key("data", &WsData::data),
                      json::Key("isBinary", &WsData::is_binary)};
  }
};

struct WsClose {
  std::string id;
  int code = 0;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &WsClose::id), json::Key("code", &WsClose::code, json::kOmitEmpty),
                      json::Key("reason", &WsClose::reason, json::kOmitEmpty)};
  }
};

// One frame of the tunnel; `data` is null when the frame has none.
struct TunnelMessage {
  std::string type;
  json::Value data;
};

// The frame must be a JSON object with a string "type".
Result<TunnelMessage> DecodeMessage(std::string_view frame);

std::string EncodeMessage(std::string_view type, const json::Ordered& data);
template <class T>
std::string EncodeMessage(std::string_view type, const T& record) {
  return EncodeMessage(type, json::Ordered(json::ToJson(record)));
}

template <class T>
Result<T> DecodeData(const TunnelMessage& message) {
  if (!message.data.is_object()) return Fail("tunnel " + message.type + ": data is not an object");
  T out{};
  if (auto s = json::FromJson(message.data, out, message.type); !s) return Fail(s.error());
  return out;
}

// A body as it travels in a message: the bytes, or standard base64 of them.
Result<std::string> DecodeBody(const std::optional<std::string>& body, bool is_binary);

}  // namespace fwk::relay
