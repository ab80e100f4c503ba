"""How large a picture may be: half of the machine's available memory, half of the memory
limit of the control group where that is lower, and the checker's -m below both. The limit is
read from files of the test's own, never the machine's: one limit file
(PAVIX_MEMORY_LIMIT_FILE), or a folder laid out as /proc and /sys are (PAVIX_SYSTEM_ROOT), which
the lookup walks as it walks the machine's: the hierarchies mounted, the process's groups in
each, the limit files of each group and its parents, and MemAvailable."""
import io
import os
import tempfile
import unittest

from PIL import Image

import readerlib

MIB = 1 << 20
UNLIMITED_V1 = str(9223372036854771712)

# /proc/self/mountinfo lines: a v2 hierarchy, v1 hierarchies with and without the memory
# controller, and the root file system.
ROOT_FS = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw"
V2 = "35 24 0:30 {root} /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate"
V1_MEMORY = ("40 30 0:35 {root} /sys/fs/cgroup/memory rw,nosuid shared:20 - cgroup cgroup "
             "rw,memory")
V1_CPU = "41 30 0:36 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct"
MEMINFO = "MemTotal:       {total} kB\nMemFree:        1024 kB\nMemAvailable:   {kib} kB\n"
PLENTY = 64 << 20  # KiB available: 64 GiB


def lay_out(root, mounts, groups, limits, available_kib=PLENTY):
    """A system root: mountinfo lines, /proc/self/cgroup lines, {path: content} of limit files
    (paths from the root, e.g. sys/fs/cgroup/job/memory.max), and MemAvailable."""
    for path, content in [("proc/self/mountinfo", "\n".join([ROOT_FS] + mounts) + "\n"),
                          ("proc/self/cgroup", "\n".join(groups) + "\n"),
                          ("proc/meminfo", MEMINFO.format(total=2 * available_kib,
                                                          kib=available_kib))] + \
            list(limits.items()):
        path = os.path.join(root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)


class AllowanceTest(unittest.TestCase):
    def test_the_lowest_limit_decides(self):
        with tempfile.TemporaryDirectory() as tmp:
            pictures = {}
            for w, h in ((2048, 1024), (2048, 2048)):  # 8 and 16 MiB of RGBA
                pictures[w, h] = os.path.join(tmp, f"{w}x{h}.png")
                Image.new("RGB", (w, h), (10, 20, 30)).save(pictures[w, h])
            limit_file = os.path.join(tmp, "memory.max")
            cases = [
                # limit file content (None: no file), options, picture, allowance in MiB
                # (None: read)
                (b"20971520\n", (), (2048, 1024), None),
                (b"20971520\n", (), (2048, 2048), 10),
                (b"max\n", (), (2048, 2048), None),  # v2 without a limit
                (b"9223372036854771712\n", (), (2048, 2048), None),  # v1 without a limit
                (None, (), (2048, 2048), None),
                (b"not a number\n", (), (2048, 2048), None),
                (b"20971520\n", ("-m", "4"), (2048, 1024), 4),
                (b"12582912\n", ("-m", "100"), (2048, 1024), 6),
            ]
            for content, options, size, allowance in cases:
                with self.subTest(content=content, options=options, size=size):
                    if content is None:
                        if os.path.exists(limit_file):
                            os.remove(limit_file)
                    else:
                        with open(limit_file, "wb") as f:
                            f.write(content)
                    result = readerlib.check(pictures[size], *options,
                                             env={"PAVIX_MEMORY_LIMIT_FILE": limit_file})
                    if allowance is None:
                        self.assertEqual(result.status, 0, result.log)
                        continue
                    self.assertEqual(result.status, 2, result.log)
                    need = size[0] * size[1] * 4 // MIB
                    self.assertIn(f"read_png: image of {size[0]}x{size[1]} pixels needs {need} MiB"
                                  f", more than the {allowance} MiB a picture may take on this "
                                  "machine\n", result.log)

    def test_the_machines_lookup(self):
        """The lookup of the control groups and of MemAvailable, on files laid out as the
        machine's: a 16 MiB picture is refused with the allowance found, or read (None)."""
        cases = [
            # name, mountinfo lines, /proc/self/cgroup lines, limit files, MemAvailable in KiB,
            # allowance in MiB
            ("v2, the process's own group", [V2.format(root="/")], ["0::/wall.slice/job"],
             {"sys/fs/cgroup/memory.max": "max\n",
              "sys/fs/cgroup/wall.slice/memory.max": "max\n",
              "sys/fs/cgroup/wall.slice/job/memory.max": f"{20 * MIB}\n"}, PLENTY, 10),
            ("v2, a parent's limit is lower", [V2.format(root="/")], ["0::/wall.slice/job"],
             {"sys/fs/cgroup/wall.slice/memory.max": f"{24 * MIB}\n",
              "sys/fs/cgroup/wall.slice/job/memory.max": f"{60 * MIB}\n"}, PLENTY, 12),
            ("v2 without limits: MemAvailable", [V2.format(root="/")], ["0::/job"],
             {"sys/fs/cgroup/job/memory.max": "max\n"}, 28 * 1024, 14),
            ("v2 limit, less available", [V2.format(root="/")], ["0::/job"],
             {"sys/fs/cgroup/job/memory.max": f"{30 * MIB}\n"}, 22 * 1024, 11),
            ("v2, a sibling's limit is not ours", [V2.format(root="/")], ["0::/a/job"],
             {"sys/fs/cgroup/a/other/memory.max": f"{20 * MIB}\n",
              "sys/fs/cgroup/a/job/memory.max": "max\n"}, PLENTY, None),
            ("v2 mounted at the group (a container)", [V2.format(root="/box")],
             ["0::/box/job"], {"sys/fs/cgroup/job/memory.max": f"{26 * MIB}\n",
                               "sys/fs/cgroup/memory.max": "max\n"}, PLENTY, 13),
            ("v2 mount of another part of the tree", [V2.format(root="/elsewhere")],
             ["0::/box/job"], {"sys/fs/cgroup/box/job/memory.max": f"{20 * MIB}\n"},
             PLENTY, None),
            ("v1 memory hierarchy", [V1_CPU, V1_MEMORY.format(root="/")],
             ["5:cpu,cpuacct:/other", "4:memory:/job", "0::/"],
             {"sys/fs/cgroup/memory/memory.limit_in_bytes": UNLIMITED_V1 + "\n",
              "sys/fs/cgroup/memory/job/memory.limit_in_bytes": f"{18 * MIB}\n",
              "sys/fs/cgroup/cpu,cpuacct/other/memory.limit_in_bytes": f"{4 * MIB}\n"},
             PLENTY, 9),
            ("v1 without a limit", [V1_MEMORY.format(root="/")], ["4:memory:/job"],
             {"sys/fs/cgroup/memory/job/memory.limit_in_bytes": UNLIMITED_V1 + "\n"},
             PLENTY, None),
            ("hybrid: the lower of v1 and v2", [V1_MEMORY.format(root="/"), V2.format(root="/")],
             ["4:memory:/job", "0::/job"],
             {"sys/fs/cgroup/memory/job/memory.limit_in_bytes": f"{30 * MIB}\n",
              "sys/fs/cgroup/job/memory.max": f"{22 * MIB}\n"}, PLENTY, 11),
            ("no hierarchy mounted: MemAvailable", [], ["0::/job"], {}, 20 * 1024, 10),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            picture = os.path.join(tmp, "2048x2048.png")
            Image.new("RGB", (2048, 2048), (10, 20, 30)).save(picture)
            for n, (name, mounts, groups, limits, available, allowance) in enumerate(cases):
                with self.subTest(name):
                    root = os.path.join(tmp, f"root{n}")
                    lay_out(root, mounts, groups, limits, available)
                    result = readerlib.check(picture, env={"PAVIX_SYSTEM_ROOT": root})
                    if allowance is None:
                        self.assertEqual(result.status, 0, result.log)
                        continue
                    self.assertEqual(result.status, 2, result.log)
                    self.assertIn("read_png: image of 2048x2048 pixels needs 16 MiB, more than "
                                  f"the {allowance} MiB a picture may take on this machine\n",
                                  result.log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
