#!/usr/bin/python3
"""Writes the wall's sample picture in the five formats the tiles read.

    make_samples.py OUTPUT_DIR [WIDTH HEIGHT]

A test pattern that makes a misplaced or mis-scaled tile obvious: a grid every 100 pixels,
numbered cells in large seven-segment digits (1 at the top left), colour bars along the
bottom, a red border and a differently coloured square in each corner.
"""

import os
import sys

from PIL import Image, ImageDraw

BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255),
        (255, 0, 0), (0, 0, 255), (0, 0, 0)]

# Segments a-g of each digit: a top, b top right, c bottom right, d bottom, e bottom left,
# f top left, g middle.
DIGITS = {"0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg", "5": "acdfg",
          "6": "acdefg", "7": "abc", "8": "abcdefg", "9": "abcdfg"}


def draw_digit(draw, x, y, w, h, digit, colour):
    t = max(2, w // 6)
    half = h // 2
    boxes = {
        "a": (x, y, x + w, y + t), "d": (x, y + h - t, x + w, y + h),
        "g": (x, y + half - t // 2, x + w, y + half + t - t // 2),
        "f": (x, y, x + t, y + half), "b": (x + w - t, y, x + w, y + half),
        "e": (x, y + half, x + t, y + h), "c": (x + w - t, y + half, x + w, y + h),
    }
    for segment in DIGITS[digit]:
        draw.rectangle(boxes[segment], fill=colour)


def pattern(width, height):
    image = Image.new("RGB", (width, height), (20, 30, 70))
    draw = ImageDraw.Draw(image)
    columns, rows = 4, 3
    cell_w, cell_h = width // columns, (height - height // 8) // rows
    for r in range(rows):
        for c in range(columns):
            shade = (40 + 50 * c, 40 + 60 * r, 110)
            x0, y0 = c * cell_w, r * cell_h
            draw.rectangle((x0, y0, x0 + cell_w - 1, y0 + cell_h - 1), fill=shade)
            label = str(r * columns + c + 1)
            dw, dh = cell_w // 5, cell_h // 2
            total = len(label) * dw + (len(label) - 1) * (dw // 3)
            x = x0 + (cell_w - total) // 2
            for ch in label:
                draw_digit(draw, x, y0 + (cell_h - dh) // 2, dw, dh, ch, (255, 255, 255))
                x += dw + dw // 3
    bar_top = rows * cell_h
    bar_w = width / len(BARS)
    for i, colour in enumerate(BARS):
        draw.rectangle((int(i * bar_w), bar_top, int((i + 1) * bar_w) - 1, height - 1),
                       fill=colour)
    for x in range(0, width, 100):
        draw.line((x, 0, x, bar_top - 1), fill=(230, 230, 230), width=1)
    for y in range(0, bar_top, 100):
        draw.line((0, y, width - 1, y), fill=(230, 230, 230), width=1)
    draw.rectangle((0, 0, width - 1, height - 1), outline=(255, 0, 0), width=4)
    s = max(8, min(width, height) // 20)
    corners = {(0, 0): (255, 0, 0), (width - s, 0): (0, 255, 0),
               (0, height - s): (0, 0, 255), (width - s, height - s): (255, 255, 0)}
    for (x, y), colour in corners.items():
        draw.rectangle((x, y, x + s - 1, y + s - 1), fill=colour)
    return image


def main():
    if len(sys.argv) not in (2, 4):
        print(__doc__)
        return 2
    out = sys.argv[1]
    width, height = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) == 4 else (1200, 900)
    os.makedirs(out, exist_ok=True)
    image = pattern(width, height)
    base = os.path.join(out, "wall-sample")
    image.save(base + ".ppm")
    image.save(base + ".bmp")
    image.save(base + ".png")
    image.save(base + ".jpg", quality=92)
    image.convert("P", palette=Image.ADAPTIVE, colors=64).save(base + ".gif")
    return 0


if __name__ == "__main__":
    sys.exit(main())
