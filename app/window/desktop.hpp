#pragma once
// The desktop side of the program: GTK, window `main` with the page over hub://, the script bridge
// to the command router, the tray, hide on close, second starts, exit and restart. The only
// headers that pull in GTK and WebKit are in the .cpp files of app/window and app/tray.
#include <memory>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "core/platform/single_instance.hpp"

namespace corvane::app {

struct DesktopSetup {
  StartOutcome start;
  std::vector<std::string> argv;  // the whole command line, program first (for restart)
  std::unique_ptr<platform::SingleInstance> instance;
};

// Settings of the window toolkit that live in the environment. Called first thing in main, before
// any thread runs (the environment is not safe to change beside other threads).
void prepare_toolkit_environment();

// Builds the application and runs its event loop on this thread; the process ends inside (exit
// code of AppHandle::exit, 101 when the application cannot be built).
[[noreturn]] void run_desktop(DesktopSetup setup);

}  // namespace corvane::app
