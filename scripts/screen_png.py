#!/usr/bin/python3
# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

"""Draws a screen dump (UTF-8 text, one line a row) as an 80x25 text screen
in a PNG, the way a terminal with DejaVu Sans Mono shows it.

    build/plain/tests/screenshot build/plain/tolvex | scripts/screen_png.py docs/screen.png

Needs Debian's python3-pil and fonts-dejavu-core (only to regenerate the
picture; nothing else uses them).
"""
import sys

from PIL import Image, ImageDraw, ImageFont

COLUMNS, ROWS = 80, 25
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
SIZE = 16
MARGIN = 12
BACKGROUND = (0, 0, 0)
FOREGROUND = (170, 170, 170)  # the PC text screen's light grey


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: screen_png.py OUT.png < screen.txt")
    rows = sys.stdin.read().split("\n")
    if rows and rows[-1] == "":
        rows.pop()
    if len(rows) > ROWS or any(len(row) > COLUMNS for row in rows):
        sys.exit(f"the screen is larger than {COLUMNS}x{ROWS}")

    font = ImageFont.truetype(FONT, SIZE)
    ascent, descent = font.getmetrics()
    cell_w = round(font.getlength("M"))
    # Box-drawing and block glyphs fill the font's whole line height, so that
    # neighbouring cells join as they do on a terminal.
    cell_h = ascent + descent
    image = Image.new("RGB", (2 * MARGIN + COLUMNS * cell_w, 2 * MARGIN + ROWS * cell_h), BACKGROUND)
    draw = ImageDraw.Draw(image)
    for y, row in enumerate(rows):
        for x, char in enumerate(row):
            if char != " ":
                draw.text((MARGIN + x * cell_w, MARGIN + y * cell_h), char, font=font, fill=FOREGROUND)
    image.save(sys.argv[1], optimize=True)


if __name__ == "__main__":
    main()
