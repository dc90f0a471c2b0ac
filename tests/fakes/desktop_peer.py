"""Desktop-side peers for the window and tray tests (session bus, X display, local API).

Usage:
  desktop_peer.py watcher                 fake org.kde.StatusNotifierWatcher; prints
                                          "READY" and then "REGISTERED <service>" per item
  desktop_peer.py tray SERVICE props      the item's properties and menu as JSON
  desktop_peer.py tray SERVICE activate   Activate(0, 0)
  desktop_peer.py tray SERVICE click ID   menu Event(<bus id of item ID>, "clicked")
  desktop_peer.py close WINDOW            WM_DELETE_WINDOW to the X window (decimal id)
  desktop_peer.py hub-info PORT           the local API's answer to hub.info
  desktop_peer.py grant PORT ORIGIN TOKEN hub.pair_browser confirmed in the hub window, from a
                                          paired page of ORIGIN; prints the answer when one comes
"""
import asyncio
import json
import sys

ITEM_PATH = "/StatusNotifierItem"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


def watcher():
    import dbus
    import dbus.service
    import dbus.mainloop.glib
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
        def RegisterStatusNotifierItem(self, service):
            print("REGISTERED", service, flush=True)

        @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

    Watcher(bus, "/StatusNotifierWatcher")
    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name


def menu_items(menu):
    revision, layout = menu.GetLayout(0, -1, [], dbus_interface=MENU_IFACE)
    items = []
    for child in layout[2]:
        items.append({"busId": int(child[0]), "label": str(child[1].get("label", ""))})
    return items


def tray(service, action, arg=None):
    import dbus

    bus = dbus.SessionBus()
    item = bus.get_object(service, ITEM_PATH)
    props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
    if action == "props":
        every = props.GetAll(ITEM_IFACE)
        menu = bus.get_object(service, str(every["Menu"]))
        tooltip = every["ToolTip"]
        out = {
            "Id": str(every["Id"]),
            "Title": str(every["Title"]),
            "ToolTipTitle": str(tooltip[2]),
            "ItemIsMenu": bool(every["ItemIsMenu"]),
            "IconPixmap": [[int(p[0]), int(p[1]), len(p[2])] for p in every["IconPixmap"]],
            "menu": menu_items(menu),
        }
        print(json.dumps(out, ensure_ascii=False))
    elif action == "activate":
        item.Activate(0, 0, dbus_interface=ITEM_IFACE)
    elif action == "click":
        menu = bus.get_object(service, str(props.Get(ITEM_IFACE, "Menu")))
        # Our menu ids are the item ids' positions; find it by label order shown to the user.
        labels = {"show": "显示主窗口", "quit": "退出"}
        for entry in menu_items(menu):
            if entry["label"] == labels[arg]:
                menu.Event(
                    entry["busId"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU_IFACE
                )
                return
        sys.exit("no such item")


def close(window):
    # Through libX11, which reaches the display the way the program and xdotool do (its abstract
    # socket first). python-xlib takes the socket file, which a server of another network namespace
    # with the same display number may hold: the request would go to that server.
    import ctypes
    import ctypes.util

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("l", ctypes.c_long * 5),
        ]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    d = xlib.XOpenDisplay(None)
    if not d:
        sys.exit("cannot open the display")
    event = Event()
    message = event.xclient
    message.type = 33  # ClientMessage
    message.window = int(window)
    message.message_type = xlib.XInternAtom(d, b"WM_PROTOCOLS", 0)
    message.format = 32
    message.l[0] = xlib.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    message.l[1] = 0  # CurrentTime
    if not xlib.XSendEvent(d, int(window), 0, 0, ctypes.byref(event)):
        sys.exit("the close request was not sent")
    # An unknown window ends the peer here, through Xlib's error handler (exit status 1).
    xlib.XSync(d, 0)
    xlib.XCloseDisplay(d)


async def hub_info(port):
    import websockets

    async with websockets.connect(f"ws://127.0.0.1:{port}", open_timeout=10) as ws:
        await ws.send(json.dumps({"action": "hub.info", "id": "t1"}))
        print(await asyncio.wait_for(ws.recv(), 10))


async def grant(port, origin, token):
    import websockets

    async with websockets.connect(f"ws://127.0.0.1:{port}", origin=origin, open_timeout=10) as ws:
        await ws.send(
            json.dumps({"action": "hub.pair_browser", "id": "g1", "token": token, "params": {"via": "local_confirm"}})
        )
        print(await asyncio.wait_for(ws.recv(), 90), flush=True)


def main():
    cmd = sys.argv[1]
    if cmd == "watcher":
        watcher()
    elif cmd == "tray":
        tray(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    elif cmd == "close":
        close(sys.argv[2])
    elif cmd == "hub-info":
        asyncio.run(hub_info(int(sys.argv[2])))
    elif cmd == "grant":
        asyncio.run(grant(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
    else:
        sys.exit("unknown command " + cmd)


main()
