"""The builds that ship a program, and the commands they compile and link
the unit with, as they run them: the default, static, arm64 and s390x
presets (configured, not built, in a scratch directory; CMake's
compile_commands.json and ninja's own list of commands) and the Debian
package's native and cross builds (the compile and link lines that
sbuild's logs show, from ninja -v)."""

import json
import re
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

from . import settings

PRESETS = (("default", "signed", ""), ("static", "signed", ""),
           ("arm64", "unsigned", "aarch64-linux-gnu-"), ("s390x", "unsigned", "s390x-linux-gnu-"))
# tools/debian-package's sbuild logs, and the target each stands for.
PACKAGE_LOGS = (("first", "amd64", "signed", ""), ("arm64", "arm64", "unsigned", "aarch64-linux-gnu-"),
                ("s390x", "s390x", "unsigned", "s390x-linux-gnu-"))
# The unit's object in the program, and in the library the tests link.
TARGETS = {"CMakeFiles/loop_ok.dir/": "shipped", "CMakeFiles/message_write_observed.dir/": "observed"}
PROGRAM_OBJECT = "CMakeFiles/loop_ok.dir/message_write/loop_ok.cpp.o"


class BuildError(Exception):
    pass


@dataclass(frozen=True)
class Compile:
    where: str          # "the default preset", "the Debian package for arm64"
    reading: str        # shipped | observed
    signedness: str
    cross: str          # binutils' prefix for the target
    directory: Path
    argv: tuple


@dataclass(frozen=True)
class Link:
    where: str
    directory: Path
    argv: tuple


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


def presets(tree, scratch):
    """Every preset that ships a program, configured in SCRATCH."""
    tree = Path(tree)
    compiles, links = [], []
    for preset, signedness, cross in PRESETS:
        build = Path(scratch) / preset
        done = subprocess.run(["cmake", "--preset", preset, "-B", str(build)], cwd=tree,
                              capture_output=True, text=True)
        if done.returncode:
            raise BuildError(f"the {preset} preset does not configure:\n{done.stdout}{done.stderr}")
        entries = [(e["directory"], shlex.split(e["command"]))
                   for e in json.loads((build / "compile_commands.json").read_text())]
        compiles += _unit_compiles(f"the {preset} preset", signedness, cross, entries,
                                   (tree / settings.UNIT).resolve())
        commands = subprocess.run(["ninja", "-C", str(build), "-t", "commands", "loop_ok"], check=True,
                                  capture_output=True, text=True).stdout.splitlines()
        links.append(Link(f"the {preset} preset", build, tuple(_link_part(commands[-1]))))
    return compiles, links


def _link_part(line):
    """The linker's own command in a ninja line such as
    ": && /usr/bin/c++ ... -o loop_ok && :"."""
    for part in line.split("&&"):
        argv = shlex.split(part)
        if "-o" in argv and argv[argv.index("-o") + 1] == "loop_ok":
            return argv
    raise BuildError(f"no link of loop_ok in: {line}")


def package(tree, logs):
    """The Debian package's builds, from the sbuild logs in LOGS; the build
    directory sbuild names <<PKGBUILDDIR>> is TREE."""
    tree = Path(tree).resolve()
    compiles, links = [], []
    for name, arch, signedness, cross in PACKAGE_LOGS:
        log = Path(logs) / f"{name}.sbuild.log"
        if not log.is_file():
            raise BuildError(f"no {log}: tools/debian-package writes the package builds' logs there")
        lines = [m.group(1).replace("/<<PKGBUILDDIR>>", str(tree))
                 for m in re.finditer(r"^\[\d+/\d+\] (.*)$", log.read_text(errors="replace"), re.M)]
        where = f"the Debian package for {arch}"
        # Its commands name every file by its absolute path.
        build = tree
        compiles += _unit_compiles(where, signedness, cross, [(build, shlex.split(l)) for l in lines
                                                              if not l.startswith(":")],
                                   tree / settings.UNIT)
        program = [l for l in lines if re.search(r"-o loop_ok( |$)", l)]
        if len(program) != 1:
            raise BuildError(f"{log} shows {len(program)} links of loop_ok, not one")
        links.append(Link(where, build, tuple(_link_part(program[0]))))
    return compiles, links


def check_link(link):
    """The program is linked from the unit's object alone (and the system's
    start-up files and libraries), with its entry left as it is: no other
    object or library of the build's, no other entry point, no symbol
    defined or wrapped on the command line."""
    inputs, args = [], iter(link.argv[1:])
    for a in args:
        if a in ("-o", "-Xlinker", "-T", "-L"):
            next(args, None)
        elif not a.startswith("-"):
            inputs.append(a)
    # The build's own inputs are named from its directory; the system's by
    # absolute paths under /usr or /lib.
    own = [a for a in inputs if not a.startswith(("/usr/", "/lib/", "/lib64/"))]
    if own != [PROGRAM_OBJECT]:
        raise BuildError(f"{link.where} links loop_ok from {' '.join(own) or 'nothing of its own'}, "
                         f"not from {PROGRAM_OBJECT} alone")
    bad = [a for a in link.argv if re.search(r"(^-e$|--entry|--defsym|--wrap|^-Wl,-e,|-Wl,-e$)", a)]
    if bad:
        raise BuildError(f"{link.where} links loop_ok with {' '.join(bad)}")
