#include "app/window/desktop.hpp"

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/core.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/hub_status.hpp"
#include "app/feature_wiring.hpp"
#include "app/tray/status_notifier.hpp"
#include "app/updater/update_state.hpp"
#include "app/updater/updater_shared.hpp"
#include "app/window/assets.hpp"
#include "app/window/display_loss.hpp"
#include "app/window/page_download.hpp"
#include "app/window/web_view.hpp"
#include "app/window_events.hpp"
#include "core/base/json_reader.hpp"
#include "core/config/config_store.hpp"
#include "core/devices/scale/scale_preview.hpp"
#include "core/env/brand.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/autostart.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/platform/restart_image.hpp"
#include "core/ws/local_confirm.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{kStartTarget};

constexpr int kWidth = 900;
constexpr int kHeight = 700;
constexpr int kMinWidth = 780;
constexpr int kMinHeight = 600;

// ---- GLib log records into the hub log ----

GLogWriterOutput forward_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view message;
  std::string target = "glib";
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key(fields[i].key);
    if (fields[i].length >= 0) continue;  // only text fields
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    if (key == "MESSAGE")
      message = value;
    else if (key == "GLIB_DOMAIN")
      target = fmt::format("glib::{}", value);
  }
  logging::Level ours = logging::Level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    ours = logging::Level::error;
  else if (level & G_LOG_LEVEL_WARNING)
    ours = logging::Level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    ours = logging::Level::info;
  logging::forward_log_record(ours, target, message);
  return G_LOG_WRITER_HANDLED;
}

// ---- running code on the GTK thread ----

// process-wide: GTK runs on one thread of the process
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
    return on_gtk_do([this] { gtk_window_deiconify(window_); });
  }
  Status show() override {
    return on_gtk_do([this] {
      make_view_();
      gtk_widget_show(GTK_WIDGET(window_));
    });
  }
  Status hide() override {
    return on_gtk_do([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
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
    // Always queued for the event loop: an exit asked for before gtk_main runs (post_to_gtk would
    // then run the quit at once, on the caller's thread, outside any loop) would be lost.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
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
      if (view_) web_view_->run_script(view_, script);
    });
  }

  std::shared_ptr<MainWindow> main_;
  // None until the window is first shown (or the page is needed). GTK thread.
  const WebViewModule* web_view_ = nullptr;
  GtkWidget* view_ = nullptr;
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
  std::filesystem::path program;  // the file this process was started from
  std::function<void()> stop_recorders;
};
// process-wide: GTK's callbacks reach the one window of the process through it
Globals* g = nullptr;

// ---- the bridge ----

void on_bridge_message(const std::string& text, const BridgeReply& reply) {
  nlohmann::json message = codec::parse_json(text).value_or(nullptr);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply(false, "桥消息格式不对");
    return;
  }
  const std::string cmd = message["cmd"].get<std::string>();
  nlohmann::json args =
      message.contains("args") && !message["args"].is_null() ? message["args"] : nlohmann::json::object();
  auto reply_fn = [reply](Result<std::string> result) {
    if (result)
      reply(true, std::move(*result));
    else
      reply(false, bridge_failure_text(result.error()));
  };
  if (!g->router->route(cmd, std::move(args), reply_fn)) reply(false, not_found_text(cmd));
}

// ---- building the window ----

// The web view module beside the program; null, logged, when it cannot be loaded.
const WebViewModule* load_web_view_module() {
  std::error_code ec;
  const std::filesystem::path path =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kWebViewModuleFile;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto entry = handle ? reinterpret_cast<WebViewModuleEntry>(::dlsym(handle, kWebViewModuleEntry)) : nullptr;
  if (!entry) {
    const char* why = ::dlerror();
    kLog.error("窗口页面模块加载失败: {}: {}", path.string(), why ? why : "no entry");
    return nullptr;
  }
  const WebViewModule* module = entry(CORVANE_VERSION);
  if (!module) kLog.error("窗口页面模块加载失败: {}: not built for version {}", path.string(), CORVANE_VERSION);
  return module;
}

// The web view with its web and network processes, and the page loading in it. GTK thread.
void build_view(GtkWindow* window) {
  Desktop& desktop = *g->desktop;
  if (desktop.view_ || desktop.web_view_) return;
  desktop.web_view_ = load_web_view_module();
  if (!desktop.web_view_) return;
  auto data_dir = config::config_dir();
  WebViewHooks hooks;
  hooks.on_message = on_bridge_message;
  hooks.open_external = [](const std::string& uri) {
    if (auto opened = cmd_open_binding_site(uri); !opened) kLog.warn("打开外部链接失败: {}", opened.error().text);
  };
  hooks.post_to_gtk = post_to_gtk;
  hooks.find_asset = find_page_asset;
  hooks.csp = std::string(page_csp());
  hooks.data_dir = data_dir ? (*data_dir / "webview").string() : std::string();
  hooks.download_path = [](const std::string& suggested) {
    std::vector<std::filesystem::path> folders;
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) folders.emplace_back(downloads);
    folders.emplace_back(g_get_home_dir());
    return page_download_path(suggested, folders);
  };
  desktop.view_ = desktop.web_view_->create(window, std::move(hooks));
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
  g_timeout_add_seconds(
      2,
      [](gpointer) -> gboolean {
        if (g->desktop->view_) return G_SOURCE_REMOVE;
        if (!ws::pending_browser_grant(*g->hub)) return G_SOURCE_CONTINUE;
        on_tray_menu(*g->desktop, kTrayItemShow);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// The setup step: updater job, start at login, tray, first show.
Status setup_app(const StartFlags& flags, const StartupHooks& hooks, const env::BrandRecord& brand) {
  if (hooks.init_updater) hooks.init_updater(g->router->state().updater, g->router->task_runtime(), flags.yielded);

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
    on_tray_icon(*g->desktop, TrayIconEvent{.kind = TrayIconEvent::Kind::kClick,
                                            .button = MouseButton::kLeft,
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
    args.reserve(g->argv.size() + 1);
    for (std::string& arg : g->argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // After an upgrade the installed program, not the replaced file this process still runs.
    const std::string image = platform::restart_image(g->program);
    ::execv(image.c_str(), args.data());
    kLog.error("重启失败: {}", std::strerror(errno));  // an ERROR line is written before the call returns
  }
  ::_exit(code);
}

// The X server went away (a logout, the display server ended): the program leaves the way "退出"
// does (recorders stopped, state saved) instead of GDK's immediate _exit.
[[noreturn]] void leave_on_display_lost() {
  kLog.warn("与图形显示的连接已断开（注销或显示服务结束），按退出流程结束");
  leave(0, false);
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
  g->program = platform::own_program_path();
  g->instance = std::move(setup.instance);
  g->desktop = std::make_shared<Desktop>();
  g->stop_recorders = setup.start.hooks.stop_recorders;
  // The session ends the program with SIGTERM: it leaves the way "退出" does.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        // The watch stays: once it went, GLib would put back the default action, and a second
        // SIGTERM (a session that signals the group and the program) would end the program in the
        // middle of its exit, with the recorders' segments still open.
        static bool asked = false;
        if (!asked) {
          asked = true;
          kLog.info("收到 SIGTERM，按退出流程结束");
          g->desktop->exit(0);
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  on_x_display_lost(leave_on_display_lost);

  const env::BrandRecord brand = env::build_brand_record();
  const std::string title = brand.window_title.value_or(brand.product_name.value_or("Quillory Corvane"));

  ManagedState state;
  state.hub = setup.start.hub;
  state.startup_mode = setup.start.startup_mode;
  state.scale_previews = std::make_shared<ScalePreviews>();
  state.updater =
      std::make_shared<UpdaterShared>(g->desktop, setup.start.hub, brand.product_name.value_or("Quillory Corvane"));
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
    g_unix_fd_add(
        g->instance->listen_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
          if (g->instance->take_requests()) {
            kLog.info("重复启动：已唤起正在运行的 Corvane 窗口，本实例退出");
            on_tray_menu(*g->desktop, kTrayItemShow);
          }
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  if (auto ready = setup_app(setup.start.flags, setup.start.hooks, brand); !ready) {
    fatal_exit(setup_failure_text(ready.error()));
  }

  gtk_main();
  leave(g->desktop->exit_code_.load(), g->desktop->restart_.load());
}

}  // namespace corvane::app
