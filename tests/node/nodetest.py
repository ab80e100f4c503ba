"""Shared set-up for the node's integration tests."""

import os
import shutil
import tempfile
import unittest

BUILD = os.environ.get("WALL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
HEADLESS = os.path.join(BUILD, "bin", "pavix_headless")


class NodeTest(unittest.TestCase):
    """Each test runs in a fresh folder of its own, where the job writes its logs."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="node-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path
