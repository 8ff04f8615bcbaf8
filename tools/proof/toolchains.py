"""The toolchains the builds check asks: this machine's, for its presets
and for the package's builds on this machine's Debian release, and for a
package build on another release, that release's native and cross
compilers, in a root tools/debian-package made from the same archive as
that release's build roots.  It names the root in its logs with the
SHA-256 of its tarball (shared/evidence.py); the tarball is read only if
it still has those bytes, and is unpacked once a run."""

import atexit
import shutil
import tempfile
from pathlib import Path

from shared import evidence, roots

# The toolchain run here: the source dist's, which this machine runs (or
# tools/prove-in-root's root, on a machine of another Debian release).
HOST = evidence.SOURCE_DIST.codename


class NoRoot(Exception):
    pass


_ROOTS = {}      # codename: (unpacked root, tree)
_UNPACKED = {}   # tarball's SHA-256: unpacked root


def use(logs, dist, tree):
    """DIST's toolchain root, as LOGS name it, unpacked for the checks
    of TREE's builds for DIST.  Raises NoRoot, saying why."""
    try:
        digest, tarball = evidence.read_root_record(logs, dist)
    except (OSError, ValueError) as e:
        raise NoRoot(f"{Path(logs) / evidence.root_record(dist)} does not name the root of "
                     f"{dist.codename}'s toolchain: {e}") from None
    if not tarball.is_file() or evidence.sha256(tarball) != digest:
        raise NoRoot(f"{tarball}, the root of {dist.codename}'s toolchain, is not there with the bytes "
                     f"tools/debian-package named (SHA-256 {digest}): run it again")
    if digest not in _UNPACKED:
        root = Path(tempfile.mkdtemp(prefix=f"toolchain-{dist.codename}-"))
        atexit.register(shutil.rmtree, root, True)
        _UNPACKED[digest] = roots.unpack(tarball, root)
    _ROOTS[dist.codename] = (_UNPACKED[digest], Path(tree).resolve())


def argv(command, cwd, toolchain):
    """COMMAND as run by TOOLCHAIN's tools, from CWD."""
    if toolchain == HOST:
        return list(command)
    if toolchain not in _ROOTS:
        raise NoRoot(f"no root of {toolchain}'s toolchain was given to run {command[0]}")
    root, tree = _ROOTS[toolchain]
    # The tree, which holds the check's scratch files, seen at its own path.
    return roots.enter(root, command, cwd=cwd or "/", seen=[tree])
