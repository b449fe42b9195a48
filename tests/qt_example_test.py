#!/usr/bin/env python3
"""The Qt example player (examples/qt) on a real X display (Xvfb, with the openbox window
manager), driven as a person would: xdotool presses its keys (Space, Left/Right, N/P, + and -,
Ctrl+O, Ctrl+Q; Alt and a letter for a button or a labelled widget), clicks, and files are
dropped onto it through the display's drag-and-drop protocol (tests/support/xdnd.py). The
state is read from the window title, e.g. "raved3 — Playing 00:00:02 / 00:00:05 — Title —
Artist", from screenshots, and from what SDL's disk driver was given to play. A screenshot
of the playing window, with its queue, volume and a tagged file, is kept in
BUILD_DIR/screenshots/qt-player.png.

InstalledQtExample installs the build into a temporary prefix and builds the example from
the installed sources against the installed files, with find_package(raved3-qt) and with
pkg-config; both programs convert as the tree's own does.

Usage: qt_example_test.py PLAYER RAVED3_PROGRAM BUILD_DIR SOURCE_DIR [TEST...]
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
from fixtures import (SessionBus, audible_samples, make_mp3, playerctl, poll,  # noqa: E402
                      run_tests, wait_for, work_folder, write_noise)
from display import Xvfb, die_with_parent, missing_tools  # noqa: E402

PLAYER = None
PROGRAM = None  # build/bin/raved3
BUILD = None
SOURCE = None
xvfb = None  # our X display
work = None
mp3 = None  # 5 s of two tones, no tag
long_mp3 = None  # 30 s, no tag
first = None  # 3 s, tagged, with a cover
second = None  # 3 s, tagged, without a cover
noise = None  # no MPEG audio at all

ABOUT_CAPTION = "ZIR AD3 Udidor ERI 1.2.0"
TITLE = re.compile(r"raved3 — (Playing|Paused) (\d\d):(\d\d):(\d\d) / (\d\d:\d\d:\d\d) — (.*)")
FIRST = "Evening Tones — The Sine Waves"
SECOND = "Morning Tones — The Sine Waves"
INFO_BAR = (0xF6, 0xD2, 0xCD)  # the error bar's background
RATE = 44100
# Debian's Python, which has python3-xlib for the drop.
SYSTEM_PYTHON = "/usr/bin/python3"


def samples_of(seconds):
    """The audible 16-bit samples (both channels) of seconds of the tones, less a margin."""
    return int(0.95 * seconds * RATE * 2)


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


def write_png(path, width, height, colour):
    """A PNG of width x height pixels, colour(x, y) -> (r, g, b)."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in colour(x, y))
                    for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def tagged_mp3(name, title, artist, album, seconds, cover=None):
    """seconds of the tones with an ID3v2 tag as lame writes it (and a cover picture)."""
    wav = os.path.join(work, name + ".wav")
    path = os.path.join(work, name + ".mp3")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", wav, "synth",
                    str(seconds), "sine", "440", "sine", "660", "vol", "0.5"], check=True)
    picture = ["--ti", cover] if cover else []
    subprocess.run(["lame", "--quiet", "-m", "s", "-b", "128", "--tt", title, "--ta", artist,
                    "--tl", album] + picture + [wav, path], check=True)
    os.remove(wav)
    return path


def peak(path, seconds=0.25):
    """The largest sample among the last seconds of what the disk driver was given."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        count = int(seconds * RATE * 2) * 2
        f.seek(max(0, size - count) // 2 * 2)
        data = f.read()
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    return max((abs(s) for s in samples), default=0)


def state(title):
    match = TITLE.fullmatch(title)
    return match.group(1) if match else None


def played_seconds(title):
    match = TITLE.fullmatch(title)
    if not match:
        return None
    hours, minutes, seconds = (int(g) for g in match.group(2, 3, 4))
    return hours * 3600 + minutes * 60 + seconds


def heading(title):
    match = TITLE.fullmatch(title)
    return match.group(6) if match else None


def playing(title):
    return state(title) == "Playing"


def paused(title):
    return state(title) == "Paused"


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

    def window_names(self):
        return [xvfb.window_name(w) for w in self.windows()]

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

    def focus(self):
        xvfb.xdotool("windowfocus", "--sync", self.window)

    def press(self, keys, condition, what, tries=3):
        """Focuses the window and presses keys until the title shows condition: a key that
        comes before the window takes input is pressed again."""
        for attempt in range(tries):
            self.focus()
            xvfb.xdotool("key", keys)
            if poll(lambda: condition(self.title()), 5 + 5 * attempt, 0.1):
                return self.title()
        return self.wait_title(condition, what, 1)

    def key(self, *keys):
        """Presses keys once, into the focused window."""
        self.focus()
        xvfb.xdotool("key", *keys)

    def screenshot(self):
        return xvfb.screenshot(self.window)

    def shows_info_bar(self):
        """The error bar is on the window."""
        return sum(1 for c in self.screenshot().colours(2) if c == INFO_BAR) > 0

    def drop(self, *paths):
        done = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "support", "xdnd.py"),
                               xvfb.display, self.window] + list(paths),
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("the player took no drop: " + done.stderr)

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


def slider_fill(shot):
    """The filled part of the position slider, from the left edge: (left, right, row), or
    None when it has none. The volume slider's starts far from the edge; the queue, below,
    begins at the first row mostly highlighted (its current file)."""
    def filled(rgb):
        r, g, b = rgb
        return b > 150 and b > r + 60 and b > g + 20

    for y in range(shot.height):
        if sum(1 for x in range(shot.width) if filled(shot.pixel(x, y))) > shot.width // 2:
            return None
        run = []
        for x in range(40, shot.width):
            if not filled(shot.pixel(x, y)):
                break
            run.append(x)
        if 20 <= len(run) < shot.width * 0.7 and filled(shot.pixel(40 - 20, y)):
            left = next(x for x in range(40) if filled(shot.pixel(x, y)))
            return left, run[-1], y
    return None


def has_heading(expected):
    return lambda t: playing(t) and heading(t) == expected


class QtPlayer(unittest.TestCase):
    def start(self, *arguments, ready=True):
        player = Player(PLAYER, *arguments)
        self.addCleanup(player.close)
        if ready:
            player.wait_title(lambda t: t == "raved3 — Ready", "the player to be ready")
        return player

    def test_plays_the_queue_pauses_resumes_and_finishes(self):
        """Three files from the command line play end to end; the heading is the tag's title
        and artist (the file name without one) and follows the file heard."""
        player = self.start(first, mp3, second)
        player.press("space", has_heading(FIRST), "the first file to play")
        self.assertRegex(player.title(), TITLE)

        # The volume a little down, and the time advancing: the moment for the screenshot.
        player.key("minus", "minus", "minus", "minus")
        player.wait_title(lambda t: (played_seconds(t) or 0) >= 1, "the time to advance")
        shot = player.screenshot()
        shot.save_png(os.path.join(BUILD, "screenshots", "qt-player.png"))
        self.assertGreaterEqual(shot.width, 560)
        self.assertGreater(len(shot.colours(4)), 10, "the window looks unpainted")

        # Paused (Space): the device gets silence only, and the time stands still.
        held = player.press("space", paused, "Paused")
        time.sleep(0.5)  # what the device already had is out
        audible, size = player.audible(), player.size()
        time.sleep(1.5)
        self.assertEqual(player.audible(), audible, "sound while paused")
        self.assertGreater(player.size(), size, "the device stopped instead of playing silence")
        self.assertEqual(player.title(), held)

        player.press("space", playing, "Playing again")
        player.wait_title(has_heading("tones.mp3"), "the second file, by its name")
        player.wait_title(has_heading(SECOND), "the third file")
        player.wait_title(lambda t: t == "raved3 — Finished", "Finished", 30)
        self.assertGreaterEqual(player.audible(), samples_of(3 + 5 + 3),
                                "the queue was not played whole")

    def test_the_keys_work_wherever_the_focus_is(self):
        """Space pauses and resumes (never restarts, never opens a dialog), Right and Left
        seek 5 s, N and P go to the next and previous file, with the focus on each kind of
        widget."""
        player = self.start(long_mp3, mp3)
        player.press("space", playing, "Playing")
        focus_on = [
            ("the window as it opens", []),
            ("the queue", ["alt+q"]),
            ("the volume slider", ["alt+v"]),
            ("the output device list", ["alt+d"]),
            ("the Play button", ["alt+p"]),  # presses it too: a pause
        ]
        for what, keys in focus_on:
            with self.subTest(what):
                if keys:
                    player.key(*keys)
                if poll(lambda: paused(player.title()), 2, 0.1):
                    player.press("space", playing, "Playing again")
                player.wait_title(lambda t: playing(t) and heading(t) == "long.mp3"
                                  and played_seconds(t) >= 1, "a second of the long file")

                before = played_seconds(player.title())
                player.key("space")
                player.wait_title(paused, "Space to pause")
                player.key("space")
                after = played_seconds(player.wait_title(playing, "Space to resume"))
                self.assertGreaterEqual(after, before, "Space started the file again")

                player.key("Right")
                ahead = played_seconds(player.wait_title(
                    lambda t: (played_seconds(t) or 0) >= after + 5, "Right to seek 5 s"))
                player.key("Left")
                player.wait_title(lambda t: playing(t) and played_seconds(t) < ahead,
                                  "Left to seek back")

                player.key("n")
                player.wait_title(has_heading("tones.mp3"), "N to play the next file")
                player.key("p")
                player.wait_title(has_heading("long.mp3"), "P to play the previous one")
                self.assertEqual(player.windows(), [player.window], "a dialog opened")

    def test_ctrl_o_opens_several_files_and_ctrl_q_quits(self):
        """Space with nothing to play does nothing; Ctrl+O opens the file chooser, whose files
        play (nothing played) or follow what plays; Ctrl+Q quits."""
        player = self.start()
        player.key("space")
        time.sleep(1)
        self.assertEqual(player.window_names(), ["raved3 — Ready"])

        def choose(*paths):
            player.key("ctrl+o")
            dialog = player.find("Open")
            xvfb.xdotool("windowfocus", "--sync", dialog)
            xvfb.xdotool("type", "--delay", "20", " ".join('"%s"' % p for p in paths))
            xvfb.xdotool("key", "Return")
            wait_for(lambda: player.window_names() == [player.title()], 20, "the chooser to close")

        choose(first, second)
        player.wait_title(has_heading(FIRST), "the first file chosen to play")
        choose(mp3)  # while one plays: it is queued, the heading stays
        self.assertEqual(heading(player.title()), FIRST)
        player.wait_title(has_heading(SECOND), "the second file chosen")
        player.wait_title(has_heading("tones.mp3"), "the file chosen while playing")

        player.key("ctrl+q")
        self.assertEqual(player.process.wait(timeout=20), 0)

    def test_files_dropped_on_the_window_join_the_queue(self):
        player = self.start()
        player.drop(first, second)
        player.wait_title(has_heading(FIRST), "the first file dropped to play")
        player.drop(mp3)  # while one plays: queued behind the others
        time.sleep(0.5)
        self.assertEqual(heading(player.title()), FIRST, "a drop took over what plays")
        player.key("n")
        player.wait_title(has_heading(SECOND), "N to the second file dropped")
        player.key("n")
        player.wait_title(has_heading("tones.mp3"), "N to the file dropped while playing")

    def test_a_file_that_cannot_be_played_is_reported_and_skipped(self):
        gone = os.path.join(work, "gone.mp3")
        cases = [
            # what, the queue, what is heard, the reported file, the cause
            ("no audio, in the middle", [first, noise, second], [FIRST, SECOND], noise,
             "no MPEG audio frames found"),
            ("no audio, first", [noise, first], [FIRST], noise, "no MPEG audio frames found"),
            ("gone when its turn comes", [first, gone, second], [FIRST, SECOND], gone,
             "No such file or directory"),
        ]
        for what, queue, heard, bad, cause in cases:
            with self.subTest(what):
                shutil.copy(mp3, gone)
                player = self.start(*queue)
                os.remove(gone)
                player.press("space", lambda t: t != "raved3 — Ready", "the start")
                for expected in heard:
                    player.wait_title(has_heading(expected), "'%s' to play" % expected)
                    if expected == heard[-1]:
                        self.assertTrue(player.shows_info_bar(), "no error shown")
                player.wait_title(lambda t: t == "raved3 — Finished", "the end of the queue")
                self.assertRegex(player.output(), r"Cannot play %s: .*%s" % (re.escape(bad), cause))
                self.assertGreaterEqual(player.audible(), samples_of(3 * len(heard)))
                player.close()

    def test_a_missing_file_is_reported_at_once_and_never_played(self):
        missing = os.path.join(work, "missing.mp3")
        error = "Cannot play %s: No such file or directory" % missing
        cases = [
            ("alone", [missing], None),
            ("before a good file", [missing, mp3], "tones.mp3"),
        ]
        for what, queue, plays in cases:
            with self.subTest(what):
                player = self.start(*queue, ready=False)
                player.wait_title(lambda t: t == "raved3 — " + error, "the error, at once")
                self.assertTrue(player.shows_info_bar(), "no error shown")
                player.key("space")
                if plays:
                    player.wait_title(has_heading(plays), "the good file to play")
                else:
                    time.sleep(1.5)
                    self.assertEqual(player.title(), "raved3 — " + error)
                    self.assertEqual(player.size(), 0, "the device was opened")
                player.close()

    def test_a_click_on_the_position_slider_jumps_there(self):
        """Half way through the long file (three seeks of 5 s from 0, paused), the slider's
        filled part is half its groove: a click at 80 % of the groove moves the playback to
        24 s, not a page (3 s) towards it."""
        player = self.start(long_mp3)
        player.press("space", playing, "Playing")
        player.key("space")
        player.wait_title(paused, "Paused")
        # From wherever it paused to 0, then to 15 s exactly.
        player.key("Left", "Left")
        player.wait_title(lambda t: paused(t) and played_seconds(t) == 0, "the start")
        player.key("Right", "Right", "Right")
        player.wait_title(lambda t: paused(t) and played_seconds(t) == 15, "15 s")
        time.sleep(0.5)  # the slider follows at the next refresh
        fill = slider_fill(player.screenshot())
        self.assertIsNotNone(fill, "no slider with its first half filled")
        left, middle, y = fill
        target = (left + int(1.6 * (middle - left)), y)
        xvfb.xdotool("mousemove", "--window", player.window, *map(str, target), "click", "1")
        player.wait_title(lambda t: paused(t) and played_seconds(t) != 15, "the click to seek")
        self.assertAlmostEqual(played_seconds(player.title()), 24, delta=2)

    def test_media_keys_and_playerctl_reach_it_through_mpris(self):
        """What a desktop's media keys, sound menu and playerctl do, each changing what the
        device receives and what the window shows; the tag is the metadata."""
        mpris = "raved3_qt_player"
        with SessionBus():
            player = self.start(first, long_mp3)
            player.press("space", has_heading(FIRST), "the first file to play")
            wait_for(lambda: playerctl(mpris, "metadata", "xesam:title") == "Evening Tones", 10,
                     "the tag as metadata")
            self.assertEqual(playerctl(mpris, "metadata", "xesam:artist"), "The Sine Waves")
            self.assertEqual(playerctl(mpris, "status"), "Playing")

            playerctl(mpris, "pause")
            held = player.wait_title(paused, "Paused")
            time.sleep(0.5)  # what the device already had is out
            audible = player.audible()
            time.sleep(1)
            self.assertEqual(player.audible(), audible, "sound while paused")
            self.assertEqual(player.title(), held)
            playerctl(mpris, "play-pause")
            player.wait_title(playing, "Playing again")

            playerctl(mpris, "next")
            player.wait_title(has_heading("long.mp3"), "the next file")
            wait_for(lambda: playerctl(mpris, "metadata", "xesam:title") == "long.mp3", 10,
                     "the next file's metadata")

            playerctl(mpris, "position", "12")
            player.wait_title(lambda t: (played_seconds(t) or 0) >= 12, "the position set")
            time.sleep(0.5)
            full = peak(player.capture)
            self.assertGreater(full, 10000)
            playerctl(mpris, "volume", "0.5")
            time.sleep(1)
            self.assertAlmostEqual(peak(player.capture) / full, 0.5, delta=0.05)
            self.assertAlmostEqual(float(playerctl(mpris, "volume")), 0.5, delta=0.01)

            playerctl(mpris, "stop")
            player.wait_title(lambda t: state(t) is None, "Stopped")
            player.key("ctrl+q")
            self.assertEqual(player.process.wait(timeout=20), 0)

    def test_the_volume_keys_change_the_samples(self):
        player = self.start(long_mp3)
        player.press("space", playing, "Playing")
        player.key("alt+q")  # with the focus on the queue
        time.sleep(1.5)
        full = peak(player.capture)
        self.assertGreater(full, 10000)
        for keys, percent in ((["minus"] * 10, 50), (["plus"] * 4, 70)):
            player.key(*keys)
            time.sleep(1.5)
            self.assertAlmostEqual(peak(player.capture) / full, percent / 100, delta=0.05,
                                   msg="%s %%" % percent)

    def test_converts_through_the_save_dialog(self):
        player = self.start(mp3)
        player.key("alt+c")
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

    def test_stop_ends_the_playback_and_leaves_no_position(self):
        player = self.start(long_mp3)
        player.press("space", playing, "Playing")
        player.key("Right", "Right")
        player.wait_title(lambda t: (played_seconds(t) or 0) >= 10, "10 s on")
        time.sleep(0.5)
        self.assertIsNotNone(slider_fill(player.screenshot()), "the slider shows no position")
        player.press("alt+s", lambda t: t == "raved3 — Stopped", "Stopped")
        size = player.size()
        time.sleep(1)
        self.assertEqual(player.size(), size, "the device still plays")
        self.assertIsNone(slider_fill(player.screenshot()), "the slider kept the position")
        player.press("space", lambda t: playing(t) and played_seconds(t) < 2, "Play from the start")

    def test_about_box_over_the_player(self):
        """Qt's about dialog with the control's texts, modal to the player: the player's timers
        run on meanwhile, its keys are held off, the home page opens through Qt's desktop
        services (xdg-open, here a test double); Escape closes it, and it opens again."""
        opened = os.path.join(work, "opened.txt")
        if os.path.exists(opened):
            os.remove(opened)
        player = self.start(long_mp3)
        player.press("space", playing, "Playing")
        player.key("alt+a")
        about = player.find(ABOUT_CAPTION)
        before = played_seconds(player.title())
        player.wait_title(lambda t: (played_seconds(t) or 0) >= before + 2,
                          "the time to advance while the About box is up")

        xvfb.xdotool("windowfocus", "--sync", player.window)
        xvfb.xdotool("key", "alt+s")
        time.sleep(1)
        self.assertTrue(playing(player.title()), "Stop was pressed through the About box")

        # The first line of link-blue text is the home page.
        shot = xvfb.screenshot(about)
        links = [(x, y) for y in range(shot.height) for x in range(shot.width)
                 if (lambda r, g, b: b > 180 and r < 90 and g < 90)(*shot.pixel(x, y))]
        self.assertTrue(links, "no link in the About box")
        row = [x for x, y in links if y == links[0][1]]
        xvfb.xdotool("mousemove", "--window", about, str((row[0] + row[-1]) // 2),
                     str(links[0][1]), "click", "1")
        wait_for(lambda: read_text(opened), 20, "the address to open")
        self.assertEqual(read_text(opened).split(), ["https://davevevuded.example/"])

        for attempt in range(2):
            xvfb.xdotool("windowfocus", "--sync", about)
            xvfb.xdotool("key", "Escape")
            wait_for(lambda: ABOUT_CAPTION not in player.window_names(), 20,
                     "the About box to close")
            if attempt == 0:
                player.key("alt+a")
                about = player.find(ABOUT_CAPTION)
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
    global PLAYER, PROGRAM, BUILD, SOURCE, xvfb, work, mp3, long_mp3, first, second, noise
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    PLAYER, PROGRAM, BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:5])
    missing = missing_tools() or (None if os.path.exists(SYSTEM_PYTHON) else SYSTEM_PYTHON)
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
        mp3 = make_mp3(work, seconds=5)
        long_mp3 = make_mp3(work, seconds=30, name="long")
        cover = os.path.join(work, "cover.png")
        write_png(cover, 64, 64, lambda x, y: (200 + x // 2, 60 + 2 * y, 40))
        first = tagged_mp3("first", "Evening Tones", "The Sine Waves", "Test Signals", 3, cover)
        second = tagged_mp3("second", "Morning Tones", "The Sine Waves", "Test Signals", 3)
        noise = write_noise(os.path.join(work, "noise.mp3"))
        with Xvfb(window_manager=True) as xvfb:
            return run_tests([sys.argv[0]] + sys.argv[5:])


if __name__ == "__main__":
    sys.exit(main())
