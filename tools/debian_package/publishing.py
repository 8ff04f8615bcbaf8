"""tools/debian-package's repository: the proof statement, the keys, the
keyring package, reprepro's publications and their snapshots, and
withdrawing a run that failed."""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

from shared import evidence, source

from . import archive, judges, statement
from .runner import ROOT, DISTS, StepFailed, NotProved


class Publishing:
    """The signed repository and what it publishes.
    A part of cli.Package, whose __init__ sets what these read."""

    def proof_statement(self, ring_changes):
        """The proof statement of this publication, in proof/VERSION/ of the
        new repository with the proof's page, its proof.json and each
        .buildinfo, signed by this release's key; every earlier release's
        statement signed again by it, as every snapshot is.  Refuses a
        publication that holds a file the proof did not judge."""
        proof = json.loads(self.proof_page.with_suffix(".json").read_text())
        try:
            published, installed_files = statement.publication_files(self.repo, archive.SUITES)
            built_here = {evidence.sha256(f) for f in self.named_files(ring_changes)}
            statement.judge_published(proof, published, built_here)
        except statement.NotProved as e:
            raise NotProved(f"proof statement: {e}") from None
        d = self.repo / statement.DIRECTORY / self.version
        d.mkdir(parents=True)
        beside = [self.proof_page, self.proof_page.with_suffix(".json"), *sorted(self.out.glob("*.buildinfo"))]
        for f in beside:
            shutil.copy(f, d / f.name)
        evidence_ = {f"{statement.DIRECTORY}/{self.version}/{f.name}": evidence.sha256(d / f.name) for f in beside}
        policy = {path: evidence.sha256(ROOT / path) for path in statement.POLICY}
        publication = {"source": self.source, "version": self.version,
                    "suites": [{"suite": r.suite, "dist": r.codename, "version": self.version + r.suffix}
                               for r in DISTS]}
        subjects = {path: digest for path, (_, digest) in published.items()} | installed_files
        made = statement.statement(subjects, statement.predicate(proof, policy, publication, evidence_))
        (d / statement.STATEMENT).write_bytes(statement.encode(made))
        signed = archive.sign_statements(self.repo, self.home, self.key)
        for s in signed:
            self.run("proof statement", "repository.log",
                     ["gpgv", "--status-fd", "1", "--keyring", str(self.repo / archive.KEYRING),
                      str(s.with_name(statement.SIGNATURE)), str(s)])
        self.statement = d / statement.STATEMENT
        return (f"proof statement: {self.statement.relative_to(self.repo)}, {len(made['subject'])} subjects (every "
                f".deb and .dsc of {', '.join(archive.SUITES)} and every file they install), each loop-ok file one "
                f"the proof judged; signed by {self.key}, with {len(signed) - 1} earlier releases' statements")

    # ---- the repository, as users meet it -------------------------------

    def signing_key(self):
        """The key that signs this release, checked before anything is
        built: the maintainer's (LOOP_OK_SIGNING_KEY, in $GNUPGHOME), or
        one made for this run, which makes the repository a test build.
        LOOP_OK_NEXT_KEYS, files of public keys separated by colons, go
        into the keyring beside it: the keys that will sign later."""
        key = os.environ.get("LOOP_OK_SIGNING_KEY")
        self.next_keys = [Path(k) for k in os.environ.get("LOOP_OK_NEXT_KEYS", "").split(":") if k]
        if key:
            self.home = Path(os.environ.get("GNUPGHOME", Path.home() / ".gnupg"))
            try:
                self.key = archive.fingerprint(self.home, key)
                archive.check_key(self.home, self.key)
            except (LookupError, archive.KeyProblem, subprocess.CalledProcessError) as e:
                raise StepFailed(f"signing key: {e}") from None
            self.test_build = False
            self.say(f"releases are signed by {self.key} (LOOP_OK_SIGNING_KEY)")
        else:
            self.home = self.work / "gnupg"
            self.key = archive.make_key(self.home, "loop_ok archive, made for one run <archive@loop-ok.invalid>")
            self.test_build = True
            self.say(f"no LOOP_OK_SIGNING_KEY: a TEST BUILD, signed by {self.key}, a key made for this run only, "
                     "and its Release file says so")

    def keyring_package(self, name, home, key, extra, version, date):
        """The keyring package of VERSION: KEY's public key and EXTRA's."""
        d = self.work / name
        d.mkdir()
        ring = d / archive.KEYRING
        archive.keyring(home, key, extra, ring)
        try:
            return archive.keyring_package(d, ring, version, date), ring
        except subprocess.CalledProcessError:
            shutil.copy(d / "keyring-build.log", self.logs / f"{name}.log")
            raise StepFailed(f"{name}: dpkg-buildpackage failed; see {self.logs / f'{name}.log'}") from None

    def publish(self, state, into, home, key, changes, ring, test, snapshot):
        """reprepro publishes CHANGES into INTO from STATE; its InRelease
        and Release.gpg must verify with RING (gpgv).  The long id of the
        key that signed."""
        try:
            archive.publish(state, into, home, key, changes, ring, test, snapshot, self.logs / "repository.log")
        except subprocess.CalledProcessError as e:
            tail = (self.logs / "repository.log").read_text(errors="replace").splitlines()[-10:]
            raise StepFailed("\n".join([f"repository: reprepro refused to publish into {into} from {state} (a "
                                         "version already there with other files needs a new version in "
                                         f"debian/changelog): {e}", *tail])) from None
        # Each suite's Release file and every snapshot's.
        for release_file in [*(Path(into) / "dists" / suite / "Release" for suite in changes), *archive.snapshots(into)]:
            for signed in ([str(release_file.with_name("InRelease"))],
                           [str(release_file.with_name("Release.gpg")), str(release_file)]):
                self.run("repository", "repository.log", ["gpgv", "--status-fd", "1", "--keyring", str(ring), *signed])
        signed = judges.signer((self.logs / "repository.log").read_text())
        if signed is None:
            raise StepFailed(f"repository: gpgv shows no good signature in {self.logs / 'repository.log'}")
        return signed

    def repositories(self, changes, previous):
        """This release's repository, each Debian release's CHANGES
        ({Dist: [.changes]}) in its suite, from the maintainer's archive
        (LOOP_OK_ARCHIVE) or the run's own, signed by this release's key,
        with its keyring package; not yet the published one (make_published()).
        Where the last release is a stand-in (PREVIOUS, its .changes), its
        repository first, signed by a key made to stand for the one it had
        and shipping a keyring of that key and this release's; in the
        run's own archive the new release continues from it, keeping its
        snapshot.  The keyring package's kept .changes."""
        kept_archive = os.environ.get("LOOP_OK_ARCHIVE")
        self.state = Path(kept_archive or self.work / "reprepro")
        self.old_repo = None
        if self.publication:
            self.old_repo, self.old_fingerprints = self.publication.directory, self.publication.fingerprints
            self.last_deb = self.publication.deb
        elif self.stand_in:
            old_home = self.work / "old-gnupg"
            old_key = archive.make_key(old_home, "loop_ok archive, the last release's <old@loop-ok.invalid>")
            public = self.work / "signing-key.gpg"
            archive.export(self.home, self.key, public)
            old_ring_changes, old_ring = self.keyring_package("previous-keyring", old_home, old_key, [public],
                                                              self.last_version, source.changelog("Date", entry=1))
            # A scratch database of its own when the maintainer's is kept
            # (and has published nothing yet), else the run's.
            old_state = self.work / "reprepro-test" if kept_archive else self.state
            self.old_repo = self.work / "previous-repository"
            # Published as this release is (Label, Origin, Suite), so that
            # only what a release changes changes between them: apt refuses
            # a Label that changes under it.
            self.publish(old_state, self.old_repo, old_home, old_key, {archive.SUITE: [previous, old_ring_changes]},
                         old_ring, self.test_build, self.last_version)
            if old_state == self.state:
                archive.replace(self.state, self.old_repo)
            self.old_fingerprints = self.work / "previous.fingerprints"
            shutil.copy(self.old_repo / archive.FINGERPRINTS, self.old_fingerprints)
            self.last_deb = self.deb(previous.parent, self.last_version)
        # The last release installs from its snapshot here where this
        # publication continues the one that made it.
        self.last_snapshot = self.publication is not None or (self.stand_in is not None and not kept_archive)
        date = source.changelog("Date")
        ring_changes, ring = self.keyring_package("keyring", self.home, self.key, self.next_keys, self.version, date)
        kept = self.keep(ring_changes)
        into = (self.state / "releases" / f"{self.version}.{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}"
                if kept_archive else self.out / "repository")
        into.parent.mkdir(parents=True, exist_ok=True)
        self.signed_by_id = self.publish(self.state, into, self.home, self.key,
                                         {r.suite: [*changes[r], kept] for r in DISTS}, ring,
                                         self.test_build, self.version)
        self.repo = into
        if into != self.out / "repository":
            (self.out / "repository").symlink_to(into)
        return kept

    def make_published(self):
        """Makes this release's repository the published one, once every
        test of it has passed."""
        archive.replace(self.state, self.repo)
        return (f"published: {self.state / 'published'} is now {self.repo}" if os.environ.get("LOOP_OK_ARCHIVE")
                else None)

    def withdraw(self):
        """A failed run's repository, in the maintainer's archive, removed
        with its database: the published one stays as it was."""
        if os.environ.get("LOOP_OK_ARCHIVE") and getattr(self, "repo", None):
            if (self.state / "published").resolve() != self.repo.resolve():
                archive.discard(self.state, self.repo)
                (self.out / "repository").unlink(missing_ok=True)
                return f"{self.repo}, never published, removed; {self.state / 'published'} is as it was"
        return None

    def serve(self):
        """The repositories as the test roots read them: copies, byte for
        byte, under the run's own directory.  A root mounts a repository
        at its own path, so a repository below a directory only its owner
        may enter (a tree in /root, say) would keep apt's unprivileged
        fetcher from its keyring and files; and mmdebstrap's unshare mode
        maps the hook's root to another id, which must reach them too."""
        served = self.work / "served"
        served.mkdir(mode=0o755)
        for d in (self.out, self.work):
            d.chmod(0o755)
        self.served_repo = served / "repository"
        shutil.copytree(self.repo, self.served_repo, symlinks=True)
        self.served_old = None
        if self.old_repo:
            self.served_old = served / "previous-repository"
            shutil.copytree(self.old_repo, self.served_old, symlinks=True)

    def other_key(self):
        """A keyring of a key that signs nothing here."""
        other = self.work / "other-gnupg"
        other_key = archive.make_key(other, "another key <other@loop-ok.invalid>")
        self.other_keyring = self.work / "other-key.gpg"
        archive.export(other, other_key, self.other_keyring)
        self.other_keyring.chmod(0o644)
        # The release's proof statement, signed by that key.
        self.other_signature = self.work / "other-signature.asc"
        archive.sign_detached(other, other_key, self.statement, self.other_signature)
        self.other_signature.chmod(0o644)
