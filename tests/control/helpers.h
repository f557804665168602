// File contents and modes for the control tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.h"

namespace fwk::control::testing {

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using support::Mode;

}  // namespace fwk::control::testing
