"""The project's tables: tab-separated, one entry a line, with blank lines
and # comments left out."""

from pathlib import Path


def rows(path):
    """(line number, fields, line) for each entry of the table at PATH."""
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if line.strip() and not line.startswith("#"):
            yield number, line.split("\t"), line
