"""The signed apt repository: made by reprepro from the .changes of every
build, its Release signed by a key made for the run in a throw-away GnuPG
home, or by the key LOOP_OK_SIGNING_KEY names in the user's own (which must
sign without asking for a passphrase)."""

import os
import subprocess
from pathlib import Path

# A suite of the project's own, so that apt's pinning never takes it for
# Debian's bookworm.
SUITE = "loop-ok"
COMPONENT = "main"
KEYRING = "loop-ok-archive-keyring.gpg"
ARCHITECTURES = ("source", "amd64", "arm64", "s390x")


def _gpg(home, *args):
    return subprocess.run(["gpg", "--batch", "--homedir", str(home), *args],
                          check=True, capture_output=True, text=True).stdout


def make_key(home, name):
    """A new signing key without a passphrase in the GnuPG home HOME; its
    fingerprint."""
    Path(home).mkdir(mode=0o700, parents=True, exist_ok=True)
    _gpg(home, "--passphrase", "", "--quick-generate-key", name, "ed25519", "sign", "never")
    return fingerprint(home, name)


def fingerprint(home, key):
    for line in _gpg(home, "--with-colons", "--list-secret-keys", key).splitlines():
        if line.startswith("fpr:"):
            return line.split(":")[9]
    raise LookupError(f"no secret key {key} in {home}")


def export(home, key, path):
    """KEY's public key as a binary keyring, as apt's signed-by reads it."""
    Path(path).write_bytes(subprocess.run(["gpg", "--batch", "--homedir", str(home), "--export", key],
                                          check=True, capture_output=True).stdout)


def distributions(key):
    """reprepro's conf/distributions for the one suite."""
    return (f"Origin: loop_ok\nLabel: loop_ok\nSuite: {SUITE}\nCodename: {SUITE}\n"
            f"Architectures: {' '.join(ARCHITECTURES)}\nComponents: {COMPONENT}\n"
            f"Description: loop_ok's packages, built and checked by tools/debian-package\n"
            # The packages' changelog names Debian's suite they are built
            # for; the repository takes them into its own.
            f"AlsoAcceptFor: bookworm\n"
            f"SignWith: {key}\n")


def make(repository, state, home, key, changes):
    """Publishes every .changes in CHANGES into REPOSITORY (dists/, pool/
    and the public keyring); reprepro's configuration and database stay in
    STATE."""
    conf = Path(state) / "conf"
    conf.mkdir(parents=True, exist_ok=True)
    (conf / "distributions").write_text(distributions(key))
    (conf / "options").write_text("")
    env = dict(os.environ, GNUPGHOME=str(home))
    base = ["reprepro", "--silent", "--basedir", str(state), "--outdir", str(repository),
            "--dbdir", str(Path(state) / "db")]
    for c in changes:
        subprocess.run([*base, "include", SUITE, str(c)], check=True, env=env)
    export(home, key, Path(repository) / KEYRING)


def sources_entry(repository, keyring):
    return f"deb [signed-by={keyring}] file://{repository} {SUITE} {COMPONENT}"
