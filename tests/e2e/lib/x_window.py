#!/usr/bin/python3
"""Pointer input, drawn frames and small screen captures on the X display, for the end-to-end
scripts. Each wait ends on what the program draws, never on a time: a frame is one swap of the
whole window, seen as damage covering all of it (the X DAMAGE extension). The program swaps a
picture it has shown already only in the frames right after input, so every wait for frames
here follows input sent here.

  x_window.py click WIN X Y [BUTTON]  moves the pointer to point X Y of window WIN and, once
                                      the program has drawn it there, presses and releases
                                      the button (1 unless given); returns once the program
                                      has drawn the frames that handle the click
  x_window.py press WIN X Y [BUTTON]  the same click, returning right after the release: for
                                      a step that waits on the program's answer itself
  x_window.py move WIN X Y            moves the pointer there; returns once the program has
                                      drawn the frames that show it there (hover)
  x_window.py pixel WIN X Y           prints "R G B" of point X Y of window WIN
  x_window.py capture X0 Y0 X1 Y1 OUT writes [X0, X1) x [Y0, Y1) of the screen to OUT as an X
                                      window dump whose window_x and window_y give its origin

Waits give up after HM_X_WAIT_SECONDS (default 60) with exit code 1. Standard library only.
"""
import ctypes
import os
import select
import struct
import sys
import time

# A press is handled in the frame after the one that sees it (the toolkit reports a click on
# the release), and what the click opens is drawn in the frame after that; one more frame
# covers a frame already under way when the click arrived.
FRAMES_AFTER_CLICK = 4
# The first frame after the pointer moved may have started before it moved.
FRAMES_TO_REST = 2
WAIT_SECONDS = float(os.environ.get("HM_X_WAIT_SECONDS", "60"))

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
xdamage = ctypes.CDLL("libXdamage.so.1")

Display = ctypes.c_void_p
XID = ctypes.c_ulong
x11.XOpenDisplay.restype = Display
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = XID
x11.XDefaultRootWindow.argtypes = [Display]
x11.XSync.argtypes = [Display, ctypes.c_int]
x11.XPending.argtypes = [Display]
x11.XNextEvent.argtypes = [Display, ctypes.c_void_p]
x11.XConnectionNumber.argtypes = [Display]
x11.XTranslateCoordinates.argtypes = [Display, XID, XID, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(XID)]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [Display, XID, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                          ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [Display, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [Display, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xdamage.XDamageQueryExtension.argtypes = [Display, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
xdamage.XDamageCreate.restype = XID
xdamage.XDamageCreate.argtypes = [Display, XID, ctypes.c_int]

DAMAGE_REPORT_RAW_RECTANGLES = 0
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", Display), ("drawable", XID), ("damage", XID), ("level", ctypes.c_int),
                ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
                ("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("geometry_x", ctypes.c_short), ("geometry_y", ctypes.c_short),
                ("geometry_width", ctypes.c_ushort), ("geometry_height", ctypes.c_ushort)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


def fail(message):
    sys.exit(f"x_window.py: {message}")


def open_display():
    display = x11.XOpenDisplay(None)
    if not display:
        fail("cannot open the display")
    return display


class FrameCounter:
    """Counts the frames window `win` draws from now on."""

    def __init__(self, display, win):
        self.display, self.win = display, win
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not xdamage.XDamageQueryExtension(display, ctypes.byref(event_base), ctypes.byref(error_base)):
            fail("the X server has no DAMAGE extension")
        self.notify = event_base.value
        xdamage.XDamageCreate(display, win, DAMAGE_REPORT_RAW_RECTANGLES)
        x11.XSync(display, 0)
        self.frames = 0
        self.event = (ctypes.c_char * 192)()

    def restart(self):
        """Counts from here: frames drawn before the requests sent so far are dropped."""
        x11.XSync(self.display, 0)
        while x11.XPending(self.display):
            x11.XNextEvent(self.display, self.event)
        self.frames = 0

    def wait(self, count):
        """Returns once `count` frames were drawn since this counter started."""
        deadline = time.monotonic() + WAIT_SECONDS
        fd = x11.XConnectionNumber(self.display)
        while self.frames < count:
            if not x11.XPending(self.display):
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"window {self.win:#x} drew {self.frames} of {count} frames in {WAIT_SECONDS:.0f} s")
                select.select([fd], [], [], min(left, 1.0))
                continue
            x11.XNextEvent(self.display, self.event)
            damage = XDamageNotifyEvent.from_buffer(self.event)
            # A swap of the whole window; drawing into part of it is not a frame.
            if (damage.type == self.notify and damage.x == 0 and damage.y == 0
                    and damage.width == damage.geometry_width and damage.height == damage.geometry_height):
                self.frames += 1


def point(win, x, y, button=None, wait=True):
    """Moves the pointer to point x y of window win and, given a button, presses and releases it
    there; with `wait`, returns once the program has drawn the frames that handle it."""
    display = open_display()
    frames = FrameCounter(display, win)
    root = x11.XDefaultRootWindow(display)
    rx, ry, child = ctypes.c_int(), ctypes.c_int(), XID()
    x11.XTranslateCoordinates(display, win, root, x, y, ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(child))
    # A move to where the pointer already is sends the program nothing, and so brings no frame:
    # the pointer comes by way of the point beside it.
    xtst.XTestFakeMotionEvent(display, -1, rx.value - 1 if rx.value > 0 else rx.value + 1, ry.value, 0)
    xtst.XTestFakeMotionEvent(display, -1, rx.value, ry.value, 0)
    frames.restart()
    if button:
        # The pointer rests there for a whole frame first: a control drawn over another one
        # (the map's) takes the press only if it was hovered in the frame before.
        frames.wait(FRAMES_TO_REST)
        xtst.XTestFakeButtonEvent(display, button, 1, 0)
        xtst.XTestFakeButtonEvent(display, button, 0, 0)
        frames.restart()
    if wait:
        frames.wait(FRAMES_AFTER_CLICK if button else FRAMES_TO_REST)


def get_image(display, drawable, x0, y0, x1, y1):
    """The image of [x0, x1) x [y0, y1) of a window and its bytes."""
    image_ptr = x11.XGetImage(display, drawable, x0, y0, x1 - x0, y1 - y0, ALL_PLANES, Z_PIXMAP)
    if not image_ptr:
        fail(f"cannot read [{x0}, {x1}) x [{y0}, {y1}) of window {drawable:#x}")
    image = XImage.from_address(image_ptr)
    if image.bits_per_pixel != 32 or (image.red_mask, image.green_mask, image.blue_mask) != (0xFF0000, 0xFF00, 0xFF):
        fail(f"unsupported image: {image.bits_per_pixel} bits, red mask {image.red_mask:#x}")
    return image, ctypes.string_at(image.data, image.bytes_per_line * image.height)


def pixel(win, x, y):
    """"r g b" of point x y of window win."""
    image, data = get_image(open_display(), win, x, y, x + 1, y + 1)
    blue, green, red = data[:3] if image.byte_order == 0 else data[3:0:-1]
    return f"{red} {green} {blue}"


def capture(x0, y0, x1, y1, out):
    display = open_display()
    image, data = get_image(display, x11.XDefaultRootWindow(display), x0, y0, x1, y1)
    header = struct.pack(">25I", 100, 7, Z_PIXMAP, image.depth, image.width, image.height, 0, image.byte_order,
                         image.bitmap_unit, image.bitmap_bit_order, image.bitmap_pad, image.bits_per_pixel,
                         image.bytes_per_line, 4, image.red_mask, image.green_mask, image.blue_mask, 8, 0, 0,
                         image.width, image.height, x0, y0, 0)
    with open(out, "wb") as f:
        f.write(header + data)


def main(argv):
    command, args = argv[1], argv[2:]
    if command in ("click", "press", "move"):
        win, x, y = int(args[0], 0), int(args[1]), int(args[2])
        button = None if command == "move" else int(args[3]) if len(args) > 3 else 1
        point(win, x, y, button, wait=command != "press")
    elif command == "pixel":
        print(pixel(int(args[0], 0), int(args[1]), int(args[2])))
    elif command == "capture":
        capture(*map(int, args[:4]), args[4])
    else:
        fail(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
