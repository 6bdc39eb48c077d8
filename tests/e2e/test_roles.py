"""The executable's roles, started as processes: which role each command line
reaches, and the desktop role's start-up failure report."""

import os
import re
import subprocess
import unittest

from harness import E2E, Install, OUT_DIR, wait_until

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
