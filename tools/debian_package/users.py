"""tools/debian-package as a user meets the package: installed from the
repository in a fresh root, and upgraded there from the last release by
apt alone."""

from pathlib import Path


from . import installed, statement
from .runner import HERE, SOURCE_DIST, StepFailed


class Users:
    """A user's install and upgrade.
    A part of cli.Package, whose __init__ sets what these read."""

    def last_of(self, dist):
        """The version and .deb a user of DIST has from the last
        release: its suite's in the last publication; for the host's,
        the stand-in's where the archive has published nothing; else None."""
        if dist == SOURCE_DIST:
            return (self.last_version, self.last_deb) if self.old_repo else None
        pub = self.publications[dist]
        return (pub.version, pub.deb) if pub else None

    def install_as_a_user(self, dist=SOURCE_DIST):
        version = self.version + dist.suffix
        sums = self.sums(self.deb(self.out, version))
        last = self.last_of(dist) if self.last_snapshot else None
        # A release's snapshot in each suite is named for its source's version.
        last_args = f"{last[0]} {self.sums(last[1])} {last[0].removesuffix(dist.suffix)}" if last else ""
        # The proof statements as a user fetches them from the repository.
        proof = self.served_repo / statement.DIRECTORY
        last_release = self.last_version if self.old_repo else ""
        last_proof = proof / last_release if last_release and (proof / last_release).is_dir() else ""
        self.in_fresh_root(f"install from the repository on {dist.codename}", f"{dist.logs}install.log",
                           dist, self.base_roots[dist],
                           [f'SUITE={dist.suite} SOURCE_VERSION={self.version} PROOF={proof / self.version} '
                            f"OTHER_SIGNATURE={self.other_signature} LAST_PROOF={last_proof} "
                            f'LAST_RELEASE={last_release} {HERE / "install-from-repository"} '
                            f'"$1" {self.served_repo} {self.other_keyring} {self.signed_by_id} {sums} {version} '
                            f"{last_args}"])
        return (f"installed from the repository's suite {dist.suite} in a fresh {dist.codename} root, every "
                "installed file as the .deb holds it, its version as dpkg-query and the manual page say, and "
                "refused with another key for want of the signing key"
                + (f"; the last release, {last[0]}, installed from its snapshot there" if last else ""))

    def deb(self, directory, version):
        return Path(directory) / f"{self.source}_{version}_{self.arch}.deb"

    def sums(self, deb):
        """A file of the SHA-256 of every file DEB installs, for a root's
        sha256sum -c (installed.py); written once, before the tests that
        read it run side by side."""
        path = self.work / f"{deb.name}.sha256"
        if path.is_file():
            return path
        try:
            path.write_text(installed.sums(deb))
        except ValueError as e:
            raise StepFailed(f"installed files: {e}") from None
        path.chmod(0o644)
        return path

    def upgrade_as_a_user(self, dist=SOURCE_DIST):
        """A user of DIST who installed the last release from its suite
        upgrades by apt alone (upgrade-from-release)."""
        previous_version, previous_deb = self.last_of(dist)
        version = self.version + dist.suffix
        old_sums, new_sums = self.sums(previous_deb), self.sums(self.deb(self.out, version))
        self.in_fresh_root(f"upgrade from the last release on {dist.codename}", f"{dist.logs}upgrade.log",
                           dist, self.base_roots[dist],
                           [f'SUITE={dist.suite} SOURCE_VERSION={self.version} {HERE / "upgrade-from-release"} '
                            f'"$1" /srv/loop-ok {self.served_old} {self.served_repo} {self.old_fingerprints} '
                            f"{previous_version} {version} {old_sums} {new_sums}"])
        start = "the archive's publication" if self.publication else "its stand-in"
        return (f"upgraded in a fresh {dist.codename} root from {previous_version} ({start}), installed as "
                f"BUILDING.md says, to {version} by apt-get update && apt-get upgrade alone, signed by {self.key}, "
                "every installed file as each release's .deb holds it, the new version as dpkg-query and the "
                "manual page say")
