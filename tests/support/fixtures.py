"""What the Python tests share: their arguments, the files they play and convert, what SDL's
disk driver heard, the engine's summary line, waiting for a condition, the environment of a
Python host, and the unittest run.

A test finds this module through its own folder:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
"""

import array
import contextlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# The engine's summary of a decoded file, as Log and GetLastResult give it.
SUMMARY = re.compile(r"\d+ frames decoded \(\d+:\d\d:\d\d\.\d\), \S+ dB peak amplitude, "
                     r"\d+ clipped samples")


def script_arguments(usage, count):
    """The calling script's count arguments as absolute paths; with any other number of
    them, usage on standard error and exit status 2."""
    if len(sys.argv) != count + 1:
        print(usage, file=sys.stderr)
        sys.exit(2)
    return [os.path.abspath(a) for a in sys.argv[1:]]


@contextlib.contextmanager
def work_folder(prefix):
    """A temporary folder for the files of a whole run, removed with them afterwards."""
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        yield folder
    finally:
        os.chdir("/")  # a test may have gone into it
        shutil.rmtree(folder, ignore_errors=True)


def make_mp3(folder, seconds=1.5, name="tones", silent_start=0):
    """seconds of two tones (440 Hz left, 660 Hz right), 44100 Hz stereo, lame at 128 kbit/s
    in plain stereo, the first silent_start of them silence; answers its path."""
    wav = os.path.join(folder, name + ".wav")
    mp3 = os.path.join(folder, name + ".mp3")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                    str(seconds - silent_start), "sine", "440", "sine", "660", "vol", "0.5",
                    "pad", str(silent_start)], check=True)
    subprocess.run(["lame", "--quiet", "-m", "s", "-b", "128", wav, mp3], check=True)
    os.remove(wav)
    return mp3


def write_noise(path, size=16384, seed=7):
    """Random bytes without 0xff, so that no MPEG frame header can turn up by chance."""
    chance = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(chance.randrange(255) for _ in range(size)))
    return path


def audible_samples(path):
    """The 16-bit samples in SDL's disk driver file that are not silence."""
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        data = f.read()
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    return sum(1 for s in samples if s != 0)


def poll(condition, timeout, interval=0.05):
    """Calls condition every interval seconds until it answers something true or timeout
    seconds have passed; answers its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def wait_for(condition, timeout, what, interval=0.05):
    """poll() that fails the test, naming what it waited for, when the time is up; answers
    condition's true answer."""
    value = poll(condition, timeout, interval)
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value


class SessionBus:
    """A D-Bus session bus of the test's own (dbus-daemon), named by DBUS_SESSION_BUS_ADDRESS
    for this process and the programs it starts while the bus lives."""

    def __enter__(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
        address = self.daemon.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.saved = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        return self

    def __exit__(self, *_):
        if self.saved is None:
            os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.saved
        self.daemon.terminate()
        self.daemon.wait()
        self.daemon.stdout.close()


def playerctl(player, *arguments):
    """playerctl for one MPRIS player on the session bus; its answer, without the newline."""
    done = subprocess.run(["playerctl", "-p", player] + list(arguments), capture_output=True,
                          text=True, timeout=20)
    return done.stdout.strip()


def python_host_env(source, base=None, **changes):
    """The environment of a Python host of python/raved3 from the source tree: base
    (this process's own by default) with the module's folder as PYTHONPATH, and changes."""
    env = dict(os.environ if base is None else base, PYTHONPATH=os.path.join(source, "python"))
    env.update(changes)
    return env


def run_tests(argv):
    """Runs the calling script's TestCase classes verbosely; answers the exit status."""
    result = unittest.main(module="__main__", argv=argv, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1
