"""The shipped-program check: a program a user gets (a preset's installed
bin/loop_ok, the .deb's /usr/bin/loop_ok with its -dbgsym) holds the proved
main and message_write and nothing but the C runtime's own code
(runtime.tsv), and it is the very program that the checked commands link:
byte for byte, in everything the loader maps (same_image).  Its GNU build
ID is only a label, shown to people: a step after the link can rewrite
code and keep the note.  And the files a link reads are the unit's object
and the toolchain's own start-up files and libraries."""

import os
from dataclasses import dataclass
from pathlib import Path

import tsv

from . import elf

RUNTIME = Path(__file__).resolve().parent / "runtime.tsv"
ROLES = ("proved", "function", "entry", ".init_array", ".fini_array", ".preinit_array", "input")


class NotShipped(Exception):
    pass


class NotInput(NotShipped):
    """A file the link reads that it may not."""


class NotAccounted(NotShipped):
    """A byte of code or start-up data that no allowed input put there."""


# The most bytes of padding a compiler puts after a function in its own
# section: less than the 16-byte alignment x86-64 and s390x code takes.
ALIGNMENT_PADDING = 16


@dataclass(frozen=True)
class AllowedSymbol:
    role: str
    name: str
    why: str


def read(path=RUNTIME):
    entries = []
    for number, fields, line in tsv.rows(path):
        if len(fields) != 3 or fields[0] not in ROLES or not fields[2]:
            raise NotShipped(f"{path}:{number}: not 'role<TAB>name<TAB>why' with a known role: {line!r}")
        entries.append(AllowedSymbol(*fields))
    return entries


def names(allowed, role):
    return {a.name for a in allowed if a.role == role}


def judge_program(where, program, symbols, allowed):
    """PROGRAM (an elf.Program) as shipped, with SYMBOLS (the same
    program's symbol table: itself, or its -dbgsym file): raises
    NotShipped unless every function it defines, its entry point and each
    entry of its initialisation and finalisation arrays are allowed.
    Returns its build ID."""
    if not program.build_id:
        raise NotShipped(f"{where} has no GNU build ID, so nothing ties it to a checked link")
    if symbols.build_id != program.build_id:
        raise NotShipped(f"{where}'s symbols are of build {symbols.build_id}, not of the program's {program.build_id}")
    if not symbols.functions:
        raise NotShipped(f"{where} comes with no symbol table to read its functions from")
    functions = names(allowed, "proved") | names(allowed, "function")
    extra = sorted({n for ns in symbols.functions.values() for n in ns} - functions)
    if extra:
        raise NotShipped(f"{where} defines functions that are neither the proved ones nor the C runtime's "
                         f"(tools/proof/runtime.tsv): {', '.join(extra)}")
    entry = set(symbols.labels.get(program.entry, ()))
    if not entry & names(allowed, "entry"):
        raise NotShipped(f"{where}'s entry point {program.entry:#x} is {', '.join(sorted(entry)) or 'no symbol'}, "
                         f"not {', '.join(sorted(names(allowed, 'entry')))}")
    for array, addresses in sorted(program.arrays.items()):
        for address in addresses:
            there = set(symbols.functions.get(address, ()))
            if not there & names(allowed, array):
                raise NotShipped(f"{where}'s {array} calls {', '.join(sorted(there)) or hex(address)} at start-up "
                                 f"or exit, which tools/proof/runtime.tsv does not allow there")
    return program.build_id


def judge_inputs(where, inputs, own, library_dirs, allowed):
    """INPUTS, (as named, resolved) pairs of every file the link read (the
    linker's own trace): OWN, the unit's object, and otherwise a start-up
    file or library that runtime.tsv names, from one of the toolchain's
    own LIBRARY_DIRS (resolved)."""
    runtime = names(allowed, "input")
    dirs = [str(d).rstrip("/") + "/" for d in library_dirs]
    seen_own = False
    for named, resolved in inputs:
        if named == own:
            seen_own = True
            continue
        if os.path.basename(named) not in runtime and os.path.basename(resolved) not in runtime:
            raise NotInput(f"{where} links loop_ok from {named}, which is neither the unit's object nor a "
                             "start-up file or library that tools/proof/runtime.tsv allows")
        if not any(resolved.startswith(d) for d in dirs):
            raise NotInput(f"{where} links loop_ok with {named} ({resolved}), which is not in the toolchain's "
                             f"own directories: {', '.join(dirs)}")
    if not seen_own:
        raise NotInput(f"{where}'s link of loop_ok does not read the unit's object {own}")


def _first_difference(a, b):
    return next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def same_image(where, program, rebuilt):
    """PROGRAM (an elf.Program, as shipped) loads exactly what REBUILT, the
    program the checked commands link, loads: the same entry point, the
    same sections that the loader maps, each at the same address with the
    same bytes, and the same program headers, each loadable segment with
    the same bytes (what lies between its sections included).  Stripping
    touches none of that, so a stripped program compares with an
    unstripped one.  Raises NotShipped naming the section, or the segment,
    and the first offset at which they differ."""
    def fail(what):
        raise NotShipped(f"{where} is not the program its checked commands link: {what}")
    if program.entry != rebuilt.entry:
        fail(f"its entry point is {program.entry:#x}, the rebuilt program's {rebuilt.entry:#x}")
    ours, theirs = {s.name: s for s in program.loaded}, {s.name: s for s in rebuilt.loaded}
    if list(ours) != list(theirs):
        fail(f"it loads the sections {', '.join(ours)}; the rebuilt program {', '.join(theirs)}")
    for name, s in ours.items():
        r = theirs[name]
        for field in ("type", "flags", "addr", "size"):
            if getattr(s, field) != getattr(r, field):
                fail(f"its section {name} has {field} {getattr(s, field):#x}, the rebuilt program's "
                     f"{getattr(r, field):#x}")
        if s.data != r.data:
            at = _first_difference(s.data, r.data)
            fail(f"its section {name} differs at offset {at:#x} (address {s.addr + at:#x})")
    if len(program.segments) != len(rebuilt.segments):
        fail(f"it has {len(program.segments)} program headers, the rebuilt program {len(rebuilt.segments)}")
    for k, (s, r) in enumerate(zip(program.segments, rebuilt.segments)):
        for field in ("type", "flags", "vaddr", "filesz", "memsz", "align"):
            if getattr(s, field) != getattr(r, field):
                fail(f"its program header {k} has {field} {getattr(s, field):#x}, the rebuilt program's "
                     f"{getattr(r, field):#x}")
        if s.data != r.data:
            at = _first_difference(s.data, r.data)
            inside = next((x.name for x in program.loaded if x.addr <= s.vaddr + at < x.addr + x.size), None)
            fail(f"its loadable segment {k} differs at offset {at:#x} (address {s.vaddr + at:#x}, "
                 f"{'in ' + inside if inside else 'in no section'})")


def same_bytes(where, data, rebuilt):
    """DATA, a program file a build left, is REBUILT, the file the checked
    commands link, byte for byte: what a build leaves after its link (its
    tests ran there) must not differ even where nothing is loaded."""
    if data != rebuilt:
        raise NotShipped(f"{where} is not, byte for byte, the program its checked commands link: it is "
                         f"{len(data):,} bytes, the rebuilt {len(rebuilt):,}, and they differ from offset "
                         f"{_first_difference(data, rebuilt):#x}")


def _start_up(section):
    return section.flags & elf.SHF_EXECINSTR or section.type in elf.SHT_ARRAYS


def judge_map(where, program, outputs, own, allowed):
    """Every byte of every section of PROGRAM (the rebuilt program, with
    its symbol table) that holds code or start-up data (executable, or an
    initialisation or finalisation array) comes, by OUTPUTS (the linker's
    map of its link, linkmap.parse), from the unit's object OWN inside
    main or message_write, from an input file that runtime.tsv names, or
    from the linker's fill between them.  And a function is the proved
    one, or the runtime's, by the file that defined it, not by its name."""
    runtime, proved_names = names(allowed, "input"), names(allowed, "proved")

    def fail(what):
        raise NotAccounted(f"{where}: {what}")

    def from_runtime(piece):
        return os.path.basename(piece.file.split("(")[0]) in runtime and piece.file != own
    proved = [(a, a + n) for name, a, n in program.function_symbols if name in proved_names]
    checked = [s for s in program.loaded if _start_up(s)]
    pieces = []
    for s in checked:
        out = outputs.get(s.name)
        if out is None or (out.addr, out.size) != (s.addr, s.size):
            fail(f"the linker's map places its section {s.name} other than the program holds it")
        at = s.addr
        for p in sorted((p for p in out.pieces if p.size), key=lambda p: p.addr):
            if p.addr != at:
                fail(f"the bytes of {s.name} from {at:#x} to {p.addr:#x} come from no input the linker's map names")
            at = p.addr + p.size
            if p.section == "*fill*":
                continue
            if p.file == own:
                if s.type in elf.SHT_ARRAYS:
                    fail(f"its {s.name} holds {p.size} bytes from the unit's object, which has no start-up code")
                # The piece is a proved function, and at most the padding
                # the compiler aligns a function's section with after it
                # (s390x pads main's 6 bytes to 8).
                ends = [hi for lo, hi in proved if lo == p.addr]
                if not ends or not 0 <= p.addr + p.size - max(ends) < ALIGNMENT_PADDING:
                    fail(f"its {s.name} holds bytes from the unit's object ({p.section} at {p.addr:#x}) outside "
                         "main and message_write: code the proof did not read")
            elif not from_runtime(p):
                fail(f"its {s.name} holds {p.size} bytes ({p.section} at {p.addr:#x}) from {p.file}, which is "
                     "neither the unit's object nor an input tools/proof/runtime.tsv allows")
            pieces.append(p)
        if at != s.addr + s.size:
            fail(f"the bytes of {s.name} from {at:#x} to {s.addr + s.size:#x} come from no input the linker's map names")
    for name, address, _ in program.function_symbols:
        piece = next((p for p in pieces if p.addr <= address < p.addr + p.size), None)
        if piece is None:
            continue
        if name in proved_names and piece.file != own:
            fail(f"its {name} is defined by {piece.file}, not by the unit's object")
        if name not in proved_names and not from_runtime(piece):
            fail(f"its function {name} is defined by {piece.file}, not by a file of the C runtime that "
                 "tools/proof/runtime.tsv names; a runtime function is the runtime's by the file that defines it")
