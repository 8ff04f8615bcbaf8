"""tools/mutate: mutation testing of the code that decides pass or fail.
Each first-order mutant (mutants.py) of each function targets.tsv names is
run against the project's own tests of that code, in a child process
forked for it, as many at once as the process may use cores; a mutant
survives when every test still passes.  A survivor fails the run unless
allowed.tsv lists it, keyed by its code, with the reason it cannot change
a verdict; an entry that matches no survivor fails it too, so the list
never outlives its reasons.

  tools/mutate           every target
  tools/mutate MODULE    the targets in MODULE alone (proof/verdict.py)"""

import importlib
import importlib.abc
import importlib.util
import io
import os
import re
import resource
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

import tsv

from . import mutants as make

HERE = Path(__file__).resolve().parent
TOOLS = HERE.parent
TARGETS = HERE / "targets.tsv"
ALLOWED = HERE / "allowed.tsv"
# The tests a mutant must fail: the deciding code's own, on recorded
# reports and small texts.
TESTS = ("proof.test_proof", "debian_package.test_debian_package", "shared.test_shared", "documents.test_documents")
# Test classes left out: the proof's page's, which test no target and draw
# a whole page each, many times the rest of the suite's time.  The seeded
# faults' format, which copies every fault's files, runs last, so that most
# mutants fail (failfast) before it.
LEFT_OUT = ("ReportPage",)
LAST = ("SeededFaultFormat",)
PACKAGES = ("proof", "debian_package", "documents", "shared", "tsv")
# A mutant's tests are stopped after this much processor time (a loop
# that never ends), or this much time on the clock (one that waits for
# ever: a lock never freed).  The tests take about a second of either;
# processor time is not stretched by a loaded machine, so the mutants may
# run beside other work.
CPU_SECONDS, CLOCK_SECONDS = 5, 20


class TableError(Exception):
    pass


def targets(path=TARGETS):
    """{module: set of function names or {"*"}}"""
    found = {}
    for number, fields, line in tsv.rows(path):
        if len(fields) != 3 or not fields[2]:
            raise TableError(f"{path}:{number}: not 'module<TAB>functions<TAB>why': {line!r}")
        found.setdefault(fields[0], set()).update(fields[1].split(","))
    return found


def allowed(path=ALLOWED):
    """{mutant key: reason}"""
    found = {}
    for number, fields, line in tsv.rows(path):
        if len(fields) != 6 or not fields[5]:
            raise TableError(f"{path}:{number}: not 'module<TAB>function<TAB>operator<TAB>before<TAB>after<TAB>why'")
        found["\t".join(fields[:5])] = fields[5]
    return found


def selected(targets_, only=None):
    out = []
    for module, functions in sorted(targets_.items()):
        if only and module != only:
            continue
        out += make.mutants(module, (TOOLS / module).read_text(), lambda name, functions=functions: (
            "*" in functions or name in functions or name.split(".")[0] in functions))
    return out


class _Serve(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Serves one module's mutated source in place of its file."""

    def __init__(self, name, source):
        self.name, self.source = name, source

    def find_spec(self, fullname, path, target=None):
        if fullname != self.name:
            return None
        return importlib.util.spec_from_loader(fullname, self, origin=str(TOOLS / self.name.replace(".", "/")))

    def create_module(self, wanted):
        return None

    def exec_module(self, module):
        module.__file__ = str(TOOLS / (self.name.replace(".", "/") + ".py"))
        exec(compile(self.source, module.__file__, "exec"), module.__dict__)


def tests_pass(mutant=None):
    """Runs TESTS, with MUTANT's module in place of the file, in this
    process; whether every test passed."""
    for name in [n for n in sys.modules if n.split(".")[0] in PACKAGES]:
        del sys.modules[name]
    if mutant is not None:
        sys.meta_path.insert(0, _Serve(mutant.module[:-3].replace("/", "."), mutant.source))
    def kept(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                yield from kept(test)
            elif type(test).__name__ not in LEFT_OUT:
                yield test
    tests = list(kept(unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(t) for t in _tests(mutant))))
    # The tests that name the mutated module first: they are the likeliest
    # to fail, and the run stops at the first that does.
    named = re.compile(rf"\b{Path(mutant.module).stem}\." if mutant else r"(?!)")
    suite = unittest.TestSuite(sorted(tests, key=lambda t: (not named.search(_source(type(t))),
                                                             type(t).__name__ in LAST)))
    result = unittest.TextTestRunner(stream=io.StringIO(), failfast=True, verbosity=0).run(suite)
    return result.wasSuccessful() and result.testsRun > 0


def _tests(mutant):
    """The test modules a mutant must fail: its own package's, where it
    is in one (neither package's tests import the other's code), else all."""
    package = mutant.module.split("/")[0] if mutant and "/" in mutant.module else None
    return [t for t in TESTS if package in (None, t.split(".")[0])]


def _classes():
    """{test class name: its source}, of every module of TESTS."""
    found = {}
    for t in TESTS:
        parts = re.split(r"^class (\w+)\b", (TOOLS / (t.replace(".", "/") + ".py")).read_text(), flags=re.M)
        found.update(zip(parts[1::2], parts[2::2]))
    return found


CLASSES = _classes()


def _source(cls):
    return CLASSES.get(cls.__name__, "")


def _child(mutant):
    os.setpgid(0, 0)
    # A mutant's tests, and the processes they start, print what the
    # mutation broke; the verdict is the exit status alone.
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)
    resource.setrlimit(resource.RLIMIT_CPU, (CPU_SECONDS, CPU_SECONDS + 1))
    signal.alarm(CLOCK_SECONDS)
    try:
        survived = tests_pass(mutant)
    except BaseException:
        survived = False
    os._exit(0 if survived else 1)


def wait_for_one(children):
    """(pid, status) of the first of CHILDREN to end, reaping it alone: a
    wait for any child would reap one this process did not fork for a
    mutant (seen on Debian 13's Python 3.13), whose own waiter then fails."""
    while True:
        for pid in children:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return done, status
        time.sleep(0.002)


def survivors(found, jobs):
    """The mutants of FOUND that every test passes, each run in a forked
    child, JOBS at once; a child that runs past CPU_SECONDS of processor
    time or CLOCK_SECONDS of the clock is killed, and counts as caught;
    once it has ended, whatever it started is killed."""
    running, survived, queue = {}, [], list(found)
    survivors.stopped = 0
    while queue or running:
        while queue and len(running) < jobs:
            m = queue.pop(0)
            pid = os.fork()
            if pid == 0:
                _child(m)
            # Each mutant's child leads a process group of its own, set
            # by both sides so that neither waits on the other.
            try:
                os.setpgid(pid, pid)
            except (PermissionError, ProcessLookupError):
                pass
            running[pid] = m
        pid, status = wait_for_one(running)
        m = running.pop(pid)
        # What a killed mutant's tests started (a test's own child, waiting
        # on a lock the mutant never frees) goes with it, so that nothing
        # outlives the run holding its output open.
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
            survived.append(m)
        survivors.stopped += os.WIFSIGNALED(status) and os.WTERMSIG(status) in (signal.SIGALRM, signal.SIGXCPU)
    return survived


def main(args):
    if len(args) > 1 or args[:1] and args[0].startswith("-"):
        print("usage: tools/mutate [MODULE]", file=sys.stderr)
        return 2
    sys.path.insert(0, str(TOOLS))
    start = time.monotonic()
    try:
        targets_, allow = targets(), allowed()
    except TableError as e:
        print(f"mutate: {e}", file=sys.stderr)
        return 2
    only = args[0] if args else None
    if only and only not in targets_:
        print(f"mutate: {only} is not a target in {TARGETS}", file=sys.stderr)
        return 2
    # The tests' programs, built once from the unit for the whole run: no
    # target is in what builds them.
    programs = tempfile.TemporaryDirectory()
    os.environ["LOOP_OK_TEST_PROGRAMS"] = programs.name
    # Each mutant's child imports the project's modules anew: from bytecode
    # compiled once, by the run below, into a directory of this run's, not
    # from source each time (which PYTHONDONTWRITEBYTECODE, where it is
    # set, would make it): 62 ms of imports became about 23.  The mutated
    # module alone is compiled from its source (_Serve).
    sys.dont_write_bytecode = False
    sys.pycache_prefix = os.path.join(programs.name, "bytecode")
    if not tests_pass():
        print(f"mutate: the tests fail on the code as it is: /usr/bin/python3 -m unittest {' '.join(TESTS)} (from tools/)")
        return 1
    found = selected(targets_, only)
    left = survivors(found, len(os.sched_getaffinity(0)))
    new = [m for m in left if m.key not in allow]
    keys = {m.key for m in left}
    modules = {m.module for m in found}
    stale = [k for k in allow if k.split("\t")[0] in modules and k not in keys]
    for m in new:
        print(f"mutate: a mutant survives every test: {m.module}, in {m.function}, {m.operator}: "
              f"`{m.before}` became `{m.after}`; kill it with a test, or allow it in "
              f"tools/mutation/allowed.tsv with the reason it cannot change a verdict:\n  {m.key}")
    for k in stale:
        print(f"mutate: tools/mutation/allowed.tsv allows a mutant that no longer survives (or no longer exists); "
              f"remove it:\n  {k}")
    by_module = {}
    for m in found:
        by_module.setdefault(m.module, [0, 0])[0] += 1
    for m in left:
        by_module[m.module][1] += 1
    for module, (total, alive) in sorted(by_module.items()):
        print(f"mutate: {module}: {total} mutants, {total - alive} killed by the tests, {alive} allowed")
    seconds = round(time.monotonic() - start)
    if new or stale:
        print(f"mutate: {len(new)} survivors not allowed, {len(stale)} stale entries ({seconds} s)")
        return 1
    print(f"mutate: every mutant is killed by the tests or allowed with its reason; "
          f"{len(found) - len(left)} killed ({survivors.stopped} of them stopped, at {CPU_SECONDS} s of processor "
          f"time or {CLOCK_SECONDS} s of the clock), "
          f"{len(left)} allowed ({seconds} s)")
    return 0
