#!/usr/bin/env python3
"""A desktop's notification service, for the application tests.

  notifyd.py STATE_FILE   own org.freedesktop.Notifications on the session bus; each Notify call
                          is appended to STATE_FILE as one JSON line
                          {"app_name", "replaces_id", "app_icon", "summary", "body", "hints", "id"}
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    state_file = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Service(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.last = 0

        @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
            self.last += 1
            nid = int(replaces_id) or self.last
            with open(state_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({
                    "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                    "summary": str(summary), "body": str(body),
                    "hints": {str(k): str(v) for k, v in hints.items()}, "id": nid,
                }, ensure_ascii=False) + "\n")
            return dbus.UInt32(nid)

        @dbus.service.method(IFACE, in_signature="u", out_signature="")
        def CloseNotification(self, nid):
            pass

        @dbus.service.method(IFACE, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body"]

        @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("e2e", "tovu", "1", "1.2")

    service = Service()
    name = dbus.service.BusName(IFACE, bus)
    assert service and name
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
