"""Runs one program with a private X server (Mesa's software renderer): with_x.py PROGRAM [ARGS]."""

import subprocess
import sys

from xserver import XServer

with XServer() as xs:
    sys.exit(subprocess.run(sys.argv[1:], env=xs.env(), timeout=600).returncode)
