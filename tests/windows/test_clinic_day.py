"""A clinic's day under Wine, with the stand-in component (sv_local.dll):
installed silently as a server PC, set up by the installed wizard, its server
run as the task runs it, answering /health and a login; the desktop app on the
fake WebView2 runtime (tests/fakes/fake_webview2) waiting for that server and
showing its login page once it answers, a login typed into it and kept across
a restart of the app, the address for other PCs copied from the tray; the
server killed and started again as the task's restart would with the store
intact; a client PC's set-up and dashboard against it; and the server PC
uninstalled with the clinic's data left in place. Each PC a Wine prefix of its
own, both on one headless display with a tray host."""
import json
import os
import shutil
import subprocess
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from harness.display import Display
from harness.ports import free_port
from harness.waits import wait_until
from harness.wine import WINESERVER, windows_path
import test_app_tray as tray
import test_installer as ti
import test_webview2_window as wv

SERVER_PREFIX = ti.BUILD / "wineprefix-day"
CLIENT_PREFIX = ti.BUILD / "wineprefix-day-client"
DAY_INSTALLER = ti.BUILD / "packaging" / "windows" / "day"
BASE = "C:\\Selvarin"
APP = BASE + "\\selvarin.exe"
WRONG_LOGIN = "아이디 또는 비밀번호가 올바르지 않습니다"


def use_prefix(prefix: Path):
    """The installer's helpers, in one of this test's own prefixes."""
    ti.PREFIX = prefix
    ti.DRIVE_C = prefix / "drive_c"
    ti.START_MENU = ti.DRIVE_C / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "셀바린"


def stop_wineserver(prefix: Path):
    subprocess.run([WINESERVER, "-k"], env={**os.environ, "WINEPREFIX": str(prefix)}, stderr=subprocess.DEVNULL)


def fresh_prefix(prefix: Path) -> wv.FakeRuntime:
    """A new prefix whose task scheduler and other system programs the installer
    runs are stand-ins, with the fake WebView2 runtime installed; that runtime."""
    use_prefix(prefix)
    if prefix.exists():
        stop_wineserver(prefix)
        shutil.rmtree(prefix)
    made = ti.wine("cmd", "/c", "ver", timeout=300)
    if made.returncode != 0:
        raise AssertionError(f"no Wine prefix: {made.stderr.decode(errors='replace')}")
    for at in ti.FAKED.values():
        target = ti.DRIVE_C / at
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ti.RECORDER, target)
    # The runtime outside the prefix, where its log and control folder are
    # this side's files; found through the registry, as the installed one is.
    root = prefix.parent / (prefix.name + "-webview2")
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir()
    runtime = wv.FakeRuntime(str(root))
    keys = root / "runtime.reg"
    keys.write_text(wv.runtime_keys(runtime.install_root), encoding="utf-8")
    made = ti.wine("regedit", "/S", windows_path(keys))
    if made.returncode != 0:
        raise AssertionError(f"the runtime's keys: {made.stderr.decode(errors='replace')}")
    return runtime


def local_app_data() -> Path:
    """The prefix user's %LOCALAPPDATA%, on this machine's side."""
    users = [u for u in sorted((ti.DRIVE_C / "users").iterdir()) if u.name != "Public"]
    found = [u / "AppData" / "Local" for u in users if (u / "AppData" / "Local").is_dir()]
    if not found:
        raise AssertionError("no AppData\\Local in the prefix")
    return found[0]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def request(port, path, form=None, cookie=None):
    """(status, headers, body) of one request to the server on 127.0.0.1."""
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data)
    if cookie:
        req.add_header("Cookie", cookie)
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(req, timeout=30) as res:
            return res.status, res.headers, res.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8", errors="replace")


class ClinicDayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        found = sorted(DAY_INSTALLER.glob("selvarin-*-setup.exe"))
        if not found:
            raise AssertionError(f"no installer in {DAY_INSTALLER}: build the target installer_with_component")
        ti.installer = lambda: found[0]
        cls.servers, cls.apps = [], []
        # The display before the prefixes: Wine's desktop process, which hosts
        # the tray icons and links the clipboard to X, stays with the display
        # the prefix's first program had.
        cls.display = Display(tray=True)
        cls.addClassCleanup(cls.display.close)
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, timeout=20)
        address, pid = bus.stdout.split() if bus.returncode == 0 else ("", "0")
        if int(pid):
            cls.addClassCleanup(lambda: subprocess.run(["kill", pid], stderr=subprocess.DEVNULL))
        ti.DISPLAY.update(DISPLAY=cls.display.name, DBUS_SESSION_BUS_ADDRESS=address)
        cls.addClassCleanup(ti.DISPLAY.clear)
        cls.runtimes = {CLIENT_PREFIX: fresh_prefix(CLIENT_PREFIX), SERVER_PREFIX: fresh_prefix(SERVER_PREFIX)}

    @classmethod
    def tearDownClass(cls):
        for p in cls.servers:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=60)
        for p in cls.apps:
            ti.stop(p)
        for prefix in (SERVER_PREFIX, CLIENT_PREFIX):
            stop_wineserver(prefix)

    def runtime(self) -> wv.FakeRuntime:
        return self.runtimes[ti.PREFIX]

    def start_app(self):
        """selvarin.exe as the user starts it, on this prefix's fake runtime."""
        p = ti.start(APP)
        self.apps.append(p)
        return p

    def document(self, pred, app, after=0, what="document"):
        """The first document after log position `after` that `pred` accepts,
        while the app runs."""
        runtime = self.runtime()

        def found():
            if app.poll() is not None:
                app.output_file.seek(0)
                raise AssertionError(f"selvarin.exe ended with {app.returncode} before {what}: "
                                     f"{app.output_file.read()[-2000:].decode(errors='replace')}")
            return next((d for d in runtime.documents() if d["at"] > after and pred(d)), None)
        return wait_until(found, 120, what=what)

    def log_in(self, app, password):
        """Types the owner's id and `password` into the login page and sends it;
        the document that comes of it."""
        runtime = self.runtime()
        mark = runtime.mark()
        runtime.send(op="submit", fields={"user_id": "admin", "password": password})
        sent = wait_until(lambda: next((e for e in runtime.entries() if e["at"] > mark and
                                         e.get("event") in ("submit", "submit_refused")), None),
                           what="the form sent")
        self.assertEqual(sent["event"], "submit", f"the login page's form could not be filled in: {sent}")
        self.assertEqual(sent["method"], "POST")
        return self.document(lambda d: True, app, after=mark, what="the answer to the login")

    def quit_from_tray(self, app):
        tray.pick(self.display, 2)  # "종료"
        self.assertEqual(app.wait(60), 0)
        wait_until(lambda: not tray.docked(self.display), 60, what="the icon gone with the program")

    def check_runtime_use(self):
        """What the real runtime would not take: calls from another thread, a
        message loop or a program started inside one of its events."""
        entries = self.runtime().entries()
        self.assertEqual([e for e in entries if "wrong_thread" in e], [])
        self.assertEqual([e for e in entries if "nested_loop" in e or e.get("in_handler")], [])

    def start_server(self):
        """selvarin.exe --service in the installation folder, as the task starts it."""
        with open(ti.PREFIX / f"server-{len(self.servers)}.log", "wb") as log:
            p = subprocess.Popen([ti.WINE_RUN, BASE + "\\selvarin.exe", "--service"], env=ti.wine_env(),
                                 cwd=ti.unix(BASE), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.servers.append(p)
        return p

    def wait_healthy(self, port, server):
        def healthy():
            try:
                if request(port, "/health")[0] == 200:
                    return True
            except OSError:
                pass
            self.assertIsNone(server.poll(), "the server ended before it answered")
            return False
        wait_until(healthy, 90, step=0.2, what="/health")

    def login(self, port, password):
        status, headers, body = request(port, "/admin/login", {"user_id": "admin", "password": password})
        return status, (headers.get("Set-Cookie") or "").split(";")[0], body

    def access_log(self):
        """The access lines of the server PC's server processes so far."""
        return "".join(p.read_text(encoding="utf-8", errors="replace")
                       for p in sorted(SERVER_PREFIX.glob("server-*.log")))

    def test_a_clinics_day(self):
        base = ti.unix(BASE)
        # Installed silently as the server PC.
        result = ti.install(BASE, "/ROLE=server")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual((base / "sv_role.txt").read_bytes(), b"server\r\n")

        # The installed wizard sets it up: the clinic and its owner go into the component's store.
        port = free_port()
        address = f"http://127.0.0.1:{port}"
        answers = f"1\n\nSV01\n테스트치과\n{port}\nn\nadmin\npassword123\n".encode("utf-8")
        setup = ti.wine(BASE + "\\selvarin_setup.exe", input=answers)
        output = (setup.stdout + setup.stderr).decode("utf-8", errors="replace")
        self.assertEqual(setup.returncode, 0, output)
        config = json.loads((base / "sv_config.json").read_text(encoding="utf-8-sig"))
        self.assertEqual((config["clinic_code"], config["port"]), ("SV01", port))
        store = base / "server_data" / "selvarin.db"
        self.assertTrue(store.is_file(), sorted(p.name for p in base.rglob("*")))

        # The desktop app before the server is up: it nudges the task, shows the waiting page.
        ti.clear_records()
        runtime = self.runtime()
        app = self.start_app()
        waiting = self.document(lambda d: True, app, what="the first document")
        self.assertIn(wv.WAIT_MARK, waiting["content"])
        self.assertIn([ti.SCHTASKS, "/Run", "/TN", ti.TASK], ti.calls_of(ti.SCHTASKS))

        # The server as the task runs it: the same window turns to the dashboard's login page.
        server = self.start_server()
        self.wait_healthy(port, server)
        login = self.document(lambda d: d["uri"] == address + "/admin/login", app, after=waiting["at"],
                              what="the dashboard's login page")
        self.assertEqual(login["status"], 200)
        self.assertIn('name="user_id"', login["content"])
        self.assertEqual(len(runtime.calls("CreateCoreWebView2Controller")), 1, "the web view was made again")

        # A wrong password, then the owner's: the dashboard in the window, its cookie in the user's data.
        refused = self.log_in(app, "wrong-password")
        self.assertEqual((refused["uri"], refused["status"]), (address + "/admin/login", 401))
        self.assertIn(WRONG_LOGIN, refused["content"])
        dashboard = self.log_in(app, "password123")
        self.assertEqual((dashboard["uri"], dashboard["status"]), (address + "/admin/", 200))
        self.assertIn("테스트치과", dashboard["content"])
        stored = [e for e in runtime.events("cookie_stored") if e["name"] == "sv_session"]
        self.assertTrue(stored and stored[-1]["persistent"], runtime.events("cookie_stored"))
        cookies = local_app_data() / "Selvarin" / "EBWebView" / "Default" / "Network" / "Cookies.json"
        kept = {c["name"]: c["value"] for c in json.loads(cookies.read_text(encoding="utf-8"))}
        self.assertIn("sv_session", kept)

        # "다른 PC 접속 주소 복사": the dashboard's address on the clipboard.
        tray.pick(self.display, 1)
        wait_until(lambda: self.display.clipboard() == address + "/admin/login", 60,
                    what="the address on the clipboard")

        # Ended from the tray and started again: the kept cookie takes it past the login page.
        self.quit_from_tray(app)
        posts = self.access_log().count("POST /admin/login")
        mark = runtime.mark()
        app = self.start_app()
        again = self.document(lambda d: True, app, after=mark, what="the first document after the restart")
        self.assertEqual((again["uri"], again["status"]), (address + "/admin/", 200))
        self.assertIn("테스트치과", again["content"])
        first = next(e for e in runtime.events("request") if e["at"] > mark)
        self.assertEqual((first["uri"], first["cookies_sent"]), (address + "/admin/login", ["sv_session"]))
        self.assertEqual(self.access_log().count("POST /admin/login"), posts, "logged in again")
        self.quit_from_tray(app)
        self.check_runtime_use()

        # Killed, and started again as the task's restart would: the store is intact.
        stored = store.read_bytes()
        kill = ti.wine("taskkill", "/F", "/IM", "selvarin.exe")
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("taskkill did not end the server: " + kill.stderr.decode(errors="replace"))
        self.assertEqual(store.read_bytes()[:100], stored[:100])
        server = self.start_server()
        self.wait_healthy(port, server)
        # Sessions live in memory: the window's is gone, the owner's password still works.
        self.assertEqual(request(port, "/admin/", cookie="sv_session=" + kept["sv_session"])[0], 303)
        status, cookie, _ = self.login(port, "password123")
        self.assertEqual(status, 303)
        self.assertIn("테스트치과", request(port, "/admin/", cookie=cookie)[2])

        # A client PC (a prefix of its own) against that server: its set-up's
        # health check passes, its shortcut leads to the server's login page.
        use_prefix(CLIENT_PREFIX)
        self.assertEqual(ti.install(BASE, "/ROLE=client").returncode, 0)
        client = ti.wine(BASE + "\\selvarin_setup.exe", input=f"2\n{address}\nsv01\n".encode("utf-8"))
        output = (client.stdout + client.stderr).decode("utf-8", errors="replace")
        self.assertEqual(client.returncode, 0, output)
        self.assertNotIn("서버에 연결되지 않습니다", output)
        self.assertIn("바탕화면 바로가기", output)
        settings = json.loads((ti.unix(BASE) / "에이전트설정.json").read_text(encoding="utf-8-sig"))
        self.assertEqual((settings["clinic_code"], settings["central_url"]), ("SV01", address))
        shortcuts = list(ti.DRIVE_C.glob("users/*/Desktop/셀바린*")) + list(ti.DRIVE_C.glob("users/Public/Desktop/셀바린*"))
        self.assertTrue(shortcuts, output)
        self.assertIn(f"{address}/admin/login".encode(), shortcuts[0].read_bytes())

        # Its desktop app opens the server PC's login page at once, and logs in there.
        app = self.start_app()
        login = self.document(lambda d: True, app, what="the client's first document")
        self.assertEqual((login["uri"], login["status"]), (address + "/admin/login", 200))
        self.assertIn('name="user_id"', login["content"])
        dashboard = self.log_in(app, "password123")
        self.assertEqual((dashboard["uri"], dashboard["status"]), (address + "/admin/", 200))
        self.assertIn("테스트치과", dashboard["content"])
        self.quit_from_tray(app)
        self.check_runtime_use()
        use_prefix(SERVER_PREFIX)

        ti.wine("taskkill", "/F", "/IM", "selvarin.exe")
        server.wait(timeout=60)

        # Uninstalled: the programs go, the clinic's data stay.
        ti.InstallerTest.uninstall(self, BASE)
        for name in ("selvarin.exe", "sv_local.dll", "uninstall.exe", "LICENSE-SQLite.txt"):
            self.assertFalse((base / name).exists(), name)
        self.assertTrue((base / "sv_config.json").is_file())
        self.assertEqual(store.read_bytes()[:100], stored[:100])


if __name__ == "__main__":
    unittest.main()
