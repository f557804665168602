// The app service: the one object both shells bind to their page. Every
// method the page calls goes through Call by name, with its arguments as a
// JSON array; the answer is the local API's record as JSON, a failure the
// error's text. Alongside it, the watch task turns every daemon change into
// a "fwk:status" event and keeps the team folder and keep-awake in step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "app/domain.h"
#include "app/keep_awake.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "client/client.h"

namespace fwk::app {

inline constexpr std::string_view kEventStatus = "fwk:status";
inline constexpr std::string_view kEventURL = "fwk:url";
inline constexpr std::string_view kEventSwitchTo = "fwk:switch-to";
inline constexpr std::string_view kEventJoinOther = "fwk:join-other";

// Call's errors that are the caller's fault rather than the method's.
inline const ErrorId kUnknownMethod{"unknown method"};
inline const ErrorId kBadArguments{"bad arguments"};

// A failed call as the page gets it: {"code", "error"}, with the local API's
// machine code ("" when the error didn't come from it), so that the page
// never has to tell causes apart by their text.
json::Ordered ErrorAnswer(const Error& err);

// What a shell can do that a service cannot: the desktop's own dialogs and
// file manager, or what a browser far from the desktop can do instead.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The folder the user chose to share, "" when cancelled. `from` is where a
  // chooser that walks the folders itself starts (a browser's).
  virtual Result<json::Ordered> PickFolder(std::string_view from) = 0;
  // Shows a folder of this computer to the user.
  virtual Result<json::Ordered> Reveal(const std::string& path) = 0;
};

class Service {
 public:
  using Emitter = std::function<void(std::string_view name, const json::Ordered& data)>;

  struct Platform {
    Domain* domain = nullptr;
    KeepAwake* keep_awake = nullptr;
    Desktop* desktop = nullptr;
  };

  Service(client::Client client, Platform platform);

  // Where events go; set once, before Watch starts.
  void SetEmitter(Emitter emit);
  void Emit(std::string_view name, const json::Ordered& data);

  // A bound method: kUnknownMethod, kBadArguments, or the method's own
  // answer.
  Result<json::Ordered> Call(std::string_view method, const json::Value& args);

  // Until ctx ends: status, sync, "fwk:status", wait for a change.
  void Watch(const Context& ctx);
  // Keep-awake and the team folder in step with one status.
  void Sync(const api::Status& status);

  // Takes an invite link (fwk:, framewick:, or the site's /join) for the
  // page, which asks for it with PendingURL; false when refused.
  bool HandleURL(std::string_view url);
  std::string PendingURL();

 private:
  struct Method;
  static const Method* FindMethod(std::string_view name);
  // Why this computer can't mount the team folder at all; asked afresh
  // each time, as /dev/fuse or fusermount3 may appear.
  std::string Problem();
  // That, else why the last mount failed (the mount point in the way).
  std::string FolderProblem();

  client::Client c_;
  Platform platform_;
  // Guards what follows; never held while calling the daemon or the platform.
  Mutex mu_;
  Emitter emit_ GUARDED_BY(mu_);
  std::string problem_ GUARDED_BY(mu_);  // the last one logged
  std::string mount_problem_ GUARDED_BY(mu_);
  std::string domain_team_ GUARDED_BY(mu_);
  std::string pending_ GUARDED_BY(mu_);
  bool synced_ GUARDED_BY(mu_) = false;
};

// Whether a link is one the app takes: scheme fwk or framewick with any
// path, or https to the site (its bare host or "www.") at exactly /join.
bool AcceptedURL(std::string_view url, std::string_view site_url);

}  // namespace fwk::app
