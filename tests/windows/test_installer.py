"""The Windows installer under Wine, in a Wine prefix of its own.

Installs the test build's installer (the one that carries the fake component)
silently, reads back what it placed (files, role file, Start menu entries, task
definition, the rights it set), runs the batch file that registers the task and
the installed programs, upgrades and uninstalls, also while 셀바린 runs. The
system programs the installation and the batch file call (schtasks, net, fltmc,
powershell, netsh) are a recording stand-in in the prefix's system folder.

What Wine cannot show, and this test therefore does not claim: Wine keeps no
security descriptors on files (it answers from the Unix mode), so the rights are
read from the calls the installer makes (Wine's own trace of its security
functions) and judged by what they grant, and every file is the installing
account's (so nothing an earlier version's users made can be told apart); the
elevation prompt (every Wine process is an administrator); PowerShell, which
reads rights for the batch file; and the task scheduler itself (Wine's schtasks
drops what a task definition says). The README's Windows smoke test has those.
"""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from contextlib import contextmanager
from pathlib import Path

from harness.display import start_xvfb
from harness.waits import wait_until
from harness.wine import WINESERVER

BUILD = Path(os.environ["SV_BUILD_DIR"])
OUT = Path(os.environ["SV_OUT_DIR"])
SOURCE = Path(os.environ["SV_SOURCE_DIR"])
WINE_RUN = os.environ["SV_WINE_RUN"]
TEST_DIR = BUILD / "packaging" / "windows" / "test"
RECORDER = TEST_DIR / "sv_recorder.exe"
FAKE_COMPONENT = BUILD / "fake" / "sv_local.dll"
PLANTED = BUILD / "fake" / "planted" / "sv_planted.dll"
PREFIX = BUILD / "wineprefix-installer"
DRIVE_C = PREFIX / "drive_c"
SYSTEM32 = "C:\\windows\\system32"
START_MENU = DRIVE_C / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "셀바린"
RECORD_LOG = "C:\\sv-record.log"
TASK = "Selvarin-Server"
BAT = "설치_서비스.bat"
TASK_NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Selvarin"
STAGE = ".sv-install"


# The licences are those of the libraries built into the stand-in component.
LICENSES = {"LICENSE-cpp-httplib.txt": "MIT License", "LICENSE-SQLite.txt": "disclaims copyright",
            "LICENSE-libsodium.txt": "ISC License"}
PROGRAM_FILES = ["selvarin.exe", "selvarin_setup.exe", "sv_local.dll", "selvarin.ico", BAT,
                 "Selvarin-Server.xml", "uninstall.exe", *LICENSES]
# The system programs the stand-in replaces, and where they live in the prefix.
FAKED = {"schtasks.exe": "windows/system32/schtasks.exe", "net.exe": "windows/system32/net.exe",
         "fltmc.exe": "windows/system32/fltmc.exe", "netsh.exe": "windows/system32/netsh.exe",
         "powershell.exe": "windows/system32/WindowsPowerShell/v1.0/powershell.exe"}
SCHTASKS = SYSTEM32 + "\\schtasks.exe"
NETSH = SYSTEM32 + "\\netsh.exe"
POWERSHELL = SYSTEM32 + "\\WindowsPowerShell\\v1.0\\powershell.exe"
# What the installer and the uninstaller tell netsh.
FIREWALL_DELETE = [NETSH, "advfirewall", "firewall", "delete", "rule", "name=Selvarin-Server"]


def firewall_add(port, folder="C:\\Selvarin"):
    return [NETSH, "advfirewall", "firewall", "add", "rule", "name=Selvarin-Server", "dir=in", "action=allow",
            "protocol=TCP", f"localport={port}", f"program={folder}\\selvarin.exe", "remoteip=localsubnet",
            "profile=any", "enable=yes"]


def installer() -> Path:
    found = sorted(TEST_DIR.glob("selvarin-*-setup.exe"))
    if not found:
        raise AssertionError(f"no installer in {TEST_DIR}: build the target installer_with_fake_component")
    return found[0]


def unix(windows_path: str) -> Path:
    """The prefix's file for a path on drive C:."""
    assert windows_path[:3].upper() == "C:\\", windows_path
    return DRIVE_C.joinpath(*[p for p in windows_path[3:].split("\\") if p])


DISPLAY = {}  # the headless display's variables, once it is up


def wine_env(extra=None, trace=False):
    env = dict(os.environ)
    env.update(DISPLAY)
    env.update({
        "WINEPREFIX": str(PREFIX),
        "WINEDEBUG": "-all,trace+advapi,trace+security" if trace else "-all",
        # The stand-ins are native files where Wine has programs of its own;
        # Wine's menu builder would write the Start menu's entries into this
        # machine's own desktop menus.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;"
                            "schtasks.exe,net.exe,fltmc.exe,powershell.exe,netsh.exe=n",
        "SV_RECORD_LOG": RECORD_LOG,
    })
    for key in list(env):
        if key.startswith("SV_FAKE_") or key == "SV_BASE":
            del env[key]
    env.update(extra or {})
    return env


def wine(*args, extra=None, trace=False, input=None, cwd=None, timeout=180):
    # Output to files, not pipes: what a program starts on the way (the wine
    # server, Wine's desktop process for the first window) keeps the handles
    # it was given, and would hold a pipe open for as long as it lives.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run([WINE_RUN, *args], env=wine_env(extra, trace), input=input, cwd=cwd,
                           stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        r.stdout, r.stderr = out.read(), err.read()
    return r


def start(*args, extra=None):
    """A program left running; its output in a file (the wine server it may
    start would hold a pipe open)."""
    out = tempfile.TemporaryFile()
    p = subprocess.Popen([WINE_RUN, *args], env=wine_env(extra), stdin=subprocess.PIPE, stdout=out,
                         stderr=subprocess.STDOUT)
    p.output_file = out
    return p


def stop(p):
    if p.poll() is None:
        p.kill()
    p.wait(30)
    p.output_file.close()


def records():
    """What the stand-ins were run with: [program, arg, ...] per run."""
    log = unix(RECORD_LOG)
    if not log.exists():
        return []
    return [line.split("\t") for line in log.read_text(encoding="utf-8").splitlines()]


def clear_records():
    unix(RECORD_LOG).unlink(missing_ok=True)


def calls_of(program, got=None):
    return [r for r in (records() if got is None else got) if r[0] == program]


def install(folder: str, *options, extra=None, trace=False, timeout=180):
    """Runs the installer silently into `folder` (through cmd, which hands /D=
    over unquoted as the installer wants it, with & escaped)."""
    clear_records()
    exe = "Z:" + str(installer()).replace("/", "\\")
    line = " ".join([exe, "/S", *options, "/D=" + folder.replace("&", "^&")])
    return wine("cmd", "/c", line, extra=extra, trace=trace, timeout=timeout)


def registry(key, value):
    """A value of the prefix's registry, as reg.exe shows it, or None."""
    r = wine("reg", "query", key, "/v", value)
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == value:
            return parts[2].strip()
    return None


@contextmanager
def another_pc():
    """The prefix as a PC where 셀바린 was never installed: the installed
    programs' entry set aside while the body runs, and put back after."""
    saved = Path(tempfile.mkdtemp()) / "entry.reg"
    had = wine("reg", "export", UNINSTALL_KEY, "Z:" + str(saved).replace("/", "\\"), "/y").returncode == 0
    wine("reg", "delete", UNINSTALL_KEY, "/f")
    try:
        yield
    finally:
        wine("reg", "delete", UNINSTALL_KEY, "/f")
        if had:
            wine("reg", "import", "Z:" + str(saved).replace("/", "\\"))
        shutil.rmtree(saved.parent, ignore_errors=True)


def pending_at_restart():
    """The files Windows is to remove when the PC starts again (the paths, as
    Wine keeps them), from the Session Manager's list."""
    r = wine("reg", "query", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager", "/v",
             "PendingFileRenameOperations")
    return r.stdout.decode("utf-8", "replace")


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


def rights_calls(trace: str):
    """[(path, sddl, how)] in the order the installer set them: Wine traces each
    SDDL it converts, then the call that applies it. `how` is "this" (one
    object, SetFileSecurityW), "protected" (handed down to what a folder
    holds, closed to its own folder's) or "inherited" (what its folder passes
    on, added to its own)."""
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
        m = re.search(r'SetFileSecurityW \(L"((?:[^"\\]|\\.)*)"', line)
        n = re.search(r'SetNamedSecurityInfoW L"((?:[^"\\]|\\.)*)" 1 (-?\d+)', line)
        if m or n:
            assert sddl, f"rights set without an SDDL before them: {line}"
            if m:
                calls.append((text(m.group(1)), sddl, "this"))
            else:
                flags = int(n.group(2)) & 0xFFFFFFFF
                calls.append((text(n.group(1)), sddl, "protected" if flags & 0x80000000 else "inherited"))
            sddl = None
    return calls


def final_rights(calls):
    """The last rights each object got, by its final path (a staged file's
    rights travel with it into place)."""
    final = {}
    for path, sddl, how in calls:
        final[path.replace("\\" + STAGE + "\\", "\\")] = (Sddl(sddl), how)
    return final


# ---------------------------------------------------------------- the tests

class InstallerTest(unittest.TestCase):
    """One fresh prefix on a headless display; the server PC installed
    silently into C:\\Selvarin."""

    @classmethod
    def setUpClass(cls):
        installer()
        for need in (RECORDER, FAKE_COMPONENT, PLANTED):
            if not need.exists():
                raise AssertionError(f"{need} is missing: build the Windows tests first")
        # A display for the desktop app that an upgrade or a removal finds running.
        cls.xvfb, display = start_xvfb("1024x768x24")
        DISPLAY["DISPLAY"] = display
        # A prefix of this test's own, fresh each run.
        if PREFIX.exists():
            subprocess.run([WINESERVER, "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)},
                           stderr=subprocess.DEVNULL)
            shutil.rmtree(PREFIX)
        made = wine("cmd", "/c", "ver", timeout=300)
        if made.returncode != 0:
            raise AssertionError(f"no Wine prefix: {made.stderr.decode(errors='replace')}")
        # The installer's Korean pages ask for the font by its Korean name.
        fonts = DRIVE_C / "sv-fonts.reg"
        fonts.write_text('REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
                         '"굴림"="NanumGothic"\r\n"굴림체"="NanumGothic"\r\n', encoding="utf-16")
        wine("regedit", "/S", "C:\\sv-fonts.reg")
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
        cls.xvfb.terminate()
        cls.xvfb.wait(30)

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
        # Nothing of the way there is left: no stage, no old file kept aside.
        self.assertFalse((base / STAGE).exists())
        self.assertEqual(registry(UNINSTALL_KEY, "InstallLocation"), "C:\\Selvarin")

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
            with self.subTest(case=case), another_pc():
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
        # The main installation's entries, as they were.
        install("C:\\Selvarin", "/ROLE=server")

    def test_refuses_folders_that_are_no_place_for_it(self):
        # Each refused before anything is made, stopped or registered, with exit status 2.
        folders = [
            ("relative", "Selvarin"),
            ("a drive-relative path", "C:Selvarin"),
            ("a drive this PC lacks", "Q:\\Selvarin"),
            ("a network folder", "\\\\server\\share\\Selvarin"),
            ("a drive's top folder", "C:\\"),
            ("Windows", "C:\\windows\\Selvarin"),
            ("Windows, spelt with a dot", "C:\\Windows.\\Selvarin"),
            ("Windows, by way of ..", "C:\\Selvarin\\..\\windows\\Selvarin"),
            ("Program Files", "C:\\Program Files\\Selvarin"),
            ("Program Files (x86)", "C:\\Program Files (x86)\\Selvarin"),
            ("ProgramData", "C:\\ProgramData\\Selvarin"),
            ("the users' folders", "C:\\users\\Selvarin"),
            ("a user's own folder", "C:\\users\\Public\\Selvarin"),
        ]
        for case, folder in folders:
            with self.subTest(case=case, folder=folder), another_pc():
                result = install(folder, "/ROLE=server")
                self.assertEqual(result.returncode, 2)
                self.assertEqual(records(), [])
                if folder.startswith("C:\\") and ".." not in folder:
                    self.assertFalse((unix(folder) / "selvarin.exe").exists())
        self.assertFalse((DRIVE_C / "windows" / "Selvarin").exists())

    def test_the_folder_is_taken_as_the_system_names_it(self):
        # "C:/x", a trailing separator and ".." are the same folder; the
        # uninstall entry and the task name it so.
        for case, given, named in [("slashes", "C:/Canon1", "C:\\Canon1"),
                                   ("a separator at the end", "C:\\Canon2\\", "C:\\Canon2"),
                                   ("..", "C:\\Canon9\\..\\Canon3", "C:\\Canon3")]:
            with self.subTest(case=case), another_pc():
                self.assertEqual(install(given, "/ROLE=client").returncode, 0)
                self.assertTrue((unix(named) / "selvarin.exe").is_file())
                self.assertEqual(registry(UNINSTALL_KEY, "InstallLocation"), named)
                self.assertEqual(link_target(START_MENU / "셀바린.lnk"), named + "\\selvarin.exe")
        install("C:\\Selvarin", "/ROLE=server")

    def test_one_installation_per_pc(self):
        # The PC has one in C:\Selvarin: another folder is refused, the same one upgraded.
        result = install("C:\\Second", "/ROLE=server")
        self.assertEqual(result.returncode, 2)
        self.assertFalse(unix("C:\\Second").exists())
        self.assertEqual(records(), [])
        self.assertEqual(install("C:\\Selvarin", "/ROLE=server").returncode, 0)
        self.assertEqual(registry(UNINSTALL_KEY, "InstallLocation"), "C:\\Selvarin")

    # ---- rights

    def test_rights_the_installer_sets(self):
        calls = rights_calls(self.trace)
        self.assertTrue(calls, "no security calls traced: is Wine's trace of advapi/security still there?")
        final = final_rights(calls)
        base = "C:\\Selvarin"
        users = ORDINARY

        # The folder: users read and run what is in it, and add, change,
        # replace, delete nothing, in it or in what is made in it.
        folder, how = final[base]
        self.assertEqual((folder.owner, folder.protected, how), ("S-1-5-32-544", True, "protected"))
        for on in ("itself", "new file", "new folder"):
            with self.subTest(on=on):
                mine = folder.rights(users, on)
                self.assertEqual(mine & (READ_DATA | EXECUTE), READ_DATA | EXECUTE)
                self.assertEqual(mine & CHANGES, 0, hex(mine))
                for admin in ("S-1-5-18", "S-1-5-32-544"):
                    self.assertEqual(folder.rights({admin}, on) & 0x1F01FF, 0x1F01FF, admin)
        self.assertFalse(any(sid in ("S-1-3-0", "S-1-3-4") for _, _, sid in folder.aces), "creators get rights")

        # Every program file: the Administrators', users read and run it only.
        for name in PROGRAM_FILES + ["sv_role.txt"]:
            with self.subTest(file=name):
                sd = final[base + "\\" + name][0]
                self.assertEqual(sd.owner, "S-1-5-32-544")
                self.assertTrue(sd.protected, "inherits the folder's entries")
                self.assertEqual(sd.rights(users) & (READ_DATA | EXECUTE), READ_DATA | EXECUTE)
                self.assertEqual(sd.rights(users) & CHANGES, 0, hex(sd.rights(users)))
        # Every file the installation placed got them (none is left as inherited).
        given = {p.rsplit("\\", 1)[1] for p in final if p.startswith(base + "\\")}
        self.assertEqual(set(self.placed) - given, set())

        # The key and the store: SYSTEM's and the Administrators', passed on to what is made in them.
        for name in ("server_data", "secrets"):
            with self.subTest(folder=name):
                sd, how = final[base + "\\" + name]
                self.assertEqual((sd.owner, sd.protected, how), ("S-1-5-32-544", True, "protected"))
                for on in ("itself", "new file", "new folder"):
                    self.assertEqual(sd.rights(users | {"S-1-5-32-545"}, on), 0, on)
                    self.assertEqual(sd.rights({"S-1-5-18"}, on) & 0x1F01FF, 0x1F01FF, on)

        # Order: the files were made in a folder closed to all but SYSTEM and
        # the Administrators, and had their rights before they were moved into
        # place (each set on the staged file, in the stage).
        paths = [p for p, _, _ in calls]
        stage = base + "\\" + STAGE
        self.assertEqual(paths[0], stage)
        self.assertEqual(Sddl(calls[0][1]).rights(users | {"S-1-5-32-545"}, "new file"), 0)
        for name in ("selvarin.exe", "selvarin_setup.exe", "sv_local.dll", "uninstall.exe", "Selvarin-Server.xml"):
            self.assertIn(stage + "\\" + name, paths, name)
            self.assertNotIn(base + "\\" + name, paths, name + ": rights set where users could reach it first")
        # The folder's own rights came once the new files were ready, and again last.
        self.assertGreater(paths.index(base), max(paths.index(stage + "\\" + n) for n in ("selvarin.exe", "uninstall.exe")))
        self.assertEqual(paths[-1], base)

    # ---- the task and the firewall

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
        # As many restarts as the schema's unsignedByte holds.
        self.assertTrue(100 <= int(one("t:Settings/t:RestartOnFailure/t:Count").text) <= 255)
        self.assertEqual(one("t:Settings/t:ExecutionTimeLimit").text, "PT0S")
        for setting in ("DisallowStartIfOnBatteries", "StopIfGoingOnBatteries", "RunOnlyIfIdle"):
            self.assertEqual(one(f"t:Settings/t:{setting}").text, "false", setting)
        self.assertNotEqual(one("t:Settings/t:Enabled").text, "false")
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
        with another_pc():
            self.assertEqual(install(folder, "/ROLE=server").returncode, 0)
            action = self.task(folder).find("t:Actions/t:Exec", TASK_NS)
            self.assertEqual(action.find("t:Command", TASK_NS).text, f'"{folder}\\selvarin.exe"')
            self.assertEqual(action.find("t:WorkingDirectory", TASK_NS).text, folder)
        install("C:\\Selvarin", "/ROLE=server")

    def test_installer_disables_a_registered_task_for_the_copy_and_gives_it_the_new_definition(self):
        self.assertEqual(calls_of(SCHTASKS, self.records), [
            [SCHTASKS, "/Query", "/TN", TASK],
            [SCHTASKS, "/Change", "/TN", TASK, "/DISABLE"],
            [SCHTASKS, "/End", "/TN", TASK],
            [SCHTASKS, "/Create", "/TN", TASK, "/XML", "C:\\Selvarin\\Selvarin-Server.xml", "/F"],
            [SCHTASKS, "/Run", "/TN", TASK],
        ])
        # The definition it is given is enabled: a failed /Create enables the old one again.
        self.assertEqual(install("C:\\Selvarin", "/ROLE=server", extra={"SV_FAKE_EXIT_SCHTASKS_CREATE": "1"}).returncode, 0)
        self.assertIn([SCHTASKS, "/Change", "/TN", TASK, "/ENABLE"], records())
        # No task yet: none is made (the batch file does that).
        self.assertEqual(install("C:\\Selvarin", "/ROLE=server", extra={"SV_FAKE_EXIT_SCHTASKS_QUERY": "1"}).returncode, 0)
        self.assertEqual(calls_of(SCHTASKS), [[SCHTASKS, "/Query", "/TN", TASK]])

    def test_firewall_rule_for_the_configured_port_on_a_sharing_server_pc(self):
        # (case, role, sv_config.json there, what netsh is told after the old rule goes)
        config = self.base() / "sv_config.json"
        cases = [
            ("not set up yet: the set-up's defaults", "/ROLE=server", None, [firewall_add(8100)]),
            ("its port", "/ROLE=server", '{\r\n  "port": 9123,\r\n  "lan": true\r\n}', [firewall_add(9123)]),
            ("not shared on the LAN", "/ROLE=server", '{\r\n  "port": 9123,\r\n  "lan": false\r\n}', []),
            ("a client PC", "/ROLE=client", None, []),
        ]
        kept = config.read_bytes() if config.exists() else None
        try:
            for case, role, content, added in cases:
                with self.subTest(case=case):
                    config.unlink(missing_ok=True)
                    if content is not None:
                        config.write_text(content, encoding="utf-8")
                    self.assertEqual(install("C:\\Selvarin", role).returncode, 0)
                    self.assertEqual(calls_of(NETSH), [FIREWALL_DELETE] + added)
        finally:
            config.unlink(missing_ok=True)
            if kept is not None:
                config.write_bytes(kept)
            install("C:\\Selvarin", "/ROLE=server")

    # ---- while 셀바린 runs

    def running_app(self):
        """The installed desktop app, running: with no WebView2 runtime here it
        shows its error box and waits, holding selvarin.exe open."""
        error_file = self.base() / "셀바린앱오류.txt"
        error_file.unlink(missing_ok=True)
        # Wine's own errors too: a box that does not hold is otherwise silent.
        app = start("C:\\Selvarin\\selvarin.exe", extra={"WINEDEBUG": "-all,err+all"})
        self.addCleanup(stop, app)
        wait_until(lambda: error_file.exists() or app.poll() is not None, 60, what="the desktop app's error box")
        if app.poll() is not None:
            app.output_file.seek(0)
            self.fail("the desktop app ended by itself (status %s, error file: %s); its output:\n%s"
                      % (app.returncode, error_file.exists(), app.output_file.read()[-3000:].decode("utf-8", "replace")))
        time.sleep(1)  # the box is up
        return app

    def running_wizard(self):
        """The installed console wizard, waiting at its first question: it
        holds selvarin.exe open and ends only when its user does."""
        wizard = start("C:\\Selvarin\\selvarin.exe", "--setup")
        self.addCleanup(stop, wizard)
        def asked():
            wizard.output_file.seek(0)
            return "번호".encode() in wizard.output_file.read()
        wait_until(lambda: asked() or wizard.poll() is not None, 60, what="the wizard's first question")
        self.assertIsNone(wizard.poll())
        return wizard

    def test_an_upgrade_while_the_desktop_app_runs_asks_it_to_end_and_finishes(self):
        app = self.running_app()
        ico = self.base() / "selvarin.ico"
        ico.write_bytes(b"an older icon")
        result = install("C:\\Selvarin", "/ROLE=server", trace=True)
        self.assertEqual(result.returncode, 0)
        wait_until(lambda: app.poll() is not None, 30, what="the desktop app to end")
        self.assertEqual(ico.read_bytes(), (OUT / "selvarin.ico").read_bytes())
        self.assertFalse((self.base() / STAGE).exists())
        calls = rights_calls(result.stderr.decode("utf-8", "replace"))
        self.assertEqual(calls[-1][0], "C:\\Selvarin")
        self.assertEqual(Sddl(calls[-1][1]).rights({"S-1-5-32-545"}) & CHANGES, 0)
        # The quit request is over: a desktop app started now stays.
        self.running_app()

    def test_an_upgrade_that_cannot_replace_a_program_in_use_changes_nothing(self):
        self.running_wizard()
        ico = self.base() / "selvarin.ico"
        ico.write_bytes(b"an older icon")
        before = {p.name: p.read_bytes() for p in self.base().iterdir() if p.is_file()}
        started = time.monotonic()
        result = install("C:\\Selvarin", "/ROLE=server", trace=True, timeout=300)
        self.assertEqual(result.returncode, 2)
        self.assertGreater(time.monotonic() - started, 20, "it did not wait for the program to end")
        after = {p.name: p.read_bytes() for p in self.base().iterdir() if p.is_file()}
        self.assertEqual(after, before)
        self.assertFalse((self.base() / STAGE).exists())
        # The task enabled again; the folder's rights never touched.
        got = records()
        self.assertIn([SCHTASKS, "/Change", "/TN", TASK, "/DISABLE"], got)
        self.assertEqual(calls_of(SCHTASKS, got)[-1], [SCHTASKS, "/Change", "/TN", TASK, "/ENABLE"])
        calls = rights_calls(result.stderr.decode("utf-8", "replace"))
        self.assertEqual([c for c in calls if c[0] == "C:\\Selvarin"], [])

    def test_an_upgrade_that_fails_half_way_puts_everything_back(self):
        # The icon cannot be moved (made immutable, below Wine; nothing runs
        # from it, so the installer does not wait for it): that fails after
        # the program, the set-up program and the component have been moved
        # into place, which go back.
        ico = self.base() / "selvarin.ico"
        ico.write_bytes(b"an older icon")
        program = self.base() / "selvarin.exe"
        program.write_bytes(b"an older program")
        before = {p.name: p.read_bytes() for p in self.base().iterdir() if p.is_file()}
        if subprocess.run(["chattr", "+i", str(ico)], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no immutable files here (chattr needs root and a file system that has them)")
        try:
            result = install("C:\\Selvarin", "/ROLE=server", trace=True)
        finally:
            subprocess.run(["chattr", "-i", str(ico)])
        self.assertEqual(result.returncode, 2)
        after = {p.name: p.read_bytes() for p in self.base().iterdir() if p.is_file()}
        self.assertEqual(after, before)
        self.assertFalse((self.base() / STAGE).exists())
        got = records()
        self.assertEqual(calls_of(SCHTASKS, got)[-1], [SCHTASKS, "/Change", "/TN", TASK, "/ENABLE"])
        # The folder's rights were set for the move, and put back as they were read.
        base_calls = [c for c in rights_calls(result.stderr.decode("utf-8", "replace")) if c[0] == "C:\\Selvarin"]
        self.assertEqual(len(base_calls), 2, base_calls)
        self.assertEqual(Sddl(base_calls[0][1]).rights({"S-1-5-32-545"}) & CHANGES, 0)
        self.assertNotEqual(base_calls[1][1], base_calls[0][1], "the rights were not put back")
        install("C:\\Selvarin", "/ROLE=server")
        self.assertEqual(program.read_bytes(), (OUT / "selvarin.exe").read_bytes())

    # ---- code only from where the installer put it

    def test_dlls_planted_in_the_folder_are_never_loaded(self):
        # The installation folder is closed to users now; should one have got
        # a file in all the same (as one could in an earlier version), neither
        # the SYSTEM task nor the desktop app takes code from it. (Wine takes
        # its own DLLs before any file unless told otherwise: winhttp=n,b.)
        base = self.base()
        planted = {"winhttp.dll": base / "winhttp.dll", "WebView2Loader.dll": base / "WebView2Loader.dll"}
        for path in planted.values():
            shutil.copyfile(PLANTED, path)
        try:
            clear_records()
            run = wine("C:\\Selvarin\\selvarin.exe", "--service",
                       extra={"WINEDLLOVERRIDES": wine_env()["WINEDLLOVERRIDES"] + ";winhttp=n,b",
                              "SV_FAKE_LOG": "C:\\sv-fake.log"})
            self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace")[-2000:])
            self.running_app()
            for name, path in planted.items():
                self.assertFalse(Path(str(path) + ".loaded").exists(), name + " was loaded")
        finally:
            for path in planted.values():
                path.unlink(missing_ok=True)
                Path(str(path) + ".loaded").unlink(missing_ok=True)

    def test_a_key_file_someone_else_put_there_is_refused_by_name(self):
        key = self.base() / "secrets" / "server_private.pem"
        key.write_bytes(b"-----BEGIN PRIVATE KEY-----\r\nplanted\r\n-----END PRIVATE KEY-----\r\n")
        try:
            answers = "1\n\nSV01\n테스트치과\n\nn\nadmin\npassword123\n".encode("utf-8")
            result = wine("C:\\Selvarin\\selvarin_setup.exe", input=answers, extra={"SV_FAKE_LOG": "C:\\sv-fake.log"})
            self.assertEqual(result.returncode, 1)
            said = result.stderr.decode("utf-8", "replace")
            self.assertIn("설치 오류: C:\\Selvarin\\secrets\\server_private.pem 은(는) 관리자 말고도 읽거나 바꿀 수 있는 "
                          "파일이어서 암호화 열쇠로 쓰지 않았습니다", said)
            self.assertEqual(key.read_bytes(), b"-----BEGIN PRIVATE KEY-----\r\nplanted\r\n-----END PRIVATE KEY-----\r\n")
            self.assertFalse((self.base() / "sv_config.json").exists())
        finally:
            key.unlink(missing_ok=True)

    def test_a_service_that_cannot_start_says_so_in_the_event_log(self):
        # A component of another version: the role's error goes to standard
        # error and, as the task scheduler keeps no output, to the Application
        # event log (Wine shows its text among its own error lines).
        run = wine("C:\\Selvarin\\selvarin.exe", "--service", extra={"SV_FAKE_ABI": "2", "WINEDEBUG": "-all,err+eventlog"})
        self.assertNotEqual(run.returncode, 0)
        err = run.stderr.decode("utf-8", "replace")
        self.assertIn("ComponentError", err)
        # "셀바린 로컬 서버를 시작하지 못했습니다", as Wine writes its characters.
        self.assertRegex(err, r'err:eventlog:ReportEventW L"\\c140\\bc14\\b9b0 \\b85c\\ceec \\c11c\\bc84')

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
            for program in re.findall(r"(?i)([\w%\\:.\"]*)\b(schtasks|net|fltmc|netsh|chcp)(?:\.exe|\.com)\b", line):
                self.assertRegex(program[0], r"^\"?%SV_SYS%\\$", line)
            for program in re.findall(r"(?i)set \"SV_PS=([^\"]*)\"", line):
                self.assertEqual(program, "%SV_SYS%\\WindowsPowerShell\\v1.0\\powershell.exe")
            self.assertNotRegex(line, r"(?i)(?<![\\%])\bpowershell(\.exe)?\b(?!\\)", "PowerShell not by SV_PS")

    def test_batch_file_registers_the_task_with_administrator_rights(self):
        base = "C:\\Selvarin"
        bat = base + "\\" + BAT
        xml = base + "\\Selvarin-Server.xml"
        net = [SYSTEM32 + "\\net.exe", "session"]
        fltmc = [SYSTEM32 + "\\fltmc.exe"]
        create = [SCHTASKS, "/Create", "/TN", TASK, "/XML", xml, "/F"]
        run = [SCHTASKS, "/Run", "/TN", TASK]
        # (case, stand-ins' exit statuses, arguments, exit status, calls; PowerShell's
        # by what it is asked: "elevate", "rights" (the installer's files), "port")
        # PowerShell's exit status gives the port to open (the stand-in's own,
        # told apart by its first argument), 0 for none: the server not shared.
        cases = [
            ("an administrator", {}, [], 0, [net, "rights", create, "port", FIREWALL_DELETE, run]),
            ("an administrator, the server shared on its port", {"POWERSHELL_NONINTERACTIVE": "9123"}, [], 0,
             [net, "rights", create, "port", FIREWALL_DELETE, firewall_add(9123), run]),
            ("an administrator, Server service off", {"NET": "2"}, [], 0,
             [net, fltmc, "rights", create, "port", FIREWALL_DELETE, run]),
            ("not one: asks, and is let", {"NET": "2", "FLTMC": "1"}, [], 0, [net, fltmc, "elevate"]),
            ("not one: asks, and is refused", {"NET": "2", "FLTMC": "1", "POWERSHELL": "1"}, [], 1,
             [net, fltmc, "elevate"]),
            ("asked already, still not one", {"NET": "2", "FLTMC": "1"}, ["/elevated"], 1, [net, fltmc]),
            ("files the installer did not place, or whose rights someone changed", {"POWERSHELL_NOPROFILE": "3"}, [],
             1, [net, "rights"]),
            ("the task is not made", {"SCHTASKS": "1"}, [], 1, [net, "rights", create]),
            ("made, but does not start now", {"SCHTASKS_RUN": "1"}, [], 0,
             [net, "rights", create, "port", FIREWALL_DELETE, run]),
        ]
        # Programs of the same names in the installation folder, which is the
        # current folder: never the ones run.
        planted = [self.base() / n for n in ("schtasks.exe", "net.exe", "fltmc.exe", "netsh.exe", "powershell.exe",
                                             "chcp.com")]
        for p in planted:
            shutil.copyfile(RECORDER, p)
        try:
            for case, exits, args, status, calls in cases:
                with self.subTest(case=case):
                    clear_records()
                    result = wine("cmd", "/c", bat, *args, "/S", cwd=self.base(),
                                  extra={"SV_RECORD_ENV": "SV_SELF,SV_ARGS,SV_CHECK,SV_CFG",
                                         **{f"SV_FAKE_EXIT_{k}": v for k, v in exits.items()}})
                    self.assertEqual(result.returncode, status, result.stdout.decode(errors="replace"))
                    got = records()
                    self.assertEqual(len(got), len(calls), got)
                    for want, line in zip(calls, got):
                        if not isinstance(want, str):
                            # Without what the stand-in adds of the variables it was asked to record.
                            self.assertEqual([a for a in line if not re.match(r"SV_(SELF|ARGS|CHECK|CFG)=", a)], want)
                            continue
                        self.assertEqual(line[0], POWERSHELL)
                        command = line[line.index("-Command") + 1]
                        if want == "elevate":
                            self.assertIn("Start-Process -FilePath $env:SV_SELF", command)
                            self.assertIn("-Verb RunAs", command)
                            self.assertIn("SV_SELF=" + bat, line)
                            self.assertIn("SV_ARGS=/elevated /S", line)
                        elif want == "rights":
                            self.assertIn("Get-Acl -LiteralPath $f", command)
                            self.assertIn("SV_CHECK=" + "|".join([base, base + "\\selvarin.exe",
                                                                  base + "\\sv_local.dll", xml]), line)
                        else:
                            self.assertIn("ConvertFrom-Json", command)
                            self.assertIn("SV_CFG=" + base + "\\sv_config.json", line)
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
                self.assertEqual(result.returncode, 0, output)
                self.assertIn(BAT, output)
                self.assertTrue((self.base() / "sv_config.json").is_file())
                self.assertTrue((self.base() / "secrets" / "server_private.pem").is_file())
        (self.base() / "sv_config.json").unlink(missing_ok=True)
        (self.base() / "secrets" / "server_private.pem").unlink(missing_ok=True)

    # ---- removal

    def uninstall(self, folder):
        clear_records()
        base = unix(folder)
        wine(folder + "\\uninstall.exe", "/S")
        # The uninstaller runs on from a copy of itself: wait for it to finish.
        wait_until(lambda: not (base / "uninstall.exe").exists() and not START_MENU.exists()
                   and FIREWALL_DELETE in records(), 180, step=0.5, what="the uninstaller")
        time.sleep(2)

    def test_uninstall_removes_the_program_the_task_and_the_rule_and_keeps_the_data(self):
        data = {
            "sv_config.json": b'{"clinic_code": "SV01"}\r\n',
            "에이전트설정.json": b'{"central_key": "k"}\r\n',
            "셀바린앱오류.txt": b"error\r\n",
            "secrets/server_private.pem": b"-----BEGIN PRIVATE KEY-----\r\n",
            "server_data/store.db": b"store",
            "메모.txt": "관리자가 둔 것".encode("utf-8"),
        }
        for case, files in [("with the clinic's data", data), ("with none", {})]:
            with self.subTest(case=case), another_pc():
                folder = "C:\\Uninstall " + str(len(files))
                self.assertEqual(install(folder, "/ROLE=server").returncode, 0)
                base = unix(folder)
                for name, content in files.items():
                    (base / name).parent.mkdir(exist_ok=True)
                    (base / name).write_bytes(content)
                (base / ".sv-setup.lock").write_bytes(b"")  # a set-up's, long over
                self.uninstall(folder)
                self.assertIn([SCHTASKS, "/Delete", "/TN", TASK, "/F"], records())
                self.assertIn(FIREWALL_DELETE, records())
                self.assertFalse(START_MENU.exists())
                self.assertIsNone(registry(UNINSTALL_KEY, "InstallLocation"))
                if not files:
                    self.assertFalse(base.exists(), sorted(p.name for p in base.rglob("*")))
                    continue
                for name in PROGRAM_FILES + ["sv_role.txt", ".sv-setup.lock"]:
                    self.assertFalse((base / name).exists(), name)
                for name, content in files.items():
                    self.assertEqual((base / name).read_bytes(), content, name)
        install("C:\\Selvarin", "/ROLE=server")

    def test_uninstall_while_programs_run(self):
        # The desktop app is asked to end and does: nothing is left. A wizard
        # that holds the program is left to its user: what it holds goes when
        # the PC starts again.
        for case, args, holds_on in [("the desktop app", [], False), ("a wizard at its question", ["--setup"], True)]:
            with self.subTest(case=case), another_pc():
                folder = "C:\\Running " + str(int(holds_on))
                self.assertEqual(install(folder, "/ROLE=client").returncode, 0)
                base = unix(folder)
                proc = start(folder + "\\selvarin.exe", *args)
                self.addCleanup(stop, proc)
                # Up, and holding the program: the app has written its error
                # file (before its box), the wizard asked its first question.
                def up():
                    proc.output_file.seek(0)
                    return (base / "셀바린앱오류.txt").exists() or "번호".encode() in proc.output_file.read()
                wait_until(lambda: up() or proc.poll() is not None, 60, what="the program to start")
                self.assertIsNone(proc.poll())
                time.sleep(1)
                self.uninstall(folder)
                if not holds_on:
                    wait_until(lambda: proc.poll() is not None, 30, what="the desktop app to end")
                    (base / "셀바린앱오류.txt").unlink(missing_ok=True)  # its own report, left for its user
                    self.assertEqual(sorted(p.name for p in base.rglob("*")) if base.exists() else [], [])
                else:
                    self.assertIsNone(proc.poll())
                    self.assertIn(("Running 1\\selvarin.exe").lower(), pending_at_restart().lower())
                    self.assertFalse((base / "selvarin_setup.exe").exists())
                stop(proc)
        install("C:\\Selvarin", "/ROLE=server")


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
