"""selvarin.exe's tray and single instance under Wine, with the fake WebView2
runtime (tests/fakes/fake_webview2) standing in for the real one: the icon the
after-start routine makes docks in trayer, closing hides the window into it,
"열기" brings it back, "다른 PC 접속 주소 복사" puts the dashboard's address on the
clipboard, a second start brings the first forward and ends with 0, "종료"
ends the program with 0.

Built on the window tests' fixture (a Wine prefix of the class's own with the
runtime's registry keys, an installation folder, loopback servers), with a
tray host on the display.
"""

import os
import subprocess
import time
import unittest

from harness.display import Display
from harness.ports import free_port
from harness.waits import wait_until
from test_webview2_window import BRAND, HEALTH_OK, LOGIN, OUT_DIR, WINE_RUN, WineDesktop


def docked(display):
    """Centres of the Wine windows trayer has embedded: the docked icons."""
    return [w.centre() for w in display.docked()]


def pick(display, index):
    """Right-clicks the icon and clicks item `index` of the three in its menu."""
    x, y = wait_until(lambda: (docked(display) or [None])[0], 60, what="the icon")

    def menus():
        out = []
        r = display.run(["xdotool", "search", "--onlyvisible", "--class", "selvarin.exe"])
        for wid in map(int, r.stdout.split()):
            g = display.geometry(wid)
            if g and 40 < g["HEIGHT"] < 200 and g["WIDTH"] < 400:
                out.append(g)
        return out
    before = len(menus())
    display.run(["xdotool", "mousemove", str(x), str(y), "click", "3"])
    g = wait_until(lambda: menus()[before:] and menus()[-1], 60, what="the menu")
    time.sleep(0.3)
    display.run(["xdotool", "mousemove", str(g["X"] + g["WIDTH"] // 2),
                 str(g["Y"] + g["HEIGHT"] * (2 * index + 1) // 6), "click", "1"])


class AppTrayTest(WineDesktop):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The fixture's display has no tray host: this class's has one.
        cls.display.close()
        cls.display = Display(tray=True)

    def docked(self):
        return docked(self.display)

    def main_window(self):
        def find():
            for wid in self.display.find_windows("^%s$" % BRAND):
                g = self.display.geometry(wid)
                if g and g["WIDTH"] >= 800:
                    return wid
            return None
        return wait_until(find, 60, what="the main window")

    def viewable(self, wid):
        return self.display.viewable(wid)

    def pick(self, index):
        pick(self.display, index)

    def clipboard(self):
        return self.display.clipboard()

    def test_close_open_copy_second_start_and_quit(self):
        dash = self.server(port=free_port(), routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        self.server_config(dash.port)
        p = self.start()
        wait_until(lambda: self.runtime.documents() or p.poll() is not None, 90, what="the first document")
        self.assertIsNone(p.poll(), "selvarin.exe ended early")
        wid = self.main_window()
        wait_until(self.docked, 60, what="the app's icon docked in trayer")
        self.shot("app-tray")

        # Closing hides the window into the tray; the program stays.
        self.display.run(["wmctrl", "-i", "-c", hex(wid)])
        wait_until(lambda: not self.viewable(wid), 60, what="the window hidden")
        self.assertIsNone(p.poll())

        self.pick(0)  # "열기"
        wait_until(lambda: self.viewable(wid), 60, what="the window shown again")

        self.pick(1)  # "다른 PC 접속 주소 복사"
        address = "http://127.0.0.1:%d/admin/login" % dash.port
        wait_until(lambda: self.clipboard() == address, 60, what="the address on the clipboard")

        # A second start: ends with 0 and the first's window comes forward.
        self.display.run(["xdotool", "windowminimize", str(wid)])
        wait_until(lambda: not self.viewable(wid), 60, what="the window minimised")
        second = subprocess.run([WINE_RUN, os.path.join(OUT_DIR, "selvarin.exe")], env=self.env(),
                                capture_output=True, timeout=120)
        self.assertEqual(second.returncode, 0)
        wait_until(lambda: self.viewable(wid), 60, what="the first's window brought forward")
        self.assertEqual(len(self.docked()), 1, "one icon: the second made none")

        self.pick(2)  # "종료"
        self.assertEqual(p.wait(30), 0)
        wait_until(lambda: not self.docked(), 60, what="the icon gone with the program")


if __name__ == "__main__":
    unittest.main()
