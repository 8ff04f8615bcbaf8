"""tools/rebuild-release: a published release rebuilt as anyone can, from
the repository's source package and the .buildinfo published beside its
proof statement, by sbuild in a clean root; the rebuilt .debs must be the
published bytes, and the rebuild's environment the one the .buildinfo
records (judge).

  tools/rebuild-release REPOSITORY VERSION OUTPUT_DIR [ROOT]

REPOSITORY is a published repository's directory (a copy of one served
over HTTP will do), VERSION the release (the source's version),
OUTPUT_DIR where the rebuild goes, ROOT a Debian 12 build root's tarball
(mmdebstrap --variant=buildd --include=apt-utils bookworm ROOT; by
default the one tools/debian-package keeps in its root cache).
It rebuilds this machine's architecture's packages.  Exit status: 0 the
same bytes; 1 they or the environment differ; 2 a usage error, or the
release has no such source package or .buildinfo."""

import hashlib
import shutil
import subprocess
import sys
from pathlib import Path

from debian.deb822 import BuildInfo, Dsc

from shared import evidence, mirrors, roots

from . import statement


def judge(published, rebuilt, rebuilt_debs):
    """What differs between the published .buildinfo (PUBLISHED's text)
    and the rebuild: its .buildinfo (REBUILT's text) and the .debs it
    made (REBUILT_DEBS, {name: SHA-256}).  Every .deb the published one
    names must be rebuilt with its digest, no other made, on the same
    architecture with the same packages installed."""
    old, new = BuildInfo(published), BuildInfo(rebuilt)
    differ = []
    debs = {f["name"]: f["sha256"] for f in old["Checksums-Sha256"] if f["name"].endswith(".deb")}
    if not debs:
        differ.append("the published .buildinfo names no .deb")
    for name, digest in sorted(debs.items()):
        if rebuilt_debs.get(name) != digest:
            differ.append(f"{name}: published {digest}, rebuilt {rebuilt_debs.get(name, 'not at all')}")
    differ += [f"{name}: rebuilt, but the published .buildinfo names no such file" for name in
               sorted(set(rebuilt_debs) - set(debs))]
    for field in ("Source", "Version", "Build-Architecture"):
        if old.get(field) != new.get(field):
            differ.append(f"{field}: published {old.get(field)}, rebuilt {new.get(field)}")
    installed = [{" ".join(p.split()) for p in b.get("Installed-Build-Depends", "").split(",") if p.strip()}
                 for b in (old, new)]
    for name, kind in ((sorted(installed[0] - installed[1]), "installed in the published build only"),
                       (sorted(installed[1] - installed[0]), "installed in the rebuild only")):
        if name:
            differ.append(f"{kind}: {', '.join(name)}")
    return differ


def main(args):
    if len(args) not in (3, 4):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    repository, version, out = Path(args[0]), args[1], Path(args[2]).resolve()
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    root = Path(args[3]).resolve() if len(args) == 4 else roots.named(
        roots.cache_dir(), evidence.SOURCE_DIST.codename, arch, "build",
        mirrors.of_this_machine(evidence.SOURCE_DIST.codename), roots.BUILD_OPTIONS)
    if not root.is_file():
        print(f"rebuild-release: no build root {root}: make it with mmdebstrap --variant=buildd "
              f"--include=apt-utils {evidence.SOURCE_DIST.codename} {root}", file=sys.stderr)
        return 2
    source = "loop-ok"
    dscs = sorted(repository.glob(f"pool/*/*/{source}/{source}_{version}.dsc"))
    buildinfo = repository / statement.DIRECTORY / version / f"{source}_{version}_{arch}.buildinfo"
    if len(dscs) != 1 or not buildinfo.is_file():
        print(f"rebuild-release: {repository} holds {len(dscs)} {source}_{version}.dsc and "
              f"{'a' if buildinfo.is_file() else 'no'} {buildinfo.relative_to(repository)}", file=sys.stderr)
        return 2
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    for f in [dscs[0], *(dscs[0].parent / f["name"] for f in Dsc(dscs[0].read_text())["Files"])]:
        shutil.copy(f, out)
    published = buildinfo.read_text()
    # The build options the published build had, as debrebuild sets them.
    options = [e.split("=", 1)[1].strip('"') for e in BuildInfo(published).get("Environment", "").split("\n")
               if e.strip().startswith("DEB_BUILD_OPTIONS=")]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(out), "DEB_BUILD_OPTIONS": options[0] if options else ""}
    with open(out / "sbuild.log", "w") as log:
        status = subprocess.call(["sbuild", "--chroot-mode=unshare", f"--chroot={root}", "--dist=bookworm",
                                  "--arch-any", "--no-run-lintian", "--no-run-piuparts", "--no-run-autopkgtest",
                                  "--nolog", dscs[0].name], cwd=out, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, env=env)
    if status:
        print(f"rebuild-release: sbuild exited with status {status}; see {out / 'sbuild.log'}", file=sys.stderr)
        return 1
    rebuilt = sorted(out.glob(f"{source}_{version}_{arch}.buildinfo"))
    debs = {d.name: hashlib.sha256(d.read_bytes()).hexdigest() for d in sorted(out.glob("*.deb"))}
    differ = judge(published, rebuilt[0].read_text() if rebuilt else "", debs)
    if differ:
        print(f"rebuild-release: the rebuild of {source} {version} for {arch} is not the published one:",
              *(f"  {d}" for d in differ), sep="\n", file=sys.stderr)
        return 1
    print(f"rebuild-release: {source} {version} rebuilt for {arch} from {dscs[0].name} and its published .buildinfo, "
          f"in a clean root with the same {len(BuildInfo(published)['Installed-Build-Depends'].split(','))} packages: "
          f"{', '.join(sorted(debs))} are the published bytes")
    return 0
