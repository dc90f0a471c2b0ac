#include "app/window/display_loss.hpp"

#include <gdk/gdkx.h>

namespace corvane::app {
namespace {

void (*g_leave)() = nullptr;

int display_lost(Display*) {
  g_leave();
  return 0;  // not reached
}

}  // namespace

void on_x_display_lost(void (*leave)()) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  g_leave = leave;
  XSetIOErrorHandler(display_lost);
}

}  // namespace corvane::app
