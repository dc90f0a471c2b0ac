#include "app/tray/status_notifier.hpp"

#include <mutex>

#include <unistd.h>

#include <fmt/core.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "core/logging/logging.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{"quillory_corvane::tray"};

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)XML";

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;  // ARGB32, network byte order
};

Result<Pixmap> decode_icon(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return fail(ErrorKind::kBuiltInAssetBroken, std::string(kTrayIconUndecodable));
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    g_object_unref(loader);
    return fail(ErrorKind::kBuiltInAssetBroken, std::string(kTrayIconUndecodable));
  }
  Pixmap out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.argb.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      out.argb.push_back(channels == 4 ? p[3] : 255);
      out.argb.push_back(p[0]);
      out.argb.push_back(p[1]);
      out.argb.push_back(p[2]);
    }
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

struct StatusNotifierTray::Impl {
  TrayOptions options;
  Pixmap pixmap;
  std::mutex tooltip_mutex;  // the updater may change it from its own thread
  std::string tooltip;
  std::string bus_name;

  std::string current_tooltip() {
    std::lock_guard lock(tooltip_mutex);
    return tooltip;
  }
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watch = 0;
  bool warned_no_watcher = false;
  guint revision = 1;

  ~Impl() {
    if (watch) g_bus_unwatch_name(watch);
    if (bus && item_registration) g_dbus_connection_unregister_object(bus, item_registration);
    if (bus && menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  GVariant* pixmap_variant() const {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    return g_variant_builder_end(&pixmaps);
  }

  // Menu ids on the bus: 0 the root, then 1.. for the items in order.
  GVariant* item_properties(int index) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (index == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const TrayMenuItem& item = options.menu[static_cast<std::size_t>(index - 1)];
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  bool known_id(int id) const { return id >= 0 && id <= static_cast<int>(options.menu.size()); }

  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (int i = 1; i <= static_cast<int>(options.menu.size()); ++i) {
        g_variant_builder_add(&children, "v", layout(i, depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, item_properties(id), g_variant_builder_end(&children));
  }

  void menu_event(int id, const char* event_id) {
    if (std::string_view(event_id) != "clicked" || id < 1 || id > static_cast<int>(options.menu.size())) return;
    if (options.on_menu) options.on_menu(options.menu[static_cast<std::size_t>(id - 1)].id);
  }

  void register_with_watcher() {
    g_dbus_connection_call(
        bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          if (error) {
            kLog.warn("托盘注册到 StatusNotifierWatcher 失败: {}", error->message);
            g_error_free(error);
          }
        },
        nullptr);
  }
};

namespace {

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                       GError**, gpointer data) {
  auto* impl = static_cast<StatusNotifierTray::Impl*>(data);
  const std::string_view prop(name);
  if (std::string_view(interface) == "com.canonical.dbusmenu") {
    if (prop == "Version") return g_variant_new_uint32(3);
    if (prop == "TextDirection") return g_variant_new_string("ltr");
    if (prop == "Status") return g_variant_new_string("normal");
    if (prop == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
  if (prop == "Category") return g_variant_new_string("ApplicationStatus");
  if (prop == "Id") return g_variant_new_string(impl->options.id.c_str());
  if (prop == "Title") return g_variant_new_string(impl->options.title.c_str());
  if (prop == "Status") return g_variant_new_string("Active");
  if (prop == "WindowId") return g_variant_new_int32(0);
  if (prop == "IconName" || prop == "OverlayIconName" || prop == "AttentionIconName" || prop == "IconThemePath") {
    return g_variant_new_string("");
  }
  if (prop == "IconPixmap") return impl->pixmap_variant();
  if (prop == "ToolTip") {
    GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    const std::string tooltip = impl->current_tooltip();
    return g_variant_new("(s@a(iiay)ss)", "", empty, tooltip.c_str(), "");
  }
  if (prop == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (prop == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusNotifierTray::Impl*>(data);
  const std::string_view name(method);
  if (std::string_view(interface) == "org.kde.StatusNotifierItem") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate" && impl->options.on_activate) impl->options.on_activate();
    return;
  }
  if (name == "GetLayout") {
    gint parent = 0;
    gint depth = -1;
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    if (!impl->known_id(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId", "unknown id");
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", impl->revision, impl->layout(parent, depth)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (impl->known_id(id)) g_variant_builder_add(&out, "(i@a{sv})", id, impl->item_properties(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    gint id = 0;
    const gchar* prop = nullptr;
    g_variant_get(params, "(i&s)", &id, &prop);
    GVariant* value = nullptr;
    if (impl->known_id(id)) {
      GVariant* props = g_variant_ref_sink(impl->item_properties(id));
      value = g_variant_lookup_value(props, prop, nullptr);
      g_variant_unref(props);
    }
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty", prop);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  } else if (name == "Event") {
    gint id = 0;
    const gchar* event_id = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
    const std::string event(event_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    impl->menu_event(id, event.c_str());
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<int, std::string>> accepted;
    gint id = 0;
    const gchar* event_id = nullptr;
    GVariant* value = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, &value, &timestamp)) {
      if (impl->known_id(id))
        accepted.emplace_back(id, event_id);
      else
        g_variant_builder_add(&errors, "i", id);
      g_variant_unref(value);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [item, event] : accepted) impl->menu_event(item, event.c_str());
  } else if (name == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

const GDBusInterfaceVTable kVTable = {method_call, get_property, nullptr, {}};

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierTray::~StatusNotifierTray() = default;

Result<std::shared_ptr<StatusNotifierTray>> StatusNotifierTray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  auto pixmap = decode_icon(options.icon_png);
  if (!pixmap) return std::unexpected(pixmap.error());
  impl->pixmap = std::move(*pixmap);
  impl->tooltip = options.title;
  impl->options = std::move(options);

  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) {
    const std::string text = fmt::format("无法连接会话总线: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return fail(text);
  }
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!impl->node) {
    const std::string text = fmt::format("托盘接口描述无效: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return fail(text);
  }
  Impl* raw = impl.get();
  impl->item_registration = g_dbus_connection_register_object(impl->bus, kItemPath, impl->node->interfaces[0], &kVTable,
                                                              raw, nullptr, &error);
  if (impl->item_registration) {
    impl->menu_registration = g_dbus_connection_register_object(impl->bus, kMenuPath, impl->node->interfaces[1],
                                                                &kVTable, raw, nullptr, &error);
  }
  if (!impl->item_registration || !impl->menu_registration) {
    const std::string text = fmt::format("托盘对象导出失败: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return fail(text);
  }
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  GVariant* owned =
      g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", impl->bus_name.c_str(), 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    const std::string text = fmt::format("托盘总线名申请失败: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return fail(text);
  }
  g_variant_unref(owned);

  impl->watch = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->warned_no_watcher) return;
        self->warned_no_watcher = true;
        kLog.warn("会话总线上没有 StatusNotifierWatcher，托盘图标在它出现后注册");
      },
      raw, nullptr);
  return std::shared_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(impl)));
}

void StatusNotifierTray::set_tooltip(std::string text) {
  {
    std::lock_guard lock(impl_->tooltip_mutex);
    impl_->tooltip = std::move(text);
  }
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                nullptr);
}

}  // namespace corvane::app

namespace corvane::app {

void StatusNotifierTray::flush() {
  if (impl_->bus) g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

}  // namespace corvane::app
