"""One decoded picture per machine: the tiles of a machine map one picture that one of them
reads, every tile logs the reader's lines, and every tile ends the way the reader ends. Seen from
outside: the memory maps of the tile processes, their logs, their exit statuses."""

import io
import os
import re
import unittest

from PIL import Image

from nodetest import HEADLESS, NodeTest
from picture_memory import picture_memory
import skips
from testctl import NodeSession, node_processes, ranks_of, wait_until

EXIT_FATAL = 255  # -1 as an exit status
# Two groups of processes that MPI takes for two machines: hydra starts both "hosts" here.
TWO_MACHINES = ["-launcher", "fork", "-hosts", "127.0.0.1:3,localhost:2"]


def ppm(width, height, seed=0):
    """A raw PPM whose rows differ from each other."""
    row = bytes((x * 7 + seed) % 256 for x in range(width * 3))
    rows = b"".join(row[y % 251:] + row[:y % 251] for y in range(height))
    return b"P6\n%d %d\n255\n" % (width, height) + rows


def png(width, height):
    out = io.BytesIO()
    Image.new("RGB", (width, height), (200, 100, 50)).save(out, "PNG")
    return out.getvalue()


# A 1x1 screen with a 2x1 image on it, which the GIF reader does not take.
WIDE_GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00" + bytes(6) +
            b"\x2c\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b")


def tile_pids(job):
    """Pid of each tile by rank."""
    return {rank: pid for rank, pid in ranks_of(node_processes(job.program)).items() if rank > 0}


def held(pids):
    """What the tiles hold: each tile's picture memory file, and the bytes resident in them."""
    found = {rank: picture_memory(pid) for rank, pid in pids.items()}
    return {rank: f for rank, (f, _) in found.items()}, sum(p for _, p in found.values())


def job_pss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            total += int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1))
    return total


def reader_lines(log, rank):
    """The lines of the last load from the reader, without the tile's prefix."""
    load = log.rsplit("doCommand: File name  = ", 1)[-1]
    return [line[len(f"P[{rank}]\t"):] for line in load.splitlines()
            if re.match(r"P\[\d+\]\tread_", line)]


def ppm_lines(path, width, height):
    return [f'read_ppm: found raw ppm "{path}"', f'read_ppm: ppm "{path}" is {width}x{height}',
            f'read_ppm: ppm "{path}" has img_max = 255']


def png_lines(path, width, height):
    """The PNG reader's lines for an 8-bit RGB file, up to the picture's memory."""
    return ["read_png: Opened png file OK.", "read_png: Allocated structs OK.",
            "read_png: Read file up to image data OK.", "read_png: Queried info structure OK.",
            f'read_png: png "{path}" is {width}x{height} with bit depth= 8 and color type= 2',
            "read_png: Color type RGB converted to 8 bit, rbg, alpha",
            "read_png: Input transformations OK."]


class MachinePictureTest(NodeTest):
    def load(self, s, path, count):
        s.command("7061 " + path, timeout=60)
        s.wait_tiles(lambda log: log.count("Command #7061 received") == count, 60)

    def test_tiles_of_a_machine_hold_one_picture(self):
        sizes = [(2048, 1536), (2048, 2048)]
        files = [self.write(f"p{i}.ppm", ppm(w, h, i)) for i, (w, h) in enumerate(sizes)]
        with NodeSession(HEADLESS, 2, 2, cwd=self.dir) as s:
            s.connect()
            s.command("5061")
            pids = tile_pids(s.job)
            self.assertEqual(len(pids), 4)
            before = job_pss_kib(pids.values())
            for count, ((w, h), path) in enumerate(zip(sizes, files), 1):
                self.load(s, path, count)
                rgba = w * h * 4
                # The tiles map the same memory, which holds this picture and no other.
                files, resident = held(pids)
                self.assertEqual(len(set(files.values())), 1, files)
                self.assertTrue(rgba <= resident < rgba + (1 << 20), f"{count}: {resident}")
                # Four copies, one a tile, would take four times the picture. (The reader's
                # freed buffers may stay with the process a while, the sanitizer's quarantine.)
                grown = (job_pss_kib(pids.values()) - before) * 1024
                self.assertLess(grown, 2 * rgba, f"{count}: {grown >> 20} MiB for the picture")
                for rank in pids:
                    self.assertEqual(reader_lines(s.tile_log(rank), rank), ppm_lines(path, w, h))

    def test_two_machines_hold_one_picture_each(self):
        path = self.write("p.ppm", ppm(2048, 1024))
        with NodeSession(HEADLESS, 2, 2, cwd=self.dir, launcher_args=TWO_MACHINES) as s:
            s.connect()
            self.load(s, path, 1)
            pids = tile_pids(s.job)
            # Tiles 1 and 2 share one machine's picture, tiles 3 and 4 the other's.
            files, resident = held(pids)
            self.assertEqual(files[1], files[2])
            self.assertEqual(files[3], files[4])
            self.assertNotEqual(files[1], files[3])
            rgba = 2048 * 1024 * 4
            self.assertTrue(2 * rgba <= resident < 2 * rgba + (1 << 20), resident)
            for rank in pids:
                self.assertEqual(reader_lines(s.tile_log(rank), rank),
                                 ppm_lines(path, 2048, 1024))
                self.assertIn("prepareImage: pixH = 1024 pixW = 2048 :Left\n", s.tile_log(rank))

    def test_every_tile_answers_a_load_as_the_reader_does(self):
        """Refusals leave the previous picture in place on every tile; a fatal end and the GIF
        reader's exit end every tile with the reader's message and status."""
        shown = self.write("shown.ppm", ppm(2048, 1024))
        cut_png = png(2048, 1024)
        cases = [
            # name, file name, content, tile status (None: the job goes on), line, stderr,
            # the reader's lines in every tile's log
            ("refused format", "a.webp", b"RIFF", None,
             "Only PPM, BMP, PNG, JPG, and GIF file formats are currently supported.\n", "", []),
            ("refused after the picture's memory was made", "cut.png", cut_png[:-60], None,
             "read_png: Allocate texture array OK.\n", "",
             png_lines("{path}", 2048, 1024) + ["read_png: Allocate texture array OK."]),
            ("over the memory limit", "big.png", png(3000, 2000), None,
             "read_png: image of 3000x2000 pixels needs 22 MiB, more than the 10 MiB a picture "
             "may take on this machine\n", "",
             png_lines("{path}", 3000, 2000) + [
                 "read_png: image of 3000x2000 pixels needs 22 MiB, more than the 10 MiB a "
                 "picture may take on this machine", 'read_png: png "{path}" cannot be loaded']),
            ("fatal end", "missing.ppm", None, EXIT_FATAL, "",
             "read_ppm: error opening texture file {path}\n", []),
            ("GIF reader's exit", "text.gif", b"not a picture", 1, "",
             "GIF-LIB error: Data is not in GIF format.\n", []),
            # Ends that come after the reader's own lines: every tile writes those lines first.
            ("fatal end after the reader's lines", "max.ppm", b"P6\n1 1\n0\n", EXIT_FATAL, "",
             'read_ppm: ppm "{path}" has img_max = 0, outside 1 to 65535\n',
             ['read_ppm: found raw ppm "{path}"', 'read_ppm: ppm "{path}" is 1x1',
              'read_ppm: ppm "{path}" has img_max = 0']),
            ("GIF reader's exit after its lines", "wide.gif", WIDE_GIF, 1, "", "",
             ["read_gif: Open file OK ", 'read_gif: gif "{path}" is 1x1',
              "read_gif: Size in bytes one row= 1", "read_gif: Background Color= 0",
              "read_gif: Allocated row memory and set row background color OK",
              "read_gif: Allocated texture array OK.", "read_gif: RecordType= 2",
              "read_gif: Image 0 is not confined to screen dimension, aborted."]),
        ]
        limit = self.write("memory.max", b"20971520\n")  # 20 MiB: pictures up to 10 MiB
        for name, file_name, content, status, line, stderr, reader in cases:
            with self.subTest(name):
                path = self.path(file_name)
                reader = [text.format(path=path) for text in reader]
                if content is not None:
                    self.write(file_name, content)
                folder = self.path(name.replace(" ", "_").replace("'", ""))
                os.makedirs(folder)
                with NodeSession(HEADLESS, 3, 1, cwd=folder, record_status=True,
                                 extra_env={"PAVIX_MEMORY_LIMIT_FILE": limit}) as s:
                    s.connect()
                    self.load(s, shown, 1)
                    pids = tile_pids(s.job)
                    before = held(pids)
                    s.ctl.send("7061 " + path, pause=0)
                    if status is None:
                        logs = s.wait_tiles(
                            lambda log: log.count("Command #7061 received") == 2, 30)
                        for rank, log in logs.items():
                            self.assertIn(f"P[{rank}]\t{line}", log)
                            self.assertEqual(log.count("prepareImage:"), 1)
                            self.assertEqual(reader_lines(log, rank), reader, rank)
                        # The previous picture, and only that, is still held on every tile.
                        files, resident = held(pids)
                        self.assertEqual(files, before[0])
                        self.assertEqual(resident, before[1])
                        self.assertEqual(s.job.wait(timeout=0.5), None)
                    else:
                        self.assertIsNotNone(s.job.wait(timeout=30), "the job did not end")
                        self.assertTrue(wait_until(lambda: not node_processes(s.job.program), 10))
                        # The launcher ends the others as soon as one tile has ended, and may
                        # be quicker than they are: every status that was recorded is the
                        # reader's. What each tile had to say, it said first.
                        statuses = s.job.statuses()
                        recorded = {statuses[r] for r in (1, 2, 3) if r in statuses}
                        self.assertEqual(recorded, {status}, statuses)
                        if stderr:
                            self.assertEqual(s.job.stderr().count(stderr.format(path=path)), 3,
                                             s.job.stderr())
                        for rank in (1, 2, 3):
                            self.assertEqual(reader_lines(s.tile_log(rank), rank), reader, rank)
                        if status == EXIT_FATAL:
                            for rank in (1, 2, 3):
                                self.assertIn(f"P[{rank}]\tend: Process {rank} exiting\n",
                                              s.tile_log(rank))

    @unittest.skipUnless(os.geteuid() == 0, "needs a mount namespace of its own (root)")
    def test_a_picture_larger_than_the_shared_memory_is_refused(self):
        """The tiles keep their picture in /dev/shm: where that has less room than the memory
        allowance, a larger picture is refused like any picture over the allowance, instead of
        ending the tiles when the room runs out. A /dev/shm of the test's own, 96 MiB."""
        small = self.write("small.ppm", ppm(1024, 1024))
        big = self.write("big.png", png(5000, 4000))  # 76 MiB of RGBA
        wrapper = ["unshare", "-m", "sh", "-c", "mount --make-rprivate / && "
                   "mount -t tmpfs -o size=96m tmpfs /dev/shm && exec \"$0\" \"$@\""]
        with NodeSession(HEADLESS, 3, 1, cwd=self.dir, wrapper=wrapper) as s:
            s.connect()
            self.load(s, small, 1)
            self.load(s, big, 2)
            for rank in (1, 2, 3):
                log = s.tile_log(rank)
                self.assertRegex(log, rf"P\[{rank}\]\tread_png: image of 5000x4000 pixels needs 76 "
                                      r"MiB, more than the \d+ MiB a picture may take")
                self.assertEqual(log.count("prepareImage:"), 1)
            self.assertEqual(s.job.wait(timeout=0.5), None)


if __name__ == "__main__":
    skips.main()
