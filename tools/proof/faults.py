"""Seeded faults.  Each file in tools/proof-faults/ seeds one fault.  Its
header says what it breaks (Seeds), which properties, by Frama-C's names,
must then fail the verdict (Expect: names; or "builds", for the builds
check; or "proves", for a change that keeps the contracts), which WP
selection tries them (Select, as -wp-prop takes it; absent, every
property), and, where the fault shows only there, its Reading and
Signedness; for "builds", Check names the part of the builds check that
must catch it (one of builds_check.PARTS; parse refuses a builds fault
without one).  Below the header, each "@@ replace FILE" block's text,
which must occur exactly once in FILE, is replaced by the "@@ with" block
after it."""

import re
from dataclasses import dataclass
from pathlib import Path

from .builds_check import PARTS


class FaultError(Exception):
    pass


@dataclass(frozen=True)
class Selection:
    reading: str
    signedness: str
    select: str  # "all" for the whole reading

    def __str__(self):
        return f"{self.reading} {self.signedness} {self.select}"


@dataclass(frozen=True)
class Fault:
    name: str
    seeds: str
    expect: tuple
    selection: Selection
    replacements: tuple  # (file, old text, new text)
    check: str = ""      # for "builds": the part of the check that must catch it

    @property
    def kind(self):
        """"proves", "builds", or "caught" by the named properties."""
        return self.expect[0] if self.expect in (("proves",), ("builds",)) else "caught"


def parse(name, text):
    header, _, body = text.partition("\n@@ replace ")
    fields = {}
    for line in header.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            fields[key] = value
    if "Expect" not in fields:
        raise FaultError("no Expect: line")
    blocks = re.split(r"^@@ replace (\S+)\n", "@@ replace " + body, flags=re.M)[1:]
    if not blocks:
        raise FaultError("no @@ replace block")
    replacements = []
    for file, block in zip(blocks[::2], blocks[1::2]):
        parts = re.split(r"^@@ with\n", block, maxsplit=1, flags=re.M)
        if len(parts) != 2:
            raise FaultError(f"a replace block of {file} without its @@ with")
        replacements.append((file, *parts))
    fault = Fault(name, fields.get("Seeds", ""), tuple(k.strip() for k in fields["Expect"].split(",")),
                  Selection(fields.get("Reading", "shipped"), fields.get("Signedness", "signed"),
                            fields.get("Select", "all")), tuple(replacements), fields.get("Check", ""))
    if fault.kind == "builds" and fault.check not in PARTS:
        raise FaultError(f"Check: {fault.check or '(none)'} names no part of the builds check; a builds fault names "
                         f"the one that must catch it: {', '.join(PARTS)}")
    if fault.kind != "builds" and fault.check:
        raise FaultError(f"Check: {fault.check} is for a builds fault, and this one expects {', '.join(fault.expect)}")
    return fault


def load(path):
    path = Path(path)
    return parse(path.stem, path.read_text())


def apply(fault, tree):
    """Makes FAULT's replacements in TREE's copy of the unit."""
    for file, old, new in fault.replacements:
        path = Path(tree) / file
        source = path.read_text()
        count = source.count(old)
        if count != 1:
            raise FaultError(f"in {file}, this text occurs {count} times, not once:\n{old}")
        path.write_text(source.replace(old, new))
