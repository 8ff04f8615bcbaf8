"""tools/debian-package's checks by Debian's own tools, each here or in
a root of the release it checks: lintian, autopkgtest, reprotest and
piuparts."""

import atexit
import os
import shutil
import tempfile
from pathlib import Path

from shared import roots

from . import archive, installed, judges
from .runner import SOURCE_DIST, PIUPARTS, StepFailed


class QA:
    """Debian's own tools on the built packages.
    A part of cli.Package, whose __init__ sets what these read."""

    LINTIAN = ["lintian", "--pedantic", "--display-info", "--display-experimental",
               "--fail-on", "error,warning,info,pedantic,experimental"]

    def lintian(self, changes, log="lintian.log", dist=SOURCE_DIST):
        """The lintian of the release this machine runs, here; another
        release's in a fresh root of that release, where mmdebstrap's exit
        status is the hook's, so lintian's."""
        log = f"{dist.logs}{log}"
        if self.here(dist):
            self.run("lintian", log, [*self.LINTIAN, str(changes)])
            return f"lintian: no tag, at any level, on {changes.name}"
        files = " ".join(str(f) for f in self.named_files(changes))
        self.in_fresh_root(f"lintian of {dist.codename}", log, dist, self.qa_roots[dist],
                           ['mkdir "$1/tmp/lintian"', f"copy-in {files} /tmp/lintian",
                            f'chroot "$1" {" ".join(self.LINTIAN)} /tmp/lintian/{changes.name}'])
        return f"lintian of {dist.codename}, in its root: no tag, at any level, on {changes.name}"

    def autopkgtest(self, changes, dist=SOURCE_DIST):
        """The tests of the source package the first build made, kept in
        the output directory, against DIST's .deb, in a clean root of
        DIST: the autopkgtest of the release this machine runs, here,
        with the build root as its testbed; another release's, its own, in
        a fresh copy of that release's autopkgtest root, where it runs the
        tests in that same root (its null testbed) and mmdebstrap's exit
        status is the hook's, so autopkgtest's.  The source package it
        tests is the one the first build kept."""
        deb = self.deb(self.out, self.version + dist.suffix)
        dsc = self.out / self.dsc.name
        log = f"{dist.logs}autopkgtest.log"
        if self.here(dist):
            self.run(f"autopkgtest on {dist.codename}", log,
                     ["autopkgtest", "--quiet", "--setup-commands=apt-get update", str(deb), str(dsc),
                      "--", "unshare", "--release", dist.codename, "--arch", self.arch, "--tarball",
                      str(self.build_roots[dist])])
            return f"autopkgtest: PASS in a clean {dist.codename} root"
        files = " ".join(str(f) for f in [deb, *self.named_files(dsc)])
        self.in_fresh_root(f"autopkgtest of {dist.codename}", log, dist, self.autopkgtest_roots[dist],
                           ['chroot "$1" apt-get update -q', 'mkdir "$1/tmp/autopkgtest-in"',
                            f"copy-in {files} /tmp/autopkgtest-in",
                            f'chroot "$1" autopkgtest --quiet /tmp/autopkgtest-in/{deb.name} '
                            f"/tmp/autopkgtest-in/{dsc.name} -- null"])
        return f"autopkgtest of {dist.codename}, in a fresh {dist.codename} root: PASS"

    def reprotest(self, dist=SOURCE_DIST):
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
        log = f"{dist.logs}reprotest.log"
        if self.here(dist):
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
                f"reprotest of {dist.codename}", log, dist, self.reprotest_roots[dist],
                ['mknod -m 666 "$1/dev/fuse" c 10 229', f"copy-in {self.tree} /tmp", 'chroot "$1" apt-get update -q',
                 f'chroot "$1" apt-get build-dep -y {inside}',
                 # /dev/shm its own: faketime names a semaphore there by
                 # its process id, which runs side by side, each in a
                 # process space of its own, share (seen: "sem_open: File
                 # exists", when another release's run had been ended).
                 roots.enter_hook(f"cd {inside} && DEB_BUILD_OPTIONS=nocheck reprotest --min-cpus=1 "
                                  "--vary=-user_group . -- null", devices=(), machine=True, own_shm=True)])
            said = f"reprotest of {dist.codename}, in a fresh {dist.codename} root"
        if not judges.locales_set(path.read_text(errors="replace")):
            raise StepFailed(f"{said}: its builds could not set the locales it varies (\"{judges.LOCALE_FAILED}\" in "
                             f"{path}), so the locale variation varied nothing: apt-get install locales-all")
        return f"{said}: reproducible under every default variation but user_group, its locales set"

    def piuparts_command(self, dist, last_deb):
        main, *rest = self.sources[dist]
        uri, _, components = main.split(" ", 3)[1:]
        # After each install, in the root, every file as the .deb holds it.
        scripts = installed.piuparts_scripts(self.work / f"{dist.logs}piuparts-scripts",
                                             self.deb(self.out, self.version + dist.suffix), last_deb)
        command = ["piuparts", f"--basetgz={self.base_roots[dist]}", f"--distribution={dist.codename}",
                   f"--mirror={uri} {components}", *(f"--extra-repo={m}" for m in rest), f"--scriptsdir={scripts}"]
        if dist not in self.qa_roots:
            return command
        # DIST's own piuparts, in its root: the base tarball, the run's
        # files (scripts, repositories) and the packages at their own paths.
        # piuparts makes its own test roots there, with this machine's
        # /dev, /proc and /sys and its resolver.
        return roots.enter(self.piuparts_root(dist), command,
                           seen=[self.base_roots[dist].parent, self.work, self.out],
                           devices=("/dev", "/proc", "/sys"), resolver=True)

    def piuparts_root(self, dist):
        """DIST's QA root, where its piuparts runs, unpacked once a run
        (under PIUPARTS), outside the run's directory, which is seen in it."""
        if dist not in self.unpacked:
            root = Path(tempfile.mkdtemp(prefix=f"loop-ok-piuparts-{dist.codename}-"))
            atexit.register(shutil.rmtree, root, True)
            roots.unpack(self.qa_roots[dist], root)
            root.chmod(0o755)
            self.unpacked[dist] = root
        return self.unpacked[dist]

    def piuparts(self, dist=SOURCE_DIST):
        """Install and purge of the package as built, in a clean root of
        DIST made from its base tarball."""
        log = f"{dist.logs}piuparts.install-purge.log"
        entry = archive.sources_entry(self.served_repo, self.served_repo / archive.KEYRING, dist.suite)
        with PIUPARTS:
            self.run(f"piuparts on {dist.codename}", log,
                     [*self.piuparts_command(dist, None), f"--bindmount={self.served_repo}",
                      f"--extra-repo={entry}", "--no-upgrade-test",
                      str(self.deb(self.out, self.version + dist.suffix))])
        self.piuparts_log_has_script(log)
        return (f"piuparts on {dist.codename}: install and purge, every installed file as the .deb holds it after "
                "the install")

    def piuparts_upgrade(self, dist=SOURCE_DIST):
        """The upgrade from the last release's repository to this
        release's (by name, from --testdebs-repo, so never with
        --allow-downgrades), in a clean root of DIST made from its base
        tarball: from DIST's suite where the last release had one, else
        from the host release's, as a user who upgrades Debian does."""
        last = self.last_of(dist)
        old_suite = judges.upgrade_suite(dist.suite, SOURCE_DIST.suite, last is not None)
        last_version, last_deb = last or self.last_of(SOURCE_DIST)
        version = self.version + dist.suffix
        log = f"{dist.logs}piuparts.upgrade.log"
        old = archive.sources_entry(self.served_old, self.served_old / archive.KEYRING, old_suite)
        new = archive.sources_entry(self.served_repo, self.served_repo / archive.KEYRING, dist.suite)
        with PIUPARTS:
            self.run(f"piuparts upgrade on {dist.codename}", log,
                     [*self.piuparts_command(dist, last_deb), f"--bindmount={self.served_old}",
                      f"--bindmount={self.served_repo}", f"--extra-repo={old}", f"--testdebs-repo={new}",
                      "--no-install-purge-test", str(self.deb(self.out, version))])
        text = (self.logs / log).read_text(errors="replace")
        if not judges.installed_before_upgrade(text, last_version):
            raise StepFailed(f"piuparts upgrade on {dist.codename}: its log shows no loop-ok {last_version} "
                             "installed before the upgrade")
        self.piuparts_log_has_script(log)
        return (f"piuparts on {dist.codename}: the upgrade from the last release, {last_version} (suite "
                f"{old_suite}), to {version}, every installed file as the .deb holds it after each install")

    def piuparts_log_has_script(self, name):
        if not judges.ran_script((self.logs / name).read_text(errors="replace"), installed.PIUPARTS_SCRIPT):
            raise StepFailed(f"piuparts: {name} shows no run of {installed.PIUPARTS_SCRIPT}, so the installed "
                             "files were not compared with the .deb's")
