#!/usr/bin/env python3
"""Draws the two built-in skins (classic and slim arms) into skins/.

The pictures are 64x64 RGBA in the game's skin layout: every box of the
body unfolded as top, bottom, right, front, left and back faces; the
second (overlay) layer is left transparent. Run it again after changing a
colour; the output is byte-for-byte reproducible.
"""
import os
import struct
import zlib

SKIN = (0xC6, 0x8E, 0x6B, 0xFF)
HAIR = (0x3B, 0x2A, 0x1E, 0xFF)
EYE_WHITE = (0xF2, 0xF2, 0xF2, 0xFF)
EYE = (0x2F, 0x5D, 0x8C, 0xFF)
MOUTH = (0x8A, 0x4B, 0x3C, 0xFF)
SHIRT = (0x1F, 0x8A, 0x70, 0xFF)
SHIRT_DARK = (0x17, 0x6B, 0x57, 0xFF)
TROUSERS = (0x2C, 0x3E, 0x6B, 0xFF)
SHOES = (0x3A, 0x3A, 0x3A, 0xFF)


def box(px, u, v, w, h, d, colour_at):
    """Unfolds a w x h x d box at (u, v); colour_at(face, x, y) colours it."""
    faces = {
        "top": (u + d, v, w, d),
        "bottom": (u + d + w, v, w, d),
        "right": (u, v + d, d, h),
        "front": (u + d, v + d, w, h),
        "left": (u + d + w, v + d, d, h),
        "back": (u + 2 * d + w, v + d, w, h),
    }
    for face, (fx, fy, fw, fh) in faces.items():
        for y in range(fh):
            for x in range(fw):
                px[fy + y][fx + x] = colour_at(face, x, y)


def head(face, x, y):
    if face == "top" or (face != "bottom" and y < 2):
        return HAIR
    if face == "back":
        return HAIR
    if face == "front":
        if y == 4 and x in (1, 6):
            return EYE_WHITE
        if y == 4 and x in (2, 5):
            return EYE
        if y == 6 and 3 <= x <= 4:
            return MOUTH
    return SKIN


def body(face, x, y):
    if face == "front" and x in (3, 4) and y < 2:
        return SHIRT_DARK
    return SHIRT


def arm(face, x, y):
    if face == "top":
        return SHIRT
    if face == "bottom":
        return SKIN
    return SHIRT if y < 4 else SKIN


def leg(face, x, y):
    if face == "bottom" or (face != "top" and y >= 10):
        return SHOES
    return TROUSERS


def skin(arm_width):
    px = [[(0, 0, 0, 0)] * 64 for _ in range(64)]
    box(px, 0, 0, 8, 8, 8, head)
    box(px, 16, 16, 8, 12, 4, body)
    box(px, 40, 16, arm_width, 12, 4, arm)  # right arm
    box(px, 32, 48, arm_width, 12, 4, arm)  # left arm
    box(px, 0, 16, 4, 12, 4, leg)  # right leg
    box(px, 16, 48, 4, 12, 4, leg)  # left leg
    return px


def png(px):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in px)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "skins")
    os.makedirs(out, exist_ok=True)
    for name, width in (("classic.png", 4), ("slim.png", 3)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(skin(width)))
