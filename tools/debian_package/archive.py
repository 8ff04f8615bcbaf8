"""The signed apt repository and its keys.

A release is signed only with the archive key the maintainer keeps
(LOOP_OK_SIGNING_KEY, in their GnuPG home), checked here to be good for
a while yet; without one, a key is made for the run, and the Release file
says that this is a test build.  The keyring users install comes as a
package of its own, loop-ok-archive-keyring, built here from the signing
key and any keys that will sign later (LOOP_OK_NEXT_KEYS), so that a
rotated key reaches users by apt itself.  reprepro makes the repository;
its configuration and database can be kept between releases
(LOOP_OK_ARCHIVE), every release kept as a snapshot.  Each publication
goes to a new directory, with a copy of the database that made it
(STATE/dbs/NAME), and replaces the last in one rename once it has passed
its tests: until then the served directory and the database that the
next release starts from are the last publication's, untouched."""

import email.utils
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from shared import evidence

from . import statement

# A suite of the project's own for each Debian release, so that apt's
# pinning never takes it for Debian's.
SUITES = tuple(r.suite for r in evidence.DISTS)
SUITE = evidence.SOURCE_DIST.suite
COMPONENT = "main"
KEYRING = "loop-ok-archive-keyring.gpg"
KEYRING_PACKAGE = "loop-ok-archive-keyring"
# Where the keyring package puts the keyring, and so what the sources
# entry names.
INSTALLED_KEYRING = f"/usr/share/keyrings/{KEYRING}"
# The fingerprints of the keyring's keys, one a line, beside it.
FINGERPRINTS = "loop-ok-archive-keyring.fingerprints"
ARCHITECTURES = ("source", "amd64", "arm64", "s390x")
# A key that stops being valid within this many days signs no release:
# users' apt would refuse the repository before the next one.
MIN_DAYS_LEFT = 30
TEMPLATE = Path(__file__).resolve().parent / "keyring"
CHECK_PROOF = Path(__file__).resolve().parent / "check_proof.py"


class KeyProblem(Exception):
    pass


def _gpg(home, *args, binary=False):
    done = subprocess.run(["gpg", "--batch", "--homedir", str(home), *args], check=True, capture_output=True,
                          text=not binary)
    return done.stdout


def make_key(home, name):
    """A new signing key without a passphrase in the GnuPG home HOME, good
    for a year; its fingerprint."""
    Path(home).mkdir(mode=0o700, parents=True, exist_ok=True)
    _gpg(home, "--passphrase", "", "--quick-generate-key", name, "ed25519", "sign", "1y")
    return fingerprint(home, name)


def fingerprint(home, key):
    for line in _gpg(home, "--with-colons", "--list-secret-keys", key).splitlines():
        if line.startswith("fpr:"):
            return line.split(":")[9]
    raise LookupError(f"no secret key {key} in {home}")


def export(home, key, path):
    """KEY's public key as a binary keyring, as apt's signed-by reads it."""
    Path(path).write_bytes(_gpg(home, "--export", key, binary=True))


def signing_days_left(colons, now):
    """From gpg's --with-colons listing of one key: the days until the last
    of its usable signing keys (the primary or a subkey) expires, None if
    one never does, a negative figure if every one has, and minus
    infinity if none can sign."""
    best = float("-inf")
    for line in colons.splitlines():
        f = line.split(":")
        if f[0] not in ("pub", "sub", "sec", "ssb") or "s" not in f[11] or f[1] in ("r", "e", "d", "i"):
            continue
        if not f[6]:
            return None
        best = max(best, (int(f[6]) - now) / 86400)
    return best


def check_key(home, key, now=None):
    """KEY signs releases: it can sign and is valid for MIN_DAYS_LEFT more
    days.  Raises KeyProblem, saying how to mend it."""
    listing = _gpg(home, "--with-colons", "--fixed-list-mode", "--list-secret-keys", key)
    days = signing_days_left(listing, time.time() if now is None else now)
    if days is not None and days < MIN_DAYS_LEFT:
        when = ("has no valid signing key" if days == float("-inf") else "has expired" if days < 0
                else f"expires in {days:.0f} days")
        raise KeyProblem(f"the signing key {key} {when}; extend it first: gpg --quick-set-expire {key} 2y; "
                         f"gpg --quick-set-expire {key} 2y '*'; then publish the keyring again")


def keyring(home, key, extra, path):
    """A binary keyring at PATH holding KEY's public key and every key in
    the files EXTRA (armoured or binary); its fingerprints."""
    with tempfile.TemporaryDirectory() as scratch:
        public = Path(scratch) / "signing.gpg"
        public.write_bytes(_gpg(home, "--export", key, binary=True))
        for f in [public, *map(Path, extra)]:
            _gpg(scratch, "--import", str(f))
        Path(path).write_bytes(_gpg(scratch, "--export", binary=True))
    return fingerprints(path)


def fingerprints(path):
    """The primary keys' fingerprints in a keyring file, as gpg reads it."""
    with tempfile.TemporaryDirectory() as scratch:
        return primary_fingerprints(_gpg(scratch, "--with-colons", "--show-keys", str(path)))


def primary_fingerprints(colons):
    """From gpg's --with-colons listing: each primary key's fingerprint,
    the fpr line right after its pub (or sec) line; never a subkey's."""
    lines = [line.split(":") for line in colons.splitlines()]
    return [f[9] for before, f in zip(lines, lines[1:]) if f[0] == "fpr" and before[0] in ("pub", "sec")]


def keyring_package(work, keyring_file, version, date):
    """The loop-ok-archive-keyring source and binary packages, of VERSION
    dated DATE (RFC 5322), shipping KEYRING_FILE: their .changes."""
    src = Path(work) / f"{KEYRING_PACKAGE}-{version}"
    shutil.copytree(TEMPLATE, src)
    shutil.copy(keyring_file, src / KEYRING)
    # The user's check of a proof statement, which this package ships.
    shutil.copy(CHECK_PROOF, src / "check-proof")
    (src / "check-proof").chmod(0o755)
    (src / "debian" / "changelog").write_text(
        f"{KEYRING_PACKAGE} ({version}) bookworm; urgency=medium\n\n"
        f"  * The keys that sign loop_ok's repository for its release {version}.\n\n"
        f" -- loop_ok developers <maintainers@loop-ok.invalid>  {date}\n")
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(int(email.utils.parsedate_to_datetime(date).timestamp())))
    with open(Path(work) / "keyring-build.log", "a") as log:
        subprocess.run(["dpkg-buildpackage", "--build=source,all", "--no-sign"], cwd=src, check=True, env=env,
                       stdout=log, stderr=subprocess.STDOUT)
    return next(Path(work).glob(f"{KEYRING_PACKAGE}_{version}_*.changes"))


def distributions(key, signed_by, test):
    """reprepro's conf/distributions: a suite for each release."""
    label = "loop_ok test build" if test else "loop_ok"
    stanzas = []
    for r in evidence.DISTS:
        what = (f"a TEST BUILD of loop_ok's packages for Debian {r.codename}, signed by a key made for this run "
                "only: not a release" if test else
                f"loop_ok's packages for Debian {r.codename}, built and checked by tools/debian-package")
        stanzas.append(f"Origin: loop_ok\nLabel: {label}\nSuite: {r.suite}\nCodename: {r.suite}\n"
                       f"Architectures: {' '.join(ARCHITECTURES)}\nComponents: {COMPONENT}\n"
                       f"Description: {what}\n"
                       # A package's changelog names the Debian suite it was
                       # built for: the source's names Debian 12's, which
                       # Debian 13's builds add an entry to.
                       f"AlsoAcceptFor: {' '.join(dict.fromkeys([evidence.SOURCE_DIST.codename, r.codename]))}\n"
                       f"SignWith: {key}\n"
                       f"Signed-By: {', '.join(signed_by)}\n")
    return "\n".join(stanzas)


def database(state, publication):
    """The reprepro database that made PUBLICATION, a directory of STATE;
    for an archive kept before each publication had its own, STATE/db."""
    own = Path(state) / "dbs" / Path(publication).name
    return own if own.is_dir() else Path(state) / "db"


def publish(state, into, home, key, changes, keyring_file, test, snapshot, log=None):
    """Publishes every .changes in CHANGES ({suite: [.changes]}) into its
    suite in the new directory INTO
    (dists/, pool/, the keyring and its fingerprints), starting from the
    published one and a copy of its database, which becomes INTO's
    (STATE/dbs/INTO's name); neither the published directory nor its
    database is written.  reprepro's configuration stays in STATE.  The
    suite as it then stands is kept as the snapshot SNAPSHOT
    (dists/SUITE/snapshots/SNAPSHOT), whose files stay in the pool when
    later releases replace them.  reprepro's output goes to LOG; on its
    failure, CalledProcessError, and INTO and its database are removed."""
    state, into = Path(state), Path(into)
    conf = state / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    signed_by = fingerprints(keyring_file)
    (conf / "distributions").write_text(distributions(key, signed_by, test))
    (conf / "options").write_text("")
    current = state / "published"
    db = state / "dbs" / into.name
    db.parent.mkdir(exist_ok=True)
    if current.exists():
        shutil.copytree(database(state, current.resolve()), db, symlinks=True)
        # The new directory starts as the last one, hard-linked: the
        # database knows those pool files are there.
        subprocess.run(["cp", "-al", str(current.resolve()), str(into)], check=True)
    env = dict(os.environ, GNUPGHOME=str(home))
    base = ["reprepro", "--silent", "--basedir", str(state), "--outdir", str(into), "--dbdir", str(db)]
    with open(log or os.devnull, "a") as out:
        try:
            for suite, files in changes.items():
                for c in files:
                    subprocess.run([*base, "include", suite, str(c)], check=True, env=env, stdout=out,
                                   stderr=subprocess.STDOUT)
                subprocess.run([*base, "gensnapshot", suite, snapshot], check=True, env=env, stdout=out,
                               stderr=subprocess.STDOUT)
        except subprocess.CalledProcessError:
            discard(state, into)
            raise
    # New files, not writes into the ones hard-linked from the last
    # publication, which must stay as it was.
    for name in (KEYRING, FINGERPRINTS):
        (into / name).unlink(missing_ok=True)
    shutil.copy(keyring_file, into / KEYRING)
    (into / FINGERPRINTS).write_text("".join(f"{f}\n" for f in signed_by))
    sign_snapshots(into, home, key)
    return signed_by


def snapshots(into):
    """The Release file of each snapshot INTO publishes, in every suite."""
    return sorted((Path(into) / "dists").glob("*/snapshots/*/Release"))


def sign_snapshots(into, home, key):
    """Signs every snapshot's Release file again with KEY, as reprepro
    signs the suite's: a snapshot made by an earlier release was signed by
    the key of its day, which the keyring users now have may no longer
    hold, or which may have expired, and then apt would refuse the
    snapshot that installs that release.  New files, never writes into
    those hard-linked from the last publication."""
    for release_file in snapshots(into):
        for name, how in (("InRelease", "--clearsign"), ("Release.gpg", "--detach-sign")):
            signed = release_file.with_name(name)
            signed.unlink(missing_ok=True)
            _gpg(home, "--local-user", key, "--armor", how, "--output", str(signed), str(release_file))


def statements(into):
    """The proof statement of each release INTO publishes (statement.py)."""
    return sorted((Path(into) / statement.DIRECTORY).glob(f"*/{statement.STATEMENT}"))


def sign_statements(into, home, key):
    """Signs every release's proof statement again with KEY, a detached
    signature beside it, for the reason sign_snapshots gives: the keyring
    users have verifies each.  New files, never writes into those
    hard-linked from the last publication.  The statements."""
    found = statements(into)
    for path in found:
        signed = path.with_name(statement.SIGNATURE)
        signed.unlink(missing_ok=True)
        sign_detached(home, key, path, signed)
    return found


def sign_detached(home, key, path, signature):
    """An armoured signature of PATH's bytes by KEY, at SIGNATURE."""
    _gpg(home, "--local-user", key, "--armor", "--detach-sign", "--output", str(signature), str(path))


def discard(state, into):
    """Removes the publication INTO, never published, and its database."""
    shutil.rmtree(into, ignore_errors=True)
    shutil.rmtree(Path(state) / "dbs" / Path(into).name, ignore_errors=True)


class Publication:
    """What an archive last published in SUITE, as its users have it: the
    directory, the version of PACKAGE it serves for ARCH, that .deb, and
    the keyring and fingerprints beside dists/."""

    def __init__(self, directory, package, arch, suite=SUITE):
        from debian.deb822 import Packages  # python3-debian, which cli.main checks for first
        self.directory, self.suite = Path(directory), suite
        index = self.directory / "dists" / suite / COMPONENT / f"binary-{arch}" / "Packages"
        try:
            text = index.read_text()
        except OSError as e:
            raise NotPublished(f"{self.directory} holds no index of {arch}'s packages: {e}") from None
        found = [p for p in Packages.iter_paragraphs(text, use_apt_pkg=False) if p.get("Package") == package]
        if len(found) != 1:
            raise NotPublished(f"{index} lists {len(found)} packages named {package}, not one")
        self.version = found[0]["Version"]
        self.deb = self.directory / found[0]["Filename"]
        self.keyring, self.fingerprints = self.directory / KEYRING, self.directory / FINGERPRINTS
        for f in (self.deb, self.keyring, self.fingerprints):
            if not f.is_file():
                raise NotPublished(f"{self.directory} publishes no {f.relative_to(self.directory)}")


class NotPublished(Exception):
    pass


def last_publication(state, package, arch, suite=SUITE):
    """STATE's published directory's SUITE as a Publication, or None if
    STATE has published nothing yet, or, for a suite other than the first,
    nothing in that suite (a publication made before it was added)."""
    current = Path(state) / "published"
    if not current.exists() or suite != SUITE and not (current / "dists" / suite).is_dir():
        return None
    return Publication(current.resolve(), package, arch, suite)


def replace(state, into):
    """Makes INTO the published repository, STATE/published, in one
    rename of a symbolic link: a server sees the old one or the new."""
    link = Path(state) / "published"
    new = link.with_name(".published.new")
    if new.is_symlink():
        new.unlink()
    new.symlink_to(Path(into).resolve())
    os.replace(new, link)


def sources_entry(repository, keyring, suite=SUITE):
    return f"deb [signed-by={keyring}] file://{repository} {suite} {COMPONENT}"
