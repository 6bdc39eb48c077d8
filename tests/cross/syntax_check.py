#!/usr/bin/env python3
"""Compiles sources for Windows with the mingw-w64 cross compiler, syntax only,
and lists every file that fails with its first error.

    syntax_check.py --cxx CXX --compile-commands FILE --source-dir DIR --build-dir DIR
                    --cross-include DIR --common-include DIR... --check FILE...
                    [--excluded FILE...] [--jobs N]

A source of the build takes its flags from the build's compile_commands.json,
but only what is ours: include folders inside the source or build tree and the
project's own definitions (SV_...). The rest describes this system's libraries
(their include folders under /usr/include, httplib's TLS switches, GoogleTest's
threads) and has no place in a Windows build; the cross compiler gets the
headers of the libraries it needs from --cross-include alone. A header (or a
source the build does not know) is compiled on its own with --common-include.

Files given with --excluded are known not to build for Windows (yet): they are
compiled too, and one that builds now fails the check, so that the list of
them stays true.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def own_flags(command, roots):
    """-I/-isystem folders under `roots` and -DSV_... definitions of one compile command."""
    args = shlex.split(command)
    flags = []
    i = 0
    while i < len(args):
        a, path = args[i], None
        if a in ("-I", "-isystem") and i + 1 < len(args):
            i += 1
            path = args[i]
        elif a.startswith("-isystem"):
            path = a[len("-isystem"):]
        elif a.startswith("-I"):
            path = a[len("-I"):]
        elif a.startswith("-DSV_"):
            flags.append(a)
        if path:
            path = os.path.realpath(path)
            if any(path == r or path.startswith(r + os.sep) for r in roots):
                flags.append("-I" + path)
        i += 1
    return flags


def first_error(output):
    lines = output.splitlines()
    for line in lines:
        if ": error:" in line or ": fatal error:" in line:
            return line.strip()
    return next((l.strip() for l in lines if l.strip()), "(no message)")


def compile_one(cxx, path, flags):
    if path.endswith((".hpp", ".h")):
        # Through a one-line source, so that the header is not the main file
        # (which its #pragma once would warn about).
        cmd = [cxx, "-std=c++20", "-fsyntax-only", *flags, "-x", "c++", "-"]
        stdin = '#include "%s"\n' % path
    else:
        cmd = [cxx, "-std=c++20", "-fsyntax-only", *flags, path]
        stdin = ""
    r = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    return r.returncode == 0, r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--compile-commands", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--cross-include", required=True)
    ap.add_argument("--common-include", nargs="*", default=[])
    ap.add_argument("--check", nargs="*", default=[])
    ap.add_argument("--excluded", nargs="*", default=[])
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    o = ap.parse_args()

    roots = [os.path.realpath(o.source_dir), os.path.realpath(o.build_dir)]
    try:
        with open(o.compile_commands, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        print("cross_syntax: cannot read %s: %s" % (o.compile_commands, e))
        return 1
    by_file = {}
    for e in entries:
        path = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
        command = e["command"] if "command" in e else shlex.join(e["arguments"])
        by_file.setdefault(path, command)

    base = ["-I" + os.path.realpath(o.cross_include)]
    common = ["-I" + os.path.realpath(d) for d in o.common_include]
    excluded = {os.path.realpath(p) for p in o.excluded}
    files = sorted({os.path.realpath(p) for p in o.check} | excluded)

    def rel(path):
        return os.path.relpath(path, o.source_dir) if path.startswith(roots[0] + os.sep) else path

    missing = [p for p in files if not os.path.isfile(p)]
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, o.jobs)) as pool:
        # The biggest first (roughly the slowest), so that no long one starts last.
        for p in sorted(set(files) - set(missing), key=os.path.getsize, reverse=True):
            flags = own_flags(by_file[p], roots) if p in by_file else common
            jobs[p] = pool.submit(compile_one, o.cxx, p, base + flags)
    results = {p: j.result() for p, j in jobs.items()}

    failed = [p for p, (ok, _) in results.items() if not ok and p not in excluded]
    ported = [p for p, (ok, _) in results.items() if ok and p in excluded]
    still = [p for p, (ok, _) in results.items() if not ok and p in excluded]

    print("cross_syntax: %s, %d files (%d excluded: known not to build for Windows yet)"
          % (os.path.basename(o.cxx), len(files), len(excluded)))
    for p in sorted(failed):
        print("FAILS  %s\n       %s" % (rel(p), first_error(results[p][1])))
    for p in sorted(ported):
        print("BUILDS %s, which is on the list of files that do not build for Windows: "
              "take it off SV_CROSS_EXCLUDED (tests/cross/CMakeLists.txt)" % rel(p))
    for p in sorted(missing):
        print("NO FILE %s (a generated source appears once the build has run)" % rel(p))
    for p in sorted(still):
        print("excluded %s\n       %s" % (rel(p), first_error(results[p][1])))
    bad = len(failed) + len(ported) + len(missing)
    print("cross_syntax: %s" % ("%d problem(s)" % bad if bad else "every checked file builds"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
