"""How a test script ends, so that CTest tells passed from skipped: every test script that can
skip a case ends with `main()`. A run in which something was skipped and nothing failed exits
with SKIP_CODE, which the CMake test definitions give CTest as the tests' skip code. Where every
case must run (CI runs as root, with every package), WALL_NO_SKIPS=1 makes a skip a failure."""

import os
import sys
import unittest

SKIP_CODE = 77


def exit_code(result):
    """The exit status for a finished unittest run."""
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print(f"skipped: {test.id()}: {reason}", file=sys.stderr)
        return 1 if os.environ.get("WALL_NO_SKIPS") == "1" else SKIP_CODE
    return 0


def main():
    program = unittest.main(verbosity=2, exit=False)
    sys.exit(exit_code(program.result))
