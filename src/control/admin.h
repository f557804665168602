// The administrative API on the server's Unix socket: HTTP and JSON.
//   GET    /v1/version                -> {"version"}
//   GET    /v1/users?name=N           -> {"users": [User]}  (name matched regardless of case)
//   POST   /v1/users {"name"}         -> {"user": User}
//   DELETE /v1/users/{id}
//   POST   /v1/preauthkeys {PreAuthKeyRequest} -> {"preAuthKey": PreAuthKey}
//   GET    /v1/nodes                  -> {"nodes": [Node]}
//   DELETE /v1/nodes/{id}
// Failures answer 4xx/5xx with {"error": text}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace fwk::control::api {

// One user as the server's JSON carries it. The id is the number that DELETE /v1/users/{id} and
// PreAuthKeyRequest.user take, and createdAt maps to created.
struct User {
  uint64_t id = 0;
  std::string name;
  Time created{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &User::id), json::Key("name", &User::name), json::Key("createdAt", &User::created)};
  }
};

// The answer to GET /v1/users. The server matches the name filter regardless of case, so the
// Control client in control.cpp compares each entry's name again with EqualFold before using or
// deleting it.
struct Users {
  std::vector<User> users;
  static constexpr auto JsonFields() { return std::tuple{json::Key("users", &Users::users)}; }
};

struct UserAnswer {
  User user;
  static constexpr auto JsonFields() { return std::tuple{json::Key("user", &UserAnswer::user)}; }
};

struct CreateUser {
  std::string name;
  static constexpr auto JsonFields() { return std::tuple{json::Key("name", &CreateUser::name)}; }
};

// The body of POST /v1/preauthkeys. The user field is a User id, not a name, and expiration is an
// absolute time, not a lifetime.
struct PreAuthKeyRequest {
  uint64_t user = 0;
  bool reusable = false;
  bool ephemeral = false;
  Time expiration{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("user", &PreAuthKeyRequest::user), json::Key("reusable", &PreAuthKeyRequest::reusable),
                      json::Key("ephemeral", &PreAuthKeyRequest::ephemeral),
                      json::Key("expiration", &PreAuthKeyRequest::expiration)};
  }
};

// The server's answer to a key request: the request's fields echoed back, plus key, the text a
// device presents to join.
struct PreAuthKey {
  std::string key;
  uint64_t user = 0;
  bool reusable = false;
  bool ephemeral = false;
  Time expiration{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("key", &PreAuthKey::key), json::Key("user", &PreAuthKey::user),
                      json::Key("reusable", &PreAuthKey::reusable), json::Key("ephemeral", &PreAuthKey::ephemeral),
                      json::Key("expiration", &PreAuthKey::expiration)};
  }
};

struct PreAuthKeyAnswer {
  PreAuthKey pre_auth_key;
  static constexpr auto JsonFields() { return std::tuple{json::Key("preAuthKey", &PreAuthKeyAnswer::pre_auth_key)}; }
};

// One registered device. lastSeen carries kOmitEmpty, so a node with no last_seen leaves that key
// out of the JSON. The id is numeric here; Control::ListNodes turns it into a decimal string.
struct Node {
  uint64_t id = 0;
  std::string given_name;
  std::string user;
  std::vector<std::string> ip_addresses;
  bool online = false;
  std::optional<Time> last_seen;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("id", &Node::id),
                      json::Key("givenName", &Node::given_name),
                      json::Key("user", &Node::user),
                      json::Key("ipAddresses", &Node::ip_addresses),
                      json::Key("online", &Node::online),
                      json::Key("lastSeen", &Node::last_seen, json::kOmitEmpty)};
  }
};

struct Nodes {
  std::vector<Node> nodes;
  static constexpr auto JsonFields() { return std::tuple{json::Key("nodes", &Nodes::nodes)}; }
};

struct Version {
  std::string version;
  static constexpr auto JsonFields() { return std::tuple{json::Key("version", &Version::version)}; }
};

// The body of any 4xx/5xx answer. When it is empty or does not decode, Control's Call falls back
// to the text "HTTP <status>".
struct ErrorAnswer {
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::Key("error", &ErrorAnswer::error)}; }
};

}  // namespace fwk::control::api
