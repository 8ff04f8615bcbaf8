"""The verdict: whether one run of Frama-C proves the unit, decided from
Frama-C's own outputs alone.  WP's log decides nothing."""

import difflib
from dataclasses import dataclass

from .pins import contract_in, pinned


@dataclass(frozen=True)
class Failure:
    """key: what failed, for a fault's Expect: line (a property's name,
    Report's title for a message, or "stopped", "status", "assumptions",
    "promises"); text: what failed, in Frama-C's words, with file and line."""
    key: str
    text: str
    # A property that no prover closed (unknown, or valid only under an
    # unknown one), as against invalid, untried or any other failure.
    unknown: bool = False


def _differences(pinned_lines, seen_lines):
    return [("    < " if d[0] == "-" else "    > ") + d[2:]
            for d in difflib.ndiff(pinned_lines, seen_lines) if d[0] in "-+"]


def _contract_failures(pinned_entries, seen):
    """One failure for each entry of the whole contract that differs from
    its pin: a clause or definition changed, added or gone."""
    out = []
    for name in sorted(set(pinned_entries) | set(seen)):
        if name not in seen:
            out.append(f"the contract's {name} is pinned but not in the unit")
        elif name not in pinned_entries:
            out.append(f"the unit's {name} is not pinned:\n" + "\n".join(
                f"    > {line}" for line in seen[name].splitlines()))
        elif seen[name] != pinned_entries[name]:
            out.append(f"the unit's {name} is not as pinned (< pinned only, > in the unit only):\n" +
                       "\n".join(_differences(pinned_entries[name].splitlines(), seen[name].splitlines())))
    return [Failure("contract", text) for text in out]


def verdict(run, assumptions, promises, contract, reading, names=()):
    """The failures of RUN (an outputs.Run) in READING, against the pinned
    ASSUMPTIONS and PROMISES (pins.read rows) and CONTRACT (the pinned
    contract's text); none means proved.  With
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
        failures.append(Failure(e.title, f"{e.title}: {e.descr} ({e.where})", e.status == "unknown"))
    # Every status Report consolidated is Valid or an assumption.  Its table
    # calls a property no prover tried "Ignored": those are judged by the
    # classification, above, where a rule excludes one.
    if not names:
        for s in run.table:
            if s.status not in ("Valid", "Considered valid", "Ignored"):
                failures.append(Failure("status", f"{s.kind} of {s.function}: {s.status} ({s.where}): {s.property}",
                                        s.status in ("Unknown", "Partially proven")))
    # What Frama-C considers valid: the table's, and the axioms, which
    # Report's table does not list.
    assumed = sorted([f"{s.function}\t{s.kind}\t{s.property}" for s in run.table
                      if s.status == "Considered valid"] + run.axioms)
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
    # What the contracts and the logic they use mean, entry by entry.
    failures += _contract_failures(contract_in(contract, reading), run.contract)
    # Frama-C's exit status agrees, or something went unreported.
    if not names and not failures and run.exit_status != 0:
        failures.append(Failure("stopped", f"Frama-C exited with status {run.exit_status}, "
                                           "though its report lists no failure"))
    return failures


def _goals_of(prop, goals):
    return {g for g in goals if g == f"typed_{prop}" or g.startswith(f"typed_{prop}_")}


def inconclusive(failures, attempts):
    """The goals that the wall-clock limit stopped (WP's "Timeout"), when
    they alone can explain FAILURES: every failure is a property no prover
    closed, each such property has a goal left unproved, and every goal
    left unproved was stopped by the clock in some attempt.  Then the
    verdict depends on the machine, and the run is inconclusive, never a
    pass.  Otherwise (none, or a goal that ran out of steps): []."""
    if not failures or not all(f.unknown for f in failures):
        return []
    # A goal any attempt proved is proved: a later phase may try it again
    # (the smoke phase retries every goal of a property left unproved) and
    # fail, which takes nothing from the proof WP keeps.
    tried, proved, stopped = set(), set(), set()
    for a in attempts:
        tried.add(a.goal)
        if a.result == "Valid":
            proved.add(a.goal)
        if a.result == "Timeout":
            stopped.add(a.goal)
    unproved = tried - proved
    if not stopped or not unproved <= stopped:
        return []
    for prop in {f.key for f in failures if f.key != "status"}:
        if not _goals_of(prop, unproved):
            return []
    return sorted(unproved)


def headroom(attempts, budgets):
    """The goals proved with less than twice their steps left as headroom
    under their prover's budget (BUDGETS: {prover: steps}, provers by the
    name WP's log gives them), as failures with key "headroom"."""
    out = []
    for a in attempts:
        budget = budgets.get(a.prover)
        if a.result == "Valid" and a.steps is not None and budget and 2 * a.steps > budget:
            out.append(Failure("headroom", f"{a.goal}: {a.prover} took {a.steps:,} of its {budget:,} steps, "
                                           "less than twice its steps as headroom: give it room (settings.py)"))
    return out
