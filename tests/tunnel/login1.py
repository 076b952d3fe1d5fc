"""A stand-in for the login manager on a private bus: org.freedesktop.login1's ListSessions and
Session objects with Active, Remote and Class. Each line read on stdin replaces the sessions with
the JSON list it holds ([{"id": "c1", "uid": 1001, "active": true, "remote": false,
"class": "user"}, ...]); "ok" is printed once they are in place.
    login1.py BUS_ADDRESS"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("org.freedesktop.login1", bus)
SESSION = "org.freedesktop.login1.Session"
PROPS = "org.freedesktop.DBus.Properties"


class Session(dbus.service.Object):
    def __init__(self, path, facts):
        super().__init__(bus, path)
        self.facts = facts

    def props(self):
        return {
            "Id": dbus.String(self.facts["id"]),
            "Active": dbus.Boolean(self.facts["active"]),
            "Remote": dbus.Boolean(self.facts["remote"]),
            "Class": dbus.String(self.facts["class"]),
        }

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props() if interface == SESSION else {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.props()[prop]


class Manager(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/login1")
        self.sessions = []

    def replace(self, listed):
        for s in self.sessions:
            s.remove_from_connection()
        self.sessions = [Session("/org/freedesktop/login1/session/" + f["id"], f) for f in listed]

    @dbus.service.method("org.freedesktop.login1.Manager", out_signature="a(susso)")
    def ListSessions(self):
        return [(s.facts["id"], dbus.UInt32(s.facts["uid"]), "user%d" % s.facts["uid"], "seat0",
                 dbus.ObjectPath(s.__dbus_object_path__)) for s in self.sessions]


manager = Manager()
loop = GLib.MainLoop()


def on_line(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    manager.replace(json.loads(line))
    print("ok", flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
print("ready", flush=True)
loop.run()
