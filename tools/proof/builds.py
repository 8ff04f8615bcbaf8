"""The evidence of the builds that ship a program, gathered and judged
nothing (builds_check.py judges it all): the commands they compile and
link the unit with, as they run them, and the programs they ship.
  - the default, static, arm64 and s390x presets, each built as a user
    builds it, by the steps of its workflow, `cmake --workflow --preset P`
    (its configure, build and test presets), in the preset's own binary
    directory, then installed from that build tree by `cmake --install`:
    ninja's own list of what it runs to make and install the program,
    once configured, before anything is built; its log of what it ran;
    the program the tests left in the build directory and the one
    `cmake --install` puts in bin/; and the program made again from the
    commands the check judged (rebuild);
  - the Debian package's native and cross builds (PackageBuild): the
    compile and link lines that sbuild's logs show (ninja -v), what
    rebuild-program printed when it linked the program again in the
    build's own root, on a pristine unpack of the source package, and the
    .deb's /usr/bin/loop_ok with its -dbgsym."""

import base64
import gzip
import os
import re
import shlex
import shutil
import subprocess
from dataclasses import dataclass, field, replace
from pathlib import Path

from shared import evidence, source

from . import build_steps, elf, package_files, settings

# The presets that ship a program: the native ones, and a preset for each
# target the package is cross-built for, named as it is.
PRESETS = (("default", "signed", ""), ("static", "signed", ""),
           *((c.arch, c.char, f"{c.triplet}-") for c in evidence.CROSS))
# tools/debian-package's sbuild logs, and the target each stands for.
PACKAGE_LOGS = evidence.package_builds()
# The unit's object in the program, and in the library the tests link.
TARGETS = {"CMakeFiles/loop_ok.dir/": "shipped", "CMakeFiles/message_write_observed.dir/": "observed"}
PROGRAM_OBJECT = "CMakeFiles/loop_ok.dir/message_write/loop_ok.cpp.o"
OBSERVED_OBJECT = "CMakeFiles/message_write_observed.dir/message_write/loop_ok.cpp.o"
REBUILD = evidence.REBUILD


@dataclass(frozen=True)
class BinaryOnly:
    """The one entry another release's build may put on top of the
    source's debian/changelog, and that file as the source has it."""
    version: str         # the source's version with the release's suffix
    distribution: str    # the release's codename
    source_changelog: str


# The compiler's own environment variables: the check's builds run
# without them, so that the directories it reads are the toolchain's own.
COMPILER_ENVIRONMENT = ("CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH", "LIBRARY_PATH",
                        "GCC_EXEC_PREFIX", "COMPILER_PATH", "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES")


class BuildError(Exception):
    pass


# A build of the check's runs in a mount namespace of its own where the
# tree it is built from and /usr (every system header, the toolchain) are
# read-only and only its build directory may be written: so what the
# checks read before the build is what the build compiles.
CONFINE = ('set -e; mount --bind "$2" "$2"; mount --rbind "$1" "$1"; mount -o remount,bind,ro "$1"; '
           'mount --bind /usr /usr; mount -o remount,bind,ro /usr; shift 2; exec "$@"')


def confined(argv, tree, build):
    """ARGV, run where it can write BUILD alone of TREE and /usr."""
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    return ["unshare", "--mount", "--propagation", "private", *user, "sh", "-c", CONFINE, "confine", str(tree),
            str(build), *map(str, argv)]


def confinement_problem():
    """None where a build can be confined here (a mount namespace of its
    own whose mounts stay private); else what it needs, in a user's words.
    unshare cannot make / private where / is not a mount point, as in a
    plain chroot or pbuilder's; and there the confinement's own mounts
    would reach the machine's, so it is refused, not weakened."""
    user = [] if os.geteuid() == 0 else ["--map-root-user"]
    try:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", *user, "true"], capture_output=True,
                              text=True)
    except OSError as e:
        return f"the builds' confinement needs unshare (util-linux): {e}"
    if done.returncode == 0:
        return None
    return (f"the builds' confinement (unshare --mount --propagation private) cannot run here: "
            f"{done.stderr.strip()}; where / is not a mount point (a plain chroot, pbuilder), make the root one "
            "before entering it: mount --bind ROOT ROOT")


def environment():
    return {k: v for k, v in os.environ.items() if k not in COMPILER_ENVIRONMENT}


@dataclass(frozen=True)
class Compile:
    where: str          # "the default preset", "the Debian package for arm64"
    reading: str        # shipped | observed
    signedness: str
    cross: str          # binutils' prefix for the target
    directory: Path
    argv: tuple
    # The headers it read and the compiler's own include directories, when
    # the build reported them (rebuild-program); otherwise the check asks
    # the compiler.  A header is (packaged by Debian?, path).
    headers: tuple | None = None
    include_dirs: tuple | None = None
    # The Debian release whose toolchain ran it: the check asks that
    # release's compiler (builds_check.py).
    toolchain: str = evidence.SOURCE_DIST.codename


@dataclass(frozen=True)
class Link:
    where: str
    directory: Path
    argv: tuple
    inputs: tuple = ()          # (as named, resolved): every file the linker read
    library_dirs: tuple = ()    # the toolchain's own, resolved
    rebuilt: bytes = b""        # the program the checked commands link
    map: str = ""               # the linker's map of that link (-Map)
    # What a user gets: (what, program file, file with its symbols).
    shipped: tuple = field(default_factory=tuple)
    toolchain: str = evidence.SOURCE_DIST.codename
    # (what, bytes): a program file the build left, which must be the
    # rebuilt one byte for byte.
    left: tuple = ()


def _run(argv, what=None, **kw):
    done = subprocess.run(argv, capture_output=True, text=True, env=environment(), **kw)
    if done.returncode:
        raise BuildError(f"{what or ' '.join(map(str, argv))} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def _unit_compiles(where, signedness, cross, entries, unit):
    """The compiles of UNIT among ENTRIES, (directory, argv) pairs."""
    found = []
    for directory, argv in entries:
        if str(unit) not in argv or "-c" not in argv:
            continue
        output = argv[argv.index("-o") + 1] if "-o" in argv else ""
        reading = next((r for prefix, r in TARGETS.items() if output.startswith(prefix)), None)
        if reading is None:
            raise BuildError(f"{where} compiles the unit into {output or 'an unnamed object'}, "
                             "which is neither the program's object nor the tests' library's")
        found.append(Compile(where, reading, signedness, cross, Path(directory), tuple(argv)))
    if not any(c.reading == "shipped" for c in found):
        raise BuildError(f"{where} compiles no {PROGRAM_OBJECT} from {unit}")
    return found


def library_dirs(compiler):
    """The toolchain's own library directories, resolved: where its
    start-up files and libraries are."""
    line = next((l for l in _run([compiler, "-print-search-dirs"]).splitlines() if l.startswith("libraries: =")), "")
    return tuple(sorted({os.path.realpath(d) for d in line[len("libraries: ="):].split(":") if os.path.isdir(d)}))


def traced(argv, directory):
    """Every file the link ARGV reads, (as named, resolved), by the
    linker's own trace; ARGV itself is left as it is."""
    argv = list(argv)
    at = argv.index("-o")
    argv[at + 1] += ".traced"
    lines = _run([*argv, "-Wl,--trace"], cwd=directory).splitlines()
    Path(directory, argv[at + 1]).unlink(missing_ok=True)
    return tuple((l, os.path.realpath(Path(directory, l))) for l in lines if l.strip())


def mapped(argv, directory):
    """The linker's map of the link ARGV (its -Map), made by the same link
    into another output; ARGV itself is left as it is."""
    argv = list(argv)
    at = argv.index("-o")
    argv[at + 1] += ".mapped"
    where = Path(directory, argv[at + 1] + ".map")
    _run([*argv, f"-Wl,-Map={where}"], cwd=directory)
    Path(directory, argv[at + 1]).unlink(missing_ok=True)
    text = where.read_text()
    where.unlink()
    return text


@dataclass(frozen=True)
class Workflow:
    """What a preset's workflow, `cmake --workflow --preset P` as a user
    runs it, left in the preset's own binary directory BUILD: its commands
    once configured, then what its build and tests left."""
    where: str
    build: Path
    targets: tuple          # ninja's lines for the build preset's targets
    program_commands: tuple  # ninja's lines to make loop_ok
    install: tuple          # ninja's lines to make and install everything
    scripts: dict           # {path: text} of the install scripts CMake wrote
    program: bytes = b""    # BUILD/loop_ok as the tests left it
    ran: tuple = ()         # (output, command hash) of each entry of ninja's log
    prefix: Path = None     # where `cmake --install BUILD` put what it installs
    installed: tuple = ()   # every file it put there, from the prefix
    failed: str = ""        # how its tests failed, if they did


# A workflow preset's steps, which presets.tsv allows only as the preset's
# own configure, build and test presets, in that order: what
# `cmake --workflow --preset P` runs.  The check runs them one after the
# other, as the workflow does, and reads the build directory between the
# configure and the build, so that a build whose commands it refuses is
# never built.
CONFIGURE, BUILD, TEST = (["cmake", "--preset"], ["cmake", "--build", "--preset"], ["ctest", "--preset"])


def configure(tree, preset, build, targets):
    """PRESET's workflow's first step, in the tree, where it may write its
    own binary directory BUILD alone, from nothing as a user's first build
    is (so every command ninja runs is then in its log): ninja's commands
    and the install scripts it leaves, gathered and not judged.  TARGETS
    are the build preset's."""
    tree, build = Path(tree), Path(build)
    where = f"the {preset} preset"
    if build.exists():
        shutil.rmtree(build)
    build.mkdir(parents=True)
    _run(confined([*CONFIGURE, preset], tree, build),
         f"{where}'s configure ({' '.join(CONFIGURE)} {preset}), where only {build} may be written,", cwd=tree)

    def commands(*names):
        return tuple(_run(["ninja", "-C", str(build), "-t", "commands", *names]).splitlines())
    return Workflow(where, build, commands(*targets), commands("loop_ok"), commands("install"),
                    {str(f.relative_to(build)): f.read_text() for f in build.rglob("cmake_install.cmake")})


def build_and_test(run, tree, preset):
    """Workflow RUN's other steps, its build and its tests, then
    `cmake --install` from that same build tree, each where only its
    binary directory may be written: RUN with what they left.  Tests that
    fail once the build is whole leave a workflow still gathered, so that
    the judges name what they find in it; their failure is judged last
    (builds_check.judge_passed)."""
    tree, build = Path(tree), run.build
    _run(confined([*BUILD, preset], tree, build),
         f"{run.where}'s build ({' '.join(BUILD)} {preset}), where only {build} may be written,", cwd=tree)
    done = subprocess.run(confined([*TEST, preset], tree, build), cwd=tree, capture_output=True, text=True,
                          env=environment())
    failed = "" if done.returncode == 0 else (
        f"{run.where}'s tests ({' '.join(TEST)} {preset}), where only {build} may be written, failed "
        f"(exit status {done.returncode}):\n" + "\n".join((done.stdout + done.stderr).splitlines()[-30:]))
    program = (build / "loop_ok").read_bytes()
    ran = build_steps.read_log((build / ".ninja_log").read_text())
    prefix = build / "installed"
    _run(confined(["cmake", "--install", build, "--prefix", prefix], tree, build),
         f"{run.where}'s install, where only {build} may be written,")
    installed = tuple(sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()))
    return replace(run, program=program, ran=ran, prefix=prefix, installed=installed, failed=failed)


def rebuild(run, tree, found, link):
    """Workflow RUN's program made again from its checked commands FOUND
    and LINK alone: its Link, with what a user gets, the program the
    workflow left in its build directory and the one it installed."""
    program = next(c for c in found if c.reading == "shipped")
    _run(list(program.argv), cwd=program.directory)
    _run(link, cwd=run.build)
    return Link(run.where, run.build, tuple(link), traced(link, run.build), library_dirs(link[0]),
                (run.build / "loop_ok").read_bytes(), mapped(link, run.build),
                ((f"{run.where}'s installed bin/loop_ok", run.prefix / "bin" / "loop_ok", None),),
                left=((f"{run.build.relative_to(Path(tree).resolve())}/loop_ok (as {run.where}'s workflow left it "
                       "after its tests)", run.program),))


def tree_state(tree, *besides):
    """{path: bytes} of every file of TREE but those below BESIDES and the
    directories tools/prove itself writes in it: the builds check's
    scratch (builds-check/) and Frama-C's runs (run, run.*)."""
    tree = Path(tree).resolve()
    skip = [Path(b).resolve() for b in besides]
    state = {}
    for p in sorted(tree.rglob("*")):
        if p.is_dir() and not p.is_symlink() or any(p == b or b in p.parents for b in skip):
            continue
        relative = p.relative_to(tree)
        if relative.parts[0].startswith("run.") or relative.parts[0] in ("run", "builds-check"):
            continue
        state[str(relative)] = os.readlink(p).encode() if p.is_symlink() else p.read_bytes()
    return state


def search_dirs(argv, directory):
    """The directories compile ARGV looks for headers in: its -I, -iquote
    and -isystem options and the source file's own directory; the
    compiler's own system directories are the ones the tree's judge looks in."""
    found = []
    for i, a in enumerate(argv):
        for flag in ("-I", "-iquote", "-isystem"):
            if a == flag:
                found += [Path(directory, d) for d in argv[i + 1:i + 2]]
            elif a.startswith(flag):
                found.append(Path(directory, a[len(flag):]))
    return found


def precompiled(dirs, besides):
    """The precompiled headers (.gch) in DIRS, each searched whole but
    for those that are, or are below, one of BESIDES."""
    besides = [Path(b).resolve() for b in besides]
    found = []
    for d in dirs:
        d = Path(d).resolve()
        if d.is_dir() and not any(b in [d, *d.parents] for b in besides):
            found += sorted(d.rglob("*.gch"))
    return found


# The compilers' own system directories, where a precompiled header would
# be read in place of a system header's text; looked in once all the
# presets are built.
SYSTEM_HEADER_DIRS = ("/usr/include", "/usr/local/include", "/usr/lib/gcc", "/usr/lib/gcc-cross")


def _link_part(line):
    """The linker's own command in a ninja line such as
    ": && /usr/bin/c++ ... -o loop_ok && :"."""
    for part in line.split("&&"):
        argv = shlex.split(part)
        if "-o" in argv and argv[argv.index("-o") + 1:][:1] == ["loop_ok"]:
            return argv
    raise BuildError(f"no link of loop_ok in: {line}")


def rebuild_report(text, build_dir):
    """What rebuild-program printed in a package build's log, with the
    build directory sbuild names <<PKGBUILDDIR>> read as BUILD_DIR."""
    report = {"header": [], "include-dir": [], "library-dir": [], "input": [], "built": [], "precompiled": [],
              "program-step": [], "step": [], "install-script": []}
    for line in text.splitlines():
        if not line.startswith(REBUILD):
            continue
        key, _, value = line[len(REBUILD):].partition(" ")
        value = value.replace("/<<PKGBUILDDIR>>", str(build_dir))
        if key in ("header", "input", "install-script"):
            first, _, rest = value.partition(" ")
            report[key].append((first, rest))
        elif key == "built":
            # What, the path, and for a changed file what it holds.
            what, _, rest = value.partition(" ")
            path, _, content = rest.partition(" ")
            report[key].append((what, path, content) if content else (what, path))
        elif key in report:
            report[key].append(value)
        else:
            report[key] = value
    missing = [k for k in ("directory", "compile", "link", "program", "map", "program-step", "step",
                           "install-script") if not report.get(k)]
    if missing:
        raise BuildError(f"the build's log holds no {', '.join(missing)} from rebuild-program "
                         "(tools/debian-package runs it when the package is built)")
    return report


def _deb_members(deb):
    """A .deb's files, {path: bytes}."""
    return {m.path: m.data for m in package_files.members(_data_tar(deb)) if m.mode.startswith("-")}


def _input(name, tree, built):
    """The bytes package-files.tsv's input NAME stands for: a file of TREE,
    or (built:) of BUILT, the default preset's build directory."""
    kind, _, path = name.partition(":")
    return (Path(built) if kind == "built" else Path(tree)).joinpath(path).read_bytes()


def _data_tar(deb):
    return subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout


@dataclass(frozen=True)
class PackageBuild:
    """What one of the package's builds left, as gathered from its sbuild
    log, what rebuild-program printed there, and its .debs."""
    where: str
    dist: evidence.Dist
    arch: str
    log: Path
    lines: list          # ninja's lines in the log, in the tree's paths
    links: list          # those of them that link loop_ok
    found: list          # the unit's compiles among them
    rebuilt: dict        # rebuild_report()
    binary_only: BinaryOnly  # for another dist's build, the entry sbuild may add; else None
    deb: Path
    dbgsym: Path
    members: dict        # {package name: package_files.members()} of the .deb and the -dbgsym
    program: Path        # the .deb's /usr/bin/loop_ok, copied out; None where it ships none
    symbols: list        # the -dbgsym's .debug files, the first copied out beside the program
    inputs: dict         # package-files.tsv's inputs, by name


def package(tree, logs, scratch, built):
    """The Debian package's builds, gathered and not judged
    (builds_check.judge_package): from the sbuild logs in LOGS and the
    .debs beside them; the build directory sbuild names <<PKGBUILDDIR>>
    is TREE, and BUILT is the default preset's build directory of it,
    whose manual page the package's must be."""
    tree = Path(tree).resolve()
    listed = package_files.read()
    version = source.changelog("Version", root=tree)
    gathered = []
    for name, arch, signedness, cross, dist in PACKAGE_LOGS:
        log = Path(logs) / evidence.sbuild_log(name)
        if not log.is_file():
            raise BuildError(f"no {log}: tools/debian-package writes the package builds' logs there")
        text = log.read_text(errors="replace")
        lines = [m.group(1).replace("/<<PKGBUILDDIR>>", str(tree))
                 for m in re.finditer(r"^\[\d+/\d+\] (.*)$", text, re.M)]
        where = f"the Debian package for {arch}" + ("" if dist == evidence.SOURCE_DIST else f" on {dist.codename}")
        # Its commands name every file by its absolute path.
        found = [replace(c, toolchain=dist.codename) for c in _unit_compiles(
            where, signedness, cross, [(tree, shlex.split(l)) for l in lines if not l.startswith(":")],
            tree / settings.UNIT)]
        # What a user gets: the .deb's program and its detached symbols.
        deb, dbgsym = package_debs(Path(logs).parent, version + dist.suffix, arch)
        out = Path(scratch) / f"deb-{dist.logs}{arch}"
        out.mkdir(parents=True, exist_ok=True)
        members = _deb_members(deb)
        program = out / "loop_ok" if "/usr/bin/loop_ok" in members else None
        if program:
            program.write_bytes(members["/usr/bin/loop_ok"])
        symbols = [v for k, v in _deb_members(dbgsym).items() if k.endswith(".debug")]
        if symbols:
            (out / "loop_ok.debug").write_bytes(symbols[0])
        # Everything else each .deb ships, by the input it comes from.
        inputs = {e.input: _input(e.input, tree, built) for e in listed if e.input.partition(":")[0] in
                  ("copy", "gzip", "built")}
        if program:
            inputs["build-id"] = elf.parse(members["/usr/bin/loop_ok"], deb.name).build_id
        gathered.append(PackageBuild(
            where, dist, arch, log, lines, [l for l in lines if re.search(r"-o loop_ok( |$)", l)], found,
            rebuild_report(text, tree),
            BinaryOnly(version + dist.suffix, dist.codename, (tree / "debian" / "changelog").read_text())
            if dist.suffix else None, deb, dbgsym,
            {n: package_files.members(_data_tar(f)) for n, f in ((settings.PACKAGE, deb),
                                                                  (f"{settings.PACKAGE}-dbgsym", dbgsym))},
            program, symbols, inputs))
    return gathered


def scripts_of(rebuilt, tree):
    """The install scripts rebuild-program printed, {path: text}, in
    TREE's paths."""
    return {path: gzip.decompress(base64.b64decode(data)).decode().replace("/<<PKGBUILDDIR>>", str(tree))
            for path, data in rebuilt["install-script"]}


def source_package(out):
    """The source package's .dsc in OUT, tools/debian-package's output
    directory; BuildError unless there is one."""
    dscs = sorted(Path(out).glob(f"{settings.PACKAGE}_*.dsc"))
    if len(dscs) != 1:
        raise BuildError(f"{out} holds {len(dscs)} source packages, not one")
    return dscs[0]


def package_debs(out, version, arch):
    """The package's .deb of VERSION for ARCH in OUT and its -dbgsym, as
    the builds check reads them; BuildError unless one of each."""
    debs = sorted(Path(out).glob(f"{settings.PACKAGE}_{version}_{arch}.deb"))
    dbgsyms = sorted(Path(out).glob(f"{settings.PACKAGE}-dbgsym_{version}_{arch}.deb"))
    if len(debs) != 1 or len(dbgsyms) != 1:
        raise BuildError(f"{out} holds {len(debs)} {settings.PACKAGE} and {len(dbgsyms)} -dbgsym packages of "
                         f"{version} for {arch}, not one of each")
    return debs[0], dbgsyms[0]


def judged_files(out, version):
    """Every file of tools/debian-package's output directory OUT that the
    builds check reads for the package of VERSION: the source package and
    each build's .deb and -dbgsym."""
    return [source_package(out), *(f for _, arch, _, _, dist in PACKAGE_LOGS
                                   for f in package_debs(out, version + dist.suffix, arch))]


def same_source(pristine, out, scratch):
    """The source package tools/debian-package built (its .dsc in OUT) holds
    exactly the files of PRISTINE, the tree the proof reads, byte for
    byte; so the package's builds read nothing the proof did not."""
    dsc = source_package(out)
    shipped = Path(scratch)
    subprocess.run(["dpkg-source", "--no-check", "-x", str(dsc), str(shipped)], check=True, capture_output=True)

    def files(root):
        return {str(p.relative_to(root)): p for p in sorted(Path(root).rglob("*")) if not p.is_dir()}
    a, b = files(pristine), files(shipped)
    differ = sorted(set(a) ^ set(b)) or [k for k in sorted(a) if a[k].read_bytes() != b[k].read_bytes()]
    if differ:
        raise BuildError(f"{dsc.name} is not the tree the proof reads; they differ in {', '.join(differ[:10])}")
