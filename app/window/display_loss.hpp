#pragma once
// What the program does when its X display goes away (a logout, the X server or compositor ended).
// GDK's own handler ends the process with _exit at once: the recorders' open segments are then cut
// off and nothing is saved. A separate file because Xlib's headers define names (Status, None) that
// the rest of the window code uses for its own.
namespace corvane::app {

// On an X display (nothing on other backends), `leave` runs in place of GDK's handler when the
// connection to the X server is lost. It must not return: Xlib ends the program when it does.
// Call once, after gtk_init and before the main loop. GTK thread.
void on_x_display_lost(void (*leave)());

}  // namespace corvane::app
