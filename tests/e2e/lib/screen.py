#!/usr/bin/env python3
"""Finds controls of the window in a screenshot (an X window dump, "xwd", of the screen or of
the part of it that x_window.py captures), so a script can click them: separator lines, the
filled rectangles of buttons, runs of text. Coordinates are those of the screen.

  screen.py SHOT lines X0 X1 Y0 Y1 R G B     rows whose span X0..X1 is all of one colour
  screen.py SHOT content-above X0 X1 Y R G B  the first row above Y with a pixel not R G B
  screen.py SHOT buttons X0 X1 Y0 Y1          "x0 y0 x1 y1" of each button-coloured rectangle
  screen.py SHOT words X0 X1 Y0 Y1 GAP        "x0 x1" of each run of text, split at GAP blank columns
"""
import struct
import sys


class Shot:
    def __init__(self, path):
        data = open(path, "rb").read()
        fields = struct.unpack(">25I", data[:100])
        header_size, self.width, self.height = fields[0], fields[4], fields[5]
        self.lsb_first = fields[7] == 0
        self.bytes_per_pixel = fields[11] // 8
        self.stride = fields[12]
        colours = fields[19]
        # A capture of part of the screen says where it lies; coordinates stay the screen's.
        self.origin_x, self.origin_y = fields[22], fields[23]
        self.pixels = data[header_size + colours * 12:]

    def rgb(self, x, y):
        x, y = x - self.origin_x, y - self.origin_y
        i = y * self.stride + x * self.bytes_per_pixel
        p = self.pixels
        return (p[i + 2], p[i + 1], p[i]) if self.lsb_first else (p[i + 1], p[i + 2], p[i + 3])


# Dear ImGui's buttons (and selected labels) are a translucent blue over a dark fill.
def is_button(c):
    r, g, b = c
    return b >= 90 and b - r >= 50 and g - r >= 20


def is_text(c):
    return max(c) >= 120 and not is_button(c)


def lines(shot, x0, x1, y0, y1, colour):
    return [y for y in range(y0, y1) if all(shot.rgb(x, y) == colour for x in range(x0, x1))]


def content_above(shot, x0, x1, y, colour):
    for row in range(y - 1, -1, -1):
        if any(shot.rgb(x, row) != colour for x in range(x0, x1)):
            return row
    return -1


def buttons(shot, x0, x1, y0, y1):
    seen = set()
    found = []
    for y in range(y0, y1):
        for x in range(x0, x1):
            if (x, y) in seen or not is_button(shot.rgb(x, y)):
                continue
            # The rectangle's extent along its first row and first column; text inside it breaks
            # neither the top edge nor the left edge.
            right = x
            while right + 1 < x1 and is_button(shot.rgb(right + 1, y)):
                right += 1
            bottom = y
            while bottom + 1 < y1 and is_button(shot.rgb(x, bottom + 1)):
                bottom += 1
            for yy in range(y, bottom + 1):
                for xx in range(x, right + 1):
                    seen.add((xx, yy))
            if right - x >= 6 and bottom - y >= 6:
                found.append((x, y, right, bottom))
    return found


def words(shot, x0, x1, y0, y1, gap):
    columns = [any(is_text(shot.rgb(x, y)) for y in range(y0, y1)) for x in range(x0, x1)]
    runs, start, blank = [], None, 0
    for i, inked in enumerate(columns):
        if inked:
            if start is None:
                start = i
            blank = 0
            end = i
        elif start is not None:
            blank += 1
            if blank >= gap:
                runs.append((x0 + start, x0 + end))
                start = None
    if start is not None:
        runs.append((x0 + start, x0 + end))
    return runs


def main(argv):
    shot = Shot(argv[1])
    command, args = argv[2], [int(a) for a in argv[3:]]
    if command == "lines":
        for y in lines(shot, *args[:4], tuple(args[4:7])):
            print(y)
    elif command == "content-above":
        print(content_above(shot, *args[:3], tuple(args[3:6])))
    elif command == "buttons":
        for box in buttons(shot, *args):
            print(*box)
    elif command == "words":
        for run in words(shot, *args):
            print(*run)
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
