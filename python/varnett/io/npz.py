"""Archives of plain arrays (NumPy's ``.npz``), read member by member without pickles."""

from __future__ import annotations

import os
import tokenize
import zipfile
from collections.abc import Collection, Iterator
from contextlib import contextmanager

import numpy as np

from ..errors import InputError
from .base import MAX_INPUT_BYTES, StrPath, open_regular

__all__ = ["NpzMembers", "npz_members"]

#: Largest ratio of a member's size to its compressed size: float arrays compress by a few,
#: so a member claiming more is a decompression bomb, not data.
_MAX_EXPANSION = 64


class NpzMembers:
    """The known members of an archive, each read only after its size is checked.

    Parameters
    ----------
    archive : zipfile.ZipFile
    name : str
        The file, for messages.
    what : str
        What the file is, for messages ("records file").
    large : collection of str
        Members that may hold more than :data:`~varnett.io.base.MAX_INPUT_BYTES`, up to
        :data:`_MAX_EXPANSION` times their compressed size beyond it.
    """

    def __init__(
        self, archive: zipfile.ZipFile, name: str, what: str, large: Collection[str] = ()
    ) -> None:
        self.archive, self.name, self.what, self.large = archive, name, what, large

    def array(self, key: str, kinds: str, ndim: int) -> np.ndarray:
        """Member ``key``: an array of one of the dtype ``kinds`` and of ``ndim`` dimensions."""
        try:
            info = self.archive.getinfo(f"{key}.npy")
        except KeyError:
            raise InputError(f"{self.name}: {self.what} lacks the array {key!r}") from None
        limit = info.compress_size * _MAX_EXPANSION + MAX_INPUT_BYTES
        if key not in self.large:
            limit = min(limit, MAX_INPUT_BYTES)
        if info.file_size > limit:
            raise InputError(
                f"{self.name}: the array {key!r} claims {info.file_size} bytes, more than a "
                f"{self.what} holds"
            )
        try:
            with self.archive.open(info) as member:
                array = np.lib.format.read_array(member, allow_pickle=False)
        except (NotImplementedError, RuntimeError):
            # zipfile's errors for a compression method it lacks and for an encrypted member.
            raise InputError(
                f"{self.name}: the array {key!r} is encrypted or compressed in a way NumPy "
                "archives never are"
            ) from None
        except (ValueError, OSError, zipfile.BadZipFile, EOFError, tokenize.TokenError):
            # Object arrays (pickles) included: the archive holds plain arrays only. NumPy
            # tokenizes the header before it parses it: an unclosed bracket there is a
            # TokenError.
            raise InputError(f"{self.name}: the array {key!r} is not a plain NumPy array") from None
        if array.dtype.kind not in kinds or array.ndim != ndim:
            raise InputError(
                f"{self.name}: the array {key!r} is {array.ndim}-dimensional of dtype "
                f"{array.dtype}; expected {ndim} dimensions"
            )
        return array

    def text(self, key: str, *, optional: bool = False) -> str | None:
        if optional and f"{key}.npy" not in self.archive.namelist():
            return None
        return str(self.array(key, "U", 0))


@contextmanager
def npz_members(
    path: StrPath, *, limit: int, what: str, file_format: str, large: Collection[str] = ()
) -> Iterator[NpzMembers]:
    """The members of a varnett archive of ``file_format``: any fault of the archive itself, or
    another format, is an InputError naming the file and ``what`` it should be."""
    name = os.fspath(path)
    with open_regular(path, limit=limit) as stream:
        try:
            with zipfile.ZipFile(stream) as archive:
                members = NpzMembers(archive, name, what, large=large)
                if members.text("format", optional=True) != file_format:
                    raise InputError(f"{name}: not a varnett {what}")
                yield members
        except (
            zipfile.BadZipFile,
            zipfile.LargeZipFile,
            EOFError,
            NotImplementedError,
            UnicodeDecodeError,  # a member name flagged UTF-8 that is not
        ) as error:
            raise InputError(f"{name}: not a varnett {what} ({error})") from None
