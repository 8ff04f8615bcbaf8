"""The decisions tools/debian-package makes on what its steps gathered,
each a pure function of those facts, tested on small fixtures and a
mutation target; cli.py gathers the facts, calls these, and fails the
step with what they say."""

import re

from debian.debian_support import Version

# What the builds' perl says when a locale reprotest sets is not installed.
LOCALE_FAILED = "Setting locale failed"


def future_date(dated, now):
    """Whether the changelog's last entry, dated DATED (seconds), is after
    NOW: SOURCE_DATE_EPOCH is that date, and a build clamps only times
    newer than it, so a date in the future makes two builds differ."""
    return dated > now


def differing(first, second):
    """The names of FIRST's files ({name: bytes}) that SECOND does not hold
    byte for byte, in order: two builds of one source must give the same."""
    return [name for name in sorted(first) if second.get(name) != first[name]]


def locales_set(log):
    """Whether reprotest's builds could set every locale it varies: where
    one is missing, perl says so and the locale variation varies nothing."""
    return LOCALE_FAILED not in log


def elf_machine(header):
    """The ELF machine (e_machine) of a program from its first 20 bytes,
    in its own byte order; None for what is not ELF."""
    if len(header) < 20 or header[:4] != b"\x7fELF" or header[5] not in (1, 2):
        return None
    return int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")


def newer(version, published):
    """Whether VERSION sorts after PUBLISHED, as dpkg compares them."""
    return Version(version) > Version(published)


def signer(status):
    """The long id of the key whose good signature gpgv's --status-fd lines
    STATUS show last, or None where they show none."""
    found = re.findall(r"^\[GNUPG:\] GOODSIG ([0-9A-F]{16}) ", status, re.M)
    return found[-1] if found else None


def upgrade_suite(dist_suite, host_suite, last_had_suite):
    """The suite piuparts upgrades a dist's package from: its own
    (DIST_SUITE), where the last publication had it; else the source
    dist's (HOST_SUITE), as a user who upgrades Debian has it."""
    return dist_suite if last_had_suite else host_suite


def installed_before_upgrade(log, version):
    """Whether piuparts' log shows VERSION installed before the upgrade
    (its "Installed:" line, as apt-cache policy prints it)."""
    return re.search(rf"^\s*Installed: {re.escape(version)}\s*$", log, re.M) is not None


def ran_script(log, script):
    """Whether piuparts' log shows our script run in its root, so that the
    installed files were compared with the .deb's."""
    return script in log
