#!/usr/bin/env python3
"""Crash symbolication against real dumps written by the crash test programs under Wine.

  symbolication_test.py SOURCE_DIR BIN_DIR WORK_DIR

Each crash program runs once (with GorseLogger.dll beside it) and its dump is analysed against the
exact binaries that wrote it. Checked: the top frames name the faulting function and its callers
with file and line and agree with LLDB 16 where LLDB gives a stack; a build whose binaries were
stripped into separate debug files gives the same stack; a module of another build (same name) is
never used; a corpus of corrupted dumps is rejected or processed without an exception; the same
fault in two builds shares a group and different faults do not; and the collector, end to end,
analyses a posted crash in the background, again once its symbols arrive, and shows it.
"""

import base64
import json
import os
import random
import re
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request
import uuid

SOURCE_DIR, BIN_DIR, WORK_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
TOOLS = os.path.join(SOURCE_DIR, "tools", "collector")
sys.path.insert(0, TOOLS)

import collector_crash_analysis  # noqa: E402
import collector_pe  # noqa: E402
from collector_minidump import Minidump  # noqa: E402

OBJCOPY = shutil.which("x86_64-w64-mingw32-objcopy")
LLDB = shutil.which("lldb-16")
WINE_RUN = os.path.join(SOURCE_DIR, "scripts", "wine-run.sh")
CHILD_SECONDS = 240

# Crash kind -> (program, exception name, the source file of the innermost host frame). The
# invalid-parameter program's lambda ends in a tail call through a pointer and leaves no frame: its
# innermost host frame is runHost.
KINDS = {
    "access_violation": ("crash_access_violation", "EXCEPTION_ACCESS_VIOLATION", "crash_access_violation.cpp"),
    "pure_virtual": ("crash_pure_virtual", "EXCEPTION_NONCONTINUABLE_EXCEPTION", "crash_pure_virtual.cpp"),
    "invalid_parameter": ("crash_invalid_parameter", "STATUS_INVALID_PARAMETER", None),
    "terminate": ("crash_terminate", None, "crash_terminate.cpp"),
    "stack_overflow": ("crash_stack_overflow", "EXCEPTION_STACK_OVERFLOW", "stack_overflow.h"),
    "abort": ("crash_abort", "STATUS_FATAL_APP_EXIT", "crash_abort.cpp"),
}


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def dump_in(folder):
    found = []
    for sub in ("snapshot", os.path.join("tmp", "vantor", "dmpfile")):
        where = os.path.join(folder, sub)
        if os.path.isdir(where):
            found += [os.path.join(where, n) for n in os.listdir(where) if n.endswith(".dmp")]
    return found


def run_crash(program, folder, binaries):
    """Runs program (copied with binaries into folder) until it crashes; returns its dump's path.

    A dump that these very binaries wrote in an earlier run (newer than all of them, same bytes in
    the folder) is used again: each crash takes a minute under Wine on a loaded machine."""
    previous = dump_in(folder)
    if len({os.path.basename(d) for d in previous}) == 1 and all(
            os.path.exists(os.path.join(folder, "bin", os.path.basename(b)))
            and read(os.path.join(folder, "bin", os.path.basename(b))) == read(b)
            and os.path.getmtime(previous[0]) > os.path.getmtime(b) for b in binaries):
        return previous[0]
    shutil.rmtree(folder, ignore_errors=True)
    for sub in ("bin", "tmp", "snapshot"):
        os.makedirs(os.path.join(folder, sub))
    for source in binaries:
        shutil.copy2(source, os.path.join(folder, "bin"))
    options = os.path.join(folder, "options.json")
    with open(options, "w") as f:
        json.dump({"project": "symbolication-" + program, "silence": True,
                   "snapshotDir": wine_path(os.path.join(folder, "snapshot"))}, f)
    env = dict(os.environ)
    # Nothing listens there: the report stays on disk; the dump is what this test wants.
    env["GORSE_LOGGER_COLLECTOR_URL"] = env["GORSE_LOGGER_SETTINGS_URL"] = "https://127.0.0.1:18619"
    exe = os.path.join(folder, "bin", program + ".exe")
    # Wine takes TEMP from the prefix's registry, not from this environment: cmd sets it for the
    # child, so its reports stay in this run's own folder.
    temp = wine_path(os.path.join(folder, "tmp"))
    line = "set TEMP=%s&& set TMP=%s&& %s %s" % (temp, temp, wine_path(exe), wine_path(options))
    subprocess.run([WINE_RUN, env["WINEPREFIX"], "cmd", "/c", line], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=CHILD_SECONDS, check=False)
    # The crash callback copies the dump into snapshot; the report itself stays in the run's own
    # temporary folder (nothing accepts it).
    dumps = dump_in(folder)
    names = {os.path.basename(d) for d in dumps}
    if len(names) != 1:
        raise RuntimeError("%s left %d dumps" % (program, len(names)))
    return dumps[0]


def split_debug(folder, names):
    """Strips the binaries in folder into shipped file + separate debug file, as the install does."""
    for name in names:
        subprocess.run([OBJCOPY, "--only-keep-debug", name, name + ".debug"], cwd=folder, check=True)
        subprocess.run([OBJCOPY, "--strip-debug", "--add-gnu-debuglink=" + name + ".debug", name], cwd=folder,
                       check=True)


class Held:
    """A symbol store in a temporary data folder holding the given files."""

    def __init__(self, name, files):
        from collector_crashes import CrashService
        from collector_store import open_store

        folder = os.path.join(WORK_DIR, "stores", name)
        shutil.rmtree(folder, ignore_errors=True)
        self.store = open_store(folder)
        self.service = CrashService(self.store)
        self.results = self.service.add_symbols([(os.path.basename(p), read(p)) for p in files])

    def analyse(self, dump_path, **kw):
        return collector_crash_analysis.analyse(read(dump_path), self.service.symbols.image_for, **kw)


# One line per frame, without arguments (LLDB prints arguments over several lines).
LLDB_FRAME_FORMAT = ('"frame #${frame.index}: ${frame.pc}{ ${module.file.basename}{`${function.name-without-args}}}'
                     '{ at ${line.file.basename}:${line.number}}\\n"')


def lldb_stack(dump_path, search_dir):
    """LLDB 16's frames as (module, function, file name, line) or None when LLDB gives no stack."""
    if LLDB is None:
        return None
    try:
        done = subprocess.run(
            [LLDB, "--batch", "-o", "settings set frame-format " + LLDB_FRAME_FORMAT,
             "-o", "settings set target.exec-search-paths " + search_dir,
             "-o", "target create --core " + dump_path, "-o", "bt"],
            capture_output=True, timeout=60, stdin=subprocess.DEVNULL, check=False)
    except subprocess.TimeoutExpired:
        return None
    frames = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        m = re.match(r"\s*\*?\s*frame #\d+: 0x[0-9a-f]+ ([^`\s]+)(?:`(\S*))?(?: at (\S+):(\d+))?\s*$", line)
        if m:
            frames.append((m.group(1), m.group(2), m.group(3), int(m.group(4)) if m.group(4) else None))
    return frames or None


def named(stack):
    return [(os.path.basename(f["file"]), f["line"]) for f in stack if f["file"]]


def setUpModule():
    global DUMPS, STRIPPED, BINARIES
    os.makedirs(WORK_DIR, exist_ok=True)
    dll = os.path.join(BIN_DIR, "GorseLogger.dll")
    DUMPS, BINARIES = {}, {}
    for kind, (program, _e, _f) in KINDS.items():
        BINARIES[kind] = [os.path.join(BIN_DIR, program + ".exe"), dll]
        DUMPS[kind] = run_crash(program, os.path.join(WORK_DIR, "runs", kind), BINARIES[kind])
    # The same programs built again as shipped: stripped, with separate debug files. Stripping
    # rewrites the time stamp and size, so to a dump this is another build of the same code.
    STRIPPED = {}
    for kind in ("access_violation", "abort"):
        program = KINDS[kind][0]
        shipped = os.path.join(WORK_DIR, "shipped", kind)
        names = [program + ".exe", "GorseLogger.dll"]
        files = [os.path.join(shipped, n) for n in names] + [os.path.join(shipped, n + ".debug") for n in names]
        if not all(os.path.exists(f) and os.path.getmtime(f) > os.path.getmtime(b)
                   for f in files for b in BINARIES[kind]):
            shutil.rmtree(shipped, ignore_errors=True)
            os.makedirs(shipped)
            for source in BINARIES[kind]:
                shutil.copy2(source, shipped)
            split_debug(shipped, names)
        STRIPPED[kind] = (run_crash(program, os.path.join(WORK_DIR, "runs", kind + "-shipped"),
                                    [os.path.join(shipped, n) for n in names]), files)


class RealDumps(unittest.TestCase):
    def test_every_kind_names_the_faulting_host_function_and_its_callers(self):
        for kind, (program, exception, source) in KINDS.items():
            with self.subTest(kind=kind):
                held = Held(kind, BINARIES[kind])
                self.assertTrue(all(r["ok"] for r in held.results), held.results)
                result = held.analyse(DUMPS[kind])
                self.assertEqual(result["status"], "done", result.get("reason"))
                if exception:
                    self.assertEqual(result["exception"]["name"], exception)
                stack = result["stack"]
                self.assertEqual(stack[0]["how"], "context")
                files = [os.path.basename(f["file"] or "") for f in stack]
                functions = [f["function"] or "" for f in stack]
                shown = json.dumps(stack[:14], indent=1)
                site = -1
                if source:
                    # The crash site in the program's own source, with its line.
                    self.assertIn(source, files, shown)
                    site = files.index(source)
                    self.assertEqual(stack[site]["module"], program + ".exe")
                    self.assertIsNotNone(stack[site]["line"])
                if kind == "stack_overflow":
                    # 3,000 frames deep: the walk ends at its frame limit inside the recursion.
                    self.assertTrue(all(f == functions[site] for f in functions[site:]), shown)
                    self.assertTrue(result["stop"].startswith("frame limit"))
                    continue
                # runHost (the host's caller of every crash, in crash_host.cpp) below the site, then
                # the C runtime's start-up (main hands its lambda to runHost as a tail call).
                run_host = next(i for i, f in enumerate(functions) if "runHost" in f)
                self.assertGreater(run_host, site, shown)
                self.assertEqual(files[run_host], "crash_host.cpp")
                self.assertIsNotNone(stack[run_host]["line"])
                self.assertTrue(any(f in ("main", "__tmainCRTStartup") for f in functions[run_host:]), shown)
                self.assertTrue(set(f["how"] for f in stack) <= {"context", "cfi", "scan"})
                self.assertEqual(result["missing_symbols"], [])

    def test_agrees_with_lldb_where_lldb_gives_a_stack(self):
        if LLDB is None:
            self.skipTest("lldb-16 is not installed")
        compared = 0
        for kind in KINDS:
            if kind == "stack_overflow":
                continue  # LLDB 16 crashes on stacks this deep
            with self.subTest(kind=kind):
                reference = lldb_stack(DUMPS[kind], os.path.dirname(BINARIES[kind][0]))
                if reference is None:
                    continue
                ours = named(Held(kind, BINARIES[kind]).analyse(DUMPS[kind])["stack"])
                theirs = [(f, l) for _m, _fn, f, l in reference if f]
                # LLDB stops at the first system DLL; every frame it names, we name alike, in order.
                at = 0
                for frame in theirs:
                    self.assertIn(frame, ours[at:], "LLDB %s vs ours %s" % (theirs, ours))
                    at = ours.index(frame, at) + 1
                compared += bool(theirs)
        self.assertGreater(compared, 0, "LLDB gave no stack for any dump")

    def test_shipped_binaries_with_separate_debug_files_give_the_same_stack(self):
        for kind, (dump, files) in STRIPPED.items():
            with self.subTest(kind=kind):
                held = Held(kind + "-shipped", files)
                self.assertTrue(all(r["ok"] for r in held.results), held.results)
                shipped = held.analyse(dump)
                original = Held(kind, BINARIES[kind]).analyse(DUMPS[kind])
                top = lambda s: [(f["function"], os.path.basename(f["file"] or ""), f["line"]) for f in s][:8]  # noqa
                self.assertEqual(top(shipped["stack"]), top(original["stack"]))
                self.assertEqual(shipped["signature"], original["signature"])
                self.assertEqual(shipped["group"], original["group"])

    def test_a_module_of_another_build_is_never_used(self):
        dump, files = STRIPPED["access_violation"]
        # The store holds the unstripped build: same file names, other time stamps and sizes.
        held = Held("other-build", BINARIES["access_violation"])
        result = held.analyse(dump)
        self.assertEqual(result["status"], "done")
        self.assertTrue(all(f["function"] is None for f in result["stack"]), result["stack"][:5])
        self.assertEqual(result["missing_symbols"], ["GorseLogger.dll", "crash_access_violation.exe"])

    def test_a_codeview_record_in_the_dump_decides_over_name_time_and_size(self):
        exe = BINARIES["access_violation"][0]
        cv = collector_pe.PeFile(read(exe)).codeview()
        self.assertIsNotNone(cv, "the program was linked without --build-id")
        held = Held("codeview", BINARIES["access_violation"])
        for guid, expect_names in ((cv[0], True), ("0" * 32, False)):
            with self.subTest(guid=guid):
                path = with_codeview(DUMPS["access_violation"], "crash_access_violation.exe", guid, cv[1])
                stack = held.analyse(path)["stack"]
                exe_frames = [f for f in stack if f["module"] == "crash_access_violation.exe"]
                self.assertTrue(exe_frames)
                self.assertEqual(any(f["function"] for f in exe_frames), expect_names)

    def test_same_fault_in_two_builds_groups_together_and_different_faults_do_not(self):
        groups = {}
        for kind in KINDS:
            groups[kind] = Held(kind, BINARIES[kind]).analyse(DUMPS[kind])["group"]
        self.assertEqual(len(set(groups.values())), len(groups), groups)
        dump, files = STRIPPED["access_violation"]
        self.assertEqual(Held("group-shipped", files).analyse(dump)["group"], groups["access_violation"])

    def test_stack_overflow_ends_with_a_bounded_number_of_frames(self):
        held = Held("overflow", BINARIES["stack_overflow"])
        result = held.analyse(DUMPS["stack_overflow"], max_frames=64)
        self.assertEqual(result["status"], "done")
        physical = [f for f in result["stack"] if not f.get("inlined")]
        self.assertEqual(len(physical), 64)
        self.assertTrue(result["stop"].startswith("frame limit"))


def with_codeview(dump_path, module_name, guid_text, age):
    """A copy of the dump whose module entry for module_name carries an RSDS record."""
    data = bytearray(read(dump_path))
    dump = Minidump(bytes(data))
    rva, _size = dump.streams[4]
    count = struct.unpack_from("<I", data, rva)[0]
    guid = bytes.fromhex(guid_text)
    raw_guid = struct.pack("<IHH", int.from_bytes(guid[0:4], "big"), int.from_bytes(guid[4:6], "big"),
                           int.from_bytes(guid[6:8], "big")) + guid[8:16]
    record = b"RSDS" + raw_guid + struct.pack("<I", age) + b"x.pdb\0"
    for i in range(count):
        at = rva + 4 + 108 * i
        name_rva = struct.unpack_from("<I", data, at + 20)[0]
        length = struct.unpack_from("<I", data, name_rva)[0]
        name = data[name_rva + 4 : name_rva + 4 + length].decode("utf-16-le")
        if name.lower().endswith("\\" + module_name.lower()):
            struct.pack_into("<II", data, at + 76, len(record), len(data))
            data += record
    out = os.path.join(WORK_DIR, "codeview-%s.dmp" % guid_text[:8])
    with open(out, "wb") as f:
        f.write(data)
    return out


def corrupted(data, seed):
    """Yields (name, bytes) of corrupted copies of a real dump."""
    rng = random.Random(seed)
    dump = Minidump(data)
    n = len(data)
    for cut in (0, 3, 31, 32, 40, n // 8, n // 4, n // 2, n - 1):
        yield "truncated-%d" % cut, data[:cut]
    header = bytearray(data)
    struct.pack_into("<I", header, 8, 0xFFFFFFFF)
    yield "stream-count", bytes(header)
    header = bytearray(data)
    struct.pack_into("<I", header, 12, n + 100)
    yield "directory-offset", bytes(header)
    for stype, (rva, size) in dump.streams.items():
        for name, fmt, at, value in (("count", "<I", rva, 0x7FFFFFFF), ("offset", "<I", None, n + 4096),
                                     ("size", "<I", None, 0xFFFFFFF0)):
            bad = bytearray(data)
            if at is None:
                # Rewrite the stream's directory entry instead of its content.
                dir_rva = struct.unpack_from("<I", data, 12)[0]
                for i in range(struct.unpack_from("<I", data, 8)[0]):
                    if struct.unpack_from("<I", data, dir_rva + 12 * i)[0] == stype:
                        struct.pack_into("<I", bad, dir_rva + 12 * i + (8 if name == "offset" else 4), value)
            elif size >= 4:
                struct.pack_into(fmt, bad, at, value)
            yield "stream-%d-%s" % (stype, name), bytes(bad)
    # Looping stacks: the crashing thread's stack filled with one return address, or with its own
    # addresses (every frame pointing back at itself).
    _tid, context = dump.crash_context()
    for name in ("loop-return", "loop-self"):
        bad = bytearray(data)
        for start, size, rva in dump.ranges:
            if start <= context.rsp < start + size:
                first = None
                for at in range(rva, rva + size - 7, 8):
                    value = struct.unpack_from("<Q", data, at)[0]
                    if dump.module_at(value) is not None:
                        first = first or value
                for at in range(rva, rva + size - 7, 8):
                    address = start + (at - rva)
                    struct.pack_into("<Q", bad, at, first if name == "loop-return" and first else address)
        yield name, bytes(bad)
    for i in range(20):
        bad = bytearray(data)
        for _ in range(rng.randint(1, 64)):
            at = rng.randrange(n)
            bad[at] = rng.randrange(256)
        yield "flipped-%d" % i, bytes(bad)
    for size in (32, 4096, 200000):
        yield "random-%d" % size, b"MDMP\x93\xa7\0\0" + bytes(rng.randrange(256) for _ in range(size))


class CorruptDumps(unittest.TestCase):
    def test_corrupted_dumps_are_rejected_or_processed(self):
        held = Held("corrupt", BINARIES["access_violation"])
        data = read(DUMPS["access_violation"])
        outcomes = {}
        for name, bad in corrupted(data, 20):
            with self.subTest(case=name):
                result = collector_crash_analysis.analyse(bad, held.service.symbols.image_for, deadline_seconds=20)
                self.assertIn(result["status"], ("done", "unprocessable"))
                if result["status"] == "unprocessable":
                    self.assertTrue(result["reason"])
                else:
                    self.assertLessEqual(len([f for f in result["stack"] if not f.get("inlined")]), 256)
                outcomes[name] = result["status"]
        for name in ("truncated-0", "truncated-31", "stream-count", "directory-offset", "random-32"):
            self.assertEqual(outcomes[name], "unprocessable", name)


class Collector(unittest.TestCase):
    """The development collector, end to end: upload, background analysis, re-analysis, views."""

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.join(WORK_DIR, "collector")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        subprocess.run(["sh", os.path.join(TOOLS, "make_test_ca.sh"), os.path.join(cls.work, "ca")], check=True,
                       stdout=subprocess.DEVNULL)
        state = os.path.join(cls.work, "state.json")
        cls.proc = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "collector.py"), "--port", "0", "--control-port", "0",
             "--cert", os.path.join(cls.work, "ca", "server.crt"), "--key", os.path.join(cls.work, "ca", "server.key"),
             "--data-dir", os.path.join(cls.work, "data"), "--state-file", state],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(300):
            if os.path.exists(state) and os.path.getsize(state):
                break
            time.sleep(0.1)
        cls.state = json.loads(read(state))
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.work, "ca", "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        cls.proc.wait(30)

    def control(self, method, path, body=None):
        request = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.state["control_port"], path), data=body, method=method,
            headers={"X-Gorse-Control-Token": self.state["control_token"]})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def post_crash(self, dump_path, version, user):
        record = {"logType": "CRASH", "projectName": "symbolication", "projectVersion": version, "UserID": user,
                  "SessionID": str(uuid.uuid4()), "body": "crash", "recentLogs": '[{"body":"before the crash"}]',
                  "dmpData": base64.b64encode(read(dump_path)).decode()}
        request = urllib.request.Request("https://localhost:%d/v2/log" % self.state["port"],
                                         data=json.dumps(record).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.tls, timeout=60) as answer:
            self.assertEqual(answer.status, 200)

    def crashes_when(self, done, seconds=120):
        deadline = time.monotonic() + seconds
        while True:
            crashes = json.loads(self.control("GET", "/crashes")[1])["crashes"]
            if done(crashes) or time.monotonic() > deadline:
                return crashes
            time.sleep(0.2)

    def test_upload_analysis_reanalysis_groups_and_page(self):
        self.assertEqual(self.control("POST", "/reset")[0], 200)
        # A file that is not a PE, and a debug file no stored PE names: refused with the reason.
        status, body = self.control("PUT", "/symbols/notes.txt", b"hello")
        self.assertEqual(status, 400)
        self.assertIn("not a PE", json.loads(body)["error"])
        dump, files = STRIPPED["access_violation"]
        debug = [p for p in files if p.endswith("GorseLogger.dll.debug")][0]
        status, body = self.control("PUT", "/symbols/GorseLogger.dll.debug", read(debug))
        self.assertEqual(status, 422, body)
        self.assertIn("debug link", json.loads(body)["error"])

        # A crash that arrives before its symbols: analysed, frames unnamed, then named once the
        # symbols come (one file by the command line, the rest over the control port).
        self.post_crash(dump, "1.2.0", "alice")
        crashes = self.crashes_when(lambda c: c and c[0]["stack"] is not None)
        self.assertEqual(crashes[0]["analysis"]["status"], "done")
        self.assertFalse(any(f["function"] for f in crashes[0]["stack"] if f["module"] == "GorseLogger.dll"))
        first = [p for p in files if p.endswith(".exe")][0]
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "collector.py"), "add-symbols", "--data-dir",
                               os.path.join(self.work, "data"), first], capture_output=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        for path in files:
            if path != first:
                status, body = self.control("PUT", "/symbols/" + os.path.basename(path), read(path))
                self.assertEqual(status, 200, body)

        def named_site(crashes):
            return crashes and crashes[0]["stack"] and any(
                (f["file"] or "").endswith("crash_access_violation.cpp") for f in crashes[0]["stack"]) and not (
                crashes[0]["analysis"]["missing_symbols"])
        crashes = self.crashes_when(named_site)
        self.assertTrue(named_site(crashes), crashes[0]["stack"][:6])
        for frame in crashes[0]["stack"]:
            self.assertLessEqual({"module", "offset", "function", "file", "line", "how"}, set(frame))

        # The same fault again from the same build and another user, and a different fault.
        self.post_crash(dump, "1.3.0", "bob")
        self.post_crash(DUMPS["abort"], "1.3.0", "bob")
        crashes = self.crashes_when(lambda c: len(c) == 3 and all(x["group"] for x in c))
        self.assertEqual(crashes[0]["group"], crashes[1]["group"])
        self.assertNotEqual(crashes[0]["group"], crashes[2]["group"])
        groups = json.loads(self.control("GET", "/crash-groups")[1])["groups"]
        by_id = {g["group"]: g for g in groups}
        same = by_id[crashes[0]["group"]]
        self.assertEqual((same["count"], same["users"], same["versions"]), (2, 2, ["1.2.0", "1.3.0"]))
        self.assertEqual(by_id[crashes[2]["group"]]["count"], 1)
        self.check_page(crashes[0])

    def check_page(self, crash):
        chromium = shutil.which("chromium")
        if chromium is None and os.geteuid() == 0:
            # As the web page test does: Debian's package, installed when missing.
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "chromium"]
            if subprocess.run(install, env=env, capture_output=True, check=False).returncode != 0:
                subprocess.run(["apt-get", "update", "-qq"], env=env, capture_output=True, check=False)
                subprocess.run(install, env=env, capture_output=True, check=False)
            chromium = shutil.which("chromium")
        self.assertIsNotNone(chromium, "chromium is missing and only root can install it")
        url = "http://127.0.0.1:%d/ui?token=%s" % (self.state["control_port"], self.state["control_token"])
        done = subprocess.run(
            ["timeout", "120", chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + os.path.join(self.work, "profile"), "--dump-dom", url], capture_output=True,
            check=False)
        page = done.stdout.decode("utf-8", "replace")
        groups_at, reports_at = page.find('id="groups"'), page.find('id="crashes"')
        self.assertTrue(0 <= groups_at < reports_at, "crash groups come first")
        self.assertIn("class=\"signature\"", page)
        self.assertIn("crash_access_violation.cpp", page)
        self.assertIn("before the crash", page)  # recentLogs
        self.assertIn("/ui/dump/%d" % crash["id"], page)
        self.assertIn('id="symbols"', page)
        self.assertIn("GorseLogger.dll.debug", page)


if __name__ == "__main__":
    unittest.main(verbosity=2)
