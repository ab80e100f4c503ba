"""Running pavix-check and comparing its pictures with Pillow's."""
import os
import re
import subprocess
import tempfile

from PIL import Image

BUILD = os.environ.get("WALL_BUILD_DIR", "")
CHECK = os.path.join(BUILD, "bin", "pavix-check")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "readers")

# What a sanitizer says when it finds a fault in our code.
SANITIZER = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")


class Result:
    def __init__(self, status, stdout, log, picture):
        self.status = status  # 0 read, 2 refused, 255 fatal, 1 GIF exit
        self.stdout = stdout
        self.log = log  # standard error: the reader's log lines and any library text
        self.picture = picture  # (width, height, RGBA bytes top row first) when read


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    header, pixels = data.split(b"ENDHDR\n", 1)
    fields = dict(line.split(" ", 1) for line in header.decode().splitlines()[1:])
    return int(fields["WIDTH"]), int(fields["HEIGHT"]), pixels


def check(path, *options, timeout=60, env=None):
    """pavix-check on one file, with the decoded picture when it was read; env: the
    environment's additions."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.pam")
        proc = subprocess.run([CHECK, *options, path, "-o", out], capture_output=True,
                              timeout=timeout, env={**os.environ, **(env or {})})
        log = proc.stderr.decode("utf-8", "replace")
        if SANITIZER.search(log):
            raise AssertionError(f"{path}: sanitizer report\n{log[-4000:]}")
        picture = read_pam(out) if proc.returncode == 0 else None
        return Result(proc.returncode, proc.stdout.decode(), log, picture)


def log_lines(log):
    """The tile's log lines without the "P[1]\t" prefix, cut at every prefix."""
    return [part for part in log.split("P[1]\t")[1:]]


def differences(picture, reference, tolerance=0, mask=0xFF, alpha=True):
    """How many channel values differ by more than tolerance (after the mask)."""
    width, height, ours = picture
    rwidth, rheight, theirs = reference
    if (width, height) != (rwidth, rheight):
        return f"size {width}x{height}, reference {rwidth}x{rheight}"
    bad = 0
    worst = 0
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if not alpha and i % 4 == 3:
            continue
        d = abs((a & mask) - (b & mask))
        if d > tolerance:
            bad += 1
            worst = max(worst, d)
    return f"{bad} values differ (up to {worst})" if bad else None


def pillow_rgba(path, keep_alpha=True):
    """Pillow's decode as (width, height, RGBA bytes top row first). 16-bit gray keeps its
    high byte, as libpng's strip does; without keep_alpha every alpha is 255."""
    with Image.open(path) as im:
        im.load()
        if im.mode in ("I", "I;16", "I;16B"):
            im = im.point(lambda v: v / 256).convert("L")
        if im.mode == "P" and not keep_alpha:
            im = im.convert("RGB")
        rgba = im.convert("RGBA")
        data = bytearray(rgba.tobytes())
        if not keep_alpha:
            data[3::4] = b"\xff" * (len(data) // 4)
        return rgba.width, rgba.height, bytes(data)


def pillow_mode(path):
    with Image.open(path) as im:
        return im.mode


def pixel(picture, x, y):
    """RGBA of the pixel in column x, row y counted from the top."""
    width, _, data = picture
    at = (y * width + x) * 4
    return tuple(data[at:at + 4])


def rows(picture):
    """The picture as rows (top first) of RGBA tuples."""
    width, height, _ = picture
    return [[pixel(picture, x, y) for x in range(width)] for y in range(height)]
