"""The executable's roles, started as processes: which role each command line
reaches, and the desktop role's start-up failure report."""

import json
import os
import re
import select
import shutil
import subprocess
import time
import unittest
import urllib.request

from harness.e2e import E2E
from harness.install import OUT_DIR, Install
from harness.ports import free_port
from harness.waits import wait_until

ERROR_FILE = "셀바린앱오류.txt"


def run(install, args, env=None, stdin=b"", timeout=60):
    e = dict(os.environ)
    e.pop("DISPLAY", None)
    e.pop("WAYLAND_DISPLAY", None)
    e.pop("SV_BASE", None)
    e.pop("SV_BRAND", None)
    e.update(env or {})
    return subprocess.run([install.exe, *args], env=e, input=stdin, capture_output=True, timeout=timeout)


class Roles(unittest.TestCase):
    def setUp(self):
        self.install = Install()

    def tearDown(self):
        self.install.cleanup()

    def desktop_error(self):
        return self.install.read(ERROR_FILE).decode("utf-8")

    def test_command_lines_that_start_the_desktop_app(self):
        # Without a display the desktop app cannot open its window: its guard
        # reports that, which tells the desktop role ran.
        for args in ([], ["--Setup"], ["-setup"], ["---setup"], ["--SERVICE"], ["x", "--setup"], ["", "--setup"]):
            with self.subTest(args=args):
                try:
                    os.remove(self.install.path(ERROR_FILE))
                except FileNotFoundError:
                    pass
                r = run(self.install, args)
                self.assertEqual(r.returncode, 1, r.stderr)
                text = self.desktop_error()
                self.assertRegex(text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\r\nDesktopError: ")
                self.assertIn("셀바린 를 열지 못했습니다:\n", r.stderr.decode())

    def test_empty_sv_base_means_the_executable_folder(self):
        r = run(self.install, [], env={"SV_BASE": ""})
        self.assertEqual(r.returncode, 1)
        self.assertTrue(os.path.exists(self.install.path(ERROR_FILE)))

    def test_sv_base_elsewhere_takes_the_error_file(self):
        other = os.path.join(self.install.root, "other")
        os.makedirs(other)
        r = run(self.install, [], env={"SV_BASE": other})
        self.assertEqual(r.returncode, 1)
        self.assertTrue(os.path.exists(os.path.join(other, ERROR_FILE)))
        self.assertFalse(os.path.exists(self.install.path(ERROR_FILE)))

    def test_setup_role_runs_the_wizard(self):
        r = run(self.install, ["--setup"], stdin=b"")
        out = r.stdout.decode()
        self.assertTrue(out.startswith("=== 셀바린 설치 ===\n"), out)
        self.assertNotEqual(r.returncode, 0)
        err = r.stderr.decode().strip().splitlines()
        self.assertEqual(len(err), 1, err)  # one clear line, no stack trace

    def test_corrupt_port_is_reported_with_kind_and_message_on_one_line(self):
        self.install.write("sv_config.json", '{"port": "팔천\\n백"}')
        r = run(self.install, [])
        self.assertEqual(r.returncode, 1)
        text = self.desktop_error()
        stamp, line = text.split("\r\n", 1)
        self.assertRegex(stamp, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertTrue(line.startswith("ConfigError: "), line)
        self.assertIn('"팔천\\n백"', line)  # the bad value's JSON text
        self.assertNotIn("\n", line)
        self.assertFalse(text.endswith("\n"))
        # A later failure replaces the earlier report.
        self.install.write("sv_config.json", '{"port": null}')
        run(self.install, [])
        self.assertEqual(self.desktop_error().count("\r\n"), 1)
        self.assertIn("null", self.desktop_error())

    def test_service_without_component_is_a_clear_error(self):
        os.remove(self.install.path("sv_local.so"))
        # The resource folder (the build's output) would still hold one: use a copy
        # of the executable alone.
        r = run(self.install, ["--service"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("sv_local.so", r.stderr.decode())


# Libraries of the desktop stack (and the module that brings them) that the
# console and service roles must never have in their process; libsoup and GLib
# too, which only the desktop role's HTTP GET uses.
DESKTOP_STACK = ("libgtk-3.so", "libwebkit2gtk-4.1.so", "libayatana-appindicator3.so", "libsoup-3.0.so",
                 "libglib-2.0.so", "selvarin_desktop.so")


def mapped(pid):
    """The files mapped into process `pid` (/proc/PID/maps), by file name."""
    with open("/proc/%d/maps" % pid) as f:
        return {os.path.basename(parts[5]) for parts in (line.split() for line in f)
                if len(parts) > 5 and parts[5].startswith("/")}


def any_of(names, prefixes):
    return sorted(n for n in names if n.startswith(prefixes))


class RolesWithoutTheDesktop(unittest.TestCase):
    """`--service` and `--setup` run in the executable alone; the desktop role
    loads its module from the executable's own folder."""

    def setUp(self):
        self.install = Install()
        self.addCleanup(self.install.cleanup)

    def env(self, **extra):
        e = {k: v for k, v in os.environ.items() if not k.startswith("SV_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        e.update(HOME=self.install.home, LANG="C.UTF-8")
        e.update(extra)
        return e

    def start(self, args, **kw):
        p = subprocess.Popen([self.install.exe, *args], env=self.env(), **kw)

        def stop():
            if p.poll() is None:
                p.kill()
            p.wait(10)
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        self.addCleanup(stop)
        return p

    def test_service_and_setup_map_no_desktop_library(self):
        port = free_port()
        self.install.server_config(port)
        log = open(os.path.join(self.install.root, "service.log"), "wb")
        self.addCleanup(log.close)
        service = self.start(["--service"], stdout=log, stderr=log)

        def healthy():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=1) as r:
                    return r.status == 200
            except OSError:
                return service.poll() is not None
        wait_until(healthy, 60, what="the service's /health")
        self.assertIsNone(service.poll(), "the service ended")
        in_service = mapped(service.pid)

        # The wizard, waiting at its first question.
        wizard = self.start(["--setup"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, end = b"", time.monotonic() + 20
        while b"[1]: " not in out and time.monotonic() < end and wizard.poll() is None:
            if select.select([wizard.stdout], [], [], 0.2)[0]:
                out += os.read(wizard.stdout.fileno(), 4096)
        self.assertIn("[1]: ", out.decode(errors="replace"))
        in_setup = mapped(wizard.pid)

        for role, names in (("--service", in_service), ("--setup", in_setup)):
            with self.subTest(role=role):
                self.assertIn("selvarin", names)  # the maps were read at all
                self.assertEqual(any_of(names, DESKTOP_STACK), [])
                # Not even libcurl: it is loaded at the first GET, which neither has made yet.
                self.assertEqual(any_of(names, ("libcurl",)), [])
        self.assertIn("sv_local.so", in_service)

    def wizard_killed_between_its_files(self, new_port):
        """A server set-up by the wizard, killed at the owner's questions: by then
        sv_config.json names the new clinic, the agent settings still the old one."""
        wizard = self.start(["--setup"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wizard.stdin.write(("1\n\nnew1\n새치과\n%d\nn\n" % new_port).encode())
        wizard.stdin.flush()
        out, end = b"", time.monotonic() + 60
        while "아이디 [admin]: " not in out.decode(errors="replace") and time.monotonic() < end \
                and wizard.poll() is None:
            if select.select([wizard.stdout], [], [], 0.2)[0]:
                out += os.read(wizard.stdout.fileno(), 4096)
        self.assertIn("아이디 [admin]: ", out.decode(errors="replace"))
        wizard.kill()
        wizard.wait(10)
        self.assertEqual(json.loads(self.install.read("sv_config.json"))["port"], new_port)
        self.assertEqual(self.install.read("에이전트설정.json"), self.old_agent)

    def test_a_set_up_killed_between_its_files_is_put_back_before_a_start(self):
        old_port, new_port = free_port(), free_port()
        self.install.server_config(old_port)
        old_config = self.install.read("sv_config.json")
        self.old_agent = b'{\r\n  "clinic_code": "SEOUL01",\r\n  "db_password": "\xeb\xb9\x84\xeb\xb0\x80"\r\n}'
        with open(self.install.path("에이전트설정.json"), "wb") as f:
            f.write(self.old_agent)

        def assert_the_old_pair():
            self.assertEqual(self.install.read("sv_config.json"), old_config)
            self.assertEqual(self.install.read("에이전트설정.json"), self.old_agent)
            left = [n for n in os.listdir(self.install.base) if n.startswith((".sv-keep-", ".sv-setup-journal"))]
            self.assertEqual(left, [])

        with self.subTest(start="the service"):
            self.wizard_killed_between_its_files(new_port)
            log = open(os.path.join(self.install.root, "service.log"), "wb")
            self.addCleanup(log.close)
            service = self.start(["--service"], stdout=log, stderr=log)

            def healthy():
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/health" % old_port, timeout=1) as r:
                        return r.status == 200
                except OSError:
                    return service.poll() is not None
            wait_until(healthy, 60, what="the service's /health on the old port")
            self.assertIsNone(service.poll(), "the service ended")
            assert_the_old_pair()
            service.terminate()
            self.assertEqual(service.wait(30), 0)
        with self.subTest(start="the desktop app"):
            self.wizard_killed_between_its_files(new_port)
            r = run(self.install, [])  # no display: it fails to open its window, after the files
            self.assertEqual(r.returncode, 1)
            assert_the_old_pair()

    def desktop_failure(self):
        r = run(self.install, [])
        self.assertEqual(r.returncode, 1, r.stderr)
        return self.install.read(ERROR_FILE).decode("utf-8"), r.stderr.decode()

    def test_a_missing_or_broken_module_is_a_clear_start_up_error(self):
        module = self.install.path("selvarin_desktop.so")
        real = os.path.join(self.install.root, "module.real")
        shutil.move(module, real)

        def missing():
            pass

        def not_a_library():
            with open(module, "wb") as f:
                f.write(b"\x7fELF but not really")

        def without_the_entry():
            shutil.copy2(os.path.join(OUT_DIR, "sv_local.so"), module)

        def only_in_sv_base():
            # The module is program code, never data taken from SV_BASE.
            shutil.copy2(real, os.path.join(self.other, "selvarin_desktop.so"))

        self.other = os.path.join(self.install.root, "other")
        os.makedirs(self.other)
        cases = [
            (missing, "데스크톱 모듈을 불러오지 못했습니다: "),
            (not_a_library, "데스크톱 모듈을 불러오지 못했습니다: "),
            (without_the_entry, "데스크톱 모듈에 시작 함수(sv_desktop_main)가 없습니다: "),
            (only_in_sv_base, "데스크톱 모듈을 불러오지 못했습니다: "),
        ]
        for prepare, message in cases:
            with self.subTest(case=prepare.__name__):
                for path in (module, self.install.path(ERROR_FILE), os.path.join(self.other, ERROR_FILE)):
                    if os.path.exists(path):
                        os.remove(path)
                prepare()
                env = {"SV_BASE": self.other} if prepare is only_in_sv_base else {}
                r = run(self.install, [], env=env)
                self.assertEqual(r.returncode, 1, r.stderr)
                base = self.other if env else self.install.base
                with open(os.path.join(base, ERROR_FILE), encoding="utf-8", newline="") as f:
                    text = f.read()
                stamp, line = text.split("\r\n", 1)
                self.assertRegex(stamp, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
                self.assertTrue(line.startswith("DesktopError: " + message + module + " ("), line)
                self.assertNotIn("\n", line)
                # No GTK without the module: the report goes to standard error.
                self.assertIn("셀바린\n셀바린 를 열지 못했습니다:\n" + message + module, r.stderr.decode())
        # With the module back, the failure is the desktop role's own (no display here).
        shutil.move(real, module)
        text, err = self.desktop_failure()
        self.assertNotIn("모듈", text)
        self.assertIn("DesktopError: ", text)

    def test_the_module_exports_its_entry_alone_and_takes_nothing_of_ours(self):
        # Its own libsoup GET and the executable's libcurl one must never bind to
        # each other: the module exports one C function, imports nothing of the
        # program's, and the executable exports nothing of its own.
        def symbols(path, *flags):
            r = subprocess.run(["nm", "-D", "--format=posix", *flags, path], capture_output=True, text=True,
                               check=True)
            return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
        module = self.install.path("selvarin_desktop.so")
        self.assertEqual(symbols(module, "--defined-only"), ["sv_desktop_main"])
        ours = re.compile(r"sv_(platform|app|setup|config|text)|sv_desktop|nlohmann")
        imported = [s for s in symbols(module, "--undefined-only") if ours.search(s)]
        self.assertEqual(imported, [])
        exported = [s for s in symbols(self.install.exe, "--defined-only") if ours.search(s)]
        self.assertEqual(exported, [])


class DesktopProcess(E2E):
    def test_the_desktop_role_gets_its_http_from_libsoup_not_libcurl(self):
        app = self.start()
        self.wait_page(app.window())
        names = mapped(app.proc.pid)
        self.assertIn("selvarin_desktop.so", names)
        self.assertTrue(any_of(names, ("libwebkit2gtk-4.1.so", "libsoup-3.0.so")), names)
        # libcurl and what it pulls in stay out of the UI process.
        self.assertEqual(any_of(names, ("libcurl", "libssh2", "libldap", "librtmp")), [])


class ErrorBox(E2E):
    tray = False

    def test_start_failure_shows_the_error_box(self):
        self.install.write("sv_config.json", '{"port": [1]}')
        app = self.start()
        box = app.window("셀바린")
        self.shot("error-box")
        self.focus(box)
        self.key(box, "Return")
        self.assertEqual(app.proc.wait(15), 1)
        self.assertIn("ConfigError", self.install.read(ERROR_FILE).decode())


if __name__ == "__main__":
    unittest.main()
