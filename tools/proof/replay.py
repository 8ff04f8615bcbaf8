"""The proof's own prover tasks replayed with another release's provers:
the judgment.  Each task is what Why3 gave a prover in a run of
tools/prove, with the arguments it gave (its step budget among them); a
replay is the result and the steps of each release's prover on it.  A
goal this release's prover proved must be proved by the other's too, with
at least HEADROOM times its steps left as budget, so that the next
release's provers show as a drift in steps, not a broken proof."""

import re
from dataclasses import dataclass

HEADROOM = 2


@dataclass(frozen=True)
class Replay:
    prover: str       # "z3" or "cvc4"
    task: str         # the task's file name
    budget: int       # the steps Why3 allowed
    results: dict     # release -> (result, steps): ("unsat", 1234), ("unknown", None)


def budget(prover, args):
    """The step budget in a prover's command line, as Why3 writes it."""
    m = re.search(r"rlimit=(\d+)" if prover == "z3" else r"--rlimit=(\d+)", " ".join(args))
    if not m:
        raise ValueError(f"no step budget in {prover}'s arguments {' '.join(args)}")
    return int(m.group(1))


def outcome(prover, output):
    """(result, steps) from a prover's output with its statistics."""
    result = next((line.strip() for line in output.splitlines() if line.strip() in ("unsat", "sat", "unknown")),
                  "none")
    m = re.search(r":rlimit-count\s+(\d+)" if prover == "z3" else r"resourceUnitsUsed, (\d+)", output)
    return result, int(m.group(1)) if m else None


def judge(replays, this, other):
    """The tasks THIS release's provers proved that OTHER's do not prove
    with HEADROOM, as lines; and the tightest goal of each release and
    prover, {(release, prover): (ratio, replay)}."""
    failures, tightest = [], {}
    for r in replays:
        result, steps = r.results[this]
        if result != "unsat":
            continue
        for dist in (this, other):
            got, used = r.results[dist]
            ratio = r.budget / used if got == "unsat" and used else 0
            if ratio < HEADROOM:
                failures.append(f"{r.prover} of {dist} on {r.task}: {got}, {used} steps of {r.budget:,}"
                                + ("" if got != "unsat" else f", less than {HEADROOM}x headroom"))
            key = (dist, r.prover)
            if key not in tightest or ratio < tightest[key][0]:
                tightest[key] = (ratio, r)
    return failures, tightest
