#pragma once
// What the window's command bodies reach of the running program: its windows, its end and restart,
// events to the page, and the state the bodies share (the hub state, the start's mode, the scale
// previews, the updater). The desktop implements the interfaces (app/window/desktop.cpp); tests
// fake them (tests/fakes/fake_app_handle.hpp, fake_app_window.hpp).
//
// Threads: the interfaces are called from the command thread and the window task runtime; each
// implementation hands GTK work to the GTK thread.
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/startup_probe.hpp"

namespace corvane::devices {
class ScalePreviews;  // scale_preview.hpp
}

namespace corvane::app {

using Json = nlohmann::ordered_json;

class UpdaterShared;  // app/updater/updater_shared.hpp

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
};

// The running application: its windows, its end and restart, events to the page.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The window with this label; null when there is none.
  virtual std::shared_ptr<AppWindow> window(std::string_view label) = 0;
  // Asks the event loop to stop; the program ends with `code` when it has.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The running scale previews by device id (filled by the scale preview commands).
using ScalePreviews = devices::ScalePreviews;

struct ManagedState {
  std::shared_ptr<hub::HubState> hub;
  std::shared_ptr<const ws::StartupMode> startup_mode;
  std::shared_ptr<ScalePreviews> scale_previews;
  std::shared_ptr<UpdaterShared> updater;
  std::shared_ptr<AppHandle> app;
};

}  // namespace corvane::app
