// The logind inhibitor against a stand-in logind on a private bus: the real
// one does not run here.
#include "app/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "session_bus.h"

namespace fwk::app {
namespace {

using namespace std::chrono_literals;

// Declares only Inhibit, with the four strings in and one handle out that OnCall reads and
// returns.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
  </interface>
</node>)";

// Answers Inhibit as logind does: with the write end of a pipe whose read
// end it keeps, so it sees the holder let go when that end closes.
class StandInLogind {
 public:
  // Blocks until Run has registered the object and asked for the name, so Owned() is settled when
  // the constructor returns.
  explicit StandInLogind(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~StandInLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    // Closing the kept read ends last, after the loop thread has joined, means no handler can
    // append to held_ meanwhile.
    for (int fd : held_) ::close(fd);
  }
  bool Owned() const { return owned_; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Whether the holder of the n-th inhibitor has let it go, waiting up to 2 s.
  bool Released(size_t n) {
    // Returns false for an unknown n, after 2 s with nothing to read, or when data arrives. A read
    // of 0 bytes is end of file: every copy of the write end has closed.
    int fd;
    {
      std::lock_guard lock(mu_);
      if (n >= held_.size()) return false;
      fd = held_[n];
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char ch;
    return ::read(fd, &ch, 1) == 0;
  }

 private:
  void Run(const std::string& address) {
    // A private context pushed as this thread's default makes the bus dispatch OnCall here, on
    // this thread.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, false);
    // If connecting fails, bus is null: nothing is registered and owned_ stays false, which the
    // first test asserts against.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&StandInLogind::OnCall, nullptr, nullptr, {}};
    if (bus) {
      // The object is registered before the name is requested, so a caller that finds the name
      // also finds Inhibit.
      g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    // Blocks until the destructor quits the loop. Cleanup then runs here, in the reverse order of
    // creation.
    g_main_loop_run(loop_);
    if (bus) g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<StandInLogind*>(self_ptr);
    const gchar *what, *who, *why, *mode;
    // &s borrows the strings from params without copying; they stay valid for this call.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int p[2];
    // A failed pipe answers a D-Bus error and records nothing, so Calls and held_ stay in step.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "pipe failed");
      return;
    }
    {
      std::lock_guard lock(self->mu_);
      // Recorded as "Inhibit what|who|why|mode", the form the first test compares against.
      self->calls_.push_back(std::string(method) + " " + what + "|" + who + "|" + why + "|" + mode);
      self->held_.push_back(p[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
    // The handle 0 is an index into fds, whose only entry is the write end.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> owned_ = false;
  std::vector<std::string> calls_;
  std::vector<int> held_;
};

// Two ons make one Inhibit call. Off releases it, and a second off asks nothing. A fresh on takes
// a new inhibitor, whose read end is held_[1].
TEST(KeepAwake, OneInhibitorWhileOnReleasedByOffAndASecondOffDoesNothing) {
  testing::SessionBus bus;
  if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  StandInLogind logind(bus.Address());
  ASSERT_TRUE(logind.Owned());

  LogindInhibitor inhibitor(bus.Address());
  EXPECT_TRUE(inhibitor.Set(true));
  EXPECT_TRUE(inhibitor.Set(true));
  EXPECT_EQ(logind.Calls(), std::vector<std::string>{
                                "Inhibit sleep:idle|Framewick|Framewick is hosting your team's server|block"});
  // A false answer here always costs the full 2-second poll, since nothing closes the write end.
  EXPECT_FALSE(logind.Released(0)) << "still held after the second on";
  EXPECT_TRUE(inhibitor.Set(false));
  EXPECT_TRUE(logind.Released(0)) << "off closes the inhibitor";
  EXPECT_TRUE(inhibitor.Set(false));
  EXPECT_EQ(logind.Calls().size(), 1u) << "a second off asks nothing";

  EXPECT_TRUE(inhibitor.Set(true));
  EXPECT_EQ(logind.Calls().size(), 2u) << "on again takes a new one";
  EXPECT_FALSE(logind.Released(1));
}

// No process owns the name on this bus, so on fails. Off still succeeds because nothing was held.
TEST(KeepAwake, WithoutLogindOnFailsAndHoldsNothing) {
  testing::SessionBus bus;
  if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  LogindInhibitor inhibitor(bus.Address());
  EXPECT_FALSE(inhibitor.Set(true));
  EXPECT_TRUE(inhibitor.Set(false));
}

}  // namespace
}  // namespace fwk::app
