"""The proof driver's own tests, on recorded reports and small texts; no
Frama-C needed.  Run alone: /usr/bin//usr/bin/python3 -m unittest -v proof.test_proof (from
tools/)."""

import base64
import dataclasses
import gzip
import html
import io
import html.parser as html_parser
import json
import os
import re
import shutil
import subprocess
import struct
import tarfile
import tempfile
import unittest
from unittest import mock
from pathlib import Path

from shared import evidence

from . import (arguments, build_steps, builds, builds_check, cli, elf, faults, linkmap, needs, options, outcome, outputs,
               package_files, page, pins, presets, replay, settings, shipped, tasks, toolchains, under_load, verifier)
from .verdict import Failure, headroom, inconclusive, verdict

FIXTURES = Path(__file__).resolve().parent / "fixtures"

# (case, reading, the names a fault's selection judges, the failures'
# keys).  Every case but "passing" is that run's report with the files of
# its directory in place of passing's.
VERDICTS = [
    ("passing", "shipped", (), []),
    ("unknown", "shipped", (), ["message_write_loop_invariant_chunk_so_far", "status"]),
    ("untried", "shipped", (), ["lemma_position_step"]),
    ("invalid", "shipped", (), ["message_write_assert_contradiction", "status"]),
    ("partially-proven", "shipped", (), ["status"]),
    ("warning", "shipped", (), ["Unclassified Warning (Plugin 'wp')"]),
    ("error", "shipped", (), ["Unclassified Error (Plugin 'kernel')"]),
    ("stopped", "shipped", (), ["stopped"]),
    # Stopped inside Report: its table written, its classification not
    # (Frama-C's "System error", exit status 125).
    ("stopped-in-report", "shipped", (), ["stopped"]),
    # The table's first row is judged like every other.
    ("first-row-fails", "shipped", (), ["status"]),
    ("assumption-added", "shipped", (), ["assumptions"]),
    ("assumption-missing", "shipped", (), ["assumptions"]),
    ("promise-missing", "shipped", (), ["promises"]),
    ("promise-added", "shipped", (), ["promises"]),
    ("exit-status", "shipped", (), ["stopped"]),
    # The contract's meaning: a clause changed under its label, a
    # definition weakened, an entry added or gone.
    ("contract-clause-narrowed", "shipped", (), ["contract"]),
    ("contract-assigns-widened", "shipped", (), ["contract"]),
    ("contract-predicate-weakened", "shipped", (), ["contract"]),
    ("contract-entry-added", "shipped", (), ["contract"]),
    ("contract-entry-gone", "shipped", (), ["contract"]),
    # An axiom is an assumption Report's table does not list.
    ("axiom-assumed", "shipped", (), ["assumptions", "contract"]),
    # On a selection too.
    ("contract-clause-narrowed", "shipped", ("message_write_loop_invariant_chunk_so_far",), ["contract"]),
    # A fault's selection: the property it names fails; one left out of
    # the selection (untried), the statuses and the exit status are not
    # judged; a warning always is.
    ("fault-selection", "shipped", ("message_write_loop_invariant_chunk_so_far",),
     ["message_write_loop_invariant_chunk_so_far"]),
    ("fault-selection", "shipped", ("message_write_loop_invariant_chunk_spelled",), []),
    # An invalid property outside the selection is not the fault's.
    ("invalid", "shipped", ("message_write_loop_invariant_chunk_so_far",), []),
    ("fault-selection-warning", "shipped", ("message_write_loop_invariant_chunk_so_far",),
     ["Unclassified Warning (Plugin 'wp')"]),
    # The pins hold per reading: the observer's assumption and its
    # predicate are pinned for the observed reading alone, and this shipped
    # report lacks them.
    ("passing", "observed", (), ["assumptions", "contract"]),
]


def run_of(case):
    """The run directory of CASE: passing's files, with the case's in their
    place, less those its `absent` lists (files Frama-C did not write)."""
    with tempfile.TemporaryDirectory() as d:
        shutil.copytree(FIXTURES / "passing", d, dirs_exist_ok=True)
        if case != "passing":
            shutil.copytree(FIXTURES / case, d, dirs_exist_ok=True)
        absent = Path(d, "absent")
        if absent.is_file():
            for name in absent.read_text().split():
                Path(d, name).unlink()
            absent.unlink()
        return outputs.read_run(d)


class VerdictOnRecordedReports(unittest.TestCase):
    def test_each_way_a_report_fails_and_the_one_that_passes(self):
        assumptions = pins.read(FIXTURES / "assumptions.tsv")
        promises = pins.read(FIXTURES / "promises.tsv")
        contract = (FIXTURES / "contract.acsl").read_text()
        for case, reading, names, keys in VERDICTS:
            with self.subTest(case=case, names=names):
                failures = verdict(run_of(case), assumptions, promises, contract, reading, names)
                self.assertEqual(
                    sorted({f.key for f in failures}), sorted(keys),
                    f"\nthe report in fixtures/{case} ({reading} reading, names {list(names)}) should fail on "
                    f"{keys or 'nothing'}; the verdict said:\n" + "\n".join(f.text for f in failures))

    def test_a_failure_names_the_property_with_its_file_and_line(self):
        failures = verdict(run_of("unknown"), pins.read(FIXTURES / "assumptions.tsv"),
                           pins.read(FIXTURES / "promises.tsv"), (FIXTURES / "contract.acsl").read_text(), "shipped")
        texts = "\n".join(f.text for f in failures)
        self.assertIn("message_write_loop_invariant_chunk_so_far: Unknown status (message_write/loop_ok.cpp:75)",
                      texts)
        self.assertIn("loop invariant of message_write: Unknown (message_write/loop_ok.cpp:75)", texts)

    def test_a_stopped_run_shows_frama_cs_errors(self):
        failures = verdict(run_of("stopped"), pins.read(FIXTURES / "assumptions.tsv"),
                           pins.read(FIXTURES / "promises.tsv"), (FIXTURES / "contract.acsl").read_text(), "shipped")
        self.assertEqual(len(failures), 1)
        self.assertIn("exit status 1", failures[0].text)
        self.assertIn("message_write/loop_ok.cpp:115: User Error", failures[0].text)
        self.assertNotIn("Parsing message_write", failures[0].text)

    def test_a_changed_clause_is_named_with_what_changed(self):
        failures = verdict(run_of("contract-clause-narrowed"), pins.read(FIXTURES / "assumptions.tsv"),
                           pins.read(FIXTURES / "promises.tsv"), (FIXTURES / "contract.acsl").read_text(), "shipped")
        self.assertEqual(failures[0].text.splitlines(), [
            "the unit's contract of message_write is not as pinned (< pinned only, > in the unit only):",
            "    < requires readable: len > 0 ⇒ \\valid_read(msg + (0 .. len - 1));",
            "    > requires readable: 0 < len ≤ 9 ⇒ \\valid_read(msg + (0 .. len - 1));"])

    def test_the_live_pins_load_as_the_files_hold_them(self):
        here = Path(__file__).resolve().parent
        self.assertEqual(pins.assumptions(), pins.read(here / "assumptions.tsv"))
        self.assertEqual(pins.promises(), pins.read(here / "promises.tsv"))
        self.assertEqual(pins.contract(), (here / "contract.acsl").read_text())
        for rows in (pins.assumptions(), pins.promises()):
            self.assertTrue(rows and all(r[0] in ("all", "shipped", "observed") for r in rows))
        self.assertIn("--- contract of message_write", pins.contract())

    def test_the_documents_show_the_pinned_assumptions_and_contract(self):
        text = (Path(__file__).resolve().parents[2] / "docs" / "verification.md").read_text()
        for block, pin in (("assumptions", "assumptions.tsv"), ("acsl", "contract.acsl")):
            with self.subTest(pin=pin):
                self.assertEqual(pins.fenced_block(text, block),
                                 (Path(__file__).resolve().parent / pin).read_text(),
                                 f"docs/verification.md's ```{block} block is not tools/proof/{pin}")


FAULT = """Seeds: the bound is 3.
Select: chunk_shape
Expect: message_write_assert_chunk_shape, promises

@@ replace message_write/loop_ok.cpp
    int limit = CHUNK_LIMIT;
@@ with
    int limit = 3;
"""


class TheArguments(unittest.TestCase):
    def test_a_property_is_a_name_then_at_most_one_reading_and_one_signedness(self):
        cases = {("x",): ("x", "shipped", "signed"),
                 ("x", "observed"): ("x", "observed", "signed"),
                 ("x", "unsigned", "observed"): ("x", "observed", "unsigned"),
                 ("shipped",): None, ("x", "y"): None, ("x", "shipped", "observed"): None,
                 ("x", "signed", "signed"): None}
        for words, expected in cases.items():
            with self.subTest(words=words):
                self.assertEqual(arguments.property_request(list(words)), expected)

    def test_a_usage_error_exits_2_before_any_work(self):
        for args in (["--property"], ["--property", "signed"], ["--faults", "--property", "x"], ["--faults", "x"]):
            with self.subTest(args=args):
                done = subprocess.run([str(settings.ROOT / "tools" / "prove"), *args], capture_output=True, text=True,
                                      env=dict(os.environ, PATH="/nowhere"))
                # With no PATH, the first step of any work, the check for
                # why3 and the rest, would stop it with their names.
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("usage: tools/prove", done.stderr)
                self.assertNotIn("why3", done.stderr)


class PropertyMode(unittest.TestCase):
    """What tools/prove --property NAME shows of a run, from WP's report
    and its log as WP writes them with -wp-print."""
    WP = {"wp:functions": {"message_write": {"chunk_so_far": {"wp:main": {"total": 3}, "z3": {"total": 2, "valid": 2},
                                                              "qed": {"total": 1, "valid": 1, "rank": 4}}}},
          "wp:axiomatics": {"": {"lemma_x": {"cvc4": {"total": 1, "valid": 1}}}}}
    LOG = ("[wp] [Z3 4.8.12] Goal typed_chunk_so_far_established : Valid (10ms) (1200)\n"
           "[wp] [Z3 4.8.12] Goal typed_other : Valid (10ms) (1200)\n"
           "Goal Preservation of Invariant 'chunk_so_far':\nAssume { x }\nProve: y.\n"
           "Prover Z3 4.8.12 returns Unknown (Qed:1ms) (40000000)\n" + "-" * 40 + "\n"
           "[wp] 1 goal left\n" + "-" * 40 + "\n"
           "Goal Establishment of Invariant 'chunk_so_far':\nProve: true.\n"
           "Prover Qed returns Valid\n" + "-" * 40 + "\n")

    def test_its_goals_by_prover_its_log_lines_and_each_goal_not_proved_in_full(self):
        self.assertEqual(outputs.wp_entry(self.WP, "lemma_x"), {"cvc4": {"total": 1, "valid": 1}})
        self.assertIsNone(outputs.wp_entry(self.WP, "nothing"))
        lines = outputs.property_lines("chunk_so_far", outputs.wp_entry(self.WP, "chunk_so_far"), self.LOG)
        self.assertEqual(lines[:4], [
            "prove: chunk_so_far, goals by prover (WP's report):",
            "  qed: 1 total, 1 valid", "  z3: 2 total, 2 valid",
            "  [wp] [Z3 4.8.12] Goal typed_chunk_so_far_established : Valid (10ms) (1200)"])
        self.assertEqual(lines[4:], ["Goal Preservation of Invariant 'chunk_so_far':", "Assume { x }", "Prove: y.",
                                     "Prover Z3 4.8.12 returns Unknown (Qed:1ms) (40000000)", "-" * 40])


class FaultOutcomes(unittest.TestCase):
    """Whether a seeded fault behaved as its file says, from what its run
    found."""

    WHERE = "shipped, char signed"
    CHUNK = Failure("message_write_loop_invariant_chunk_so_far", "chunk_so_far: Unknown status (loop_ok.cpp:40)",
                    unknown=True)
    STOPPED = Failure("stopped", "WP stopped: the unaliasing check failed")

    def test_a_fault_the_verdict_must_fail_is_caught_only_on_a_property_it_expects(self):
        expect = ("message_write_loop_invariant_chunk_so_far",)
        cases = {"caught": ([self.CHUNK, self.STOPPED], True, "caught (shipped, char signed), on "
                                                              "message_write_loop_invariant_chunk_so_far"),
                 "passed": ([], False, "the verdict passed it"),
                 "another failure": ([self.STOPPED], False, "failed the verdict, but on none of")}
        for case, (failures, ok, said) in cases.items():
            with self.subTest(case):
                got_ok, lines = outcome.of_caught("f", self.WHERE, expect, failures)
                self.assertEqual(got_ok, ok)
                self.assertIn(said, lines[0])
        _, lines = outcome.of_caught("f", self.WHERE, expect, [self.CHUNK])
        self.assertEqual(lines[1:], ["    chunk_so_far: Unknown status (loop_ok.cpp:40)"])

    def test_a_fault_that_keeps_the_contracts_must_pass_the_complete_verdict(self):
        self.assertEqual(outcome.of_proves("limit-1", self.WHERE, []),
                         (True, ["prove: fault limit-1: proves, as it should (shipped, char signed)"]))
        ok, lines = outcome.of_proves("limit-1", self.WHERE, [self.CHUNK])
        self.assertFalse(ok)
        self.assertEqual(lines[1], "  chunk_so_far: Unknown status (loop_ok.cpp:40)")

    def test_a_readings_fault_must_be_caught_by_the_part_it_names(self):
        found = builds_check.Disagreement("the options differ\n  -fshort-enums", check="options")
        cases = {"no part named": ("", found, True), "the part named": ("options", found, True),
                 "another part": ("build-steps", found, False), "passed": ("options", None, False)}
        for case, (check, disagreement, ok) in cases.items():
            with self.subTest(case):
                got_ok, lines = outcome.of_builds_check("f", check, disagreement)
                self.assertEqual(got_ok, ok)
                self.assertEqual(len(lines), 1)
                self.assertNotIn("-fshort-enums", lines[0])


class ProverReplay(unittest.TestCase):
    """A goal this release's prover proves must be proved by the next
    release's with twice its steps left, read from the provers' own
    statistics."""

    def test_results_and_budgets_are_read_from_each_provers_own_words(self):
        self.assertEqual(replay.outcome("z3", "unsat\n(:eliminated-vars 3\n :rlimit-count 602254\n :time 0.1)\n"),
                         ("unsat", 602254))
        self.assertEqual(replay.outcome("cvc4", "unknown\nresource::LemmaStep, 9\n"
                                                "smt::SmtEngine::resourceUnitsUsed, 400012\n"), ("unknown", 400012))
        self.assertEqual(replay.outcome("z3", "timeout\n"), ("none", None))
        self.assertEqual(replay.budget("z3", ["-smt2", "-st", "rlimit=40000000", "f.smt2"]), 40_000_000)
        self.assertEqual(replay.budget("cvc4", ["--stats", "--rlimit=400000", "f.smt2"]), 400_000)
        with self.assertRaises(ValueError):
            replay.budget("cvc4", ["--stats", "f.smt2"])

    def test_a_goal_fails_unless_both_releases_prove_it_with_twice_its_steps_left(self):
        def r(this, other, name="t"):
            return replay.Replay("z3", name, 40_000_000, {"bookworm": this, "trixie": other})
        cases = {"both with room": (r(("unsat", 600_000), ("unsat", 19_999_999)), 0),
                 "next release unknown": (r(("unsat", 600_000), ("unknown", 40_000_001)), 1),
                 "next release tight": (r(("unsat", 600_000), ("unsat", 20_000_001)), 1),
                 "exactly twice": (r(("unsat", 600_000), ("unsat", 20_000_000)), 0),
                 "next release gives up early": (r(("unsat", 600_000), ("unknown", 100)), 1),
                 "this release tight": (r(("unsat", 20_000_001), ("unsat", 600_000)), 1),
                 "not proved here": (r(("unknown", 40_000_001), ("unknown", 40_000_001)), 0)}
        for case, (one, failing) in cases.items():
            with self.subTest(case):
                failures, _ = replay.judge([one], "bookworm", "trixie")
                self.assertEqual(len(failures), failing, failures)
        _, tightest = replay.judge([r(("unsat", 100), ("unsat", 400), "a"), r(("unsat", 200), ("unsat", 300), "b")],
                                   "bookworm", "trixie")
        self.assertEqual(tightest[("bookworm", "z3")][1].task, "b")
        self.assertEqual(tightest[("trixie", "z3")][1].task, "a")
        failures, tightest = replay.judge([r(("unsat", 100), ("unknown", 100), "u"), r(("unsat", 30_000_000),
                                                                                    ("unsat", 100), "t")],
                                          "bookworm", "trixie")
        self.assertEqual(tightest[("trixie", "z3")][0], 0)
        self.assertEqual(failures, ["z3 of trixie on u: unknown, 100 steps of 40,000,000",
                                    "z3 of bookworm on t: unsat, 30000000 steps of 40,000,000, less than 2x headroom"])


class KeptTasks(unittest.TestCase):
    """What WP gives a prover, kept for the replay: the wrapper keeps the
    task and its arguments, and the prover's answer is the real one's."""

    TASK = "(set-option :produce-models false)\n(declare-const x Int)\n(assert (< x x))\n(check-sat)\n"

    def test_a_wrapped_prover_keeps_its_task_and_answers_as_the_real_one(self):
        with tempfile.TemporaryDirectory() as d:
            kept = Path(d) / "kept"
            config = Path(tasks.env(kept)["WHY3CONFIG"]).read_text()
            task = Path(d) / "goal.smt2"
            task.write_text(self.TASK)
            calls = {"z3": ["-smt2", "-st", "rlimit=1000000", str(task)],
                     "cvc4": ["--lang=smt2", "--stats", "--rlimit=100000", str(task)]}
            for prover, argv in calls.items():
                self.assertIn(f'path = "{kept / prover}.wrapper"', config)
                with self.assertRaisesRegex(tasks.TasksError, f"no task for .*{prover}"):
                    tasks.read(kept)
                wrapped = subprocess.run([str(kept / f"{prover}.wrapper"), *argv], capture_output=True, text=True)
                real = subprocess.run([prover, *argv], capture_output=True, text=True)
                self.assertEqual((wrapped.returncode, wrapped.stdout.split("\n")[0]), (real.returncode, "unsat"))
                # Each stream as the real prover's, and both kept for the
                # replay, which reads the steps from them.
                self.assertEqual(replay.outcome(prover, wrapped.stdout + wrapped.stderr),
                                 replay.outcome(prover, real.stdout + real.stderr))
                self.assertEqual(tasks.said(kept / prover / task.name), wrapped.stdout + wrapped.stderr)
                self.assertIsNone(tasks.said(kept / prover / "never-run.smt2"))
            self.assertEqual([(p, f.read_text(), a) for p, f, a in tasks.read(kept)],
                             [(p, self.TASK, argv) for p, argv in calls.items()])
            with self.assertRaisesRegex(tasks.TasksError, "not empty"):
                tasks.env(kept)


class TheClockAndTheBudgets(unittest.TestCase):
    """Runs recorded with the wall-clock limit lowered to 1 s a goal, on a
    loaded core (timeout/: the shipped reading, char unsigned, whose smoke
    phase then retried, at its own budget, every goal of the properties
    left unproved, Z3's proved ones among them), with Z3's budget at
    10,000,000 steps, which main's third byte needs more than (stepout/),
    and at 30,000,000, which it needs more than half of (headroom/)."""

    def judge(self, case):
        run = run_of(case)
        failures = verdict(run, pins.read(FIXTURES / "assumptions.tsv"), pins.read(FIXTURES / "promises.tsv"),
                           (FIXTURES / "contract.acsl").read_text(), "shipped")
        return failures, outputs.attempts(run.log)

    def test_goals_the_clock_stopped_make_the_run_inconclusive_not_a_failure(self):
        failures, attempts = self.judge("timeout")
        self.assertTrue(failures, "a run whose goals the clock stopped is never a pass")
        self.assertIn("typed_main_ensures_nine_bytes_joined_part3", inconclusive(failures, attempts))

    def test_a_goal_once_proved_stays_proved_when_a_later_phase_fails_it(self):
        failures, attempts = self.judge("timeout")
        retried = [a for a in attempts if a.goal == "typed_main_ensures_nine_bytes_joined_part2"]
        self.assertEqual([a.result == "Valid" for a in retried], [True, False], "the fixture's retry is gone")
        stopped = inconclusive(failures, attempts)
        self.assertNotIn("typed_main_ensures_nine_bytes_joined_part2", stopped)
        self.assertIn("typed_main_ensures_nine_bytes_joined_part3", stopped)
        # The same with only the goals never proved in the log: every one of
        # them stopped by the clock, and no other.
        never = [a for a in attempts if not any(b.goal == a.goal and b.result == "Valid" for b in attempts)]
        self.assertEqual(inconclusive(failures, never), stopped)

    def test_a_goal_out_of_steps_is_a_failure_and_not_inconclusive(self):
        failures, attempts = self.judge("stepout")
        self.assertEqual(sorted({f.key for f in failures}), ["main_ensures_nine_bytes_joined", "status"])
        self.assertEqual(inconclusive(failures, attempts), [])

    def test_a_clock_stop_beside_another_failure_is_a_failure(self):
        failures, attempts = self.judge("timeout")
        self.assertEqual(inconclusive(failures + [Failure("assumptions", "an assumption added")], attempts), [])
        # The same property found invalid, not merely unproved.
        invalid = [Failure(f.key, f.text.replace("Unknown", "Invalid")) for f in failures]
        self.assertEqual(inconclusive(invalid, attempts), [])
        # A property left unproved whose goals the log does not show stopped.
        other = Failure("message_write_assert_chunk_shape", "unknown", True)
        self.assertEqual(inconclusive(failures + [other], attempts), [])
        # A goal left unproved that ran out of steps, beside the stopped ones.
        stepped = [outputs.Attempt("Z3", "typed_main_ensures_nine_bytes_joined_part10", "Unknown", None)]
        self.assertEqual(inconclusive(failures, attempts + stepped), [])

    def test_a_goal_with_less_than_its_steps_left_fails_the_headroom_check(self):
        attempts = outputs.attempts((FIXTURES / "headroom" / "log").read_text())
        tight = headroom(attempts, {"CVC4": 400_000, "Z3": 30_000_000})
        self.assertEqual([f.key for f in tight], ["headroom"])
        self.assertIn("typed_main_ensures_nine_bytes_joined_part3: Z3 took 16,499,534 of its 30,000,000", tight[0].text)
        self.assertEqual(headroom(attempts, {"CVC4": 400_000, "Z3": 40_000_000}), [])
        # Exactly half of the budget still leaves the goal's own steps again.
        self.assertEqual(headroom(attempts, {"CVC4": 400_000, "Z3": 16_499_534 * 2}), [])
        self.assertEqual(outputs.attempts("[wp] [CVC4 1.8] Goal typed_x : Step limit (200000)\n"
                                         "[wp] [Z3 4.8.12] Goal typed_y : Valid (Qed:9ms) (140ms) (32683)\n"),
                         [outputs.Attempt("CVC4", "typed_x", "Step", None),
                          outputs.Attempt("Z3", "typed_y", "Valid", 32683)])


class SeededFaultFormat(unittest.TestCase):
    def test_a_fault_is_read_and_applied(self):
        f = faults.parse("limit-3", FAULT)
        self.assertEqual(f.expect, ("message_write_assert_chunk_shape", "promises"))
        self.assertEqual(str(f.selection), "shipped signed chunk_shape")
        with tempfile.TemporaryDirectory() as d:
            unit = Path(d) / "message_write" / "loop_ok.cpp"
            unit.parent.mkdir()
            unit.write_text("{\n    int limit = CHUNK_LIMIT;\n}\n")
            faults.apply(f, d)
            self.assertEqual(unit.read_text(), "{\n    int limit = 3;\n}\n")
            # The text now occurs nowhere: a second application says so.
            with self.assertRaisesRegex(faults.FaultError, "occurs 0 times"):
                faults.apply(f, d)

    def test_a_replacement_may_hold_the_with_line_itself(self):
        f = faults.parse("f", "Expect: builds\nCheck: tokens\n@@ replace a\nx\n@@ with\ny\n@@ with\nz\n")
        self.assertEqual(f.replacements, (("a", "x\n", "y\n@@ with\nz\n"),))
        with tempfile.TemporaryDirectory() as d:
            path = Path(d, "named.fault")
            path.write_text(FAULT)
            self.assertEqual(faults.load(str(path)).name, "named")

    def test_each_kind_and_the_defaults_of_a_fault(self):
        shapes = [
            (FAULT, "caught", ("message_write_assert_chunk_shape", "promises"), "shipped signed chunk_shape", ""),
            ("Seeds: a: b\nExpect: builds\nCheck: headers\n@@ replace CMakeLists.txt\nx\n@@ with\ny\n",
             "builds", ("builds",), "shipped signed all", "headers"),
            ("Expect: proves\nReading: observed\nSignedness: unsigned\n@@ replace a\nx\n@@ with\ny\n",
             "proves", ("proves",), "observed unsigned all", ""),
        ]
        for text, kind, expect, selection, check in shapes:
            with self.subTest(kind=kind):
                f = faults.parse("f", text)
                self.assertEqual((f.kind, f.expect, str(f.selection), f.check), (kind, expect, selection, check))
                # Baselines are keyed by the selection.
                self.assertEqual({f.selection: 1}[faults.parse("g", text).selection], 1)
        self.assertEqual(faults.parse("f", shapes[1][0]).seeds, "a: b")

    def test_a_fault_with_several_blocks_replaces_each_in_its_file(self):
        text = ("Expect: builds\nCheck: build-steps\n\n@@ replace a.txt\none\n@@ with\nONE\n"
                "@@ replace sub/b.txt\ntwo\nlines\n@@ with\nTWO\n")
        f = faults.parse("f", text)
        self.assertEqual(f.replacements, (("a.txt", "one\n", "ONE\n"), ("sub/b.txt", "two\nlines\n", "TWO\n")))
        with tempfile.TemporaryDirectory() as d:
            Path(d, "sub").mkdir()
            Path(d, "a.txt").write_text("zero\none\n")
            Path(d, "sub", "b.txt").write_text("two\nlines\nend\n")
            faults.apply(f, d)
            self.assertEqual(Path(d, "a.txt").read_text(), "zero\nONE\n")
            self.assertEqual(Path(d, "sub", "b.txt").read_text(), "TWO\nend\n")

    def test_every_seeded_fault_reads_and_applies_to_the_tree(self):
        root = Path(__file__).resolve().parents[2]
        paths = sorted((root / "tools" / "proof-faults").glob("*.fault"))
        self.assertTrue(paths)
        with tempfile.TemporaryDirectory() as d:
            for path in paths:
                with self.subTest(fault=path.name):
                    f = faults.load(path)
                    self.assertEqual(f.name, path.stem)
                    self.assertTrue(f.seeds and f.replacements)
                    tree = Path(d, path.stem)
                    for file, _, _ in f.replacements:
                        (tree / file).parent.mkdir(parents=True, exist_ok=True)
                        shutil.copy(root / file, tree / file)
                    faults.apply(f, tree)
                    for file, old, new in f.replacements:
                        self.assertIn(new, (tree / file).read_text())

    def test_a_fault_without_its_parts_is_refused(self):
        for text, why in [(FAULT.replace("Expect:", "Expected:"), "no Expect"),
                          (FAULT.replace("Expect: message_write_assert_chunk_shape, promises", "Expect"), "no Expect"),
                          (FAULT.split("@@ replace")[0], "no @@ replace"),
                          (FAULT.replace("@@ with\n", ""), "without its @@ with"),
                          ("Expect: builds\n@@ replace a\nx\n@@ with\ny\n", r"Check: \(none\) names no part"),
                          ("Expect: builds\nCheck: linker\n@@ replace a\nx\n@@ with\ny\n", "Check: linker names no part"),
                          ("Expect: proves\nCheck: tokens\n@@ replace a\nx\n@@ with\ny\n", "is for a builds fault")]:
            with self.subTest(why=why), self.assertRaisesRegex(faults.FaultError, why):
                faults.parse("broken", text)


class ReadingsOfTheBuilds(unittest.TestCase):
    UNIT = {Path("/src/message_write/loop_ok.cpp"), Path("/src/message_write/message_write.h")}

    def test_only_the_units_own_files_count_by_their_resolved_path(self):
        text = ('# 1 "/usr/include/assert.h"\nint __assert_fail;\n'
                '# 5 "message_write/loop_ok.cpp"\n_Static_assert(1 >= 1, "a b");\n'
                '# 7 "loop_ok.cpp"\nint hidden;\n'
                '# 9 "/elsewhere/message_write/loop_ok.cpp"\nint other;\n')
        self.assertEqual(builds_check.unit_tokens(text, "/src", self.UNIT),
                         ["static_assert", "(", "1", ">", "=", "1", ",", '"a b"', ")", ";"])

    def test_a_build_command_becomes_the_same_compile_as_c11(self):
        argv = ["/usr/bin/aarch64-linux-gnu-g++", "-DX", "-O2", "-std=c++20", "-MD", "-MT", "a.o", "-MF", "a.o.d",
                "-o", "a.o", "-c", "/src/message_write/loop_ok.cpp"]
        plain = builds_check._without_output(argv)
        self.assertEqual(plain, ["/usr/bin/aarch64-linux-gnu-g++", "-DX", "-O2", "-std=c++20",
                                 "/src/message_write/loop_ok.cpp"])
        self.assertEqual(builds_check.as_c11(plain, "/src/message_write/loop_ok.cpp"),
                         ["/usr/bin/aarch64-linux-gnu-gcc", "-std=c11", "-DX", "-O2", "-x", "c", "-ffinite-loops",
                          "/src/message_write/loop_ok.cpp"])

    def test_a_readings_fault_reuses_frama_cs_readings_only_while_the_units_directory_is_untouched(self):
        with tempfile.TemporaryDirectory() as d:
            a, b = Path(d, "a"), Path(d, "b")
            for t in (a, b):
                (t / "message_write").mkdir(parents=True)
                (t / "message_write" / "loop_ok.cpp").write_text("int x;\n")
                (t / "CMakeLists.txt").write_text("project(x)\n")
            (b / "CMakeLists.txt").write_text("project(y)\n")
            self.assertTrue(builds_check.same_unit(a, b), "a change outside the unit's directory")
            for change in ("a changed byte", "a header added"):
                with self.subTest(change=change):
                    c = Path(d, change)
                    shutil.copytree(a, c)
                    if change == "a changed byte":
                        (c / "message_write" / "loop_ok.cpp").write_text("int y;\n")
                    else:
                        (c / "message_write" / "assert.h").write_text("")
                    self.assertFalse(builds_check.same_unit(a, c))
                    with self.assertRaisesRegex(ValueError, "whose unit differs"):
                        builds_check.check(c, {}, None, read_in=a)

    def test_lines_before_the_first_marker_are_not_the_units(self):
        text = 'int before;\n# 1 "/src/message_write/loop_ok.cpp"\nint x;\n'
        self.assertEqual(builds_check.unit_tokens(text, "/src", self.UNIT), ["int", "x", ";"])

    def test_objdump_code_compares_across_languages(self):
        text = ("\nx.o:     file format elf64-x86-64\n\nDisassembly of section .text:\n\n"
                "0000000000000000 <message_write(char*, int)>:\n"
                "   0:\tendbr64\n"
                "   4:\tcall   9 <message_write(char*, int)+0x9>\n"
                "\t\t\t5: R_X86_64_PLT32\tmessage_write_observe(char const*, int)-0x4\n"
                "   9:\tlea    0x0(%rip),%rax        # 10 <main+0x10>\n")
        self.assertEqual(builds_check.instructions(text), [
            "<message_write>:", "endbr64", "call   9", "R_X86_64_PLT32\tmessage_write_observe-0x4",
            "lea    0x0(%rip),%rax"])
        c = text.replace("message_write(char*, int)", "message_write")
        self.assertEqual(builds_check.instructions(c), builds_check.instructions(text))

    def test_the_dependency_rule_and_search_list_as_the_compiler_writes_them(self):
        self.assertEqual(builds_check.dependencies("a.o: /src/a.cpp \\\n /usr/include/assert.h \\\n /src/a.h\n"),
                         ["/src/a.cpp", "/usr/include/assert.h", "/src/a.h"])
        verbose = ('#include "..." search starts here:\n#include <...> search starts here:\n'
                   " /usr/include/c++/12\n /usr/include\nEnd of search list.\n")
        self.assertEqual(builds_check.search_list(verbose), ["/usr/include/c++/12", "/usr/include"])
        with self.assertRaisesRegex(builds_check.Disagreement, "no #include search list"):
            builds_check.search_list("gcc version 12\n")

    def test_the_units_compiles_among_a_builds_commands(self):
        unit = "/src/message_write/loop_ok.cpp"
        program = ["c++", "-o", builds.PROGRAM_OBJECT, "-c", unit]
        observed = ["c++", "-DMESSAGE_WRITE_OBSERVE", "-o", builds.OBSERVED_OBJECT, "-c", unit]
        entries = [("/b", program), ("/b", observed), ("/b", ["c++", "-o", "x.o", "-c", "/src/tests/x.cpp"]),
                   ("/b", ["c++", "-E", unit])]
        found = builds._unit_compiles("a build", "signed", "", entries, unit)
        self.assertEqual([(c.reading, c.argv) for c in found], [("shipped", tuple(program)),
                                                                 ("observed", tuple(observed))])
        self.assertEqual(found[0].directory, Path("/b"))
        for bad, why in [([("/b", ["c++", "-o", "other.o", "-c", unit])], "into other.o"),
                         ([("/b", ["c++", "-c", unit])], "into an unnamed object"),
                         ([("/b", observed)], "compiles no " + builds.PROGRAM_OBJECT)]:
            with self.subTest(why=why), self.assertRaisesRegex(builds.BuildError, why):
                builds._unit_compiles("a build", "signed", "", bad, unit)

    def test_the_link_in_a_ninja_line(self):
        self.assertEqual(builds._link_part(": && /usr/bin/c++ -O2 x.o -o loop_ok  && :"),
                         ["/usr/bin/c++", "-O2", "x.o", "-o", "loop_ok"])
        self.assertEqual(builds._link_part("rm -f a && /usr/bin/c++ -o loop_ok x.o"),
                         ["/usr/bin/c++", "-o", "loop_ok", "x.o"])
        for line in (": && /usr/bin/c++ x.o -o loop_ok_other && :", ": && ar qc lib.a x.o -o && :"):
            with self.subTest(line=line), self.assertRaisesRegex(builds.BuildError, "no link of loop_ok"):
                builds._link_part(line)

    def test_the_rebuild_report_in_a_package_log(self):
        log = ("[3/8] : && /usr/bin/c++ -o loop_ok\n"
               "loop-ok-rebuild: directory /<<PKGBUILDDIR>>/obj-x86_64-linux-gnu\n"
               "loop-ok-rebuild: compile /usr/bin/c++ -c /<<PKGBUILDDIR>>/message_write/loop_ok.cpp\n"
               "loop-ok-rebuild: header packaged /usr/include/assert.h\n"
               "loop-ok-rebuild: include-dir /usr/include\n"
               "loop-ok-rebuild: link : && /usr/bin/c++ x.o -o loop_ok && :\n"
               "loop-ok-rebuild: program f0VMRg==\n"
               "loop-ok-rebuild: input x.o /<<PKGBUILDDIR>>/obj-x86_64-linux-gnu/x.o\n"
               "loop-ok-rebuild: map H4sIAAAAAAACAwMAAAAAAAAAAAA=\n"
               "loop-ok-rebuild: program-step : && /usr/bin/c++ x.o -o loop_ok && :\n"
               "loop-ok-rebuild: step cd /<<PKGBUILDDIR>>/obj-x86_64-linux-gnu && /usr/bin/cmake -P cmake_install.cmake\n"
               "loop-ok-rebuild: install-script tests/cmake_install.cmake H4sIAAAAAAACAwMAAAAAAAAAAAA=\n")
        r = builds.rebuild_report(log, Path("/tree"))
        self.assertEqual(r["step"], ["cd /tree/obj-x86_64-linux-gnu && /usr/bin/cmake -P cmake_install.cmake"])
        self.assertEqual(r["install-script"], [("tests/cmake_install.cmake", "H4sIAAAAAAACAwMAAAAAAAAAAAA=")])
        self.assertEqual(r["compile"], "/usr/bin/c++ -c /tree/message_write/loop_ok.cpp")
        self.assertEqual(r["include-dir"], ["/usr/include"])
        self.assertEqual(r["link"], ": && /usr/bin/c++ x.o -o loop_ok && :")
        self.assertEqual(r["directory"], "/tree/obj-x86_64-linux-gnu")
        self.assertEqual(r["header"], [("packaged", "/usr/include/assert.h")])
        self.assertEqual(r["input"], [("x.o", "/tree/obj-x86_64-linux-gnu/x.o")])
        # Only the script's own lines count, whatever else a line says.
        other = builds.rebuild_report("x" * len(builds.REBUILD) + "compile /usr/bin/evil\n" + log, Path("/tree"))
        self.assertEqual(other["compile"], r["compile"])
        with self.assertRaisesRegex(builds.BuildError, "no program from rebuild-program"):
            builds.rebuild_report(log.replace("loop-ok-rebuild: program f0VMRg==", "program f0VMRg=="), Path("/tree"))


class AllowedOptions(unittest.TestCase):
    """options.tsv as it is, on the default preset's commands: each word
    must be allowed by name, so one nobody listed fails as surely as one
    that is known to be bad."""
    TREE = Path("/src")
    VALUES = {"tree": [TREE], "source": [TREE / "message_write/loop_ok.cpp"], "unit_dir": [TREE / "message_write"],
              "object": [builds.PROGRAM_OBJECT], "musl_include": ["/usr/include/x86_64-linux-musl"],
              "musl_lib": ["/usr/lib/x86_64-linux-musl"]}
    COMPILE = ("/usr/bin/c++ -I/src/message_write -O2 -g -DNDEBUG -fPIE -Wall -ffile-prefix-map=/src=. "
               "-fstack-protector-strong -D_FORTIFY_SOURCE=2 -std=c++20 -Werror -MD -MT {o} -MF {o}.d -o {o} "
               "-c /src/message_write/loop_ok.cpp").format(o=builds.PROGRAM_OBJECT).split()
    LINK = ("/usr/bin/c++ -O2 -g -DNDEBUG -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -fPIE -pie "
            f"{builds.PROGRAM_OBJECT} -o loop_ok").split()

    def test_the_builds_own_commands_pass_each_word_classified(self):
        allowed = options.read()
        judged = options.judge(self.COMPILE, "compile", self.VALUES, allowed)
        self.assertEqual((judged[0][0], judged[0][1].kind), (("/usr/bin/c++",), "compiler"))
        self.assertEqual(sum(len(w) for w, _ in judged), len(self.COMPILE))
        self.assertEqual({w: a.kind for w, a in judged}[("-DNDEBUG",)], "verifier")
        self.assertEqual({w: a.kind for w, a in judged}[("-MT", builds.PROGRAM_OBJECT)], "output")
        options.judge(self.LINK, "link", self.VALUES, allowed)
        # The static build's link names musl's files as its inputs.
        musl = [f"/usr/lib/x86_64-linux-musl/{f}" for f in ("crt1.o", "crti.o", "libc.a", "crtn.o")]
        static = ["/usr/bin/c++", "-O2", "-static", "-nostdlib", "-nostartfiles", builds.PROGRAM_OBJECT, "-o", "loop_ok",
                  *musl]
        self.assertEqual([w for w, a in options.judge(static, "link", self.VALUES, allowed) if a.kind == "input"],
                         [(builds.PROGRAM_OBJECT,), *((m,) for m in musl)])
        with self.assertRaisesRegex(options.NotAllowed, "when the unit's program is linked"):
            options.judge(static + ["-Wall"], "link", self.VALUES, allowed)

    def test_every_word_not_listed_fails_and_is_named(self):
        allowed = options.read()
        cases = [
            ("compile", self.COMPILE[:1] + ["-include", "/b/start.h"] + self.COMPILE[1:], "'-include'"),
            ("compile", self.COMPILE + ["-fexec-charset=IBM1047"], "-fexec-charset=IBM1047"),
            ("compile", self.COMPILE + ["-fshort-enums"], "-fshort-enums"),
            ("compile", self.COMPILE + ["-I/b/include"], "-I/b/include"),
            ("compile", self.COMPILE + ["@/b/response-file"], "@/b/response-file"),
            ("compile", self.COMPILE + ["-DLOOP_OK_WIDE_CHUNKS"], "-DLOOP_OK_WIDE_CHUNKS"),
            ("compile", self.COMPILE + ["/src/tests/chunks.cpp"], "chunks.cpp"),
            ("compile", self.COMPILE + ["/src/message_write/loop_ok.cpp"], "reads 2 inputs"),
            ("compile", self.COMPILE[:-1], "reads 0 inputs"),
            ("compile", self.COMPILE + ["-MT"], "'-MT'"),
            ("compile", ["/tmp/c++"] + self.COMPILE[1:], "the compiler '/tmp/c\\+\\+'"),
            ("compile", [w.replace("loop_ok.cpp.o", "other.o") for w in self.COMPILE], "other.o"),
            # A link option used on a compile, and a compile's on a link.
            ("compile", self.COMPILE + ["-pie"], "'-pie'"),
            ("link", self.LINK + ["-Wall"], "'-Wall'"),
            ("link", self.LINK + ["-Wl,-emain"], "-Wl,-emain"),
            ("link", self.LINK + ["-Wl,/b/start.o"], "-Wl,/b/start.o"),
            ("link", self.LINK + ["-T", "/b/script.ld"], "'-T'"),
            ("link", self.LINK + ["-L/b", "-lx"], "-L/b"),
            ("link", self.LINK + ["-B/b"], "-B/b"),
            ("link", self.LINK + ["-pg"], "-pg"),
            ("link", self.LINK + ["/b/extra.o"], "/b/extra.o"),
            # musl's files, but not in the static build's own directory.
            ("link", self.LINK + ["/b/x86_64-linux-musl/crt1.o"], "crt1.o"),
        ]
        for phase, argv, named in cases:
            with self.subTest(named=named), self.assertRaisesRegex(options.NotAllowed, named):
                options.judge(argv, phase, self.VALUES, allowed)

    def test_a_malformed_entry_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "options.tsv"
            for line, number in (("compile\t-O2\tfast\tany\tno such class\n", 1),
                                 ("compile\t-O2\tneutral\tany\t\n", 1),
                                 ("# a comment\n\nsomewhen\t-O2\tneutral\tany\twhy\n", 3),
                                 ("compile\t-O2\tneutral\tsid\twhy\n", 1),
                                 ("compile\t-O2\tneutral\twhy\n", 1)):
                with self.subTest(line=line):
                    path.write_text(line)
                    with self.assertRaisesRegex(options.NotAllowed, f"options.tsv:{number}:"):
                        options.read(path)
            path.write_text("# a comment\n\ncompile\t-O2\tneutral\ttrixie\twhy\n")
            self.assertEqual(options.read(path), [options.AllowedOption("compile", "-O2", "neutral", "why", "trixie")])

    def test_a_word_allowed_for_one_toolchain_alone_is_refused_with_the_other(self):
        allowed = options.read()
        link = self.LINK[:-2] + ["-Wl,--dependency-file=CMakeFiles/loop_ok.dir/link.d"] + self.LINK[-2:]
        options.judge(link, "link", self.VALUES, allowed, "trixie")
        with self.assertRaisesRegex(options.NotAllowed, "'-Wl,--dependency-file=.*' .* linked by bookworm's"):
            options.judge(link, "link", self.VALUES, allowed, "bookworm")


def make_elf(sections, machine=62, entry=0x40):
    """A little-endian ELF64 file of SECTIONS, (name, type, addr, data,
    link) each, after the null section; section names go in a last
    .shstrtab."""
    names = b"\0" + b"".join(n.encode() + b"\0" for n, *_ in sections) + b".shstrtab\0"
    sections = [*sections, (".shstrtab", 3, 0, names, 0)]
    body, offsets, at = b"", [], 64
    for _, _, _, data, _ in sections:
        offsets.append(at + len(body))
        body += data
    shoff = 64 + len(body)
    header = (b"\x7fELF\x02\x01\x01" + bytes(9) +
              struct.pack("<HHIQQQIHHHHHH", 2, machine, 1, entry, 0, shoff, 0, 64, 0, 0, 64, len(sections) + 1,
                          len(sections)))
    table, name_at = bytes(64), 1
    for (name, kind, addr, data, link), offset in zip(sections, offsets):
        entry_size = 24 if kind in (2, 4) else 0     # a symbol table's and a RELA table's entries
        table += struct.pack("<IIQQQQIIQQ", name_at, kind, 0, addr, offset, len(data), link, 0, 1, entry_size)
        name_at += len(name) + 1
    return header + body + table


def note(name, kind, desc):
    def pad(b):
        return b + bytes(-len(b) % 4)
    return struct.pack("<III", len(name), len(desc), kind) + pad(name) + pad(desc)


def program(functions, entry=0x10, arrays=None, build_id="ab"):
    return elf.Program(62, entry, build_id, functions, dict(functions), arrays or {}, [".text"])


def real_programs(d, only=("default", "stripped", "debug", "s390x", "static")):
    """The unit built into programs in D, as the presets build it, by each
    compiler this machine has: {name: path, or None where the compiler is
    missing}.  Each is compiled into NAME.o and linked from it, with the
    linker's map in NAME.map.  Where LOOP_OK_TEST_PROGRAMS names a
    directory (tools/mutate's, for its run), they are built there once and
    copied into D."""
    shared = os.environ.get("LOOP_OK_TEST_PROGRAMS")
    if not shared:
        return _build_programs(Path(d), only)
    kept = Path(shared) / "-".join(only)
    if not kept.is_dir():
        part = Path(tempfile.mkdtemp(dir=shared))
        (part / "built.json").write_text(json.dumps({k: v is not None for k, v in _build_programs(part, only).items()}))
        try:
            part.rename(kept)
        except OSError:
            shutil.rmtree(part)     # another test process built them first
    shutil.copytree(kept, d, dirs_exist_ok=True)
    return {k: Path(d) / k if v else None for k, v in json.loads((kept / "built.json").read_text()).items()}


def _build_programs(d, only):
    unit = settings.ROOT / settings.UNIT
    flags = ["-std=c++20", "-O2", "-g", f"-I{unit.parent}"]
    musl = Path("/usr/lib/x86_64-linux-musl")
    recipes = {
        "default": ("g++", ["-fPIE"], ["-pie"], []),
        "s390x": ("s390x-linux-gnu-g++", ["-fPIE"], ["-pie"], []),
        "static": ("g++", ["-nostdinc", "-isystem", "/usr/include/x86_64-linux-musl"],
                   ["-static", "-nostdlib", "-nostartfiles", str(musl / "crt1.o"), str(musl / "crti.o")],
                   [str(musl / "libc.a"), str(musl / "crtn.o")]),
    }
    built = {}
    for name, (compiler, compile_flags, before, after) in recipes.items():
        if name not in only and not (name == "default" and ("stripped" in only or "debug" in only)):
            continue
        if not shutil.which(compiler) or name == "static" and not (musl / "libc.a").is_file():
            built[name] = None
            continue
        built[name] = d / name
        subprocess.run([compiler, *flags, *compile_flags, "-c", str(unit), "-o", f"{name}.o"], cwd=d, check=True,
                       capture_output=True)
        subprocess.run([compiler, *before, f"{name}.o", *after, f"-Wl,-Map={name}.map", "-o", name], cwd=d,
                       check=True, capture_output=True)
    if built.get("default"):
        built["stripped"], built["debug"] = d / "stripped", d / "debug"
        subprocess.run(["objcopy", "--only-keep-debug", str(d / "default"), str(d / "debug")], check=True)
        subprocess.run(["strip", "-o", str(d / "stripped"), str(d / "default")], check=True)
    return built


def readelf(path, *flags):
    return subprocess.run(["readelf", *flags, str(path)], check=True, capture_output=True, text=True).stdout


def readelf_build_id(path):
    return re.search(r"Build ID: ([0-9a-f]+)", readelf(path, "-n")).group(1)


def readelf_loaded_sections(path):
    """The names of the sections whose flags hold A (alloc), in order."""
    return [m.group(1) for m in re.finditer(r"^\s*\[\s*\d+\] (\S+)\s+\S+\s+[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ "
                                            r"[0-9a-f]+ +(\S*)", readelf(path, "-SW"), re.M) if "A" in m.group(2)]


def readelf_section_offset(path, name):
    m = re.search(rf"^\s*\[\s*\d+\] {re.escape(name)}\s+\S+\s+[0-9a-f]+ ([0-9a-f]+) ", readelf(path, "-SW"), re.M)
    return int(m.group(1), 16)


class JudgingABuild(unittest.TestCase):
    """builds_check.judge_build, the judgment of one build (a preset's or
    the package's), on facts written here as the tools give them: each
    kind of refusal names its part, and the parts are judged in order."""
    TREE = AllowedOptions.TREE
    UNIT = {TREE / "message_write" / "loop_ok.cpp", TREE / "message_write" / "message_write.h"}
    HEADER = "/usr/include/c++/12/cstddef"
    SECTIONS = {".text": ("CONTENTS, ALLOC, CODE", "00000010", ["<message_write>:", "ret"])}
    VERIFIER = {("shipped", "signed"): ["int", "x", ";"]}

    def facts(self, compile_=(), link=(), reading="shipped", **changed):
        c = builds.Compile("the default preset", reading, "signed", "", Path("/b"),
                           tuple(compile_ or AllowedOptions.COMPILE))
        read = ["/src/message_write/loop_ok.cpp", "/src/message_write/message_write.h", self.HEADER]
        given = {"values": AllowedOptions.VALUES, "read": read, "bare": list(reversed(read)),
                 "system": ["/usr/include/c++/12", "/usr/include"], "owners": {os.path.realpath(self.HEADER): True},
                 "preprocessed": '# 1 "/src/message_write/loop_ok.cpp"\nint x\n;\n# 1 "/usr/include/x.h"\nint y;\n',
                 "objects": {"C++20": self.SECTIONS, "C11": dict(self.SECTIONS)}}
        given.update(changed)
        if "headers" in changed:
            c = builds.Compile(c.where, c.reading, c.signedness, c.cross, c.directory, c.argv, changed["headers"],
                               ("/usr/include",))
            del given["headers"]
        return builds_check.BuildFacts((builds_check.CompileFacts(c, **given),), tuple(link or AllowedOptions.LINK),
                                       AllowedOptions.VALUES)

    def judge(self, facts):
        return builds_check.judge_build(facts, self.VERIFIER, options.read(), self.UNIT)

    def test_a_build_the_lists_allow_passes_with_its_words_classified(self):
        judged = self.judge(self.facts())
        self.assertEqual([c["where"] for c in judged.classified],
                         ["the default preset, the shipped unit's compile", "the default preset, the link of loop_ok"])
        self.assertEqual(judged.classified[0]["words"][0], ("/usr/bin/c++", "compiler"))
        # Headers the build itself reported, packaged, in its directories.
        self.judge(self.facts(headers=((True, "/usr/include/stdio.h"),)))

    def test_each_refusal_names_its_part(self):
        failed = builds_check.Disagreement("c++ -E failed: no such file")
        other = {".text": ("CONTENTS, ALLOC, CODE", "00000010", ["<message_write>:", "nop", "ret"])}
        cases = [
            ("a word no list allows", {"compile_": AllowedOptions.COMPILE + ["-fshort-enums"]}, "options",
             "-fshort-enums"),
            ("the entry renamed in the shipped unit",
             {"compile_": AllowedOptions.COMPILE + ["-DLOOP_OK_MAIN=loop_ok_main"]}, "options", "renames its entry"),
            ("a link word no list allows", {"link": AllowedOptions.LINK + ["-Wl,-emain"]}, "options", "-emain"),
            ("other headers without the other options", {"bare": ["/src/message_write/loop_ok.cpp"]}, "headers",
             "reads other headers"),
            ("a header outside the system directories", {"system": ["/usr/include/c++/13"]}, "headers",
             "neither the unit's own file"),
            # A directory is a path's prefix only whole: c++/1 holds nothing of c++/12.
            ("a header beside a system directory's name", {"system": ["/usr/include/c++/1"]}, "headers",
             "neither the unit's own file"),
            ("a definition Frama-C's reading is not given", {"compile_": AllowedOptions.COMPILE + [
                "-DMESSAGE_WRITE_OBSERVE"]}, "options", "passes -DMESSAGE_WRITE_OBSERVE, which Frama-C's shipped"),
            ("a header no package installed", {"owners": {}}, "headers", "no Debian package installed"),
            ("a reported header no package installed", {"headers": ((False, "/usr/include/stdio.h"),)}, "headers",
             "no Debian package installed"),
            ("the compiler's preprocessing failed", {"preprocessed": failed}, "tokens", "no such file"),
            ("other tokens than Frama-C's", {"preprocessed": '# 1 "/src/message_write/loop_ok.cpp"\nint y;\n'},
             "tokens", "not the unit Frama-C's shipped signed reading proves"),
            ("a section only as C++20", {"objects": {"C++20": {**self.SECTIONS, ".data": ("ALLOC", "4", [])},
                                                     "C11": self.SECTIONS}}, "objects", "holds other sections"),
            ("other code as C11", {"objects": {"C++20": self.SECTIONS, "C11": other}}, "objects",
             r"\.text as C11 and as C\+\+20 differ"),
            # Options come first: a build refused on a word is not compiled.
            ("a word no list allows, and a failed compile",
             {"compile_": AllowedOptions.COMPILE + ["-fshort-enums"], "objects": failed}, "options", "-fshort-enums"),
        ]
        for case, changed, part, named in cases:
            with self.subTest(case):
                with self.assertRaisesRegex(builds_check.Disagreement, named) as caught:
                    self.judge(self.facts(**changed))
                self.assertEqual(caught.exception.check, part)

    def test_what_differs_between_the_languages_is_shown(self):
        c11 = {".text": ("CONTENTS, ALLOC, CODE", "00000012", ["<message_write>:", "nop", "ret"])}
        with self.assertRaises(builds_check.Disagreement) as caught:
            self.judge(self.facts(objects={"C++20": self.SECTIONS, "C11": c11}))
        self.assertEqual([l for l in str(caught.exception).splitlines() if l[:1] in "+-"],
                         ["-00000012", "+00000010", "-nop"])

    def test_the_observed_unit_reads_its_renamed_entry_as_main_only_where_the_build_renames_it(self):
        """The tests' library compiles the unit with its entry renamed,
        which Frama-C reads as main; a unit that names the entry so itself
        is not the unit Frama-C read."""
        observed = [w.replace(builds.PROGRAM_OBJECT, builds.OBSERVED_OBJECT) for w in AllowedOptions.COMPILE]
        observed[1:1] = ["-DMESSAGE_WRITE_OBSERVE", f"-DLOOP_OK_MAIN={builds_check.RENAMED_MAIN}"]
        values_ = {**AllowedOptions.VALUES, "object": [builds.OBSERVED_OBJECT], "tests_dir": [self.TREE / "tests"]}
        text = f'# 1 "/src/message_write/loop_ok.cpp"\nint {builds_check.RENAMED_MAIN} ;\n'
        verifier = {("observed", "signed"): ["int", "main", ";"]}
        for argv, passes in ((observed, True), ([w for w in observed if not w.startswith("-DLOOP_OK_MAIN")], False)):
            with self.subTest(renamed=passes):
                facts = self.facts(compile_=argv, reading="observed", values=values_, preprocessed=text)
                if passes:
                    builds_check.judge_build(facts, verifier, options.read(), self.UNIT)
                else:
                    with self.assertRaisesRegex(builds_check.Disagreement, "its tokens less the verifier's"):
                        builds_check.judge_build(facts, verifier, options.read(), self.UNIT)


class ShippedPrograms(unittest.TestCase):
    """The shipped-program check on programs described by hand."""
    GOOD = {0x10: ["_start"], 0x20: ["main"], 0x30: ["_Z13message_writePci"], 0x40: ["frame_dummy"],
            0x50: ["__do_global_dtors_aux"]}
    ARRAYS = {".init_array": [0x40], ".fini_array": [0x50]}

    def test_the_proved_code_and_the_runtime_pass(self):
        p = program(self.GOOD, arrays=self.ARRAYS)
        self.assertEqual(shipped.judge_program("p", p, p, shipped.read()), "ab")

    def test_anything_more_fails(self):
        runtime = shipped.read()
        constructor = {**self.GOOD, 0x60: ["start"]}
        cases = [
            (program(constructor, arrays=self.ARRAYS), "start"),
            (program(self.GOOD, arrays={".init_array": [0x40, 0x20]}), "init_array calls main"),
            (program(self.GOOD, entry=0x20, arrays=self.ARRAYS), "entry point 0x20 is main"),
            (program(self.GOOD, arrays=self.ARRAYS, build_id=None), "no GNU build ID"),
            (program({}, arrays=self.ARRAYS), "no symbol table"),
        ]
        for p, named in cases:
            with self.subTest(named=named), self.assertRaisesRegex(shipped.NotShipped, named):
                shipped.judge_program("p", p, p, runtime)
        with self.assertRaisesRegex(shipped.NotShipped, "symbols are of build cd"):
            shipped.judge_program("p", program(self.GOOD), program(self.GOOD, build_id="cd"), runtime)

    def test_a_malformed_runtime_entry_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "runtime.tsv"
            for line in ("function\tmain\n", "symbol\tmain\twhy\n", "function\tmain\t\n"):
                with self.subTest(line=line):
                    path.write_text(f"# note\n{line}")
                    with self.assertRaisesRegex(shipped.NotShipped, "runtime.tsv:2"):
                        shipped.read(path)
            path.write_text("# note\n\nfunction\tmain\twhy\n")
            self.assertEqual(shipped.read(path), [shipped.AllowedSymbol("function", "main", "why")])

    def test_real_programs_read_and_judged(self):
        """Programs built here from the tree's unit, as the presets build
        them: x86-64 position-independent, big-endian s390x, static musl;
        the x86-64 one also stripped, beside its detached symbols as
        objcopy --only-keep-debug leaves them.  What binutils' readelf
        says of each is the oracle, not this reader's own layouts."""
        runtime = shipped.read()
        with tempfile.TemporaryDirectory() as d:
            built = {name: path for name, path in real_programs(Path(d)).items() if path}
            if "default" not in built:
                self.skipTest("no g++ to build a program with")
            for name, machine in (("default", 62), ("s390x", 22), ("static", 62)):
                if name not in built:
                    continue
                with self.subTest(program=name):
                    p = elf.read(built[name])
                    self.assertEqual((p.machine, p.build_id), (machine, readelf_build_id(built[name])))
                    self.assertEqual(p.entry, int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)",
                                                            readelf(built[name], "-h")).group(1), 16))
                    self.assertIn("_start", p.labels[p.entry])
                    self.assertEqual(sorted(n for ns in p.functions.values() for n in ns if n in ("main",
                                     "_Z13message_writePci")), ["_Z13message_writePci", "main"])
                    self.assertIn(".text", p.code_sections)
                    self.assertEqual([s.name for s in p.loaded], readelf_loaded_sections(built[name]))
                    self.assertEqual(len(p.segments), len(re.findall(r"^  [A-Z_]+ +0x",
                                                                     readelf(built[name], "-lW"), re.M)))
                    self.assertTrue(all(len(s.data) == s.filesz for s in p.segments if s.type == elf.PT_LOAD))
                    for address in p.arrays.get(".init_array", []):
                        self.assertEqual(p.functions[address], ["frame_dummy"])
                    for address in p.arrays.get(".fini_array", []):
                        self.assertEqual(p.functions[address], ["__do_global_dtors_aux"])
                    self.assertEqual(shipped.judge_program(name, p, p, runtime), p.build_id)
                    shipped.same_image(name, p, p)
            full, stripped, symbols = (elf.read(built[k]) for k in ("default", "stripped", "debug"))
            self.assertEqual(stripped.functions, {})
            self.assertEqual(symbols.arrays, {})
            self.assertEqual(symbols.functions, full.functions)
            self.assertEqual(shipped.judge_program("p", stripped, symbols, runtime), full.build_id)
            # Stripping leaves everything the loader maps as it was.
            shipped.same_image("the stripped program", stripped, full)
        with self.assertRaisesRegex(elf.NotElf, "not a 64-bit ELF"):
            elf.parse(b"#!/bin/sh\n")
        with self.assertRaisesRegex(elf.NotElf, "not a 64-bit ELF"):
            elf.parse(b"\x7fELF\x01" + bytes(60))
        with self.assertRaisesRegex(elf.NotElf, "not an ELF file this check can read"):
            elf.parse(b"\x7fELF\x02\x01\x01" + bytes(9))

    def test_a_byte_changed_after_the_link_fails_naming_the_section_and_offset(self):
        """The build ID note is kept and a code byte changed, as a step
        after the link could; a byte between sections; a flag of a program
        header; a loaded section renamed."""
        with tempfile.TemporaryDirectory() as d:
            built = real_programs(Path(d), only=("default", "stripped"))
            if not built.get("default"):
                self.skipTest("no g++ to build a program with")
            data = built["default"].read_bytes()
            rebuilt = elf.parse(data)
            text = next(s for s in rebuilt.loaded if s.name == ".text")
            text_offset = readelf_section_offset(built["default"], ".text")
            code = next(s for s in rebuilt.segments if s.type == elf.PT_LOAD and s.flags & 1)
            # A byte of the code segment that no section holds: padding.
            gap = next(a for a in range(code.vaddr, code.vaddr + code.filesz)
                       if not any(s.addr <= a < s.addr + s.size for s in rebuilt.loaded))
            cases = []
            for at, named in ((text_offset + 5, r"section \.text differs at offset 0x5 "),
                              (text_offset + gap - text.addr, "in no section")):
                patched = bytearray(data)
                patched[at] ^= 0xFF
                cases.append((bytes(patched), named))
            for patched, named in cases:
                with self.subTest(named=named):
                    p = elf.parse(patched)
                    self.assertEqual(p.build_id, rebuilt.build_id)
                    with self.assertRaisesRegex(shipped.NotShipped, named):
                        shipped.same_image("the installed program", p, rebuilt)
            stack = next(s for s in rebuilt.segments if s.type == 0x6474E551)    # PT_GNU_STACK
            executable = elf.Program(**{**rebuilt.__dict__, "segments": tuple(
                elf.Segment(**{**s.__dict__, "flags": s.flags | 1}) if s is stack else s for s in rebuilt.segments)})
            with self.assertRaisesRegex(shipped.NotShipped, "program header .* has flags"):
                shipped.same_image("p", executable, rebuilt)
            renamed = elf.Program(**{**rebuilt.__dict__, "loaded": tuple(
                elf.Loaded(**{**s.__dict__, "name": ".text.other"}) if s is text else s for s in rebuilt.loaded)})
            with self.assertRaisesRegex(shipped.NotShipped, r"it loads the sections .*\.text\.other.*; the rebuilt "
                                                            r"program .*\.text,"):
                shipped.same_image("p", renamed, rebuilt)
            moved = elf.Program(**{**rebuilt.__dict__, "loaded": tuple(
                elf.Loaded(**{**s.__dict__, "addr": s.addr + 1}) if s is text else s for s in rebuilt.loaded)})
            with self.assertRaisesRegex(shipped.NotShipped, r"section \.text has addr"):
                shipped.same_image("p", moved, rebuilt)
            fewer = elf.Program(**{**rebuilt.__dict__, "segments": rebuilt.segments[:-1]})
            with self.assertRaisesRegex(shipped.NotShipped, "program headers"):
                shipped.same_image("p", fewer, rebuilt)
            with self.assertRaisesRegex(shipped.NotShipped, "entry point"):
                shipped.same_image("p", elf.Program(**{**rebuilt.__dict__, "entry": rebuilt.entry + 1}), rebuilt)

    def test_notes_relocations_and_symbols_as_the_elf_format_lays_them(self):
        """What the check picks out of what pyelftools reads, on a program
        built by hand (the real programs above are the oracle for the
        format): the build ID only from a GNU note of its type, among notes
        of odd sizes and another owner's of the same type; an .init_array
        whose second word is zero, filled by a relative relocation, and
        whose others keep their own values beside relocations of other
        kinds; symbols of each type; and a data
        section that holds what looks like a note."""
        build_id = bytes(range(20))
        symbol_names = b"\0frame_dummy\0data\0_start\0"
        symbols = (bytes(24) + struct.pack("<IBBHQQ", 1, 2, 0, 3, 0x50, 8) +    # FUNC frame_dummy
                   struct.pack("<IBBHQQ", 13, 1, 0, 3, 0x60, 8) +                # OBJECT data
                   struct.pack("<IBBHQQ", 18, 0, 0, 3, 0x40, 0) +                # NOTYPE _start
                   struct.pack("<IBBHQQ", 0, 3, 0, 3, 0x40, 0) +                 # SECTION
                   struct.pack("<IBBHQQ", 1, 2, 0, 0, 0x70, 0))                  # undefined
        rela = (struct.pack("<QQq", 0x1000, (1 << 32) | 9, 0x60) +              # GOTPCREL, symbol 1
                struct.pack("<QQq", 0x1008, 8, 0x50) +                          # RELATIVE
                struct.pack("<QQq", 0x1010, 7, 0x60))                           # JUMP_SLOT
        data = make_elf([
            (".note", 7, 0, note(b"XY\0", 1, b"\1\2\3\4\5") + note(b"abcd\0", 3, bytes(range(8))) +
             note(b"GNU\0", 4, bytes(range(7))) + note(b"GNU\0", 3, build_id), 0),
            (".data", 1, 0x2000, note(b"GNU\0", 3, bytes(20)), 0),
            (".text", 1, 0x40, bytes(64), 0),
            (".init_array", 14, 0x1000, struct.pack("<QQQ", 0x1234, 0, 0x5678), 0),
            (".rela.dyn", 4, 0, rela, 0),
            (".symtab", 2, 0, symbols, 7),
            (".strtab", 3, 0, symbol_names, 0),
        ])
        p = elf.parse(data)
        self.assertEqual(p.build_id, build_id.hex())
        self.assertEqual(p.arrays, {".init_array": [0x1234, 0x50, 0x5678]})
        self.assertEqual(p.functions, {0x50: ["frame_dummy"]})
        self.assertEqual(p.labels, {0x50: ["frame_dummy"], 0x60: ["data"], 0x40: ["_start"]})
        self.assertEqual(p.entry, 0x40)
        self.assertIsNone(elf.parse(make_elf([(".text", 1, 0x40, bytes(8), 0)])).build_id)

    def test_a_link_reads_the_units_object_and_the_runtimes_files_alone(self):
        runtime, own = shipped.read(), builds.PROGRAM_OBJECT
        dirs = ["/usr/lib/x86_64-linux-gnu", "/usr/lib/gcc/x86_64-linux-gnu/12"]
        good = [("/usr/lib/x86_64-linux-gnu/Scrt1.o", "/usr/lib/x86_64-linux-gnu/Scrt1.o"), (own, f"/b/{own}"),
                ("/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.so", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30")]
        shipped.judge_inputs("a build", good, own, dirs, runtime)
        cases = [
            (good + [("/usr/lib/x86_64-linux-gnu/libevil.a", "/usr/lib/x86_64-linux-gnu/libevil.a")], "libevil.a"),
            (good + [("/b/crti.o", "/b/crti.o")], "not in the toolchain's own directories"),
            (good[:1], "does not read the unit's object"),
        ]
        for inputs, named in cases:
            with self.subTest(named=named), self.assertRaisesRegex(shipped.NotInput, named):
                shipped.judge_inputs("a build", inputs, own, dirs, runtime)

    def test_a_program_file_a_build_left_is_the_rebuilt_one_byte_for_byte(self):
        shipped.same_bytes("build/default/loop_ok", b"\x7fELF.abc", b"\x7fELF.abc")
        for left, named in [(b"\x7fELF.abcx", "it is 9 bytes, the rebuilt 8, and they differ from offset 0x8"),
                            (b"\x7fELF.abd", "differ from offset 0x7")]:
            with self.subTest(named=named), self.assertRaisesRegex(
                    shipped.NotShipped, "build/default/loop_ok is not, byte for byte, .*" + re.escape(named)):
                shipped.same_bytes("build/default/loop_ok", left, b"\x7fELF.abc")


class Marks(html_parser.HTMLParser):
    """The facts a page shows, read back from its HTML: marks, ids, links,
    the readings table, the failing list, the goals table's order."""

    def __init__(self, text):
        super().__init__()
        self.marks, self.ids, self.links, self.readings, self.failing, self.goals = [], set(), [], {}, [], []
        self.external = []
        self.table = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
            if tag == "table":
                self.table = a["id"]
        if tag == "details" and "mark" in a.get("class", ""):
            self.marks.append((a["data-file"], int(a["data-line"]), a["data-status"]))
        if tag == "a" and a.get("href", "").startswith("#"):
            self.links.append(a["href"][1:])
        if a.get("src") or a.get("href", "").startswith(("http", "//", "file:")):
            self.external.append((tag, a))
        if tag == "tr" and "data-valid" in a:
            self.readings[a["data-reading"]] = (int(a["data-valid"]), int(a["data-assumed"]))
        if tag == "li" and a.get("data-status") == "failed":
            self.failing.append(a["data-property"])
        if tag == "tr" and self.table == "goals-table" and "data-ratio" in a:
            self.goals.append(float(a["data-ratio"]) if a["data-ratio"] else None)


def page_of(properties=None, previous=None, failures=()):
    """The page of the recorded shipped signed run in fixtures/page/, with
    its properties file replaced by PROPERTIES when given."""
    with tempfile.TemporaryDirectory() as d:
        shutil.copytree(FIXTURES / "page", d, dirs_exist_ok=True)
        if properties is not None:
            Path(d, "properties").write_text(properties)
        root = Path(__file__).resolve().parents[2]
        meta = {"verdict": "failed" if failures else "proved", "budgets": {"CVC4": 400_000, "Z3": 40_000_000},
                "contract": [{"name": k, "text": v} for k, v in
                             outputs.contract((FIXTURES / "contract.acsl").read_text()).items()],
                "assumptions": [], "faults": [], "builds_check": {}}
        if previous:
            meta["previous"] = previous
        collected = page.collect([("shipped signed", d, list(failures), [], ["frama-c"])],
                                 {f"message_write/{f}": root / "message_write" / f for f in
                                  ("loop_ok.cpp", "message_write.h")}, meta)
    m = page.model(collected)
    return m, page.html(m)


class ReportPage(unittest.TestCase):
    """The proof's page, drawn from a recorded run; each fact read
    back from the HTML and compared with Frama-C's own files."""

    def test_every_property_has_its_mark_on_its_line_and_the_counts_are_reports(self):
        m, text = page_of()
        shown = Marks(text)
        own = {(p["file"], p["first"]) for p in page.properties((FIXTURES / "page" / "properties").read_text())
               if p["file"].startswith("message_write/")}
        self.assertEqual({(f, n) for f, n, _ in shown.marks}, own)
        self.assertTrue(all(status == "proved" or status == "assumed" for *_, status in shown.marks))
        rows = outputs.table((FIXTURES / "page" / "statuses.csv").read_text())
        self.assertEqual(shown.readings["shipped signed"], (sum(r.status == "Valid" for r in rows),
                                                            sum(r.status == "Considered valid" for r in rows)))
        self.assertEqual(Marks(text).failing, [])
        self.assertIn('data-verdict="proved"', text)

    def test_every_link_lands_and_nothing_is_fetched(self):
        _, text = page_of()
        shown = Marks(text)
        self.assertTrue(shown.links)
        self.assertEqual([l for l in shown.links if l not in shown.ids], [])
        self.assertEqual(shown.external, [])
        self.assertIn(f'content="{page.CSP}"', text)

    def test_smoke_tests_stand_apart(self):
        m, text = page_of()
        log = (FIXTURES / "page" / "log").read_text()
        smoke = [g for g in m["goals"] if g["smoke"]]
        self.assertEqual(len(smoke), log.count("Smoke-test typed_"))
        self.assertTrue(smoke)
        table = text[text.index('id="smoke-table"'):]
        self.assertEqual(table[:table.index("</table>")].count("data-goal="), len(smoke))
        goals = text[text.index('id="goals-table"'):]
        self.assertNotIn("_wp_smoke_", goals[:goals.index("</table>")])

    def test_goals_come_tightest_first(self):
        _, text = page_of()
        ratios = [r for r in Marks(text).goals if r is not None]
        self.assertTrue(ratios)
        self.assertEqual(ratios, sorted(ratios))

    def test_a_failing_property_comes_first_marked_failing(self):
        lines = (FIXTURES / "page" / "properties").read_text().splitlines()
        failing = "message_write_loop_invariant_chunk_so_far"
        changed = "\n".join(l.rsplit("\t", 1)[0] + "\tunknown" if l.startswith(failing + "\t") else l
                            for l in lines) + "\n"
        m, text = page_of(changed, failures=[f"{failing}: Unknown status"])
        shown = Marks(text)
        self.assertEqual(shown.failing, [failing])
        self.assertEqual(m["properties"][0]["name"], failing)
        line = next(p["first"] for p in m["properties"] if p["name"] == failing)
        self.assertIn(("message_write/loop_ok.cpp", line, "failed"), shown.marks)
        self.assertLess(text.index('id="failing"'), text.index('id="source"'))

    def test_a_previous_run_is_compared(self):
        before, _ = page_of()
        goal = next(g for g in before["goals"] if g["steps"])
        goal["steps"] += 1
        before["goals"].append({**goal, "goal": "typed_gone"})
        m, text = page_of(previous=before)
        self.assertEqual(m["comparison"]["steps_moved"], [[goal["reading"], goal["goal"], goal["steps"],
                                                            goal["steps"] - 1]])
        self.assertEqual(m["comparison"]["goals_gone"], [["shipped signed", "typed_gone"]])
        self.assertIn('id="comparison"', text)


    def test_hostile_text_in_every_field_reaches_the_page_escaped(self):
        """Every text of the model (a file name, a property, a goal, a
        prover's words, a fault, the builds check's words, a command)
        gets markup that would run if it were written as it is, the same
        for the same text so that what the model links stays linked; each
        reaches the page, and only escaped.  Statuses stay Frama-C's own
        words, which the model orders."""
        m, _ = page_of(previous=page_of()[0])
        m.update(versions={"frama-c": "25"}, commit="abc", date="today",
                 assumptions=[{"readings": "all", "function": "f", "kind": "k", "property": "p", "why": "w"}],
                 faults=[{"name": "f", "ok": False, "expect": ["e"], "seeds": "s", "replacements": [["a", "b", "c"]],
                          "lines": ["l"]}],
                 builds_check={"error": "e", "builds": ["b"], "tied": ["t"], "options": [
                     {"where": "w", "words": [["-O2", "k"]]}]})
        m["comparison"]["statuses"] = [["n", "r", "valid", "unknown"]]
        m["comparison"]["goals_added"] = [["r", "g"]]
        m["readings"][0]["stopped"] = ["typed_g"]
        # Properties of files the page does not show (the C library's) are
        # named nowhere on it.
        unshown = {t for p in m["properties"] if p["file"] not in m["sources"] for t in (p["name"], p["file"])}
        marks = {}

        def hostile(value, key=None):
            if isinstance(value, str):
                if key in ("status", "worst", "statuses"):
                    return value
                marks.setdefault(value, f"<script>alert({len(marks)})</script><img src=x onerror=alert(1)>\"'&")
                return value + marks[value]
            if isinstance(value, list):
                return [hostile(v, key) for v in value]
            if isinstance(value, dict):
                # The statuses', the sources' and the versions' keys are
                # readings, files and tools; every other key is the model's.
                return {(hostile(k) if key in ("statuses", "sources", "versions") else k):
                        hostile(v, key if key == "statuses" else k) for k, v in value.items()}
            return value
        text = page.html(hostile(m))
        self.assertEqual(text.count("<script"), 1, "only the page's own script")
        self.assertEqual(Marks(text).external, [])
        for value, mark in marks.items():
            with self.subTest(value=value[:60]):
                self.assertNotIn(mark, text)
                if value not in unshown:
                    self.assertIn(html.escape(mark, quote=True).replace("&#x27;", "&#39;").replace("&quot;", "&#34;"),
                                  text)


class VerdictUnderLoad(unittest.TestCase):
    def test_a_loaded_run_is_compared_file_by_file_and_by_its_summary(self):
        with tempfile.TemporaryDirectory() as d:
            for run in ("idle", "loaded"):
                reading = Path(d, run, "tree", "run.shipped.signed")
                reading.mkdir(parents=True)
                for name in under_load.COMPARED:
                    (reading / name).write_text(f"{name} as Frama-C wrote it\n")
            idle, loaded = Path(d, "idle"), Path(d, "loaded")
            summary = "prove: summary\n| shipped signed | main | 6 | 0 | CVC4 3, Z3 9, Qed 6 |\n"
            self.assertEqual(under_load.differences((idle, summary), (loaded, summary)), [])
            self.assertEqual(under_load.differences((idle, summary), (loaded, summary.replace("Z3 9", "Z3 8"))),
                             ["the summary tables differ"])
            (loaded / "tree" / "run.shipped.signed" / "statuses.csv").write_text("Unknown\n")
            (loaded / "tree" / "run.shipped.signed" / "clauses").unlink()
            self.assertEqual(under_load.differences((idle, summary), (loaded, summary)),
                             ["run.shipped.signed: statuses.csv differs", "run.shipped.signed: clauses differs"])
            self.assertEqual(under_load.differences((loaded / "none", ""), (loaded, "")),
                             [f"{loaded / 'none'} holds no reading's run"])

    def test_an_idle_run_that_does_not_prove_keeps_its_exit_status(self):
        for status in (cli.FAILED, 2, cli.EVIDENCE, cli.INCONCLUSIVE):
            with self.subTest(status=status), mock.patch.object(under_load, "prove", return_value=(status, "")), \
                    mock.patch("sys.stdout"):
                self.assertEqual(under_load.main([]), status)


if __name__ == "__main__":
    unittest.main()


class TheOtherReleasesToolchain(unittest.TestCase):
    def test_its_root_is_used_only_with_the_bytes_the_package_run_recorded(self):
        trixie = evidence.DISTS[1]
        with tempfile.TemporaryDirectory() as d:
            d = Path(d)
            with self.assertRaisesRegex(toolchains.NoRoot, "does not name the root of trixie's toolchain"):
                toolchains.use(d, trixie, d)
            (d / "usr" / "bin").mkdir(parents=True)
            (d / "usr" / "bin" / "gcc").write_text("#!/bin/sh\n")
            tarball = d / "root.tar"
            subprocess.run(["tar", "-C", str(d), "-cf", str(tarball), "usr"], check=True)
            evidence.write_root_record(d, trixie, tarball)
            toolchains.use(d, trixie, d)
            root = toolchains._ROOTS["trixie"][0]
            self.assertTrue((root / "usr" / "bin" / "gcc").is_file())
            self.assertEqual(toolchains.argv(["gcc", "-v"], None, "bookworm"), ["gcc", "-v"])
            self.assertIn(str(root), toolchains.argv(["gcc", "-v"], None, "trixie"))
            with open(tarball, "ab") as f:
                f.write(b"\0" * 512)
            with self.assertRaisesRegex(toolchains.NoRoot, "not there with the bytes"):
                toolchains.use(d, trixie, d)


class WhatTheMachineLacks(unittest.TestCase):
    def test_only_frama_c_missing_where_debian_has_none_goes_to_a_debian_12_root(self):
        frama_c = [("frama-c", "frama-c-base")]
        self.assertTrue(needs.in_root(frama_c, False))
        for lacking, has in ((frama_c, True), ([*frama_c, ("z3", "z3")], False), ([], False)):
            with self.subTest(lacking=lacking, has=has):
                self.assertFalse(needs.in_root(lacking, has))

    def test_each_lack_is_named_with_its_package_and_frama_c_s_with_the_root_that_has_it(self):
        said = needs.advice([("frama-c", "frama-c-base"), ("jinja2", "python3-jinja2")])
        self.assertIn("missing frama-c (package frama-c-base), jinja2 (package python3-jinja2)", said)
        self.assertIn("apt-get install -y --no-install-recommends frama-c-base python3-jinja2", said)
        self.assertIn("tools/prove-in-root", said)
        self.assertNotIn("prove-in-root", needs.advice([("jinja2", "python3-jinja2")]))
        with mock.patch("shutil.which", lambda t: None if t == "cvc4" else f"/usr/bin/{t}"):
            self.assertEqual([t for t, _ in needs.missing() if t in [t for t, _ in settings.TOOLS]], ["cvc4"])


class WhatABuildLeavesInItsTree(unittest.TestCase):
    """A build that writes where the checks read (the unit's directory, a
    precompiled header beside a header) compiles what was not checked."""

    def report(self, built=(), precompiled=()):
        return {"built": list(built), "precompiled": list(precompiled)}

    def test_the_package_builds_outputs_pass_and_anything_else_fails_naming_it(self):
        outputs = [("added", "./obj-x86_64-linux-gnu/loop_ok"), ("added", "./obj-aarch64-linux-gnu/build.ninja"),
                   ("added", "./debian/.debhelper/generated/loop-ok/installed-by-dh_installman"),
                   ("added", "./debian/loop-ok/usr/bin/loop_ok"), ("added", "./debian/files"),
                   ("added", "./debian/loop-ok.substvars"), ("added", "./debian/debhelper-build-stamp"),
                   ("added", "./debian/loop-ok.debhelper.log")]
        builds_check.judge_build_tree("the package", self.report(outputs))
        for entry, named in [(("added", "./message_write/message_write.h.gch"), "added message_write/message_write.h.gch"),
                             (("changed", "./message_write/loop_ok.cpp"), "changed message_write/loop_ok.cpp"),
                             (("removed", "./CMakeLists.txt"), "removed CMakeLists.txt"),
                             (("changed", "./obj-x86_64-linux-gnu/x"), "changed obj-x86_64-linux-gnu/x"),
                             (("added", "./debian/loop-ok.postinst"), "added debian/loop-ok.postinst"),
                             (("added", "./obj-x86_64-linux-gnu"), "added obj-x86_64-linux-gnu")]:
            with self.subTest(entry=entry), self.assertRaisesRegex(builds_check.Written, named):
                builds_check.judge_build_tree("the package", self.report([*outputs, entry]))
        with self.assertRaisesRegex(builds_check.Written, "/usr/include/stdint.h.gch is a precompiled header"):
            builds_check.judge_build_tree("the package", self.report(outputs, ["/usr/include/stdint.h.gch"]))
        # Another release's build: sbuild's binary-only changelog entry, and nothing more.
        other = builds.BinaryOnly("1.0.1+deb13", "trixie", self.SOURCE)
        changelog = ("changed", "./debian/changelog", self.packed(self.entry() + self.SOURCE))
        builds_check.judge_build_tree("the package", self.report([*outputs, changelog]), other)
        with self.assertRaisesRegex(builds_check.Written, "changed debian/changelog in its tree"):
            builds_check.judge_build_tree("the package", self.report([*outputs, changelog]))
        with self.assertRaisesRegex(builds_check.Written, "changed message_write/loop_ok.cpp"):
            builds_check.judge_build_tree("the package", self.report([*outputs, ("changed", "./message_write/loop_ok.cpp")]),
                                    other)

    SOURCE = ("loop-ok (1.0.1) bookworm; urgency=medium\n\n  * A release.\n\n"
              " -- loop_ok developers <maintainers@loop-ok.invalid>  Fri, 25 Dec 2026 10:00:00 +0000\n")

    @staticmethod
    def entry(version="1.0.1+deb13", distribution="trixie", pairs=", binary-only=yes"):
        return (f"loop-ok ({version}) {distribution}; urgency=low{pairs}\n\n  * Binary-only non-maintainer upload for "
                "amd64; no source changes.\n\n -- loop_ok developers <maintainers@loop-ok.invalid>  "
                "Fri, 25 Dec 2026 10:00:00 +0000\n\n")

    @staticmethod
    def packed(text):
        return base64.b64encode(gzip.compress(text.encode())).decode()

    def test_another_releases_build_changes_its_changelog_by_one_binary_only_entry_alone(self):
        other = builds.BinaryOnly("1.0.1+deb13", "trixie", self.SOURCE)
        cases = {"another version": (self.entry(version="1.0.2+deb13") + self.SOURCE, "1.0.2\\+deb13 for trixie"),
                 "another release": (self.entry(distribution="bookworm") + self.SOURCE, "for bookworm"),
                 "not binary-only": (self.entry(pairs="") + self.SOURCE, "binary-only=None"),
                 "two entries": (self.entry() + self.entry() + self.SOURCE, "2 entries on top"),
                 "the source's entry changed": (self.entry() + self.SOURCE.replace("A release", "Another"),
                                                "not the source's with an entry on top"),
                 "the source's entry dropped": (self.entry(), "not the source's with an entry on top")}
        for case, (text, said) in cases.items():
            with self.subTest(case), self.assertRaisesRegex(builds_check.Written, f"debian/changelog beyond .*{said}"):
                builds_check.judge_build_tree("the package", self.report([("changed", "./debian/changelog",
                                                                      self.packed(text))]), other)
        with self.assertRaisesRegex(builds_check.Written, "rebuild-program did not print what it holds"):
            builds_check.judge_build_tree("the package", self.report([("changed", "./debian/changelog")]), other)

    def test_rebuild_program_lines_are_read_as_the_build_reported_them(self):
        text = "\n".join(["loop-ok-rebuild: directory /<<PKGBUILDDIR>>/obj", "loop-ok-rebuild: compile c++ -c x",
                          "loop-ok-rebuild: link c++ -o loop_ok", "loop-ok-rebuild: program AA==",
                          "loop-ok-rebuild: map H4sIAAAAAAACAwMAAAAAAAAAAAA=",
                          "loop-ok-rebuild: program-step c++ -o loop_ok", "loop-ok-rebuild: step c++ -o loop_ok",
                          "loop-ok-rebuild: install-script cmake_install.cmake H4sIAAAAAAACAwMAAAAAAAAAAAA=",
                          "loop-ok-rebuild: built added ./message_write/x.gch",
                          "loop-ok-rebuild: built changed ./debian/changelog H4sIAAAAAAACAwMAAAAAAAAAAAA=",
                          "loop-ok-rebuild: precompiled /<<PKGBUILDDIR>>/message_write/message_write.h.gch"])
        report = builds.rebuild_report(text, "/build/t")
        self.assertEqual(report["built"], [("added", "./message_write/x.gch"),
                                           ("changed", "./debian/changelog", "H4sIAAAAAAACAwMAAAAAAAAAAAA=")])
        self.assertEqual(report["precompiled"], ["/build/t/message_write/message_write.h.gch"])

    def test_a_presets_build_that_writes_into_the_tree_or_a_header_directory_fails(self):
        def left(tree, besides, dirs):
            return builds.tree_state(tree, *besides), builds.precompiled([tree, *dirs], besides)
        with tempfile.TemporaryDirectory() as d:
            tree = Path(d) / "tree"
            scratch = [tree / "build" / "default", tree / "build" / "static"]
            (tree / "message_write").mkdir(parents=True)
            (tree / "message_write" / "message_write.h").write_text("int f(void);\n")
            (tree / "run.shipped.signed").mkdir()
            before = builds.tree_state(tree, *scratch)
            # What the presets' builds write in their own directories, and
            # tools/prove's own runs, do not count.
            scratch[0].mkdir(parents=True)
            (scratch[0] / "loop_ok").write_text("")
            (tree / "run.shipped.signed" / "tokens").write_text("")
            builds_check.judge_tree("p", before, *left(tree, scratch, [tree / "message_write"]))
            cases = [(tree / "message_write" / "message_write.h.gch", "added message_write/message_write.h.gch"),
                     (tree / "message_write" / "message_write.h", "changed message_write/message_write.h"),
                     (tree / "build" / "other" / "loop_ok", "added build/other/loop_ok")]
            for path, named in cases:
                with self.subTest(named=named):
                    saved = path.read_bytes() if path.exists() else None
                    path.parent.mkdir(exist_ok=True)
                    path.write_text("other")
                    with self.assertRaisesRegex(builds_check.Written, named):
                        builds_check.judge_tree("p", before, *left(tree, scratch, [tree / "message_write"]))
                    path.write_bytes(saved) if saved is not None else path.unlink()
            outside = Path(d) / "include"
            outside.mkdir()
            (outside / "stdint.h.gch").write_text("")
            with self.assertRaisesRegex(builds_check.Written, "stdint.h.gch is a precompiled header"):
                builds_check.judge_tree("p", before, *left(tree, scratch, [outside]))

    def test_what_a_build_changed_in_the_tree_is_named_the_first_ten_of_each_kind(self):
        before = {**{f"r{i:02}": b"" for i in range(11)}, **{f"c{i:02}": b"old" for i in range(11)}}
        after = {**{f"a{i:02}": b"" for i in range(11)}, **{f"c{i:02}": b"new" for i in range(11)}}
        with self.assertRaises(builds_check.Written) as said:
            builds_check.judge_tree("p", before, after, [])
        ten = lambda k: ", ".join(f"{k}{i:02}" for i in range(10))  # noqa: E731
        self.assertEqual(str(said.exception), f"p's build writes outside its build directory: added {ten('a')}; "
                         f"removed {ten('r')}; changed {ten('c')}, so what it compiled is not what was checked")
        for kind, a, b in [("added", {}, {"x": b""}), ("removed", {"x": b""}, {}), ("changed", {"x": b"1"}, {"x": b"2"})]:
            with self.subTest(kind), self.assertRaisesRegex(builds_check.Written, f"directory: {kind} x, so what"):
                builds_check.judge_tree("p", a, b, [])
        builds_check.judge_tree("p", before, before, [])

    def test_a_workflow_whose_tests_failed_fails_last_with_their_output(self):
        run = builds.Workflow("the default preset", Path("/b"), (), (), (), {})
        builds_check.judge_passed(run)
        with self.assertRaisesRegex(builds.BuildError, "^the tests failed: 1 of 2$"):
            builds_check.judge_passed(dataclasses.replace(run, failed="the tests failed: 1 of 2"))

    @unittest.skipIf(builds.confinement_problem(), builds.confinement_problem())
    def test_a_presets_build_can_write_its_build_directory_alone(self):
        with tempfile.TemporaryDirectory() as d:
            tree = Path(d) / "tree"
            build = tree / "builds-check" / "presets" / "default"
            build.mkdir(parents=True)
            (tree / "message_write").mkdir()
            for where, writes in [(build / "x.o", True), (tree / "message_write" / "message_write.h.gch", False),
                                  (tree / "x", False), (Path("/usr/include/loop_ok_test.h.gch"), False)]:
                with self.subTest(where=where):
                    done = subprocess.run(builds.confined(["touch", where], tree, build), capture_output=True,
                                          text=True)
                    self.assertEqual((done.returncode == 0, where.exists()), (writes, writes), done.stderr)
                    self.assertTrue(writes or "Read-only file system" in done.stderr, done.stderr)

    def test_the_directories_a_compile_looks_for_headers_in(self):
        argv = ["c++", "-I/a", "-isystem", "/c", "-iquote/d", "-DX", "-o", "x.o", "-c", "u.cpp", "-I", "b"]
        self.assertEqual(builds.search_dirs(argv, "/w"), [Path("/a"), Path("/c"), Path("/d"), Path("/w/b")])
        self.assertEqual(builds.search_dirs(["c++", "-c", "u.cpp", "-I"], "/w"), [])


class EveryCodeByteAccountedFor(unittest.TestCase):
    """By the linker's own map, every byte of code and start-up data comes
    from the unit's object inside main or message_write, or from a file of
    the C runtime; a function is the runtime's by the file that defined it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.built = {k: v for k, v in real_programs(Path(self.dir.name), ("default", "s390x", "static")).items()
                      if v and k in ("default", "s390x", "static")}
        if "default" not in self.built:
            self.skipTest("no g++ to build a program with")

    def tearDown(self):
        self.dir.cleanup()

    def read(self, name):
        return elf.read(self.built[name]), linkmap.parse(Path(f"{self.built[name]}.map").read_text())

    def test_real_programs_are_accounted_for_byte_by_byte(self):
        for name in self.built:
            with self.subTest(program=name):
                program, outputs = self.read(name)
                text = outputs[".text"]
                self.assertEqual((text.addr, text.size), next((s.addr, s.size) for s in program.loaded
                                                              if s.name == ".text"))
                self.assertIn(f"{name}.o", {p.file for p in text.pieces})
                shipped.judge_map(name, program, outputs, f"{name}.o", shipped.read())

    def test_what_no_allowed_input_put_there_fails_naming_the_section_and_the_input(self):
        program, outputs = self.read("default")
        runtime = shipped.read()
        text = outputs[".text"]
        own = next(p for p in text.pieces if p.file == "default.o" and p.size)
        start = next(p for p in text.pieces if p.section != "*fill*" and p.file.endswith("Scrt1.o"))

        def with_pieces(section, pieces):
            return {**outputs, section: linkmap.Output(section, outputs[section].addr, outputs[section].size, pieces)}
        swap = lambda old, new: [new if p is old else p for p in text.pieces]
        cases = [
            (outputs, "other.o", r"\.text holds 3 bytes \(\.text\.startup at 0x[0-9a-f]+\) from default\.o, "
                                 "which is neither"),
            (with_pieces(".text", [p for p in text.pieces if p.section != "*fill*" or p.addr < own.addr]),
             "default.o", r"the bytes of \.text from 0x[0-9a-f]+ to 0x[0-9a-f]+ come from no input"),
            (with_pieces(".text", [p for p in text.pieces if p is not [q for q in text.pieces if q.size][-1]]),
             "default.o", r"the bytes of \.text from 0x[0-9a-f]+ to 0x[0-9a-f]+ come from no input"),
            (with_pieces(".text", swap(own, linkmap.Piece(own.section, own.addr, own.size + 16, "default.o"))),
             "default.o", r"outside main and message_write"),
            (with_pieces(".text", swap(start, linkmap.Piece(".text", start.addr, start.size, "/tmp/evil/start.o"))),
             "default.o", r"from /tmp/evil/start\.o, which is neither"),
            (with_pieces(".text", swap(start, linkmap.Piece(".text", start.addr, start.size, "default.o"))),
             "default.o", r"bytes from the unit's object \(\.text at .*\) outside main and message_write"),
            (with_pieces(".init_array", [linkmap.Piece(".init_array", outputs[".init_array"].addr, 8, "default.o")]),
             "default.o", r"\.init_array holds 8 bytes from the unit's object"),
            ({k: v for k, v in outputs.items() if k != ".fini"}, "default.o",
             r"map places its section \.fini other than"),
        ]
        for changed, own_name, named in cases:
            with self.subTest(named=named), self.assertRaisesRegex(shipped.NotAccounted, named):
                shipped.judge_map("p", program, changed, own_name, runtime)
        # A runtime function's name on the unit's code, and a proved name on the runtime's.
        main = next(s for s in program.function_symbols if s[0] == "main")
        for renamed, named in [((*program.function_symbols, ("frame_dummy", main[1], main[2])),
                                "its function frame_dummy is defined by default.o"),
                               ((*program.function_symbols, ("_Z13message_writePci", start.addr, 4)),
                                "its _Z13message_writePci is defined by .*Scrt1.o")]:
            with self.subTest(named=named), self.assertRaisesRegex(shipped.NotAccounted, named):
                shipped.judge_map("p", elf.Program(**{**program.__dict__, "function_symbols": renamed}), outputs,
                                  "default.o", runtime)
        # A function symbol in no code section marks no byte that runs.
        data = next(s for s in program.loaded if not shipped._start_up(s))
        shipped.judge_map("p", elf.Program(**{**program.__dict__, "function_symbols": (
            *program.function_symbols, ("a_label_in_data", data.addr, 4))}), outputs, "default.o", runtime)

    def test_a_map_is_read_as_the_linker_lays_it_out(self):
        text = "\n".join(["Archive member included to satisfy reference by file (symbol)", "",
                          "Linker script and memory map", "",
                          "LOAD /usr/lib/crt1.o", ".init           0x0000000000001000       0x17",
                          " *(SORT_NONE(.init))",
                          " .init          0x0000000000001000       0x12 /usr/lib/crti.o",
                          "                0x0000000000001000                _init",
                          " *fill*         0x0000000000001012        0x2 ",
                          " .text.a_long_input_section_name",
                          "                0x0000000000001014        0x3 /usr/lib/libc.a(exit.lo)",
                          "                [!provide]                        PROVIDE (__etext = .)",
                          ".note.gnu.property", "                0x0000000000000338       0x20",
                          " .note.gnu.property", "                0x0000000000000338       0x20 /usr/lib/crt1.o",
                          ".eh_frame       0x0000000000002038       0xb4", ".eh_frame", " *(.eh_frame)", "",
                          "/DISCARD/", " .text          0x0000000000000000       0x10 /tmp/evil.o", ""])
        outputs = linkmap.parse(text)
        self.assertEqual(outputs[".init"], linkmap.Output(".init", 0x1000, 0x17, [
            linkmap.Piece(".init", 0x1000, 0x12, "/usr/lib/crti.o"), linkmap.Piece("*fill*", 0x1012, 2, ""),
            linkmap.Piece(".text.a_long_input_section_name", 0x1014, 3, "/usr/lib/libc.a(exit.lo)")]))
        self.assertEqual((outputs[".note.gnu.property"].addr, outputs[".note.gnu.property"].pieces),
                         (0x338, [linkmap.Piece(".note.gnu.property", 0x338, 0x20, "/usr/lib/crt1.o")]))
        self.assertEqual((outputs[".eh_frame"].addr, outputs[".eh_frame"].pieces), (0x2038, []))
        with self.assertRaises(linkmap.NotAMap):
            linkmap.parse("not a map")
        with self.assertRaisesRegex(linkmap.NotAMap, r"places its section \.init twice"):
            linkmap.parse(text + "\n.init           0x0000000000003000       0x17\n")


class EveryStepAllowedByName(unittest.TestCase):
    """What ninja runs to make the program is its checked compile and link
    alone; every other step of the install, and every command of the
    install scripts, is one build-steps.tsv allows by name."""

    STEPS = FIXTURES / "build-steps"
    VALUES = {"build": Path("/B"), "tree": Path("/T")}

    def setUp(self):
        self.allowed = build_steps.read()
        # One of ninja's lines a line, those too long for a source package
        # cut with a backslash.
        self.lines = (self.STEPS / "arm64.commands").read_text().replace(" \\\n", " ").splitlines()
        self.scripts = {p.name.replace("-", "/"): p.read_text() for p in self.STEPS.glob("*cmake_install.cmake")}
        self.compile = next(p for line in self.lines for p in build_steps.parts(line)
                            if "CMakeFiles/loop_ok.dir/message_write/loop_ok.cpp.o" in p and "-c" in p)
        self.link = builds._link_part(next(line for line in self.lines if " -o loop_ok " in line))
        self.compiles = [builds.Compile("arm64", "shipped", "unsigned", "aarch64-linux-gnu-", Path("/B"),
                                        tuple(self.compile))]

    def judge(self, program=None, install=None, scripts=None):
        builds_check.judge_steps("the arm64 preset", self.lines[:2] if program is None else program,
                           self.lines if install is None else install, self.scripts if scripts is None else scripts,
                           self.compiles, self.link, self.VALUES, self.allowed)

    def test_a_real_build_passes(self):
        self.judge()

    def test_a_step_no_entry_allows_fails_naming_the_build_and_the_step(self):
        link_line = self.lines[1]
        patch = "cd /B && sh /B/patch.sh /B/loop_ok"
        cases = [
            # A post-build command of the program's.
            ({"program": [self.lines[0], f"{link_line.removesuffix(' && :')} && {patch.removeprefix('cd /B && ')} && :"]},
             r"ninja runs sh /B/patch\.sh /B/loop_ok to make loop_ok, which is neither"),
            # A target of its own that the install builds.
            ({"install": [*self.lines, patch]}, r"ninja runs sh /B/patch\.sh /B/loop_ok, and sh is no program"),
            # A test's compile that runs a program of its own, or writes the program or its object.
            ({"install": [*self.lines, "/usr/bin/c++ -wrapper sh,/T/x -c /T/tests/chunks.cpp"]},
             r"'-wrapper' is no word tools/proof/build-steps.tsv allows its compiler step"),
            ({"install": [*self.lines, "/usr/bin/c++ -o loop_ok /T/tests/chunks.cpp"]}, r"'-o' is no word"),
            ({"install": [*self.lines, "/usr/bin/c++ -c /T/tests/evil.cpp -o CMakeFiles/loop_ok.dir/x.o"]},
             r"'-o' is no word"),
            ({"install": [*self.lines, "/usr/bin/c++ -c /T/../x.cpp"]}, r"'/T/\.\./x\.cpp' is no word"),
        ]
        for change, named in cases:
            with self.subTest(named=named), self.assertRaisesRegex(build_steps.NotAllowedStep,
                                                                   "^the arm64 preset: .*" + named):
                self.judge(**change)

    def test_an_install_script_command_no_entry_allows_fails_naming_the_script_and_the_command(self):
        top = self.scripts["cmake_install.cmake"]
        cases = [
            # install(CODE ...) and install(SCRIPT ...) put their commands in the script.
            ('execute_process(COMMAND sh "/B/patch.sh")', r'runs execute_process\(COMMAND sh "/B/patch\.sh"\)'),
            ('include("/T/x.cmake")', r'runs include\("/T/x\.cmake"\)'),
            ('file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/bin" TYPE EXECUTABLE FILES "/T/loop_ok")',
             r"runs file\(INSTALL .*/T/loop_ok"),
            ('set(CMAKE_INSTALL_DO_STRIP 1)', r"runs set\(CMAKE_INSTALL_DO_STRIP 1\)"),
            ("message(STATUS [=[ ) execute_process(COMMAND sh) ]=])",
             r"its install script cmake_install\.cmake: not a script this check reads \(a bracket argument"),
            ("message(STATUS", r"its install script cmake_install\.cmake: the command message never ends"),
        ]
        for added, named in cases:
            with self.subTest(added=added), self.assertRaisesRegex(build_steps.NotAllowedStep, named):
                self.judge(scripts={**self.scripts, "cmake_install.cmake": top + "\n" + added + "\n"})

    def test_a_script_is_read_command_by_command(self):
        text = ('# a comment ) (\nif(NOT DEFINED X)\n  set(X "a ) b \\" c")\nendif()\n'
                'string(REPLACE ";" "\\n" Y\n       "${Z}")\nif((A) AND B)#\nendif ()')
        self.assertEqual(build_steps.commands(text), [("if", "NOT DEFINED X"), ("set", 'X "a ) b \\" c"'),
                                                ("endif", ""), ("string", 'REPLACE ";" "\\n" Y "${Z}"'),
                                                ("if", "( A ) AND B"), ("endif", "")])
        for bad, named in [("set(X)\n) evil", r"not a CMake command: '\)'"),
                           ("set(X)\nevil", "'evil' is not followed by its arguments"),
                           ('set(X "a)\n', r"a quotation never closed\): '\"a\)'"),
                           ("#[[ set(X)\n]]", "a bracket argument"), ("set(X [==[ a ]==])", "a bracket argument")]:
            with self.subTest(bad=bad), self.assertRaisesRegex(build_steps.NotAllowedStep, named):
                build_steps.commands(bad)

    def test_a_row_for_one_toolchain_is_read_for_that_toolchain_alone(self):
        with tempfile.TemporaryDirectory() as d:
            Path(d, "build-steps.tsv").write_text("cmake\t-E rm\tany\tremoves\ncmake\t-D X=\ttrixie\tCMake 3.31's\n")
            read = lambda toolchain: [a.pattern for a in build_steps.read(Path(d, "build-steps.tsv"), toolchain)]
            self.assertEqual(read("trixie"), ["-E rm", "-D X="])
            self.assertEqual(read("bookworm"), ["-E rm"])
            self.assertEqual(read(None), ["-E rm", "-D X="])

    def test_a_table_row_without_its_reason_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            for row in ("script\tif\\(.*\\)", "script\tif\\(.*\\)\t", "program:cd\tcd\twhy\tmore"):
                Path(d, "build-steps.tsv").write_text(f"# a table\n{row}\n")
                with self.subTest(row=row), self.assertRaisesRegex(build_steps.NotAllowedStep, "build-steps.tsv:2: not"):
                    build_steps.read(Path(d, "build-steps.tsv"))

    def test_what_a_package_log_shows_ninja_ran_is_what_ninja_lists(self):
        build_steps.judge_ran("the package", [*(line.replace(" -", "  -") for line in self.lines), "Install the project...",
                                        "Running tests..."], self.lines, self.allowed)
        with self.assertRaisesRegex(build_steps.NotAllowedStep, r"ninja ran sh /B/patch\.sh, which is none"):
            build_steps.judge_ran("the package", [*self.lines, "sh /B/patch.sh"], self.lines, self.allowed)


    def test_each_command_ninja_ran_is_known_by_the_hash_its_log_records(self):
        # ninja's own log, of commands of every length modulo eight: the
        # hash read back is the one computed from the command's text.
        with tempfile.TemporaryDirectory() as d:
            outputs_ = [f"o{n}" for n in range(9)]
            Path(d, "build.ninja").write_text("rule w\n  command = printf x$text > $out\n" + "".join(
                f"build {o}: w\n  text = {'x' * n}\n" for n, o in enumerate(outputs_)))
            subprocess.run(["ninja", "-C", d], check=True, capture_output=True)
            ran = build_steps.read_log(Path(d, ".ninja_log").read_text())
            commands = subprocess.run(["ninja", "-C", d, "-t", "commands"], check=True, capture_output=True,
                                      text=True).stdout.splitlines()
        self.assertEqual(sorted(o for o, _ in ran), outputs_)
        build_steps.judge_log("w", ran, commands)
        with self.assertRaisesRegex(build_steps.NotAllowedStep, r"w: ninja's log shows it ran a command to make o8"):
            build_steps.judge_log("w", ran, commands[:-1])

    def test_a_log_of_another_version_or_shape_is_refused(self):
        for text, named in [("# ninja log v4\n", "not one of"), ("", "with nothing"),
                            ("# ninja log v5\n1\t2\t3\tout\n", "not start, end"),
                            ("# ninja log v5\n1\t2\t3\tout\tnothex\n", "not start, end")]:
            with self.subTest(text=text), self.assertRaisesRegex(build_steps.NotAllowedStep, named):
                build_steps.read_log(text)


def deb_tar(members):
    """A .deb's data tar of MEMBERS, (path, mode, bytes or a link's target
    as str or 0 for a named pipe, owner), a directory when its path ends
    in /."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        for path, mode, data, owner in members:
            info = tarfile.TarInfo("." + path)
            info.mode, (info.uid, info.gid, info.uname, info.gname) = mode, owner
            if path.endswith("/"):
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif data == 0:
                info.type = tarfile.FIFOTYPE
                tar.addfile(info)
            elif isinstance(data, str):
                info.type, info.linkname = tarfile.SYMTYPE, data
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class WhatThePackageShips(unittest.TestCase):
    """Every member of a .deb is listed with its mode and owner, every
    listed one is there, and each is the input it comes from."""

    ROOT = (0, 0, "root", "root")
    ENTRY = ("loop-ok (1.0.1+deb13) trixie; urgency=low, binary-only=yes\n\n  * Append +deb13\n\n"
             " -- A <a@b.invalid>  Mon, 21 Dec 2026 20:00:00 +0000\n")

    def setUp(self):
        self.allowed = [
            package_files.AllowedMember("loop-ok", "/|/usr|/usr/bin|/usr/share|/usr/share/doc", "drwxr-xr-x", "directory", "d"),
            package_files.AllowedMember("loop-ok", "/usr/bin/loop_ok", "-rwxr-xr-x", "program", "p"),
            package_files.AllowedMember("loop-ok", "/usr/share/doc/copyright", "-rw-r--r--", "copy:debian/copyright", "c"),
            package_files.AllowedMember("loop-ok", "/usr/share/doc/changelog\\.gz", "-rw-r--r--", "gzip:debian/changelog",
                                  "l"),
            package_files.AllowedMember("loop-ok", "/usr/share/doc/changelog\\.{arch}\\.gz", "-rw-r--r--", "binary-only",
                                  "b"),
            package_files.AllowedMember("loop-ok-dbgsym", "/usr/lib/debug/\\.build-id/[0-9a-f]{2}/[0-9a-f]+\\.debug",
                                  "-rw-r--r--", "symbols", "s"),
            package_files.AllowedMember("loop-ok-dbgsym", "/usr/share/doc/loop-ok-dbgsym", "lrwxrwxrwx", "link:loop-ok", "k"),
        ]
        self.inputs = {"copy:debian/copyright": b"MIT\n", "gzip:debian/changelog": b"loop-ok (1.0.1)\n",
                       "build-id": "ab12"}
        self.members = [(p, 0o755, b"", self.ROOT) for p in ("/", "/usr/", "/usr/bin/", "/usr/share/",
                                                              "/usr/share/doc/")] + [
            ("/usr/bin/loop_ok", 0o755, b"\x7fELF", self.ROOT),
            ("/usr/share/doc/copyright", 0o644, b"MIT\n", self.ROOT),
            ("/usr/share/doc/changelog.gz", 0o644, gzip.compress(b"loop-ok (1.0.1)\n"), self.ROOT)]

    def judge(self, members, binary_only=None, package="loop-ok"):
        found = package_files.members(deb_tar(members))
        package_files.judge("the .deb", package, found, self.allowed, self.inputs, "amd64", binary_only)

    def test_the_listed_members_each_as_its_input_pass(self):
        self.judge(self.members)
        self.judge([*self.members, ("/usr/share/doc/changelog.amd64.gz", 0o644, gzip.compress(self.ENTRY.encode()),
                                    self.ROOT)], ("1.0.1+deb13", "trixie"))
        self.judge([("/usr/lib/debug/.build-id/ab/12.debug", 0o644, b"", self.ROOT),
                    ("/usr/share/doc/loop-ok-dbgsym", 0o777, "loop-ok", self.ROOT)], package="loop-ok-dbgsym")

    def test_a_member_not_listed_not_as_listed_or_missing_fails(self):
        other = (1000, 100, "user", "users")
        cases = [
            ([*self.members, ("/etc/loop-ok.conf", 0o644, b"X=1\n", self.ROOT)], "ships /etc/loop-ok.conf, which"),
            ([*self.members, ("/usr/bin/loop_ok2", 0o755, b"", self.ROOT)], "ships /usr/bin/loop_ok2, which"),
            ([m if m[0] != "/usr/bin/loop_ok" else (m[0], 0o4755, m[2], m[3]) for m in self.members],
             "as -rwsr-xr-x owned by root:root .*, not -rwxr-xr-x"),
            ([m if m[0] != "/usr/bin/loop_ok" else (*m[:3], other) for m in self.members],
             re.escape("owned by user:users (1000:100), not -rwxr-xr-x owned by root:root")),
            ([m if m[0] != "/usr/share/doc/copyright" else (m[0], 0o644, 0, m[3]) for m in self.members],
             re.escape("ships /usr/share/doc/copyright as ?b'6' owned")),
            ([m if m[0] != "/usr/bin/loop_ok" else (m[0], 0o755, "/bin/sh", m[3]) for m in self.members],
             "as lrwxr-xr-x"),
            ([m for m in self.members if m[0] != "/usr/share/doc/copyright"], "ships nothing at /usr/share/doc/copy"),
            ([m if m[0] != "/usr/share/doc/copyright" else (*m[:2], b"GPL\n", m[3]) for m in self.members],
             "copyright, which is not debian/copyright as the tree holds it"),
            ([m if m[0] != "/usr/share/doc/changelog.gz" else (*m[:2], gzip.compress(b"x"), m[3])
              for m in self.members], "changelog.gz, which is not debian/changelog compressed"),
            ([m if m[0] != "/usr/share/doc/changelog.gz" else (*m[:2], b"plain", m[3]) for m in self.members],
             "which is not gzip's"),
            ([*self.members, ("/usr/share/doc/changelog.amd64.gz", 0o644, gzip.compress(b""), self.ROOT)],
             "changelog.amd64.gz, which tools/proof/package-files.tsv does not list"),
        ]
        for members, named in cases:
            with self.subTest(named=named), self.assertRaisesRegex(package_files.NotListed, named):
                self.judge(members)

    def test_the_binary_only_entry_and_the_symbols_are_judged_by_content(self):
        entry = [*self.members, ("/usr/share/doc/changelog.amd64.gz", 0o644, None, self.ROOT)]
        for text, named in [(self.ENTRY.replace("trixie", "bookworm"), "0 entries|1 entries, the first 1.0.1"),
                            (self.ENTRY.replace(", binary-only=yes", ""), "not one binary-only entry"),
                            (self.ENTRY + "\n" + self.ENTRY, "2 entries")]:
            with self.subTest(named=named), self.assertRaisesRegex(package_files.NotListed, named):
                self.judge([m if m[2] is not None else (*m[:2], gzip.compress(text.encode()), m[3]) for m in entry],
                           ("1.0.1+deb13", "trixie"))
        with self.assertRaisesRegex(package_files.NotListed, "ships nothing at /usr/share/doc/changelog"):
            self.judge(self.members, ("1.0.1+deb13", "trixie"))
        for members, named in [([("/usr/lib/debug/.build-id/cd/12.debug", 0o644, b"", self.ROOT),
                                 ("/usr/share/doc/loop-ok-dbgsym", 0o777, "loop-ok", self.ROOT)],
                                "not named by the program's build ID, ab12"),
                               ([("/usr/lib/debug/.build-id/ab/12.debug", 0o644, b"", self.ROOT),
                                 ("/usr/share/doc/loop-ok-dbgsym", 0o777, "/etc", self.ROOT)],
                                "as a link to /etc, not to loop-ok")]:
            with self.subTest(named=named), self.assertRaisesRegex(package_files.NotListed, named):
                self.judge(members, package="loop-ok-dbgsym")

    def test_the_projects_table_reads_and_a_row_without_its_parts_is_refused(self):
        self.assertTrue(any(e.input == "program" for e in package_files.read()))
        with tempfile.TemporaryDirectory() as d:
            table = Path(d, "package-files.tsv")
            for row in ("loop-ok\t/\tdrwxr-xr-x\tdirectory", "other\t/\tdrwxr-xr-x\tdirectory\twhy",
                        "loop-ok\t/\tdrwxr-xr-x\tfetched:x\twhy"):
                table.write_text(f"# a table\n{row}\n")
                with self.subTest(row=row), self.assertRaisesRegex(package_files.NotListed, "package-files.tsv:2"):
                    package_files.read(table)


class ThePresetsFile(unittest.TestCase):
    """Every field of CMakePresets.json is one presets.tsv allows, with its
    value, for that preset."""

    def setUp(self):
        self.document = json.loads((settings.ROOT / presets.FILE).read_text())
        self.allowed = presets.read()

    def changed(self, kind, name, change):
        document = json.loads(json.dumps(self.document))
        change(next(p for p in document[presets.PRESET_KINDS[kind]] if p["name"] == name))
        return document

    def test_the_projects_own_presets_are_allowed(self):
        presets.judge(self.document, self.allowed)
        self.assertEqual(presets.binary_dir(self.document, "arm64", "/t"), Path("/t/build/arm64"))
        self.assertEqual(presets.build_targets(self.document, "default"), ["all"])

    def test_a_field_or_value_nobody_listed_is_refused_naming_the_preset_and_field(self):
        cases = [
            ("build", "default", lambda p: p.update(environment={"CPLUS_INCLUDE_PATH": "/x"}),
             "the build preset default sets environment.CPLUS_INCLUDE_PATH"),
            ("build", "default", lambda p: p.update(targets=["all", "patch"]), "the build preset default sets targets"),
            ("configure", "default", lambda p: p.update(binaryDir="${sourceDir}/out"),
             "the configure preset default sets binaryDir"),
            ("configure", "static", lambda p: p.update(binaryDir="${sourceDir}/build/${presetName}"),
             "the configure preset static sets binaryDir"),
            ("configure", "static", lambda p: p["cacheVariables"].update(LOOP_OK_STATIC="OFF"),
             "static sets cacheVariables.LOOP_OK_STATIC to \"OFF\""),
            ("build", "static", lambda p: p.update(configurePreset="default"), "static sets configurePreset"),
            ("test", "default", lambda p: p.update(filter={"exclude": {"name": "x"}}), "sets filter.exclude.name"),
            ("workflow", "default", lambda p: p["steps"].append({"type": "build", "name": "static"}),
             "the workflow preset default sets steps"),
        ]
        for kind, name, change, named in cases:
            with self.subTest(named=named), self.assertRaisesRegex(presets.NotAllowedPreset, re.escape(named)):
                presets.judge(self.changed(kind, name, change), self.allowed)

    def test_the_files_own_fields_and_a_users_presets_are_refused(self):
        for extra, named in [({"include": ["more.json"]}, "sets include"), ({"vendor": {"x": 1}}, "sets vendor.x"),
                             ({"version": 7}, "sets version to 7")]:
            with self.subTest(named=named), self.assertRaisesRegex(presets.NotAllowedPreset, named):
                presets.judge({**self.document, **extra}, self.allowed)
        with self.assertRaisesRegex(presets.NotAllowedPreset, "CMakeUserPresets.json"):
            presets.judge(self.document, self.allowed, user_file=True)

    def test_a_file_not_made_of_named_presets_is_refused(self):
        for document, named in [([], "not a JSON object"), ({"buildPresets": {"name": "x"}}, "not a list"),
                                ({"buildPresets": [{"displayName": "x"}]}, "each with its name"),
                                ({"buildPresets": ["default"]}, "each with its name")]:
            with self.subTest(named=named), self.assertRaisesRegex(presets.NotAllowedPreset, named):
                presets.judge(document, self.allowed)

    def test_a_binary_directory_is_inherited_and_its_macros_expanded(self):
        document = {"configurePresets": [{"name": "a", "binaryDir": "${sourceDir}/b/${presetName}"},
                                         {"name": "e"}, {"name": "c", "inherits": ["e", "a"]},
                                         {"name": "d", "binaryDir": "${env:X}"}, {"name": "d"}]}
        self.assertEqual(presets.binary_dir(document, "c", "/t"), Path("/t/b/c"))
        for name, named in [("e", "e has no binaryDir"), ("d", "holds 2 configure presets named d"),
                            ("f", "holds 0 configure presets named f")]:
            with self.subTest(name=name), self.assertRaisesRegex(presets.NotAllowedPreset, named):
                presets.binary_dir(document, name, "/t")
        with self.assertRaisesRegex(presets.NotAllowedPreset, "holds a macro"):
            presets.binary_dir({"configurePresets": [document["configurePresets"][3]]}, "d", "/t")

    def test_a_table_row_without_its_parts_or_with_a_value_not_json_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            table = Path(d, "presets.tsv")
            table.write_text("# a table\nbuild\t*\tname\t=name\twhy\nfile\t*\tversion\t6\twhy\n")
            self.assertEqual([(a.kind, a.presets, a.value) for a in presets.read(table)],
                             [("build", ("*",), "=name"), ("file", ("*",), "6")])
            for row, named in [("build\t*\tname\t=name", "presets.tsv:2: not"),
                               ("build\t*\tname\t=name\twhy\tmore", "presets.tsv:2: not"),
                               ("package\t*\tname\t=name\twhy", "presets.tsv:2: not"),
                               ("build\t*\t\t=name\twhy", "presets.tsv:2: not"),
                               ("build\t*\tname\tdefault\twhy", "the value 'default' is not JSON")]:
                table.write_text(f"# a table\n{row}\n")
                with self.subTest(row=row), self.assertRaisesRegex(presets.NotAllowedPreset, named):
                    presets.read(table)


class TheVerifiersPackages(unittest.TestCase):
    """The digest of each verifier package's .deb, as apt's index names it
    for the version installed."""

    INDEX = ("Package: z3\nVersion: 4.8.12-3.1\nArchitecture: amd64\nSHA256: " + "a" * 64 + "\n\n"
             "Package: z3\nVersion: 4.8.12-3\nArchitecture: amd64\nSHA256: " + "b" * 64 + "\n\n"
             "Package: z3\nVersion: 4.8.12-3.1\nArchitecture: arm64\nSHA256: " + "c" * 64 + "\n")

    def test_the_digest_is_the_installed_versions_for_its_architecture(self):
        self.assertEqual(verifier.deb_digest(self.INDEX, "z3", "4.8.12-3.1", "amd64"), "a" * 64)

    def test_no_digest_or_two_for_one_version_is_refused(self):
        two = self.INDEX + "\nPackage: z3\nVersion: 4.8.12-3.1\nArchitecture: amd64\nSHA256: " + "d" * 64 + "\n"
        same = self.INDEX + "\nPackage: z3\nVersion: 4.8.12-3.1\nArchitecture: amd64\nSHA256: " + "a" * 64 + "\n"
        self.assertEqual(verifier.deb_digest(same, "z3", "4.8.12-3.1", "amd64"), "a" * 64)
        for index, version in ((self.INDEX, "4.8.12-4"), (two, "4.8.12-3.1"),
                               ("Package: z3\nVersion: 1\nArchitecture: amd64\n", "1")):
            with self.subTest(version=version), self.assertRaisesRegex(verifier.Unknown, "z3"):
                verifier.deb_digest(index, "z3", version, "amd64")
