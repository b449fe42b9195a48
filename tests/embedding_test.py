#!/usr/bin/env python3
"""Hosts of the control as their users run them: the example host examples/embed/main.cpp
as the build compiles it, and a Python host of python/raved3. Their standard output and
error hold their own lines and nothing else: the engine's lines reach them only through
their Log handler, and GetLastResult tells a finished file, a full disk, a missing file and
a file without audio apart. Sound goes to SDL's disk driver, in real time: short files.

Usage: embedding_test.py EMBED_EXAMPLE LIBRAVED3_SO SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fixtures import (SUMMARY, audible_samples, make_mp3, python_host_env,  # noqa: E402
                      run_tests, script_arguments, work_folder, write_noise)

EXAMPLE = None
LIBRARY = None
SOURCE = None
work = None
mp3 = None  # 1.5 s
noise = None  # no MPEG audio in it
missing = None

TIME_LINE = re.compile(r"\d\d:\d\d:\d\d / \d\d:\d\d:\d\d")
# SDL's disk driver announces itself on standard error whoever opens it: SDL's lines, not
# the engine's, and no sound device a user has prints them.
SDL_DISK_NOTICE = re.compile(r"CRITICAL: (You are using the SDL disk i/o audio driver!"
                             r"| Writing to file \[.*\]\.)")
# Words of the engine's debug lines (its argument count and vector), which must not reach a
# host in any form.
DEBUG_WORDS = ("argc", "argv0", "argv1")

# Plays or converts each file it is given, one after the other, and says how each ended:
#   play FILE | convert FILE OUT ...
PYTHON_HOST = r"""
import sys
import raved3

loop = raved3.EventLoop()
player = raved3.RAVED3(loop)
player.Finished = lambda: loop.quit(0)
player.ErrorCode = lambda number, text: print("error %d: %s" % (number, text), file=sys.stderr)
player.Log = lambda line: print("log: " + line, file=sys.stderr)
jobs = sys.argv[1:]
while jobs:
    if jobs[0] == "play":
        player.PlayMP3(jobs[1])
        jobs = jobs[2:]
    else:
        player.ConvertMP3ToWav(jobs[1], jobs[2])
        jobs = jobs[3:]
    loop.run()
    result = player.GetLastResult()
    print("%s: %s" % (result.name, result.text), flush=True)
"""


def environment():
    return python_host_env(SOURCE, TMPDIR=work, SDL_AUDIODRIVER="disk",
                           SDL_DISKAUDIOFILE=os.path.join(work, "capture.raw"),
                           RAVED3_LIBRARY=LIBRARY)


def run(command):
    done = subprocess.run(command, env=environment(), capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.split("\n"), done.stderr.split("\n")


class OwnLinesOnly(unittest.TestCase):
    def assert_own_lines(self, lines, own, stream):
        """Every line (the last, after the final newline, empty) is one of the host's."""
        self.assertEqual(lines[-1], "", "%s does not end in a newline" % stream)
        for line in lines[:-1]:
            self.assertTrue(own.fullmatch(line) or SDL_DISK_NOTICE.fullmatch(line),
                            "%s holds a line that is not the host's: %r" % (stream, line))
            self.assertNotIn("\r", line, stream)
            for word in DEBUG_WORDS:
                self.assertNotIn(word, line, stream)


class ExampleHost(OwnLinesOnly):
    """The example prints the time once a second and then "<outcome>: <text>" on standard
    output; on standard error "engine: <line>" from its Log handler and "error N: <text>" from
    its ErrorCode handler."""

    OUT = re.compile(r"%s|[a-z ]+: .*" % TIME_LINE.pattern)
    ERR = re.compile(r"engine: .*|error \d+: .*")

    def test_streams_and_results_of_each_ending(self):
        out_wav = os.path.join(work, "example.wav")
        cases = [
            ("a conversion", [mp3, out_wav], 0, "finished", SUMMARY.pattern),
            ("a playback", [mp3], 0, "finished", SUMMARY.pattern),
            ("a full disk", [mp3, "/dev/full"], 1, "output failed",
             "/dev/full: fwrite: No space left on device"),
            ("a missing file", [missing], 1, "input failed",
             re.escape(missing) + ": No such file or directory"),
            ("a file without audio", [noise, out_wav], 1, "no audio",
             re.escape(noise) + ": no MPEG audio frames found"),
        ]
        for what, arguments, status, outcome, text in cases:
            with self.subTest(what):
                code, out, err = run([EXAMPLE] + arguments)
                self.assertEqual(code, status, (out, err))
                self.assertRegex(out[-2], "^%s: %s$" % (outcome, text))
                for line in out[:-2]:
                    self.assertRegex(line, TIME_LINE)
                if outcome == "finished":
                    # Its Log handler heard the summary the result repeats.
                    self.assertIn("engine: " + out[-2][len("finished: "):], err)
                if what == "a playback":
                    self.assertRegex(out[0], TIME_LINE, "no time line while it played")
                if what == "a missing file":
                    self.assertIn("error 5: The input file or path is invalid", err)
                self.assert_own_lines(out, self.OUT, "standard output")
                self.assert_own_lines(err, self.ERR, "standard error")


class PythonHost(OwnLinesOnly):
    """The Python host prints "<outcome>: <text>" for each file on standard output; on
    standard error "log: <line>" from Log and "error N: <text>" from ErrorCode."""

    OUT = re.compile(r"[a-z ]+: .*")
    ERR = re.compile(r"log: .*|error \d+: .*")

    def test_plays_and_converts_with_its_own_lines_only(self):
        capture = os.path.join(work, "capture.raw")
        if os.path.exists(capture):
            os.remove(capture)
        out_wav = os.path.join(work, "python.wav")
        code, out, err = run([sys.executable, "-c", PYTHON_HOST,
                              "play", mp3,
                              "convert", mp3, out_wav,
                              "convert", mp3, "/dev/full",
                              "play", missing,
                              "convert", noise, out_wav])
        self.assertEqual(code, 0, (out, err))
        expected = [
            ("finished", SUMMARY.pattern),
            ("finished", SUMMARY.pattern),
            ("output failed", "/dev/full: fwrite: No space left on device"),
            ("input failed", re.escape(missing) + ": No such file or directory"),
            ("no audio", re.escape(noise) + ": no MPEG audio frames found"),
        ]
        self.assertEqual(len(out) - 1, len(expected), out)
        for line, (outcome, text) in zip(out, expected):
            self.assertRegex(line, "^%s: %s$" % (outcome, text))
        self.assertIn("log: " + out[0][len("finished: "):], err)
        self.assertIn("error 5: The input file or path is invalid", err)
        self.assertGreater(audible_samples(capture), 44100, "the playback was not heard")
        self.assert_own_lines(out, self.OUT, "standard output")
        self.assert_own_lines(err, self.ERR, "standard error")


def main():
    global EXAMPLE, LIBRARY, SOURCE, work, mp3, noise, missing
    EXAMPLE, LIBRARY, SOURCE = script_arguments(__doc__, 3)
    with work_folder("raved3-embedding-") as work:
        mp3 = make_mp3(work)
        noise = write_noise(os.path.join(work, "noise.mp3"))
        missing = os.path.join(work, "missing.mp3")
        return run_tests([sys.argv[0]])


if __name__ == "__main__":
    sys.exit(main())
