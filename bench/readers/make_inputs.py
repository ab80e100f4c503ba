"""Writes the benchmark's pictures: one SIZE x SIZE picture as PNG, JPEG, GIF and BMP.

    make_inputs.py DIR SIZE

A smooth gradient with noise over it, so that no format can store it trivially."""
import os
import sys

from PIL import Image


def main():
    folder, size = sys.argv[1], int(sys.argv[2])
    ramp = Image.linear_gradient("L").resize((size, size))
    noise = Image.effect_noise((size, size), 48)
    red = Image.blend(ramp, noise, 0.3)
    green = Image.blend(ramp.transpose(Image.Transpose.ROTATE_90), noise, 0.2)
    blue = Image.blend(ramp.transpose(Image.Transpose.FLIP_LEFT_RIGHT), noise, 0.4)
    picture = Image.merge("RGB", (red, green, blue))
    picture.save(os.path.join(folder, "bench.png"))
    picture.save(os.path.join(folder, "bench.jpg"), quality=90)
    picture.save(os.path.join(folder, "bench.bmp"))
    indexed = Image.frombytes("P", (size, size), Image.blend(red, blue, 0.5).tobytes())
    indexed.putpalette([v for k in range(256) for v in (k, 255 - k, (k * 7) & 255)])
    indexed.save(os.path.join(folder, "bench.gif"))


if __name__ == "__main__":
    main()
