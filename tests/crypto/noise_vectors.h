// Noise_IK_25519_ChaChaPoly_SHA256 cases of the public Noise test vectors
// (public domain), copied so the tests stand alone. Messages alternate
// between the sides, the initiator first: two handshake messages, then
// transport messages.
#pragma once

#include <vector>

namespace fwk::crypto::testing {

// One message of the exchange, with both fields as hex text: payload is what the sending side
// hands in, and ciphertext is the whole message that side puts on the wire for it.
struct NoiseMessage {
  const char* payload;
  const char* ciphertext;
};

// One complete session between two sides. Both sides' keys are fixed, so every message and the
// final hash can be reproduced byte for byte.
struct NoiseVector {
  const char* protocol_name;
  const char* init_prologue;
  // Private static key of the initiator, as 64 hex characters or 32 bytes; the other key fields
  // use the same form.
  const char* init_static;
  // Ephemeral keys are fixed here instead of drawn at random, which is what makes the expected
  // ciphertexts reproducible.
  const char* init_ephemeral;
  // In the IK pattern the initiator knows the responder's static public key before sending its
  // first message, so the vector supplies it.
  const char* init_remote_static;
  const char* resp_prologue;
  const char* resp_static;
  const char* resp_ephemeral;
  // Transcript hash that both sides should hold once the two handshake messages have passed.
  const char* handshake_hash;
  // The first two entries are handshake messages and the rest are transport messages.
  std::vector<NoiseMessage> messages;
};

// Declared inline so that several test files can include the header and still share one
// definition.
inline const std::vector<NoiseVector> kNoiseVectors = {
    {
        /*protocol_name*/ "Noise_IK_25519_ChaChaPoly_SHA256",
        /*init_prologue*/ "4a6f686e2047616c74",
        /*init_static*/ "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
        /*init_ephemeral*/ "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
        /*init_remote_static*/ "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62",
        /*resp_prologue*/ "4a6f686e2047616c74",
        /*resp_static*/ "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
        /*resp_ephemeral*/ "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
        /*handshake_hash*/ "0b0f68fb0c27e03ce9b97565995ed4838cc0581b762ef72b062f6a546419fad7",
        {
            {"4c756477696720766f6e204d69736573",
             "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944718da798efbcd91528520204f904b9bd6c74"
             "13dccdc214d951e15253e39987f18146e8cd0873654207148333479d4d16c289f0294b29960a72f48e0b7bba2e8908316982"
             "5e59642148d492020664ccf7"},
            {"4d757272617920526f746862617264",
             "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088435361e70b2ed446e6c9ec387d1d6b3b840f19"
             "4e373979d241b203c4acafccf5"},
            {"462e20412e20486179656b",
             "050e9f3c8fac16b68dbce8f8c4bfbf6617c897f9ada4aa29aa19c8"},
            {"4361726c204d656e676572",
             "344233a6cabb7141d80f3da2fedc311d9646bbb0f505afe403a667"},
            {"4a65616e2d426170746973746520536179",
             "62cdeeb172ad7ade7aa7d9e069da5790f12331bfa00177787a1d0810c67dc3b2b4"},
            {"457567656e2042f6686d20766f6e2042617765726b",
             "029bead1b40992327044d409d9a1f3ad8f36c3c452775d557e18bbeb2e8dfcead32d514024"},
        },
    },
};

}  // namespace fwk::crypto::testing
