#include "app/window/desktop.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/hub_status.hpp"
#include "app/feature_wiring.hpp"
#include "app/tray/status_notifier.hpp"
#include "app/updater/update_state.hpp"
#include "app/window/assets.hpp"
#include "app/window_events.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/scale/scale_preview.hpp"
#include "core/env/brand.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/autostart.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/ws/local_confirm.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{kStartTarget};

constexpr std::string_view kPageRoot = "hub://app/";
constexpr int kWidth = 900;
constexpr int kHeight = 700;
constexpr int kMinWidth = 780;
constexpr int kMinHeight = 600;

// Defines window.__HUB_BRIDGE__ in our own top-level page only.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'hub:') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.hub;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var listeners = Object.create(null);
  function deliver(name, payloadText) {
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (h) {
      try { h(payload); } catch (e) { console.error('listener of ' + name + ' failed:', e); }
    });
  }
  Object.defineProperty(window, '__HUB_BRIDGE__', {
    value: Object.freeze({
      invoke: function (cmd, args) {
        return post({ cmd: String(cmd), args: args == null ? {} : args }).then(function (text) {
          return JSON.parse(text);
        });
      },
      listen: function (name, h) {
        if (typeof h !== 'function') return;
        (listeners[name] = listeners[name] || []).push(h);
      }
    })
  });
  Object.defineProperty(window, '__HUB_BRIDGE_DELIVER__', { value: deliver });
})();)JS";

// ---- GLib log records into the hub log ----

GLogWriterOutput forward_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view message;
  std::string target = "glib";
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key(fields[i].key);
    if (fields[i].length >= 0) continue;  // only text fields
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    if (key == "MESSAGE") message = value;
    else if (key == "GLIB_DOMAIN") target = fmt::format("glib::{}", value);
  }
  logging::Level ours = logging::Level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ours = logging::Level::error;
  else if (level & G_LOG_LEVEL_WARNING) ours = logging::Level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ours = logging::Level::info;
  logging::forward_log_record(ours, target, message);
  return G_LOG_WRITER_HANDLED;
}

// ---- running code on the GTK thread ----

std::thread::id g_gtk_thread;

void post_to_gtk(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the GTK thread and waits for its result (at most 5 s; then the failure text).
template <class T>
Result<T> on_gtk(std::function<Result<T>()> fn) {
  if (std::this_thread::get_id() == g_gtk_thread) return fn();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  post_to_gtk([fn = std::move(fn), promise] { promise->set_value(fn()); });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return fail("窗口线程没有应答");
  return future.get();
}

Status on_gtk_do(std::function<void()> fn) {
  auto done = on_gtk<std::monostate>([fn = std::move(fn)]() -> Result<std::monostate> {
    fn();
    return std::monostate{};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// ---- window `main` ----

class MainWindow final : public AppWindow {
 public:
  // `make_view` puts the web view into the window; it runs before every show and does its work once.
  MainWindow(GtkWindow* window, std::function<void()> make_view) : window_(window), make_view_(std::move(make_view)) {
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<MainWindow*>(self)->on_mapped();
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<MainWindow*>(self)->viewable_ = false;
                       return FALSE;
                     }),
                     this);
  }

  Status unminimize() override {
    return on_gtk_do([this] {
               gtk_window_deiconify(window_);
    });
  }
  Status show() override {
    return on_gtk_do([this] {
               make_view_();
               gtk_widget_show(GTK_WIDGET(window_));
    });
  }
  Status hide() override {
    return on_gtk_do([this] {
               gtk_widget_hide(GTK_WIDGET(window_));
    });
  }
  Status set_focus() override {
    return on_gtk_do([this] {
               // Input focus needs a viewable window: until the map arrives, focus is owed.
               if (viewable_) {
                 gtk_window_present(window_);
               } else {
                 focus_owed_ = true;
               }
    });
  }
  Result<bool> is_minimized() override {
    return on_gtk<bool>([this]() -> Result<bool> {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      if (!gdk) return false;
      return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  Result<bool> is_visible() override {
    return on_gtk<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; });
  }

 private:
  void on_mapped() {
    viewable_ = true;
    if (!focus_owed_) return;
    focus_owed_ = false;
    gtk_window_present(window_);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  }

  GtkWindow* window_;
  std::function<void()> make_view_;
  bool viewable_ = false;
  bool focus_owed_ = false;
};

// ---- the application ----

class Desktop final : public AppHandle {
 public:
  std::shared_ptr<AppWindow> window(std::string_view label) override {
    if (label != kMainWindow) return nullptr;
    return main_;
  }
  void exit(int code) override {
    exit_code_.store(code);
    post_to_gtk([] { gtk_main_quit(); });
  }
  void restart() override {
    restart_.store(true);
    exit(0);
  }
  void emit(std::string_view event, const Json& payload) override {
    const auto literal = [](std::string_view text) {
      return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string payload_text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string script = fmt::format("window.__HUB_BRIDGE_DELIVER__ && window.__HUB_BRIDGE_DELIVER__({}, {});",
                                     literal(event), literal(payload_text));
    post_to_gtk([this, script = std::move(script)] {
      if (!view_) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  std::shared_ptr<MainWindow> main_;
  WebKitWebView* view_ = nullptr;  // none until the window is first shown (or the page is needed)
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
};

// Process-lifetime objects the GTK callbacks reach.
struct Globals {
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<hub::HubState> hub;
  std::unique_ptr<CommandRouter> router;
  std::unique_ptr<platform::SingleInstance> instance;
  std::shared_ptr<StatusNotifierTray> tray;
  std::vector<std::string> argv;
  std::function<void()> stop_recorders;
};
Globals* g = nullptr;

// ---- hub:// ----

void serve_hub_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri(webkit_uri_scheme_request_get_uri(request));
  const PageAsset* asset = nullptr;
  if (uri.starts_with(kPageRoot)) {
    std::string_view path = uri.substr(kPageRoot.size());
    path = path.substr(0, path.find_first_of("?#"));
    asset = find_page_asset(path);
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(page_csp());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only our own pages load inside; web addresses go to the desktop's browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && std::string_view(uri).starts_with(kPageRoot)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    if (auto opened = cmd_open_binding_site(uri); !opened) kLog.warn("打开外部链接失败: {}", opened.error().text);
  }
  return TRUE;
}

// ---- the bridge ----

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void answer(std::shared_ptr<PendingReply> pending, Result<std::string> result) {
  post_to_gtk([pending, result = std::move(result)] {
    if (result) {
      JSCValue* value = jsc_value_new_string(pending->context, result->c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending->reply, result.error().text.c_str());
    }
  });
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
      [](PendingReply* p) {
        // The last holder may be the command thread; WebKit objects are let go on the GTK thread.
        auto release = [p] {
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->context);
          delete p;
        };
        if (std::this_thread::get_id() == g_gtk_thread) release();
        else post_to_gtk(release);
      });
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(pending, fail("桥消息格式不对"));
    return TRUE;
  }
  const std::string cmd = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") && !message["args"].is_null() ? message["args"] : nlohmann::json::object();
  auto reply_fn = [pending](Result<std::string> result) { answer(pending, std::move(result)); };
  if (!g->router->route(cmd, std::move(args), reply_fn)) answer(pending, fail(not_found_text(cmd)));
  return TRUE;
}

// ---- building the window ----

// The web engine's defaults are a browser's: caches sized for many sites and a memory ceiling
// taken from the machine's RAM. Ours is one local page, mostly hidden in the tray, so its
// processes give memory back early: past a third of this limit they drop caches and collect
// garbage, past half they do so hard. They are never killed for it.
constexpr unsigned kPageMemoryLimitMiB = 120;

WebKitMemoryPressureSettings* page_memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kPageMemoryLimitMiB);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 5.0);
  return settings;
}

// Without a GPU render node, "hardware" acceleration runs on a software GL and only costs memory.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The web view with its web and network processes, and the page loading in it. GTK thread.
void build_view(GtkWindow* window) {
  if (g->desktop->view_) return;
  auto data_dir = config::config_dir();
  const std::string base = data_dir ? (*data_dir / "webview").string() : std::string();
  WebKitMemoryPressureSettings* memory = page_memory_settings();
  // Read when the network process starts, which is after this.
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  // The page keeps its preferences in localStorage, so the data stays on disk; the cache model
  // below keeps no HTTP cache, in memory or on disk.
  WebKitWebsiteDataManager* data =
      base.empty() ? webkit_website_data_manager_new(nullptr)
                   : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                     (base + "/cache").c_str(), nullptr);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "hub", serve_hub_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "hub");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "hub", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::hub", G_CALLBACK(on_bridge_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  // One page and no navigation: nothing to keep for going back.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  g->desktop->view_ = view;
  const std::string start = fmt::format("{}index.html", kPageRoot);
  webkit_web_view_load_uri(view, start.c_str());
}

// Window `main`, hidden and still empty: its web view comes with the first show.
GtkWindow* build_window(const std::string& title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     return on_window_event(*g->desktop->main_, WindowEvent::kCloseRequested) ? TRUE : FALSE;
                   }),
                   nullptr);
  return GTK_WINDOW(window);
}

// Whether the page must run although the window may never be shown: an installed version waits
// for its health confirmation, which the page's ready signal starts.
bool page_needed_while_hidden(const StartFlags& flags) {
  if (flags.yielded) return false;
  auto dir = config::config_dir();
  return dir && awaits_health_confirmation(*dir, CORVANE_VERSION);
}

// Until the page runs, a browser grant that waits for the operator brings the window forward, as
// the page does (it looks every 2 s, in the tray too); the first show then loads the page.
void watch_grants_until_page() {
  g_timeout_add_seconds(2, [](gpointer) -> gboolean {
    if (g->desktop->view_) return G_SOURCE_REMOVE;
    if (!ws::pending_browser_grant(*g->hub)) return G_SOURCE_CONTINUE;
    on_tray_menu(*g->desktop, kTrayItemShow);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// The setup step: updater job, start at login, tray, first show.
Status setup_app(const StartFlags& flags, const std::shared_ptr<hub::HubState>& hub, const StartupHooks& hooks,
                 const env::BrandRecord& brand) {
  if (hooks.init_updater) hooks.init_updater(g->desktop, hub, flags.yielded);

  const std::string product = brand.product_name.value_or("Quillory Corvane");
  const std::string identifier = brand.identifier.value_or("com.quillory.corvane");
  if (flags.yielded) {
    kLog.info("让行态：跳过开机自启注册（autolaunch enable）");
  } else {
    (void)platform::enable_autostart(identifier + ".desktop", product);
  }

  TrayOptions tray;
  tray.id = identifier;
  tray.title = product;
  tray.menu = {{std::string(kTrayItemShow), "显示主窗口"}, {std::string(kTrayItemQuit), "退出"}};
  tray.icon_png = tray_icon_png();
  tray.on_menu = [](std::string_view id) { on_tray_menu(*g->desktop, id); };
  tray.on_activate = [] {
    on_tray_icon(*g->desktop, TrayIconEvent{.kind = TrayIconEvent::Kind::kClick, .button = MouseButton::kLeft,
                                            .state = MouseButtonState::kUp});
  };
  auto built = StatusNotifierTray::create(std::move(tray));
  if (!built) return std::unexpected(built.error());
  g->tray = std::move(*built);
  if (hooks.set_update_tray_tooltip) hooks.set_update_tray_tooltip(g->router->state().updater, g->tray);

  if (flags.show_window && !flags.minimized) {
    (void)g->desktop->main_->show();
    (void)g->desktop->main_->set_focus();
  }
  return {};
}

[[noreturn]] void leave(int code, bool restart) {
  // Recorders first, so that ffmpeg closes the segments it writes; the sweep kills what is left.
  if (g->stop_recorders) g->stop_recorders();
  platform::run_capture_sweep(2);
  // The "quit" caller still gets its answer.
  if (g->tray) g->tray->flush();
  // _exit and exec run no destructors: the temporary folders go now.
  platform::remove_process_temp_folders();
  // Neither _exit nor exec writes what the log thread still holds.
  logging::flush_log();
  if (restart) {
    // Nothing of ours may leak into the new image (the API port, the instance lock).
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    std::vector<char*> args;
    for (std::string& arg : g->argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    kLog.error("重启失败: {}", std::strerror(errno));  // an ERROR line is written before the call returns
  }
  ::_exit(code);
}

}  // namespace

void prepare_toolkit_environment() {
  // GTK sets up GL for its windows when it opens the display (on a machine without a GPU, the
  // software renderer with its compiler). Our window only shows the web view, which draws
  // without GL there (hardware acceleration off, build_view), so nothing would use it.
  if (!has_render_node()) ::setenv("GDK_GL", "disable", 0);
}

void run_desktop(DesktopSetup setup) {
  g_log_set_writer_func(forward_glib_record, nullptr, nullptr);
  g_gtk_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) fatal_exit("Corvane 启动失败: 无法打开图形显示（DISPLAY）");

  g = new Globals;
  g->argv = std::move(setup.argv);
  g->instance = std::move(setup.instance);
  g->desktop = std::make_shared<Desktop>();
  g->stop_recorders = setup.start.hooks.stop_recorders;
  // The session ends the program with SIGTERM: it leaves the way "退出" does.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        kLog.info("收到 SIGTERM，按退出流程结束");
        g->desktop->exit(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);

  const env::BrandRecord brand = env::build_brand_record();
  const std::string title = brand.window_title.value_or(brand.product_name.value_or("Quillory Corvane"));

  ManagedState state;
  state.hub = setup.start.hub;
  state.startup_mode = setup.start.startup_mode;
  state.scale_previews = std::make_shared<ScalePreviews>();
  state.updater = std::make_shared<UpdaterShared>(g->desktop, setup.start.hub, brand.product_name.value_or("Quillory Corvane"));
  state.app = g->desktop;
  g->router = std::make_unique<CommandRouter>(std::move(state));
  wire_features(*g->router);

  GtkWindow* window = build_window(title);
  g->desktop->main_ = std::make_shared<MainWindow>(window, [window] { build_view(window); });
  g->hub = setup.start.hub;
  if (page_needed_while_hidden(setup.start.flags)) {
    build_view(window);
  } else if (!setup.start.flags.yielded) {
    watch_grants_until_page();
  }

  if (g->instance) {
    g_unix_fd_add(g->instance->listen_fd(), G_IO_IN,
                  [](gint, GIOCondition, gpointer) -> gboolean {
                    if (g->instance->take_requests()) {
                      kLog.info("重复启动：已唤起正在运行的 Corvane 窗口，本实例退出");
                      on_tray_menu(*g->desktop, kTrayItemShow);
                    }
                    return G_SOURCE_CONTINUE;
                  },
                  nullptr);
  }

  if (auto ready = setup_app(setup.start.flags, setup.start.hub, setup.start.hooks, brand); !ready) {
    if (ready.error().text == "托盘图标解码失败") fatal_exit(ready.error().text);
    fatal_exit(fmt::format("Corvane 启动失败: {}", ready.error().text));
  }

  gtk_main();
  leave(g->desktop->exit_code_.load(), g->desktop->restart_.load());
}

}  // namespace corvane::app
