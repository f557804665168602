// The web UI's built files, embedded in the program by the build.
#pragma once

#include <string_view>

namespace fwk::webui {

struct Asset {
  std::string_view path;  // relative: "index.html", "assets/index-1a2b.js"
  std::string_view content_type;
  std::string_view bytes;
};

// "" and "/" are the page itself; null when there is no such file.
const Asset* FindAsset(std::string_view path);

// What the page may load, wherever it is served from.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

}  // namespace fwk::webui
