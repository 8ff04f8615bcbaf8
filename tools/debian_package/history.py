"""The last release before the one debian/changelog names: its version
(the changelog's entry before the first) and its tree, from the tag
debian/VERSION, or, in a clone without tags, from the newest commit whose
changelog names that version first.  The history is the tree's own git
repository, or the one LOOP_OK_GIT_DIR names (for a copy of the tree
without .git, as CI builds in)."""

import os
import re
import shutil
import subprocess
from pathlib import Path

from shared import source

ROOT = Path(__file__).resolve().parents[2]


class NoLastVersion(Exception):
    pass


def _argv(*args):
    where = os.environ.get("LOOP_OK_GIT_DIR")
    return ["git", f"--git-dir={where}", *args] if where else ["git", "-C", str(ROOT), *args]


def _history():
    """Raises NoLastVersion, saying why, where there is no history to ask."""
    if not shutil.which("git"):
        raise NoLastVersion("git is not installed, so the last release's tree cannot be read from the history")
    if not os.environ.get("LOOP_OK_GIT_DIR") and not (ROOT / ".git").exists():
        raise NoLastVersion(f"{ROOT} has no git history (no .git; LOOP_OK_GIT_DIR names the repository of a copy "
                        "without it)")


def _git(*args):
    done = subprocess.run(_argv(*args), capture_output=True, text=True)
    if done.returncode:
        raise NoLastVersion(f"git {' '.join(args)}: {done.stderr.strip()} (no history here? LOOP_OK_GIT_DIR names "
                        "the repository of a copy without .git)")
    return done.stdout


def first_version(changelog):
    """The version of a changelog text's first entry."""
    m = re.match(r"^\S+ \(([^)]+)\) ", changelog)
    if not m:
        raise NoLastVersion("debian/changelog does not begin with an entry")
    return m.group(1)


def previous_version():
    version = source.changelog("Version", entry=1)
    if not version:
        raise NoLastVersion("debian/changelog has one entry, so there is no earlier release to upgrade from")
    return version


def commit_of(version):
    """The commit of release VERSION: its tag's, or the newest first-parent
    commit whose debian/changelog names VERSION first."""
    _history()
    tag = subprocess.run(_argv("rev-parse", "-q", "--verify", f"refs/tags/debian/{version}^{{commit}}"),
                         capture_output=True, text=True)
    if tag.returncode == 0:
        return tag.stdout.strip(), f"tag debian/{version}"
    # Newest first: the first that names VERSION is the release's last.
    for commit in _git("log", "--first-parent", "--format=%H").split():
        if first_version(_git("show", f"{commit}:debian/changelog")) == version:
            return commit, f"commit {commit[:12]}, the last whose debian/changelog names {version} (no tag debian/{version})"
    raise NoLastVersion(f"no commit's debian/changelog names {version} first, and there is no tag debian/{version}")


def tree(commit, into):
    """The release's tree, as git archive holds it, unpacked in INTO."""
    into = Path(into)
    into.mkdir(parents=True)
    archive = subprocess.Popen(_argv("archive", "--format=tar", commit), stdout=subprocess.PIPE)
    subprocess.run(["tar", "-C", str(into), "-xf", "-"], stdin=archive.stdout, check=True)
    if archive.wait():
        raise NoLastVersion(f"git archive {commit} failed")
    return into
