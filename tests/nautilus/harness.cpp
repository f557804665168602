#include "harness.h"

namespace fwk::nautilus::testing {

struct FakeFileClass {
  GObjectClass parent_class;
};

void fake_file_iface_init(NautilusFileInfoInterface* iface);
G_DEFINE_TYPE_WITH_CODE(FakeFile, fake_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, fake_file_iface_init))

void fake_file_init(FakeFile* self) { self->emblems = new std::vector<std::string>; }
// The location is set by File's constructor after g_object_new. The emblem vector comes from
// fake_file_init. Both are released here before chaining up to GObject's finalize.
void fake_file_finalize(GObject* object) {
  auto* self = reinterpret_cast<FakeFile*>(object);
  g_object_unref(self->location);
  delete self->emblems;
  G_OBJECT_CLASS(fake_file_parent_class)->finalize(object);
}
void fake_file_class_init(FakeFileClass* klass) { G_OBJECT_CLASS(klass)->finalize = fake_file_finalize; }
void fake_file_iface_init(NautilusFileInfoInterface* iface) {
  iface->get_location = [](NautilusFileInfo* f) {
    // Returns a new reference, which the caller must unref. The FakeFile keeps its own reference.
    return G_FILE(g_object_ref(reinterpret_cast<FakeFile*>(f)->location));
  };
  iface->is_directory = [](NautilusFileInfo* f) { return reinterpret_cast<FakeFile*>(f)->dir; };
  // g_file_get_uri allocates a fresh string for each call, so the caller frees it.
  iface->get_uri = [](NautilusFileInfo* f) { return g_file_get_uri(reinterpret_cast<FakeFile*>(f)->location); };
  iface->add_emblem = [](NautilusFileInfo* f, const char* name) {
    reinterpret_cast<FakeFile*>(f)->emblems->push_back(name);
  };
  iface->invalidate_extension_info = [](NautilusFileInfo* f) { ++reinterpret_cast<FakeFile*>(f)->invalidated; };
}

// Loads the module the way the file manager does.
struct TestModule {
  GTypeModule parent;
  GModule* library;
};
struct TestModuleClass {
  GTypeModuleClass parent_class;
};
GType test_module_get_type();
G_DEFINE_TYPE(TestModule, test_module, G_TYPE_TYPE_MODULE)
void test_module_init(TestModule*) {}
void test_module_class_init(TestModuleClass* klass) {
  auto* module = G_TYPE_MODULE_CLASS(klass);
  module->load = [](GTypeModule* m) -> gboolean {
    auto* self = reinterpret_cast<TestModule*>(m);
    // Lazy, local binding keeps the library's symbols out of the global namespace.
    self->library = g_module_open(FWK_NAUTILUS_MODULE, GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
    void (*initialize)(GTypeModule*) = nullptr;
    // Returning FALSE makes g_type_module_use fail, so ExtensionType yields G_TYPE_INVALID when
    // the library doesn't open or lacks the entry point.
    if (self->library == nullptr ||
        !g_module_symbol(self->library, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&initialize))) {
      return FALSE;
    }
    // The entry point registers the extension's types against this module.
    initialize(m);
    return TRUE;
  };
  // Unloading does nothing, so the library stays open once loaded.
  module->unload = [](GTypeModule*) {};
}

// The extension's type, from the module's own list.
GType ExtensionType() {
  // The lambda runs once per process, and the module is never released, so the registered types
  // stay valid for every test.
  static GType type = [] {
    auto* module = static_cast<GTypeModule*>(g_object_new(test_module_get_type(), nullptr));
    if (!g_type_module_use(module)) return G_TYPE_INVALID;
    void (*list)(const GType**, int*) = nullptr;
    g_module_symbol(reinterpret_cast<TestModule*>(module)->library, "nautilus_module_list_types",
                    reinterpret_cast<gpointer*>(&list));
    const GType* types = nullptr;
    int count = 0;
    list(&types, &count);
    // Exactly one listed type is expected; any other count yields G_TYPE_INVALID.
    return count == 1 ? types[0] : G_TYPE_INVALID;
  }();
  return type;
}

}  // namespace fwk::nautilus::testing
