/*
 * Builds and parses the tunnel's binary frames. Each encoder starts from `Head`, which writes the
 * type byte, the ID length byte and the ID, then appends its own payload. `DecodeFrame` reverses
 * this without copying: the returned `Frame` holds views into `message`, so the message must
 * outlive it.
 */
#include "relay/frame.h"

namespace fwk::relay {

namespace {

std::string Head(FrameType type, std::string_view id, size_t payload) {
  std::string out;
  // Reserves room for the two header bytes, the ID and the payload the caller will append, so each
  // encoder allocates once.
  out.reserve(2 + id.size() + payload);
  out.push_back(char(type));
  out.push_back(char(uint8_t(id.size())));
  out.append(id.substr(0, 255));
  return out;
}

void PutU32(std::string& out, uint32_t v) {
  // Writes the value big-endian, most significant byte first; for example, 524288 (0x00080000)
  // becomes 00 08 00 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(uint8_t(v >> shift)));
}

}  // namespace

std::string EncodeData(std::string_view id, ByteView bytes) {
  std::string out = Head(FrameType::kData, id, bytes.size());
  out.append(AsText(bytes));
  return out;
}

std::string EncodeClose(std::string_view id, int code, std::string_view reason) {
  std::string out = Head(FrameType::kClose, id, 2 + reason.size());
  // The close code goes out as two bytes, high byte first; for example, 1000 becomes 0x03 0xE8.
  out.push_back(char(uint8_t(code >> 8)));
  out.push_back(char(uint8_t(code)));
  out.append(reason);
  return out;
}

std::string EncodeCredit(std::string_view id, uint32_t bytes) {
  std::string out = Head(FrameType::kCredit, id, 4);
  PutU32(out, bytes);
  return out;
}

Result<Frame> DecodeFrame(std::string_view message) {
  if (message.size() < 2) return Fail("tunnel frame: too short");
  Frame f;
  uint8_t type = uint8_t(message[0]);
  size_t id_size = uint8_t(message[1]);
  // Rejects a length byte that points past the message end, which also keeps `substr(2 + id_size)`
  // within the message.
  if (message.size() < 2 + id_size) return Fail("tunnel frame: too short");
  f.id = message.substr(2, id_size);
  std::string_view rest = message.substr(2 + id_size);
  // Reads each byte as unsigned, so a byte at or above 0x80 does not sign-extend into the shifted
  // bits.
  auto byte = [&](size_t i) { return uint32_t(uint8_t(rest[i])); };
  switch (type) {
    case uint8_t(FrameType::kData):
      f.type = FrameType::kData;
      f.payload = rest;
      return f;
    case uint8_t(FrameType::kClose):
      if (rest.size() < 2) return Fail("tunnel frame: short close");
      f.type = FrameType::kClose;
      f.code = int(byte(0) << 8 | byte(1));
      f.payload = rest.substr(2);
      return f;
    case uint8_t(FrameType::kCredit):
      // A credit frame must carry exactly four bytes; a frame with more or fewer is refused rather
      // than read in part.
      if (rest.size() != 4) return Fail("tunnel frame: credit is 4 bytes");
      f.type = FrameType::kCredit;
      f.credit = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
      return f;
    default:
      return Fail("tunnel frame: unknown type " + std::to_string(type));
  }
}

}  // namespace fwk::relay
