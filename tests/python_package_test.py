#!/usr/bin/env python3
"""The Python package python/ as its users install it, offline, with the system's python3:
a wheel built with `python3 -m build --wheel --no-isolation` installed into a fresh virtual
environment converts a file through the libraved3.so.1 that the dynamic loader finds by its
name; `pip install --no-build-isolation ./python` installs the same package; and without a
library the module says which Debian package to install.

Usage: python_package_test.py LIBRAVED3_SO SOURCE_DIR VERSION
"""

import glob
import os
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fixtures import make_mp3, run_tests, work_folder  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with its setuptools, wheel and build
LIBRARY = None
SOURCE = None
VERSION = None
work = None
mp3 = None

CONVERT = """
import sys, raved3
print(raved3.__version__, raved3.library_path())
loop = raved3.EventLoop()
player = raved3.RAVED3(loop)
player.Finished = lambda: loop.quit(0)
player.ConvertMP3ToWav(sys.argv[1], sys.argv[2])
loop.run()
print(player.GetLastResult().name)
"""


def clean_env(**changes):
    """This process's environment without what would lead Python or pip elsewhere: no
    PYTHONPATH, no RAVED3_LIBRARY, no pip configuration, no index."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "RAVED3_LIBRARY", "LD_LIBRARY_PATH", "VIRTUAL_ENV")
           and not k.startswith("PIP_") and not k.startswith("PYENV")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.update(changes)
    return env


def run(command, **changes):
    done = subprocess.run(command, capture_output=True, text=True, timeout=240,
                          env=clean_env(**changes))
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), done.returncode,
                                                        done.stdout, done.stderr))
    return done


def fresh_venv(name, *options):
    folder = os.path.join(work, name)
    run([SYSTEM_PYTHON, "-m", "venv", *options, folder])
    return os.path.join(folder, "bin", "python")


def source_copy(name):
    """python/ copied, so that building leaves nothing in the tree."""
    copy = os.path.join(work, name)
    shutil.copytree(os.path.join(SOURCE, "python"), copy,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    return copy


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = os.path.join(work, "wheels")
        run([SYSTEM_PYTHON, "-m", "build", "--wheel", "--no-isolation", "--outdir", out,
             source_copy("wheel-source")])
        cls.wheels = glob.glob(os.path.join(out, "*.whl"))
        cls.python = fresh_venv("venv-wheel")
        if len(cls.wheels) == 1:
            run([cls.python, "-m", "pip", "install", "--no-index", cls.wheels[0]])

    def test_the_wheel_holds_the_package_and_its_type_marker(self):
        self.assertEqual([os.path.basename(w) for w in self.wheels],
                         ["raved3-%s-py3-none-any.whl" % VERSION])
        names = set(zipfile.ZipFile(self.wheels[0]).namelist())
        self.assertLessEqual({"raved3/__init__.py", "raved3/py.typed"}, names)

    def test_the_installed_wheel_converts_through_the_library_found_by_its_name(self):
        out = os.path.join(work, "wheel.wav")
        done = run([self.python, "-c", CONVERT, mp3, out],
                   LD_LIBRARY_PATH=os.path.dirname(LIBRARY), TMPDIR=work)
        self.assertEqual(done.stdout.splitlines(),
                         ["%s libraved3.so.1" % VERSION, "finished"])
        with open(out, "rb") as f:
            header = f.read(12)
        self.assertEqual((header[:4], header[8:]), (b"RIFF", b"WAVE"))
        self.assertEqual(int.from_bytes(header[4:8], "little") + 8, os.path.getsize(out))

    def test_without_the_library_the_error_names_what_to_install(self):
        script = ("import raved3\n"
                  "try:\n"
                  "    raved3.EventLoop()\n"
                  "except raved3.LibraryNotFoundError as e:\n"
                  "    print(isinstance(e, OSError), e)\n")
        cases = [
            ("not installed", {}, "apt install libraved3-1"),
            ("a wrong RAVED3_LIBRARY", {"RAVED3_LIBRARY": os.path.join(work, "none.so")},
             "RAVED3_LIBRARY names it"),
        ]
        for what, changes, advice in cases:
            with self.subTest(what):
                done = run([self.python, "-c", script], TMPDIR=work, **changes)
                self.assertTrue(done.stdout.startswith("True raved3 cannot load "), done.stdout)
                self.assertIn(advice, done.stdout)

    def test_pip_installs_the_source_folder(self):
        # Its build needs setuptools and wheel: the system's, seen from the environment.
        python = fresh_venv("venv-source", "--system-site-packages")
        run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
             source_copy("pip-source")])
        done = run([python, "-c", "import os, raved3; print(raved3.__version__); "
                    "print(os.path.exists(os.path.join(os.path.dirname(raved3.__file__), "
                    "'py.typed'))); print(raved3.__file__)"])
        version, typed, where = done.stdout.split()
        self.assertEqual((version, typed), (VERSION, "True"))
        self.assertTrue(where.startswith(os.path.join(work, "venv-source")), where)


def main():
    global LIBRARY, SOURCE, VERSION, work, mp3
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    LIBRARY, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
    VERSION = sys.argv[3]
    with work_folder("raved3-python-package-") as work:
        mp3 = make_mp3(work)
        return run_tests([sys.argv[0]])


if __name__ == "__main__":
    sys.exit(main())
