"""A stand-in for the login manager on a private bus: owns org.freedesktop.login1, sends
PrepareForSleep on /org/freedesktop/login1 for each line read ("sleep": true, "resume": false),
and, given sessions, lists them (ListSessions) with their Active, Remote and Class properties.
    login1.py BUS_ADDRESS [SESSIONS_JSON]
SESSIONS_JSON: [{"id": "2", "uid": 1000, "active": true, "remote": false, "class": "user"}, ...]"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("org.freedesktop.login1", bus)
SESSIONS = json.loads(sys.argv[2]) if len(sys.argv) > 2 else []
SESSION_IFACE = "org.freedesktop.login1.Session"


def session_path(s):
    return f"/org/freedesktop/login1/session/_3{s['id']}"


class Session(dbus.service.Object):
    def __init__(self, s):
        super().__init__(bus, session_path(s))
        self.props = {"Id": s["id"], "Active": dbus.Boolean(s["active"]), "Remote": dbus.Boolean(s["remote"]),
                      "Class": s.get("class", "user"), "User": dbus.Struct((dbus.UInt32(s["uid"]), dbus.ObjectPath(
                          f"/org/freedesktop/login1/user/_{s['uid']}")), signature="uo")}

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props if interface == SESSION_IFACE else {}

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.props[prop]


class Manager(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.method("org.freedesktop.login1.Manager", out_signature="a(susso)")
    def ListSessions(self):
        return [(s["id"], dbus.UInt32(s["uid"]), f"user{s['uid']}", "seat0" if not s["remote"] else "",
                 dbus.ObjectPath(session_path(s))) for s in SESSIONS]


manager = Manager(bus, "/org/freedesktop/login1")
sessions = [Session(s) for s in SESSIONS]
loop = GLib.MainLoop()


def on_line(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    manager.PrepareForSleep(line.strip() == "sleep")
    print("sent", flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
print("ready", flush=True)
loop.run()
