/*
 * Checks the relay tunnel's JSON message format and the host registration proof against fixed
 * expectations. The encoding cases compare exact JSON text, so they also pin down which empty or
 * default fields are left out. The decoding cases show that field names match in any case, unknown
 * fields are ignored, and bad envelopes and ill-typed data fail at different steps. The proof test
 * rebuilds the fingerprint, the HKDF key and the HMAC with the openssl command-line tool, so that
 * tool must be on the path.
 */
#include "relay/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/random.h"
#include "helpers.h"

namespace fwk::relay {
namespace {

// Optional and default fields are dropped: a null body, a false isBinary on a request or response,
// and a zero close code with an empty reason are all left out. An empty data object is still
// written, and ws_data always writes isBinary.
TEST(TunnelMessages, WrittenAsTheRelayReadsThem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {EncodeMessage(kPing, json::Ordered::object()), R"({"type":"ping","data":{}})"},
      {EncodeMessage(kPong, nullptr), R"({"type":"pong"})"},
      {EncodeMessage(kRequest, TunnelRequest{"r1", "GET", "/key?v=115", {{"Accept", "*/*"}}, std::nullopt, false}),
       R"({"type":"request","data":{"id":"r1","method":"GET","url":"/key?v=115","headers":{"Accept":"*/*"}}})"},
      {EncodeMessage(kResponse, TunnelResponse{"r1", 204, {}, "", false}),
       R"({"type":"response","data":{"id":"r1","status":204,"headers":{},"body":""}})"},
      {EncodeMessage(kResponse, TunnelResponse{"r2", 200, {{"Content-Type", "image/png"}}, "AAE=", true}),
       R"({"type":"response","data":{"id":"r2","status":200,"headers":{"Content-Type":"image/png"},"body":"AAE=","isBinary":true}})"},
      {EncodeMessage(kWsData, WsData{"s1", "hi", false}),
       R"({"type":"ws_data","data":{"id":"s1","data":"hi","isBinary":false}})"},
      {EncodeMessage(kWsClose, WsClose{"s1", 0, ""}), R"({"type":"ws_close","data":{"id":"s1"}})"},
      {EncodeMessage(kWsClose, WsClose{"s1", 1011, "unreachable"}),
       R"({"type":"ws_close","data":{"id":"s1","code":1011,"reason":"unreachable"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every key here is spelled in an unusual case, and unknown fields appear at both levels. The
// frame must still decode, and a ws_open payload must read as a TunnelRequest.
TEST(TunnelMessages, ReadLeniently) {
  auto msg = DecodeMessage(R"({"Type":"ws_open","DATA":{"ID":"s9","Method":"","url":"/x","headers":{"A":"b"},
                              "body":"aGk=","isbinary":true,"extra":[1,2]},"more":1})");
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(msg->type, "ws_open");
  auto req = DecodeData<TunnelRequest>(*msg);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->id, "s9");
  EXPECT_EQ(req->headers.at("A"), "b");
  EXPECT_EQ(DecodeBody(req->body, req->is_binary).value(), "hi");
}

// A frame that does not parse fails here. Causes include a non-object, a missing or non-string
// type, trailing text and truncation.
TEST(TunnelMessages, Undecodable) {
  for (std::string_view frame :
       {"", "not json", "[]", "{}", R"({"type":7})", R"({"type":"ping"} trailing)", R"({"type":"request")"}) {
    EXPECT_FALSE(DecodeMessage(frame)) << frame;
  }
  // Well-formed frames whose data cannot be what the type says.
  for (std::string_view frame :
       {R"({"type":"request"})", R"({"type":"request","data":"x"})", R"({"type":"request","data":{"headers":{"a":1}}})",
        R"({"type":"request","data":{"id":5}})"}) {
    // These envelopes parse, so only the typed step below can reject them: missing data,
    // non-object data, a non-string header value or a non-string id.
    auto msg = DecodeMessage(frame);
    ASSERT_TRUE(msg) << frame;
    EXPECT_FALSE(DecodeData<TunnelRequest>(*msg)) << frame;
  }
  // The binary flag alone decides whether the body must be base64. Text passes through unchanged,
  // and an absent body decodes to empty in either mode.
  EXPECT_FALSE(DecodeBody(std::string("not base64!"), true));
  EXPECT_EQ(DecodeBody(std::string("not base64!"), false).value(), "not base64!");
  EXPECT_EQ(DecodeBody(std::nullopt, true).value(), "");
}

// The proof and the fingerprint, computed again by the openssl tool from
// their definitions.
TEST(RegistrationProof, MatchesOpensslTool) {
  support::TempDir dir;
  // Runs a shell command with stderr dropped and keeps only the hex digits of its output,
  // lowercased. This turns openssl's colon-separated or uppercase hex into a comparable form. If
  // the tool is missing, it returns an empty string and the comparisons fail.
  auto run = [&](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    std::string hex;
    for (char c : out) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
    }
    return hex;
  };
  auto host = crypto::GenerateKeyPair();
  auto proxy = crypto::GenerateKeyPair();
  std::string key_text = proto::MachineKeyText(host.public_key);
  ASSERT_EQ(key_text.size(), 69u);
  WriteFileAtomic(dir.File("key.txt"), key_text);
  // The filtered output also contains any hex letters from the file path that `-r` prints after
  // the digest, so only the first 32 characters are compared.
  std::string digest = run("openssl dgst -sha256 -r " + dir.File("key.txt"));
  EXPECT_EQ(proto::Fingerprint(key_text), digest.substr(0, 32));

  std::string fingerprint = proto::Fingerprint(key_text);
  std::string nonce = Hex(crypto::RandomBytes(16));
  std::string proxy_text = Hex(proxy.public_key);
  auto secret = crypto::X25519(host.private_key, proxy.public_key).value();
  std::string proof = registrationProof(secret, fingerprint, key_text, nonce, proxy_text);

  // HKDF-SHA256 with the shared secret as key, the nonce as salt and the label as info. It
  // produces 32 bytes, which is 64 hex digits once filtered.
  std::string derived = run("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + Hex(secret) +
                            " -kdfopt salt:" + nonce + " -kdfopt 'info:" + std::string(kProofLabel) + "' HKDF");
  ASSERT_EQ(derived.size(), 64u);
  std::string message;
  for (std::string_view field : {kProofLabel, std::string_view(fingerprint), std::string_view(key_text),
                                 std::string_view(nonce), std::string_view(proxy_text)}) {
    // Each field is framed with a 4-byte big-endian length, so fields cannot run into each other.
    // For example, a 69-character key text gets the prefix bytes 0, 0, 0, 69.
    uint32_t n = uint32_t(field.size());
    message += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    message += field;
  }
  WriteFileAtomic(dir.File("message.bin"), message);
  EXPECT_EQ(proof,
            run("openssl mac -digest SHA256 -macopt hexkey:" + derived + " -in " + dir.File("message.bin") + " HMAC"));

  // The relay computes it from its own side of the key agreement.
  EXPECT_EQ(proof, registrationProof(crypto::X25519(proxy.private_key, host.public_key).value(), fingerprint, key_text,
                                     nonce, proxy_text));
  // Every input is bound.
  auto other = crypto::GenerateKeyPair();
  // Changes, one at a time: the secret's private key, the fingerprint, the key text, a nonce with
  // one more digit, and the proxy key. Each must yield a different proof.
  for (const auto& changed : {registrationProof(crypto::X25519(other.private_key, proxy.public_key).value(),
                                                fingerprint, key_text, nonce, proxy_text),
                              registrationProof(secret, proto::Fingerprint("mkey:x"), key_text, nonce, proxy_text),
                              registrationProof(secret, fingerprint, proto::MachineKeyText(other.public_key), nonce, proxy_text),
                              registrationProof(secret, fingerprint, key_text, nonce + "0", proxy_text),
                              registrationProof(secret, fingerprint, key_text, nonce, Hex(other.public_key))}) {
    EXPECT_NE(changed, proof);
  }
}

}  // namespace
}  // namespace fwk::relay
