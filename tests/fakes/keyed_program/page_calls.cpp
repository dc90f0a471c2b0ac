// Stands in for the program's web view module (app/window/web_view.hpp): in place of the page it
// makes the window calls named in CORVANE_TEST_PAGE_CALLS (command names, one per line, each with
// empty arguments) through the bridge as soon as the view is made, one after the other, and
// appends each answer to the file CORVANE_TEST_PAGE_RECORD ("ok <text>" or "error <text>", a
// line each). Lets the desktop tests drive a command of the real program without a page. The first
// call goes out while the view is made, which may be before the program's event loop runs.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "app/window/web_view.hpp"

namespace {

using corvane::app::WebViewHooks;

struct Calls {
  WebViewHooks hooks;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string record;
};

void record_answer(const std::string& path, bool ok, const std::string& text) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << (ok ? "ok " : "error ") << text << '\n';
}

// Makes the next call; its answer makes the one after it.
void call_next(const std::shared_ptr<Calls>& calls) {
  if (calls->next >= calls->names.size()) return;
  const std::string name = calls->names[calls->next++];
  calls->hooks.on_message(R"({"cmd":")" + name + R"(","args":{}})", [calls](bool ok, std::string text) {
    record_answer(calls->record, ok, text);
    calls->hooks.post_to_gtk([calls] { call_next(calls); });
  });
}

GtkWidget* create(GtkWindow* window, WebViewHooks hooks) {
  auto calls = std::make_shared<Calls>();
  calls->hooks = std::move(hooks);
  if (const char* record = std::getenv("CORVANE_TEST_PAGE_RECORD")) calls->record = record;
  std::istringstream names(std::getenv("CORVANE_TEST_PAGE_CALLS") ? std::getenv("CORVANE_TEST_PAGE_CALLS") : "");
  for (std::string line; std::getline(names, line);) {
    if (!line.empty()) calls->names.push_back(line);
  }
  GtkWidget* view = gtk_label_new("page calls");
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  calls->hooks.post_to_gtk([calls] { call_next(calls); });
  return view;
}

void run_script(GtkWidget*, const std::string&) {}

constexpr corvane::app::WebViewModule kModule{create, run_script};

}  // namespace

extern "C" __attribute__((visibility("default"))) const corvane::app::WebViewModule* corvane_web_view_module(
    const char* program_version) {
  if (!program_version || std::string_view(program_version) != CORVANE_VERSION) return nullptr;
  return &kModule;
}
