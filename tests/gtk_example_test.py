#!/usr/bin/env python3
"""The GTK 4 example player (examples/gtk, over raved3::GlibHost) on a real X display
(Xvfb), and raved3-glib as installed.

GtkExample: the player on a short MP3 file, its sound going to SDL's disk driver. Play
(Alt+P) makes the time in the window's title advance; Pause (Alt+A) holds it there and the
device hears no more sound; Resume (Alt+R) goes on, and "Finished" reaches the title at the
end of the file. The keyboard moves the position slider (Alt+T, then Page Up and End), which
seeks; the About box (Alt+B) opens over a playing file, which plays on, and Stop (Alt+S) ends
it. Convert to WAV (Alt+C) goes through the save dialog, --convert-to from the command line, and
both write what the raved3 program writes; a missing file shows in the title how its start
ended. The keys go through xdotool, the titles are read with it too, and a screenshot of the
playing window (xwd, converted to PNG) is kept.

InstalledGlibHost: installed into a temporary prefix, examples/gtk builds against the
installed files, once with find_package(raved3-glib) and once through pkg-config, and the
prefix still resolves after it is moved.

Usage: gtk_example_test.py EXAMPLE BUILD_DIR SOURCE_DIR SCREENSHOT [TEST...]
SCREENSHOT is where the picture of the playing window goes (a PNG file).
RAVED3_TEST_SANITIZER_FLAGS, when set, are the compiler flags of a sanitizer build.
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
from display import Xvfb, missing_tools  # noqa: E402
from fixtures import audible_samples, make_mp3, poll, run_tests, wait_for, work_folder  # noqa: E402

EXAMPLE = BUILD = SOURCE = SCREENSHOT = None
xvfb = None  # our X display
work = None
files = {}  # the MP3 files, and the raved3 program's conversion of the short one
PROCESSES = {}  # the players running, and Xvfb: ended on every way out

DASH = "\u2014"
ABOUT_CAPTION = "ZIR AD3 Udidor ERI 1.2.0"
SECONDS = 6  # the short file
STEREO_SAMPLES_PER_SECOND = 44100 * 2
TIME = re.compile(r"raved3 \u2014 (Playing|Paused) (\d\d):(\d\d):(\d\d) / (\d\d):(\d\d):(\d\d)$")


def seconds_shown(title, state="Playing"):
    """The time played in a title of that state, or None."""
    match = TIME.match(title)
    if not match or match.group(1) != state:
        return None
    h, m, s = (int(g) for g in match.group(2, 3, 4))
    return h * 3600 + m * 60 + s


def windows_of(process):
    """The visible windows of a process and their names."""
    return {w: xvfb.window_name(w) for w in xvfb.windows_of(process)}


def window_named(process, condition, what, timeout=30):
    def found():
        for window, name in windows_of(process).items():
            if condition(name):
                return window
        return None

    return wait_for(found, timeout, what, interval=0.1)


def settled(path, timeout=10):
    """Waits until the disk driver's file holds no new sound for half a second; answers the
    count of audible samples then."""
    last = [audible_samples(path), time.monotonic()]

    def still():
        now = audible_samples(path)
        if now != last[0]:
            last[:] = [now, time.monotonic()]
        return time.monotonic() - last[1] >= 0.5

    wait_for(still, timeout, "the sound to stop", interval=0.1)
    return last[0]


class Player:
    """The example as a child process with its window; the keys go to the window."""

    def __init__(self, test, *arguments):
        self.capture = os.path.join(work, "capture-%s.raw" % test._testMethodName)
        self.stderr = open(os.path.join(work, "stderr-%s.txt" % test._testMethodName), "w+")
        self.process = PROCESSES[self] = subprocess.Popen(
            [EXAMPLE] + list(arguments), stdout=subprocess.DEVNULL, stderr=self.stderr,
            env=xvfb.env(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=self.capture,
                      GSK_RENDERER="cairo", GDK_BACKEND="x11", GTK_A11Y="none",
                      GSETTINGS_BACKEND="memory", TMPDIR=work))
        test.addCleanup(self.end)
        try:
            self.window = window_named(self.process, lambda n: n.startswith("raved3"),
                                       "the player's window")
        except AssertionError:
            raise AssertionError("no window; the player said:\n" + self.said())

    def said(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def title(self):
        return xvfb.xdotool("getwindowname", self.window).stdout.rstrip("\n")

    def wait_title(self, condition, what, timeout=30):
        """Polls the title until condition holds of it; answers that title."""
        seen = []

        def holds():
            title = self.title()
            seen.append(title)
            return title if condition(title) else None

        try:
            return wait_for(holds, timeout, what, interval=0.1)
        except AssertionError:
            raise AssertionError("timed out waiting for %s; the title was %r\nthe player said:\n%s"
                                 % (what, seen[-1] if seen else None, self.said()))

    def press(self, *keys, window=None):
        window = window or self.window
        xvfb.xdotool("windowfocus", "--sync", window, check=True)
        for key in keys:
            xvfb.xdotool("key", "--clearmodifiers", key, check=True)

    def quit(self):
        """Ctrl+Q; the player must end by itself, and cleanly."""
        self.press("ctrl+q")
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise AssertionError("the player did not quit; it said:\n" + self.said())
        if status != 0:
            raise AssertionError("the player ended with status %d:\n%s" % (status, self.said()))

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        PROCESSES.pop(self, None)
        self.stderr.close()


def loaded(program, library):
    """Where the dynamic loader finds library for program (ldd), as a real path."""
    lines = subprocess.run(["ldd", program], capture_output=True, text=True).stdout.splitlines()
    for line in lines:
        parts = line.split()
        if parts and parts[0] == library and len(parts) >= 3:
            return os.path.realpath(parts[2])
    return None


def wav_data(path):
    """The sample bytes of a WAV file as the WAV driver writes it (a 44-byte header)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:16] != b"WAVEfmt ":
        raise AssertionError(path + " is no WAV file")
    return data


class GtkExample(unittest.TestCase):
    def test_plays_pauses_resumes_and_finishes(self):
        player = Player(self, files["short"])
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the opened file")
        player.press("alt+p")
        player.wait_title(lambda t: (seconds_shown(t) or 0) >= 2, "the time played to advance")

        # The picture of the playing window, for the README.
        shot = xvfb.screenshot(player.window)
        shot.save_png(SCREENSHOT)
        self.assertGreater(shot.width, 400)
        self.assertGreater(len(shot.colours()), 20, "a blank window")

        player.press("alt+a")
        paused = player.wait_title(lambda t: seconds_shown(t, "Paused") is not None, "Paused")
        heard = settled(player.capture)  # what the device had already taken goes out first
        size = os.path.getsize(player.capture)
        time.sleep(1.5)
        self.assertEqual(audible_samples(player.capture), heard, "sound while paused")
        self.assertGreater(os.path.getsize(player.capture), size, "the device stopped, not paused")
        self.assertEqual(player.title(), paused, "the time went on while paused")
        self.assertLess(heard, SECONDS * STEREO_SAMPLES_PER_SECOND * 0.9)

        player.press("alt+r")
        player.wait_title(lambda t: (seconds_shown(t) or 0) > seconds_shown(paused, "Paused"),
                          "the time to go on after Resume")
        player.wait_title(lambda t: t == "raved3 %s Finished" % DASH, "Finished")
        self.assertGreaterEqual(settled(player.capture),
                                SECONDS * STEREO_SAMPLES_PER_SECOND * 0.95, "not all of it played")
        player.quit()

    def test_the_position_slider_seeks(self):
        player = Player(self, files["long"])  # long enough that the time follows a seek
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the opened file")
        player.press("alt+p")
        pressed = time.monotonic()
        player.wait_title(lambda t: seconds_shown(t) is not None, "Playing")
        self.assertEqual(audible_samples(player.capture), 0, "the file's first 3 s are silent")
        player.press("alt+t", "Page_Up")  # the slider, 10 % on: 4 s of the 40
        keyed = time.monotonic()
        # The exact seek is heard at once: the tones after the silence reach the device well
        # before the silence could have played out.
        wait_for(lambda: audible_samples(player.capture) > 0, 5, "the sound after the seek",
                 interval=0.02)
        self.assertLess(time.monotonic() - keyed, 1, "the seek was not heard at once")
        title = player.wait_title(lambda t: (seconds_shown(t) or 0) >= 4, "the seek")
        self.assertGreater(seconds_shown(title), time.monotonic() - pressed + 1,
                           "the time got there by playing, not by the seek")

        player.press("End")
        player.wait_title(lambda t: t == "raved3 %s Finished" % DASH, "Finished after the end")
        self.assertLess(time.monotonic() - pressed, 30, "the file played to its end")
        self.assertLess(settled(player.capture), 30 * STEREO_SAMPLES_PER_SECOND)
        player.quit()

    def test_about_box_leaves_the_file_playing(self):
        player = Player(self, files["long"])
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the opened file")
        player.press("alt+p")
        before = seconds_shown(player.wait_title(lambda t: seconds_shown(t) is not None,
                                                 "Playing"))
        player.press("alt+b")
        about = window_named(player.process, lambda n: n == ABOUT_CAPTION, "the About box")
        # The player's own timers run while the box is up: its title goes on counting.
        player.wait_title(lambda t: (seconds_shown(t) or 0) >= before + 2,
                          "the time to advance under the About box")
        self.assertIn(about, windows_of(player.process))
        player.press("Escape", window=about)
        poll(lambda: about not in windows_of(player.process), 10)
        self.assertNotIn(about, windows_of(player.process), "the About box stayed open")

        player.press("alt+s")
        player.wait_title(lambda t: t == "raved3 %s Stopped" % DASH, "Stopped")
        player.quit()

    def test_converts_through_the_save_dialog(self):
        player = Player(self, files["short"])
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the opened file")
        player.press("alt+c")
        dialog = window_named(player.process, lambda n: n == "Convert to WAV", "the save dialog")
        # The dialog offers the MP3 file's folder and its name; a name of our own is typed in.
        player.press("ctrl+a", window=dialog)
        xvfb.xdotool("type", "--delay", "30", "from-dialog.wav", check=True)
        player.press("Return", window=dialog)
        player.wait_title(lambda t: t == "raved3 %s Finished" % DASH, "the conversion's end")
        wav = os.path.join(work, "from-dialog.wav")
        self.assertEqual(wav_data(wav), wav_data(files["converted"]))
        player.quit()

    def test_converts_from_the_command_line(self):
        wav = os.path.join(work, "from-option.wav")
        player = Player(self, files["short"], "--convert-to", wav)
        player.wait_title(lambda t: t == "raved3 %s Finished" % DASH, "the conversion's end")
        self.assertEqual(wav_data(wav), wav_data(files["converted"]))
        player.quit()

    def test_a_missing_file_shows_how_its_start_ended(self):
        missing = os.path.join(work, "missing.mp3")
        player = Player(self, missing)
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the named file")
        player.press("alt+p")
        player.wait_title(
            lambda t: t == "raved3 %s input failed: %s: No such file or directory" % (DASH, missing),
            "the failed start")
        player.quit()


class InstalledGlibHost(unittest.TestCase):
    def run_step(self, command, **kwargs):
        done = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
        if done.returncode != 0:
            raise AssertionError("%s failed:\n%s%s" % (" ".join(command), done.stdout, done.stderr))
        return done

    def test_the_example_builds_against_the_installed_files(self):
        prefix = os.path.join(work, "prefix")
        self.run_step(["cmake", "--install", BUILD, "--prefix", prefix])
        for name in ("lib/libraved3-glib.so", "lib/pkgconfig/raved3-glib.pc",
                     "lib/cmake/raved3-glib/raved3-glibConfig.cmake",
                     "lib/cmake/raved3-glib/raved3-glibConfigVersion.cmake",
                     "include/raved3/glib.hpp", "share/doc/raved3/examples/gtk/main.cpp",
                     "share/doc/raved3/examples/gtk/CMakeLists.txt",
                     "share/doc/raved3/examples/gtk/Makefile"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, name)), name)

        flags = os.environ.get("RAVED3_TEST_SANITIZER_FLAGS", "")
        examples = os.path.join(prefix, "share/doc/raved3/examples/gtk")
        built = os.path.join(work, "cmake-build")
        self.run_step(["cmake", "-S", examples, "-B", built, "-G", "Ninja",
                       "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror "
                       + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags])
        self.run_step(["cmake", "--build", built])
        made = os.path.join(work, "make-src")
        shutil.copytree(examples, made)
        pkg_config_path = os.path.join(prefix, "lib", "pkgconfig")
        self.run_step(["make", "-C", made], env=dict(
            os.environ, PKG_CONFIG_PATH=pkg_config_path,
            CXXFLAGS="-O2 -Wall -Wextra -Werror " + flags, LDFLAGS=flags))
        for program in (os.path.join(built, "raved3-gtk-player"), os.path.join(made, "raved3-gtk-player")):
            help_text = self.run_step([program, "--help"], env=dict(os.environ, DISPLAY="")).stdout
            self.assertIn("--convert-to=OUT.wav", help_text, program)
            for library in ("libraved3-glib.so.1", "libraved3.so.1"):
                self.assertEqual(loaded(program, library),
                                 os.path.realpath(os.path.join(prefix, "lib", library)), program)

        # Moved elsewhere, the prefix still names its own folders.
        moved = os.path.join(work, "moved")
        os.rename(prefix, moved)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(moved, "lib", "pkgconfig"))
        libdir = self.run_step(["pkg-config", "--variable=libdir", "raved3-glib"], env=env).stdout
        self.assertEqual(os.path.realpath(libdir.strip()), os.path.realpath(moved + "/lib"))
        cflags = self.run_step(["pkg-config", "--cflags", "raved3-glib"], env=env).stdout.split()
        self.assertIn(os.path.realpath(os.path.join(moved, "include")),
                      [os.path.realpath(f[2:]) for f in cflags if f.startswith("-I")])
        libs = self.run_step(["pkg-config", "--libs", "raved3-glib"], env=env).stdout
        self.assertIn("-lraved3-glib -lraved3", libs)


def main():
    global EXAMPLE, BUILD, SOURCE, SCREENSHOT, xvfb, work
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    EXAMPLE, BUILD, SOURCE, SCREENSHOT = (os.path.abspath(a) for a in sys.argv[1:5])
    selected = sys.argv[5:]
    missing = missing_tools("lame", "sox")
    if missing:
        print("gtk_example_test: %s is missing (scripts/install-deps installs it)" % missing,
              file=sys.stderr)
        return 1
    with work_folder("raved3-gtk-") as work:
        files["short"] = make_mp3(work, SECONDS, "tones")
        files["long"] = make_mp3(work, 40, "long", silent_start=3)
        files["converted"] = os.path.join(work, "by-the-program.wav")
        subprocess.run([os.path.join(BUILD, "bin", "raved3"), "convert", files["short"],
                        files["converted"]], check=True, stdout=subprocess.DEVNULL)
        with Xvfb() as xvfb:
            PROCESSES["Xvfb"] = xvfb.server

            def end_all(signal_number, _frame):
                for process in list(PROCESSES.values()):
                    process.kill()
                os._exit(128 + signal_number)

            signal.signal(signal.SIGTERM, end_all)  # ctest's timeout
            return run_tests([sys.argv[0]] + selected)

if __name__ == "__main__":
    sys.exit(main())
