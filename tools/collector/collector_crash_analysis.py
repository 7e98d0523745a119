"""One crash dump to an answer: the crashing thread's named stack, its signature and group.

analyse() never raises for anything in the dump: a dump that fails validation comes back as
{"status": "unprocessable", "reason": ...}. It is bounded in frames and in time.
"""

import hashlib
import time

import collector_names
from collector_minidump import DumpError, Minidump, exception_name
from collector_stackwalk import Walker

DEFAULT_DEADLINE = 10.0
SIGNATURE_FRAMES = 3
# Frames of the library's own crash handling sit on top of every abort, terminate and pure virtual
# call; they say how the crash was caught, not where it happened.
HANDLER_FUNCTION_MARKS = ("captureExceptionInfo", "HandleException", "HandlePureVirtualCall", "HandleInvalidParameter",
                          "TerminateHandler", "UnexpectedHandler", "HandleAbortSignal", "GetHandle",
                          "__cxa_pure_virtual", "_purecall", "__terminate", "std::terminate", "__cxa_throw",
                          "__cxa_rethrow", "_Unwind_RaiseException")
SYSTEM_FOLDER_MARKS = ("\\windows\\system32\\", "\\windows\\syswow64\\", "\\windows\\winsxs\\")


def is_system_module(path):
    return any(mark in path.lower().replace("/", "\\") for mark in SYSTEM_FOLDER_MARKS)


def _frame(module, address, how, name=None, inlined=False):
    frame = {
        "module": module.name if module else None,
        "offset": address - module.base if module else address,
        "function": None,
        "file": None,
        "line": None,
        "how": how,
    }
    if name is not None:
        frame["function"], frame["file"], frame["line"] = name
    if inlined:
        frame["inlined"] = True
    return frame


def name_frames(dump, raw_frames, image_for, deadline):
    """Expands (address, how) into frame dicts, inlined frames included, names from debug files."""
    by_file = {}
    for index, (address, how) in enumerate(raw_frames):
        module = dump.module_at(address)
        image = image_for(module) if module else None
        if image is None or image.debug_path is None:
            continue
        # A return address points after its call: the call's line is at address - 1.
        lookup = address if index == 0 else address - 1
        by_file.setdefault(image.debug_path, set()).add(image.debug_base + (lookup - module.base))
    names, problems = collector_names.lookup_many(by_file, deadline - time.monotonic()) if by_file else ({}, [])
    frames = []
    mangled = set()
    for index, (address, how) in enumerate(raw_frames):
        module = dump.module_at(address)
        image = image_for(module) if module else None
        entries = None
        lookup = address if index == 0 else address - 1
        if image is not None and image.debug_path in names:
            entries = names[image.debug_path].get(image.debug_base + (lookup - module.base))
        if image is not None and (not entries or entries[-1][0] is None):
            # Code without debug information (the static C++ runtime): the symbol table's name.
            fn = image.pe.function_at(lookup - module.base)
            symbol = image.symbols.symbol_at(lookup - module.base, fn[0]) if fn else None
            if symbol:
                entries = [(symbol, None, None)]
                mangled.add(symbol)
        if not entries:
            frames.append(_frame(module, address, how))
            continue
        for depth, entry in enumerate(entries):
            frames.append(_frame(module, address, how, entry, inlined=depth < len(entries) - 1))
    if mangled:
        plain = collector_names.demangle(sorted(mangled), deadline - time.monotonic())
        for frame in frames:
            if frame["function"] in plain:
                frame["function"] = plain[frame["function"]]
    return frames, problems


def signature_of(exception, frames, dump):
    """Exception kind + the top frames in the application's own modules (not system DLLs)."""
    paths = {m.name: m.path for m in dump.modules}
    parts = []
    for frame in frames:
        module = frame["module"]
        if module is None or is_system_module(paths.get(module, "")):
            continue
        function = frame["function"]
        if function and any(mark in function for mark in HANDLER_FUNCTION_MARKS) and not parts:
            continue
        parts.append(function if function else "%s+0x%x" % (module, frame["offset"]))
        if len(parts) == SIGNATURE_FRAMES:
            break
    return " | ".join([exception] + parts)


def group_of(signature):
    return hashlib.sha256(signature.encode("utf-8")).hexdigest()[:16]


def analyse(data, image_for, deadline_seconds=DEFAULT_DEADLINE, max_frames=None):
    """The analysis of one dump's bytes; image_for(module) gives a held image or None."""
    started = time.monotonic()
    deadline = started + deadline_seconds
    try:
        dump = Minidump(data)
        thread_id, context = dump.crash_context()
    except DumpError as e:
        return {"status": "unprocessable", "reason": str(e)}
    cache = {}

    def cached_image(module):
        key = module.base
        if key not in cache:
            try:
                cache[key] = image_for(module)
            except Exception:  # a store file that vanished or changed: the module stays unnamed
                cache[key] = None
        return cache[key]

    walker = Walker(dump, cached_image, deadline) if max_frames is None else Walker(dump, cached_image, deadline, max_frames)
    raw = walker.walk(context)
    frames, problems = name_frames(dump, raw, cached_image, deadline)
    code = dump.exception["code"]
    kind = exception_name(code)
    signature = signature_of(kind, frames, dump)
    # The application's modules (outside the Windows folder) that the store does not hold, or holds
    # without debug information: when their files come the crash is analysed again.
    missing = sorted({m.name for m in dump.modules if not is_system_module(m.path) and (
        cached_image(m) is None or cached_image(m).debug_path is None)})
    return {
        "status": "done",
        "reason": "; ".join(problems) or None,
        "exception": {
            "code": "0x%08X" % code,
            "name": kind,
            "address": "0x%x" % dump.exception["address"],
            "thread_id": thread_id,
            "parameters": ["0x%x" % p for p in dump.exception["parameters"]],
        },
        "stack": frames,
        "stop": walker.stop_reason,
        "signature": signature,
        "group": group_of(signature),
        "missing_symbols": missing,
        "seconds": round(time.monotonic() - started, 4),
    }
