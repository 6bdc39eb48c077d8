"""The GTK desktop backend driven for real: gtk_demo under Xvfb with openbox
and trayer, pages on a loopback HTTP server, xdotool/wmctrl/xclip as the user.

Run under dbus-run-session so no bus outlives the test:
    GTK_DEMO=build/.../tests/gtk_demo dbus-run-session -- python3 tests/e2e/test_gtk_backend.py
"""

import http.server
import json
import os
import queue
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness.display import Display, is_icon_sized
from harness.waits import wait_until

DEMO = os.environ.get("GTK_DEMO") or os.path.join(os.environ.get("SV_TESTS_DIR", ""), "gtk_demo")
WATCHER = os.path.join(os.path.dirname(DEMO), "fake_sni_watcher")
INDICATOR = "libayatana-appindicator3.so"
TITLE = "셀바린 데모"  # the demo's window title and tray tooltip
WAIT = 60.0

BRIDGE_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><h1>브리지</h1>
<iframe srcdoc="<script>
  parent.postMessage({sv: typeof window.sv, webkit: typeof window.webkit}, '*');
  document.dispatchEvent(new CustomEvent('sv-bridge-call',
    {detail: JSON.stringify({id: 1, method: 'retry', arg: {from: 'iframe'}})}));
</script>"></iframe>
<script>
const report = (o) => window.sv.api.start_service_admin({report: JSON.stringify(o)});
window.addEventListener('message', (e) => report({iframe: e.data}));
(async () => {
  report({handler_in_page: typeof (window.webkit && window.webkit.messageHandlers
                                   && window.webkit.messageHandlers.sv)});
  report({retry: await window.sv.api.retry({b: '가', a: '1'})});
  try { await window.sv.api.finish(); report({finish: 'resolved'}); }
  catch (e) { report({finish_error: e.message, is_error: e instanceof Error}); }
  report({setup_server: await window.sv.api.setup_server({port: '8100'})});
  try { await window.sv.api.agent_setup(); report({agent: 'resolved'}); }
  catch (e) { report({agent_error: e.message}); }
  try { await window.sv.api.retry('text'); report({bad_arg: 'resolved'}); }
  catch (e) { report({bad_arg_error: e.message}); }
})();
</script></body></html>"""

TICK_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><h1>내장</h1><script>
window.sv.api.retry({where: 'builtin'});
</script></body></html>"""

HTTP_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><h1>http</h1>
<iframe src="data:text/html,<script>document.dispatchEvent(new CustomEvent('sv-bridge-call',
  {detail: JSON.stringify({id: 1, method: 'retry', arg: {from: 'data-iframe'}})}));
  parent.postMessage({sv: typeof window.sv}, '*')</script>"></iframe>
<script>
const report = (o) => window.sv.api.start_service_admin({report: JSON.stringify(o)});
window.addEventListener('message', (e) => report({iframe: e.data}));
history.pushState({}, '', '/moved?x=1');
window.sv.api.retry({from: 'http'}).then(() => {
  setTimeout(() => { location.href = 'app://local/anything'; }, 100);
  setTimeout(() => report({after_app_nav: location.href}), 1500);
});
</script></body></html>"""

# Links to another origin (a second loopback server) and to the page's own.
LINKS_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<a id="pop" target="_blank" style="position:fixed;inset:0;display:block">새 창</a><script>
const report = (o) => window.sv.api.start_service_admin({report: JSON.stringify(o)});
const other = %s;
document.getElementById('pop').href = other + '/popup';
setTimeout(() => { location.href = other + '/away'; }, 300);
setTimeout(() => report({still: location.href}), 1500);
document.getElementById('pop').addEventListener('click', () => {
  setTimeout(() => report({clicked: location.href}), 1000);
  setTimeout(() => { location.href = '/cookie'; }, 1500);
});
</script></body></html>"""

# Opens another origin a hundred times, in new windows and in place, with no
# click of the user's.
LOOP_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><h1>loop</h1><script>
const report = (o) => window.sv.api.start_service_admin({report: JSON.stringify(o)});
const other = %s;
let tried = 0;
for (let i = 0; i < 100; i++) { window.open(other + '/tab' + i, '_blank'); tried++; }
setTimeout(() => { location.href = other + '/away'; }, 100);
setTimeout(() => report({tried}), 1500);
</script></body></html>"""

# A link to another origin over the whole page, in the page's own frame.
FOLLOW_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<a id="go" style="position:fixed;inset:0;display:block">다른 곳</a><script>
const report = (o) => window.sv.api.start_service_admin({report: JSON.stringify(o)});
document.getElementById('go').href = %s + '/followed';
report({ready: location.href});
document.getElementById('go').addEventListener('click', () => {
  setTimeout(() => report({after: location.href}), 1500);
});
</script></body></html>"""

# Starts a download of a file named like one the user already has.
DOWNLOAD_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><h1>download</h1>
<a id="d" href="/file" download="existing.txt">받기</a><script>
setTimeout(() => document.getElementById('d').click(), 300);
</script></body></html>"""

COOKIE_PAGE = """<!doctype html><html><body><script>
window.sv.api.retry({cookie: document.cookie, header: %s});
</script></body></html>"""


class Pages(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        headers = []
        if self.path == "/file":
            data = b"downloaded content"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="existing.txt"')
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if self.path.startswith("/links"):
            body = LINKS_PAGE % json.dumps(self.server.other_base)
        elif self.path.startswith("/loop"):
            body = LOOP_PAGE % json.dumps(self.server.other_base)
        elif self.path.startswith("/follow"):
            body = FOLLOW_PAGE % json.dumps(self.server.other_base)
        elif self.path.startswith("/download"):
            body = DOWNLOAD_PAGE
        elif self.path.startswith("/cookie"):
            body = COOKIE_PAGE % json.dumps(self.headers.get("Cookie") or "")
            if "set" in self.path:
                headers.append(("Set-Cookie", "svsession=abc123; Path=/; Max-Age=3600"))
        else:
            body = HTTP_PAGE
        data = body.encode()
        self.send_response(200)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=20)


class Demo:
    """One gtk_demo process (or another test program that prints event lines);
    its event lines are collected as they come."""

    def __init__(self, env, *args, program=DEMO):
        self.proc = subprocess.Popen([program, *args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self._new = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self._new.put(None)

    def events(self, kind):
        out = []
        for line in list(self.lines):
            head, _, rest = line.partition(" ")
            if head == kind:
                out.append(json.loads(rest) if rest else None)
        return out

    def calls(self):
        return self.events("CALL")

    def reports(self):
        return [json.loads(c["arg"]["report"]) for c in self.calls()
                if c["method"] == "start_service_admin"]

    def report(self, key, timeout=WAIT):
        found = wait_until(lambda: [r for r in self.reports() if key in r], timeout,
                           what=lambda: f"report {key!r}; lines: {self.lines}")
        return found[0]

    def wait_line(self, line, timeout=WAIT):
        wait_until(lambda: line in self.lines, timeout, what=lambda: f"line {line!r}; lines: {self.lines}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


class GtkBackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DEMO or not os.access(DEMO, os.X_OK):
            raise RuntimeError("GTK_DEMO must name the built gtk_demo program")
        for tool in ("Xvfb", "openbox", "trayer", "xdotool", "wmctrl", "xclip", "import"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is needed for this test")
        cls.tmp = tempfile.mkdtemp(prefix="sv-gtk-e2e-")
        cls.display = Display()
        # A fake xdg-open records what would go to the user's browser.
        cls.bin = os.path.join(cls.tmp, "bin")
        os.makedirs(cls.bin)
        cls.opened_log = os.path.join(cls.tmp, "opened.txt")
        with open(os.path.join(cls.bin, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{cls.opened_log}'\n")
        os.chmod(os.path.join(cls.bin, "xdg-open"), 0o755)
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(os.path.join(cls.home, "Downloads"))
        cls.env = dict(cls.display.env, NO_AT_BRIDGE="1", HOME=cls.home,
                       PATH=cls.bin + os.pathsep + os.environ.get("PATH", ""),
                       XDG_DATA_HOME=os.path.join(cls.tmp, "data"),
                       XDG_CACHE_HOME=os.path.join(cls.tmp, "cache"))
        cls.other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        for s in (cls.other, cls.server):
            threading.Thread(target=s.serve_forever, daemon=True).start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"
        cls.other_base = f"http://127.0.0.1:{cls.other.server_address[1]}"
        cls.server.other_base = cls.other.other_base = cls.other_base

    def setUp(self):
        # What earlier tests handed to the browser is theirs.
        try:
            os.remove(self.opened_log)
        except FileNotFoundError:
            pass

    @classmethod
    def tearDownClass(cls):
        for s in (cls.server, cls.other):
            s.shutdown()
            s.server_close()
        cls.display.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def x(cls, *argv, check=True):
        return subprocess.run(argv, env=cls.env, check=check, capture_output=True, text=True, timeout=20)

    def demo(self, *args):
        d = Demo(self.env, *args)
        self.addCleanup(d.stop)
        return d

    def page_file(self, html):
        fd, path = tempfile.mkstemp(suffix=".html", dir=self.tmp)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(html)
        return path

    def visible_windows(self):
        return self.display.wmctrl("-l")

    def tray_icon(self):
        """Centre of the demo's icon inside trayer: the small window named by the tooltip."""
        def find():
            ids = self.x("xdotool", "search", "--onlyvisible", "--name", TITLE, check=False).stdout.split()
            for wid in ids:
                g = self.display.geometry(wid)
                if is_icon_sized(g):
                    return g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2
            return None
        return wait_until(find, what="the tray icon in trayer")

    def pixel(self, x, y):
        # By its hex form: ImageMagick names some colours ("white") instead of giving srgb(...).
        out = self.x("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-").stdout
        return "#" + re.search(r"#([0-9A-Fa-f]{6})\b", out.splitlines()[-1]).group(1).lower()

    def tray_menu(self, index):
        """Opens the tray menu with a left click and picks item `index` (0-based) by keyboard."""
        x, y = self.tray_icon()
        self.x("xdotool", "mousemove", str(x), str(y), "click", "1")
        time.sleep(0.7)
        self.x("xdotool", "key", *(["Down"] * (index + 1)), "Return")

    # ------------------------------------------------------------ bridge

    def test_builtin_page_calls_resolve_reject_and_frames_cannot_reach(self):
        d = self.demo("--html", self.page_file(BRIDGE_PAGE), "--no-tray")
        self.assertEqual(d.report("handler_in_page")["handler_in_page"], "undefined")
        # Members come back in the order the native side wrote them.
        self.assertEqual(list(d.report("retry")["retry"].items()),
                         [("echo", "retry"), ("arg", {"b": "가", "a": "1"}), ("page_url", "app://local/")])
        self.assertEqual(d.report("finish_error"), {"finish_error": "거부: finish", "is_error": True})
        self.assertEqual(d.report("setup_server")["setup_server"]["echo"], "setup_server")
        self.assertEqual(d.report("agent_error")["agent_error"], "요청이 처리되지 않았습니다")
        self.assertEqual(d.report("bad_arg_error")["bad_arg_error"], "인자는 객체여야 합니다")
        self.assertEqual(d.report("iframe")["iframe"], {"sv": "undefined", "webkit": "undefined"})
        time.sleep(0.5)
        self.assertFalse([c for c in d.calls() if c["arg"].get("from") == "iframe"])
        self.assertEqual({c["page_url"] for c in d.calls()}, {"app://local/"})

    def test_http_page_reports_its_address_and_app_scheme_never_loads(self):
        d = self.demo("--url", self.base + "/start", "--no-tray")
        after = d.report("after_app_nav")
        self.assertEqual(after["after_app_nav"], self.base + "/moved?x=1")
        self.assertEqual(d.report("iframe")["iframe"], {"sv": "undefined"})
        urls = {c["page_url"] for c in d.calls()}
        self.assertEqual(urls, {self.base + "/moved?x=1"})
        self.assertFalse([c for c in d.calls() if c["arg"].get("from") == "data-iframe"])

    def test_builtin_after_an_address_and_app_address_from_native(self):
        d = self.demo("--url", self.base + "/cookie", "--then-html", self.page_file(TICK_PAGE),
                      "--no-tray")
        self.assertTrue(wait_until(lambda: [c for c in d.calls() if c["arg"].get("where") == "builtin"]))
        self.assertEqual([c["page_url"] for c in d.calls()], [self.base + "/cookie", "app://local/"])

        d = self.demo("--url", self.base + "/cookie", "--then-url", "app://local/anything", "--no-tray")
        self.assertTrue(wait_until(lambda: d.calls()))
        time.sleep(3)  # the open comes two seconds after the start
        self.assertEqual([c["page_url"] for c in d.calls()], [self.base + "/cookie"])

    def test_the_page_comes_back_when_its_process_dies(self):
        def web_processes(pid):
            def name(p):
                try:
                    with open(f"/proc/{p}/comm") as f:
                        return f.read()
                except OSError:
                    return ""
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(c) for c in f.read().split() if name(c).startswith("WebKitWebProces")]

        for args, page_url in ((("--html", self.page_file(TICK_PAGE)), "app://local/"),
                               (("--url", self.base + "/cookie"), self.base + "/cookie")):
            with self.subTest(page=page_url):
                d = self.demo(*args, "--no-tray")
                self.assertTrue(wait_until(lambda: d.calls()))
                # Twice: the second crash comes soon after the first, so it is
                # shown again only after a pause, but it is shown again.
                for n in (2, 3):
                    victims = wait_until(lambda: web_processes(d.proc.pid), what="a page process")
                    for pid in victims:
                        os.kill(pid, signal.SIGKILL)
                    wait_until(lambda: len(d.calls()) >= n, 60, what=f"the page to come back after crash {n - 1}")
                self.assertEqual({c["page_url"] for c in d.calls()}, {page_url})
                self.assertIsNone(d.proc.poll())
                d.stop()

    # ------------------------------------------------------------ what the window shows

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_other_origins_the_user_follows_go_to_the_browser_and_the_page_stays(self):
        d = self.demo("--url", self.base + "/links", "--no-tray")
        self.assertEqual(d.report("still")["still"], self.base + "/links")
        # The page's own move elsewhere was not the user's: nothing opened.
        self.assertEqual(self.opened(), [])
        # A link that asks for a new window: none is made, the browser gets it.
        wid = wait_until(lambda: [w for w in self.x("xdotool", "search", "--onlyvisible", "--name", TITLE,
                                                     check=False).stdout.split()
                                  if not is_icon_sized(self.display.geometry(w))])
        self.assertTrue(wid, "no window")
        g = self.display.geometry(wid[0])
        self.x("xdotool", "mousemove", str(g["X"] + g["WIDTH"] // 2), str(g["Y"] + g["HEIGHT"] // 2), "click", "1")
        self.assertEqual(d.report("clicked")["clicked"], self.base + "/links")
        self.assertTrue(wait_until(lambda: len(self.opened()) >= 1))
        self.assertEqual(self.opened(), [self.other_base + "/popup"])
        # Its own origin is shown in the window.
        self.assertTrue(wait_until(lambda: [c for c in d.calls() if c["page_url"] == self.base + "/cookie"]))
        self.assertEqual(len(self.visible_windows_named(TITLE)), 1, "no second window is made")

    def click_middle(self):
        wid = wait_until(lambda: [w for w in self.x("xdotool", "search", "--onlyvisible", "--name", TITLE,
                                                     check=False).stdout.split()
                                  if not is_icon_sized(self.display.geometry(w))])
        self.assertTrue(wid, "no window")
        g = self.display.geometry(wid[0])
        self.x("xdotool", "mousemove", str(g["X"] + g["WIDTH"] // 2), str(g["Y"] + g["HEIGHT"] // 2), "click", "1")

    def test_a_page_that_opens_tabs_in_a_loop_opens_none(self):
        d = self.demo("--url", self.base + "/loop", "--no-tray")
        self.assertEqual(d.report("tried")["tried"], 100)
        time.sleep(1)
        self.assertEqual(self.opened(), [])
        self.assertEqual(len(self.visible_windows_named(TITLE)), 1, "no second window is made")

    def test_a_link_the_user_clicks_in_the_page_goes_to_the_browser(self):
        d = self.demo("--url", self.base + "/follow", "--no-tray")
        self.assertEqual(d.report("ready")["ready"], self.base + "/follow")
        self.click_middle()
        self.assertTrue(wait_until(lambda: self.opened(), 60), "the link the user clicked did not open")
        self.assertEqual(self.opened(), [self.other_base + "/followed"])
        self.assertEqual(d.report("after")["after"], self.base + "/follow")

    def visible_windows_named(self, title):
        return [line for line in self.visible_windows().splitlines() if line.endswith(title)]

    def downloads_left(self):
        found = []
        for root, _, files in os.walk(self.home):
            found += [os.path.join(root, f) for f in files]
        return sorted(found)

    def test_a_download_asks_where_and_cancelling_keeps_every_file(self):
        existing = [os.path.join(self.home, "existing.txt"), os.path.join(self.home, "Downloads", "existing.txt")]
        for path in existing:
            with open(path, "w") as f:
                f.write("the user's own")
        before = self.downloads_left()
        d = self.demo("--url", self.base + "/download", "--no-tray")
        wait_until(lambda: self.visible_windows_named("받은 파일을 저장할 곳"), 60,
                   what=lambda: f"the save dialog; windows: {self.visible_windows()}")
        self.x("wmctrl", "-c", "받은 파일을 저장할 곳")
        self.assertTrue(wait_until(lambda: not self.visible_windows_named("받은 파일을 저장할 곳")))
        time.sleep(1)
        self.assertEqual(self.downloads_left(), before)
        for path in existing:
            with open(path) as f:
                self.assertEqual(f.read(), "the user's own")
        self.assertIsNone(d.proc.poll())

    def test_a_page_the_window_does_not_show_by_address_cannot_download(self):
        before = self.downloads_left()
        self.demo("--url", self.base + "/download", "--shows", self.other_base, "--no-tray")
        time.sleep(4)
        self.assertFalse(self.visible_windows_named("받은 파일을 저장할 곳"))
        self.assertEqual(self.downloads_left(), before)

    def test_cookies_are_kept_between_runs(self):
        d = self.demo("--url", self.base + "/cookie?set", "--no-tray")
        self.assertTrue(wait_until(lambda: d.calls()))
        d.stop()
        db = os.path.join(self.env["XDG_DATA_HOME"], "selvarin", "cookies.sqlite")
        with sqlite3.connect(db) as conn:
            rows = conn.execute("select name, value from moz_cookies").fetchall()
        self.assertIn(("svsession", "abc123"), rows)
        d = self.demo("--url", self.base + "/cookie", "--no-tray")
        self.assertTrue(wait_until(lambda: d.calls()))
        self.assertEqual(d.calls()[0]["arg"]["header"], "svsession=abc123")

    # ------------------------------------------------------------ window

    def test_close_is_cancelled_by_the_handler_and_min_size_holds(self):
        d = self.demo("--html", self.page_file(TICK_PAGE), "--no-tray")
        self.assertTrue(wait_until(lambda: TITLE in self.visible_windows()))
        wid = self.x("xdotool", "search", "--onlyvisible", "--name", TITLE).stdout.split()[0]
        self.x("xdotool", "windowsize", wid, "500", "400")
        time.sleep(0.5)
        geo = self.display.geometry(wid)
        self.assertGreaterEqual(geo["WIDTH"], 900)
        self.assertGreaterEqual(geo["HEIGHT"], 600)
        self.display.close_window(TITLE)
        d.wait_line("CLOSING")
        self.assertTrue(wait_until(lambda: TITLE not in self.visible_windows()))
        self.assertIsNone(d.proc.poll())

    def test_without_handler_closing_ends_the_loop(self):
        d = self.demo("--html", self.page_file(TICK_PAGE), "--no-tray", "--no-close-handler")
        self.assertTrue(wait_until(lambda: TITLE in self.visible_windows()))
        self.display.close_window(TITLE)
        self.assertEqual(d.proc.wait(timeout=WAIT), 0)
        d.wait_line("LOOP_ENDED")

    # ------------------------------------------------------------ tray, clipboard

    def test_tray_icon_menu_open_copy_and_quit(self):
        d = self.demo("--html", self.page_file(TICK_PAGE), "--clip", "http://127.0.0.1:8100/admin/login")
        d.wait_line("TRAY_READY true")
        x, y = self.tray_icon()
        self.assertEqual(self.pixel(x, y), "#5b8cff")  # no icon file: the plain image

        # The default item is the indicator's secondary-activate target (a middle
        # click on a StatusNotifier host). It is not clicked here: the XEmbed
        # fallback's middle-click handler compares the click with an allocation
        # it never fills in, so it fires only now and then.
        self.display.close_window(TITLE)
        d.wait_line("CLOSING")
        self.assertTrue(wait_until(lambda: TITLE not in self.visible_windows()))
        self.tray_menu(0)  # "열기"
        d.wait_line('TRAY "열기"')
        self.assertTrue(wait_until(lambda: TITLE in self.visible_windows()))

        self.tray_menu(1)  # copy
        d.wait_line('TRAY "복사"')
        self.assertEqual(self.x("xclip", "-o", "-selection", "clipboard").stdout,
                         "http://127.0.0.1:8100/admin/login")

        self.tray_menu(2)  # quit
        self.assertEqual(d.proc.wait(timeout=WAIT), 0)
        d.wait_line('TRAY "종료"')
        self.assertNotIn("LOOP_ENDED", d.lines)  # ended at once, not through the loop

    def test_tray_never_reads_the_icon_file_and_clipboard_from_another_thread(self):
        # A StatusNotifier host gets the PNG beside the icon file and draws it
        # itself; the XEmbed tray here gets the program's own icon, built in
        # (blue around a white tooth), not these red files, which the program
        # never decodes. Nothing is written at start.
        for name in ("icon.ico", "icon.png"):
            self.x("convert", "-size", "64x64", "xc:#e03030", os.path.join(self.tmp, name))
        # The tray's own folder (the web view keeps its cache beside it).
        tray_cache = os.path.join(self.env["XDG_CACHE_HOME"], "selvarin", "tray")
        def files():
            return sorted(os.path.join(top, f) for top, _, names in os.walk(tray_cache) for f in names)
        before = files()
        d = self.demo("--html", self.page_file(TICK_PAGE), "--icon", os.path.join(self.tmp, "icon.ico"),
                      "--clip", "다른 스레드", "--clip-at-start")
        d.wait_line("CLIP true")
        d.wait_line("TRAY_READY true")
        x, y = self.tray_icon()
        time.sleep(0.5)

        def near(got, want, tolerance=48):
            g = [int(got[i:i + 2], 16) for i in (1, 3, 5)]
            w = [int(want[i:i + 2], 16) for i in (1, 3, 5)]
            return all(abs(a - b) <= tolerance for a, b in zip(g, w))
        self.assertTrue(near(self.pixel(x - 9, y + 9), "#5b8cff"), self.pixel(x - 9, y + 9))
        self.assertTrue(near(self.pixel(x, y - 2), "#ffffff"), self.pixel(x, y - 2))
        self.assertEqual(self.x("xclip", "-o", "-selection", "clipboard").stdout, "다른 스레드")
        self.assertEqual(files(), before)

        # An icon file with no PNG beside it and no theme icon: the plain image.
        d.stop()
        os.remove(os.path.join(self.tmp, "icon.png"))
        d = self.demo("--html", self.page_file(TICK_PAGE), "--icon", os.path.join(self.tmp, "icon.ico"))
        d.wait_line("TRAY_READY true")
        self.assertTrue(wait_until(lambda: near(self.pixel(*self.tray_icon()), "#5b8cff")))

    def mapped_files(self, pid):
        with open(f"/proc/{pid}/maps") as f:
            return {os.path.basename(p[5]) for p in (line.split() for line in f) if len(p) > 5}

    def icon_in_trayer(self):
        ids = self.x("xdotool", "search", "--onlyvisible", "--name", TITLE, check=False).stdout.split()
        return any(is_icon_sized(self.display.geometry(wid)) for wid in ids)

    def test_tray_takes_the_indicator_library_only_for_a_status_notifier_host(self):
        # An XEmbed tray alone: the program draws its icon itself and never
        # loads AppIndicator.
        d = self.demo("--html", self.page_file(TICK_PAGE))
        d.wait_line("TRAY_READY true")
        self.tray_icon()
        self.assertFalse([n for n in self.mapped_files(d.proc.pid) if n.startswith(INDICATOR)])

        # A host's watcher comes: the indicator registers with it and the
        # XEmbed icon goes; the menu still works.
        w = self.watcher_process()
        w.wait_line("WATCHING")
        wait_until(lambda: [l for l in w.lines if l.startswith("REGISTERED ")], what=lambda: f"a registration; {w.lines}")
        self.assertTrue([n for n in self.mapped_files(d.proc.pid) if n.startswith(INDICATOR)])
        self.assertTrue(wait_until(lambda: not self.icon_in_trayer()))

        # The host goes: the indicator's own fallback is the same XEmbed icon,
        # with the program's menu.
        w.stop()
        self.tray_icon()
        self.tray_menu(0)  # "열기"
        d.wait_line('TRAY "열기"')

        # With the watcher there from the start, the indicator comes at once.
        w = self.watcher_process()
        w.wait_line("WATCHING")
        d2 = self.demo("--html", self.page_file(TICK_PAGE), "--no-close-handler")
        d2.wait_line("TRAY_READY true")
        self.assertTrue([n for n in self.mapped_files(d2.proc.pid) if n.startswith(INDICATOR)])
        wait_until(lambda: len([l for l in w.lines if l.startswith("REGISTERED ")]) >= 1,
                   what=lambda: f"a registration; {w.lines}")

    def watcher_process(self):
        """A StatusNotifier host's watcher on the session bus, until the test ends."""
        w = Demo(self.env, program=WATCHER)
        self.addCleanup(w.stop)
        return w

    # ------------------------------------------------------------ error box

    def test_error_box_is_modal_and_closes(self):
        caption, text = "셀바린 오류", "시작하지 못했습니다 <b>%s</b>"
        p = subprocess.Popen([DEMO, "--error-box", caption, text], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.assertTrue(wait_until(lambda: caption in self.visible_windows()))
        time.sleep(0.3)
        self.assertIsNone(p.poll())  # waits for the user
        self.display.close_window(caption)
        out, err = p.communicate(timeout=WAIT)
        self.assertEqual(out, "ERRORBOX_CLOSED\n")
        self.assertNotIn(text, err)

    def test_error_box_without_display_goes_to_stderr(self):
        env = dict(self.env)
        env.pop("DISPLAY")
        r = subprocess.run([DEMO, "--error-box", "셀바린 오류", "화면 없음"], env=env, capture_output=True,
                           text=True, timeout=WAIT)
        self.assertEqual(r.stderr, "셀바린 오류\n화면 없음\n")
        # and a window that cannot be created is an error, reported the same way
        r = subprocess.run([DEMO, "--html", self.page_file(TICK_PAGE)], env=env, capture_output=True,
                           text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn("화면을 열 수 없습니다", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
