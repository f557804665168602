#include "webui/browser_mode.h"

#include <stdlib.h>

#include <optional>
#include <thread>

#include "app/domain.h"
#include "app/keep_awake.h"
#include "app/service.h"
#include "base/files.h"
#include "base/log.h"
#include "paths/paths.h"
#include "webui/server.h"

namespace fwk::webui {

namespace {

// Hands the bound address and the secret to the program's next run, and
// only to it, so that an open page carries on: "ADDRESS SECRET".
constexpr const char* kResumeVariable = "FWK_UI_RESUME";

// The address to open, kept owner-only in the home between runs: the next
// start of the same home serves it again, so open tabs carry on.
std::string KeptFile() { return paths::Join(paths::Root(), "run/ui-address"); }

struct Where {
  std::string address;
  std::string secret;
};

bool ValidSecret(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "http://ADDRESS/?k=SECRET", as URL() gives it.
std::optional<Where> ReadKept() {
  auto text = ReadFile(KeptFile());
  if (!text) return std::nullopt;
  std::string_view url = *text;
  while (!url.empty() && (url.back() == '\n' || url.back() == ' ')) url.remove_suffix(1);
  constexpr std::string_view kScheme = "http://", kKey = "/?k=";
  size_t key = url.find(kKey);
  if (!url.starts_with(kScheme) || key == std::string_view::npos) return std::nullopt;
  Where kept{std::string(url.substr(kScheme.size(), key - kScheme.size())), std::string(url.substr(key + kKey.size()))};
  if (!ValidSecret(kept.secret)) return std::nullopt;
  return kept;
}

// The host part of an address as Server::Start reads it.
std::string HostOf(std::string_view address) {
  size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? "" : address.substr(0, colon);
  return host.empty() ? "127.0.0.1" : std::string(host);
}

// Where to serve: a restart after a leave or a switch resumes exactly; any
// other start of the same home keeps the secret (unless a new one is asked
// for) and, when any port will do, the port.
Where Choose(const std::string& address, bool new_secret) {
  if (const char* resume = std::getenv(kResumeVariable)) {
    std::string_view r = resume;
    Where w;
    if (size_t space = r.find(' '); space != std::string_view::npos) {
      w = {std::string(r.substr(0, space)), std::string(r.substr(space + 1))};
    }
    ::unsetenv(kResumeVariable);
    if (ValidSecret(w.secret)) return w;
  }
  Where w{address, ""};
  if (auto kept = ReadKept()) {
    if (!new_secret) w.secret = kept->secret;
    bool any_port = address == "0" || address.ends_with(":0");
    if (any_port && HostOf(address) == HostOf(kept->address)) w.address = kept->address;
  }
  return w;
}

}  // namespace

struct BrowserMode::Impl {
  explicit Impl(app::Domain& d) : domain(d) {}
  app::Domain& domain;
  app::LogindInhibitor keep_awake;
  BrowserDesktop desktop;
  std::unique_ptr<app::Service> service;
  std::unique_ptr<Server> server;
  Context watching = Context::Background().WithCancel();
  std::jthread watch;
};

Result<std::unique_ptr<BrowserMode>> BrowserMode::Start(const std::string& address, app::Domain& team_folder,
                                                        bool new_secret) {
  auto impl = std::make_unique<Impl>(team_folder);
  Impl* self = impl.get();
  app::Service::Platform platform{&self->domain, &self->keep_awake, &self->desktop};
  self->service = std::make_unique<app::Service>(client::Client::NewClient(), std::move(platform));
  Where where = Choose(address, new_secret);
  auto server = Server::Start(where.address, *self->service, where.secret, KeptFile());
  // The port kept from the last run may be taken by now.
  if (!server && where.address != address) server = Server::Start(address, *self->service, where.secret, KeptFile());
  if (!server) return Fail(server.error());
  if (auto s = MakeDirs(paths::Dir(KeptFile())); !s) Log("web ui", s.error().Text());
  if (auto s = WriteFileAtomic(KeptFile(), (*server)->URL() + "\n"); !s) Log("web ui", s.error().Text());
  self->server = std::move(*server);
  self->service->SetEmitter(
      [self](std::string_view name, const json::Ordered& data) { self->server->Publish(name, data); });
  self->watch = std::jthread([self] { self->service->Watch(self->watching); });
  return std::unique_ptr<BrowserMode>(new BrowserMode(std::move(impl)));
}

BrowserMode::BrowserMode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserMode::~BrowserMode() {
  impl_->watching.Cancel();
  if (impl_->watch.joinable()) impl_->watch.join();
  impl_->server.reset();
}

std::string BrowserMode::URL() const { return impl_->server->URL(); }

std::string BrowserMode::Resume() const {
  return std::string(kResumeVariable) + "=" + impl_->server->Address() + " " + impl_->server->Secret();
}

}  // namespace fwk::webui
