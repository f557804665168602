// JSON for records and bodies. Reading matches keys regardless of case
// (an exact match wins) and ignores unknown keys; a null list reads as empty.
// Records are written in field order; objects made on the spot (json::Value)
// keep their keys sorted. 64-bit integers stay exact.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Time>) return IsZero(v);
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Value>) return v.is_null();
  else if constexpr (Record<T>) return false;
  else return v.empty();
}

template <class T>
Ordered ToJson(const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    return FormatTime(v);
  } else if constexpr (IsOptional<T>::value) {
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

Error TypeError(std::string_view path, std::string_view want, const Value& got);

template <class T>
Status FromJson(const Value& in, T& out, std::string_view path = "value") {
  if (in.is_null()) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    else if constexpr (IsOptional<T>::value) out.reset();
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

template <class T>
std::string Encode(const T& v, int indent = -1) {
  return ToJson(v).dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class T>
Result<T> Decode(std::string_view text) {
  auto value = Parse(text);
  if (!value) return Fail(value.error());
  T out{};
  if (auto s = FromJson(*value, out); !s) return Fail(s.error());
  return out;
}

}  // namespace fwk::json
