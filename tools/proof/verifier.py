"""The verifier tools/prove runs, as the Debian packages that hold it:
each package's version as dpkg has it installed, and the SHA-256 of its
.deb as the archive's index, which apt verified, names it for that
version, so that anyone can fetch the very .deb and compare."""

import subprocess

from debian.deb822 import Packages

# Frama-C with its WP plug-in, the prover platform WP drives, and the two
# provers: the packages whose code decides the proof.
PACKAGES = ("frama-c-base", "why3", "z3", "cvc4")


class Unknown(Exception):
    """A verifier package whose .deb cannot be named by its digest."""


def deb_digest(index, package, version, arch):
    """The SHA-256 that INDEX (apt-cache show's paragraphs) gives PACKAGE's
    .deb of VERSION for ARCH; Unknown unless the paragraphs that name it
    give one digest, and only one."""
    found = {p.get("SHA256") for p in Packages.iter_paragraphs(index, use_apt_pkg=False)
             if (p.get("Package"), p.get("Version"), p.get("Architecture")) == (package, version, arch)}
    if len(found) != 1 or None in found:
        raise Unknown(f"apt's index names {len(found - {None})} digests for {package} {version} ({arch}), "
                      "not one: run apt-get update, or install it again from an archive apt knows")
    return found.pop()


def packages():
    """[{package, version, architecture, sha256}] of each package of
    PACKAGES, as installed here; Unknown where one has no digest."""
    found = []
    for name in PACKAGES:
        version, arch = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", name], check=True,
                                       capture_output=True, text=True).stdout.split()
        index = subprocess.run(["apt-cache", "show", f"{name}={version}"], capture_output=True, text=True).stdout
        found.append({"package": name, "version": version, "architecture": arch,
                      "sha256": deb_digest(index, name, version, arch)})
    return found
