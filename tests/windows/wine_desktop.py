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
import shutil
import subprocess
import tempfile
import threading
import sys
import time

# The Linux end-to-end tests' helpers for a headless display and for waiting.
sys.path.insert(0, os.path.join(os.environ.get("SV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tests", "e2e"))
from harness import start_xvfb, wait_until  # noqa: E402  (wait_until is imported from here by the tests)

BUILD_DIR = os.environ.get("SV_BUILD_DIR", "")
TESTS_DIR = os.environ.get("SV_TESTS_DIR", "")
OUT_DIR = os.environ.get("SV_OUT_DIR", "")
WINE_RUN = os.environ.get("SV_WINE_RUN", "")
ARTIFACTS = os.environ.get("SV_WINE_ARTIFACTS", "")
WINESERVER = next((p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver") if os.path.exists(p)),
                  "wineserver")


def windows_path(path):
    """The path as a Windows program sees it: Wine maps Z: to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


_TREE_LINE = re.compile(
    r'^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)')


class XWindow:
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
            self._display(size)
            self._desktop()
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

    def _display(self, size):
        self.xvfb, self.env["DISPLAY"] = start_xvfb(size)

    def _desktop(self):
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.procs.append(wm)
        wait_until(lambda: self.x(["wmctrl", "-m"]).returncode == 0, 20, what="the window manager")
        self.procs.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
             "--height", "32", "--SetDockType", "true", "--expand", "false"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: self.panel(), 60, what="trayer")

    # ------------------------------------------------------------------ X side

    def x(self, cmd, **kw):
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, **kw)

    def tree(self):
        out = self.x(["xwininfo", "-root", "-tree"]).stdout
        return [XWindow(m) for m in map(_TREE_LINE.match, out.splitlines()) if m]

    def panel(self):
        return next((w for w in self.tree() if w.name == "panel" and "trayer" in w.cls), None)

    def docked(self):
        """The Wine windows embedded in trayer's panel: the docked icons."""
        tree = self.tree()
        out, inside = [], None
        for w in tree:
            if inside is not None and w.depth <= inside:
                break
            if inside is None and w.name == "panel" and "trayer" in w.cls:
                inside = w.depth
            elif inside is not None and "explorer.exe" in w.cls:
                out.append(w)
        return out

    def viewable(self, wid):
        return "IsViewable" in self.x(["xwininfo", "-id", str(wid)]).stdout

    def shown_windows(self, program):
        """Mapped windows of a Wine program larger than Wine's 1 x 1 helpers."""
        return [w for w in self.tree()
                if program in w.cls and w.width > 2 and w.height > 2 and self.viewable(w.id)]

    def find(self, name):
        r = self.x(["xdotool", "search", "--name", name])
        return [int(v) for v in r.stdout.split()] if r.returncode == 0 else []

    def active(self):
        r = self.x(["xdotool", "getactivewindow"])
        return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None

    def click(self, x, y, button=1, repeat=1):
        self.x(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(0.2)
        self.x(["xdotool", "click", "--repeat", str(repeat), "--delay", "100", str(button)])

    def clipboard(self):
        r = self.x(["xclip", "-o", "-selection", "clipboard"], timeout=10)
        return r.stdout if r.returncode == 0 else None

    def pixels(self, w):
        """Every pixel of a window's area on the screen, as "#rrggbb" texts."""
        out = self.x(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w.width, w.height, w.x, w.y),
                      "-depth", "8", "txt:-"]).stdout
        return re.findall(r"#([0-9A-Fa-f]{6})\b", out)

    def screenshot(self, name):
        folder = ARTIFACTS or os.path.join(TESTS_DIR or tempfile.gettempdir(), "shots-desktop-shell")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        self.x(["import", "-window", "root", path])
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
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        xvfb = getattr(self, "xvfb", None)
        if xvfb:
            xvfb.terminate()
            try:
                xvfb.wait(5)
            except subprocess.TimeoutExpired:
                xvfb.kill()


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
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in time; output so far: %r" % (prefix, self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line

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


def copy_to_temp(path):
    d = tempfile.mkdtemp(prefix="sv-wine-")
    dst = os.path.join(d, os.path.basename(path))
    shutil.copy2(path, dst)
    return d, dst
