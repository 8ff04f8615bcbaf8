"""tools/debian-package's own tests, on small texts; no root, no network.
Run alone: python3 -m unittest -v debian_package.test_debian_package (from
tools/)."""

import unittest

from . import archive, cli, mirrors, release

# apt-get indextargets --format mirrors.FORMAT on a machine with a local
# mirror, the security archive, a source entry and a third-party archive.
INDEXTARGETS = """\
deb\thttp://mirror.example.invalid/debian/\tbookworm\tmain
deb\thttp://mirror.example.invalid/debian/\tbookworm\tcontrib
deb\thttp://mirror.example.invalid/debian/\tbookworm\tmain
deb-src\thttp://mirror.example.invalid/debian/\tbookworm\tmain
deb\thttp://security.example.invalid/debian-security/\tbookworm-security\tmain
deb\thttp://mirror.example.invalid/debian/\tbookworm-updates\tmain
deb\thttps://third-party.example.invalid/apt/\tnodistro\tmain
"""


class RootsMirrors(unittest.TestCase):
    def test_the_roots_use_this_machines_bookworm_sources(self):
        self.assertEqual(mirrors.lines(INDEXTARGETS), [
            "deb http://mirror.example.invalid/debian bookworm main contrib",
            "deb http://mirror.example.invalid/debian bookworm-updates main",
        ])

    def test_a_machine_without_a_suite_is_told_so(self):
        without_updates = "".join(l for l in INDEXTARGETS.splitlines(True) if "bookworm-updates" not in l)
        with self.assertRaisesRegex(mirrors.NoArchive, "no bookworm-updates"):
            mirrors.lines(without_updates)


# The end of an sbuild log, as sbuild wrote it when it failed to unpack its
# root under load (cut from a real run), and the stage of a failed build.
SESSION_FAILED = """\
Unpacking /var/cache/loop-ok/bookworm-amd64-buildd-4e87547f2ea3.tar to /tmp/tmp.sbuild.KJkB_0nmuG...
E: ABORT: Received PIPE signal (requesting cleanup and shutdown)
copy() failed: Broken pipe
E: Error creating chroot session: skipping loop-ok
Build-Time: 0
Distribution: bookworm
Fail-Stage: create-session
Host Architecture: arm64
Status: failed
"""


class TransientFailures(unittest.TestCase):
    def test_only_a_session_never_created_is_retried(self):
        self.assertTrue(cli.session_not_created(SESSION_FAILED))
        for other in ("build", "install-deps", "arch-check"):
            with self.subTest(stage=other):
                self.assertFalse(cli.session_not_created(SESSION_FAILED.replace("create-session", other)))
        # The words in running text are not the summary's field.
        self.assertFalse(cli.session_not_created("E: Fail-Stage: create-session was not reached\n"))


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


class LastRelease(unittest.TestCase):
    def test_the_first_entrys_version_is_read_from_a_changelog(self):
        self.assertEqual(release.first_version("loop-ok (1.0.1) bookworm; urgency=medium\n\n  * x\n"), "1.0.1")
        with self.assertRaises(release.NoRelease):
            release.first_version("  * no heading\n")


if __name__ == "__main__":
    unittest.main()
