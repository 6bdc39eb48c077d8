"""The Linux package, built from this build folder with CPack: what the .deb
holds and with which modes, that its service unit passes `systemd-analyze
verify`, what its maintainer scripts and service script ask of the service
manager, and that the program unpacked from it (`dpkg -x` into a scratch root)
sets up a server PC and serves it on a loopback port.

No service manager runs here: the unit is verified as a file, and systemctl,
sudo, pkexec and the account tools are fakes that record how they were called.
"""

import configparser
import ctypes
import glob
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from harness import OUT_DIR, Recorder, free_port, wait_until

BUILD_DIR = os.path.dirname(OUT_DIR)
PREFIX = "/opt/selvarin"
UNIT = "Selvarin-Server.service"
SCRIPT = "/usr/sbin/selvarin-install-service"

# Every file the package holds (directories aside): mode as dpkg-deb lists it,
# and the target of a link.
FILES = {
    "opt/selvarin/selvarin": ("-rwxr-xr-x", None),
    "opt/selvarin/selvarin_setup": ("-rwxr-xr-x", None),
    "opt/selvarin/sv_local.so": ("-rw-r--r--", None),
    "opt/selvarin/selvarin.ico": ("-rw-r--r--", None),
    "opt/selvarin/selvarin.png": ("-rw-r--r--", None),
    "opt/selvarin/설치_서비스.sh": ("lrwxrwxrwx", SCRIPT),
    "opt/selvarin/install-service.sh": ("lrwxrwxrwx", SCRIPT),
    "usr/sbin/selvarin-install-service": ("-rwxr-xr-x", None),
    "lib/systemd/system/Selvarin-Server.service": ("-rw-r--r--", None),
    "usr/share/applications/selvarin.desktop": ("-rw-r--r--", None),
}

RUNTIME_LIBS = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libcurl4",
                "libsodium23", "libicu72", "libsqlite3-0", "libcpp-httplib0.11", "fonts-nanum", "adduser"]


# Records how it was called and succeeds, unless FAKE_FAIL names the tool, or the
# tool and its first argument as "tool:arg". Needs no other program: PATH may
# hold nothing but the fakes.
FAKE = """#!/bin/sh
printf '%s\\n' "${0##*/} $*" >> "$FAKE_LOG"
case " $FAKE_FAIL " in *" ${0##*/} "*|*" ${0##*/}:$1 "*) exit 1 ;; esac
exit 0
"""


def run(cmd, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def read_ini(path):
    p = configparser.ConfigParser(interpolation=None, strict=False)
    p.optionxform = str
    with open(path, encoding="utf-8") as f:
        p.read_file(f)
    return p


def glib_key_file(path):
    """The groups of a key file and the keys of its first group, read by GLib's
    own parser, the one GNOME reads a desktop entry with."""
    glib = ctypes.CDLL("libglib-2.0.so.0")
    glib.g_key_file_new.restype = ctypes.c_void_p
    glib.g_key_file_load_from_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    glib.g_key_file_get_groups.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    glib.g_key_file_get_groups.restype = ctypes.POINTER(ctypes.c_char_p)
    glib.g_key_file_get_keys.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p]
    glib.g_key_file_get_keys.restype = ctypes.POINTER(ctypes.c_char_p)
    glib.g_key_file_get_string.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p]
    glib.g_key_file_get_string.restype = ctypes.c_void_p
    glib.g_free.argtypes = [ctypes.c_void_p]
    glib.g_key_file_free.argtypes = [ctypes.c_void_p]

    def strings(array):
        out = []
        while array and array[len(out)] is not None:
            out.append(array[len(out)].decode())
        return out

    kf = glib.g_key_file_new()
    try:
        if not glib.g_key_file_load_from_file(kf, path.encode(), 0, None):
            raise AssertionError("GLib cannot read " + path)
        groups = strings(glib.g_key_file_get_groups(kf, None))
        keys = {}
        for key in strings(glib.g_key_file_get_keys(kf, groups[0].encode(), None, None)):
            value = glib.g_key_file_get_string(kf, groups[0].encode(), key.encode(), None)
            keys[key] = ctypes.string_at(value).decode()
            glib.g_free(value)
        return groups, keys
    finally:
        glib.g_key_file_free(kf)


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


class Fakes:
    """A folder of fake tools for PATH and the log they write. Only the tools
    named here (and those passed as `real`) can be found, so nothing of the
    system's own account or service tools runs by mistake."""

    def __init__(self, root, tools, real=()):
        self.dir = os.path.join(root, "fakebin")
        os.makedirs(self.dir)
        self.log = os.path.join(root, "fake.log")
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)
        os.chmod(root, 0o755)
        for tool in tools:
            p = os.path.join(self.dir, tool)
            with open(p, "w") as f:
                f.write(FAKE)
            os.chmod(p, 0o755)
        for tool in real:
            os.symlink(shutil.which(tool), os.path.join(self.dir, tool))

    def env(self, fail=""):
        return {"PATH": self.dir, "FAKE_LOG": self.log, "FAKE_FAIL": fail, "LANG": "C.UTF-8"}

    def calls(self):
        with open(self.log) as f:
            return [l.strip() for l in f if l.strip()]


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sv-pkg-")
        out = os.path.join(cls.tmp, "out")
        r = run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD_DIR, timeout=240)
        if r.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = glob.glob(os.path.join(out, "selvarin_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="sv-pkg-t-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def unpack(self):
        root = os.path.join(self.work, "root")
        subprocess.run(["dpkg", "-x", self.deb, root], check=True)
        return root

    # --- what the package holds ---

    def test_control_fields_and_dependencies(self):
        fields = {}
        for name in ("Package", "Maintainer", "Depends", "Recommends", "Description"):
            fields[name] = run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()
        self.assertEqual(fields["Package"], "selvarin")
        self.assertTrue(os.path.basename(self.deb).startswith("selvarin_"), self.deb)
        self.assertRegex(fields["Maintainer"], r"^.+ <[^@ ]+@[^@ ]+>$")
        self.assertTrue(fields["Description"])
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for lib in RUNTIME_LIBS:
            self.assertIn(lib, depends)
        self.assertIn("pkexec", fields["Recommends"])

    def test_file_list_modes_and_owners(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, rest = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            path, _, target = rest.partition(" -> ")
            path = path[2:] if path.startswith("./") else path
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
                continue
            files[path] = (mode, target or None)
        self.assertEqual(files, FILES)

    def test_maintainer_scripts_are_executable_shell_scripts(self):
        for name in ("postinst", "prerm", "postrm"):
            with self.subTest(script=name):
                path = os.path.join(self.control, name)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                r = run(["sh", "-n", path])
                self.assertEqual(r.returncode, 0, r.stderr)

    # --- the service unit and the launcher entry ---

    def test_unit_passes_systemd_analyze_verify(self):
        # verify checks that the commands exist: point the unit at the unpacked
        # program. Its warnings do not change the exit status, so none may show.
        root = self.unpack()
        with open(os.path.join(root, "lib/systemd/system", UNIT), encoding="utf-8") as f:
            text = f.read()
        folder = os.path.join(self.work, "units")
        os.makedirs(folder)
        unit = os.path.join(folder, UNIT)
        with open(unit, "w", encoding="utf-8") as f:
            f.write(text.replace(PREFIX, root + PREFIX))
        r = run(["systemd-analyze", "verify", unit])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_unit_runs_the_service_role_after_the_network_and_restarts_it(self):
        unit = read_ini(os.path.join(self.unpack(), "lib/systemd/system", UNIT))
        self.assertEqual(unit["Service"]["ExecStart"], PREFIX + "/selvarin --service")
        self.assertEqual(unit["Service"]["WorkingDirectory"], PREFIX)
        self.assertEqual((unit["Service"]["Restart"], unit["Service"]["RestartSec"]), ("always", "60"))
        self.assertEqual(unit["Service"]["User"], "selvarin")
        self.assertEqual(unit["Unit"]["After"], "network-online.target")
        self.assertEqual(unit["Unit"]["Wants"], "network-online.target")
        self.assertEqual(unit["Install"]["WantedBy"], "multi-user.target")

    def test_desktop_entry_starts_the_installed_program_with_its_icon(self):
        root = self.unpack()
        entry = read_ini(os.path.join(root, "usr/share/applications/selvarin.desktop"))["Desktop Entry"]
        self.assertEqual((entry["Type"], entry["Name"]), ("Application", "셀바린"))
        self.assertEqual(entry["Exec"], PREFIX + "/selvarin")
        self.assertTrue(os.access(root + entry["Exec"], os.X_OK))
        self.assertTrue(os.path.isfile(root + entry["Icon"]), entry["Icon"])
        self.assertEqual(entry["Categories"].split(";")[:2], ["Office", "MedicalSoftware"])

    def test_cmake_install_lays_out_the_installation_folder(self):
        dest = os.path.join(self.work, "dest")
        r = run(["cmake", "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=dest))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for path, (mode, target) in FILES.items():
            full = os.path.join(dest, path)
            if target:
                self.assertEqual(os.readlink(full), target)
            else:
                self.assertTrue(os.path.isfile(full), path)

    # --- the scripts and the service manager ---

    def maintainer_script(self, name, args, systemd_running):
        """Runs a maintainer script with fake tools in a mount namespace of its
        own, where /run says whether systemd runs."""
        if run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("needs a mount namespace (unshare -m) to stand in for a running systemd")
        fakes = Fakes(self.work, ["getent", "addgroup", "adduser", "dpkg-statoverride", "systemctl"])
        script = os.path.join(self.control, name)
        inner = 'mount -t tmpfs none /run && { [ -z "$RUNNING" ] || mkdir -p /run/systemd/system; } && exec "$@"'
        # No account exists yet and no statoverride is set.
        env = fakes.env(fail="getent dpkg-statoverride:--list")
        env["RUNNING"] = "1" if systemd_running else ""
        env["PATH"] = fakes.dir + ":/usr/bin:/bin"  # for unshare and mount; the script gets the fakes only
        r = run(["unshare", "-m", "/bin/sh", "-c", inner, "sh", "env", "PATH=" + fakes.dir, script, *args],
                env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return fakes.calls(), r.stdout

    def test_maintainer_scripts_never_enable_or_start_the_service(self):
        cases = [
            # script, arguments, systemd running, systemctl calls expected
            ("postinst", ["configure", ""], True, ["daemon-reload"]),
            ("postinst", ["configure", ""], False, []),
            ("postinst", ["configure", "0.0.9"], True, ["daemon-reload", "try-restart " + UNIT]),
            ("prerm", ["remove"], True, ["stop " + UNIT, "disable " + UNIT]),
            ("prerm", ["remove"], False, ["disable " + UNIT]),
            ("prerm", ["upgrade", "0.2.0"], True, []),
            ("postrm", ["remove"], True, ["daemon-reload"]),
            ("postrm", ["upgrade", "0.2.0"], True, []),
        ]
        for name, args, running, expected in cases:
            with self.subTest(script=name, args=args, systemd=running):
                self.setUp()
                calls, _ = self.maintainer_script(name, args, running)
                systemctl = [c[len("systemctl "):] for c in calls if c.startswith("systemctl ")]
                self.assertEqual(systemctl, expected)

    def test_postinst_creates_the_account_and_a_group_writable_folder(self):
        calls, out = self.maintainer_script("postinst", ["configure", ""], False)
        self.assertIn("addgroup --quiet --system selvarin", calls)
        adduser = [c for c in calls if c.startswith("adduser ")]
        self.assertEqual(len(adduser), 1, calls)
        for part in ("--system", "--ingroup selvarin", "--shell /usr/sbin/nologin", " selvarin"):
            self.assertIn(part, adduser[0])
        self.assertIn("dpkg-statoverride --update --add root selvarin 2775 " + PREFIX, calls)
        self.assertIn("sudo adduser <사용자> selvarin", out)

    def service_script(self, fakes, as_root=True, fail=""):
        script = os.path.join(self.unpack(), SCRIPT.lstrip("/"))
        cmd = [script] if as_root else [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", script]
        return run(cmd, env=fakes.env(fail), stdin=subprocess.DEVNULL), script

    def test_service_script_enables_and_starts_the_service(self):
        fakes = Fakes(self.work, ["systemctl"], real=["id", "readlink"])
        r, _ = self.service_script(fakes)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(fakes.calls(), ["systemctl daemon-reload", "systemctl enable --now " + UNIT])
        self.assertIn("자동 시작", r.stdout)

    def test_service_script_reports_a_failure_of_the_service_manager(self):
        fakes = Fakes(self.work, ["systemctl"], real=["id", "readlink"])
        r, _ = self.service_script(fakes, fail="systemctl")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(fakes.calls(), ["systemctl daemon-reload"])
        self.assertIn("등록하지 못했습니다", r.stderr)

    def test_service_script_asks_for_administrator_rights(self):
        # Without a terminal an ordinary user is asked through pkexec, else sudo.
        cases = [(["pkexec", "sudo"], "pkexec {}"), (["sudo"], "sudo -- {}"), ([], None)]
        for tools, expected in cases:
            with self.subTest(tools=tools):
                self.setUp()
                fakes = Fakes(self.work, ["systemctl", *tools], real=["id", "readlink"])
                r, script = self.service_script(fakes, as_root=False)
                if expected:
                    self.assertEqual(fakes.calls(), [expected.format(script)])
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(fakes.calls(), [])
                    self.assertIn("관리자 권한이 필요합니다", r.stderr)

    # --- the unpacked program ---

    def test_unpacked_program_sets_up_a_server_pc_and_serves_it(self):
        root = self.unpack()
        base = root + PREFIX
        exe = os.path.join(base, "selvarin")
        port = free_port()
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("SV_") or k.startswith("DENTWEB_") or k in ("DISPLAY", "WAYLAND_DISPLAY"))}
        env["LANG"] = "C.UTF-8"
        answers = ["1", "", "seoul01", "서울치과", str(port), "n", "", "password123"]
        r = subprocess.run([exe, "--setup"], input=("\n".join(answers) + "\n").encode(), env=env, cwd=base,
                           capture_output=True, timeout=60)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        self.assertIn("http://127.0.0.1:%d/admin/login" % port, out)
        # The next step is named as this system has it: the command the package
        # installs, which exists, not a batch file.
        last = out.rstrip("\n").splitlines()[-1]
        self.assertTrue(last.startswith("설치 완료. 다음: sudo selvarin-install-service(관리자 권한) → "), last)
        self.assertTrue(os.access(root + SCRIPT, os.X_OK))
        self.assertNotIn(".bat", out)
        with open(os.path.join(base, "sv_config.json"), encoding="utf-8") as f:
            config = json.load(f)
        self.assertEqual((config["clinic_code"], config["port"], config["lan"]), ("SEOUL01", port, False))
        key = os.path.join(base, "secrets", "server_private.pem")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

        log = open(os.path.join(self.work, "service.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([exe, "--service"], env=env, cwd=base, stdout=log, stderr=log,
                                start_new_session=True)

        def stop():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(5)
        self.addCleanup(stop)
        url = "http://127.0.0.1:%d" % port
        wait_until(lambda: proc.poll() is not None or http_status(url + "/health") == 200, 20,
                   step=0.2, what="the service's /health")
        self.assertIsNone(proc.poll(), "the service ended early")
        self.assertEqual(http_status(url + "/admin/login"), 200)
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)
        self.assertLess(time.monotonic() - started, 15)

    def unit_service_lines(self, root):
        """The unit's [Service] lines as (key, value), in order: configparser keeps
        only the last of keys given more than once, as ExecStartPre is."""
        lines, section = [], None
        with open(os.path.join(root, "lib/systemd/system", UNIT), encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("["):
                    section = line
                elif section == "[Service]" and "=" in line and not line.startswith("#"):
                    key, _, value = line.partition("=")
                    lines.append((key, value))
        return lines

    def test_the_store_stays_the_groups_after_the_service_has_run(self):
        # The package's layout, with accounts of numbers no one uses here: a
        # member of the group sets up under a lax umask, the service account runs
        # the unit's steps before its start (root's as root, the others as
        # itself) and the service with the unit's umask, then the member sets up
        # again, which writes to the store the service has had.
        group, member, service = 47001, 47002, 47003
        root = self.unpack()
        base = root + PREFIX
        for folder in (self.work, root, root + "/opt"):
            os.chmod(folder, 0o755)
        os.chown(base, 0, group)
        os.chmod(base, 0o2775)  # as the postinst's statoverride makes it
        exe = os.path.join(base, "selvarin")
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("SV_") or k.startswith("DENTWEB_") or k in ("DISPLAY", "WAYLAND_DISPLAY"))}
        env.update(LANG="C.UTF-8", HOME=self.work)
        as_member = [shutil.which("setpriv"), "--reuid=%d" % member, "--regid=%d" % member,
                     "--groups=%d" % group, "--"]
        as_service = [shutil.which("setpriv"), "--reuid=%d" % service, "--regid=%d" % group,
                      "--groups=%d" % group, "--"]
        port = free_port()

        def set_up(name, uid):
            answers = ["1", "", "seoul01", name, str(port), "n", uid, "password123"]
            r = subprocess.run(as_member + ["sh", "-c", 'umask 000; exec "$@"', "sh", exe, "--setup"],
                               input=("\n".join(answers) + "\n").encode(), env=env, cwd=base,
                               capture_output=True, timeout=60)
            out = r.stdout.decode() + r.stderr.decode()
            self.assertEqual(r.returncode, 0, out)
            self.assertIn("설치 완료", out)

        set_up("서울치과", "admin")
        # What others could reach at once: nothing but through a folder closed to them.
        for path in ("server_data", "secrets"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(base, path)).st_mode) & 0o7777, 0o2770, path)
        agent = os.stat(os.path.join(base, "에이전트설정.json"))
        self.assertEqual((stat.S_IMODE(agent.st_mode), agent.st_gid), (0o660, group))

        lines = self.unit_service_lines(root)
        umask = int(dict(lines)["UMask"], 8)
        self.assertEqual(umask & 0o007, 0o007, "the service's files are not for others")
        for key, value in lines:
            if key != "ExecStartPre":
                continue
            flags = value[:len(value) - len(value.lstrip("-+!@:"))]
            cmd = value[len(flags):].replace("selvarin:selvarin", "%d:%d" % (service, group)).replace(PREFIX, base)
            prefix = [] if "+" in flags else as_service
            r = run(prefix + cmd.split(), env=env)
            if "-" not in flags:
                self.assertEqual(r.returncode, 0, cmd + "\n" + r.stderr)

        log = open(os.path.join(self.work, "service.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen(as_service + ["sh", "-c", "umask %o; exec \"$@\"" % umask, "sh", exe, "--service"],
                                env=env, cwd=base, stdout=log, stderr=log, start_new_session=True)

        def stop():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(5)
        self.addCleanup(stop)
        wait_until(lambda: proc.poll() is not None or http_status("http://127.0.0.1:%d/health" % port) == 200, 20,
                   step=0.2, what="the service's /health")
        self.assertIsNone(proc.poll(), "the service ended early")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)

        # A later set-up by the member writes to the store the service account now owns.
        set_up("서울치과 본원", "boss")
        with open(os.path.join(base, "sv_config.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["clinic_name"], "서울치과 본원")
        for folder in ("server_data", "secrets"):
            for top, dirs, files in os.walk(os.path.join(base, folder)):
                for name in [top] + [os.path.join(top, f) for f in files]:
                    self.assertEqual(os.lstat(name).st_mode & 0o007, 0, name)
        key = os.stat(os.path.join(base, "secrets", "server_private.pem"))
        self.assertEqual((stat.S_IMODE(key.st_mode), key.st_uid), (0o600, service))

    def test_unpacked_program_puts_the_client_shortcut_on_the_korean_desktop(self):
        root = self.unpack()
        base = root + PREFIX
        home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write('# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/바탕화면"\n'
                    'XDG_DOWNLOAD_DIR="$HOME/다운로드"\n')
        server = Recorder(routes={"/health": (200, {}, "ok")})
        self.addCleanup(server.close)
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("SV_") or k.startswith("XDG_") or k in ("DISPLAY", "WAYLAND_DISPLAY"))}
        env.update(LANG="C.UTF-8", HOME=home)
        r = subprocess.run([os.path.join(base, "selvarin"), "--setup"], input="2\n%s\nseoul01\n" % server.url,
                           env=env, cwd=base, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        link = os.path.join(home, "바탕화면", "셀바린.desktop")
        self.assertIn("✔ 바탕화면 바로가기: %s\n" % link, r.stdout)
        self.assertEqual(sorted(os.listdir(home)), [".config", "바탕화면"])
        self.assertTrue(os.stat(link).st_mode & stat.S_IXUSR, "GNOME and KDE open only an executable entry")
        with open(link, "rb") as f:
            self.assertNotIn(b"\r", f.read())
        groups, keys = glib_key_file(link)
        self.assertEqual(groups, ["Desktop Entry"])
        self.assertEqual(keys, {"Version": "1.0", "Type": "Link", "Name": "셀바린",
                                "URL": server.url + "/admin/login",
                                "Icon": os.path.realpath(base) + "/selvarin.png"})
        self.assertTrue(os.path.isfile(keys["Icon"]))


if __name__ == "__main__":
    unittest.main()
