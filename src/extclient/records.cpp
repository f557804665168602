/*
 * Turns parsed Json values into the client's records. Each record's FromJson makes a Members over
 * the value and asks for its fields one by one. Members keeps only the first problem and turns
 * every later request into a no-op, so the returned message names one field, prefixed by the
 * record's name. Required fields must be present and non-null, while optional ones are filled only
 * when present. Maps of counters or strings go through ObjectOf, which requires each member to
 * have the map's one value type.
 */
#include "extclient/records.h"

#include <charconv>

namespace fwk::extclient {

namespace {

using Kind = Json::Kind;

// Integers only: a fraction or an exponent is not a size.
template <typename Int>
bool ToInt(const Json& v, Int& out) {
  // from_chars reads a plain integer, and the whole literal must be consumed. So "1.5" and "1e3"
  // fail, as do a negative number read into an unsigned field and a number outside the type's
  // range.
  if (v.kind != Kind::Number) return false;
  const char* end = v.text.data() + v.text.size();
  auto [at, ec] = std::from_chars(v.text.data(), end, out);
  return ec == std::errc() && at == end;
}

// Reads the members of one object, remembering the first problem.
class Members {
 public:
  Members(const Json& v, const char* record) : v_(v), record_(record) {
    // A non-object sets the error at once, so every later field request returns without reading.
    if (v.kind != Kind::Object) error_ = std::string(record) + ": not an object";
  }

  void Text(const char* key, std::string& out) {
    Take(
        key, [&](const Json& m) { return Str(m, out); }, true);
  }
  void Flag(const char* key, bool& out) {
    Take(
        key, [&](const Json& m) { return Bool(m, out); }, true);
  }
  template <typename Int>
  void Number(const char* key, Int& out) {
    Take(
        key, [&](const Json& m) { return ToInt(m, out); }, true);
  }
  void Text(const char* key, std::optional<std::string>& out) {
    // emplace engages the optional before the read, so a present member of the wrong type still
    // fails the record through error_.
    Take(
        key, [&](const Json& m) { return Str(m, out.emplace()); }, false);
  }
  void Flag(const char* key, std::optional<bool>& out) {
    Take(
        key, [&](const Json& m) { return Bool(m, out.emplace()); }, false);
  }
  template <typename T>
  void Record(const char* key, T& out) {
    const Json* m = v_.Find(key);
    // Missing sets the error and returns true, so an absent nested record stops here. Unlike Take,
    // a null member is not treated as absent and goes on to FromJson.
    if (error_ || (m == nullptr && Missing(key))) return;
    // The nested message is prefixed, giving for example "working set.items: items[2]: item: no
    // \"id\"".
    if (auto e = FromJson(*m, out)) error_ = std::string(record_) + "." + key + ": " + *e;
  }
  std::optional<std::string> Error() const { return error_; }

 private:
  static bool Str(const Json& m, std::string& out) {
    if (m.kind != Kind::String) return false;
    out = m.text;
    return true;
  }
  static bool Bool(const Json& m, bool& out) {
    if (m.kind != Kind::Bool) return false;
    out = m.boolean;
    return true;
  }
  bool Missing(const char* key) {
    error_ = std::string(record_) + ": no \"" + key + "\"";
    return true;
  }
  template <typename Read>
  void Take(const char* key, Read read, bool required) {
    if (error_) return;
    const Json* m = v_.Find(key);
    // A null counts as absent: accepted for an optional field, a missing-field error for a
    // required one.
    if (m == nullptr || m->kind == Kind::Null) {
      if (required) Missing(key);
      return;
    }
    // The read fails for a kind mismatch, or for a number literal that ToInt rejects; both get the
    // same wrong-type message.
    if (!read(*m)) error_ = std::string(record_) + ": \"" + key + "\" has the wrong type";
  }

  const Json& v_;
  const char* record_;
  std::optional<std::string> error_;
};

template <typename T>
std::optional<std::string> ObjectOf(const Json& v, std::map<std::string, T>& out, bool (*read)(const Json&, T&)) {
  if (v.kind != Kind::Object) return "not an object";
  for (size_t i = 0; i < v.keys.size(); ++i) {
    // A repeated key overwrites the earlier value, and the first bad member ends the read with its
    // key named.
    if (!read(v.values[i], out[v.keys[i]])) return "\"" + v.keys[i] + "\" has the wrong type";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FromJson(const Json& v, Item& out) {
  Members m(v, "item");
  // owner, pinned, local and share use the optional overloads and may be absent; the other members
  // are required.
  m.Text("id", out.id);
  m.Text("parent", out.parent);
  m.Text("name", out.name);
  m.Flag("dir", out.dir);
  m.Number("size", out.size);
  m.Number("mtime", out.mtime);
  m.Text("version", out.version);
  m.Text("owner", out.owner);
  m.Flag("online", out.online);
  m.Flag("pinned", out.pinned);
  m.Number("cached", out.cached);
  m.Flag("local", out.local);
  m.Text("share", out.share);
  return m.Error();
}

std::optional<std::string> FromJson(const Json& v, std::vector<Item>& out) {
  if (v.kind != Kind::Array) return "items: not an array";
  // The vector is resized up front so each entry is decoded in place. An error names the index,
  // for example "items[3]: item: \"size\" has the wrong type".
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (auto e = FromJson(v.items[i], out[i])) return "items[" + std::to_string(i) + "]: " + *e;
  }
  return std::nullopt;
}

std::optional<std::string> FromJson(const Json& v, WorkingSet& out) {
  Members m(v, "working set");
  m.Number("anchor", out.anchor);
  m.Record("items", out.items);
  return m.Error();
}

std::optional<std::string> FromJson(const Json& v, FetchResult& out) {
  Members m(v, "fetch result");
  m.Text("path", out.path);
  m.Number("offset", out.offset);
  m.Number("length", out.length);
  return m.Error();
}

std::optional<std::string> FromJson(const Json& v, FolderStatus& out) {
  Members m(v, "status");
  m.Text("folder", out.folder);
  return m.Error();
}

std::optional<std::string> FromJson(const Json& v, Counters& out) {
  // Each member must be a non-negative integer that fits uint64_t.
  return ObjectOf<uint64_t>(v, out, [](const Json& m, uint64_t& n) { return ToInt(m, n); });
}

std::optional<std::string> FromJson(const Json& v, Texts& out) {
  return ObjectOf<std::string>(v, out, [](const Json& m, std::string& s) {
    if (m.kind != Kind::String) return false;
    s = m.text;
    return true;
  });
}

// Only the kind is checked; the members are not read.
std::optional<std::string> FromJson(const Json& v, AnyObject&) {
  if (v.kind != Kind::Object) return "not an object";
  return std::nullopt;
}

}  // namespace fwk::extclient
