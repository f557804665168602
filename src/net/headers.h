// HTTP header fields. Names compare regardless of ASCII case; the order and
// repeats of fields are kept as they came.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fwk::net {

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value; empty when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // True when a comma-separated list in any field `name` holds `token`,
  // regardless of case ("Connection: keep-alive, Upgrade").
  bool HasToken(std::string_view name, std::string_view token) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// A field name is an HTTP token; a value holds no control characters but tab.
// Checked before anything goes on the wire, so that no caller can smuggle a
// line break into a message.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

}  // namespace fwk::net
