#!/usr/bin/env python3
"""raved3 play on a terminal, as a person uses it: tmux runs the program, send-keys types,
capture-pane reads the status line. The sound goes to SDL's "disk" driver, which plays in
real time into a file, so the test hears what was played (and that a pause is silent).

Usage: app_tmux_test.py RAVED3_PROGRAM
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fixtures import (SUMMARY, audible_samples, make_mp3, run_tests,  # noqa: E402
                      script_arguments, wait_for, work_folder, write_noise)

PROGRAM = None
work = None  # the folder of the made files, for the whole run
long_mp3 = None  # 90 s
short_mp3 = None  # 1.5 s
tracks = None  # three files of 4 s, each a tone of its own

# State, the time heard to the millisecond / the length, the bar, the percentage, and the file
# heard ("2/3 name.mp3" among several).
STATUS = re.compile(
    r"(Playing|Paused|Stopped|Finished)\s+(\d\d):(\d\d):(\d\d)\.(\d\d\d) / \d\d:\d\d:\d\d"
    r" \[[#-]+\]\s+(\d+)%  ((?:\d+/\d+ )?\S+\.mp3)"
)


class Terminal:
    """One tmux server of our own, with one window running the program."""

    def __init__(self, arguments, name):
        self.socket = "raved3-test-%d-%s" % (os.getpid(), name)
        self.exit_file = os.path.join(work, name + ".exit")
        self.stty_file = os.path.join(work, name + ".stty")
        self.sound = os.path.join(work, name + ".raw")
        for path in (self.exit_file, self.stty_file, self.sound):
            if os.path.exists(path):
                os.remove(path)
        command = " ".join(
            ["env", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + self.sound, PROGRAM]
            + arguments
        )
        # The exit status and the terminal's settings once the program is gone; the shell
        # ignores Ctrl-C itself (the program still gets it) and keeps the pane open after.
        shell = "trap '' INT; %s; echo $? > %s; stty -a > %s; exec sleep 600" % (
            command, self.exit_file, self.stty_file)
        self.tmux("new-session", "-d", "-x", "150", "-y", "12", "bash", "-c", shell)

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-L", self.socket] + list(arguments), check=True,
                              capture_output=True, text=True).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def status(self):
        """(state, seconds heard, percent) of the last status line, or None."""
        found = self.status_with_file()
        return found[:3] if found else None

    def status_with_file(self):
        """(state, seconds heard, percent, file) of the last status line, or None."""
        found = STATUS.findall(self.screen())
        if not found:
            return None
        state, h, m, s, ms, percent, name = found[-1]
        return state, int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000, int(percent), name

    def wait_state(self, state, timeout=5):
        return wait_for(lambda: (self.status() or ("",))[0] == state and self.status(), timeout,
                        "the status line to say " + state + ":\n" + self.screen())

    def exit_status(self, timeout=5):
        # The shell creates the settings file before stty has written into it.
        wait_for(lambda: os.path.exists(self.stty_file) and os.path.getsize(self.stty_file) > 0,
                 timeout, "the program to end:\n" + self.screen())
        with open(self.exit_file) as f:
            return int(f.read())

    def terminal_settings(self):
        with open(self.stty_file) as f:
            return f.read().split()

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


class PlayOnATerminal(unittest.TestCase):
    def start(self, arguments, name):
        terminal = Terminal(arguments, name)
        self.addCleanup(terminal.close)
        return terminal

    def assertTerminalRestored(self, terminal):
        settings = terminal.terminal_settings()
        self.assertIn("icanon", settings)
        self.assertIn("echo", settings)

    def test_status_advances_pause_resume_seek_and_quit(self):
        t = self.start(["play", long_mp3], "keys")
        _, first, _ = t.wait_state("Playing")
        _, later, _ = wait_for(lambda: (s := t.status()) and s[1] >= first + 1 and s, 4,
                               "the time played to advance")
        self.assertGreater(later, first)

        # Space pauses: the line says so, and the device falls silent.
        t.keys("Space")
        t.wait_state("Paused")
        time.sleep(0.5)  # what the device had in hand when the pause came
        before = audible_samples(t.sound)
        _, paused_at, _ = t.status()
        time.sleep(1.0)
        self.assertEqual(audible_samples(t.sound), before, "sound went on while paused")
        self.assertEqual(t.status()[1], paused_at, "the time went on while paused")

        # Space again resumes it.
        t.keys("Space")
        t.wait_state("Playing")
        time.sleep(1.0)
        self.assertGreater(audible_samples(t.sound), before + 20000, "no sound after resuming")

        # Right seeks 5 s forth each time, left 5 s back, exactly and at once: quick presses
        # add up, and the time shown is the target right away.
        _, before, _ = t.status()
        t.keys("Right", "Right", "Right")
        _, ahead, _ = wait_for(lambda: (s := t.status()) and s[1] >= before + 15 and s, 2,
                               "a seek of 15 s forward from %.3f s:\n%s" % (before, t.screen()))
        self.assertLess(ahead, before + 16.5, "more than three steps forward")
        t.keys("Left", "Left")
        _, back, _ = wait_for(lambda: (s := t.status()) and s[1] <= ahead - 9 and s, 2,
                              "a seek of 10 s back from %.3f s:\n%s" % (ahead, t.screen()))
        self.assertGreater(back, ahead - 10.5)

        # Minus turns the volume down by 10 % a press, and the line says so; plus brings it
        # back up, and at 100 % the line no longer mentions it.
        t.keys("-")
        t.keys("-")
        wait_for(lambda: "volume 80%" in t.screen(), 4, "the volume to show:\n" + t.screen())
        t.keys("+")
        t.keys("+")
        wait_for(lambda: "volume" not in t.screen(), 4, "the volume to leave the line:\n" + t.screen())

        t.keys("q")
        self.assertEqual(t.exit_status(), 0)
        self.assertEqual(t.status()[0], "Stopped")
        self.assertTerminalRestored(t)

    def test_several_files_play_in_turn_with_keys_for_the_next_and_the_previous(self):
        t = self.start(["play", "-g"] + tracks, "tracks")
        name = lambda i: "%d/3 %s" % (i + 1, os.path.basename(tracks[i]))  # noqa: E731
        shows = lambda i: (s := t.status_with_file()) and s[3] == name(i) and s  # noqa: E731
        wait_for(lambda: shows(0), 5, "the first file:\n" + t.screen())
        t.keys("n")
        _, heard, _, _ = wait_for(lambda: shows(1), 3, "n to the second file:\n" + t.screen())
        self.assertLess(heard, 1.5, "the second file did not start from its beginning")
        t.keys("n")
        wait_for(lambda: shows(2), 3, "n to the third file:\n" + t.screen())
        t.keys("p")
        wait_for(lambda: shows(1), 3, "p back to the second file:\n" + t.screen())
        # Played on to its end, the second file is followed by the third, and that is the end.
        t.keys("Right")
        wait_for(lambda: shows(2), 8, "the third file after the second:\n" + t.screen())
        self.assertEqual(t.exit_status(timeout=10), 0)
        self.assertEqual(t.status_with_file()[0], "Finished")
        self.assertTerminalRestored(t)

    def test_plays_to_the_end(self):
        t = self.start(["play", short_mp3], "end")
        self.assertEqual(t.exit_status(timeout=8), 0)
        state, _, percent = t.status()
        self.assertEqual((state, percent), ("Finished", 100))
        # The engine's lines stay with the control.
        self.assertNotIn("argc", t.screen())
        self.assertIsNone(SUMMARY.search(t.screen()))
        self.assertTerminalRestored(t)

    def test_interrupt_ends_it_and_restores_the_terminal(self):
        t = self.start(["play", long_mp3], "interrupt")
        t.wait_state("Playing")
        t.keys("C-c")
        self.assertEqual(t.exit_status(), 130)
        self.assertTerminalRestored(t)

    def test_a_file_that_cannot_play_is_an_error(self):
        missing = os.path.join(work, "missing.mp3")
        noise = write_noise(os.path.join(work, "noise.mp3"))
        cases = [
            ("missing", missing, [missing + ": The input file or path is invalid"]),
            # Refused by the engine's session: the control's result says why.
            ("noise", noise, ["raved3 play: " + noise + ": playback failed",
                              noise + ": no MPEG audio frames found"]),
        ]
        for name, path, said in cases:
            with self.subTest(name):
                t = self.start(["play", path], name)
                self.assertEqual(t.exit_status(timeout=10), 1)
                screen = t.screen()
                for text in said:
                    self.assertIn(text, screen)
                self.assertNotIn("Finished", screen)
                self.assertTerminalRestored(t)


def main():
    global PROGRAM, work, long_mp3, short_mp3, tracks
    (PROGRAM,) = script_arguments(__doc__, 1)
    if not shutil.which("tmux"):
        print("app_tmux_test.py needs tmux", file=sys.stderr)
        return 2
    with work_folder("raved3-tmux-") as work:
        # Two tones and no silence anywhere: every played sample is audible.
        long_mp3 = make_mp3(work, 90, "long")
        short_mp3 = make_mp3(work, 1.5, "short")
        tracks = [make_mp3(work, 4, "track%d" % i) for i in (1, 2, 3)]
        return run_tests([sys.argv[0]])


if __name__ == "__main__":
    sys.exit(main())
