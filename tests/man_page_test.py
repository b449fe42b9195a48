#!/usr/bin/env python3
"""The manual page raved3(1) against the program it describes: every command, option,
output format and environment variable that the program's help texts list (raved3 --help,
raved3 COMMAND --help, raved3 decode --help) is named in it, so that the two cannot drift
apart; and man renders it without a warning.

Usage: man_page_test.py RAVED3_PROGRAM MAN_PAGE
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fixtures import run_tests, script_arguments  # noqa: E402

PROGRAM = None
PAGE = None

# An option: one or two dashes, then a letter or digit, not inside a word ("16-bit").
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][A-Za-z0-9-]*)")
VARIABLE = re.compile(r"\b([A-Z][A-Z0-9]*_[A-Z0-9_]+)\b")


def help_text(*arguments):
    done = subprocess.run([PROGRAM, *arguments], capture_output=True, text=True, timeout=60)
    return done.stdout + done.stderr


def commands():
    """The commands raved3 --help lists: the first word of each line under "Commands:"."""
    text = help_text("--help")
    listing = text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in listing.splitlines()]


def page_words(section=None):
    """The page's source as text: roff's escaped dashes and font changes undone; only the
    lines of SECTION (a .SH title) when one is named."""
    with open(PAGE, encoding="utf-8") as f:
        source = f.read()
    if section is not None:
        parts = re.split(r"^\.SH +", source, flags=re.M)
        source = next(part for part in parts if part.startswith(section + "\n"))
    source = source.replace("\\-", "-").replace("\\c", "")
    return re.sub(r"\\f[BIRP]", "", source)


class ManPage(unittest.TestCase):
    def assertNamed(self, text, pattern, where=""):
        # The page is long: a failure names what is missing, not the whole page.
        self.assertTrue(re.search(pattern, text), "the page lacks /%s/ %s" % (pattern, where))

    def test_names_every_command(self):
        found = commands()
        self.assertEqual(set(found), {"play", "convert", "info", "devices", "decode", "about"})
        synopsis = page_words("SYNOPSIS")
        described = page_words("COMMANDS")
        for command in found:
            with self.subTest(command):
                self.assertNamed(synopsis, r"\.B %s\n" % command, "in SYNOPSIS")
                self.assertNamed(described, r"\n\.TP\n\.B[IR]? %s\b" % command, "in COMMANDS")

    def test_names_every_option_of_every_help(self):
        texts = {"raved3": help_text("--help")}
        for command in commands():
            texts[command] = help_text(command, "--help")
        page = page_words()
        for where, text in texts.items():
            options = set(OPTION.findall(text))
            self.assertTrue(options or where in ("info", "devices", "about"), where)
            for option in sorted(options):
                with self.subTest(help=where, option=option):
                    self.assertNamed(page, r"(?<![\w-])%s(?![\w-])" % re.escape(option))

    def test_names_every_output_format_and_environment_variable(self):
        texts = [help_text("--help")] + [help_text(c, "--help") for c in commands()]
        decode = help_text("decode", "--help")
        formats = re.findall(r"^  (\w+) {2,}", decode.split("output formats:", 1)[1], re.M)
        self.assertIn("wave", formats)
        page = page_words()
        for name in formats:
            with self.subTest(format=name):
                self.assertNamed(page, r"\.BR? %s\b" % name)
        environment = page_words("ENVIRONMENT")
        for variable in sorted({v for text in texts for v in VARIABLE.findall(text)}):
            with self.subTest(variable=variable):
                self.assertNamed(environment, r"\.BR? %s\b" % variable, "in ENVIRONMENT")

    def test_renders_without_a_warning(self):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", PAGE],
                              capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertIn("raved3 convert IN.mp3 OUT.wav", done.stdout)
        self.assertIn("EXIT STATUS", done.stdout)


def main():
    global PROGRAM, PAGE
    PROGRAM, PAGE = script_arguments(__doc__, 2)
    return run_tests([sys.argv[0]])


if __name__ == "__main__":
    sys.exit(main())
