"""What the Debian package ships, judged by what is allowed: every member
of each build's .deb and -dbgsym, with its type, mode and owner, is one
package-files.tsv lists, every member it lists is there, and each file is
compared with the input it comes from: a file of the tree the proof read,
the same file compressed, the manual page the default preset's build made
from that tree, the binary-only changelog entry another release's build
adds, or the program and its symbols, which the shipped part compares
with the program rebuilt from the checked commands.  Pure: builds.py reads
the .debs and calls judge."""

import gzip
import io
import re
import stat
import tarfile
from dataclasses import dataclass
from pathlib import Path

from debian import changelog

import tsv

ALLOWED = Path(__file__).resolve().parent / "package-files.tsv"
PACKAGES = ("loop-ok", "loop-ok-dbgsym")
# What a member may come from: KIND, or KIND:ARGUMENT.
INPUTS = ("directory", "program", "symbols", "copy", "gzip", "built", "binary-only", "link")


class NotListed(Exception):
    pass


@dataclass(frozen=True)
class AllowedMember:
    package: str
    path: str       # a regular expression on the member's path; {arch} the build's architecture
    mode: str       # as ls shows it: drwxr-xr-x, -rw-r--r--, lrwxrwxrwx
    input: str      # INPUTS' kind, with its argument after a colon
    why: str


@dataclass(frozen=True)
class Member:
    path: str       # from the package's root, as /usr/bin/loop_ok
    mode: str
    owner: tuple    # (uid, gid, user name, group name)
    data: bytes = b""
    target: str = ""    # a symbolic link's


def read(path=ALLOWED):
    entries = []
    for number, fields, line in tsv.rows(path):
        if len(fields) != 5 or not all(fields) or fields[0] not in PACKAGES or \
                fields[3].partition(":")[0] not in INPUTS:
            raise NotListed(f"{path}:{number}: not 'package<TAB>path<TAB>mode<TAB>input<TAB>why' with a known "
                            f"package ({', '.join(PACKAGES)}) and input ({', '.join(INPUTS)}): {line!r}")
        entries.append(AllowedMember(*fields))
    return entries


def _mode(m):
    """A tar member's type and mode as ls shows them; "?" and tar's type
    for any type but a directory, a regular file or a symbolic link."""
    kind = stat.S_IFDIR if m.isdir() else stat.S_IFLNK if m.issym() else stat.S_IFREG if m.isreg() else None
    return f"?{m.type!r}" if kind is None else stat.filemode(kind | m.mode)


def members(tar_bytes):
    """The members of a .deb's data tar (dpkg-deb --fsys-tarfile)."""
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        return [Member("/" + m.name.removeprefix(".").lstrip("/"), _mode(m), (m.uid, m.gid, m.uname, m.gname),
                       tar.extractfile(m).read() if m.isreg() else b"", m.linkname if m.issym() else "")
                for m in tar.getmembers()]


def _pattern(entry, arch):
    return re.compile(entry.path.replace("{arch}", re.escape(arch)))


BUILD_ID_PATH = re.compile(r"/usr/lib/debug/\.build-id/([0-9a-f]{2})/([0-9a-f]+)\.debug")


def _build_id(path):
    """The build ID a detached symbols file's PATH names, or None."""
    m = BUILD_ID_PATH.fullmatch(path)
    return "".join(m.groups()) if m else None


def _gunzip(where, member):
    try:
        return gzip.decompress(member.data)
    except (OSError, EOFError):
        raise NotListed(f"{where} ships {member.path}, which is not gzip's, as its input says") from None


def judge(where, package, found, allowed, inputs, arch, binary_only=None):
    """FOUND, the members of PACKAGE's .deb for ARCH (WHERE names it), are
    those ALLOWED lists, each with its mode, owned by root, and each the
    input it comes from: INPUTS gives the bytes of each copy:, gzip: and
    built: input, and "build-id" the program's build ID.  BINARY_ONLY, for
    another release's build, is (version, distribution) of the entry that
    build adds; else no binary-only member is allowed."""
    rows = [(e, _pattern(e, arch)) for e in allowed if e.package == package
            and (binary_only or e.input != "binary-only")]
    matched = set()
    for m in found:
        row = next(((e, p) for e, p in rows if p.fullmatch(m.path)), None)
        if row is None:
            raise NotListed(f"{where} ships {m.path}, which tools/proof/package-files.tsv does not list for "
                            f"{package}")
        e = row[0]
        matched.add(e)
        if m.mode != e.mode or m.owner != (0, 0, "root", "root"):
            raise NotListed(f"{where} ships {m.path} as {m.mode} owned by {m.owner[2]}:{m.owner[3]} "
                            f"({m.owner[0]}:{m.owner[1]}), not {e.mode} owned by root:root")
        kind, _, argument = e.input.partition(":")
        if kind in ("copy", "gzip", "built"):
            data = m.data if kind == "copy" else _gunzip(where, m)
            if data != inputs[e.input]:
                raise NotListed(f"{where} ships {m.path}, which is not {argument}"
                                + (" compressed" if kind == "gzip" else "")
                                + (" as the default preset's build of the same tree makes it" if kind == "built"
                                   else " as the tree holds it"))
        elif kind == "link" and m.target != argument:
            raise NotListed(f"{where} ships {m.path} as a link to {m.target}, not to {argument}")
        elif kind == "symbols" and _build_id(m.path) != inputs["build-id"]:
            raise NotListed(f"{where} ships {m.path}, which is not named by the program's build ID, "
                            f"{inputs['build-id']}")
        elif kind == "binary-only":
            entry(where, m.path, _gunzip(where, m).decode(errors="replace"), *binary_only)
    missing = sorted(e.path for e, _ in rows if e not in matched)
    if missing:
        raise NotListed(f"{where} ships nothing at {', '.join(missing)}, which tools/proof/package-files.tsv lists "
                        f"for {package}")


def entry(where, path, text, version, distribution):
    """TEXT, the binary-only changelog another release's build ships at
    PATH, is one entry of VERSION for DISTRIBUTION marked binary-only."""
    blocks = list(changelog.Changelog(text))
    block = blocks[0] if len(blocks) == 1 else None
    if block is None or (str(block.version), block.distributions, block.other_pairs.get("binary-only")) != (
            version, distribution, "yes"):
        raise NotListed(f"{where} ships {path}, which is not one binary-only entry of {version} for {distribution} "
                        f"({len(blocks)} entries" + (f", the first {blocks[0].version} for {blocks[0].distributions}"
                                                    if blocks else "") + ")")
