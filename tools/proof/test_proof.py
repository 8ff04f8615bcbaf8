"""The proof driver's own tests, on recorded reports and small texts; no
Frama-C needed.  Run alone: python3 -m unittest -v proof.test_proof (from
tools/)."""

import shutil
import tempfile
import unittest
from pathlib import Path

from . import builds, faults, pins, readings, report
from .verdict import verdict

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
    ("fault-selection-warning", "shipped", ("message_write_loop_invariant_chunk_so_far",),
     ["Unclassified Warning (Plugin 'wp')"]),
    # The pins hold per reading: the observer's assumption and its
    # predicate are pinned for the observed reading alone, and this shipped
    # report lacks them.
    ("passing", "observed", (), ["assumptions", "contract"]),
]


def run_of(case):
    with tempfile.TemporaryDirectory() as d:
        shutil.copytree(FIXTURES / "passing", d, dirs_exist_ok=True)
        if case != "passing":
            shutil.copytree(FIXTURES / case, d, dirs_exist_ok=True)
        return report.read_run(d)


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

    def test_a_changed_clause_is_named_with_what_changed(self):
        failures = verdict(run_of("contract-clause-narrowed"), pins.read(FIXTURES / "assumptions.tsv"),
                           pins.read(FIXTURES / "promises.tsv"), (FIXTURES / "contract.acsl").read_text(), "shipped")
        self.assertEqual(failures[0].text.splitlines(), [
            "the unit's contract of message_write is not as pinned (< pinned only, > in the unit only):",
            "    < requires readable: len > 0 ⇒ \\valid_read(msg + (0 .. len - 1));",
            "    > requires readable: 0 < len ≤ 9 ⇒ \\valid_read(msg + (0 .. len - 1));"])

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

    def test_a_fault_without_its_parts_is_refused(self):
        for text, why in [(FAULT.replace("Expect:", "Expected:"), "no Expect"),
                          (FAULT.split("@@ replace")[0], "no @@ replace"),
                          (FAULT.replace("@@ with\n", ""), "without its @@ with")]:
            with self.subTest(why=why), self.assertRaisesRegex(faults.FaultError, why):
                faults.parse("broken", text)


class ReadingsOfTheBuilds(unittest.TestCase):
    UNIT = {Path("/src/message_write/loop_ok.cpp"), Path("/src/message_write/message_write.h")}

    def test_only_the_units_own_files_count_by_their_resolved_path(self):
        text = ('# 1 "/usr/include/assert.h"\nint __assert_fail;\n'
                '# 5 "message_write/loop_ok.cpp"\n_Static_assert(1 >= 1, "a b");\n'
                '# 7 "loop_ok.cpp"\nint hidden;\n'
                '# 9 "/elsewhere/message_write/loop_ok.cpp"\nint other;\n')
        self.assertEqual(readings.unit_tokens(text, "/src", self.UNIT),
                         ["static_assert", "(", "1", ">", "=", "1", ",", '"a b"', ")", ";"])

    def test_a_build_command_becomes_the_same_compile_as_c11(self):
        argv = ["/usr/bin/aarch64-linux-gnu-g++", "-DX", "-O2", "-std=c++20", "-MD", "-MT", "a.o", "-MF", "a.o.d",
                "-o", "a.o", "-c", "/src/message_write/loop_ok.cpp"]
        plain = readings._without_output(argv)
        self.assertEqual(plain, ["/usr/bin/aarch64-linux-gnu-g++", "-DX", "-O2", "-std=c++20",
                                 "/src/message_write/loop_ok.cpp"])
        self.assertEqual(readings.as_c11(plain, "/src/message_write/loop_ok.cpp"),
                         ["/usr/bin/aarch64-linux-gnu-gcc", "-std=c11", "-DX", "-O2", "-x", "c", "-ffinite-loops",
                          "/src/message_write/loop_ok.cpp"])

    def test_the_program_is_linked_from_the_unit_alone(self):
        line = (": && /usr/bin/c++ -O2 -Wl,-z,relro -fPIE -pie CMakeFiles/loop_ok.dir/message_write/loop_ok.cpp.o "
                "-o loop_ok  /usr/lib/x86_64-linux-musl/crt1.o && :")
        builds.check_link(builds.Link("a build", Path("/b"), tuple(builds._link_part(line))))
        for bad, why in [(line.replace("-o loop_ok", "extra.o -o loop_ok"), "extra.o"),
                         (line.replace("-pie", "-pie -Wl,--defsym=main=other"), "--defsym"),
                         (line.replace("-pie", "-pie -Wl,-e,start"), "-e,start")]:
            with self.subTest(why=why), self.assertRaisesRegex(builds.BuildError, why):
                builds.check_link(builds.Link("a build", Path("/b"), tuple(builds._link_part(bad))))


if __name__ == "__main__":
    unittest.main()
