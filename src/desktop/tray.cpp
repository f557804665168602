/*
 * Builds the indicator's menu once: a greyed status line, items to open the window and show the
 * team folder, joining another team, a Switch to Team submenu, and quit. Each fixed item stores a
 * pointer to its std::function in actions_ under kAction, while items in the submenu carry a team
 * ID instead, and Activate dispatches on whichever of the two the item holds. Update runs with
 * each status: it rewrites the status line on every call, rebuilds the submenu only when the
 * parked signature changes, and hides Switch to Team while no team is parked.
 */
#include "desktop/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/tray_text.h"

namespace fwk::desktop {

namespace {

constexpr const char* kAction = "fwk-action";

GtkWidget* Item(GtkWidget* menu, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void Separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

}  // namespace

// icon_dir is given as the theme path, so the icon name is looked up there.
Tray::Tray(const std::string& icon_dir, TrayActions actions) : actions_(std::move(actions)) {
  indicator_ = app_indicator_new_with_path("framewick", "framewick-tray-symbolic",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_title(indicator_, "Framewick");
  menu_ = gtk_menu_new();
  status_ = Item(menu_, "Starting…");
  // Insensitive, since it only shows text.
  gtk_widget_set_sensitive(status_, false);
  Separator(menu_);
  struct {
    const char* label;
    std::function<void()>* action;
  } items[] = {{"Open Framewick", &actions_.open}, {"Show Team Folder in Files", &actions_.show_team_folder}};
  for (auto& i : items) {
    GtkWidget* item = Item(menu_, i.label);
    // The stored pointers point into this Tray's actions_, so they hold only while this object
    // stays where it is.
    g_object_set_data(G_OBJECT(item), kAction, i.action);
    g_signal_connect(item, "activate", G_CALLBACK(&Tray::Activate), this);
  }
  Separator(menu_);
  GtkWidget* join = Item(menu_, "Join Another Team…");
  g_object_set_data(G_OBJECT(join), kAction, &actions_.join_other);
  g_signal_connect(join, "activate", G_CALLBACK(&Tray::Activate), this);
  switch_item_ = Item(menu_, "Switch to Team");
  switch_menu_ = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(switch_item_), switch_menu_);
  Separator(menu_);
  GtkWidget* quit = Item(menu_, "Quit Framewick");
  g_object_set_data(G_OBJECT(quit), kAction, &actions_.quit);
  g_signal_connect(quit, "activate", G_CALLBACK(&Tray::Activate), this);
  gtk_widget_show_all(menu_);
  // Everything is shown first, then the switch item is hidden until a status lists parked teams.
  gtk_widget_hide(switch_item_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
}

// A fixed item runs its stored action; only an item without one falls through to the parked team
// ID it carries.
void Tray::Activate(GtkWidget* item, void* self) {
  auto* tray = static_cast<Tray*>(self);
  if (auto* action = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(item), kAction))) {
    (*action)();
    return;
  }
  if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fwk-parked"))) {
    tray->actions_.switch_to(id);
  }
}

void Tray::Update(const api::Status& status) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_), app::TrayStatusLine(status).c_str());
  std::string signature = app::ParkedSignature(status);
  // Comparing signatures keeps the submenu from being rebuilt on every status.
  if (signature != parked_) {
    parked_ = signature;
    GList* old = gtk_container_get_children(GTK_CONTAINER(switch_menu_));
    for (GList* l = old; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);
    for (const auto& p : status.parked) {
      GtkWidget* item = Item(switch_menu_, p.team.c_str());
      // The ID is duplicated and freed together with the item, so destroying old items frees their
      // IDs.
      g_object_set_data_full(G_OBJECT(item), "fwk-parked", g_strdup(p.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&Tray::Activate), this);
      gtk_widget_show(item);
    }
  }
  // Updated on every call, since the parked list can empty without the submenu being rebuilt.
  gtk_widget_set_visible(switch_item_, !status.parked.empty());
}

}  // namespace fwk::desktop
