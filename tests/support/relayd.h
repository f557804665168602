// What fwk-relayd tells about itself.
#pragma once

#include <string>
#include <string_view>

namespace fwk::support {

// The address fwk-relayd serves on, from the line it writes once it serves;
// empty until that line is written out whole.
inline std::string RelayAddress(std::string_view log) {
  constexpr std::string_view kSays = " and its teams on ";
  size_t at = log.find(kSays);
  if (at == std::string_view::npos) return "";
  size_t start = at + kSays.size();
  size_t end = log.find('\n', start);
  return end == std::string_view::npos ? "" : std::string(log.substr(start, end - start));
}

}  // namespace fwk::support
