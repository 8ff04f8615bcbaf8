"""The source package, made from the tree as a release holds it: every
file but the build directories and version control.  tools/debian-package
builds from it and tools/prove proves and checks what it holds, so that
both read the same files; and it is checked to hold every file of the tree
it was made from, and every file git tracks, so that a checkout builds
what the source package builds."""

import os
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# Left out before dpkg-source sees the tree, which leaves out nothing more
# (debian/source/options replaces its default exclusions).
EXCLUDED = ("./build", "./.git", "__pycache__")


class LeftOut(Exception):
    """The source package does not hold the tree it was made from."""


def _excluded(path):
    parts = Path(path).parts
    return parts[:1] in (("build",), (".git",)) or "__pycache__" in parts


def tracked():
    """The files git tracks in the tree (the repository LOOP_OK_GIT_DIR
    names, for a copy of the tree without .git), or None where there is
    no history to ask."""
    where = os.environ.get("LOOP_OK_GIT_DIR")
    argv = ["git", f"--git-dir={where}", "ls-files", "-z"] if where else ["git", "-C", str(ROOT), "ls-files", "-z"]
    if not where and not (ROOT / ".git").exists():
        return None
    try:
        done = subprocess.run(argv, capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return sorted(p for p in done.stdout.decode().split("\0") if p)


def commit():
    """The commit git has checked out for the tree (in the repository
    LOOP_OK_GIT_DIR names, for a copy of the tree without .git), or None
    where there is no history to ask."""
    where = os.environ.get("LOOP_OK_GIT_DIR")
    if not where and not (ROOT / ".git").exists():
        return None
    argv = ["git", f"--git-dir={where}"] if where else ["git", "-C", str(ROOT)]
    try:
        return subprocess.run([*argv, "rev-parse", "HEAD"], capture_output=True, check=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def files(root):
    """{path from ROOT: bytes} of every file below ROOT, links as their
    target's name."""
    root = Path(root)
    found = {}
    for p in sorted(root.rglob("*")):
        if p.is_symlink():
            found[str(p.relative_to(root))] = b"-> " + os.readlink(p).encode()
        elif p.is_file():
            found[str(p.relative_to(root))] = p.read_bytes()
    return found


def same_files(a, b, what):
    """Raises LeftOut naming every path in which trees A and B differ."""
    fa, fb = files(a), files(b)
    only_a, only_b = sorted(set(fa) - set(fb)), sorted(set(fb) - set(fa))
    changed = [k for k in sorted(set(fa) & set(fb)) if fa[k] != fb[k]]
    parts = [f"{kind}: {', '.join(paths)}" for kind, paths in (("left out", only_a), ("added", only_b),
                                                               ("changed", changed)) if paths]
    if parts:
        raise LeftOut(f"{what}: " + "; ".join(parts))


def changelog(field, entry=0, root=ROOT):
    """FIELD of debian/changelog's ENTRY (0, the first, is this release's;
    1 the last release's): empty when there is no such entry."""
    return subprocess.run(["dpkg-parsechangelog", "-l", str(Path(root) / "debian" / "changelog"), "--offset", str(entry),
                           "--count", "1", "-S", field], check=True, capture_output=True, text=True).stdout.strip()


def make(parent, log=None, root=ROOT):
    """Builds the source package in PARENT from the tree ROOT: its .dsc,
    and the directory it was built from.  dpkg-source's output goes to
    LOG.  Raises LeftOut if the source package does not hold every file
    of that directory."""
    name, version = changelog("Source", root=root), changelog("Version", root=root)
    src = Path(parent) / f"{name}-{version}"
    src.mkdir(parents=True)
    tar = subprocess.Popen(["tar", "-C", str(root), *(f"--exclude={e}" for e in EXCLUDED), "-cf", "-", "."],
                           stdout=subprocess.PIPE)
    subprocess.run(["tar", "-C", str(src), "-xf", "-"], stdin=tar.stdout, check=True)
    if tar.wait():
        raise OSError("tar failed")
    with open(log or "/dev/null", "a") as out:
        subprocess.run(["dpkg-source", "--build", src.name], cwd=parent, check=True, stdout=out,
                       stderr=subprocess.STDOUT)
    dsc = Path(parent) / f"{name}_{version}.dsc"
    with tempfile.TemporaryDirectory(dir=parent) as d:
        same_files(src, extract(dsc, Path(d) / "x"), f"{dsc.name} is not the tree it was made from")
    return dsc, src


def check_tracked(tree, listed, root=ROOT):
    """Every file of LISTED (what git tracks, tracked()) is in TREE (a
    source package's), unless ROOT, the tree it was made from, lacks it
    too (deleted, not yet committed); raises LeftOut naming those the
    source package leaves out."""
    dropped = [p for p in listed if _excluded(p) or (Path(root) / p).exists() and not (Path(tree) / p).exists()]
    if dropped:
        raise LeftOut(f"the source package leaves out files that git tracks, so a checkout builds from files "
                      f"that were not proved: {', '.join(dropped)}")


def extract(dsc, into):
    """What the source package DSC holds, unpacked in INTO."""
    subprocess.run(["dpkg-source", "--no-check", "-x", str(dsc), str(into)], check=True, capture_output=True)
    return Path(into)
