"""The Windows installer under Wine, in a Wine prefix of its own.

Installs the test build's installer (the one that carries the fake component)
silently, reads back what it placed (files, role file, Start menu entries, task
definition, the rights it set), runs the batch file that registers the task and
the installed set-up wizard, and uninstalls. The system programs the
installation and the batch file call (schtasks, net, fltmc, powershell) are a
recording stand-in in the prefix's system folder.

What Wine cannot show, and this test therefore does not claim: Wine keeps no
security descriptors on files (it answers from the Unix mode), so the rights are
read from the calls the installer makes (Wine's own trace of its security
functions) and judged by what they grant; the elevation prompt (every Wine
process is an administrator); and the task scheduler itself (Wine's schtasks
drops what a task definition says).
"""
import os
import re
import shutil
import struct
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

BUILD = Path(os.environ["SV_BUILD_DIR"])
OUT = Path(os.environ["SV_OUT_DIR"])
SOURCE = Path(os.environ["SV_SOURCE_DIR"])
WINE_RUN = os.environ["SV_WINE_RUN"]
TEST_DIR = BUILD / "packaging" / "windows" / "test"
RECORDER = TEST_DIR / "sv_recorder.exe"
FAKE_COMPONENT = BUILD / "fake" / "sv_local.dll"
PREFIX = BUILD / "wineprefix-installer"
DRIVE_C = PREFIX / "drive_c"
WINESERVER = next(p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver") if os.path.exists(p))
SYSTEM32 = "C:\\windows\\system32"
START_MENU = DRIVE_C / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "셀바린"
RECORD_LOG = "C:\\sv-record.log"
TASK = "Selvarin-Server"
BAT = "설치_서비스.bat"
TASK_NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}

# The licences are those of the libraries built into the stand-in component.
LICENSES = {"LICENSE-cpp-httplib.txt": "MIT License", "LICENSE-SQLite.txt": "disclaims copyright",
            "LICENSE-libsodium.txt": "ISC License"}
PROGRAM_FILES = ["selvarin.exe", "selvarin_setup.exe", "sv_local.dll", "selvarin.ico", BAT,
                 "Selvarin-Server.xml", "uninstall.exe", *LICENSES]
# The system programs the stand-in replaces, and where they live in the prefix.
FAKED = {"schtasks.exe": "windows/system32/schtasks.exe", "net.exe": "windows/system32/net.exe",
         "fltmc.exe": "windows/system32/fltmc.exe",
         "powershell.exe": "windows/system32/WindowsPowerShell/v1.0/powershell.exe"}


def installer() -> Path:
    found = sorted(TEST_DIR.glob("selvarin-*-setup.exe"))
    if not found:
        raise AssertionError(f"no installer in {TEST_DIR}: build the target installer_with_fake_component")
    return found[0]


def unix(windows_path: str) -> Path:
    """The prefix's file for a path on drive C:."""
    assert windows_path[:3].upper() == "C:\\", windows_path
    return DRIVE_C.joinpath(*[p for p in windows_path[3:].split("\\") if p])


def wine_env(extra=None, trace=False):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": str(PREFIX),
        "WINEDEBUG": "-all,trace+advapi,trace+security" if trace else "-all",
        # The stand-ins are native files where Wine has programs of its own.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;schtasks.exe,net.exe,fltmc.exe,powershell.exe=n",
        "SV_RECORD_LOG": RECORD_LOG,
    })
    for key in list(env):
        if key.startswith("SV_FAKE_EXIT_"):
            del env[key]
    env.update(extra or {})
    return env


def wine(*args, extra=None, trace=False, input=None, cwd=None, timeout=180):
    return subprocess.run([WINE_RUN, *args], env=wine_env(extra, trace), input=input, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def records():
    """What the stand-ins were run with: [program, arg, ...] per run."""
    log = unix(RECORD_LOG)
    if not log.exists():
        return []
    return [line.split("\t") for line in log.read_text(encoding="utf-8").splitlines()]


def clear_records():
    unix(RECORD_LOG).unlink(missing_ok=True)


def install(folder: str, *options, extra=None, trace=False):
    """Runs the installer silently into `folder` (through cmd, which hands /D=
    over unquoted as the installer wants it, with & escaped)."""
    clear_records()
    exe = "Z:" + str(installer()).replace("/", "\\")
    line = " ".join([exe, "/S", *options, "/D=" + folder.replace("&", "^&")])
    return wine("cmd", "/c", line, extra=extra, trace=trace)


def start_menu():
    return sorted(p.name for p in START_MENU.glob("*.lnk")) if START_MENU.exists() else []


def link_target(lnk: Path) -> str:
    """The target path of a shell link, from its item ID list (long names)."""
    data = lnk.read_bytes()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    assert flags & 1, f"{lnk.name}: no item ID list"
    size = struct.unpack_from("<H", data, 0x4C)[0]
    pos, end, parts = 0x4E, 0x4E + size, []
    while pos < end:
        item_size = struct.unpack_from("<H", data, pos)[0]
        if item_size == 0:
            break
        item = data[pos:pos + item_size]
        kind = item[2]
        if kind & 0x70 == 0x20:  # a drive
            parts.append(item[3:].split(b"\0")[0].decode("ascii").rstrip("\\"))
        elif kind & 0x70 == 0x30:  # a folder or file: its long name is in the extension block
            ext = struct.unpack_from("<H", item, item_size - 2)[0]
            version = struct.unpack_from("<H", item, ext + 2)[0]
            at = ext + (0x14 if version < 7 else 0x2E if version < 8 else 0x32)
            name = item[at:item_size - 2].decode("utf-16-le").split("\0")[0]
            parts.append(name)
        pos += item_size
    return "\\".join(parts)


# ---------------------------------------------------------------- rights

SIDS = {"SY": "S-1-5-18", "BA": "S-1-5-32-544", "BU": "S-1-5-32-545", "WD": "S-1-1-0", "AU": "S-1-5-11",
        "IU": "S-1-5-4", "OW": "S-1-3-4", "CO": "S-1-3-0"}
# The groups any ordinary user of the PC is in.
ORDINARY = {"S-1-5-32-545", "S-1-1-0", "S-1-5-11", "S-1-5-4"}
RIGHTS = {"FA": 0x1F01FF, "FR": 0x120089, "FW": 0x120116, "FX": 0x1200A0}
READ_DATA, WRITE_DATA, APPEND_DATA, WRITE_EA, EXECUTE = 0x1, 0x2, 0x4, 0x10, 0x20
DELETE_CHILD, WRITE_ATTRIBUTES, DELETE, WRITE_DAC, WRITE_OWNER = 0x40, 0x100, 0x10000, 0x40000, 0x80000
GENERIC = 0xF0000000
CHANGES = WRITE_DATA | APPEND_DATA | WRITE_EA | DELETE_CHILD | WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC


class Sddl:
    def __init__(self, text):
        m = re.fullmatch(r"O:([^D]+)D:([A-Z]*)((?:\([^)]*\))*)", text)
        assert m, f"not an owner and DACL: {text}"
        self.text = text
        self.owner = SIDS.get(m.group(1), m.group(1))
        self.protected = "P" in m.group(2)
        self.aces = []
        for ace in re.findall(r"\(([^)]*)\)", m.group(3)):
            kind, flags, mask, _, _, sid = ace.split(";")
            assert kind == "A", f"only allowing entries are expected: {text}"
            flags = {flags[i:i + 2] for i in range(0, len(flags), 2)}
            mask = RIGHTS.get(mask) or int(mask, 16)
            self.aces.append((flags, mask, SIDS.get(sid, sid)))

    def rights(self, sids, on="itself", creator=False):
        """What `sids` get on the object itself, or on a file or folder created
        in it afterwards ("new file", "new folder"), as its creator (who owns
        it: OWNER RIGHTS count) or not."""
        total = 0
        for flags, mask, sid in self.aces:
            if on == "itself":
                applies = "IO" not in flags
            else:
                applies = ("OI" if on == "new file" else "CI") in flags
            if applies and (sid in sids or (creator and sid == "S-1-3-4")):
                total |= mask
        return total

    def owner_rights_limited(self):
        return any(sid == "S-1-3-4" and "OI" in flags for flags, _, sid in self.aces)


def rights_calls(trace: str):
    """[(path, sddl, how)] in the order the installer set them: Wine traces each
    SDDL it converts, then the call that applies it."""
    def text(escaped):
        return re.sub(r"\\(\\|\"|n|r|t|[0-9a-f]{4})",
                      lambda m: {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "t": "\t"}.get(m.group(1))
                      or chr(int(m.group(1), 16)), escaped)
    calls, sddl = [], None
    for line in trace.splitlines():
        m = re.search(r'ConvertStringSecurityDescriptorToSecurityDescriptorW L"((?:[^"\\]|\\.)*)"', line)
        if m:
            sddl = text(m.group(1))
            continue
        m = re.search(r'(SetNamedSecurityInfoW|SetFileSecurityW) \(?L"((?:[^"\\]|\\.)*)"', line)
        if m:
            assert sddl, f"rights set without an SDDL before them: {line}"
            calls.append((text(m.group(2)), sddl, m.group(1)))
            sddl = None
    return calls


# ---------------------------------------------------------------- the tests

class InstallerTest(unittest.TestCase):
    """One fresh prefix; the server PC installed silently into C:\\Selvarin."""

    @classmethod
    def setUpClass(cls):
        installer()
        for need in (RECORDER, FAKE_COMPONENT):
            if not need.exists():
                raise AssertionError(f"{need} is missing: build the Windows tests first")
        # A prefix of this test's own, fresh each run.
        if PREFIX.exists():
            subprocess.run([WINESERVER, "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)},
                           stderr=subprocess.DEVNULL)
            shutil.rmtree(PREFIX)
        made = wine("cmd", "/c", "ver", timeout=300)
        if made.returncode != 0:
            raise AssertionError(f"no Wine prefix: {made.stderr.decode(errors='replace')}")
        for at in FAKED.values():
            target = DRIVE_C / at
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(RECORDER, target)
        # A task "exists" (the stand-in answers 0): the installer hands it the new definition.
        cls.result = install("C:\\Selvarin", "/ROLE=server", trace=True)
        cls.trace = cls.result.stderr.decode("utf-8", errors="replace")
        cls.records = records()
        cls.menu = start_menu()
        cls.placed = sorted(p.name for p in unix("C:\\Selvarin").iterdir() if p.is_file())
        cls.links = {name: link_target(START_MENU / name) for name in cls.menu}

    @classmethod
    def tearDownClass(cls):
        subprocess.run([WINESERVER, "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)},
                       stderr=subprocess.DEVNULL)

    def base(self):
        return unix("C:\\Selvarin")

    # ---- files

    def test_installs_the_programs_the_component_and_the_role_file(self):
        self.assertEqual(self.result.returncode, 0, self.trace[-2000:])
        base = self.base()
        for name, built in [("selvarin.exe", OUT / "selvarin.exe"), ("selvarin_setup.exe", OUT / "selvarin_setup.exe"),
                            ("selvarin.ico", OUT / "selvarin.ico"), ("sv_local.dll", FAKE_COMPONENT)]:
            with self.subTest(name=name):
                self.assertEqual((base / name).read_bytes(), built.read_bytes())
        bat = (SOURCE / "packaging" / "windows" / BAT).read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        self.assertEqual((base / BAT).read_bytes(), bat)
        self.assertEqual((base / "sv_role.txt").read_bytes(), b"server\r\n")
        for name, words in LICENSES.items():
            with self.subTest(name=name):
                self.assertIn(words, (base / name).read_text(encoding="utf-8"))
        for folder in ("server_data", "secrets"):
            self.assertTrue((base / folder).is_dir(), folder)
        self.assertTrue((base / "uninstall.exe").is_file())
        # No temporary file is left.
        self.assertEqual([p.name for p in base.glob("*.new")], [])

    def test_start_menu_entries_lead_to_the_installed_files(self):
        self.assertEqual(self.links, {
            "셀바린.lnk": "C:\\Selvarin\\selvarin.exe",
            "셀바린 설정.lnk": "C:\\Selvarin\\selvarin_setup.exe",
            "설치_서비스.lnk": "C:\\Selvarin\\" + BAT,
            "셀바린 제거.lnk": "C:\\Selvarin\\uninstall.exe",
        })

    def test_roles_from_the_command_line(self):
        # (case, options, a role file there before, exit status, role file after, service entry, data folders)
        cases = [
            ("client", ["/ROLE=client"], None, 0, b"client\r\n", False, False),
            ("any case", ["/ROLE=Server"], None, 0, b"server\r\n", True, True),
            ("none given: the one there stays", [], b"client\r\n", 0, b"client\r\n", False, False),
            ("none given, none there", [], None, 0, None, True, False),
            ("another word", ["/ROLE=boss"], None, 2, None, None, False),
        ]
        for i, (case, options, before, status, after, service_entry, data) in enumerate(cases):
            with self.subTest(case=case):
                folder = f"C:\\Role{i}"
                if before is not None:
                    unix(folder).mkdir(parents=True)
                    (unix(folder) / "sv_role.txt").write_bytes(before)
                result = install(folder, *options)
                self.assertEqual(result.returncode, status)
                role_file = unix(folder) / "sv_role.txt"
                self.assertEqual(role_file.read_bytes() if role_file.exists() else None, after)
                self.assertEqual((unix(folder) / "server_data").is_dir(), data)
                if status != 0:
                    self.assertFalse((unix(folder) / "selvarin.exe").exists())
                    continue
                self.assertEqual("설치_서비스.lnk" in start_menu(), service_entry)
                self.assertEqual(link_target(START_MENU / "셀바린.lnk"), folder + "\\selvarin.exe")

    def test_refuses_folders_whose_rights_must_not_change(self):
        for folder in ["C:\\", "C:\\windows\\Selvarin", "C:\\Program Files\\Selvarin",
                       "C:\\Program Files (x86)\\Selvarin"]:
            with self.subTest(folder=folder):
                result = install(folder, "/ROLE=server")
                self.assertEqual(result.returncode, 2)
                self.assertFalse((unix(folder) / "selvarin.exe").exists())
                self.assertEqual(records(), [])

    # ---- rights

    def test_rights_the_installer_sets(self):
        calls = rights_calls(self.trace)
        self.assertTrue(calls, "no security calls traced: is Wine's trace of advapi/security still there?")
        final = {}
        for path, sddl, how in calls:
            final[path.removesuffix(".new")] = (Sddl(sddl), how)
        base = "C:\\Selvarin"
        users = ORDINARY

        # The folder: users add files and folders and list it, but delete,
        # rename or re-permission nothing in it, not even what they made.
        folder = final[base][0]
        self.assertEqual(folder.owner, "S-1-5-32-544")
        self.assertTrue(folder.protected)
        mine = folder.rights(users)
        self.assertEqual(mine & (READ_DATA | WRITE_DATA | APPEND_DATA | EXECUTE), READ_DATA | WRITE_DATA | APPEND_DATA | EXECUTE)
        self.assertEqual(mine & CHANGES & ~(WRITE_DATA | APPEND_DATA), 0, hex(mine))
        for admin in ("S-1-5-18", "S-1-5-32-544"):
            for on in ("itself", "new file", "new folder"):
                self.assertEqual(folder.rights({admin}, on) & 0x1F01FF, 0x1F01FF, (admin, on))
        # What a user writes there, every user may replace (write, delete: a
        # rename over it), and its creator may not lock the others out.
        for on in ("new file", "new folder"):
            theirs = folder.rights(users, on, creator=True)
            self.assertEqual(theirs & (READ_DATA | WRITE_DATA | DELETE), READ_DATA | WRITE_DATA | DELETE, on)
            self.assertEqual(theirs & (WRITE_DAC | WRITE_OWNER | GENERIC), 0, on)
            self.assertEqual(folder.rights(users, on) & (WRITE_DATA | DELETE), WRITE_DATA | DELETE, on)
        self.assertTrue(folder.owner_rights_limited())

        # Every program file: the Administrators', users read and run it only.
        for name in PROGRAM_FILES + ["sv_role.txt"]:
            with self.subTest(file=name):
                sd = final[base + "\\" + name][0]
                self.assertEqual(sd.owner, "S-1-5-32-544")
                self.assertTrue(sd.protected, "inherits the folder's entries")
                self.assertEqual(sd.rights(users) & (READ_DATA | EXECUTE), READ_DATA | EXECUTE)
                self.assertEqual(sd.rights(users) & CHANGES, 0, hex(sd.rights(users)))
        # Every file the installation placed got them (none is left as inherited).
        placed = set(self.placed)
        given = {p.rsplit("\\", 1)[1] for p in final if p.startswith(base + "\\")}
        self.assertEqual(placed - given, set())

        # The data folders are the Administrators': no user removes or replaces them.
        for name in ("server_data", "secrets"):
            sd = final[base + "\\" + name][0]
            self.assertEqual((sd.owner, sd.protected), ("S-1-5-32-544", True))
            self.assertEqual(sd.rights(users) & (DELETE | DELETE_CHILD | WRITE_DAC | WRITE_OWNER), 0)

        # Order: before the first program file was made the folder let users
        # create nothing (so no handle of theirs can reach a file being made),
        # and it was opened to their data only after the last.
        paths = [p for p, _, _ in calls]
        first_file = min(i for i, p in enumerate(paths) if p.rsplit("\\", 1)[-1] in PROGRAM_FILES)
        last_file = max(i for i, p in enumerate(paths) if p.rsplit("\\", 1)[-1].removesuffix(".new") in PROGRAM_FILES)
        closed = [Sddl(s) for p, s, _ in calls[:first_file] if p == base]
        self.assertTrue(closed, "the folder's rights were not set before the files were made")
        self.assertEqual(closed[-1].rights(users, "new file"), 0)
        self.assertEqual(closed[-1].rights(users) & (WRITE_DATA | APPEND_DATA), 0)
        self.assertEqual(max(i for i, p in enumerate(paths) if p == base), len(paths) - 1)
        self.assertGreater(len(paths) - 1, last_file)

    # ---- the task

    def task(self, folder="C:\\Selvarin"):
        return ET.parse(unix(folder) / "Selvarin-Server.xml").getroot()

    def test_task_definition_holds_what_the_server_needs(self):
        raw = (self.base() / "Selvarin-Server.xml").read_bytes()
        self.assertTrue(raw.startswith(b"\xff\xfe"), "UTF-16 with a byte-order mark")
        self.assertNotIn("@INSTDIR@", raw.decode("utf-16"))
        task = self.task()
        one = lambda path: task.find(path, TASK_NS)
        self.assertIsNotNone(one("t:Triggers/t:BootTrigger"))
        self.assertNotEqual(one("t:Triggers/t:BootTrigger/t:Enabled").text, "false")
        # Started again within a minute of any stop, without end.
        self.assertEqual(one("t:Triggers/t:BootTrigger/t:Repetition/t:Interval").text, "PT1M")
        self.assertIsNone(one("t:Triggers/t:BootTrigger/t:Repetition/t:Duration"))
        self.assertEqual(one("t:Settings/t:MultipleInstancesPolicy").text, "IgnoreNew")
        self.assertEqual(one("t:Settings/t:RestartOnFailure/t:Interval").text, "PT1M")
        self.assertGreaterEqual(int(one("t:Settings/t:RestartOnFailure/t:Count").text), 100)
        self.assertEqual(one("t:Settings/t:ExecutionTimeLimit").text, "PT0S")
        for setting in ("DisallowStartIfOnBatteries", "StopIfGoingOnBatteries", "RunOnlyIfIdle"):
            self.assertEqual(one(f"t:Settings/t:{setting}").text, "false", setting)
        self.assertLessEqual(int(one("t:Settings/t:Priority").text), 6)
        self.assertEqual(one("t:Principals/t:Principal/t:UserId").text, "S-1-5-18")
        self.assertIsNone(one("t:Principals/t:Principal/t:LogonType"))
        execs = task.findall("t:Actions/t:Exec", TASK_NS)
        self.assertEqual(len(execs), 1)
        self.assertEqual(execs[0].find("t:Command", TASK_NS).text, '"C:\\Selvarin\\selvarin.exe"')
        self.assertEqual(execs[0].find("t:Arguments", TASK_NS).text, "--service")
        self.assertEqual(execs[0].find("t:WorkingDirectory", TASK_NS).text, "C:\\Selvarin")

    def test_task_definition_of_a_folder_with_blanks_an_ampersand_and_hangul(self):
        folder = "C:\\치과 & Co\\셀바린"
        self.assertEqual(install(folder, "/ROLE=server").returncode, 0)
        action = self.task(folder).find("t:Actions/t:Exec", TASK_NS)
        self.assertEqual(action.find("t:Command", TASK_NS).text, f'"{folder}\\selvarin.exe"')
        self.assertEqual(action.find("t:WorkingDirectory", TASK_NS).text, folder)

    def test_installer_gives_a_registered_task_the_new_definition(self):
        system = SYSTEM32 + "\\schtasks.exe"
        self.assertEqual(self.records, [
            [system, "/Query", "/TN", TASK],
            [system, "/End", "/TN", TASK],
            [system, "/Create", "/TN", TASK, "/XML", "C:\\Selvarin\\Selvarin-Server.xml", "/F"],
            [system, "/Run", "/TN", TASK],
        ])
        # No task yet: none is made (the batch file does that).
        self.assertEqual(install("C:\\NoTask", "/ROLE=server", extra={"SV_FAKE_EXIT_SCHTASKS": "1"}).returncode, 0)
        self.assertEqual(records(), [[system, "/Query", "/TN", TASK]])

    # ---- the batch file

    def test_batch_file_is_read_right_by_cmd(self):
        raw = (self.base() / BAT).read_bytes()
        self.assertFalse(raw.startswith(b"\xef\xbb\xbf"), "a byte-order mark would be read as a command")
        text = raw.decode("utf-8")
        self.assertNotIn("\n", text.replace("\r\n", ""), "every line ends in CRLF")
        switch = raw.index(b'chcp.com" 65001')
        self.assertTrue(raw[:switch].isascii(), "nothing but ASCII before the switch to UTF-8")
        # Every program it starts, by its full path in the system folder.
        for line in text.splitlines():
            if line.lstrip().lower().startswith("rem"):
                continue
            for program in re.findall(r"(?i)([\w%\\:.\"]*)\b(schtasks|net|fltmc|powershell|chcp)(?:\.exe|\.com)\b", line):
                self.assertRegex(program[0], r"^\"?%SV_SYS%\\(WindowsPowerShell\\v1\.0\\)?$", line)

    def test_batch_file_registers_the_task_with_administrator_rights(self):
        base = "C:\\Selvarin"
        bat = base + "\\" + BAT
        xml = base + "\\Selvarin-Server.xml"
        sched = SYSTEM32 + "\\schtasks.exe"
        net = [SYSTEM32 + "\\net.exe", "session"]
        fltmc = [SYSTEM32 + "\\fltmc.exe"]
        create = [sched, "/Create", "/TN", TASK, "/XML", xml, "/F"]
        run = [sched, "/Run", "/TN", TASK]
        ask = SYSTEM32 + "\\WindowsPowerShell\\v1.0\\powershell.exe"
        # (case, stand-ins' exit statuses, arguments, exit status, calls; an
        # elevation request is checked by its program and what it is told)
        cases = [
            ("an administrator", {}, [], 0, [net, create, run]),
            ("an administrator, Server service off", {"NET": "2"}, [], 0, [net, fltmc, create, run]),
            ("not one: asks, and is let", {"NET": "2", "FLTMC": "1"}, [], 0, [net, fltmc, "elevate"]),
            ("not one: asks, and is refused", {"NET": "2", "FLTMC": "1", "POWERSHELL": "1"}, [], 1,
             [net, fltmc, "elevate"]),
            ("asked already, still not one", {"NET": "2", "FLTMC": "1"}, ["/elevated"], 1, [net, fltmc]),
            ("the task is not made", {"SCHTASKS": "1"}, [], 1, [net, create]),
            ("made, but does not start now", {"SCHTASKS_RUN": "1"}, [], 0, [net, create, run]),
        ]
        # Programs of the same names in the installation folder (users may add
        # files there), which is the current folder: never the ones run.
        planted = [self.base() / n for n in ("schtasks.exe", "net.exe", "fltmc.exe", "powershell.exe", "chcp.com")]
        for p in planted:
            shutil.copyfile(RECORDER, p)
        try:
            for case, exits, args, status, calls in cases:
                with self.subTest(case=case):
                    clear_records()
                    result = wine("cmd", "/c", bat, *args, "/S", cwd=self.base(),
                                  extra={"SV_RECORD_ENV": "SV_SELF,SV_ARGS",
                                         **{f"SV_FAKE_EXIT_{k}": v for k, v in exits.items()}})
                    self.assertEqual(result.returncode, status, result.stdout.decode(errors="replace"))
                    got = records()
                    self.assertEqual(len(got), len(calls), got)
                    for want, line in zip(calls, got):
                        if want != "elevate":
                            self.assertEqual(line, want)
                            continue
                        self.assertEqual(line[0], ask)
                        command = line[line.index("-Command") + 1]
                        self.assertIn("Start-Process -FilePath $env:SV_SELF", command)
                        self.assertIn("-Verb RunAs", command)
                        self.assertIn("SV_SELF=" + bat, line)
                        self.assertIn("SV_ARGS=/elevated /S", line)
            # Without the component there is no server to start: nothing is registered.
            component = self.base() / "sv_local.dll"
            component.rename(self.base() / "sv_local.dll.away")
            try:
                clear_records()
                result = wine("cmd", "/c", bat, "/S", cwd=self.base())
                self.assertEqual(result.returncode, 1)
                self.assertEqual(records(), [net])
            finally:
                (self.base() / "sv_local.dll.away").rename(component)
        finally:
            for p in planted:
                p.unlink(missing_ok=True)

    # ---- the installed programs

    def test_installed_set_up_wizard_sets_up_a_server_pc(self):
        answers = "1\n\nSV01\n테스트치과\n\nn\nadmin\npassword123\n".encode("utf-8")
        for program, args in [("selvarin_setup.exe", []), ("selvarin.exe", ["--setup"])]:
            with self.subTest(program=program):
                (self.base() / "sv_config.json").unlink(missing_ok=True)
                result = wine("C:\\Selvarin\\" + program, *args, input=answers,
                              extra={"SV_FAKE_LOG": "C:\\sv-fake.log"})
                output = (result.stdout + result.stderr).decode("utf-8", errors="replace")
                if "not built for Windows yet" in output:
                    self.skipTest("the Windows console backend is not there yet: " + output.strip()[-200:])
                self.assertEqual(result.returncode, 0, output)
                self.assertIn(BAT, output)
                self.assertTrue((self.base() / "sv_config.json").is_file())
                self.assertTrue((self.base() / "secrets" / "server_private.pem").is_file())

    # ---- removal

    def uninstall(self, folder):
        clear_records()
        base = unix(folder)
        wine(folder + "\\uninstall.exe", "/S")
        # The uninstaller runs on from a copy of itself: wait for it to finish.
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if not (base / "uninstall.exe").exists() and not START_MENU.exists() and \
                    any("/Delete" in r for r in records()):
                break
            time.sleep(0.5)
        time.sleep(2)

    def test_uninstall_removes_the_program_and_the_task_and_keeps_the_data(self):
        data = {
            "sv_config.json": b'{"clinic_code": "SV01"}\r\n',
            "에이전트설정.json": b'{"central_key": "k"}\r\n',
            "셀바린앱오류.txt": b"error\r\n",
            "secrets/server_private.pem": b"-----BEGIN PRIVATE KEY-----\r\n",
            "server_data/store.db": b"store",
            "메모.txt": "사용자가 쓴 것".encode("utf-8"),
        }
        for case, files in [("with the clinic's data", data), ("with none", {})]:
            with self.subTest(case=case):
                folder = "C:\\Uninstall " + str(len(files))
                self.assertEqual(install(folder, "/ROLE=server").returncode, 0)
                base = unix(folder)
                for name, content in files.items():
                    (base / name).parent.mkdir(exist_ok=True)
                    (base / name).write_bytes(content)
                self.uninstall(folder)
                sched = SYSTEM32 + "\\schtasks.exe"
                self.assertIn([sched, "/Delete", "/TN", TASK, "/F"], records())
                self.assertFalse(START_MENU.exists())
                if not files:
                    self.assertFalse(base.exists(), sorted(p.name for p in base.rglob("*")))
                    continue
                for name in PROGRAM_FILES + ["sv_role.txt"]:
                    self.assertFalse((base / name).exists(), name)
                for name, content in files.items():
                    self.assertEqual((base / name).read_bytes(), content, name)


class ProgramTest(unittest.TestCase):
    """What the task runs must not take code from its folder, which users may
    add files to: the DLLs it imports are found in the system folder only
    (KnownDLLs), or it tells the loader so (DependentLoadFlags)."""

    KNOWN_DLLS = {"advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
                  "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
                  "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
                  "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
                  "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll", "kernelbase.dll"}
    LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800

    @staticmethod
    def pe(path):
        data = path.read_bytes()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        sections, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        assert struct.unpack_from("<H", data, opt)[0] == 0x20B, "not a 64-bit program"
        dirs = opt + 112
        table = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        heads = [struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8) for i in range(sections)]

        def at(rva):
            for vsize, vaddr, rsize, raw in heads:
                if vaddr <= rva < vaddr + max(vsize, rsize):
                    return rva - vaddr + raw
            raise ValueError(hex(rva))

        imports, pos = [], at(table[1][0])
        while True:
            name_rva = struct.unpack_from("<I", data, pos + 12)[0]
            if name_rva == 0:
                break
            imports.append(data[at(name_rva):].split(b"\0")[0].decode("ascii").lower())
            pos += 20
        flags = 0
        if table[10][0]:
            cfg = at(table[10][0])
            if struct.unpack_from("<I", data, cfg)[0] >= 80:
                flags = struct.unpack_from("<H", data, cfg + 78)[0]
        return imports, flags

    def test_the_programs_find_their_dlls_in_the_system_folder_only(self):
        for program in ("selvarin.exe", "selvarin_setup.exe"):
            with self.subTest(program=program):
                imports, flags = self.pe(OUT / program)
                if flags & self.LOAD_LIBRARY_SEARCH_SYSTEM32:
                    continue
                self.assertEqual(sorted(set(imports) - self.KNOWN_DLLS), [],
                                 "imported DLLs that Windows looks for beside the program first, and no "
                                 "DependentLoadFlags with LOAD_LIBRARY_SEARCH_SYSTEM32")


if __name__ == "__main__":
    unittest.main()
