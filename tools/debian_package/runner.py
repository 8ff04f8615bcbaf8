"""tools/debian-package's runner: how a step runs, here or in a fresh
copy of a kept root of its release, its log kept and its verdict its
tool's exit status; the roots made once and kept; and what every step
shares (the flag that stops every step once the
proof has failed)."""

import os
import signal
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from shared import evidence, roots

from . import tarball

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
SOURCE_DIST, DISTS = evidence.SOURCE_DIST, evidence.DISTS


# Set once the proof has failed: then nothing may be published, and the
# steps still running are ended (Package.run).
STOPPED = threading.Event()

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



class Runner:
    """Running a step, here or in a fresh root, and making the roots.
    A part of cli.Package, whose __init__ sets what these read."""

    def root(self, dist, what, options, suffix=".tar"):
        """The cache's tarball of DIST's root WHAT, which mmdebstrap
        makes with OPTIONS from DIST's mirrors (roots.named)."""
        path = roots.named(self.cache, dist.codename, self.arch, what, self.sources[dist], options, suffix)
        self.roots.append((dist, path, what, options))
        return path

    def here(self, dist):
        """Whether this machine runs DIST, so that its lintian,
        autopkgtest, reprotest and piuparts are DIST's own."""
        return dist.codename == self.host

    def in_fresh_root(self, step, log, dist, root, hooks):
        """HOOKS, mmdebstrap's customize hooks, run in a fresh copy of ROOT,
        a root of DIST from the cache, unpacked for them and discarded:
        mmdebstrap's custom variant installs nothing, so its setup hooks
        unpack the tarball and give the copy this machine's resolver, and
        it mounts /dev, /proc and /sys there as for any root.  Its exit
        status is the hooks', so that of the tool they run."""
        return self.run(step, log, ["mmdebstrap", "--variant=custom", "--skip=update,setup,cleanup",
                                    f'--setup-hook=tar -C "$1" -xf {root}',
                                    '--setup-hook=cp -L /etc/resolv.conf "$1/etc/resolv.conf"', "--format=null",
                                    *(f"--customize-hook={h}" for h in hooks), dist.codename, "/dev/null"])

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
                         roots.making(r.codename, made, self.sources[r], options))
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
