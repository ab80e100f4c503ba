"""Tiny image files written byte by byte for the readers' tests."""
import struct


def bmp(width, height, bitdepth, rows, *, table=(), compression=0, hdr_size=40,
        size_image=0, colors_used=0, magic=b"BM", data_offset=None):
    """A BMP file: the 54-byte header (hdr_size only written into the field unless it is
    larger than 40, when zero bytes pad the header), the colour table (entries of
    blue, green, red, 0) and the rows exactly as given (padding included)."""
    header_pad = b"\0" * max(0, hdr_size - 40)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in table)
    offset = 14 + 40 + len(header_pad) + len(palette) if data_offset is None else data_offset
    data = b"".join(rows)
    head = magic + struct.pack("<IIIIiiHHIIiiII", 14 + 40 + len(header_pad) + len(palette) +
                               len(data), 0, offset, hdr_size, width, height, 1, bitdepth,
                               compression, size_image, 2835, 2835, colors_used, 0)
    return head + header_pad + palette + data


def _lzw_literals(indices, min_size):
    """LZW data that holds every index as a literal code, with a clear code often enough that
    the code width never grows: simple and valid for every decoder."""
    clear = 1 << min_size
    width = min_size + 1
    codes = []
    run = clear - 2
    for start in range(0, len(indices), run):
        codes.append(clear)
        codes.extend(indices[start:start + run])
    codes.append(clear)
    codes.append(clear + 1)
    bits = 0
    nbits = 0
    out = bytearray()
    for code in codes:
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def _sub_blocks(data):
    out = bytearray()
    for start in range(0, len(data), 255):
        chunk = data[start:start + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def _color_table(colors):
    size = 1
    while (1 << size) < max(2, len(colors)):
        size += 1
    entries = list(colors) + [(0, 0, 0)] * ((1 << size) - len(colors))
    return size - 1, b"".join(bytes(c) for c in entries)


def gif_image(left, top, width, height, rows, *, colors=None, interlace=False):
    """An image descriptor with its data; rows top row first, each a list of indices."""
    flags = 0x40 if interlace else 0
    table = b""
    if colors is not None:
        bits, table = _color_table(colors)
        flags |= 0x80 | bits
    order = list(range(height))
    if interlace:
        order = ([r for r in range(0, height, 8)] + [r for r in range(4, height, 8)] +
                 [r for r in range(2, height, 4)] + [r for r in range(1, height, 2)])
    indices = [i for r in order for i in rows[r]]
    min_size = 8
    return (b"\x2c" + struct.pack("<HHHHB", left, top, width, height, flags) + table +
            bytes([min_size]) + _sub_blocks(_lzw_literals(indices, min_size)))


def gif_extension(label, *blocks):
    return b"\x21" + bytes([label]) + b"".join(bytes([len(b)]) + b for b in blocks) + b"\0"


def gif(width, height, *records, colors=None, background=0):
    """A GIF89a file: screen, optional global colour map, the records, the trailer."""
    flags = 0x70
    table = b""
    if colors is not None:
        bits, table = _color_table(colors)
        flags |= 0x80 | bits
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, flags, background, 0) + table +
            b"".join(records) + b"\x3b")
