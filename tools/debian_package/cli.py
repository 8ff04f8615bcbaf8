"""tools/debian-package: the Debian source package built and checked as
Debian does, for Debian 12 and for Debian 13, each step in a clean root of
that release's own, from the source package alone, then published as a
signed apt repository with a suite for each release and installed from it
as a user of each would.  Each step's verdict is its tool's exit
status; a failing step is named, with the end of its log."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from shared import evidence, mirrors, roots, source

from . import archive, history, judges, sequence
from .building import Building
from .publishing import Publishing
from .qa import QA
from .runner import Runner, ROOT, SOURCE_DIST, DISTS, StepFailed, NotProved
from .sequence import Step
from .users import Users

# Debian 13's sbuild brings up its build's loopback with ip (iproute2).
TOOLS = ("sbuild", "mmdebstrap", "newuidmap", "ip", "autopkgtest", "lintian", "reprotest", "dpkg-source", "dcmd",
         "dh", "qemu-aarch64", "qemu-s390x", "reprepro", "gpg", "piuparts")
PACKAGES = ("sbuild mmdebstrap uidmap iproute2 autopkgtest lintian reprotest diffoscope dpkg-dev devscripts debhelper locales-all "
            "faketime disorderfs apt-utils qemu-user reprepro gnupg piuparts python3 python3-debian build-essential")


class Package(Runner, Building, QA, Publishing, Users):
    """One run of tools/debian-package: its output directory, its work
    directory, the roots it uses and what each step leaves for the next.
    Each part (runner.py, building.py, qa.py, publishing.py, users.py)
    does one job."""

    def __init__(self, out, work):
        self.out, self.work = Path(out), Path(work)
        self.logs = self.out / "logs"
        self.logs.mkdir(parents=True)
        self.arch = self.output(["dpkg", "--print-architecture"]).strip()
        self.version, self.source = source.changelog("Version"), source.changelog("Source")
        # SOURCE_DATE_EPOCH is the changelog's date, and a build only clamps
        # times newer than it: a date in the future makes two builds differ.
        dated = int(source.changelog("Timestamp"))
        if judges.future_date(dated, time.time()):
            raise StepFailed(f"changelog: debian/changelog's last entry is dated "
                             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(dated))}, in the future; "
                             "date it now (dch -r, or debchange --release)")
        self.maintainer = source.changelog("Maintainer")
        self.sources = {r: mirrors.of_this_machine(r.codename) for r in DISTS}
        # Every root is made once, by mmdebstrap from a release's mirrors,
        # and kept as a tarball; each step is given a fresh copy of one.
        self.cache = roots.cache_dir()
        self.roots = []
        self.build_roots, self.base_roots, self.toolchain_roots = {}, {}, {}
        self.qa_roots, self.autopkgtest_roots, self.reprotest_roots = {}, {}, {}
        self.unpacked = {}
        # The release this machine runs, whose tools are this machine's.
        self.host = mirrors.host_codename()
        for r in DISTS:
            self.build_roots[r] = self.root(r, "build", list(roots.BUILD_OPTIONS))
            # piuparts' base tarball, and the root a user installs in.
            self.base_roots[r] = self.root(r, "base", ["--variant=minbase"], ".tar.gz")
            if r != SOURCE_DIST:
                # Another release's toolchain, native and cross, for the
                # builds check to ask of that release's builds.
                self.toolchain_roots[r] = self.root(r, "toolchain", ["--variant=buildd", "--include=" + ",".join(
                    f"g++-{c.triplet}" for c in evidence.CROSS if c.arch in r.cross)])
            if not self.here(r):
                # Another release's own tools: its piuparts and lintian; its
                # autopkgtest, in a root that is also its testbed; its
                # reprotest, with what it varies by, in a build root.
                self.qa_roots[r] = self.root(r, "qa", ["--variant=apt", "--include=piuparts,lintian"])
                self.autopkgtest_roots[r] = self.root(r, "autopkgtest", ["--variant=apt", "--include=autopkgtest"])
                self.reprotest_roots[r] = self.root(r, "reprotest", [
                    "--variant=buildd", "--include=reprotest,faketime,disorderfs,locales-all,sudo,diffoscope-minimal"])




class UpgradeNotChecked(Exception):
    """LOOP_OK_REQUIRE_UPGRADE=1, and the upgrade cannot be checked."""


def require_upgrade(p, said):
    if p.not_checked and os.environ.get("LOOP_OK_REQUIRE_UPGRADE") == "1":
        raise UpgradeNotChecked(p.not_checked)
    return None, said


def first_build(p, done):
    built = p.sbuild(evidence.NATIVE, "--source", "--arch-all", "--arch-any")
    kept = p.keep(built)
    return (built, kept), f"{kept.name} and every file it names are in {p.out}"


def other_build(dist):
    def does(p, done):
        built, kept = p.other_build(dist)
        return (built, kept), f"sbuild on {dist.codename}: {kept.name}"
    return does


def build_of(dist):
    return "build" if dist == SOURCE_DIST else f"build on {dist.codename}"


def kept_changes(done):
    """Each release's kept .changes, from the builds and cross builds."""
    return {r: [done[build_of(r)][1], *(done[cross_of(h, r)] for h in CROSS[r])] for r in DISTS}


def cross_of(host, dist):
    return f"cross {host.arch}" + ("" if dist == SOURCE_DIST else f" on {dist.codename}")


def checks_of(dist):
    """DIST's own checks of its build (lintian, autopkgtest, a second
    build, reprotest), each a step, once the proof has passed on every
    build: a package the proof refuses is never published, so nothing is
    spent checking it.  The source package autopkgtest tests is the one
    the first build kept."""
    on = "" if dist == SOURCE_DIST else f" on {dist.codename}"
    built = build_of(dist)
    needs = tuple(dict.fromkeys((built, "build", "proof")))
    return [Step(f"lintian{on}", needs, lambda p, d: (None, p.lintian(d[built][1], dist=dist)),
                 "lintian on the .changes, with the dist's own lintian"),
            Step(f"autopkgtest{on}", needs, lambda p, d: (None, p.autopkgtest(d[built][1], dist)),
                 "autopkgtest of the installed package, with the dist's own autopkgtest"),
            Step(f"second build{on}", needs, lambda p, d: (None, p.second_build(d[built][0], dist)),
                 "a second build, its .debs byte for byte the first's"),
            Step(f"reprotest{on}", needs, lambda p, d: (None, p.reprotest(dist)),
                 "reprotest's variations, with the dist's own reprotest")]


def users_of(dist):
    """A user of DIST: installing from the repository, piuparts, and
    where there is a last release, the upgrade from it."""
    on = f" on {dist.codename}"
    return [Step(f"install{on}", ("served",), lambda p, d: (None, p.install_as_a_user(dist)),
                 "installed from the signed repository in a fresh root, the proof statement checked"),
            Step(f"piuparts{on}", ("served",), lambda p, d: (None, p.piuparts(dist)),
                 "piuparts: install and purge"),
            Step(f"piuparts upgrade{on}", ("served",), lambda p, d: (None, p.piuparts_upgrade(dist)),
                 "piuparts: the upgrade from the last release", when=lambda p: bool(p.old_repo),
                 only="where there is a last release"),
            Step(f"upgrade{on}", ("served",), lambda p, d: (None, upgrade(p, dist)),
                 "upgraded from the last release by apt-get upgrade alone", when=lambda p: bool(p.old_repo),
                 only="where there is a last release")]


def upgrade(p, dist):
    if p.last_of(dist):
        return p.upgrade_as_a_user(dist)
    return (f"{dist.codename}: the last publication has no suite {dist.suite}, so its users' upgrade by apt "
            f"alone starts with the next release; piuparts' upgrade above is from {SOURCE_DIST.suite}'s, as a user who "
            "upgrades Debian has it")


def repository(p, done):
    ring = p.repositories(kept_changes(done), done["the last release's stand-in"])
    return ring, None


def served(p, done):
    for r in DISTS:
        last = p.last_of(r)
        for deb in (p.deb(p.out, p.version + r.suffix), *([last[1]] if last else [])):
            p.sums(deb)
    p.other_key()
    p.serve()
    return None, None


def repository_said(p):
    return (f"repository: {p.repo}, suites {', '.join(f'{r.suite} ({r.codename})' for r in DISTS)}, Release "
            f"signed by {p.key}{' (a TEST BUILD: a key made for this run)' if p.test_build else ''}; its keyring's "
            f"fingerprints are in {p.repo / archive.FINGERPRINTS}")


OTHERS = [r for r in DISTS if r != SOURCE_DIST]
CROSS = {r: [h for h in evidence.CROSS if h.arch in r.cross] for r in DISTS}
BUILDS = [build_of(r) for r in DISTS] + [cross_of(h, r) for r in DISTS for h in CROSS[r]]
CHECKS = [s for r in DISTS for s in checks_of(r)]
USERS = [s for r in DISTS for s in users_of(r)]
# The run's steps, in the order their results are told.  Each starts once
# the steps it needs have ended, beside the others (sequence.py): the
# proof once every build is kept, the checks of the builds once it has
# passed, the repository once all of them have, the users' installs once
# it is served.
STEPS = sequence.check((
    Step("ids", (), lambda p, d: (None, subordinate_ids(p)), "subordinate ids for sbuild's user namespaces"),
    Step("key", ("ids",), lambda p, d: (None, p.signing_key()), "the archive key that signs the repository"),
    Step("last release", ("key",), lambda p, d: require_upgrade(p, p.last_release()),
         "where the upgrade starts: the archive's last publication, or a stand-in built from git"),
    Step("roots", ("last release",), lambda p, d: (None, p.make_roots()),
         "every clean root the run uses, made once into the root cache"),
    Step("source", ("roots",), lambda p, d: (None, p.source_package()),
         "the source package, every file of it allowed by allowed.tsv"),
    Step("build", ("source",), first_build, "sbuild: the source and binary packages, with the project's tests"),
    *(Step(build_of(r), ("source",), other_build(r), f"sbuild on {r.codename}: its binary packages") for r in OTHERS),
    *(Step(cross_of(h, r), ("source",), lambda p, d, h=h, r=r: p.cross(h, r),
           f"the {h.arch} cross build, run under qemu-user") for r in DISTS for h in CROSS[r]),
    Step("proof", tuple(BUILDS), lambda p, d: (None, p.prove()),
         "tools/prove on these very packages' logs and .debs; nothing is published unless it passes"),
    *CHECKS,
    Step("the last release's stand-in", ("build",), lambda p, d: (p.previous_release(), None),
         "the last release built from its tree in git", when=lambda p: bool(p.stand_in),
         only="where the archive has published nothing"),
    Step("repository", ("proof", *BUILDS, *(s.name for s in CHECKS), "the last release's stand-in"), repository,
         "the signed repository, a suite for each release, with its keyring package"),
    Step("keyring's lintian", ("repository",),
         lambda p, d: (None, p.lintian(d["repository"], "lintian.keyring.log")), "lintian on the keyring package"),
    Step("proof statement", ("repository", "keyring's lintian"),
         lambda p, d: (None, [p.proof_statement(d["repository"]), repository_said(p)]),
         "the proof statement, signed by the archive key"),
    Step("served", ("proof statement",), served, "the repositories served to the test roots, and another key"),
    *USERS,
    Step("published", tuple(s.name for s in USERS), lambda p, d: (None, p.make_published()),
         "the repository made the archive's published one"),
))


def usage():
    return ("usage: tools/debian-package [OUTPUT_DIR]\n\nIts steps, in order; each starts once those it comes "
            "after have ended:\n" + sequence.usage(STEPS))


def main(args):
    if args[:1] in (["-h"], ["--help"]):
        print(usage())
        return 0
    if len(args) > 1 or args[:1] and args[0].startswith("-"):
        print(usage(), file=sys.stderr)
        return 2
    missing = [t for t in TOOLS if not shutil.which(t)] + [
        m for m in ("debian.deb822",) if not importlib.util.find_spec(m.split(".")[0])]
    if missing:
        print(f"debian-package: {missing[0]} not found; apt-get install -y --no-install-recommends {PACKAGES}",
              file=sys.stderr)
        return 2
    # reprotest builds the package on this machine, so its build
    # dependencies must be installed here.
    unmet = subprocess.run(["dpkg-checkbuilddeps"], cwd=ROOT, capture_output=True, text=True)
    if unmet.returncode:
        print(f"debian-package: {unmet.stderr.strip()}; reprotest builds the package on this machine: apt-get install "
              "-y --no-install-recommends the packages named", file=sys.stderr)
        return 2
    out = Path(args[0] if args else ROOT / "build" / "debian").resolve()
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    p = None
    with tempfile.TemporaryDirectory() as work:
        try:
            p = Package(out, work)
            sequence.run(STEPS, p, p.say)
        except UpgradeNotChecked as e:
            print(f"debian-package: LOOP_OK_REQUIRE_UPGRADE=1, and the upgrade from the last release cannot be "
                  f"checked: {e}", file=sys.stderr)
            return 3
        except NotProved as e:
            print(f"debian-package: the proof did not pass, so nothing is published: {e}", file=sys.stderr)
            return 4
        except StepFailed as e:
            print(f"debian-package: failed at {e}", file=sys.stderr)
            return 1
        except history.NoLastVersion as e:
            print(f"debian-package: the last release: {e}", file=sys.stderr)
            return 1
        except mirrors.NoArchive as e:
            print(f"debian-package: {e}", file=sys.stderr)
            return 2
        finally:
            withdrawn = p and p.withdraw()
            if withdrawn:
                print(f"debian-package: {withdrawn}", file=sys.stderr)
    done = f"every check passed ({round(time.monotonic() - start)} s)"
    if p.not_checked:
        done += f", but the upgrade from the last release was NOT checked: {p.not_checked}"
    print(f"debian-package: {done}; the packages and the repository are in {out}")
    return 0


def subordinate_ids(p):
    """sbuild's and autopkgtest's user namespaces need a range of
    subordinate ids for the user; as root, one is added if missing."""
    user = p.output(["id", "-un"]).strip()
    for f in (Path("/etc/subuid"), Path("/etc/subgid")):
        text = f.read_text() if f.is_file() else ""
        if any(line.startswith(f"{user}:") for line in text.splitlines()):
            continue
        if os.getuid() != 0:
            raise StepFailed(f"ids: {f} has no range for {user}; add one (e.g. {user}:100000:65536)")
        with open(f, "a") as out:
            out.write(f"{user}:100000:65536\n")
        p.say(f"added {user}:100000:65536 to {f}")
