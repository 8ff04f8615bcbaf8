"""The clean roots' archive, taken from this machine's own apt: the sources
apt-get uses here, as apt itself reads them (apt-get indextargets), so that
a machine behind a local mirror or proxy builds against the archive the
rest of it uses, and no archive host is written into the tree.  Another
release's roots come from the same archives: the same entries, naming
its suites."""

import subprocess
from pathlib import Path

# The suites the roots are made of.  Not bookworm-security: it carries no
# s390x packages, and a cross build needs the host architecture's
# libraries at the very versions of the build architecture's.
SUITES = ("bookworm", "bookworm-updates")
FORMAT = "$(TARGET_OF)\t$(REPO_URI)\t$(RELEASE)\t$(COMPONENT)"


class NoArchive(Exception):
    pass


def lines(indextargets, suites=SUITES):
    """One-line sources entries ("deb URI SUITE COMPONENT...") for SUITES,
    from apt-get indextargets' output in FORMAT; binary sources only, in
    the order apt lists them."""
    found = {}
    for row in indextargets.splitlines():
        if not row.strip():
            continue
        target_of, uri, suite, component = row.split("\t")
        if target_of != "deb" or suite not in suites:
            continue
        components = found.setdefault((uri.rstrip("/"), suite), [])
        if component not in components:
            components.append(component)
    if not indextargets.strip():
        # apt lists only the indices it has fetched.
        raise NoArchive("apt lists no index of this machine's sources: run apt-get update first (the clean roots "
                        "are made from the archive it reads)")
    missing = [s for s in suites if not any(r == s for _, r in found)]
    if missing:
        raise NoArchive(f"this machine's apt sources hold no {', '.join(missing)}: "
                        "the clean roots are made from them")
    return [f"deb {uri} {suite} {' '.join(components)}" for (uri, suite), components in found.items()]


def for_release(entries, codename, host=SUITES[0]):
    """ENTRIES (lines()) for the release CODENAME: each suite of the
    first dist's named for CODENAME in its place (bookworm-updates,
    trixie-updates)."""
    out = []
    for e in entries:
        kind, uri, suite, *components = e.split(" ")
        out.append(" ".join([kind, uri, codename + suite[len(host):], *components]))
    return out


def host_codename(os_release="/etc/os-release"):
    """The codename of the Debian release this machine runs."""
    for line in Path(os_release).read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.partition("=")[2].strip('"')
    raise NoArchive(f"{os_release} names no VERSION_CODENAME: which Debian release is this?")


def of_this_machine(codename=SUITES[0]):
    """The sources entries for CODENAME's roots, from this machine's own
    release's (Debian 12's suites, or on another release its own)."""
    host = host_codename()
    text = subprocess.run(["apt-get", "indextargets", "--format", FORMAT],
                          check=True, capture_output=True, text=True).stdout
    return for_release(lines(text, (host, f"{host}-updates")), codename, host)
