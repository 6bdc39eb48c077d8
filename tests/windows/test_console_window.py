"""selvarin.exe --setup in a console of its own, as the desktop app starts it
(and as a double click would): a program of the GUI subsystem with no usable
standard handles must make itself a console and ask there, the password
unseen, and Ctrl-C at the password question puts the files back first. Wine gives a new console a window, and console mode, only with a
display: win_console_window_test.exe (a GoogleTest program that starts the
set-up, attaches to its console, reads the screen and types into it) runs on a
headless X server in a Wine prefix of its own.
"""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness.wine import Desktop, TESTS_DIR, WINE_RUN


class ConsoleWindowTest(unittest.TestCase):
    def test_the_setup_makes_itself_a_console_and_asks_there(self):
        desktop = Desktop("console-window")
        self.addCleanup(desktop.close)
        # Output to a file: the wine server this starts would hold a pipe open.
        with tempfile.TemporaryFile() as out:
            run = subprocess.run([WINE_RUN, str(Path(TESTS_DIR) / "win_console_window_test.exe")], env=desktop.env,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=400)
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        self.assertEqual(run.returncode, 0, text)
        for case in ("TheSetupStartedInAConsoleOfItsOwnAsksThereAndHidesThePassword",
                     "CtrlCAtThePasswordQuestionPutsTheFilesBackBeforeTheSetupEnds"):
            self.assertIn("[       OK ] ConsoleWindow." + case, text)


if __name__ == "__main__":
    unittest.main()
