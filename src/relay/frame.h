// The tunnel's binary framing. The host's relay client offers it when it
// dials the tunnel (websocket subprotocol kFramingProtocol); a relay that
// speaks it answers with the same subprotocol, and one that does not answers
// without it, so both sides keep to the JSON messages. With it, stream bytes,
// their end and flow-control credit go as binary messages:
//
//   type (1 byte) | ID length (1 byte) | ID | payload
//
//   kData:   the stream's bytes, as they are.
//   kClose:  a close code (2 bytes, big-endian), then the reason.
//   kCredit: 4 bytes, big-endian: more bytes the sender of the credit will
//            take on that stream.
//
// Each side may send kStreamWindow bytes of a stream before any credit, and
// never more than the credit it was given: a reader that is slow holds up
// its own stream only. "request", "response", "ws_open" and "ping" stay JSON
// text messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace fwk::relay {

inline constexpr std::string_view kFramingProtocol = "fwk-tunnel.1";
inline constexpr uint32_t kStreamWindow = 512 * 1024;

enum class FrameType : uint8_t { kData = 1, kClose = 2, kCredit = 3 };

struct Frame {
  FrameType type = FrameType::kData;
  std::string_view id;
  // kData: the bytes; kClose: the reason.
  std::string_view payload;
  int code = 0;
  uint32_t credit = 0;
};

// IDs are at most 255 bytes; the relay's are far shorter.
std::string EncodeData(std::string_view id, ByteView bytes);
std::string EncodeClose(std::string_view id, int code, std::string_view reason);
std::string EncodeCredit(std::string_view id, uint32_t bytes);
// Views into `message`; an unknown type or a short frame fails.
Result<Frame> DecodeFrame(std::string_view message);

}  // namespace fwk::relay
