"""The words a build may pass when it compiles the unit or links the
program: options.tsv lists every one that is allowed, with its class and
the reason it is safe, and anything else is refused.  Nothing here runs a
tool; builds.py and builds_check.py call judge() on each command they check."""

import re
from dataclasses import dataclass
from pathlib import Path

import tsv
from shared import evidence

ALLOWED = Path(__file__).resolve().parent / "options.tsv"
PHASES = ("compile", "link")
CLASSES = ("compiler", "input", "output", "language", "include", "system", "verifier", "renamed", "neutral")
PLACEHOLDER = re.compile(r"\{([a-z_]+)\}")
TOOLCHAINS = ("any", *(r.codename for r in evidence.DISTS))


class NotAllowed(Exception):
    pass


@dataclass(frozen=True)
class AllowedOption:
    phase: str
    word: str     # as written in the file, placeholders and all
    kind: str     # its class
    why: str
    toolchain: str = "any"  # the release whose toolchain alone may pass it, or any


def read(path=ALLOWED):
    entries = []
    for number, fields, line in tsv.rows(path):
        if (len(fields) != 5 or fields[0] not in (*PHASES, "both") or fields[2] not in CLASSES
                or fields[3] not in TOOLCHAINS or not fields[4]):
            raise NotAllowed(f"{path}:{number}: not 'phase<TAB>word<TAB>class<TAB>toolchain<TAB>why' with a known "
                             f"phase, class and toolchain ({', '.join(TOOLCHAINS)}): {line!r}")
        phase, word, kind, toolchain, why = fields
        entries.append(AllowedOption(phase, word, kind, why, toolchain))
    return entries


def _pattern(word, values):
    """The words WORD stands for, as a regular expression: a placeholder
    is any of the paths VALUES gives it, and a placeholder with no value
    in this build matches nothing."""
    parts, at = [], 0
    for m in PLACEHOLDER.finditer(word):
        parts.append(re.escape(word[at:m.start()]))
        choices = values.get(m.group(1), ())
        parts.append("(?:" + "|".join(re.escape(str(c)) for c in choices) + ")" if choices else "(?!)")
        at = m.end()
    parts.append(re.escape(word[at:]))
    return re.compile("".join(parts))


def judge(argv, phase, values, allowed, toolchain=evidence.SOURCE_DIST.codename):
    """Each word of ARGV, a compile's or a link's command by the Debian
    release TOOLCHAIN's tools, with the entry that allows it: [(words,
    AllowedOption)].  ARGV[0] must be a compiler entry.  Raises NotAllowed
    naming the first word no entry of PHASE for that toolchain allows.
    VALUES maps each placeholder to the paths it may stand for in this
    build."""
    entries = [(a, _pattern(a.word, values)) for a in allowed
               if a.phase in (phase, "both") and a.toolchain in ("any", toolchain)]
    found = []
    compiler = next((a for a, p in entries if a.kind == "compiler" and p.fullmatch(argv[0])), None)
    if compiler is None:
        raise NotAllowed(f"the compiler {argv[0]!r} is not one options.tsv allows")
    found.append(((argv[0],), compiler))
    i = 1
    while i < len(argv):
        pair = " ".join(argv[i:i + 2]) if i + 1 < len(argv) else None
        match = None
        if pair is not None:
            match = next((a for a, p in entries if " " in a.word and a.kind != "compiler" and p.fullmatch(pair)),
                         None)
        if match is not None:
            found.append((tuple(argv[i:i + 2]), match))
            i += 2
            continue
        match = next((a for a, p in entries if " " not in a.word and a.kind != "compiler" and p.fullmatch(argv[i])),
                     None)
        if match is None:
            # An option allowed with other arguments is named with this one.
            word = pair if pair and any(a.word.startswith(argv[i] + " ") for a, _ in entries) else argv[i]
            raise NotAllowed(f"{word!r} is not an option or input that tools/proof/options.tsv allows "
                             f"when the unit's program is {'compiled' if phase == 'compile' else 'linked'} "
                             f"by {toolchain}'s toolchain")
        found.append(((argv[i],), match))
        i += 1
    inputs = [w for w, a in found if a.kind == "input"]
    if phase == "compile" and len(inputs) != 1:
        raise NotAllowed(f"a compile of the unit reads {len(inputs)} inputs, not the unit alone")
    return found
