"""The builds check: the unit Frama-C reads is the unit every build that
ships a program compiles and links, with that build's own commands
(builds.py).  For each of them:
  - the unit's own lines, preprocessed by the build's command, hold the
    very tokens of Frama-C's preprocessing in the matching reading
    (shipped or observed, char signed or unsigned): every definition,
    include path and flag the build passes counts;
  - the unit's object as that command compiles it (C++20), and as the same
    command compiles the unit as C11 (the language Frama-C reads), hold
    the same sections, every one that holds code or data: the same
    instructions, the same bytes;
  - every word of the compile is one options.tsv allows, and every header
    it reads is the unit's own or a packaged header of the compiler's own
    system directories, the same one it reads without its other options
    (the compiler's dependency output);
  - every word of the program's link is one options.tsv allows, and every
    file the linker reads is the unit's object or a start-up file or
    library of the toolchain's that runtime.tsv allows (its own trace);
  - the program each build ships (installed, or in the .deb) is the one
    those commands link, byte for byte in all it loads, and holds no function,
    initialiser, finaliser or entry beyond the proved ones and the C
    runtime's (shipped.py), and the program a preset's workflow leaves
    once its tests ran is that one byte for byte.
Each preset is built as a user builds it, by its workflow in its own
binary directory, once every field of the presets file is one presets.tsv
allows (presets.py); each member the package's .debs ship is one
package-files.tsv lists, and is the input it comes from (package_files.py).
Besides, the annotations, being comments, change nothing the compilers see,
and the unit's files hold no line directive of their own, which would make
the check misplace the unit's lines."""

import base64
import difflib
import gzip
import json
import os
import re
import shlex
import subprocess
from dataclasses import dataclass, replace
from pathlib import Path

from debian import changelog
from shared import evidence

from . import (build_steps, builds, elf, framac, linkmap, options, package_files, presets, settings, shipped,
               toolchains)

LINE_MARKER = re.compile(r'^# [0-9]+ "(.*)"')
OWN_LINE_DIRECTIVE = re.compile(r"^\s*#\s*(line\b|[0-9])", re.M)
TOKEN = re.compile(r'\s*("(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|\w+|\S)')
ANNOTATION = re.compile(r"/\*@.*?\*/|//@[^\n]*", re.S)
DEPENDENCY_OPTIONS = ("-MD", "-MMD")
RENAMED_MAIN = "loop_ok_main"
DEPENDENCY_VALUE_OPTIONS = ("-MT", "-MF", "-MQ")


# The parts of the builds check, each the name a Disagreement carries and
# a builds fault's Check: line gives.
PARTS = ("presets", "tokens", "options", "headers", "objects", "build-steps", "tree", "inputs", "map", "shipped", "files",
         "builds")


class Disagreement(Exception):
    """What differs, in words, then the first lines of the difference;
    CHECK names the part of the check that found it (PARTS), for a seeded
    fault's Check: line."""

    def __init__(self, text, check="tokens"):
        if check not in PARTS:
            raise ValueError(f"{check!r} is no part of the builds check ({', '.join(PARTS)})")
        super().__init__(text)
        self.check = check


def unit_tokens(preprocessed, base, unit_files):
    """The tokens of the lines of a preprocessed text that come from the
    unit's own files (UNIT_FILES: their resolved paths; a line marker's
    file is read from BASE), one per item.  C11's assert.h defines
    static_assert as _Static_assert; the two are read as one."""
    tokens, on = [], False
    for line in preprocessed.splitlines():
        marker = LINE_MARKER.match(line)
        if marker:
            on = (Path(base) / marker.group(1)).resolve() in unit_files
            continue
        if on:
            tokens += ["static_assert" if t == "_Static_assert" else t for t in TOKEN.findall(line)]
    return tokens


def instructions(objdump_text):
    """The instructions of objdump -d -r -C output, function by function,
    addresses and symbol names normalised so that C and C++ objects
    compare."""
    lines = []
    for line in objdump_text.splitlines():
        if re.match(r"^[0-9a-f]+ <", line):
            lines.append(re.sub(r"^[0-9a-f]+ <([^(>]*).*>:$", r"<\1>:", line))
        elif re.match(r"^\s+[0-9a-f]+:", line):
            line = re.sub(r"^[ \t]*[0-9a-f]+:[ \t]*", "", line)
            line = re.sub(r"\b(message_write_observe|message_write)\([^)]*\)", r"\1", line)
            line = re.sub(r" +# [0-9a-f]+ <[^>]*>$", "", line)
            line = re.sub(r"<[^<>]*\+0x[0-9a-f]+>$", "", line)
            lines.append(line.rstrip())
    return lines


def _run(argv, cwd=None, toolchain=toolchains.HOST):
    """ARGV's output, run by TOOLCHAIN's tools (toolchains.py)."""
    done = subprocess.run(toolchains.argv(argv, cwd, toolchain), cwd=cwd, capture_output=True, text=True,
                          env=builds.environment())
    if done.returncode:
        raise Disagreement(f"{' '.join(argv)} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def _differ(words, a, b, check="tokens"):
    diff = list(difflib.unified_diff(a, b, lineterm="", n=1))[2:22]
    return Disagreement("\n".join([words, *diff]), check)


def _without_output(argv):
    """A compile command less its output, its -c and its dependency files."""
    out, args = [], iter(argv)
    for a in args:
        if a in ("-o", *DEPENDENCY_VALUE_OPTIONS):
            next(args, None)
        elif a not in ("-c", *DEPENDENCY_OPTIONS):
            out.append(a)
    return out


def as_c11(argv, source):
    """The same compile, of the unit read as C11: the C compiler of the
    same toolchain, -std=c11, and -ffinite-loops.  C, unlike C++, may not
    assume that a loop without side effects ends, so at -O2 gcc keeps the
    shipped routine's loops that g++ removes; -ffinite-loops grants C that
    assumption, which the proved termination makes true."""
    compiler = re.sub(r"(?:g\+\+|c\+\+)(-[0-9]+)?$", r"gcc\1", argv[0])
    rest = [a for a in argv[1:] if not a.startswith("-std=") and a != source]
    return [compiler, "-std=c11", *rest, "-x", "c", "-ffinite-loops", source]


def sections(objdump, obj, toolchain=toolchains.HOST):
    """The object's sections that hold code or data: {name: (flags, code
    as instructions or data as bytes and relocations)}."""
    found = {}
    lines = _run([objdump, "-h", str(obj)], toolchain=toolchain).splitlines()
    for head, flags in zip(lines, lines[1:]):
        m = re.match(r"^\s*[0-9]+ (\S+)\s+([0-9a-f]+)", head)
        if not m or "ALLOC" not in flags:
            continue
        name, size = m.groups()
        if "CODE" in flags:
            body = instructions(_run([objdump, "-d", "-r", "-C", "--no-show-raw-insn", "-j", name, str(obj)],
                                     toolchain=toolchain))
        elif "CONTENTS" in flags:
            dump = _run([objdump, "-s", "-r", "-C", "-j", name, str(obj)], toolchain=toolchain).splitlines()[3:]
            body = [re.sub(r"\b(message_write_observe|message_write)\([^)]*\)", r"\1", l) for l in dump]
        else:
            body = [f"{size} bytes"]
        found[name] = (flags.strip(), size, body)
    return found


def dependencies(make_rule):
    """The files of a dependency rule as the compiler writes it (-M)."""
    return make_rule.replace("\\\n", " ").partition(":")[2].split()


def search_list(verbose):
    """The directories of the "#include <...>" search list that -v prints."""
    lines = verbose.splitlines()
    try:
        start = lines.index("#include <...> search starts here:")
        end = lines.index("End of search list.", start)
    except ValueError:
        raise Disagreement("the compiler printed no #include search list for -v") from None
    return [os.path.realpath(l.strip()) for l in lines[start + 1:end]]


def values(tree, c):
    """What each placeholder of options.tsv stands for in compile or
    link C."""
    tree = Path(tree)
    machine = _run([f"{c.cross}gcc", "-dumpmachine"], toolchain=c.toolchain).strip()
    musl = re.sub(r"-gnu$", "-musl", machine)
    v = {"tree": [tree], "source": [tree / settings.UNIT], "unit_dir": [tree / settings.UNIT_DIR],
         "musl_include": [f"/usr/include/{musl}"], "musl_lib": [f"/usr/lib/{musl}"]}
    if getattr(c, "reading", "shipped") == "observed":
        v["object"], v["tests_dir"] = [builds.OBSERVED_OBJECT], [tree / "tests"]
    else:
        v["object"] = [builds.PROGRAM_OBJECT]
    return v


def check_options(c, values_, allowed):
    """Every word of compile C is allowed (VALUES_: what options.tsv's
    placeholders stand for in it), and each definition is one Frama-C's
    matching reading is given too.  Returns the judged words."""
    try:
        judged = options.judge(list(c.argv), "compile", values_, allowed, c.toolchain)
    except options.NotAllowed as e:
        raise Disagreement(f"{c.where}'s compile of the {c.reading} unit: {e}", "options") from None
    given = framac.macros(c.reading, c.signedness)
    for words, a in judged:
        if a.kind == "verifier" and words[0] not in given:
            raise Disagreement(f"{c.where}'s compile of the {c.reading} unit passes {words[0]}, which Frama-C's "
                               f"{c.reading} {c.signedness} reading is not given ({' '.join(given)})", "options")
        if a.kind == "renamed" and c.reading != "observed":
            raise Disagreement(f"{c.where}'s program is compiled with {words[0]}, which renames its entry", "options")
    return judged


def packaged(paths):
    """Which of PATHS a Debian package installed (dpkg-query's status),
    asked once a run for each set: the faults' builds checks ask again
    of the same system headers."""
    key = tuple(sorted(paths))
    if key not in _PACKAGED:
        def owned(p):
            return subprocess.run(["dpkg-query", "-S", p], capture_output=True).returncode == 0
        if subprocess.run(["dpkg-query", "-S", *key], capture_output=True).returncode == 0:
            _PACKAGED[key] = {p: True for p in key}
        else:
            _PACKAGED[key] = {p: owned(p) for p in key}
    return dict(_PACKAGED[key])


_PACKAGED = {}


# The kinds of options.tsv's words that say where the headers are and which
# are read: a compile with these alone must read the same headers.
HEADER_KINDS = ("language", "include", "system", "verifier", "renamed")


@dataclass(frozen=True)
class CompileFacts:
    """What the tools say of one compile of the unit, gathered by
    compile_facts for judge_build.  A fact a tool could not give holds the
    Disagreement it failed with, raised where the judgment needs it."""
    compile: builds.Compile
    values: object          # what options.tsv's placeholders stand for in it
    read: object = None     # the headers it reads (-M), where the build did not report them
    bare: object = None     # the headers it reads with its HEADER_KINDS words alone
    system: object = None   # the compiler's own system directories (-v)
    owners: object = None   # {resolved header: whether a Debian package installed it}
    preprocessed: object = ""   # its -E output
    objects: object = None  # {"C++20": sections, "C11": sections} of the unit's object


@dataclass(frozen=True)
class BuildFacts:
    compiles: tuple         # CompileFacts, each reading's
    link: tuple             # the link of loop_ok, as its argv
    link_values: object     # what options.tsv's placeholders stand for in it
    toolchain: str = toolchains.HOST  # the Debian release whose toolchain built it


def _fact(value):
    if isinstance(value, Disagreement):
        raise value
    return value


def _attempt(run, *args, **kw):
    try:
        return run(*args, **kw)
    except Disagreement as d:
        return d


def compile_facts(c, tree, allowed, unit_files, scratch):
    """Runs the tools on compile C: its placeholders' values, the headers
    it reads with and without its other options, the compiler's system
    directories, which headers are packaged, its preprocessing, and its
    object compiled as C++20 and as C11."""
    unit = next(f for f in unit_files if f.name == "loop_ok.cpp")
    values_ = _attempt(values, tree, c)
    facts = {"values": values_}
    if c.headers is None:
        compiler = c.argv[0]
        read = _attempt(lambda: dependencies(_run([*_without_output(c.argv), "-M"], cwd=c.directory)))
        try:
            judged = options.judge(list(c.argv), "compile", _fact(values_), allowed, c.toolchain)
        except (options.NotAllowed, Disagreement):
            judged = None       # the judgment refuses the compile's words first
        if judged is not None and not isinstance(read, Disagreement):
            system_words = [w for words, a in judged if a.kind == "system" for w in words]
            bare = [compiler, *(w for words, a in judged if a.kind in HEADER_KINDS for w in words), str(unit), "-M"]
            facts["bare"] = _attempt(lambda: dependencies(_run(bare, cwd=c.directory)))
            facts["system"] = _attempt(search_list, subprocess.run(
                [compiler, *system_words, "-x", "c++", "-E", "-v", "-o", "/dev/null", "/dev/null"],
                capture_output=True, text=True, env=builds.environment()).stderr)
            others = [h for h in read if Path(c.directory, h).resolve() not in unit_files]
            facts["owners"] = packaged([os.path.realpath(Path(c.directory, h)) for h in others]) if others else {}
        facts["read"] = read
    facts["preprocessed"] = _attempt(_run, [*_without_output(c.argv), "-E"], cwd=c.directory, toolchain=c.toolchain)
    source = next(a for a in c.argv if Path(c.directory, a).resolve() == unit)
    tag = re.sub(r"[^a-z0-9]+", "-", f"{c.where} {c.reading}")

    def objects():
        found = {}
        for lang, argv in (("C++20", _without_output(c.argv)), ("C11", as_c11(_without_output(c.argv), source))):
            obj = Path(scratch) / f"{tag}.{lang}.o"
            _run([*argv, "-c", "-o", str(obj)], cwd=c.directory, toolchain=c.toolchain)
            found[lang] = sections(f"{c.cross}objdump", obj, c.toolchain)
        return found
    facts["objects"] = _attempt(objects)
    return CompileFacts(c, **facts)


def build_facts(compiles, link, tree, allowed, unit_files, scratch):
    """The facts of one build: its unit's COMPILES and its LINK argv."""
    toolchain = compiles[0].toolchain
    return BuildFacts(tuple(compile_facts(c, tree, allowed, unit_files, scratch) for c in compiles), tuple(link),
                      _attempt(link_values, tree, link, toolchain), toolchain)


def check_headers(f, judged, unit_files):
    """Every header compile F.compile reads is the unit's own, or a
    packaged header under the compiler's own system directories, and the
    same header the compile reads with none of its options but those that
    say where the headers are and which are read (language, include,
    system, the definitions)."""
    c = f.compile
    if c.headers is None:
        read = _fact(f.read)
        if sorted(_fact(f.bare)) != sorted(read):
            raise _differ(f"{c.where}'s compile of the {c.reading} unit reads other headers than the same compile "
                          "without its other options:", sorted(f.bare), sorted(read), "headers")
        system = _fact(f.system)
        headers = [(f.owners.get(os.path.realpath(Path(c.directory, h)), False), h) for h in read]
    else:
        headers, system = list(c.headers), list(c.include_dirs)
    system = [d.rstrip("/") + "/" for d in system]
    for owned, h in headers:
        path = Path(c.directory, h).resolve()
        if path in unit_files:
            continue
        if not any(str(path).startswith(d) for d in system):
            raise Disagreement(f"{c.where}'s compile of the {c.reading} unit reads {h}, which is neither the "
                               f"unit's own file nor a header of the compiler's system directories "
                               f"({', '.join(system)})", "headers")
        if not owned:
            raise Disagreement(f"{c.where}'s compile of the {c.reading} unit reads {h}, which no Debian package "
                               "installed", "headers")


def check_link(link, runtime):
    """The program's link, whose words judge_build has allowed: every file
    it reads allowed, and each program shipped from it the one it makes,
    holding nothing but the proved code and the C runtime's.  Returns what
    was tied."""
    where = f"{link.where}'s link of loop_ok"
    try:
        shipped.judge_inputs(link.where, link.inputs, builds.PROGRAM_OBJECT, link.library_dirs, runtime)
        rebuilt = elf.parse(link.rebuilt, f"{link.where}'s program rebuilt from its checked commands")
        shipped.judge_program(f"{link.where}'s program rebuilt from its checked commands", rebuilt, rebuilt, runtime)
        try:
            shipped.judge_map(f"{link.where}'s program rebuilt from its checked commands", rebuilt,
                              linkmap.parse(link.map), builds.PROGRAM_OBJECT, runtime)
        except linkmap.NotAMap as e:
            raise shipped.NotAccounted(f"{where}: {e}") from None
        tied = []
        for what, data in link.left:
            shipped.same_bytes(what, data, link.rebuilt)
            tied.append(f"{what}: byte for byte what {where} makes")
        for what, program, symbols in link.shipped:
            p = elf.read(program)
            build_id = shipped.judge_program(what, p, elf.read(symbols) if symbols else p, runtime)
            shipped.same_image(what, p, rebuilt)
            tied.append(f"{what}: every byte it loads ({sum(s.size for s in p.loaded):,} in "
                        f"{len(p.loaded)} sections) as {where} makes it (build ID {build_id})")
        return tied
    except shipped.NotInput as e:
        raise Disagreement(str(e), "inputs") from None
    except shipped.NotAccounted as e:
        raise Disagreement(str(e), "map") from None
    except (shipped.NotShipped, elf.NotElf) as e:
        raise Disagreement(str(e), "shipped") from None


def link_values(tree, argv, toolchain=toolchains.HOST):
    """What options.tsv's placeholders stand for in the link ARGV."""
    return values(tree, builds.Compile("the link", "shipped", "", _cross(argv[0]), Path(tree), tuple(argv),
                                       toolchain=toolchain))


def link_options(where, argv, values_, allowed, toolchain=toolchains.HOST):
    try:
        return options.judge(list(argv), "link", values_, allowed, toolchain)
    except options.NotAllowed as e:
        raise Disagreement(f"{where}'s link of loop_ok: {e}", "options") from None


def _cross(compiler):
    m = re.match(r"(?:.*/)?((?:aarch64|s390x)-linux-gnu-)", compiler)
    return m.group(1) if m else ""


def check_compile(f, verifier, unit_files):
    """The unit as compile F.compile preprocesses it holds the tokens
    Frama-C's matching reading proves, and its object as C++20 holds the
    same sections, instruction for instruction and byte for byte, as the
    same command compiling it as C11."""
    c = f.compile
    compiled = unit_tokens(_fact(f.preprocessed), c.directory, unit_files)
    # The tests' library renames the entry, so that tests can link the unit
    # and call it; Frama-C reads it as main.  That one name, and only where
    # the build defines it so, is read back.
    if c.reading == "observed" and f"-DLOOP_OK_MAIN={RENAMED_MAIN}" in c.argv:
        compiled = ["main" if t == RENAMED_MAIN else t for t in compiled]
    expected = verifier[c.reading, c.signedness]
    if compiled != expected:
        raise _differ(f"{c.where}'s build of the {c.reading} unit is not the unit Frama-C's {c.reading} "
                      f"{c.signedness} reading proves; its tokens less the verifier's:", compiled, expected)
    objects = _fact(f.objects)
    cxx, c11 = objects["C++20"], objects["C11"]
    if sorted(cxx) != sorted(c11):
        raise _differ(f"the unit as C11 and as C++20 holds other sections in {c.where} ({c.reading}):",
                      sorted(c11), sorted(cxx), "objects")
    for name in sorted(cxx):
        if cxx[name] != c11[name]:
            raise _differ(f"the unit's {name} as C11 and as C++20 differ in {c.where} ({c.reading}):",
                          [*c11[name][:2], *c11[name][2]], [*cxx[name][:2], *cxx[name][2]], "objects")


def same_unit(a, b):
    """Whether trees A and B hold the same files in the unit's directory,
    the only part of a tree Frama-C reads."""
    def files(root):
        d = Path(root) / settings.UNIT_DIR
        return {p.relative_to(d): p.read_bytes() for p in sorted(d.rglob("*")) if p.is_file()}
    return files(a) == files(b)


@dataclass(frozen=True)
class Judged:
    """What judging one build found: each of its commands' words as the
    allowed lists classify them, for the page."""
    classified: tuple


def judge_build(facts, verifier, allowed, unit_files):
    """One build that ships a program, a preset's or the package's, from
    its FACTS (build_facts): every word of its unit's compiles and of its
    link of loop_ok allowed, every header the unit's own or packaged, and
    each compile the unit Frama-C reads (VERIFIER: its tokens by reading
    and signedness), the same as C11 and as C++20.  Pure: raises
    Disagreement naming the build and the part; returns what it Judged."""
    where = facts.compiles[0].compile.where
    classified = []
    for f in facts.compiles:
        c = f.compile
        judged = check_options(c, _fact(f.values), allowed)
        classified.append({"where": f"{c.where}, the {c.reading} unit's compile",
                           "words": [(" ".join(w), a.kind) for w, a in judged]})
        check_headers(f, judged, unit_files)
    classified.append({"where": f"{where}, the link of loop_ok",
                       "words": [(" ".join(w), a.kind) for w, a in link_options(
                           where, facts.link, _fact(facts.link_values), allowed, facts.toolchain)]})
    for f in facts.compiles:
        check_compile(f, verifier, unit_files)
    return Judged(tuple(classified))


# What a preset's `cmake --install` may put in its prefix.
INSTALLED = ("bin/loop_ok", "share/man/man1/loop_ok.1")
# Where the package's build may write in its own tree (regular
# expressions on the path from the tree's top), each with what writes it.
# Any other file it adds, and any file of the source package it changes or
# removes, fails.
BUILD_OUTPUTS = (
    r"obj-[a-z0-9_]+-linux-gnu[a-z0-9_]*/.*",  # CMake's build directory, which dh_auto_configure names
    r"debian/\.debhelper/.*",                  # debhelper's own state and the -dbgsym package's tree
    r"debian/loop-ok/.*",                       # the package's tree, dh_auto_install's destination
    r"debian/files",                            # dh_gencontrol's list of the packages built
    r"debian/loop-ok\.substvars",              # dh_shlibdeps' dependencies, for dh_gencontrol
    r"debian/debhelper-build-stamp",            # dh's record of the sequence run
    r"debian/loop-ok\.debhelper\.log",         # debhelper's log of the commands run for the package
)
# What a build for another Debian release than the source's changes in its
# tree besides: sbuild puts a binary-only entry on top of debian/changelog
# (--append-to-version), which CMake reads for the manual page's version.
# rebuild-program prints the file as the build left it, which must be the
# source's with that one entry on top (binary_only_entry).  The program is
# still tied to the pristine source: rebuild-program links it again from
# the source package as unpacked, and the .deb's must load the same bytes.
BINARY_ONLY_CHANGES = (r"debian/changelog",)


class Written(builds.BuildError):
    """A build wrote where the checks had read: the tree outside its build
    directory, or a precompiled header."""


def judge_passed(run):
    """Workflow RUN's tests passed."""
    if run.failed:
        raise builds.BuildError(run.failed)


def judge_workflow(run, tree, signedness, cross):
    """The unit's compiles and the link of loop_ok in workflow RUN, once
    configured, and every other command of its build and install allowed
    by name: (compiles, link)."""
    tree = Path(tree)
    found = builds._unit_compiles(run.where, signedness, cross,
                           [(run.build, part) for line in run.install for part in build_steps.parts(line)],
                           (tree / settings.UNIT).resolve())
    link = builds._link_part(run.program_commands[-1])
    allowed = build_steps.read(toolchain=evidence.SOURCE_DIST.codename)
    paths = {"build": run.build.resolve(), "tree": tree.resolve()}
    judge_steps(run.where, run.program_commands, run.install, run.scripts, found, link, paths, allowed)
    build_steps.judge_steps(run.where, run.targets, [*(list(c.argv) for c in found), link], paths, allowed)
    return found, link


def judge_left(run, tree, besides, before, found):
    """What workflow RUN left once built, tested and installed: every
    command ninja's log shows it ran one of those judged; TREE as it was
    BEFORE outside the presets' binary directories BESIDES, with no
    precompiled header where the compiles FOUND look for headers; and
    its install puts INSTALLED alone in its prefix."""
    build_steps.judge_log(run.where, run.ran, [*run.targets, *run.install])
    dirs = [d for c in found for d in builds.search_dirs(c.argv, c.directory)]
    judge_tree(run.where, before, builds.tree_state(tree, *besides), builds.precompiled([tree, *dirs], besides))
    if sorted(run.installed) != sorted(INSTALLED):
        raise builds.BuildError(f"{run.where}'s install puts {', '.join(run.installed) or 'nothing'} in its prefix, "
                                f"not {' and '.join(INSTALLED)}")


def judge_tree(where, before, after, precompiled):
    """After WHERE's build: the tree holds AFTER exactly what it held
    BEFORE (tree_state(), outside the build directories), and PRECOMPILED,
    the precompiled headers in it or where the compiler looks for headers,
    is empty: the compiler would read one in place of a header's text."""
    added, removed = sorted(set(after) - set(before)), sorted(set(before) - set(after))
    changed = [k for k in sorted(set(after) & set(before)) if after[k] != before[k]]
    if added or removed or changed:
        raise Written(f"{where}'s build writes outside its build directory: " + "; ".join(filter(None, (
            added and f"added {', '.join(added[:10])}", removed and f"removed {', '.join(removed[:10])}",
            changed and f"changed {', '.join(changed[:10])}"))) + ", so what it compiled is not what was checked")
    if precompiled:
        raise Written(f"{where}: {precompiled[0]} is a precompiled header, which the compiler would read in place "
                      "of the header's text that the checks read")


def judge_steps(where, program, install, scripts, compiles, link, values, allowed):
    """What ninja runs to make the program (PROGRAM, its lines) is CMake's
    no-op and the checked compile and link alone; what it runs to install
    it (INSTALL), and every command of the install scripts (SCRIPTS,
    {path: text}), is what build-steps.tsv allows."""
    shipped = [list(c.argv) for c in compiles if c.reading == "shipped"]
    for line in program:
        for part in build_steps.parts(line):
            if part != [":"] and part not in [*shipped, link]:
                raise build_steps.NotAllowedStep(f"{where}: ninja runs {shlex.join(part)} to make loop_ok, which is "
                                           "neither the program's checked compile nor its checked link")
    build_steps.judge_steps(where, install, [*(list(c.argv) for c in compiles), link], values, allowed)
    build_steps.judge_scripts(where, scripts, values, allowed)


def judge_build_tree(where, rebuilt, binary_only=None):
    """What the package's build left in its own tree, as rebuild-program
    saw it there: no precompiled header anywhere the compiler looks for
    headers, and no file of the source package changed or removed, or
    added but where the build writes its own (BUILD_OUTPUTS); for
    another release's build, BINARY_ONLY, changed but as sbuild changes
    it (BINARY_ONLY_CHANGES, binary_only_entry)."""
    for path in rebuilt["precompiled"]:
        raise Written(f"{where}: {path} is a precompiled header, which the compiler would read in place of "
                      "the header's text that the checks read")
    for what, path, *content in rebuilt["built"]:
        path = path.removeprefix("./")
        if what == "added" and any(re.fullmatch(p, path) for p in BUILD_OUTPUTS):
            continue
        if binary_only and what == "changed" and any(re.fullmatch(p, path) for p in BINARY_ONLY_CHANGES):
            binary_only_entry(where, path, content[0] if content else None, binary_only)
            continue
        raise Written(f"{where}: the build {what} {path} in its tree, which is not where it may write "
                      f"(tools/proof/builds_check.py's BUILD_OUTPUTS), so what it compiled is not what was checked")


def binary_only_entry(where, path, content, expected):
    """CONTENT (gzip, base64), PATH as the build left it, must be the
    source's debian/changelog with one entry on top: EXPECTED's version
    and distribution, marked binary-only, as sbuild writes it."""
    if content is None:
        raise Written(f"{where}: the build changed {path}, and rebuild-program did not print what it holds")
    text = gzip.decompress(base64.b64decode(content)).decode(errors="replace")
    entry = text.removesuffix(expected.source_changelog)
    blocks = list(changelog.Changelog(entry)) if entry != text else []
    block = blocks[0] if len(blocks) == 1 else None
    if block is None or (str(block.version), block.distributions, block.other_pairs.get("binary-only")) != (
            expected.version, expected.distribution, "yes"):
        found = "not the source's with an entry on top" if entry == text else f"{len(blocks)} entries on top"
        raise Written(f"{where}: the build changed {path} beyond one binary-only entry of version "
                      f"{expected.version} for {expected.distribution} on top of the source's ({found}"
                      + (f": {block.version} for {block.distributions}, binary-only="
                         f"{block.other_pairs.get('binary-only')}" if block else "") + ")")


def judge_package(b, listed, tree):
    """One of the package's builds, as builds.package() gathered it, B:
    one link of loop_ok in its log; what it left in its tree and every
    step and install script of its, as rebuild-program saw them, allowed
    (judge_build_tree, judge_steps); every command ninja ran one of those;
    rebuild-program's commands those its log shows; its .deb ships the
    program, its -dbgsym one .debug file, and every member of each is one
    package-files.tsv lists, with its mode and input.  Its compiles, the
    shipped one with the headers and include directories rebuild-program
    saw it read, and its Link.  TREE is the build directory sbuild names
    <<PKGBUILDDIR>>."""
    if len(b.links) != 1:
        raise builds.BuildError(f"{b.log} shows {len(b.links)} links of loop_ok, not one")
    link, rebuilt = builds._link_part(b.links[0]), b.rebuilt
    judge_build_tree(b.where, rebuilt, b.binary_only)
    allowed = build_steps.read(toolchain=b.dist.codename)
    judge_steps(b.where, rebuilt["program-step"], rebuilt["step"], builds.scripts_of(rebuilt, tree), b.found, link,
                {"build": Path(rebuilt["directory"]), "tree": tree}, allowed)
    build_steps.judge_ran(b.where, b.lines, rebuilt["step"], allowed)
    compile_ = next(c for c in b.found if c.reading == "shipped")
    if shlex.split(rebuilt["compile"]) != list(compile_.argv) or builds._link_part(rebuilt["link"]) != link:
        raise builds.BuildError(f"{b.where}: the commands rebuild-program ran again are not the ones its log shows "
                                "ninja ran")
    if b.program is None:
        raise builds.BuildError(f"{b.deb.name} ships no /usr/bin/loop_ok")
    if len(b.symbols) != 1:
        raise builds.BuildError(f"{b.dbgsym.name} holds {len(b.symbols)} .debug files, not one")
    for name, f in ((settings.PACKAGE, b.deb), (f"{settings.PACKAGE}-dbgsym", b.dbgsym)):
        package_files.judge(f.name, name, b.members[name], listed, b.inputs, b.arch,
                            (b.binary_only.version, b.binary_only.distribution) if b.binary_only else None)
    compiles = [c if c.reading != "shipped" else replace(
        c, headers=tuple((owner == "packaged", path) for owner, path in rebuilt["header"]),
        include_dirs=tuple(rebuilt["include-dir"])) for c in b.found]
    return compiles, builds.Link(
        b.where, tree, tuple(link), tuple(rebuilt["input"]), tuple(sorted(set(rebuilt["library-dir"]))),
        base64.b64decode(rebuilt["program"]), gzip.decompress(base64.b64decode(rebuilt["map"])).decode(),
        ((f"{b.deb.name}'s /usr/bin/loop_ok", b.program, b.program.with_name("loop_ok.debug")),), b.dist.codename)


def judged_presets(tree):
    """The tree's presets file, once presets.tsv has allowed every field
    of it; NotAllowedPreset otherwise."""
    tree = Path(tree)
    try:
        document = json.loads((tree / presets.FILE).read_text())
    except (OSError, ValueError) as e:
        raise presets.NotAllowedPreset(f"{presets.FILE} cannot be read as JSON: {e}") from None
    presets.judge(document, presets.read(), (tree / presets.USER_FILE).exists())
    return document


def check(tree, verifier_text, package_logs, read_in=None):
    """Raises Disagreement, naming the build, language and reading, unless
    every build that ships a program compiles and links what Frama-C read.
    VERIFIER_TEXT maps (reading, signedness) to Frama-C's preprocessing of
    the unit, run in READ_IN (TREE, or a tree whose unit's files are the
    same); PACKAGE_LOGS is tools/debian-package's logs, or None to leave
    the package's builds out.  Returns what was checked: the builds, the
    programs tied to their links, and each command's words classified."""
    tree = Path(tree).resolve()
    unit = tree / settings.UNIT_DIR
    unit_files = {(unit / f).resolve() for f in settings.UNIT_FILES}
    read_in = Path(read_in or tree).resolve()
    if not same_unit(tree, read_in):
        raise ValueError(f"Frama-C read the unit in {read_in}, whose unit differs from {tree}'s")
    read_files = {(read_in / settings.UNIT_DIR / f).resolve() for f in settings.UNIT_FILES}
    for f in sorted(unit_files):
        m = OWN_LINE_DIRECTIVE.search(f.read_text())
        if m:
            line = f.read_text()[:m.start()].count("\n") + 1
            raise Disagreement(f"{f.relative_to(tree)}:{line} holds a line directive of its own, which would "
                               "make the compilers and the verifier misplace the unit's lines", "tokens")
    scratch = tree / "builds-check"
    bare = scratch / "bare"
    bare.mkdir(parents=True, exist_ok=True)
    for f in unit.iterdir():
        (bare / f.name).write_text(ANNOTATION.sub("", f.read_text()))
    for reading in ("shipped", "observed"):
        defs = ["-DMESSAGE_WRITE_OBSERVE"] if reading == "observed" else []
        annotated = _run(["g++", "-std=c++20", "-E", "-P", *defs, f"-I{unit}", str(tree / settings.UNIT)])
        plain = _run(["g++", "-std=c++20", "-E", "-P", *defs, f"-I{bare}", str(bare / "loop_ok.cpp")])
        if annotated != plain:
            raise _differ(f"the proof annotations change what the compiler sees ({reading}):",
                          plain.splitlines(), annotated.splitlines())
    verifier = {k: unit_tokens(v, read_in, read_files) for k, v in verifier_text.items()}
    try:
        allowed, runtime = options.read(), shipped.read()
    except (options.NotAllowed, shipped.NotShipped) as e:
        raise Disagreement(str(e), "builds") from None
    compiles, links, classified, tied = [], [], [], []
    try:
        document = judged_presets(tree)
        # Each preset is built where a user builds it, its own binary
        # directory in the tree, which alone its build may write.
        binaries = {p: presets.binary_dir(document, p, tree) for p, _, _ in builds.PRESETS}
        before = builds.tree_state(tree, *binaries.values())
        # Every preset's commands are judged before anything is built with
        # them; then each is built and tested, and what it left judged.
        configured = []
        for preset, signedness, cross in builds.PRESETS:
            run = builds.configure(tree, preset, binaries[preset], presets.build_targets(document, preset))
            found, link = judge_workflow(run, tree, signedness, cross)
            facts = build_facts(found, link, tree, allowed, unit_files, scratch)
            classified += judge_build(facts, verifier, allowed, unit_files).classified
            configured.append((preset, run, found, link))
        for preset, run, found, link in configured:
            run = builds.build_and_test(run, tree, preset)
            judge_left(run, tree, binaries.values(), before, found)
            tied += check_link(builds.rebuild(run, tree, found, link), runtime)
            judge_passed(run)
            compiles += found
        judge_tree("the presets", before, builds.tree_state(tree, *binaries.values()),
                   builds.precompiled([tree, *builds.SYSTEM_HEADER_DIRS], binaries.values()))
        if package_logs is not None:
            for r in evidence.DISTS:
                if r != evidence.SOURCE_DIST:
                    toolchains.use(package_logs, r, tree)
            listed = package_files.read()
            for b in builds.package(tree, package_logs, scratch / "package", binaries["default"]):
                own, link = judge_package(b, listed, tree)
                facts = build_facts(own, link.argv, tree, allowed, unit_files, scratch)
                classified += judge_build(facts, verifier, allowed, unit_files).classified
                compiles, links = compiles + own, links + [link]
    except presets.NotAllowedPreset as e:
        raise Disagreement(str(e), "presets") from None
    except package_files.NotListed as e:
        raise Disagreement(str(e), "files") from None
    except Written as e:
        raise Disagreement(str(e), "tree") from None
    except build_steps.NotAllowedStep as e:
        raise Disagreement(str(e), "build-steps") from None
    except (builds.BuildError, toolchains.NoRoot) as e:
        raise Disagreement(str(e), "builds") from None
    tied += [t for link in links for t in check_link(link, runtime)]
    workflows = [str(binaries[p].relative_to(tree)) for p, _, _ in builds.PRESETS]
    return sorted({c.where for c in compiles}), tied, classified, workflows
