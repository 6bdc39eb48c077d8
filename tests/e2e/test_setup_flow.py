"""A whole server set-up typed into the set-up page, as a clinic's installer
would: the real component, the service started by the (fake) service manager,
the dashboard's login, and the login kept across a restart of the app."""

import json
import os
import re
import time
import unittest

from harness.e2e import E2E
from harness.ports import free_port
from harness.waits import wait_until


class SetUpToDashboard(E2E):
    def test_server_set_up_by_keyboard_ends_on_the_dashboard_and_the_login_survives_a_restart(self):
        port = free_port()
        env = self.service_on_start()
        app = self.start(**env)
        wid = app.window("셀바린")
        self.wait_page(wid)
        self.focus(wid)
        self.key(wid, "Tab", "Tab", "Tab")
        self.type("seoul01")
        self.key(wid, "Tab")
        self.type("Seoul Dental")
        self.key(wid, "Tab", "Tab")          # the owner id keeps "admin"
        self.type("password123")
        self.key(wid, "Tab", "ctrl+a")
        self.type(str(port))
        self.key(wid, "Tab", "ctrl+a")
        self.type("n")
        self.shot("setup-typed")
        self.key(wid, "Return")

        # The set-up wrote the installation, nudged the service and opened the dashboard.
        wait_until(lambda: "GET /admin/login 200" in self.service_log(), 90, what="the dashboard's login page")
        self.shot("dashboard-login")
        cfg = json.loads(self.install.read("sv_config.json"))
        self.assertEqual(cfg, {"clinic_code": "SEOUL01", "clinic_name": "Seoul Dental", "port": port, "lan": False,
                               "central_url": "https://central.selvarin.kr"})
        agent = json.loads(self.install.read("에이전트설정.json"))
        self.assertEqual(list(agent), ["clinic_code", "clinic_name", "central_url", "central_key", "send_full_report"])
        self.assertEqual(agent["central_url"], "http://127.0.0.1:%d" % port)
        self.assertTrue(agent["central_key"])
        pem = self.install.read("secrets/server_private.pem")
        self.assertTrue(pem.startswith(b"-----BEGIN PRIVATE KEY-----\r\n"))
        self.assertEqual(os.stat(self.install.path("secrets/server_private.pem")).st_mode & 0o777, 0o600)
        self.assertIn("systemctl start --no-ask-password Selvarin-Server.service", self.install.fake_calls())

        # Log in on the dashboard (the login page focuses its id field).
        time.sleep(1)
        self.focus(wid)
        self.type("admin")
        self.key(wid, "Tab")
        self.type("password123")
        self.key(wid, "Return")
        wait_until(lambda: "GET /admin/ 200" in self.service_log(), 60, what="the dashboard after login")
        time.sleep(1)
        self.shot("dashboard")

        # Quit from the tray and start again: the cookie was kept, so the login page
        # sends the user straight on to the dashboard.
        self.tray_pick(2, lambda: not app.alive(), what="the app to end")
        self.assertEqual(app.proc.wait(10), 0)
        before = self.service_log().count("GET /admin/ 200")
        posts = self.service_log().count("POST /admin/login")
        app2 = self.start(**env)
        app2.window("셀바린")
        wait_until(lambda: self.service_log().count("GET /admin/ 200") > before, 60,
                   what="the dashboard after a restart")
        self.assertEqual(self.service_log().count("POST /admin/login"), posts)
        self.assertTrue(os.path.exists(os.path.join(self.install.home, ".local/share/selvarin/cookies.sqlite")))


if __name__ == "__main__":
    unittest.main()
