"""The pins: what the proof assumes and what the contracts promise, each a
tab-separated file whose first column says which readings a line holds in
("all", "shipped" or "observed").

  assumptions.tsv  READING  FUNCTION  KIND  PROPERTY   (Frama-C's
                   considered-valid properties, as its table names them)
  promises.tsv     READING  NAME                       (every requires,
                   terminates, assigns and ensures, by Frama-C's names)

docs/verification.md shows assumptions.tsv in a fenced block, which must be
the file as it is."""

from . import settings


def read(path):
    return [line.split("\t") for line in path.read_text().splitlines() if line]


def pinned(rows, reading):
    """The lines of a pinned list that hold in READING, less that column."""
    return sorted("\t".join(r[1:]) for r in rows if r[0] in ("all", reading))


def assumptions():
    return read(settings.ASSUMPTIONS)


def promises():
    return read(settings.PROMISES)


def fenced_block(markdown_text, name):
    """The lines of the ```NAME block of a Markdown text, or None."""
    lines = markdown_text.splitlines()
    try:
        start = lines.index("```" + name) + 1
    except ValueError:
        return None
    end = lines.index("```", start)
    return "\n".join(lines[start:end]) + "\n"
