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

constexpr auto kRetry = std::chrono::seconds(5);
constexpr char kKeepAction[] = "app.fwk.action.keepDownloaded";
constexpr char kFreeAction[] = "app.fwk.action.freeUp";

// What the main thread, the watcher and the actions share.
struct TeamFolder {
  std::string mount = MountPoint();
  std::mutex mu;
  std::condition_variable wake;
  TeamIndex index;        // guarded by mu
  bool loaded = false;    // guarded by mu
  bool watching = false;  // guarded by mu
  bool stopped = false;   // guarded by mu

  void Replace(TeamIndex next, std::vector<std::string>* changed) {
    std::lock_guard lock(mu);
    if (changed != nullptr) *changed = next.Changed(index);
    index = std::move(next);
    loaded = true;
  }
};

}  // namespace
}  // namespace fwk::nautilus

using fwk::nautilus::TeamFolder;

struct FwkExtension {
  GObject parent;
  std::shared_ptr<TeamFolder>* folder;
  // Team-folder items the file manager has shown, by path below the mount;
  // touched on the main thread only. Weak: the file manager owns them.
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
  for (;;) {
    bool reached = false;
    if (auto index = LoadIndex()) {
      std::vector<std::string> changed;
      folder->Replace(std::move(*index), &changed);
      PostRefresh(extension, std::move(changed));
      auto event = extclient::request("GET", "/v1/events", std::nullopt);
      reached = event && event->status == 200;
    }
    std::unique_lock lock(folder->mu);
    if (!reached) folder->wake.wait_for(lock, kRetry, [&] { return folder->stopped; });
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

// The daemon's team folder, read now if it never was.
TeamIndex CurrentIndex(FwkExtension* self) {
  TeamFolder& folder = **self->folder;
  {
    std::lock_guard lock(folder.mu);
    if (folder.loaded) return folder.index;
  }
  if (auto index = LoadIndex()) folder.Replace(std::move(*index), nullptr);
  std::lock_guard lock(folder.mu);
  return folder.index;
}

// One command of the menu, run on a worker thread.
struct Job {
  enum Kind { kShareWithTeam, kShareWith, kKeep, kFreeUp } kind;
  std::vector<std::string> paths;  // folders to share, or paths below the mount
  std::string mount;
  // Filled by the worker.
  std::optional<std::string> open_for;
  std::vector<std::string> changed;
};

void OpenShareLink(const std::string& folder) {
  char* query = g_uri_escape_string(folder.c_str(), "/", FALSE);
  std::string uri = std::string("fwk://share?path=") + query;
  g_free(query);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    g_warning("open %s: %s", uri.c_str(), error->message);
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
      // Read afresh: the selection may hold items the last refresh hadn't
      // seen. What changed is told against this reading, whatever the
      // watcher refreshed meanwhile.
      auto before = LoadIndex();
      auto done = before ? SetKept(job->mount, *before, job->paths, keep) : std::unexpected(before.error());
      if (!done) g_warning("action %s failed: %s", keep ? kKeepAction : kFreeAction, done.error().Text().c_str());
      if (auto after = LoadIndex(); after && before) {
        job->changed = after->Changed(*before);
        (**Self(source)->folder).Replace(std::move(*after), nullptr);
      }
      break;
    }
  }
  g_task_return_boolean(task, TRUE);
}

void JobDone(GObject* source, GAsyncResult* result, gpointer) {
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  if (job->open_for) OpenShareLink(*job->open_for);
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
  auto* job = new Job{command->kind, command->paths, (**command->self->folder).mount, std::nullopt, {}};
  GTask* task = g_task_new(command->self, nullptr, JobDone, nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, RunJob);
  g_object_unref(task);
}

NautilusMenuItem* Entry(FwkExtension* self, const char* name, const char* label, Job::Kind kind,
                        const std::vector<std::string>& paths) {
  NautilusMenuItem* item = nautilus_menu_item_new(name, label, nullptr, nullptr);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(Activate), new Command{self, kind, paths},
      [](gpointer p, GClosure*) { delete static_cast<Command*>(p); }, GConnectFlags(0));
  return item;
}

// The submenu for a selection: sharing for its folders outside the team
// folder, keeping and freeing for its items inside; nothing when neither.
GList* MenuFor(FwkExtension* self, GList* files) {
  const std::string& mount = (**self->folder).mount;
  std::vector<std::string> folders, team;
  for (GList* l = files; l != nullptr; l = l->next) {
    auto* file = NAUTILUS_FILE_INFO(l->data);
    std::optional<std::string> path = LocalPath(file);
    if (!path) continue;
    if (auto below = BelowMount(mount, *path))
      team.push_back(*below);
    else if (nautilus_file_info_is_directory(file))
      folders.push_back(*path);
  }
  NautilusMenu* menu = nautilus_menu_new();
  bool any = false;
  auto add = [&](NautilusMenuItem* item) {
    nautilus_menu_append_item(menu, item);
    g_object_unref(item);
    any = true;
  };
  if (!folders.empty()) {
    add(Entry(self, "app.fwk.share.team", "Share with Team", Job::kShareWithTeam, folders));
    add(Entry(self, "app.fwk.share.with", "Share with\u2026", Job::kShareWith, folders));
  }
  if (!team.empty()) {
    StartWatching(self);
    Offer offer = OfferFor(CurrentIndex(self), team);
    if (offer.keep) add(Entry(self, kKeepAction, "Keep Downloaded", Job::kKeep, team));
    if (offer.free_up) add(Entry(self, kFreeAction, "Free Up", Job::kFreeUp, team));
  }
  if (!any) {
    g_object_unref(menu);
    return nullptr;
  }
  NautilusMenuItem* top = nautilus_menu_item_new("app.fwk.menu", "Framewick", nullptr, nullptr);
  nautilus_menu_item_set_submenu(top, menu);
  g_object_unref(menu);
  return g_list_append(nullptr, top);
}

}  // namespace
}  // namespace fwk::nautilus

static GList* fwk_extension_file_items(NautilusMenuProvider* provider, GList* files) {
  return fwk::nautilus::MenuFor(fwk::nautilus::Self(provider), files);
}

static GList* fwk_extension_background_items(NautilusMenuProvider* provider, NautilusFileInfo* folder) {
  GList one = {folder, nullptr, nullptr};
  return fwk::nautilus::MenuFor(fwk::nautilus::Self(provider), &one);
}

static NautilusOperationResult fwk_extension_update(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure*,
                                                    NautilusOperationHandle**) {
  using namespace fwk::nautilus;
  FwkExtension* self = Self(provider);
  TeamFolder& folder = **self->folder;
  std::optional<std::string> path = LocalPath(file);
  std::optional<std::string> below = path ? BelowMount(folder.mount, *path) : std::nullopt;
  if (!below) return NAUTILUS_OPERATION_COMPLETE;
  bool known = false;
  auto [from, to] = self->seen->equal_range(*below);
  for (auto it = from; it != to; ++it) known = known || it->second == file;
  if (!known) {
    self->seen->emplace(*below, file);
    g_object_weak_ref(G_OBJECT(file), Forget, self);
  }
  StartWatching(self);
  std::vector<std::string> emblems;
  {
    std::lock_guard lock(folder.mu);
    if (const auto* item = folder.index.Find(*below)) emblems = Emblems(*item);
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
