"""What a 64-bit ELF program holds that the shipped-program check reads:
its GNU build ID, its entry point, the functions its symbol table defines,
the addresses in its initialisation and finalisation arrays (through the
relative relocations of a position-independent program), and what the
loader maps: every section it loads and every segment, with their bytes.
Either byte order: s390x is big-endian."""

import struct
from dataclasses import dataclass
from pathlib import Path

SHT_SYMTAB, SHT_NOTE, SHT_RELA, SHT_NOBITS = 2, 7, 4, 8
SHT_ARRAYS = {14: ".init_array", 15: ".fini_array", 16: ".preinit_array"}
STT_FUNC, STT_SECTION, STT_FILE, STT_GNU_IFUNC = 2, 3, 4, 10
NT_GNU_BUILD_ID = 3
# R_X86_64_RELATIVE, R_AARCH64_RELATIVE, R_390_RELATIVE, by e_machine.
RELATIVE = {62: 8, 183: 1027, 22: 12}
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
PT_LOAD = 1
# The ELF header's fields that say where the section headers are: strip
# rewrites them, and the loader never reads them.
SECTION_HEADER_FIELDS = ((40, 8), (58, 6))   # e_shoff; e_shentsize, e_shnum, e_shstrndx


class NotElf(Exception):
    pass


@dataclass(frozen=True)
class Section:
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int
    link: int


@dataclass
class Program:
    machine: int
    entry: int
    build_id: str | None
    functions: dict       # address -> [names] of the defined functions
    labels: dict          # address -> [names] of every defined symbol but sections and files
    arrays: dict          # ".init_array" -> [addresses]
    code_sections: list   # names of the sections that hold instructions
    loaded: tuple = ()    # Loaded sections: what the loader maps of the program
    segments: tuple = ()  # Segments: every program header, with a loadable one's bytes
    function_symbols: tuple = ()  # (name, address, size) of each function the symbol table defines


@dataclass(frozen=True)
class Loaded:
    """A section the program loads (SHF_ALLOC): its bytes as the file holds
    them, or none for one the loader fills with zeros (SHT_NOBITS)."""
    name: str
    type: int
    flags: int
    addr: int
    size: int
    data: bytes


@dataclass(frozen=True)
class Segment:
    """A program header; a loadable one's bytes as the file holds them,
    the ELF header's section-header fields zeroed."""
    type: int
    flags: int
    vaddr: int
    filesz: int
    memsz: int
    align: int
    data: bytes


def read(path):
    return parse(Path(path).read_bytes(), path)


def parse(data, path="the program"):
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise NotElf(f"{path} is not a 64-bit ELF file")
    end = "<" if data[5] == 1 else ">"
    (_, machine, _, entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from(
        end + "HHIQQQIHHHHHH", data, 16)
    raw = [struct.unpack_from(end + "IIQQQQIIQQ", data, shoff + k * shentsize) for k in range(shnum)]
    names = raw[shstrndx][4]

    def string(table_offset, at):
        return data[table_offset + at:data.index(b"\0", table_offset + at)].decode()

    sections = [Section(string(names, r[0]), r[1], r[2], r[3], r[4], r[5], r[6]) for r in raw]

    def body(s):
        return b"" if s.type == SHT_NOBITS else data[s.offset:s.offset + s.size]

    build_id = None
    for s in sections:
        if s.type != SHT_NOTE:
            continue
        notes, at = body(s), 0
        while at + 12 <= len(notes):
            namesz, descsz, kind = struct.unpack_from(end + "III", notes, at)
            name_end = at + 12 + (namesz + 3) // 4 * 4
            if kind == NT_GNU_BUILD_ID and notes[at + 12:at + 12 + namesz] == b"GNU\0":
                build_id = notes[name_end:name_end + descsz].hex()
            at = name_end + (descsz + 3) // 4 * 4

    functions, labels, function_symbols = {}, {}, []
    for s in sections:
        if s.type != SHT_SYMTAB:
            continue
        strings = sections[s.link].offset
        table = body(s)
        for at in range(0, len(table), 24):
            st_name, st_info, _, st_shndx, st_value, st_size = struct.unpack_from(end + "IBBHQQ", table, at)
            if st_shndx == 0 or st_info & 0xF in (STT_SECTION, STT_FILE):
                continue
            labels.setdefault(st_value, []).append(string(strings, st_name))
            if st_info & 0xF in (STT_FUNC, STT_GNU_IFUNC):
                functions.setdefault(st_value, []).append(string(strings, st_name))
                function_symbols.append((string(strings, st_name), st_value, st_size))

    relative = {}
    for s in sections:
        if s.type == SHT_RELA:
            rela = body(s)
            for at in range(0, len(rela), 24):
                offset, info, addend = struct.unpack_from(end + "QQq", rela, at)
                if info & 0xFFFFFFFF == RELATIVE.get(machine):
                    relative[offset] = addend
    arrays = {}
    for s in sections:
        if s.type in SHT_ARRAYS:
            words = body(s)
            arrays[SHT_ARRAYS[s.type]] = [
                relative.get(s.addr + at, struct.unpack_from(end + "Q", words, at)[0] if words else 0)
                for at in range(0, s.size, 8)]
    code = [s.name for s in sections if s.flags & SHF_EXECINSTR]
    loaded = tuple(Loaded(s.name, s.type, s.flags, s.addr, s.size, body(s)) for s in sections if s.flags & SHF_ALLOC)
    image = bytearray(data)
    for at, size in SECTION_HEADER_FIELDS:
        image[at:at + size] = bytes(size)
    segments = []
    for k in range(phnum):
        p_type, p_flags, p_offset, p_vaddr, _, p_filesz, p_memsz, p_align = struct.unpack_from(
            end + "IIQQQQQQ", data, phoff + k * phentsize)
        segments.append(Segment(p_type, p_flags, p_vaddr, p_filesz, p_memsz, p_align,
                                bytes(image[p_offset:p_offset + p_filesz]) if p_type == PT_LOAD else b""))
    return Program(machine, entry, build_id, functions, labels, arrays, code, loaded, tuple(segments),
                   tuple(function_symbols))
