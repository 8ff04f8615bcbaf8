"""The package's own parts, each allowed by name in allowed.tsv with its
reason: every file under debian/, every target debian/rules defines, and
every member of a binary package's control area.  No maintainer script is
allowed unless the table lists it; whatever else is there fails."""

import io
import re
import subprocess
import tarfile
from pathlib import Path

import tsv

TABLE = Path(__file__).resolve().parent / "allowed.tsv"
KINDS = ("debian-file", "rules-target", "control-member")


class NotAllowed(Exception):
    pass


def read(path=TABLE):
    allowed = {k: set() for k in KINDS}
    for number, fields, line in tsv.rows(path):
        if len(fields) != 3 or fields[0] not in KINDS or not fields[1] or not fields[2]:
            raise NotAllowed(f"{path}:{number}: not 'kind<TAB>name<TAB>why' with a known kind: {line!r}")
        allowed[fields[0]].add(fields[1])
    return allowed


def rules_targets(text):
    """The targets a makefile's text defines: each rule's names before its
    colon, continuation lines joined; variable assignments are not rules."""
    text = re.sub(r"\\\n", " ", text)
    found = []
    for line in text.splitlines():
        if not line or line[0] in "\t#" or re.match(r"^\s*(export\s+|override\s+)?[A-Za-z0-9_.]+\s*[:+?!]?=", line):
            continue
        m = re.match(r"^([^:=#]+?)\s*::?(?!=)", line)
        if m:
            found += m.group(1).split()
    return found


def check_tree(tree, allowed):
    """Every file under TREE's debian/ and every target of its debian/rules."""
    tree = Path(tree)
    files = sorted(str(p.relative_to(tree)) for p in (tree / "debian").rglob("*") if not p.is_dir())
    extra = [f for f in files if f not in allowed["debian-file"]]
    if extra:
        raise NotAllowed(f"{', '.join(extra)}: not a file of debian/ that tools/debian_package/allowed.tsv allows")
    targets = [t for t in rules_targets((tree / "debian" / "rules").read_text()) if t not in allowed["rules-target"]]
    if targets:
        raise NotAllowed(f"debian/rules defines {', '.join(targets)}, which tools/debian_package/allowed.tsv does "
                         "not allow as a target")


def check_control(deb, allowed):
    """Every member of the .deb DEB's control area."""
    data = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        members = [m.name for m in tar.getmembers()]
    extra = [m for m in members if m not in allowed["control-member"]]
    if extra:
        raise NotAllowed(f"{Path(deb).name}'s control area holds {', '.join(extra)}, which "
                         "tools/debian_package/allowed.tsv does not allow (no maintainer script is, unless listed)")
    return members
