// Stands in for the program's web view module (app/window/web_view.hpp): in place of the page it
// makes the window calls named in CORVANE_TEST_PAGE_CALLS (command names, one per line, each with
// empty arguments) through the bridge as soon as the view is made, one after the other, and
// appends each answer to the file CORVANE_TEST_PAGE_RECORD ("ok <text>" or "error <text>", a
// line each). Lets the desktop tests drive a command of the real program without a page. The first
// call goes out while the view is made, which may be before the program's event loop runs. A line
// "@wait <path>" is no call: it records "waiting <path>" and holds the next call back until that
// file exists (the test changes something meanwhile).
#include <cstdlib>
#include <filesystem>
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

void call_next(const std::shared_ptr<Calls>& calls);

// Looks for the file every 20 ms on the event loop; the next call goes once it is there.
void wait_for_file(const std::shared_ptr<Calls>& calls, std::string path) {
  struct Waiting {
    std::shared_ptr<Calls> calls;
    std::string path;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto* waiting = static_cast<Waiting*>(data);
        if (!std::filesystem::exists(waiting->path)) return G_SOURCE_CONTINUE;
        call_next(waiting->calls);
        return G_SOURCE_REMOVE;
      },
      new Waiting{calls, std::move(path)}, [](gpointer data) { delete static_cast<Waiting*>(data); });
}

// Makes the next call; its answer makes the one after it.
void call_next(const std::shared_ptr<Calls>& calls) {
  if (calls->next >= calls->names.size()) return;
  const std::string name = calls->names[calls->next++];
  if (constexpr std::string_view kWait = "@wait "; name.starts_with(kWait)) {
    const std::string path = name.substr(kWait.size());
    if (!calls->record.empty()) std::ofstream(calls->record, std::ios::app) << "waiting " << path << '\n';
    wait_for_file(calls, path);
    return;
  }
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
