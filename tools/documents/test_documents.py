"""The figure marks and the link check, on small texts.  Run alone:
/usr/bin/python3 -m unittest -v documents.test_documents (from tools/)."""

import re
import tempfile
import unittest
from pathlib import Path

from . import figures, links, marks, packages

DOCUMENT = ("Proved: <!-- figure proof -->86 valid<!-- /figure -->.\n"
            "<!-- figure table -->\n| a |\n<!-- /figure -->\n"
            "Here: <!-- figure speed -->3 GB/s<!-- /figure -->\n")


class FigureMarks(unittest.TestCase):
    def test_figures_are_written_on_one_line_or_several(self):
        text, used, stale = marks.put({"proof": "90 valid", "table": "| b |", "speed": "4 GB/s"}, DOCUMENT)
        self.assertEqual(text, "Proved: <!-- figure proof -->90 valid<!-- /figure -->.\n"
                               "<!-- figure table -->\n| b |\n<!-- /figure -->\n"
                               "Here: <!-- figure speed -->4 GB/s<!-- /figure -->\n")
        self.assertEqual((used, stale), ({"proof", "table", "speed"}, []))

    def test_a_check_names_each_stale_figure_and_skips_those_not_measured(self):
        _, used, stale = marks.put({"proof": "90 valid", "table": "| a |"}, DOCUMENT, check=True, document="d.md")
        self.assertEqual(used, {"proof", "table"})
        self.assertEqual(stale, ["figure proof in d.md is stale:\n  the document says: 86 valid\n"
                                 "  measured:          90 valid"])

    def test_writing_needs_every_figure_the_document_shows(self):
        with self.assertRaisesRegex(marks.FigureError, "figure speed"):
            marks.put({"proof": "1", "table": "2"}, DOCUMENT)


class Links(unittest.TestCase):
    def test_missing_files_and_headings_are_named_and_fenced_text_is_not_read(self):
        with tempfile.TemporaryDirectory() as d:
            doc = Path(d) / "a.md"
            (Path(d) / "b.md").write_text("# B's part, one\n")
            doc.write_text("# A\n[1](b.md#bs-part-one) [2](b.md#nope) [3](c.md) [4](#a) [5](https://x.invalid)\n"
                           "```\n[6](nowhere.md)\n```\n")
            self.assertEqual(links.broken(doc), [f"{doc}: link b.md#nope: no heading #nope in {Path(d) / 'b.md'}",
                                                 f"{doc}: link c.md: no file {Path(d) / 'c.md'}"])


class FiguresFromTheProofsModel(unittest.TestCase):
    """tools/figures reads the proof's figures from proof.json's data."""

    FACTS = {"readings": {"shipped signed": {"valid": 86, "assumed": 2}},
             "summary": ["| reading | function |", "|---|---|", "| shipped signed | main |"],
             "headroom": [{"reading": "shipped signed", "goal": "typed_main_ensures_x", "prover": "Z3",
                           "steps": 16499534, "budget": 40000000}],
             "builds_checked": ["the default preset", "the static preset"], "package_checked": True,
             "workflows": ["build/default", "build/static"],
             "judged": [{"name": "loop-ok_1.0.1.dsc", "sha256": "0"},
                        {"name": "loop-ok-dbgsym_1.0.1+deb13_arm64.deb", "sha256": "1"}],
             "seconds": 45, "faults": {"entries": 53, "caught": 52, "proves": 1, "seconds": 125}}

    def test_each_figure_is_written_from_its_facts(self):
        got = figures.from_report({"figures": self.FACTS})
        self.assertEqual(got["proof-shipped-signed"], "86 properties valid, 2 assumed")
        self.assertEqual(got["builds-check"], "the same tokens, code and data in each of the 2 builds that ship a "
                                          "program, shipped and observed; the presets built by their own workflows "
                                          "in `build/default` and `build/static`; the package's 2 files judged, by "
                                          "SHA-256: `loop-ok_VERSION.dsc` and `loop-ok-dbgsym_VERSION+deb13_arm64.deb`")
        self.assertEqual(got["proof-summary"], "| reading | function |\n|---|---|\n| shipped signed | main |")
        self.assertEqual(got["headroom"].splitlines()[-1],
                         "| shipped signed | `typed_main_ensures_x` | Z3 | 16,499,534 | 40,000,000 | 2.42 |")
        self.assertEqual(got["faults"], "52 of 52 caught; the one that keeps the contracts passes")

    def test_a_figure_the_run_did_not_reach_is_left_out(self):
        cases = {"package not checked": ({**self.FACTS, "package_checked": False}, "builds-check"),
                 "faults not run": ({**self.FACTS, "faults": None}, "faults"),
                 "no model": (None, "proof-shipped-signed")}
        for case, (facts, absent) in cases.items():
            with self.subTest(case):
                self.assertNotIn(absent, figures.from_report(facts and {"figures": facts}))

    def test_the_fault_list_says_what_must_catch_each_fault(self):
        with tempfile.TemporaryDirectory() as d:
            for name, head in (("a-proves", "Seeds: A bound of 1.\nSelect: all\nExpect: proves\n"),
                               ("b-builds", "Seeds: A flag | nobody listed.\nExpect: builds\nCheck: options\n"),
                               ("c-caught", "Seeds: The period skipped.\nSelect: chunk_so_far\nExpect: x_y\n")):
                (Path(d) / f"{name}.fault").write_text(head + "\n@@ replace message_write/loop_ok.cpp\na\n"
                                                       "@@ with\nb\n")
            rows = figures.fault_list(d)["fault-list"].splitlines()[2:]
        self.assertEqual(rows, [
            "| `a-proves` | A bound of 1. | nothing: it keeps the contracts, and the complete verdict must pass it "
            "(shipped reading, char signed) |",
            "| `b-builds` | A flag \\| nobody listed. | the builds check, its `options` part |",
            "| `c-caught` | The period skipped. | the verdict, on `x_y` (shipped reading, char signed, goals of "
            "`chunk_so_far`) |"])


ROOT = Path(__file__).resolve().parents[2]


class OneVersion(unittest.TestCase):
    """debian/changelog is where the version is written, so that a release
    is one new entry there: CMake and the manual page take it from there,
    and no document names a version of its own."""

    def test_only_the_changelog_writes_the_version(self):
        cmake = (ROOT / "CMakeLists.txt").read_text()
        self.assertRegex(cmake, r"file\(STRINGS debian/changelog ", "CMakeLists.txt does not read debian/changelog")
        self.assertNotRegex(cmake, r"project\(loop_ok VERSION [0-9]", "CMakeLists.txt writes a version of its own")
        page = (ROOT / "man" / "loop_ok.1.in").read_text()
        self.assertRegex(page, r'^\.TH LOOP_OK 1 "[^"]*" "loop_ok @PROJECT_VERSION@"',
                         "man/loop_ok.1.in's header does not take CMake's version")
        for doc in ("README.md", "BUILDING.md", "HACKING.md", "docs/verification.md", "docs/tools.md"):
            for named in re.findall(r"loop-ok[_-][0-9][0-9.]*[0-9]", (ROOT / doc).read_text()):
                with self.subTest(doc=doc, named=named):
                    self.fail(f"{doc} names {named}: a document that names a version is wrong after the next "
                              "release (write VERSION, or the version's command)")


if __name__ == "__main__":
    unittest.main()


class TheOnePackageList(unittest.TestCase):
    """tools/packages.tsv is the one list: the README's apt line for each
    release is made from it, and tools/prove-in-root's root draws from it."""

    def test_the_readme_gives_each_releases_line_from_the_list(self):
        listed = packages.read(packages.LIST.read_text())
        self.assertEqual(packages.readme_problems((packages.ROOT / "README.md").read_text(), listed), [])
        self.assertNotIn("frama-c-base", packages.for_release(listed, "trixie"))
        from proof import settings
        # dpkg is in every Debian root.
        self.assertEqual(set(settings.ROOT_PACKAGES) - {"dpkg"} - set(packages.for_release(listed, "bookworm")), set())

    def test_the_newcomers_commands_are_the_readmes_as_written(self):
        readme = ("### Debian 13 (trixie)\n\n```sh\nsudo apt-get update && sudo apt-get install -y a\n```\n\n"
                  "### Debian 12 (bookworm)\n\n```sh\nsudo apt-get install -y b\n```\n\n"
                  f"{packages.COMMANDS}\n\nRun:\n\n```sh\nmake run\n```\n\nTest:\n\n```sh\nmake test\n```\n\n## More\n")
        self.assertEqual(packages.readme_commands(readme, "trixie"), [
            ("apt line", "apt-get update && apt-get install -y a"), ("run line", "make run"), ("test line", "make test")])
        self.assertEqual(packages.readme_commands(readme, "bookworm")[0], ("apt line", "apt-get install -y b"))
        self.assertEqual(len(packages.readme_commands((packages.ROOT / "README.md").read_text(), "trixie")), 3)

    def test_a_line_that_is_not_a_package_and_its_releases_is_named_by_its_number(self):
        self.assertEqual(packages.read("# a comment\ncmake\tall\n\nframa-c-base\tbookworm,x\n"),
                         [("cmake", "all"), ("frama-c-base", ("bookworm", "x"))])
        for line in ("\tall", "cmake\t", "cmake", "cmake\tall\tmore"):
            with self.subTest(line=line), self.assertRaisesRegex(ValueError, r"^tools/packages.tsv:3: "):
                packages.read(f"# a comment\ncmake\tall\n{line}\n")

    def test_only_a_package_dpkg_has_installed_is_not_installed_again(self):
        statuses = ("cmake\tinstall ok installed\n"
                    "g++\tdeinstall ok config-files\n"
                    "clang\tinstall ok half-installed\n"
                    "libgtest-dev:amd64\tinstall ok installed\n"
                    "ninja-build\tunknown ok not-installed\n")
        self.assertEqual(packages.installed(statuses), {"cmake", "libgtest-dev"})
        self.assertEqual(packages.installed(""), set())

    def test_a_readme_whose_line_drifted_is_named(self):
        listed = [("cmake", "all"), ("frama-c-base", ("bookworm",))]
        readme = ("### Debian 13 (trixie)\n\n```sh\n" + packages.apt_line(["cmake"]) + "\n```\n\n"
                  "### Debian 12 (bookworm)\n\n```sh\n" + packages.apt_line(["cmake"]) + "\n```\n")
        problems = packages.readme_problems(readme, listed)
        self.assertEqual(len(problems), 1)
        self.assertIn("Debian 12 (bookworm)", problems[0])
        self.assertIn("cmake frama-c-base", problems[0])
        with self.assertRaisesRegex(ValueError, "packages.tsv:2"):
            packages.read("# a comment\ncmake\n")
