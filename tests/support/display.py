"""A real X display for the tests of windows: an Xvfb of the test's own, the X clients that
drive and read it (xdotool, xwd), and the screenshots xwd takes."""

import ctypes
import os
import shutil
import signal
import struct
import subprocess
import time
import zlib

TOOLS = ("Xvfb", "xdotool", "xwd", "xprop", "openbox")


def missing_tools(*tools):
    """The first of the programs (and TOOLS) not installed, or None."""
    for tool in TOOLS + tools:
        if not shutil.which(tool):
            return tool
    return None


def die_with_parent():
    """In a child: SIGKILL when the test process dies, however it dies."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Xvfb:
    """Xvfb on a display number it picks itself, gone with this object or with the test
    process. It does not reset when its last client goes: a program starting at that moment
    would find no display."""

    def __init__(self, screen="1024x768x24", window_manager=False):
        """window_manager: also run openbox on it, as a desktop would (focus, stacking,
        dialogs placed over their window)."""
        self.manager = None
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            piece = os.read(read_end, 16)
            if not piece:
                raise RuntimeError("Xvfb did not start")
            number += piece
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        if window_manager:
            self.manager = subprocess.Popen(
                ["openbox", "--sm-disable"], env=self.env(), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
            # Managing: openbox has put its own window on the screen's root.
            for _ in range(100):
                if "= " in self.run(["xprop", "-root", "_OB_VERSION"]).stdout.decode():
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError("openbox did not start")

    def close(self):
        if self.manager is not None and self.manager.poll() is None:
            self.manager.terminate()
            self.manager.wait()
        if self.server.poll() is None:
            self.server.terminate()
        self.server.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def env(self, **extra):
        """The environment of a client of this display (and of no Wayland one)."""
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra)
        return env

    def run(self, command, timeout=20, check=False):
        """Runs an X client. Xvfb now and then refuses a new connection when many come at
        once, so a client that could not open the display is tried again."""
        for _ in range(20):
            done = subprocess.run(command, env=self.env(), capture_output=True, timeout=timeout)
            if b"open display" not in done.stderr and b"Can't open" not in done.stderr:
                break
            time.sleep(0.1)
        if check and done.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(command),
                                                    done.stderr.decode("utf-8", "replace")))
        return done

    def xdotool(self, *arguments, check=False):
        """xdotool with these arguments; its output as text."""
        done = self.run(["xdotool"] + list(arguments), check=check)
        done.stdout = done.stdout.decode("utf-8", "replace")
        return done

    def window_name(self, window):
        return self.xdotool("getwindowname", window).stdout.rstrip("\n")

    def windows_of(self, process):
        """The ids of the visible windows of a process."""
        found = self.xdotool("search", "--onlyvisible", "--pid", str(process.pid))
        return found.stdout.split() if found.returncode == 0 else []

    def screenshot(self, window):
        return Screenshot(self.run(["xwd", "-silent", "-id", window], check=True).stdout)


class Screenshot:
    """An XWD image of one window, as xwd writes it (TrueColor, 24 or 32 bits a pixel)."""

    def __init__(self, data):
        header = struct.unpack(">25I", data[:100])
        header_size = header[0]
        self.width, self.height = header[4], header[5]
        self.lsb_first = header[7] == 0
        self.bytes_per_pixel = header[11] // 8
        self.bytes_per_line = header[12]
        self.masks = header[14:17]
        self.name = data[100:header_size].split(b"\0")[0].decode()
        self.pixels = data[header_size + header[19] * 12:]

    def pixel(self, x, y):
        at = y * self.bytes_per_line + x * self.bytes_per_pixel
        value = int.from_bytes(self.pixels[at:at + self.bytes_per_pixel],
                               "little" if self.lsb_first else "big")
        return tuple((value & m) >> ((m & -m).bit_length() - 1) for m in self.masks)

    def area(self, box):
        left, top, width, height = box
        return [(x, y, self.pixel(x, y)) for y in range(top, top + height)
                for x in range(left, left + width)]

    def colours(self, step=3):
        """The colours seen on a grid of every step-th pixel: a blank window has one or two."""
        return {self.pixel(x, y) for y in range(0, self.height, step)
                for x in range(0, self.width, step)}

    def save_png(self, path):
        rows = b"".join(b"\0" + bytes(c for x in range(self.width) for c in self.pixel(x, y))
                        for y in range(self.height))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
