#!/usr/bin/env python3
"""The GTK 4 example player (examples/gtk, over raved3::GlibHost) on a real X display
(Xvfb with the openbox window manager), and raved3-glib as installed.

GtkExample: the player as a user drives it, its sound going to SDL's disk driver. Play
(Alt+P) makes the time in the window's title advance; Pause (Alt+A) holds it there and the
device hears no more sound; Resume (Alt+R) goes on, and "Finished" reaches the title at the
end of the file. The keyboard moves the position slider (Alt+T, then Page Up and End), which
seeks, and a click on the slider jumps there. The keys Space, Left, Right, +, -, N and P
work with the focus on each of the window's widgets. Files named on the command line, and
files dragged from another window and dropped on the player, fill the queue; the files play
one after the other with no sound lost, the heading follows them, a file that cannot be
played is reported and skipped, and a missing file is reported at once and cannot be played.
The About box (Alt+B) is GTK's about dialog, modal to the player, which plays on; Escape
closes it and it opens again. Convert to WAV (Alt+C) goes through the save dialog,
--convert-to from the command line, and both write what the raved3 program writes. The keys
and the pointer go through xdotool, the titles are read with it too, and a screenshot of the
window with a queue and a tagged file (xwd, converted to PNG) is kept.

InstalledGlibHost: installed into a temporary prefix, examples/gtk builds against the
installed files, once with find_package(raved3-glib) and once through pkg-config, and the
prefix still resolves after it is moved.

Usage: gtk_example_test.py EXAMPLE BUILD_DIR SOURCE_DIR SCREENSHOT DRAG_SOURCE [TEST...]
SCREENSHOT is where the picture of the playing window goes (a PNG file); DRAG_SOURCE is
tests/gtk_drag_source, the window that files are dragged from.
RAVED3_TEST_SANITIZER_FLAGS, when set, are the compiler flags of a sanitizer build.
"""

import array
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, HERE)
from display import Xvfb, missing_tools  # noqa: E402
from fixtures import (SessionBus, audible_samples, make_mp3, playerctl, poll,  # noqa: E402
                      run_tests, wait_for, work_folder, write_noise)

EXAMPLE = BUILD = SOURCE = SCREENSHOT = DRAG_SOURCE = None
xvfb = None  # our X display
work = None
files = {}  # the MP3 files, and the raved3 program's conversion of the short one
PROCESSES = {}  # the players running, and Xvfb: ended on every way out

DASH = "\u2014"
ABOUT_CAPTION = "ZIR AD3 Udidor ERI 1.2.0"
SECONDS = 6  # the short file
TAGGED_SECONDS = 8  # each tagged file
STEREO_SAMPLES_PER_SECOND = 44100 * 2
TIME = re.compile(r"raved3 \u2014 (Playing|Paused) (\d\d):(\d\d):(\d\d) / (\d\d):(\d\d):(\d\d)"
                  r"(?: \u2014 (.*))?$")


def seconds_shown(title, state="Playing"):
    """The time played in a title of that state, or None."""
    match = TIME.match(title)
    if not match or match.group(1) != state:
        return None
    h, m, s = (int(g) for g in match.group(2, 3, 4))
    return h * 3600 + m * 60 + s


def track_shown(title):
    """The track a playing or paused title names, or None."""
    match = TIME.match(title)
    return match.group(8) if match else None


def write_png(path, size=64):
    """A real picture (a colour gradient), for a tag's cover."""
    rows = b"".join(b"\0" + bytes(c for x in range(size) for c in (x * 4, y * 4, 160))
                    for y in range(size))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return path


def tagged_mp3(folder, name, seconds, title, artist, frequency, cover=None):
    """seconds of one tone, lame at 128 kbit/s with a title, an artist and maybe a cover;
    answers its path."""
    wav = os.path.join(folder, name + ".wav")
    mp3 = os.path.join(folder, name + ".mp3")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                    str(seconds), "sine", str(frequency), "vol", "0.5"], check=True)
    tags = ["--tt", title, "--ta", artist] + (["--ti", cover] if cover else [])
    subprocess.run(["lame", "--quiet", "-b", "128"] + tags + [wav, mp3], check=True)
    os.remove(wav)
    return mp3


def recent_peak(path, seconds=0.25):
    """The largest sample in the last seconds the disk driver wrote."""
    count = int(seconds * STEREO_SAMPLES_PER_SECOND)
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(0, f.tell() - 2 * count))
        data = f.read()
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    return max((abs(s) for s in samples), default=0)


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

    def playing(self, what="Playing"):
        """Waits until the title tells a time played; answers the title."""
        return self.wait_title(lambda t: seconds_shown(t) is not None, what)

    def error_reported(self, text, timeout=10):
        """Waits until the player has reported an error naming text (the info bar's line is
        also written to standard error)."""
        wait_for(lambda: text in self.said(), timeout, "the report of " + text)

    def slider_trough(self):
        """The position slider's trough as (left, right, y) in the window: the longest
        horizontal line of one colour above the transport buttons that is not the header
        bar's edge."""
        shot = xvfb.screenshot(self.window)
        best = (0, 0, 0)
        for y in range(60, shot.height // 2):
            run_start, colour = 0, None
            for x in range(shot.width + 1):
                pixel = shot.pixel(x, y) if x < shot.width else None
                if pixel != colour:
                    if colour is not None and colour != (255, 255, 255) and \
                            x - run_start < shot.width * 0.8 and x - run_start > best[1] - best[0]:
                        best = (run_start, x, y)
                    run_start, colour = x, pixel
        return best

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
        player.playing()
        # sox dithers the silence now and then: a few samples of +-4, far below the tones.
        self.assertLess(recent_peak(player.capture, 5), 64, "the file's first 5 s are silent")
        player.press("alt+t", "Page_Up")  # the slider, 10 s on
        keyed = time.monotonic()
        # The exact seek is heard at once: the tones after the silence reach the device well
        # before the silence could have played out.
        wait_for(lambda: recent_peak(player.capture) > 10000, 5, "the sound after the seek",
                 interval=0.02)
        self.assertLess(time.monotonic() - keyed, 1, "the seek was not heard at once")
        title = player.wait_title(lambda t: (seconds_shown(t) or 0) >= 10, "the seek")
        self.assertGreater(seconds_shown(title), time.monotonic() - pressed + 1,
                           "the time got there by playing, not by the seek")

        # A click on the trough jumps there: three quarters of the way is 30 s of the 40.
        left, right, y = player.slider_trough()
        self.assertGreater(right - left, 200, "no slider found")
        xvfb.xdotool("mousemove", "--window", player.window, str(left + (right - left) * 3 // 4),
                     str(y), check=True)
        xvfb.xdotool("click", "1", check=True)
        clicked = time.monotonic()
        title = player.wait_title(lambda t: 29 <= (seconds_shown(t) or 0) <= 33, "the click's seek")
        self.assertLess(time.monotonic() - clicked, 3)

        player.press("alt+t", "End")
        player.wait_title(lambda t: t == "raved3 %s Finished" % DASH, "Finished after the end")
        self.assertLess(time.monotonic() - pressed, 30, "the file played to its end")
        self.assertLess(settled(player.capture), 30 * STEREO_SAMPLES_PER_SECOND)
        # Nothing left over from the file: the title holds no time.
        self.assertIsNone(seconds_shown(player.title()))
        player.quit()

    def test_keys_work_wherever_the_focus_is(self):
        player = Player(self, files["long"], files["first"], files["second"])
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the opened files")
        player.press("space")  # on the Play button, where the focus starts: plays
        player.playing()
        # Each row: the key that moves the focus there (none: the Play button).
        for focus in (None, "alt+t", "alt+v", "alt+q", "alt+a"):
            with self.subTest(focus=focus):
                if focus:
                    player.press(focus)
                    if focus == "alt+a":  # the Pause button's mnemonic pauses: Space goes on
                        player.wait_title(lambda t: seconds_shown(t, "Paused") is not None,
                                          "Paused by its button")
                        player.press("space")
                        player.playing()
                # Space pauses and goes on where it was, never from the start.
                player.press("space")
                paused = seconds_shown(player.wait_title(
                    lambda t: seconds_shown(t, "Paused") is not None, "Paused by Space"), "Paused")
                self.assertEqual(track_shown(player.title()), "long.mp3")
                player.press("space")
                before = seconds_shown(player.playing("Playing after Space"))
                self.assertGreaterEqual(before, paused, "Space started the file again")
                # Right and Left: 5 s on and back, heard at once.
                player.press("Right")
                after = seconds_shown(player.wait_title(
                    lambda t: (seconds_shown(t) or 0) >= before + 5, "5 s on"))
                self.assertLess(after, before + 8)
                player.press("Left")
                player.wait_title(lambda t: (seconds_shown(t) or 99) <= after - 3, "5 s back")
        self.assertEqual(list(windows_of(player.process)), [player.window], "a key opened a dialog")

        # N and P: the next file and back, with the focus in the queue.
        player.press("alt+q", "n")
        player.wait_title(lambda t: track_shown(t) == "First Song", "the next file")
        player.press("n")
        player.wait_title(lambda t: track_shown(t) == "Second Song", "the file after it")
        player.press("p")
        player.wait_title(lambda t: track_shown(t) == "First Song", "the previous file")
        player.press("ctrl+o")
        dialog = window_named(player.process, lambda n: n == "Open MP3 files", "the Open dialog")
        player.press("Escape", window=dialog)
        poll(lambda: dialog not in windows_of(player.process), 10)
        self.assertNotIn(dialog, windows_of(player.process))
        player.quit()

    def test_the_volume_keys_change_the_samples(self):
        player = Player(self, files["long"])
        player.press("alt+p")
        player.playing()
        player.press("alt+t", "Page_Up")  # past the silence, into the tones
        wait_for(lambda: recent_peak(player.capture) > 10000, 10, "the tones at full volume")
        full = recent_peak(player.capture)
        # Ten steps of 5 %, with the focus on the volume slider and on the queue.
        player.press("alt+v", *["minus"] * 5)
        player.press("alt+q", *["minus"] * 5)
        wait_for(lambda: recent_peak(player.capture) < full * 0.6, 10, "the volume to go down")
        time.sleep(0.5)
        self.assertAlmostEqual(recent_peak(player.capture) / full, 0.5, delta=0.05)
        player.press("plus", "plus")
        wait_for(lambda: recent_peak(player.capture) > full * 0.55, 10, "the volume to go up")
        time.sleep(0.5)
        self.assertAlmostEqual(recent_peak(player.capture) / full, 0.6, delta=0.05)
        player.quit()

    def test_media_keys_and_playerctl_reach_it_through_mpris(self):
        """What a desktop's media keys, sound menu and playerctl do, each changing what the
        device receives and what the window shows; the tag is the metadata."""
        mpris = "raved3_gtk_player"
        with SessionBus():
            player = Player(self, files["first"], files["second"])
            player.press("space")
            player.playing()
            wait_for(lambda: playerctl(mpris, "metadata", "xesam:title") == "First Song", 10,
                     "the tag as metadata")
            self.assertEqual(playerctl(mpris, "metadata", "xesam:artist"), "The Testers")
            self.assertEqual(playerctl(mpris, "status"), "Playing")

            playerctl(mpris, "pause")
            paused = player.wait_title(lambda t: seconds_shown(t, "Paused") is not None, "Paused")
            heard = settled(player.capture)
            time.sleep(1)
            self.assertEqual(audible_samples(player.capture), heard, "sound while paused")
            self.assertEqual(player.title(), paused)
            playerctl(mpris, "play-pause")
            player.playing("Playing again")

            playerctl(mpris, "next")
            player.wait_title(lambda t: track_shown(t) == "Second Song", "the next file")
            wait_for(lambda: playerctl(mpris, "metadata", "xesam:title") == "Second Song", 10,
                     "the next file's metadata")

            playerctl(mpris, "position", "5")
            player.wait_title(lambda t: (seconds_shown(t) or 0) >= 5, "the position set")
            wait_for(lambda: recent_peak(player.capture) > 10000, 10, "the tones")
            full = recent_peak(player.capture)
            playerctl(mpris, "volume", "0.5")
            wait_for(lambda: recent_peak(player.capture) < full * 0.6, 10, "the volume to go down")
            self.assertAlmostEqual(float(playerctl(mpris, "volume")), 0.5, delta=0.01)

            playerctl(mpris, "stop")
            player.wait_title(lambda t: seconds_shown(t) is None and "Paused" not in t, "Stopped")
            player.quit()

    def test_the_queue_plays_on_and_skips_what_cannot_be_played(self):
        player = Player(self, files["first"], files["noise"], files["second"])
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the opened files")
        player.press("alt+p")
        first = player.wait_title(lambda t: (seconds_shown(t) or 0) >= 1, "the first file")
        self.assertEqual(track_shown(first), "First Song")

        # The picture of a queue playing a tagged file with its cover, for the README.
        shot = xvfb.screenshot(player.window)
        shot.save_png(SCREENSHOT)
        self.assertGreater(shot.width, 400)
        self.assertGreater(len(shot.colours()), 20, "a blank window")

        # The file of noise, queued after it, is reported and the next plays without a gap.
        player.wait_title(lambda t: track_shown(t) == "Second Song", "the third file")
        player.error_reported("noise.mp3 cannot be played: ")
        player.wait_title(lambda t: t == "raved3 %s Finished" % DASH, "the queue's end")
        # Every sample of both files was heard: the one followed the other with no gap.
        self.assertGreaterEqual(settled(player.capture),
                                2 * TAGGED_SECONDS * STEREO_SAMPLES_PER_SECOND * 0.99)
        player.quit()

    def test_a_missing_file_is_reported_at_once_and_cannot_be_played(self):
        missing = os.path.join(work, "missing.mp3")
        player = Player(self, missing)
        player.error_reported("missing.mp3 cannot be played: %s: No such file or directory"
                              % missing)
        player.wait_title(lambda t: t == "raved3", "a title without a file to play")
        player.press("alt+p", "space")
        time.sleep(1)
        self.assertEqual(player.title(), "raved3", "a missing file started")
        self.assertFalse(os.path.exists(player.capture), "a missing file opened the device")
        player.quit()

    def test_files_dropped_on_the_window_are_queued_and_play(self):
        player = Player(self)
        player.wait_title(lambda t: t == "raved3", "the empty player")
        source = subprocess.Popen([DRAG_SOURCE, files["first"], files["second"]],
                                  env=xvfb.env(GDK_BACKEND="x11", GSK_RENDERER="cairo",
                                               GTK_A11Y="none", GSETTINGS_BACKEND="memory"),
                                  stderr=subprocess.DEVNULL)
        PROCESSES[source] = source
        try:
            window = window_named(source, lambda n: n == "drag source", "the drag source")
            xvfb.xdotool("windowmove", window, "760", "100", check=True)
            time.sleep(0.5)
            # A drag as a hand makes it: press, move in steps onto the player, let go.
            xvfb.xdotool("mousemove", "--window", window, "100", "60", check=True)
            xvfb.xdotool("mousedown", "1", check=True)
            for step in range(1, 11):
                xvfb.xdotool("mousemove", str(760 - step * 40), "200", check=True)
                time.sleep(0.05)
            for offset in (0, 10):
                xvfb.xdotool("mousemove", "--window", player.window, str(300 + offset),
                             str(400 + offset), check=True)
                time.sleep(0.3)
            xvfb.xdotool("mouseup", "1", check=True)
            player.wait_title(lambda t: track_shown(t) == "First Song", "the dropped file")
            player.press("n")
            player.wait_title(lambda t: track_shown(t) == "Second Song",
                              "the second dropped file")
        finally:
            source.kill()
            source.wait()
            PROCESSES.pop(source, None)
        player.quit()

    def test_the_about_box_is_modal_and_opens_again(self):
        player = Player(self, files["long"])
        player.wait_title(lambda t: t == "raved3 %s Ready" % DASH, "the opened file")
        player.press("alt+p")
        before = seconds_shown(player.playing())
        for round in (1, 2):
            with self.subTest(round=round):
                player.press("alt+b")
                about = window_named(player.process, lambda n: n == ABOUT_CAPTION,
                                     "the About box")
                transient = xvfb.run(["xprop", "-id", about, "WM_TRANSIENT_FOR"]).stdout.decode()
                self.assertIn(hex(int(player.window)), transient, "not over the player")
                # The player's own timers run while the box is up: its title goes on counting.
                player.wait_title(lambda t: (seconds_shown(t) or 0) >= before + 2,
                                  "the time to advance under the About box")
                before = seconds_shown(player.title())
                player.press("Escape", window=about)
                poll(lambda: about not in windows_of(player.process), 10)
                self.assertNotIn(about, windows_of(player.process), "the About box stayed open")

        player.press("alt+s")
        player.wait_title(lambda t: t == "raved3 %s Stopped" % DASH, "Stopped")
        player.quit()

    def test_opening_a_file_while_one_plays_plays_it(self):
        player = Player(self, files["long"])
        player.press("alt+p")
        player.playing()
        player.press("ctrl+o")
        dialog = window_named(player.process, lambda n: n == "Open MP3 files", "the Open dialog")
        time.sleep(1)  # the dialog lists the folder first, then takes the keys
        player.press("ctrl+l", window=dialog)
        xvfb.xdotool("type", "--delay", "30", files["second"], check=True)
        time.sleep(1)  # the entry's completion of the name settles before Return takes it
        player.press("Return", window=dialog)
        opened = time.monotonic()
        title = player.wait_title(lambda t: track_shown(t) == "Second Song", "the opened file")
        self.assertLessEqual(seconds_shown(title), time.monotonic() - opened + 1,
                             "the new file did not start from its beginning")
        # The new file's tone, never the old file's under its name: lame's 300 Hz crosses zero
        # 600 times a second.
        time.sleep(1)
        with open(player.capture, "rb") as f:
            f.seek(-STEREO_SAMPLES_PER_SECOND, os.SEEK_END)  # the last half second
            samples = array.array("h")
            samples.frombytes(f.read())
        left = samples[::2]
        crossings = sum(1 for a, b in zip(left, left[1:]) if (a < 0) != (b < 0))
        self.assertAlmostEqual(crossings / (len(left) / 44100), 600, delta=40)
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
    global EXAMPLE, BUILD, SOURCE, SCREENSHOT, DRAG_SOURCE, xvfb, work
    if len(sys.argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    EXAMPLE, BUILD, SOURCE, SCREENSHOT, DRAG_SOURCE = (os.path.abspath(a) for a in sys.argv[1:6])
    selected = sys.argv[6:]
    missing = missing_tools("lame", "sox")
    if missing:
        print("gtk_example_test: %s is missing (scripts/install-deps installs it)" % missing,
              file=sys.stderr)
        return 1
    with work_folder("raved3-gtk-") as work:
        files["short"] = make_mp3(work, SECONDS, "tones")
        files["long"] = make_mp3(work, 40, "long", silent_start=5)
        cover = write_png(os.path.join(work, "cover.png"))
        files["first"] = tagged_mp3(work, "first", TAGGED_SECONDS, "First Song", "The Testers",
                                    440, cover)
        files["second"] = tagged_mp3(work, "second", TAGGED_SECONDS, "Second Song",
                                     "The Testers", 300)
        files["noise"] = write_noise(os.path.join(work, "noise.mp3"))
        files["converted"] = os.path.join(work, "by-the-program.wav")
        subprocess.run([os.path.join(BUILD, "bin", "raved3"), "convert", files["short"],
                        files["converted"]], check=True, stdout=subprocess.DEVNULL)
        with Xvfb(window_manager=True) as xvfb:
            PROCESSES["Xvfb"] = xvfb.server

            def end_all(signal_number, _frame):
                for process in list(PROCESSES.values()):
                    process.kill()
                os._exit(128 + signal_number)

            signal.signal(signal.SIGTERM, end_all)  # ctest's timeout
            return run_tests([sys.argv[0]] + selected)

if __name__ == "__main__":
    sys.exit(main())
