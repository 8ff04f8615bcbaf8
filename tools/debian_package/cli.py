"""tools/debian-package: the Debian source package built and checked as
Debian does, for Debian 12 and for Debian 13, each step in a clean root of
that release's own, from the source package alone, then published as a
signed apt repository with a suite for each release and installed from it
as a user of each would.  Each step's verdict is its tool's exit
status; a failing step is named, with the end of its log."""

import atexit
import base64
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from shared import evidence, mirrors, roots, source

from . import allowed, archive, installed, judges, release, statement, tarball

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
HOST, RELEASES = evidence.HOST, evidence.RELEASES
# Debian 13's sbuild brings up its build's loopback with ip (iproute2).
TOOLS = ("sbuild", "mmdebstrap", "newuidmap", "ip", "autopkgtest", "lintian", "reprotest", "dpkg-source", "dcmd",
         "dh", "qemu-aarch64", "qemu-s390x", "reprepro", "gpg", "piuparts")
PACKAGES = ("sbuild mmdebstrap uidmap iproute2 autopkgtest lintian reprotest diffoscope dpkg-dev devscripts debhelper locales-all "
            "faketime disorderfs apt-utils qemu-user reprepro gnupg piuparts python3 python3-debian build-essential")


# Runs "$@" in the root $1, as root: /dev, /proc, /sys and each directory
# named before "--" seen in it at their own paths, and this machine's
# resolver.  Another release's piuparts runs so, in a root of that release
# (its QA root), and makes its own test roots there.
IN_ROOT = ('set -e; root="$1"; shift; for d in /dev /proc /sys; do mount --rbind "$d" "$root$d"; done; '
           'while [ "$1" != -- ]; do mkdir -p "$root$1"; mount --rbind "$1" "$root$1"; shift; done; shift; '
           'cp -L /etc/resolv.conf "$root/etc/resolv.conf"; exec chroot "$root" "$@"')

# Set once the proof has failed: then nothing may be published, and the
# steps still running are ended (Package.run).
STOPPED = threading.Event()

# Runs "$@" in the root $1 as in a machine of its own: the root, with the
# mounts mmdebstrap made in it, bound onto itself and pivoted into, so that
# its processes are not chrooted and may make user namespaces (reprotest's
# domain_host variation does); /proc its new process space's, and /dev/shm
# its own: faketime names a semaphore there by its process id, which runs
# side by side, each in a process space of its own, share (seen: "sem_open:
# File exists", when another release's run had been ended beside it).
AS_HOST = ('set -e; root="$1"; shift; mount --rbind "$root" "$root"; cd "$root"; mkdir -p .old; '
           'pivot_root . .old; mount -t proc proc /proc; mount -t tmpfs -o mode=1777 tmpfs /dev/shm; '
           'umount -l /.old; rmdir /.old; cd /; exec "$@"')

# One piuparts run at a time: its last check, for processes left in its
# root (lsof +D), once counted another run's lsof, which was reading the
# repository both runs bind-mount, and failed.
PIUPARTS = threading.Lock()



class StepFailed(Exception):
    pass


class NotProved(Exception):
    """tools/prove did not pass on these very packages, so nothing may be
    published."""


# tools/prove's exit statuses (tools/proof/cli.py), as the gate says them.
PROOF_STATUS = {1: "the proof does not hold", 2: "it could not run (a usage error or a missing tool)",
                3: "the package's evidence is missing or of another tree",
                4: "inconclusive: the wall-clock limit stopped goals"}


class Package:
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

    def root(self, release, what, options, suffix=".tar"):
        """The cache's tarball of RELEASE's root WHAT, which mmdebstrap
        makes with OPTIONS from RELEASE's mirrors (roots.named)."""
        path = roots.named(self.cache, release.codename, self.arch, what, self.sources[release], options, suffix)
        self.roots.append((release, path, what, options))
        return path

    def here(self, release):
        """Whether this machine runs RELEASE, so that its lintian,
        autopkgtest, reprotest and piuparts are RELEASE's own."""
        return release.codename == self.host

    def in_fresh_root(self, step, log, release, root, hooks):
        """HOOKS, mmdebstrap's customize hooks, run in a fresh copy of ROOT,
        a root of RELEASE from the cache, unpacked for them and discarded:
        mmdebstrap's custom variant installs nothing, so its setup hooks
        unpack the tarball and give the copy this machine's resolver, and
        it mounts /dev, /proc and /sys there as for any root.  Its exit
        status is the hooks', so that of the tool they run."""
        return self.run(step, log, ["mmdebstrap", "--variant=custom", "--skip=update,setup,cleanup",
                                    f'--setup-hook=tar -C "$1" -xf {root}',
                                    '--setup-hook=cp -L /etc/resolv.conf "$1/etc/resolv.conf"', "--format=null",
                                    *(f"--customize-hook={h}" for h in hooks), release.codename, "/dev/null"])

    @staticmethod
    def output(argv, **kw):
        return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout

    def say(self, text):
        print(f"debian-package: {text}", flush=True)

    def run(self, step, log, argv, **kw):
        """Runs ARGV with its output in logs/LOG; a non-zero exit status
        fails STEP, showing the log's end.  Once the proof has failed
        (STOPPED), nothing more runs: what is running is ended, its
        process group and all, and fails STEP."""
        path = self.logs / log
        with open(path, "a") as f:
            if STOPPED.is_set():
                raise StepFailed(f"{step}: not run, since the proof did not pass")
            child = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True, **kw)
            while True:
                try:
                    status = child.wait(timeout=1)
                    break
                except subprocess.TimeoutExpired:
                    if STOPPED.is_set():
                        os.killpg(child.pid, signal.SIGTERM)
                        child.wait()
                        raise StepFailed(f"{step}: ended, since the proof did not pass") from None
        if status:
            tail = path.read_text(errors="replace").splitlines()[-40:]
            raise StepFailed("\n".join([f"{step}: {argv[0]} exited with status {status}; the end of {path}:",
                                        *tail]))
        return path

    # ---- roots ------------------------------------------------------------

    def make_roots(self):
        """Every root a run uses, from the cache that every run shares; a
        missing one made once, while other runs wait (roots.py).  The
        missing ones are made side by side: each is mostly the mirror's
        and dpkg's time, not the processor's."""
        with roots.locked(self.cache):
            missing = []
            for r, root, what, options in self.roots:
                if root.is_file() and root.stat().st_size:
                    self.say(f"using the root {root}")
                    # A root made before its tarball was cut to tar's records.
                    if root in self.build_roots.values() and self.cut(root):
                        self.say(f"cut {root.name} to end with the record that holds its end marker")
                else:
                    missing.append((r, root, what, options))

            def make(r, root, what, options):
                self.say(f"making the {what} root {root} from {'; '.join(self.sources[r])}")
                made = self.work / root.name
                self.run("root", f"roots.{r.codename}.{what}.log",
                         ["mmdebstrap", "--quiet", *options, r.codename, str(made), *self.sources[r]])
                if root in self.build_roots.values():
                    self.cut(made)
                roots.put(made, root)

            if missing:
                with ThreadPoolExecutor(len(missing)) as pool:
                    # Every one finishes before the first failure is raised.
                    for job in [pool.submit(make, *m) for m in missing]:
                        job.result()
            for r, root in self.toolchain_roots.items():
                evidence.write_root_record(self.logs, r, root)

    @staticmethod
    def cut(path):
        """sbuild streams the build root into tar: see tarball.py."""
        try:
            return tarball.cut_to_records(path)
        except tarball.NotAnArchive as e:
            raise StepFailed(f"root: {e}") from None

    # ---- builds -----------------------------------------------------------

    def source_package(self):
        """The source package (source.py), from the tree as a release
        holds it."""
        try:
            self.allowed = allowed.read()
            self.dsc, self.tree = source.make(self.work / "src", self.logs / "source.log")
            tracked = source.tracked()
            if tracked is not None:
                source.check_tracked(self.tree, tracked)
            allowed.check_tree(self.tree, self.allowed)
        except (source.LeftOut, allowed.NotAllowed) as e:
            raise StepFailed(f"source: {e}") from None
        except (OSError, subprocess.CalledProcessError) as e:
            raise StepFailed(f"source: {e}; see {self.logs / 'source.log'}") from None
        self.say(f"source package {self.dsc.name}: every file of the tree"
                 + (", every file git tracks among them" if tracked else
                    "; whether it holds every file git tracks was NOT checked (no git history here)")
                 + "; every file of debian/, and every line of debian/rules as make reads it, one that allowed.tsv "
                   "allows")

    def sbuild(self, name, *options, env=None, dsc=None, release=HOST):
        """Builds the source package (DSC, or this tree's) in a clean root
        of RELEASE; the .changes.  For a release other than the host's, the
        binary packages only, their version with the release's suffix: a
        binary-only changelog entry, dated as the source's last entry, not
        the day of the build."""
        name = f"{release.logs}{name}"
        d = self.work / name
        d.mkdir()
        # Once this tree's package is built, the program is linked again in
        # the same root from ninja's commands, for tools/prove to tie the
        # .deb's program to the commands it checked (the script says what
        # it prints).
        rebuild = base64.b64encode((HERE / "rebuild-program").read_bytes()).decode()
        # And before it is built, the source package's files are made the
        # build's to read and not to write (the script says how).
        confine = base64.b64encode((HERE / "confine-build").read_bytes()).decode()
        relink = [] if dsc else [f"--starting-build-commands=echo {confine} | base64 -d | sh -s %p",
                                 f"--finished-build-commands=echo {rebuild} | base64 -d | sh -s %p"]
        # The entry names the version, which sbuild takes from it.
        again = [f"--maintainer={self.maintainer}", "--binNMU-changelog=" + binary_only_entry(self.source, self.version, release, self.maintainer,
                                                            int(source.changelog("Timestamp")))] if release.suffix else []
        argv = ["sbuild", "--chroot-mode=unshare", f"--chroot={self.build_roots[release]}",
                f"--dist={release.codename}", *again,
                "--no-run-lintian", "--no-run-piuparts", "--no-run-autopkgtest", "--nolog", *relink,
                "--log-external-command-output", "--log-external-command-error", *options, str(dsc or self.dsc)]
        self.run(f"sbuild {name}", evidence.sbuild_log(name), argv, cwd=d,
                 env=dict(env or os.environ, SBUILD_CONFIG=str(self.sbuild_config())))
        changes = sorted(d.glob("*.changes"))
        if len(changes) != 1:
            raise StepFailed(f"sbuild {name}: left {len(changes)} .changes files, not one")
        return changes[0]

    def sbuild_config(self):
        """sbuild's configuration for every build, read after the machine's
        own: the log names the build's directory <<PKGBUILDDIR>>, as the
        builds check reads it, which Debian 12's sbuild does by default and
        Debian 13's, which builds in /build/reproducible-path, does not; and
        the package is built by the root's own unprivileged user, sbuild,
        not by the user who runs sbuild (root, in CI), so that the source's
        files that confine-build makes root's are not the build's to
        write."""
        path = self.work / "sbuild.conf"
        if not path.is_file():
            path.write_text("$log_filter = 1;\n$build_user = 'sbuild';\n1;\n")
        return path

    def named_files(self, changes):
        """Every file a .changes names, itself included (dcmd's list)."""
        return [Path(p) for p in self.output(["dcmd", str(changes)]).split()]

    def keep(self, changes):
        """Copies a .changes and every file it names into the output
        directory; fails, naming them, if any is not there to copy, or if
        a .deb's control area holds what allowed.tsv does not allow."""
        named = self.named_files(changes)
        missing = [f.name for f in named if not f.is_file()]
        if missing:
            raise StepFailed(f"{changes.name} names files that the build did not leave: {', '.join(missing)}")
        try:
            for deb in (f for f in named if f.suffix == ".deb"):
                allowed.check_control(deb, self.allowed)
        except allowed.NotAllowed as e:
            raise StepFailed(f"control area: {e}") from None
        for f in named:
            shutil.copy2(f, self.out)
        return self.out / changes.name

    # ---- checks -----------------------------------------------------------

    LINTIAN = ["lintian", "--pedantic", "--display-info", "--display-experimental",
               "--fail-on", "error,warning,info,pedantic,experimental"]

    def lintian(self, changes, log="lintian.log", release=HOST):
        """The lintian of the release this machine runs, here; another
        release's in a fresh root of that release, where mmdebstrap's exit
        status is the hook's, so lintian's."""
        log = f"{release.logs}{log}"
        if self.here(release):
            self.run("lintian", log, [*self.LINTIAN, str(changes)])
            return f"lintian: no tag, at any level, on {changes.name}"
        files = " ".join(str(f) for f in self.named_files(changes))
        self.in_fresh_root(f"lintian of {release.codename}", log, release, self.qa_roots[release],
                           ['mkdir "$1/tmp/lintian"', f"copy-in {files} /tmp/lintian",
                            f'chroot "$1" {" ".join(self.LINTIAN)} /tmp/lintian/{changes.name}'])
        return f"lintian of {release.codename}, in its root: no tag, at any level, on {changes.name}"

    def autopkgtest(self, changes, release=HOST):
        """The tests of the source package the first build made, kept in
        the output directory, against RELEASE's .deb, in a clean root of
        RELEASE: the autopkgtest of the release this machine runs, here,
        with the build root as its testbed; another release's, its own, in
        a fresh copy of that release's autopkgtest root, where it runs the
        tests in that same root (its null testbed) and mmdebstrap's exit
        status is the hook's, so autopkgtest's.  Another release's build may be
        done first, and waits for the first build."""
        self.first_kept.result()
        deb = self.deb(self.out, self.version + release.suffix)
        dsc = self.out / self.dsc.name
        log = f"{release.logs}autopkgtest.log"
        if self.here(release):
            self.run(f"autopkgtest on {release.codename}", log,
                     ["autopkgtest", "--quiet", "--setup-commands=apt-get update", str(deb), str(dsc),
                      "--", "unshare", "--release", release.codename, "--arch", self.arch, "--tarball",
                      str(self.build_roots[release])])
            return f"autopkgtest: PASS in a clean {release.codename} root"
        files = " ".join(str(f) for f in [deb, *self.named_files(dsc)])
        self.in_fresh_root(f"autopkgtest of {release.codename}", log, release, self.autopkgtest_roots[release],
                           ['chroot "$1" apt-get update -q', 'mkdir "$1/tmp/autopkgtest-in"',
                            f"copy-in {files} /tmp/autopkgtest-in",
                            f'chroot "$1" autopkgtest --quiet /tmp/autopkgtest-in/{deb.name} '
                            f"/tmp/autopkgtest-in/{dsc.name} -- null"])
        return f"autopkgtest of {release.codename}, in a fresh {release.codename} root: PASS"

    def other_build(self, release):
        """RELEASE's own build, with the project's tests: its .changes, and
        the .changes kept."""
        first = self.sbuild(evidence.NATIVE, "--arch-any", release=release)
        return first, self.keep(first)

    def other_checks(self, release, built):
        """Once RELEASE's build (BUILT, other_build's future) is kept, side
        by side: its lintian, its autopkgtest, a second build and
        reprotest.  What each said."""
        first, kept = built.result()
        with ThreadPoolExecutor(4) as pool:
            jobs = [pool.submit(self.lintian, kept, release=release), pool.submit(self.autopkgtest, kept, release),
                    pool.submit(self.second_build, first, release), pool.submit(self.reprotest, release)]
            return [f"sbuild on {release.codename}: {kept.name}", *(j.result() for j in jobs)]

    def second_build(self, first, release=HOST):
        second = self.sbuild("second", "--arch-any", release=release)
        debs = {d: {f.name: f.read_bytes() for f in sorted(d.parent.glob("*.deb"))} for d in (first, second)}
        for name in judges.differing(debs[first], debs[second])[:1]:
            self.run(f"second build on {release.codename}", f"{release.logs}diffoscope.log",
                     ["diffoscope", str(first.parent / name), str(second.parent / name)])
            raise StepFailed(f"second build on {release.codename}: {name} differs between two builds")
        return (f"a second build on {release.codename}: "
                f"{', '.join(d.name for d in sorted(second.parent.glob('*.deb')))} identical")

    def reprotest(self, release=HOST):
        """Two builds, varying everything reprotest varies by default
        (environment, build path, file order, home, kernel, locales, exec
        path, time, time zone, umask, host and domain names, the CPUs the
        build may run on) but user_group, which needs a second user account
        and sudo to build as it: by the reprotest of the release this
        machine runs, here; by another release's, in a fresh root of that
        release with the build dependencies, where mmdebstrap's exit status
        is the hook's, so reprotest's.  Its locales must be there
        (locales-all): without them reprotest falls back to C and says
        "Setting locale failed", and the locale variation varies nothing.
        The CPU variation changes the build's affinity, not how many jobs
        ninja runs.  The tests are not run: they vary nothing in the
        package."""
        env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
        log = f"{release.logs}reprotest.log"
        if self.here(release):
            path = self.run("reprotest", log, ["reprotest", "--min-cpus=1", "--vary=-user_group", ".", "--", "null"],
                            cwd=self.tree, env=env)
            said = "reprotest"
        else:
            # In the root, entered as a machine of its own (AS_HOST): a
            # process in a chroot may make no user namespace, which the
            # host and domain names' variation asks for, and Debian 12's
            # reprotest's other way, sudo -h localhost, its own sudo
            # refuses.  disorderfs mounts through /dev/fuse, which the root
            # is given.
            inside = f"/tmp/{self.tree.name}"
            path = self.in_fresh_root(
                f"reprotest of {release.codename}", log, release, self.reprotest_roots[release],
                ['mknod -m 666 "$1/dev/fuse" c 10 229', f"copy-in {self.tree} /tmp", 'chroot "$1" apt-get update -q',
                 f'chroot "$1" apt-get build-dep -y {inside}',
                 f"unshare --mount --pid --fork --propagation private sh -c '{AS_HOST}' as-host \"$1\" sh -c "
                 f"\"cd {inside} && DEB_BUILD_OPTIONS=nocheck reprotest --min-cpus=1 --vary=-user_group . -- null\""])
            said = f"reprotest of {release.codename}, in a fresh {release.codename} root"
        if not judges.locales_set(path.read_text(errors="replace")):
            raise StepFailed(f"{said}: its builds could not set the locales it varies (\"{judges.LOCALE_FAILED}\" in "
                             f"{path}), so the locale variation varied nothing: apt-get install locales-all")
        return f"{said}: reproducible under every default variation but user_group, its locales set"

    def cross(self, host, release=HOST):
        host_arch, triplet, qemu, machine = host.arch, host.triplet, host.qemu, host.machine
        env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
        changes = self.sbuild(host_arch, f"--host={host_arch}", "--profiles=nocheck,cross", env=env, release=release)
        deb = changes.parent / f"{self.source}_{self.version}{release.suffix}_{host_arch}.deb"
        unpacked = changes.parent / "root"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
        program = unpacked / "usr" / "bin" / "loop_ok"
        if judges.elf_machine(program.read_bytes()[:20]) != host.e_machine:
            raise StepFailed(f"cross {host_arch}: {deb.name}'s loop_ok is not built for {machine}")
        for args in ("", "-h;--version;x y"):
            self.run(f"cross {host_arch}", f"{release.logs}{host_arch}.run.log",
                     ["cmake", "-D", f"PROGRAM={program}", f"-D EMULATOR=qemu-{qemu};-L;/usr/{triplet}",
                      f"-D ARGS={args}", "-D", f"WORKDIR={changes.parent / 'run'}", "-P",
                      str(ROOT / "tests" / "program_is_silent.cmake")])
        return self.keep(changes), (f"cross {host_arch} on {release.codename}: {deb.name} is built for {machine}; "
                                    "under qemu-user it exits 0, silent")

    def last_release(self):
        """Decides, before any work, where the upgrade test starts: the
        archive's last publication (LOOP_OK_ARCHIVE), as the users who
        installed it have it; where the archive has published nothing,
        a stand-in for the last release (the changelog's entry before this
        one), built from its tree in git; where there is no such history,
        nowhere, and the run says that the upgrade was NOT checked.  What
        it decided, for the run's output."""
        self.publication = self.stand_in = self.not_checked = None
        state = os.environ.get("LOOP_OK_ARCHIVE")
        try:
            # Each release's suite as its users have it; a suite the last
            # publication did not have yet is None.
            self.publications = {r: archive.last_publication(state, self.source, self.arch, r.suite) if state else None
                                 for r in RELEASES}
        except archive.NotPublished as e:
            raise StepFailed(f"the last release: {e}") from None
        self.publication = self.publications[HOST]
        if self.publication:
            self.last_version = self.publication.version
            if not judges.newer(self.version, self.last_version):
                raise StepFailed(f"the last release: the archive already publishes {self.source} "
                                 f"{self.last_version}, not older than this tree's {self.version}; a release is a "
                                 "new entry in debian/changelog (dch -v VERSION), committed")
            return (f"the last release, {self.last_version}, is the archive's publication "
                    f"{self.publication.directory}: the upgrade starts from its files, keyring and signature")
        try:
            self.last_version = release.previous_version()
            commit, found = release.commit_of(self.last_version)
        except release.NoRelease as e:
            self.last_version, self.not_checked = None, str(e)
            return f"the upgrade from the last release will NOT be checked: {e}"
        self.stand_in = commit
        return (f"the last release, {self.last_version}, stood in for by its tree from {found}, built here and "
                "published as this release is, signed by a key made for it")

    def previous_release(self):
        """The stand-in for the last release, built by this tool from its
        tree in git, nocheck: the release a user upgrades from.  Its
        .changes."""
        tree = release.tree(self.stand_in, self.work / "previous-source" / f"{self.source}-{self.last_version}")
        self.run("the last release", "previous.source.log", ["dpkg-source", "--build", tree.name], cwd=tree.parent)
        env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
        return self.sbuild("previous", "--source", "--arch-all", "--arch-any", "--profiles=nocheck", env=env,
                           dsc=tree.parent / f"{self.source}_{self.last_version}.dsc")

    # ---- the proof -------------------------------------------------------

    def prove(self, builds):
        """tools/prove on this tree, with these very packages' logs and
        .debs, once every one of BUILDS (futures of kept builds) is kept:
        publication waits for it.  NotProved unless it exits 0."""
        for b in builds:
            b.result()
        self.proof_page = self.work / "proof" / "proof.html"
        env = dict(os.environ, PROVE_PACKAGE_LOGS=str(self.logs), PROVE_PAGE=str(self.proof_page))
        log = self.logs / "prove.log"
        with open(log, "w") as f:
            status = subprocess.call([str(ROOT / "tools" / "prove")], stdout=f, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)
        if status:
            # Nothing more is worth running: what runs beside is ended.
            STOPPED.set()
            tail = log.read_text(errors="replace").splitlines()[-30:]
            raise NotProved("\n".join([f"tools/prove exited with status {status}: "
                                        f"{PROOF_STATUS.get(status, 'it failed')}; the end of {log}:", *tail]))
        return (f"the proof: tools/prove passed on these packages' logs and .debs ({self.logs}); its page "
                "and proof.json go beside the proof statement")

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
        release_ = {"source": self.source, "version": self.version,
                    "suites": [{"suite": r.suite, "dist": r.codename, "version": self.version + r.suffix}
                               for r in RELEASES]}
        subjects = {path: digest for path, (_, digest) in published.items()} | installed_files
        made = statement.statement(subjects, statement.predicate(proof, policy, release_, evidence_))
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
        for release in [*(Path(into) / "dists" / suite / "Release" for suite in changes), *archive.snapshots(into)]:
            for signed in ([str(release.with_name("InRelease"))], [str(release.with_name("Release.gpg")), str(release)]):
                self.run("repository", "repository.log", ["gpgv", "--status-fd", "1", "--keyring", str(ring), *signed])
        signed = judges.signer((self.logs / "repository.log").read_text())
        if signed is None:
            raise StepFailed(f"repository: gpgv shows no good signature in {self.logs / 'repository.log'}")
        return signed

    def repositories(self, changes, previous):
        """This release's repository, each Debian release's CHANGES
        ({Release: [.changes]}) in its suite, from the maintainer's archive
        (LOOP_OK_ARCHIVE) or the run's own, signed by this release's key,
        with its keyring package; not yet the published one (release()).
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
                                         {r.suite: [*changes[r], kept] for r in RELEASES}, ring,
                                         self.test_build, self.version)
        self.repo = into
        if into != self.out / "repository":
            (self.out / "repository").symlink_to(into)
        return kept

    def release(self):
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

    def last_of(self, release):
        """The version and .deb a user of RELEASE has from the last
        release: its suite's in the last publication; for the host's,
        the stand-in's where the archive has published nothing; else None."""
        if release == HOST:
            return (self.last_version, self.last_deb) if self.old_repo else None
        pub = self.publications[release]
        return (pub.version, pub.deb) if pub else None

    def install_as_a_user(self, release=HOST):
        version = self.version + release.suffix
        sums = self.sums(self.deb(self.out, version))
        last = self.last_of(release) if self.last_snapshot else None
        # A release's snapshot in each suite is named for its source's version.
        last_args = f"{last[0]} {self.sums(last[1])} {last[0].removesuffix(release.suffix)}" if last else ""
        # The proof statements as a user fetches them from the repository.
        proof = self.served_repo / statement.DIRECTORY
        last_release = self.last_version if self.old_repo else ""
        last_proof = proof / last_release if last_release and (proof / last_release).is_dir() else ""
        self.in_fresh_root(f"install from the repository on {release.codename}", f"{release.logs}install.log",
                           release, self.base_roots[release],
                           [f'SUITE={release.suite} SOURCE_VERSION={self.version} PROOF={proof / self.version} '
                            f"OTHER_SIGNATURE={self.other_signature} LAST_PROOF={last_proof} "
                            f'LAST_RELEASE={last_release} {HERE / "install-from-repository"} '
                            f'"$1" {self.served_repo} {self.other_keyring} {self.signed_by_id} {sums} {version} '
                            f"{last_args}"])
        return (f"installed from the repository's suite {release.suite} in a fresh {release.codename} root, every "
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

    def upgrade_as_a_user(self, release=HOST):
        """A user of RELEASE who installed the last release from its suite
        upgrades by apt alone (upgrade-from-release)."""
        previous_version, previous_deb = self.last_of(release)
        version = self.version + release.suffix
        old_sums, new_sums = self.sums(previous_deb), self.sums(self.deb(self.out, version))
        self.in_fresh_root(f"upgrade from the last release on {release.codename}", f"{release.logs}upgrade.log",
                           release, self.base_roots[release],
                           [f'SUITE={release.suite} SOURCE_VERSION={self.version} {HERE / "upgrade-from-release"} '
                            f'"$1" /srv/loop-ok {self.served_old} {self.served_repo} {self.old_fingerprints} '
                            f"{previous_version} {version} {old_sums} {new_sums}"])
        start = "the archive's publication" if self.publication else "its stand-in"
        return (f"upgraded in a fresh {release.codename} root from {previous_version} ({start}), installed as "
                f"BUILDING.md says, to {version} by apt-get update && apt-get upgrade alone, signed by {self.key}, "
                "every installed file as each release's .deb holds it, the new version as dpkg-query and the "
                "manual page say")

    def piuparts_command(self, release, last_deb):
        main, *rest = self.sources[release]
        uri, _, components = main.split(" ", 3)[1:]
        # After each install, in the root, every file as the .deb holds it.
        scripts = installed.piuparts_scripts(self.work / f"{release.logs}piuparts-scripts",
                                             self.deb(self.out, self.version + release.suffix), last_deb)
        command = ["piuparts", f"--basetgz={self.base_roots[release]}", f"--distribution={release.codename}",
                   f"--mirror={uri} {components}", *(f"--extra-repo={m}" for m in rest), f"--scriptsdir={scripts}"]
        if release not in self.qa_roots:
            return command
        # RELEASE's own piuparts, in its root: the base tarball, the run's
        # files (scripts, repositories) and the packages at their own paths.
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_ROOT, "in-root",
                str(self.piuparts_root(release)), str(self.base_roots[release].parent), str(self.work),
                str(self.out), "--", *command]

    def piuparts_root(self, release):
        """RELEASE's QA root, where its piuparts runs, unpacked once a run
        (under PIUPARTS), outside the run's directory, which is seen in it."""
        if release not in self.unpacked:
            root = Path(tempfile.mkdtemp(prefix=f"loop-ok-piuparts-{release.codename}-"))
            atexit.register(shutil.rmtree, root, True)
            roots.unpack(self.qa_roots[release], root)
            root.chmod(0o755)
            self.unpacked[release] = root
        return self.unpacked[release]

    def piuparts(self, release=HOST):
        """Install and purge of the package as built, in a clean root of
        RELEASE made from its base tarball."""
        log = f"{release.logs}piuparts.install-purge.log"
        entry = archive.sources_entry(self.served_repo, self.served_repo / archive.KEYRING, release.suite)
        with PIUPARTS:
            self.run(f"piuparts on {release.codename}", log,
                     [*self.piuparts_command(release, None), f"--bindmount={self.served_repo}",
                      f"--extra-repo={entry}", "--no-upgrade-test",
                      str(self.deb(self.out, self.version + release.suffix))])
        self.piuparts_log_has_script(log)
        return (f"piuparts on {release.codename}: install and purge, every installed file as the .deb holds it after "
                "the install")

    def piuparts_upgrade(self, release=HOST):
        """The upgrade from the last release's repository to this
        release's (by name, from --testdebs-repo, so never with
        --allow-downgrades), in a clean root of RELEASE made from its base
        tarball: from RELEASE's suite where the last release had one, else
        from the host release's, as a user who upgrades Debian does."""
        last = self.last_of(release)
        old_suite = judges.upgrade_suite(release.suite, HOST.suite, last is not None)
        last_version, last_deb = last or self.last_of(HOST)
        version = self.version + release.suffix
        log = f"{release.logs}piuparts.upgrade.log"
        old = archive.sources_entry(self.served_old, self.served_old / archive.KEYRING, old_suite)
        new = archive.sources_entry(self.served_repo, self.served_repo / archive.KEYRING, release.suite)
        with PIUPARTS:
            self.run(f"piuparts upgrade on {release.codename}", log,
                     [*self.piuparts_command(release, last_deb), f"--bindmount={self.served_old}",
                      f"--bindmount={self.served_repo}", f"--extra-repo={old}", f"--testdebs-repo={new}",
                      "--no-install-purge-test", str(self.deb(self.out, version))])
        text = (self.logs / log).read_text(errors="replace")
        if not judges.installed_before_upgrade(text, last_version):
            raise StepFailed(f"piuparts upgrade on {release.codename}: its log shows no loop-ok {last_version} "
                             "installed before the upgrade")
        self.piuparts_log_has_script(log)
        return (f"piuparts on {release.codename}: the upgrade from the last release, {last_version} (suite "
                f"{old_suite}), to {version}, every installed file as the .deb holds it after each install")

    def piuparts_log_has_script(self, name):
        if not judges.ran_script((self.logs / name).read_text(errors="replace"), installed.PIUPARTS_SCRIPT):
            raise StepFailed(f"piuparts: {name} shows no run of {installed.PIUPARTS_SCRIPT}, so the installed "
                             "files were not compared with the .deb's")


def binary_only_entry(name, version, release, maintainer, timestamp):
    """The changelog entry a build for RELEASE puts on top of the source's,
    dated as the source's last entry (TIMESTAMP) so that the build is
    reproducible: the one Debian 12's sbuild writes for --append-to-version,
    given to each release's sbuild whole (--binNMU-changelog), since
    Debian 13's marks it binary-only only for a numbered binNMU."""
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(timestamp))
    return (f"{name} ({version}{release.suffix}) {release.codename}; urgency=low, binary-only=yes\n\n"
            f"  * Append {release.suffix} to version number; no source changes\n\n -- {maintainer}  {date}")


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
