"""Reads what one Frama-C run left in its directory: Report's JSON
classification and its table of consolidated statuses, the contracts'
clauses that contract.ml wrote, and Frama-C's exit status.  Nothing
here judges; verdict.py does."""

import csv
import json
import re
from dataclasses import dataclass, field
from pathlib import Path

CLASSIFICATION = "classified.json"
TABLE = "statuses.csv"
CLAUSES = "clauses"
CONTRACT = "contract"
AXIOMS = "axioms"
EXIT_STATUS = "status"
LOG = "log"


@dataclass(frozen=True)
class Entry:
    """One entry of Report's classification.  kind is "property" for an
    unknown, untried or invalid property, "message" for a warning or an
    error of any plug-in."""
    kind: str
    title: str
    descr: str
    where: str
    action: str
    status: str = ""   # unknown, untried or invalid, for a property


@dataclass(frozen=True)
class Status:
    """One row of Report's table of consolidated statuses."""
    where: str
    function: str
    kind: str
    status: str
    property: str


@dataclass
class Run:
    """A run's outputs; classification or table is None when Frama-C
    stopped before writing it."""
    classification: list | None
    table: list | None
    clauses: list = field(default_factory=list)
    contract: dict = field(default_factory=dict)
    axioms: list = field(default_factory=list)
    exit_status: int | None = None
    log: str = ""


def classification(text):
    entries = []
    for e in json.loads(text):
        status = e["classid"].rsplit(".", 1)[-1]
        kind = "property" if status in ("unknown", "untried", "invalid") else "message"
        entries.append(Entry(kind, e.get("title", ""), e.get("descr", ""),
                             f"{e.get('file', '')}:{e.get('line', '')}", e.get("action", ""),
                             status if kind == "property" else ""))
    return entries


def table(text):
    rows = list(csv.reader(text.splitlines(), delimiter="\t"))
    return [Status(f"{r[0]}/{r[1]}:{r[2]}", r[3], r[4], r[5], r[6]) for r in rows[1:] if r]


def clauses(text):
    """Each clause's name, as Frama-C names it, less the verifier's own
    library's."""
    names = set()
    for line in text.splitlines():
        function, path, name = line.split("\t")
        if not path.startswith("FRAMAC_SHARE/"):
            names.add(name)
    return sorted(names)


def contract(text):
    """The entries of a contract text, "--- NAME" and the lines after it,
    as {NAME: text}; a NAME's last word in parentheses, "(shipped)" or
    "(observed)", says which reading it holds in, and is kept.  Lines lose
    their trailing spaces, and blank lines go."""
    entries, name = {}, None
    for line in text.splitlines():
        if line.startswith("--- "):
            name = line[4:].strip()
            entries[name] = []
        elif name is not None and line.strip():
            entries[name].append(line.rstrip())
    return {k: "\n".join(v) for k, v in entries.items()}


def axioms(text):
    """What contract.ml found Frama-C to consider valid among the global
    annotations, as "(global), NAME, property" assumptions."""
    return sorted(line for line in text.splitlines() if line)


def _text(path):
    return path.read_text() if path.is_file() and path.stat().st_size else None


@dataclass(frozen=True)
class Attempt:
    """One prover's attempt at one goal, as WP's log reports it: its
    result (Valid, Unknown for a prover that ran out of steps, Timeout
    for one the wall-clock limit stopped, ...) and, when valid, the steps
    it took."""
    prover: str
    goal: str
    result: str
    steps: int | None


GOAL_LINE = re.compile(r"^\[wp\] \[([^\]]+)\] Goal (typed_\S+) : (\w+)(.*)$", re.M)


def attempts(log):
    """Every attempt WP's log reports, in its order."""
    found = []
    for prover, goal, result, rest in GOAL_LINE.findall(log):
        steps = re.findall(r"\(([0-9]+)\)", rest)
        found.append(Attempt(prover.split()[0], goal, result, int(steps[-1]) if steps and result == "Valid" else None))
    return found


def read_run(directory):
    d = Path(directory)
    c, t = _text(d / CLASSIFICATION), _text(d / TABLE)
    status = _text(d / EXIT_STATUS)
    return Run(classification=classification(c) if c else None,
               table=table(t) if t else None,
               clauses=clauses(_text(d / CLAUSES) or ""),
               contract=contract(_text(d / CONTRACT) or ""),
               axioms=axioms(_text(d / AXIOMS) or ""),
               exit_status=int(status) if status else None,
               log=_text(d / LOG) or "")


def wp_entry(wp, name):
    """NAME's entry in WP's JSON report WP (a dict): its goals by prover,
    or None where WP reports no such property."""
    sections = [*wp.get("wp:functions", {}).values(), *wp.get("wp:axiomatics", {}).values()]
    return next((s[name] for s in sections if name in s), None)


def property_lines(name, entry, log):
    """What tools/prove --property NAME shows of a run: NAME's goals by
    prover, from its WP report ENTRY; the LOG's lines of its goals; and
    every goal printed in the log (-wp-print) that a prover did not
    return Valid, in full."""
    lines = [f"prove: {name}, goals by prover (WP's report):"]
    lines += [f"  {p}: " + ", ".join(f"{v} {k}" for k, v in sorted(entry[p].items()) if k != "rank")
              for p in sorted(k for k in (entry or {}) if k != "wp:main")]
    lines += [f"  {line}" for line in log.splitlines() if f"Goal typed_{name}" in line]
    goal = None
    for line in log.splitlines():
        if line.startswith("Goal "):
            goal, bad = [line], False
        elif goal is not None:
            goal.append(line)
            bad = bad or bool(re.match(r"^Prover .* returns ", line)) and "returns Valid" not in line
            if re.match(r"^-{20,}$", line):
                if bad:
                    lines += goal
                goal = None
    return lines
