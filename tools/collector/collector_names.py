"""Function, file and line of code addresses, by binutils' addr2line run as a child process.

One child per debug file and dump, with every address of that file in one batch, and a deadline:
the child is killed when it runs over, and its frames stay unnamed (module+offset).
"""

import os
import re
import shutil
import subprocess

ADDR2LINE_NAMES = ("x86_64-w64-mingw32-addr2line",)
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


class NamesUnavailable(Exception):
    pass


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
                None if path in ("??", "") else path,
                int(number) if number.isdigit() and int(number) > 0 else None,
            )
        )
    return result


def lookup(debug_file, addresses, deadline_seconds):
    """{address: [(function, file, line), ...]} for the addresses (virtual addresses of the file).

    Raises NamesUnavailable when addr2line is missing, fails or runs past the deadline.
    """
    program = addr2line_program()
    if program is None:
        raise NamesUnavailable("x86_64-w64-mingw32-addr2line is not installed")
    wanted = sorted(set(addresses))
    result = {}
    for at in range(0, len(wanted), CHUNK):
        chunk = wanted[at : at + CHUNK]
        if deadline_seconds <= 0:
            raise NamesUnavailable("deadline reached before addr2line ran")
        try:
            done = subprocess.run(
                [program, "-a", "-f", "-i", "-C", "-e", debug_file] + ["0x%x" % a for a in chunk],
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=deadline_seconds,
                check=False,
            )
        except subprocess.TimeoutExpired:
            raise NamesUnavailable("addr2line ran past its deadline on %s" % os.path.basename(debug_file))
        except OSError as e:
            raise NamesUnavailable("cannot run addr2line: %s" % e)
        if done.returncode != 0:
            raise NamesUnavailable(
                "addr2line failed on %s: %s" % (os.path.basename(debug_file), done.stderr.decode("utf-8", "replace")[:200])
            )
        result.update(_parse(done.stdout.decode("utf-8", "replace"), set(chunk)))
    return result
