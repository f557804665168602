// The tray: an indicator with a monochrome icon and the menu that follows
// the daemon's status.
#pragma once

#include <functional>
#include <string>

#include "api/records.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace fwk::desktop {

struct TrayActions {
  std::function<void()> open;
  std::function<void()> show_team_folder;
  std::function<void()> join_other;
  std::function<void(const std::string& parked_id)> switch_to;
  std::function<void()> quit;
};

class Tray {
 public:
  // `icon_dir` holds the icon named "framewick-tray-symbolic".
  Tray(const std::string& icon_dir, TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // On the main thread, for every status the service emits.
  void Update(const api::Status& status);

 private:
  static void Activate(GtkWidget* item, void* self);
  TrayActions actions_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* switch_item_ = nullptr;
  GtkWidget* switch_menu_ = nullptr;
  std::string parked_;  // the signature the switch menu was built from
};

}  // namespace fwk::desktop
