"""Function, file and line of code addresses, by binutils' addr2line run as a child process.

One child per debug file and dump, with every address of that file in one batch, all children at
once, and a deadline: a child is killed when it runs over, and its frames stay unnamed
(module+offset).
"""

import os
import posixpath
import re
import shutil
import subprocess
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


def lookup_many(jobs, deadline_seconds):
    """jobs: {debug file: addresses}. Runs one addr2line per file, all at once, each with the
    deadline. Returns ({file: {address: [(function, file, line), ...]}}, [problem texts])."""
    program = addr2line_program()
    if program is None:
        return {}, ["x86_64-w64-mingw32-addr2line is not installed"]
    deadline = time.monotonic() + deadline_seconds
    running = []
    problems = []
    for path, addresses in jobs.items():
        wanted = sorted(set(addresses))
        for at in range(0, len(wanted), CHUNK):
            chunk = wanted[at : at + CHUNK]
            try:
                child = subprocess.Popen(
                    [program, "-a", "-f", "-i", "-C", "-e", path] + ["0x%x" % a for a in chunk],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            except OSError as e:
                problems.append("cannot run addr2line: %s" % e)
                continue
            running.append((path, set(chunk), child))
    results = {}
    for path, chunk, child in running:
        name = os.path.basename(path)
        try:
            out, err = child.communicate(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            problems.append("addr2line ran past its deadline on %s" % name)
            continue
        if child.returncode != 0:
            problems.append("addr2line failed on %s: %s" % (name, err.decode("utf-8", "replace")[:200]))
            continue
        results.setdefault(path, {}).update(_parse(out.decode("utf-8", "replace"), chunk))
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
