"""tools/hardening: what CI requires of the packaged program's hardening,
judged on the ELF files themselves (pyelftools), not on a report's text.

  tools/hardening OUTPUT_DIR [--object OBJECT]

The .deb of each Debian release (tools/shared/evidence.py's DISTS) for
this machine's architecture, in tools/debian-package's OUTPUT_DIR: its
/usr/bin/loop_ok must be a position-independent executable
whose relocations are read-only after start-up and bound at once (PIE,
RELRO, BIND_NOW); OBJECT, the program's own object, must be marked for
x86 control-flow protection (IBT and SHSTK).  The linked program is not
required to carry that mark: Debian 12's C start-up files carry none, and
the linker marks a program only when every input is marked.  Exit status
0 when all hold, 1 naming what does not, 2 for a usage error."""

import argparse
import io
import subprocess
import tarfile
from pathlib import Path

from elftools.elf.elffile import ELFFile

from shared import evidence, source

PROGRAM = "./usr/bin/loop_ok"
DF_BIND_NOW, DF_1_NOW, DF_1_PIE = 0x8, 0x1, 0x08000000
X86_IBT, X86_SHSTK = 0x1, 0x2


def program_facts(elf):
    """(e_type, segment types, DT_FLAGS, DT_FLAGS_1, has DT_BIND_NOW)."""
    dynamic = elf.get_section_by_name(".dynamic")
    tags = {t.entry.d_tag: t.entry.d_val for t in dynamic.iter_tags()} if dynamic else {}
    return (elf["e_type"], {s["p_type"] for s in elf.iter_segments()}, tags.get("DT_FLAGS", 0),
            tags.get("DT_FLAGS_1", 0), "DT_BIND_NOW" in tags)


def judge_program(facts):
    """What the program lacks of PIE, RELRO and BIND_NOW, by name."""
    e_type, segments, flags, flags_1, bind_now = facts
    lacks = []
    if e_type != "ET_DYN" or "PT_INTERP" not in segments or not flags_1 & DF_1_PIE:
        lacks.append("position-independent executable (ET_DYN with an interpreter, DF_1_PIE)")
    if "PT_GNU_RELRO" not in segments:
        lacks.append("read-only relocations (PT_GNU_RELRO)")
    if not (flags & DF_BIND_NOW or flags_1 & DF_1_NOW or bind_now):
        lacks.append("immediate binding (DF_BIND_NOW or DF_1_NOW)")
    return lacks


def x86_features(elf):
    """The GNU_PROPERTY_X86_FEATURE_1_AND bits of an ELF file's notes."""
    bits = 0
    for section in elf.iter_sections():
        if section["sh_type"] == "SHT_NOTE":
            for note in section.iter_notes():
                if note["n_type"] == "NT_GNU_PROPERTY_TYPE_0":
                    bits |= sum(p.pr_data for p in note["n_desc"] if p.pr_type == "GNU_PROPERTY_X86_FEATURE_1_AND")
    return bits


def judge_object(bits):
    return [name for name, bit in (("IBT", X86_IBT), ("SHSTK", X86_SHSTK)) if not bits & bit]


def deb_program(deb):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return tar.extractfile(PROGRAM).read()


def main(args):
    parser = argparse.ArgumentParser(prog="tools/hardening", description="The packaged program's hardening.")
    parser.add_argument("out", metavar="OUTPUT_DIR", help="tools/debian-package's output directory")
    parser.add_argument("--object", help="the program's own object, which must be marked for IBT and SHSTK")
    options = parser.parse_args(args)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    version = source.changelog("Version")
    failed = False
    for r in evidence.DISTS:
        deb = Path(options.out) / f"loop-ok_{version}{r.suffix}_{arch}.deb"
        try:
            lacks = judge_program(program_facts(ELFFile(io.BytesIO(deb_program(deb)))))
        except (OSError, subprocess.CalledProcessError, KeyError) as e:
            lacks = [f"its program, which cannot be read: {e}"]
        print(f"hardening: {deb.name}'s /usr/bin/loop_ok: " + ("PIE, read-only relocations and immediate binding"
                                                              if not lacks else f"lacks {'; '.join(lacks)}"))
        failed |= bool(lacks)
    if options.object:
        with open(options.object, "rb") as f:
            lacks = judge_object(x86_features(ELFFile(f)))
        print(f"hardening: {options.object}: " + ("marked for control-flow protection (IBT, SHSTK)" if not lacks
                                                 else f"not marked for {' and '.join(lacks)}"))
        failed |= bool(lacks)
    return 1 if failed else 0
