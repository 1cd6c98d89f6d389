#!/usr/bin/python3
# A test back end for the real xdg-desktop-portal front end: GlobalShortcuts,
# RemoteDesktop (and the ScreenCast the front end requires beside it) at
# /org/freedesktop/portal/desktop.
#
# Commands on standard input, one a line:
#   activate <id> <ms> / deactivate <id> <ms>   shortcut signals, that timestamp
#   refuse <shortcuts|remote> / grant <shortcuts|remote>
# Lines on standard output: READY, then what the front end asked for:
#   SHORTCUTS-SESSION, SHORTCUTS-BIND <id> <preferred trigger>,
#   REMOTE-SELECT types=<u> persist=<u> restore=<data or none>, REMOTE-START,
#   KEYSYM <keysym> <state>
# Keys asked for are typed on the X display with xdotool, as a compositor
# would deliver them to the focused window.
import subprocess
import sys

from gi.repository import Gio, GLib

NAME = sys.argv[1]
PATH = "/org/freedesktop/portal/desktop"

XML = """
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o"/><arg type="a(sa{sv})"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

KEYSYM_NAMES = {0xffe3: "Control_L", 0xffe1: "Shift_L", 0x76: "v"}

state = {"refuse": set(), "sessions": [], "connection": None}


def say(line):
    print(line, flush=True)


def describe(value):
    return "none" if value is None else str(value.unpack())


def on_call(connection, sender, path, interface, method, params, invocation):
    args = params.unpack()
    ok = GLib.Variant("(ua{sv})", (0, {}))
    refused = GLib.Variant("(ua{sv})", (2, {}))
    if interface.endswith("GlobalShortcuts"):
        if method == "CreateSession":
            state["sessions"].append(args[1])
            say("SHORTCUTS-SESSION " + args[1])
            invocation.return_value(refused if "shortcuts" in state["refuse"] else ok)
        elif method == "BindShortcuts":
            bound = []
            for shortcut_id, props in args[2]:
                trigger = props.get("preferred_trigger", "")
                say("SHORTCUTS-BIND %s %s" % (shortcut_id, trigger))
                bound.append((shortcut_id, {"description": GLib.Variant("s", props.get("description", "")),
                                            "trigger_description": GLib.Variant("s", "Press " + trigger)}))
            if "shortcuts" in state["refuse"]:
                invocation.return_value(GLib.Variant("(ua{sv})", (1, {})))
            else:
                invocation.return_value(GLib.Variant("(ua{sv})", (0, {
                    "shortcuts": GLib.Variant("a(sa{sv})", bound)})))
        else:
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant("a(sa{sv})", [])})))
    elif interface.endswith("RemoteDesktop"):
        if method == "CreateSession":
            invocation.return_value(ok)
        elif method == "SelectDevices":
            options = params.get_child_value(3)
            types = options.lookup_value("types", None)
            persist = options.lookup_value("persist_mode", None)
            restore = options.lookup_value("restore_data", None)
            say("REMOTE-SELECT types=%s persist=%s restore=%s" % (describe(types), describe(persist), describe(restore)))
            invocation.return_value(ok)
        elif method == "Start":
            say("REMOTE-START")
            if "remote" in state["refuse"]:
                invocation.return_value(GLib.Variant("(ua{sv})", (1, {})))
            else:
                invocation.return_value(GLib.Variant("(ua{sv})", (0, {
                    "devices": GLib.Variant("u", 1),
                    "persist_mode": GLib.Variant("u", 2),
                    "restore_data": GLib.Variant("(suv)", ("parloo-test", 1, GLib.Variant("s", "granted"))),
                })))
        elif method == "NotifyKeyboardKeysym":
            say("KEYSYM %d %d" % (args[2], args[3]))
            name = KEYSYM_NAMES.get(args[2])
            if name:
                subprocess.run(["xdotool", "keydown" if args[3] else "keyup", name], check=False)
            invocation.return_value(None)
        else:
            invocation.return_value(None)
    else:
        invocation.return_value(refused)


def on_property(connection, sender, path, interface, name):
    if name == "AvailableDeviceTypes":
        return GLib.Variant("u", 1)
    if name in ("AvailableSourceTypes", "AvailableCursorModes"):
        return GLib.Variant("u", 1)
    return GLib.Variant("u", 1)


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if len(words) == 3 and words[0] in ("activate", "deactivate") and state["sessions"]:
        signal = "Activated" if words[0] == "activate" else "Deactivated"
        state["connection"].emit_signal(None, PATH, "org.freedesktop.impl.portal.GlobalShortcuts", signal,
                                        GLib.Variant("(osta{sv})", (state["sessions"][-1], words[1], int(words[2]), {})))
        state["connection"].flush_sync(None)
        say("SENT " + signal)
    elif len(words) == 2 and words[0] == "refuse":
        state["refuse"].add(words[1])
        say("OK")
    elif len(words) == 2 and words[0] == "grant":
        state["refuse"].discard(words[1])
        say("OK")
    return True


def on_bus(connection, name):
    state["connection"] = connection
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in info.interfaces:
        connection.register_object(PATH, interface, on_call, on_property, None)


def on_name(connection, name):
    say("READY")


def on_lost(connection, name):
    say("LOST")
    loop.quit()


loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
loop.run()
