"""An installation folder of the Linux program laid out like a real one, with
fake `systemctl`, `pkexec` and `xdg-open` first on PATH, and the desktop app
started from it on a display."""

import json
import os
import shutil
import signal
import subprocess
import tempfile

from harness.display import is_icon_sized
from harness.waits import wait_until

OUT_DIR = os.environ.get("SV_OUT_DIR", "")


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
        return self.display.viewable(wid)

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
