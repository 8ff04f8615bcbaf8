"""The linker's own map of a link (ld's -Map): for each output section,
its address and size and the pieces it is made of, each an input section
of a named file (an archive's member as ARCHIVE(MEMBER)) or fill between
them.  What the shipped-program check accounts every code byte by."""

import re
from dataclasses import dataclass, field

START = "Linker script and memory map"
# An output section begins at the line's start, an input section or a fill
# one space in, each with its address and size (an input section's file
# after them); the map's other lines (patterns, symbols, LOAD, OUTPUT,
# /DISCARD/) are neither.  A name too long for its column leaves the rest
# to the next line.
OUTPUT = re.compile(r"^([.\w$@-]\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$")
PIECE = re.compile(r"^ ([^\s(]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)(?:\s+(.*?))?\s*$")
LONG_NAME = re.compile(r"^( ?[^\s*]\S*)\n(?=[ \t]+0x)", re.M)


class NotAMap(Exception):
    pass


@dataclass(frozen=True)
class Piece:
    section: str    # the input section's name, or "*fill*"
    addr: int
    size: int
    file: str       # "" for fill


@dataclass
class Output:
    name: str
    addr: int
    size: int
    pieces: list = field(default_factory=list)


def parse(text):
    """{output section name: Output} of a map's text.  An output section
    the map places twice is no map this check can read."""
    _, found, body = text.partition(START)
    if not found:
        raise NotAMap(f"not a linker map: no line {START!r}")
    outputs, current = {}, None
    for line in LONG_NAME.sub(r"\1", body).splitlines():
        if m := OUTPUT.match(line):
            if m.group(1) in outputs:
                raise NotAMap(f"the linker's map places its section {m.group(1)} twice")
            current = outputs[m.group(1)] = Output(m.group(1), int(m.group(2), 16), int(m.group(3), 16))
        elif not line.startswith(" "):
            # An output section that holds nothing, or none at all.
            current = None
        elif (m := PIECE.match(line)) and current is not None:
            current.pieces.append(Piece(m.group(1), int(m.group(2), 16), int(m.group(3), 16), m.group(4) or ""))
    return outputs
