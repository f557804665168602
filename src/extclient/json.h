// The little JSON this client needs: a reader for the daemon's small replies
// and quoting for request bodies. The file manager's process offers no JSON
// library to lean on, so it is kept minimal and safe on any input: nesting is
// bounded, nothing reads past the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fwk::extclient {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal
  std::vector<Json> items;
  // An object's members, in order: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<Json> values;

  // The first member of that key, or nullptr.
  const Json* Find(std::string_view key) const;
};

// One JSON value with nothing but white space around it, or nothing.
std::optional<Json> ParseJson(std::string_view text);

// The text as a JSON string literal.
std::string Quote(std::string_view text);

}  // namespace fwk::extclient
