"""The shared modules' tests, on small trees.  Run alone:
/usr/bin/python3 -m unittest -v shared.test_shared (from tools/)."""

import errno
import fcntl
import multiprocessing
import os
import shutil
import shlex
import signal
import subprocess
import tempfile
import time
import unittest
from unittest import mock
from pathlib import Path

from . import evidence, mirrors, roots, source


class TheReleasedTree(unittest.TestCase):
    """The source package holds every file of the tree it is made from,
    and every file git tracks: dpkg-source's own default exclusions would
    leave out .gitignore, for one, and a build file could branch on it."""

    def tree(self, d, options):
        root = Path(d) / "tree"
        (root / "debian" / "source").mkdir(parents=True)
        (root / "debian" / "source" / "format").write_text("3.0 (native)\n")
        (root / "debian" / "changelog").write_text(
            "fixture (1.0) unstable; urgency=medium\n\n  * A fixture.\n\n"
            " -- A Maintainer <a@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000\n")
        (root / "debian" / "control").write_text("Source: fixture\nMaintainer: A <a@example.invalid>\n\n"
                                                 "Package: fixture\nArchitecture: all\nDescription: a fixture\n x\n")
        (root / ".gitignore").write_text("build/\n")
        (root / "CMakeLists.txt").write_text("if(EXISTS .gitignore)\nendif()\n")
        if options:
            shutil.copy(source.ROOT / "debian" / "source" / "options", root / "debian" / "source" / "options")
        return root

    def test_dpkg_sources_default_exclusions_fail_and_the_projects_options_hold_every_file(self):
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaisesRegex(source.LeftOut, r"left out: \.gitignore"):
                source.make(Path(d) / "without", root=self.tree(Path(d) / "a", options=False))
            dsc, _ = source.make(Path(d) / "with", root=self.tree(Path(d) / "b", options=True))
            self.assertTrue((source.extract(dsc, Path(d) / "x") / ".gitignore").is_file())

    def test_two_trees_differ_by_each_path_left_out_added_or_changed(self):
        with tempfile.TemporaryDirectory() as d:
            a, b = Path(d) / "a", Path(d) / "b"
            for top in (a, b):
                (top / "sub").mkdir(parents=True)
                (top / "sub" / "same").write_text("x")
            source.same_files(a, b, "t")
            (a / "gone").write_text("")
            (b / "new").write_text("")
            (b / "sub" / "same").write_text("y")
            (a / "link").symlink_to("sub")
            with self.assertRaisesRegex(source.LeftOut, r"^t: left out: gone, link; added: new; changed: sub/same$"):
                source.same_files(a, b, "t")

    def test_a_tracked_file_the_source_package_lacks_is_named(self):
        with tempfile.TemporaryDirectory() as d:
            root, tree = Path(d) / "root", Path(d) / "tree"
            for top in (root, tree):
                top.mkdir()
                (top / "kept").write_text("")
            (root / "dropped").write_text("")
            source.check_tracked(tree, ["kept", "deleted-not-committed"], root)
            for listed, named in [(["kept", "dropped"], "not proved: dropped$"),
                                  (["build/generated.h", "tools/__pycache__/x.pyc", ".git/config"],
                                   "build/generated.h, tools/__pycache__/x.pyc, .git/config")]:
                with self.subTest(listed=listed), self.assertRaisesRegex(source.LeftOut, named):
                    source.check_tracked(tree, listed, root)
            self.assertEqual(source.tracked() is None, not (source.ROOT / ".git").exists() and
                             "LOOP_OK_GIT_DIR" not in os.environ)


class TheTargets(unittest.TestCase):
    def test_each_target_the_package_is_cross_built_for_has_a_preset_of_its_name(self):
        presets = (source.ROOT / "CMakePresets.json").read_text()
        self.assertEqual([b[0] for b in evidence.package_builds() if b[4] == evidence.SOURCE_DIST][1:],
                         [c.arch for c in evidence.CROSS])
        for c in evidence.CROSS:
            with self.subTest(arch=c.arch):
                self.assertIn(f'"name": "{c.arch}"', presets)


if __name__ == "__main__":
    unittest.main()


# apt-get indextargets --format mirrors.FORMAT on a machine with a local
# mirror, the security archive, a source entry and a third-party archive.
INDEXTARGETS = """\
deb\thttp://mirror.example.invalid/debian/\tbookworm\tmain
deb\thttp://mirror.example.invalid/debian/\tbookworm\tcontrib
deb\thttp://mirror.example.invalid/debian/\tbookworm\tmain
deb-src\thttp://mirror.example.invalid/debian/\tbookworm\tmain
deb\thttp://security.example.invalid/debian-security/\tbookworm-security\tmain
deb\thttp://mirror.example.invalid/debian/\tbookworm-updates\tmain
deb\thttps://third-party.example.invalid/apt/\tnodistro\tmain
"""



def can_enter_roots():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "--pid", "--fork", "true"], capture_output=True).returncode == 0


class EnteringARoot(unittest.TestCase):
    """Every tool enters a root by roots.enter: chrooted, or as a machine
    of its own; in either, the command runs in the root from the
    directory asked, every directory named seen at its own path, /proc
    the new process space's where asked, and the machine's own /."""

    @unittest.skipUnless(can_enter_roots(), "entering a root needs root and unshare")
    def test_a_command_runs_in_the_root_from_its_directory_seeing_what_it_was_given(self):
        with tempfile.TemporaryDirectory() as d:
            root = Path(d) / "root"
            # /dev/shm, where mmdebstrap's hooks have mounted /dev.
            for sub in ("dev/shm", "proc", "sys", "etc", "work"):
                (root / sub).mkdir(parents=True)
            for link in ("bin", "lib", "lib64", "sbin"):
                if Path("/" + link).is_symlink():
                    (root / link).symlink_to(os.readlink("/" + link))
            (root / "etc" / "marker").write_text("the root's own\n")
            given = Path(d) / "given"
            given.mkdir()
            (given / "note").write_text("seen\n")
            (root / "dev" / "shm" / "marker").write_text("the root's own /dev/shm\n")
            # The machine's /usr, seen in the root at its own path, holds
            # the shell the command runs with.
            probe = ('cat /etc/marker; cat "$0/note"; pwd; '
                     'if [ "$$" = 1 ] && [ -e /proc/1 ]; then echo fresh /proc; else echo shared /proc; fi; '
                     'if [ -c /dev/null ]; then echo devices; else echo no devices; fi; '
                     'if [ -e /etc/resolv.conf ]; then echo resolver; else echo no resolver; fi; '
                     'if [ -e /dev/shm/marker ]; then echo "the root\'s /dev/shm"; else echo another /dev/shm; fi; '
                     # A namespace made in the root may change its
                     # propagation only where its / is a mount.
                     'if unshare --mount --propagation private true 2>/dev/null; then echo a mount; '
                     'else echo not a mount; fi')
            # The root's own /dev/shm shows where neither the machine's
            # /dev nor a /dev/shm of its own is mounted over it.
            cases = [({}, ["shared /proc", "devices", "no resolver", "another /dev/shm", "not a mount"]),
                     ({"proc": True, "mount_point": True},
                      ["fresh /proc", "devices", "no resolver", "another /dev/shm", "a mount"]),
                     ({"devices": ("/dev", "/sys"), "resolver": True, "machine": True},
                      ["fresh /proc", "devices", "resolver", "another /dev/shm", "a mount"]),
                     ({"devices": (), "machine": True, "own_shm": True},
                      ["fresh /proc", "no devices", "no resolver", "another /dev/shm", "a mount"]),
                     ({"devices": (), "machine": True},
                      ["fresh /proc", "no devices", "no resolver", "the root's /dev/shm", "a mount"])]
            for how, facts in cases:
                with self.subTest(**how):
                    done = subprocess.run(roots.enter(root, ["sh", "-c", probe, str(given)], cwd="/work",
                                                      seen=["/usr", given], **how),
                                          capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout.splitlines(), ["the root's own", "seen", "/work", *facts])
                    (root / "etc" / "resolv.conf").unlink(missing_ok=True)

    def test_a_user_other_than_root_is_root_in_the_root(self):
        for euid, mapped in [(0, False), (1000, True)]:
            with self.subTest(euid=euid), mock.patch.object(roots.os, "geteuid", return_value=euid):
                self.assertEqual("--map-root-user" in roots.enter("/r", ["true"]), mapped)

    def test_a_hook_names_the_root_by_its_first_argument_and_quotes_the_rest(self):
        hook = roots.enter_hook("cd /tmp && echo 'a b'", devices=(), machine=True)
        self.assertIn(' "$1" / -- sh -c ', hook)
        self.assertTrue(hook.endswith(shlex.quote("cd /tmp && echo 'a b'")))
        self.assertNotIn("'", roots.script(devices=(), proc=False, resolver=False, mount_point=False, machine=True,
                                           own_shm=True))

class RootsMirrors(unittest.TestCase):
    def test_the_roots_use_this_machines_bookworm_sources(self):
        self.assertEqual(mirrors.lines(INDEXTARGETS), [
            "deb http://mirror.example.invalid/debian bookworm main contrib",
            "deb http://mirror.example.invalid/debian bookworm-updates main",
        ])

    def test_another_releases_roots_use_the_same_archives_naming_its_suites(self):
        self.assertEqual(mirrors.for_release(mirrors.lines(INDEXTARGETS), "trixie"), [
            "deb http://mirror.example.invalid/debian trixie main contrib",
            "deb http://mirror.example.invalid/debian trixie-updates main"])
        # And from a Debian 13 machine, Debian 12's.
        trixie = INDEXTARGETS.replace("bookworm", "trixie")
        self.assertEqual(mirrors.for_release(mirrors.lines(trixie, ("trixie", "trixie-updates")), "bookworm", "trixie"),
                         mirrors.lines(INDEXTARGETS))
        with tempfile.TemporaryDirectory() as d:
            Path(d, "os-release").write_text('PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nVERSION_CODENAME=trixie\n')
            self.assertEqual(mirrors.host_codename(Path(d, "os-release")), "trixie")

    def test_a_machine_without_a_suite_is_told_so(self):
        without_updates = "".join(l for l in INDEXTARGETS.splitlines(True) if "bookworm-updates" not in l)
        with self.assertRaisesRegex(mirrors.NoArchive, "no bookworm-updates"):
            mirrors.lines(without_updates)
        with self.assertRaisesRegex(mirrors.NoArchive, "run apt-get update first"):
            mirrors.lines("")


def _make_root(cache, work, log, ready=None, hold=0.3):
    """What a run does for one root: under the cache's lock, make it in
    its own directory unless it is there, and put it in."""
    with roots.locked(cache):
        root = Path(cache) / "r.tar"
        if ready is not None:
            (Path(cache) / f"{roots.PART}r.tar-killed").write_bytes(b"part")
            ready.set()
        if not root.is_file():
            with open(log, "a") as f:
                f.write("made\n")
            made = Path(work) / "r.tar"
            made.write_bytes(b"root" * 1000)
            time.sleep(hold)
            roots.put(made, root)


class SharedRootCache(unittest.TestCase):
    """Runs started together on an empty cache each get the root, made
    once; the cache holds the root and nothing else, even after a run was
    killed in the middle of writing there."""

    def test_a_root_made_with_other_options_or_mirrors_has_another_name(self):
        mirror = ["deb http://mirror.example.invalid/debian trixie main"]
        qa = roots.named("/cache", "trixie", "amd64", "qa", mirror, ["--variant=apt", "--include=piuparts"])
        self.assertEqual(qa.parent, Path("/cache"))
        self.assertRegex(qa.name, r"^trixie-amd64-qa-[0-9a-f]{12}\.tar$")
        self.assertEqual(qa, roots.named("/cache", "trixie", "amd64", "qa", mirror,
                                         ["--variant=apt", "--include=piuparts"]))
        others = {roots.named("/cache", "trixie", "amd64", "qa", mirror, ["--variant=apt", "--include=piuparts,lintian"]),
                  roots.named("/cache", "trixie", "amd64", "qa", ["deb http://elsewhere.invalid/debian trixie main"],
                              ["--variant=apt", "--include=piuparts"]),
                  roots.named("/cache", "trixie", "amd64", "qa", mirror, ["--variant=minbase", "--include=piuparts"])}
        self.assertEqual(len(others), 3)
        self.assertNotIn(qa, others)

    def test_runs_at_once_on_an_empty_cache_make_each_root_once(self):
        with tempfile.TemporaryDirectory() as d:
            cache, log = Path(d) / "var" / "cache", Path(d) / "made.log"
            works = [Path(d) / f"work{i}" for i in range(5)]
            for w in works:
                w.mkdir()
            runs = [multiprocessing.Process(target=_make_root, args=(cache, w, log), daemon=True) for w in works]
            for r in runs:
                r.start()
            for r in runs:
                r.join(30)
                r.kill()
            self.assertEqual([r.exitcode for r in runs], [0] * 5)
            self.assertEqual(log.read_text(), "made\n")
            self.assertEqual(sorted(f.name for f in cache.iterdir()), ["r.tar"])
            self.assertEqual((cache / "r.tar").read_bytes(), b"root" * 1000)

    def test_a_run_killed_while_it_writes_in_the_cache_leaves_nothing_there(self):
        with tempfile.TemporaryDirectory() as d:
            cache, log, work = Path(d) / "cache", Path(d) / "made.log", Path(d) / "work"
            work.mkdir()
            ready = multiprocessing.Event()
            killed = multiprocessing.Process(target=_make_root, args=(cache, work, log, ready, 60), daemon=True)
            killed.start()
            self.assertTrue(ready.wait(30))
            os.kill(killed.pid, signal.SIGKILL)
            killed.join(30)
            # The next run gets the lock, clears what the killed one left, and makes the root.
            _make_root(cache, work, log)
            self.assertEqual(sorted(f.name for f in cache.iterdir()), ["r.tar"])
            self.assertEqual((cache / "r.tar").read_bytes(), b"root" * 1000)

    def test_a_root_from_another_file_system_is_copied_whole_or_not_at_all(self):
        with tempfile.TemporaryDirectory() as d:
            made, root = Path(d) / "made.tar", Path(d) / "cache" / "r.tar"
            root.parent.mkdir()
            made.write_bytes(b"root")
            real = os.replace
            calls = []

            def across(src, dst):
                calls.append(dst)
                if len(calls) == 1:
                    raise OSError(errno.EXDEV, "Invalid cross-device link")
                return real(src, dst)
            with mock.patch("os.replace", across):
                roots.put(made, root)
            self.assertEqual(root.read_bytes(), b"root")
            self.assertEqual(sorted(f.name for f in root.parent.iterdir()), ["r.tar"])
            root.unlink()
            with mock.patch("os.replace", side_effect=OSError(errno.EXDEV, "x")), \
                    mock.patch("shutil.copyfileobj", side_effect=OSError(errno.ENOSPC, "No space left on device")):
                with self.assertRaises(OSError):
                    roots.put(made, root)
            self.assertEqual(list(root.parent.iterdir()), [])
            # Any other failure to rename is the run's, and copies nothing.
            with mock.patch("os.replace", side_effect=PermissionError(errno.EACCES, "denied")), \
                    mock.patch("shutil.copyfileobj") as copy:
                with self.assertRaises(PermissionError):
                    roots.put(made, root)
            copy.assert_not_called()

    def test_a_run_that_is_done_lets_the_next_one_in(self):
        with tempfile.TemporaryDirectory() as d:
            cache = Path(d) / "cache"
            with roots.locked(cache):
                pass
            after = multiprocessing.Process(target=_make_root, args=(cache, Path(d), Path(d) / "made.log"),
                                            daemon=True)
            after.start()
            after.join(30)
            after.kill()
            self.assertEqual(after.exitcode, 0)


class MakingAndUnpackingARoot(unittest.TestCase):
    """A root made once into the cache, by mmdebstrap (a stand-in here),
    and unpacked without its device files."""

    def test_the_cache_is_the_environments_or_the_default(self):
        with mock.patch.dict(os.environ, {"LOOP_OK_ROOT_CACHE": "/x/cache"}):
            self.assertEqual(roots.cache_dir(), Path("/x/cache"))
        with mock.patch.dict(os.environ, {}, clear=True):
            self.assertEqual(roots.cache_dir(), Path(roots.CACHE))

    def test_a_done_run_frees_the_lock_at_once(self):
        with tempfile.TemporaryDirectory() as d:
            cache = Path(d) / "cache"
            with roots.locked(cache):
                pass
            # Another open of the cache takes the lock without waiting.
            fd = os.open(cache, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(fd)

    def test_a_missing_root_is_made_once_and_kept(self):
        with tempfile.TemporaryDirectory() as d:
            bin_dir, cache, calls = Path(d) / "bin", Path(d) / "cache", Path(d) / "calls"
            bin_dir.mkdir()
            # mmdebstrap OPTIONS... SUITE TARGET SOURCES...: writes TARGET, counts its calls.
            (bin_dir / "mmdebstrap").write_text(f'#!/bin/sh\necho "$*" >>{calls}\n'
                                                'while [ "$1" != bookworm ]; do shift; done; echo root >"$2"\n')
            (bin_dir / "mmdebstrap").chmod(0o755)
            said = []
            with mock.patch.dict(os.environ, {"PATH": f"{bin_dir}:{os.environ['PATH']}"}):
                first = roots.kept(cache, "bookworm", "amd64", "base", ["deb m bookworm main"], ["--variant=minbase"],
                                   ".tar.gz", say=said.append)
                again = roots.kept(cache, "bookworm", "amd64", "base", ["deb m bookworm main"], ["--variant=minbase"],
                                   ".tar.gz")
            self.assertEqual(first, roots.named(cache, "bookworm", "amd64", "base", ["deb m bookworm main"],
                                                ["--variant=minbase"], ".tar.gz"))
            self.assertEqual((again, first.read_text()), (first, "root\n"))
            self.assertEqual(len(calls.read_text().splitlines()), 1)
            self.assertEqual(len(said), 1)
            self.assertIn(str(first), said[0])
            self.assertIn("--quiet --variant=minbase bookworm", calls.read_text())
            with mock.patch.dict(os.environ, {"PATH": f"{bin_dir}:{os.environ['PATH']}"}), \
                    self.assertRaises(subprocess.CalledProcessError):
                (bin_dir / "mmdebstrap").write_text("#!/bin/sh\nexit 3\n")
                roots.kept(cache, "trixie", "amd64", "base", ["deb m trixie main"], [])

    def test_a_root_unpacks_without_its_device_files(self):
        with tempfile.TemporaryDirectory() as d:
            made = Path(d) / "made"
            (made / "dev").mkdir(parents=True)
            (made / "dev" / "null").write_text("a device, here a file")
            (made / "etc").mkdir()
            (made / "etc" / "os-release").write_text("ID=debian\n")
            tarball = Path(d) / "root.tar"
            subprocess.run(["tar", "-C", str(made), "-cf", str(tarball), "."], check=True)
            into = Path(d) / "new" / "root"
            self.assertEqual(roots.unpack(str(tarball), str(into)), into)
            self.assertEqual((into / "etc" / "os-release").read_text(), "ID=debian\n")
            self.assertTrue((into / "dev").is_dir())
            self.assertFalse((into / "dev" / "null").exists())
            # Into a directory made for it already, as piuparts' root is.
            existing = Path(tempfile.mkdtemp(dir=d))
            self.assertEqual(roots.unpack(tarball, existing), existing)
            self.assertTrue((existing / "etc" / "os-release").is_file())
            with self.assertRaises(subprocess.CalledProcessError):
                roots.unpack(Path(d) / "missing.tar", Path(d) / "other")
