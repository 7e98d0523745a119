"""Pure parts of crash analysis that real dumps do not pin down one by one: reading addr2line's
output (inlined frames, unknown lines, discriminators) and what goes into a crash's signature.
The analysis of real dumps is tested in tests/crash/symbolication_test.py."""

import base64
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import collector_crash_analysis  # noqa: E402
import collector_names  # noqa: E402
import collector_store  # noqa: E402
import pg_cluster  # noqa: E402
from collector_crash_tables import CrashTables  # noqa: E402

try:
    import psycopg  # noqa: F401

    POSTGRES_MISSING = None if pg_cluster.available() else "Debian's postgresql server binaries are not installed"
except ImportError:
    POSTGRES_MISSING = "python3-psycopg is not installed (or this is not Debian's python3)"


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


class TablesContract:
    """The crash tables behave alike on both engines."""

    def crash(self, version, user):
        return {"logType": "CRASH", "projectName": "p", "projectVersion": version, "UserID": user,
                "SessionID": "s", "dmpData": base64.b64encode(b"MDMP not really").decode()}

    def test_symbols_analyses_and_groups(self):
        tables = CrashTables(self.store)
        big = bytes(range(256)) * 4096
        entry = {"code_id": "app.exe/1", "debug_id": "G1", "name": "app.exe", "debuglink_name": "app.exe.debug",
                 "debuglink_crc": 0xFFFFFFFF, "size": len(big), "sha256": "a" * 64, "debug_name": None,
                 "debug_sha256": None}
        tables.put_symbol(entry, {"a" * 64: big})
        tables.put_symbol(entry, {"a" * 64: big})  # again: replaced, not doubled
        tables.set_symbol_debug(["app.exe/1"], "app.exe.debug", "b" * 64, b"debug")
        self.assertEqual(len(tables.list_symbols()), 1)
        self.assertEqual(tables.symbol_by_debug_id("G1")["debug_sha256"], "b" * 64)
        self.assertEqual(tables.symbols_by_debuglink("app.exe.debug", 0xFFFFFFFF)[0]["code_id"], "app.exe/1")
        self.assertEqual(tables.symbol_file("a" * 64), big)

        self.store.store_records([self.crash("1.0", "u1"), self.crash("1.1", "u2"), self.crash("1.1", "u2")], 100.0)
        pending = tables.unanalysed_crashes(10)
        self.assertEqual(len(pending), 3)
        for i, (rid, record, ts) in enumerate(pending):
            group = "g1" if i < 2 else "g2"
            tables.put_analysis(rid, {"status": "done", "stack": [{"function": "f"}], "signature": group,
                                      "group": group, "missing_symbols": ["x.dll"] if i == 2 else []},
                                json.loads(record), ts + i)
        tables.put_analysis(10 ** 9, {"status": "done", "group": "gone"}, {}, 1.0)  # no such record: dropped
        self.assertEqual(tables.unanalysed_crashes(10), [])
        groups = {g["group"]: g for g in tables.groups()}
        self.assertEqual(set(groups), {"g1", "g2"})
        self.assertEqual((groups["g1"]["count"], groups["g1"]["users"], groups["g1"]["versions"]), (2, 2, ["1.0", "1.1"]))
        self.assertEqual((groups["g1"]["first_seen"], groups["g1"]["last_seen"]), (100.0, 101.0))
        self.assertEqual(tables.analyses([pending[0][0]])[pending[0][0]]["stack"], [{"function": "f"}])
        # New symbols: only the crash that lacked some wait again.
        self.assertEqual(tables.forget_analyses_missing_symbols(), 1)
        self.assertEqual([r[0] for r in tables.unanalysed_crashes(10)], [pending[2][0]])
        self.store.reset()
        self.assertEqual(tables.groups(), [])
        self.assertEqual(len(tables.list_symbols()), 1)  # the symbol store outlives a reset


class SqliteTables(TablesContract, unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="crash-tables-")
        self.store = collector_store.open_store(self.folder)

    def tearDown(self):
        self.store.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipIf(POSTGRES_MISSING, POSTGRES_MISSING)
class PostgresTables(TablesContract, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="crash-tables-pg-")
        cls.cluster = pg_cluster.PgCluster(cls.folder)
        cls.cluster.start()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.cluster.stop()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.store = collector_store.open_store(None, self.cluster.dsn)
        self.store.reset()
        with self.store.transaction() as tx:
            tx.execute("DELETE FROM symbols")
            tx.execute("DELETE FROM symbol_files")

    def tearDown(self):
        self.store.close()


if __name__ == "__main__":
    unittest.main()
