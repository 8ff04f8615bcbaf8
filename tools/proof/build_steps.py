"""Every step of a build that ships the program, allowed by name: each
command ninja runs to make and install it, and each command of the install
script CMake generates.  The unit's compiles and the program's link are
judged word by word by options.tsv; every other step's program and words,
and every command an install script runs, must be one that build-steps.tsv lists
with the reason it is safe, and anything else fails.  Nothing here runs a
tool; builds.py calls judge_steps and judge_scripts on what a build holds."""

import itertools
import re
import shlex
import struct
from dataclasses import dataclass
from pathlib import Path

import tsv
from shared import evidence

ALLOWED = Path(__file__).resolve().parent / "build-steps.tsv"
PLACEHOLDER = re.compile(r"\{([a-z_]+)\}")
TOOLCHAINS = ("any", *(r.codename for r in evidence.DISTS))
# The words of a CMake script: blanks, a comment, a quoted argument, a
# parenthesis, an unquoted word; and the bracket argument or comment that
# is refused.
TOKEN = re.compile(r'\s+|#\[=*\[|#.*|"(?:\\.|[^"\\])*"|\[=*\[|[()]|[^\s()"#]+')
BRACKET = re.compile(r"#?\[=*\[")


class NotAllowedStep(Exception):
    pass


@dataclass(frozen=True)
class AllowedStep:
    kind: str       # "program:NAME", NAME (a word NAME's program may take) or "script"
    pattern: str    # a regular expression; {build} and {tree} stand for the build's paths
    why: str
    toolchain: str = "any"  # the release whose toolchain alone runs it so, or any


def read(path=ALLOWED, toolchain=None):
    """The entries of PATH; given TOOLCHAIN, a Debian release's name, those
    that hold for a build with its tools."""
    entries = []
    for number, fields, line in tsv.rows(path):
        if len(fields) != 4 or not all(fields) or fields[2] not in TOOLCHAINS:
            raise NotAllowedStep(f"{path}:{number}: not 'kind<TAB>pattern<TAB>toolchain<TAB>why' with a known "
                                 f"toolchain ({', '.join(TOOLCHAINS)}): {line!r}")
        kind, pattern, chain, why = fields
        if toolchain is None or chain in ("any", toolchain):
            entries.append(AllowedStep(kind, pattern, why, chain))
    return entries


def _regex(pattern, values):
    """PATTERN with each placeholder the path VALUES gives it."""
    return re.compile(PLACEHOLDER.sub(lambda m: re.escape(str(values[m.group(1)])), pattern))


def parts(line):
    """The commands of one of ninja's lines, which joins them with &&."""
    return [list(words) for joint, words in itertools.groupby(shlex.split(line), lambda w: w == "&&") if not joint]


def judge_steps(where, lines, checked, values, allowed):
    """Each command of LINES (what ninja runs to make and install the
    program) is CMake's no-op ':', one of CHECKED (the argv lists the
    builds check judges: the unit's compiles, the program's link), or a
    program build-steps.tsv names with words it allows that program.  VALUES
    gives {build} and {tree}."""
    programs = [(a.kind.removeprefix("program:"), _regex(a.pattern, values)) for a in allowed
                if a.kind.startswith("program:")]
    for line in lines:
        for part in parts(line):
            if part == [":"] or part in checked:
                continue
            name = next((n for n, p in programs if p.fullmatch(part[0])), None)
            if name is None:
                raise NotAllowedStep(f"{where}: ninja runs {shlex.join(part)}, and {part[0]} is no program "
                                     "tools/proof/build-steps.tsv allows a step of the build to run")
            words = [_regex(a.pattern, values) for a in allowed if a.kind == name]
            i = 1
            while i < len(part):
                if any(" " in p.pattern and p.fullmatch(" ".join(part[i:i + 2])) for p in words):
                    i += 2
                elif any(p.fullmatch(part[i]) for p in words):
                    i += 1
                else:
                    raise NotAllowedStep(f"{where}: ninja runs {shlex.join(part)}, and {part[i]!r} is no word "
                                         f"tools/proof/build-steps.tsv allows its {name} step")


def commands(text):
    """Each command of a CMake script as (name, its arguments joined by
    one space).  A bracket argument or comment, which no generated install
    script holds, is refused rather than read."""
    words, at = [], 0
    while at < len(text):
        m = TOKEN.match(text, at)
        if m is None or BRACKET.match(m.group()):
            raise NotAllowedStep("not a script this check reads (a bracket argument, or a quotation never "
                                 f"closed): {text[at:].partition(chr(10))[0]!r}")
        if not m.group().isspace() and not m.group().startswith("#"):
            words.append(m.group())
        at = m.end()
    found, words = [], iter(words)
    for name in words:
        if name in ("(", ")") or next(words, None) != "(":
            raise NotAllowedStep(f"not a CMake command: {name!r} is not followed by its arguments")
        depth, arguments = 1, []
        for word in words:
            depth += (word == "(") - (word == ")")
            if not depth:
                break
            arguments.append(word)
        else:
            raise NotAllowedStep(f"the command {name} never ends")
        found.append((name.lower(), " ".join(arguments)))
    return found


def judge_scripts(where, scripts, values, allowed):
    """Each command of each install script, SCRIPTS {path: text}, is one
    that a "script" entry of build-steps.tsv allows, written NAME(ARGUMENTS)."""
    patterns = [_regex(a.pattern, values) for a in allowed if a.kind == "script"]
    for path, text in sorted(scripts.items()):
        try:
            found = commands(text)
        except NotAllowedStep as e:
            raise NotAllowedStep(f"{where}: its install script {path}: {e}") from None
        for name, arguments in found:
            if not any(p.fullmatch(f"{name}({arguments})") for p in patterns):
                raise NotAllowedStep(f"{where}: its install script {path} runs {name}({arguments}), which "
                                     "tools/proof/build-steps.tsv does not allow")


def judge_ran(where, ran, listed, allowed):
    """Each command a build's log shows ninja ran (RAN) is, word for word,
    one of those ninja lists to make and install the program (LISTED), or
    the line that stands for a step of CMake's own that build-steps.tsv names (a
    "description" entry)."""
    listed = [parts(line) for line in listed]
    descriptions = [re.compile(a.pattern) for a in allowed if a.kind == "description"]
    for line in ran:
        if parts(line) not in listed and not any(p.fullmatch(line.strip()) for p in descriptions):
            raise NotAllowedStep(f"{where}: its log shows ninja ran {line.strip()}, which is none of the commands "
                                 "ninja lists to make and install the program")


def command_hash(command):
    """What ninja's log records of a command it ran: MurmurHash64A of its
    text, with ninja's seed."""
    data = command.encode()
    m, r, mask = 0xC6A4A7935BD1E995, 47, (1 << 64) - 1
    h = (0xDECAFBADDECAFBAD ^ len(data) * m) & mask
    whole = len(data) - len(data) % 8
    for (k,) in struct.iter_unpack("<Q", data[:whole]):
        k = k * m & mask
        k = (k ^ k >> r) * m & mask
        h = (h ^ k) * m & mask
    if whole < len(data):
        h = (h ^ int.from_bytes(data[whole:], "little")) * m & mask
    h = (h ^ h >> r) * m & mask
    return h ^ h >> r


# The versions of ninja's log this check reads: the same five columns in
# each (start, end, mtime, output, command hash).
LOG_VERSIONS = ("# ninja log v5", "# ninja log v6")


def read_log(text):
    """(output, command hash) of each entry of a .ninja_log's TEXT."""
    lines = text.splitlines()
    if not lines or lines[0] not in LOG_VERSIONS:
        raise NotAllowedStep(f"ninja's log begins {lines[0] if lines else 'with nothing'!r}, not one of "
                             f"{', '.join(LOG_VERSIONS)}")
    entries = []
    for line in lines[1:]:
        fields = line.split("\t")
        if len(fields) != 5 or not re.fullmatch(r"[0-9a-f]{1,16}", fields[4]):
            raise NotAllowedStep(f"ninja's log holds {line!r}, which is not start, end, mtime, output and hash")
        entries.append((fields[3], int(fields[4], 16)))
    return tuple(entries)


def judge_log(where, ran, judged):
    """Each command ninja's log shows it ran (RAN, (output, hash) pairs) is
    one of the JUDGED lines, by the hash ninja records of its text: so no
    command ran that the steps check did not read."""
    known = {command_hash(line) for line in judged}
    for output, digest in ran:
        if digest not in known:
            raise NotAllowedStep(f"{where}: ninja's log shows it ran a command to make {output} that is none of "
                                 "the commands the steps check judged (by the hash ninja records of each)")
