"""A headless desktop for Windows programs under Wine: a private session bus,
Xvfb, openbox and trayer (an XEmbed tray, where Wine docks its notification
icons), and a Wine prefix of its own whose wine server, and with it Wine's
desktop process (explorer.exe, the host of the notification icons and of the
clipboard's link to X), is bound to this display and ended with it.

The prefix is separate from the build folder's shared one: a desktop process
started there by a test without a display would keep every later icon from
docking. Only the standard library is used.
"""

import os
import queue
import re
import subprocess
import tempfile
import threading
import time

from harness.display import Display
from harness.processes import end
from harness.waits import wait_until

SOURCE_DIR = os.environ.get("SV_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("SV_BUILD_DIR", "")
TESTS_DIR = os.environ.get("SV_TESTS_DIR", "")
OUT_DIR = os.environ.get("SV_OUT_DIR", "")
WINE_RUN = os.environ.get("SV_WINE_RUN", os.path.join(SOURCE_DIR, "scripts", "wine-run"))
ARTIFACTS = os.environ.get("SV_WINE_ARTIFACTS", "")
WINESERVER = next((p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver") if os.access(p, os.X_OK)),
                  "wineserver")


def windows_path(path):
    """The path as a Windows program sees it: Wine maps Z: to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Desktop:
    """The display, window manager, tray host and the Wine prefix `name`."""

    def __init__(self, name, size="1400x1000x24"):
        self.prefix = os.path.join(BUILD_DIR, "wineprefix-" + name)
        self.procs = []
        self.children = []
        base = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            base.pop(k, None)
        base.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", LANG="C.UTF-8")
        self.env = base
        self._server("-k")  # a server left behind is bound to a display that has gone
        try:
            self._bus()
            # Wine's programs do not use the accessibility bus.
            self.display = Display(tray=True, size=size, env=self.env, a11y=False)
            self.env = self.display.env
        except BaseException:
            self.close()
            raise

    def _server(self, *args):
        subprocess.run([WINESERVER, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)

    def _bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("no session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    # ------------------------------------------------------------------ X side

    def x(self, cmd, **kw):
        return self.display.run(cmd, **kw)

    def tree(self):
        return self.display.tree()

    def panel(self):
        return next((w for w in self.tree() if w.name == "panel" and "trayer" in w.cls), None)

    def docked(self):
        """The Wine windows embedded in trayer's panel: the docked icons."""
        return self.display.docked()

    def viewable(self, wid):
        return self.display.viewable(wid)

    def shown_windows(self, program):
        """Mapped windows of a Wine program larger than Wine's 1 x 1 helpers."""
        return [w for w in self.tree()
                if program in w.cls and w.width > 2 and w.height > 2 and self.viewable(w.id)]

    def find(self, name):
        return self.display.find_windows(name)

    def active(self):
        r = self.x(["xdotool", "getactivewindow"])
        return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None

    def click(self, x, y, button=1, repeat=1):
        self.x(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(0.2)
        self.x(["xdotool", "click", "--repeat", str(repeat), "--delay", "100", str(button)])

    def clipboard(self):
        return self.display.clipboard()

    def pixels(self, w):
        """Every pixel of a window's area on the screen, as "#rrggbb" texts."""
        out = self.x(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w.width, w.height, w.x, w.y),
                      "-depth", "8", "txt:-"]).stdout
        return re.findall(r"#([0-9A-Fa-f]{6})\b", out)

    def screenshot(self, name):
        folder = ARTIFACTS or os.path.join(TESTS_DIR or tempfile.gettempdir(), "shots-desktop-shell")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        self.display.screenshot(path)
        return path

    # ------------------------------------------------------------------ Wine side

    def run(self, exe, *args, timeout=120):
        return subprocess.run([WINE_RUN, exe, *args], env=self.env, capture_output=True, timeout=timeout)

    def start(self, exe, *args):
        p = Program(self, exe, args)
        self.children.append(p)
        return p

    def close(self):
        for c in self.children:
            c.stop()
        self._server("-k")
        display = getattr(self, "display", None)
        if display:
            display.close()
        end(self.procs)


class Program:
    """A Windows program started under Wine whose output lines are read as they come."""

    def __init__(self, desktop, exe, args):
        self.proc = subprocess.Popen([WINE_RUN, exe, *args], env=desktop.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = b""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def expect(self, prefix, timeout=60):
        """The next output line that starts with `prefix` (others are kept in `seen`)."""
        def next_line():
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                return None
            self.seen.append(line)
            return line if line.startswith(prefix) else None
        return wait_until(next_line, timeout, step=0,
                          what=lambda: "%r in the output; output so far: %r" % (prefix, self.seen))

    def quiet(self, prefix, secs):
        """True when no line starting with `prefix` comes within `secs`."""
        try:
            self.expect(prefix, secs)
            return False
        except AssertionError:
            return True

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait(self, timeout=60):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass


def probe():
    return os.path.join(TESTS_DIR, "desktop_probe.exe")
