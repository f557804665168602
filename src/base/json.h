// JSON for records and bodies. Reading matches keys regardless of case
// (an exact match wins) and ignores unknown keys; a null list reads as empty.
// Records are written in field order; objects made on the spot (json::Value)
// keep their keys sorted. 64-bit integers stay exact.
//
// Decode and Encode go between text and records directly, token by token,
// never through a whole document in memory: a catalog of a million files
// costs its records and its text, nothing in between. ToJson and FromJson
// are for the small messages that are built or picked apart as documents.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "base/time.h"

namespace fwk::json {

using Value = nlohmann::json;            // sorted keys
using Ordered = nlohmann::ordered_json;  // keys in insertion order

// Exactly one JSON value; white space may surround it, nothing else.
Result<Value> Parse(std::string_view text);
// The first JSON value of the text; whatever follows it is ignored.
Result<Value> ParseFirst(std::string_view text);

// The member whose key equals `key`, else the first that equals it
// regardless of ASCII case; null when there is none.
const Value* Find(const Value& object, std::string_view key);

// Whether two keys are equal regardless of ASCII case.
bool SameKeyAnyCase(std::string_view a, std::string_view b);

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class U>
struct IsMap<std::map<std::string, U>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
// A value shared read-only between holders; written as the value, or null.
template <class T>
struct IsShared : std::false_type {};
template <class U>
struct IsShared<std::shared_ptr<const U>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Time>) return IsZero(v);
  else if constexpr (IsOptional<T>::value || IsShared<T>::value) return !v;
  else if constexpr (std::is_same_v<T, Value>) return v.is_null();
  else if constexpr (Record<T>) return false;
  else return v.empty();
}

// A record's keys must differ regardless of case, so that a key read
// belongs to one field at most.
template <class T>
consteval bool KeysDifferInCase() {
  constexpr auto fields = T::JsonFields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  std::array<const char*, n> keys{};
  std::apply([&](const auto&... f) { size_t i = 0; ((keys[i++] = f.key), ...); }, fields);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      size_t k = 0;
      while (keys[i][k] != 0 && lower(keys[i][k]) == lower(keys[j][k])) ++k;
      if (keys[i][k] == 0 && keys[j][k] == 0) return false;
    }
  }
  return true;
}

// ---- Documents ----

template <class T>
Ordered ToJson(const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    return FormatTime(v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return v ? ToJson(*v) : Ordered(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Ordered out = Ordered::array();
    for (const auto& item : v) out.push_back(ToJson(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    Ordered out = Ordered::object();
    for (const auto& [key, item] : v) out[key] = ToJson(item);
    return out;
  } else if constexpr (std::is_same_v<T, Value>) {
    return Ordered::parse(v.dump());
  } else if constexpr (Record<T>) {
    Ordered out = Ordered::object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = v.*(field.member);
                if ((field.flags & kOmitEmpty) && IsEmpty(member)) return;
                if constexpr (IsVector<std::decay_t<decltype(member)>>::value ||
                              IsMap<std::decay_t<decltype(member)>>::value) {
                  if ((field.flags & kNullWhenEmpty) && member.empty()) {
                    out[field.key] = nullptr;
                    return;
                  }
                }
                out[field.key] = ToJson(member);
              }(),
              ...);
        },
        T::JsonFields());
    return out;
  } else {
    return Ordered(v);
  }
}

// "json: <path>: want <want>, got <the type of got>".
Error TypeError(std::string_view path, std::string_view want, std::string_view got_type);
inline Error TypeError(std::string_view path, std::string_view want, const Value& got) {
  return TypeError(path, want, std::string_view(got.type_name()));
}

template <class T>
Status FromJson(const Value& in, T& out, std::string_view path = "value") {
  if (in.is_null()) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    else if constexpr (IsOptional<T>::value || IsShared<T>::value) out.reset();
    else if constexpr (std::is_same_v<T, Value>) out = nullptr;
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return Fail(TypeError(path, "a string", in));
    out = in.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_boolean()) return Fail(TypeError(path, "true or false", in));
    out = in.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (in.is_number_unsigned()) {
      auto u = in.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<T>::max())) return Fail(TypeError(path, "a smaller number", in));
      out = T(u);
    } else if (in.is_number_integer()) {
      auto i = in.get<int64_t>();
      if (i < int64_t(std::numeric_limits<T>::min()) ||
          (i > 0 && uint64_t(i) > uint64_t(std::numeric_limits<T>::max()))) {
        return Fail(TypeError(path, "a number in range", in));
      }
      out = T(i);
    } else {
      return Fail(TypeError(path, "a whole number", in));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) return Fail(TypeError(path, "a number", in));
    out = in.get<T>();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!in.is_string()) return Fail(TypeError(path, "a time", in));
    auto t = ParseTime(in.get_ref<const std::string&>());
    if (!t) return Fail(Wrap("json: " + std::string(path), t.error()));
    out = *t;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto s = FromJson(in, inner, path); !s) return s;
    out = std::move(inner);
  } else if constexpr (IsShared<T>::value) {
    auto inner = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (auto s = FromJson(in, *inner, path); !s) return s;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) return Fail(TypeError(path, "a list", in));
    T items;
    items.reserve(in.size());
    for (const auto& element : in) {
      typename T::value_type item{};
      if (auto s = FromJson(element, item, path); !s) return s;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (!in.is_object()) return Fail(TypeError(path, "an object", in));
    T items;
    for (const auto& [key, element] : in.items()) {
      typename T::mapped_type item{};
      if (auto s = FromJson(element, item, key); !s) return s;
      items.emplace(key, std::move(item));
    }
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in;
  } else if constexpr (Record<T>) {
    if (!in.is_object()) return Fail(TypeError(path, "an object", in));
    Status status;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (!status) return;
                if (const Value* v = Find(in, field.key)) status = FromJson(*v, out.*(field.member), field.key);
              }(),
              ...);
        },
        T::JsonFields());
    return status;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
  return {};
}

// ---- Writing text ----

// Writes values as text into a buffer, compact (indent < 0) or with
// `indent` spaces a level, byte for byte as a document of them would be
// dumped. With a sink, the buffer goes to it whenever it grows past a
// chunk; the first failure of the sink is kept and the rest is dropped.
class Writer {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit Writer(int indent, Sink sink = nullptr);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void String(std::string_view s);
  // A document as it is, its keys sorted.
  void Document(const Value& v);
  void BeginObject() { begin('{'); }
  void Key(std::string_view key);
  void EndObject() { end('}'); }
  void BeginArray() { begin('['); }
  // Before each element of an array.
  void Element();
  void EndArray() { end(']'); }

  // What is left in the buffer goes to the sink; its first failure.
  Status Flush();
  // The text written, without a sink.
  std::string Take() { return std::move(out_); }

 private:
  void begin(char open);
  void end(char close);
  void separate();
  void spill();

  const int indent_;
  const Sink sink_;
  Status sunk_;
  std::string out_;
  // Per open object or array: whether it has had a member yet.
  std::vector<bool> started_;
  std::unique_ptr<nlohmann::detail::serializer<Value>> dumper_;
};

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    w.String(FormatTime(v));
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (v) Write(w, *v);
    else w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) {
      w.Element();
      Write(w, item);
    }
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      Write(w, item);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Document(v);
  } else if constexpr (std::is_pointer_v<T> && Record<std::remove_cv_t<std::remove_pointer_t<T>>>) {
    // A record kept elsewhere, written where it is rather than copied.
    Write(w, *v);
  } else if constexpr (Record<T>) {
    w.BeginObject();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = v.*(field.member);
                if ((field.flags & kOmitEmpty) && IsEmpty(member)) return;
                w.Key(field.key);
                if constexpr (IsVector<std::decay_t<decltype(member)>>::value ||
                              IsMap<std::decay_t<decltype(member)>>::value) {
                  if ((field.flags & kNullWhenEmpty) && member.empty()) return w.Null();
                }
                Write(w, member);
              }(),
              ...);
        },
        T::JsonFields());
    w.EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// ---- Reading text ----

// Tokens of one text as the document parser sees them, so that what it
// accepts and refuses, and how it says so, is the same. A syntax error is
// kept and ends the reading; what the caller makes of well-formed values
// (a type that does not fit) is the caller's.
class Reader {
 public:
  // The next piece of a text that arrives piece by piece (an inflating
  // body); empty at its end. The text is only ever read forward, so no
  // more than one piece of it is held.
  using Pull = std::function<std::string_view()>;

  // The lexer's source: one whole text, or pieces pulled as it goes.
  class Input {
   public:
    using char_type = char;
    Input(std::string_view text, Pull pull) : at_(text.data()), end_(text.data() + text.size()), pull_(std::move(pull)) {}
    std::char_traits<char>::int_type get_character() {
      if (at_ == end_ && !refill()) return std::char_traits<char>::eof();
      return std::char_traits<char>::to_int_type(*at_++);
    }

   private:
    bool refill();
    const char* at_;
    const char* end_;
    Pull pull_;
  };
  using Lexer = nlohmann::detail::lexer<Value, Input>;
  using Token = Lexer::token_type;

  explicit Reader(std::string_view text);
  explicit Reader(Pull pull);

  // The next token, which becomes the current one.
  Token Next() { return token_ = lexer_.scan(); }
  Token token() const { return token_; }
  bool Failed() const { return failed_.has_value(); }
  const Error& Failure() const { return *failed_; }

  // Whether the current token may begin a value; a syntax error if not.
  bool AtValue();
  // After '{' or ',': the current token must be a key followed by ':', and
  // the token after is current. Not an empty object: EmptyObject first.
  bool Key(std::string& key);
  // After '{' or '[': whether the container ends at once (its end is then
  // current).
  bool EmptyObject() { return Next() == Token::end_object; }
  bool EmptyArray() { return Next() == Token::end_array; }
  // After a member or an element: true with the next one's first token
  // current, false at the end (the end is then current) or on an error.
  bool MoreMembers();
  bool MoreElements();
  // After the value: nothing but white space may follow.
  bool AtEnd();

  // The current token's value.
  std::string& String() { return lexer_.get_string(); }
  int64_t Integer() const { return lexer_.get_number_integer(); }
  uint64_t Unsigned() const { return lexer_.get_number_unsigned(); }
  double Float() const { return lexer_.get_number_float(); }
  // How the document parser names the current value's type.
  const char* TypeName() const;

  // The value that begins at the current token, passed over or built
  // whole as a document.
  void Skip();
  void Document(Value& out);

 private:
  bool syntax(Token expected, const char* context);
  template <class Sax>
  void walk(Sax& sax);

  Lexer lexer_;
  Token token_ = Token::uninitialized;
  std::optional<Error> failed_;
};

template <class T>
Status Read(Reader& r, T& out, std::string_view path);

// The first soft error of a record's fields in field order, as reading one
// field after another would meet them.
template <class T>
Status ReadRecord(Reader& r, T& out) {
  static_assert(KeysDifferInCase<T>(), "JSON keys of a record must differ regardless of case");
  constexpr auto fields = T::JsonFields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  if (r.EmptyObject()) return {};
  // Per field, what was read into it: nothing yet, its exact key, or the
  // variant (other case) of it kept here; a variant earlier in byte order
  // wins over the others, and of equal keys the last wins, as documents do.
  enum Seen : uint8_t { kNot, kExact, kVariant };
  std::array<Seen, n> seen{};
  std::array<std::string, n> variant;
  std::array<Status, n> status;
  std::string key;
  do {
    if (!r.Key(key)) return {};
    bool matched = false;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (matched) return;
            const auto& field = std::get<I>(fields);
            const bool exact = key == field.key;
            if (!exact && !SameKeyAnyCase(key, field.key)) return;
            matched = true;
            if (!exact && (seen[I] == kExact || (seen[I] == kVariant && variant[I] < key))) return r.Skip();
            if (seen[I] != kNot) out.*(field.member) = T{}.*(field.member);
            seen[I] = exact ? kExact : kVariant;
            if (!exact) variant[I] = key;
            status[I] = Read(r, out.*(field.member), field.key);
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    if (!matched) r.Skip();
    if (r.Failed()) return {};
  } while (r.MoreMembers());
  for (Status& s : status) {
    if (!s) return s;
  }
  return {};
}

template <class T>
Status Read(Reader& r, T& out, std::string_view path) {
  using Token = Reader::Token;
  if (!r.AtValue()) return {};
  const Token t = r.token();
  if (t == Token::literal_null) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    else if constexpr (IsOptional<T>::value || IsShared<T>::value) out.reset();
    else if constexpr (std::is_same_v<T, Value>) out = nullptr;
    return {};
  }
  const bool number = t == Token::value_unsigned || t == Token::value_integer || t == Token::value_float;
  // A value of another type is passed over whole, so the rest still reads.
  auto mismatch = [&](std::string_view want) -> Status {
    Error e = TypeError(path, want, std::string_view(r.TypeName()));
    r.Skip();
    return Fail(std::move(e));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (t != Token::value_string) return mismatch("a string");
    out = r.String();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (t != Token::literal_true && t != Token::literal_false) return mismatch("true or false");
    out = t == Token::literal_true;
  } else if constexpr (std::is_integral_v<T>) {
    if (t == Token::value_unsigned) {
      uint64_t u = r.Unsigned();
      if (u > uint64_t(std::numeric_limits<T>::max())) return mismatch("a smaller number");
      out = T(u);
    } else if (t == Token::value_integer) {
      int64_t i = r.Integer();
      if (i < int64_t(std::numeric_limits<T>::min()) ||
          (i > 0 && uint64_t(i) > uint64_t(std::numeric_limits<T>::max()))) {
        return mismatch("a number in range");
      }
      out = T(i);
    } else {
      return mismatch("a whole number");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!number) return mismatch("a number");
    if (t == Token::value_unsigned) out = T(r.Unsigned());
    else if (t == Token::value_integer) out = T(r.Integer());
    else out = T(r.Float());
  } else if constexpr (std::is_same_v<T, Time>) {
    if (t != Token::value_string) return mismatch("a time");
    auto parsed = ParseTime(r.String());
    if (!parsed) return Fail(Wrap("json: " + std::string(path), parsed.error()));
    out = *parsed;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto s = Read(r, inner, path); !s) return s;
    out = std::move(inner);
  } else if constexpr (IsShared<T>::value) {
    auto inner = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (auto s = Read(r, *inner, path); !s) return s;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (t != Token::begin_array) return mismatch("a list");
    T items;
    Status status;
    if (!r.EmptyArray()) {
      do {
        if (!status) {
          r.Skip();
          continue;
        }
        typename T::value_type item{};
        status = Read(r, item, path);
        if (status) items.push_back(std::move(item));
      } while (!r.Failed() && r.MoreElements());
    }
    if (!status || r.Failed()) return status;
    // Grown by doubling; a big list read once is kept a long time.
    if (items.capacity() > items.size() + items.size() / 8) items.shrink_to_fit();
    out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (t != Token::begin_object) return mismatch("an object");
    T items;
    // Of equal keys the last counts; the first failing key in order fails.
    std::map<std::string, Error> failed;
    std::string key;
    if (!r.EmptyObject()) {
      do {
        if (!r.Key(key)) return {};
        typename T::mapped_type item{};
        Status s = Read(r, item, key);
        if (s) {
          failed.erase(key);
          items.insert_or_assign(key, std::move(item));
        } else {
          items.erase(key);
          failed.insert_or_assign(key, s.error());
        }
      } while (!r.Failed() && r.MoreMembers());
    }
    if (!failed.empty()) return Fail(failed.begin()->second);
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, Value>) {
    r.Document(out);
  } else if constexpr (Record<T>) {
    if (t != Token::begin_object) return mismatch("an object");
    return ReadRecord(r, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
  return {};
}

// ---- Records and text ----

template <class T>
std::string Encode(const T& v, int indent = -1) {
  Writer w(indent);
  Write(w, v);
  return w.Take();
}

// Encode, handing the text to `sink` a chunk at a time; the sink's first
// failure.
template <class T>
Status EncodeTo(const T& v, int indent, Writer::Sink sink) {
  Writer w(indent, std::move(sink));
  Write(w, v);
  return w.Flush();
}

template <class T>
Result<T> DecodeWith(Reader& r, bool whole) {
  r.Next();
  T out{};
  Status s = Read(r, out, "value");
  if (r.Failed()) return Fail(r.Failure());
  if (whole && !r.AtEnd()) return Fail(r.Failure());
  if (!s) return Fail(s.error());
  return out;
}

template <class T>
Result<T> DecodeText(std::string_view text, bool whole) {
  Reader r(text);
  return DecodeWith<T>(r, whole);
}

// Exactly one JSON value, white space around it.
template <class T>
Result<T> Decode(std::string_view text) {
  return DecodeText<T>(text, true);
}

// The first JSON value of the text; whatever follows it is ignored.
template <class T>
Result<T> DecodeFirst(std::string_view text) {
  return DecodeText<T>(text, false);
}

// The first JSON value of a text pulled piece by piece, so that a large
// body is never held whole; whatever follows it is not pulled.
template <class T>
Result<T> DecodeFirstFrom(Reader::Pull pull) {
  Reader r(std::move(pull));
  return DecodeWith<T>(r, false);
}

}  // namespace fwk::json
