"""Runs one program with a private X server (Mesa's software renderer): with_x.py PROGRAM [ARGS]."""

import subprocess
import sys

from xserver import XServer

with XServer() as xs:
    sys.exit(subprocess.run(sys.argv[1:], env=xs.env(), timeout=240)  # inside the test's own time limit, so the X server is always ended.returncode)
