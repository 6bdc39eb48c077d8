"""The Windows desktop backend under Wine: the notification-area icon and its
menu (docked in trayer), the clipboard read back from X, the single instance,
the error box, and the resources embedded in the built executables.

The tray, instance, clipboard and error box are driven through desktop_probe,
which calls the backend's functions as the desktop app does; the resources are
read from selvarin.exe and selvarin_setup.exe themselves.
"""

import json
import os
import re
import subprocess
import time
import unittest

from harness.waits import wait_until
from harness.wine import BUILD_DIR, OUT_DIR, WINE_RUN, Desktop, probe, windows_path

DESKTOP = None
TRAY_CLASS = "sv-tray:selvarin-probe"  # the backend's class for tray "selvarin-probe"
ICON = os.path.join(OUT_DIR, "selvarin.ico")
BLUE = "5b8cff"

# The shell's events for an icon of version 4 (shellapi.h, winuser.h).
NIN_KEYSELECT = 0x401
WM_CONTEXTMENU = 0x7B


def setUpModule():
    global DESKTOP
    DESKTOP = Desktop("desktop-shell")


def tearDownModule():
    if DESKTOP:
        DESKTOP.close()


def near(colour, target, tolerance=24):
    a = [int(colour[i:i + 2], 16) for i in (0, 2, 4)]
    b = [int(target[i:i + 2], 16) for i in (0, 2, 4)]
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


class TrayTest(unittest.TestCase):
    """One probe with a tray per test; the icon is found where trayer docked it."""

    def start_tray(self, tooltip="셀바린", icon=ICON, clip="http://127.0.0.1:8100/admin/login"):
        # A subtest that failed half-way leaves its probe running: it goes first.
        for earlier in getattr(self, "trays", []):
            self.end(earlier)
        wait_until(lambda: not DESKTOP.docked(), 60, what="no icon left from before")
        p = DESKTOP.start(probe(), "tray", tooltip, windows_path(icon) if icon != "-" else "-", clip)
        self.trays = getattr(self, "trays", []) + [p]
        self.addCleanup(self.end, p)
        self.assertEqual(p.expect("TRAY", 90), "TRAY shown=1")
        icon_window = wait_until(lambda: (DESKTOP.docked() or [None])[0], 60, what="the icon docked in trayer")
        return p, icon_window

    def end(self, p):
        """Ends a probe the way the app ends (the tray destroyed), so the next test starts with no icon."""
        if p.proc.poll() is None:
            p.send("quit")
            try:
                p.wait(30)
            except Exception:
                p.stop()
        wait_until(lambda: not DESKTOP.docked(), 60, what="the icon to go")

    def open_menu(self, at):
        before = {w.id for w in DESKTOP.shown_windows("desktop_probe.exe")}
        DESKTOP.click(*at, button=3)
        return wait_until(lambda: next((w for w in DESKTOP.shown_windows("desktop_probe.exe")
                                        if w.id not in before), None), 60, what="the menu")

    def pick(self, menu, index, count=3):
        """Clicks item `index` of an open menu (its items are of one height)."""
        DESKTOP.click(menu.x + menu.width // 2, menu.y + menu.height * (2 * index + 1) // (2 * count))

    def test_the_icon_shows_its_image_or_the_plain_square(self):
        not_an_icon = os.path.join(BUILD_DIR, "tests", "not-an-icon.ico")
        with open(not_an_icon, "w") as f:
            f.write("이 파일은 아이콘이 아닙니다\n")
        cases = [
            ("the icon file", ICON, False),
            ("a missing file", os.path.join(BUILD_DIR, "no-such-icon.ico"), True),
            ("a file that is no icon", not_an_icon, True),
        ]
        for what, icon, plain in cases:
            with self.subTest(what):
                p, w = self.start_tray(icon=icon)
                time.sleep(0.5)
                DESKTOP.screenshot("tray-icon-" + ("plain-" if plain else "") + str(cases.index((what, icon, plain))))
                # The docked window is taller than the image; its middle row is the image's.
                px = DESKTOP.pixels(w)
                row = px[(w.height // 2) * w.width:(w.height // 2 + 1) * w.width]
                blue = [c for c in row if near(c, BLUE)]
                white = [c for c in row if near(c, "ffffff", 30)]
                if plain:
                    self.assertGreaterEqual(len(blue), w.width // 2, row)
                    self.assertFalse(white, row)
                else:
                    # The drawn icon: the blue square with the white tooth.
                    self.assertTrue(blue, row)
                    self.assertTrue(white, row)
                p.send("quit")
                self.assertEqual(p.wait(30), 0)

    def test_the_tooltip_is_the_given_text(self):
        widths = {}
        for tooltip in ("셀바린", "셀바린 치과 관리 프로그램 서버 PC"):
            with self.subTest(tooltip):
                p, w = self.start_tray(tooltip=tooltip)
                before = {x.id for x in DESKTOP.shown_windows("explorer.exe")}
                DESKTOP.x(["xdotool", "mousemove", *map(str, w.centre())])
                tip = wait_until(lambda: next((x for x in DESKTOP.shown_windows("explorer.exe")
                                               if x.id not in before and x.id != w.id and x.y > w.y), None),
                                 15, what="the tooltip")
                DESKTOP.screenshot("tray-tooltip-%d" % len(widths))
                widths[tooltip] = tip.width
                DESKTOP.x(["xdotool", "mousemove", "10", "500"])
                p.send("quit")
                self.assertEqual(p.wait(30), 0)
        short, long_ = widths.values()
        self.assertGreater(long_, short * 2, widths)

    def test_menu_clicks_and_quit(self):
        clip = "http://192.168.10.20:8100/admin/login"
        p, w = self.start_tray(clip=clip)
        menu = self.open_menu(w.centre())
        DESKTOP.screenshot("tray-menu")
        self.assertGreater(menu.height, 30)
        self.pick(menu, 1)
        self.assertEqual(p.expect("COPY"), "COPY ok")
        self.assertEqual(wait_until(lambda: DESKTOP.clipboard() == clip and clip, 60, what="the address"), clip)
        wait_until(lambda: not DESKTOP.viewable(menu.id), 60, what="the menu to close")

        # "열기", the first and default item: from the menu, a click and a double click on the icon.
        self.pick(self.open_menu(w.centre()), 0)
        self.assertEqual(p.expect("OPEN"), "OPEN sv-tray")  # on the tray's own thread
        for clicks in (1, 2):
            with self.subTest(clicks=clicks):
                DESKTOP.click(*w.centre(), repeat=clicks)
                self.assertEqual(p.expect("OPEN"), "OPEN sv-tray")
                time.sleep(0.5)

        self.pick(self.open_menu(w.centre()), 2)
        p.expect("QUIT")
        self.assertEqual(p.wait(30), 0)
        wait_until(lambda: not DESKTOP.docked(), 60, what="the icon to go with the program")

    def test_keyboard_selections_from_the_shell(self):
        # The icon under Wine takes no keyboard focus; the shell's messages for
        # Enter on the icon and for the menu key are sent as the shell sends them.
        p, w = self.start_tray()
        r = DESKTOP.run(probe(), "shell-event", TRAY_CLASS, str(NIN_KEYSELECT), "0", "0")
        self.assertIn(b"SENT", r.stdout)
        self.assertEqual(p.expect("OPEN"), "OPEN sv-tray")
        before = {x.id for x in DESKTOP.shown_windows("desktop_probe.exe")}
        r = DESKTOP.run(probe(), "shell-event", TRAY_CLASS, str(WM_CONTEXTMENU), "600", "400")
        self.assertIn(b"SENT", r.stdout)
        menu = wait_until(lambda: next((x for x in DESKTOP.shown_windows("desktop_probe.exe")
                                        if x.id not in before), None), 60, what="the menu at the anchor")
        DESKTOP.screenshot("tray-menu-by-key")
        # Opened at the point the shell gave (right-aligned where the system says so).
        self.assertTrue(menu.y == 400 and (menu.x == 600 or menu.x + menu.width == 600), menu)
        self.pick(menu, 0)
        self.assertEqual(p.expect("OPEN"), "OPEN sv-tray")

    def test_the_shell_restarting_gets_the_icon_back(self):
        # (what the shell did, whether it still had our icon when it said so)
        for what, forget in (("the shell kept the icon", False), ("the shell lost the icon", True)):
            with self.subTest(what):
                p, old = self.start_tray()
                if forget:
                    self.assertIn(b"FORGOT", DESKTOP.run(probe(), "forget-icon", TRAY_CLASS).stdout)
                    wait_until(lambda: not DESKTOP.docked(), 60, what="the icon to go")
                self.assertIn(b"BROADCAST", DESKTOP.run(probe(), "taskbar-created").stdout)
                new = wait_until(lambda: next((x for x in DESKTOP.docked() if x.id != old.id), None), 60,
                                 what="the icon added again")
                self.assertEqual([x.id for x in DESKTOP.docked()], [new.id])  # one icon, not two
                p.send("shown")
                self.assertEqual(p.expect("SHOWN"), "SHOWN 1")
                # The new icon works.
                self.pick(self.open_menu(new.centre()), 0)
                self.assertEqual(p.expect("OPEN"), "OPEN sv-tray")
                p.send("quit")
                self.assertEqual(p.wait(30), 0)

    def test_stop_from_another_thread_removes_the_icon(self):
        p, w = self.start_tray()
        p.send("stop")
        self.assertEqual(p.expect("STOPPED"), "STOPPED shown=0")
        wait_until(lambda: not DESKTOP.docked(), 60, what="the icon to go")
        self.assertIsNone(p.proc.poll())  # the program goes on without it
        p.send("quit")
        p.expect("ENDED")
        self.assertEqual(p.wait(30), 0)


class ClipboardTest(unittest.TestCase):

    def clip(self, text):
        return DESKTOP.run(probe(), "clip", text).stdout.decode().strip()

    def test_text_stays_on_the_clipboard_after_the_program(self):
        for text in ("http://127.0.0.1:8100/admin/login", "서울치과 http://192.168.0.7:8100/admin/login",
                     "치아 🦷 표시"):
            with self.subTest(text):
                self.assertEqual(self.clip(text), "CLIP ok")
                self.assertEqual(wait_until(lambda: DESKTOP.clipboard() == text and text, 60,
                                            what="the text read back"), text)

    def test_a_clipboard_held_by_another_program_is_left_alone(self):
        self.assertEqual(self.clip("먼저 복사한 글"), "CLIP ok")
        holder = DESKTOP.start(probe(), "hold-clipboard", "4000")
        holder.expect("HOLDING", 60)
        t0 = time.monotonic()
        self.assertEqual(self.clip("나중 글"), "CLIP failed")
        self.assertLess(time.monotonic() - t0, 3, "gave up at once")
        holder.expect("RELEASED", 30)
        self.assertEqual(holder.wait(30), 0)
        # What was there before cannot be checked here: Wine's link to the X
        # clipboard loses the text when any program starts while the clipboard
        # is held open. Nothing was left locked: the next copy works.
        self.assertEqual(self.clip("그다음 글"), "CLIP ok")
        wait_until(lambda: DESKTOP.clipboard() == "그다음 글", 60, what="the next text read back")


class InstanceTest(unittest.TestCase):

    def first(self, app_id, delay_ms=0):
        p = DESKTOP.start(probe(), "instance", app_id, str(delay_ms))
        self.addCleanup(p.stop)
        self.assertEqual(p.expect("FIRST", 90), "FIRST")
        return p

    def window(self, app_id):
        return wait_until(lambda: (DESKTOP.find("^probe-instance-%s$" % re.escape(app_id)) or [None])[0], 60,
                          what="the first's window")

    def second(self, app_id):
        t0 = time.monotonic()
        r = DESKTOP.run(probe(), "instance", app_id)
        return r, time.monotonic() - t0

    def test_a_second_start_ends_with_0_and_brings_the_first_forward(self):
        p = self.first("kr.test.Forward")
        p.expect("LOOP")
        wid = self.window("kr.test.Forward")
        DESKTOP.x(["xdotool", "windowminimize", str(wid)])
        wait_until(lambda: not DESKTOP.viewable(wid), 60, what="minimised")
        r, took = self.second("kr.test.Forward")
        self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, "SECOND"))
        self.assertLess(took, 10)
        # The callback runs on the thread that claimed, which runs the window's loop.
        self.assertEqual(p.expect("FORWARD"), "FORWARD same-thread=1")
        wait_until(lambda: DESKTOP.viewable(wid), 60, what="the window shown again")
        wait_until(lambda: DESKTOP.active() == wid, 60, what="the window in front")
        DESKTOP.screenshot("instance-forward")

    def test_a_first_busy_before_its_loop_hears_the_second_once_it_runs(self):
        p = self.first("kr.test.Busy", delay_ms=5000)
        r, took = self.second("kr.test.Busy")
        self.assertEqual((r.returncode, r.stdout.decode().strip()), (0, "SECOND"))
        self.assertLess(took, 4, "the second never waits on the first")
        p.expect("LOOP", 30)
        self.assertEqual(p.expect("FORWARD"), "FORWARD same-thread=1")

    def test_after_the_first_ends_the_next_start_is_the_first(self):
        p = self.first("kr.test.Again")
        p.expect("LOOP")
        p.send("quit")
        self.assertEqual(p.wait(30), 0)
        again = self.first("kr.test.Again")
        again.expect("LOOP")

    def test_other_ids_do_not_count(self):
        a = self.first("kr.test.A")
        a.expect("LOOP")
        b = self.first("kr.test.B")
        b.expect("LOOP")
        self.assertTrue(a.quiet("FORWARD", 1))


class ErrorBoxTest(unittest.TestCase):
    CAPTION = "셀바린 오류"
    TEXT = "웹 화면 구성 요소(WebView2)를 찾을 수 없습니다. 설치한 뒤 다시 실행하세요."

    def test_the_box_shows_the_text_in_front_until_closed(self):
        p = DESKTOP.start(probe(), "errorbox", self.CAPTION, self.TEXT)
        self.addCleanup(p.stop)
        wid = wait_until(lambda: (DESKTOP.find("^%s$" % self.CAPTION) or [None])[0], 90, what="the box")
        wait_until(lambda: DESKTOP.active() == wid, 60, what="the box in front")
        time.sleep(0.5)
        DESKTOP.screenshot("errorbox")
        self.assertTrue(p.quiet("CLOSED", 1), "modal: it waits for the user")
        DESKTOP.x(["xdotool", "key", "--window", str(wid), "Return"])
        p.expect("CLOSED", 10)
        self.assertEqual(p.wait(30), 0)

    def test_where_nobody_can_see_a_box_the_text_goes_to_standard_error(self):
        r = DESKTOP.run(probe(), "errorbox-hidden", self.CAPTION, self.TEXT, timeout=60)
        self.assertEqual(r.stdout.decode().strip(), "RETURNED")
        self.assertEqual(r.stderr.decode("utf-8", "replace").replace("\r\n", "\n"),
                         self.CAPTION + "\n" + self.TEXT + "\n")
        self.assertEqual(DESKTOP.find("^%s$" % self.CAPTION), [])

    def test_a_box_that_cannot_be_shown_leaves_its_text_on_standard_error(self):
        # No X display: Wine makes no window, and the box's call fails (-1).
        # A wine server keeps the display its first program had: this one
        # starts its own, and the next test a new one with the display.
        def restart_server():
            DESKTOP._server("-k")
            DESKTOP._server("-w")
        restart_server()
        self.addCleanup(restart_server)
        r = subprocess.run([WINE_RUN, probe(), "errorbox", self.CAPTION, self.TEXT],
                           env=dict(DESKTOP.env, DISPLAY=""), capture_output=True, timeout=120)
        self.assertEqual(r.stdout.decode().strip(), "CLOSED")
        self.assertEqual(r.stderr.decode("utf-8", "replace").replace("\r\n", "\n"),
                         self.CAPTION + "\n" + self.TEXT + "\n")


def project_version():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no project version in CMakeCache.txt")


class ResourcesTest(unittest.TestCase):
    """What Explorer, Task Manager and the loader read from the executables."""

    def test_icon_version_and_manifest_are_embedded(self):
        version = project_version()
        cases = [("selvarin.exe", "셀바린", "selvarin.exe"),
                 ("selvarin_setup.exe", "셀바린 콘솔 설정", "selvarin_setup.exe")]
        for exe, description, file_name in cases:
            with self.subTest(exe):
                r = DESKTOP.run(probe(), "resources", os.path.join(OUT_DIR, exe))
                info = json.loads(r.stdout.decode())
                self.assertEqual(info.get("file_version"), version + ".0")
                self.assertTrue(info.get("file_type_app"))
                blocks = info.get("strings", [])
                self.assertEqual([b["block"] for b in blocks], ["041204b0", "040904b0"])  # Korean first
                ko = blocks[0]
                self.assertEqual((ko.get("ProductName"), ko.get("FileDescription"), ko.get("OriginalFilename"),
                                  ko.get("FileVersion"), ko.get("ProductVersion")),
                                 ("셀바린", description, file_name, version, version))
                self.assertEqual(blocks[1].get("ProductName"), "Selvarin")

                manifest = info.get("manifest", "")
                for needle in ("PerMonitorV2", ">UTF-8</activeCodePage>", 'name="Microsoft.Windows.Common-Controls"',
                               'version="6.0.0.0"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                               'level="asInvoker"'):
                    self.assertIn(needle, manifest)
                self.assertTrue(info.get("manifest_accepted"), "the system's parser takes it")

                sizes = {e["size"]: e for e in info.get("icon_entries", [])}
                for size in (16, 24, 32, 48, 256):
                    self.assertIn(size, sizes)
                self.assertTrue(sizes[256]["png"], "the 256 px entry is stored as PNG")
                self.assertEqual(info.get("icon_256_loaded"), 256)


if __name__ == "__main__":
    unittest.main()
