"""The proof's own prover tasks, kept as WP gives them.  A run of Frama-C
given env() finds Z3 and CVC4 through a Why3 configuration whose provers
are wrappers: each copies the task file (the last argument, an .smt2) and
its arguments into DIR/PROVER/, runs the real prover, keeps what it said
beside them (.out and .err, its output and its errors) and gives Why3
each on its own stream, and its exit status, so the proof's verdict is
the real prover's own.  tools/replay-provers gives the same files to another
release's provers, and reads this release's outcomes from what they
said in the proof itself."""

import os
import shutil
import subprocess
from pathlib import Path

PROVERS = ("z3", "cvc4")
WRAPPER = """#!/bin/sh
for a; do last=$a; done
case "$last" in
*.smt2)
    d="{tasks}/{prover}"; n=$(basename "$last")
    cp "$last" "$d/$n"; printf '%s\\n' "$@" >"$d/$n.args"
    "{real}" "$@" >"$d/$n.out" 2>"$d/$n.err"
    status=$?
    cat "$d/$n.out"; cat "$d/$n.err" >&2
    exit $status ;;
esac
exec {real} "$@"
"""


class TasksError(Exception):
    pass


def env(tasks):
    """The environment's additions that make WP keep its tasks in TASKS,
    which must not exist or be empty: every file there is this run's."""
    tasks = Path(tasks).resolve()
    if tasks.exists() and any(tasks.iterdir()):
        raise TasksError(f"{tasks} is not empty: it would mix another run's tasks with this one's")
    config = tasks / "why3.conf"
    tasks.mkdir(parents=True, exist_ok=True)
    subprocess.run(["why3", "config", "detect"], env=dict(os.environ, WHY3CONFIG=str(config)), check=True,
                   capture_output=True)
    text = config.read_text()
    for prover in PROVERS:
        real = shutil.which(prover)
        (tasks / prover).mkdir()
        wrapper = tasks / f"{prover}.wrapper"
        wrapper.write_text(WRAPPER.format(tasks=tasks, prover=prover, real=real))
        wrapper.chmod(0o755)
        if f'path = "{real}"' not in text:
            raise TasksError(f"why3's configuration in {config} does not name {real}: no wrapper can stand in for it")
        text = text.replace(f'path = "{real}"', f'path = "{wrapper}"')
    config.write_text(text)
    return {"WHY3CONFIG": str(config)}


def said(task):
    """What the prover said of TASK (a file read() names) in the proof's
    own run, its output then its errors; None where the run kept nothing."""
    out, err = Path(f"{task}.out"), Path(f"{task}.err")
    if not (out.is_file() and err.is_file()):
        return None
    return out.read_text(errors="replace") + err.read_text(errors="replace")


def read(tasks):
    """Every task kept in TASKS: [(prover, file, arguments)], by prover
    and name.  None kept for a prover means the wrappers were not called."""
    tasks = Path(tasks)
    found = {p: sorted((tasks / p).glob("*.smt2")) for p in PROVERS}
    empty = [p for p in PROVERS if not found[p]]
    if empty:
        raise TasksError(f"{tasks} holds no task for {', '.join(empty)}: the wrappers were not called")
    return [(p, f, Path(f"{f}.args").read_text().split("\n")[:-1]) for p in PROVERS for f in found[p]]
