"""The readings check: the unit Frama-C reads is the unit every target
compiles.  Frama-C's own preprocessing of the unit, kept by each reading's
run, must hold the very tokens that g++ -std=c++20 and gcc -std=c11 read
for each target at its shipped flags; the annotations, being comments,
must change nothing the compilers see; and the unit as C11 and as C++20
must give each function the same instructions."""

import difflib
import re
import subprocess
from pathlib import Path

from . import settings

LINE_MARKER = re.compile(r'^# [0-9]+ "(.*)"')
TOKEN = re.compile(r'\s*("(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|\w+|\S)')
ANNOTATION = re.compile(r"/\*@.*?\*/|//@[^\n]*", re.S)

# (target, signedness its readings stand for, cross prefix).  "debian" is
# x86-64 as the Debian package builds it, with the build type debhelper
# gives, which adds no NDEBUG.
TARGETS = (("x86-64", "signed", ""), ("debian", "signed", ""),
           ("arm64", "unsigned", "aarch64-linux-gnu-"), ("s390x", "unsigned", "s390x-linux-gnu-"))
FUNCTIONS = ("message_write", "main")


class Disagreement(Exception):
    """What differs, in words, then the first lines of the difference."""


def unit_tokens(preprocessed):
    """The tokens of the lines of a preprocessed text that come from the
    unit's own files, one per item.  C11's assert.h defines static_assert as
    _Static_assert; the two are read as one."""
    tokens, on = [], False
    for line in preprocessed.splitlines():
        marker = LINE_MARKER.match(line)
        if marker:
            on = any(marker.group(1).endswith("/" + f) for f in settings.UNIT_FILES)
            continue
        if on:
            tokens += ["static_assert" if t == "_Static_assert" else t for t in TOKEN.findall(line)]
    return tokens


def instructions(objdump_text, function):
    """A function's instructions in objdump -d -r -C output, one per item,
    addresses and symbol names normalised so that C and C++ objects
    compare."""
    lines, on = [], False
    start = re.compile(rf"^[0-9a-f]+ <{re.escape(function)}(\(.*\))?>:$")
    for line in objdump_text.splitlines():
        if not on:
            on = bool(start.match(line))
            continue
        if not line:
            break
        line = re.sub(r"^[ \t]*[0-9a-f]+:[ \t]*", "", line)
        line = line.replace("message_write_observe(char const*, int)", "message_write_observe")
        line = line.replace("message_write(char*, int)", "message_write")
        line = re.sub(r" +# [0-9a-f]+ <[^>]*>$", "", line)
        line = re.sub(r"<[a-z_]+\+0x[0-9a-f]+>$", "", line)
        lines.append(line)
    return lines


def target_flags(target):
    """The shipped flags for TARGET, as CMakeLists.txt sets them
    (control-flow protection on x86-64, branch protection on arm64)."""
    flags = []
    for f in settings.ship_flags():
        if f == "-fcf-protection" and target not in ("x86-64", "debian"):
            continue
        if f == "-DNDEBUG" and target == "debian":
            continue
        flags.append(f)
    return flags + (["-mbranch-protection=standard"] if target == "arm64" else [])


def _run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


def _differ(words, a, b):
    diff = list(difflib.unified_diff(a, b, lineterm="", n=1))[2:22]
    return Disagreement("\n".join([words, *diff]))


def check(tree, verifier_tokens):
    """Raises Disagreement, naming the target, language and reading, unless
    every target's build of TREE's unit is what Frama-C read.
    VERIFIER_TOKENS maps (reading, signedness) to Frama-C's preprocessing."""
    tree = Path(tree)
    inc = tree / settings.UNIT_DIR
    src = tree / settings.UNIT
    scratch = tree / "readings"
    bare = scratch / "bare"
    bare.mkdir(parents=True, exist_ok=True)
    for f in inc.iterdir():
        (bare / f.name).write_text(ANNOTATION.sub("", f.read_text()))
    for reading in ("shipped", "observed"):
        defs = ["-DMESSAGE_WRITE_OBSERVE"] if reading == "observed" else []
        annotated = _run(["g++", "-std=c++20", "-E", "-P", *defs, f"-I{inc}", str(src)])
        plain = _run(["g++", "-std=c++20", "-E", "-P", *defs, f"-I{bare}", str(bare / "loop_ok.cpp")])
        if annotated != plain:
            raise _differ(f"the proof annotations change what the compiler sees ({reading}):",
                          plain.splitlines(), annotated.splitlines())
        for target, signedness, cross in TARGETS:
            verifier = unit_tokens(verifier_tokens[reading, signedness])
            flags = target_flags(target)
            objects = {}
            for lang in ("c++20", "c11"):
                cc, x = (f"{cross}gcc", ["-x", "c", "-ffinite-loops"]) if lang == "c11" else (f"{cross}g++", [])
                argv = [cc, f"-std={lang}", *x, *flags, *defs, f"-I{inc}"]
                compiled = unit_tokens(_run([*argv, "-E", str(src)]))
                if compiled != verifier:
                    raise _differ(f"{target}'s {lang} build of the {reading} unit is not the unit Frama-C's "
                                  f"{reading} {signedness} reading proves; its tokens less the verifier's:",
                                  compiled, verifier)
                # C, unlike C++, may not assume that a loop without side
                # effects ends, so at -O2 gcc keeps the shipped routine's
                # loops that g++ removes; -ffinite-loops grants C that
                # assumption, which the proved termination makes true.
                obj = scratch / f"{target}.{reading}.{lang}.o"
                _run([*argv, "-c", str(src), "-o", str(obj)])
                objects[lang] = _run([f"{cross}objdump", "-d", "-r", "-C", "--no-show-raw-insn", str(obj)])
            for fn in FUNCTIONS:
                c, cxx = instructions(objects["c11"], fn), instructions(objects["c++20"], fn)
                if not cxx or c != cxx:
                    raise _differ(f"{fn} as C11 and as C++20 differ on {target} ({reading}):", c, cxx)


def agreed():
    return ("Frama-C reads the unit that g++ -std=c++20 and gcc -std=c11 compile for x86-64 (char signed; "
            "also as the Debian package builds it, without NDEBUG), arm64 and s390x (char unsigned), token "
            "for token, shipped and observed, and the two give the same message_write and main on each "
            f"({' '.join(settings.ship_flags())})")
