"""The Debian package's evidence, as tools/debian-package writes it into
OUTPUT_DIR/logs and tools/prove's builds check reads it, and the
targets it is built for: each name stated once, here."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Cross:
    """A target the package is cross-built for."""
    arch: str      # Debian's name for it
    triplet: str   # GNU's: the cross compiler's prefix, less its dash
    qemu: str      # qemu-user's suffix
    machine: str   # what readelf says of its programs
    char: str      # whether plain char is signed there


CROSS = (Cross("arm64", "aarch64-linux-gnu", "aarch64", "AArch64", "unsigned"),
         Cross("s390x", "s390x-linux-gnu", "s390x", "S/390", "unsigned"))
# The native build's name: its sbuild log is NATIVE.sbuild.log, as each
# cross build's is ARCH.sbuild.log.
NATIVE = "first"
# What the package's native build runs on, and so where its char is signed.
NATIVE_ARCH, NATIVE_CHAR = "amd64", "signed"
# Each line rebuild-program prints in the build's log begins so (the
# script says it too, as a shell script must).
REBUILD = "loop-ok-rebuild: "


def sbuild_log(name):
    return f"{name}.sbuild.log"


def package_builds():
    """(log name, arch, char, compiler prefix) of each build of the
    package whose log the builds check reads."""
    return ((NATIVE, NATIVE_ARCH, NATIVE_CHAR, ""), *((c.arch, c.arch, c.char, f"{c.triplet}-") for c in CROSS))
