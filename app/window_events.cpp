/*
 * Turns tray and window events into window calls: a close request only hides the window, so the
 * tray can bring it back, and the quit item alone exits.
 */
#include "app/window_events.hpp"

namespace corvane::app {
namespace {

// A failed query counts as false; if both fail, a tray click shows the window.
bool query(Result<bool> answer) { return answer.has_value() && *answer; }

void restore(AppWindow& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace

void on_tray_menu(AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayItemShow) {
    if (auto window = app.window(kMainWindow)) restore(*window);
  } else if (item_id == kTrayItemQuit) {
    app.exit(0);
  }
}

void on_tray_icon(AppHandle& app, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::kClick || event.button != MouseButton::kLeft ||
      event.state != MouseButtonState::kUp) {
    return;
  }
  auto window = app.window(kMainWindow);
  if (!window) return;
  const bool minimized = query(window->is_minimized());
  const bool visible = query(window->is_visible());
  // Tested first: a minimised window may also report itself visible, and would then be hidden.
  if (minimized) {
    restore(*window);
  } else if (visible) {
    (void)window->hide();
  } else {
    (void)window->show();
    (void)window->set_focus();
  }
}

bool on_window_event(AppWindow& window, WindowEvent event) {
  if (event != WindowEvent::kCloseRequested) return false;
  (void)window.hide();
  // Cancels the close even when hiding failed.
  return true;
}

}  // namespace corvane::app
