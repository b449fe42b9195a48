#!/usr/bin/env python3
"""Each public library exports exactly the functions its public headers declare, each under
the library's version node, and nothing else: no C++ symbol, no private function.

Usage: exports_test.py INCLUDE_DIR LIBRARY=HEADER[,HEADER...] ...
"""
import os
import re
import subprocess
import sys
import unittest

INCLUDE = None
LIBRARIES = {}  # path -> [header, ...]

# A declaration of the C interface: its export macro, a return type, the name, "(".
EXPORTED = re.compile(r"RAVED3(?:_GLIB|_QT)?_(?:C_)?API\s+[^;(]*?\b(\w+)\s*\(", re.S)
# The engine's header declares its functions plainly inside extern "C".
PLAIN = re.compile(r"^(?:int32_t|void)\s+\**(\w+)\s*\(", re.M)


def declared(header):
    with open(os.path.join(INCLUDE, header)) as f:
        text = re.sub(r"/\*.*?\*/|//[^\n]*", "", f.read(), flags=re.S)
    text = re.sub(r"#define[^\n]*", "", text)  # the export macros' own definitions
    names = set(EXPORTED.findall(text))
    if header == "engine.h":
        names |= set(PLAIN.findall(text))
    return names


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True,
                         text=True, check=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] != "A":  # "A": a version node's own name
            name, _, version = fields[2].partition("@@")
            symbols[name] = version
    return symbols


class Exports(unittest.TestCase):
    def test_each_library_exports_what_its_headers_declare(self):
        self.assertTrue(LIBRARIES)
        for library, headers in LIBRARIES.items():
            with self.subTest(library=os.path.basename(library)):
                want = set().union(*(declared(h) for h in headers))
                got = exported(library)
                self.assertGreater(len(want), 3, headers)
                self.assertEqual(set(got), want)
                self.assertEqual(len(set(got.values())), 1, got)
                self.assertRegex(next(iter(got.values())), r"^RAVED3(_\w+)?_1$")

    def test_nothing_of_cxx_leaves_the_libraries(self):
        for library in LIBRARIES:
            with self.subTest(library=os.path.basename(library)):
                self.assertEqual([n for n in exported(library) if n.startswith("_Z")], [])


if __name__ == "__main__":
    INCLUDE = sys.argv[1]
    for spec in sys.argv[2:]:
        library, _, headers = spec.partition("=")
        LIBRARIES[library] = headers.split(",")
    unittest.main(argv=sys.argv[:1], verbosity=2)
