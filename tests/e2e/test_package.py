"""The Linux package, built from this build folder with CPack: what the .deb
holds and with which modes; that Debian's checkers pass it (lintian,
desktop-file-validate, appstreamcli, systemd-analyze verify and security); what
its maintainer scripts do to the installation folder, the data folder and the
service manager, and what its service script asks of the service manager; and
that the program unpacked from it (`dpkg -x` into a scratch root) sets up a
server PC and serves it on a loopback port, also laid out as the postinst lays
it out, set up by two members of the group in turn and served by the service in
the unit's sandbox.

The unit is verified as a file, and run once by this machine's own systemd as
PID 1 of namespaces of its own (`ServiceManager` below), through the package's
service script: the service starts in the sandbox that systemd makes of the
unit and serves. Where a test looks closer at that sandbox (which folder the
service may write, what a set-up by another member leaves it), it is stood up
from the unit's own settings by `run_sandboxed` below (a mount namespace, the
credentials, seccomp filters as systemd makes them); there, and for the
maintainer scripts, systemctl, sudo, pkexec and the account tools are fakes
that record how they were called. Where a test needs the package's own
folders, scratch folders are mounted on /opt and /var/opt in a mount namespace
of that test's processes.
"""

import configparser
import ctypes
import errno
import glob
import gzip
import http.client
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

from harness.install import OUT_DIR
from harness.ports import free_port
from harness.servers import Recorder
from harness.waits import wait_until

BUILD_DIR = os.path.dirname(OUT_DIR)
PREFIX = "/opt/selvarin"
DATA = "/var/opt/selvarin"
UNIT = "Selvarin-Server.service"
SCRIPT = "/usr/sbin/selvarin-install-service"
DESKTOP_ID = "kr.selvarin.Desktop"
ENTRY = "usr/share/applications/%s.desktop" % DESKTOP_ID
METAINFO = "usr/share/metainfo/%s.metainfo.xml" % DESKTOP_ID
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
DOC = "usr/share/doc/selvarin"
MANUALS = ("usr/share/man/man8/selvarin-install-service.8.gz", "usr/share/man/ko/man8/selvarin-install-service.8.gz")

# What the program and its set-ups write beside the executable: the postinst
# makes each a link into DATA. And what no one but root may change.
DATA_FILES = ("sv_config.json", "에이전트설정.json", "sv_role.txt", "셀바린앱오류.txt")
DATA_FOLDERS = ("server_data", "secrets")
PROGRAM_FILES = ("selvarin", "selvarin_setup", "selvarin-prepare-data", "sv_local.so", "selvarin_desktop.so",
                 "selvarin.ico", "selvarin.png")

# Accounts of numbers no one uses here, known by name only inside a Layout's
# mount namespace: the group, its service account and two of its members.
GROUP, SERVICE, MEMBER_A, MEMBER_B = 47001, 47003, 47002, 47004


# Lintian's informational tags that come from how this build folder compiles,
# not from the package: a Debug build has no _FORTIFY_SOURCE (it needs the
# optimiser). Any other tag fails the test, as does an override that matches
# nothing.
def lintian_build_flag_tags():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        found = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
    return {"hardening-no-fortify-functions"} if not found or found.group(1).strip() in ("", "Debug") else set()


# Every file the package holds (directories aside): mode as dpkg-deb lists it,
# and the target of a link.
FILES = {
    "opt/selvarin/selvarin": ("-rwxr-xr-x", None),
    "opt/selvarin/selvarin_setup": ("-rwxr-xr-x", None),
    "opt/selvarin/selvarin-prepare-data": ("-rwxr-xr-x", None),
    "opt/selvarin/sv_local.so": ("-rw-r--r--", None),
    "opt/selvarin/selvarin_desktop.so": ("-rw-r--r--", None),
    "opt/selvarin/selvarin.ico": ("-rw-r--r--", None),
    "opt/selvarin/selvarin.png": ("-rw-r--r--", None),
    "opt/selvarin/설치_서비스.sh": ("lrwxrwxrwx", SCRIPT),
    "opt/selvarin/install-service.sh": ("lrwxrwxrwx", SCRIPT),
    "usr/sbin/selvarin-install-service": ("-rwxr-xr-x", None),
    "lib/systemd/system/Selvarin-Server.service": ("-rw-r--r--", None),
    ENTRY: ("-rw-r--r--", None),
    METAINFO: ("-rw-r--r--", None),
    DOC + "/copyright": ("-rw-r--r--", None),
    DOC + "/changelog.Debian.gz": ("-rw-r--r--", None),
    MANUALS[0]: ("-rw-r--r--", None),
    MANUALS[1]: ("-rw-r--r--", None),
    "usr/share/lintian/overrides/selvarin": ("-rw-r--r--", None),
}
FILES.update({"usr/share/icons/hicolor/%dx%d/apps/selvarin.png" % (s, s): ("-rw-r--r--", None) for s in ICON_SIZES})

RUNTIME_LIBS = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libcurl4",
                "libsodium23", "libsqlite3-0", "libcpp-httplib0.11", "fonts-nanum", "adduser"]


# Records how it was called, prints what Fakes.answer gave it, and succeeds,
# unless FAKE_FAIL names the tool, or the tool and its first argument as
# "tool:arg". Needs no other program: PATH may hold nothing but the fakes.
FAKE = """#!/bin/sh
printf '%s\\n' "${0##*/} $*" >> "$FAKE_LOG"
[ ! -f "$FAKE_LOG.${0##*/}" ] || while IFS= read -r line; do printf '%s\\n' "$line"; done < "$FAKE_LOG.${0##*/}"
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

    def answer(self, tool, text):
        """What the fake `tool` prints each time it is called."""
        with open(self.log + "." + tool, "w") as f:
            f.write(text)

    def calls(self):
        with open(self.log) as f:
            return [l.strip() for l in f if l.strip()]


def as_user(uid, gid):
    """The command prefix that runs a command as `uid`, a member of the group."""
    return [shutil.which("setpriv"), "--reuid=%d" % uid, "--regid=%d" % gid, "--groups=%d" % GROUP, "--"]


class Layout:
    """A scratch root (the package unpacked into it, when given) that a command
    run through `ns` sees as the system's own /opt and /var/opt, with account
    files that know the selvarin group, its service account and two members.
    The mounts are made in a mount namespace of that command alone."""

    MOUNTS = ('mount --bind "$1" /opt && mount --bind "$2" /var/opt && mount --bind "$3" /etc/passwd && '
              'mount --bind "$4" /etc/group && shift 4 && exec "$@"')

    def __init__(self, test, deb=None):
        if run(["unshare", "-m", "true"]).returncode != 0:
            test.skipTest("needs a mount namespace (unshare -m) to put scratch folders on /opt and /var/opt")
        work = tempfile.mkdtemp(dir=test.work)
        self.root = os.path.join(work, "root")
        if deb:
            subprocess.run(["dpkg", "-x", deb, self.root], check=True)
        os.makedirs(self.root + "/opt", exist_ok=True)
        os.makedirs(self.root + "/var/opt", exist_ok=True)
        for folder in (test.work, work, self.root, self.root + "/opt", self.root + "/var", self.root + "/var/opt"):
            os.chmod(folder, 0o755)
        self.base = self.root + PREFIX
        self.data = self.root + DATA
        ours = {
            "passwd": ["selvarin:x:%d:%d:Selvarin local server:/nonexistent:/usr/sbin/nologin" % (SERVICE, GROUP),
                       "member-a:x:%d:%d::/nonexistent:/bin/sh" % (MEMBER_A, MEMBER_A),
                       "member-b:x:%d:%d::/nonexistent:/bin/sh" % (MEMBER_B, MEMBER_B)],
            "group": ["selvarin:x:%d:member-a,member-b" % GROUP, "member-a:x:%d:" % MEMBER_A,
                      "member-b:x:%d:" % MEMBER_B],
        }
        self.accounts = []
        for name, lines in ours.items():
            with open("/etc/" + name, encoding="utf-8") as f:
                kept = [l.rstrip("\n") for l in f if l.split(":")[0] not in ("selvarin", "member-a", "member-b")]
            path = os.path.join(work, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(kept + lines) + "\n")
            os.chmod(path, 0o644)
            self.accounts.append(path)

    def ns(self, cmd):
        return ["unshare", "-m", "sh", "-c", self.MOUNTS, "sh", self.root + "/opt", self.root + "/var/opt",
                *self.accounts, *cmd]

    def snapshot(self):
        """Owner, group, mode and link target of everything in both folders."""
        out = {}
        for top in (self.base, self.data):
            for folder, dirs, files in os.walk(top):
                for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    st = os.lstat(name)
                    out[name] = (st.st_uid, st.st_gid, st.st_mode, os.readlink(name) if stat.S_ISLNK(st.st_mode) else None)
        return out


class ServiceManager:
    """This machine's own systemd as PID 1 of new PID, mount, UTS and IPC
    namespaces, on a Layout's /opt, /var/opt and account files: a real service
    manager for one test. Its unit folder (/etc/systemd/system) is a scratch one
    holding the package's unit, and none of the machine's own units is wanted
    (their .wants folders are covered by an empty one), so it starts nothing but
    what the test asks for. It has cgroups of its own too (a cgroup namespace
    rooted in new cgroups under the test's, in every hierarchy), so it manages
    nothing else and leaves nothing behind. The loopback network is the
    machine's."""

    SYSTEMD = "/lib/systemd/systemd"
    INNER = (
        'mount -t tmpfs none /run && mount --bind "$1" /opt && mount --bind "$2" /var/opt && '
        'mount --bind "$3" /etc/passwd && mount --bind "$4" /etc/group && '
        'mount --bind "$5" /etc/systemd/system && empty=$6 && shift 6 && '
        'for d in /usr/lib/systemd/system/*.wants; do mount --bind "$empty" "$d" || exit 1; done && '
        'exec env -i container=selvarin-test PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"')

    def __init__(self, test, layout):
        if not os.access(self.SYSTEMD, os.X_OK) or run(["unshare", "-p", "-f", "-m", "true"]).returncode != 0:
            test.skipTest("needs systemd and PID and mount namespaces (unshare -p -m)")
        work = tempfile.mkdtemp(dir=test.work)
        units, empty = os.path.join(work, "units"), os.path.join(work, "empty")
        os.makedirs(units)
        os.makedirs(empty)
        shutil.copy2(os.path.join(layout.root, "lib/systemd/system", UNIT), units)
        with open(os.path.join(units, "sv-test.target"), "w", encoding="utf-8") as f:
            f.write("[Unit]\nDescription=What the test starts\n")
        self.cgroups, mounts = [], []
        test.addCleanup(self.remove_cgroups)
        name = "sv-test-%d-%s" % (os.getpid(), os.path.basename(work))
        for point, options, current in cgroup_hierarchies():
            folder = point + current.rstrip("/") + "/" + name
            try:
                os.mkdir(folder)
            except OSError as e:
                test.skipTest("needs cgroups of its own (%s: %s)" % (folder, e))
            self.cgroups.append(folder)
            for inherited in ("cpuset.cpus", "cpuset.mems"):  # empty in a new cpuset, which no process may join
                if os.path.exists(os.path.join(folder, inherited)):
                    with open(os.path.join(os.path.dirname(folder), inherited)) as f, \
                            open(os.path.join(folder, inherited), "w") as g:
                        g.write(f.read())
            if options is None:
                mounts.append('mkdir -p %s && mount -t cgroup2 none %s' % (point, point))
            else:
                mounts.append('mkdir -p %s && mount -t cgroup -o %s none %s' % (point, options, point))
        joined = list(self.cgroups)

        def join_cgroups():
            for folder in joined:
                with open(folder + "/cgroup.procs", "w") as f:
                    f.write("0")
        self.log = open(os.path.join(work, "systemd.log"), "wb")
        self.proc = subprocess.Popen(
            ["unshare", "-p", "-f", "-m", "-u", "-i", "-C", "--propagation", "private", "--mount-proc",
             "--kill-child=SIGKILL", "sh", "-c",
             "mount -t tmpfs -o mode=755 none /sys/fs/cgroup && " + " && ".join(mounts) + " && " + self.INNER,
             "sh", layout.root + "/opt", layout.root + "/var/opt", *layout.accounts,
             units, empty, self.SYSTEMD, "--system", "--unit=sv-test.target", "--show-status=no"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=join_cgroups)
        test.addCleanup(self.close)
        wait_until(lambda: self.proc.poll() is not None or self.pid1() and
                   self.run(["systemctl", "is-system-running"]).stdout.strip() == "running",
                   30, step=0.2, what="systemd in its namespaces")
        test.assertIsNone(self.proc.poll(), "systemd ended: " + self.output())
        for name, value in SANDBOX_ENV.items():  # what the sanitized build needs, for every unit
            if name.endswith("SAN_OPTIONS"):
                self.run(["systemctl", "set-environment", "%s=%s" % (name, value)])

    def pid1(self):
        """systemd's process number here: unshare's child."""
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                        return int(entry)
            except (OSError, ValueError, IndexError):
                continue
        return None

    def run(self, cmd, **kw):
        """Runs a command in the manager's namespaces, as root."""
        return run(["nsenter", "-t", str(self.pid1()), "-p", "-m", "-u", "-i", "--", *cmd], **kw)

    def show(self, unit, prop):
        return self.run(["systemctl", "show", "-p", prop, "--value", unit]).stdout.strip()

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        # systemd makes a session of its own, out of unshare's process group; once
        # PID 1 is gone the kernel ends the rest of its namespace.
        pid1 = self.pid1()
        if pid1:
            os.kill(pid1, signal.SIGKILL)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)
        self.log.close()

    def remove_cgroups(self):
        # Deepest first; a cgroup whose last process has just ended may take a moment to let go.
        for top in self.cgroups:
            for folder, _, _ in sorted(os.walk(top), key=lambda w: -w[0].count("/")):
                wait_until(lambda: not os.path.exists(folder) or try_rmdir(folder), 60, step=0.1,
                           what="the test's cgroup %s to be removable" % folder)


def try_rmdir(folder):
    try:
        os.rmdir(folder)
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False


def cgroup_hierarchies():
    """(mount point, mount options or None for cgroup2, this process's cgroup
    there) of each cgroup hierarchy mounted under /sys/fs/cgroup."""
    current = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            current[controllers] = path
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            point = left.split()[4]
            kind, _, options = right.split()
            if not point.startswith("/sys/fs/cgroup/"):
                continue
            if kind == "cgroup2" and "" in current:
                out.append((point, None, current[""]))
            elif kind == "cgroup":
                ours = set(options.split(","))
                for controllers, path in current.items():
                    if controllers and set(controllers.split(",")) <= ours:
                        named = controllers.startswith("name=") and "," not in controllers
                        out.append((point, ("none," if named else "") + controllers, path))
                        break
    return out


def unit_service_lines(root):
    """The unit's [Service] settings as (key, value), in order: configparser keeps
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


_syscall_groups = None


def syscall_groups():
    """systemd's named sets of system calls, as this systemd has them."""
    global _syscall_groups
    if _syscall_groups is None:
        groups, name = {}, None
        for line in run(["systemd-analyze", "syscall-filter"]).stdout.splitlines():
            if line.startswith("@"):
                name = line.strip()
                groups[name] = []
            elif name and line.startswith(" ") and not line.strip().startswith("#"):
                groups[name].append(line.strip())
            elif not line.strip():
                name = None
        _syscall_groups = groups
    return _syscall_groups


def expand_syscalls(names, groups):
    out = set()
    for n in names:
        out |= expand_syscalls(groups[n], groups) if n.startswith("@") else {n}
    return out


SANDBOX = "import sys, test_package; test_package.run_sandboxed(sys.argv[1])"
SANDBOX_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "HOME": "/nonexistent", "USER": "selvarin", "LOGNAME": "selvarin", "SHELL": "/usr/sbin/nologin"}


def _sanitizer_build():
    # Also imported inside the sandbox, where the build folder is out of sight.
    try:
        with open(os.path.join(OUT_DIR, "selvarin"), "rb") as f:
            return b"libasan.so" in f.read()
    except OSError:
        return False


if _sanitizer_build():
    # LeakSanitizer stops the world at exit with ptrace, which the unit's
    # system-call filter forbids: the sanitized service would hang as it ends.
    SANDBOX_ENV["ASAN_OPTIONS"] = "detect_leaks=0"


def sandboxed(layout, settings, line, staging):
    """The command of a unit line (an ExecStart= or ExecStartPre= value), or a
    command given as a list, run as the service manager runs the unit's commands,
    in the layout; and the line's prefix flags. `staging` is an empty folder."""
    if isinstance(line, list):
        flags, command = "", line
    else:
        flags = line[:len(line) - len(line.lstrip("-+!@:"))]
        command = line[len(flags):].split()
    plan = {"settings": settings, "command": command, "plus": "+" in flags,
            "uid": SERVICE, "gid": GROUP, "staging": staging, "env": SANDBOX_ENV, "groups": syscall_groups()}
    return layout.ns([sys.executable, "-c", SANDBOX, json.dumps(plan)]), flags


def sandbox_env():
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
            "PYTHONPATH": os.pathsep.join([os.path.dirname(os.path.abspath(__file__)),
                                           os.path.dirname(os.path.dirname(os.path.abspath(__file__)))])}


def run_sandboxed(plan_json):
    """Runs one command of the unit as systemd 252 runs it, as far as the unit's
    settings change what the command may do: for the tests, which have no service
    manager. Started as root in a mount namespace of its own (Layout.ns).

    Stood up: ProtectSystem=strict with ReadWritePaths, PrivateTmp, ProtectHome,
    PrivateDevices, ProtectKernelTunables and ProtectControlGroups (a read-only
    /sys), ProtectProc and ProcSubset (a proc of its own), WorkingDirectory,
    UMask, User and Group (numbers from the plan given), CapabilityBoundingSet,
    NoNewPrivileges; and as seccomp filters, each the way systemd makes its own:
    SystemCallFilter (a call left out kills the process unless
    SystemCallErrorNumber says otherwise), SystemCallArchitectures=native,
    RestrictAddressFamilies, MemoryDenyWriteExecute, RestrictNamespaces,
    LockPersonality, RestrictRealtime, and the calls that ProtectClock,
    ProtectHostname, ProtectKernelModules, ProtectKernelLogs and PrivateDevices
    take away. A "+" command gets none of it but WorkingDirectory and UMask. A
    sandbox setting not named here fails, so that this is kept up with the unit."""
    import seccomp  # Debian's python3-seccomp: the library systemd builds its filters with

    plan = json.loads(plan_json)
    settings = plan["settings"]
    groups = plan["groups"]

    def values(key):
        return [v for k, v in settings if k == key]

    def last(key, default=""):
        v = values(key)
        return v[-1] if v else default

    def yes(key):
        return last(key).lower() in ("yes", "true", "on", "1")

    known = {"Type", "User", "Group", "UMask", "WorkingDirectory", "ExecStartPre", "ExecStart", "Restart",
             "RestartSec", "NoNewPrivileges", "CapabilityBoundingSet", "AmbientCapabilities", "ProtectSystem",
             "ReadWritePaths", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateMounts", "ProtectHostname",
             "ProtectClock", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
             "ProtectControlGroups", "ProtectProc", "ProcSubset", "RestrictAddressFamilies", "RestrictNamespaces",
             "RestrictRealtime", "LockPersonality", "MemoryDenyWriteExecute", "RemoveIPC", "SystemCallArchitectures",
             "SystemCallFilter", "SystemCallErrorNumber"}
    unknown = {k for k, _ in settings} - known
    if unknown:
        sys.exit("run_sandboxed does not stand up " + ", ".join(sorted(unknown)))

    def mount(*args):
        subprocess.run(["mount", *args], check=True)

    if not plan["plus"]:
        mount("--make-rprivate", "/")
        if yes("PrivateDevices"):
            dev = plan["staging"]
            mount("-t", "tmpfs", "-o", "mode=0755,nosuid,noexec", "tmpfs", dev)
            for node in ("null", "zero", "full", "random", "urandom", "tty"):
                open(os.path.join(dev, node), "w").close()
                mount("--bind", "/dev/" + node, os.path.join(dev, node))
            os.mkdir(os.path.join(dev, "shm"))
            mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", os.path.join(dev, "shm"))
            for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                                 ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
                os.symlink(target, os.path.join(dev, name))
            mount("--move", dev, "/dev")
        system = last("ProtectSystem", "no")
        if system not in ("no", "strict"):
            sys.exit("run_sandboxed stands up ProtectSystem=strict only")
        if system == "strict":
            with open("/proc/self/mountinfo") as f:
                mounts = [(l.split()[4], l.split()[5]) for l in f]
            for point, options in mounts:
                point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), point)
                under = lambda top: point == top or point.startswith(top + "/")
                if under("/proc") or under("/dev") or "ro" in options.split(","):
                    continue
                if under("/sys") and not (yes("ProtectKernelTunables") or
                                          (under("/sys/fs/cgroup") and yes("ProtectControlGroups"))):
                    continue
                mount("-o", "remount,bind,ro", point)
            for value in values("ReadWritePaths"):
                for item in value.split():
                    path = os.path.realpath(item.lstrip("-"))
                    if not os.path.exists(path):
                        if item.startswith("-"):
                            continue
                        sys.exit("ReadWritePaths names what does not exist: " + item)
                    mount("--bind", path, path)
                    mount("-o", "remount,bind,rw", path)
        if yes("PrivateTmp"):
            for folder in ("/tmp", "/var/tmp"):
                mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", folder)
        home = last("ProtectHome", "no")
        if home != "no":
            for folder in ("/home", "/root", "/run/user"):
                if os.path.isdir(folder):
                    mount("-t", "tmpfs", "-o", "mode=0755" if home == "tmpfs" else "mode=0000", "tmpfs", folder)
                    if home in ("yes", "read-only"):
                        mount("-o", "remount,ro", folder)
        proc = []
        if last("ProtectProc", "default") != "default":
            proc.append("hidepid=" + last("ProtectProc"))
        if last("ProcSubset", "all") == "pid":
            proc.append("subset=pid")
        if proc:
            mount("-t", "proc", "-o", ",".join(["nosuid", "nodev", "noexec"] + proc), "proc", "/proc")
        if yes("ProtectKernelTunables") and os.path.isdir("/proc/sys"):
            mount("--bind", "/proc/sys", "/proc/sys")
            mount("-o", "remount,bind,ro", "/proc/sys")

    os.chdir(last("WorkingDirectory", "/"))
    os.umask(int(last("UMask", "0022"), 8))
    if not plan["plus"]:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 24, 38
        if values("CapabilityBoundingSet") and not last("CapabilityBoundingSet"):
            for cap in range(64):  # those past the last the kernel has fail, and change nothing
                libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0)
        os.setgroups([plan["gid"]])
        os.setgid(plan["gid"])
        os.setuid(plan["uid"])
        if yes("NoNewPrivileges") and libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            sys.exit("no_new_privs: " + os.strerror(ctypes.get_errno()))

        if last("SystemCallArchitectures", "native") != "native":
            sys.exit("run_sandboxed stands up SystemCallArchitectures=native only")
        EPERM = seccomp.ERRNO(errno.EPERM)

        def rule(f, action, name, *args):
            try:
                f.add_rule(action, name, *args)
            except RuntimeError:
                pass  # a call this architecture does not have, which systemd skips too

        filters = []
        if yes("MemoryDenyWriteExecute"):
            f = seccomp.SyscallFilter(seccomp.ALLOW)
            write_exec, PROT_EXEC, SHM_EXEC = 0x2 | 0x4, 0x4, 0o100000
            rule(f, EPERM, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, write_exec, write_exec))
            for name in ("mprotect", "pkey_mprotect"):
                rule(f, EPERM, name, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
            rule(f, EPERM, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
            filters.append(f)
        if last("RestrictAddressFamilies"):
            families = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16, "AF_PACKET": 17}
            value = last("RestrictAddressFamilies")
            listed = {families[n] for n in value.lstrip("~").split()}
            AF_MAX = 46
            refused = listed if value.startswith("~") else set(range(AF_MAX)) - listed
            f = seccomp.SyscallFilter(seccomp.ALLOW)
            for family in sorted(refused):
                rule(f, seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, family))
            if not value.startswith("~"):
                rule(f, seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.GE, AF_MAX))
            filters.append(f)
        if yes("RestrictNamespaces"):
            f = seccomp.SyscallFilter(seccomp.ALLOW)
            for flag in (0x20000, 0x02000000, 0x04000000, 0x08000000, 0x10000000, 0x20000000, 0x40000000, 0x80):
                for name in ("unshare", "clone"):
                    rule(f, EPERM, name, seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
                rule(f, EPERM, "setns", seccomp.Arg(1, seccomp.MASKED_EQ, flag, flag))
            rule(f, EPERM, "setns", seccomp.Arg(1, seccomp.EQ, 0))
            rule(f, seccomp.ERRNO(errno.ENOSYS), "clone3")  # its flags cannot be looked at
            filters.append(f)
        if yes("LockPersonality"):
            f = seccomp.SyscallFilter(seccomp.ALLOW)
            rule(f, EPERM, "personality", seccomp.Arg(0, seccomp.NE, 0))
            filters.append(f)
        if yes("RestrictRealtime"):
            f = seccomp.SyscallFilter(seccomp.ALLOW)
            for policy in (1, 2, 6):  # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE
                rule(f, EPERM, "sched_setscheduler", seccomp.Arg(1, seccomp.EQ, policy))
            filters.append(f)
        taken = [names for key, names in (("ProtectClock", ["@clock"]), ("ProtectHostname", ["sethostname", "setdomainname"]),
                                          ("ProtectKernelModules", ["@module"]), ("ProtectKernelLogs", ["syslog"]),
                                          ("PrivateDevices", ["@raw-io"])) if yes(key)]
        if taken:
            f = seccomp.SyscallFilter(seccomp.ALLOW)
            for name in sorted(expand_syscalls([n for names in taken for n in names], groups)):
                rule(f, EPERM, name)
            filters.append(f)
        lines = values("SystemCallFilter")
        if lines:
            number = last("SystemCallErrorNumber")
            refuse = seccomp.ERRNO(getattr(errno, number)) if number else seccomp.KILL_PROCESS
            allow = None if lines[0].startswith("~") else set()
            deny = set()
            for line in lines:
                names = expand_syscalls(line.lstrip("~").split(), groups)
                if allow is None:
                    deny = deny | names if line.startswith("~") else deny - names
                else:
                    allow = allow - names if line.startswith("~") else allow | names
            if allow is None:
                f = seccomp.SyscallFilter(seccomp.ALLOW)
                for name in sorted(deny):
                    rule(f, refuse, name)
            else:
                # Allowed whatever the list says, as systemd has it.
                allow |= {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn", "clock_gettime",
                          "gettimeofday", "time", "nanosleep", "clock_nanosleep"}
                f = seccomp.SyscallFilter(refuse)
                for name in sorted(allow):
                    rule(f, seccomp.ALLOW, name)
            filters.append(f)  # the last: loading the others needs calls it may not allow
        for f in filters:
            f.load()
    os.execve(plan["command"][0], plan["command"], plan["env"])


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
            f.write(re.sub(r"(?<![\w/])" + re.escape(PREFIX), root + PREFIX, text))  # not the data folder's
        # It also opens the unit's Documentation=: the package's own manual page.
        r = run(["systemd-analyze", "verify", unit], env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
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

    def test_desktop_entry_starts_the_installed_program_with_its_theme_icon(self):
        root = self.unpack()
        entry = read_ini(os.path.join(root, ENTRY))["Desktop Entry"]
        self.assertEqual((entry["Type"], entry["Name"], entry["Name[ko]"]), ("Application", "Selvarin", "셀바린"))
        self.assertEqual(entry["Exec"], PREFIX + "/selvarin")
        self.assertTrue(os.access(root + entry["Exec"], os.X_OK))
        self.assertEqual(entry["Categories"].split(";")[:2], ["Office", "MedicalSoftware"])
        # The window's WM_CLASS is ("selvarin", "Selvarin"), from the executable's name.
        self.assertEqual(entry["StartupWMClass"], "Selvarin")
        # A theme icon, found by name in hicolor, in every size and square.
        self.assertEqual(entry["Icon"], "selvarin")
        for size in ICON_SIZES:
            with self.subTest(size=size):
                with open(os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/selvarin.png" % (size, size)), "rb") as f:
                    head = f.read(26)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
                self.assertEqual((width, height, depth, colour), (size, size, 8, 6))  # 8-bit RGBA

    def test_debian_s_checkers_pass_the_package(self):
        root = self.unpack()
        with self.subTest(checker="lintian"):
            r = run(["lintian", "--display-info", self.deb], timeout=900)
            tags = re.findall(r"^([A-Z]): selvarin(?: [a-z]+)?: (\S+)(.*)$", r.stdout, re.M)
            self.assertIn(r.returncode, (0, 1), r.stderr)  # 1: it found errors, which the next line shows
            # An override that matches nothing shows as the tag unused-override.
            expected = lintian_build_flag_tags()
            unexpected = [t for t in tags if t[0] != "I" or t[1] not in expected]
            self.assertEqual(unexpected, [], r.stdout)
        with self.subTest(checker="desktop-file-validate"):
            r = run(["desktop-file-validate", os.path.join(root, ENTRY)])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # Hints only (another category beside MedicalSoftware), no error or warning.
            self.assertEqual([l for l in (r.stdout + r.stderr).splitlines() if ": hint: " not in l], [])
        with self.subTest(checker="appstreamcli"):
            r = run(["appstreamcli", "validate", "--no-net", "--no-color", os.path.join(root, METAINFO)])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotRegex(r.stdout, r"(?m)^[EW]:")
        with self.subTest(checker="systemd-analyze security"):
            unit = os.path.join(root, "lib/systemd/system", UNIT)
            r = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", "--threshold=20", unit])
            score = re.search(r"Overall exposure level for %s: (\d+\.\d)" % re.escape(UNIT), r.stdout)
            self.assertIsNotNone(score, r.stdout + r.stderr)
            self.assertLessEqual(float(score.group(1)), 2.0, r.stdout)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_debian_documents_name_this_version(self):
        root = self.unpack()
        version = run(["dpkg-deb", "-f", self.deb, "Version"]).stdout.strip()
        upstream, _, revision = version.rpartition("-")
        self.assertTrue(upstream and revision, version)  # not a native version: the changelog is .Debian
        with open(os.path.join(root, DOC, "copyright"), encoding="utf-8") as f:
            self.assertEqual(f.readline(), "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
        for path in [DOC + "/changelog.Debian.gz", *MANUALS]:
            with self.subTest(path=path):
                with open(os.path.join(root, path), "rb") as f:
                    head = f.read(10)
                # gzip -9n: no file name, no time, the best compression.
                self.assertEqual((head[:3], head[3] & 0x08, head[4:8], head[8]), (b"\x1f\x8b\x08", 0, b"\0\0\0\0", 2))
        with gzip.open(os.path.join(root, DOC, "changelog.Debian.gz"), "rt", encoding="utf-8") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("selvarin (%s) " % version), changelog.splitlines()[0])
        self.assertRegex(changelog, r"\n -- .+ <[^@ ]+@[^@ ]+>  \w{3}, \d{2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\n")
        info = ET.parse(os.path.join(root, METAINFO)).getroot()
        self.assertEqual(info.findtext("id"), DESKTOP_ID)
        self.assertEqual(info.find("launchable").text, os.path.basename(ENTRY))
        self.assertEqual(info.find("releases/release").get("version"), upstream)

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

    def maintainer_script(self, name, args, systemd_running, layout=None, statoverride=None):
        """Runs a maintainer script with fake account, statoverride and service
        tools (and the system's own others) in a mount namespace of its own, where
        /run says whether systemd runs and /opt and /var/opt are the layout's (the
        package unpacked into a scratch root, unless given). No account exists yet
        to getent; no statoverride is set, unless `statoverride` is what
        `dpkg-statoverride --list` prints."""
        layout = layout or Layout(self, self.deb)
        fakes = Fakes(tempfile.mkdtemp(dir=self.work),
                      ["getent", "addgroup", "adduser", "dpkg-statoverride", "systemctl", "deb-systemd-invoke"])
        fail = "getent"
        if statoverride is None:
            fail += " dpkg-statoverride:--list"
        else:
            fakes.answer("dpkg-statoverride", statoverride)
        script = os.path.join(self.control, name)
        inner = 'mount -t tmpfs none /run && { [ -z "$RUNNING" ] || mkdir -p /run/systemd/system; } && exec "$@"'
        env = fakes.env(fail=fail)
        env["RUNNING"] = "1" if systemd_running else ""
        path = fakes.dir + ":/usr/sbin:/usr/bin:/sbin:/bin"
        env["PATH"] = path
        r = run(layout.ns(["/bin/sh", "-c", inner, "sh", "env", "PATH=" + path, script, *args]), env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return fakes.calls(), r.stdout, layout

    def test_maintainer_scripts_never_enable_or_start_the_service(self):
        cases = [
            # script, arguments, systemd running, calls of the service manager expected
            ("postinst", ["configure", ""], True, ["systemctl daemon-reload"]),
            ("postinst", ["configure", ""], False, []),
            ("postinst", ["configure", "0.0.9"], True,
             ["systemctl daemon-reload", "deb-systemd-invoke try-restart " + UNIT]),
            ("prerm", ["remove"], True, ["deb-systemd-invoke stop " + UNIT, "systemctl disable " + UNIT]),
            ("prerm", ["remove"], False, ["systemctl disable " + UNIT]),
            ("prerm", ["upgrade", "0.2.0"], True, []),
            ("postrm", ["remove"], True, ["systemctl daemon-reload"]),
            ("postrm", ["upgrade", "0.2.0"], True, []),
        ]
        for name, args, running, expected in cases:
            with self.subTest(script=name, args=args, systemd=running):
                self.setUp()
                calls, _, _ = self.maintainer_script(name, args, running)
                manager = [c for c in calls if c.startswith(("systemctl ", "deb-systemd-invoke "))]
                self.assertEqual(manager, expected)

    def test_postinst_creates_the_account_and_tells_who_to_add(self):
        calls, out, _ = self.maintainer_script("postinst", ["configure", ""], False)
        self.assertIn("addgroup --quiet --system selvarin", calls)
        adduser = [c for c in calls if c.startswith("adduser ")]
        self.assertEqual(len(adduser), 1, calls)
        for part in ("--system", "--ingroup selvarin", "--shell /usr/sbin/nologin", " selvarin"):
            self.assertIn(part, adduser[0])
        # The installation folder keeps the package's root:root 0755: no override.
        self.assertEqual([c for c in calls if c.startswith("dpkg-statoverride") and "--list" not in c], [])
        self.assertIn("sudo adduser <사용자> selvarin", out)

    def assert_laid_out(self, layout):
        """The installation folder root's alone, with root's links into the group's data folder."""
        base, data = layout.base, layout.data
        st = os.lstat(base)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o755))
        for name in PROGRAM_FILES:
            st = os.lstat(os.path.join(base, name))
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            self.assertEqual((st.st_uid, st.st_mode & 0o022), (0, 0), name)
        st = os.stat(data)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, GROUP, 0o2775))
        for name in DATA_FILES + DATA_FOLDERS:
            link = os.path.join(base, name)
            self.assertEqual((os.readlink(link), os.lstat(link).st_uid), (DATA + "/" + name, 0), name)
        for name in DATA_FOLDERS:
            st = os.lstat(os.path.join(data, name))
            self.assertTrue(stat.S_ISDIR(st.st_mode), name)
            self.assertEqual((st.st_gid, stat.S_IMODE(st.st_mode)), (GROUP, 0o2770), name)
        # Whoever may open the lock may hold it: the group alone.
        lock = os.lstat(os.path.join(base, ".sv-setup.lock"))
        self.assertTrue(stat.S_ISREG(lock.st_mode))
        self.assertEqual((lock.st_uid, lock.st_gid, stat.S_IMODE(lock.st_mode)), (0, GROUP, 0o640))

    def test_postinst_gives_the_program_to_root_and_the_data_to_the_group(self):
        _, _, layout = self.maintainer_script("postinst", ["configure", ""], False)
        self.assert_laid_out(layout)
        for name in DATA_FOLDERS:  # made by the service account, which the service runs as
            self.assertEqual(os.lstat(os.path.join(layout.data, name)).st_uid, SERVICE, name)
        # Configured again (dpkg-reconfigure, a second configure): nothing changes.
        before = layout.snapshot()
        self.maintainer_script("postinst", ["configure", "0.1.0-1"], False, layout=layout)
        self.assertEqual(layout.snapshot(), before)

    def test_postinst_moves_an_earlier_version_s_data_out_of_the_program_s_folder(self):
        layout = Layout(self, self.deb)
        base, data = layout.base, layout.data
        # As an earlier version left it: the folder the group's, by a statoverride;
        # the data in it, from the members' set-ups and the service.
        os.chown(base, 0, GROUP)
        os.chmod(base, 0o2775)
        made = {  # name: (content or None for a folder, owner, mode)
            "sv_config.json": ('{"clinic_code": "SEOUL01"}', MEMBER_A, 0o644),
            "에이전트설정.json": ('{"central_key": "k"}', MEMBER_B, 0o660),
            "server_data": (None, SERVICE, 0o2770),
            "server_data/selvarin.db": ("store", MEMBER_A, 0o660),
            "secrets": (None, SERVICE, 0o2770),
            "secrets/server_private.pem": ("key", SERVICE, 0o600),
            ".sv-setup.lock": ("", MEMBER_A, 0o644),
            ".sv-tmp-Ab12Cd": ("half", MEMBER_B, 0o600),
            "에이전트설정.json.broken-20260101-000000": ("{", MEMBER_A, 0o600),
        }
        for name, (content, owner, mode) in made.items():
            path = os.path.join(base, name)
            if content is None:
                os.mkdir(path)
            else:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(content)
            os.chown(path, owner, GROUP)
            os.chmod(path, mode)
        # And something had been put where the set-up file now goes.
        os.mkdir(data)
        os.chown(data, 0, GROUP)
        os.chmod(data, 0o2775)
        with open(os.path.join(data, "sv_config.json"), "w") as f:
            f.write("stale")

        calls, out, _ = self.maintainer_script("postinst", ["configure", "0.1.0"], False, layout=layout,
                                               statoverride="root selvarin 2775 %s\n" % PREFIX)
        self.assertIn("dpkg-statoverride --remove " + PREFIX, calls)
        self.assert_laid_out(layout)
        for name, (content, owner, mode) in made.items():
            if name.startswith("."):
                continue
            with self.subTest(name=name):
                top = name.split("/")[0]
                path = os.path.join(data if top in DATA_FILES + DATA_FOLDERS else base, name)
                st = os.lstat(path)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (owner, mode))
                if content is not None:
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(f.read(), content)
        aside = glob.glob(os.path.join(data, "sv_config.json.before-*"))
        self.assertEqual(len(aside), 1, os.listdir(data))
        with open(aside[0]) as f:
            self.assertEqual(f.read(), "stale")
        self.assertIn(os.path.basename(aside[0]), out)
        # An unfinished write's temporary file goes; what else a member left is named.
        self.assertFalse(os.path.lexists(os.path.join(base, ".sv-tmp-Ab12Cd")))
        self.assertIn("에이전트설정.json.broken-20260101-000000", out)

    def test_purge_takes_the_links_and_keeps_the_data(self):
        _, _, layout = self.maintainer_script("postinst", ["configure", ""], False)
        with open(os.path.join(layout.data, "sv_config.json"), "w") as f:
            f.write("{}")
        # dpkg has taken the program's files by then.
        for name in PROGRAM_FILES + ("설치_서비스.sh", "install-service.sh"):
            os.unlink(os.path.join(layout.base, name))
        self.maintainer_script("postrm", ["purge"], False, layout=layout)
        self.assertFalse(os.path.lexists(layout.base))
        self.assertTrue(os.path.isfile(os.path.join(layout.data, "sv_config.json")))
        for name in DATA_FOLDERS:
            self.assertTrue(os.path.isdir(os.path.join(layout.data, name)))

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
        wait_until(lambda: proc.poll() is not None or http_status(url + "/health") == 200, 60,
                   step=0.2, what="the service's /health")
        self.assertIsNone(proc.poll(), "the service ended early")
        self.assertEqual(http_status(url + "/admin/login"), 200)
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)
        self.assertLess(time.monotonic() - started, 15)

    # What a member of the group tries on the program's files, run as that member:
    # each attempt and the error it met ("done" when it succeeded).
    TRIES = r'''
import errno, json, os, sys
base, out = sys.argv[1], {}
def attempt(what, act):
    try:
        act()
        out[what] = "done"
    except OSError as e:
        out[what] = errno.errorcode[e.errno]
for name in ("selvarin", "sv_local.so", "selvarin_desktop.so"):
    path = os.path.join(base, name)
    attempt(name + ": write", lambda: open(path, "r+b").close())
    attempt(name + ": rename", lambda: os.rename(path, path + ".old"))
    attempt(name + ": delete", lambda: os.unlink(path))
    attempt(name + ": put a link in its place", lambda: os.symlink("/bin/true", path + ".new"))
attempt("a program beside them", lambda: open(os.path.join(base, "selvarin_agent.exe"), "x").close())
attempt("a folder beside them", lambda: os.mkdir(os.path.join(base, "local")))
attempt("sv_config.json: move the link", lambda: os.rename(os.path.join(base, "sv_config.json"), base + "/x"))
attempt("server_data: delete the link", lambda: os.unlink(os.path.join(base, "server_data")))
attempt("the folder: open it up", lambda: os.chmod(base, 0o777))
print(json.dumps(out))
'''

    # Which folders a command in the service's sandbox may write to.
    PROBE = 'for d in "$@"; do if touch "$d/.sv-probe" 2>/dev/null; then rm -f "$d/.sv-probe"; ' \
            'echo "$d writable"; else echo "$d read-only"; fi; done'

    def member_sets_up(self, layout, member, name, uid, port, refused=None):
        """A server set-up by `member` of the group, with the console wizard of
        the program as the package installed it; or, with `refused`, one that
        stops with that text and changes nothing."""
        answers = ["1", "", "seoul01", name, str(port), "n", uid, "password123"]
        cmd = layout.ns(as_user(member, member) + ["sh", "-c", 'umask 000; exec "$@"', "sh",
                                                    PREFIX + "/selvarin", "--setup"])
        before = layout.snapshot()
        r = subprocess.run(cmd, input=("\n".join(answers) + "\n").encode(), capture_output=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.work})
        out = r.stdout.decode() + r.stderr.decode()
        if refused:
            self.assertEqual(r.returncode, 1, out)
            self.assertIn(refused, out)
            self.assertEqual(layout.snapshot(), before)
            return
        self.assertEqual(r.returncode, 0, out)
        self.assertIn("설치 완료", out)
        with open(os.path.join(layout.data, "sv_config.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["clinic_name"], name)
        for file in ("sv_config.json", "에이전트설정.json"):
            self.assertEqual(os.stat(os.path.join(layout.data, file)).st_uid, member, file)

    def test_members_share_the_data_and_cannot_change_the_program(self):
        # The package as installed: the postinst's layout, in a scratch root. Two
        # members of the group set up in turn, each replacing what the other
        # wrote; the unit's steps and the service run in the unit's sandbox
        # between two set-ups; no member can change, move or add a program file.
        _, _, layout = self.maintainer_script("postinst", ["configure", ""], False)
        base, data = layout.base, layout.data
        program = sorted(os.listdir(base))
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.work}
        port = free_port()

        r = run(layout.ns(as_user(MEMBER_A, MEMBER_A) + [sys.executable, "-I", "-c", self.TRIES, PREFIX]), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        for what, outcome in json.loads(r.stdout).items():
            with self.subTest(attempt=what):
                self.assertIn(outcome, ("EACCES", "EPERM"))

        def set_up(member, name, uid):
            self.member_sets_up(layout, member, name, uid, port)
            # Everything it wrote went through the links: nothing new beside the program.
            self.assertEqual(sorted(os.listdir(base)), program)

        set_up(MEMBER_A, "서울치과", "admin")
        # What others could reach at once: nothing but through a folder closed to them.
        for path in DATA_FOLDERS:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(data, path)).st_mode), 0o2770, path)
        agent = os.stat(os.path.join(data, "에이전트설정.json"))
        self.assertEqual((stat.S_IMODE(agent.st_mode), agent.st_gid), (0o660, GROUP))
        # The key is the first member's until the service has taken it over: the
        # other member's set-up will not adopt a key another account could have
        # planted, and says so.
        key = os.path.join(data, "secrets", "server_private.pem")
        self.member_sets_up(layout, MEMBER_B, "서울치과 본원", "boss", port,
                            refused=PREFIX + "/secrets/server_private.pem 파일이 다른 사용자(member-a)의 것이어서")

        settings = unit_service_lines(layout.root)
        umask = int(dict(settings)["UMask"], 8)
        self.assertEqual(umask & 0o007, 0o007, "the service's files are not for others")
        staging = tempfile.mkdtemp(dir=self.work)

        def unit_steps():
            for key_, value in settings:
                if key_ == "ExecStartPre":
                    cmd, _ = sandboxed(layout, settings, value, staging)
                    r = run(cmd, env=sandbox_env())
                    self.assertEqual(r.returncode, 0, value + "\n" + r.stderr)  # each has its folder to work on
        unit_steps()
        ks = os.lstat(key)
        self.assertEqual((ks.st_uid, ks.st_gid, stat.S_IMODE(ks.st_mode)), (SERVICE, GROUP, 0o600))
        # The other member replaces the files the first one made.
        set_up(MEMBER_B, "서울치과 본원", "boss")
        unit_steps()

        # The store and the key's folder, and nothing else of the system: the
        # data folder is the service group's to write but for the sandbox.
        folders = {DATA + "/server_data": "writable", DATA + "/secrets": "writable", DATA: "read-only",
                   PREFIX: "read-only", "/etc": "read-only", "/tmp": "writable"}
        cmd, _ = sandboxed(layout, settings, ["/bin/sh", "-c", self.PROBE, "sh", *folders], staging)
        r = run(cmd, env=sandbox_env())
        self.assertEqual(r.stdout.splitlines(), ["%s %s" % kv for kv in folders.items()], r.stderr)

        log = open(os.path.join(self.work, "service.log"), "wb")
        self.addCleanup(log.close)
        cmd, _ = sandboxed(layout, settings, dict(settings)["ExecStart"], staging)
        proc = subprocess.Popen(cmd, env=sandbox_env(), stdout=log, stderr=log, start_new_session=True)

        def stop():
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(5)
        self.addCleanup(stop)
        wait_until(lambda: proc.poll() is not None or http_status("http://127.0.0.1:%d/health" % port) == 200, 60,
                   step=0.2, what="the service's /health")
        self.assertIsNone(proc.poll(), "the service ended early")
        # The owner account the second member made, read from the store.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.addCleanup(conn.close)
        origin = "http://127.0.0.1:%d" % port
        conn.request("POST", "/admin/login", body="user_id=boss&password=password123",
                     headers={"Content-Type": "application/x-www-form-urlencoded", "Origin": origin})
        answer = conn.getresponse()
        answer.read()
        self.assertIn(answer.status, (302, 303))
        self.assertTrue((answer.getheader("Set-Cookie") or "").strip(), answer.getheaders())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)

        # A later set-up by the first member writes to the store the service account now owns.
        set_up(MEMBER_A, "서울치과 분원", "admin2")
        for folder in DATA_FOLDERS:
            for top, dirs, files in os.walk(os.path.join(data, folder)):
                for name in [top] + [os.path.join(top, f) for f in files]:
                    self.assertEqual(os.lstat(name).st_mode & 0o007, 0, name)
        key = os.stat(os.path.join(data, "secrets", "server_private.pem"))
        self.assertEqual((stat.S_IMODE(key.st_mode), key.st_uid), (0o600, SERVICE))

    def test_the_system_s_service_manager_runs_the_unit_in_its_sandbox(self):
        # The package as installed and set up by a member of the group; then its
        # own script enables and starts the unit under this machine's systemd,
        # which runs the unit's steps and the service in the sandbox it describes.
        _, _, layout = self.maintainer_script("postinst", ["configure", ""], False)
        port = free_port()
        self.member_sets_up(layout, MEMBER_A, "서울치과", "admin", port)
        manager = ServiceManager(self, layout)

        def status():
            return manager.run(["systemctl", "status", "--no-pager", UNIT]).stdout + manager.output()
        r = manager.run([layout.root + SCRIPT])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + status())
        self.assertIn("자동 시작", r.stdout)
        self.assertEqual(manager.show(UNIT, "UnitFileState"), "enabled")
        health = "http://127.0.0.1:%d/health" % port
        wait_until(lambda: http_status(health) == 200 or manager.show(UNIT, "ActiveState") == "failed", 30,
                   step=0.2, what="the service's /health")
        self.assertEqual(manager.show(UNIT, "ActiveState"), "active", status())

        # The sandbox as the kernel reports it for the service's process.
        pid = manager.show(UNIT, "MainPID")
        proc = dict(l.split(":", 1) for l in manager.run(["cat", "/proc/%s/status" % pid]).stdout.splitlines())
        self.assertEqual(proc["Uid"].split(), [str(SERVICE)] * 4)
        self.assertEqual(proc["Gid"].split(), [str(GROUP)] * 4)
        self.assertEqual(proc["NoNewPrivs"].strip(), "1")
        self.assertEqual(proc["Seccomp"].strip(), "2")
        for caps in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
            self.assertEqual(int(proc[caps], 16), 0, caps)
        mounts = {}
        for line in manager.run(["cat", "/proc/%s/mountinfo" % pid]).stdout.splitlines():
            fields = line.split()
            mounts[fields[4]] = fields[5].split(",")  # the last mount on a point is the one in force
        self.assertIn("ro", mounts["/"])
        for folder in DATA_FOLDERS:
            self.assertIn("rw", mounts[DATA + "/" + folder], folder)
        self.assertIn("rw", mounts["/tmp"])  # a private one
        # The unit's first step gave the store and the key to the service account.
        for folder in DATA_FOLDERS:
            for top, _, files in os.walk(os.path.join(layout.data, folder)):
                for name in [top] + [os.path.join(top, f) for f in files]:
                    self.assertEqual(os.lstat(name).st_uid, SERVICE, name)

        # The store open for writing: on a read-only mount the kernel would have
        # refused that open (EROFS), and the service would not have started.
        fds = manager.run(["find", "/proc/%s/fd" % pid, "-lname", "*/server_data/selvarin.db"]).stdout.split()
        self.assertTrue(fds, "the service does not hold its store open")
        fdinfo = manager.run(["cat", fds[0].replace("/fd/", "/fdinfo/")]).stdout
        flags = int(re.search(r"^flags:\s*([0-7]+)", fdinfo, re.M).group(1), 8)
        self.assertEqual(flags & os.O_ACCMODE, os.O_RDWR, fdinfo)
        # A login checks the account the set-up wrote to the store.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("POST", "/admin/login", body="user_id=admin&password=password123",
                     headers={"Content-Type": "application/x-www-form-urlencoded",
                              "Origin": "http://127.0.0.1:%d" % port})
        answer = conn.getresponse()
        answer.read()
        self.assertIn(answer.status, (302, 303))
        self.assertTrue((answer.getheader("Set-Cookie") or "").strip(), answer.getheaders())

        r = manager.run(["systemctl", "stop", UNIT])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(manager.show(UNIT, "Result"), "success", status())

    # A member of the group swaps the store's folder for a link to the key's, for
    # the unit's step, run as root, to give the store's rights to the key.
    SWAP = 'mv -T -- "$1/server_data" "$1/server_data.old" && ln -s -- "$1/secrets" "$1/server_data"'

    def member_can_read(self, layout, member, path):
        r = run(layout.ns(as_user(member, member) + ["sh", "-c", 'cat -- "$1" >/dev/null', "sh", path]))
        return r.returncode == 0

    def test_the_unit_s_step_refuses_a_link_in_place_of_the_store(self):
        _, _, layout = self.maintainer_script("postinst", ["configure", ""], False)
        port = free_port()
        self.member_sets_up(layout, MEMBER_A, "서울치과", "admin", port)
        key = DATA + "/secrets/server_private.pem"
        r = run(layout.ns(as_user(MEMBER_A, MEMBER_A) + ["sh", "-c", self.SWAP, "sh", DATA]))
        self.assertEqual(r.returncode, 0, r.stderr)

        # The step itself, as the service manager runs it: refused, named, and
        # the status stops the start.
        settings = unit_service_lines(layout.root)
        (line,) = [v for k, v in settings if k == "ExecStartPre"]
        cmd, flags = sandboxed(layout, settings, line, tempfile.mkdtemp(dir=self.work))
        self.assertEqual(flags, "+")
        r = run(cmd, env=sandbox_env())
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(DATA + "/server_data: 폴더가 아니라 다른 사용자가 만든 링크이거나 파일이어서 서비스에 넘기지 않았습니다",
                      r.stderr)
        self.assertTrue(os.path.islink(os.path.join(layout.data, "server_data")))
        self.assertEqual(os.lstat(os.path.join(layout.data, "server_data")).st_uid, MEMBER_A)
        st = os.lstat(os.path.join(layout.data, "secrets", "server_private.pem"))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (SERVICE, 0o600))
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(layout.data, "secrets")).st_mode), 0o2770)
        for member in (MEMBER_A, MEMBER_B):
            self.assertFalse(self.member_can_read(layout, member, key), member)

        # Another member's own folder in its place is refused the same way.
        r = run(layout.ns(as_user(MEMBER_B, MEMBER_B) + ["sh", "-c", 'rm -- "$1/server_data" && mkdir -- "$1/server_data"',
                                                          "sh", DATA]))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(cmd, env=sandbox_env())
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(DATA + "/server_data: 서비스 계정이 아닌 사용자(%d)의 폴더여서" % MEMBER_B, r.stderr)
        self.assertEqual(os.lstat(os.path.join(layout.data, "server_data")).st_uid, MEMBER_B)

        # The administrator's own link, to a store kept elsewhere, is followed.
        elsewhere = os.path.join(self.work, "bigger-disk")
        os.makedirs(os.path.join(elsewhere, "store"))
        with open(os.path.join(elsewhere, "store", "selvarin.db"), "w") as f:
            f.write("db")
        os.chmod(self.work, 0o755)
        os.chmod(elsewhere, 0o755)
        os.chown(os.path.join(elsewhere, "store", "selvarin.db"), MEMBER_B, GROUP)
        shutil.rmtree(os.path.join(layout.data, "server_data"))
        os.symlink(os.path.join(elsewhere, "store"), os.path.join(layout.data, "server_data"))
        r = run(cmd, env=sandbox_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        db = os.stat(os.path.join(elsewhere, "store", "selvarin.db"))
        self.assertEqual((db.st_uid, stat.S_IMODE(db.st_mode)), (SERVICE, 0o660))

    def test_the_system_s_service_manager_does_not_start_on_a_swapped_store(self):
        # The same swap under this machine's systemd, as the red team saw it.
        _, _, layout = self.maintainer_script("postinst", ["configure", ""], False)
        port = free_port()
        self.member_sets_up(layout, MEMBER_A, "서울치과", "admin", port)
        key = DATA + "/secrets/server_private.pem"
        r = run(layout.ns(as_user(MEMBER_A, MEMBER_A) + ["sh", "-c", self.SWAP, "sh", DATA]))
        self.assertEqual(r.returncode, 0, r.stderr)
        manager = ServiceManager(self, layout)
        r = manager.run([layout.root + SCRIPT])
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("등록하지 못했습니다", r.stderr)
        self.assertNotEqual(manager.show(UNIT, "ActiveState"), "active")
        self.assertEqual(manager.show(UNIT, "ExecMainPID"), "0")  # the service itself never ran
        self.assertNotEqual(http_status("http://127.0.0.1:%d/health" % port), 200)
        st = os.lstat(os.path.join(layout.data, "secrets", "server_private.pem"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        for member in (MEMBER_A, MEMBER_B):
            self.assertFalse(self.member_can_read(layout, member, key), member)
        self.assertTrue(os.path.islink(os.path.join(layout.data, "server_data")))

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
