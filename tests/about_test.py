#!/usr/bin/env python3
"""The About window of `raved3 about` on a real X display (Xvfb): a screenshot of the window
(xwd) shows its caption, labels, text box and Exit button where the layout puts them; clicks
(xdotool) on the two addresses reach the URL opener, and a click on Exit closes the window.
The opener is a test double named by RAVED3_URL_OPENER: there is no browser here.

Usage: about_test.py RAVED3_PROGRAM
Writes the screenshot to about_box.png in the current folder, for a person to look at.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

PROGRAM = None
display = None  # ":N" of our Xvfb
work = None

CAPTION = "ZIR AD3 Udidor ERI 1.2.0"
FACE = (212, 208, 200)

# The controls in pixels (twips / 15): left, top, width, height.
TITLE = (32, 16, 257, 25)
HOME_PAGE = (88, 48, 201, 17)
CONTACT = (88, 64, 217, 17)
TEXT_BOX = (32, 112, 257, 73)
EXIT = (200, 192, 89, 25)
MAKER = (8, 208, 153, 17)


class Screenshot:
    """An XWD image of one window, as xwd writes it (TrueColor, 24 or 32 bits a pixel)."""

    def __init__(self, data):
        header = struct.unpack(">25I", data[:100])
        header_size = header[0]
        self.width, self.height = header[4], header[5]
        self.lsb_first = header[7] == 0
        self.bytes_per_pixel = header[11] // 8
        self.bytes_per_line = header[12]
        self.masks = header[14:17]
        self.name = data[100:header_size].split(b"\0")[0].decode()
        self.pixels = data[header_size + header[19] * 12:]

    def pixel(self, x, y):
        at = y * self.bytes_per_line + x * self.bytes_per_pixel
        value = int.from_bytes(self.pixels[at:at + self.bytes_per_pixel],
                               "little" if self.lsb_first else "big")
        return tuple((value & m) >> ((m & -m).bit_length() - 1) for m in self.masks)

    def area(self, box):
        left, top, width, height = box
        return [(x, y, self.pixel(x, y)) for y in range(top, top + height)
                for x in range(left, left + width)]

    def save_png(self, path):
        rows = b"".join(b"\0" + bytes(c for x in range(self.width) for c in self.pixel(x, y))
                        for y in range(self.height))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def ink(rgb):
    return max(rgb) < 90


def blue(rgb):
    return rgb[2] > 150 and rgb[0] < 90 and rgb[1] < 90


def x_env(**extra):
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra)
    return env


def xdotool(*arguments, timeout=10):
    return subprocess.run(["xdotool"] + list(arguments), env=x_env(), capture_output=True,
                          text=True, timeout=timeout)


def find_window(timeout=10):
    """The About window's id, once it is mapped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = xdotool("search", "--onlyvisible", "--name", "^" + re.escape(CAPTION) + "$")
        if found.returncode == 0 and found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.1)
    raise AssertionError("no window named " + CAPTION)


def click(window, x, y):
    xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")


def centre(box):
    return box[0] + box[2] // 2, box[1] + box[3] // 2


class AboutWindow(unittest.TestCase):
    def setUp(self):
        self.opened = os.path.join(work, "opened-%s.txt" % self._testMethodName)
        opener = os.path.join(work, "opener")
        self.box = subprocess.Popen([PROGRAM, "about"],
                                    env=x_env(RAVED3_URL_OPENER=opener, OPENED=self.opened),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end_box)
        try:
            self.window = find_window()
        except AssertionError:
            self.end_box()
            raise AssertionError("no About window; the program said:\n%s%s"
                                 % self.box.communicate())
        self.wait_drawn()

    def end_box(self):
        if self.box.poll() is None:
            self.box.kill()
        self.box.communicate()

    def opened_urls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().split()

    def wait_drawn(self, timeout=10):
        """Until the box has drawn itself: from then on it answers clicks."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shot = self.screenshot()
            if shot.pixel(3, 3) == FACE and any(ink(rgb) for _, _, rgb in shot.area(TITLE)):
                return
            time.sleep(0.05)
        raise AssertionError("the About box never drew itself")

    def screenshot(self):
        shot = subprocess.run(["xwd", "-silent", "-id", self.window], env=x_env(),
                              capture_output=True, check=True, timeout=10)
        return Screenshot(shot.stdout)

    def test_shows_the_layout_and_exit_closes_it(self):
        shot = self.screenshot()
        shot.save_png("about_box.png")
        self.assertEqual(shot.name, CAPTION)
        self.assertEqual((shot.width, shot.height), (327, 228))  # 4905 x 3420 twips

        self.assertEqual(shot.pixel(3, 3), FACE)
        self.assertEqual(shot.pixel(310, 100), FACE)  # between the controls

        # The maker's name: black text, centred in its label.
        title = [x for x, _, rgb in shot.area(TITLE) if ink(rgb)]
        self.assertGreater(len(title), 40)
        self.assertLess(abs((min(title) + max(title)) / 2 - (TITLE[0] + TITLE[2] / 2)), 4)

        # The two addresses: blue, underlined (a blue row as long as most of the text).
        for box in (HOME_PAGE, CONTACT):
            area = shot.area(box)
            self.assertGreater(sum(1 for _, _, rgb in area if blue(rgb)), 100, box)
            longest_row = max(sum(1 for x, y, rgb in area if y == row and blue(rgb))
                              for row in range(box[1], box[1] + box[3]))
            self.assertGreater(longest_row, 150, box)

        # The text box: white, sunken edge, lines of black text.
        area = shot.area(TEXT_BOX)
        self.assertGreater(sum(1 for _, _, rgb in area if rgb == (255, 255, 255)), len(area) // 2)
        self.assertGreater(sum(1 for _, _, rgb in area if ink(rgb)), 400)
        self.assertEqual(shot.pixel(TEXT_BOX[0], TEXT_BOX[1]), (128, 128, 128))

        # The Exit button: raised edge (light top, dark bottom) and its word in the middle.
        left, top, width, height = EXIT
        self.assertEqual(shot.pixel(left + width // 2, top), (255, 255, 255))
        self.assertEqual(shot.pixel(left + width // 2, top + height - 1), (64, 64, 64))
        word = [x for x, _, rgb in shot.area((left + 20, top + 4, width - 40, height - 8))
                if ink(rgb)]
        self.assertGreater(len(word), 20)
        self.assertLess(abs((min(word) + max(word)) / 2 - (left + width / 2)), 4)

        self.assertGreater(sum(1 for _, _, rgb in shot.area(MAKER) if ink(rgb)), 40)

        click(self.window, *centre(EXIT))
        self.assertEqual(self.box.wait(timeout=5), 0)
        self.assertNotEqual(xdotool("search", "--name", "^" + re.escape(CAPTION) + "$").returncode,
                            0, "the window is still there")
        self.assertEqual(self.opened_urls(), [])

    def test_the_addresses_open_with_the_opener(self):
        click(self.window, *centre(HOME_PAGE))
        deadline = time.monotonic() + 5
        while not self.opened_urls() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.opened_urls(), ["https://davevevuded.example/"])

        click(self.window, *centre(CONTACT))
        click(self.window, *centre(TEXT_BOX))  # not a link
        click(self.window, *centre(EXIT))
        self.assertEqual(self.box.wait(timeout=5), 0)
        self.assertEqual(self.opened_urls(), ["https://davevevuded.example/",
                                              "mailto:contact@davevevuded.example"])

    def test_escape_closes_it_too(self):
        xdotool("windowfocus", "--sync", self.window)
        xdotool("key", "--window", self.window, "Escape")
        self.assertEqual(self.box.wait(timeout=5), 0)


def start_xvfb():
    """Xvfb on a display number it picks itself; answers the process and ":N"."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        piece = os.read(read_end, 16)
        if not piece:
            raise RuntimeError("Xvfb did not start")
        number += piece
    os.close(read_end)
    return server, ":" + number.decode().strip()


def main():
    global PROGRAM, display, work
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    PROGRAM = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "xdotool", "xwd"):
        if not shutil.which(tool):
            print("about_test: %s is missing (scripts/install-deps installs it)" % tool,
                  file=sys.stderr)
            return 1
    work = tempfile.mkdtemp(prefix="raved3-about-")
    server, display = start_xvfb()
    try:
        opener = os.path.join(work, "opener")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "$OPENED"\n')
        os.chmod(opener, 0o755)
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
        return 0 if result.wasSuccessful() else 1
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
