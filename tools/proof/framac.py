"""One reading's run of Frama-C, its command line built here and nowhere
else.  Phase one: WP with CVC4 on every goal; phase two: WP with Z3 on the
goals of every property left unproved (WP selects them by status); phase
three: Report, whose outputs are the verdict's input.

The modelling choices these options make, each checked:
  - -wp-unalias-vars buffer: WP treats message_write's local buffer as a
    value that no pointer reaches.  only_observer_points.ml checks, in every
    reading, that the one pointer to it ever made is the observer's
    argument, and the observer only reads.
  - main's proof takes message_write's contract at its call; that contract
    is proved in the same run.
  - Report's rule in report-rules.json excludes the one property that
    speaks of no code of the unit: __FC_assert's precondition, never tried
    because nothing calls __FC_assert.
  - The provers are trusted; smoke tests in every reading check that no
    requirement, invariant or assumption contradicts another."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from . import settings
from .outputs import CLASSIFICATION, EXIT_STATUS, LOG, TABLE

WP_REPORT = "wp.json"
TOKENS = "tokens"


def macros(reading, signedness):
    """The preprocessor's options Frama-C reads the unit with in a
    reading: the shipped macros, the observer in the observed reading,
    char's signedness."""
    defs = settings.ship_macros()
    if reading == "observed":
        defs.append("-DMESSAGE_WRITE_OBSERVE")
    if signedness == "unsigned":
        defs.append("-funsigned-char")
    return defs


def _read_options(out, reading, signedness):
    """How Frama-C reads the unit: macros(), and the scripts every run
    loads."""
    defs = macros(reading, signedness)
    # Frama-C compiles each script beside it; each run gets its own copies.
    scripts = [str(shutil.copy(settings.HERE / s, out)) for s in settings.SCRIPTS]
    if signedness == "unsigned":
        scripts.append(str(shutil.copy(settings.HERE / settings.UNSIGNED_SCRIPT, out)))
    cpp = [sys.executable, str(settings.HERE / "keep_tokens.py"), str(out / TOKENS),
           "gcc", "-C", "-E", f"-I{settings.UNIT_DIR}", *defs, "-x", "c"]
    return ["-load-script", ",".join(scripts), "-machdep", "x86_64", "-c11",
            "-cpp-frama-c-compliant", "-cpp-command", " ".join(cpp), settings.UNIT]


def command(out, reading, signedness, selection=None, steps=None, wp_par=2, print_goals=False, cache=None):
    """The whole command line of one reading's proof.  SELECTION, as
    -wp-prop takes it, is given to both phases: the second would otherwise
    try every property that the first did not prove, untried ones
    included.  CACHE, a directory for this pair of budgets, lets WP replay
    a goal another run of the same tools/prove proved or failed with the
    same budgets (an entry holds a result, not its budget).  A list option such as -wp-prover or -wp-prop keeps its
    earlier items through -then unless they are taken out (-NAME)."""
    first_steps, second_steps = steps or (settings.FIRST_STEPS, settings.SECOND_STEPS)
    rules = str(settings.REPORT_RULES)
    if selection:
        rules += "," + str(settings.SELECTION_RULES)
        first = second = [f"-wp-prop={selection}"]
    else:
        first = ["-wp-prop=" + ",".join(f"-{n}" for n in settings.Z3_ONLY)]
        second = ["-wp-prop=" + ",".join(f"+{n}" for n in settings.Z3_ONLY) + f",{settings.WP_CATEGORIES}"]
    unclassified = ["-report-unclassified-warning", "ERROR", "-report-unclassified-error", "ERROR"]
    # A whole reading's smoke tests have a phase and a budget of their own,
    # after the goals, whose selection it keeps: WP schedules no goal of a
    # property already proved, so only the smoke tests (and any goal left
    # unproved) run.  A selection's smoke tests run with its goals.
    smoke = [] if selection else [
        "-then", "-wp", "-wp-smoke-tests", f"-wp-prover=-{settings.SECOND_PROVER},{settings.FIRST_PROVER}",
        "-wp-steps", str(settings.SMOKE_STEPS), "-wp-prop=-@lemma,-@check"]
    return ["frama-c", *_read_options(out, reading, signedness),
            "-report-rules", rules, *unclassified,
            "-wp", "-wp-rte", "-wp-split", "-wp-unalias-vars", "buffer", "-wp-par", str(wp_par),
            *(["-wp-smoke-tests"] if selection else []), "-wp-no-cache-env",
            *(["-wp-cache", "update", "-wp-cache-dir", str(cache)] if cache else []),
            "-wp-timeout", str(settings.RUNAWAY_SECONDS), "-wp-smoke-timeout", str(settings.RUNAWAY_SECONDS),
            "-wp-prover", settings.FIRST_PROVER, "-wp-steps", str(first_steps), *first,
            "-then", "-wp", f"-wp-prover=-{settings.FIRST_PROVER},{settings.SECOND_PROVER}",
            "-wp-steps", str(second_steps), *second, *(["-wp-print"] if print_goals else []),
            "-wp-report-json", str(out / WP_REPORT), *smoke,
            "-then", "-report-classify", "-report-rules", rules, "-report-untried",
            "-report-unclassified-unknown", "ERROR", "-report-unclassified-untried", "ERROR",
            "-report-unclassified-invalid", "ERROR", *unclassified,
            "-report-csv", str(out / TABLE), "-report-output", str(out / CLASSIFICATION)]


def run(tree, out, reading, signedness, read_only=False, env=None, **options):
    """Runs one reading of TREE's unit, in TREE so that Frama-C names the
    unit's files as the tree does; OUT gets its log, exit status, Report's
    classification and table, WP's report, the contracts' clauses and
    Frama-C's preprocessing of the unit, and what contract.ml writes: the
contracts' clauses, the whole contract's text, the axioms.  READ_ONLY:
parse, no proof.  ENV: additions to the environment."""
    out = Path(out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    if read_only:
        argv = ["frama-c", *_read_options(out, reading, signedness)]
    else:
        argv = command(out, reading, signedness, **options)
    # Frama-C resolves the unit's relative path against $PWD, which cwd=
    # alone leaves as this process's.
    tree = Path(tree).resolve()
    env = dict(os.environ, **(env or {}), PWD=str(tree), PROVE_OUT=str(out))
    with open(out / LOG, "w") as log:
        status = subprocess.call(argv, cwd=tree, stdout=log, stderr=subprocess.STDOUT, env=env)
    (out / EXIT_STATUS).write_text(f"{status}\n")
    return status


def messages(out):
    """Frama-C's warnings and errors, each once, for people."""
    text = (Path(out) / LOG).read_text(errors="replace")
    lines = {line for line in text.splitlines()
             if any(w in line for w in ("Warning:", "Error:", "error:", "warning:"))}
    return [f"  frama-c: {line}" for line in sorted(lines)]
