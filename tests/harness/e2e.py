"""The Linux end-to-end tests' base class: a headless desktop (Xvfb, openbox,
trayer) of its own for each test, an installation folder and loopback HTTP
servers, cleaned up afterwards, with the evidence of a failure kept.

Each test script runs under dbus-run-session (see tests/e2e/CMakeLists.txt) so
that no bus outlives it.
"""

import os
import re
import signal
import sys
import tempfile
import time
import unittest

from harness.display import Display, is_icon_sized
from harness.install import App, Install
from harness.servers import Recorder
from harness.waits import wait_until

ARTIFACTS = os.environ.get("SV_E2E_ARTIFACTS", "")


class E2E(unittest.TestCase):
    """Base: a display and an installation per test, cleaned up afterwards."""

    tray = True

    def setUp(self):
        self.apps = []
        self.servers = []
        self.display = Display(tray=self.tray)
        self.addCleanup(self.display.close)
        self.install = Install()
        self.addCleanup(self.install.cleanup)

    def tearDown(self):
        # The result already holds the test's own failure when tearDown runs.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if any(t is self for t, _ in getattr(result, "failures", []) + getattr(result, "errors", [])):
            self.keep_evidence()
        for a in self.apps:
            a.stop()
        # A service the fake service manager started.
        pid_file = os.path.join(self.install.root, "service.pid")
        if os.path.exists(pid_file):
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read().strip()), signal.SIGTERM)
            except (ValueError, ProcessLookupError):
                pass
        for s in self.servers:
            s.close()

    def keep_evidence(self):
        """After a failure: the screen and the ends of the logs, outside the test's
        folder (which is removed), so that a run elsewhere can be read afterwards."""
        keep = ARTIFACTS or os.path.join(tempfile.gettempdir(), "sv-e2e-failures")
        os.makedirs(keep, exist_ok=True)
        name = self.id().rsplit(".", 1)[-1]
        shot = os.path.join(keep, "failed-%s.png" % name)
        try:
            self.display.screenshot(shot)
        except Exception as e:  # the display may be what failed
            shot = "none (%s)" % e
        parts = ["screenshot: " + shot]
        for a in self.apps:
            a.log.flush()
            with open(a.log.name, "rb") as f:
                parts.append("app log (alive: %s):\n%s" % (a.alive(), f.read()[-3000:].decode("utf-8", "replace")))
        parts.append("service log:\n" + self.service_log()[-3000:])
        sys.stderr.write("---- evidence of %s\n%s\n----\n" % (name, "\n".join(parts)))

    def start(self, *args, **env):
        app = App(self.install, self.display, args, **env)
        self.apps.append(app)
        return app

    def service_on_start(self):
        """Makes the fake service manager start the installed program's service
        role when asked, as the real one would; returns its log file."""
        pid_file = os.path.join(self.install.root, "service.pid")
        return {"FAKE_START": "echo $$ > '%s'; exec '%s' --service" % (pid_file, self.install.exe)}

    def service_log(self):
        try:
            with open(self.install.fake_log + ".service", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def server(self, **kw):
        s = Recorder(**kw)
        self.servers.append(s)
        return s

    def shot(self, name):
        folder = ARTIFACTS or os.path.join(self.install.root, "shots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        self.display.screenshot(path)
        return path

    def key(self, wid, *keys):
        self.display.run(["xdotool", "key", "--window", str(wid), "--delay", "60", *keys])

    def tray_icon(self, tooltip="셀바린"):
        """Centre of the app's icon inside trayer: the small window named by its tooltip."""
        def find():
            for wid in self.display.find_windows("^" + tooltip + "$", visible=True):
                g = self.display.geometry(wid)
                if is_icon_sized(g):
                    return g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2
            return None
        return wait_until(find, 60, what="tray icon")

    def tray_menu(self, index, tooltip="셀바린"):
        """Opens the tray menu with a left click and picks item `index` (0-based) by keyboard."""
        x, y = self.tray_icon(tooltip)
        self.display.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
        time.sleep(0.7)
        self.display.run(["xdotool", "key", *(["Down"] * (index + 1)), "Return"])

    def pixel(self, x, y):
        """Colour of one screen pixel as #rrggbb."""
        out = self.display.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8",
                                "txt:-"]).stdout
        m = re.search(r"#([0-9A-Fa-f]{6})\b", out.splitlines()[-1] if out else "")
        return "#" + m.group(1).lower() if m else ""

    def column(self, x, y, height):
        """Colours of a column of screen pixels, top to bottom, as #rrggbb."""
        out = self.display.run(["import", "-window", "root", "-crop", "1x%d+%d+%d" % (height, x, y), "-depth", "8",
                                "txt:-"]).stdout
        return ["#" + m.group(1).lower() for m in re.finditer(r"#([0-9A-Fa-f]{6})\b", out)]

    def wait_page(self, wid, colour="#0b1020", timeout=60):
        """Waits until the window's content shows a built-in page, so keys reach a
        loaded page: its background colour near the left edge, and something
        drawn on it (text, a field) down the middle. The window itself is painted
        in that background before the page is, so the colour alone says nothing."""
        seen = []
        def painted():
            g = self.display.geometry(wid)
            if not g:
                seen.append("(gone)")
                return False
            seen.append(self.pixel(g["X"] + 10, g["Y"] + g["HEIGHT"] // 2))
            if seen[-1] != colour:
                return False
            drawn = [c for c in self.column(g["X"] + g["WIDTH"] // 2, g["Y"], g["HEIGHT"]) if c != colour]
            if not drawn:
                seen.append("only " + colour)
            return bool(drawn)
        try:
            wait_until(painted, timeout, step=0.2, what="page painted")
        except AssertionError as e:
            # Kept outside the test's folder, which is removed afterwards.
            keep = ARTIFACTS or os.path.join(tempfile.gettempdir(), "sv-e2e-failures")
            os.makedirs(keep, exist_ok=True)
            shot = os.path.join(keep, "unpainted-%s.png" % self.id().rsplit(".", 1)[-1])
            self.display.screenshot(shot)
            app = self.apps[-1] if self.apps else None
            log = ""
            if app:
                app.log.flush()
                with open(app.log.name, "rb") as f:
                    log = f.read()[-3000:].decode("utf-8", "replace")
            raise AssertionError("%s: the window showed %s (screenshot %s, app alive: %s)\napp log:\n%s"
                                 % (e, sorted(set(seen[-20:])), shot, app.alive() if app else "?", log))
        time.sleep(0.3)

    def tray_pick(self, index, until, timeout=60, what="tray action"):
        """Picks tray item `index` until `until()` holds: under load a menu can open
        late and miss the keys, so the pick is tried again (after Escape)."""
        def pick():
            self.tray_menu(index)
            try:
                return wait_until(until, 5, what=what)
            except AssertionError:
                self.display.run(["xdotool", "key", "Escape"])
                return None
        return wait_until(pick, timeout, step=0, what=what)

    def clipboard(self):
        return self.display.clipboard() or ""

    def type(self, text):
        self.display.run(["xdotool", "type", "--delay", "40", text])

    def focus(self, wid):
        """Gives the window the keyboard, and waits until the X server says it has
        it: keys sent before the window has taken the focus in went to where the
        focus was, and a Tab counted from there."""
        def focused():
            self.display.run(["xdotool", "windowactivate", "--sync", str(wid)])
            self.display.run(["xdotool", "windowfocus", "--sync", str(wid)])
            r = self.display.run(["xdotool", "getwindowfocus"])
            return r.returncode == 0 and r.stdout.strip() == str(wid)
        wait_until(focused, 60, step=0.5, what="the window to have the keyboard")
        time.sleep(0.5)  # the toolkit's own focus-in, after the server's
