"""What tools/prove needs of this machine: every tool the proof and the
builds check run, and every Python module they import, each with the
Debian package that provides it.  Asked before anything that needs them
is imported, so that a machine without them is told what to install,
before any work and without a traceback."""

import importlib.util
import shutil
import subprocess

from . import settings

MODULES = (("elftools", "python3-pyelftools"), ("jinja2", "python3-jinja2"), ("debian", "python3-debian"))


def missing():
    """(tool or module, package) for each one this machine lacks."""
    return ([(t, p) for t, p in settings.TOOLS if not shutil.which(t)]
            + [(m, p) for m, p in MODULES if importlib.util.find_spec(m) is None])


def advice(lacking):
    """What to tell the user who lacks LACKING."""
    text = (f"prove: missing {', '.join(f'{t} (package {p})' for t, p in lacking)}; apt-get install -y "
            f"--no-install-recommends {' '.join(sorted({p for _, p in lacking}))}")
    if any(p == "frama-c-base" for _, p in lacking):
        text += ("; where Debian has no frama-c-base (Debian 13 has none), tools/prove-in-root runs tools/prove, "
                 "with the very Frama-C and provers it pins, in a Debian 12 root it makes")
    return text


def in_root(lacking, has_frama_c):
    """Whether tools/prove goes to tools/prove-in-root: this machine lacks
    Frama-C alone (LACKING), and its Debian has no frama-c-base to install
    (HAS_FRAMA_C, apt's answer), as Debian 13 has none."""
    return bool(lacking) and all(p == "frama-c-base" for _, p in lacking) and not has_frama_c


def debian_has_frama_c():
    """Whether this machine's apt knows a frama-c-base (apt-cache's exit
    status)."""
    return subprocess.run(["apt-cache", "show", "frama-c-base"], capture_output=True).returncode == 0
