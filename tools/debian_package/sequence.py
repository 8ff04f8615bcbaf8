"""tools/debian-package's steps as data, and the small runner that runs
them.  A step is its name, the steps it needs, what it does, and a line
for the usage text; the run's steps are a tuple of them, in the order
the run tells their results (cli.STEPS).  Each step starts once every
step it needs has ended, beside every other whose needs have, and is
given their results alone; one whose need failed, or whose condition
does not hold once its needs have ended, does not run."""

from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable


@dataclass(frozen=True)
class Step:
    name: str
    needs: tuple
    # does(package, done): done maps each step that has ended to its
    # result.  It returns (result, what to say: a line, lines or None).
    does: Callable
    what: str
    # when(package): whether the step runs, asked once its needs ended.
    when: Callable = None
    only: str = ""


def check(steps):
    """STEPS as a run may take them: every name once, and every need a
    step before the one that needs it.  Raises ValueError, naming it."""
    seen = set()
    for s in steps:
        if s.name in seen:
            raise ValueError(f"the step {s.name!r} is named twice")
        missing = [n for n in s.needs if n not in seen]
        if missing:
            raise ValueError(f"the step {s.name!r} needs {missing[0]!r}, which is not a step before it")
        seen.add(s.name)
    return steps


def usage(steps):
    """The steps' lines for the usage text: each one's name, what it does,
    what it needs, and when it runs if not always."""
    width = max(len(s.name) for s in steps)
    return "\n".join(f"  {s.name:<{width}}  {s.what}" + (f" ({s.only})" if s.only else "")
                     + (f"; after {', '.join(s.needs)}" if s.needs else "") for s in steps)


def run(steps, package, say):
    """Runs STEPS for PACKAGE, each as soon as its needs have ended, and
    SAYs each one's lines in the steps' order.  Returns what each step
    that ran returned, by name.  A step that fails raises its exception
    once every step running beside it has ended: the first step in the
    steps' order that failed."""
    check(steps)
    futures, skipped = {}, set()

    def start(step):
        def body():
            needed = {n: futures[n].result()[0] for n in step.needs}
            if step.when and not step.when(package):
                skipped.add(step.name)
                return None, None
            return step.does(package, needed)
        return body

    with ThreadPoolExecutor(len(steps)) as pool:
        for s in steps:
            futures[s.name] = pool.submit(start(s))
        done = {}
        for s in steps:
            result, said = futures[s.name].result()
            if s.name in skipped:
                continue
            done[s.name] = result
            for line in [said] if isinstance(said, str) else said or ():
                say(line)
    return done
