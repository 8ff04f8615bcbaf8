"""Figures in the documents.  A figure stands between two marks,
    <!-- figure NAME -->...<!-- /figure -->
on one line or over several; a directory holds one file a figure, its name
the figure's, its content the text to show."""

import re
from pathlib import Path

MARK = re.compile(r"(<!-- figure ([a-z0-9-]+) -->)(.*?)(<!-- /figure -->)", re.S)


class FigureError(Exception):
    pass


def read_figures(directory):
    return {p.name: p.read_text().removesuffix("\n")
            for p in sorted(Path(directory).iterdir()) if not p.name.startswith(".")}


def put(figures, text, check=False, document="document"):
    """TEXT with every mark's figure from FIGURES, the names used, and (when
    CHECK) one complaint for each figure TEXT shows otherwise.  Without
    CHECK, a mark whose figure FIGURES lacks is an error; with it, such a
    mark is left as it is (CI checks only the figures that do not depend
    on the machine)."""
    used, stale = set(), []

    def one(m):
        opening, name, old, closing = m.groups()
        if name not in figures:
            if not check:
                raise FigureError(f"{document} shows figure {name}, which the figures do not hold")
            return m.group(0)
        used.add(name)
        want = f"\n{figures[name]}\n" if old.startswith("\n") else figures[name]
        if check and old != want:
            stale.append(f"figure {name} in {document} is stale:\n  the document says: {old.strip(chr(10))}\n"
                         f"  measured:          {figures[name]}")
        return opening + want + closing

    return MARK.sub(one, text), used, stale


def put_into(directory, documents, check=False):
    """Writes (or checks) DIRECTORY's figures into DOCUMENTS; the stale
    figures' complaints.  Every figure must stand in some document."""
    figures = read_figures(directory)
    used, stale = set(), []
    for doc in documents:
        doc = Path(doc)
        body = doc.read_text()
        new, u, s = put(figures, body, check, str(doc))
        used |= u
        stale += s
        if not check and new != body:
            doc.write_text(new)
    unused = sorted(set(figures) - used)
    if unused:
        raise FigureError(f"no document shows figure {unused[0]}")
    return stale
