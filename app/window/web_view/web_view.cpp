// The web view module (libcorvane_web_view.so): the only code that links the web engine. The
// program loads it at the first show of window `main`; see app/window/web_view.hpp.
#include "app/window/web_view.hpp"

#include <memory>
#include <string>
#include <utility>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace corvane::app {
namespace {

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

// ---- hub:// ----

void serve_hub_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto& hooks = *static_cast<const WebViewHooks*>(data);
  std::string_view uri(webkit_uri_scheme_request_get_uri(request));
  const PageAsset* asset = nullptr;
  if (uri.starts_with(kPageRoot)) {
    std::string_view path = uri.substr(kPageRoot.size());
    path = path.substr(0, path.find_first_of("?#"));
    asset = hooks.find_asset(path);
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", hooks.csp.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only our own pages load inside; web addresses go to the desktop's browser.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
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
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_blob_url(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    static_cast<const WebViewHooks*>(data)->open_external(uri);
  }
  return TRUE;
}

// ---- downloads: only files the page made itself ----

gboolean decide_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  const auto& hooks = *static_cast<const WebViewHooks*>(data);
  const std::string path = hooks.download_path ? hooks.download_path(suggested ? suggested : "") : std::string();
  gchar* uri = path.empty() ? nullptr : g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The file was just made for this download and is still empty.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !is_page_blob_url(uri)) {
    g_warning("download refused: %s", uri ? uri : "");
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_download_destination), data);
}

// ---- the bridge ----

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& hooks = *static_cast<const WebViewHooks*>(data);
  auto post = hooks.post_to_gtk;
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
      [post](PendingReply* p) {
        // The last holder may be the command thread; WebKit objects are let go on the GTK thread.
        auto release = [p] {
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->context);
          delete p;
        };
        if (g_main_context_is_owner(g_main_context_default()))
          release();
        else
          post(release);
      });
  char* text = jsc_value_to_json(value, 0);
  std::string json = text ? text : "";
  g_free(text);
  hooks.on_message(std::move(json), [pending, post](bool ok, std::string result) {
    post([pending, ok, result = std::move(result)] {
      if (ok) {
        JSCValue* answer = jsc_value_new_string(pending->context, result.c_str());
        webkit_script_message_reply_return_value(pending->reply, answer);
        g_object_unref(answer);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, result.c_str());
      }
    });
  });
  return TRUE;
}

// ---- the view ----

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

GtkWidget* create_view(GtkWindow* window, WebViewHooks given) {
  // The view lives as long as the process: so do the hooks its callbacks reach.
  auto* hooks = new WebViewHooks(std::move(given));
  const std::string& base = hooks->data_dir;
  WebKitMemoryPressureSettings* memory = page_memory_settings();
  // Read when the network process starts, which is after this.
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  // The page keeps its preferences in localStorage, so the data stays on disk; the cache model
  // below keeps no HTTP cache, in memory or on disk.
  WebKitWebsiteDataManager* data =
      base.empty() ? webkit_website_data_manager_new(nullptr)
                   : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                     (base + "/cache").c_str(), nullptr);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "hub", serve_hub_scheme, hooks, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "hub");
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), hooks);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "hub", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::hub", G_CALLBACK(on_bridge_message), hooks);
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
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), hooks);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  const std::string start = std::string(kPageRoot) + "index.html";
  webkit_web_view_load_uri(view, start.c_str());
  return GTK_WIDGET(view);
}

void run_script(GtkWidget* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

constexpr WebViewModule kModule{create_view, run_script};

}  // namespace
}  // namespace corvane::app

extern "C" __attribute__((visibility("default"))) const corvane::app::WebViewModule* corvane_web_view_module(
    const char* program_version) {
  if (!program_version || std::string_view(program_version) != CORVANE_VERSION) return nullptr;
  return &corvane::app::kModule;
}
