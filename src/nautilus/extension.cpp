// The Files extension: the "Framewick" submenu on folders and on team-folder
// items, and emblems on team-folder items kept current by a watcher of the
// daemon's changes. Daemon calls never run on the file manager's main
// thread; their outcome comes back to it.
#define G_LOG_DOMAIN "Framewick"
#include <gio/gio.h>
// The header declares the module's entry points without C linkage.
extern "C" {
#include <nautilus-extension.h>
}

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "extclient/client.h"
#include "nautilus/actions.h"
#include "nautilus/team_index.h"

namespace fwk::nautilus {
namespace {

// The watcher's pace: a daemon that fails or doesn't answer is asked again
// later and later, up to the longest wait; one reading may take this long.
constexpr auto kFirstRetry = std::chrono::seconds(2);
constexpr auto kLongestRetry = std::chrono::seconds(60);
constexpr auto kLoadLimit = std::chrono::seconds(10);
// The daemon answers a change wait within 25 s.
constexpr auto kEventsLimit = std::chrono::seconds(40);
constexpr char kKeepAction[] = "app.fwk.action.keepDownloaded";
constexpr char kFreeAction[] = "app.fwk.action.freeUp";

// What the main thread, the watcher and the commands share. The main thread
// only ever reads the last reading; the daemon is asked on other threads.
struct TeamFolder {
  std::mutex mu;
  std::condition_variable wake;
  Team team;              // guarded by mu; the last reading
  bool reached = false;   // guarded by mu; whether the last reading worked
  bool watching = false;  // guarded by mu
  bool stopped = false;   // guarded by mu

  // Takes a reading, or notes that there was none (the last one stays);
  // the paths whose items may look different now.
  std::vector<std::string> Replace(std::optional<Team> next) {
    std::lock_guard lock(mu);
    reached = next.has_value();
    if (!next) return {};
    std::vector<std::string> changed;
    auto under = [&](const std::string& mount, const std::vector<std::string>& paths) {
      for (const std::string& p : paths) changed.push_back(p.empty() ? mount : mount + "/" + p);
    };
    if (next->mount == team.mount) {
      under(team.mount, next->index.Changed(team.index));
    } else {
      under(team.mount, team.index.Changed(TeamIndex()));
      under(next->mount, next->index.Changed(TeamIndex()));
    }
    team = std::move(*next);
    return changed;
  }
  std::pair<Team, bool> Last() {
    std::lock_guard lock(mu);
    return {team, reached};
  }
};

}  // namespace
}  // namespace fwk::nautilus

using fwk::nautilus::TeamFolder;

struct FwkExtension {
  GObject parent;
  std::shared_ptr<TeamFolder>* folder;
  // Items the file manager has shown, by path; touched on the main thread
  // only. Weak: the file manager owns them.
  std::multimap<std::string, NautilusFileInfo*>* seen;
};
struct FwkExtensionClass {
  GObjectClass parent_class;
};

static void fwk_extension_menu_init(NautilusMenuProviderInterface* iface);
static void fwk_extension_info_init(NautilusInfoProviderInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(FwkExtension, fwk_extension, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_MENU_PROVIDER, fwk_extension_menu_init)
                                   G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_INFO_PROVIDER, fwk_extension_info_init))

namespace fwk::nautilus {
namespace {

FwkExtension* Self(gpointer p) { return reinterpret_cast<FwkExtension*>(p); }

std::optional<std::string> LocalPath(NautilusFileInfo* file) {
  GFile* location = nautilus_file_info_get_location(file);
  char* path = location != nullptr ? g_file_get_path(location) : nullptr;
  std::optional<std::string> out;
  if (path != nullptr) out = path;
  g_free(path);
  if (location != nullptr) g_object_unref(location);
  return out;
}

void Forget(gpointer data, GObject* gone) {
  auto* seen = Self(data)->seen;
  for (auto it = seen->begin(); it != seen->end();) {
    it = reinterpret_cast<GObject*>(it->second) == gone ? seen->erase(it) : std::next(it);
  }
}

// Asks the file manager to read the emblems of the shown items at those
// paths again.
void Invalidate(FwkExtension* self, const std::vector<std::string>& paths) {
  std::vector<NautilusFileInfo*> files;
  for (const std::string& path : paths) {
    auto [from, to] = self->seen->equal_range(path);
    for (auto it = from; it != to; ++it) files.push_back(it->second);
  }
  for (NautilusFileInfo* file : files) nautilus_file_info_invalidate_extension_info(file);
}

// The watcher's hold on the extension: weak, and shared with the refreshes
// it posts, which may run after the watcher is gone. Only the main thread
// turns it into a reference, so the extension never ends on another thread.
using WeakExtension = std::shared_ptr<GWeakRef>;

WeakExtension MakeWeak(gpointer object) {
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, object);
  return WeakExtension(weak, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    delete w;
  });
}

struct Refreshed {
  WeakExtension extension;
  std::vector<std::string> changed;
};

gboolean DeliverRefresh(gpointer data) {
  std::unique_ptr<Refreshed> r(static_cast<Refreshed*>(data));
  if (auto* self = static_cast<FwkExtension*>(g_weak_ref_get(r->extension.get()))) {
    Invalidate(self, r->changed);
    g_object_unref(self);
  }
  return G_SOURCE_REMOVE;
}

void PostRefresh(const WeakExtension& extension, std::vector<std::string> changed) {
  if (changed.empty()) return;
  // Attached, never invoked: invoking would run it right here whenever the
  // main thread happens not to hold its context.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, DeliverRefresh, new Refreshed{extension, std::move(changed)}, nullptr);
  g_source_attach(idle, g_main_context_default());
  g_source_unref(idle);
}

// Follows the daemon's changes for as long as the extension lives: read the
// team folder, wait for the next change, read it again.
void Watch(std::shared_ptr<TeamFolder> folder, WeakExtension extension) {
  auto retry = kFirstRetry;
  for (;;) {
    auto team = LoadTeam(kLoadLimit);
    bool reached = team.has_value();
    PostRefresh(extension, folder->Replace(team ? std::optional<Team>(std::move(*team)) : std::nullopt));
    if (reached) {
      auto event = extclient::request("GET", "/v1/events", std::nullopt, kEventsLimit);
      reached = event && event->status == 200;
    }
    std::unique_lock lock(folder->mu);
    if (reached) {
      retry = kFirstRetry;
    } else {
      folder->wake.wait_for(lock, retry, [&] { return folder->stopped; });
      retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestRetry));
    }
    if (folder->stopped) break;
  }
}

void StartWatching(FwkExtension* self) {
  std::shared_ptr<TeamFolder> folder = *self->folder;
  {
    std::lock_guard lock(folder->mu);
    if (folder->watching) return;
    folder->watching = true;
  }
  std::thread(Watch, folder, MakeWeak(self)).detach();
}

// Says what went wrong, in the daemon's words, where the desktop shows
// notifications; without such a service it stays in the log.
void Notify(const std::string& title, const std::string& body) {
  g_warning("%s: %s", title.c_str(), body.c_str());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariant* hints = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susss@as@a{sv}i)", "Framewick", 0u, "dialog-warning", title.c_str(),
                                       body.c_str(), g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

// One command of the menu, run on a worker thread.
struct Job {
  enum Kind { kShareWithTeam, kShareWith, kKeep, kFreeUp } kind;
  std::vector<std::string> paths;  // folders to share, or paths below the mount
  // Filled by the worker.
  std::optional<std::string> open_for;
  std::optional<std::string> failed;
  std::vector<std::string> changed;
};

void OpenShareLink(const std::string& folder) {
  char* query = g_uri_escape_string(folder.c_str(), "/", FALSE);
  std::string uri = std::string("fwk://share?path=") + query;
  g_free(query);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    Notify("Framewick can't open its window",
           std::string(error->message) + ". Start Framewick, then choose \u201cShare with\u2026\u201d again.");
    g_error_free(error);
  }
}

void RunJob(GTask* task, gpointer source, gpointer data, GCancellable*) {
  auto* job = static_cast<Job*>(data);
  switch (job->kind) {
    case Job::kShareWithTeam:
      job->open_for = ShareWithTeam(job->paths);
      break;
    case Job::kShareWith:
      job->open_for = job->paths.front();
      break;
    case Job::kKeep:
    case Job::kFreeUp: {
      bool keep = job->kind == Job::kKeep;
      // Read afresh: the selection may hold items the last reading hadn't
      // seen.
      auto before = LoadTeam(kLoadLimit);
      auto done = before ? SetKept(before->index, job->paths, keep) : std::unexpected(before.error());
      if (!done) job->failed = done.error().message;
      TeamFolder& folder = **Self(source)->folder;
      if (auto after = LoadTeam(kLoadLimit)) job->changed = folder.Replace(std::move(*after));
      break;
    }
  }
  g_task_return_boolean(task, TRUE);
}

void JobDone(GObject* source, GAsyncResult* result, gpointer) {
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  if (job->open_for) OpenShareLink(*job->open_for);
  if (job->failed) {
    Notify(job->kind == Job::kKeep ? "Framewick couldn't keep it downloaded" : "Framewick couldn't free it up",
           *job->failed);
  }
  if (job->kind == Job::kKeep || job->kind == Job::kFreeUp) {
    Invalidate(Self(source), job->changed);
    // What the selection offers has changed with it.
    nautilus_menu_provider_emit_items_updated_signal(NAUTILUS_MENU_PROVIDER(source));
  }
}

struct Command {
  FwkExtension* self;
  Job::Kind kind;
  std::vector<std::string> paths;
};

void Activate(NautilusMenuItem*, gpointer data) {
  auto* command = static_cast<Command*>(data);
  auto* job = new Job{command->kind, command->paths, std::nullopt, std::nullopt, {}};
  GTask* task = g_task_new(command->self, nullptr, JobDone, nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, RunJob);
  g_object_unref(task);
}

// The names of one menu's entries. The file manager keeps the entries of the
// selection's menu and of the background's side by side by name: the same
// name in both would run the other menu's command.
struct Names {
  const char* top;
  const char* share_team;
  const char* share_with;
  const char* keep;
  const char* free_up;
};
constexpr Names kSelectionNames{"app.fwk.menu", "app.fwk.share.team", "app.fwk.share.with", kKeepAction, kFreeAction};
constexpr Names kBackgroundNames{"app.fwk.background.menu", "app.fwk.background.share.team",
                                 "app.fwk.background.share.with", "app.fwk.background.keepDownloaded",
                                 "app.fwk.background.freeUp"};

// The submenu for a selection, from the last reading of the team folder:
// sharing for its folders outside the team folder (a file beside them is
// left out), keeping and freeing for its items inside while the daemon
// answers; nothing when neither.
GList* MenuFor(FwkExtension* self, GList* files, const Names& names) {
  StartWatching(self);
  auto [team, reached] = (**self->folder).Last();
  std::vector<std::string> folders, inside;
  for (GList* l = files; l != nullptr; l = l->next) {
    auto* file = NAUTILUS_FILE_INFO(l->data);
    std::optional<std::string> path = LocalPath(file);
    if (!path) continue;
    if (auto below = team.mount.empty() ? std::nullopt : BelowMount(team.mount, *path))
      inside.push_back(*below);
    else if (nautilus_file_info_is_directory(file))
      folders.push_back(*path);
  }
  NautilusMenu* menu = nautilus_menu_new();
  bool any = false;
  auto add = [&](const char* name, const char* label, Job::Kind kind, const std::vector<std::string>& paths) {
    NautilusMenuItem* item = nautilus_menu_item_new(name, label, nullptr, nullptr);
    g_signal_connect_data(
        item, "activate", G_CALLBACK(Activate), new Command{self, kind, paths},
        [](gpointer p, GClosure*) { delete static_cast<Command*>(p); }, GConnectFlags(0));
    nautilus_menu_append_item(menu, item);
    g_object_unref(item);
    any = true;
  };
  if (!folders.empty()) {
    add(names.share_team, "Share with Team", Job::kShareWithTeam, folders);
    add(names.share_with, "Share with\u2026", Job::kShareWith, folders);
  }
  if (!inside.empty() && reached) {
    Offer offer = OfferFor(team.index, inside);
    // The whole team folder would be every member's footage.
    bool everything = std::ranges::find(inside, std::string()) != inside.end();
    if (offer.keep && !everything) add(names.keep, "Keep Downloaded", Job::kKeep, inside);
    if (offer.free_up) add(names.free_up, "Free Up", Job::kFreeUp, inside);
  }
  if (!any) {
    g_object_unref(menu);
    return nullptr;
  }
  NautilusMenuItem* top = nautilus_menu_item_new(names.top, "Framewick", nullptr, nullptr);
  nautilus_menu_item_set_submenu(top, menu);
  g_object_unref(menu);
  return g_list_append(nullptr, top);
}

}  // namespace
}  // namespace fwk::nautilus

static GList* fwk_extension_file_items(NautilusMenuProvider* provider, GList* files) {
  return fwk::nautilus::MenuFor(fwk::nautilus::Self(provider), files, fwk::nautilus::kSelectionNames);
}

static GList* fwk_extension_background_items(NautilusMenuProvider* provider, NautilusFileInfo* folder) {
  GList one = {folder, nullptr, nullptr};
  return fwk::nautilus::MenuFor(fwk::nautilus::Self(provider), &one, fwk::nautilus::kBackgroundNames);
}

static NautilusOperationResult fwk_extension_update(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure*,
                                                    NautilusOperationHandle**) {
  using namespace fwk::nautilus;
  FwkExtension* self = Self(provider);
  std::optional<std::string> path = LocalPath(file);
  if (!path) return NAUTILUS_OPERATION_COMPLETE;
  StartWatching(self);
  std::vector<std::string> emblems;
  bool remember;
  {
    TeamFolder& folder = **self->folder;
    std::lock_guard lock(folder.mu);
    auto below = folder.team.mount.empty() ? std::nullopt : BelowMount(folder.team.mount, *path);
    if (const auto* item = below ? folder.team.index.Find(*below) : nullptr) emblems = Emblems(*item);
    // Before the first reading any item may turn out to be the team's.
    remember = below.has_value() || folder.team.mount.empty();
  }
  bool known = false;
  auto [from, to] = self->seen->equal_range(*path);
  for (auto it = from; it != to; ++it) known = known || it->second == file;
  if (remember && !known) {
    self->seen->emplace(*path, file);
    g_object_weak_ref(G_OBJECT(file), Forget, self);
  }
  for (const std::string& emblem : emblems) nautilus_file_info_add_emblem(file, emblem.c_str());
  return NAUTILUS_OPERATION_COMPLETE;
}

static void fwk_extension_menu_init(NautilusMenuProviderInterface* iface) {
  iface->get_file_items = fwk_extension_file_items;
  iface->get_background_items = fwk_extension_background_items;
}

static void fwk_extension_info_init(NautilusInfoProviderInterface* iface) {
  iface->update_file_info = fwk_extension_update;
}

static void fwk_extension_init(FwkExtension* self) {
  self->folder = new std::shared_ptr<TeamFolder>(std::make_shared<TeamFolder>());
  self->seen = new std::multimap<std::string, NautilusFileInfo*>;
}

static void fwk_extension_finalize(GObject* object) {
  FwkExtension* self = fwk::nautilus::Self(object);
  {
    TeamFolder& folder = **self->folder;
    std::lock_guard lock(folder.mu);
    folder.stopped = true;
    folder.wake.notify_all();
  }
  for (auto& [path, file] : *self->seen) g_object_weak_unref(G_OBJECT(file), fwk::nautilus::Forget, self);
  delete self->seen;
  delete self->folder;
  G_OBJECT_CLASS(fwk_extension_parent_class)->finalize(object);
}

static void fwk_extension_class_init(FwkExtensionClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fwk_extension_finalize;
}

static void fwk_extension_class_finalize(FwkExtensionClass*) {}

static GType fwk_types[1];

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  fwk_extension_register_type(module);
  fwk_types[0] = fwk_extension_get_type();
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
  *types = fwk_types;
  *count = 1;
}

}  // extern "C"
