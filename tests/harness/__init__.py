"""Helpers shared by the Python tests (tests/e2e, tests/windows) and bench/run,
one module per concern:

  waits      wait_until: waiting for what a test expects to come
  processes  end: ending the processes a test started
  ports      free loopback ports for servers started later
  servers    loopback HTTP servers written in the test (Recorder, page)
  display    a headless desktop: Xvfb, openbox, trayer, and reading its windows
  install    an installation folder of the Linux program and the app as a process
  e2e        the Linux end-to-end tests' base class
  wine       Windows programs under Wine on a headless desktop of their own

The tests import them as `harness.<module>`: CMake puts tests/ on PYTHONPATH
(run by hand: PYTHONPATH=tests). Only the standard library is used.
"""
