// Browser mode: the embedded web UI and the app service over HTTP, for
// computers without a desktop. Every request must carry the secret made at
// start (a cookie the printed URL sets, or the X-Fwk-UI-Secret header);
// without it nothing answers but 403.
#pragma once

#include <memory>
#include <string>

#include "app/service.h"
#include "base/error.h"

namespace fwk::webui {

class Server {
 public:
  // Listens on "host:port" (a bare port, or ":port", means loopback) and
  // serves the page and the service until destroyed. `secret` is 64 hex
  // characters; empty draws a new one. `kept_at` names the file that keeps
  // the address to open, for the answer to a page without the secret.
  static Result<std::unique_ptr<Server>> Start(const std::string& address, app::Service& service,
                                               std::string secret = "", std::string kept_at = "");
  ~Server();

  // "http://host:port/?k=SECRET": what the user opens.
  std::string URL() const;
  const std::string& Secret() const;
  // The bound "host:port".
  const std::string& Address() const;
  // Sends an event to every open page.
  void Publish(std::string_view name, const json::Ordered& data);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a browser far from the desktop can do instead of its dialogs: walk
// this computer's folders, and name the folder instead of opening it.
class BrowserDesktop : public app::Desktop {
 public:
  // {"path": folder, "parent": its parent or "" at the root,
  //  "folders": [{"name", "path"}, …] sorted by name, hidden ones left out};
  // `from` empty starts at the home folder.
  Result<json::Ordered> PickFolder(std::string_view from) override;
  // The path itself.
  Result<json::Ordered> Reveal(const std::string& path) override;
};

}  // namespace fwk::webui
