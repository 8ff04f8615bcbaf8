"""The verdict: whether one run of Frama-C proves the unit, decided from
Frama-C's own outputs alone.  WP's log decides nothing."""

import difflib
from dataclasses import dataclass

from .pins import pinned


@dataclass(frozen=True)
class Failure:
    """key: what failed, for a fault's Expect: line (a property's name,
    Report's title for a message, or "stopped", "status", "assumptions",
    "promises"); text: what failed, in Frama-C's words, with file and line."""
    key: str
    text: str


def _differences(pinned_lines, seen_lines):
    return [("    < " if d[0] == "-" else "    > ") + d[2:]
            for d in difflib.ndiff(pinned_lines, seen_lines) if d[0] in "-+"]


def verdict(run, assumptions, promises, reading, names=()):
    """The failures of RUN (a report.Run) in READING, against the pinned
    ASSUMPTIONS and PROMISES (pins.read rows); none means proved.  With
    NAMES (a seeded fault's selection), only those properties are judged,
    with every message; the statuses of properties not selected and the
    exit status, which they fail, are not."""
    if run.classification is None or run.table is None:
        errors = [line for line in run.log.splitlines() if "error" in line.lower()][:20]
        return [Failure("stopped", "\n    ".join(
            [f"Frama-C stopped before its report (exit status {run.exit_status}):", *errors]))]
    failures = []
    # Report's classification: unknown, untried and invalid properties, and
    # every warning and error; only the rules' SKIP entries are let through.
    for e in run.classification:
        if e.action == "SKIP" or (names and e.kind == "property" and e.title not in names):
            continue
        failures.append(Failure(e.title, f"{e.title}: {e.descr} ({e.where})"))
    # Every status Report consolidated is Valid or an assumption.  Its table
    # calls a property no prover tried "Ignored": those are judged by the
    # classification, above, where a rule excludes one.
    if not names:
        for s in run.table:
            if s.status not in ("Valid", "Considered valid", "Ignored"):
                failures.append(Failure("status", f"{s.kind} of {s.function}: {s.status} ({s.where}): {s.property}"))
    assumed = sorted(f"{s.function}\t{s.kind}\t{s.property}" for s in run.table
                     if s.status == "Considered valid")
    expected = pinned(assumptions, reading)
    if assumed != expected:
        failures.append(Failure("assumptions", "\n".join(
            ["what Frama-C considers valid is not the pinned assumptions (< pinned only, > assumed only):",
             *_differences(expected, assumed)])))
    expected = pinned(promises, reading)
    if run.clauses != expected:
        failures.append(Failure("promises", "\n".join(
            ["the contracts' clauses are not the pinned promises (< pinned only, > in the unit only):",
             *_differences(expected, run.clauses)])))
    # Frama-C's exit status agrees, or something went unreported.
    if not names and not failures and run.exit_status != 0:
        failures.append(Failure("stopped", f"Frama-C exited with status {run.exit_status}, "
                                           "though its report lists no failure"))
    return failures
