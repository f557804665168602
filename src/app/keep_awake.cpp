/*
 * Holds a logind sleep-and-idle inhibitor as an open descriptor. Set(true) connects to the system
 * bus or a given address, calls Inhibit and keeps the fd it returns; Set(false) and the destructor
 * close it. One mutex guards both the fd and the last logged failure.
 */
#include "app/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <memory>
#include <unistd.h>

#include "base/log.h"

namespace fwk::app {

namespace {

constexpr int kCallTimeoutMs = 5000;

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// Copies the message and then frees the GError. A null error gives a fixed text, so every failure
// path has something to log.
std::string Take(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

void LogOnce(std::string& logged, std::string text) {
  if (text == logged) return;
  Log("keep awake", text);
  logged = std::move(text);
}

}  // namespace

LogindInhibitor::LogindInhibitor(std::string bus_address) : bus_address_(std::move(bus_address)) {}

LogindInhibitor::~LogindInhibitor() { Set(false); }

bool LogindInhibitor::Set(bool on) {
  MutexLock lock(mu_);
  if (!on) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return true;
  }
  // When a hold already exists, logind is not called again, so repeated Set(true) keeps one
  // inhibitor.
  if (fd_ >= 0) return true;
  GError* err = nullptr;
  GPtr<GDBusConnection> bus(
      bus_address_.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err)
          : g_dbus_connection_new_for_address_sync(
                bus_address_.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err));
  if (!bus) {
    LogOnce(logged_, Take(err));
    return false;
  }
  GUnixFDList* out_fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Framewick", "Framewick is hosting your team's server", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &out_fds, nullptr, &err);
  // The list is wrapped at once so it is released on every return below, including the failed-call
  // one.
  GPtr<GUnixFDList> fds(out_fds);
  if (reply == nullptr) {
    LogOnce(logged_, Take(err));
    return false;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The reply carries an index into the returned descriptor list, not the descriptor itself.
  int fd = fds ? g_unix_fd_list_get(fds.get(), index, &err) : -1;
  if (fd < 0) {
    LogOnce(logged_, fds ? Take(err) : "logind answered without an inhibitor");
    return false;
  }
  fd_ = fd;
  // Clearing the record on success means the next failure is logged again, even if its text
  // repeats an earlier one.
  logged_.clear();
  return true;
}

}  // namespace fwk::app
