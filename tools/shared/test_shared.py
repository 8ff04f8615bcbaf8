"""The shared modules' tests, on small trees.  Run alone:
/usr/bin/python3 -m unittest -v shared.test_shared (from tools/)."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

from . import evidence, source


class TheReleasedTree(unittest.TestCase):
    """The source package holds every file of the tree it is made from,
    and every file git tracks: dpkg-source's own default exclusions would
    leave out .gitignore, for one, and a build file could branch on it."""

    def tree(self, d, options):
        root = Path(d) / "tree"
        (root / "debian" / "source").mkdir(parents=True)
        (root / "debian" / "source" / "format").write_text("3.0 (native)\n")
        (root / "debian" / "changelog").write_text(
            "fixture (1.0) unstable; urgency=medium\n\n  * A fixture.\n\n"
            " -- A Maintainer <a@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000\n")
        (root / "debian" / "control").write_text("Source: fixture\nMaintainer: A <a@example.invalid>\n\n"
                                                 "Package: fixture\nArchitecture: all\nDescription: a fixture\n x\n")
        (root / ".gitignore").write_text("build/\n")
        (root / "CMakeLists.txt").write_text("if(EXISTS .gitignore)\nendif()\n")
        if options:
            shutil.copy(source.ROOT / "debian" / "source" / "options", root / "debian" / "source" / "options")
        return root

    def test_dpkg_sources_default_exclusions_fail_and_the_projects_options_hold_every_file(self):
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaisesRegex(source.LeftOut, r"left out: \.gitignore"):
                source.make(Path(d) / "without", root=self.tree(Path(d) / "a", options=False))
            dsc, _ = source.make(Path(d) / "with", root=self.tree(Path(d) / "b", options=True))
            self.assertTrue((source.extract(dsc, Path(d) / "x") / ".gitignore").is_file())

    def test_two_trees_differ_by_each_path_left_out_added_or_changed(self):
        with tempfile.TemporaryDirectory() as d:
            a, b = Path(d) / "a", Path(d) / "b"
            for top in (a, b):
                (top / "sub").mkdir(parents=True)
                (top / "sub" / "same").write_text("x")
            source.same_files(a, b, "t")
            (a / "gone").write_text("")
            (b / "new").write_text("")
            (b / "sub" / "same").write_text("y")
            (a / "link").symlink_to("sub")
            with self.assertRaisesRegex(source.LeftOut, r"^t: left out: gone, link; added: new; changed: sub/same$"):
                source.same_files(a, b, "t")

    def test_a_tracked_file_the_source_package_lacks_is_named(self):
        with tempfile.TemporaryDirectory() as d:
            root, tree = Path(d) / "root", Path(d) / "tree"
            for top in (root, tree):
                top.mkdir()
                (top / "kept").write_text("")
            (root / "dropped").write_text("")
            source.check_tracked(tree, ["kept", "deleted-not-committed"], root)
            for listed, named in [(["kept", "dropped"], "not proved: dropped$"),
                                  (["build/generated.h", "tools/__pycache__/x.pyc", ".git/config"],
                                   "build/generated.h, tools/__pycache__/x.pyc, .git/config")]:
                with self.subTest(listed=listed), self.assertRaisesRegex(source.LeftOut, named):
                    source.check_tracked(tree, listed, root)
            self.assertEqual(source.tracked() is None, not (source.ROOT / ".git").exists() and
                             "LOOP_OK_GIT_DIR" not in os.environ)


class TheTargets(unittest.TestCase):
    def test_each_target_the_package_is_cross_built_for_has_a_preset_of_its_name(self):
        presets = (source.ROOT / "CMakePresets.json").read_text()
        self.assertEqual([b[0] for b in evidence.package_builds() if b[4] == evidence.HOST][1:],
                         [c.arch for c in evidence.CROSS])
        for c in evidence.CROSS:
            with self.subTest(arch=c.arch):
                self.assertIn(f'"name": "{c.arch}"', presets)


if __name__ == "__main__":
    unittest.main()
