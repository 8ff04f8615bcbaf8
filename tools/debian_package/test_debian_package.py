"""tools/debian-package's own tests, on small texts; no root, no network.
Run alone: /usr/bin/python3 -m unittest -v debian_package.test_debian_package (from
tools/)."""

import json
import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

from shared import evidence

from . import (allowed, archive, check_proof, hardening, history, installed, judges, rebuild, sequence, statement,
               tarball)

ROOT = Path(__file__).resolve().parents[2]



def small_deb(d, files, name="x.deb", control_files=None):
    """A .deb in D holding FILES ({path: bytes}, or a link's target as
    str) and, beside its control file, CONTROL_FILES ({name: text}, mode
    0755); every mode set here, since dpkg-deb refuses a control area
    that a umask such as 077 left closed."""
    root = Path(d) / (name + ".root")
    shutil.rmtree(root, ignore_errors=True)
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text("Package: x\nVersion: 1\nArchitecture: all\n"
                                             "Maintainer: A <a@example.invalid>\nDescription: x\n")
    for script, text in (control_files or {}).items():
        (root / "DEBIAN" / script).write_text(text)
        (root / "DEBIAN" / script).chmod(0o755)
    for path, data in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, str):
            (root / path).symlink_to(data)
        else:
            (root / path).write_bytes(data)
    for p in [root, *root.rglob("*")]:
        if not p.is_symlink():
            p.chmod(0o755 if p.is_dir() or p.parent.name == "DEBIAN" and p.name != "control" else 0o644)
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(Path(d) / name)], check=True,
                   capture_output=True)
    return Path(d) / name


def archive_bytes(names=("a", "b")):
    """A small tar archive as tar writes it: its members, the end marker,
    and zero bytes to the end of the record."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for n in names:
            data = n.encode() * 700
            info = tarfile.TarInfo(n)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


class BuildRootTarball(unittest.TestCase):
    """The build root ends with the record tar reads last from a pipe."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = Path(self.dir.name, "root.tar")
        self.whole = archive_bytes()
        self.assertEqual(len(self.whole) % tarball.RECORD, 0)
        # The members end in bytes that are not zero: the end marker begins
        # at the next block.
        members = len(self.whole.rstrip(b"\0"))
        self.marker_at = members + (-members) % tarball.BLOCK

    def tearDown(self):
        self.dir.cleanup()

    def test_bytes_past_the_last_record_tar_reads_are_cut(self):
        # As mmdebstrap wrote the root: 15 zero blocks past tar's last record.
        self.path.write_bytes(self.whole + bytes(15 * tarball.BLOCK))
        self.path.chmod(0o755)
        self.assertEqual(tarball.read_length(self.path), len(self.whole))
        self.assertTrue(tarball.cut_to_records(str(self.path)))
        self.assertEqual(self.path.read_bytes(), self.whole)
        self.assertEqual(self.path.stat().st_mode & 0o7777, 0o755, "the cut root keeps its mode")
        self.assertIs(tarball.cut_to_records(self.path), False, "a cut archive is left as it is")

    def test_a_short_last_record_is_filled_with_zero_bytes(self):
        self.path.write_bytes(self.whole[:self.marker_at + tarball.END_MARKER])
        self.assertTrue(tarball.cut_to_records(self.path))
        self.assertEqual(self.path.read_bytes(), self.whole)

    def test_an_archive_without_its_end_marker_is_refused(self):
        for what, data in (("cut before its end marker", self.whole[:self.marker_at + tarball.BLOCK]),
                           ("not an archive", b"x" * tarball.RECORD)):
            with self.subTest(what=what):
                self.path.write_bytes(data)
                with self.assertRaises(tarball.NotAnArchive):
                    tarball.cut_to_records(self.path)
                self.assertEqual(self.path.read_bytes(), data, "a refused file is left as it is")

    @unittest.skipUnless(shutil.which("tar"), "tar is not installed")
    def test_tar_reads_every_byte_of_a_cut_root_through_a_pipe(self):
        # The writer pauses after the record that holds the end marker, as
        # a loaded machine makes sbuild's copy pause: by then tar has
        # closed the pipe, so nothing may be left to write.
        self.path.write_bytes(self.whole + bytes(15 * tarball.BLOCK))
        tarball.cut_to_records(self.path)
        data, out = self.path.read_bytes(), Path(self.dir.name, "out")
        out.mkdir()
        tar = subprocess.Popen(["tar", "-x", "-C", str(out)], stdin=subprocess.PIPE)
        try:
            tar.stdin.write(data[:len(self.whole)])
            tar.stdin.flush()
            time.sleep(0.5)
            tar.stdin.write(data[len(self.whole):])
            tar.stdin.close()
        except BrokenPipeError:
            self.fail("tar closed the pipe before the whole root was written")
        finally:
            self.assertEqual(tar.wait(), 0)
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["a", "b"])


# gpg --with-colons --fixed-list-mode --list-secret-keys of a maintainer's
# key as BUILDING.md makes it: a primary key that only certifies, good for
# two years, and a signing subkey good for one, made at MADE.
MADE = 1797886774
DAY = 86400
MAINTAINER_KEY = """\
sec:u:255:22:1D814E864D583611:1797886774:1860958774::u:::cSC:::+::ed25519:::0:
fpr:::::::::F11F1436E16051285408B0D31D814E864D583611:
uid:u::::1797886774::9DA057C051F28A8411CD43E8A6F5B0E730AE25AA::M <m@x.invalid>::::::::::0:
ssb:u:255:22:6C5D2CD44FD1F187:1797886774:1829422774:::::s:::+::ed25519::
fpr:::::::::81EC3E8C1338581AB11386396C5D2CD44FD1F187:
"""


class SigningKey(unittest.TestCase):
    def test_the_days_left_are_the_signing_subkeys_not_the_primarys(self):
        for now, left in ((MADE, 365), (MADE + 350 * DAY, 15), (MADE + 400 * DAY, -35)):
            with self.subTest(days_after_making=(now - MADE) // DAY):
                self.assertAlmostEqual(archive.signing_days_left(MAINTAINER_KEY, now), left, places=3)

    def test_a_revoked_or_expired_subkey_does_not_count(self):
        for mark in ("r", "e"):
            with self.subTest(validity=mark):
                listing = MAINTAINER_KEY.replace("ssb:u:", f"ssb:{mark}:")
                self.assertLess(archive.signing_days_left(listing, MADE), 0)

    def test_a_signing_key_without_an_expiry_never_expires(self):
        listing = MAINTAINER_KEY.replace(":1797886774:1860958774::u:::cSC:", ":1797886774:::u:::scSC:")
        self.assertIsNone(archive.signing_days_left(listing, MADE + 9999 * DAY))

    def test_the_fingerprints_are_the_primary_keys_alone(self):
        next_key = MAINTAINER_KEY.replace("F11F1436E16051285408B0D31D814E864D583611", "A" * 40).replace(
            "81EC3E8C1338581AB11386396C5D2CD44FD1F187", "B" * 40)
        for listing in (MAINTAINER_KEY + next_key,
                        (MAINTAINER_KEY + next_key).replace("sec:", "pub:").replace("ssb:", "sub:")):
            with self.subTest(listing=listing.split(":")[0]):
                self.assertEqual(archive.primary_fingerprints(listing),
                                 ["F11F1436E16051285408B0D31D814E864D583611", "A" * 40])

    def test_a_test_build_says_so_in_its_release_file_and_a_release_does_not(self):
        test = archive.distributions("F11F", ["F11F", "81EC"], test=True)
        self.assertIn("Label: loop_ok test build\n", test)
        self.assertIn("TEST BUILD", test)
        kept = archive.distributions("F11F", ["F11F", "81EC"], test=False)
        self.assertIn("Label: loop_ok\n", kept)
        self.assertNotIn("TEST", kept)
        for text in (test, kept):
            self.assertIn("Signed-By: F11F, 81EC\n", text)


PACKAGES = """\
Package: loop-ok-archive-keyring
Version: 1.0.1
Architecture: all
Filename: pool/main/l/loop-ok-archive-keyring/loop-ok-archive-keyring_1.0.1_all.deb

Package: loop-ok
Version: 1.0.1
Architecture: amd64
Filename: pool/main/l/loop-ok/loop-ok_1.0.1_amd64.deb

Package: loop-ok-dbgsym
Version: 1.0.1
Architecture: amd64
Filename: pool/main/l/loop-ok/loop-ok-dbgsym_1.0.1_amd64.deb
"""


class TheArchivesPublications(unittest.TestCase):
    """What the upgrade test starts from when the archive has published,
    and what a new publication may and may not touch."""

    def published(self, d, packages=PACKAGES, files=("pool/main/l/loop-ok/loop-ok_1.0.1_amd64.deb",
                                                     archive.KEYRING, archive.FINGERPRINTS)):
        """An archive in D whose published link names a publication
        listing PACKAGES for amd64 and holding FILES."""
        pub = Path(d) / "releases" / "1.0.1.20261221T200000Z"
        index = pub / "dists" / archive.SUITE / archive.COMPONENT / "binary-amd64" / "Packages"
        index.parent.mkdir(parents=True)
        index.write_text(packages)
        for f in files:
            (pub / f).parent.mkdir(parents=True, exist_ok=True)
            (pub / f).write_bytes(b"x")
        (Path(d) / "published").symlink_to(pub)
        return pub

    def test_the_last_publication_is_read_as_its_users_have_it(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertIsNone(archive.last_publication(d, "loop-ok", "amd64"))
            pub = self.published(d)
            last = archive.last_publication(d, "loop-ok", "amd64")
            self.assertEqual((last.directory, last.version), (pub, "1.0.1"))
            self.assertEqual(last.deb, pub / "pool/main/l/loop-ok/loop-ok_1.0.1_amd64.deb")
            self.assertEqual((last.keyring, last.fingerprints), (pub / archive.KEYRING, pub / archive.FINGERPRINTS))

    def test_a_publication_made_before_a_releases_suite_has_none_of_it_and_one_with_it_is_read(self):
        trixie = archive.SUITES[1]
        with tempfile.TemporaryDirectory() as d:
            pub = self.published(d)
            self.assertIsNone(archive.last_publication(d, "loop-ok", "amd64", trixie))
            index = pub / "dists" / trixie / archive.COMPONENT / "binary-amd64" / "Packages"
            index.parent.mkdir(parents=True)
            index.write_text(PACKAGES.replace("loop-ok_1.0.1_amd64", "loop-ok_1.0.1+deb13_amd64")
                             .replace("Version: 1.0.1\nArchitecture: amd64", "Version: 1.0.1+deb13\nArchitecture: amd64"))
            (pub / "pool/main/l/loop-ok/loop-ok_1.0.1+deb13_amd64.deb").write_bytes(b"x")
            last = archive.last_publication(d, "loop-ok", "amd64", trixie)
            self.assertEqual((last.suite, last.version), (trixie, "1.0.1+deb13"))
            self.assertEqual(archive.last_publication(d, "loop-ok", "amd64").version, "1.0.1")
            # The first suite must be there: its users have it.
            (pub / "dists" / archive.SUITE / archive.COMPONENT / "binary-amd64" / "Packages").unlink()
            with self.assertRaisesRegex(archive.NotPublished, "holds no index"):
                archive.last_publication(d, "loop-ok", "amd64")

    def test_a_publication_without_the_package_its_deb_or_its_keyring_is_refused_naming_what_it_lacks(self):
        one = PACKAGES.split("\n\n")
        cases = {"no loop-ok": (one[0] + "\n\n" + one[2], None, "lists 0 packages named loop-ok"),
                 "two": (PACKAGES + "\n" + one[1] + "\n", None, "lists 2 packages named loop-ok"),
                 "no .deb": (PACKAGES, (archive.KEYRING, archive.FINGERPRINTS),
                             "no pool/main/l/loop-ok/loop-ok_1.0.1_amd64.deb"),
                 "no keyring": (PACKAGES, ("pool/main/l/loop-ok/loop-ok_1.0.1_amd64.deb", archive.FINGERPRINTS),
                                f"no {archive.KEYRING}"),
                 "no index": (None, None, "holds no index of amd64's packages")}
        for case, (packages, files, said) in cases.items():
            with self.subTest(case), tempfile.TemporaryDirectory() as d:
                kw = {"files": files} if files else {}
                pub = self.published(d, packages or PACKAGES, **kw)
                if packages is None:
                    (pub / "dists" / archive.SUITE / archive.COMPONENT / "binary-amd64" / "Packages").unlink()
                with self.assertRaisesRegex(archive.NotPublished, said):
                    archive.last_publication(d, "loop-ok", "amd64")

    def test_each_publication_has_its_own_database_and_an_unpublished_one_goes_with_it(self):
        with tempfile.TemporaryDirectory() as d:
            pub = self.published(d)
            self.assertEqual(archive.database(d, pub), Path(d) / "db")  # an archive from before
            (Path(d) / "dbs" / pub.name).mkdir(parents=True)
            self.assertEqual(archive.database(d, pub), Path(d) / "dbs" / pub.name)
            new = Path(d) / "releases" / "1.0.2.20261226T000000Z"
            (new / "dists").mkdir(parents=True)
            (Path(d) / "dbs" / new.name).mkdir()
            archive.discard(d, new)
            self.assertEqual(sorted(p.name for p in (Path(d) / "dbs").iterdir()), [pub.name])
            self.assertFalse(new.exists())
            archive.discard(d, new)  # a run that failed before reprepro made either
            self.assertTrue((pub / archive.KEYRING).is_file())

    def test_a_snapshot_signed_by_a_retired_key_verifies_with_the_keyring_users_now_have(self):
        with tempfile.TemporaryDirectory() as d:
            d = Path(d)
            old = archive.make_key(d / "old", "old <old@example.invalid>")
            new = archive.make_key(d / "new", "new <new@example.invalid>")
            release_file = d / "last" / "dists" / archive.SUITE / "snapshots" / "1.0.1" / "Release"
            release_file.parent.mkdir(parents=True)
            release_file.write_text("Origin: loop_ok\nSuite: loop-ok/snapshots/1.0.1\n")
            archive.sign_snapshots(d / "last", d / "old", old)
            signed_then = release_file.with_name("InRelease").read_bytes()
            subprocess.run(["cp", "-al", str(d / "last"), str(d / "next")], check=True)
            archive.sign_snapshots(d / "next", d / "new", new)
            archive.export(d / "new", new, d / "users.gpg")
            snapshot = d / "next" / release_file.relative_to(d / "last")
            for signed in ([snapshot.with_name("InRelease")], [snapshot.with_name("Release.gpg"), snapshot]):
                with self.subTest(signed[0].name):
                    subprocess.run(["gpgv", "--keyring", str(d / "users.gpg"), *map(str, signed)], check=True,
                                   capture_output=True)
            self.assertEqual(release_file.with_name("InRelease").read_bytes(), signed_then,
                             "signing the new publication wrote into the last one's hard-linked file")


class LastRelease(unittest.TestCase):
    def test_the_first_entrys_version_is_read_from_a_changelog(self):
        self.assertEqual(history.first_version("loop-ok (1.0.1) bookworm; urgency=medium\n\n  * x\n"), "1.0.1")
        with self.assertRaises(history.NoLastVersion):
            history.first_version("  * no heading\n")


class ThePackagesParts(unittest.TestCase):
    """Every file of debian/, every target of debian/rules and every member
    of a .deb's control area is one allowed.tsv names; the rest fails."""

    def test_the_trees_own_debian_directory_and_rules_pass(self):
        allowed.check_tree(str(ROOT), allowed.read())

    def test_debian_rules_as_make_reads_it(self):
        text = ("#!/usr/bin/make -f\nexport DEB_BUILD_MAINT_OPTIONS = hardening=+all\nX := 1\nY=a:b\n"
                "include /usr/share/dpkg/pkg-info.mk\n# a comment \\\n  that goes on: here\n"
                "%:\n\tdh $@\n\n# between\noverride_dh_auto_configure:\n\tdh_auto_configure -- \\\n\t\t-DA=1\n"
                "\techo a: b\nexecute_after_dh_strip override_dh_fixperms \\\n  more:\n\ttrue\n$(shell id)\n")
        self.assertEqual(allowed.rules_lines(text), [
            ("line", "export DEB_BUILD_MAINT_OPTIONS = hardening=+all"), ("line", "X := 1"), ("line", "Y=a:b"),
            ("line", "include /usr/share/dpkg/pkg-info.mk"), ("rule", "%"), ("recipe", "%: dh $@"),
            ("rule", "override_dh_auto_configure"), ("recipe", "override_dh_auto_configure: dh_auto_configure -- -DA=1"),
            ("recipe", "override_dh_auto_configure: echo a: b"),
            ("rule", "execute_after_dh_strip override_dh_fixperms more"),
            ("recipe", "execute_after_dh_strip override_dh_fixperms more: true"), ("line", "$(shell id)")])
        for bad, named in [("%: build\n", "has prerequisites or a recipe"), ("x: ; id\n", "has prerequisites"),
                           ("\tid\n", "a recipe before any rule"), ("%:\n\tdh $@\nX = 1\n\tid\n", "before any rule")]:
            with self.subTest(bad=bad), self.assertRaisesRegex(allowed.NotAllowed, named):
                allowed.rules_lines(bad)

    def test_every_line_of_debian_rules_is_one_allowed_tsv_lists(self):
        rules = (ROOT / "debian" / "rules").read_text()
        cases = [("X := $(shell id >/tmp/x)\n" + rules, "holds the line 'X := \\$\\(shell id >/tmp/x\\)'"),
                 (rules + "\ninclude /tmp/more.mk\n", "holds the line 'include /tmp/more.mk'"),
                 (rules + "\n$(eval X = 1)\n", "holds the line"),
                 (rules.replace("dh $@ --buildsystem=cmake+ninja", "dh $@ --buildsystem=cmake+ninja\n\tid"),
                  "holds the recipe '%: id'"),
                 (rules.replace("-DLOOP_OK_TOOL_TESTS=OFF", "-DLOOP_OK_TOOL_TESTS=ON"), "holds the recipe"),
                 (rules.replace("%:", "%: $(shell id)"), "has prerequisites")]
        with tempfile.TemporaryDirectory() as d:
            tree = Path(d)
            shutil.copytree(ROOT / "debian", tree / "debian")
            (tree / "debian" / "rules").write_text(rules.replace("\t\t-DBUILD", "   \t-DBUILD"))
            allowed.check_tree(tree, allowed.read())
            for text, named in cases:
                (tree / "debian" / "rules").write_text(text)
                with self.subTest(named=named), self.assertRaisesRegex(allowed.NotAllowed, named):
                    allowed.check_tree(tree, allowed.read())

    def test_an_unlisted_file_or_target_fails_naming_it(self):
        with tempfile.TemporaryDirectory() as d:
            tree = Path(d)
            shutil.copytree(ROOT / "debian", tree / "debian")
            (tree / "debian" / "loop-ok.postinst").write_text("#!/bin/sh\n")
            with self.assertRaisesRegex(allowed.NotAllowed, r"debian/loop-ok.postinst: not a file of debian/"):
                allowed.check_tree(tree, allowed.read())
            (tree / "debian" / "loop-ok.postinst").unlink()
            with open(tree / "debian" / "rules", "a") as f:
                f.write("\nexecute_after_dh_strip:\n\ttrue\n")
            with self.assertRaisesRegex(allowed.NotAllowed, "defines execute_after_dh_strip"):
                allowed.check_tree(tree, allowed.read())

    def test_a_maintainer_script_in_a_deb_fails_unless_listed(self):
        with tempfile.TemporaryDirectory() as d:
            table = allowed.read()
            self.assertEqual(allowed.check_control(small_deb(d, {}, "plain.deb"), table), [".", "./control"])
            scripted = small_deb(d, {}, "scripted.deb", {"postinst": "#!/bin/sh\ncp /bin/true /usr/bin/loop_ok\n"})
            with self.assertRaisesRegex(allowed.NotAllowed, r"scripted.deb's control area holds ./postinst"):
                allowed.check_control(scripted, table)
            (Path(d) / "not.deb").write_text("not a package")
            with self.assertRaises(subprocess.CalledProcessError):
                allowed.check_control(Path(d) / "not.deb", table)

    def test_a_malformed_entry_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "allowed.tsv"
            for line in ("debian-file\tdebian/rules\n", "maintainer-script\tpostinst\twhy\n", "debian-file\t\twhy\n",
                         "debian-file\tdebian/rules\t\n", "\tdebian/rules\twhy\n"):
                with self.subTest(line=line):
                    path.write_text(line)
                    with self.assertRaisesRegex(allowed.NotAllowed, "allowed.tsv:1"):
                        allowed.read(path)


class TheInstalledFiles(unittest.TestCase):
    def test_every_file_of_a_deb_by_its_sha256_as_sha256sum_reads_it(self):
        with tempfile.TemporaryDirectory() as d:
            deb = small_deb(d, {"usr/bin/loop_ok": b"\x7fELF program", "usr/bin/other": "loop_ok"})
            sums = installed.sums(deb)
            # The link is not a regular file: dpkg's own database answers for it.
            self.assertEqual(sums.splitlines(), [hashlib.sha256(b"\x7fELF program").hexdigest() + "  /usr/bin/loop_ok"])
            # sha256sum itself, in a root: the same file passes, a rewritten one fails.
            installed_root = Path(d) / "installed"
            (installed_root / "usr" / "bin").mkdir(parents=True)
            (installed_root / "usr" / "bin" / "loop_ok").write_bytes(b"\x7fELF program")
            listed = Path(d) / "sums"
            listed.write_text(sums.replace("  /", f"  {installed_root}/"))
            check = ["sha256sum", "--strict", "-c", str(listed)]
            self.assertEqual(subprocess.run(check, capture_output=True).returncode, 0)
            (installed_root / "usr" / "bin" / "loop_ok").write_bytes(b"#!/bin/sh\n[ -n \"$X\" ] && exit 3\n")
            self.assertNotEqual(subprocess.run(check, capture_output=True).returncode, 0)

    def test_files_in_path_order_and_a_deb_sha256sum_cannot_list_refused(self):
        with tempfile.TemporaryDirectory() as d:
            # b's hash sorts before a's: the list is in the paths' order.
            listed = installed.sums(small_deb(d, {"usr/a": b"2", "usr/b": b"1"}))
            self.assertEqual([l.split("  ")[1] for l in listed.splitlines()], ["/usr/a", "/usr/b"])
            (Path(d) / "not.deb").write_text("not a package")
            with self.assertRaises(subprocess.CalledProcessError):
                installed.sums(Path(d) / "not.deb")
            # dpkg-deb itself refuses a name with a line feed.
            for files, named in [({}, "installs no file"), ({"usr/a\\b": b""}, "cannot hold"),
                                 ({"usr/it's": b""}, "cannot hold")]:
                with self.subTest(files=list(files)), self.assertRaisesRegex(ValueError, named):
                    installed.sums(small_deb(d, files))


if __name__ == "__main__":
    unittest.main()


# proof.json as tools/prove writes it, cut to what the statement reads.
PROOF = {
    "verdict": "proved", "commit": "c0ffee", "date": "2027-01-03 15:18 UTC", "budgets": {"CVC4": 400000, "Z3": 40000000},
    "readings": [{"name": "shipped signed", "status": "proved", "valid": 95, "assumed": 2},
                 {"name": "observed unsigned", "status": "proved", "valid": 103, "assumed": 5}],
    "goals": [{"reading": "shipped signed", "goal": "g1"}, {"reading": "shipped signed", "goal": "g2"},
              {"reading": "observed unsigned", "goal": "g3"}],
    "figures": {"package_checked": True, "builds_checked": ["the default preset", "the Debian package for amd64"],
                "verifier": [{"package": "z3", "version": "4.8.12-3.1", "architecture": "amd64", "sha256": "a" * 64}],
                "judged": [{"name": "loop-ok_1.0.1_amd64.deb", "sha256": "d" * 64},
                           {"name": "loop-ok_1.0.1.dsc", "sha256": "e" * 64}],
                "headroom": [{"reading": "shipped signed", "goal": "g1", "prover": "CVC4", "steps": 100, "budget": 400},
                             {"reading": "shipped signed", "goal": "g2", "prover": "Z3", "steps": 300, "budget": 1000},
                             {"reading": "observed unsigned", "goal": "g3", "prover": "Z3", "steps": 1, "budget": 1000}]},
}
RELEASE = {"source": "loop-ok", "version": "1.0.1",
           "suites": [{"suite": "loop-ok", "dist": "bookworm", "version": "1.0.1"},
                      {"suite": "loop-ok-trixie", "dist": "trixie", "version": "1.0.1+deb13"}]}


class TheProofStatement(unittest.TestCase):
    """The statement says what proof.json says, and covers only what the
    proof judged."""

    def made(self, proof=PROOF):
        subjects = {"pool/main/l/loop-ok/loop-ok_1.0.1_amd64.deb": "d" * 64,
                    statement.installed_name("loop-ok", "1.0.1", "amd64", "/usr/bin/loop_ok"): "f" * 64}
        return statement.statement(subjects, statement.predicate(proof, {"tools/proof/contract.acsl": "b" * 64},
                                                                 RELEASE, {"proof/1.0.1/proof.json": "c" * 64}))

    def test_every_figure_is_proof_jsons(self):
        made = json.loads(statement.encode(self.made()))
        p = made["predicate"]
        self.assertEqual((made["_type"], made["predicateType"]), (statement.STATEMENT_TYPE, statement.PREDICATE_TYPE))
        self.assertEqual(p["readings"], [
            {"reading": "shipped signed", "status": "proved", "valid": 95, "assumed": 2, "goals": 2,
             "tightest": {"goal": "g2", "prover": "Z3", "steps": 300, "budget": 1000}},
            {"reading": "observed unsigned", "status": "proved", "valid": 103, "assumed": 5, "goals": 1,
             "tightest": {"goal": "g3", "prover": "Z3", "steps": 1, "budget": 1000}}])
        self.assertEqual(p["verifier"], {"id": statement.VERIFIER_ID, "commit": "c0ffee",
                                         "packages": PROOF["figures"]["verifier"]})
        self.assertEqual((p["timeVerified"], p["verificationResult"], p["budgets"]),
                         ("2027-01-03T15:18:00Z", "PASSED", PROOF["budgets"]))
        self.assertEqual(p["buildsChecked"], PROOF["figures"]["builds_checked"])
        self.assertEqual([j["digest"]["sha256"] for j in p["judged"]], ["d" * 64, "e" * 64])
        self.assertEqual(p["policy"], [{"name": "tools/proof/contract.acsl", "digest": {"sha256": "b" * 64}}])
        self.assertEqual(p["release"], RELEASE)
        self.assertEqual([s["name"] for s in made["subject"]], [
            "pkg:deb/loop-ok/loop-ok@1.0.1?arch=amd64#usr/bin/loop_ok", "pool/main/l/loop-ok/loop-ok_1.0.1_amd64.deb"])
        with self.assertRaises(statement.NotProved):
            statement.statement({}, p)

    def test_only_files_the_proof_judged_are_published(self):
        judged = {"pool/a.deb": ("loop-ok", "d" * 64), "pool/a.dsc": ("loop-ok", "e" * 64)}
        ring = {"pool/k.deb": ("loop-ok-archive-keyring", "9" * 64)}
        statement.judge_published(PROOF, judged | ring, {"9" * 64})
        failed = dict(PROOF, verdict="failed")
        unchecked = dict(PROOF, figures=dict(PROOF["figures"], package_checked=False))
        unnamed = dict(PROOF, figures=dict(PROOF["figures"], verifier=None))
        for proof, published, built, named in (
                (PROOF, judged | {"pool/b.deb": ("loop-ok", "1" * 64)}, set(), "pool/b.deb"),
                # A loop-ok file is allowed by the proof's digest alone, never by this run's.
                (PROOF, judged | {"pool/c.deb": ("loop-ok-dbgsym", "8" * 64)}, {"8" * 64}, "pool/c.deb"),
                (PROOF, judged | ring, set(), "pool/k.deb"),
                (failed, judged, set(), "'failed'"), (unchecked, judged, set(), "NOT checked"),
                (unnamed, judged, set(), "no verifier packages")):
            with self.subTest(named=named), self.assertRaisesRegex(statement.NotProved, named):
                statement.judge_published(proof, published, built)

    def test_a_deb_whose_files_no_subject_can_name_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            deb = small_deb(d, {"usr/bin/x": b"program", "usr/share/doc/x/README": b"read me"})
            self.assertEqual(statement.deb_files(deb.read_bytes()), {
                "/usr/bin/x": hashlib.sha256(b"program").hexdigest(),
                "/usr/share/doc/x/README": hashlib.sha256(b"read me").hexdigest()})
            linked = small_deb(d, {"usr/bin/x": b"program", "usr/bin/y": "x"}, name="y.deb")
            self.assertEqual(list(statement.deb_files(linked.read_bytes())), ["/usr/bin/x"])
            root = Path(d) / "z.root"
            shutil.copytree(Path(d) / "y.deb.root", root, symlinks=True)
            os.mkfifo(root / "usr" / "bin" / "fifo")
            subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(Path(d) / "z.deb")],
                           check=True, capture_output=True)
            with self.assertRaisesRegex(ValueError, "usr/bin/fifo"):
                statement.deb_files((Path(d) / "z.deb").read_bytes())
            with self.assertRaises(subprocess.CalledProcessError):
                statement.deb_files(b"not a .deb")


class TheUsersCheck(unittest.TestCase):
    """check-proof, which a user runs on the installed package: every file
    dpkg lists as the signed statement names it, of the installed release."""

    INSTALLED = ("loop-ok", "1.0.1+deb13", "amd64", "1.0.1")

    def statement(self, **files):
        subjects = {check_proof.subject_name("loop-ok", "1.0.1+deb13", "amd64", f"/usr/{p}"): d
                    for p, d in files.items()}
        return statement.statement(subjects, statement.predicate(PROOF, {}, RELEASE, {}))

    def test_every_installed_file_as_the_statement_names_it(self):
        made = self.statement(bin="1" * 64, doc="2" * 64)
        self.assertEqual(check_proof.judge(made, self.INSTALLED, {"/usr/bin": "1" * 64, "/usr/doc": "2" * 64}), [])
        said = check_proof.summary(made, self.INSTALLED, 2, "F" * 40)
        self.assertIn("loop-ok 1.0.1, 1.0.1+deb13 in the suite loop-ok-trixie for Debian trixie", said[1])
        self.assertIn("verdict: PASSED", said[2])
        self.assertIn("z3 4.8.12-3.1", said[3])

    def test_what_differs_is_named(self):
        made = self.statement(bin="1" * 64)
        for files, named in (({"/usr/bin": "3" * 64}, f"/usr/bin: its SHA-256 is {'3' * 64}, and the statement's "
                                                      f"for it is {'1' * 64}"),
                             ({"/usr/bin": "1" * 64, "/usr/extra": "1" * 64}, "/usr/extra: its SHA-256 is"),
                             ({"/usr/bin": None}, "/usr/bin: not a regular file")):
            with self.subTest(named=named):
                differ = check_proof.judge(made, self.INSTALLED, files)
                self.assertEqual(len(differ), 1)
                self.assertIn(named, differ[0])
        # The same digest under another architecture's name is not this file's.
        other = statement.statement({check_proof.subject_name("loop-ok", "1.0.1+deb13", "arm64", "/usr/bin"): "1" * 64},
                                    statement.predicate(PROOF, {}, RELEASE, {}))
        self.assertTrue(check_proof.judge(other, self.INSTALLED, {"/usr/bin": "1" * 64}))

    def test_a_statement_of_another_release_is_refused(self):
        made = self.statement(bin="1" * 64)
        for installed in (("loop-ok", "1.0.2", "amd64", "1.0.2"), ("loop-ok", "1.0.1+deb14", "amd64", "1.0.1")):
            with self.subTest(installed=installed), self.assertRaises(check_proof.Refused) as e:
                check_proof.judge(made, installed, {})
            self.assertEqual(e.exception.status, check_proof.OTHER_RELEASE)
            self.assertIn("release 1.0.1", str(e.exception))

    def test_only_a_good_signature_and_a_proof_statement_are_read(self):
        fpr = "A" * 40
        good = f"[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 0123 k\n[GNUPG:] VALIDSIG {fpr} 2027-01-03 0 4 0 22 8 00 {fpr}\n"
        self.assertEqual(check_proof.signer(0, good), fpr)
        for status, lines in ((1, good), (0, "[GNUPG:] BADSIG 0123 k\n"), (0, good + good), (0, "")):
            with self.subTest(status=status, lines=lines):
                self.assertIsNone(check_proof.signer(status, lines))
        made = self.statement(bin="1" * 64)
        self.assertEqual(check_proof.read_statement(statement.encode(made)), made)
        for data in (b"{", b"[]", json.dumps({"_type": "x", "predicateType": statement.PREDICATE_TYPE,
                                              "predicate": {"release": {"version": "1"}}}).encode(),
                     json.dumps(dict(made, predicate={"release": {}})).encode()):
            with self.subTest(data=data), self.assertRaises(check_proof.Refused) as e:
                check_proof.read_statement(data)
            self.assertEqual(e.exception.status, check_proof.UNSIGNED)


def buildinfo(debs, installed="a (= 1),\n b (= 2)", arch="amd64"):
    """A .buildinfo, cut to what a rebuild is judged by."""
    sums = "".join(f"\n {digest} 1 {name}" for name, digest in debs.items())
    return (f"Format: 1.0\nSource: loop-ok\nVersion: 1.0.1\nChecksums-Sha256:{sums}\n 0 1 loop-ok_1.0.1.dsc\n"
            f"Build-Architecture: {arch}\nInstalled-Build-Depends:\n {installed}\n")


class TheRebuild(unittest.TestCase):
    """A rebuild from the published .buildinfo must give its .debs' bytes,
    in the environment it records."""

    DEBS = {"loop-ok_1.0.1_amd64.deb": "1" * 64, "loop-ok-dbgsym_1.0.1_amd64.deb": "2" * 64}

    def test_the_same_bytes_in_the_same_environment(self):
        self.assertEqual(rebuild.judge(buildinfo(self.DEBS), buildinfo(self.DEBS), dict(self.DEBS)), [])

    def test_what_differs_is_named(self):
        for rebuilt, debs, named in (
                (buildinfo(self.DEBS), dict(self.DEBS, **{"loop-ok_1.0.1_amd64.deb": "3" * 64}),
                 f"loop-ok_1.0.1_amd64.deb: published {'1' * 64}, rebuilt {'3' * 64}"),
                (buildinfo(self.DEBS), {"loop-ok_1.0.1_amd64.deb": "1" * 64}, "rebuilt not at all"),
                (buildinfo(self.DEBS), dict(self.DEBS, **{"x.deb": "4" * 64}), "x.deb: rebuilt, but"),
                (buildinfo(self.DEBS, installed="a (= 1),\n b (= 3)"), dict(self.DEBS),
                 "installed in the published build only: b (= 2)"),
                (buildinfo(self.DEBS, arch="arm64"), dict(self.DEBS), "Build-Architecture: published amd64")):
            with self.subTest(named=named):
                self.assertTrue(any(named in d for d in rebuild.judge(buildinfo(self.DEBS), rebuilt, debs)),
                                rebuild.judge(buildinfo(self.DEBS), rebuilt, debs))
        self.assertIn("names no .deb", rebuild.judge(buildinfo({}), buildinfo({}), {})[0])
        self.assertEqual(rebuild.judge(buildinfo(self.DEBS), buildinfo(self.DEBS, installed="a (= 1),\n b (= 3)"),
                                       dict(self.DEBS)),
                         ["installed in the published build only: b (= 2)", "installed in the rebuild only: b (= 3)"])


class TheHardening(unittest.TestCase):
    """CI's hardening verdict, on programs and objects gcc builds here."""

    def built(self, d, *flags, compile_only=False):
        out = Path(d) / ("x.o" if compile_only else "x")
        subprocess.run(["gcc", "-x", "c", "-", *(["-c"] if compile_only else []), *flags, "-o", str(out)],
                       input=b"int main(void) { return 0; }\n", check=True, capture_output=True)
        from elftools.elf.elffile import ELFFile
        with open(out, "rb") as f:
            elf = ELFFile(f)
            return hardening.x86_features(elf) if compile_only else hardening.program_facts(elf)

    def test_a_program_lacking_pie_relro_or_immediate_binding_is_named(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(hardening.judge_program(self.built(d, "-pie", "-fPIE", "-Wl,-z,relro,-z,now")), [])
            for flags, named in ((["-no-pie", "-Wl,-z,relro,-z,now"], "position-independent"),
                                 (["-pie", "-fPIE", "-Wl,-z,norelro,-z,now"], "read-only relocations"),
                                 (["-pie", "-fPIE", "-Wl,-z,relro,-z,lazy"], "immediate binding")):
                with self.subTest(flags=flags):
                    lacks = hardening.judge_program(self.built(d, *flags))
                    self.assertEqual(len(lacks), 1, lacks)
                    self.assertIn(named, lacks[0])

    def test_an_object_not_marked_for_control_flow_protection_is_named(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(hardening.judge_object(self.built(d, "-fcf-protection", compile_only=True)), [])
            self.assertEqual(hardening.judge_object(self.built(d, "-fcf-protection=none", compile_only=True)),
                             ["IBT", "SHSTK"])
            self.assertEqual(hardening.judge_object(self.built(d, "-fcf-protection=branch", compile_only=True)),
                             ["SHSTK"])
            # A linked program's other notes (its build ID, its ABI tag) are no properties.
            out = Path(d) / "linked"
            subprocess.run(["gcc", "-x", "c", "-", "-Wl,--build-id", "-o", str(out)], check=True, capture_output=True,
                           input=b"int main(void) { return 0; }\n")
            from elftools.elf.elffile import ELFFile
            with open(out, "rb") as f:
                self.assertIsInstance(hardening.x86_features(ELFFile(f)), int)


class TheStepsJudges(unittest.TestCase):
    """Each decision tools/debian-package makes on what a step gathered."""

    def test_a_changelog_dated_in_the_future_is_refused(self):
        self.assertEqual([judges.future_date(d, 100) for d in (99, 100, 101)], [False, False, True])

    def test_two_builds_must_give_the_same_bytes(self):
        first = {"a.deb": b"1", "b.deb": b"2"}
        for second, differ in (({"a.deb": b"1", "b.deb": b"2", "c.deb": b"3"}, []),
                               ({"a.deb": b"1", "b.deb": b"3"}, ["b.deb"]), ({"b.deb": b"2"}, ["a.deb"])):
            with self.subTest(second=second):
                self.assertEqual(judges.differing(first, second), differ)

    def test_reprotest_must_have_set_its_locales(self):
        self.assertTrue(judges.locales_set("dpkg-buildpackage: info: source package loop-ok\n"))
        self.assertFalse(judges.locales_set("perl: warning: Setting locale failed.\n"))

    def test_the_elf_machine_is_read_in_the_files_own_byte_order(self):
        def header(order, machine):
            return b"\x7fELF\x02" + bytes([order]) + bytes(12) + machine.to_bytes(2, "little" if order == 1 else "big")
        for data, machine in ((header(1, 183), 183), (header(2, 22), 22), (header(1, 62), 62),
                              (b"#!/bin/sh\n" + bytes(10), None), (header(3, 62), None), (header(1, 62)[:19], None),
                              # The rest of the header (e_version, 1, first) is not the machine's.
                              (header(1, 62) + b"\x01" + bytes(43), 62)):
            with self.subTest(data=data):
                self.assertEqual(judges.elf_machine(data), machine)
        self.assertEqual([c.e_machine for c in evidence.CROSS], [183, 22])

    def test_a_release_must_be_newer_than_the_published_one(self):
        for version, published, newer in (("1.0.2", "1.0.1", True), ("1.0.1", "1.0.1", False),
                                          ("1.0.10", "1.0.9", True), ("1.0.1+deb13", "1.0.1", True),
                                          ("1.0.1~rc1", "1.0.1", False), ("1.0.0", "1.0.1", False)):
            with self.subTest(version=version, published=published):
                self.assertEqual(judges.newer(version, published), newer)

    def test_the_signer_is_gpgvs_last_good_signature(self):
        status = ("[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 0123456789ABCDEF loop_ok archive\n"
                  "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG FEDCBA9876543210 loop_ok archive\n")
        self.assertEqual(judges.signer(status), "FEDCBA9876543210")
        for text in ("", "[GNUPG:] BADSIG 0123456789ABCDEF x\n", "GOODSIG 0123456789ABCDEF x\n"):
            with self.subTest(text=text):
                self.assertIsNone(judges.signer(text))

    def test_piuparts_upgrades_from_the_releases_own_suite_where_the_last_had_it(self):
        self.assertEqual(judges.upgrade_suite("loop-ok-trixie", "loop-ok", True), "loop-ok-trixie")
        self.assertEqual(judges.upgrade_suite("loop-ok-trixie", "loop-ok", False), "loop-ok")

    def test_piuparts_must_show_the_last_release_installed_and_our_script_run(self):
        log = "0m5.1s DEBUG: Starting command\n  Installed: 1.0.1+deb13\n  Candidate: 1.0.2\n"
        self.assertTrue(judges.installed_before_upgrade(log, "1.0.1+deb13"))
        for version in ("1.0.1", "1.0.2", "1.0.1+deb1"):
            with self.subTest(version=version):
                self.assertFalse(judges.installed_before_upgrade(log, version))
        self.assertTrue(judges.ran_script("Running scripts post_install\nloop-ok-installed-files: ok\n",
                                          "loop-ok-installed-files"))
        self.assertFalse(judges.ran_script("Running scripts post_install\n", "loop-ok-installed-files"))



class TheSequence(unittest.TestCase):
    """The run's steps as data: each starts once its needs have ended and
    is given their results alone; what they say is told in the steps'
    order, whatever order they end in; a step whose need failed, or whose
    condition does not hold, does not run; the first failure in the
    steps' order is the run's."""

    def steps(self, log, fail=(), skip=()):
        import threading
        gate = threading.Event()

        def step(name, needs, wait=False):
            def does(p, done):
                if wait:
                    gate.wait(5)
                log.append((name, dict(done)))
                if name == "quick":
                    gate.set()
                if name in fail:
                    raise RuntimeError(f"{name} failed")
                return f"{name}'s result", [f"{name} said", "and more"] if name == "last" else f"{name} said"
            return sequence.Step(name, needs, does, f"{name}'s job", when=lambda p: name not in skip)
        # "slow" ends after "quick", which comes after it in the order.
        return (step("first", ()), step("slow", ("first",), wait="quick" not in skip), step("quick", ("first",)),
                step("last", ("slow", "quick")))

    def test_steps_start_after_their_needs_and_are_told_in_order(self):
        log, said = [], []
        steps = self.steps(log)
        self.assertEqual(sequence.check(steps), steps)
        done = sequence.run(steps, None, said.append)
        self.assertEqual(said, ["first said", "slow said", "quick said", "last said", "and more"])
        self.assertEqual([n for n, _ in log], ["first", "quick", "slow", "last"])
        self.assertEqual(dict(log)["last"], {"slow": "slow's result", "quick": "quick's result"})
        self.assertEqual(dict(log)["slow"], {"first": "first's result"})
        self.assertEqual(done["last"], "last's result")

    def test_a_failed_step_ends_the_run_once_the_others_have_ended_and_its_dependents_never_run(self):
        log, said = [], []
        with self.assertRaisesRegex(RuntimeError, "^slow failed$"):
            sequence.run(self.steps(log, fail=("slow", "quick")), None, said.append)
        self.assertEqual(sorted(n for n, _ in log), ["first", "quick", "slow"])
        self.assertEqual(said, ["first said"])

    def test_a_step_whose_condition_does_not_hold_is_not_run_nor_told(self):
        log, said = [], []
        done = sequence.run(self.steps(log, skip=("quick",)), None, said.append)
        self.assertNotIn("quick", [n for n, _ in log])
        self.assertEqual(said, ["first said", "slow said", "last said", "and more"])
        self.assertIsNone(dict(log)["last"]["quick"])
        self.assertNotIn("quick", done)

    def test_steps_are_refused_unless_each_is_named_once_after_what_it_needs(self):
        does = lambda p, d: (None, None)  # noqa: E731
        for steps, why in [((sequence.Step("a", ("b",), does, ""), sequence.Step("b", (), does, "")),
                            "'a' needs 'b', which is not a step before it"),
                           ((sequence.Step("a", (), does, ""), sequence.Step("a", (), does, "")),
                            "'a' is named twice")]:
            with self.subTest(why), self.assertRaisesRegex(ValueError, why):
                sequence.check(steps)
            with self.subTest(why, run=True), self.assertRaisesRegex(ValueError, why):
                sequence.run(steps, None, print)

class TheBinaryOnlyEntry(unittest.TestCase):
    def test_it_is_the_entry_debian_12s_sbuild_writes_dated_as_the_source(self):
        from . import building
        self.assertEqual(building.binary_only_entry("loop-ok", "1.0.1", evidence.DISTS[1], "A <a@example.invalid>",
                                               1797883200),
                         "loop-ok (1.0.1+deb13) trixie; urgency=low, binary-only=yes\n\n"
                         "  * Append +deb13 to version number; no source changes\n\n"
                         " -- A <a@example.invalid>  Mon, 21 Dec 2026 20:00:00 +0000")
