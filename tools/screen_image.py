"""Reads an X window dump (xwd -root) of a 24-bit screen: pixels, the world map's rectangle,
projection of a point of the map, and a cropped PNG. Used by tools/make-screenshot and by the
end-to-end map checks. Standard library only."""

import struct
import sys
import zlib

MAP_BG = (14, 19, 24)
CAPTION_ROWS = 14  # a button's caption breaks up its rows of one colour for about this many rows
MAP_START_LAT = 20.0


class Screen:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = struct.unpack_from(">25I", data, 0)
        header_size, _version, _format, depth, width, height = fields[:6]
        byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
        red_mask, green_mask, blue_mask = fields[14:17]
        ncolors = fields[19]
        if bits_per_pixel not in (24, 32) or depth != 24 or (red_mask, green_mask, blue_mask) != (0xFF0000, 0xFF00, 0xFF):
            raise ValueError(f"unsupported dump: depth {depth}, {bits_per_pixel} bits, masks {red_mask:x}")
        self.width, self.height, self.stride = width, height, bytes_per_line
        # A dump of part of the screen says where it lies; coordinates stay the screen's.
        self.origin_x, self.origin_y = fields[22], fields[23]
        self.bpp = bits_per_pixel // 8
        self.pixels = data[header_size + 12 * ncolors:]
        # Where red, green and blue sit within a pixel.
        self.offsets = (2, 1, 0) if byte_order == 0 else (self.bpp - 3, self.bpp - 2, self.bpp - 1)

    def pixel(self, x, y):
        x, y = x - self.origin_x, y - self.origin_y
        base = y * self.stride + x * self.bpp
        return tuple(self.pixels[base + o] for o in self.offsets)

    def row_rgb(self, y, x0, x1):
        y, x0, x1 = y - self.origin_y, x0 - self.origin_x, x1 - self.origin_x
        row = self.pixels[y * self.stride + x0 * self.bpp:y * self.stride + x1 * self.bpp]
        out = bytearray((x1 - x0) * 3)
        for i, o in enumerate(self.offsets):
            out[i::3] = row[o::self.bpp]
        return bytes(out)

    def columns_of(self, y, x0, x1, colour):
        """The x of every pixel of row y in [x0, x1) with exactly this colour."""
        rgb = self.row_rgb(y, x0, x1)
        target = bytes(colour)
        xs, at = [], rgb.find(target)
        while at >= 0:
            if at % 3 == 0:
                xs.append(x0 + at // 3)
            at = rgb.find(target, at + 1)
        return xs

    def runs(self, y, x0, x1):
        """Maximal runs of one colour in row y: (start x, end x exclusive, colour)."""
        rgb = self.row_rgb(y, x0, x1)
        out, start = [], 0
        for i in range(1, x1 - x0 + 1):
            if i == x1 - x0 or rgb[3 * i:3 * i + 3] != rgb[3 * start:3 * start + 3]:
                out.append((x0 + start, x0 + i, tuple(rgb[3 * start:3 * start + 3])))
                start = i
        return out

    def map_rect(self, x0, y0, x1, y1):
        """The map's rectangle within [x0, x1) x [y0, y1): the bounds of the rows where its
        background colour runs on for 100 pixels or more (at the start view the sea meets every
        edge of the map; small framed controls of the same colour elsewhere do not count).
        (min_x, min_y, max_x, max_y), max exclusive."""
        min_x = min_y = None
        max_x = max_y = -1
        for y in range(y0, y1):
            sea = [(a, b) for a, b, colour in self.runs(y, x0, x1) if colour == MAP_BG]
            if not any(b - a >= 100 for a, b in sea):
                continue
            min_y = y if min_y is None else min_y
            max_y = y
            min_x = sea[0][0] if min_x is None else min(min_x, sea[0][0])
            max_x = max(max_x, sea[-1][1])
        if min_x is None:
            raise ValueError("no map background on screen")
        return (min_x, min_y, max_x, max_y + 1)

    def new_buttons(self, before, x0, y0, x1, y1):
        """Rectangles of buttons in [x0, x1) x [y0, y1) that this screen shows and `before` did
        not: rows of one bluish colour 12 pixels or longer, merged with such rows below them
        across the rows of the caption."""
        rects = []
        for y in range(y0, y1):
            old = before.row_rgb(y, x0, x1)
            for a, b, (r, g, bl) in self.runs(y, x0, x1):
                if b - a < 12 or bl < r + 40 or bl < 90:
                    continue
                if self.row_rgb(y, a, b) == old[3 * (a - x0):3 * (b - x0)]:
                    continue
                for rect in rects:
                    if y - rect[3] <= CAPTION_ROWS and rect[0] < b and a < rect[2]:
                        rect[0], rect[2], rect[3] = min(rect[0], a), max(rect[2], b), y
                        break
                else:
                    rects.append([a, y, b, y])
        return [(a, top, b, bottom + 1) for a, top, b, bottom in rects if bottom - top >= 8]

    def save_png(self, path, x0, y0, x1, y1):
        raw = b"".join(b"\x00" + self.row_rgb(y, x0, x1) for y in range(y0, y1))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        header = struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                    + chunk(b"IEND", b""))


def project(rect, lon, lat, center_lon=0.0, center_lat=MAP_START_LAT, zoom=1.0):
    """A point of the map on screen at the given view, as the window projects it."""
    min_x, min_y, max_x, max_y = rect
    w, h = max_x - min_x, max_y - min_y
    cx, cy = (min_x + max_x) / 2, (min_y + max_y) / 2
    return (round(cx + (lon - center_lon) * w / 360 * zoom), round(cy - (lat - center_lat) * h / 180 * zoom))


def main(argv):
    """Command line: `pixel DUMP X Y` prints "r g b"; `map-rect DUMP X0 Y0 X1 Y1` prints the
    rectangle; `project DUMP X0 Y0 X1 Y1 LON LAT` prints the screen point; `new-buttons DUMP
    BEFORE X0 Y0 X1 Y1` prints one rectangle per line; `png DUMP OUT X0 Y0 X1 Y1` writes the
    crop."""
    command, dump = argv[1], Screen(argv[2])
    if command == "pixel":
        print(*dump.pixel(int(argv[3]), int(argv[4])))
    elif command == "map-rect":
        print(*dump.map_rect(*map(int, argv[3:7])))
    elif command == "project":
        rect = dump.map_rect(*map(int, argv[3:7]))
        print(*project(rect, float(argv[7]), float(argv[8])))
    elif command == "new-buttons":
        for rect in dump.new_buttons(Screen(argv[3]), *map(int, argv[4:8])):
            print(*rect)
    elif command == "png":
        dump.save_png(argv[3], *map(int, argv[4:8]))
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
