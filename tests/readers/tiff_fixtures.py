"""Small TIFF files written tag by tag, so that a test can state exactly what is wrong in one:
tiled levels as later pages or SubIFDs, any tile size, tiles stored raw or deflated."""
import struct
import zlib

NONE, LZW, JPEG, DEFLATE = 1, 5, 7, 8
MINISBLACK, RGB = 1, 2


class Level:
    """One level: width x height pixels of `samples` channels, cut into tiles (or one strip
    when tile is None). `pixel(x, y)` gives the sample tuple at x, y (top row 0)."""

    def __init__(self, width, height, tile=(16, 16), samples=3, compression=NONE,
                 photometric=None, bits=8, pixel=None, tile_data=None):
        self.width, self.height, self.tile = width, height, tile
        self.samples, self.compression, self.bits = samples, compression, bits
        self.photometric = photometric or (MINISBLACK if samples == 1 else RGB)
        self.pixel = pixel or (lambda x, y: tuple((x * 7 + y * 13 + k * 50) % 256
                                                  for k in range(samples)))
        self.tile_data = tile_data  # f(index, bytes) -> bytes stored: to spoil a tile

    def pieces(self):
        """The stored pieces, row by row of tiles."""
        tw, th = self.tile or (self.width, self.height)
        out = []
        for ty in range(0, self.height, th):
            for tx in range(0, self.width, tw):
                raw = bytearray()
                for y in range(ty, ty + th):
                    for x in range(tx, tx + tw):
                        inside = x < self.width and y < self.height
                        raw += bytes(self.pixel(x, y) if inside else (0,) * self.samples)
                if self.tile is None:
                    raw = raw[:self.width * self.height * self.samples]
                data = zlib.compress(bytes(raw)) if self.compression == DEFLATE else bytes(raw)
                if self.tile_data:
                    data = self.tile_data(len(out), data)
                out.append(data)
        return out


def tiff(levels, subifds=False, first_subfile=0):
    """A little-endian classic TIFF: the first level in the first page, the others as later
    pages marked as reduced images, or as SubIFDs of the first page."""
    body = bytearray(b"II*\0\0\0\0\0")

    def put(data):
        while len(body) % 2:
            body.append(0)
        at = len(body)
        body.extend(data)
        return at

    def ifd(level, subfile, next_offset, sub_offsets=()):
        pieces = level.pieces()
        offsets = [put(p) for p in pieces]
        counts = [len(p) for p in pieces]
        tags = [(254, 4, [subfile]), (256, 4, [level.width]), (257, 4, [level.height]),
                (258, 3, [level.bits] * level.samples), (259, 3, [level.compression]),
                (262, 3, [level.photometric]), (277, 3, [level.samples]), (284, 3, [1])]
        if level.tile is None:
            tags += [(273, 4, offsets), (278, 4, [level.height]), (279, 4, counts)]
        else:
            tags += [(322, 4, [level.tile[0]]), (323, 4, [level.tile[1]]), (324, 4, offsets),
                     (325, 4, counts)]
        if sub_offsets:
            tags.append((330, 4, list(sub_offsets)))
        if level.samples == 4:
            tags.append((338, 3, [2]))
        entries = bytearray()
        extra = []
        for tag, kind, values in sorted(tags):
            fmt = "H" if kind == 3 else "I"
            data = struct.pack("<%d%s" % (len(values), fmt), *values)
            if len(data) <= 4:
                entries += struct.pack("<HHI", tag, kind, len(values)) + data.ljust(4, b"\0")
            else:
                extra.append((len(entries) + 8, data))
                entries += struct.pack("<HHII", tag, kind, len(values), 0)
        at = put(struct.pack("<H", len(tags)) + entries + struct.pack("<I", next_offset))
        for where, data in extra:
            struct.pack_into("<I", body, at + 2 + where, put(data))
        return at

    first, rest = levels[0], levels[1:]
    if subifds:
        subs = [ifd(level, 1, 0) for level in rest]
        root = ifd(first, first_subfile, 0, subs)
    else:
        following = 0
        for level in reversed(rest):
            following = ifd(level, 1, following)
        root = ifd(first, first_subfile, following)
    struct.pack_into("<I", body, 4, root)
    return bytes(body)


def halving(width, height, count, **options):
    """A pyramid of `count` levels, each half the one above (rounded down)."""
    levels = []
    for _ in range(count):
        levels.append(Level(width, height, **options))
        width, height = max(1, width // 2), max(1, height // 2)
    return levels
