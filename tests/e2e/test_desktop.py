"""The desktop app under a headless desktop: first content, the switch to the
dashboard, hide on close, the tray, and the bridge's refusal of foreign pages.
Dashboards here are loopback servers written in the test, which record what the
window asked for."""

import json
import os
import threading
import time
import unittest

from harness.display import is_icon_sized
from harness.e2e import E2E
from harness.ports import free_port
from harness.servers import page
from harness.waits import wait_until

HEALTH_OK = (200, {}, "ok")
LOGIN = (200, {"Content-Type": "text/html; charset=utf-8"}, page("login", "<h1>로그인</h1>"))
NUDGE = "systemctl start --no-ask-password Selvarin-Server.service"
ELEVATED = "pkexec systemctl start Selvarin-Server.service"


class FirstContent(E2E):
    def test_server_up_opens_the_dashboard_without_a_nudge(self):
        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        self.install.server_config(dash.port)
        app = self.start()
        app.window("셀바린")
        wait_until(lambda: "/admin/login" in dash.paths("GET"), 60, what="dashboard request")
        self.assertEqual(self.install.fake_calls(), [])
        self.shot("dashboard-first")

    def test_server_down_nudges_before_the_window_then_switches_by_itself(self):
        port = free_port()
        self.install.server_config(port)
        app = self.start()
        app.window("셀바린")
        # The nudge ran (and ended) before the window was created.
        self.assertEqual(self.install.fake_calls(), [NUDGE])
        self.wait_page(app.window("셀바린"))
        self.shot("waiting-server")
        dash = self.server(port=port, routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        wait_until(lambda: "/admin/login" in dash.paths("GET"), 60, what="switch to the dashboard")

    def test_the_window_is_in_the_pages_colour_until_the_page_is_drawn(self):
        # The dashboard's page is held back, so the engine has nothing to draw:
        # the window still shows the built-in pages' dark colour, never black
        # (an undrawn window) or the toolkit's light grey.
        release = threading.Event()

        def held_login(handler, body):
            release.wait(60)
            return (200, {"Content-Type": "text/html; charset=utf-8"},
                    "<!doctype html><html><body style='background:#ffffff'><h1>로그인</h1></body></html>")

        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": held_login})
        self.install.server_config(dash.port)
        app = self.start()
        wid = app.window("셀바린")
        try:
            wait_until(lambda: "/admin/login" in dash.paths("GET") and app.visible(wid), 60,
                       what="dashboard request")
            g = self.display.geometry(wid)
            seen = set()
            for _ in range(5):
                seen.add(self.pixel(g["X"] + 10, g["Y"] + g["HEIGHT"] // 2))
                seen.add(self.pixel(g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2))
                time.sleep(0.1)
            self.shot("page-held-back")
            self.assertEqual(seen, {"#0b1020"})
        finally:
            release.set()
        # Then the page itself, in its own colour.
        wait_until(lambda: self.pixel(g["X"] + 10, g["Y"] + g["HEIGHT"] // 2) == "#ffffff", 60,
                   what="the page drawn")

    def test_waiting_page_buttons_by_mode(self):
        # Server mode: the second button asks for the elevated start.
        self.install.server_config(free_port())
        app = self.start()
        wid = app.window("셀바린")
        self.wait_page(wid)
        self.focus(wid)
        self.key(wid, "Tab", "Tab", "Return")
        wait_until(lambda: ELEVATED in self.install.fake_calls(), 60, what="elevated start")
        app.stop()

        # Client mode: only the retry button, and no nudge.
        os.remove(self.install.path("sv_config.json"))
        open(self.install.fake_log, "w").close()
        self.install.write("에이전트설정.json", json.dumps(
            {"client_only": True, "central_url": "http://127.0.0.1:%d" % free_port()}))
        app = self.start()
        wid = app.window("셀바린")
        self.wait_page(wid)
        self.shot("waiting-client")
        self.focus(wid)
        self.key(wid, "Tab", "Tab", "Return", "Tab", "Return")
        time.sleep(2)
        self.assertEqual(self.install.fake_calls(), [])

    def test_set_up_page_without_role_starts_on_the_server_form(self):
        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        app = self.start()
        wid = app.window("셀바린")
        self.wait_page(wid)
        self.shot("setup-no-role")
        self.focus(wid)
        # Two tabs, then the first field. The server form refuses an address as a
        # clinic code without asking anyone; the client form would probe it.
        self.key(wid, "Tab", "Tab", "Tab")
        self.type(dash.url)
        self.key(wid, "Return")
        time.sleep(2)
        self.assertEqual(dash.paths(), [])
        self.assertFalse(os.path.exists(self.install.path("sv_config.json")))
        self.shot("setup-bad-code")
        # Back to the second tab, select it, and connect as a client.
        self.key(wid, "shift+Tab", "space", "Tab")
        self.type(dash.url)
        self.key(wid, "Return")
        wait_until(lambda: "/admin/login" in dash.paths("GET"), 60, what="dashboard after client set-up")
        self.assertEqual(dash.paths("GET")[0], "/health")

    def test_client_role_shows_only_the_client_form(self):
        dash = self.server(routes={"/health": HEALTH_OK, "/admin/login": LOGIN})
        self.install.write("sv_role.txt", "client\r\n")
        app = self.start()
        wid = app.window("셀바린")
        self.wait_page(wid)
        self.shot("setup-client-role")
        self.focus(wid)
        # No tab row: the first stop is the server address.
        self.key(wid, "Tab")
        self.type(dash.url)
        self.key(wid, "Tab")
        self.type("seoul01")
        self.key(wid, "Return")
        wait_until(lambda: "/admin/login" in dash.paths("GET"), 60, what="dashboard after client set-up")
        settings = json.loads(self.install.read("에이전트설정.json").decode())
        self.assertEqual(settings, {"clinic_code": "SEOUL01", "central_url": dash.url, "client_only": True})


class Window(E2E):
    def test_close_hides_and_the_process_stays(self):
        app = self.start()
        wid = app.window("셀바린")
        self.assertTrue(app.visible(wid))
        self.display.close_window("셀바린")
        wait_until(lambda: not app.visible(wid), 60, what="window hidden")
        time.sleep(1)
        self.assertTrue(app.alive())

    def test_minimum_size_holds(self):
        app = self.start()
        wid = app.window("셀바린")
        self.display.run(["xdotool", "windowsize", "--sync", str(wid), "400", "300"])
        time.sleep(0.5)
        geo = self.display.geometry(wid)
        self.assertGreaterEqual(geo["WIDTH"], 900)
        self.assertGreaterEqual(geo["HEIGHT"], 600)


def wm_state(display, wid):
    """The window manager's word for a window: Normal, Iconic (minimised) or Withdrawn (hidden)."""
    out = display.run(["xprop", "-id", str(wid), "WM_STATE"]).stdout
    for word in ("Normal", "Iconic", "Withdrawn"):
        if "window state: " + word in out:
            return word
    return "Withdrawn"  # no WM_STATE: not managed, as after a hide


class OneInstance(E2E):
    def test_a_second_start_brings_the_first_forward_and_ends(self):
        first = self.start()
        wid = first.window("셀바린")
        self.tray_icon()
        self.display.close_window("셀바린")
        wait_until(lambda: not first.visible(wid), 60, what="window hidden")
        second = self.start()
        self.assertEqual(second.proc.wait(20), 0)
        wait_until(lambda: first.visible(wid), 60, what="the first window shown again")
        self.assertEqual(wm_state(self.display, wid), "Normal")
        # One window and one tray icon, both the first process's.
        windows = self.display.find_windows("^셀바린$")
        pids = {self.display.run(["xdotool", "getwindowpid", str(w)]).stdout.strip() for w in windows}
        self.assertEqual(pids, {str(first.proc.pid)})
        self.assertEqual(len([w for w in windows if is_icon_sized(self.display.geometry(w))]), 1)
        self.assertTrue(first.alive())

    def test_without_a_session_bus_it_still_starts(self):
        app = self.start(DBUS_SESSION_BUS_ADDRESS="")
        app.window("셀바린")
        self.assertTrue(app.alive())


class NoTrayHost(E2E):
    tray = False

    def test_closing_minimises_and_a_second_start_brings_it_back(self):
        app = self.start()
        wid = app.window("셀바린")
        wait_until(lambda: wm_state(self.display, wid) == "Normal", 20, what="the window managed")
        self.display.close_window("셀바린")
        wait_until(lambda: wm_state(self.display, wid) == "Iconic", 20, what="the window minimised")
        self.assertTrue(app.alive())
        again = self.start()
        self.assertEqual(again.proc.wait(20), 0)
        wait_until(lambda: wm_state(self.display, wid) == "Normal" and app.visible(wid), 60,
                   what="the window back")


class Tray(E2E):
    def assertColour(self, got, want, tolerance=48):
        g = [int(got[i:i + 2], 16) for i in (1, 3, 5)]
        w = [int(want[i:i + 2], 16) for i in (1, 3, 5)]
        self.assertTrue(all(abs(a - b) <= tolerance for a, b in zip(g, w)), "%s is not about %s" % (got, want))

    def test_open_copy_and_quit(self):
        self.install.server_config(free_port(), lan=False)
        app = self.start()
        wid = app.window("셀바린")
        x, y = self.tray_icon()
        self.shot("tray")
        # The icon file is drawn (blue around the white tooth), not some garbled image.
        time.sleep(0.5)
        self.assertColour(self.pixel(x - 9, y + 9), "#5b8cff")
        self.assertColour(self.pixel(x, y - 2), "#ffffff")
        # Closing hides; "열기" brings the window back.
        self.display.close_window("셀바린")
        wait_until(lambda: not app.visible(wid), 60, what="window hidden")
        self.tray_pick(0, lambda: app.visible(wid), what="window shown again")
        # The copied address is the one this PC's server answers on (LAN sharing off).
        port = json.loads(self.install.read("sv_config.json"))["port"]
        self.tray_pick(1, lambda: self.clipboard() == "http://127.0.0.1:%d/admin/login" % port,
                       what="address on the clipboard")
        # "종료" ends the process at once with status 0.
        self.tray_pick(2, lambda: not app.alive(), what="the app to end")
        self.assertEqual(app.proc.wait(10), 0)

    def test_copy_on_a_client_pc_gives_the_server_pc_address(self):
        self.install.write("에이전트설정.json", json.dumps(
            {"client_only": True, "central_url": "http://127.0.0.1:%d/" % free_port()}))
        app = self.start()
        app.window("셀바린")
        url = json.loads(self.install.read("에이전트설정.json"))["central_url"].rstrip("/")
        self.tray_pick(1, lambda: self.clipboard() == url + "/admin/login", what="address on the clipboard")

    def test_without_an_icon_file_the_tray_still_works(self):
        for name in ("selvarin.ico", "selvarin.png"):
            os.remove(self.install.path(name))
        app = self.start()
        app.window("셀바린")
        x, y = self.tray_icon()
        self.shot("tray-plain")
        time.sleep(0.5)
        self.assertColour(self.pixel(x, y), "#5b8cff")  # the plain square
        self.tray_pick(2, lambda: not app.alive(), what="the app to end")
        self.assertEqual(app.proc.wait(10), 0)


class PagePolicy(E2E):
    # finish is left out: allowed here, it waits two minutes for a server that
    # does not answer (the unit tests hold who may call it).
    METHODS = ["setup_server", "setup_client", "start_service_admin", "agent_setup", "retry"]
    SCRIPT = """
      (async function () {
        const out = {};
        for (const m of %s) {
          try { out[m] = {ok: true, value: await window.sv.api[m]({code: 'EVIL', name: 'x', pw: '12345678',
                                                                     server: location.origin})}; }
          catch (e) { out[m] = {ok: false, error: String(e && e.message || e)}; }
        }
        fetch('/report', {method: 'POST', body: JSON.stringify(out)});
      })();
    """ % json.dumps(METHODS)

    def test_a_squatter_on_the_servers_port_gets_only_the_dashboards_methods(self):
        # Whatever answers at the configured address while the service is down
        # is shown as the dashboard: it must not be able to set up or elevate.
        reports = []

        def report(handler, body):
            reports.append(json.loads(body.decode()))
            return (200, {}, "ok")

        probes = []

        def health(handler, body):
            # Up for the start-up probe, so the window shows it; down afterwards,
            # so that retry stays on the page.
            probes.append(1)
            return (200, {}, "ok") if len(probes) == 1 else (503, {}, "down")

        squatter = self.server(routes={"/health": health, "/report": report,
                                       "/admin/login": (200, {"Content-Type": "text/html"},
                                                        page("squat", "squat", self.SCRIPT))})
        self.install.server_config(squatter.port)
        self.start()
        wait_until(lambda: reports, 60, what="the page's report")
        got = reports[0]
        for m in ("setup_server", "setup_client", "start_service_admin"):
            self.assertEqual(got[m], {"ok": False, "error": "이 화면에서는 사용할 수 없습니다"}, m)
        for m in ("retry", "agent_setup"):
            self.assertTrue(got[m]["ok"], m)
        self.assertFalse(os.path.exists(self.install.path("에이전트설정.json")))
        self.assertEqual(json.loads(self.install.read("sv_config.json"))["clinic_code"], "SEOUL01")
        self.assertNotIn(ELEVATED, self.install.fake_calls())

    def test_a_redirect_to_another_origin_is_neither_shown_nor_handed_to_the_browser(self):
        reports = []

        def report(handler, body):
            reports.append(json.loads(body.decode()))
            return (200, {}, "ok")

        evil = self.server(routes={"/evil": (200, {"Content-Type": "text/html"}, page("evil", "evil", self.SCRIPT)),
                                   "/report": report, "/health": HEALTH_OK})
        dash = self.server(routes={"/health": HEALTH_OK,
                                   "/admin/login": (302, {"Location": evil.url + "/evil"}, "")})
        self.install.server_config(dash.port)
        app = self.start()
        # Not the user's own click: refused quietly, and said so in the log.
        said = "브라우저로 열지 않았습니다(사용자가 누른 것이 아님): " + evil.url + "/evil"

        def logged():
            app.log.flush()
            with open(app.log.name, "rb") as f:
                return said in f.read().decode("utf-8", "replace")
        wait_until(logged, 60, what="the refusal in the app's log")
        time.sleep(2)
        self.assertEqual(reports, [], "the foreign page ran in the window")
        self.assertEqual([c for c in self.install.fake_calls() if c.startswith("xdg-open")], [])
        self.assertFalse(os.path.exists(self.install.path("에이전트설정.json")))


if __name__ == "__main__":
    unittest.main()
