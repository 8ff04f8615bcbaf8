"""tools/verdict-under-load: the proof's verdict depends on the unit, the
provers and their step budgets, and on nothing of the machine.  It runs
tools/prove on every core of the machine as it is, then four runs side by
side pinned to two cores (taskset -c 0,1), and fails unless each loaded
run's report is the idle run's, reading by reading: Frama-C's
classification, its table of consolidated statuses, the contracts'
clauses, and the summary table.  Then, in a copy whose wall-clock limit a
goal is lowered until it stops goals, the run must end inconclusive
(tools/prove's exit status 4), never "does not hold" and never a pass.
Where the idle run does not prove, its exit status is this one's (3 for
missing package evidence, as tools/prove says it); any other failure is 1.
The copy's main leaves out its assertions of each byte, so that a prover
must find the instances of message_write's quantifier itself, which takes
seconds a goal: no goal of the unit as it is takes long enough.

  tools/verdict-under-load"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import cli, settings
from .outputs import CLASSIFICATION, CLAUSES, TABLE

COMPARED = (CLASSIFICATION, TABLE, CLAUSES)
LOADED_RUNS = 4
LOWERED_SECONDS = 1


def summary_table(output):
    return [line for line in output.splitlines() if line.startswith("|")]


def differences(idle, loaded):
    """What differs between two kept runs (PROVE_KEEP directories) and
    their outputs: [text], empty when the reports are the same.  IDLE and
    LOADED are (directory, output) pairs."""
    (idle_dir, idle_out), (loaded_dir, loaded_out) = idle, loaded
    found = []
    runs = sorted(p.name for p in Path(idle_dir, "tree").glob("run.*"))
    if not runs:
        found.append(f"{idle_dir} holds no reading's run")
    for run in runs:
        for name in COMPARED:
            a, b = Path(idle_dir, "tree", run, name), Path(loaded_dir, "tree", run, name)
            if not b.is_file() or a.read_bytes() != b.read_bytes():
                found.append(f"{run}: {name} differs")
    if summary_table(idle_out) != summary_table(loaded_out):
        found.append("the summary tables differ")
    return found


def prove(root, keep, pin=None):
    """tools/prove of the tree ROOT, its files kept in KEEP, pinned to the
    cores PIN: its exit status and output."""
    argv = [str(Path(root) / "tools" / "prove")]
    if pin:
        argv = ["taskset", "-c", pin, *argv]
    done = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, PROVE_KEEP=str(keep)))
    return done.returncode, done.stdout + done.stderr


def lowered_copy(work):
    """A copy of the tree whose wall-clock limit a goal is LOWERED_SECONDS."""
    copy = Path(work) / "lowered"
    shutil.copytree(settings.ROOT, copy, ignore=shutil.ignore_patterns(".git", "build", "__pycache__"))
    path = copy / "tools" / "proof" / "settings.py"
    text, count = re.subn(r"^RUNAWAY_SECONDS = .*$", f"RUNAWAY_SECONDS = {LOWERED_SECONDS}", path.read_text(),
                          flags=re.M)
    if count != 1:
        raise SystemExit("verdict-under-load: settings.py sets RUNAWAY_SECONDS other than once")
    path.write_text(text)
    unit = copy / settings.UNIT
    text, count = re.subn(r"^ *(/\*@ assert spelled_[0-9]: .*\*/)\n", "", unit.read_text(), flags=re.M)
    if not count:
        raise SystemExit(f"verdict-under-load: {settings.UNIT} asserts no spelled_K for the lowered copy to leave out")
    unit.write_text(text)
    return copy


def main(args):
    if args:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        start = time.monotonic()
        status, out = prove(settings.ROOT, Path(work) / "idle")
        idle_seconds = round(time.monotonic() - start)
        if status != cli.PROVED:
            # Its own status, so that missing evidence (3), a missing tool
            # (2) or an inconclusive run (4) reads as tools/prove's does.
            print(out, f"verdict-under-load: the idle run did not prove (exit status {status}, which is this "
                       "run's)", sep="\n")
            return status
        start = time.monotonic()
        with ThreadPoolExecutor(LOADED_RUNS) as pool:
            loaded = list(pool.map(lambda n: prove(settings.ROOT, Path(work) / f"loaded.{n}", "0,1"),
                                   range(LOADED_RUNS)))
        loaded_seconds = round(time.monotonic() - start)
        ok = True
        for n, (status, output) in enumerate(loaded):
            found = differences((Path(work) / "idle", out), (Path(work) / f"loaded.{n}", output))
            if status != cli.PROVED or found:
                print(f"verdict-under-load: loaded run {n} (exit status {status}) differs from the idle run:",
                      *(f"  {f}" for f in found), sep="\n")
                ok = False
        status, output = prove(lowered_copy(work), Path(work) / "lowered-keep")
        if status != cli.INCONCLUSIVE:
            print(output, f"verdict-under-load: with the wall-clock limit at {LOWERED_SECONDS} s a goal, the run "
                          f"ended with exit status {status}, not {cli.INCONCLUSIVE} (inconclusive)", sep="\n")
            ok = False
        if not ok:
            return 1
    print(f"verdict-under-load: the same report, property by property, on {cli.cores()} cores "
          f"({idle_seconds} s) and in each of {LOADED_RUNS} runs side by side on 2 cores ({loaded_seconds} s); "
          f"with the wall-clock limit at {LOWERED_SECONDS} s a goal, inconclusive (exit status {cli.INCONCLUSIVE})"
          + (f"; the Debian package's builds were NOT checked ({cli.NOT_CHECKED})" if "NOT checked" in out else ""))
    return 0
