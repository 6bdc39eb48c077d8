"""Ending the processes a test started."""

import subprocess

GRACE = 5  # seconds a process has to end by itself once asked to


def end(procs, grace=GRACE):
    """Asks each of `procs` to end, the last started first (a tray host before
    the window manager it docks into), then waits for each; one that is still
    running after `grace` seconds is killed and reaped."""
    procs = list(procs)
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(grace)
