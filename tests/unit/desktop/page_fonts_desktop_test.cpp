// The page in the program's own web view module (WebKitGTK) on a private X display: each language is
// drawn with a face of its own script. Chromium's page tests cannot see this: the engines pick
// faces from the page's font list differently.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/window/assets.hpp"
#include "app/window/web_view.hpp"
#include "tests/unit/desktop/desktop_session.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Switches the page to `lang` once its selector is filled (the page's script runs), then reports through the bridge
// (command "probe_widths") the drawn widths of texts, each in a span of the page's body, so in the body's font, with
// the font size; and a fingerprint of 骨, whose Japanese and Chinese forms differ, drawn in the body's fonts and in
// each CJK face.
std::string probe_script(const std::string& lang) {
  return R"JS((function () {
  var select = document.getElementById('langSelect');
  if (!select || select.options.length === 0 || !window.__HUB_BRIDGE__ || window.__probeSent) return;
  window.__probeSent = true;
  select.value = ')JS" +
         lang + R"JS(';
  select.dispatchEvent(new Event('change'));
  requestAnimationFrame(function () {
    // Not switched yet: the next offer tries again.
    if (document.documentElement.lang !== ')JS" +
         lang + R"JS(') {
      window.__probeSent = false;
      return;
    }
    var width = function (text) {
      var span = document.createElement('span');
      span.style.whiteSpace = 'pre';
      span.textContent = text;
      document.body.appendChild(span);
      var w = span.getBoundingClientRect().width;
      span.remove();
      return w;
    };
    var glyph = function (family) {
      var canvas = document.createElement('canvas');
      canvas.width = 48;
      canvas.height = 48;
      var c = canvas.getContext('2d');
      c.font = '40px ' + family;
      c.textBaseline = 'top';
      c.fillText('\u9aa8', 4, 4);
      var data = c.getImageData(0, 0, 48, 48).data;
      var h = 0;
      for (var i = 3; i < data.length; i += 4) h = (h * 31 + data[i]) % 1000000007;
      return h;
    };
    window.__HUB_BRIDGE__.invoke('probe_widths', {
      han: glyph(getComputedStyle(document.body).fontFamily),
      han_jp: glyph('"Noto Sans CJK JP"'),
      han_sc: glyph('"Noto Sans CJK SC"'),
      lang: document.documentElement.lang,
      em: parseFloat(getComputedStyle(document.body).fontSize),
      curly: width('d\u2019a'),
      straight: width("d'a"),
      quotes: width('\u201ca\u201d'),
      plain_quotes: width('"a"'),
      dot: width('a\u00b7b'),
      plain_dot: width('a.b')
    });
  });
})();)JS";
}

// The page in the real module's view inside a window of its own, all its hub commands failing
// (nothing needs a reply to draw text), until the probe reports or the limit passes.
std::optional<json> probe_page(const std::string& lang) {
  const auto module_path = program_path().parent_path() / app::kWebViewModuleFile;
  void* handle = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    ADD_FAILURE() << "cannot load " << module_path << ": " << ::dlerror();
    return std::nullopt;
  }
  const auto entry = reinterpret_cast<app::WebViewModuleEntry>(::dlsym(handle, app::kWebViewModuleEntry));
  const app::WebViewModule* module = entry ? entry(CORVANE_VERSION) : nullptr;
  if (!module) {
    ADD_FAILURE() << "no web view module for this version in " << module_path;
    return std::nullopt;
  }

  struct State {
    std::optional<json> widths;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ~State() { g_main_loop_unref(loop); }
  };
  auto state = std::make_shared<State>();
  app::WebViewHooks hooks;
  hooks.on_message = [state](std::string text, app::BridgeReply reply) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_object() && message.value("cmd", "") == "probe_widths") {
      state->widths = message.value("args", json::object());
      g_main_loop_quit(state->loop);
      reply(true, "null");
      return;
    }
    reply(false, "not in this test");
  };
  hooks.open_external = [](std::string) {};
  hooks.post_to_gtk = [](std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  hooks.find_asset = app::find_page_asset;
  hooks.csp = std::string(app::page_csp());
  hooks.download_path = [](std::string) { return std::string(); };

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  GtkWidget* view = module->create(GTK_WINDOW(window), std::move(hooks));
  gtk_widget_show_all(window);

  // The script does nothing until the page and its bridge are there; it is offered again until then.
  struct Offer {
    const app::WebViewModule* module;
    GtkWidget* view;
    std::string script;
  };
  const guint offer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 200,
      [](gpointer data) -> gboolean {
        auto* o = static_cast<Offer*>(data);
        o->module->run_script(o->view, o->script);
        return G_SOURCE_CONTINUE;
      },
      new Offer{module, view, probe_script(lang)}, [](gpointer data) { delete static_cast<Offer*>(data); });
  const guint limit = g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      state->loop);
  g_main_loop_run(state->loop);
  g_source_remove(offer);
  g_source_remove(limit);
  gtk_widget_destroy(window);
  return state->widths;
}

TEST(DesktopPage, EachLanguageDrawsItsPunctuationWithAFaceOfItsScript) {
  DesktopSession session;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (const std::string lang : {"fr", "en", "es", "pt"}) {
    const auto widths = probe_page(lang);
    ASSERT_TRUE(widths) << lang << ": the page did not report";
    SCOPED_TRACE(lang + ": " + widths->dump());
    EXPECT_EQ(widths->value("lang", ""), lang);
    const double em = widths->value("em", 0.0);
    ASSERT_GT(em, 0.0);
    // A Latin face draws ’ “ ” · about as narrow as ' " . ; a CJK face gives each a full em.
    EXPECT_LT(widths->value("curly", 0.0) - widths->value("straight", 0.0), 0.25 * em);
    EXPECT_LT(widths->value("quotes", 0.0) - widths->value("plain_quotes", 0.0), 0.5 * em);
    EXPECT_LT(widths->value("dot", 0.0) - widths->value("plain_dot", 0.0), 0.25 * em);
  }
  // Chinese keeps its CJK face and with it the full-width punctuation of Chinese text; Han characters
  // take the Simplified Chinese forms.
  const auto zh = probe_page("zh");
  ASSERT_TRUE(zh) << "zh: the page did not report";
  SCOPED_TRACE("zh: " + zh->dump());
  EXPECT_EQ(zh->value("lang", ""), "zh");
  EXPECT_GT(zh->value("curly", 0.0) - zh->value("straight", 0.0), 0.5 * zh->value("em", 0.0));
  ASSERT_NE(zh->value("han_jp", 0), zh->value("han_sc", 0)) << "the two faces draw 骨 alike: nothing to tell apart";
  EXPECT_EQ(zh->value("han", 0), zh->value("han_sc", 0));
  // Japanese draws them in the Japanese face.
  const auto ja = probe_page("ja");
  ASSERT_TRUE(ja) << "ja: the page did not report";
  SCOPED_TRACE("ja: " + ja->dump());
  EXPECT_EQ(ja->value("lang", ""), "ja");
  EXPECT_EQ(ja->value("han", 0), ja->value("han_jp", 0));
}

}  // namespace
}  // namespace corvane::testing
