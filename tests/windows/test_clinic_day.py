"""A server PC's day under Wine, with the stand-in component (sv_local.dll):
installed silently as a server PC, set up by the installed wizard, its server
run as the task runs it, answering /health and a login, killed and started
again as the task's restart would with the store intact, and uninstalled with
the clinic's data left in place. In a Wine prefix of its own."""
import json
import os
import shutil
import socket
import subprocess
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import test_installer as ti

SERVER_PREFIX = ti.BUILD / "wineprefix-day"
CLIENT_PREFIX = ti.BUILD / "wineprefix-day-client"
DAY_INSTALLER = ti.BUILD / "packaging" / "windows" / "day"
BASE = "C:\\Selvarin"


def use_prefix(prefix: Path):
    """The installer's helpers, in one of this test's own prefixes."""
    ti.PREFIX = prefix
    ti.DRIVE_C = prefix / "drive_c"
    ti.START_MENU = ti.DRIVE_C / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "셀바린"


def stop_wineserver(prefix: Path):
    subprocess.run([ti.WINESERVER, "-k"], env={**os.environ, "WINEPREFIX": str(prefix)}, stderr=subprocess.DEVNULL)


def fresh_prefix(prefix: Path):
    """A new prefix whose task scheduler and other system programs the installer runs are stand-ins."""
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


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        fresh_prefix(CLIENT_PREFIX)
        fresh_prefix(SERVER_PREFIX)
        cls.servers = []

    @classmethod
    def tearDownClass(cls):
        for p in cls.servers:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=60)
        for prefix in (SERVER_PREFIX, CLIENT_PREFIX):
            stop_wineserver(prefix)

    def start_server(self):
        """selvarin.exe --service in the installation folder, as the task starts it."""
        with open(ti.PREFIX / f"server-{len(self.servers)}.log", "wb") as log:
            p = subprocess.Popen([ti.WINE_RUN, BASE + "\\selvarin.exe", "--service"], env=ti.wine_env(),
                                 cwd=ti.unix(BASE), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.servers.append(p)
        return p

    def wait_healthy(self, port, server):
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            try:
                if request(port, "/health")[0] == 200:
                    return
            except OSError:
                pass
            self.assertIsNone(server.poll(), "the server ended before it answered")
            time.sleep(0.2)
        self.fail("no /health within 90 s")

    def login(self, port, password):
        status, headers, body = request(port, "/admin/login", {"user_id": "admin", "password": password})
        return status, (headers.get("Set-Cookie") or "").split(";")[0], body

    def test_a_server_pcs_day(self):
        base = ti.unix(BASE)
        # Installed silently as the server PC.
        result = ti.install(BASE, "/ROLE=server")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual((base / "sv_role.txt").read_bytes(), b"server\r\n")

        # The installed wizard sets it up: the clinic and its owner go into the component's store.
        port = free_port()
        answers = f"1\n\nSV01\n테스트치과\n{port}\nn\nadmin\npassword123\n".encode("utf-8")
        setup = ti.wine(BASE + "\\selvarin_setup.exe", input=answers)
        output = (setup.stdout + setup.stderr).decode("utf-8", errors="replace")
        self.assertEqual(setup.returncode, 0, output)
        config = json.loads((base / "sv_config.json").read_text(encoding="utf-8-sig"))
        self.assertEqual((config["clinic_code"], config["port"]), ("SV01", port))
        store = base / "server_data" / "selvarin.db"
        self.assertTrue(store.is_file(), sorted(p.name for p in base.rglob("*")))

        # The server as the task runs it: /health, the login page, a login, the dashboard.
        server = self.start_server()
        self.wait_healthy(port, server)
        status, _, body = request(port, "/admin/login")
        self.assertEqual(status, 200)
        self.assertIn('name="user_id"', body)
        self.assertEqual(self.login(port, "wrong-password")[0], 401)
        status, cookie, _ = self.login(port, "password123")
        self.assertEqual(status, 303)
        self.assertTrue(cookie.startswith("sv_session="), cookie)
        status, _, body = request(port, "/admin/", cookie=cookie)
        self.assertEqual(status, 200)
        self.assertIn("테스트치과", body)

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
        # Sessions live in memory: the old one is gone, the owner's password still works.
        self.assertEqual(request(port, "/admin/", cookie=cookie)[0], 303)
        status, cookie, _ = self.login(port, "password123")
        self.assertEqual(status, 303)
        self.assertIn("테스트치과", request(port, "/admin/", cookie=cookie)[2])

        # A client PC (a prefix of its own) against that server: its set-up's
        # health check passes, its shortcut leads to the server's login page.
        use_prefix(CLIENT_PREFIX)
        self.assertEqual(ti.install(BASE, "/ROLE=client").returncode, 0)
        address = f"http://127.0.0.1:{port}"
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
        self.assertEqual(request(port, "/admin/login")[0], 200)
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
