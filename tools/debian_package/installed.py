"""The installed system against the package: every regular file of a
.deb, by its SHA-256 in the form sha256sum -c reads, so that a root where
the package is installed can be checked after every maintainer script has
run (a script that rewrites /usr/bin/loop_ok and dpkg's own checksums
passes dpkg --verify, but not this).  sha256sum's exit status is the
verdict, in the root itself."""

import hashlib
import io
import subprocess
import tarfile
from pathlib import Path

PIUPARTS_SCRIPT = "post_install_loop_ok_as_packaged"


def sums(deb):
    """'HASH  /PATH' lines for every regular file DEB installs."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    found = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for m in tar.getmembers():
            if m.isfile():
                path = "/" + m.name.removeprefix("./")
                if any(c in path for c in "\n\\'"):
                    raise ValueError(f"{deb} installs {path!r}, a name sha256sum's list (or the quoted list in "
                                     "piuparts' script) cannot hold")
                found[path] = hashlib.sha256(tar.extractfile(m).read()).hexdigest()
    if not found:
        raise ValueError(f"{deb} installs no file")
    return "".join(f"{found[p]}  {p}\n" for p in sorted(found))


def piuparts_scripts(directory, new, old=None):
    """A directory for piuparts' --scriptsdir: after each install, every
    file of the package as the .deb NEW holds it, or, in the upgrade
    test's first phase (the last release installed from its repository),
    as OLD holds it."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    script = directory / PIUPARTS_SCRIPT
    if old:
        choose = (f'if [ "$PIUPARTS_TEST" = upgrade ] && [ "$PIUPARTS_PHASE" = install ]; then\n'
                  f"    expected='{sums(old)}'\nelse\n    expected='{sums(new)}'\nfi\n")
    else:
        choose = f"expected='{sums(new)}'\n"
    script.write_text("#!/bin/sh\n"
                      "# Every file of loop-ok as its .deb holds it, after its maintainer scripts ran.\n"
                      "set -e\n" + choose + 'printf %s "$expected" | sha256sum --strict -c -\n')
    script.chmod(0o755)
    return directory
