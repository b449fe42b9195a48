#!/usr/bin/env python3
"""The About window on a real X display (Xvfb). From `raved3 about`: a screenshot of the
window (xwd) shows its caption, labels, text box and Exit button where the layout puts them;
clicks (xdotool) on the two addresses reach the URL opener, and a click on Exit closes the
window. From a Python host of the library (python/raved3): About twice in a row shows a
fresh box each time, and Goto_DAVEvevuded opens the home page. The openers are test doubles
(RAVED3_URL_OPENER for the program, xdg-open in PATH for SDL_OpenURL): there is no browser.

Usage: about_test.py RAVED3_PROGRAM LIBRAVED3_SO SOURCE_DIR
Writes the screenshot to about_box.png in the current folder, for a person to look at.
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from display import Xvfb, missing_tools  # noqa: E402
from fixtures import (poll, python_host_env, run_tests, script_arguments,  # noqa: E402
                      wait_for, work_folder)

PROGRAM = None
LIBRARY = None  # libraved3.so
SOURCE = None
xvfb = None  # our X display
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


def ink(rgb):
    return max(rgb) < 90


def blue(rgb):
    return rgb[2] > 150 and rgb[0] < 90 and rgb[1] < 90


def find_window(process, timeout=10):
    """The id of the window the process shows, once it is mapped and carries the caption.
    Found by process: SDL leaves the old WM_NAME property unset when the host runs in a
    locale Xlib does not know (C.UTF-8, as Python sets it), so xdotool's search by name
    misses it; the caption that window managers show (_NET_WM_NAME) is there all the same."""
    def captioned():
        found = xvfb.xdotool("search", "--onlyvisible", "--pid", str(process.pid))
        for window in found.stdout.split() if found.returncode == 0 else []:
            if xvfb.xdotool("getwindowname", window).stdout.strip() == CAPTION:
                return window
        return None

    return wait_for(captioned, timeout, "a window named " + CAPTION, interval=0.1)


def wait_drawn(window, timeout=10):
    """Until the box has drawn itself: from then on it answers clicks."""
    def drawn():
        shot = xvfb.screenshot(window)
        return shot.pixel(3, 3) == FACE and any(ink(rgb) for _, _, rgb in shot.area(TITLE))

    wait_for(drawn, timeout, "the About box to draw itself")


def click(window, x, y):
    xvfb.xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")


def centre(box):
    return box[0] + box[2] // 2, box[1] + box[3] // 2


def opened_urls(path, count=0):
    """The addresses an opener double wrote into path, once there are count of them (openers
    run detached); after 5 s, whatever is there."""
    def urls():
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().split()

    poll(lambda: len(urls()) >= count, 5)
    return urls()


class AboutWindow(unittest.TestCase):
    def setUp(self):
        self.opened = os.path.join(work, "opened-%s.txt" % self._testMethodName)
        opener = os.path.join(work, "opener")
        self.box = subprocess.Popen([PROGRAM, "about"],
                                    env=xvfb.env(RAVED3_URL_OPENER=opener, OPENED=self.opened),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.end_box)
        try:
            self.window = find_window(self.box)
        except AssertionError:
            self.end_box()
            raise AssertionError("no About window; the program said:\n%s%s"
                                 % self.box.communicate())
        wait_drawn(self.window)

    def end_box(self):
        if self.box.poll() is None:
            self.box.kill()
        self.box.communicate()

    def opened_urls(self, count=0):
        return opened_urls(self.opened, count)

    def screenshot(self):
        return xvfb.screenshot(self.window)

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
        self.assertEqual(self.box.wait(timeout=5), 0, self.box.stderr.read())
        self.assertNotEqual(xvfb.xdotool("search", "--pid", str(self.box.pid)).returncode, 0,
                            "the window is still there")
        self.assertEqual(self.opened_urls(), [])

    def test_the_addresses_open_with_the_opener(self):
        click(self.window, *centre(HOME_PAGE))
        self.assertEqual(self.opened_urls(1), ["https://davevevuded.example/"])

        click(self.window, *centre(CONTACT))
        click(self.window, *centre(TEXT_BOX))  # not a link
        click(self.window, *centre(EXIT))
        self.assertEqual(self.box.wait(timeout=5), 0, self.box.stderr.read())
        self.assertEqual(self.opened_urls(2), ["https://davevevuded.example/",
                                               "mailto:contact@davevevuded.example"])
        time.sleep(0.3)  # a third address (from the text box) would have come by now
        self.assertEqual(len(self.opened_urls()), 2)

    def test_escape_closes_it_too(self):
        xvfb.xdotool("windowfocus", "--sync", self.window)
        # To the focused window, not --window: xdotool then looks at the focus again before
        # the release, and once the box has closed on the press it sends the release to the
        # gone window instead. The server would keep Escape held down, and its autorepeat
        # would close the next test's box.
        xvfb.xdotool("key", "Escape")
        self.assertEqual(self.box.wait(timeout=5), 0, self.box.stderr.read())


class AboutFromPython(unittest.TestCase):
    """The library's own EventLoop, through python/raved3: About twice in a row shows a
    fresh box each time, and the addresses go to SDL_OpenURL, that is to xdg-open (here a
    test double first in PATH); Goto_DAVEvevuded needs neither the box nor the engine."""

    HOST = (
        "import raved3\n"
        "player = raved3.RAVED3(raved3.EventLoop())\n"
        "player.Goto_DAVEvevuded()\n"
        "for time in (1, 2):\n"
        "    player.About()\n"
        "    print('closed', time, flush=True)\n"
    )

    def test_about_twice_and_the_home_page(self):
        opened = os.path.join(work, "xdg-opened.txt")
        env = python_host_env(SOURCE, xvfb.env(), OPENED=opened, RAVED3_LIBRARY=LIBRARY,
                              PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"])
        if os.environ.get("RAVED3_TEST_PRELOAD"):  # a sanitized library in a plain interpreter
            env["LD_PRELOAD"] = os.environ["RAVED3_TEST_PRELOAD"]
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        host = subprocess.Popen([sys.executable, "-c", self.HOST], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: host.poll() is None and host.kill())

        # Goto_DAVEvevuded
        self.assertEqual(opened_urls(opened, 1), ["https://davevevuded.example/"])

        try:
            first = find_window(host)
        except AssertionError:
            host.kill()
            raise AssertionError("no About window; the host said:\n%s%s" % host.communicate())
        wait_drawn(first)
        click(first, *centre(CONTACT))
        self.assertEqual(opened_urls(opened, 2)[1:], ["mailto:contact@davevevuded.example"])
        # Scrolled down, the first box's text shows its later lines...
        fresh_text = xvfb.screenshot(first).area(TEXT_BOX)
        xvfb.xdotool("mousemove", "--window", first, *map(str, centre(TEXT_BOX)), "click", "5")
        poll(lambda: xvfb.screenshot(first).area(TEXT_BOX) != fresh_text, 5)
        self.assertNotEqual(xvfb.screenshot(first).area(TEXT_BOX), fresh_text, "no scrolling")
        click(first, *centre(EXIT))
        self.assertEqual(host.stdout.readline(), "closed 1\n")

        # ... and the second About is a new box, from the top again.
        second = find_window(host)
        wait_drawn(second)
        self.assertEqual(xvfb.screenshot(second).area(TEXT_BOX), fresh_text)
        click(second, *centre(EXIT))
        self.assertEqual(host.stdout.readline(), "closed 2\n")
        self.assertEqual(host.wait(timeout=10), 0, host.stderr.read())


def main():
    global PROGRAM, LIBRARY, SOURCE, xvfb, work
    PROGRAM, LIBRARY, SOURCE = script_arguments(__doc__, 3)
    missing = missing_tools()
    if missing:
        print("about_test: %s is missing (scripts/install-deps installs it)" % missing,
              file=sys.stderr)
        return 1
    with work_folder("raved3-about-") as work, Xvfb("800x600x24") as xvfb:
        # The test doubles of the URL openers: the program's RAVED3_URL_OPENER, and the
        # desktop's xdg-open that SDL_OpenURL runs.
        os.mkdir(os.path.join(work, "bin"))
        for opener in (os.path.join(work, "opener"), os.path.join(work, "bin", "xdg-open")):
            with open(opener, "w") as f:
                f.write('#!/bin/sh\necho "$1" >> "$OPENED"\n')
            os.chmod(opener, 0o755)
        return run_tests([sys.argv[0]])


if __name__ == "__main__":
    sys.exit(main())
