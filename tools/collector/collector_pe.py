"""Reading 64-bit PE files for crash analysis: identity, sections, unwind data, debug links.

Pure Python (struct). Everything read from the file is bounds-checked: a file that is cut short or
lies about its offsets raises PeError with the reason, never IndexError or struct.error.
"""

import struct
import zlib

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
DIR_EXCEPTION = 3
DIR_DEBUG = 6
IMAGE_DEBUG_TYPE_CODEVIEW = 2
IMAGE_SCN_MEM_EXECUTE = 0x20000000
# A generous cap on tables read from a file: a PE with more is not one of ours.
MAX_SECTIONS = 96
MAX_RUNTIME_FUNCTIONS = 2000000


class PeError(ValueError):
    pass


def _unpack(fmt, data, offset, what):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise PeError("%s lies outside the file (offset %d, %d bytes, file %d)" % (what, offset, size, len(data)))
    return struct.unpack_from(fmt, data, offset)


def format_guid(raw):
    """A GUID as Windows symbol servers write it: Data1-3 little-endian, upper-case hex."""
    d1, d2, d3 = struct.unpack_from("<IHH", raw, 0)
    return "%08X%04X%04X%s" % (d1, d2, d3, raw[8:16].hex().upper())


def code_id(name, timestamp, size_of_image):
    """The key of a module known by file name, TimeDateStamp and SizeOfImage."""
    return "%s/%08X%x" % (name.lower(), timestamp, size_of_image)


def debug_id(guid_text, age):
    return "%s%x" % (guid_text, age)


def gnu_debuglink_crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


class Section:
    __slots__ = ("name", "virtual_size", "rva", "raw_size", "raw_offset", "characteristics")

    def __init__(self, name, virtual_size, rva, raw_size, raw_offset, characteristics):
        self.name = name
        self.virtual_size = virtual_size
        self.rva = rva
        self.raw_size = raw_size
        self.raw_offset = raw_offset
        self.characteristics = characteristics

    @property
    def executable(self):
        return bool(self.characteristics & IMAGE_SCN_MEM_EXECUTE)


class PeFile:
    """One PE32+ image read from its bytes."""

    def __init__(self, data):
        self.data = data
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise PeError("not a PE file (no MZ header)")
        (pe_offset,) = _unpack("<I", data, 0x3C, "e_lfanew")
        if _unpack("<4s", data, pe_offset, "PE signature")[0] != b"PE\0\0":
            raise PeError("not a PE file (no PE signature)")
        coff = pe_offset + 4
        machine, n_sections, self.timestamp, symtab, n_symbols, opt_size, _chars = _unpack(
            "<HHIIIHH", data, coff, "COFF header"
        )
        if machine != IMAGE_FILE_MACHINE_AMD64:
            raise PeError("not an x64 PE file (machine 0x%04x)" % machine)
        if n_sections > MAX_SECTIONS:
            raise PeError("too many sections (%d)" % n_sections)
        opt = coff + 20
        (magic,) = _unpack("<H", data, opt, "optional header")
        if magic != PE32_PLUS_MAGIC:
            raise PeError("not a PE32+ image (optional header magic 0x%x)" % magic)
        (self.image_base,) = _unpack("<Q", data, opt + 24, "ImageBase")
        (self.size_of_image, _headers, self.checksum) = _unpack("<III", data, opt + 56, "SizeOfImage")
        (n_dirs,) = _unpack("<I", data, opt + 108, "NumberOfRvaAndSizes")
        self.directories = []
        for i in range(min(n_dirs, 16)):
            if 112 + 8 * i + 8 > opt_size:
                break
            self.directories.append(_unpack("<II", data, opt + 112 + 8 * i, "data directory"))
        strtab = symtab + 18 * n_symbols if symtab else 0
        self._symtab = (symtab, n_symbols, strtab)
        self._symbols = None
        self.sections = []
        sec = opt + opt_size
        for i in range(n_sections):
            raw_name, vsize, rva, rsize, roff = _unpack("<8sIIII", data, sec + 40 * i, "section header")
            (chars,) = _unpack("<I", data, sec + 40 * i + 36, "section header")
            name = raw_name.rstrip(b"\0").decode("latin-1")
            # MinGW's long section names (.debug_info, ...) are "/<offset>" into the string table.
            if name.startswith("/") and name[1:].isdigit() and strtab:
                at = strtab + int(name[1:])
                end = data.find(b"\0", at, at + 256)
                if 0 <= at < len(data) and end > at:
                    name = data[at:end].decode("latin-1")
            self.sections.append(Section(name, vsize, rva, rsize, roff, chars))
        self._functions = None
        self._imports = None

    # -- addresses ----------------------------------------------------------

    def section_at(self, rva):
        for s in self.sections:
            if s.rva <= rva < s.rva + max(s.virtual_size, s.raw_size):
                return s
        return None

    def read_rva(self, rva, size):
        """size bytes at rva, from the file; None where the file holds no such bytes."""
        s = self.section_at(rva)
        if s is None:
            return None
        delta = rva - s.rva
        if delta + size > s.raw_size or s.raw_offset == 0:
            return None
        at = s.raw_offset + delta
        if at + size > len(self.data):
            return None
        return self.data[at : at + size]

    def is_code(self, rva):
        s = self.section_at(rva)
        return s is not None and s.executable

    def section_named(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def has_dwarf(self):
        s = self.section_named(".debug_info")
        return s is not None and s.raw_size > 0 and s.raw_offset > 0

    # -- identity -----------------------------------------------------------

    def codeview(self):
        """(GUID text, age) of the CodeView RSDS record, or None."""
        if len(self.directories) <= DIR_DEBUG:
            return None
        rva, size = self.directories[DIR_DEBUG]
        if rva == 0 or size == 0:
            return None
        table = self.read_rva(rva, min(size, 28 * 32))
        if table is None:
            return None
        for i in range(len(table) // 28):
            _c, _t, _maj, _min, dtype, dsize, daddr, dptr = struct.unpack_from("<IIHHIIII", table, 28 * i)
            if dtype != IMAGE_DEBUG_TYPE_CODEVIEW or dsize < 24:
                continue
            record = self.read_rva(daddr, 24) if daddr else None
            if record is None and 0 < dptr and dptr + 24 <= len(self.data):
                record = self.data[dptr : dptr + 24]
            if record is not None and record[:4] == b"RSDS":
                return format_guid(record[4:20]), struct.unpack_from("<I", record, 20)[0]
        return None

    def debuglink(self):
        """(file name, CRC-32) of the .gnu_debuglink section, or None."""
        s = self.section_named(".gnu_debuglink")
        if s is None or s.raw_offset == 0:
            return None
        raw = self.data[s.raw_offset : s.raw_offset + min(s.raw_size, s.virtual_size or s.raw_size)]
        end = raw.find(b"\0")
        if end <= 0:
            return None
        crc_at = (end + 4) & ~3
        if crc_at + 4 > len(raw):
            return None
        return raw[:end].decode("utf-8", "replace"), struct.unpack_from("<I", raw, crc_at)[0]

    # -- COFF symbol table -------------------------------------------------------

    def function_symbols(self):
        """Sorted [(rva, name)] of the function symbols in the COFF symbol table (MinGW keeps it
        in stripped files and in debug files): names for code that has no debug information."""
        if self._symbols is not None:
            return self._symbols
        symtab, count, strtab = self._symtab
        found = []
        if symtab and 0 < count <= 4000000 and strtab <= len(self.data):
            i = 0
            while i < count:
                at = symtab + 18 * i
                raw, value, section, stype, _cls, aux = struct.unpack_from("<8sIhHBB", self.data, at)
                i += 1 + aux
                if stype != 0x20 or not 1 <= section <= len(self.sections):
                    continue
                if raw[:4] == b"\0\0\0\0":
                    start = strtab + struct.unpack_from("<I", raw, 4)[0]
                    end = self.data.find(b"\0", start, start + 4096)
                    name = self.data[start:end].decode("latin-1") if end > start else ""
                else:
                    name = raw.rstrip(b"\0").decode("latin-1")
                if name:
                    found.append((self.sections[section - 1].rva + value, name))
        found.sort()
        self._symbols = found
        self._symbol_rvas = [f[0] for f in found]
        return found

    def symbol_at(self, rva, function_begin):
        """The function symbol holding rva, when it starts inside the function (from .pdata) that
        holds rva: a nearer symbol of another function would name the wrong code."""
        import bisect

        symbols = self.function_symbols()
        i = bisect.bisect_right(self._symbol_rvas, rva) - 1 if symbols else -1
        if i < 0 or symbols[i][0] < function_begin:
            return None
        return symbols[i][1]

    # -- imports --------------------------------------------------------------

    def imports(self):
        """{IAT slot rva: (dll name, function name)} from the import directory."""
        if self._imports is not None:
            return self._imports
        found = {}
        if len(self.directories) > 1 and self.directories[1][0]:
            rva = self.directories[1][0]
            for i in range(512):
                desc = self.read_rva(rva + 20 * i, 20)
                if desc is None:
                    break
                lookup, _t, _f, name_rva, iat = struct.unpack("<IIIII", desc)
                if name_rva == 0 and iat == 0:
                    break
                dll = self._c_string(name_rva)
                table = lookup or iat
                for j in range(16384):
                    entry = self.read_rva(table + 8 * j, 8)
                    if entry is None:
                        break
                    (value,) = struct.unpack("<Q", entry)
                    if value == 0:
                        break
                    function = "#%d" % (value & 0xFFFF) if value >> 63 else self._c_string((value & 0x7FFFFFFF) + 2)
                    found[iat + 8 * j] = (dll, function)
        self._imports = found
        return found

    def _c_string(self, rva):
        raw = self.read_rva(rva, 1)
        if raw is None:
            return ""
        s = self.section_at(rva)
        at = s.raw_offset + rva - s.rva
        end = self.data.find(b"\0", at, at + 512)
        return self.data[at : end if end >= 0 else at].decode("latin-1")

    def direct_call_target(self, call_end_rva):
        """Target rva of a call rel32 that ends at call_end_rva, or None for other calls."""
        code = self.read_rva(call_end_rva - 5, 5)
        if code is None or code[0] != 0xE8:
            return None
        return call_end_rva + struct.unpack_from("<i", code, 1)[0]

    def import_called_at(self, call_end_rva):
        """(dll, function) that the call instruction ending at call_end_rva reaches through the
        import table (call [rip+x], or call rel32 to a jmp [rip+x] thunk), or None."""
        code = self.read_rva(call_end_rva - 6, 6)
        if code is None:
            return None
        if code[0] == 0xFF and code[1] == 0x15:
            return self.imports().get(call_end_rva + struct.unpack_from("<i", code, 2)[0])
        if code[1] == 0xE8:
            target = call_end_rva + struct.unpack_from("<i", code, 2)[0]
            thunk = self.read_rva(target, 6)
            if thunk is not None and thunk[0] == 0xFF and thunk[1] == 0x25:
                return self.imports().get(target + 6 + struct.unpack_from("<i", thunk, 2)[0])
        return None

    # -- unwind data --------------------------------------------------------

    def runtime_functions(self):
        """The sorted .pdata table: list of (begin rva, end rva, unwind info rva)."""
        if self._functions is not None:
            return self._functions
        functions = []
        if len(self.directories) > DIR_EXCEPTION:
            rva, size = self.directories[DIR_EXCEPTION]
            count = min(size // 12, MAX_RUNTIME_FUNCTIONS)
            raw = self.read_rva(rva, count * 12) if rva and count else None
            if raw is not None:
                functions = [f for f in struct.iter_unpack("<III", raw) if f[0] < f[1]]
                functions.sort()
        self._functions = functions
        self._begins = [f[0] for f in functions]
        return functions

    def function_at(self, rva):
        import bisect

        functions = self.runtime_functions()
        i = bisect.bisect_right(self._begins, rva) - 1
        if i >= 0 and functions[i][0] <= rva < functions[i][1]:
            return functions[i]
        return None


def describe(data):
    """What add-symbols needs to know of a file: a dict, or raises PeError."""
    pe = PeFile(data)
    cv = pe.codeview()
    return {
        "timestamp": pe.timestamp,
        "size_of_image": pe.size_of_image,
        "checksum": pe.checksum,
        "image_base": pe.image_base,
        "debug_id": debug_id(*cv) if cv else None,
        "debuglink": pe.debuglink(),
        "has_dwarf": pe.has_dwarf(),
        "has_unwind": bool(pe.runtime_functions()),
        "pe": pe,
    }
