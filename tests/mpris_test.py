"""The MPRIS object of a host library, as a desktop reaches it: a small application of that
library (tests/mpris_glib_player.cpp, tests/mpris_qt_player.cpp) plays on SDL's disk driver
with its control published on a session bus of the test's own, and playerctl, busctl and
gdbus drive it and read it: status, the transport, next/previous/open-uri/raise/quit, the
position (and the sound at the device moving there), the volume (and the samples changing),
the metadata of a tagged file with a cover, PropertiesChanged and Seeked, a name already
taken, and no session bus at all.

    mpris_test.py PLAYER_PROGRAM     (it starts its own dbus-run-session)
"""

import array
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import fixtures  # noqa: E402
import tags  # noqa: E402

PROGRAM = None
NAME = "org.mpris.MediaPlayer2.raved3test"
PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
ROOT = "org.mpris.MediaPlayer2"
FOLDER = None
FILES = {}


def make_files(folder):
    """long.mp3: 30 s of tones with an ID3v2.4 tag and a PNG cover; late.mp3: 10 s of
    silence, then 10 s of tones; "second file #1.mp3": 30 s of tones without a tag."""
    tones = fixtures.make_mp3(folder, seconds=30, name="tones")
    with open(tones, "rb") as f:
        audio = f.read()
    tag = tags.id3v24([
        ("TIT2", tags.text_frame("Τίτλος")),
        ("TPE1", tags.text_frame("Первый", "Второй")),
        ("TALB", tags.text_frame("唱片")),
        ("APIC", tags.picture_frame("image/png", 3, tags.PNG)),
    ])
    FILES["long"] = tags._write(os.path.join(folder, "long.mp3"), tag, audio)
    FILES["second"] = tags._write(os.path.join(folder, "second file #1.mp3"), audio)
    FILES["late"] = fixtures.make_mp3(folder, seconds=20, name="late", silent_start=10)


def samples(path):
    if not os.path.exists(path):
        return array.array("h")
    with open(path, "rb") as f:
        data = f.read()
    out = array.array("h")
    out.frombytes(data[: len(data) // 4 * 4])
    return out


class Player:
    """The application, its standard output read line by line; its standard input takes the
    application's own requests."""

    def __init__(self, first, second=None, env=None, bare=False):
        self.capture = os.path.join(FOLDER, "capture-%d.raw" % id(self))
        environment = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=self.capture,
                           XDG_RUNTIME_DIR=os.path.join(FOLDER, "runtime"))
        environment.update(env or {})
        os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        arguments = [PROGRAM] + (["--bare"] if bare else []) + [first] + ([second] if second else [])
        self.errors = open(self.capture + ".err", "w+")
        self.process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, env=environment, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.first_line = self.expect(("published", "not published"))
        self.name = self.first_line.split(" ", 1)[1] if self.first_line.startswith(
            "published") else None

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, prefixes, timeout=10):
        """The next line that starts with one of prefixes (earlier ones are kept in seen)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if line.startswith(prefixes):
                return line
        raise AssertionError("no line starting with %r; seen %r" % (prefixes, self.seen))

    def request(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        """Ends the application as its standard input closes; it must end well (a sanitizer's
        finding fails it)."""
        self.process.stdin.close()
        try:
            status = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = "killed: it did not end"
            self.process.wait()
        self.process.stdout.close()
        self.errors.seek(0)
        errors = self.errors.read()
        self.errors.close()
        if status != 0:
            raise AssertionError("the player ended with %s:\n%s" % (status, errors[-3000:]))

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        try:
            self.close()
        except AssertionError:
            if kind is None:
                raise


def run(*arguments, check=True):
    result = subprocess.run(list(arguments), capture_output=True, text=True, timeout=20)
    if check and result.returncode != 0:
        raise AssertionError("%s failed: %s" % (arguments, result.stderr))
    return result.stdout.strip()


def playerctl(*arguments, player="raved3test"):
    return run("playerctl", "-p", player, *arguments)


def get(interface, prop, name=NAME):
    """A property through busctl, as (D-Bus type, value)."""
    answer = json.loads(run("busctl", "--user", "-j", "get-property", name, PATH, interface, prop))
    return answer["type"], answer["data"]


def value(interface, prop, name=NAME):
    return get(interface, prop, name)[1]


def call(method, *arguments, interface=PLAYER, name=NAME):
    """A method through gdbus."""
    return run("gdbus", "call", "--session", "-d", name, "-o", PATH, "-m",
               interface + "." + method, *arguments)


class Monitor:
    """The signals the player's name sends, as gdbus monitor prints them."""

    def __init__(self, name=NAME):
        self.process = subprocess.Popen(["gdbus", "monitor", "--session", "-d", name],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        fixtures.wait_for(lambda: any("Monitoring" in line for line in self.lines), 10,
                          "gdbus monitor to start")
        time.sleep(0.2)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.strip())

    def wait(self, *parts, timeout=5):
        """A signal whose line holds each of parts: a text, or a function of the line."""
        def holds(line, part):
            return part(line) if callable(part) else part in line
        return fixtures.wait_for(
            lambda: [l for l in self.lines if all(holds(l, p) for p in parts)], timeout,
            "a signal with %r; seen %r" % (parts, self.lines))


    def close(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


def seeked_to(seconds):
    """A Seeked signal's line for a position within 0.3 s after seconds (the application's
    own seek is seen at the object's next poll)."""
    def check(line):
        match = re.search(r"Seeked \(int64 (-?\d+),\)", line)
        return match is not None and 0 <= int(match.group(1)) / 1e6 - seconds < 0.3
    check.__qualname__ = "Seeked to %g s" % seconds
    return check

def position_s():
    return value(PLAYER, "Position") / 1e6


def audible(capture, start=0):
    """The samples of the tones (an encoded silence decodes to a few units at most)."""
    return sum(1 for s in samples(capture)[start:] if abs(s) > 1000)


def peak(capture, start):
    heard = samples(capture)[start:]
    return max((abs(s) for s in heard), default=0)


class Mpris(unittest.TestCase):
    def test_root_properties(self):
        with Player(FILES["long"]):
            fixtures.wait_for(lambda: playerctl("status") == "Playing", 10, "Playing")
            cases = [
                ("Identity", "s", "raved3 test player"),
                ("DesktopEntry", "s", "raved3-test"),
                ("CanRaise", "b", True),
                ("CanQuit", "b", True),
                ("HasTrackList", "b", False),
                ("SupportedUriSchemes", "as", ["file"]),
            ]
            for prop, kind, expected in cases:
                with self.subTest(prop):
                    self.assertEqual(get(ROOT, prop), (kind, expected))
            self.assertIn("audio/mpeg", value(ROOT, "SupportedMimeTypes"))
            for prop, expected in [("Rate", 1.0), ("MinimumRate", 1.0), ("MaximumRate", 1.0),
                                   ("CanGoNext", True), ("CanGoPrevious", True),
                                   ("CanPlay", True), ("CanPause", True), ("CanSeek", True),
                                   ("CanControl", True)]:
                with self.subTest(prop):
                    self.assertEqual(value(PLAYER, prop), expected)

    def test_transport(self):
        """Each command through playerctl, the status it leaves, and whether the device then
        receives sound."""
        with Player(FILES["long"]) as player:
            player.expect("heard")
            fixtures.wait_for(lambda: audible(player.capture) > 0, 10, "sound")
            first_track = value(PLAYER, "Metadata")["mpris:trackid"]["data"]
            cases = [
                ("pause", "Paused", False),
                ("play", "Playing", True),
                ("play-pause", "Paused", False),
                ("play-pause", "Playing", True),
                ("stop", "Stopped", False),
                ("play", "Playing", True),  # the last file again, from its start
            ]
            for command, status, sounding in cases:
                with self.subTest(command=command, status=status):
                    playerctl(command)
                    fixtures.wait_for(lambda: playerctl("status") == status, 5, status)
                    time.sleep(0.3)  # what the device held before is out
                    before = audible(player.capture)
                    time.sleep(0.5)
                    grew = audible(player.capture) > before
                    self.assertEqual(grew, sounding)
            self.assertLess(position_s(), 3)
            self.assertNotEqual(value(PLAYER, "Metadata")["mpris:trackid"]["data"], first_track)

    def test_application_callbacks(self):
        uri = "file:///music/a%20b.mp3"
        cases = [
            (lambda: playerctl("next"), "next"),
            (lambda: playerctl("previous"), "previous"),
            (lambda: playerctl("open", uri), "open-uri " + uri),
            (lambda: call("Raise", interface=ROOT), "raise"),
        ]
        with Player(FILES["long"], FILES["second"]) as player:
            for act, line in cases:
                with self.subTest(line):
                    act()
                    self.assertEqual(player.expect(line.split(" ")[0]), line)
            # Only file:// is offered.
            with self.assertRaises(AssertionError):
                call("OpenUri", "http://example.invalid/a.mp3")
            call("Quit", interface=ROOT)
            player.expect("quit")
            self.assertEqual(player.process.wait(timeout=10), 0)

    def test_without_callbacks_the_application_is_not_offered(self):
        """Without the application's callbacks Next, Previous, Raise and Quit are not offered
        and do nothing; OpenUri is refused."""
        with Player(FILES["long"], FILES["second"], bare=True) as player:
            player.expect("heard")
            for interface, prop in [(PLAYER, "CanGoNext"), (PLAYER, "CanGoPrevious"),
                                    (ROOT, "CanRaise"), (ROOT, "CanQuit")]:
                with self.subTest(prop):
                    self.assertIs(value(interface, prop), False)
            track = value(PLAYER, "Metadata")["mpris:trackid"]["data"]
            for method, interface in [("Next", PLAYER), ("Previous", PLAYER), ("Raise", ROOT),
                                      ("Quit", ROOT)]:
                call(method, interface=interface)
            with self.assertRaisesRegex(AssertionError, "NotSupported"):
                call("OpenUri", "file:///music/a.mp3")
            time.sleep(0.3)
            self.assertIsNone(player.process.poll())
            self.assertEqual(value(PLAYER, "Metadata")["mpris:trackid"]["data"], track)
            self.assertEqual(player.seen, [player.first_line, "heard " + FILES["long"]])

    def test_metadata(self):
        with Player(FILES["long"], FILES["second"]) as player:
            player.expect("heard")
            fixtures.wait_for(lambda: playerctl("metadata", "mpris:length") != "", 5, "length")
            fields = {
                "xesam:title": "Τίτλος",
                "xesam:artist": "Первый, Второй",
                "xesam:album": "唱片",
                "xesam:url": "file://" + FILES["long"],
            }
            for field, expected in fields.items():
                with self.subTest(field):
                    self.assertEqual(playerctl("metadata", field), expected)
            length = int(playerctl("metadata", "mpris:length"))
            self.assertAlmostEqual(length / 1e6, 30, delta=0.2)
            metadata = value(PLAYER, "Metadata")
            self.assertEqual(metadata["xesam:artist"], {"type": "as", "data": ["Первый", "Второй"]})
            self.assertEqual(metadata["mpris:trackid"]["type"], "o")
            art = playerctl("metadata", "mpris:artUrl")
            self.assertTrue(art.startswith("file://" + os.path.join(FOLDER, "runtime")), art)
            cover = art[len("file://"):]
            with open(cover, "rb") as f:
                self.assertEqual(f.read(), tags.PNG)

            # Another file: its own track id, its name as the title, its address escaped,
            # no cover (and the old one's file gone).
            track = metadata["mpris:trackid"]["data"]
            playerctl("next")
            player.expect("heard")
            fixtures.wait_for(lambda: playerctl("metadata", "xesam:title") == "second file #1.mp3",
                              5, "the second file's metadata")
            self.assertEqual(playerctl("metadata", "xesam:url"),
                             "file://" + FOLDER + "/second%20file%20%231.mp3")
            self.assertNotIn("mpris:artUrl", value(PLAYER, "Metadata"))
            self.assertNotEqual(value(PLAYER, "Metadata")["mpris:trackid"]["data"], track)
            self.assertFalse(os.path.exists(cover))

            playerctl("stop")
            fixtures.wait_for(lambda: value(PLAYER, "Metadata") == {}, 5, "no metadata")

    def test_position(self):
        """The position moves where it is set, and the device hears the file from there:
        late.mp3 is silent for its first 10 s."""
        with Player(FILES["late"]) as player:
            player.expect("heard")
            time.sleep(0.5)
            self.assertLess(float(playerctl("position")), 2)
            self.assertEqual(audible(player.capture), 0)
            started = time.monotonic()
            playerctl("position", "12")
            self.assertGreaterEqual(float(playerctl("position")), 12 - 0.02)
            self.assertLessEqual(float(playerctl("position")), 12 + time.monotonic() - started)
            fixtures.wait_for(lambda: audible(player.capture) > 0, 2, "the tones after 10 s")

            # SetPosition with a track id that is not the one heard is ignored.
            call("SetPosition", "/org/raved3/MediaPlayer2/Track/999", "3000000")
            self.assertGreater(position_s(), 11.5)
            # A relative seek, back.
            started = time.monotonic()
            before = position_s()
            call("Seek", "--", "-5000000")
            after = position_s()
            # It plays on meanwhile: at most as far as the clock went.
            self.assertGreaterEqual(after, before - 5 - 0.02)
            self.assertLessEqual(after, before - 5 + time.monotonic() - started + 0.05)
            # Seeking past the end ends the file: nothing follows it here.
            call("Seek", "100000000")
            fixtures.wait_for(lambda: playerctl("status") == "Stopped", 5, "the end")

    def test_volume(self):
        with Player(FILES["long"]) as player:
            player.expect("heard")
            fixtures.wait_for(lambda: len(samples(player.capture)) > 88200, 10, "a second")
            start = len(samples(player.capture))
            time.sleep(0.3)
            loud = peak(player.capture, start)
            playerctl("volume", "0.25")
            self.assertAlmostEqual(float(playerctl("volume")), 0.25)
            time.sleep(0.4)  # what the device held at the old volume is out
            start = len(samples(player.capture))
            time.sleep(0.5)
            quiet = peak(player.capture, start)
            self.assertAlmostEqual(quiet / loud, 0.25, delta=0.03)
            # The application's own change is the property's.
            player.request("volume 60")
            fixtures.wait_for(lambda: value(PLAYER, "Volume") == 0.6, 2, "Volume 0.6")

    def test_signals(self):
        """PropertiesChanged for each property that changes, Seeked for each seek: through
        MPRIS and the application's own."""
        with Player(FILES["long"], FILES["second"]) as player:
            player.expect("heard")
            fixtures.wait_for(lambda: playerctl("status") == "Playing", 5, "Playing")
            monitor = Monitor(player.name)
            try:
                cases = [
                    (lambda: playerctl("pause"), ("PropertiesChanged", "'PlaybackStatus': <'Paused'>")),
                    (lambda: playerctl("play"), ("PropertiesChanged", "'PlaybackStatus': <'Playing'>")),
                    (lambda: playerctl("volume", "0.5"), ("PropertiesChanged", "'Volume': <0.5>")),
                    (lambda: playerctl("position", "5"), (seeked_to(5),)),
                    (lambda: player.request("seek 8000"), (seeked_to(8),)),
                    (lambda: player.request("volume 40"), ("PropertiesChanged", "'Volume': <0.4")),
                    (lambda: playerctl("next"), ("PropertiesChanged", "second file #1.mp3")),
                    (lambda: playerctl("stop"), ("PropertiesChanged", "'PlaybackStatus': <'Stopped'>")),
                    (lambda: playerctl("stop"), ("PropertiesChanged", "'CanSeek': <false>")),
                ]
                for act, parts in cases:
                    with self.subTest(parts):
                        act()
                        monitor.wait(*parts)
            finally:
                monitor.close()

    def test_name_taken(self):
        """A second player of the same name takes the name with its instance."""
        with Player(FILES["long"]) as first, Player(FILES["long"]) as second:
            self.assertEqual(first.name, NAME)
            self.assertEqual(second.name, "%s.instance%d" % (NAME, second.process.pid))
            self.assertEqual(value(ROOT, "Identity", name=second.name), "raved3 test player")

    def test_no_session_bus(self):
        """Without a session bus the application goes on, unpublished."""
        missing = "unix:path=" + os.path.join(FOLDER, "no-such-bus")
        with Player(FILES["long"], env={"DBUS_SESSION_BUS_ADDRESS": missing}) as player:
            self.assertTrue(player.first_line.startswith("not published: no session bus") or
                            player.first_line.startswith("not published: the session bus"),
                            player.first_line)
            player.expect("heard")
            fixtures.wait_for(lambda: audible(player.capture) > 0, 10, "sound")


def main():
    global PROGRAM, FOLDER
    if os.environ.get("RAVED3_MPRIS_BUS") != "private":
        # A session bus of the test's own, whatever the machine has.
        os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv,
                   dict(os.environ, RAVED3_MPRIS_BUS="private"))
    PROGRAM = os.path.abspath(sys.argv[1])
    with fixtures.work_folder("raved3-mpris-") as folder:
        FOLDER = folder
        make_files(folder)
        return fixtures.run_tests(sys.argv[:1])


if __name__ == "__main__":
    sys.exit(main())
