// How a record names its JSON fields, without pulling in the JSON library.
// A record lists its fields once, in the order they are written:
//
//   struct Member {
//     std::string slug, name;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Key("slug", &Member::slug),
//                         json::Key("name", &Member::name, json::kOmitEmpty)};
//     }
//   };
#pragma once

#include <tuple>

namespace fwk::json {

enum Flags : unsigned {
  kOmitEmpty = 1,      // left out when empty, zero or absent
  kNullWhenEmpty = 2,  // an empty list or map is written as null
};

template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> Key(const char* key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class T>
concept Record = requires { T::JsonFields(); };

}  // namespace fwk::json
