"""tools/debian-package's own tests, on small texts; no root, no network.
Run alone: python3 -m unittest -v debian_package.test_debian_package (from
tools/)."""

import unittest

from . import cli, mirrors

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


if __name__ == "__main__":
    unittest.main()
