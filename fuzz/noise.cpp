// Outside bytes reach the stream framing, a responder's first handshake
// message and transport decryption; none may crash or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "crypto/noise.h"

using namespace fwk;
using namespace fwk::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeyPair kResponder = KeyPairOf(PrivateKey{1, 2, 3});
  FrameDecoder decoder(size > 0 && (data[0] & 1) ? 300 : kNoiseMaxMessage);
  // Fed in two uneven parts, as a socket would deliver it.
  size_t half = size / 3;
  decoder.Feed(ByteView(data, half));
  decoder.Feed(ByteView(data + half, size - half));
  CipherState recv(AeadKey{7});
  for (;;) {
    auto frame = decoder.Next();
    if (!frame || !*frame) break;
    auto hs = NoiseHandshake::Start({.role = NoiseRole::kResponder, .local_static = kResponder});
    if (hs) (void)hs->ReadMessage(**frame);
    (void)recv.Decrypt(**frame);
  }
  return 0;
}
