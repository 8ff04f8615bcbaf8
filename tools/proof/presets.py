"""The presets file, judged by what is allowed: every field each preset of
CMakePresets.json sets, with its value, must be one presets.tsv allows
that preset, and so must every field of the file itself.  A user builds
the program through these presets (`cmake --workflow --preset P`), so a
field nobody listed (an environment, a target, another binary directory,
a file CMake includes) would reach the user's build and not the check's
list.  Pure: the builds check reads the file and calls judge, then
binary_dir and build_targets on what it allowed."""

import json
from dataclasses import dataclass
from pathlib import Path

import tsv

ALLOWED = Path(__file__).resolve().parent / "presets.tsv"
FILE = "CMakePresets.json"
# CMake reads this one too, after the project's, where it is present.
USER_FILE = "CMakeUserPresets.json"
# Each kind of preset, and the member of the file that lists them.
PRESET_KINDS = {"configure": "configurePresets", "build": "buildPresets", "test": "testPresets",
                "workflow": "workflowPresets"}
# What a row of presets.tsv may allow: the file's own fields, or a kind of
# preset's.
KINDS = ("file", *PRESET_KINDS)
# The values a row may give besides a JSON value: the preset's own name,
# the workflow of the preset's own configure, build and test presets, and
# any string.
OWN_NAME, OWN_STEPS, ANY_STRING = "=name", "=steps", "*"


class NotAllowedPreset(Exception):
    pass


@dataclass(frozen=True)
class AllowedField:
    kind: str
    presets: tuple      # the presets' names, or ("*",) for every one
    field: str          # a dotted path into the preset's objects
    value: str          # JSON, or OWN_NAME, OWN_STEPS, ANY_STRING
    why: str


def read(path=ALLOWED):
    entries = []
    for number, fields, line in tsv.rows(path):
        if len(fields) != 5 or not all(fields) or fields[0] not in KINDS:
            raise NotAllowedPreset(f"{path}:{number}: not 'kind<TAB>presets<TAB>field<TAB>value<TAB>why' with a "
                                   f"known kind ({', '.join(KINDS)}): {line!r}")
        kind, presets, field, value, why = fields
        if value not in (OWN_NAME, OWN_STEPS, ANY_STRING):
            try:
                json.loads(value)
            except ValueError:
                raise NotAllowedPreset(f"{path}:{number}: the value {value!r} is not JSON, {OWN_NAME}, "
                                       f"{OWN_STEPS} or {ANY_STRING}") from None
        entries.append(AllowedField(kind, tuple(presets.split(",")), field, value, why))
    return entries


def fields(value, prefix=""):
    """(dotted path, value) for each leaf of VALUE: an object's members are
    followed, anything else (a list, a string, a number) is a leaf."""
    if isinstance(value, dict) and value:
        return [leaf for k, v in value.items() for leaf in fields(v, f"{prefix}{k}.")]
    return [(prefix.removesuffix("."), value)]


def _matches(entry, name, value):
    if entry.value == OWN_NAME:
        return value == name
    if entry.value == OWN_STEPS:
        return value == [{"type": t, "name": name} for t in ("configure", "build", "test")]
    if entry.value == ANY_STRING:
        return isinstance(value, str)
    return value == json.loads(entry.value)


def allows(allowed, kind, name, field, value):
    return any(e.kind == kind and (e.presets == ("*",) or name in e.presets) and e.field == field
               and _matches(e, name, value) for e in allowed)


def judge(document, allowed, user_file=False):
    """DOCUMENT, the presets file as JSON, holds only what ALLOWED allows:
    each field of the file, and each field of each preset with its value.
    USER_FILE: whether the tree holds CMakeUserPresets.json, which no list
    can allow, since a user's own presets are not the project's."""
    if user_file:
        raise NotAllowedPreset(f"the tree holds {USER_FILE}, which CMake reads after {FILE}; its presets are "
                               "not the project's, and none is allowed")
    if not isinstance(document, dict):
        raise NotAllowedPreset(f"{FILE} is not a JSON object")
    own = [leaf for key, member in document.items() if key not in PRESET_KINDS.values()
           for leaf in fields(member, f"{key}.")]
    for field, value in own:
        if not allows(allowed, "file", FILE, field, value):
            raise NotAllowedPreset(f"{FILE} sets {field} to {json.dumps(value)}, which tools/proof/presets.tsv "
                                   "does not allow the file")
    for kind, key in PRESET_KINDS.items():
        presets = document.get(key, [])
        if not isinstance(presets, list) or not all(isinstance(p, dict) and isinstance(p.get("name"), str)
                                                    for p in presets):
            raise NotAllowedPreset(f"{FILE}'s {key} is not a list of presets, each with its name")
        for preset in presets:
            name = preset["name"]
            for field, value in fields(preset):
                if not allows(allowed, kind, name, field, value):
                    raise NotAllowedPreset(f"{FILE}: the {kind} preset {name} sets {field} to {json.dumps(value)}, "
                                           f"which tools/proof/presets.tsv does not allow it")


def _preset(document, kind, name):
    found = [p for p in document.get(PRESET_KINDS[kind], []) if p["name"] == name]
    if len(found) != 1:
        raise NotAllowedPreset(f"{FILE} holds {len(found)} {kind} presets named {name}, not one")
    return found[0]


def _inherited(document, kind, name, field):
    """FIELD of the KIND preset NAME, or of the first preset it inherits
    that sets it, as CMake resolves it; None where none does."""
    preset = _preset(document, kind, name)
    if field in preset:
        return preset[field]
    parents = preset.get("inherits", [])
    for parent in [parents] if isinstance(parents, str) else parents:
        value = _inherited(document, kind, parent, field)
        if value is not None:
            return value
    return None


def binary_dir(document, name, source_dir):
    """The binary directory of the configure preset NAME, in the tree at
    SOURCE_DIR: its binaryDir with the two macros the list allows in it,
    ${sourceDir} and ${presetName}."""
    value = _inherited(document, "configure", name, "binaryDir")
    if value is None:
        raise NotAllowedPreset(f"{FILE}: the configure preset {name} has no binaryDir")
    path = value.replace("${sourceDir}", str(source_dir)).replace("${presetName}", name)
    if "$" in path:
        raise NotAllowedPreset(f"{FILE}: the binaryDir of {name}, {value}, holds a macro other than "
                               "${sourceDir} and ${presetName}")
    return Path(path)


def build_targets(document, name):
    """The targets the build preset NAME builds: its targets, or CMake's
    default, all."""
    targets = _inherited(document, "build", name, "targets")
    return [targets] if isinstance(targets, str) else list(targets or ["all"])
