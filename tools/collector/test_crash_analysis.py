"""Pure parts of crash analysis that real dumps do not pin down one by one: reading addr2line's
output (inlined frames, unknown lines, discriminators) and what goes into a crash's signature.
The analysis of real dumps is tested in tests/crash/symbolication_test.py."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import collector_crash_analysis  # noqa: E402
import collector_names  # noqa: E402


class Addr2lineOutput(unittest.TestCase):
    def test_groups_inlined_frames_under_their_address(self):
        out = (
            "0x0000000140001010\n"
            "inner(int)\n/src/a.h:12 (discriminator 3)\n"
            "outer()\n/src/a.cpp:40\n"
            "0x0000000140002000\n"
            "??\n??:0\n"
            "0x0000000140003000\n"
            "f\n/src/b.cpp:?\n"
        )
        parsed = collector_names._parse(out, {0x140001010, 0x140002000, 0x140003000})
        self.assertEqual(parsed[0x140001010], [("inner(int)", "/src/a.h", 12), ("outer()", "/src/a.cpp", 40)])
        self.assertEqual(parsed[0x140002000], [(None, None, None)])
        self.assertEqual(parsed[0x140003000], [("f", "/src/b.cpp", None)])


class FakeModule:
    def __init__(self, name, path):
        self.name, self.path = name, path


class FakeDump:
    modules = [FakeModule("app.exe", "C:\\app\\app.exe"), FakeModule("GorseLogger.dll", "C:\\app\\GorseLogger.dll"),
               FakeModule("msvcrt.dll", "C:\\windows\\system32\\msvcrt.dll")]


def frame(module, function, offset=0x10, line=1):
    return {"module": module, "offset": offset, "function": function, "file": "x.cpp" if function else None,
            "line": line, "how": "cfi"}


class Signature(unittest.TestCase):
    def test_signature_cases(self):
        sig = collector_crash_analysis.signature_of
        dump = FakeDump()
        cases = [
            ("handler and system frames skipped",
             [frame("GorseLogger.dll", "gorse::logger::(anonymous namespace)::captureExceptionInfo()"),
              frame("GorseLogger.dll", "gorse::logger::HandleAbortSignal(int)"), frame("msvcrt.dll", None),
              frame("app.exe", "crash()"), frame("app.exe", "run()"), frame("app.exe", "main"), frame("app.exe", "x")],
             "K | crash() | run() | main"),
            ("unnamed frames by module and offset",
             [frame("app.exe", None, 0x1234), frame("app.exe", "main")], "K | app.exe+0x1234 | main"),
            ("a fault in the library itself keeps its frames",
             [frame("GorseLogger.dll", "gorse::logger::format()"), frame("app.exe", "main")],
             "K | gorse::logger::format() | main"),
        ]
        for name, frames, expected in cases:
            with self.subTest(name):
                self.assertEqual(sig("K", frames, dump), expected)

    def test_other_lines_and_offsets_of_named_frames_do_not_change_the_group(self):
        dump = FakeDump()
        a = [frame("app.exe", "crash()", 0x10, 7), frame("app.exe", "main", 0x90, 20)]
        b = [frame("app.exe", "crash()", 0x30, 9), frame("app.exe", "main", 0xA0, 22)]
        c = [frame("app.exe", "other()", 0x10, 7), frame("app.exe", "main", 0x90, 20)]
        group = lambda frames: collector_crash_analysis.group_of(  # noqa: E731
            collector_crash_analysis.signature_of("K", frames, dump))
        self.assertEqual(group(a), group(b))
        self.assertNotEqual(group(a), group(c))


if __name__ == "__main__":
    unittest.main()
