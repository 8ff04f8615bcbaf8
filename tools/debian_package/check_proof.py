#!/usr/bin/python3
"""check-proof: whether the loop-ok installed here is what a signed proof
statement covers.  Offline, with the keyring apt already trusts:

  check-proof STATEMENT [SIGNATURE]

SIGNATURE (default STATEMENT.asc) must be a good signature over
STATEMENT's bytes by a key of /usr/share/keyrings/loop-ok-archive-keyring.gpg
(gpgv's exit status and its VALIDSIG line); the statement must be of the
release of the loop-ok dpkg has installed; and every file dpkg lists for
loop-ok must be a subject of the statement, by its path in the package
and with the same SHA-256.  It prints the release, the verdict and the
verifier.

Exit status: 0 every file as the statement says; 1 a file differs or is
not in the statement; 2 a usage error, or loop-ok is not installed;
3 the signature does not verify with the keyring, or the statement is not
a proof statement; 4 the statement is of another release.

Shipped in loop-ok-archive-keyring; it uses Python's standard library
alone, dpkg-query and gpgv."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile

KEYRING = "/usr/share/keyrings/loop-ok-archive-keyring.gpg"
PACKAGE = "loop-ok"
STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://loop-ok.invalid/proof-statement/v1"
OK, DIFFERS, USAGE, UNSIGNED, OTHER_RELEASE = 0, 1, 2, 3, 4


class Refused(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def signer(status, status_lines):
    """The fingerprint of the key that made a good signature, from gpgv's
    exit STATUS and its --status-fd lines; None unless both say good."""
    valid = [line.split()[2] for line in status_lines.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")]
    return valid[0] if status == 0 and len(valid) == 1 else None


def subject_name(package, version, arch, path):
    """As the statement names a file a .deb installs (tools/debian_package/statement.py)."""
    return f"pkg:deb/loop-ok/{package}@{version}?arch={arch}#{path.lstrip('/')}"


def read_statement(data):
    """The statement's JSON from its verified bytes; Refused if it is not
    a proof statement."""
    try:
        statement = json.loads(data)
        kinds = statement["_type"], statement["predicateType"]
        statement["predicate"]["release"]["version"]
    except (ValueError, KeyError, TypeError) as e:
        raise Refused(UNSIGNED, f"the statement is not a proof statement: {e!r}") from None
    if kinds != (STATEMENT_TYPE, PREDICATE_TYPE):
        raise Refused(UNSIGNED, f"the statement is of the types {kinds}, not {(STATEMENT_TYPE, PREDICATE_TYPE)}")
    return statement


def judge(statement, installed, files):
    """What differs between STATEMENT and the installed package, as lines;
    Refused for a statement of another release.  INSTALLED is dpkg's
    (package, version, architecture, source version); FILES {path:
    SHA-256, or None for what dpkg lists that is not a regular file or a
    directory}, directories left out."""
    package, version, arch, source_version = installed
    publication = statement["predicate"]["release"]
    suites = [s for s in publication.get("suites", ()) if s.get("version") == version]
    if publication["version"] != source_version or not suites:
        raise Refused(OTHER_RELEASE, f"the statement is of loop-ok's release {publication['version']} (versions "
                                     f"{', '.join(s.get('version', '?') for s in publication.get('suites', ()))}); "
                                     f"the installed {package} is {version}, of the release {source_version}")
    by_name = {s["name"]: s["digest"]["sha256"] for s in statement["subject"]}
    differ = []
    for path, digest in sorted(files.items()):
        name = subject_name(package, version, arch, path)
        if digest is None:
            differ.append(f"{path}: not a regular file, and the statement covers only files")
        elif by_name.get(name) != digest:
            differ.append(f"{path}: its SHA-256 is {digest}, " + (
                f"and the statement's for it is {by_name[name]}" if name in by_name else
                f"and the statement names no such file of {package} {version} ({arch})"))
    return differ


def summary(statement, installed, count, fingerprint):
    p = statement["predicate"]
    package, version, arch, _ = installed
    suite = next(s for s in p["release"]["suites"] if s["version"] == version)
    tools = ", ".join(f"{t['package']} {t['version']}" for t in p["verifier"]["packages"])
    readings = "; ".join(f"{r['reading']} {r['status']}, {r['valid']} valid, {r['assumed']} assumed, "
                         f"{r['goals']} goals" for r in p["readings"])
    return [f"check-proof: {package} {version} ({arch}): every one of its {count} files is as the proof "
            f"statement signed by {fingerprint} names it",
            f"check-proof: release: loop-ok {p['release']['version']}, {version} in the suite {suite['suite']} "
            f"for Debian {suite['dist']}",
            f"check-proof: verdict: {p['verificationResult']} ({readings}), verified {p['timeVerified']}",
            f"check-proof: verifier: {p['verifier']['id']} at commit {p['verifier']['commit']}, with {tools}"]


def installed_package():
    done = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version} ${Architecture} ${source:Version}",
                           PACKAGE], capture_output=True, text=True)
    if done.returncode:
        raise Refused(USAGE, f"{PACKAGE} is not installed: {done.stderr.strip()}")
    return tuple(done.stdout.split())


def installed_files():
    listed = subprocess.run(["dpkg-query", "-L", PACKAGE], capture_output=True, text=True, check=True).stdout
    files = {}
    for path in listed.splitlines():
        if os.path.isdir(path) and not os.path.islink(path):
            continue
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                files[path] = hashlib.sha256(f.read()).hexdigest()
        else:
            files[path] = None
    return files


def check(statement_path, signature_path, keyring=KEYRING):
    with open(statement_path, "rb") as f:
        data = f.read()
    # gpgv checks the very bytes read, which are the ones then parsed.
    with tempfile.NamedTemporaryFile() as copy:
        copy.write(data)
        copy.flush()
        done = subprocess.run(["gpgv", "--status-fd", "1", "--keyring", keyring, signature_path, copy.name],
                              capture_output=True, text=True)
    fingerprint = signer(done.returncode, done.stdout)
    if fingerprint is None:
        said = [line for line in done.stdout.splitlines() if line.startswith("[GNUPG:] ")]
        raise Refused(UNSIGNED, f"{signature_path} is no good signature of {statement_path} by a key of "
                                f"{keyring}: gpgv exited {done.returncode} ({'; '.join(said) or done.stderr.strip()})")
    statement = read_statement(data)
    installed = installed_package()
    files = installed_files()
    differ = judge(statement, installed, files)
    if differ:
        raise Refused(DIFFERS, "\n".join([f"{PACKAGE} as installed is not what the statement covers:",
                                          *(f"  {d}" for d in differ)]))
    return summary(statement, installed, len(files), fingerprint)


def main(args):
    if not 1 <= len(args) <= 2 or args[0].startswith("-"):
        print("usage: check-proof STATEMENT [SIGNATURE]", file=sys.stderr)
        return USAGE
    try:
        for line in check(args[0], args[1] if len(args) == 2 else args[0] + ".asc"):
            print(line)
    except Refused as e:
        print(f"check-proof: {e}", file=sys.stderr)
        return e.status
    except OSError as e:
        print(f"check-proof: {e}", file=sys.stderr)
        return USAGE
    return OK


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
