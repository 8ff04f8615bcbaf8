"""The Debian package's evidence, as tools/debian-package writes it into
OUTPUT_DIR/logs and tools/prove's builds check reads it, and the
targets it is built for: each name stated once, here."""

import hashlib
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Cross:
    """A target the package is cross-built for."""
    arch: str      # Debian's name for it
    triplet: str   # GNU's: the cross compiler's prefix, less its dash
    qemu: str      # qemu-user's suffix
    machine: str   # its name, as readelf says it
    e_machine: int # its ELF header's e_machine
    char: str      # whether plain char is signed there


CROSS = (Cross("arm64", "aarch64-linux-gnu", "aarch64", "AArch64", 183, "unsigned"),
         Cross("s390x", "s390x-linux-gnu", "s390x", "S/390", 22, "unsigned"))
# The native build's name: its sbuild log is NATIVE.sbuild.log, as each
# cross build's is ARCH.sbuild.log.
NATIVE = "first"
# What the package's native build runs on, and so where its char is signed.
NATIVE_ARCH, NATIVE_CHAR = "amd64", "signed"
# Each line rebuild-program prints in the build's log begins so (the
# script says it too, as a shell script must).
REBUILD = "loop-ok-rebuild: "




@dataclass(frozen=True)
class Dist:
    """A Debian release (a dist) the package is built, tested and
    published for."""
    codename: str  # Debian's name for it
    suite: str     # the project's archive's suite for it
    suffix: str    # added to its binary packages' version (sbuild's --append-to-version)
    logs: str      # the prefix of its builds' logs
    cross: tuple   # the CROSS targets it is cross-built for, by arch


# Debian 12's suite keeps the name it has had since the first release,
# which its users' sources name.  Debian 13's binary packages are the same
# source's, built again: their version sorts after Debian 12's, so that a
# user who upgrades Debian upgrades loop-ok with it, and before the next
# release's.
# Debian 13 is not cross-built for s390x: its archive's C library for
# s390x (libc6 2.41-12+deb13u5) is not on the mirrors this project builds
# from (404), and a cross build needs it at the build architecture's
# version.
DISTS = (Dist("bookworm", "loop-ok", "", "", ("arm64", "s390x")),
         Dist("trixie", "loop-ok-trixie", "+deb13", "trixie.", ("arm64",)))
# The dist the source package is built on, whose suite is the archive's
# first, and whose toolchain builds the presets: this machine's, or, on a
# machine of another Debian release, that of tools/prove-in-root's root.
SOURCE_DIST = DISTS[0]


def sbuild_log(name):
    return f"{name}.sbuild.log"


def root_record(dist):
    """The log that names the root of DIST's toolchain, native and
    cross, from the archive its builds' roots were made from, with its
    tarball's SHA-256, for a release other than the host's."""
    return f"{dist.logs}toolchain-root"


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_root_record(logs, dist, tarball):
    (Path(logs) / root_record(dist)).write_text(f"{sha256(tarball)}  {tarball}\n")


def read_root_record(logs, dist):
    """(SHA-256, tarball) as write_root_record wrote them; ValueError or
    OSError where it did not."""
    digest, tarball = (Path(logs) / root_record(dist)).read_text().rstrip("\n").split("  ", 1)
    return digest, Path(tarball)


def package_builds():
    """(log name, arch, char, compiler prefix, Dist) of each build of
    the package whose log the builds check reads."""
    return tuple(b for r in DISTS for b in (
        (f"{r.logs}{NATIVE}", NATIVE_ARCH, NATIVE_CHAR, "", r),
        *((f"{r.logs}{c.arch}", c.arch, c.char, f"{c.triplet}-", r) for c in CROSS if c.arch in r.cross)))
