// Feeds arbitrary text to the JSON helpers: parsing, decoding into a nested
// record with every kind of field, and writing the result back.
#include <cstddef>
#include <cstdint>

#include "base/json.h"

namespace {

struct Leaf {
  std::string name;
  std::vector<std::string> tags;
  fwk::Time at;
  static constexpr auto JsonFields() {
    using fwk::json::Key;
    return std::tuple{Key("name", &Leaf::name), Key("tags", &Leaf::tags, fwk::json::kNullWhenEmpty),
                      Key("at", &Leaf::at, fwk::json::kOmitEmpty)};
  }
};

struct Tree {
  int64_t n = 0;
  uint64_t u = 0;
  int small = 0;
  double d = 0;
  bool b = false;
  std::optional<Leaf> leaf;
  std::vector<Leaf> leaves;
  std::map<std::string, Leaf> by_name;
  fwk::json::Value raw;
  static constexpr auto JsonFields() {
    using fwk::json::Key;
    return std::tuple{Key("n", &Tree::n),           Key("u", &Tree::u),           Key("small", &Tree::small),
                      Key("d", &Tree::d),           Key("b", &Tree::b),           Key("leaf", &Tree::leaf),
                      Key("leaves", &Tree::leaves), Key("byName", &Tree::by_name), Key("raw", &Tree::raw)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = fwk::json::Decode<Tree>(text);
  if (tree) {
    auto again = fwk::json::Decode<Tree>(fwk::json::Encode(*tree));
    if (!again) __builtin_trap();  // what we write we must read back
  }
  return 0;
}
