// Bytes from whatever answers on the daemon's socket, as the file manager's
// client reads them: the reply, its chunks, the records and the error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extclient/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto reply = fwk::extclient::ParseReply(raw);
  if (!reply) return 0;
  (void)fwk::extclient::Refusal(*reply);
  reply->status = 200;
  (void)fwk::extclient::decode<fwk::extclient::WorkingSet>(*reply);
  (void)fwk::extclient::decode<fwk::extclient::Item>(*reply);
  (void)fwk::extclient::decode<fwk::extclient::FetchResult>(*reply);
  (void)fwk::extclient::decode<fwk::extclient::Counters>(*reply);
  return 0;
}
