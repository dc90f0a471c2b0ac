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
    from Xlib import X, display, protocol

    d = display.Display()
    w = d.create_resource_object("window", int(window))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(event, event_mask=X.NoEventMask)
    d.sync()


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
