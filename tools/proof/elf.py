"""What a 64-bit ELF program holds that the shipped-program check reads:
its GNU build ID, its entry point, the functions its symbol table defines,
and the addresses in its initialisation and finalisation arrays (through
the relative relocations of a position-independent program).  Either byte
order: s390x is big-endian."""

import struct
from dataclasses import dataclass
from pathlib import Path

SHT_SYMTAB, SHT_NOTE, SHT_RELA, SHT_NOBITS = 2, 7, 4, 8
SHT_ARRAYS = {14: ".init_array", 15: ".fini_array", 16: ".preinit_array"}
STT_FUNC, STT_SECTION, STT_FILE, STT_GNU_IFUNC = 2, 3, 4, 10
NT_GNU_BUILD_ID = 3
# R_X86_64_RELATIVE, R_AARCH64_RELATIVE, R_390_RELATIVE, by e_machine.
RELATIVE = {62: 8, 183: 1027, 22: 12}
SHF_EXECINSTR = 0x4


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


def read(path):
    return parse(Path(path).read_bytes(), path)


def parse(data, path="the program"):
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise NotElf(f"{path} is not a 64-bit ELF file")
    end = "<" if data[5] == 1 else ">"
    (_, machine, _, entry, _, shoff, _, _, _, _, shentsize, shnum, shstrndx) = struct.unpack_from(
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

    functions, labels = {}, {}
    for s in sections:
        if s.type != SHT_SYMTAB:
            continue
        strings = sections[s.link].offset
        table = body(s)
        for at in range(0, len(table), 24):
            st_name, st_info, _, st_shndx, st_value, _ = struct.unpack_from(end + "IBBHQQ", table, at)
            if st_shndx == 0 or st_info & 0xF in (STT_SECTION, STT_FILE):
                continue
            labels.setdefault(st_value, []).append(string(strings, st_name))
            if st_info & 0xF in (STT_FUNC, STT_GNU_IFUNC):
                functions.setdefault(st_value, []).append(string(strings, st_name))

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
    return Program(machine, entry, build_id, functions, labels, arrays, code)
