#!/usr/bin/env python3
"""The control's C interface as a Python host uses it, through ctypes.

Plays and converts a file, receives Finished, ErrorCode and Log through callbacks while
raved3_loop_run drives the control's timer, asks how a session ended, reads the failures
of a call as a number plus text, sets ReplayGain, and reads files' tags as data (ID3v1,
ID3v2.3, ID3v2.4, made by tests/support/tags.py). The MP3 file is made here from a sox tone encoded by lame;
playback goes to SDL's "disk" driver, which plays in real time into a file.

Usage: c_api_test.py LIBRAVED3_SO RAVED3_PROGRAM
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fixtures import (SUMMARY, audible_samples, make_mp3, poll, run_tests,  # noqa: E402
                      work_folder, write_noise)
from tags import tagged_files  # noqa: E402

LIBRARY_PATH = None
PROGRAM = None
lib = None
work = None  # the folder of the made files, for the whole run
mp3 = None

FINISHED = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
ERROR_CODE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p)
LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

# RAVED3_OUTCOME_... of raved3.h.
OUTCOME_NONE, OUTCOME_FINISHED, OUTCOME_INPUT_FAILED, OUTCOME_NO_AUDIO = 0, 1, 4, 5

UNEXPECTED = "Unexpected error , please contact the developer contact@davevevuded.example"


def declare(library):
    c_void_p, c_int32, c_char_p = ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p
    signatures = {
        "raved3_loop_new": ([], c_void_p),
        "raved3_loop_free": ([c_void_p], None),
        "raved3_loop_run": ([c_void_p], ctypes.c_int),
        "raved3_loop_quit": ([c_void_p, ctypes.c_int], None),
        "raved3_new": ([c_void_p], c_void_p),
        "raved3_free": ([c_void_p], None),
        "raved3_on_finished": ([c_void_p, FINISHED, c_void_p], None),
        "raved3_on_error_code": ([c_void_p, ERROR_CODE, c_void_p], None),
        "raved3_on_log": ([c_void_p, LOG, c_void_p], None),
        "raved3_get_last_result":
            ([c_void_p, ctypes.POINTER(c_int32), c_char_p, ctypes.c_size_t], c_int32),
        "raved3_error_text": ([c_void_p], c_char_p),
        "raved3_play_mp3": ([c_void_p, c_char_p], c_int32),
        "raved3_convert_mp3_to_wav": ([c_void_p, c_char_p, c_char_p], c_int32),
        "raved3_get_status_mp3": ([c_void_p, ctypes.POINTER(ctypes.c_int)], c_int32),
        "raved3_get_sample_rate": ([c_void_p, ctypes.POINTER(c_int32)], c_int32),
        "raved3_get_mp3_layer": ([c_void_p, c_char_p, ctypes.c_size_t], c_int32),
        "raved3_get_time_mp3_string": ([c_void_p, c_char_p, ctypes.c_size_t], c_int32),
        "raved3_control_name": ([c_void_p, c_char_p, ctypes.c_size_t], c_int32),
        "raved3_set_volume": ([c_void_p, c_int32], c_int32),
        "raved3_get_volume": ([c_void_p, ctypes.POINTER(c_int32)], c_int32),
        "raved3_set_gapless": ([c_void_p, ctypes.c_int], c_int32),
        "raved3_get_gapless": ([c_void_p, ctypes.POINTER(ctypes.c_int)], c_int32),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = result


# RAVED3_REPLAYGAIN_... and RAVED3_TAG_TITLE .. RAVED3_TAG_COMMENT of raved3.h.
REPLAYGAIN_OFF, REPLAYGAIN_TRACK, REPLAYGAIN_ALBUM = 0, 1, 2
TAG_FIELDS = ("title", "artist", "album", "year", "track", "genre", "comment")


def declare_tag_functions(library):
    """ReplayGain and the tag as data."""
    c_void_p, c_int32, c_double = ctypes.c_void_p, ctypes.c_int32, ctypes.c_double
    tag_p = ctypes.POINTER(c_void_p)
    signatures = {
        "raved3_set_replaygain": ([c_void_p, c_int32, c_double], c_int32),
        "raved3_get_replaygain":
            ([c_void_p, ctypes.POINTER(c_int32), ctypes.POINTER(c_double)], c_int32),
        "raved3_get_mp3_tag": ([c_void_p, tag_p], c_int32),
        "raved3_read_mp3_tag": ([c_void_p, ctypes.c_char_p, tag_p], c_int32),
        "raved3_tag_free": ([c_void_p], None),
        "raved3_tag_text": ([c_void_p, c_int32], ctypes.c_char_p),
        "raved3_tag_picture": ([c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                ctypes.POINTER(c_int32), ctypes.POINTER(ctypes.c_size_t)],
                               c_void_p),
        "raved3_tag_replaygain": ([c_void_p, c_int32, ctypes.POINTER(c_double),
                                   ctypes.POINTER(c_double), ctypes.POINTER(ctypes.c_char_p)],
                                  ctypes.c_int),
        "raved3_error_cause": ([c_void_p], ctypes.c_char_p),
        "raved3_open_mp3": ([c_void_p, ctypes.c_char_p], c_int32),
        "raved3_close_mp3": ([c_void_p], c_int32),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = result


def tag_fields(tag):
    """A raved3_tag read through its functions, as the keyword arguments tags.tagged_files
    gives its files' expectations in (fields the tag lacks left out)."""
    fields = {}
    for number, name in enumerate(TAG_FIELDS):
        text = lib.raved3_tag_text(tag, number).decode()
        if text:
            fields[name] = text
    mime, kind, size = ctypes.c_char_p(), ctypes.c_int32(-1), ctypes.c_size_t()
    data = lib.raved3_tag_picture(tag, ctypes.byref(mime), ctypes.byref(kind), ctypes.byref(size))
    if data:
        fields["picture"] = (mime.value.decode(), kind.value, ctypes.string_at(data, size.value))
    for which, name in ((REPLAYGAIN_TRACK, "replaygain_track"),
                        (REPLAYGAIN_ALBUM, "replaygain_album")):
        gain, peak, source = ctypes.c_double(), ctypes.c_double(), ctypes.c_char_p()
        if lib.raved3_tag_replaygain(tag, which, ctypes.byref(gain), ctypes.byref(peak),
                                     ctypes.byref(source)):
            fields[name] = (gain.value, peak.value, source.value.decode())
    return fields


def engine_file():
    return os.path.join(os.environ["TMPDIR"], "DAVEvevuded", "vadir3120.zrq")


def engine_mapped():
    with open("/proc/self/maps") as maps:
        return engine_file() in maps.read()


class Host:
    """A loop and a control, with the events recorded; Finished ends a running loop."""

    def __init__(self):
        self.loop = lib.raved3_loop_new()
        self.control = lib.raved3_new(self.loop)
        self.events = []
        self.lines = []  # what Log heard
        self.lines_at_finished = []  # how many lines had come at each Finished
        self.running = False
        self.free_in = None  # the event whose callback frees the control
        # ctypes frees a callback whose Python object goes: keep them with the control.
        self._finished = FINISHED(self._on_finished)
        self._error_code = ERROR_CODE(self._on_error_code)
        self._log = LOG(lambda _user, line: self.lines.append(line.decode()))
        lib.raved3_on_finished(self.control, self._finished, None)
        lib.raved3_on_error_code(self.control, self._error_code, None)
        lib.raved3_on_log(self.control, self._log, None)

    def _on_finished(self, _user):
        self.events.append("Finished")
        self.lines_at_finished.append(len(self.lines))
        if self.running:
            lib.raved3_loop_quit(self.loop, 0)
        if self.free_in == "Finished":
            self.free_control()

    def _on_error_code(self, _user, number, description):
        self.events.append("ErrorCode %d '%s'" % (number, description.decode()))
        if self.free_in == "ErrorCode":
            self.free_control()

    def free_control(self):
        lib.raved3_free(self.control)
        self.control = None

    def run(self, seconds):
        """Runs the loop until Finished (answers 0) or until seconds pass (answers 1)."""
        watchdog = threading.Timer(seconds, lib.raved3_loop_quit, (self.loop, 1))
        watchdog.start()
        self.running = True
        try:
            return lib.raved3_loop_run(self.loop)
        finally:
            self.running = False
            watchdog.cancel()
            watchdog.join()

    def status(self):
        value = ctypes.c_int(-1)
        self.check(lib.raved3_get_status_mp3(self.control, ctypes.byref(value)))
        return value.value != 0

    def sample_rate(self):
        rate = ctypes.c_int32(0)
        self.check(lib.raved3_get_sample_rate(self.control, ctypes.byref(rate)))
        return rate.value

    def last_result(self, size=1024):
        """raved3_get_last_result: the outcome number and the text."""
        outcome = ctypes.c_int32(-1)
        text = ctypes.create_string_buffer(size)
        self.check(lib.raved3_get_last_result(self.control, ctypes.byref(outcome), text, size))
        return outcome.value, text.value.decode()

    def text(self, function):
        buffer = ctypes.create_string_buffer(64)
        self.check(function(self.control, buffer, len(buffer)))
        return buffer.value.decode()

    def check(self, result):
        if result != 0:
            raise AssertionError(
                "call failed: %d %s" % (result, lib.raved3_error_text(self.control).decode())
            )

    def close(self):
        if self.control is not None:
            lib.raved3_free(self.control)
        lib.raved3_loop_free(self.loop)


class CApi(unittest.TestCase):
    def setUp(self):
        # A temporary folder of the test's own, so the engine is extracted from nothing.
        self.tmp = tempfile.mkdtemp(prefix="raved3-c-api-", dir=work)
        self.capture = os.path.join(self.tmp, "capture.raw")
        os.environ["TMPDIR"] = self.tmp
        os.environ["SDL_DISKAUDIOFILE"] = self.capture
        self.host = Host()

    def tearDown(self):
        self.host.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_play_raises_finished_once_after_the_sound(self):
        host = self.host
        host.check(lib.raved3_play_mp3(host.control, mp3.encode()))
        self.assertTrue(host.status())
        began = time.monotonic()
        self.assertEqual(host.run(20), 0, "no Finished within 20 s")
        played = time.monotonic() - began
        self.assertEqual(host.events, ["Finished"])
        self.assertFalse(host.status())
        self.assertGreater(played, 0.8, "faster than real time")
        self.assertGreater(audible_samples(self.capture), 0.9 * 44100 * 2)
        self.assertEqual(host.run(0.35), 1)  # a few more ticks' worth
        self.assertEqual(host.events, ["Finished"])

    def test_facts_while_the_file_plays(self):
        host = self.host
        host.check(lib.raved3_play_mp3(host.control, mp3.encode()))
        self.assertEqual(poll(host.sample_rate, 10, interval=0.005), 44100)
        self.assertEqual(host.text(lib.raved3_get_mp3_layer), "III")
        self.assertEqual(host.text(lib.raved3_get_time_mp3_string), "00:00:01")
        self.assertEqual(host.text(lib.raved3_control_name), "ZIR AD3 Udidor ERI 1.2.0")
        self.assertEqual(host.run(20), 0)

    def test_convert_writes_the_wave_and_unloads_the_engine(self):
        host = self.host
        out = os.path.join(self.tmp, "out.wav")
        reference = os.path.join(self.tmp, "reference.wav")
        host.check(lib.raved3_convert_mp3_to_wav(host.control, mp3.encode(), out.encode()))
        self.assertEqual(host.run(20), 0, "no Finished within 20 s")
        self.assertEqual(host.events, ["Finished"])
        self.assertFalse(engine_mapped(), "the engine stayed loaded after the conversion")
        self.assertTrue(os.path.exists(engine_file()))
        self.assertEqual(audible_samples(self.capture), 0, "a conversion played")

        subprocess.run([PROGRAM, "decode", "-o", "wav:" + reference, mp3], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(out) as got, wave.open(reference) as want:
            self.assertEqual(got.getparams()[:4], want.getparams()[:4])
            self.assertGreaterEqual(got.getnframes(), 44100)

    def test_rejected_names_raise_finished_then_error_code(self):
        host = self.host
        missing = os.path.join(self.tmp, "missing.mp3").encode()
        cases = [
            (lambda: lib.raved3_play_mp3(host.control, b""),
             "ErrorCode 3 'The input file is empty '"),
            (lambda: lib.raved3_play_mp3(host.control, missing),
             "ErrorCode 5 'The input file or path is invalid'"),
            (lambda: lib.raved3_convert_mp3_to_wav(host.control, missing, b""),
             "ErrorCode 8 'The output wave file is empty'"),
        ]
        for call, error in cases:
            with self.subTest(error=error):
                host.events.clear()
                host.check(call())
                self.assertEqual(host.events, ["Finished", error])
                self.assertFalse(host.status())

    def test_callback_may_free_its_control(self):
        missing = os.path.join(self.tmp, "missing.mp3").encode()
        cases = [
            ("Finished", lambda host: lib.raved3_play_mp3(host.control, b""), ["Finished"]),
            ("ErrorCode", lambda host: lib.raved3_play_mp3(host.control, missing),
             ["Finished", "ErrorCode 5 'The input file or path is invalid'"]),
            ("Finished", lambda host: lib.raved3_convert_mp3_to_wav(
                host.control, mp3.encode(), os.path.join(self.tmp, "out.wav").encode()),
             ["Finished"]),
        ]
        for event, start, events in cases:
            with self.subTest(event=event, events=events):
                host = Host()
                host.free_in = event
                try:
                    self.assertEqual(start(host), 0)
                    if host.control is not None:
                        self.assertEqual(host.run(20), 0)
                    self.assertIsNone(host.control)
                    self.assertEqual(host.events, events)
                finally:
                    host.close()

    def test_log_and_last_result_tell_how_a_conversion_ended(self):
        noise = write_noise(os.path.join(self.tmp, "noise.mp3"))
        cases = [
            ("a finished conversion", mp3, OUTCOME_FINISHED, SUMMARY),
            ("a file without audio", noise, OUTCOME_NO_AUDIO,
             "^%s: no MPEG audio frames found$" % re.escape(noise)),
        ]
        for what, source, outcome, text in cases:
            with self.subTest(what):
                host = Host()
                try:
                    self.assertEqual(host.last_result(), (OUTCOME_NONE, ""))
                    host.check(lib.raved3_convert_mp3_to_wav(
                        host.control, source.encode(), os.path.join(self.tmp, "out.wav").encode()))
                    self.assertEqual(host.run(20), 0, "no Finished within 20 s")
                    got_outcome, got_text = host.last_result()
                    self.assertEqual(got_outcome, outcome)
                    self.assertRegex(got_text, text)
                    # The engine's lines, the summary last, had all come by Finished.
                    self.assertEqual(host.lines_at_finished, [len(host.lines)])
                    self.assertRegex(host.lines[-1], SUMMARY)
                    self.assertTrue(all("\r" not in line for line in host.lines), host.lines)
                finally:
                    host.close()

    def test_volume_and_gapless_round_trip(self):
        host = self.host
        volume, gapless = ctypes.c_int32(), ctypes.c_int()
        host.check(lib.raved3_get_volume(host.control, ctypes.byref(volume)))
        host.check(lib.raved3_get_gapless(host.control, ctypes.byref(gapless)))
        self.assertEqual((volume.value, gapless.value), (100, 0))
        for asked, kept in [(60, 60), (-1, 0), (101, 100)]:
            host.check(lib.raved3_set_volume(host.control, asked))
            host.check(lib.raved3_get_volume(host.control, ctypes.byref(volume)))
            self.assertEqual(volume.value, kept)
        host.check(lib.raved3_set_gapless(host.control, 7))
        host.check(lib.raved3_get_gapless(host.control, ctypes.byref(gapless)))
        self.assertEqual(gapless.value, 1)

    def test_last_result_text_is_cut_to_the_buffer(self):
        host = self.host
        host.check(lib.raved3_play_mp3(host.control, b""))
        self.assertEqual(host.last_result(), (OUTCOME_INPUT_FAILED, "no input file named"))
        self.assertEqual(host.last_result(size=8), (OUTCOME_INPUT_FAILED, "no inpu"))
        # Neither out parameter is needed.
        self.assertEqual(lib.raved3_get_last_result(host.control, None, None, 0), 0)

    def read_tag(self, path):
        """raved3_read_mp3_tag: the call's answer and the tag (None when it failed)."""
        tag = ctypes.c_void_p(1)  # a failed call must set it to NULL
        answer = lib.raved3_read_mp3_tag(self.host.control, path, ctypes.byref(tag))
        return answer, tag

    def test_the_tag_of_each_version_as_data(self):
        for name, (path, expected) in tagged_files(self.tmp).items():
            with self.subTest(name):
                answer, tag = self.read_tag(path.encode())
                self.assertEqual(answer, 0, lib.raved3_error_text(self.host.control))
                try:
                    self.assertEqual(tag_fields(tag), expected)
                    self.assertEqual(lib.raved3_tag_text(tag, len(TAG_FIELDS)), b"")
                    self.assertEqual(lib.raved3_tag_replaygain(tag, REPLAYGAIN_OFF, None, None,
                                                               None), 0)
                finally:
                    lib.raved3_tag_free(tag)

    def test_the_tag_of_the_held_session(self):
        host = self.host
        path, expected = tagged_files(self.tmp)["id3v2.4"]
        tag = ctypes.c_void_p()
        host.check(lib.raved3_get_mp3_tag(host.control, ctypes.byref(tag)))
        self.assertEqual(tag_fields(tag), {}, "no session yet")
        lib.raved3_tag_free(tag)
        host.check(lib.raved3_open_mp3(host.control, path.encode()))
        host.check(lib.raved3_get_mp3_tag(host.control, ctypes.byref(tag)))
        self.assertEqual(tag_fields(tag), expected)
        lib.raved3_tag_free(tag)
        host.check(lib.raved3_close_mp3(host.control))
        self.assertEqual(host.run(20), 0)
        host.check(lib.raved3_get_mp3_tag(host.control, ctypes.byref(tag)))
        self.assertEqual(tag_fields(tag), {}, "the session has ended")
        lib.raved3_tag_free(tag)

    def test_a_file_that_cannot_be_read_fails_naming_it(self):
        missing = os.path.join(self.tmp, "missing.mp3")
        cases = [(missing, 5, missing + ": No such file or directory"),
                 (self.tmp, 5, self.tmp + ": Is a directory"),
                 ("", 3, "no file named")]
        for path, number, cause in cases:
            with self.subTest(path):
                answer, tag = self.read_tag(path.encode())
                self.assertEqual(answer, number)
                self.assertIsNone(tag.value)
                self.assertEqual(lib.raved3_error_cause(self.host.control).decode(), cause)
        # A null tag reads as an empty one.
        self.assertEqual(lib.raved3_tag_text(None, 0), b"")
        self.assertIsNone(lib.raved3_tag_picture(None, None, None, None))
        lib.raved3_tag_free(None)

    def test_replaygain_setting_round_trip(self):
        host = self.host
        mode, preamp = ctypes.c_int32(-1), ctypes.c_double(-1)

        def setting():
            host.check(lib.raved3_get_replaygain(host.control, ctypes.byref(mode),
                                                 ctypes.byref(preamp)))
            return mode.value, preamp.value

        self.assertEqual(setting(), (REPLAYGAIN_OFF, 0.0))
        for asked, kept in [((REPLAYGAIN_ALBUM, -2.004), (REPLAYGAIN_ALBUM, -2.0)),
                            ((REPLAYGAIN_TRACK, 99.0), (REPLAYGAIN_TRACK, 18.0))]:
            host.check(lib.raved3_set_replaygain(host.control, *asked))
            self.assertEqual(setting(), kept)
        self.assertEqual(lib.raved3_set_replaygain(host.control, 3, 0), -1)
        self.assertIn("ReplayGain mode 3", lib.raved3_error_text(host.control).decode())
        self.assertEqual(setting(), (REPLAYGAIN_TRACK, 18.0))

    def test_failed_call_answers_5001_and_its_text(self):
        host = self.host
        not_a_folder = os.path.join(self.tmp, "plain-file")
        with open(not_a_folder, "wb") as f:
            f.write(b"x")
        os.environ["TMPDIR"] = not_a_folder
        value = ctypes.c_int(-1)
        self.assertEqual(lib.raved3_get_status_mp3(host.control, ctypes.byref(value)), 5001)
        text = lib.raved3_error_text(host.control).decode()
        self.assertIn(UNEXPECTED, text)
        self.assertIn(not_a_folder, text)
        self.assertEqual(host.text(lib.raved3_control_name), "ZIR AD3 Udidor ERI 1.2.0")
        self.assertEqual(lib.raved3_error_text(host.control), b"")
        self.assertEqual(host.events, [])


def main():
    global LIBRARY_PATH, PROGRAM, lib, work, mp3
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    LIBRARY_PATH, PROGRAM = sys.argv[1], sys.argv[2]
    # SDL reads its driver when a device opens; set before anything can open one.
    os.environ["SDL_AUDIODRIVER"] = "disk"
    with work_folder("raved3-c-api-") as work:
        mp3 = make_mp3(work)
        lib = ctypes.CDLL(LIBRARY_PATH)
        declare(lib)
        declare_tag_functions(lib)
        sys.exit(run_tests([sys.argv[0]] + sys.argv[3:]))


if __name__ == "__main__":
    main()
