"""The clean roots every tool uses, and the one way into them.  The cache
of roots that every run shares: each root is made once, by the first run that finds it missing, while the
others wait for it (a lock on the cache directory itself, so the cache
holds no lock file); it is made in the run's own directory and put into
the cache in one rename, so the cache never holds a part-made root,
whether the run that makes it finishes, fails or is killed.  A root is
entered (enter()) by one shell script, made here from what the tool asks
of it, in a mount namespace of its own."""

import errno
import fcntl
import hashlib
import os
import shlex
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


def making(codename, made, sources, options):
    """The command that makes CODENAME's root, the tarball MADE, with
    OPTIONS from SOURCES (its mirror lines): mmdebstrap's."""
    return ["mmdebstrap", "--quiet", *options, codename, str(made), *sources]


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
            subprocess.run(making(codename, made, sources, options), check=True)
            put(made, tarball)
    return tarball


def unpack(tarball, into):
    """TARBALL's root unpacked in INTO, without its device files, which
    need root to be made: a root is given the machine's /dev."""
    Path(into).mkdir(parents=True, exist_ok=True)
    subprocess.run(["tar", "-C", str(into), "--exclude=./dev/*", "-xf", str(tarball)], check=True)
    return Path(into)


def script(*, devices, proc, resolver, mount_point, machine, own_shm):
    """The shell script that runs "$@" in the root $1 from the directory
    $2, every directory named after them, up to "--", seen in it at its
    own path, and each of DEVICES (/dev, /proc, /sys) this machine's.
    PROC: /proc is the new process space's.  RESOLVER: the root is given
    this machine's resolver.  MOUNT_POINT: the root is bound onto itself
    first, with what is mounted in it, so that its / is a mount, whose
    propagation the namespaces made in it may change.  MACHINE: the root
    is entered as a machine of its own, pivoted into rather than
    chrooted, so that its processes may make user namespaces (sbuild's,
    reprotest's), with /proc its own; OWN_SHM: and /dev/shm its own.  The
    machine's script holds no single quote, so that a shell string may
    hold it quoted."""
    lines = ['set -e', 'root="$1" cwd="$2"', 'shift 2']
    if mount_point or machine:
        lines.append('mount --rbind "$root" "$root"')
    lines += [f'mount --rbind {d} "$root{d}"' for d in devices]
    lines.append('while [ "$1" != -- ]; do mkdir -p "$root$1"; mount --rbind "$1" "$root$1"; shift; done; shift')
    if resolver:
        lines.append('cp -L /etc/resolv.conf "$root/etc/resolv.conf"')
    if machine:
        lines += ['cd "$root"', 'mkdir -p .old', 'pivot_root . .old', 'mount -t proc proc /proc',
                  *(['mount -t tmpfs -o mode=1777 tmpfs /dev/shm'] if own_shm else []),
                  'umount -l /.old', 'rmdir /.old', 'cd "$cwd"', 'exec "$@"']
    else:
        lines += [*(['mount -t proc proc "$root/proc"'] if proc else []),
                  'exec chroot "$root" sh -c \'cd "$0" && exec "$@"\' "$cwd" "$@"']
    return "; ".join(lines)


def enter(root, command, *, cwd="/", seen=(), devices=("/dev",), proc=False, resolver=False, mount_point=False,
          machine=False, own_shm=False):
    """The argv that runs COMMAND in ROOT from CWD, each of SEEN at its
    own path, in a mount namespace of its own (and a process space of
    its own where /proc is mounted anew), as script() says of DEVICES,
    PROC, RESOLVER, MOUNT_POINT, MACHINE and OWN_SHM; as a user other
    than root, that user is root in it."""
    how = script(devices=devices, proc=proc, resolver=resolver, mount_point=mount_point, machine=machine,
                 own_shm=own_shm)
    return ["unshare", "--mount", *(["--pid", "--fork"] if proc or machine else []), "--propagation", "private",
            *([] if os.geteuid() == 0 else ["--map-root-user"]), "sh", "-c", how, "enter", str(root), str(cwd),
            *map(str, seen), "--", *map(str, command)]


def enter_hook(command, **how):
    """enter()'s command as an mmdebstrap hook's shell command, the root
    its "$1", COMMAND a shell command run there from /."""
    argv = enter("ROOT", ["sh", "-c", command], **how)
    return " ".join('"$1"' if a == "ROOT" else shlex.quote(a) for a in argv)
