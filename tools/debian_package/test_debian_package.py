"""tools/debian-package's own tests, on small texts; no root, no network.
Run alone: python3 -m unittest -v debian_package.test_debian_package (from
tools/)."""

import unittest

from . import mirrors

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


if __name__ == "__main__":
    unittest.main()
