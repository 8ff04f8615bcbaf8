"""What every reading is proved with: the readings, the provers and their
budgets, and where the unit and the pins live.  Changing a figure here
changes the proof; the pins themselves are the data files beside this one."""

from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
FAULTS_DIR = ROOT / "tools" / "proof-faults"
UNIT_DIR = "message_write"
UNIT = f"{UNIT_DIR}/loop_ok.cpp"
# The unit's own files: the lines a preprocessed file holds from them are
# the ones the builds check compares.
UNIT_FILES = ("loop_ok.cpp", "message_write.h")

# The readings: the shipped unit and the one the tests build, which hands
# each chunk to an observer, each with char signed (x86-64) and unsigned
# (arm64, s390x).  The builds check shows which target each stands for.
READINGS = (("shipped", "signed"), ("shipped", "unsigned"),
            ("observed", "signed"), ("observed", "unsigned"))

# Budgets, in the provers' own steps, which do not depend on the machine or
# its load.  CVC4 tries every goal first but those below; what it leaves, Z3
# tries next.  Every goal proved must leave at least its own steps again
# under its budget (cli.py's headroom check, whose tightest goals
# docs/verification.md shows): CVC4's hardest, chunk_spelled's preserved
# goal, and Z3's, main's third byte, take less than half of these.
FIRST_PROVER, FIRST_STEPS = "cvc4", 400_000
SECOND_PROVER, SECOND_STEPS = "z3", 40_000_000
# A smoke test is a goal of false at a point of the code: it passes when
# CVC4 cannot prove it.  Contradictory requirements or invariants refute it
# in a few steps (as the seeded fault observer-contradicts-itself shows),
# while a consistent context makes CVC4 spend its whole budget on every
# one, which at the goals' budget was most of a reading's time.  So a whole
# reading's smoke tests run last, in a phase of their own, with an eighth
# of the goals' budget; a selection's run with its goals, at its budget.
SMOKE_STEPS = 50_000
# The wall-clock limit a goal only stops a runaway prover: it is many times
# what the slowest goal takes at its budget with several provers a core.
# A goal it stops makes the run inconclusive, never a failure or a pass.
RUNAWAY_SECONDS = 600

# Straight to Z3 by label, left out of CVC4's phase: the worked examples and
# last_byte_spelled, on which CVC4 spends its whole budget in every reading
# before Z3 proves them.  A whole reading
# puts them back in the second phase, with every category WP knows, so
# that the second still tries every property the first left.
Z3_ONLY = ("example_line_feed_period", "example_line_feed_two_periods",
           "example_carriage_return_period", "example_last_line_feed", "last_byte_spelled")
WP_CATEGORIES = ("@lemma,@requires,@assigns,@ensures,@exits,@assert,@invariant,@variant,@breaks,"
                 "@continues,@returns,@complete_behaviors,@disjoint_behaviors,@terminates,"
                 "@decreases,@check")
# The provers as WP's log names them, with their budgets.
BUDGETS = {"CVC4": FIRST_STEPS, "Z3": SECOND_STEPS}

# A seeded fault on a selection gets smaller budgets, so that the goals it
# breaks fail fast; its selection must pass with them on the unit as it is
# (with 30,000 and 1,500,000, chunk_so_far's does not).
FAULT_FIRST_STEPS, FAULT_SECOND_STEPS = 50_000, 2_000_000

# Report's rules: the one exclusion of every run, and the one added on a
# selection; each says why in its "descr".
REPORT_RULES = HERE / "report-rules.json"
SELECTION_RULES = HERE / "selection-rules.json"
# Loaded into every reading; the last into the unsigned ones only.
SCRIPTS = ("only_observer_points.ml", "contract.ml", "properties.ml", "poll.ml")
UNSIGNED_SCRIPT = "unsigned_char.ml"

# The pins: what Frama-C considers valid, the contracts' clauses by name,
# and the meaning of the whole trusted statement.
ASSUMPTIONS = HERE / "assumptions.tsv"
PROMISES = HERE / "promises.tsv"
CONTRACT = HERE / "contract.acsl"

# tools/debian-package's logs of the package's builds, whose compile and link
# lines the builds check takes, read when they are there;
# PROVE_PACKAGE_LOGS=DIR requires them in DIR, and PROVE_PACKAGE_LOGS=none
# leaves the package's builds unchecked (cli.package_logs).
PACKAGE_LOGS = ROOT / "build" / "debian" / "logs"
# The binary package whose .debs sit beside those logs.
PACKAGE = "loop-ok"

# Every tool tools/prove runs, and the Debian package that provides it.
TOOLS = (("frama-c", "frama-c-base"), ("why3", "why3"), ("z3", "z3"), ("cvc4", "cvc4"), ("gcc", "gcc"),
         ("g++", "g++"), ("aarch64-linux-gnu-g++", "g++-aarch64-linux-gnu"),
         ("s390x-linux-gnu-g++", "g++-s390x-linux-gnu"), ("objdump", "binutils"), ("ocamlfind", "ocaml-findlib"),
         ("ocaml", "ocaml-nox"), ("cmake", "cmake"), ("ninja", "ninja-build"), ("dpkg-source", "dpkg-dev"),
         ("dpkg-query", "dpkg"), ("qemu-aarch64", "qemu-user"), ("qemu-s390x", "qemu-user"))
# What tools/prove-in-root's Debian 12 root holds: the tools above (qemu-user
# runs the cross presets' tests, which their workflows run), and what the
# presets the builds check builds and tests and the checks themselves need
# besides (the C library for the static build, GoogleTest, for a cross
# build from source, Debian's python3 and the libraries the tools import,
# and gnupg, whose keys the tools' own tests make: the default preset runs
# those tests).
ROOT_PACKAGES = tuple(sorted({p for _, p in TOOLS} | {
    "musl-dev", "libgtest-dev", "libgmock-dev", "googletest", "python3", "python3-debian", "python3-pyelftools",
    "python3-jinja2", "git", "mount", "xz-utils", "gnupg"}))


def hardening_flags():
    return (ROOT / "cmake" / "hardening-flags").read_text().split()


def ship_flags():
    """The default preset's RelWithDebInfo flags and the hardening flags the
    build adds per target; Frama-C reads the unit with their macros."""
    return ["-O2", "-g", "-DNDEBUG", *hardening_flags()]


def ship_macros():
    return [f for f in ship_flags() if f.startswith(("-D", "-U"))]


def grouped(n):
    """20000000 -> 20,000,000"""
    return f"{n:,}"


def budget(first_steps=FIRST_STEPS, second_steps=SECOND_STEPS):
    return f"{FIRST_PROVER} {grouped(first_steps)} steps, then {SECOND_PROVER} {grouped(second_steps)}"
