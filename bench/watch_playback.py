#!/usr/bin/env python3
"""Runs one player on a PulseAudio sink and tells what it cost and when its sound came.

    watch_playback.py MONITOR -- PROGRAM [ARGUMENT...]

While the program runs, parec records MONITOR (the sink's monitor source) and every block it
hands over is stamped on arrival; a block with a sample above the threshold is sound. The
program's processor time comes from wait4's resource usage of that child alone.

Prints one line of tab-separated fields (seconds):
    cpu  wall  start  end  gaps  heard  status
cpu: user + system time of the program; wall: from its start to its exit; start: from its
start to its first sound; end: from its last sound to its exit (negative: it exited before
the sound ended); gaps: silence inside the sound, underruns; heard: from the first to the
last sound; status: the program's exit status (a signal as 128 + n).

Exit status 0, or 2 when the recorder does not start or the program made no sound.
"""
import array
import os
import subprocess
import sys
import threading
import time

RATE = 44100
THRESHOLD = 64  # a 16-bit sample above this is sound, not dither or the tail of a decay
BLOCK_BYTES = 1024  # 256 stereo frames, about 6 ms: the resolution of the stamps
LATENCY_MS = 20  # what the recorder asks of the sink


class Recorder:
    def __init__(self, monitor):
        self.process = subprocess.Popen(
            ["parec", "-d", monitor, "--raw", "--format=s16le", "--rate=%d" % RATE,
             "--channels=2", "--latency-msec=%d" % LATENCY_MS],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.lock = threading.Lock()
        self.running = threading.Event()
        self.first = self.last = None
        self.gaps = 0.0
        self.silence = 0.0  # since the last sound
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        fd = self.process.stdout.fileno()
        pending = b""
        while True:
            data = os.read(fd, 65536)
            if not data:
                return
            now = time.monotonic()
            self.running.set()
            pending += data
            whole = len(pending) // BLOCK_BYTES * BLOCK_BYTES
            blocks, pending = pending[:whole], pending[whole:]
            count = len(blocks) // BLOCK_BYTES
            for i in range(count):
                samples = array.array("h", blocks[i * BLOCK_BYTES:(i + 1) * BLOCK_BYTES])
                loud = max(max(samples), -min(samples)) > THRESHOLD
                # A block's sound reached the sink a little before the block arrived here.
                at = now - (count - 1 - i) * BLOCK_BYTES / 4 / RATE
                with self.lock:
                    if loud:
                        if self.first is None:
                            self.first = at
                        else:
                            self.gaps += self.silence
                        self.last = at
                        self.silence = 0.0
                    elif self.first is not None:
                        self.silence += BLOCK_BYTES / 4 / RATE

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.thread.join(timeout=5)


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.stderr.write(__doc__)
        return 2
    recorder = Recorder(sys.argv[1])
    if not recorder.running.wait(10):
        recorder.stop()
        sys.stderr.write("watch_playback: the recorder on %s does not start\n" % sys.argv[1])
        return 2
    time.sleep(0.3)  # the sink settles at the recorder's latency
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[3:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    ended = time.monotonic()
    time.sleep(0.3)  # what the sink still had
    recorder.stop()
    code = os.waitstatus_to_exitcode(status)
    if code < 0:
        code = 128 - code
    with recorder.lock:
        first, last, gaps = recorder.first, recorder.last, recorder.gaps
    if first is None:
        sys.stderr.write("watch_playback: %s made no sound (exit status %d)\n" % (sys.argv[3], code))
        return 2
    print("\t".join("%.4f" % v for v in (
        usage.ru_utime + usage.ru_stime, ended - start, first - start, ended - last, gaps,
        last - first)) + "\t%d" % code)
    return 0


if __name__ == "__main__":
    sys.exit(main())
