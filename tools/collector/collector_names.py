"""Function, file and line of code addresses, by binutils' addr2line run as a child process.

One resident child per debug file (the few most recently used are kept), fed every address of a
dump in one batch, with a deadline: a child that runs over is killed, and its frames stay unnamed
(module+offset).
"""

import collections
import os
import posixpath
import re
import shutil
import select
import subprocess
import threading
import time

ADDR2LINE_NAMES = ("x86_64-w64-mingw32-addr2line",)
CXXFILT_NAMES = ("x86_64-w64-mingw32-c++filt",)
# Command line length stays far below the system's limit: addresses go in chunks.
CHUNK = 2000
_ADDRESS_LINE = re.compile(r"^0x[0-9a-fA-F]+$")
_LOCATION = re.compile(r"^(.*):(\d+|\?)(?: \(discriminator \d+\))?$")


def addr2line_program():
    override = os.environ.get("GORSE_ADDR2LINE")
    if override:
        return override
    for name in ADDR2LINE_NAMES:
        found = shutil.which(name)
        if found:
            return found
    return None


def _parse(output, addresses):
    """addr2line -a -f -i -C output -> {address: [(function, file, line), ...] innermost first}."""
    result = {}
    current = None
    lines = output.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if _ADDRESS_LINE.match(line) and int(line, 16) in addresses:
            current = int(line, 16)
            result[current] = []
            i += 1
            continue
        if current is None or i + 1 >= len(lines):
            i += 1
            continue
        function, location = line, lines[i + 1].strip()
        i += 2
        m = _LOCATION.match(location)
        path, number = (m.group(1), m.group(2)) if m else (location, "?")
        result[current].append(
            (
                None if function in ("??", "") else function,
                # The build writes paths like <build>/tests/crash/../../../../tests/x.cpp.
                None if path in ("??", "") else posixpath.normpath(path),
                int(number) if number.isdigit() and int(number) > 0 else None,
            )
        )
    return result


class _Resident:
    """One addr2line kept running on a debug file, fed addresses on stdin: reading a large DWARF
    file is most of addr2line's time, and the next dump of the same build needs it again. Each
    batch ends with the address 0, whose answer (one "??" pair) marks the end of the output."""

    def __init__(self, program, path):
        self.child = subprocess.Popen([program, "-a", "-f", "-i", "-C", "-e", path], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""

    def alive(self):
        return self.child.poll() is None

    def close(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()
        for f in (self.child.stdin, self.child.stdout):
            try:
                f.close()
            except OSError:
                pass

    def ask(self, addresses, deadline):
        """addr2line's output for the addresses, or raises TimeoutError / OSError."""
        self.child.stdin.write(("".join("0x%x\n" % a for a in addresses) + "0x0\n").encode())
        self.child.stdin.flush()
        fd = self.child.stdout.fileno()
        marker = b"\n0x0000000000000000\n"
        while True:
            at = ("\n" + self.buffer.decode("latin-1")).find(marker.decode())
            if at >= 0:
                # The marker's own answer: two lines after it.
                rest = self.buffer[at + len(marker) - 1 :]
                lines = rest.split(b"\n", 2)
                if len(lines) == 3:
                    out, self.buffer = self.buffer[:at], lines[2]
                    return out.decode("utf-8", "replace")
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError()
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                raise OSError("addr2line ended")
            self.buffer += chunk


_residents = collections.OrderedDict()
_residents_lock = threading.Lock()
MAX_RESIDENTS = 8


def _resident_lookup(program, path, addresses, deadline):
    """Output for the addresses from a resident addr2line on path (started when needed)."""
    with _residents_lock:
        resident = _residents.pop(path, None)
    try:
        if resident is None or not resident.alive():
            resident = _Resident(program, path)
        out = resident.ask(addresses, deadline)
    except BaseException:
        if resident is not None:
            resident.close()
        raise
    with _residents_lock:
        _residents[path] = resident
        while len(_residents) > MAX_RESIDENTS:
            _residents.popitem(last=False)[1].close()
    return out


def close_all():
    """Ends every resident addr2line (at the collector's stop)."""
    with _residents_lock:
        residents = list(_residents.values())
        _residents.clear()
    for resident in residents:
        resident.close()


def lookup_many(jobs, deadline_seconds):
    """jobs: {debug file: addresses}. One resident addr2line per file, each batch under the
    deadline. Returns ({file: {address: [(function, file, line), ...]}}, [problem texts])."""
    program = addr2line_program()
    if program is None:
        return {}, ["x86_64-w64-mingw32-addr2line is not installed"]
    deadline = time.monotonic() + deadline_seconds
    results = {}
    problems = []
    for path, addresses in jobs.items():
        name = os.path.basename(path)
        wanted = sorted(set(addresses))
        found = {}
        try:
            for at in range(0, len(wanted), CHUNK):
                chunk = wanted[at : at + CHUNK]
                found.update(_parse(_resident_lookup(program, path, chunk, deadline), set(chunk)))
        except TimeoutError:
            problems.append("addr2line ran past its deadline on %s" % name)
            continue
        except OSError as e:
            problems.append("addr2line failed on %s: %s" % (name, e))
            continue
        results[path] = found
    return results, problems


def demangle(names, deadline_seconds):
    """{mangled: readable} by c++filt (one child, with a deadline); names it cannot read stay."""
    program = os.environ.get("GORSE_CXXFILT") or next(filter(None, (shutil.which(n) for n in CXXFILT_NAMES)), None)
    if program is None or not names or deadline_seconds <= 0:
        return {}
    try:
        done = subprocess.run([program], input="\n".join(names).encode(), capture_output=True,
                              timeout=deadline_seconds, check=False)
    except (subprocess.TimeoutExpired, OSError):
        return {}
    out = done.stdout.decode("utf-8", "replace").splitlines()
    if done.returncode != 0 or len(out) != len(names):
        return {}
    return dict(zip(names, out))
