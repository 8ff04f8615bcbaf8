"""The one list of Debian packages (tools/packages.tsv) and the README's
apt line for each Debian release, which must be the list's."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LIST = ROOT / "tools" / "packages.tsv"
# The README's releases, newest first, with its heading for each.
DISTS = (("trixie", "Debian 13 (trixie)"), ("bookworm", "Debian 12 (bookworm)"))
# The README's heading over its commands to build, run and test.
COMMANDS = "### Build, run and test"


def read(text):
    """[(package, (release, ...) or "all")] from the list's TEXT."""
    found = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 2 or not fields[0] or not fields[1]:
            raise ValueError(f"tools/packages.tsv:{n}: not a package and its releases: {line!r}")
        found.append((fields[0], "all" if fields[1] == "all" else tuple(fields[1].split(","))))
    return found


def for_release(packages, codename):
    return [p for p, releases in packages if releases == "all" or codename in releases]


def installed(statuses):
    """The packages dpkg-query's STATUSES (a "package<TAB>status" line
    each) show installed: "install ok installed", and nothing else (a
    package removed but for its configuration files, or half-installed, is
    not)."""
    found = set()
    for line in statuses.splitlines():
        name, _, status = line.partition("\t")
        if status == "install ok installed":
            found.add(name.split(":")[0])
    return found


def apt_line(names):
    return "sudo apt-get update && sudo apt-get install -y --no-install-recommends " + " ".join(names)


def readme_problems(readme, packages):
    """Each release whose apt line the README does not give, under its
    heading, as the list makes it."""
    problems = []
    for codename, heading in DISTS:
        line = apt_line(for_release(packages, codename))
        start = readme.find(heading)
        section = readme[start:readme.find("\n#", start + 1)] if start >= 0 else ""
        if f"```sh\n{line}\n```" not in section:
            problems.append(f"README.md's set-up for {heading} is not the apt line tools/packages.tsv makes:\n  {line}")
    return problems


def readme_commands(readme, codename):
    """The README's apt line for CODENAME, as written but for sudo (as
    root, it says, drop it), and its commands to build and run and to pass
    every test: [(name, command)]."""
    heading = dict(DISTS)[codename]

    def blocks(after):
        start = readme.index(after)
        section = readme[start:readme.find("\n#", start + 1)]
        return [b.split("```", 1)[0].strip() for b in section.split("```sh\n")[1:]]
    apt, = blocks(heading)
    run, test = blocks(COMMANDS)
    return [("apt line", apt.replace("sudo ", "")), ("run line", run), ("test line", test)]
