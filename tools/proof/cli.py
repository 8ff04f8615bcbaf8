"""tools/prove's command line: the builds check and the four readings'
proofs, one property alone, or the seeded faults as well.  It prints for
people; the verdicts come from verdict.py, on Frama-C's own reports."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from shared import evidence, source

from . import (arguments, builds, builds_check, faults, framac, needs, outcome, outputs, page, pins, settings, summary,
               tasks, verifier)
from .verdict import headroom, inconclusive, verdict

NOT_CHECKED = "run tools/debian-package first to check them"


def tightest(attempts, budgets, n=3):
    """The N goals proved closest to their prover's budget."""
    proved = [a for a in attempts if a.result == "Valid" and a.steps is not None and a.prover in budgets]
    return sorted(proved, key=lambda a: (-a.steps / budgets[a.prover], a.goal))[:n]


def say(*lines):
    for line in lines:
        print(line, flush=True)


def judged(run_dir, reading, names=()):
    """The verdict on a run directory, against the pins."""
    return verdict(outputs.read_run(run_dir), pins.assumptions(), pins.promises(), pins.contract(), reading, names)


class NotBuildsChecked(Exception):
    """The builds check was not run, since a reading did not pass: one
    that failed (REFUTED), or one the clock alone stopped."""

    def __init__(self, text, refuted):
        super().__init__(text)
        self.refuted = refuted


def failure_lines(failures):
    return [f"  {f.text}" for f in failures]


# Exit statuses: 0 proved; 1 the proof does not hold; 2 a usage error or a
# missing tool; 3 the package builds' evidence asked for is missing or is of
# another tree, found before anything is proved; 4 inconclusive: the
# wall-clock limit stopped goals, and nothing else failed.
PROVED, FAILED, EVIDENCE, INCONCLUSIVE = 0, 1, 3, 4


class MissingEvidence(Exception):
    pass


def cores():
    """The cores this process may run on: its CPU affinity, which taskset,
    cgroups' cpusets and containers set, not the machine's count."""
    return len(os.sched_getaffinity(0))


def package_logs():
    """Where the package builds' logs are read, and whether they were asked
    for: PROVE_PACKAGE_LOGS=DIR requires them (CI sets it), =none leaves
    the package out; unset, build/debian/logs is read when it is there."""
    logs = os.environ.get("PROVE_PACKAGE_LOGS")
    if logs == "none":
        return None, False
    if logs:
        return Path(logs).resolve(), True
    return (settings.PACKAGE_LOGS, False) if settings.PACKAGE_LOGS.is_dir() else (None, False)


class Prover:
    def __init__(self, work):
        self.work = Path(work)
        # PROVE_TASKS=DIR keeps the four readings' prover tasks in DIR, for
        # tools/replay-provers; the faults' runs keep none.
        self.tasks_env = tasks.env(os.environ["PROVE_TASKS"]) if os.environ.get("PROVE_TASKS") else None
        # The tree as the source package holds it, made as tools/debian-package
        # makes it: what is proved is what is shipped.
        dsc, _ = source.make(self.work / "source-package")
        self.pristine = source.extract(dsc, self.work / "pristine")
        self.tracked = source.tracked()
        if self.tracked is not None:
            source.check_tracked(self.pristine, self.tracked)
        self.tree = self.work / "tree"
        copy_source(self.pristine, self.tree)
        self.package_logs, required = package_logs()
        if self.package_logs is not None:
            # Before anything is proved: the evidence is there, and of this tree.
            if not (self.package_logs / "first.sbuild.log").is_file():
                raise MissingEvidence(f"no package build logs in {self.package_logs}")
            try:
                builds.same_source(self.pristine, self.package_logs.parent, self.work / "shipped-source")
            except builds.BuildError as e:
                raise MissingEvidence(f"the package in {self.package_logs.parent} was not built from this tree: {e}")
        self.cores = cores()
        # Readings side by side, and provers at once in each: never more
        # provers than cores.
        self.reading_jobs = min(len(settings.READINGS), self.cores)
        self.wp_par = max(1, self.cores // self.reading_jobs)

    def cache(self, steps=(settings.FIRST_STEPS, settings.SECOND_STEPS)):
        """WP's cache for one pair of budgets, for this run's faults alone:
        never a later run's, and never the plain readings', whose logs
        must show every goal's own steps."""
        path = self.work / f"wp-cache.{steps[0]}.{steps[1]}"
        path.mkdir(exist_ok=True)
        return path

    def reading_dir(self, tree, reading, signedness):
        return Path(tree) / f"run.{reading}.{signedness}"

    def verifier_tokens(self, tree):
        tokens = {}
        for reading, signedness in settings.READINGS:
            path = self.reading_dir(tree, reading, signedness) / framac.TOKENS
            tokens[reading, signedness] = path.read_text() if path.is_file() else ""
        return tokens

    def builds_check(self, tree, read=None):
        """The builds check on TREE, against Frama-C's readings in READ
        (by default TREE itself): what it checked, or Disagreement."""
        read = read or tree
        return builds_check.check(tree, self.verifier_tokens(read), self.package_logs, read)

    def prove_unit(self):
        """Every reading side by side, the builds check on what Frama-C
        read where every reading passed, then each reading's verdict.  Returns whether all passed, and
        the summary's rows."""
        # The builds check runs after the provers: beside them, on two
        # cores, it made the plain proof slower, sharing them with the provers.
        with ThreadPoolExecutor(self.reading_jobs) as pool:
            list(pool.map(lambda r: framac.run(self.tree, self.reading_dir(self.tree, *r), *r,
                                               wp_par=self.wp_par, env=self.tasks_env), settings.READINGS))
        ok = True
        self.page_runs, self.builds_info = [], {"builds": [], "tied": [], "error": None}
        # What the documents' figures are made of, for proof.json: the
        # same facts the lines below say, as data (tools/figures reads it).
        self.figures = {"readings": {}, "summary": [], "headroom": [], "builds_checked": None,
                        "workflows": [], "package_checked": bool(self.package_logs), "judged": [], "verifier": None,
                        "seconds": None, "faults": None}
        try:
            self.figures["verifier"] = verifier.packages()
        except verifier.Unknown as e:
            say(f"prove: the verifier's packages cannot all be named by their .deb's digest: {e}")
        # A reading that does not hold, or that the clock stopped, ships
        # nothing: the builds are checked only of a unit the readings prove,
        # and a proof that fails says so at once.
        failing, refuted = [], False
        for r, s in settings.READINGS:
            out = self.reading_dir(self.tree, r, s)
            failures = judged(out, r)
            if failures:
                failing.append(f"{r} {s}")
                refuted = refuted or not inconclusive(failures, outputs.attempts(outputs.read_run(out).log))
        try:
            if failing:
                raise NotBuildsChecked(f"not checked, since the {', '.join(failing)} reading"
                                       f"{'s do' if len(failing) > 1 else ' does'} not pass (below)", refuted)
            checked, tied, classified, workflows = self.builds_check(self.tree)
            self.builds_info.update(builds=checked, tied=tied, options=classified)
            self.figures["builds_checked"] = list(checked)
            self.figures["workflows"] = list(workflows)
            say(f"prove: builds: the presets that ship a program built, tested and installed as a user does "
                f"(tools/proof/presets.tsv allows every field of CMakePresets.json), each by the steps of "
                f"cmake --workflow --preset (its configure, build and test presets, the commands judged before the "
                f"build) in its own binary directory: {', '.join(workflows)}",
                f"prove: builds: Frama-C reads the unit that every build that ships a program compiles and "
                f"links, with its own commands: {', '.join(checked)}; shipped and observed, every option and "
                "input allowed by tools/proof/options.tsv, every header the unit's own or a packaged system "
                "header, and the unit as C11 and as C++20 holds the same code and data in each",
                "prove: builds: each program shipped loads, byte for byte, what its checked link makes, holding "
                "only the proved functions and the C runtime's (tools/proof/runtime.tsv), every byte of its code "
                "and start-up data put there by the unit's object inside main or message_write or by a file of "
                "the C runtime (the linker's map):", *(f"  {t}" for t in tied))
            if self.package_logs is None:
                say(f"prove: builds: the Debian package's builds NOT checked ({NOT_CHECKED})")
            else:
                # The package's files the check read, by their digests: what
                # tools/debian-package may publish as proved.
                version = source.changelog("Version", root=self.tree)
                self.figures["judged"] = [{"name": f.name, "sha256": evidence.sha256(f)}
                                          for f in builds.judged_files(self.package_logs.parent, version)]
        except (builds_check.Disagreement, NotBuildsChecked) as d:
            say(f"prove: builds: {d}")
            self.builds_info["error"] = str(d)
            # Readings the clock alone stopped leave the run inconclusive,
            # not failed: the builds check they kept from running found
            # nothing.
            ok = ok and isinstance(d, NotBuildsChecked) and not d.refuted
        rows, stopped = [], False
        for reading, signedness in settings.READINGS:
            out = self.reading_dir(self.tree, reading, signedness)
            failures = judged(out, reading)
            tried = outputs.attempts(outputs.read_run(out).log)
            clock = inconclusive(failures, tried)
            self.page_runs.append((f"{reading} {signedness}", out, [f.text for f in failures], clock,
                                   framac.command(out, reading, signedness, wp_par=self.wp_par)))
            if clock:
                say(f"prove: {reading} {signedness} reading: INCONCLUSIVE: the wall-clock limit "
                    f"({settings.RUNAWAY_SECONDS} s a goal) stopped {', '.join(clock)}, and nothing else failed; "
                    "the machine was too slow or too busy to decide, so nothing is proved or refuted")
                stopped = True
            elif failures:
                say(f"prove: {reading} {signedness} reading: not proved; Frama-C's report says:",
                    *failure_lines(failures))
                ok = False
            else:
                table = outputs.read_run(out).table
                counted = {"valid": sum(s.status == "Valid" for s in table),
                           "assumed": sum(s.status == "Considered valid" for s in table)}
                self.figures["readings"][f"{reading} {signedness}"] = counted
                say(f"prove: {reading} {signedness} reading: every property completely validated "
                    f"({counted['valid']} valid, {counted['assumed']} assumed)")
                rows += summary.rows(table, (out / framac.WP_REPORT).read_text(),
                                     f"{reading} {signedness}", settings.budget())
                tight = headroom(tried, settings.BUDGETS)
                if tight:
                    say(f"prove: {reading} {signedness} reading: headroom: goals close to their budget:",
                        *failure_lines(tight))
                    ok = False
                closest = tightest(tried, settings.BUDGETS)
                self.figures["headroom"] += [{"reading": f"{reading} {signedness}", "goal": a.goal,
                                              "prover": a.prover, "steps": a.steps,
                                              "budget": settings.BUDGETS[a.prover]} for a in closest]
                say(f"prove: headroom: {reading} {signedness}: " + "; ".join(
                    f"{a.goal} {a.prover} {a.steps:,} of {settings.BUDGETS[a.prover]:,}" for a in closest))
            say(*framac.messages(out))
        return (PROVED if ok and not stopped else INCONCLUSIVE if ok else FAILED), rows

    def pins_agree_with_documents(self):
        text = (settings.ROOT / "docs" / "verification.md").read_text()
        ok = True
        for block, pin in (("assumptions", settings.ASSUMPTIONS), ("acsl", settings.CONTRACT)):
            if pins.fenced_block(text, block) != pin.read_text():
                say(f"prove: docs/verification.md's ```{block} block is not tools/proof/{pin.name}, "
                    "the pin the verdict compares with; copy the file into it")
                ok = False
        return ok


def property_mode(prover, request):
    name, reading, signedness = request
    out = prover.tree / "run"
    framac.run(prover.tree, out, reading, signedness, wp_par=prover.wp_par, print_goals=True)
    say(*framac.messages(out))
    run = outputs.read_run(out)
    wp_path = out / framac.WP_REPORT
    found = outputs.wp_entry(json.loads(wp_path.read_text()) if wp_path.is_file() else {}, name)
    if found is None and name not in {e.title for e in run.classification or ()}:
        print(f"prove: no property is named {name} in the {reading} {signedness} reading; "
              "names are as the verdict prints them", file=sys.stderr)
        return 2
    say(*outputs.property_lines(name, found, (out / outputs.LOG).read_text(errors="replace")))
    failures = verdict(run, pins.assumptions(), pins.promises(), pins.contract(), reading, (name,))
    if failures:
        say(*failure_lines(failures), f"prove: {name}: not proved ({reading}, char {signedness})")
        return 1
    say(f"prove: {name}: completely validated ({reading}, char {signedness})")
    return 0


class FaultRunner:
    """Every seeded fault, as many at once as there are cores, each against
    a baseline: the same selection, with the same budgets, on the unit as
    it is, which must pass the verdict before any fault is judged by it."""

    def __init__(self, prover):
        self.prover = prover
        self.work = prover.work
        # One prover a fault, as many faults at once as there are cores.
        self.jobs = prover.cores
        self.wp_par = 1

    def run_selection(self, tree, selection, out):
        if selection.select == "all":
            return framac.run(tree, out, selection.reading, selection.signedness, wp_par=self.wp_par,
                              cache=self.prover.cache())
        steps = (settings.FAULT_FIRST_STEPS, settings.FAULT_SECOND_STEPS)
        return framac.run(tree, out, selection.reading, selection.signedness, wp_par=self.wp_par,
                          selection=selection.select, steps=steps, cache=self.prover.cache(steps))

    def judge(self, out, selection, names):
        """The complete verdict on a whole reading; on a selection, the one
        on the names a fault expects."""
        return judged(out, selection.reading, () if selection.select == "all" else names)

    def baseline_dir(self, selection):
        return self.work / ("baseline." + re.sub(r"[^a-z0-9_]", "_", str(selection)))

    def check_baseline(self, selection, names):
        out = self.baseline_dir(selection)
        if selection.select == "all":
            # The whole reading: the run before, whose verdict passed.
            shutil.copytree(self.prover.reading_dir(self.prover.tree, selection.reading, selection.signedness), out)
        else:
            self.run_selection(self.prover.tree, selection, out)
        failures = self.judge(out, selection, names)
        if not failures:
            return True, []
        return False, [f"prove: on the unit as it is, [{selection}] does not pass the verdict, "
                       "so no fault can be judged by it:", *failure_lines(failures)]

    def check_fault(self, fault, baselines):
        tree = self.work / f"fault.{fault.name}"
        copy_source(self.prover.pristine, tree)
        try:
            faults.apply(fault, tree)
        except faults.FaultError as e:
            return False, [f"prove: fault {fault.name} no longer applies:", f"  {e}"]
        sel = fault.selection
        where = f"{sel.reading}, char {sel.signedness}"
        if fault.kind == "proves":
            out = tree / "run"
            self.run_selection(tree, faults.Selection(sel.reading, sel.signedness, "all"), out)
            return outcome.of_proves(fault.name, where, judged(out, sel.reading))
        if fault.kind == "builds":
            # Frama-C reads the unit's directory and nothing else of the
            # tree: a fault that leaves it alone is judged against the
            # readings of the unit as it is.
            read = self.prover.tree
            if not builds_check.same_unit(tree, read):
                read = tree
                for reading, signedness in settings.READINGS:
                    framac.run(tree, self.prover.reading_dir(tree, reading, signedness), reading, signedness,
                               read_only=True)
            try:
                self.prover.builds_check(tree, read)
            except builds_check.Disagreement as d:
                return outcome.of_builds_check(fault.name, fault.check, d)
            return outcome.of_builds_check(fault.name, fault.check, None)
        if not baselines[sel]:
            return False, [f"prove: fault {fault.name}: not judged, since its selection does not pass "
                           "on the unit as it is"]
        out = tree / "run"
        self.run_selection(tree, sel, out)
        return outcome.of_caught(fault.name, where, fault.expect, self.judge(out, sel, fault.expect))

    def run(self, seconds):
        self.outcomes = []
        entries = []
        for path in sorted(settings.FAULTS_DIR.glob("*.fault")):
            try:
                entries.append(faults.load(path))
            except faults.FaultError as e:
                say(f"prove: fault {path.stem} cannot be read: {e}")
                return False
        expected = {}
        for f in entries:
            if f.kind == "caught":
                expected.setdefault(f.selection, []).extend(f.expect)
        # The readings faults run no prover: they go beside the others, in a
        # pool of their own, and use the time the provers leave idle.
        checks = [f for f in entries if f.kind == "builds"]
        with ThreadPoolExecutor(self.jobs) as pool, ThreadPoolExecutor(self.jobs) as beside:
            early = {f.name: beside.submit(self.check_fault, f, {}) for f in checks}
            results = dict(zip(expected, pool.map(lambda s: self.check_baseline(s, tuple(expected[s])), expected)))
            for ok, lines in results.values():
                say(*lines)
            baselines = {s: ok for s, (ok, _) in results.items()}
            later = {f.name: pool.submit(self.check_fault, f, baselines) for f in entries if f.kind != "builds"}
            outcomes = [(early.get(f.name) or later[f.name]).result() for f in entries]
        self.outcomes = [{"name": f.name, "kind": f.kind, "seeds": f.seeds, "expect": list(f.expect), "check": f.check,
                          "replacements": [list(r) for r in f.replacements], "ok": ok, "lines": lines}
                         for f, (ok, lines) in zip(entries, outcomes)]
        for ok, lines in outcomes:
            say(*lines)
        if not all(ok for ok, _ in outcomes):
            say("prove: some entries of tools/proof-faults did not behave as listed")
            return False
        self.prover.figures["faults"] = {"entries": len(entries), "seconds": seconds(),
                                         "caught": sum(f.kind != "proves" for f in entries),
                                         "proves": sum(f.kind == "proves" for f in entries)}
        say(f"prove: all {len(entries)} entries of tools/proof-faults behave as listed, "
            f"each against a baseline that passes ({self.prover.figures['faults']['seconds']} s in all)")
        return True


def versions():
    found = {}
    for tool, flag in (("frama-c", "-version"), ("why3", "--version"), ("z3", "--version"), ("cvc4", "--version")):
        done = subprocess.run([tool, flag], capture_output=True, text=True)
        found[tool] = (done.stdout or done.stderr).strip().splitlines()[0] if done.returncode == 0 else "unknown"
    return found


def write_page(prover, verdict, headline, fault_outcomes=()):
    """The run's page and its model, at PROVE_PAGE or under
    build/prove/; returns where."""
    # A tree from the source package or a tarball has no repository, and
    # git may not be installed: the page says so and the run goes on.
    meta = page.meta(verdict, headline, versions(), source.commit(),
                     time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), fault_outcomes, prover.builds_info,
                     getattr(prover, "figures", None))
    previous = os.environ.get("PROVE_PAGE_PREVIOUS")
    if previous:
        meta["previous"] = json.loads(Path(previous).read_text())
    sources = {f"{settings.UNIT_DIR}/{f}": prover.tree / settings.UNIT_DIR / f for f in settings.UNIT_FILES}
    where = Path(os.environ.get("PROVE_PAGE") or settings.ROOT / "build" / "prove" / "proof.html")
    return page.write(where, page.model(page.collect(prover.page_runs, sources, meta)))


def copy_source(pristine, tree):
    """A copy of the source package's tree: what the proof reads and the
    builds it checks are configured from."""
    shutil.copytree(pristine, tree, symlinks=True)


def prerequisites():
    """Every tool the proof and the builds check run, each named with
    the Debian package that provides it, before anything runs
    (needs.py; tools/prove asks first)."""
    lacking = needs.missing()
    if lacking:
        print(needs.advice(lacking), file=sys.stderr)
        return False
    confinement = builds.confinement_problem()
    if confinement:
        print(f"prove: {confinement}", file=sys.stderr)
        return False
    # WP finds provers through why3's configuration; record them once.
    provers = subprocess.run(["why3", "config", "list-provers"], capture_output=True, text=True).stdout
    if not re.search(r"^Z3", provers, re.M) or not re.search(r"^CVC4", provers, re.M):
        subprocess.run(["why3", "config", "detect"], capture_output=True)
    return True


def main(args):
    options, request = arguments.parse(args)
    if not prerequisites():
        return 2
    work = tempfile.mkdtemp()
    try:
        try:
            prover = Prover(work)
        except MissingEvidence as e:
            print(f"prove: {e}; make it with tools/debian-package (some minutes), or leave the package out "
                  "with PROVE_PACKAGE_LOGS=none", file=sys.stderr)
            return EVIDENCE
        except source.LeftOut as e:
            say(f"prove: the tree proved would not be the tree released: {e}")
            return FAILED
        except tasks.TasksError as e:
            print(f"prove: PROVE_TASKS: {e}", file=sys.stderr)
            return 2
        say("prove: source: the tree proved is the source package, which holds every file of the tree"
            + (" and every file git tracks" if prover.tracked else
               "; whether it holds every file git tracks was NOT checked (no git history here; LOOP_OK_GIT_DIR "
               "names it for a copy)"))
        if request:
            return property_mode(prover, request)
        start = time.monotonic()
        seconds = lambda: round(time.monotonic() - start)
        status, rows = prover.prove_unit()
        if status == FAILED:
            say(f"prove: the proof does not hold ({seconds()} s)")
            say(f"prove: page: {write_page(prover, 'failed', 'The proof does not hold')}")
            return FAILED
        if status == INCONCLUSIVE:
            say(f"prove: inconclusive: the wall-clock limit stopped goals before their step budgets ran out; "
                f"run again on a less loaded machine ({seconds()} s)")
            say(f"prove: page: {write_page(prover, 'inconclusive', 'Inconclusive: the clock stopped goals')}")
            return INCONCLUSIVE
        say("prove: what the proof assumes, as Frama-C reports it, pinned in tools/proof/assumptions.tsv "
            "and shown in docs/verification.md:",
            *(f"  {line}" for line in pins.pinned(pins.assumptions(), "observed")))
        if not prover.pins_agree_with_documents():
            return 1
        unchecked = "" if prover.package_logs else f", but the Debian package's builds were NOT checked ({NOT_CHECKED})"
        prover.figures.update(summary=[*summary.HEADER.splitlines(), *rows], seconds=seconds())
        say("prove: summary", summary.HEADER, *rows, f"prove: every check passed{unchecked} ({seconds()} s)")
        proved = "Proved: every property of the four readings" + (
            "" if prover.package_logs else ", the Debian package's builds not checked")
        say(f"prove: page: {write_page(prover, 'proved', proved)}")
        if not options.faults:
            return 0
        runner = FaultRunner(prover)
        ok = runner.run(seconds)
        say(f"prove: page: {write_page(prover, 'proved' if ok else 'failed', proved if ok else 'Proved, but seeded faults did not behave as listed', runner.outcomes)}")
        return 0 if ok else 1
    finally:
        if os.environ.get("PROVE_KEEP"):
            shutil.copytree(work, os.environ["PROVE_KEEP"], dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)
