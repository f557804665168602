#include "webui/browser_mode.h"

#include <stdlib.h>

#include <thread>

#include "app/domain.h"
#include "app/keep_awake.h"
#include "app/service.h"
#include "webui/server.h"

namespace fwk::webui {

namespace {
// Hands the bound address and the secret to the program's next run, and
// only to it, so that an open page carries on: "ADDRESS SECRET".
constexpr const char* kResumeVariable = "FWK_UI_RESUME";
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

Result<std::unique_ptr<BrowserMode>> BrowserMode::Start(const std::string& address, app::Domain& team_folder) {
  auto impl = std::make_unique<Impl>(team_folder);
  Impl* self = impl.get();
  app::Service::Platform platform{&self->domain, &self->keep_awake, &self->desktop};
  self->service = std::make_unique<app::Service>(client::Client::NewClient(), std::move(platform));
  std::string where = address, secret;
  if (const char* resume = std::getenv(kResumeVariable)) {
    std::string_view r = resume;
    if (size_t space = r.find(' '); space != std::string_view::npos) {
      where = r.substr(0, space);
      secret = r.substr(space + 1);
    }
    ::unsetenv(kResumeVariable);
  }
  if (secret.size() != 64 || secret.find_first_not_of("0123456789abcdef") != std::string::npos) {
    where = address;
    secret.clear();
  }
  auto server = Server::Start(where, *self->service, secret);
  if (!server) return Fail(server.error());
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
