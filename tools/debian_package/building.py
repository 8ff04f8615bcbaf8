"""tools/debian-package's builds: the source package, sbuild's builds
of it (native, for the other release, twice, cross), the last release
whose upgrade is checked, and the proof's gate on these very packages."""

import base64
import os
import shutil
import subprocess
import time
from pathlib import Path

from shared import evidence, source

from . import allowed, archive, history, judges
from .runner import ROOT, HERE, SOURCE_DIST, DISTS, STOPPED, StepFailed, NotProved, PROOF_STATUS


class Building:
    """The source package, its builds, the last release and the proof.
    A part of cli.Package, whose __init__ sets what these read."""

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

    def sbuild(self, name, *options, env=None, dsc=None, dist=SOURCE_DIST):
        """Builds the source package (DSC, or this tree's) in a clean root
        of DIST; the .changes.  For a release other than the host's, the
        binary packages only, their version with the release's suffix: a
        binary-only changelog entry, dated as the source's last entry, not
        the day of the build."""
        name = f"{dist.logs}{name}"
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
        again = [f"--maintainer={self.maintainer}", "--binNMU-changelog=" + binary_only_entry(
            self.source, self.version, dist, self.maintainer, int(source.changelog("Timestamp")))
        ] if dist.suffix else []
        argv = ["sbuild", "--chroot-mode=unshare", f"--chroot={self.build_roots[dist]}",
                f"--dist={dist.codename}", *again,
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

    def other_build(self, dist):
        """DIST's own build, with the project's tests: its .changes, and
        the .changes kept."""
        first = self.sbuild(evidence.NATIVE, "--arch-any", dist=dist)
        return first, self.keep(first)

    def second_build(self, first, dist=SOURCE_DIST):
        second = self.sbuild("second", "--arch-any", dist=dist)
        debs = {d: {f.name: f.read_bytes() for f in sorted(d.parent.glob("*.deb"))} for d in (first, second)}
        for name in judges.differing(debs[first], debs[second])[:1]:
            self.run(f"second build on {dist.codename}", f"{dist.logs}diffoscope.log",
                     ["diffoscope", str(first.parent / name), str(second.parent / name)])
            raise StepFailed(f"second build on {dist.codename}: {name} differs between two builds")
        return (f"a second build on {dist.codename}: "
                f"{', '.join(d.name for d in sorted(second.parent.glob('*.deb')))} identical")

    def cross(self, host, dist=SOURCE_DIST):
        host_arch, triplet, qemu, machine = host.arch, host.triplet, host.qemu, host.machine
        env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
        changes = self.sbuild(host_arch, f"--host={host_arch}", "--profiles=nocheck,cross", env=env, dist=dist)
        deb = changes.parent / f"{self.source}_{self.version}{dist.suffix}_{host_arch}.deb"
        unpacked = changes.parent / "root"
        subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
        program = unpacked / "usr" / "bin" / "loop_ok"
        if judges.elf_machine(program.read_bytes()[:20]) != host.e_machine:
            raise StepFailed(f"cross {host_arch}: {deb.name}'s loop_ok is not built for {machine}")
        for args in ("", "-h;--version;x y"):
            self.run(f"cross {host_arch}", f"{dist.logs}{host_arch}.run.log",
                     ["cmake", "-D", f"PROGRAM={program}", f"-D EMULATOR=qemu-{qemu};-L;/usr/{triplet}",
                      f"-D ARGS={args}", "-D", f"WORKDIR={changes.parent / 'run'}", "-P",
                      str(ROOT / "tests" / "program_is_silent.cmake")])
        return self.keep(changes), (f"cross {host_arch} on {dist.codename}: {deb.name} is built for {machine}; "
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
                                 for r in DISTS}
        except archive.NotPublished as e:
            raise StepFailed(f"the last release: {e}") from None
        self.publication = self.publications[SOURCE_DIST]
        if self.publication:
            self.last_version = self.publication.version
            if not judges.newer(self.version, self.last_version):
                raise StepFailed(f"the last release: the archive already publishes {self.source} "
                                 f"{self.last_version}, not older than this tree's {self.version}; a release is a "
                                 "new entry in debian/changelog (dch -v VERSION), committed")
            return (f"the last release, {self.last_version}, is the archive's publication "
                    f"{self.publication.directory}: the upgrade starts from its files, keyring and signature")
        try:
            self.last_version = history.previous_version()
            commit, found = history.commit_of(self.last_version)
        except history.NoLastVersion as e:
            self.last_version, self.not_checked = None, str(e)
            return f"the upgrade from the last release will NOT be checked: {e}"
        self.stand_in = commit
        return (f"the last release, {self.last_version}, stood in for by its tree from {found}, built here and "
                "published as this release is, signed by a key made for it")

    def previous_release(self):
        """The stand-in for the last release, built by this tool from its
        tree in git, nocheck: the release a user upgrades from.  Its
        .changes."""
        tree = history.tree(self.stand_in, self.work / "previous-source" / f"{self.source}-{self.last_version}")
        self.run("the last release", "previous.source.log", ["dpkg-source", "--build", tree.name], cwd=tree.parent)
        env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
        return self.sbuild("previous", "--source", "--arch-all", "--arch-any", "--profiles=nocheck", env=env,
                           dsc=tree.parent / f"{self.source}_{self.last_version}.dsc")

    # ---- the proof -------------------------------------------------------

    def prove(self):
        """tools/prove on this tree, with these very packages' logs and
        .debs, once every build is kept: publication waits for it.
        NotProved unless it exits 0."""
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


def binary_only_entry(name, version, dist, maintainer, timestamp):
    """The changelog entry a build for DIST puts on top of the source's,
    dated as the source's last entry (TIMESTAMP) so that the build is
    reproducible: the one Debian 12's sbuild writes for --append-to-version,
    given to each release's sbuild whole (--binNMU-changelog), since
    Debian 13's marks it binary-only only for a numbered binNMU."""
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(timestamp))
    return (f"{name} ({version}{dist.suffix}) {dist.codename}; urgency=low, binary-only=yes\n\n"
            f"  * Append {dist.suffix} to version number; no source changes\n\n -- {maintainer}  {date}")
