"""The build root's tarball, as sbuild's unshare mode reads it: sbuild
copies the file into a pipe, and tar at the other end reads it a record at
a time (20 blocks of 512 bytes, its default when reading a pipe).  tar
closes the pipe as soon as it has read the record that holds the
archive's end marker (two zero blocks), and only then finishes the
extraction.  Whatever the file holds past that record is never read: if
sbuild has not yet written it into the pipe when tar closes it, which
happens when the copying process waits for a core, sbuild's write fails
("copy() failed: Broken pipe") and the build never begins.  mmdebstrap's
tarballs hold zero bytes past that record, so the root is cut to end
with it, as tar itself would have written the archive."""

import os
import tarfile
import tempfile
from pathlib import Path

BLOCK = 512
RECORD = 20 * BLOCK
END_MARKER = 2 * BLOCK


class NotAnArchive(Exception):
    pass


def read_length(path):
    """How many bytes of the archive PATH tar reads through a pipe: up to
    the end of the record that holds its end marker."""
    try:
        with tarfile.open(path, "r:") as archive:
            for _ in archive:
                pass
            end = archive.offset
    except tarfile.TarError as e:
        raise NotAnArchive(f"{path} is not an uncompressed tar archive: {e}") from None
    with open(path, "rb") as f:
        f.seek(end)
        if f.read(END_MARKER) != bytes(END_MARKER):
            raise NotAnArchive(f"{path} does not end with tar's end marker (two zero blocks) at byte {end}")
    return -(-(end + END_MARKER) // RECORD) * RECORD


def cut_to_records(path):
    """Makes the archive PATH end with the record that holds its end
    marker, cut after it or filled with zero bytes to it.  The new file
    replaces the old one in one rename, so that a build reading the old
    one meanwhile reads it whole.  Returns whether it changed."""
    path = Path(path)
    length, size = read_length(path), path.stat().st_size
    if size == length:
        return False
    with open(path, "rb") as src, tempfile.NamedTemporaryFile(dir=path.parent, prefix=".cut-", delete=False) as dst:
        left = min(size, length)
        while left:
            chunk = src.read(min(left, 1 << 20))
            dst.write(chunk)
            left -= len(chunk)
        dst.write(bytes(length - min(size, length)))
    os.chmod(dst.name, path.stat().st_mode & 0o777)
    os.replace(dst.name, path)
    return True
