"""The figures of README.md and docs/verification.md: properties validated
in each reading and the proof's summary table, the builds check, the
seeded faults, messages checked exhaustively, fuzz runs, the
ThreadSanitizer run, static analysis, branch coverage and the static
build's instruction count.

  tools/figures              runs every check and writes its figures into
                             the documents
  tools/figures --check DIR  reads the logs a run of CI left in DIR
                             (proof.json: the model tools/prove --faults
                             writes beside its page; model.log:
                             the asan-ubsan tests' output; coverage.log:
                             tools/coverage), measures build/static's
                             program, and fails naming each figure that
                             does not depend on the machine and that the
                             documents show otherwise"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proof import faults

from . import marks

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", ROOT / "docs" / "verification.md"]
CHECKED = ("proof-shipped-signed", "proof-shipped-unsigned", "proof-observed-signed", "proof-observed-unsigned",
           "proof-summary", "headroom", "builds-check", "faults", "model-check", "coverage", "static-instructions",
           "fault-list")


def from_report(model):
    """The proof's figures from the model tools/prove writes beside its
    page (proof.json): its "figures", the facts its verdict lines say, as
    data.  A figure the run did not reach is left out."""
    facts = (model or {}).get("figures") or {}
    figures = {f"proof-{name.replace(' ', '-')}": f"{n['valid']} properties valid, {n['assumed']} assumed"
               for name, n in facts.get("readings", {}).items()}
    if facts.get("builds_checked") and facts.get("package_checked"):
        workflows = facts.get("workflows") or []
        # Named without their version, which the next release changes.
        judged = [re.sub(r"^([a-z-]+)_[0-9][0-9.]*[0-9]", r"\1_VERSION", f["name"]) for f in facts.get("judged") or []]
        figures["builds-check"] = (
            f"the same tokens, code and data in each of the {len(facts['builds_checked'])} builds that ship a "
            "program, shipped and observed; the presets built by their own workflows in "
            + _and([f"`{w}`" for w in workflows]) + f"; the package's {len(judged)} files judged, by SHA-256: "
            + _and([f"`{n}`" for n in judged]))
    if facts.get("summary"):
        figures["proof-summary"] = "\n".join(l for l in "\n".join(facts["summary"]).splitlines() if l.startswith("|"))
    if facts.get("headroom"):
        rows = ["| reading | goal | prover | steps | budget | budget over steps |", "|---|---|---|---|---|---|"]
        for h in facts["headroom"]:
            rows.append(f"| {h['reading']} | `{h['goal']}` | {h['prover']} | {h['steps']:,} | {h['budget']:,} | "
                        f"{h['budget'] / h['steps']:.2f} |")
        figures["headroom"] = "\n".join(rows)
    faults = facts.get("faults")
    if faults:
        keep = "the one that keeps the contracts passes" if faults["proves"] == 1 else \
            f"the {faults['proves']} that keep the contracts pass"
        figures["faults"] = f"{faults['caught']} of {faults['entries'] - faults['proves']} caught; {keep}"
    return figures


def _and(words):
    return ", ".join(words[:-1]) + (" and " if len(words) > 1 else "") + (words[-1] if words else "none")


def fault_list(directory=ROOT / "tools" / "proof-faults"):
    """The table of every seeded fault, from the fault files themselves:
    its name, what it seeds, and what must catch it."""
    rows = ["| fault | what it seeds | what must catch it |", "|---|---|---|"]
    for path in sorted(Path(directory).glob("*.fault")):
        f = faults.load(path)
        where = f"{f.selection.reading} reading, char {f.selection.signedness}"
        if f.kind == "proves":
            caught = f"nothing: it keeps the contracts, and the complete verdict must pass it ({where})"
        elif f.kind == "builds":
            caught = "the builds check" + (f", its `{f.check}` part" if f.check else "")
        else:
            caught = (f"the verdict, on {', '.join(f'`{e}`' for e in f.expect)} ({where}"
                      + ("" if f.selection.select == "all" else f", goals of `{f.selection.select}`") + ")")
        rows.append(f"| `{f.name}` | {f.seeds.replace('|', chr(92) + '|')} | {caught} |")
    return {"fault-list": "\n".join(rows)}


def from_model_log(text):
    runs = re.findall(r"model check: ([0-9]+) messages of 0 to ([0-9]+) bytes, ([0-9]+) failed", text)
    if not runs:
        return {}
    checked, longest, failed = runs[-1]
    return {"model-check": f"{int(checked):,} messages of 0 to {longest} bytes, {failed} failed"}


def from_coverage_log(text):
    for line in text.splitlines():
        f = line.split()
        if f and f[0].endswith("loop_ok.cpp") and len(f) >= 12:
            return {"coverage": f"{int(f[10]) - int(f[11])} of {f[10]} branches, {f[9]} of lines"}
    return {}


def static_instructions():
    """The static program from start to exit, as tools/bench counts it: no
    environment, no arguments, started as ./loop_ok_static from a scratch
    directory (musl's start-up walks the name it was started by, so the
    name is part of the count)."""
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(ROOT / "build" / "static" / "loop_ok", Path(scratch) / "loop_ok_static")
        out = subprocess.run([shutil.which("valgrind"), "--tool=callgrind", "--callgrind-out-file=/dev/null",
                              "./loop_ok_static"], cwd=scratch, env={}, capture_output=True, text=True).stderr
    count = re.search(r"Collected : ([0-9]+)", out)
    return {"static-instructions": f"{count.group(1)} instructions from start to exit"} if count else {}


def machine_independent(logs):
    logs = Path(logs)
    read = lambda name: (logs / name).read_text() if (logs / name).is_file() else ""
    model = json.loads(read("proof.json")) if read("proof.json") else None
    return {**from_report(model), **from_model_log(read("model.log")),
            **from_coverage_log(read("coverage.log")), **static_instructions(), **fault_list()}


def write(figures, directory):
    for name, text in figures.items():
        (Path(directory) / name).write_text(text + "\n")


def check(logs):
    figures = machine_independent(logs)
    missing = [f for f in CHECKED if f not in figures]
    if missing:
        print(f"figures: the logs in {logs} do not give figure {missing[0]}")
        return 1
    with tempfile.TemporaryDirectory() as d:
        write(figures, d)
        stale = marks.put_into(d, DOCUMENTS, check=True)
    if stale:
        print(*stale, sep="\n")
        return 1
    print("figures: the documents show every machine-independent figure as measured")
    return 0


def run(argv, log=None, quiet=False, env=None):
    """Runs ARGV in the tree, ENV added to its environment; its output to
    LOG (and the terminal unless QUIET); a failure stops the run with its
    output."""
    done = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True, env=dict(os.environ, **(env or {})))
    text = done.stdout + done.stderr
    if log:
        Path(log).write_text(text)
    if done.returncode:
        # Its own exit status, so that tools/prove's 3 (evidence missing)
        # and 4 (inconclusive) reach the caller as they are.
        print(f"figures: {' '.join(argv)} failed:\n{text}", file=sys.stderr)
        sys.exit(done.returncode)
    if not quiet:
        print(done.stdout, end="", flush=True)
    return text


def measure_all():
    start = time.monotonic()
    with tempfile.TemporaryDirectory() as logs:
        logs = Path(logs)
        # The documents' readings figure counts the package's builds, so their
        # evidence is required: tools/prove stops at once, naming the
        # command that makes it, when it is missing or of another tree.
        os.environ.setdefault("PROVE_PACKAGE_LOGS", str(ROOT / "build" / "debian" / "logs"))
        # Its prover tasks are the ones replayed below.
        run(["tools/prove", "--faults"], logs / "prove.log", env={"PROVE_TASKS": str(logs / "tasks")})
        shutil.copy(Path(os.environ.get("PROVE_PAGE") or ROOT / "build" / "prove" / "proof.html").with_suffix(
            ".json"), logs / "proof.json")
        facts = json.loads((logs / "proof.json").read_text())["figures"]
        figures = {"proof-time": (f"Here, on {len(os.sched_getaffinity(0))} cores: {facts['seconds']} s for "
                                  f"`tools/prove`, {facts['faults']['seconds']} s for `tools/prove --faults`.")}
        for preset in ("asan-ubsan", "fuzz", "tsan"):
            run(["cmake", "--preset", preset], quiet=True)
            run(["cmake", "--build", "--preset", preset], quiet=True)
        run(["build/asan-ubsan/tests/message_write_test", "--gtest_brief=1", "--gtest_filter=MessageWriteModel.*"],
            logs / "model.log")
        run(["cmake", "--workflow", "--preset", "static"], quiet=True)
        fuzz = subprocess.run(["ctest", "--preset", "fuzz", "-R", "^fuzz\\.", "-V"], cwd=ROOT,
                              capture_output=True, text=True)
        runs = re.findall(r"Done ([0-9]+) runs in [0-9]+ second", fuzz.stdout + fuzz.stderr)
        if fuzz.returncode or not runs:
            sys.exit(f"figures: the fuzz run failed or gave no count:\n{fuzz.stdout}{fuzz.stderr}")
        figures["fuzz"] = f"{int(runs[-1]):,} runs, no failure"
        run(["build/tsan/tests/message_write_test", "--gtest_brief=1", "--gtest_filter=MessageWriteConcurrency.*"],
            logs / "tsan.log", quiet=True)
        figures["tsan"] = "no race reported"
        run(["tools/analyze"], logs / "analyze.log")
        figures["static-analysis"] = "no findings"
        run(["tools/coverage"], logs / "coverage.log")
        run(["tools/replay-provers", "--tasks", str(logs / "tasks"), "--figures", str(logs)], logs / "replay.log")
        figures["prover-replay"] = (logs / "prover-replay").read_text().removesuffix("\n")
        figures.update(machine_independent(logs))
        with tempfile.TemporaryDirectory() as d:
            write(figures, d)
            try:
                marks.put_into(d, DOCUMENTS)
            except marks.FigureError as e:
                sys.exit(f"figures: {e}")
    print(f"figures: written into README.md docs/verification.md ({round(time.monotonic() - start)} s)")
    return 0


def main(args):
    if args[:1] == ["--check"]:
        if len(args) != 2 or not Path(args[1]).is_dir():
            print("usage: tools/figures --check DIR", file=sys.stderr)
            return 2
        return check(args[1])
    if args:
        print("usage: tools/figures [--check DIR]", file=sys.stderr)
        return 2
    return measure_all()
