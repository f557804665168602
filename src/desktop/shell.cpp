/*
 * Runs the GTK application for the desktop shell. Its WebKit view loads the embedded page through
 * the fwk-ui scheme, and the tray and the primary menu hang off the same application. Page calls
 * arrive as script messages, run on detached threads against the app service, and post their
 * answers back to the main thread; service events take the same path into the page as evaluated
 * script. Run keeps a strict order: register as the single instance, start the daemon, build
 * everything, run the loop, then cancel and join the watch thread before stopping the daemon.
 * Shell also answers the service's desktop hooks for picking a folder and revealing a path.
 */
#include "desktop/shell.h"

#include <glib-unix.h>
#include <stdlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "app/relaunch.h"
#include "app/service.h"
#include "base/log.h"
#include "desktop/tray.h"
#include "desktop/version.h"
#include "team/invite.h"
#include "webui/assets.h"

namespace fwk::desktop {

namespace {

// Serves both as the GApplication identifier, which decides which process is the single running
// instance, and as the logo icon name in the about dialog.
constexpr const char* kAppId = "app.fwk.Framewick";
constexpr const char* kDescription = "Edit your team's footage without waiting for it to download";
// The only URI prefix the view may navigate within; OnPolicy sends everything else out.
constexpr const char* kPage = "fwk-ui://app/";
constexpr const char* kCss =
    "window, headerbar, .titlebar { background: rgb(20,20,22); border: none; box-shadow: none; }"
    "decoration { border: none; box-shadow: none; margin: 0; padding: 0; border-radius: 0; }"
    "headerbar { min-height: 44px; padding: 0 8px; }"
    "#cover { background: rgb(20,20,22); color: rgba(255,255,255,0.7); font-size: 15px; }"
    "headerbar button { color: rgba(255,255,255,0.7); min-height: 24px; min-width: 24px; padding: 2px;"
    " margin-top: 0; margin-bottom: 0; }";
// The whole window, title bar included, as a first start shows it.
constexpr int kWidth = 920, kHeight = 640, kBarHeight = 44;

// Compact output (indent -1), with invalid UTF-8 replaced rather than thrown on, so any payload
// can reach the page or the tray.
std::string Dump(const json::Ordered& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

// Runs fn on the main thread: at once when called there.
void OnMain(std::function<void()> fn) {
  // A null context means the default main context: when the caller already owns it, fn runs
  // synchronously; otherwise it is queued. The heap copy of fn is deleted by the destroy notify
  // once the source is removed after its one call.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Hands the URI to the desktop's default handler; on failure the GError message is copied into the
// returned failure before the error is freed.
Status Open(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  std::string text = err->message;
  g_error_free(err);
  return Fail(text);
}

// The embedded page, with its content security policy.
void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  // A null path is looked up as the empty string.
  const char* path = webkit_uri_scheme_request_get_path(request);
  const webui::Asset* asset = webui::FindAsset(path ? path : "");
  if (asset == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // A null destroy function means the stream reads the asset's bytes in place, so those bytes must
  // outlive the response.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every served asset carries the page's content security policy.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(webui::kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here, after the response has been handed to
  // the request.
  g_object_unref(response);
  g_object_unref(stream);
}

// An installed layout sits beside the executable: for /usr/bin/framewick the icons are looked for
// in /usr/share/icons/hicolor/scalable/status. When the link can't be read or the tray icon is
// absent there, the build-time source path is used instead.
std::string IconDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto installed = exe.parent_path().parent_path() / "share/icons/hicolor/scalable/status";
  if (!ec && std::filesystem::exists(installed / "framewick-tray-symbolic.svg")) return installed.string();
  return FWK_SOURCE_ICONS;
}

class Shell : public app::Desktop {
 public:
  explicit Shell(ShellOptions options) : options_(std::move(options)) {}

  // Returns the GApplication exit status, or 1 when registration or starting the daemon fails.
  int Run(int argc, char** argv) {
    app_ = gtk_application_new(kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(&Shell::OnCommandLine), this);
    GError* err = nullptr;
    // Registering is what settles whether this process is the primary instance or a remote one.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      Log("framewick", err->message);
      g_error_free(err);
      return 1;
    }
    // In a remote process, g_application_run forwards argv to the primary's command-line handler
    // and returns.
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      // Another instance runs: hand it our arguments and leave.
      return g_application_run(G_APPLICATION(app_), argc, argv);
    }
    // Starting the daemon only after the remote check means a second launch never starts another
    // daemon.
    if (auto s = options_.start_daemon(); !s) {
      Log("fwk", s.error().Text());
      return 1;
    }
    app::Service::Platform platform{options_.domain, options_.keep_awake, this};
    service_ = std::make_unique<app::Service>(client::Client::NewClient(), std::move(platform));
    // The emitter may run on any thread, and the name and data it is given are only borrowed, so
    // both are copied to strings before the hop to the main thread.
    service_->SetEmitter([this](std::string_view name, const json::Ordered& data) {
      OnMain([this, name = std::string(name), data = Dump(data)] { Deliver(name, data); });
    });
    AddActions();
    BuildWindow();
    // Built after the window, so its actions find window_ and service_ already set.
    tray_ = std::make_unique<Tray>(IconDir(), TrayActions{
                                                  .open = [this] { ShowWindow(); },
                                                  .show_team_folder = [this] { CallInBackground("RevealInFinder"); },
                                                  .join_other =
                                                      [this] {
                                                        ShowWindow();
                                                        // The window is shown first so the page is visible
                                                        // when the event reaches it.
                                                        service_->Emit(app::kEventJoinOther, json::Ordered(""));
                                                      },
                                                  .switch_to =
                                                      [this](const std::string& id) {
                                                        ShowWindow();
                                                        service_->Emit(app::kEventSwitchTo, json::Ordered(id));
                                                      },
                                                  .quit = [this] { g_application_quit(G_APPLICATION(app_)); },
                                              });
    // OnStopSignal returns G_SOURCE_CONTINUE, so each signal quits through the main loop and the
    // handler stays installed.
    g_unix_signal_add(SIGTERM, &Shell::OnStopSignal, app_);
    g_unix_signal_add(SIGINT, &Shell::OnStopSignal, app_);
    // The tray keeps the app running while the window is hidden.
    g_application_hold(G_APPLICATION(app_));
    // Watches on its own thread until watching_ is cancelled at quit.
    watch_ = std::jthread([this] { service_->Watch(watching_); });

    int code = g_application_run(G_APPLICATION(app_), argc, argv);

    // The watch thread is cancelled and joined before the daemon stops, so it never talks to a
    // daemon that is gone.
    watching_.Cancel();
    watch_.join();
    options_.keep_awake->Set(false);
    // The wait after this polls calls_ at most 50 times at 100 ms, so quit waits 5 s at most for
    // calls still running.
    options_.stop_daemon();
    // Calls still in flight fail now that the daemon is gone; a folder
    // dialog left open is given up on.
    for (int i = 0; i < 50 && calls_ > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return code;
  }

  // Called from a service-call thread, it blocks on the future while the dialog runs on the main
  // thread, and yields an empty string when nothing is chosen.
  Result<json::Ordered> PickFolder(std::string_view) override {
    // Held through a shared_ptr, so both the queued lambda and the signal's slot keep the promise
    // alive.
    auto chosen = std::make_shared<std::promise<std::string>>();
    auto answer = chosen->get_future();
    OnMain([this, chosen] {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new("Choose a folder to share", GTK_WINDOW(window_),
                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Share", "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_create_folders(chooser, false);
      gtk_file_chooser_set_select_multiple(chooser, false);
      gtk_file_chooser_set_local_only(chooser, true);
      // A heap copy owned by the signal connection; its destroy notify deletes it when the
      // connection goes away.
      auto* slot = new std::shared_ptr<std::promise<std::string>>(chosen);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            std::string path;
            // Cancel, or closing the dialog, leaves path empty, so the promise is still fulfilled.
            if (response == GTK_RESPONSE_ACCEPT) {
              if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                path = file;
                g_free(file);
              }
            }
            (*static_cast<std::shared_ptr<std::promise<std::string>>*>(data))->set_value(path);
            // Drops the reference gtk_file_chooser_native_new returned, which also releases the
            // connection holding the slot.
            g_object_unref(d);
          }),
          slot, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<std::string>>*>(data); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return json::Ordered(answer.get());
  }

  // Opens the path's file URI in the default handler; g_filename_to_uri fails on a path that is
  // not absolute.
  Result<json::Ordered> Reveal(const std::string& path) override {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return Fail("not a path");
    Status opened = Open(uri);
    g_free(uri);
    if (!opened) return Fail(opened.error());
    return json::Ordered(nullptr);
  }

 private:
  static gboolean OnStopSignal(gpointer app) {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
  }

  // Runs in the primary instance for its own launch and for each remote one, whose arguments it
  // receives.
  static gint OnCommandLine(GApplication*, GApplicationCommandLine* command_line, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    // A restart runs with the first command line again: its links were
    // handled by the run that got them.
    const bool replay = !g_application_command_line_get_is_remote(command_line) && std::getenv(app::kRelaunchedVariable);
    if (replay) ::unsetenv(app::kRelaunchedVariable);
    // With no arguments, or on a replay, the window comes up; otherwise it is shown only for an
    // argument HandleURL accepted.
    if (argc < 2 || replay) self->ShowWindow();
    for (gint i = 1; i < argc && !replay; i++) {
      if (self->service_->HandleURL(argv[i])) self->ShowWindow();
    }
    g_strfreev(argv);
    // The exit status handed back to the launching instance.
    return 0;
  }

  void AddActions() {
    // Each entry gets this Shell as user data, and the names are reached as app.about, app.website
    // and app.quit from the primary menu.
    const GActionEntry entries[] = {
        {"about", +[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Shell*>(self)->ShowAbout(); }, nullptr,
         nullptr, nullptr, {}},
        {"website", +[](GSimpleAction*, GVariant*, gpointer) { (void)Open(team::SiteURL()); }, nullptr, nullptr,
         nullptr, {}},
        {"quit", +[](GSimpleAction*, GVariant*, gpointer self) {
           g_application_quit(G_APPLICATION(static_cast<Shell*>(self)->app_));
         }, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app_), entries, G_N_ELEMENTS(entries), this);
  }

  void BuildWindow() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    // Installed screen-wide at application priority, so it styles the header bar and the cover,
    // which matches #cover through the name set on it.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    window_ = gtk_application_window_new(app_);
    // The default size is the content's; the title bar comes on top.
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight - kBarHeight);
    GdkGeometry min{};
    min.min_width = 760;
    min.min_height = 520;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
    // Closing only hides the window, so window_ stays valid for ShowWindow; quitting goes through
    // app.quit or the tray.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);  // the page keeps running
                       return TRUE;
                     }),
                     nullptr);

    // A title bar without a title: a draggable strip in the page's colour,
    // holding the window buttons and the primary menu.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), true);
    // An empty box as the custom title keeps the title text out of the bar.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    gtk_widget_set_size_request(bar, -1, kBarHeight);
    GMenu* menu = g_menu_new();
    g_menu_append(menu, "About Framewick", "app.about");
    g_menu_append(menu, "Framewick Website", "app.website");
    g_menu_append(menu, "Quit Framewick", "app.quit");
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_MENU));
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    g_object_unref(menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
    gtk_window_set_title(GTK_WINDOW(window_), "Framewick");

    // The fwk-ui scheme is served by ServeAsset and registered as secure and CORS-enabled.
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "fwk-ui", &ServeAsset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "fwk-ui");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "fwk-ui");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Replies are expected, so each message reaches OnMessage with a reply object through the
    // detailed signal for the fwk handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "fwk", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::fwk", G_CALLBACK(&Shell::OnMessage), this);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    // The view keeps what it needs from the context and content manager.
    g_object_unref(context);
    g_object_unref(content);
    GdkRGBA background{20 / 255.0, 20 / 255.0, 22 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::OnPolicy), nullptr);
    // The web process takes a moment to start: until the page draws itself,
    // the window shows the page's own waiting words rather than nothing.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    cover_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_name(cover_, "cover");
    gtk_widget_set_halign(cover_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(cover_, GTK_ALIGN_FILL);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_widget_set_valign(spinner, GTK_ALIGN_END);
    gtk_widget_set_vexpand(spinner, true);
    GtkWidget* words = gtk_label_new("Waking up Wick…");
    gtk_widget_set_valign(words, GTK_ALIGN_START);
    gtk_widget_set_vexpand(words, true);
    gtk_box_pack_start(GTK_BOX(cover_), spinner, true, true, 0);
    gtk_box_pack_start(GTK_BOX(cover_), words, true, true, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
    // The cover goes when the first load finishes, or at the page's first call, whichever comes
    // first.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(self)->Uncover();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    webkit_web_view_load_uri(view_, kPage);
    gtk_widget_show_all(window_);
  }

  // The page's first call means it has drawn its own first state.
  void Uncover() {
    // Safe to call again: after the first call cover_ is null and this returns at once.
    if (cover_ == nullptr) return;
    gtk_widget_destroy(cover_);
    cover_ = nullptr;
  }

  // The page stays on its own files; links out go to the default browser.
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Decisions other than navigation and new-window requests get WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only navigation inside kPage stays in the view; any new-window request is refused, even for
    // kPage. An http or https link opens in the default browser; any other scheme is refused
    // without opening anything.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPage)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (uri.starts_with("https://") || uri.starts_with("http://")) (void)Open(uri);
    return TRUE;
  }

  // A message is JSON carrying a string method and an optional args list; the call runs off the
  // main thread and the reply is finished back on it.
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    char* text = jsc_value_to_json(value, 0);
    // A null conversion is parsed as an empty string, which ends up at the missing-method error
    // below.
    auto message = json::Parse(text ? text : "");
    g_free(text);
    const json::Value* method = message ? json::Find(*message, "method") : nullptr;
    if (method == nullptr || !method->is_string()) {
      webkit_script_message_reply_return_error_message(reply, "a call names its method");
      return TRUE;
    }
    const json::Value* args = json::Find(*message, "args");
    // Absent or null args become an empty array.
    json::Value list = args && !args->is_null() ? *args : json::Value::array();
    JSCContext* js = jsc_value_get_context(value);
    // References are taken so the JS context and the reply outlive this handler; both are released
    // on the main thread after replying.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    self->Uncover();
    // Counted before the thread starts, so Run's wait at quit already sees the call.
    self->calls_++;
    // The method name and args are copied into the thread because message is gone once this
    // handler returns.
    std::thread([self, js, reply, name = method->get<std::string>(), list = std::move(list)] {
      auto r = self->service_->Call(name, list);
      bool ok = r.has_value();
      // A failure goes as {"code", "error"} text, which the page reads back.
      std::string out = Dump(ok ? *r : app::ErrorAnswer(r.error()));
      // The reply is finished on the main thread.
      OnMain([js, reply, ok, out] {
        if (ok) {
          JSCValue* v = jsc_value_new_from_json(js, out.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, out.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
      // Decremented once the reply is queued, which may be before the page receives it.
      self->calls_--;
    }).detach();
    // TRUE tells WebKit that this handler answers the reply.
    return TRUE;
  }

  // Runs a method with no arguments and ignores its result; method must outlive the thread, since
  // only the pointer is captured.
  void CallInBackground(const char* method) {
    calls_++;
    std::thread([this, method] {
      (void)service_->Call(method, json::Value::array());
      calls_--;
    }).detach();
  }

  // On the main thread: into the page, and the tray's own copy of statuses.
  void Deliver(const std::string& name, const std::string& data) {
    // Does nothing while the page has not set window.__fwkEvent, so events before that are lost.
    // The name is JSON-encoded for quoting; data is already JSON.
    std::string script =
        "window.__fwkEvent && window.__fwkEvent(" + Dump(json::Ordered(name)) + ", " + data + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (name == app::kEventStatus) {
      // Status events also refresh the tray; data that doesn't decode as a status is skipped.
      if (auto status = json::Decode<api::Status>(data)) tray_->Update(*status);
    }
  }

  void ShowWindow() {
    gtk_widget_show(window_);
    // Showing and then presenting brings back a hidden window and raises it.
    gtk_window_present(GTK_WINDOW(window_));
  }

  void ShowAbout() {
    Version v = CurrentVersion();
    // The version, followed by the build in parentheses only when the build is non-empty.
    std::string version = v.build.empty() ? v.version : v.version + " (" + v.build + ")";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The current year in UTC, since tm_year counts from 1900.
    std::string copyright = "© " + std::to_string(1900 + tm.tm_year) + " Framewick";
    std::string site = team::SiteURL();
    std::string host = site;
    if (GUri* uri = g_uri_parse(site.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      // The link label is the site's host; when parsing fails or finds no host, the whole URL is
      // shown.
      if (g_uri_get_host(uri)) host = g_uri_get_host(uri);
      g_uri_unref(uri);
    }
    GtkWidget* about = gtk_about_dialog_new();
    GtkAboutDialog* d = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(d, "Framewick");
    gtk_about_dialog_set_version(d, version.c_str());
    gtk_about_dialog_set_comments(d, kDescription);
    gtk_about_dialog_set_copyright(d, copyright.c_str());
    gtk_about_dialog_set_website(d, site.c_str());
    gtk_about_dialog_set_website_label(d, host.c_str());
    gtk_about_dialog_set_logo_icon_name(d, kAppId);
    gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window_));
    // Any response, closing included, destroys the dialog.
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
  }

  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* cover_ = nullptr;  // until the page is drawn
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<app::Service> service_;
  // Cancelled at quit to stop the watch thread.
  Context watching_ = Context::Background().WithCancel();
  std::jthread watch_;
  // Atomic because worker threads change it while Run reads it at quit.
  std::atomic<int> calls_ = 0;
};

}  // namespace

int Run(int argc, char** argv, ShellOptions options) {
  // The process ends right after; work still in flight may hold on to it.
  auto* shell = new Shell(std::move(options));
  // The exit status of Shell::Run.
  return shell->Run(argc, argv);
}

}  // namespace fwk::desktop
