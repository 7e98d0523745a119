"""Walking the crashing thread's stack in a minidump with the x64 unwind data of known modules.

A frame is found one of three ways, and says so in "how":
  context  the registers of the exception context (the first frame);
  cfi      the caller, by the unwind data (.pdata/.xdata) of a module whose image we hold;
  scan     a return address found by scanning the stack, when the frame's module has no image
           (a system DLL) or its unwind data gives nothing usable. A scanned value counts only when
           it points into executable code of a held image right after a call instruction.

Every step must move the stack pointer up; the walk stops at a frame limit and at a deadline, so a
looping or corrupt stack ends it rather than hangs it.
"""

import struct
import time

UWOP_PUSH_NONVOL = 0
UWOP_ALLOC_LARGE = 1
UWOP_ALLOC_SMALL = 2
UWOP_SET_FPREG = 3
UWOP_SAVE_NONVOL = 4
UWOP_SAVE_NONVOL_FAR = 5
UWOP_EPILOG = 6
UWOP_SPARE = 7
UWOP_SAVE_XMM128 = 8
UWOP_SAVE_XMM128_FAR = 9
UWOP_PUSH_MACHFRAME = 10
UNW_FLAG_CHAININFO = 4
RSP = 4

MAX_FRAMES = 256
# How far above the stack pointer a scan looks for a return address (in 8-byte slots).
MAX_SCAN_SLOTS = 8192
MAX_CHAIN = 32
# C runtime routines that never call back into the application. A system DLL frame that called
# into a held module (a signal handler, a callback) cannot be one of them, so a stack slot that
# returns from a call to one of them is a leftover of an earlier call, not a frame.
LEAF_IMPORT_PREFIXES = ("mem", "str", "wcs", "_str", "_wcs", "_mem")
LEAF_IMPORTS = {"malloc", "calloc", "realloc", "free", "_errno", "_msize", "_aligned_malloc", "_aligned_free"}


def is_leaf_import(called):
    if called is None:
        return False
    name = called[1]
    return name in LEAF_IMPORTS or name.startswith(LEAF_IMPORT_PREFIXES)


class UnwindError(Exception):
    pass


def _opcode_slots(op, info):
    if op in (UWOP_PUSH_NONVOL, UWOP_ALLOC_SMALL, UWOP_SET_FPREG, UWOP_PUSH_MACHFRAME):
        return 1
    if op == UWOP_ALLOC_LARGE:
        return 2 if info == 0 else 3
    if op in (UWOP_SAVE_NONVOL, UWOP_SAVE_XMM128, UWOP_EPILOG):
        return 2
    if op in (UWOP_SAVE_NONVOL_FAR, UWOP_SAVE_XMM128_FAR, UWOP_SPARE):
        return 3
    raise UnwindError("unknown unwind operation %d" % op)


def _read_u64(memory, address):
    value = memory.read_u64(address)
    if value is None:
        raise UnwindError("stack memory at 0x%x is not in the dump" % address)
    return value


def virtual_unwind(pe, base, ctx, memory, first):
    """Returns the caller's context of ctx (a frame in the image pe loaded at base), or raises.

    first: ctx is the faulting frame (its rip may sit inside a prologue or on a ret); for callers
    rip is a return address, so the function is looked up at rip - 1 (a call may be a function's
    last instruction).
    """
    rva = ctx.rip - base
    lookup = rva if first else rva - 1
    new = ctx.copy()
    fn = pe.function_at(lookup)
    if fn is None:
        # A leaf function: no unwind data, nothing pushed but the return address.
        new.rip = _read_u64(memory, new.regs[RSP])
        new.regs[RSP] += 8
        return new
    if first:
        code = pe.read_rva(rva, 1)
        if code == b"\xc3":  # on the ret of an epilogue: only the return address is left
            new.rip = _read_u64(memory, new.regs[RSP])
            new.regs[RSP] += 8
            return new
    begin, _end, info_rva = fn
    offset = lookup - begin
    primary = True
    for _ in range(MAX_CHAIN):
        header = pe.read_rva(info_rva, 4)
        if header is None:
            raise UnwindError("unwind info at rva 0x%x is not in the image" % info_rva)
        version_flags, prolog_size, count, frame = header
        version, flags = version_flags & 7, version_flags >> 3
        if version not in (1, 2):
            raise UnwindError("unwind info version %d" % version)
        codes = pe.read_rva(info_rva + 4, 2 * count) if count else b""
        if codes is None:
            raise UnwindError("unwind codes at rva 0x%x are not in the image" % info_rva)
        frame_reg, frame_offset = frame & 0xF, (frame >> 4) * 16
        in_prolog = primary and offset < prolog_size
        # The frame base: the frame register once the prologue has set it, else the stack pointer.
        frame_base = new.regs[RSP]
        if frame_reg:
            set_at = None
            i = 0
            while i < count:
                op, info = codes[2 * i + 1] & 0xF, codes[2 * i + 1] >> 4
                if op == UWOP_SET_FPREG:
                    set_at = codes[2 * i]
                    break
                i += _opcode_slots(op, info)
            if set_at is not None and (not in_prolog or offset >= set_at):
                frame_base = new.regs[frame_reg] - frame_offset
        i = 0
        while i < count:
            at, op, info = codes[2 * i], codes[2 * i + 1] & 0xF, codes[2 * i + 1] >> 4
            slots = _opcode_slots(op, info)
            if i + slots > count:
                raise UnwindError("unwind code runs past its table")
            if in_prolog and at > offset:
                i += slots
                continue
            if op == UWOP_PUSH_NONVOL:
                new.regs[info] = _read_u64(memory, new.regs[RSP])
                new.regs[RSP] += 8
            elif op == UWOP_ALLOC_SMALL:
                new.regs[RSP] += info * 8 + 8
            elif op == UWOP_ALLOC_LARGE:
                if info == 0:
                    new.regs[RSP] += struct.unpack_from("<H", codes, 2 * i + 2)[0] * 8
                else:
                    new.regs[RSP] += struct.unpack_from("<I", codes, 2 * i + 2)[0]
            elif op == UWOP_SET_FPREG:
                new.regs[RSP] = new.regs[frame_reg] - frame_offset
            elif op == UWOP_SAVE_NONVOL:
                new.regs[info] = _read_u64(memory, frame_base + struct.unpack_from("<H", codes, 2 * i + 2)[0] * 8)
            elif op == UWOP_SAVE_NONVOL_FAR:
                new.regs[info] = _read_u64(memory, frame_base + struct.unpack_from("<I", codes, 2 * i + 2)[0])
            elif op == UWOP_PUSH_MACHFRAME:
                sp = new.regs[RSP] + (8 if info else 0)
                new.rip = _read_u64(memory, sp)
                new.regs[RSP] = _read_u64(memory, sp + 24)
                return new
            i += slots
        if not flags & UNW_FLAG_CHAININFO:
            break
        chained = pe.read_rva(info_rva + 4 + 2 * ((count + 1) & ~1), 12)
        if chained is None:
            raise UnwindError("chained unwind info is not in the image")
        info_rva = struct.unpack_from("<III", chained)[2]
        primary = False
    else:
        raise UnwindError("unwind info chain too long")
    new.rip = _read_u64(memory, new.regs[RSP])
    new.regs[RSP] += 8
    return new


def follows_call(pe, rva):
    """Whether the code just before rva ends in a call instruction (E8 rel32, or FF /2)."""
    before = pe.read_rva(rva - 7, 7) if rva >= 7 else None
    if before is None:
        return False
    if before[2] == 0xE8:  # call rel32
        return True
    for length in (2, 3, 4, 5, 6, 7):
        opcode = before[7 - length]
        if opcode == 0xFF and (before[8 - length] >> 3) & 7 == 2:
            return True
    return False


class Walker:
    """Walks one stack. images: module -> image (with .pe) or None, cached by the caller."""

    def __init__(self, dump, image_for, deadline, max_frames=MAX_FRAMES):
        self.dump = dump
        self.image_for = image_for
        self.deadline = deadline
        self.max_frames = max_frames
        self.stop_reason = None

    def _image(self, address):
        module = self.dump.module_at(address)
        if module is None:
            return None, None
        return module, self.image_for(module)

    def _is_return_address(self, value, from_unheld, callback):
        module, image = self._image(value)
        if image is None:
            return False
        pe = image.pe
        rva = value - module.base
        if not (pe.is_code(rva) and follows_call(pe, rva)):
            return False
        if from_unheld:
            # Leaving a frame of a module we hold no image of: its caller called into that module,
            # by an import or indirectly. A direct call to the held module's own code (not an
            # import thunk) is a leftover of an earlier call.
            target = pe.direct_call_target(rva)
            if target is not None and pe.is_code(target) and pe.import_called_at(rva) is None:
                return False
        return not (callback and is_leaf_import(pe.import_called_at(rva)))

    def _scan(self, ctx, start, from_unheld=False, callback=False):
        """The next frame by a checked stack scan from address start, or None.

        from_unheld: the frame being left is in a module without an image. callback: it was
        entered from a held module's code (a system DLL that called back into the application),
        so calls of leaf runtime routines do not count."""
        top = self.dump.range_end(start)
        if top is None:
            return None
        slot = start
        for _ in range(MAX_SCAN_SLOTS):
            if slot + 8 > top:
                return None
            value = self.dump.read_u64(slot)
            if value is not None and self._is_return_address(value, from_unheld, callback):
                new = ctx.copy()
                new.rip = value
                new.regs[RSP] = slot + 8
                return new
            slot += 8
        return None

    def walk(self, ctx):
        """List of (address, how) of the stack's frames, innermost first."""
        frames = []
        how = "context"
        previous_held = False
        while True:
            if len(frames) >= self.max_frames:
                self.stop_reason = "frame limit (%d)" % self.max_frames
                break
            if time.monotonic() > self.deadline:
                self.stop_reason = "deadline"
                break
            first = not frames
            if ctx.rip == 0 and not first:
                self.stop_reason = "end of stack"
                break
            frames.append((ctx.rip, how))
            module, image = self._image(ctx.rip)
            new = None
            if image is not None:
                try:
                    new = virtual_unwind(image.pe, module.base, ctx, self.dump, first)
                    how = "cfi"
                except UnwindError:
                    new = None
                # A return address that leads nowhere known or does not move up is not believed.
                if new is not None and (new.regs[RSP] <= ctx.regs[RSP] or new.rip == 0):
                    new = None
            if new is None:
                # Without usable unwind data the return address is somewhere above the stack
                # pointer; look for it (the first frame: from the stack pointer itself).
                new = self._scan(ctx, ctx.regs[RSP], from_unheld=image is None,
                                 callback=image is None and previous_held and not first)
                how = "scan"
                if new is None:
                    self.stop_reason = "no further return address"
                    break
                if new.regs[RSP] <= ctx.regs[RSP]:
                    self.stop_reason = "stack pointer did not move"
                    break
            previous_held = image is not None
            ctx = new
        return frames
