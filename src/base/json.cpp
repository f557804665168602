#include "base/json.h"

#include <strings.h>

namespace fwk::json {

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    std::string what = e.what();
    // The library prefixes its own class name; keep only the finding.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Fail("json: " + what);
  }
}

Result<Value> ParseFirst(std::string_view text) {
  Value out;
  nlohmann::detail::json_sax_dom_parser<Value> sax(out, false);
  if (!Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false) ||
      sax.is_errored()) {
    return Fail("json: invalid value");
  }
  return out;
}

const Value* Find(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return &*it;
    }
  }
  return nullptr;
}

Error TypeError(std::string_view path, std::string_view want, const Value& got) {
  return Error("json: " + std::string(path) + ": want " + std::string(want) + ", got " + got.type_name());
}

}  // namespace fwk::json
