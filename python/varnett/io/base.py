"""The rules every reader and writer of the package follows.

Reading: a file must be a regular file (a FIFO would block the reader, a device such as
``/dev/zero`` never ends) and no larger than a cap checked before a byte is read; text must be
UTF-8 (a leading byte-order mark is accepted). Writing: a file is written to a temporary file
in the same folder and renamed into place, so a reader sees the old file or the new one, never a
part; a symbolic link at the destination is replaced, never followed. Numbers are written in
the shortest decimal form that reads back to the same value, and text that is not a number is
quoted in messages cut short and escaped, so that an error never echoes a file's content.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, BinaryIO, SupportsFloat

import numpy as np

from ..errors import InputError

__all__ = [
    "MAX_INPUT_BYTES",
    "FileFormat",
    "StrPath",
    "atomic_path",
    "atomic_write",
    "file_head",
    "first_line",
    "format_f32",
    "format_f64",
    "is_number",
    "open_regular",
    "parse_number",
    "quoted",
    "read_bytes",
    "read_text",
    "refuse_symlink",
    "write_bytes",
    "write_text",
]

StrPath = str | os.PathLike[str]

#: Largest file any reader of the package accepts, bytes: far above any grid, crust, rupture
#: or station table in practice (a 1000 x 1000 grid of 12-character numbers is 13 MB), far
#: below the memory of the smallest machine the package runs on.
MAX_INPUT_BYTES = 256 * 2**20

#: Bytes of a file's beginning by which its format is recognised.
HEAD_BYTES = 4096

#: Characters of a bad value shown in an error message.
_QUOTED_CHARACTERS = 12

# The process's file-creation mask, read once: a renamed temporary file gets the permissions
# an ordinary new file would have.
_UMASK = os.umask(0o022)
os.umask(_UMASK)


def quoted(text: str) -> str:
    """``text`` for an error message: at most a few characters, escaped, in quotes."""
    cut = text if len(text) <= _QUOTED_CHARACTERS else text[:_QUOTED_CHARACTERS] + "..."
    return repr(cut)


def is_number(text: str) -> bool:
    """Whether ``text`` reads as a number (of Python's float syntax)."""
    try:
        float(text)
    except ValueError:
        return False
    return True


def parse_number(text: str, where: str) -> float:
    """``float(text)``; ``where`` names the place (file, line, column) in the error, which
    reads ``<where> '<text>' is not a number``."""
    try:
        return float(text)
    except ValueError:
        raise InputError(f"{where} {quoted(text)} is not a number") from None


def format_f32(value: SupportsFloat) -> str:
    """Shortest decimal text that reads back to the same single-precision value."""
    return str(np.float32(value))


def format_f64(value: SupportsFloat) -> str:
    """Shortest decimal text that reads back to the same double-precision value."""
    return repr(float(value))


@dataclass(frozen=True)
class FileFormat:
    """One file format of the package, declared by the module that reads and writes it.

    Parameters
    ----------
    name : str
        The name users choose it by (``--format``).
    description : str
        A few words for help texts.
    suffixes : tuple of str
        File-name suffixes that mark it, lower case with the dot; the first is the usual one.
    recognise : callable, optional
        ``recognise(head) -> bool`` on the first :data:`HEAD_BYTES` bytes of a file, for files
        whose suffix does not tell.
    read : callable, optional
        The reader; its signature is the one of the kind of file (rupture, waveform, ...).
    write : callable, optional
        The writer, likewise.
    outputs : tuple of str
        Names of the files a write produces (patterns such as ``CODE.txt`` for one per
        station).
    extra : str, optional
        The package extra that installs what the format needs.
    """

    name: str
    description: str
    suffixes: tuple[str, ...]
    recognise: Callable[[bytes], bool] | None = None
    read: Callable[..., Any] | None = None
    write: Callable[..., Any] | None = None
    outputs: tuple[str, ...] = ()
    extra: str | None = None


def file_head(path: StrPath) -> bytes:
    """The first :data:`HEAD_BYTES` bytes of a regular file (see :func:`open_regular`)."""
    with open_regular(path) as stream:
        return stream.read(HEAD_BYTES)


def first_line(head: bytes) -> str:
    """The first line of a file's head that is not blank, stripped (bad UTF-8 replaced)."""
    text = head.decode("utf-8", errors="replace")
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def refuse_symlink(path: StrPath, what: str) -> None:
    """Refuse a symbolic link where the package will write.

    Raises
    ------
    InputError
        If ``path`` is a symbolic link, naming it and where it points.
    """
    if os.path.islink(path):
        raise InputError(
            f"{os.fspath(path)}: {what} is a symbolic link (to {os.readlink(path)}); "
            "remove it or give another path"
        )


def open_regular(path: StrPath, *, limit: int = MAX_INPUT_BYTES) -> BinaryIO:
    """Open a regular file of at most ``limit`` bytes for binary reading.

    The file is opened without blocking and checked before anything is read, so a FIFO, a
    device or a folder is refused at once and an oversized file is never loaded.

    Raises
    ------
    InputError
        If the path is not a regular file or is larger than ``limit``.
    OSError
        If the file cannot be opened.
    """
    name = os.fspath(path)
    descriptor = os.open(name, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise InputError(f"{name}: not a regular file ({_kind(info.st_mode)})")
        if info.st_size > limit:
            raise InputError(f"{name}: {info.st_size} bytes, more than the {limit} a file may have")
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


#: Bytes read at a time by :func:`read_bytes`.
_READ_PIECE_BYTES = 1 << 22


def read_bytes(path: StrPath, *, limit: int = MAX_INPUT_BYTES) -> bytes:
    """The content of a regular file of at most ``limit`` bytes (see :func:`open_regular`).

    Raises
    ------
    InputError
        If the path is not a regular file or is larger than ``limit``.
    OSError
        If the file cannot be opened or read.
    """
    chunks: list[bytes] = []
    size = 0
    with open_regular(path, limit=limit) as stream:
        # In pieces: one read of the cap would reserve the cap's memory for any file. A file
        # that grows while it is read is cut at the cap too.
        while size <= limit:
            chunk = stream.read(min(_READ_PIECE_BYTES, limit + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    content = b"".join(chunks)
    if len(content) > limit:
        raise InputError(f"{os.fspath(path)}: more than the {limit} bytes a file may have")
    return content


def read_text(path: StrPath, *, limit: int = MAX_INPUT_BYTES) -> str:
    """The UTF-8 text of a regular file (see :func:`read_bytes`); a byte-order mark is dropped.

    Raises
    ------
    InputError
        As :func:`read_bytes`, or if the file is not UTF-8 text (naming the line).
    """
    raw = read_bytes(path, limit=limit)
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = raw.count(b"\n", 0, error.start) + 1
        raise InputError(f"{os.fspath(path)} line {line}: not UTF-8 text") from None


def _kind(mode: int) -> str:
    for test, kind in (
        (stat.S_ISDIR, "a folder"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    ):
        if test(mode):
            return kind
    return "not a plain file"


@contextlib.contextmanager
def atomic_write(path: StrPath, *, binary: bool = False) -> Iterator[IO]:
    """Open a temporary file beside ``path`` for writing; rename it to ``path`` on success.

    If the body raises, or the process dies, ``path`` keeps its earlier content (the temporary
    file is removed when the body raises). A symbolic link at ``path`` is replaced by the file,
    never followed.

    Examples
    --------
    >>> with atomic_write("out.txt") as stream:  # doctest: +SKIP
    ...     stream.write("complete or not at all")
    """
    with atomic_path(path) as temporary, _open_for_writing(temporary, binary) as stream:
        yield stream


def _open_for_writing(path: Path, binary: bool) -> IO:
    return open(path, "wb") if binary else open(path, "w", encoding="utf-8", newline="")


def write_text(path: StrPath, text: str) -> None:
    """Write UTF-8 text to ``path``, whole or not at all (see :func:`atomic_write`)."""
    with atomic_write(path) as stream:
        stream.write(text)


def write_bytes(path: StrPath, content: bytes | memoryview) -> None:
    """Write ``content`` to ``path``, whole or not at all, and check the size written before
    the file is renamed into place."""
    with atomic_path(path) as temporary:
        with open(temporary, "wb") as stream:
            stream.write(content)
        if temporary.stat().st_size != len(content):
            raise OSError(errno.EIO, "the file written is shorter than its content", str(path))


@contextlib.contextmanager
def atomic_path(path: StrPath) -> Iterator[Path]:
    """A temporary path beside ``path`` for a library that writes files by name (HDF5);
    renamed to ``path`` when the body succeeds, removed when it raises.

    The temporary file exists (empty) when the body starts; a library may replace it.
    """
    target = Path(path)
    descriptor, temporary = tempfile.mkstemp(
        prefix=f".{target.name}.", suffix=".partial", dir=target.parent or "."
    )
    os.close(descriptor)
    try:
        yield Path(temporary)
        with open(temporary, "rb+") as stream:
            os.fsync(stream.fileno())
        os.chmod(temporary, 0o666 & ~_UMASK)
        os.replace(temporary, target)
    except OSError as error:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        if error.filename is None or error.filename == temporary:
            # A full disk is reported by write() without a name: name the file being written.
            raise OSError(error.errno, error.strerror, os.fspath(path)) from None
        raise
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
