// One line per event on standard error: "context: detail".
#pragma once

#include <string_view>

namespace fwk {

void Log(std::string_view context, std::string_view detail);

}  // namespace fwk
