#include "app/window_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_support.hpp"

namespace corvane::app {
namespace {

using testing::FakeApp;
using Ops = std::vector<std::string>;

struct IconCase {
  const char* name;
  Result<bool> minimized;
  Result<bool> visible;
  Ops expected;
};

TEST(TrayIcon, LeftReleaseDecisionTable) {
  const std::vector<IconCase> cases = {
      {"minimised", true, true, {"unminimize", "show", "focus"}},
      {"visible", false, true, {"hide"}},
      {"hidden", false, false, {"show", "focus"}},
      {"both_queries_fail", fail("x"), fail("x"), {"show", "focus"}},
      {"minimised_query_fails", fail("x"), true, {"hide"}},
      {"visible_query_fails", true, fail("x"), {"unminimize", "show", "focus"}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.main_window->minimized = c.minimized;
    app.main_window->visible = c.visible;
    on_tray_icon(app, TrayIconEvent{});
    EXPECT_EQ(app.main_window->ops, c.expected) << c.name;
  }
}

TEST(TrayIcon, OtherButtonsStatesAndKindsDoNothing) {
  for (const TrayIconEvent event :
       {TrayIconEvent{TrayIconEvent::Kind::kClick, MouseButton::kLeft, MouseButtonState::kDown},
        TrayIconEvent{TrayIconEvent::Kind::kClick, MouseButton::kRight, MouseButtonState::kUp},
        TrayIconEvent{TrayIconEvent::Kind::kDoubleClick, MouseButton::kLeft, MouseButtonState::kUp},
        TrayIconEvent{TrayIconEvent::Kind::kEnter, MouseButton::kLeft, MouseButtonState::kUp}}) {
    FakeApp app;
    app.main_window->visible = true;
    on_tray_icon(app, event);
    EXPECT_TRUE(app.main_window->ops.empty());
  }
}

TEST(TrayIcon, MissingWindowDoesNothing) {
  FakeApp app;
  auto window = app.main_window;
  app.main_window = nullptr;
  on_tray_icon(app, TrayIconEvent{});
  on_tray_menu(app, "show");
  EXPECT_TRUE(window->ops.empty());
  EXPECT_TRUE(app.exits.empty());
}

TEST(TrayMenu, ShowRaisesQuitExitsOthersIgnored) {
  FakeApp app;
  app.main_window->minimized = true;
  app.main_window->fail_ops = true;  // failures do not stop the remaining steps
  on_tray_menu(app, "show");
  EXPECT_EQ(app.main_window->ops, (Ops{"unminimize", "show", "focus"}));
  EXPECT_TRUE(app.exits.empty());

  on_tray_menu(app, "Quit");
  on_tray_menu(app, "");
  EXPECT_TRUE(app.exits.empty());
  on_tray_menu(app, "quit");
  EXPECT_EQ(app.exits, (std::vector<int>{0}));
  EXPECT_EQ(app.main_window->ops.size(), 3u);
}

TEST(CloseRequest, IsCancelledAndTheWindowHidden) {
  testing::FakeWindow window;
  EXPECT_TRUE(on_window_event(window, WindowEvent::kCloseRequested));
  EXPECT_EQ(window.ops, (Ops{"hide"}));
  EXPECT_FALSE(on_window_event(window, WindowEvent::kOther));
  EXPECT_EQ(window.ops.size(), 1u);
}

}  // namespace
}  // namespace corvane::app
