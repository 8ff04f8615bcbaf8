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
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from shared import evidence, mirrors, roots, source

from . import archive, judges, release
from .building import Building
from .publishing import Publishing
from .qa import QA
from .runner import Runner, ROOT, HOST, RELEASES, STOPPED, StepFailed, NotProved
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
        self.sources = {r: mirrors.of_this_machine(r.codename) for r in RELEASES}
        # Every root is made once, by mmdebstrap from a release's mirrors,
        # and kept as a tarball; each step is given a fresh copy of one.
        self.cache = roots.cache_dir()
        self.roots = []
        self.build_roots, self.base_roots, self.toolchain_roots = {}, {}, {}
        self.qa_roots, self.autopkgtest_roots, self.reprotest_roots = {}, {}, {}
        self.unpacked = {}
        # The release this machine runs, whose tools are this machine's.
        self.host = mirrors.host_codename()
        for r in RELEASES:
            self.build_roots[r] = self.root(r, "build", list(roots.BUILD_OPTIONS))
            # piuparts' base tarball, and the root a user installs in.
            self.base_roots[r] = self.root(r, "base", ["--variant=minbase"], ".tar.gz")
            if r != HOST:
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




def main(args):
    if len(args) > 1 or args[:1] and args[0].startswith("-"):
        print("usage: tools/debian-package [OUTPUT_DIR]", file=sys.stderr)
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
            subordinate_ids(p)
            p.signing_key()
            p.say(p.last_release())
            if p.not_checked and os.environ.get("LOOP_OK_REQUIRE_UPGRADE") == "1":
                print(f"debian-package: LOOP_OK_REQUIRE_UPGRADE=1, and the upgrade from the last release cannot be "
                      f"checked: {p.not_checked}", file=sys.stderr)
                return 3
            p.make_roots()
            p.source_package()
            others = [r for r in RELEASES if r != HOST]
            p.say("1. sbuild: source and binary packages, with the project's tests; "
                  + "".join(f"beside it, {r.codename}'s binary packages, their lintian, autopkgtest, a second "
                            "build, reprotest and cross builds" for r in others))
            # Some jobs wait on others: a worker for every job.
            with ThreadPoolExecutor(16) as pool:
                def first_build():
                    built = p.sbuild(evidence.NATIVE, "--source", "--arch-all", "--arch-any")
                    return built, p.keep(built)
                p.first_kept = pool.submit(first_build)
                built = {HOST: p.first_kept, **{r: pool.submit(p.other_build, r) for r in others}}
                crossed = [(r, pool.submit(p.cross, h, r)) for r in RELEASES for h in evidence.CROSS
                           if h.arch in r.cross]
                # The proof judges every build's packages and logs: it starts
                # once they are all kept, beside the checks still running.
                proof = pool.submit(p.prove, [*built.values(), *(j for _, j in crossed)])
                first, kept = p.first_kept.result()
                p.say(f"{kept.name} and every file it names are in {out}")
                p.say("2-5. lintian, autopkgtest, a second build, reprotest, cross builds, the proof"
                      + (", the last release's stand-in" if p.stand_in else "") + ": side by side")
                jobs = [pool.submit(p.lintian, kept), pool.submit(p.autopkgtest, kept),
                        pool.submit(p.second_build, first), pool.submit(p.reprotest),
                        *(pool.submit(p.other_checks, r, built[r]) for r in others)]
                stand_in = pool.submit(p.previous_release) if p.stand_in else None
                try:
                    for j in jobs:
                        # other_checks says a line for each of its checks.
                        said = j.result()
                        for text in said if isinstance(said, list) else [said]:
                            p.say(text)
                    releases = {r: [job.result()[1]] for r, job in built.items()}
                    for r, job in crossed:
                        changes, text = job.result()
                        p.say(text)
                        releases[r].append(changes)
                    previous = stand_in and stand_in.result()
                except StepFailed:
                    # A step the failed proof ended: the proof's failure is the one to tell.
                    if STOPPED.is_set():
                        raise proof.exception() from None
                    raise
                p.say(proof.result())
            p.say("6. the signed repository, a suite for each release, with its keyring package"
                  + (", after the last release's stand-in's" if p.stand_in else ""))
            ring = p.repositories(releases, previous)
            p.say(p.lintian(ring, "lintian.keyring.log"))
            p.say(p.proof_statement(ring))
            p.say(f"repository: {p.repo}, suites {', '.join(f'{r.suite} ({r.codename})' for r in RELEASES)}, "
                  f"Release signed by {p.key}"
                  f"{' (a TEST BUILD: a key made for this run)' if p.test_build else ''}; its keyring's fingerprints "
                  f"are in {p.repo / archive.FINGERPRINTS}")
            p.say("7. installed from the repository as a user of each release would"
                  + (", upgraded from the last release" if p.old_repo else "") + ", and piuparts")
            # Each in a root of its own, reading the repositories alone.
            for r in RELEASES:
                last = p.last_of(r)
                for deb in (p.deb(out, p.version + r.suffix), *([last[1]] if last else [])):
                    p.sums(deb)
            p.other_key()
            p.serve()
            with ThreadPoolExecutor(4 * len(RELEASES)) as pool:
                jobs = []
                for r in RELEASES:
                    jobs += [pool.submit(p.install_as_a_user, r), pool.submit(p.piuparts, r)]
                    if p.old_repo:
                        jobs.append(pool.submit(p.piuparts_upgrade, r))
                        if p.last_of(r):
                            jobs.append(pool.submit(p.upgrade_as_a_user, r))
                for j in jobs:
                    p.say(j.result())
                for r in RELEASES:
                    if p.old_repo and not p.last_of(r):
                        p.say(f"{r.codename}: the last publication has no suite {r.suite}, so its users' upgrade "
                              "by apt alone starts with the next release; piuparts' upgrade above is from "
                              f"{HOST.suite}'s, as a user who upgrades Debian has it")
            published = p.release()
            if published:
                p.say(published)
        except NotProved as e:
            print(f"debian-package: the proof did not pass, so nothing is published: {e}", file=sys.stderr)
            return 4
        except StepFailed as e:
            print(f"debian-package: failed at {e}", file=sys.stderr)
            return 1
        except release.NoRelease as e:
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
