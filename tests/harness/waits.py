"""Waiting for what a test expects to come.

A wait exists to catch what never comes, not to time what comes slowly: the
limit is generous (the machine running the tests is loaded, Wine starts
slowly) and the wait ends as soon as the condition holds.
"""

import inspect
import time

WAIT = 60  # seconds: long enough for Wine's first start on a loaded machine


class WaitTimeout(AssertionError):
    """What was waited for did not come in time; a test failure like any assertion."""


def _described(pred):
    # The predicate's own source line names it well enough when no words were given.
    try:
        text = " ".join(inspect.getsource(pred).split())
    except (OSError, TypeError):
        text = getattr(pred, "__qualname__", repr(pred))
    code = getattr(pred, "__code__", None)
    where = " (%s:%d)" % (code.co_filename.rsplit("/", 1)[-1], code.co_firstlineno) if code else ""
    return (text[:200] + "..." if len(text) > 200 else text) + where


def wait_until(pred, timeout=WAIT, step=0.1, what=None):
    """pred()'s first true value, asked every `step` seconds. After `timeout`
    seconds (pred is asked at the end too) fails with WaitTimeout naming
    `what`: a text, or a function that gives one at that moment (to show what
    was seen instead); without it, pred's source."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        left = end - time.monotonic()
        if left <= 0:
            break
        time.sleep(min(step, left))
    if what is None:
        what = _described(pred)
    elif callable(what):
        what = what()
    raise WaitTimeout("timed out after %g s waiting for %s" % (timeout, what))
