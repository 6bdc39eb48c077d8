"""The Windows window's logic under Wine, against the fake WebView2 runtime of
tests/fakes/fake_webview2: selvarin.exe finds it the way it finds the installed
runtime (registry keys in a Wine prefix of this test's own), and the test drives
the page's side through the fake's control folder and reads back everything the
program did from the fake's log. Dashboards are loopback HTTP servers written
in the test; the user's browser is a recording xdg-open (Wine hands web
addresses to it).

Each test class works in a Wine prefix of its own (a copy of the build
folder's beside it, system files linked), so the registry keys and the single-instance
mutex of these tests meet no other test's; every Wine process of a test is
ended at its end (wineserver -k).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness.display import Display
from harness.ports import free_port
from harness.servers import Recorder, page
from harness.waits import wait_until
from harness.wine import BUILD_DIR, OUT_DIR, WINE_RUN, WINESERVER, windows_path

FAKE_DIR = os.path.join(BUILD_DIR, "fake", "webview2")
PROBE = os.path.join(BUILD_DIR, "tests", "desktop_probe.exe")
STABLE = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
BETA = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"
CHANNELS = (STABLE, BETA, "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}")
RUNTIME_KEY = r"Software\Microsoft\EdgeUpdate\ClientState" + "\\"
CLIENTS_KEY = r"Software\Microsoft\EdgeUpdate\Clients" + "\\"
BRAND = "셀바린"
HEALTH_OK = (200, {}, "ok")
LOGIN = (200, {"Content-Type": "text/html; charset=utf-8"}, page("login", "<h1>로그인</h1>"))

SETUP_MARK = 'id="f1"'        # the set-up page's server form
WAIT_MARK = '<main class="box">'  # the waiting page's box

NOT_HERE = "이 화면에서는 사용할 수 없습니다"
STALE = "지금 보이는 페이지가 보낸 요청이 아닙니다"
DOWNLOAD_PAGE = "https://developer.microsoft.com/microsoft-edge/webview2/"
BUILTIN_HOST = "https://app.selvarin.invalid/"
UNRESPONSIVE_QUESTION = ("화면이 한동안 응답하지 않습니다. 처리할 일이 많거나 PC가 바쁠 수 있습니다.\n\n"
                         "계속 기다릴까요?\n\n"
                         "[예] 기다립니다. 입력하던 내용은 그대로 남습니다.\n"
                         "[아니요] 화면을 다시 불러옵니다. 저장하지 않은 입력은 사라집니다.")
E_FAIL = 0x80004005
ERROR_INVALID_STATE = 0x8007139F
ERROR_PRODUCT_UNINSTALLED = 0x8007064E


def private_prefix():
    """A copy of the build folder's prefix: its registry and user folders copied,
    the Windows folder's files hard-linked (nothing writes there). Made beside
    the build folder's own prefix, on its file system, so that the links work
    wherever the temporary folder is; copied where links are refused all the same."""
    src = os.path.join(BUILD_DIR, "wineprefix")
    if not os.path.isfile(os.path.join(src, "system.reg")):
        # The build folder's prefix is made on first use; a trivial run makes it.
        subprocess.run([WINE_RUN, "cmd", "/c", "exit"], env=dict(os.environ, WINEPREFIX=src, DISPLAY=""),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    parent = os.path.join(BUILD_DIR, "wineprefix-private")
    os.makedirs(parent, exist_ok=True)
    dst = tempfile.mkdtemp(prefix="prefix-", dir=parent)
    for name in os.listdir(src):
        s, d = os.path.join(src, name), os.path.join(dst, name)
        if name == "wineserver":
            continue
        if name == "drive_c":
            os.makedirs(d)
            for sub in os.listdir(s):
                if sub == "windows":
                    if subprocess.run(["cp", "-al", os.path.join(s, sub), d], stderr=subprocess.DEVNULL).returncode:
                        shutil.rmtree(os.path.join(d, sub), ignore_errors=True)
                        subprocess.run(["cp", "-a", os.path.join(s, sub), d], check=True)
                else:
                    subprocess.run(["cp", "-a", os.path.join(s, sub), d], check=True)
        else:
            subprocess.run(["cp", "-a", s, d], check=True)
    return dst


def runtime_keys(runtime=None, client_state=("HKEY_LOCAL_MACHINE",), version=("HKEY_LOCAL_MACHINE",),
                 pv="120.0.2210.91", channel=STABLE, more=()):
    """A .reg file's text that writes (or, with runtime None, removes) the keys by
    which the runtime in the folder `runtime` is found, in the 32-bit view:
    Wow6432Node under HKLM, HKCU as it is. `more`: further (channel, pv) of the
    same runtime, in HKLM."""
    def key(hive, sub):
        return hive + "\\" + (sub.replace("Software\\", "Software\\Wow6432Node\\", 1)
                               if hive == "HKEY_LOCAL_MACHINE" else sub)
    lines = ["REGEDIT4", ""]
    for hive in ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"):
        for sub in (RUNTIME_KEY, CLIENTS_KEY):
            for ch in CHANNELS:
                lines += ["[-%s]" % key(hive, sub + ch), ""]
    if runtime:
        value = json.dumps(windows_path(runtime))  # a .reg string: quoted, backslashes doubled
        for hive in client_state:
            lines += ["[%s]" % key(hive, RUNTIME_KEY + channel), '"EBWebView"=%s' % value, ""]
        for hive in version:
            lines += ["[%s]" % key(hive, CLIENTS_KEY + channel), '"pv"=%s' % json.dumps(pv), ""]
        for ch, ch_pv in more:
            lines += ["[%s]" % key("HKEY_LOCAL_MACHINE", RUNTIME_KEY + ch), '"EBWebView"=%s' % value, ""]
            lines += ["[%s]" % key("HKEY_LOCAL_MACHINE", CLIENTS_KEY + ch), '"pv"=%s' % json.dumps(ch_pv), ""]
    return "\r\n".join(lines) + "\r\n"


class FakeRuntime:
    """The fake runtime installed in a folder: its log and control channel."""

    def __init__(self, root, loader_beside=None):
        if loader_beside:
            self.folder = loader_beside
            shutil.copy2(os.path.join(FAKE_DIR, "loader", "WebView2Loader.dll"), self.folder)
        else:
            self.install_root = os.path.join(root, "runtime")
            self.folder = os.path.join(self.install_root, "EBWebView", "x64")
            os.makedirs(self.folder)
            shutil.copy2(os.path.join(FAKE_DIR, "runtime", "EmbeddedBrowserWebView.dll"), self.folder)
        self.control_dir = os.path.join(self.folder, "control")
        os.makedirs(self.control_dir, exist_ok=True)
        self.log_path = os.path.join(self.folder, "fake_webview2.log")
        self.sent = 0

    def entries(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for i, line in enumerate(lines):
            try:
                e = json.loads(line)
            except ValueError:
                continue  # a line being written
            # The file's order: a later program's entries number from 1 again.
            e["at"] = i + 1
            out.append(e)
        return out

    def events(self, kind):
        return [e for e in self.entries() if e.get("event") == kind]

    def calls(self, name):
        return [e for e in self.entries() if e.get("call") == name]

    def mark(self):
        """Where the log ends now: entries after it have "at" above it."""
        e = self.entries()
        return e[-1]["at"] if e else 0

    def fail_on_purpose(self, **errors):
        with open(os.path.join(self.folder, "fake_webview2.json"), "w") as f:
            json.dump(errors, f)

    def send(self, **command):
        """One control command, taken by the fake on the window's thread; waits
        until it has been taken."""
        self.sent += 1
        name = "%06d.json" % self.sent
        tmp = os.path.join(self.control_dir, name + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(command, f, ensure_ascii=False)
        os.rename(tmp, os.path.join(self.control_dir, name))
        wait_until(lambda: not os.path.exists(os.path.join(self.control_dir, name)), what="the fake to take " + name)

    def documents(self):
        return self.events("document")

    def wait_document(self, pred, after=0, what="document"):
        return wait_until(lambda: next((d for d in self.documents() if d["at"] > after and pred(d)), None), what=what)


class WineDesktop(unittest.TestCase):
    """A display, a prefix of its own, an installation folder and loopback servers."""

    register_runtime = True

    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "wmctrl", "import"):
            if not shutil.which(tool):
                raise RuntimeError(tool + " is needed for this test")
        cls.root = tempfile.mkdtemp(prefix="sv-wv2-")
        cls.prefix = private_prefix()
        cls.display = Display(tray=False)
        # A session bus of its own, as a desktop session has.
        r = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                           capture_output=True, text=True, timeout=20)
        lines = r.stdout.split()
        cls.dbus_address, cls.dbus_pid = (lines[0], int(lines[1])) if r.returncode == 0 else ("", 0)

    @classmethod
    def tearDownClass(cls):
        cls.stop_wine()
        if cls.dbus_pid:
            try:
                os.kill(cls.dbus_pid, 15)
            except ProcessLookupError:
                pass
        cls.display.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    @classmethod
    def stop_wine(cls):
        env = dict(os.environ, WINEPREFIX=cls.prefix)
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=30)
        subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=30)

    def setUp(self):
        self.release_keys("at the start")
        self.tmp = tempfile.mkdtemp(dir=self.root)
        self.base = os.path.join(self.tmp, "base")
        os.makedirs(self.base)
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.opened_log = os.path.join(self.tmp, "opened.txt")
        for tool in ("xdg-open", "sensible-browser", "x-www-browser"):
            p = os.path.join(self.bin, tool)
            with open(p, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_log)
            os.chmod(p, 0o755)
        self.servers = []
        self.procs = []
        self.addCleanup(self.cleanup)
        self.runtime = FakeRuntime(self.tmp) if self.register_runtime else None
        self.set_registry(runtime=self.runtime.install_root if self.runtime else None)

    def release_keys(self, when):
        """The display is the class's: a key an earlier step left held down would
        close the next message box at once (a held Escape cancels it)."""
        held = self.display.release_held_keys()
        if held:
            sys.stderr.write("%s: keys held %s, let go: %s\n" % (self.id(), when, held))

    def cleanup(self):
        self.release_keys("at the end")
        self.stop_wine()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(10)
        for s in self.servers:
            s.close()
        if self.runtime:
            entries = self.runtime.entries()
            wrong = [e for e in entries if "wrong_thread" in e]
            self.assertEqual(wrong, [], "the program called the runtime from another thread than the window's")
            # The runtime's threading model: no message loop and no program
            # started from inside its events.
            nested = [e for e in entries if "nested_loop" in e or e.get("in_handler")]
            self.assertEqual(nested, [], "a message loop, box or ShellExecuteW inside one of the runtime's events")

    def env(self, **extra):
        e = dict(self.display.env)
        e.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", SV_BASE=windows_path(self.base),
                 PATH=self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                 DBUS_SESSION_BUS_ADDRESS=self.dbus_address)
        e.pop("SV_BRAND", None)
        e.update(extra)
        return e

    def wine(self, *argv, check=True):
        # Output to a file, not a pipe: the wine server this may start keeps
        # the pipe open for as long as it lingers.
        with tempfile.TemporaryFile(dir=self.tmp) as out:
            r = subprocess.run([WINE_RUN, *argv], env=self.env(), stdout=out, stderr=out, timeout=120)
            out.seek(0)
            text = out.read().decode(errors="replace")
        if check and r.returncode != 0:
            raise AssertionError("%s failed: %s" % (argv, text[-2000:]))
        return r

    def set_registry(self, runtime=None, *where, **named):
        """Writes (or, with runtime None, removes) the keys by which the runtime is found."""
        path = os.path.join(self.tmp, "runtime.reg")
        with open(path, "w", encoding="utf-8") as f:
            f.write(runtime_keys(runtime, *where, **named))
        self.wine("regedit", "/S", windows_path(path))

    # ---------------------------------------------------------------- the installation

    def write(self, name, text):
        with open(os.path.join(self.base, name), "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.base, name), "rb") as f:
            return f.read()

    def server_config(self, port):
        self.write("sv_config.json", json.dumps(
            {"clinic_code": "SEOUL01", "clinic_name": "서울치과", "port": port, "lan": False,
             "central_url": "https://central.selvarin.kr"}, ensure_ascii=False))

    def server(self, **kw):
        s = Recorder(**kw)
        self.servers.append(s)
        return s

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def start(self, exe=None, **env):
        self.release_keys("before a start")
        exe = exe or os.path.join(OUT_DIR, "selvarin.exe")
        log = open(os.path.join(self.tmp, "app.log"), "ab")
        # Wine's own errors too: an app that ends at start with nothing said
        # is otherwise hard to tell from Wine failing to start it.
        env.setdefault("WINEDEBUG", "err+all")
        p = subprocess.Popen([WINE_RUN, exe], env=self.env(**env), stdout=log, stderr=log)
        log.close()
        self.procs.append(p)
        return p

    def app_log(self):
        try:
            with open(os.path.join(self.tmp, "app.log"), "rb") as f:
                return f.read()[-3000:].decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def startup_error(self):
        try:
            return self.read("셀바린앱오류.txt").decode("utf-8", "replace")
        except FileNotFoundError:
            return "none"

    def boxes(self):
        """The program's message boxes on screen: small windows with the brand as
        their caption (the main window has the same title, and is larger)."""
        out = []
        for wid in self.display.find_windows("^%s$" % BRAND, visible=True):
            g = self.display.geometry(wid)
            if g and g["WIDTH"] < 800 and g["HEIGHT"] < 500:
                out.append(wid)
        return out

    def expect_box(self, answer="n", timeout=60, what="no box"):
        """close_box, failing with what was on screen and in the app's log when no
        box came: a box that never shows is hard to tell from one not found."""
        if self.close_box(answer, timeout):
            return
        shot = self.shot("no-box-" + self.id().rsplit(".", 1)[-1])
        found = []
        for wid in self.display.find_windows("^%s$" % BRAND):
            r = self.display.run(["xwininfo", "-id", str(wid)])
            state = re.search(r"Map State: (\S+)", r.stdout)
            found.append("%s %s %s" % (wid, self.display.geometry(wid), state.group(1) if state else r.stderr.strip()))
        alive = [(p.args[-1], p.poll()) for p in self.procs]
        self.fail("%s within %d s\nwindows named %s: %s\nprograms (exit status): %s\nscreenshot: %s\napp log:\n%s"
                  % (what, timeout, BRAND, found or "none", alive, shot, self.app_log()))

    def close_box(self, answer="n", timeout=60):
        """Waits for the message box and answers it (a box that asks: "y" or
        "n"; one that only tells is closed); False when none came."""
        try:
            wid = wait_until(self.boxes, timeout, what="the message box")[0]
        except AssertionError:
            return False
        time.sleep(0.5)
        self.shot("box-" + self.id().rsplit(".", 1)[-1])
        self.display.run(["xdotool", "windowactivate", "--sync", str(wid)])
        for keys in ([answer], ["alt+" + answer], ["Escape"]):
            self.display.run(["xdotool", "key", "--window", str(wid), *keys])
            self.display.run(["xdotool", "key", *keys])
            try:
                wait_until(lambda: wid not in self.boxes(), 10, what="the box to close")
                return True
            except AssertionError:
                pass
        self.display.run(["wmctrl", "-i", "-c", hex(wid)])
        return True

    def probe(self, *argv):
        """desktop_probe's output."""
        with tempfile.TemporaryFile(dir=self.tmp) as out:
            subprocess.run([WINE_RUN, PROBE, *argv], env=self.env(), stdout=out, stderr=subprocess.DEVNULL,
                           timeout=120)
            out.seek(0)
            return out.read().decode("utf-8", "replace")

    def window_texts(self):
        """The main window's child windows' texts, as another program reads them."""
        lines = [ln for ln in self.probe("window-texts", "SelvarinMainWindow").splitlines() if ln.startswith("[")]
        return json.loads(lines[-1]) if lines else []

    def local_app_data(self):
        """The prefix user's %LOCALAPPDATA%, on this machine's side."""
        users = os.path.join(self.prefix, "drive_c", "users")
        for name in sorted(os.listdir(users)):
            folder = os.path.join(users, name, "AppData", "Local")
            if name != "Public" and os.path.isdir(folder):
                return folder
        raise AssertionError("no AppData\\Local in the prefix")

    def shot(self, name):
        folder = os.environ.get("SV_E2E_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "sv-wine-shots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        self.display.screenshot(path)
        return path


# ---------------------------------------------------------------------------- the window with the runtime


class WindowTest(WineDesktop):

    def started(self, proc=None):
        """Waits for the first document; returns it."""
        def first():
            if proc is not None and proc.poll() is not None:
                raise AssertionError("selvarin.exe ended with %s; log: %s; start-up error file: %s"
                                     % (proc.returncode, self.app_log(), self.startup_error()))
            d = self.runtime.documents()
            return d[0] if d else None
        return wait_until(first, 60, what="the first document")

    # ---- what a page's script would post, and the answer it gets

    def call(self, source, method, arg=None):
        """Posts a bridge call as the page's relay script does ("<n>:<call text>",
        the call text being the start script's {"id", "method", "arg"}), and
        returns the answer posted back for it ({"n", "ok", "value" | "error"})."""
        self.calls_made = getattr(self, "calls_made", 0) + 1
        n = self.calls_made
        body = json.dumps({"id": 1000 + n, "method": method, "arg": arg or {}}, ensure_ascii=False)
        return self.post(source, "%d:%s" % (n, body), n, "the answer to " + method)

    def post(self, source, text, n, what):
        before = self.runtime.mark()
        self.runtime.send(op="message", source=source, string=text)
        return wait_until(lambda: next((r for r in self.replies(after=before) if r.get("n") == n), None), what=what)

    def replies(self, after=0):
        """The answers posted to the page, as the relay reads them."""
        out = []
        for e in self.runtime.calls("PostWebMessageAsJson"):
            if e["at"] > after:
                value = json.loads(e["json"])
                if isinstance(value, dict):
                    out.append(dict(value, _posted=e))
        return out

    # ---------------------------------------------------------------- first content per start flow

    def test_not_set_up_shows_the_set_up_page_with_the_bridge_first(self):
        p = self.start()
        doc = self.started(p)
        self.assertIn(SETUP_MARK, doc["content"])
        self.assertIn("<title>%s 설정</title>" % BRAND, doc["content"])
        # At a reserved name that exists nowhere (not .local, which the LAN is asked for).
        self.assertEqual(doc["uri"], BUILTIN_HOST)
        entries = self.runtime.entries()
        # The bridge script was added before the first navigation, and the
        # first document runs it.
        script = self.runtime.calls("AddScriptToExecuteOnDocumentCreated")
        self.assertTrue(script, "no script added at document creation")
        self.assertIn("sv-bridge-call", "".join(s["script"] for s in script))
        first_nav = next(e for e in entries if e.get("call") in ("Navigate", "NavigateToString"))
        self.assertLess(script[0]["at"], first_nav["at"])
        # Every one of them sure to run there: their additions had completed.
        self.assertEqual(doc["scripts"], [s["id"] for s in script])
        self.assertEqual(doc["scripts_pending"], [])
        # The built-in page came from memory, at the reserved host, not from a network.
        served = [e for e in self.runtime.events("WebResourceRequested") if e["uri"] == doc["uri"]]
        self.assertTrue(doc["how"] in ("host", "string"), doc)
        if doc["how"] == "host":
            self.assertTrue(served and served[0]["answered"])
        self.assertFalse(self.runtime.events("not_fetched"))
        # The user data folder is the user's own, under %LOCALAPPDATA%\Selvarin.
        created = self.runtime.entries()[0]
        self.assertEqual(created["entry"], "CreateWebViewEnvironmentWithOptionsInternal")
        self.assertEqual(created["apartment"], "sta")
        self.assertRegex(created["user_data_folder"] or "", r"(?i)\\AppData\\Local\\Selvarin")
        # The engine's settings, as the runtime last heard them (its own
        # defaults are all on): what a page could reach besides the bridge is off.
        settings = {e["call"][len("Settings.put_"):]: e["value"] for e in self.runtime.entries()
                    if e.get("call", "").startswith("Settings.put_")}
        for name, value in (("AreDevToolsEnabled", False), ("AreBrowserAcceleratorKeysEnabled", False),
                            ("AreHostObjectsAllowed", False), ("IsWebMessageEnabled", True),
                            ("IsScriptEnabled", True)):
            self.assertEqual(settings.get(name, True), value, name)
        # The web view fills the window's client area.
        bounds = self.runtime.calls("Controller.put_Bounds")
        self.assertTrue(bounds)
        self.assertEqual(bounds[-1]["bounds"], bounds[-1]["parent_client"])
        self.assertGreater(bounds[-1]["bounds"][2], 0)
        # The later interfaces the program asks for are all there, and used.
        self.assertEqual([e for e in self.runtime.entries() if "qi_refused" in e], [])
        for call in ("add_BrowserProcessExited", "add_FrameNavigationStarting", "add_DownloadStarting",
                     "add_ContextMenuRequested"):
            self.assertTrue(self.runtime.calls(call), call)
        self.assertIsNone(p.poll())

    def test_server_down_shows_the_waiting_page_then_the_dashboard(self):
        port = free_port()
        self.server_config(port)
        p = self.start()
        doc = self.started(p)
        self.assertIn(WAIT_MARK, doc["content"])
        self.assertNotIn(SETUP_MARK, doc["content"])
        # The waiting page may ask again, not set up.
        r = self.call(doc["uri"], "setup_server", {"code": "EVIL", "pw": "12345678", "port": "8200"})
        self.assertEqual((r["ok"], r["error"]), (False, NOT_HERE))
        r = self.call(doc["uri"], "retry")
        self.assertEqual((r["ok"], json.loads(r["value"])), (True, {"ok": False}))
        self.assertEqual(json.loads(self.read("sv_config.json"))["port"], port)
        dash = self.server(port=port, routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        done = self.runtime.wait_document(lambda d: d["uri"] == dash.url + "/admin/login", what="the dashboard")
        self.assertEqual(done["how"], "network")
        self.assertIn("/admin/login", dash.paths("GET"))

    def test_server_up_opens_the_dashboard_address_first(self):
        for role in ("server", "client"):
            with self.subTest(role=role):
                dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
                for name in ("sv_config.json", "에이전트설정.json"):
                    if os.path.exists(os.path.join(self.base, name)):
                        os.remove(os.path.join(self.base, name))
                if role == "server":
                    self.server_config(dash.port)
                else:
                    self.write("에이전트설정.json", json.dumps({"client_only": True, "central_url": dash.url + "/"}))
                before = self.runtime.mark()
                p = self.start()
                doc = self.runtime.wait_document(lambda d: True, after=before, what="the first document")
                self.assertEqual(doc["uri"], dash.url + "/admin/login")
                self.assertEqual(doc["how"], "network")
                self.assertEqual([d for d in self.runtime.documents() if d["at"] > before][0], doc)
                self.assertIsNone(p.poll())
                self.stop_wine()

    # ---------------------------------------------------------------- navigation

    def dashboard(self, **routes):
        other = self.server(routes={"/health": HEALTH_OK, "/away": LOGIN, "/popup": LOGIN})
        dash = self.server(routes=dict({"/health": HEALTH_OK, "/admin/login": LOGIN, "/admin/next": LOGIN}, **routes))
        self.server_config(dash.port)
        p = self.start()
        doc = self.started(p)
        self.assertEqual(doc["uri"], dash.url + "/admin/login")
        return dash, other, p

    def test_the_window_shows_the_servers_pages_and_hands_the_rest_to_the_browser(self):
        dash, other, p = self.dashboard()
        cases = [
            # (address the page moves to, by the user's click, shown in the window, handed to the browser)
            (dash.url + "/admin/next", False, True, False),
            (other.url + "/away", True, False, True),
            (other.url + "/by-itself", False, False, False),                     # the page's own doing: nowhere
            ("http://localhost:%d/admin/next" % dash.port, True, False, True),   # another origin by name
            ("file:///C:/windows/win.ini", True, False, False),                  # not a web address: nowhere
        ]
        for uri, user, shown, browser in cases:
            with self.subTest(uri=uri, user=user):
                before = self.runtime.mark()
                opened = list(self.opened())
                self.runtime.send(op="navigate", uri=uri, user=user)
                start = wait_until(lambda: next((e for e in self.runtime.events("NavigationStarting")
                                               if e["at"] > before), None), what="NavigationStarting")
                self.assertEqual(start["uri"], uri)
                self.assertEqual(start["cancelled"], not shown)
                if shown:
                    self.runtime.wait_document(lambda d: d["uri"] == uri, after=before, what="the page shown")
                if browser:
                    wait_until(lambda: uri in self.opened()[len(opened):], what="the browser to get " + uri)
                    # Started after the runtime's event had returned, not inside it.
                    started = [e for e in self.runtime.calls("ShellExecuteW") if e["at"] > before]
                    self.assertEqual([(e["file"], e["in_handler"]) for e in started], [(uri, False)])
                    self.assertGreater(started[0]["at"], start["at"])
                else:
                    time.sleep(1)
                    self.assertEqual(self.opened(), opened)
                    self.assertFalse([e for e in self.runtime.calls("ShellExecuteW") if e["at"] > before])
        self.assertEqual(other.paths(), [], "the window itself loaded a foreign page")

    def test_a_redirect_elsewhere_is_refused_and_only_a_clicked_new_window_goes_to_the_browser(self):
        other = self.server(routes={"/evil": LOGIN, "/popup": LOGIN, "/ad": LOGIN})
        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": (302, {"Location": other.url + "/evil"}, "")})
        self.server_config(dash.port)
        p = self.start()
        # The redirect of the window's own load is no click of the user's: refused, and nothing opens.
        redirected = wait_until(lambda: [e for e in self.runtime.events("NavigationStarting") if e["redirected"]], 60,
                              what="the redirect")
        self.assertEqual([(e["uri"], e["cancelled"]) for e in redirected], [(other.url + "/evil", True)])
        self.assertFalse([d for d in self.runtime.documents() if d["uri"].startswith(other.url)])
        self.assertIsNone(p.poll())

        # window.open by the page alone: no window of the runtime's own, and no browser either.
        self.runtime.send(op="new_window", uri=other.url + "/ad", user=False)
        wait_until(lambda: self.runtime.events("NewWindowRequested"), what="the page's new window")
        # target=_blank the user clicked: the browser instead.
        self.runtime.send(op="new_window", uri=other.url + "/popup", user=True)
        wait_until(lambda: other.url + "/popup" in self.opened(), what="the new window's address in the browser")
        asked = self.runtime.events("NewWindowRequested")
        self.assertEqual([e["handled"] for e in asked], [True, True])
        self.assertEqual(self.opened(), [other.url + "/popup"])
        self.assertFalse(self.runtime.events("popup_opened"))
        self.assertEqual(other.paths(), [])

    def test_a_frame_shows_only_what_the_window_shows(self):
        dash, other, p = self.dashboard()
        cases = [
            # (address a frame of the page moves to, clicked by the user, shown, handed to the browser)
            (dash.url + "/admin/next", False, True, False),
            ("about:blank", False, True, False),
            (other.url + "/away", False, False, False),   # the page's own doing: refused, nothing opens
            (other.url + "/popup", True, False, True),    # a link the user clicked: the browser shows it
            (BUILTIN_HOST, True, False, False),
        ]
        for uri, user, shown, browser in cases:
            with self.subTest(uri=uri, user=user):
                before = self.runtime.mark()
                opened = list(self.opened())
                self.runtime.send(op="frame_navigate", uri=uri, user=user)
                e = wait_until(lambda: next((e for e in self.runtime.events("FrameNavigationStarting")
                                           if e["at"] > before), None), what="FrameNavigationStarting")
                self.assertEqual((e["uri"], e["cancelled"]), (uri, not shown))
                if browser:
                    wait_until(lambda: uri in self.opened()[len(opened):], what="the browser to get " + uri)
                else:
                    time.sleep(1)
                    self.assertEqual(self.opened(), opened)
        self.assertEqual(other.paths(), [])
        self.assertIsNone(p.poll())

    def test_downloads_ask_where_and_the_menu_keeps_editing(self):
        p = self.start()
        doc = self.started(p)
        # The built-in page offers no downloads: refused at once, nobody asked.
        before = self.runtime.mark()
        self.runtime.send(op="download", uri=BUILTIN_HOST + "x.exe", path=windows_path(os.path.join(self.tmp, "x.exe")))
        done = wait_until(lambda: next((e for e in self.runtime.events("download_decided") if e["at"] > before), None),
                        what="the download refused")
        self.assertEqual((done["cancelled"], done["by_deferral"]), (True, False))

        # The context menu: editing in fields, copying a selection, nothing else.
        for editable, selection, kept in ((True, False, ["cut", "copy", "paste", "selectAll"]),
                                          (False, True, ["copy"]),
                                          (False, False, [])):
            with self.subTest(editable=editable, selection=selection):
                before = self.runtime.mark()
                self.runtime.send(op="context_menu", editable=editable, selection=selection,
                                  items=["back", "reload", "cut", "copy", "paste", "selectAll", "print",
                                         "saveAs", "inspectElement"])
                menu = wait_until(lambda: next((e for e in self.runtime.events("ContextMenuRequested")
                                              if e["at"] > before), None), what="the context menu")
                self.assertEqual((menu["items"], menu["handled"]), (kept, not kept))

        # From the dashboard: the save dialog, after the event has returned
        # (the runtime holding the download meanwhile); cancelled, nothing is saved.
        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        r = self.call(doc["uri"], "setup_client", {"server": dash.url, "code": "seoul01"})
        self.assertTrue(r["ok"], r)
        before = self.runtime.mark()
        self.call(doc["uri"], "finish")
        self.runtime.wait_document(lambda d: d["uri"] == dash.url + "/admin/login", after=before, what="the dashboard")
        target = os.path.join(self.tmp, "보고서.csv")
        before = self.runtime.mark()
        self.runtime.send(op="download", uri=dash.url + "/report.csv", path=windows_path(target))
        dialog = wait_until(lambda: self.display.find_windows("받은 파일을 저장할 곳", visible=True), 60,
                          what="the save dialog")[0]
        self.assertFalse([e for e in self.runtime.events("download_decided") if e["at"] > before],
                         "decided before the user answered")
        self.shot("save-dialog")
        self.display.run(["xdotool", "windowactivate", "--sync", str(dialog)])
        self.display.run(["xdotool", "key", "--window", str(dialog), "Escape"])
        done = wait_until(lambda: next((e for e in self.runtime.events("download_decided") if e["at"] > before), None),
                        what="the download's fate")
        self.assertEqual((done["cancelled"], done["by_deferral"]), (True, True))
        self.assertFalse(os.path.exists(target))
        self.assertIsNone(p.poll())

    # ---------------------------------------------------------------- a page that does not respond

    def test_a_busy_page_is_not_reloaded(self):
        p = self.start()
        self.started(p)
        before = self.runtime.mark()
        self.runtime.send(op="hang", ms=7000, every_ms=2000)
        wait_until(lambda: [e for e in self.runtime.events("hang_over") if e["at"] > before], 60, what="the hang's end")
        reports = [e for e in self.runtime.events("ProcessFailed") if e["at"] > before]
        self.assertGreaterEqual(len(reports), 3)
        self.assertEqual([d for d in self.runtime.documents() if d["at"] > before], [], "the page was shown again")
        self.assertEqual([c for c in self.runtime.calls("Navigate") if c["at"] > before], [])
        self.assertFalse(self.runtime.calls("MessageBoxW"))
        self.assertFalse(self.boxes())
        self.assertIsNone(p.poll())

    def test_a_page_that_stays_busy_asks_whether_to_wait(self):
        p = self.start()
        doc = self.started(p)
        before = self.runtime.mark()
        self.runtime.send(op="hang", ms=300000, every_ms=1000)
        # About fifteen seconds of reports, then the question, in a box of the window's.
        self.expect_box("y", timeout=90, what="no question")
        first = [e for e in self.runtime.events("ProcessFailed") if e["at"] > before][0]
        asked = self.runtime.calls("MessageBoxW")
        self.assertEqual([(a["caption"], a["text"], a["owned"]) for a in asked],
                         [(BRAND, UNRESPONSIVE_QUESTION, True)])
        self.assertGreater(asked[0]["ms"] - first["ms"], 14000)
        # Waiting on: the page stays as it is ...
        wait_until(lambda: self.runtime.events("MessageBoxW.answered"), what="the answer")
        self.assertEqual([d for d in self.runtime.documents() if d["at"] > before], [])
        # ... and, as it stays busy, the question comes again after another spell.
        answered = self.runtime.mark()
        self.expect_box("n", timeout=90, what="no second question")
        again = self.runtime.wait_document(lambda d: True, after=answered, what="the page shown again")
        self.assertEqual((again["uri"], again["content"]), (doc["uri"], doc["content"]))
        self.assertEqual(len(self.runtime.calls("MessageBoxW")), 2)
        self.assertIsNone(p.poll())

    # ---------------------------------------------------------------- messages

    def test_calls_from_the_built_in_page_the_server_and_elsewhere(self):
        # Not set up: the set-up page; a client set-up against a loopback
        # server, then on to its dashboard, as a user would.
        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        other = self.server(routes={"/health": HEALTH_OK})
        p = self.start()
        doc = self.started(p)
        builtin = doc["uri"]

        # Another origin, while the built-in page shows: refused, nothing runs.
        r = self.call(other.url + "/", "setup_client", {"server": dash.url, "code": "seoul01"})
        self.assertEqual((r["ok"], r["error"]), (False, STALE))
        # The built-in page itself, but a method it may not call.
        r = self.call(builtin, "start_service_admin")
        self.assertEqual((r["ok"], r["error"]), (False, NOT_HERE))
        self.assertFalse(os.path.exists(os.path.join(self.base, "에이전트설정.json")))
        self.assertEqual(dash.paths(), [])

        # Its own call: the set-up runs, for real.
        r = self.call(builtin, "setup_client", {"server": dash.url, "code": "seoul01"})
        self.assertTrue(r["ok"], r)
        self.assertEqual(json.loads(r["value"])["ok"], True, r)
        settings = json.loads(self.read("에이전트설정.json").decode())
        self.assertEqual(settings, {"clinic_code": "SEOUL01", "central_url": dash.url, "client_only": True})
        # The answer is posted to the document that asked, as JSON.
        self.assertEqual(r["_posted"]["uri"], builtin)
        self.assertFalse(r["_posted"]["lost"])

        before = self.runtime.mark()
        r = self.call(builtin, "finish")
        self.assertTrue(r["ok"], r)
        self.runtime.wait_document(lambda d: d["uri"] == dash.url + "/admin/login", after=before, what="the dashboard")

        # Now the server's origin calls; the built-in page's address passes for nothing.
        r = self.call(dash.url + "/admin/login", "retry")
        self.assertTrue(r["ok"], r)
        self.assertEqual(json.loads(r["value"]), {"ok": True})
        for source, method, error in ((dash.url + "/admin/login", "setup_client", NOT_HERE),
                                      (builtin, "retry", STALE),
                                      (other.url + "/admin/login", "retry", STALE),
                                      ("", "retry", STALE)):
            with self.subTest(source=source, method=method):
                r = self.call(source, method, {"server": other.url, "code": "EVIL"})
                self.assertEqual((r["ok"], r.get("error")), (False, error))
        self.assertEqual(json.loads(self.read("에이전트설정.json").decode())["central_url"], dash.url)
        # A message that is not a call gets an answer too, never a crash.
        r = self.post(dash.url + "/admin/login", '777:{"id":77}', 777, "the answer to a bad call")
        self.assertEqual((r["ok"], r["error"]), (False, "잘못된 호출입니다"))
        self.assertIsNone(p.poll())

    def test_a_server_set_up_from_the_built_in_page_ends_on_its_dashboard(self):
        # The set-up page's own call, through the fake local server component.
        shutil.copy2(os.path.join(BUILD_DIR, "fake", "sv_local.dll"), self.base)
        component_log = os.path.join(self.tmp, "component.log")
        port = free_port()
        p = self.start(SV_FAKE_LOG=windows_path(component_log))
        doc = self.started(p)
        r = self.call(doc["uri"], "setup_server", {"code": "seoul01", "name": "서울치과", "uid": "admin",
                                                    "pw": "비밀번호1234", "port": str(port), "lan": "아니요"})
        self.assertTrue(r["ok"], r)
        self.assertTrue(json.loads(r["value"])["ok"], r)
        config = json.loads(self.read("sv_config.json"))
        self.assertEqual((config["clinic_code"], config["port"], config["lan"]), ("SEOUL01", port, False))
        with open(component_log, encoding="utf-8") as f:
            calls = [json.loads(line)["call"] for line in f if line.strip()]
        self.assertIn("register_clinic", calls)
        self.assertIn("user_create", calls)
        dash = self.server(port=port, routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        before = self.runtime.mark()
        r = self.call(doc["uri"], "finish")
        self.assertTrue(r["ok"], r)
        self.runtime.wait_document(lambda d: d["uri"] == dash.url + "/admin/login", after=before, what="the dashboard")
        self.assertIsNone(p.poll())

    def test_an_answer_for_a_page_that_has_gone_is_dropped(self):
        # The relay numbers its calls per document: an answer meant for the old
        # document would reach the new one's call of the same number.
        def slow_health(handler, body):
            time.sleep(3)
            return HEALTH_OK
        dash = self.server(routes={"/health": slow_health, "/admin/login": LOGIN})
        p = self.start()
        doc = self.started(p)
        body = json.dumps({"id": 1, "method": "setup_client", "arg": {"server": dash.url, "code": "seoul01"}})
        self.runtime.send(op="message", source=doc["uri"], string="1:" + body)
        crash = self.runtime.mark()
        self.runtime.send(op="crash", kind=1)
        again = self.runtime.wait_document(lambda d: True, after=crash, what="the page shown again")
        # The call itself went on to its end ...
        wait_until(lambda: os.path.exists(os.path.join(self.base, "에이전트설정.json")), what="the set-up's file")
        time.sleep(1)
        # ... but its answer went to no page.
        self.assertEqual([r for r in self.replies() if r.get("n") == 1], [])
        # The new document's own call of that number is answered as its own.
        r = self.post(again["uri"], "1:" + json.dumps({"id": 1, "method": "retry"}), 1, "the new page's answer")
        self.assertEqual((r["ok"], r["error"], r["_posted"]["doc"]), (False, NOT_HERE, again["doc"]))
        self.assertIsNone(p.poll())

    # ---------------------------------------------------------------- a crashed page

    def test_a_crashed_page_comes_back_at_most_once_per_gap(self):
        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        for first in ("builtin", "dashboard"):
            with self.subTest(first=first):
                if first == "dashboard":
                    self.server_config(dash.port)
                before = self.runtime.mark()
                p = self.start()
                doc = self.runtime.wait_document(lambda d: True, after=before, what="the first document")
                t0 = time.monotonic()
                crash = self.runtime.mark()
                self.runtime.send(op="crash", kind=1)  # the page's own process
                again = self.runtime.wait_document(lambda d: True, after=crash, what="the page shown again")
                self.assertEqual((again["uri"], again["content"]), (doc["uri"], doc["content"]))
                # A second crash soon after: shown again, but only after a pause.
                t1 = time.monotonic()
                crash = self.runtime.mark()
                self.runtime.send(op="crash", kind=1)
                third = self.runtime.wait_document(lambda d: True, after=crash, what="the second recovery")
                self.assertEqual(third["uri"], doc["uri"])
                self.assertGreater(time.monotonic() - t0, 4.0)
                self.assertGreater(time.monotonic() - t1, 3.0)
                self.assertIsNone(p.poll())
                self.stop_wine()

    def test_after_the_browser_process_ends_a_new_engine_shows_the_page(self):
        p = self.start()
        doc = self.started(p)
        crash = self.runtime.mark()
        self.runtime.send(op="crash", kind=0)  # the whole engine is gone
        again = self.runtime.wait_document(lambda d: True, after=crash, what="the page in a new engine")
        self.assertEqual((again["uri"], again["content"]), (doc["uri"], doc["content"]))
        environments = self.runtime.calls("CreateWebViewEnvironmentWithOptionsInternal")
        self.assertEqual(len(environments), 2)
        self.assertEqual(environments[0]["user_data_folder"], environments[1]["user_data_folder"])
        # The same user data folder, asked for only once the old browser had let go of it.
        exited = self.runtime.events("BrowserProcessExited")
        self.assertEqual(len(exited), 1)
        self.assertGreater(environments[1]["at"], exited[0]["at"])
        self.assertFalse(self.runtime.events("environment_refused"))
        # The new engine has the bridge again, before its first document.
        scripts = [e for e in self.runtime.calls("AddScriptToExecuteOnDocumentCreated") if e["at"] > crash]
        self.assertTrue(scripts and all(s["id"] in again["scripts"] for s in scripts), again)
        # And it answers the page.
        r = self.call(again["uri"], "start_service_admin")
        self.assertEqual((r["ok"], r["error"]), (False, NOT_HERE))
        self.assertIsNone(p.poll())


    def test_a_failed_rebuild_says_so_in_the_window(self):
        p = self.start()
        self.started(p)
        self.assertEqual(self.window_texts()[0]["children"], [])
        crash = self.runtime.mark()
        # From now on the runtime will not start.
        self.runtime.fail_on_purpose(environment_error=E_FAIL)
        self.runtime.send(op="crash", kind=0)
        error_file = os.path.join(self.base, "셀바린앱오류.txt")
        wait_until(lambda: os.path.exists(error_file), 90, what="the start-up error file")
        text = self.read("셀바린앱오류.txt").decode("utf-8")
        self.assertRegex(text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\nDesktopError: 화면을 다시 띄우지 못했습니다: ")
        # A few tries, each after a longer pause than the one before.
        tries = [e for e in self.runtime.events("environment.completed") if e["at"] > crash]
        self.assertEqual(len(tries), 4, tries)
        gaps = [b["ms"] - a["ms"] for a, b in zip(tries, tries[1:])]
        self.assertTrue(all(g >= pause for g, pause in zip(gaps, (450, 900, 1800))), gaps)
        self.assertTrue(gaps[0] < gaps[1] < gaps[2], gaps)
        # Not a blank window: the core's text, where the page was; no box, the program goes on.
        shown = wait_until(lambda: [w for w in self.window_texts() if w["children"]], what="the text in the window")
        self.assertEqual(shown[0]["title"], BRAND)
        self.assertIn("화면을 다시 띄우지 못했습니다: 창의 웹 화면 엔진을 시작하지 못했습니다", shown[0]["children"][0])
        self.assertIn("종료", shown[0]["children"][0])
        self.shot("engine-lost")
        self.assertFalse(self.boxes())
        self.assertIsNone(p.poll())

    def test_the_engines_failures_at_start(self):
        cases = [
            # (failures asked of the runtime, starts, controllers asked for, environments asked for)
            (dict(controller_error=E_FAIL, controller_failures=1), True, 2, 2),   # tried again, from a new one
            (dict(controller_error=E_FAIL), False, 4, 4),                         # until the tries run out
            (dict(controller_error=ERROR_INVALID_STATE), False, 1, 1),            # not tried again
            (dict(environment_error=ERROR_PRODUCT_UNINSTALLED), False, 0, 1),     # as good as no runtime
        ]
        error_file = os.path.join(self.base, "셀바린앱오류.txt")
        for failures, starts, controllers, environments in cases:
            with self.subTest(**failures):
                for f in (self.runtime.log_path, error_file):
                    if os.path.exists(f):
                        os.remove(f)
                self.runtime.fail_on_purpose(**failures)
                p = self.start()
                try:
                    if starts:
                        self.started(p)
                        self.assertFalse(self.boxes())
                    else:
                        wait_until(lambda: os.path.exists(error_file), 90, what="the start-up error file")
                        self.expect_box("n", timeout=60, what="no box")
                        self.assertEqual(p.wait(30), 1)
                        text = self.read("셀바린앱오류.txt").decode("utf-8")
                        if "environment_error" in failures:
                            self.assertIn("WebView2 런타임이 이 PC에 설치되어 있지 않습니다", text)
                        else:
                            self.assertIn("창의 웹 화면 엔진을 시작하지 못했습니다", text)
                    self.assertEqual(len(self.runtime.calls("CreateCoreWebView2Controller")), controllers)
                    self.assertEqual(len(self.runtime.calls("CreateWebViewEnvironmentWithOptionsInternal")),
                                     environments)
                finally:
                    self.stop_wine()  # a case that failed leaves nothing behind for the next

    def test_without_its_user_data_folder_the_window_does_not_start(self):
        # Something other than a folder has the folder's name.
        folder = os.path.join(self.local_app_data(), "Selvarin")
        shutil.rmtree(folder, ignore_errors=True)
        with open(folder, "w") as f:
            f.write("not a folder")
        try:
            p = self.start()
            error_file = os.path.join(self.base, "셀바린앱오류.txt")
            wait_until(lambda: os.path.exists(error_file), 60, what="the start-up error file")
            self.assertIn("데이터 폴더를 만들 수 없습니다", self.read("셀바린앱오류.txt").decode("utf-8"))
            self.expect_box(timeout=60, what="no box")
            self.assertEqual(p.wait(30), 1)
            self.assertFalse(os.path.exists(self.runtime.log_path), "the runtime was started")
        finally:
            os.remove(folder)


# ---------------------------------------------------------------------------- finding the runtime


class RuntimeLookupTest(WineDesktop):

    def test_where_the_runtime_is_found(self):
        HKLM, HKCU = "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"
        cases = [
            # (hives with the runtime's folder, hives with its version, version, folder given, found)
            ((HKLM,), (HKLM,), "120.0.2210.91", "", True),
            ((HKCU,), (HKCU,), "120.0.2210.91", "", True),
            ((HKCU,), (HKLM,), "120.0.2210.91", "", True),
            ((HKLM,), (HKLM,), "120.0.2210.91", "/msedgewebview2.exe", True),  # a file of the folder
            ((HKLM,), (), "", "", False),                  # no version: not installed
            ((HKLM,), (HKLM,), "0.0.0.0", "", False),      # the version of an uninstalled one
            ((), (HKLM,), "120.0.2210.91", "", False),     # installed, but where is not known
            ((HKLM,), (HKLM,), "93.0.961.52", "", False),  # too old for what the window needs
        ]
        for client_state, version, pv, suffix, found in cases:
            with self.subTest(client_state=client_state, version=version, pv=pv, suffix=suffix):
                if os.path.exists(self.runtime.log_path):
                    os.remove(self.runtime.log_path)
                self.set_registry(self.runtime.install_root + suffix, client_state, version, pv)
                p = self.start()
                if found:
                    try:
                        wait_until(lambda: self.runtime.documents() or p.poll() is not None, 60, what="the first document")
                    except AssertionError:
                        self.shot("lookup-" + str(len(client_state)))
                        raise AssertionError("no document; status %s, boxes %s, runtime log %s; app log: %s"
                                             % (p.poll(), self.boxes(), self.runtime.entries()[:3], self.app_log()))
                    self.assertIsNone(p.poll(), self.app_log())
                    self.assertTrue(self.runtime.documents())
                else:
                    self.assertEqual(p.wait(60) if self.close_box() else p.wait(5), 1)
                    self.assertFalse(os.path.exists(self.runtime.log_path), "the runtime was loaded")
                self.stop_wine()

    def test_channels_in_the_loaders_order_and_none_too_old(self):
        error_file = os.path.join(self.base, "셀바린앱오류.txt")
        cases = [
            # (channel and version of the keys, further channels, started)
            ((BETA, "123.0.2420.10"), (), True),                     # Edge's Beta carries one too
            ((STABLE, "93.0.961.52"), ((BETA, "123.0.2420.10"),), True),  # too old: passed over for the next
            ((STABLE, "94.0.992.31"), (), True),                     # the oldest the window takes
            ((STABLE, "93.0.961.52"), (), False),
        ]
        for (channel, pv), more, started in cases:
            with self.subTest(channel=channel, pv=pv, more=more):
                for f in (self.runtime.log_path, error_file):
                    if os.path.exists(f):
                        os.remove(f)
                self.set_registry(self.runtime.install_root, pv=pv, channel=channel, more=more)
                p = self.start()
                try:
                    if started:
                        wait_until(lambda: self.runtime.documents() or p.poll() is not None, 60,
                                 what="the first document")
                        self.assertIsNone(p.poll(), self.app_log())
                    else:
                        wait_until(lambda: os.path.exists(error_file), 60, what="the start-up error file")
                        self.assertIn("WebView2 런타임이 너무 오래되어 쓸 수 없습니다",
                                      self.read("셀바린앱오류.txt").decode("utf-8"))
                        # What helps is offered: the runtime's download page.
                        self.expect_box("n", timeout=60)
                        self.assertEqual(p.wait(30), 1)
                        self.assertFalse(os.path.exists(self.runtime.log_path), "the runtime was loaded")
                finally:
                    self.stop_wine()  # a case that failed leaves nothing behind for the next

    def test_a_loader_beside_the_program_is_never_loaded(self):
        # Whoever may write beside the program must not get code run in every
        # user's 셀바린: a WebView2Loader.dll there is passed over for the
        # registered runtime.
        app = os.path.join(self.tmp, "app")
        os.makedirs(app)
        for name in ("selvarin.exe", "selvarin.ico"):
            if os.path.exists(os.path.join(OUT_DIR, name)):
                shutil.copy2(os.path.join(OUT_DIR, name), app)
        beside = FakeRuntime(self.tmp, loader_beside=app)
        p = self.start(os.path.join(app, "selvarin.exe"))
        wait_until(lambda: self.runtime.documents() or p.poll() is not None, 60, what="the first document")
        self.assertIsNone(p.poll(), self.app_log())
        self.assertEqual(self.runtime.entries()[0]["entry"], "CreateWebViewEnvironmentWithOptionsInternal")
        self.assertEqual(self.runtime.entries()[0]["runtime_type"], 0)
        self.assertEqual(beside.entries(), [], "the loader beside the program was loaded")

    def test_a_fixed_version_runtime_named_by_the_variable_is_used(self):
        # As the official loader does: WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names
        # a fixed-version runtime's folder, which comes before the registered one.
        fixed = FakeRuntime(os.path.join(self.tmp, "fixed"))
        p = self.start(WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=windows_path(fixed.install_root))
        wait_until(lambda: fixed.documents() or p.poll() is not None, 60, what="the first document on the fixed runtime")
        self.assertIsNone(p.poll(), self.app_log())
        self.assertEqual(fixed.entries()[0]["runtime_type"], 1)
        self.assertFalse(os.path.exists(self.runtime.log_path), "the registered runtime was used instead")

    def test_a_runtime_that_fails_is_reported(self):
        self.runtime.fail_on_purpose(environment_error=0x80070005)
        p = self.start()
        wait_until(lambda: self.runtime.events("environment.completed"), 60, what="the environment's failure")
        box = self.close_box()
        self.assertEqual(p.wait(30), 1)
        self.assertTrue(box, "no message box")
        self.assertTrue(os.path.exists(os.path.join(self.base, "셀바린앱오류.txt")))


class RuntimeMissingTest(WineDesktop):
    register_runtime = False

    def test_without_the_runtime_a_box_the_error_file_and_status_1(self):
        # The box offers the runtime's download page: declined, nothing opens;
        # accepted, the browser gets it. Either way the program ends with 1.
        for answer, opened in (("n", []), ("y", [DOWNLOAD_PAGE])):
            with self.subTest(answer=answer):
                error_file = os.path.join(self.base, "셀바린앱오류.txt")
                if os.path.exists(error_file):
                    os.remove(error_file)
                if os.path.exists(self.opened_log):
                    os.remove(self.opened_log)
                p = self.start()
                wait_until(self.boxes, 60, what="the message box")
                self.assertIsNone(p.poll(), "ended before the box was answered")
                self.assertFalse(self.display.find_windows("^%s$" % BRAND, visible=True)[1:],
                                 "a window besides the box")
                # The error file is written before the box is shown.
                text = self.read("셀바린앱오류.txt").decode("utf-8")
                stamp, _, rest = text.partition("\r\n")
                self.assertRegex(stamp, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
                self.assertRegex(rest, r"^\w+: .+")
                self.assertIn("WebView2", rest)
                self.expect_box(answer)
                self.assertEqual(p.wait(20), 1)
                if opened:
                    wait_until(lambda: self.opened(), what="the browser")
                else:
                    time.sleep(1)
                self.assertEqual(self.opened(), opened)
                self.assertFalse(self.boxes())
                self.stop_wine()


if __name__ == "__main__":
    unittest.main(verbosity=2)
