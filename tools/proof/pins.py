"""The pins: what the proof assumes and what the contracts promise, each a
tab-separated file whose first column says which readings a line holds in
("all", "shipped" or "observed").

  assumptions.tsv  READING  FUNCTION  KIND  PROPERTY   (Frama-C's
                   considered-valid properties, as its table names them)
  promises.tsv     READING  NAME                       (every requires,
                   terminates, assigns and ensures, by Frama-C's names)

  contract.acsl    the whole trusted statement, as Frama-C prints it: the
                   entries of outputs.contract, "(shipped)" or "(observed)"
                   after a name where the entry holds in one reading only

docs/verification.md shows assumptions.tsv and contract.acsl in fenced
blocks, which must be the files as they are."""

import re

from . import outputs, settings


def read(path):
    return [line.split("\t") for line in path.read_text().splitlines() if line]


def pinned(rows, reading):
    """The lines of a pinned list that hold in READING, less that column."""
    return sorted("\t".join(r[1:]) for r in rows if r[0] in ("all", reading))


def assumptions():
    return read(settings.ASSUMPTIONS)


def promises():
    return read(settings.PROMISES)


def contract():
    return settings.CONTRACT.read_text()


def contract_in(text, reading):
    """The pinned contract's entries that hold in READING, by name."""
    scope = re.compile(r" \((shipped|observed)\)$")
    entries = {}
    for name, body in outputs.contract(text).items():
        m = scope.search(name)
        if not m or m.group(1) == reading:
            entries[scope.sub("", name)] = body
    return entries


def fenced_block(markdown_text, name):
    """The lines of the ```NAME block of a Markdown text, or None."""
    lines = markdown_text.splitlines()
    try:
        start = lines.index("```" + name) + 1
    except ValueError:
        return None
    end = lines.index("```", start)
    return "\n".join(lines[start:end]) + "\n"
