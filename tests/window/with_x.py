"""Runs one program with a private X server (Mesa's software renderer): with_x.py PROGRAM [ARGS]."""

import subprocess
import sys

from xserver import XServer

with XServer() as xs:
    # Within the test's own time limit, so that the X server is always ended here.
    sys.exit(subprocess.run(sys.argv[1:], env=xs.env(), timeout=240).returncode)
