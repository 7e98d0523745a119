"""Strict reading of x64 minidumps: header, stream directory, modules, threads, memory, exception.

Pure Python (struct). Every count, offset and size read from the dump is checked against the
file before it is used; anything out of bounds raises DumpError with the reason, so a truncated
or corrupt dump is marked unprocessable instead of crashing or hanging the caller.
"""

import bisect
import struct

SIGNATURE = 0x504D444D  # "MDMP"
THREAD_LIST = 3
MODULE_LIST = 4
MEMORY_LIST = 5
EXCEPTION = 6
SYSTEM_INFO = 7
MEMORY64_LIST = 9
ARCH_AMD64 = 9

MAX_STREAMS = 4096
MAX_THREADS = 65536
MAX_MODULES = 16384
MAX_RANGES = 1 << 20
CONTEXT_MIN_SIZE = 0x100
MAX_NAME_BYTES = 32768 * 2

# Register numbers of the x64 unwind codes, which are also their order in CONTEXT from 0x78.
REGISTER_NAMES = ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                  "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15")

EXCEPTION_NAMES = {
    0xC0000005: "EXCEPTION_ACCESS_VIOLATION",
    0xC00000FD: "EXCEPTION_STACK_OVERFLOW",
    0xC0000409: "STATUS_STACK_BUFFER_OVERRUN",
    0xC000001D: "EXCEPTION_ILLEGAL_INSTRUCTION",
    0xC0000094: "EXCEPTION_INT_DIVIDE_BY_ZERO",
    0xC0000096: "EXCEPTION_PRIV_INSTRUCTION",
    0xC0000006: "EXCEPTION_IN_PAGE_ERROR",
    0xC000008C: "EXCEPTION_ARRAY_BOUNDS_EXCEEDED",
    0xC0000417: "STATUS_INVALID_CRUNTIME_PARAMETER",
    0xC0000025: "EXCEPTION_NONCONTINUABLE_EXCEPTION",
    0x80000003: "EXCEPTION_BREAKPOINT",
    0x80000004: "EXCEPTION_SINGLE_STEP",
    0xE06D7363: "CPP_EXCEPTION",
    0x40000015: "STATUS_FATAL_APP_EXIT",
    0xC000000D: "STATUS_INVALID_PARAMETER",
}


class DumpError(ValueError):
    pass


def exception_name(code):
    return EXCEPTION_NAMES.get(code, "0x%08X" % code)


class Module:
    __slots__ = ("base", "size", "checksum", "timestamp", "path", "name", "cv_guid", "cv_age")

    def __init__(self, base, size, checksum, timestamp, path, cv_guid, cv_age):
        self.base = base
        self.size = size
        self.checksum = checksum
        self.timestamp = timestamp
        self.path = path
        self.name = path.replace("/", "\\").rsplit("\\", 1)[-1]
        self.cv_guid = cv_guid
        self.cv_age = cv_age

    def contains(self, address):
        return self.base <= address < self.base + self.size


class Context:
    """The integer registers of an x64 CONTEXT."""

    __slots__ = ("regs", "rip")

    def __init__(self, regs, rip):
        self.regs = list(regs)
        self.rip = rip

    @property
    def rsp(self):
        return self.regs[4]

    def copy(self):
        return Context(self.regs, self.rip)


class Minidump:
    def __init__(self, data):
        self.data = data
        if len(data) < 32:
            raise DumpError("too short for a minidump header (%d bytes)" % len(data))
        sig, version, n_streams, dir_rva = struct.unpack_from("<IIII", data, 0)
        if sig != SIGNATURE:
            raise DumpError("not a minidump (signature 0x%08X)" % sig)
        if version & 0xFFFF != 0xA793:
            raise DumpError("unknown minidump version 0x%08X" % version)
        if n_streams > MAX_STREAMS:
            raise DumpError("implausible stream count %d" % n_streams)
        self._check(dir_rva, 12 * n_streams, "stream directory")
        self.streams = {}
        for i in range(n_streams):
            stype, size, rva = struct.unpack_from("<III", data, dir_rva + 12 * i)
            if stype == 0:  # UnusedStream
                continue
            self._check(rva, size, "stream %d (type %d)" % (i, stype))
            self.streams.setdefault(stype, (rva, size))
        self.modules = self._read_modules()
        self._module_bases = [m.base for m in self.modules]
        self.threads = self._read_threads()
        self.ranges = self._read_memory()
        self._range_starts = [r[0] for r in self.ranges]
        self.exception = self._read_exception()
        self.system_arch = self._read_arch()
        if self.system_arch is not None and self.system_arch != ARCH_AMD64:
            raise DumpError("not an x64 dump (processor architecture %d)" % self.system_arch)

    def _check(self, rva, size, what):
        if rva < 0 or size < 0 or rva + size > len(self.data):
            raise DumpError("%s lies outside the file (rva %d, %d bytes, file %d)" % (what, rva, size, len(self.data)))

    def _stream(self, stype, min_size, what):
        if stype not in self.streams:
            return None
        rva, size = self.streams[stype]
        if size < min_size:
            raise DumpError("%s stream too small (%d bytes)" % (what, size))
        return rva, size

    def _string(self, rva):
        self._check(rva, 4, "string")
        (length,) = struct.unpack_from("<I", self.data, rva)
        if length > MAX_NAME_BYTES or length % 2:
            raise DumpError("bad string length %d at %d" % (length, rva))
        self._check(rva + 4, length, "string")
        return self.data[rva + 4 : rva + 4 + length].decode("utf-16-le", "replace")

    def _read_modules(self):
        found = self._stream(MODULE_LIST, 4, "module list")
        if found is None:
            return []
        rva, size = found
        (count,) = struct.unpack_from("<I", self.data, rva)
        if count > MAX_MODULES or 4 + 108 * count > size:
            raise DumpError("module count %d does not fit its stream (%d bytes)" % (count, size))
        modules = []
        for i in range(count):
            at = rva + 4 + 108 * i
            base, msize, checksum, timestamp, name_rva = struct.unpack_from("<QIIII", self.data, at)
            cv_size, cv_rva = struct.unpack_from("<II", self.data, at + 76)
            guid = age = None
            if cv_size >= 24:
                self._check(cv_rva, cv_size, "CodeView record of module %d" % i)
                if self.data[cv_rva : cv_rva + 4] == b"RSDS":
                    from collector_pe import format_guid

                    guid = format_guid(self.data[cv_rva + 4 : cv_rva + 20])
                    (age,) = struct.unpack_from("<I", self.data, cv_rva + 20)
            if msize == 0 or base + msize > 1 << 64:
                raise DumpError("module %d has a bad extent (base 0x%x, size %d)" % (i, base, msize))
            modules.append(Module(base, msize, checksum, timestamp, self._string(name_rva), guid, age))
        modules.sort(key=lambda m: m.base)
        for a, b in zip(modules, modules[1:]):
            if a.base + a.size > b.base:
                raise DumpError("modules %s and %s overlap" % (a.name, b.name))
        return modules

    def _read_threads(self):
        found = self._stream(THREAD_LIST, 4, "thread list")
        if found is None:
            return {}
        rva, size = found
        (count,) = struct.unpack_from("<I", self.data, rva)
        if count > MAX_THREADS or 4 + 48 * count > size:
            raise DumpError("thread count %d does not fit its stream (%d bytes)" % (count, size))
        threads = {}
        for i in range(count):
            at = rva + 4 + 48 * i
            tid = struct.unpack_from("<I", self.data, at)[0]
            stack_start, stack_size, stack_rva, ctx_size, ctx_rva = struct.unpack_from("<QIIII", self.data, at + 24)
            self._check(stack_rva, stack_size, "stack of thread %d" % tid)
            self._check(ctx_rva, ctx_size, "context of thread %d" % tid)
            threads[tid] = (stack_start, stack_size, stack_rva, ctx_rva, ctx_size)
        return threads

    def _read_memory(self):
        # Dumps list tens of thousands of ranges: one unpack over each table, one bound check each.
        n = len(self.data)
        ranges = []
        found = self._stream(MEMORY_LIST, 4, "memory list")
        if found is not None:
            rva, size = found
            (count,) = struct.unpack_from("<I", self.data, rva)
            if count > MAX_RANGES or 4 + 16 * count > size:
                raise DumpError("memory range count %d does not fit its stream (%d bytes)" % (count, size))
            for i, (start, dsize, drva) in enumerate(struct.iter_unpack("<QII", self.data[rva + 4 : rva + 4 + 16 * count])):
                if drva + dsize > n:
                    raise DumpError("memory range %d lies outside the file (rva %d, %d bytes)" % (i, drva, dsize))
                ranges.append((start, dsize, drva))
        found = self._stream(MEMORY64_LIST, 16, "memory64 list")
        if found is not None:
            rva, size = found
            count, base_rva = struct.unpack_from("<QQ", self.data, rva)
            if count > MAX_RANGES or 16 + 16 * count > size:
                raise DumpError("memory64 range count %d does not fit its stream (%d bytes)" % (count, size))
            at = base_rva
            for i, (start, dsize) in enumerate(struct.iter_unpack("<QQ", self.data[rva + 16 : rva + 16 + 16 * count])):
                if at + dsize > n:
                    raise DumpError("memory64 range %d lies outside the file (rva %d, %d bytes)" % (i, at, dsize))
                ranges.append((start, dsize, at))
                at += dsize
        for tid, (start, size, rva, _c, _s) in self.threads.items():
            if size:
                ranges.append((start, size, rva))
        ranges.sort()
        # Overlapping ranges (a stack listed twice) keep the first; the rest only add what is new.
        merged = []
        end = -1
        for r in ranges:
            if r[0] < end:
                continue
            merged.append(r)
            end = r[0] + r[1]
        return merged

    def _read_exception(self):
        found = self._stream(EXCEPTION, 168, "exception")
        if found is None:
            return None
        rva, _size = found
        tid = struct.unpack_from("<I", self.data, rva)[0]
        code, flags, _rec, address, n_params = struct.unpack_from("<IIQQI", self.data, rva + 8)
        n_params = min(n_params, 15)
        params = list(struct.unpack_from("<%dQ" % n_params, self.data, rva + 40))
        ctx_size, ctx_rva = struct.unpack_from("<II", self.data, rva + 160)
        return {"thread_id": tid, "code": code, "flags": flags, "address": address, "parameters": params,
                "context": (ctx_rva, ctx_size)}

    def _read_arch(self):
        found = self._stream(SYSTEM_INFO, 2, "system info")
        if found is None:
            return None
        return struct.unpack_from("<H", self.data, found[0])[0]

    # -- use ------------------------------------------------------------------

    def context_at(self, rva, size, what):
        if size < CONTEXT_MIN_SIZE:
            raise DumpError("%s is too small for an x64 context (%d bytes)" % (what, size))
        self._check(rva, size, what)
        regs = struct.unpack_from("<16Q", self.data, rva + 0x78)
        (rip,) = struct.unpack_from("<Q", self.data, rva + 0xF8)
        return Context(regs, rip)

    def crash_context(self):
        """(thread id, Context) of the crash, from the exception stream."""
        if self.exception is None:
            raise DumpError("the dump has no exception stream")
        ctx_rva, ctx_size = self.exception["context"]
        return self.exception["thread_id"], self.context_at(ctx_rva, ctx_size, "exception context")

    def module_at(self, address):
        i = bisect.bisect_right(self._module_bases, address) - 1
        if i >= 0 and self.modules[i].contains(address):
            return self.modules[i]
        return None

    def read(self, address, size):
        """size bytes of the process's memory at address, or None where the dump holds none."""
        i = bisect.bisect_right(self._range_starts, address) - 1
        if i < 0:
            return None
        start, rsize, rva = self.ranges[i]
        if address + size > start + rsize:
            return None
        at = rva + (address - start)
        return self.data[at : at + size]

    def read_u64(self, address):
        raw = self.read(address, 8)
        return None if raw is None else struct.unpack("<Q", raw)[0]

    def range_end(self, address):
        """End of the memory range holding address (the top of a stack), or None."""
        i = bisect.bisect_right(self._range_starts, address) - 1
        if i < 0:
            return None
        start, rsize, _rva = self.ranges[i]
        return start + rsize if address < start + rsize else None
