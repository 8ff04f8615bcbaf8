"""What a 64-bit ELF program holds that the shipped-program check reads:
its GNU build ID, its entry point, the functions its symbol table defines,
the addresses in its initialisation and finalisation arrays (through the
relative relocations of a position-independent program), and what the
loader maps: every section it loads and every segment, with their bytes.
Either byte order: s390x is big-endian.  The format is read by
pyelftools; this module only picks out those facts, as numbers."""

import io
import struct
from dataclasses import dataclass
from pathlib import Path

from elftools.common.exceptions import ELFError
from elftools.construct import ConstructError
from elftools.elf import enums
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

SHT_ARRAYS = {14: ".init_array", 15: ".fini_array", 16: ".preinit_array"}
STT_FUNC, STT_SECTION, STT_FILE, STT_GNU_IFUNC = 2, 3, 4, 10
# R_X86_64_RELATIVE, R_AARCH64_RELATIVE, R_390_RELATIVE, by e_machine.
RELATIVE = {62: 8, 183: 1027, 22: 12}
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
PT_LOAD = 1
# The ELF header's fields that say where the section headers are: strip
# rewrites them, and the loader never reads them.
SECTION_HEADER_FIELDS = ((40, 8), (58, 6))   # e_shoff; e_shentsize, e_shnum, e_shstrndx

# pyelftools gives a known type by its name and an unknown one as its
# number; the check compares numbers.  A name is one number whatever the
# machine, so the machines' tables merge.
_NUMBERS = {}
for _table in (enums.ENUM_E_MACHINE, enums.ENUM_SH_TYPE_BASE, enums.ENUM_SH_TYPE_AMD64, enums.ENUM_SH_TYPE_ARM,
               enums.ENUM_SH_TYPE_MIPS, enums.ENUM_P_TYPE_BASE, enums.ENUM_P_TYPE_AARCH64, enums.ENUM_P_TYPE_ARM,
               enums.ENUM_P_TYPE_MIPS, enums.ENUM_ST_INFO_TYPE, enums.ENUM_ST_SHNDX):
    _NUMBERS.update((name, number) for name, number in _table.items() if isinstance(number, int))


def _number(value):
    return value if isinstance(value, int) else _NUMBERS[value]


class NotElf(Exception):
    pass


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
    try:
        return _facts(ELFFile(io.BytesIO(data)), data)
    except (ELFError, ConstructError, KeyError, ValueError) as e:
        raise NotElf(f"{path} is not an ELF file this check can read: {e}") from e


def _facts(f, data):
    machine = _number(f.header.e_machine)
    sections = list(f.iter_sections())

    def kind(s):
        return _number(s.header.sh_type)

    def body(s):
        return b"" if s.header.sh_type == "SHT_NOBITS" else s.data()

    build_id = None
    for s in sections:
        if s.header.sh_type == "SHT_NOTE":
            for n in s.iter_notes():
                if n.n_name == "GNU" and n.n_type == "NT_GNU_BUILD_ID":
                    build_id = n.n_descdata.hex()
    functions, labels, function_symbols = {}, {}, []
    for s in sections:
        if s.header.sh_type != "SHT_SYMTAB":
            continue
        for symbol in s.iter_symbols():
            shndx, type_ = _number(symbol.entry.st_shndx), _number(symbol.entry.st_info.type)
            if shndx == 0 or type_ in (STT_SECTION, STT_FILE):
                continue
            value = symbol.entry.st_value
            labels.setdefault(value, []).append(symbol.name)
            if type_ in (STT_FUNC, STT_GNU_IFUNC):
                functions.setdefault(value, []).append(symbol.name)
                function_symbols.append((symbol.name, value, symbol.entry.st_size))
    relative = {}
    for s in sections:
        if isinstance(s, RelocationSection) and s.is_RELA():
            for r in s.iter_relocations():
                if r.entry.r_info_type == RELATIVE.get(machine):
                    relative[r.entry.r_offset] = r.entry.r_addend
    arrays = {}
    word_format = "<Q" if f.little_endian else ">Q"
    for s in sections:
        if kind(s) in SHT_ARRAYS:
            # An array has its own section type, never NOBITS: its words
            # are in the file, zero where a relocation fills them.
            addr = s.header.sh_addr
            arrays[SHT_ARRAYS[kind(s)]] = [relative.get(addr + 8 * k, word)
                                           for k, (word,) in enumerate(struct.iter_unpack(word_format, s.data()))]
    code = [s.name for s in sections if s.header.sh_flags & SHF_EXECINSTR]
    loaded = tuple(Loaded(s.name, kind(s), s.header.sh_flags, s.header.sh_addr, s.header.sh_size, body(s))
                   for s in sections if s.header.sh_flags & SHF_ALLOC)
    image = bytearray(data)
    for at, size in SECTION_HEADER_FIELDS:
        image[at:at + size] = bytes(size)
    segments = []
    for p in f.iter_segments():
        h = p.header
        type_ = _number(h.p_type)
        segments.append(Segment(type_, h.p_flags, h.p_vaddr, h.p_filesz, h.p_memsz, h.p_align,
                                bytes(image[h.p_offset:h.p_offset + h.p_filesz]) if type_ == PT_LOAD else b""))
    return Program(machine, f.header.e_entry, build_id, functions, labels, arrays, code, loaded, tuple(segments),
                   tuple(function_symbols))
