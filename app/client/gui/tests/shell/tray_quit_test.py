#!/usr/bin/env python3
"""The tray: Show brings back the window of a hidden start, Quit ends the program with status 0.

Run inside `dbus-run-session`: serves a small StatusNotifierWatcher on the session bus,
starts the program on an Xvfb display of its own, waits for its tray item to register,
checks the item (title "qorvane Client", menu "Show" then "Quit"), clicks "Quit" over
dbusmenu and waits for the exit status. A second run has no XDG_RUNTIME_DIR (the picture's
temporary folder must be gone after Quit) and a FIFO where the start-on-boot entry goes.
In a third the watcher turns down the item's first registration, which the program must
make again. Every run has folders of its own (no daemon pipe of the machine's either).

    dbus-run-session -- python3 tray_quit_test.py <qorvane_client_gui> [--real-page]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

try:
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
except ImportError as e:
    print(f"skipped: {e} (python3-dbus and python3-gi are needed)")
    sys.exit(77)

LIMIT = 60  # seconds; a sanitizer build on a busy machine is slow
WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        self.refusals = 0  # registrations still to turn down
        self.bus_name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if self.refusals > 0:
            self.refusals -= 1
            raise dbus.exceptions.DBusException("not now", name="org.freedesktop.DBus.Error.Failed")
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append((sender, path))
        self.StatusNotifierItemRegistered(f"{sender}{path}")

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([f"{s}{p}" for s, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def spin_until(condition, limit=LIMIT):
    context = GLib.MainContext.default()
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        if not context.iteration(False):
            time.sleep(0.02)
    return True


def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    with os.fdopen(read, "rb") as f:
        while not number.endswith(b"\n"):
            c = f.read(1)
            if not c:
                break
            number += c
    return xvfb, ":" + number.decode().strip()


def menu_items(bus, service, path):
    menu = bus.get_object(service, path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    items = []
    for child in layout[2]:
        item_id, props, _ = child
        if props.get("visible", True) and props.get("type", "standard") == "standard":
            items.append((int(item_id), str(props.get("label", ""))))
    return menu, items


def run(program, bus, watcher, with_runtime, real_page, refusals=0):
    """One start and Quit. Without a runtime folder the picture goes into a temporary
    folder of the run's own, which Quit removes, and the start-on-boot entry is a FIFO,
    which must not hold up the program. `refusals`: registrations the watcher turns down."""
    folder = tempfile.mkdtemp(prefix="qv-tray-")
    watcher.items.clear()
    watcher.refusals = refusals
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1", QORVANE_LOG="debug")
    env.pop("WAYLAND_DISPLAY", None)
    for name in ("cache", "data", "config", "runtime", "tmp", "pipe"):
        os.makedirs(os.path.join(folder, name), mode=0o700)
    env.update(XDG_CACHE_HOME=f"{folder}/cache", XDG_DATA_HOME=f"{folder}/data",
               XDG_CONFIG_HOME=f"{folder}/config", TMPDIR=f"{folder}/tmp", QORVANE_PIPE_DIR=f"{folder}/pipe")
    if with_runtime:
        env["XDG_RUNTIME_DIR"] = f"{folder}/runtime"
    else:
        env.pop("XDG_RUNTIME_DIR", None)
        os.makedirs(os.path.join(folder, "config", "autostart"))
        os.mkfifo(os.path.join(folder, "config", "autostart", "com.qorvane.client.gui.desktop"))
    temp_folders = lambda: [n for n in os.listdir(os.path.join(folder, "tmp")) if n.startswith("com.qorvane.client.gui-")]
    log = open(os.path.join(folder, "gui.log"), "w+")
    gui = subprocess.Popen([program, "--minimized"], env=env, stdout=log, stderr=subprocess.STDOUT)
    failures = []
    try:
        if not spin_until(lambda: watcher.items or gui.poll() is not None):
            failures.append("the tray item never registered")
        elif gui.poll() is not None:
            failures.append(f"the program ended early with {gui.returncode}")
        else:
            service, path = watcher.items[0]
            item = bus.get_object(service, path)
            props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
            if str(props.get("Title")) != "qorvane Client":
                failures.append(f"title {props.get('Title')!r}, expected 'qorvane Client'")
            if with_runtime:
                icon_dir = os.path.join(folder, "runtime", "com.qorvane.client.gui")
            else:
                names = temp_folders()
                icon_dir = os.path.join(folder, "tmp", names[0] if len(names) == 1 else "?")
            icon = os.path.join(icon_dir, "qorvane-tray.png")
            if str(props.get("IconName")) != icon or not os.path.isfile(icon):
                failures.append(f"icon {props.get('IconName')!r}, expected the picture {icon}")
            if str(props.get("Status")) != "Active":
                failures.append(f"status {props.get('Status')!r}")
            if not os.path.isdir(icon_dir) or os.stat(icon_dir).st_mode & 0o777 != 0o700:
                failures.append(f"{icon_dir} is not a private folder")
            menu, items = menu_items(bus, service, str(props["Menu"]))
            labels = [label for _, label in items]
            if labels != ["Show", "Quit"]:
                failures.append(f"menu {labels}, expected ['Show', 'Quit']")
            def visible_windows():
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(gui.pid), "--name", "^Lantrel$"],
                                       env=env, capture_output=True, text=True)
                return found.stdout.split()

            show_ids = [i for i, label in items if label == "Show"]
            if shutil.which("xdotool") and show_ids:
                if visible_windows():
                    failures.append("--minimized showed the window")
                menu.Event(show_ids[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                           dbus_interface="com.canonical.dbusmenu")
                if not spin_until(lambda: bool(visible_windows())):
                    failures.append("Show did not show the window of a hidden start")
            if not with_runtime and real_page:
                # The page has asked for the start-on-boot state and had its answer.
                if not spin_until(lambda: "is not a regular file" in open(log.name).read()):
                    failures.append("the start-on-boot state was never answered")
            quit_ids = [i for i, label in items if label == "Quit"]
            if quit_ids:
                menu.Event(quit_ids[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                           dbus_interface="com.canonical.dbusmenu")
                if not spin_until(lambda: gui.poll() is not None):
                    failures.append("Quit did not end the program")
                elif gui.returncode != 0:
                    failures.append(f"Quit ended the program with {gui.returncode}, expected 0")
                elif temp_folders():
                    failures.append(f"Quit left the temporary folders {temp_folders()}")
    finally:
        if gui.poll() is None:
            gui.kill()
            gui.wait()
        xvfb.terminate()
        xvfb.wait()
        log.seek(0)
        output = log.read()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)
    return failures, output


def main():
    program = sys.argv[1]
    real_page = "--real-page" in sys.argv[2:]
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        sys.exit("run under dbus-run-session")
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    cases = [("with XDG_RUNTIME_DIR", True, 0), ("without XDG_RUNTIME_DIR", False, 0),
             ("first registration turned down", True, 1)]
    for name, with_runtime, refusals in cases:
        failures, output = run(program, bus, watcher, with_runtime, real_page, refusals)
        if failures:
            print(output)
            print(name + ":")
            print("\n".join(failures))
            sys.exit(1)
    print("tray Quit ended the program with status 0, with and without a runtime folder, "
          "and after a turned down registration")


if __name__ == "__main__":
    main()
