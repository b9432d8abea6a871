"""Runs code in a fresh interpreter that imports the module under test, so that
an abort or a crash fails a test instead of ending pytest, and a case that must
start from a process no other test has touched gets one."""
import os
import subprocess
import sys
import textwrap

import _taskel_lorvane as tl


def run_fresh(code, *args, env=None, timeout=300):
    """Runs `code` (dedented) with `args` as sys.argv[1:] and the variables of
    `env` added to this process's; returns the finished process (text out)."""
    e = dict(os.environ, PYTHONPATH=os.path.dirname(tl.__file__))
    e.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], env=e, capture_output=True, text=True,
                          timeout=timeout)
