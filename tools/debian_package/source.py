"""The source package, made from the tree as a release holds it: no build
directories, no version control, then dpkg-source's own default
exclusions.  tools/debian-package builds from it and tools/prove proves
and checks what it holds, so that both read the same files."""

import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# Left out before dpkg-source sees the tree; dpkg-source leaves out more
# by its defaults (version control files among them).  The ELF fixtures
# are programs cut from this tree's own builds for the proof driver's
# tests, which the package's build does not run; a source package holds
# no prebuilt program.
EXCLUDED = ("./build", "./.git", "__pycache__", "./tools/proof/fixtures/elf")


def changelog(field, entry=0):
    """FIELD of debian/changelog's ENTRY (0, the first, is this release's;
    1 the last release's): empty when there is no such entry."""
    return subprocess.run(["dpkg-parsechangelog", "-l", str(ROOT / "debian" / "changelog"), "--offset", str(entry),
                           "--count", "1", "-S", field], check=True, capture_output=True, text=True).stdout.strip()


def make(parent, log=None):
    """Builds the source package in PARENT from the tree: its .dsc, and the
    directory it was built from.  dpkg-source's output goes to LOG."""
    name, version = changelog("Source"), changelog("Version")
    src = Path(parent) / f"{name}-{version}"
    src.mkdir(parents=True)
    tar = subprocess.Popen(["tar", "-C", str(ROOT), *(f"--exclude={e}" for e in EXCLUDED), "-cf", "-", "."],
                           stdout=subprocess.PIPE)
    subprocess.run(["tar", "-C", str(src), "-xf", "-"], stdin=tar.stdout, check=True)
    if tar.wait():
        raise OSError("tar failed")
    with open(log or "/dev/null", "a") as out:
        subprocess.run(["dpkg-source", "--build", src.name], cwd=parent, check=True, stdout=out,
                       stderr=subprocess.STDOUT)
    return Path(parent) / f"{name}_{version}.dsc", src


def extract(dsc, into):
    """What the source package DSC holds, unpacked in INTO."""
    subprocess.run(["dpkg-source", "--no-check", "-x", str(dsc), str(into)], check=True, capture_output=True)
    return Path(into)
