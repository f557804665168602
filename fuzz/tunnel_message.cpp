// Tunnel messages as either end reads them: the frame, then its data as
// every record the type may carry, then the body inside. Whatever decodes
// must encode again and read back, and request paths must be safe to put on
// a request line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/protocol.h"
#include "relay/urls.h"

namespace {

template <class T>
void Check(const fwk::relay::TunnelMessage& msg) {
  auto record = fwk::relay::DecodeData<T>(msg);
  if (!record) return;
  std::string again = fwk::relay::EncodeMessage(msg.type, *record);
  auto back = fwk::relay::DecodeMessage(again);
  if (!back) __builtin_trap();
  auto same = fwk::relay::DecodeData<T>(*back);
  if (!same) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto msg = fwk::relay::DecodeMessage(frame);
  if (!msg) return 0;
  Check<fwk::relay::TunnelRequest>(*msg);
  Check<fwk::relay::TunnelResponse>(*msg);
  Check<fwk::relay::WsData>(*msg);
  Check<fwk::relay::WsClose>(*msg);
  if (auto req = fwk::relay::DecodeData<fwk::relay::TunnelRequest>(*msg)) {
    (void)fwk::relay::DecodeBody(req->body, req->is_binary);
    // The path goes on a request line as it is.
    std::string path = fwk::relay::requestPath(req->url);
    if (path.empty() || path[0] != '/') __builtin_trap();
    for (unsigned char c : path) {
      if (c <= 0x20 || c >= 0x7f) __builtin_trap();
    }
  }
  if (auto d = fwk::relay::DecodeData<fwk::relay::WsData>(*msg)) {
    (void)fwk::relay::DecodeBody(d->data, d->is_binary);
  }
  (void)fwk::relay::ValidUtf8(frame);
  return 0;
}
