"""The proof statement of a publication: an in-toto Statement (v1) whose
subjects are every .deb and source package of the publication's suites and
every file each of those .debs installs, each by its SHA-256, and whose
predicate (PREDICATE_TYPE, docs/verification.md's "The proof statement")
says which proof judged them, against which pins, with which result.  Its
figures are read from the proof's own proof.json, never from its
sentences.  A publication may hold no loop-ok file that the proof did not
judge by its digest (judge_published)."""

import hashlib
import io
import json
import subprocess
import tarfile
from pathlib import Path

# The types, and the name of each installed file, as a user's check-proof
# reads them.
from .check_proof import PREDICATE_TYPE, STATEMENT_TYPE
from .check_proof import subject_name as installed_name

VERIFIER_ID = "https://loop-ok.invalid/tools/prove"
# In the repository, beside dists/ and pool/: proof/VERSION/ for each
# release, kept by every later publication as its snapshots are.
DIRECTORY = "proof"
STATEMENT = "statement.intoto.json"
SIGNATURE = f"{STATEMENT}.asc"
# The pins the proof compares Frama-C's report with: the policy.
POLICY = ("tools/proof/contract.acsl", "tools/proof/assumptions.tsv", "tools/proof/promises.tsv")
# The one package of the publication that ships no program, and so that
# the proof does not judge: allowed by the digests this run built it with.
KEYRING_PACKAGE = "loop-ok-archive-keyring"


class NotProved(Exception):
    """What would be published is not what the proof judged."""


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def deb_files(deb_bytes):
    """{path: SHA-256} of every regular file a .deb installs, from its
    data archive (dpkg-deb --fsys-tarfile).  A symbolic link has no bytes
    of its own to name (a -dbgsym's documentation directory is one, to its
    package's); ValueError for any other member that is neither a file
    nor a directory."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", "/dev/stdin"], input=deb_bytes, capture_output=True,
                          check=True).stdout
    found = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for m in tar.getmembers():
            if m.isfile():
                found["/" + m.name.lstrip("./")] = sha256(tar.extractfile(m).read())
            elif not (m.isdir() or m.issym()):
                raise ValueError(f"installs {m.name}, neither a file nor a directory")
    return found


def judge_published(proof, published, built_here):
    """Raises NotProved unless PROOF (proof.json) passed with the package's
    builds checked, and every file of PUBLISHED ({pool path: (package,
    SHA-256)}) is one the proof judged by its digest, or, for the packages
    that ship no program (the keyring), one this run built (BUILT_HERE,
    {SHA-256})."""
    figures = proof.get("figures") or {}
    if proof.get("verdict") != "proved" or not figures.get("package_checked"):
        raise NotProved(f"proof.json's verdict is {proof.get('verdict')!r}, with the package's builds "
                        f"{'checked' if figures.get('package_checked') else 'NOT checked'}")
    if not figures.get("verifier"):
        raise NotProved("proof.json names no verifier packages by their .deb's digest, so no statement could say "
                        "which verifier judged the packages")
    judged = {j["sha256"] for j in figures.get("judged") or ()}
    unproved = sorted(path for path, (package, digest) in published.items()
                      if not (digest in judged or package == KEYRING_PACKAGE and digest in built_here))
    if unproved:
        raise NotProved(f"the publication holds files the proof did not judge: {', '.join(unproved)}")


def readings(proof):
    """Each reading's result, as proof.json holds it: its status, the
    properties valid and assumed, its goals, and its tightest goal."""
    figures = proof["figures"]
    out = []
    for r in proof["readings"]:
        goals = [g for g in proof["goals"] if g["reading"] == r["name"]]
        tight = [h for h in figures["headroom"] if h["reading"] == r["name"]]
        tightest = max(tight, key=lambda h: h["steps"] / h["budget"], default=None)
        out.append({"reading": r["name"], "status": r["status"], "valid": r["valid"], "assumed": r["assumed"],
                    "goals": len(goals),
                    "tightest": tightest and {k: tightest[k] for k in ("goal", "prover", "steps", "budget")}})
    return out


def predicate(proof, policy, publication, evidence):
    """The predicate: the verifier, the policy ({path: SHA-256}), the
    result of each reading, the builds checked and the files judged, the
    publication, PUBLICATION ({source, version, suites}), and the
    evidence ({name: SHA-256}) published beside the statement; every
    figure from PROOF."""
    figures = proof["figures"]
    return {
        "verifier": {"id": VERIFIER_ID, "commit": proof["commit"], "packages": figures["verifier"]},
        "timeVerified": proof["date"].replace(" UTC", ":00Z").replace(" ", "T"),
        "policy": [{"name": name, "digest": {"sha256": digest}} for name, digest in sorted(policy.items())],
        "verificationResult": "PASSED" if proof["verdict"] == "proved" else "FAILED",
        "readings": readings(proof),
        "budgets": proof["budgets"],
        "buildsChecked": figures["builds_checked"],
        "judged": [{"name": j["name"], "digest": {"sha256": j["sha256"]}} for j in figures["judged"]],
        "release": publication,
        "evidence": [{"name": name, "digest": {"sha256": digest}} for name, digest in sorted(evidence.items())],
    }


def statement(subjects, predicate_):
    """The in-toto Statement (v1) of SUBJECTS ({name: SHA-256})."""
    if not subjects:
        raise NotProved("a statement about no file")
    return {"_type": STATEMENT_TYPE,
            "subject": [{"name": name, "digest": {"sha256": digest}} for name, digest in sorted(subjects.items())],
            "predicateType": PREDICATE_TYPE, "predicate": predicate_}


def encode(value):
    """The statement's bytes as published: what the signature covers."""
    return (json.dumps(value, indent=1, ensure_ascii=False, sort_keys=True) + "\n").encode()


def publication_files(into, suites):
    """({pool path: (package, SHA-256)}, {subject name: SHA-256}) of the
    publication INTO's SUITES: every .deb and .dsc their indices list, by
    the digest of the file in the pool, and every file each .deb
    installs."""
    from debian.deb822 import Packages, Sources  # python3-debian, which cli.main checks for first
    into = Path(into)
    published, installed = {}, {}
    for suite in suites:
        for index in sorted((into / "dists" / suite).glob("*/binary-*/Packages")):
            for p in Packages.iter_paragraphs(index.read_text(), use_apt_pkg=False):
                data = (into / p["Filename"]).read_bytes()
                published[p["Filename"]] = (p["Package"], sha256(data))
                try:
                    files = deb_files(data)
                except ValueError as e:
                    raise NotProved(f"{p['Filename']} {e}") from None
                for path, digest in files.items():
                    installed[installed_name(p["Package"], p["Version"], p["Architecture"], path)] = digest
        for index in sorted((into / "dists" / suite).glob("*/source/Sources")):
            for s in Sources.iter_paragraphs(index.read_text(), use_apt_pkg=False):
                for f in s["Checksums-Sha256"]:
                    if f["name"].endswith(".dsc"):
                        path = f"{s['Directory']}/{f['name']}"
                        published[path] = (s["Package"], sha256((into / path).read_bytes()))
    return published, installed
