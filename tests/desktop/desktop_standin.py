#!/usr/bin/python3
"""Stand-in for the desktop's session-bus services, for tests.

Serving (run it under its own bus, e.g.
  dbus-run-session --config-file=tests/desktop/session-bus.conf -- \
      /usr/bin/python3 tests/desktop/desktop_standin.py serve --log LOG --ready READY):
  owns org.kde.StatusNotifierWatcher and org.freedesktop.Notifications (unless --no-watcher or
  --no-notifications), appends every call it receives to LOG as one JSON object a line, writes
  READY (JSON: the bus address and its process id) once its names are owned, and ends on
  SIGTERM (with --end-with-stdin also when its standard input closes). --plain-text makes the
  notification server one that does not read markup. A script can run it in the background
  under dbus-run-session, wait for READY and start the program under test beside it.

Acting as the desktop on the item that registered last (the bus is taken from
DBUS_SESSION_BUS_ADDRESS); each prints JSON on its standard output:
  menu       opens the menu (AboutToShow on the root) and prints its items from GetLayout
  click ID... [--group]
             sends a "clicked" event for each menu item ID (with --group, in one EventGroup call)
  properties ID... [--names NAME...]
             prints the items' properties from GetGroupProperties
  activate   a primary click on the icon
  item       prints the item's properties
"""
import argparse
import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
PROPERTIES = "org.freedesktop.DBus.Properties"


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return value.real
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, **record):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record, sort_keys=True) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, WATCHER_PATH)
        self.log = log
        self.items = []  # (service, owner)
        bus.add_signal_receiver(self.name_owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus", path="/org/freedesktop/DBus")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((str(service), str(sender)))
        self.log.write(event="register_item", service=str(service), sender=str(sender))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.log.write(event="register_host", service=str(service))

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    def name_owner_changed(self, name, old_owner, new_owner):
        if new_owner:
            return
        for item in [i for i in self.items if name in i]:
            self.items.remove(item)
            self.log.write(event="item_gone", service=item[0])
            self.StatusNotifierItemUnregistered(item[0])


class Notifications(dbus.service.Object):
    def __init__(self, bus, log, markup):
        super().__init__(bus, NOTIFICATIONS_PATH)
        self.log = log
        self.markup = markup
        self.last_id = 0

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        self.log.write(event="notify", app_name=plain(app_name), replaces_id=plain(replaces_id),
                       app_icon=plain(app_icon), summary=plain(summary), body=plain(body),
                       actions=plain(actions), hints=plain(hints), expire_timeout=plain(expire_timeout))
        return self.last_id

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.markup else ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("desktop-standin", "harrowmark-tests", "1.0", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.log.write(event="close", id=plain(notification_id))


def serve(args):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    log = Log(args.log)
    kept = []
    if not args.no_watcher:
        kept += [dbus.service.BusName(WATCHER, bus, do_not_queue=True), Watcher(bus, log)]
    if not args.no_notifications:
        kept += [dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True),
                 Notifications(bus, log, not args.plain_text)]
    loop = GLib.MainLoop()

    def on_input(fd, condition):
        if condition & GLib.IO_IN and os.read(fd, 4096):
            return True
        loop.quit()
        return False

    if args.end_with_stdin:
        GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    part = args.ready + ".part"
    with open(part, "w", encoding="utf-8") as out:
        json.dump({"address": os.environ["DBUS_SESSION_BUS_ADDRESS"], "pid": os.getpid()}, out)
    os.rename(part, args.ready)
    loop.run()


def registered_item(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPERTIES)
    if not items:
        sys.exit("no item is registered")
    name, slash, path = str(items[-1]).partition("/")
    return name, bus.get_object(name, slash + path if slash else "/StatusNotifierItem")


def item_menu(bus):
    name, item = registered_item(bus)
    return bus.get_object(name, item.Get(ITEM, "Menu", dbus_interface=PROPERTIES))


def show_menu(bus, args):
    menu = item_menu(bus)
    menu.AboutToShow(0, dbus_interface=MENU)
    _, (root_id, root_properties, children) = menu.GetLayout(0, -1, [], dbus_interface=MENU)
    entries = []
    for child in children:
        child_id, properties, _ = child
        entries.append(dict(plain(properties), id=int(child_id)))
    return {"root": int(root_id), "root_properties": plain(root_properties), "items": entries}


def click(bus, args):
    menu = item_menu(bus)
    data = dbus.Int32(0, variant_level=1)
    if args.group:
        events = dbus.Array([dbus.Struct((dbus.Int32(i), "clicked", data, dbus.UInt32(0))) for i in args.ids],
                            signature="(isvu)")
        return {"id_errors": plain(menu.EventGroup(events, dbus_interface=MENU))}
    for i in args.ids:
        menu.Event(dbus.Int32(i), "clicked", data, dbus.UInt32(0), dbus_interface=MENU)
    return {"clicked": args.ids}


def group_properties(bus, args):
    found = item_menu(bus).GetGroupProperties(dbus.Array(args.ids, signature="i"),
                                              dbus.Array(args.names, signature="s"), dbus_interface=MENU)
    return [dict(plain(properties), id=int(i)) for i, properties in found]


def activate(bus, args):
    registered_item(bus)[1].Activate(0, 0, dbus_interface=ITEM)
    return {"activated": True}


def item_properties(bus, args):
    return plain(registered_item(bus)[1].GetAll(ITEM, dbus_interface=PROPERTIES))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    serving = commands.add_parser("serve")
    serving.add_argument("--log", required=True)
    serving.add_argument("--ready", required=True)
    serving.add_argument("--no-watcher", action="store_true")
    serving.add_argument("--no-notifications", action="store_true")
    serving.add_argument("--plain-text", action="store_true")
    serving.add_argument("--end-with-stdin", action="store_true")
    commands.add_parser("menu").set_defaults(act=show_menu)
    clicking = commands.add_parser("click")
    clicking.add_argument("ids", type=int, nargs="+")
    clicking.add_argument("--group", action="store_true", help="all in one EventGroup call")
    clicking.set_defaults(act=click)
    asking = commands.add_parser("properties")
    asking.add_argument("ids", type=int, nargs="+")
    asking.add_argument("--names", nargs="*", default=[])
    asking.set_defaults(act=group_properties)
    commands.add_parser("activate").set_defaults(act=activate)
    commands.add_parser("item").set_defaults(act=item_properties)
    args = parser.parse_args()
    if args.command == "serve":
        serve(args)
        return
    try:
        print(json.dumps(args.act(dbus.SessionBus(), args)))
    except dbus.exceptions.DBusException as error:
        sys.exit(f"{args.command}: {error.get_dbus_name()}: {error.get_dbus_message()}")


if __name__ == "__main__":
    main()
