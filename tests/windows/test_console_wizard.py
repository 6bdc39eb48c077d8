"""The console set-up wizard on a console under Wine: selvarin_setup.exe and
selvarin.exe --setup run by Wine on a pseudo-terminal, where Wine gives them a
console (its conhost draws it on the terminal), answers typed once each prompt
shows, as a person would. The password's echo must be off: what the terminal
shows holds every other answer and no password.

SV_BASE is a temporary installation folder holding the fake component built as
sv_local.dll. Only the standard library is used.
"""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness.waits import wait_until
from harness.wine import windows_path

BUILD = Path(os.environ["SV_BUILD_DIR"])
OUT = Path(os.environ["SV_OUT_DIR"])
TESTS = Path(os.environ["SV_TESTS_DIR"])
WINE_RUN = os.environ["SV_WINE_RUN"]
WINE = "/usr/lib/wine/wine64"
FAKE_COMPONENT = BUILD / "fake" / "sv_local.dll"

P_KIND = "1) 서버 설치(이 PC 가 셀바린 서버)  2) 클라이언트 설치(다른 PC 에서 화면만)  — 번호 [1]: "
P_CENTRAL = "중앙 서버 주소 [https://central.selvarin.kr]: "
P_CODE = "병원코드(영문·숫자): "
P_NAME = "병원명: "
P_PORT = "포트 [8100]: "
P_LAN = "병원 안 다른 PC 에서도 열기(LAN 공유)? (y/n) [y]: "
P_UID = "아이디 [admin]: "
P_PW = "비밀번호(8자 이상): "
L_SHORT = "8자 이상이어야 합니다\n"
L_OWNER_OK = "✔ 대표 계정 생성\n"

_CURSOR_FORWARD = re.compile(r"\x1b\[(\d*)C")
_OTHER_ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def screen_text(raw):
    """What the terminal shows, roughly: the console moves the cursor over a
    prompt's last space instead of writing it, and adds colours and cursor
    switches; line breaks are CR CR LF."""
    text = raw.decode("utf-8", "replace")
    text = _CURSOR_FORWARD.sub(lambda m: " " * int(m.group(1) or 1), text)
    text = _OTHER_ESCAPES.sub("", text)
    return text.replace("\r", "")


class Terminal:
    """One program under Wine on a pseudo-terminal of its own."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(WINE, [WINE] + argv, env)
            finally:
                os._exit(127)
        self.raw = b""
        self.seen = 0

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    return
                self.raw += data

    def expect(self, prompt, timeout=60):
        """Waits for `prompt` after what was found before; fails showing the screen."""
        # The console draws a prompt's last space as a cursor move: look for the rest.
        want = prompt.rstrip().encode()

        def shown():
            at = self.raw.find(want, self.seen)
            if at >= 0:
                self.seen = at + len(want)
                return True
            self.pump(0.1)
            return False
        wait_until(shown, timeout, step=0, what=lambda: "%r on the screen:\n%s" % (prompt, screen_text(self.raw)))

    def type(self, text):
        os.write(self.fd, (text + "\r").encode())

    def finish(self, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.pump(0.1)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.pump(0.3)
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        return None


class ConsoleWizardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The prefix and its wine server, made (if need be) and started away from
        # the terminal, which the server would otherwise keep open.
        subprocess.run([WINE_RUN, str(TESTS / "sv_child.exe"), "out=ready"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)

    def setUp(self):
        self.base = Path(tempfile.mkdtemp(prefix="sv-console-"))
        self.addCleanup(shutil.rmtree, self.base, True)
        shutil.copy(FAKE_COMPONENT, self.base / "sv_local.dll")
        self.log = self.base / "calls.jsonl"
        self.env = dict(os.environ, SV_BASE=windows_path(self.base), SV_FAKE_LOG=windows_path(self.log),
                        WINEDEBUG="-all", LANG="C.UTF-8")
        for name in ("SV_FAKE_FAIL", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)

    def test_the_password_is_not_echoed_and_every_other_answer_is(self):
        script = [(P_KIND, "1"), (P_CENTRAL, ""), (P_CODE, "abc1"), (P_NAME, "행복치과"), (P_PORT, ""),
                  (P_LAN, "n"), (P_UID, "boss"), (P_PW, "short1"), (P_PW, "pw-secret-1")]
        for program in ([str(OUT / "selvarin_setup.exe")], [str(OUT / "selvarin.exe"), "--setup"]):
            with self.subTest(program=program[-1]):
                if self.log.exists():
                    self.log.unlink()
                term = Terminal(program, self.env)
                for prompt, answer in script:
                    term.expect(prompt)
                    # A moment for the echo to go off, as a person takes longer.
                    time.sleep(0.3)
                    term.type(answer)
                # Wine's console on a terminal holds this process alone, as the
                # window Windows makes for a program started from the Start
                # menu does: the last line waits for Enter before it closes.
                term.expect("Enter")  # the last line, which waits
                term.type("")
                status = term.finish()
                screen = screen_text(term.raw)
                self.assertEqual(status, 0, screen)
                for shown in (P_KIND + "1\n", P_NAME + "행복치과\n", P_UID + "boss\n",
                              P_PW + "\n" + L_SHORT + P_PW + "\n" + L_OWNER_OK):
                    self.assertIn(shown, screen)
                self.assertNotIn("short1", screen)
                self.assertNotIn("pw-secret-1", screen)
                last = self.log.read_text(encoding="utf-8").splitlines()[-1]
                self.assertIn('"args":["fake-master","boss","pw-secret-1","대표",true]', last)


if __name__ == "__main__":
    unittest.main()
