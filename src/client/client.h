// The local API client: one method per route, over the daemon's Unix socket,
// with the daemon's own words in every error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace fwk::net {
class Client;
}

namespace fwk::client {

// Wraps the cause when no daemon answered on the socket.
inline const ErrorId kNotRunning{"Framewick isn't running"};

// Carried as the payload of an error for any answer but 200; the error's text
// is `message` alone, so the daemon's wording reaches the user unchanged.
struct APIError {
  int status = 0;
  std::string code;
  std::string message;
};

// Receives the bytes of a read as they arrive.
using ByteSink = std::function<Result<void>(ByteView)>;

class Client {
 public:
  // The socket and token of this computer's daemon, read now.
  static Client NewClient();
  Client(std::string socket, std::string token);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& Socket() const { return socket_; }
  const std::string& Token() const { return token_; }

  Result<void> Ping(const Context& ctx);
  Result<api::Status> Status(const Context& ctx);
  Result<void> Events(const Context& ctx);
  Result<api::Status> CreateTeam(const Context& ctx, std::string_view team, std::string_view name);
  Result<api::Status> JoinTeam(const Context& ctx, std::string_view code);
  Result<api::InviteResult> Invite(const Context& ctx, std::string_view name, int hours, std::string_view email);
  Result<std::vector<team::Member>> Members(const Context& ctx);
  Result<void> RemoveMember(const Context& ctx, std::string_view slug);
  Result<std::vector<api::Device>> Devices(const Context& ctx);
  Result<std::vector<team::Share>> Shares(const Context& ctx);
  Result<team::Share> AddShare(const Context& ctx, std::string_view path, const std::vector<std::string>& grants);
  Result<team::Share> UpdateShare(const Context& ctx, std::string_view id, const std::vector<std::string>& grants);
  Result<void> RemoveShare(const Context& ctx, std::string_view id);
  Result<api::Item> Item(const Context& ctx, std::string_view id);
  Result<std::vector<api::Item>> Children(const Context& ctx, std::string_view id);
  Result<void> Read(const Context& ctx, std::string_view id, std::string_view version, int64_t offset,
                    int64_t length, const ByteSink& sink);
  Result<void> SetPinned(const Context& ctx, std::string_view id, bool pinned);
  Result<std::vector<api::Transfer>> Transfers(const Context& ctx);
  Result<void> SetKeepAwake(const Context& ctx, bool on);
  Result<void> Leave(const Context& ctx);
  Result<api::InviteCheck> CheckInvite(const Context& ctx, std::string_view code);
  Result<void> SwitchTeam(const Context& ctx, std::string_view code, std::string_view parked);

 private:
  // One request: `body` is a JSON object or empty; a 200 answer's body goes
  // to `sink` when given.
  Result<std::string> Do(const Context& ctx, std::string_view method, const std::string& path,
                         const std::string& body, const ByteSink* sink = nullptr);
  template <class T>
  Result<T> Call(const Context& ctx, std::string_view method, const std::string& path,
                 const std::string& body = "");

  std::string socket_;
  std::string token_;
  std::unique_ptr<net::Client> http_;
};

}  // namespace fwk::client
