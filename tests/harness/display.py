"""A headless desktop of its own for a test: Xvfb on a display number it picks
itself, openbox and trayer (an XEmbed tray host), and the X tools that read
and drive its windows."""

import ctypes
import os
import re
import subprocess
import tempfile

from harness.processes import end
from harness.waits import wait_until


def start_xvfb(size):
    """An X server of `size` on a display number it picks itself, listening on
    no network: (its process, the display's name)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    buf = b""
    with os.fdopen(r, "rb") as f:
        while not buf.endswith(b"\n"):
            c = f.read(1)
            if not c:
                raise RuntimeError("Xvfb did not start")
            buf += c
    return xvfb, ":" + buf.decode().strip()


_a11y_buses = set()


def start_a11y_bus(env):
    """Starts the accessibility bus of the session bus in `env`, as a desktop
    session has it running before any program starts. Otherwise the first
    program to ask for it (WebKit asks at start, synchronously) waits for it to
    be launched, which on a loaded machine can take longer than a test waits."""
    address = env.get("DBUS_SESSION_BUS_ADDRESS")
    if not address or address in _a11y_buses:
        return
    _a11y_buses.add(address)
    subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=60000", "--dest=org.a11y.Bus",
                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=70)


def is_icon_sized(geometry):
    """A tray icon's window, not an application window."""
    return bool(geometry) and geometry["WIDTH"] <= 64 and geometry["HEIGHT"] <= 64


_TREE_LINE = re.compile(
    r'^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)')


class XWindow:
    """One line of `xwininfo -root -tree`: a window, its depth in the tree, its
    name, classes and place on the screen."""

    def __init__(self, m):
        self.depth = len(m.group(1))
        self.id = int(m.group(2), 16)
        self.name = m.group(3) or ""
        self.cls = re.findall(r'"([^"]*)"', m.group(4))
        self.width, self.height = int(m.group(5)), int(m.group(6))
        self.x, self.y = int(m.group(9)), int(m.group(10))  # on the screen

    def centre(self):
        return self.x + self.width // 2, self.y + self.height // 2

    def __repr__(self):
        return "<0x%x %r %s %dx%d+%d+%d>" % (self.id, self.name, self.cls, self.width, self.height, self.x, self.y)


class Display:
    """Xvfb on a free display number, a window manager and a tray host. `env`:
    the variables its programs start with (this process's by default); `a11y`:
    start the accessibility bus of env's session bus first."""

    def __init__(self, tray=True, size="1400x1000x24", env=None, a11y=True):
        env = dict(os.environ if env is None else env)
        if a11y:
            start_a11y_bus(env)
        self.xvfb, self.name = start_xvfb(size)
        self.env = dict(env, DISPLAY=self.name)
        self.procs = []
        try:
            self._desktop(tray)
        except BaseException:
            self.close()
            raise

    def _desktop(self, tray):
        self._window_manager()
        if tray:
            self.procs.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                 "--height", "32", "--SetDockType", "true", "--expand", "false"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_until(lambda: self.find_windows("^panel$"), 60, what="trayer")

    def _window_manager(self):
        # Now and then openbox does not come up on a loaded machine; a second start
        # does. Its own words are kept for the failure message.
        log = tempfile.TemporaryFile(mode="w+")
        for _ in range(3):
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=log)
            self.procs.append(wm)
            try:
                wait_until(lambda: wm.poll() is not None or self.run(["wmctrl", "-m"]).returncode == 0, 20,
                           what="openbox")
            except AssertionError:
                pass
            if wm.poll() is None and self.run(["wmctrl", "-m"]).returncode == 0:
                log.close()
                return
            end([wm])
            self.procs.remove(wm)
        log.seek(0)
        raise AssertionError("the window manager did not come up: " + log.read()[-2000:])

    def run(self, cmd, **kw):
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, **kw)

    def release_held_keys(self):
        """Lets go of every key the X server still holds down, and returns their
        codes. A key left down repeats into whatever window gets the focus: a
        Wine message box closes at once on a held Escape."""
        x11 = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        dpy = x11.XOpenDisplay(self.name.encode())
        if not dpy:
            return []
        try:
            keys = ctypes.create_string_buffer(32)
            x11.XQueryKeymap(dpy, keys)
            held = [i * 8 + bit for i, byte in enumerate(keys.raw) for bit in range(8) if byte & (1 << bit)]
            for code in held:
                xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
            x11.XFlush(dpy)
            return held
        finally:
            x11.XCloseDisplay(dpy)

    def wmctrl(self, *args):
        """wmctrl, retried: it fails outright when some window goes away while it
        lists them (another program's window closing), which says nothing here."""
        def attempt():
            r = self.run(["wmctrl", *args])
            return r if r.returncode == 0 else None
        return wait_until(attempt, 60, step=0.05, what="wmctrl " + " ".join(args)).stdout

    def close_window(self, title):
        """The window manager's close, as the title bar's button."""
        self.wmctrl("-c", title)

    def find_windows(self, name, visible=False, cls=False):
        cmd = ["xdotool", "search"]
        if visible:
            cmd.append("--onlyvisible")
        cmd += ["--class" if cls else "--name", name]
        r = self.run(cmd)
        return [int(x) for x in r.stdout.split()] if r.returncode == 0 else []

    def geometry(self, wid):
        """X, Y, WIDTH and HEIGHT of a window; {} when it has gone."""
        r = self.run(["xdotool", "getwindowgeometry", "--shell", str(wid)])
        if r.returncode != 0:
            return {}
        return {k: int(v) for k, v in (line.split("=", 1) for line in r.stdout.split()) if k != "SCREEN"}

    def viewable(self, wid):
        return "IsViewable" in self.run(["xwininfo", "-id", str(wid)]).stdout

    def tree(self):
        """Every window, in the order of `xwininfo -root -tree`."""
        out = self.run(["xwininfo", "-root", "-tree"]).stdout
        return [XWindow(m) for m in map(_TREE_LINE.match, out.splitlines()) if m]

    def docked(self, program="explorer.exe"):
        """The windows of `program` embedded in trayer's panel: the docked icons
        (Wine docks its notification icons as explorer.exe's windows)."""
        out, inside = [], None
        for w in self.tree():
            if inside is not None and w.depth <= inside:
                break
            if inside is None and w.name == "panel" and "trayer" in w.cls:
                inside = w.depth
            elif inside is not None and program in w.cls:
                out.append(w)
        return out

    def clipboard(self):
        """The clipboard's text; None when there is none to read."""
        r = self.run(["xclip", "-o", "-selection", "clipboard"], timeout=10)
        return r.stdout if r.returncode == 0 else None

    def screenshot(self, path):
        self.run(["import", "-window", "root", path])

    def close(self):
        end(self.procs)
        # The X server last: the programs above are its clients.
        end([self.xvfb])
