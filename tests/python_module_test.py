#!/usr/bin/env python3
"""python/raved3 as a Python host uses it: the methods under their C++ names with Python
values, the Finished, ErrorCode and Log events, GetLastResult, ControlError for a failed
call, ReplayGain, the tag as data, and the README's Python example as written. Playback
goes to SDL's "disk" driver.

Usage: python_module_test.py LIBRAVED3_SO RAVED3_PROGRAM SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fixtures import (SUMMARY, audible_samples, make_mp3, poll,  # noqa: E402
                      python_host_env, run_tests, script_arguments, work_folder, write_noise)
from tags import tagged_files  # noqa: E402

raved3 = None
PROGRAM = None
SOURCE = None
work = None
mp3 = None  # 1.5 s of two tones, 44100 Hz stereo, 128 kbit/s


class Host:
    """A loop and a control whose events are written down in order."""

    def __init__(self):
        self.loop = raved3.EventLoop()
        self.player = raved3.RAVED3(self.loop)
        self.events = []
        self.lines = []  # what Log heard

        def finished():
            self.events.append(("Finished", len(self.lines)))
            self.loop.quit(0)

        self.player.Finished = finished
        self.player.ErrorCode = lambda number, text: self.events.append((number, text))
        self.player.Log = self.lines.append

    def close(self):
        self.player.close()
        self.loop.close()


class Module(unittest.TestCase):
    def host(self):
        host = Host()
        self.addCleanup(host.close)
        return host

    def test_every_method_of_the_class_is_there(self):
        names = {"OpenMP3", "ConvertMP3ToWav", "PlayMP3", "PauseMP3", "ResumeMP3", "CloseMP3",
                 "GetStatusMP3", "IsVBR", "GetSeconds", "GetBitrate", "GetMP3Layer",
                 "GetSampleRate", "GetLength", "GetStereoMode", "GetMP3LengthTime",
                 "GetTimePlayedString", "GetTimeMP3String", "GetSecondsPositionInFile",
                 "SeekMP3", "GetMP3LengthSeconds", "GetPercentPosition",
                 "SetPlaybackPercentPosition", "SetWaveOutDevice", "GetWaveOutDevicesName",
                 "GetNumberofWaveOutDevices", "ControlName", "About", "Goto_DAVEvevuded",
                 "GetLastResult", "SeekMP3Milliseconds", "SeekMP3Samples",
                 "GetPositionMilliseconds", "QueueMP3", "ClearQueueMP3", "GetQueueResult"}
        self.assertEqual(names - set(dir(raved3.RAVED3)), set())
        host = self.host()
        self.assertEqual(host.player.ControlName(), "ZIR AD3 Udidor ERI 1.2.0")
        self.assertIs(host.player.GetStatusMP3(), False)
        self.assertEqual(host.player.GetMP3Layer(), "")
        self.assertEqual(host.player.GetTimePlayedString(), "00:00:00")
        with self.assertRaises(TypeError):
            host.player.SeekMP3()

    def test_conversion_ends_with_finished_and_matches_the_program(self):
        host = self.host()
        out = os.path.join(work, "module.wav")
        host.player.ConvertMP3ToWav(mp3, out)
        self.assertEqual(host.loop.run(), 0)
        self.assertEqual(host.events, [("Finished", len(host.lines))])
        reference = os.path.join(work, "program.wav")
        subprocess.run([PROGRAM, "convert", mp3, reference], check=True, capture_output=True)
        with open(out, "rb") as a, open(reference, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_a_refused_file_raises_finished_then_error_code(self):
        host = self.host()
        host.player.PlayMP3(os.path.join(work, "missing.mp3"))
        self.assertEqual(host.events, [("Finished", 0), (5, "The input file or path is invalid")])
        self.assertEqual(host.player.GetLastResult(),
                         (raved3.Outcome.INPUT_FAILED, "input failed",
                          os.path.join(work, "missing.mp3") + ": No such file or directory"))

    def test_a_held_file_tells_its_facts(self):
        host = self.host()
        host.player.OpenMP3(mp3)

        def playing():
            host.loop.process_events()
            return host.player.GetBitrate()

        poll(playing, 10, interval=0.01)
        player = host.player
        self.assertEqual((player.GetMP3Layer(), player.GetBitrate(), player.GetSampleRate()),
                         ("III", 128, 44100))
        self.assertEqual(player.GetStereoMode(), "stereo")
        self.assertIs(player.IsVBR(), False)
        self.assertEqual(player.GetTimeMP3String(), "00:00:01")
        self.assertEqual(player.GetLastResult(), (raved3.Outcome.NONE, "none", ""))  # it runs
        player.CloseMP3()
        self.assertEqual(host.loop.run(), 0)
        self.assertEqual(host.events, [("Finished", len(host.lines))])
        self.assertEqual(player.GetLastResult().name, "closed")

    def test_playback_is_heard_on_the_device(self):
        sound = os.path.join(work, "played.raw")
        os.environ["SDL_DISKAUDIOFILE"] = sound
        host = self.host()
        self.assertEqual(host.player.GetNumberofWaveOutDevices(), 1)
        self.assertNotEqual(host.player.GetWaveOutDevicesName(0), "")
        host.player.PlayMP3(mp3)
        self.assertEqual(host.loop.run(), 0)
        self.assertEqual(host.events, [("Finished", len(host.lines))])
        self.assertGreater(audible_samples(sound), 44100)

    def test_volume_and_gapless_are_kept_by_the_control(self):
        host = self.host()
        player = host.player
        self.assertEqual((player.GetVolume(), player.GetGapless()), (100, False))
        for asked, kept in [(40, 40), (-3, 0), (250, 100)]:
            player.SetVolume(asked)
            self.assertEqual(player.GetVolume(), kept)
        player.SetGapless(True)
        self.assertIs(player.GetGapless(), True)
        # Gapless, a conversion holds exactly what was encoded: fewer samples than without.
        exact = os.path.join(work, "exact.wav")
        player.ConvertMP3ToWav(mp3, exact)
        self.assertEqual(host.loop.run(), 0)
        player.SetGapless(False)
        plain = os.path.join(work, "plain.wav")
        player.ConvertMP3ToWav(mp3, plain)
        self.assertEqual(host.loop.run(), 0)
        self.assertLess(os.path.getsize(exact), os.path.getsize(plain))

    def test_log_and_last_result_tell_how_a_conversion_ended(self):
        noise = write_noise(os.path.join(work, "noise.mp3"))
        cases = [
            ("a finished conversion", mp3, raved3.Outcome.FINISHED, "finished", SUMMARY),
            ("a file without audio", noise, raved3.Outcome.NO_AUDIO, "no audio",
             "^%s: no MPEG audio frames found$" % re.escape(noise)),
        ]
        for what, source, outcome, name, text in cases:
            with self.subTest(what):
                host = self.host()
                host.player.ConvertMP3ToWav(source, os.path.join(work, "result.wav"))
                self.assertEqual(host.loop.run(), 0)
                result = host.player.GetLastResult()
                self.assertIsInstance(result, raved3.Result)
                self.assertEqual((result.outcome, result.name), (outcome, name))
                self.assertRegex(result.text, text)
                # Every line came before Finished, the summary last; no status line.
                self.assertEqual(host.events, [("Finished", len(host.lines))])
                self.assertRegex(host.lines[-1], SUMMARY)
                self.assertTrue(all("\r" not in line for line in host.lines), host.lines)

    def test_a_failed_call_raises_control_error(self):
        # An engine that cannot be extracted (the temporary folder is a file): error 5001.
        blocked = os.path.join(work, "not-a-folder")
        open(blocked, "w").close()
        script = ("import raved3\n"
                  "player = raved3.RAVED3(raved3.EventLoop())\n"
                  "try:\n"
                  "    player.GetBitrate()\n"
                  "except raved3.ControlError as e:\n"
                  "    print(e.number, e.text)\n")
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              env=python_host_env(SOURCE, TMPDIR=blocked))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(
            "5001 Unexpected error , please contact the developer"), done.stdout)

    def test_a_host_that_leaves_without_closing_ends_cleanly(self):
        # Whatever order the interpreter finalizes the loop and the control in, and whatever
        # the host closed or forgot, the process ends without a fault.
        start = ("import raved3, sys\n"
                 "loop = raved3.EventLoop()\n"
                 "player = raved3.RAVED3(loop)\n"
                 "player.PlayMP3(sys.argv[1])\n"
                 "for _ in range(5): loop.process_events()\n")
        cases = {
            "closed without waiting": "player.CloseMP3()\n",
            "still playing": "",
            "a cycle holds the control": "player.me = player\nplayer.CloseMP3()\n",
            "control dropped": "del player\nloop.process_events()\n",
            "loop closed first": ("loop.close()\n"
                                  "try:\n"
                                  "    player.GetBitrate()\n"
                                  "except raved3.ControlError as e:\n"
                                  "    print(e.number, e.text)\n"
                                  "player.close()\n"),
        }
        for name, rest in cases.items():
            with self.subTest(name):
                done = subprocess.run([sys.executable, "-c", start + rest, mp3],
                                      capture_output=True, text=True, timeout=60,
                                      env=python_host_env(SOURCE))
                self.assertEqual(done.returncode, 0, done.stderr)
                if name == "loop closed first":
                    self.assertEqual(done.stdout, "-1 the control is closed\n")

    def test_the_tag_of_each_version_as_data(self):
        host = self.host()
        for name, (path, expected) in tagged_files(work).items():
            with self.subTest(name):
                want = raved3.Tag(**dict(
                    expected,
                    picture=expected.get("picture") and raved3.TagPicture(*expected["picture"]),
                    replaygain_track=(expected.get("replaygain_track")
                                      and raved3.GainValue(*expected["replaygain_track"])),
                    replaygain_album=(expected.get("replaygain_album")
                                      and raved3.GainValue(*expected["replaygain_album"]))))
                self.assertEqual(host.player.ReadMP3Tag(path), want)
                # The held session's file, without its name.
                host.player.OpenMP3(path)
                self.assertEqual(host.player.GetMP3Tag(), want)
                host.player.CloseMP3()
                self.assertEqual(host.loop.run(), 0)
                self.assertEqual(host.player.GetMP3Tag(), raved3.Tag())

    def test_a_file_that_cannot_be_read_raises_control_error(self):
        host = self.host()
        missing = os.path.join(work, "missing.mp3")
        for name, number, text in [
                (missing, 5, "The input file or path is invalid (%s: No such file or directory)"
                 % missing),
                ("", 3, "The input file is empty  (no file named)")]:
            with self.subTest(name):
                with self.assertRaises(raved3.ControlError) as caught:
                    host.player.ReadMP3Tag(name)
                self.assertEqual((caught.exception.number, caught.exception.text), (number, text))

    def test_replaygain_is_kept_by_the_control(self):
        host = self.host()
        player = host.player
        self.assertEqual(player.GetReplayGain(), (raved3.ReplayGainMode.OFF, 0.0))
        player.SetReplayGain(raved3.ReplayGainMode.ALBUM, -1.5)
        self.assertEqual(player.GetReplayGain(),
                         raved3.ReplayGainSetting(raved3.ReplayGainMode.ALBUM, -1.5))
        player.SetReplayGain(raved3.ReplayGainMode.TRACK)
        self.assertEqual(player.GetReplayGain(), (raved3.ReplayGainMode.TRACK, 0.0))
        with self.assertRaises(raved3.ControlError):
            player.SetReplayGain(7)

    def test_a_queue_plays_on_past_a_file_that_fails(self):
        sound = os.path.join(work, "queue.raw")
        os.environ["SDL_DISKAUDIOFILE"] = sound
        host = self.host()
        player = host.player
        player.FileStarted = lambda number, name: host.events.append(("started", number, name))
        player.FileFailed = lambda number, name, result: host.events.append(
            ("failed", number, name, result.name))
        missing = os.path.join(work, "gone.mp3")
        noise = write_noise(os.path.join(work, "noise.mp3"))
        player.SetGapless(True)
        player.PlayMP3(mp3)
        # A file that cannot be opened is refused at once; one that holds no audio fails when
        # its turn comes, and the queue goes on.
        self.assertEqual([player.QueueMP3(missing), player.QueueMP3(noise),
                          player.QueueMP3(mp3)], [-1, 1, 2])
        self.assertEqual(host.loop.run(), 0)
        self.assertEqual(host.events, [(5, "The input file or path is invalid"),
                                       ("started", 0, mp3), ("failed", 1, noise, "no audio"),
                                       ("started", 2, mp3), ("Finished", len(host.lines))])
        self.assertIn(noise, player.GetQueueResult(1).text)
        self.assertEqual(player.GetQueueResult(2).name, "finished")
        # Both plays of the file are heard, one after the other: twice its audible samples.
        single = os.path.join(work, "single.raw")
        subprocess.run([PROGRAM, "decode", "--gapless", "-o", "raw:" + single, mp3], check=True,
                       capture_output=True)
        self.assertAlmostEqual(audible_samples(sound), 2 * audible_samples(single), delta=64)
        self.assertEqual(player.ClearQueueMP3(), 0)

    def test_a_seek_in_milliseconds_is_the_position_heard(self):
        os.environ["SDL_DISKAUDIOFILE"] = os.path.join(work, "seek.raw")
        host = self.host()
        player = host.player
        player.PlayMP3(mp3)
        poll(lambda: host.loop.process_events() or player.GetPositionMilliseconds() > 0, 10,
             interval=0.01)
        player.PauseMP3()
        for asked, heard in [(1000, 1000), (250, 250), (-5, 0)]:
            with self.subTest(asked):
                player.SeekMP3Milliseconds(asked)
                self.assertEqual(poll(lambda: host.loop.process_events() or
                                      player.GetPositionMilliseconds() == heard, 5,
                                      interval=0.01), True)
        player.SeekMP3Samples(44100)  # a second into the file
        self.assertEqual(poll(lambda: host.loop.process_events() or
                              player.GetPositionMilliseconds() == 1000, 5, interval=0.01), True)
        player.ResumeMP3()
        self.assertEqual(host.loop.run(), 0)
        self.assertEqual(player.GetLastResult().name, "finished")

    def test_the_playback_can_be_watched_beside_the_events(self):
        """What a watcher reads while the application keeps the events: the state after each
        request, the file heard (a new serial for the same file again, for a queued one) and
        the seeks asked."""
        os.environ["SDL_DISKAUDIOFILE"] = os.path.join(work, "watched.raw")
        host = self.host()
        player = host.player
        State = raved3.PlaybackState
        self.assertEqual((player.GetPlaybackState(), player.GetFileHeard().number,
                          player.GetSeekCount()), (State.STOPPED, -1, 0))
        player.OpenMP3(mp3)
        held = player.GetFileHeard()
        self.assertEqual((player.GetPlaybackState(), held.number, held.filename),
                         (State.PAUSED, 0, mp3))
        player.PlayMP3(mp3)
        started = player.GetFileHeard()
        self.assertEqual((started.number, started.serial), (0, held.serial + 1))
        for request, state in [(player.PauseMP3, State.PAUSED), (player.ResumeMP3, State.PLAYING),
                               (lambda: player.SeekMP3Milliseconds(500), State.PLAYING),
                               (lambda: player.SeekMP3Samples(100), State.PLAYING)]:
            request()
            self.assertEqual(player.GetPlaybackState(), state)
        self.assertEqual(player.GetSeekCount(), 2)
        self.assertEqual(player.QueueMP3(mp3), 1)
        heard = poll(lambda: host.loop.process_events() or player.GetFileHeard().number == 1, 10,
                     interval=0.01)
        self.assertTrue(heard)
        self.assertEqual(player.GetFileHeard(), (1, started.serial + 1, mp3))
        self.assertEqual(host.loop.run(), 0)
        # Stopped, with nothing heard, as soon as the session has ended.
        self.assertEqual((player.GetPlaybackState(), player.GetFileHeard().number),
                         (State.STOPPED, -1))

    def test_the_readme_example_runs_as_written(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            example = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        os.chdir(work)
        shutil.copy(mp3, "song.mp3")
        done = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True,
                              env=python_host_env(SOURCE))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("ZIR AD3 Udidor ERI 1.2.0", done.stdout)
        self.assertGreater(os.path.getsize("song.wav"), 44)


def main():
    global raved3, PROGRAM, SOURCE, work, mp3
    library, PROGRAM, SOURCE = script_arguments(__doc__, 3)
    os.environ["RAVED3_LIBRARY"] = library
    os.environ["SDL_AUDIODRIVER"] = "disk"
    sys.path.insert(0, os.path.join(SOURCE, "python"))
    import raved3 as module
    raved3 = module
    assert raved3.library_path() == os.environ["RAVED3_LIBRARY"]
    with work_folder("raved3-python-") as work:
        os.environ["TMPDIR"] = work  # the engine is extracted here
        mp3 = make_mp3(work)
        return run_tests([sys.argv[0]])


if __name__ == "__main__":
    sys.exit(main())
