"""End-to-end harness: a headless desktop (Xvfb, openbox, trayer) of its own for
each test, an installation folder laid out like a real one, fake `systemctl` and
`pkexec` on PATH, and loopback HTTP servers written in the test.

Each test script runs under dbus-run-session (see CMakeLists.txt) so that no bus
outlives it. Only the standard library is used.
"""

import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

OUT_DIR = os.environ.get("SV_OUT_DIR", "")
SOURCE_DIR = os.environ.get("SV_SOURCE_DIR", "")
ARTIFACTS = os.environ.get("SV_E2E_ARTIFACTS", "")


def ephemeral_low():
    """The lowest port the system hands out for outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        if low > 1024 + 4000:
            return low
    except (OSError, ValueError, IndexError):
        pass
    return 32768


def free_port():
    """A loopback port free a moment ago, for a server started later. Drawn below
    the ephemeral range: a port from bind(0) is one that any test's next outgoing
    connection may take before the server binds it."""
    high = ephemeral_low()
    pick = random.SystemRandom()
    for _ in range(200):
        port = pick.randrange(max(1024, high - 12000), high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below %d" % high)


def wait_until(pred, timeout, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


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


_a11y_bus_started = False


def start_a11y_bus():
    """Starts the accessibility bus of this script's session bus, as a desktop
    session has it running before any program starts. Otherwise the first
    program to ask for it (WebKit asks at start, synchronously) waits for it to
    be launched, which on a loaded machine can take longer than a test waits."""
    global _a11y_bus_started
    if _a11y_bus_started or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return
    _a11y_bus_started = True
    subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=60000", "--dest=org.a11y.Bus",
                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=70)


def is_icon_sized(geometry):
    """A tray icon's window, not an application window."""
    return bool(geometry) and geometry["WIDTH"] <= 64 and geometry["HEIGHT"] <= 64


class Display:
    """Xvfb on a free display number, a window manager and a tray host."""

    def __init__(self, tray=True, size="1400x1000x24"):
        start_a11y_bus()
        self.xvfb, self.name = start_xvfb(size)
        self.env = dict(os.environ, DISPLAY=self.name)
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
            end = time.monotonic() + 20
            while time.monotonic() < end and wm.poll() is None:
                if self.run(["wmctrl", "-m"]).returncode == 0:
                    log.close()
                    return
                time.sleep(0.1)
            wm.terminate()
            wm.wait(5)
            self.procs.remove(wm)
        log.seek(0)
        raise AssertionError("the window manager did not come up: " + log.read()[-2000:])

    def run(self, cmd, **kw):
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, **kw)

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

    def screenshot(self, path):
        self.run(["import", "-window", "root", path])

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.xvfb.terminate()
        try:
            self.xvfb.wait(5)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
            self.xvfb.wait(5)


FAKE_TOOL = """#!/bin/sh
# Records how it was called; stands in for the real tool, which cannot run here.
# With FAKE_START set, a "start" request runs that command in the background, as
# the real service manager would start the service.
printf '%s\\n' "$(basename "$0") $*" >> "$FAKE_LOG"
case " $* " in
  *" start "*) if [ -n "$FAKE_START" ]; then (sh -c "$FAKE_START" </dev/null >>"$FAKE_LOG.service" 2>&1 &); fi ;;
esac
exit ${FAKE_STATUS:-1}
"""


class Install:
    """An installation folder with the built program and component, a home of
    its own (browsing data, desktop) and fake system tools first on PATH."""

    def __init__(self, component=True, icon=True):
        self.root = tempfile.mkdtemp(prefix="sv-e2e-")
        self.base = os.path.join(self.root, "selvarin")
        os.makedirs(self.base)
        shutil.copy2(os.path.join(OUT_DIR, "selvarin"), self.base)
        # The desktop role's module, which the program loads from its own folder.
        shutil.copy2(os.path.join(OUT_DIR, "selvarin_desktop.so"), self.base)
        if component:
            shutil.copy2(os.path.join(OUT_DIR, "sv_local.so"), self.base)
        if icon:
            # As installed: the icon file, and beside it the PNG the tray shows.
            for name in ("selvarin.ico", "selvarin.png"):
                shutil.copy2(os.path.join(OUT_DIR, name), self.base)
        self.exe = os.path.join(self.base, "selvarin")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        self.fake_log = os.path.join(self.root, "fake.log")
        for tool in ("systemctl", "pkexec", "xdg-open"):
            p = os.path.join(self.bin, tool)
            with open(p, "w") as f:
                f.write(FAKE_TOOL)
            os.chmod(p, 0o755)

    def path(self, name):
        return os.path.join(self.base, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def server_config(self, port, lan=False, code="SEOUL01", name="서울치과"):
        self.write("sv_config.json", json.dumps(
            {"clinic_code": code, "clinic_name": name, "port": port, "lan": lan,
             "central_url": "https://central.selvarin.kr"}, ensure_ascii=False))

    def fake_calls(self):
        try:
            with open(self.fake_log) as f:
                return [l.strip() for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def env(self, display, **extra):
        e = dict(display.env)
        e.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                 XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                 XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                 PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                 FAKE_LOG=self.fake_log, LANG="C.UTF-8", NO_AT_BRIDGE="1")
        e.pop("SV_BASE", None)
        e.pop("SV_BRAND", None)
        e.update(extra)
        return e

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class App:
    """The desktop app as a process on a display."""

    def __init__(self, install, display, args=(), **env):
        self.install, self.display = install, display
        self.log = open(os.path.join(install.root, "app.log"), "ab")
        self.proc = subprocess.Popen([install.exe, *args], env=install.env(display, **env),
                                     stdout=self.log, stderr=self.log, start_new_session=True)

    def window(self, title="셀바린", timeout=60):
        def find():
            # Only windows the window manager manages: the tray icon carries the
            # same name (its tooltip) and pid, and before the tray host has
            # docked and sized it, it is no smaller than a window.
            managed = {int(line.split()[0], 16) for line in self.display.wmctrl("-l").splitlines() if line.strip()}
            for w in self.display.find_windows("^" + title + "$"):
                pid = self.display.run(["xdotool", "getwindowpid", str(w)]).stdout.strip()
                if pid == str(self.proc.pid) and w in managed and not is_icon_sized(self.display.geometry(w)):
                    return w
            return None
        return wait_until(find, timeout, what="window " + title)

    def visible(self, wid):
        r = self.display.run(["xwininfo", "-id", str(wid)])
        return "IsViewable" in r.stdout

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.log.close()


class Recorder(http.server.ThreadingHTTPServer):
    """A loopback HTTP server that records every request path and answers by a
    table of path -> (status, headers, body); missing paths answer 404."""

    daemon_threads = True

    def __init__(self, port=0, routes=None):
        self.routes = dict(routes or {})
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body_in = self.rfile.read(length) if length else b""
                with outer.lock:
                    outer.requests.append((self.command, self.path, body_in, dict(self.headers)))
                route = outer.routes.get(self.path.split("?")[0])
                if callable(route):
                    route = route(self, body_in)
                status, headers, body = route or (404, {}, b"not found")
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = _answer

            def log_message(self, *a):
                pass

        super().__init__(("127.0.0.1", port), Handler)
        self.port = self.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def paths(self, method=None):
        with self.lock:
            return [p for (m, p, _, _) in self.requests if method is None or m == method]

    def close(self):
        self.shutdown()
        self.server_close()


def page(title, body, script=""):
    return ("<!doctype html><html><head><meta charset='utf-8'><title>%s</title></head><body>%s"
            "<script>%s</script></body></html>" % (title, body, script))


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
        import re
        m = re.search(r"#([0-9A-Fa-f]{6})\b", out.splitlines()[-1] if out else "")
        return "#" + m.group(1).lower() if m else ""

    def column(self, x, y, height):
        """Colours of a column of screen pixels, top to bottom, as #rrggbb."""
        out = self.display.run(["import", "-window", "root", "-crop", "1x%d+%d+%d" % (height, x, y), "-depth", "8",
                                "txt:-"]).stdout
        import re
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
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.tray_menu(index)
            try:
                return wait_until(until, 5, what=what)
            except AssertionError:
                self.display.run(["xdotool", "key", "Escape"])
        raise AssertionError("timed out waiting for " + what)

    def clipboard(self):
        return self.display.run(["xclip", "-o", "-selection", "clipboard"]).stdout

    def type(self, text):
        self.display.run(["xdotool", "type", "--delay", "40", text])

    def focus(self, wid):
        self.display.run(["xdotool", "windowactivate", "--sync", str(wid)])
        self.display.run(["xdotool", "windowfocus", "--sync", str(wid)])
