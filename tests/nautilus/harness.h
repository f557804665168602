// The Files extension as the file manager sees it: the module loaded through
// its entry points by a type module of the test's own, file objects the test
// makes, the menus read back and their commands activated, and the links the
// desktop would open caught by a handler registered in a data home of the
// test's own.
#pragma once

#include <gio/gio.h>
extern "C" {
#include <nautilus-extension.h>
}
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fwk::nautilus::testing {

namespace fs = std::filesystem;

// A file object of the test: where it is, whether it's a folder, and what
// the extension did to it.
struct FakeFile {
  GObject parent;
  GFile* location;
  gboolean dir;
  std::vector<std::string>* emblems;
  int invalidated;
};
GType fake_file_get_type();

// Owns a file object.
class File {
 public:
  File(const std::string& path, bool dir) : f_(static_cast<FakeFile*>(g_object_new(fake_file_get_type(), nullptr))) {
    f_->location = g_file_new_for_path(path.c_str());
    f_->dir = dir;
  }
  ~File() { g_object_unref(f_); }
  File(const File&) = delete;
  NautilusFileInfo* info() const { return NAUTILUS_FILE_INFO(f_); }
  int Invalidated() const { return f_->invalidated; }
  std::vector<std::string> Emblems() const { return *f_->emblems; }

 private:
  FakeFile* f_;
};

// The extension's type, from the list of the module loaded the way the file
// manager loads it; G_TYPE_INVALID when it doesn't load.
GType ExtensionType();

// Runs the main context until `ok` holds or the limit passes.
inline bool Pump(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One extension object, as the file manager makes it, with its menus.
class Extension {
 public:
  Extension() : object_(G_OBJECT(g_object_new(ExtensionType(), nullptr))) {
    g_signal_connect(object_, "items-updated", G_CALLBACK(+[](GObject*, gpointer n) { ++*static_cast<int*>(n); }),
                     &updates_);
  }
  ~Extension() {
    for (NautilusMenuItem* item : entries_) g_object_unref(item);
    g_signal_handlers_disconnect_by_data(object_, &updates_);
    g_object_unref(object_);
  }

  // The submenu's entries (name, label) for a selection; empty when the
  // extension offers nothing. The top item must be "Framewick".
  std::vector<std::pair<std::string, std::string>> Menu(const std::vector<const File*>& files) {
    GList* list = nullptr;
    for (const File* f : files) list = g_list_append(list, f->info());
    GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(object_), list);
    g_list_free(list);
    return Keep(items);
  }
  std::vector<std::pair<std::string, std::string>> Background(const File& folder) {
    return Keep(nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(object_), folder.info()));
  }

  // Activates the entry of that name offered for the selection; false when
  // it isn't offered.
  bool Activate(const std::vector<const File*>& files, const std::string& name) {
    Menu(files);
    for (NautilusMenuItem* item : entries_) {
      if (Name(item) == name) {
        nautilus_menu_item_activate(item);
        return true;
      }
    }
    return false;
  }
  // Activates and waits for the extension to report that it's done.
  bool ActivateAndWait(const std::vector<const File*>& files, const std::string& name) {
    int before = updates_;
    return Activate(files, name) && Pump([&] { return updates_ > before; }, std::chrono::seconds(60));
  }

  void Update(const File& file) {
    NautilusOperationHandle* handle = nullptr;
    GClosure* done = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
    g_closure_ref(done);
    g_closure_sink(done);
    EXPECT_EQ(nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(object_), file.info(), done, &handle),
              NAUTILUS_OPERATION_COMPLETE);
    g_closure_unref(done);
  }

 private:
  static std::string Name(NautilusMenuItem* item) {
    char* name = nullptr;
    g_object_get(item, "name", &name, nullptr);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
  }

  std::vector<std::pair<std::string, std::string>> Keep(GList* items) {
    for (NautilusMenuItem* item : entries_) g_object_unref(item);
    entries_.clear();
    std::vector<std::pair<std::string, std::string>> out;
    if (items == nullptr) return out;
    EXPECT_EQ(g_list_length(items), 1u);
    auto* top = NAUTILUS_MENU_ITEM(items->data);
    char* label = nullptr;
    NautilusMenu* menu = nullptr;
    g_object_get(top, "label", &label, "menu", &menu, nullptr);
    EXPECT_STREQ(label, "Framewick");
    g_free(label);
    if (menu != nullptr) {
      GList* sub = nautilus_menu_get_items(menu);
      for (GList* l = sub; l != nullptr; l = l->next) {
        auto* item = NAUTILUS_MENU_ITEM(l->data);
        char* text = nullptr;
        g_object_get(item, "label", &text, nullptr);
        out.emplace_back(Name(item), text != nullptr ? text : "");
        g_free(text);
        entries_.push_back(NAUTILUS_MENU_ITEM(g_object_ref(item)));
      }
      nautilus_menu_item_list_free(sub);
      g_object_unref(menu);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  GObject* object_;
  int updates_ = 0;
  std::vector<NautilusMenuItem*> entries_;
};

// The desktop's link handler for fwk: links, registered in a data home of the
// test's own before anything asks the desktop; each link it is given is a
// line of a file.
class Links {
 public:
  static Links& Get() {
    static Links links;
    return links;
  }
  std::vector<std::string> Opened() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void Clear() const { std::ofstream(file_, std::ios::trunc); }
  const fs::path& Dir() const { return dir_; }
  ~Links() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  Links() {
    std::string pattern = "/tmp/fwk-nautilus-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "data/applications");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "system");
    file_ = dir_ / "links";
    fs::path script = dir_ / "record-link";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << file_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir_ / "data/applications/fwk-link.desktop")
        << "[Desktop Entry]\nType=Application\nName=Link recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/fwk;\nNoDisplay=true\n";
    std::ofstream(dir_ / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/fwk=fwk-link.desktop\n";
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    Clear();
  }
  fs::path dir_;
  fs::path file_;
};

// The folder path of a share link that the extension opened.
inline std::string Decoded(const std::string& link) {
  const std::string prefix = "fwk://share?path=";
  if (!link.starts_with(prefix)) return "<" + link + ">";
  char* path = g_uri_unescape_string(link.c_str() + prefix.size(), nullptr);
  std::string out = path != nullptr ? path : "<undecodable>";
  g_free(path);
  return out;
}

}  // namespace fwk::nautilus::testing
