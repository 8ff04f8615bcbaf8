"""Relative links in Markdown documents: each must name a file that is
there and, after a #, a heading of that file (as an anchor: lower case,
spaces to hyphens, other punctuation dropped)."""

import re
from pathlib import Path

FENCED = re.compile(r"```.*?```", re.S)
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(text):
    found, fenced = set(), False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and (m := re.match(r"^#+\s+(.*?)\s*$", line)):
            found.add(re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-"))
    return found


def broken(document):
    """One complaint for each relative link of DOCUMENT that does not
    resolve."""
    document = Path(document)
    out = []
    for link in LINK.findall(FENCED.sub("", document.read_text())):
        if re.match(r"^[a-z]+:", link):
            continue
        path, _, anchor = link.partition("#")
        target = document if not path else document.parent / path
        if not target.exists():
            out.append(f"{document}: link {link}: no file {target}")
        elif anchor and anchor not in anchors(target.read_text()):
            out.append(f"{document}: link {link}: no heading #{anchor} in {target}")
    return out
