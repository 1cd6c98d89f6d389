#!/usr/bin/python3
# The machine's keyboard for the GNOME tests: one session of mutter's own
# remote-desktop D-Bus API, kept open for the whole test as a real machine
# keeps its keyboard (keys from short-lived sessions lose the focus).
#
# Commands on standard input, one a line: "keysym <name> <1|0>" (an X keysym
# name: Shift_L, Return, Alt_L, s). Lines on standard output: READY once the
# session runs, then OK per key.
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
path = bus.call_sync("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                     "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, GLib.VariantType("(o)"),
                     Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]


def session(method, args=None):
    bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, "org.gnome.Mutter.RemoteDesktop.Session", method, args,
                  None, Gio.DBusCallFlags.NONE, 10000, None)


KEYSYMS = {"Shift_L": 0xFFE1, "Control_L": 0xFFE3, "Alt_L": 0xFFE9, "Return": 0xFF0D, "Escape": 0xFF1B,
           "Tab": 0xFF09, "space": 0x20}

session("Start")
print("READY", flush=True)
for line in sys.stdin:
    words = line.split()
    name = words[1] if len(words) == 3 else ""
    keysym = KEYSYMS.get(name, ord(name) if len(name) == 1 else None)
    if words and words[0] == "keysym" and keysym is not None:
        session("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, words[2] == "1")))
        print("OK", flush=True)
    else:
        print("BAD", flush=True)
session("Stop")
