// Binary tunnel frames as either end reads them: whatever decodes must
// encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/frame.h"

// Decodes one frame, rebuilds it with the encoder for its type and traps unless the rebuilt bytes
// equal the input exactly, so every accepted frame has a single encoding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto f = fwk::relay::DecodeFrame(message);
  if (!f) return 0;
  std::string again;
  switch (f->type) {
    case fwk::relay::FrameType::kData:
      again = fwk::relay::EncodeData(f->id, fwk::AsBytes(f->payload));
      break;
    case fwk::relay::FrameType::kClose:
      // A decoded close code must lie in 0..0xffff before it is encoded again; any value outside
      // that range traps here.
      if (f->code < 0 || f->code > 0xffff) __builtin_trap();
      again = fwk::relay::EncodeClose(f->id, f->code, f->payload);
      break;
    case fwk::relay::FrameType::kCredit:
      again = fwk::relay::EncodeCredit(f->id, f->credit);
      break;
  }
  if (again != message) __builtin_trap();
  return 0;
}
