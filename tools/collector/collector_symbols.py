"""The collector's symbol store: shipped PE files and their debug files, keyed as a dump names a
module.

A PE file is stored under its CodeView GUID+age when it has a CodeView record, and is always
findable by file name + TimeDateStamp + SizeOfImage as read from the file given (the shipped,
stripped file: stripping rewrites both). A dump whose module carries a CodeView record is matched
by GUID+age only; one without (Wine writes none) by name, time stamp and size. A debug file made
by `objcopy --only-keep-debug` is accepted only when a stored (or same-batch) PE names it by its
debug link, file name and CRC-32, so a debug file of another build is never used.

The files are kept in the store's database (table symbol_files, by SHA-256), so every collector
on a shared database has them; addr2line and the unwinder read local copies in a private cache
folder (<data>/symbols for SQLite, a temporary folder for PostgreSQL).
"""

import collections
import hashlib
import os
import shutil
import tempfile
import threading

import collector_pe
from collector_pe import PeError, PeFile

MAX_SYMBOL_FILE_BYTES = 1 << 30


class SymbolError(ValueError):
    """A file refused by the store; str() is the reason given to the uploader."""


class Image:
    """A held module: its PE (unwind data, code bytes), the file addr2line reads, and the file
    whose COFF symbol table names code without debug information."""

    def __init__(self, pe, debug_path, debug_base, symbols):
        self.pe = pe
        self.debug_path = debug_path
        self.debug_base = debug_base
        self.symbols = symbols


def _safe_name(name):
    base = os.path.basename(name.replace("\\", "/"))
    if not base or base in (".", "..") or len(base.encode("utf-8")) > 200 or "\0" in base:
        raise SymbolError("bad file name %r" % name)
    return base


class SymbolStore:
    def __init__(self, store, tables):
        data_dir = getattr(store, "data_dir", None)
        if data_dir:
            self.cache = os.path.join(data_dir, "symbols")
            os.makedirs(self.cache, mode=0o700, exist_ok=True)
            os.chmod(self.cache, 0o700)
            self.own_cache = False
        else:
            self.cache = tempfile.mkdtemp(prefix="gorse-symbols-")
            self.own_cache = True
        self.tables = tables
        self.lock = threading.Lock()
        self._images = collections.OrderedDict()

    def close(self):
        if self.own_cache:
            shutil.rmtree(self.cache, ignore_errors=True)

    # -- adding -----------------------------------------------------------------

    def add_files(self, files):
        """files: list of (name, bytes). Returns one dict per file: {"name", "ok", ...}; a refused
        file has "status" (400: not a PE, 422: a PE the store cannot use) and "reason".

        PE images go first, so a debug file given with its PE in one batch finds it.
        """
        parsed = []
        for name, data in files:
            try:
                name = _safe_name(name)
                if len(data) > MAX_SYMBOL_FILE_BYTES:
                    raise SymbolError("file too large")
                info = collector_pe.describe(data)
            except PeError as e:
                reason = str(e)
                parsed.append((name, data, None, reason if reason.startswith("not ") else "not a valid PE file: " + reason))
                continue
            except SymbolError as e:
                parsed.append((name, data, None, str(e)))
                continue
            parsed.append((name, data, info, None))
        results = [None] * len(parsed)
        order = sorted(range(len(parsed)), key=lambda i: 1 if parsed[i][2] and self._debug_only(parsed[i][2]) else 0)
        for i in order:
            name, data, info, error = parsed[i]
            if error is not None:
                results[i] = {"name": name, "ok": False, "status": 400, "reason": error}
                continue
            try:
                if self._debug_only(info):
                    results[i] = self._add_debug(name, data)
                else:
                    results[i] = self._add_image(name, data, info)
            except SymbolError as e:
                # A PE file, but not one the store can use (no unwind data, or a debug file no
                # stored PE names).
                results[i] = {"name": name, "ok": False, "status": 422, "reason": str(e)}
        return results

    @staticmethod
    def _debug_only(info):
        # objcopy --only-keep-debug leaves the section table but no code or unwind data.
        return info["has_dwarf"] and not info["has_unwind"]

    def _add_image(self, name, data, info):
        if not info["has_unwind"]:
            raise SymbolError("not a shipped x64 image: the PE file has no unwind data (.pdata)")
        cid = collector_pe.code_id(name, info["timestamp"], info["size_of_image"])
        digest = hashlib.sha256(data).hexdigest()
        link = info["debuglink"]
        entry = {
            "name": name,
            "code_id": cid,
            "debug_id": info["debug_id"],
            "debuglink_name": link[0] if link else None,
            "debuglink_crc": link[1] if link else None,
            "size": len(data),
            "sha256": digest,
            # A PE that still carries its DWARF is its own debug file.
            "debug_name": name if info["has_dwarf"] else None,
            "debug_sha256": digest if info["has_dwarf"] else None,
        }
        previous = self.tables.symbol_by_code_id(cid)
        # The same file again keeps the debug file given for it before.
        if previous and previous["sha256"] == digest and previous.get("debug_sha256") and not entry["debug_sha256"]:
            entry["debug_name"], entry["debug_sha256"] = previous["debug_name"], previous["debug_sha256"]
        self.tables.put_symbol(entry, {digest: data})
        self._forget()
        return {"name": name, "ok": True, "kind": "image", "code_id": cid, "debug_id": info["debug_id"],
                "debug_info": entry["debug_sha256"] is not None}

    def _add_debug(self, name, data):
        crc = collector_pe.gnu_debuglink_crc(data)
        owners = self.tables.symbols_by_debuglink(name, crc)
        if not owners:
            raise SymbolError(
                "no stored PE file names this debug file (by its debug link: file name %s, CRC-32 %08x);"
                " add the shipped PE file first or in the same upload" % (name, crc)
            )
        codes = [owner["code_id"] for owner in owners]
        self.tables.set_symbol_debug(codes, name, hashlib.sha256(data).hexdigest(), data)
        self._forget()
        return {"name": name, "ok": True, "kind": "debug", "for": codes}

    # -- finding ----------------------------------------------------------------

    def find(self, module):
        """The stored entry for a dump's module, or None. Never one of another build."""
        if module.cv_guid is not None:
            return self.tables.symbol_by_debug_id(collector_pe.debug_id(module.cv_guid, module.cv_age))
        return self.tables.symbol_by_code_id(collector_pe.code_id(module.name, module.timestamp, module.size))

    def image_for(self, module):
        entry = self.find(module)
        if entry is None:
            return None
        return self._load(entry)

    def _forget(self):
        with self.lock:
            self._images.clear()

    def _local(self, digest, name):
        """A local copy of a stored file (fetched from the database once), or None."""
        if not digest or len(digest) != 64 or not all(c in "0123456789abcdef" for c in digest):
            return None
        folder = os.path.join(self.cache, digest)
        path = os.path.join(folder, _safe_name(name))
        if os.path.exists(path):
            return path
        data = self.tables.symbol_file(digest)
        if data is None or hashlib.sha256(data).hexdigest() != digest:
            return None
        os.makedirs(folder, mode=0o700, exist_ok=True)
        tmp = path + ".%d.tmp" % threading.get_ident()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        return path

    def _load(self, entry):
        key = (entry["sha256"], entry.get("debug_sha256"))
        with self.lock:
            if key in self._images:
                self._images.move_to_end(key)
                return self._images[key]
        pe_path = self._local(entry["sha256"], entry["name"])
        if pe_path is None:
            return None
        with open(pe_path, "rb") as f:
            pe = PeFile(f.read())
        debug_path = self._local(entry.get("debug_sha256"), entry.get("debug_name") or entry["name"])
        debug_base = pe.image_base
        symbols = pe
        if debug_path and debug_path != pe_path and not pe.function_symbols():
            try:
                with open(debug_path, "rb") as f:
                    symbols = PeFile(f.read())
                debug_base = symbols.image_base
            except PeError:
                symbols = pe
        image = Image(pe, debug_path, debug_base, symbols)
        with self.lock:
            self._images[key] = image
            while len(self._images) > 32:
                self._images.popitem(last=False)
        return image

    def listing(self):
        return self.tables.list_symbols()
