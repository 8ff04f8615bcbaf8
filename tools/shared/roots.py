"""The cache of clean roots that every run of tools/debian-package shares.
Each root is made once, by the first run that finds it missing, while the
others wait for it (a lock on the cache directory itself, so the cache
holds no lock file); it is made in the run's own directory and put into
the cache in one rename, so the cache never holds a part-made root,
whether the run that makes it finishes, fails or is killed."""

import errno
import fcntl
import hashlib
import os
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path

# The names a run gives a file in the cache while it writes it: a copy
# from another file system, a root cut to tar's records (tarball.py), and
# the name runs before these used.
PART = ".part-"
# A release's build root: sbuild's, and a rebuilder's (rebuild.py).
BUILD_OPTIONS = ("--variant=buildd", "--include=apt-utils")
# The cache every tool shares, unless LOOP_OK_ROOT_CACHE names another.
CACHE = "/var/cache/loop-ok"
PARTIAL = (PART, ".cut-", ".new-")


def named(cache, codename, arch, what, sources, options, suffix=".tar"):
    """The cache's tarball of the root WHAT of the release CODENAME for
    ARCH, which mmdebstrap makes with OPTIONS from SOURCES (its mirror
    lines): named for both, so that a root made with other options or
    mirrors is never taken for it."""
    tag = hashlib.sha256("\n".join([*sources, *options]).encode()).hexdigest()[:12]
    return Path(cache) / f"{codename}-{arch}-{what}-{tag}{suffix}"


@contextmanager
def locked(cache):
    """CACHE (a Path), held by this run alone until the block ends.  A file a run
    was writing there when it was killed is removed: only the run that
    holds the lock writes in the cache."""
    cache.mkdir(parents=True, exist_ok=True)
    fd = os.open(cache, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        for f in cache.iterdir():
            if f.name.startswith(PARTIAL):
                f.unlink()
        yield cache
    finally:
        os.close(fd)


def put(made, root):
    """MADE, a file in the run's own directory, into the cache as ROOT:
    one rename where the two share a file system, else a copy under a
    name of this run's beside ROOT, renamed once it is whole."""
    try:
        os.replace(made, root)
        return
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
    fd, part = tempfile.mkstemp(dir=Path(root).parent, prefix=f"{PART}{Path(root).name}-")
    try:
        with os.fdopen(fd, "wb") as dst, open(made, "rb") as src:
            shutil.copyfileobj(src, dst)
        os.replace(part, root)
    finally:
        if os.path.exists(part):
            os.unlink(part)


def cache_dir():
    """The cache every tool shares: LOOP_OK_ROOT_CACHE, or CACHE."""
    return Path(os.environ.get("LOOP_OK_ROOT_CACHE", CACHE))


def kept(cache, codename, arch, what, sources, options, suffix=".tar", say=None):
    """The cache's tarball of CODENAME's root WHAT (named()), made first by
    mmdebstrap with OPTIONS from SOURCES where it is missing, while other
    runs wait (locked()), in a directory of this run's, then put()."""
    tarball = named(cache, codename, arch, what, sources, options, suffix)
    with locked(Path(cache)), tempfile.TemporaryDirectory() as work:
        if not tarball.is_file():
            if say:
                say(f"making {tarball} from {'; '.join(sources)}")
            made = Path(work) / tarball.name
            subprocess.run(["mmdebstrap", "--quiet", *options, codename, str(made), *sources], check=True)
            put(made, tarball)
    return tarball


def unpack(tarball, into):
    """TARBALL's root unpacked in INTO, without its device files, which
    need root to be made: a root is given the machine's /dev."""
    Path(into).mkdir(parents=True, exist_ok=True)
    subprocess.run(["tar", "-C", str(into), "--exclude=./dev/*", "-xf", str(tarball)], check=True)
    return Path(into)
