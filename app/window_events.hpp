#pragma once
// The tray menu, tray icon and close-request decisions of the main window, against the AppHandle.
// The window toolkit calls them on its own thread; failures of the window operations are ignored.
#include <cstdint>
#include <string_view>

#include "app/app_handle.hpp"

namespace corvane::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayItemShow = "show";
inline constexpr std::string_view kTrayItemQuit = "quit";

enum class MouseButton : std::uint8_t { kLeft, kRight, kMiddle };
enum class MouseButtonState : std::uint8_t { kUp, kDown };

struct TrayIconEvent {
  enum class Kind : std::uint8_t { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  MouseButtonState state = MouseButtonState::kUp;
};

enum class WindowEvent : std::uint8_t { kCloseRequested, kOther };

// "show": un-minimise, show and focus window `main`; "quit": exit(0); other ids: nothing.
void on_tray_menu(AppHandle& app, std::string_view item_id);

// Release of the left button: minimised -> restore, show, focus; visible -> hide; else show, focus.
void on_tray_icon(AppHandle& app, const TrayIconEvent& event);

// A close request hides the window instead; returns true when the close must be cancelled.
bool on_window_event(AppWindow& window, WindowEvent event);

}  // namespace corvane::app
