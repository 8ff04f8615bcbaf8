"""The figure marks and the link check, on small texts.  Run alone:
python3 -m unittest -v documents.test_documents (from tools/)."""

import re
import tempfile
import unittest
from pathlib import Path

from . import links, marks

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


ROOT = Path(__file__).resolve().parents[2]


class OneVersion(unittest.TestCase):
    """debian/changelog is where the version is written; everything else
    that names it must say the same."""

    def test_cmake_the_manual_page_and_the_documents_show_the_changelogs_version(self):
        version = re.match(r"^loop-ok \(([^)]+)\) ", (ROOT / "debian" / "changelog").read_text()).group(1)
        cmake = re.search(r"^project\(loop_ok VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
        self.assertEqual(cmake.group(1), version, "CMakeLists.txt's project(... VERSION) is not debian/changelog's")
        page = re.search(r'^\.TH LOOP_OK 1 "[^"]*" "loop_ok (\S+)"', (ROOT / "man" / "loop_ok.1").read_text(), re.M)
        self.assertEqual(page.group(1), version, "man/loop_ok.1's header is not debian/changelog's version")
        for doc in ("README.md", "BUILDING.md", "HACKING.md", "docs/verification.md"):
            for named in re.findall(r"loop-ok[_-]([0-9][0-9.]*[0-9])(?:\+b1)?", (ROOT / doc).read_text()):
                with self.subTest(doc=doc, named=named):
                    self.assertEqual(named, version, f"{doc} names version {named}, not debian/changelog's")


if __name__ == "__main__":
    unittest.main()
