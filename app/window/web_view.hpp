#pragma once
// The web view of window `main`, built as a module of its own (libcorvane_web_view.so beside the
// program) and loaded at the first show: the web engine's libraries come with it, so a program that
// stays in the tray never maps them. Everything here runs on the GTK thread unless it says otherwise.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "app/window/assets.hpp"

namespace corvane::app {

inline constexpr std::string_view kPageRoot = "hub://app/";
inline constexpr const char* kWebViewModuleFile = "libcorvane_web_view.so";
inline constexpr const char* kWebViewModuleEntry = "corvane_web_view_module";

// The answer to one message of the page: called once, from any thread, with the reply's text, or
// with `ok` false and the error text.
using BridgeReply = std::function<void(bool ok, std::string text)>;

// What the program gives the web view.
struct WebViewHooks {
  // A message of the page's bridge as JSON text, and its answer.
  std::function<void(std::string json, BridgeReply reply)> on_message;
  // A link to an address outside our pages, for the desktop's browser.
  std::function<void(std::string uri)> open_external;
  // Runs a function on the GTK thread; any thread.
  std::function<void(std::function<void()>)> post_to_gtk;
  // The asset of a hub://app/ path (null when unknown) and the policy sent with every asset.
  const PageAsset* (*find_asset)(std::string_view path) = nullptr;
  std::string csp;
  std::string data_dir;  // the web engine's data folder; empty keeps nothing on disk
};

struct WebViewModule {
  // Puts the web view into `window` and starts loading the page; returns the view.
  GtkWidget* (*create)(GtkWindow* window, WebViewHooks hooks);
  // Runs a script in the page of a view made by `create`.
  void (*run_script)(GtkWidget* view, const std::string& script);
};

// The module's entry: null unless the module was built for this version of the program (a running
// program may find the module of a newer package beside it).
using WebViewModuleEntry = const WebViewModule* (*)(const char* program_version);

// Without a GPU render node, GL runs on a software renderer: it only costs memory.
inline bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace corvane::app
