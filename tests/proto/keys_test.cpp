// The text forms of the overlay's keys and the team fingerprint.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/x25519.h"
#include "proto/keys.h"

namespace fwk::proto {
namespace {

TEST(Keys, TextFormsRoundTripAndRefuseOthers) {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_EQ(*ParseMachineKey(MachineKeyText(pair.public_key)), pair.public_key);
  EXPECT_EQ(*ParseNodeKey(NodeKeyText(pair.public_key)), pair.public_key);
  EXPECT_EQ(*ParsePrivateKey(PrivateKeyText(pair.private_key)), pair.private_key);
  EXPECT_EQ(PrivateKeyText(pair.private_key).size(), 8u + 64u);
  for (std::string bad : {"mkey:" + std::string(63, 'a'), "nodekey:" + std::string(64, 'a'), "mkey:" + std::string(64, 'g'),
                          "mkey:" + std::string(66, 'a'), std::string("")}) {
    EXPECT_FALSE(ParseMachineKey(bad)) << bad;
  }
  // The fingerprint of the text form: 32 lower-case hex characters.
  EXPECT_EQ(Fingerprint("mkey:"), Hex(crypto::Sha256(AsBytes("mkey:"))).substr(0, 32));
}

}  // namespace
}  // namespace fwk::proto
