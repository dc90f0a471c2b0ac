#!/usr/bin/python3
"""Gives the X display of DISPLAY keyboard keys for the letters named on the command line (keysym
names such as "eacute"), each on a keycode that had no symbols, as the layout of a desk whose
keyboard has those letters. xdotool types a letter that no key carries through a temporary
remapping of a spare key, which a busy window can read after it was undone; on such a layout it
presses the letter's own key. Prints "ok" once the server has the new keys. Run it while another
client (the test's window) stays connected: Xvfb resets its keyboard map when its last client leaves."""
import sys

from Xlib import XK, display


def main():
    d = display.Display()
    first = d.display.info.min_keycode
    count = d.display.info.max_keycode - first + 1
    mapping = d.get_keyboard_mapping(first, count)
    free = [first + i for i, syms in enumerate(mapping) if not any(syms)]
    for name in sys.argv[1:]:
        sym = XK.string_to_keysym(name)
        if sym == 0:
            raise SystemExit("unknown keysym " + name)
        if not free:
            raise SystemExit("no free keycode for " + name)
        d.change_keyboard_mapping(free.pop(), [(sym, sym)])
    d.sync()
    print("ok")


if __name__ == "__main__":
    main()
