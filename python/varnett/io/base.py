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
import os
import stat
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import IO, BinaryIO

import numpy as np

from ..errors import InputError

__all__ = [
    "MAX_INPUT_BYTES",
    "StrPath",
    "atomic_path",
    "atomic_write",
    "format_f32",
    "format_f64",
    "is_number",
    "open_regular",
    "parse_number",
    "quoted",
    "read_bytes",
    "read_text",
    "write_text",
]

StrPath = str | os.PathLike[str]

#: Largest file any reader of the package accepts, bytes: far above any grid, crust, rupture
#: or station table in practice (a 1000 x 1000 grid of 12-character numbers is 13 MB), far
#: below the memory of the smallest machine the package runs on.
MAX_INPUT_BYTES = 256 * 2**20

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


def format_f32(value: object) -> str:
    """Shortest decimal text that reads back to the same single-precision value."""
    return str(np.float32(value))


def format_f64(value: object) -> str:
    """Shortest decimal text that reads back to the same double-precision value."""
    return repr(float(value))  # type: ignore[arg-type]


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


def read_bytes(path: StrPath, *, limit: int = MAX_INPUT_BYTES) -> bytes:
    """The content of a regular file of at most ``limit`` bytes (see :func:`open_regular`).

    Raises
    ------
    InputError
        If the path is not a regular file or is larger than ``limit``.
    OSError
        If the file cannot be opened or read.
    """
    with open_regular(path, limit=limit) as stream:
        # A file that grows while it is read is cut at the cap too.
        content = stream.read(limit + 1)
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
    mode, options = ("wb", {}) if binary else ("w", {"encoding": "utf-8", "newline": ""})
    with atomic_path(path) as temporary, open(temporary, mode, **options) as stream:
        yield stream


def write_text(path: StrPath, text: str) -> None:
    """Write UTF-8 text to ``path``, whole or not at all (see :func:`atomic_write`)."""
    with atomic_write(path) as stream:
        stream.write(text)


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
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
