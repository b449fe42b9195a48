#!/usr/bin/env python3
"""The Qt example player (examples/qt) on a real X display (Xvfb), driven as a person would:
xdotool presses its buttons through their mnemonics (Alt+P Play, Alt+U Pause, Alt+R Resume,
Alt+S Stop, Alt+C Convert, Alt+A About) and reads the state from its window title, e.g.
"raved3 — Playing 00:00:02 / 00:00:05"; the sound goes to SDL's disk driver. A screenshot of
the playing window (xwd, converted to PNG) is kept in BUILD_DIR/screenshots/qt-player.png.

InstalledQtExample installs the build into a temporary prefix and builds the example from
the installed sources against the installed files, with find_package(raved3-qt) and with
pkg-config; both programs convert as the tree's own does.

Usage: qt_example_test.py PLAYER RAVED3_PROGRAM BUILD_DIR SOURCE_DIR [TEST...]
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, HERE)
from fixtures import audible_samples, make_mp3, poll, run_tests, wait_for, work_folder  # noqa: E402
from about_test import HOME_PAGE, centre  # noqa: E402
from display import Xvfb, die_with_parent, missing_tools  # noqa: E402

PLAYER = None
PROGRAM = None  # build/bin/raved3
BUILD = None
SOURCE = None
xvfb = None  # our X display
work = None
mp3 = None  # 5 s of two tones
long_mp3 = None  # 30 s

ABOUT_CAPTION = "ZIR AD3 Udidor ERI 1.2.0"
TITLE_TIMES = re.compile(r"raved3 — (Playing|Paused) (\d\d):(\d\d):(\d\d) / (\d\d:\d\d:\d\d)")
SECONDS = 5
WHOLE_FILE = int(0.95 * SECONDS * 44100 * 2)  # audible 16-bit samples of the whole file
LONG_SECONDS = 30


def x_env(**extra):
    """The player's environment: Qt on X with its default look, a home of the test's own, and
    the desktop's opener from work/bin."""
    env = xvfb.env(QT_QPA_PLATFORM="xcb", HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
                   PATH=os.path.join(work, "bin") + os.pathsep + os.environ["PATH"])
    for name in ("QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE"):
        env.pop(name, None)
    env.update(extra)
    return env


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def played_seconds(title):
    match = TITLE_TIMES.fullmatch(title)
    if not match:
        return None
    hours, minutes, seconds = (int(g) for g in match.group(2, 3, 4))
    return hours * 3600 + minutes * 60 + seconds


class Player:
    """The example player as a child, and its windows."""

    def __init__(self, program, *arguments):
        self.capture = os.path.join(work, "capture-%d.raw" % time.monotonic_ns())
        self.err_path = self.capture + ".err"
        # Xvfb now and then refuses a connection when many come at once: a player that could
        # not open the display is started again.
        for _ in range(5):
            with open(self.err_path, "w") as err:
                self.process = subprocess.Popen(
                    [program] + list(arguments), stdin=subprocess.DEVNULL, stdout=err,
                    stderr=err, preexec_fn=die_with_parent,
                    env=x_env(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=self.capture,
                              TMPDIR=work, OPENED=os.path.join(work, "opened.txt")))
            poll(lambda: self.process.poll() is not None or self.windows(), 30, 0.1)
            if self.process.poll() is None or "could not connect to display" not in self.output():
                break
        self.window = self.find("raved3 — ")

    def windows(self):
        return xvfb.windows_of(self.process)

    def find(self, prefix, timeout=30):
        """The visible window of the player whose title starts with prefix."""
        def found():
            if self.process.poll() is not None:
                raise AssertionError("the player ended (%d): %s"
                                     % (self.process.returncode, self.output()))
            for window in self.windows():
                if xvfb.window_name(window).startswith(prefix):
                    return window
            return None
        return wait_for(found, timeout, "a window of the player named '%s...'" % prefix, 0.1)

    def output(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def title(self):
        return xvfb.window_name(self.window)

    def wait_title(self, condition, what, timeout=30):
        """Polls the title until condition(title) holds; answers that title."""
        try:
            return wait_for(lambda: (lambda t: t if condition(t) else None)(self.title()),
                            timeout, what, 0.1)
        except AssertionError as failure:
            raise AssertionError("%s; the title is '%s'; the player said:\n%s"
                                 % (failure, self.title(), self.output())) from None

    def press(self, keys, condition, what, window=None, tries=3):
        """Focuses the window and presses keys until the title shows condition: a key that
        comes before the window takes input is pressed again."""
        for attempt in range(tries):
            xvfb.xdotool("windowfocus", "--sync", window or self.window)
            xvfb.xdotool("key", keys)
            if poll(lambda: condition(self.title()), 5 + 5 * attempt, 0.1):
                return self.title()
        return self.wait_title(condition, what, 1)

    def audible(self):
        return audible_samples(self.capture)

    def size(self):
        return os.path.getsize(self.capture) if os.path.exists(self.capture) else 0

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def playing(title):
    return title.startswith("raved3 — Playing ")


class QtPlayer(unittest.TestCase):
    def start(self, *arguments):
        player = Player(PLAYER, *arguments)
        self.addCleanup(player.close)
        player.wait_title(lambda t: t == "raved3 — Ready", "the player to be ready")
        return player

    def test_plays_pauses_resumes_and_finishes(self):
        player = self.start(mp3)
        self.assertRegex(player.press("alt+p", playing, "Playing"), TITLE_TIMES)
        # The length is known from the first frame on.
        player.wait_title(lambda t: playing(t) and t.endswith(" / 00:00:05"), "the length")

        # The time advances; the stream's facts show: the moment for the screenshot.
        first = played_seconds(player.title())
        player.wait_title(lambda t: (played_seconds(t) or 0) >= first + 1, "the time to advance")
        shot = xvfb.screenshot(player.window)
        shot.save_png(os.path.join(BUILD, "screenshots", "qt-player.png"))
        self.assertGreaterEqual(shot.width, 520)
        self.assertGreater(len(shot.colours(4)), 10, "the window looks unpainted")

        # Paused: the device gets silence only, and the time stands still.
        paused = player.press("alt+u", lambda t: t.startswith("raved3 — Paused "), "Paused")
        time.sleep(0.5)  # what the device already had is out
        audible, size = player.audible(), player.size()
        time.sleep(1.5)
        self.assertEqual(player.audible(), audible, "sound while paused")
        self.assertGreater(player.size(), size, "the device stopped instead of playing silence")
        self.assertEqual(player.title(), paused)

        player.press("alt+r", playing, "Playing again")
        player.wait_title(lambda t: t == "raved3 — Finished", "Finished", 30)
        self.assertGreaterEqual(player.audible(), WHOLE_FILE, "the file was not played whole")

    def test_the_position_slider_seeks(self):
        """Seeking to the end by keys (Alt+T gives the slider the focus) ends the long file
        long before it could have played."""
        player = self.start(long_mp3)
        player.press("alt+p", playing, "Playing")
        player.wait_title(lambda t: playing(t) and t.endswith(" / 00:00:30"), "the length")
        xvfb.xdotool("windowfocus", "--sync", player.window)
        xvfb.xdotool("key", "alt+t", "End")
        began = time.monotonic()
        self.assertEqual(player.wait_title(lambda t: not playing(t), "the end", 60),
                         "raved3 — Finished")
        # The exact seek to the end ends the file at once.
        self.assertLess(time.monotonic() - began, 3)
        self.assertLess(player.audible(), LONG_SECONDS / 2 * 44100 * 2,
                        "half of the file reached the device")

    def test_converts_through_the_save_dialog(self):
        player = self.start(mp3)
        xvfb.xdotool("windowfocus", "--sync", player.window)
        xvfb.xdotool("key", "alt+c")
        dialog = player.find("Convert to WAV")
        wav = os.path.join(work, "through-the-dialog.wav")
        xvfb.xdotool("windowfocus", "--sync", dialog)
        xvfb.xdotool("key", "ctrl+a")  # the name it suggests
        xvfb.xdotool("type", "--delay", "30", wav)
        xvfb.xdotool("key", "Return")
        player.wait_title(lambda t: t == "raved3 — Converted to through-the-dialog.wav",
                          "the conversion to end")
        reference = os.path.join(work, "reference.wav")
        subprocess.run([PROGRAM, "convert", mp3, reference], check=True, capture_output=True,
                       timeout=60)
        with open(wav, "rb") as got, open(reference, "rb") as want:
            self.assertEqual(got.read(), want.read(), "not what raved3 convert writes")
        self.assertEqual(player.audible(), 0, "the conversion played on the device")

    def test_the_title_tells_how_a_session_ended(self):
        missing = os.path.join(work, "missing.mp3")
        cases = [
            ("stopped", mp3, True, "raved3 — Stopped"),
            ("a missing file", missing, False,
             "raved3 — input failed: %s: No such file or directory" % missing),
        ]
        for what, path, plays, expected in cases:
            with self.subTest(what):
                player = self.start(path)
                if plays:
                    player.press("alt+p", playing, "Playing")
                    player.press("alt+s", lambda t: not playing(t), "the stop")
                else:
                    player.press("alt+p", lambda t: t != "raved3 — Ready", "the start")
                self.assertEqual(player.wait_title(lambda t: not playing(t), "the end"), expected)
                player.close()

    def test_about_box_over_the_player(self):
        """The control's About window (SDL) over the Qt window: the player's timers run on
        meanwhile, its buttons take no keys (modal), the box's address opens through Qt's
        desktop services (xdg-open, here a test double), and Escape closes it."""
        opened = os.path.join(work, "opened.txt")
        if os.path.exists(opened):
            os.remove(opened)
        player = self.start(long_mp3)
        player.press("alt+p", playing, "Playing")
        xvfb.xdotool("key", "alt+a")
        about = player.find(ABOUT_CAPTION)
        before = played_seconds(player.title())
        player.wait_title(lambda t: (played_seconds(t) or 0) >= before + 2,
                          "the time to advance while the About box is up")

        xvfb.xdotool("windowfocus", "--sync", player.window)
        xvfb.xdotool("key", "alt+s")
        time.sleep(1)
        self.assertTrue(playing(player.title()), "Stop was pressed through the About box")

        xvfb.xdotool("mousemove", "--window", about, *map(str, centre(HOME_PAGE)), "click", "1")
        wait_for(lambda: read_text(opened), 20, "the address to open")
        self.assertEqual(read_text(opened).split(), ["https://davevevuded.example/"])

        xvfb.xdotool("windowfocus", "--sync", about)
        xvfb.xdotool("key", "Escape")  # not --window: the release must reach the server too
        wait_for(lambda: ABOUT_CAPTION not in [xvfb.window_name(w) for w in player.windows()],
                 20, "the About box to close")
        player.press("alt+s", lambda t: t == "raved3 — Stopped", "Stopped")


class InstalledQtExample(unittest.TestCase):
    """The example from an installed raved3, built with CMake and with pkg-config."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       capture_output=True, timeout=300)
        cls.examples = os.path.join(cls.prefix, "share", "doc", "raved3", "examples", "qt")

    def build(self, command, cwd=None, **env):
        done = subprocess.run(command, cwd=cwd, env=dict(os.environ, **env), capture_output=True,
                              text=True, timeout=600)
        self.assertEqual(done.returncode, 0, "%s failed:\n%s%s"
                         % (" ".join(command), done.stdout, done.stderr))

    def converts(self, program):
        """program, started with --convert-to, writes what raved3 convert writes."""
        wav = os.path.join(work, "installed-%d.wav" % time.monotonic_ns())
        player = Player(program, mp3, "--convert-to", wav)
        self.addCleanup(player.close)
        player.wait_title(lambda t: t.startswith("raved3 — Converted to "), "the conversion")
        reference = os.path.join(work, "installed-reference.wav")
        subprocess.run([PROGRAM, "convert", mp3, reference], check=True, capture_output=True,
                       timeout=60)
        with open(wav, "rb") as got, open(reference, "rb") as want:
            self.assertEqual(got.read(), want.read())
        ldd = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
        self.assertRegex(ldd, r"libraved3-qt\.so\.1 => %s/lib" % re.escape(self.prefix))

    def test_installed_files(self):
        for path in ("lib/libraved3-qt.so", "include/raved3/qt.hpp", "lib/pkgconfig/raved3-qt.pc",
                     "lib/cmake/raved3-qt/raved3-qtConfig.cmake",
                     "lib/cmake/raved3-qt/raved3-qtConfigVersion.cmake",
                     "share/doc/raved3/examples/qt/main.cpp",
                     "share/doc/raved3/examples/qt/CMakeLists.txt",
                     "share/doc/raved3/examples/qt/Makefile"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, path)), path)

    def test_builds_with_find_package(self):
        source = os.path.join(work, "cmake-src")
        build = os.path.join(work, "cmake-build")
        shutil.copytree(self.examples, source)
        self.build(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                    "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror"])
        self.build(["cmake", "--build", build])
        self.converts(os.path.join(build, "raved3-qt-player"))

    def test_builds_with_pkg_config_from_a_moved_prefix(self):
        moved = os.path.join(work, "moved")
        shutil.copytree(self.prefix, moved, symlinks=True)
        source = os.path.join(work, "make-src")
        shutil.copytree(self.examples, source)
        self.build(["make", "-C", source], PKG_CONFIG_PATH=os.path.join(moved, "lib", "pkgconfig"),
                   CXXFLAGS="-O2 -Wall -Wextra -Werror")
        self.prefix = moved  # where ldd must find the library
        self.converts(os.path.join(source, "raved3-qt-player"))


def main():
    global PLAYER, PROGRAM, BUILD, SOURCE, xvfb, work, mp3, long_mp3
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    PLAYER, PROGRAM, BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:5])
    missing = missing_tools()
    if missing:
        print("qt_example_test: %s is missing (scripts/install-deps installs it)" % missing,
              file=sys.stderr)
        return 1
    # ctest's timeout and Ctrl-C end the run through the finally blocks below.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda received, _: sys.exit(128 + received))
    with work_folder("raved3-qt-example-") as work:
        os.makedirs(os.path.join(work, "runtime"), mode=0o700)
        # The desktop's opener, which QDesktopServices runs: a test double that notes the
        # address.
        os.mkdir(os.path.join(work, "bin"))
        opener = os.path.join(work, "bin", "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "$OPENED"\n')
        os.chmod(opener, 0o755)
        mp3 = make_mp3(work, seconds=SECONDS)
        long_mp3 = make_mp3(work, seconds=LONG_SECONDS, name="long")
        with Xvfb() as xvfb:
            return run_tests([sys.argv[0]] + sys.argv[5:])


if __name__ == "__main__":
    sys.exit(main())
