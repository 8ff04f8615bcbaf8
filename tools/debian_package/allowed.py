"""The package's own parts, each allowed by name in allowed.tsv with its
reason: every file under debian/, every line of debian/rules as make
reads it (its rules' targets, their recipes' lines, and every assignment,
export, include or function call), and every member of a binary
package's control area.  No maintainer script is
allowed unless the table lists it; whatever else is there fails."""

import io
import re
import subprocess
import tarfile
from pathlib import Path

import tsv

TABLE = Path(__file__).resolve().parent / "allowed.tsv"
KINDS = ("debian-file", "rules-target", "rules-recipe", "rules-line", "control-member")


class NotAllowed(Exception):
    pass


def read(path=TABLE):
    allowed = {k: set() for k in KINDS}
    for number, fields, line in tsv.rows(path):
        if len(fields) != 3 or fields[0] not in KINDS or not fields[1] or not fields[2]:
            raise NotAllowed(f"{path}:{number}: not 'kind<TAB>name<TAB>why' with a known kind: {line!r}")
        allowed[fields[0]].add(fields[1])
    return allowed


# An assignment as make reads one, with the directive before it.
ASSIGNMENT = re.compile(r"^((export|unexport|override|private)\s+)*[^\s:#=$()]+\s*(:::=|::=|:=|\+=|\?=|!=|=)")


class NotRules(NotAllowed):
    pass


def rules_lines(text):
    """debian/rules as make reads it: its logical lines, each
    backslash-newline and the blanks around it read as one space (and
    every run of blanks as one), comments and blank lines left out, each
    (kind, text): "rule" for a rule's line, its targets before the colon;
    "recipe" for a line of a rule's recipe, as "TARGETS: COMMAND"; "line"
    for any other (an assignment, an export, an include, a directive, a
    function called alone).  A rule with prerequisites or a recipe on its
    own line, and a recipe before any rule, are refused: no list allows
    them, and they would hide what make runs."""
    found, targets = [], None
    for physical in re.sub(r"[ \t]*\\\n[ \t]*", " ", text).splitlines():
        if not physical.strip():
            continue
        recipe = physical.startswith("\t")
        line = " ".join(physical.split())
        if not recipe and line.startswith("#"):
            continue
        if recipe:
            if targets is None:
                raise NotRules(f"debian/rules: a recipe before any rule: {line!r}")
            found.append(("recipe", f"{targets}: {line}"))
        elif ASSIGNMENT.match(line) or ":" not in line:
            targets = None
            found.append(("line", line))
        else:
            names, _, rest = line.partition(":")
            if rest.strip():
                raise NotRules(f"debian/rules: the rule {line!r} has prerequisites or a recipe on its own line, "
                               "which no list allows")
            targets = " ".join(names.split())
            found.append(("rule", targets))
    return found


def check_tree(tree, allowed):
    """Every file under TREE's debian/, and every line of its debian/rules
    as make reads it: each rule's targets, each line of a recipe and every
    other line (an assignment, export, include or function call)."""
    tree = Path(tree)
    files = sorted(str(p.relative_to(tree)) for p in (tree / "debian").rglob("*") if not p.is_dir())
    extra = [f for f in files if f not in allowed["debian-file"]]
    if extra:
        raise NotAllowed(f"{', '.join(extra)}: not a file of debian/ that tools/debian_package/allowed.tsv allows")
    for kind, line in rules_lines((tree / "debian" / "rules").read_text()):
        if kind == "rule":
            targets = [t for t in line.split() if t not in allowed["rules-target"]]
            if targets:
                raise NotAllowed(f"debian/rules defines {', '.join(targets)}, which tools/debian_package/allowed.tsv "
                                 "does not allow as a target")
        elif line not in allowed[f"rules-{kind}"]:
            raise NotAllowed(f"debian/rules holds the {kind} {line!r} (as make reads it), which "
                             f"tools/debian_package/allowed.tsv does not allow as a rules-{kind}")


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
