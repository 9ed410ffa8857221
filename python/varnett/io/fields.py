"""Ground-motion fields: netCDF and zarr files of an ``xarray.Dataset``, and the hazard CSV.

A fields Dataset has the dimensions ``site``, ``realization`` and ``component``; the
coordinates ``site_id``, ``lon``, ``lat`` (and ``vs30`` when the sites give it) along ``site``;
one float64 variable per measure (``PGA``, ``PGV``, ``SA(0.2)``, ...) shaped
``(site, realization, component)`` with its ``units``; and attributes holding the scenario as
self-contained TOML text and the provenance of the run.

Writes are whole or nothing. A netCDF file is written to a temporary file beside the
destination and renamed into place. A zarr store is built batch by batch in
``NAME.zarr.partial`` beside the destination, with one marker file per finished batch in its
folder ``finished``; when every batch is there the finished Dataset is written to a temporary
store and renamed to ``NAME.zarr``. A run stopped half way leaves the partial store, and a run
of the same map resumes from it, computing only the batches without a marker. A marker holds
the checksum of its batch's values: a batch whose values do not match it (a forged or stale
marker, a damaged chunk) is computed again. A store or partial store that is a symbolic link
is refused, naming it: a folder is never written through a link.

Needs the ``maps`` extra: ``pip install 'varnett[maps]'``.
"""

from __future__ import annotations

import contextlib
import csv
import errno
import hashlib
import json
import logging
import mmap
import os
import shutil
import stat
import sys
import tempfile
import warnings
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import numpy as np

from ..errors import InputError
from .base import (
    FileFormat,
    StrPath,
    atomic_write,
    format_f32,
    open_regular,
    refuse_symlink,
    write_bytes,
)

__all__ = [
    "G_CM_S2",
    "NETCDF_FORMAT",
    "ZARR_FORMAT",
    "PartialStore",
    "hazard_csv_rows",
    "read_fields",
    "refuse_linked_store",
    "write_fields",
    "write_hazard_csv",
]

#: Standard gravity, cm/s^2: accelerations are given in g in the hazard CSV.
G_CM_S2 = 980.665

#: Largest netCDF fields file read, bytes: 10 million sites of a few measures.
MAX_FIELDS_BYTES = 16 * 2**30


def xarray_module() -> Any:
    """xarray, or an ImportError naming the extra that installs it."""
    try:
        import xarray
    except ImportError as error:
        raise ImportError(
            "ground-motion fields need xarray, h5netcdf and zarr: pip install 'varnett[maps]'"
        ) from error
    return xarray


def fields_kind(path: StrPath) -> str:
    """``"netcdf"`` or ``"zarr"``: the fields format the path's suffix names
    (:func:`~varnett.io.formats.fields_format`).

    Raises
    ------
    ValueError
        For another suffix.
    """
    from .formats import fields_format

    return fields_format(path).name


def refuse_linked_store(path: StrPath) -> None:
    """Refuse a zarr destination, or its partial store, that is a symbolic link.

    Raises
    ------
    InputError
        Naming the link.
    """
    if fields_kind(path) == "zarr":
        refuse_symlink(path, "the zarr store")
        refuse_symlink(f"{os.fspath(path)}.partial", "the partial store")


def write_fields(dataset: Any, path: StrPath) -> None:
    """Write a fields Dataset to netCDF (h5netcdf) or zarr by the suffix, whole or not at all.

    An earlier file or store at ``path`` stays as it was if the write fails.
    """
    target = Path(path)
    if fields_kind(target) == "netcdf":
        try:
            import h5netcdf  # noqa: F401
        except ImportError as error:
            raise ImportError("netCDF fields need h5netcdf: pip install 'varnett[maps]'") from error
        # Built in memory and written by a plain write: a full disk fails that write, naming
        # the file, instead of failing inside HDF5, which can bring the process down.
        write_bytes(target, dataset.to_netcdf(engine="h5netcdf"))
        return
    _zarr_module()
    refuse_linked_store(target)
    temporary = Path(
        tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".partial", dir=target.parent)
    )
    try:
        with _naming(target):
            dataset.to_zarr(temporary, mode="w", consolidated=False, zarr_format=3)
            _replace_folder(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise


@contextlib.contextmanager
def _naming(path: Path) -> Any:
    """Name ``path`` in an OSError that names no file, as a full disk's does."""
    try:
        yield
    except OSError as error:
        if error.filename is not None:
            raise
        raise OSError(error.errno, error.strerror or str(error), os.fspath(path)) from None


def _replace_folder(source: Path, target: Path) -> None:
    """Put the folder ``source`` at ``target``, replacing what was there."""
    if target.is_file():
        os.replace(source, target)
        return
    if not target.exists():
        os.replace(source, target)
        return
    old = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".old", dir=target.parent))
    os.replace(target, old / "store")
    os.replace(source, target)
    shutil.rmtree(old, ignore_errors=True)


def _zarr_module() -> Any:
    try:
        import zarr
    except ImportError as error:
        raise ImportError("zarr fields need zarr: pip install 'varnett[maps]'") from error
    return zarr


#: Largest ratio of what a fields file declares to its size on disk: the measures are stored
#: uncompressed or lightly compressed, so a file declaring more is not a map of ours.
_MAX_EXPANSION = 64
#: Declared bytes always allowed, whatever the file's size (metadata, coordinates).
_SMALL_BYTES = 2**20


def read_fields(path: StrPath) -> Any:
    """Read a fields Dataset written by :func:`write_fields` into memory.

    A netCDF file must be a regular file and a zarr store a folder of regular files (a FIFO
    would block the read); what the file declares is checked against its size on disk before
    anything is loaded.

    Raises
    ------
    InputError
        If the path holds no fields Dataset, or declares far more than it holds.
    OSError
        If it cannot be read.
    """
    xarray = xarray_module()
    name = os.fspath(path)
    kind = fields_kind(path)
    on_disk = _netcdf_size(path) if kind == "netcdf" else _store_size(path)
    problem = None
    with _quiet_finalizers():
        try:
            with _open(xarray, path, kind) as opened:
                declared = int(opened.nbytes)
                if declared > _MAX_EXPANSION * on_disk + _SMALL_BYTES:
                    raise InputError(
                        f"{name}: declares {declared} bytes of fields in {on_disk} bytes on "
                        "disk; not a fields file of varnett"
                    )
                dataset = opened.load()
        except (InputError, MemoryError):
            raise
        except Exception as error:  # noqa: BLE001 - HDF5 and zarr raise errors of every kind
            problem = f"{type(error).__name__}: {' '.join(str(error).split())[:80]}"
    if problem is not None:
        # Raised here, outside the handler, so that the half-opened file is already gone.
        raise InputError(f"{name}: not a fields file ({problem})")
    if "site" not in dataset.dims or "scenario" not in dataset.attrs:
        raise InputError(f"{name}: not a varnett fields file (no sites or no scenario)")
    return dataset


@contextlib.contextmanager
def _quiet_finalizers() -> Iterator[None]:
    """Silence the finalizers of files a library failed to open: h5netcdf's close of a file it
    never finished opening prints a traceback of its own when the object is collected."""
    hook = sys.unraisablehook
    sys.unraisablehook = lambda _: None
    try:
        yield
    finally:
        sys.unraisablehook = hook


class _ZarrTaskReports(logging.Filter):
    """Drops asyncio's report of a zarr read task whose failure nobody retrieved: reading a
    broken store, zarr gathers its members' reads and raises the first failure, which the
    reader turns into its one-line error; the others are reported when the garbage collector
    meets them, at any later time, as a traceback of zarr's internals."""

    def filter(self, record: logging.LogRecord) -> bool:
        text = record.getMessage()
        return not ("Task exception was never retrieved" in text and "zarr" in text)


_ZARR_TASK_REPORTS = _ZarrTaskReports()


def _open(xarray: Any, path: StrPath, kind: str) -> Any:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind == "netcdf":
            _check_global_heaps(path)
            return xarray.open_dataset(path, engine="h5netcdf")
        logging.getLogger("asyncio").addFilter(_ZARR_TASK_REPORTS)  # kept once, however often
        return xarray.open_zarr(path, consolidated=False, chunks=None)


#: Start of an HDF5 global heap collection: its signature, version 1 and three reserved bytes.
_HEAP_START = b"GCOL\x01\x00\x00\x00"


def _check_global_heaps(path: StrPath) -> None:
    """Refuse an HDF5 file with a global heap collection that HDF5 would decode without end.

    Variable-length values (the strings of a fields file, the dimension list of every netCDF
    variable) live in global heap collections. HDF5 decodes a collection object by object,
    moving on by the size each object's header gives: a free-space object of size 0 keeps it in
    place for ever, and an object reaching past the collection's end sends it on through what
    follows. A collection whose objects do not fill it exactly is refused before HDF5 reads it.

    Raises
    ------
    InputError
        Naming the file and the collection's place in it.
    """
    import h5py

    with h5py.File(path, "r") as opened:
        _, length_size = opened.id.get_create_plist().get_sizes()
    with open_regular(path, limit=MAX_FIELDS_BYTES) as stream:
        if os.fstat(stream.fileno()).st_size == 0:
            return
        with mmap.mmap(stream.fileno(), 0, access=mmap.ACCESS_READ) as content:
            heap = _GlobalHeaps(content, length_size)
            start = content.find(_HEAP_START)
            while start >= 0:
                if not heap.consistent(start):
                    raise InputError(
                        f"{os.fspath(path)}: not a fields file (a damaged HDF5 global heap at "
                        f"byte {start})"
                    )
                start = content.find(_HEAP_START, start + 1)


class _GlobalHeaps:
    """The walk HDF5 makes through the objects of a global heap collection.

    A collection and each of its objects start with a header of 8 bytes and a length (the size
    of lengths the file declares); objects are 8-byte aligned, and the free-space object, index
    0, counts its header in its size. A tail too short for a header is free space.
    """

    def __init__(self, content: mmap.mmap, length_size: int) -> None:
        self.content, self.length_size = content, length_size
        self.header = -(-(8 + length_size) // 8) * 8

    def length(self, at: int) -> int:
        return int.from_bytes(self.content[at : at + self.length_size], "little")

    def consistent(self, start: int) -> bool:
        """Whether the objects of the collection at ``start`` fill it exactly; a signature
        whose collection would reach past the file's end is no collection HDF5 decodes."""
        if start + self.header > len(self.content):
            return True
        end = start + self.length(start + 8)
        if end > len(self.content):
            return True
        at = start + self.header
        while end - at >= self.header:
            index = int.from_bytes(self.content[at : at + 2], "little")
            size = self.length(at + 8)
            step = size if index == 0 else self.header + -(-size // 8) * 8
            if step == 0 or at + step > end:
                return False
            at += step
        return True


def _netcdf_size(path: StrPath) -> int:
    with open_regular(path, limit=MAX_FIELDS_BYTES) as stream:
        return os.fstat(stream.fileno()).st_size


def _store_size(path: StrPath) -> int:
    """The bytes of a zarr store, refusing anything in it but folders and regular files."""
    name = os.fspath(path)
    if not os.path.exists(name):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    if not os.path.isdir(name):
        raise InputError(f"{name}: not a zarr store (not a folder)")
    total = 0
    for folder, _, files in os.walk(name):
        for file in files:
            info = os.lstat(os.path.join(folder, file))
            if not stat.S_ISREG(info.st_mode):
                raise InputError(
                    f"{os.path.join(folder, file)}: not a regular file in a zarr store"
                )
            total += info.st_size
    return total


class PartialStore:
    """A zarr store filled batch by batch, with a record of the batches finished.

    Parameters
    ----------
    target : path-like
        The final store, ``NAME.zarr``; the partial one is ``NAME.zarr.partial``.
    key : str
        A name for everything that decides the numbers (scenario, sites, measures,
        realisations, batches): a partial store with another key is started afresh.
    shapes : dict of str to tuple of int
        Shape ``(n_site, n_realization, n_component)`` of each measure.
    batch_size : int
        Sites per batch, the chunk length along ``site``.
    """

    def __init__(
        self, target: StrPath, key: str, shapes: dict[str, tuple[int, ...]], batch_size: int
    ) -> None:
        zarr = _zarr_module()
        self.target = Path(target)
        self.path = self.target.with_name(self.target.name + ".partial")
        self.finished_dir = self.path / "finished"
        self.batch_size = batch_size
        refuse_linked_store(self.target)
        key_file = self.path / "run.json"
        if self.path.exists():
            try:
                same = json.loads(key_file.read_text(encoding="utf-8")).get("key") == key
            except (OSError, ValueError):
                same = False
            if not same:
                shutil.rmtree(self.path)
        if not self.path.exists():
            building = Path(tempfile.mkdtemp(prefix=f".{self.path.name}.", dir=self.path.parent))
            try:
                group = zarr.open_group(str(building), mode="w", zarr_format=3)
                for index, (name, shape) in enumerate(shapes.items()):
                    group.create_array(
                        f"m{index}",
                        shape=shape,
                        chunks=(batch_size, *shape[1:]),
                        dtype="float64",
                        fill_value=np.nan,
                    )
                (building / "finished").mkdir()
                (building / "run.json").write_text(
                    json.dumps({"key": key, "batch_size": batch_size}), encoding="utf-8"
                )
                os.replace(building, self.path)
            except BaseException:
                shutil.rmtree(building, ignore_errors=True)
                raise
        self.group = zarr.open_group(str(self.path), mode="r+", zarr_format=3)
        self.names = list(shapes)

    @staticmethod
    def earlier_batch_size(target: StrPath) -> int | None:
        """The batch size of a partial store left at ``target`` by an interrupted run, if any."""
        path = Path(target)
        try:
            text = (path.with_name(path.name + ".partial") / "run.json").read_text("utf-8")
            size = json.loads(text).get("batch_size")
        except (OSError, ValueError, AttributeError):
            return None
        return size if isinstance(size, int) and not isinstance(size, bool) and size > 0 else None

    def finished(self) -> set[int]:
        """The batches with a marker (see :meth:`verified` for those whose values hold)."""
        return {int(p.name) for p in self.finished_dir.iterdir() if p.name.isdigit()}

    def write(self, batch: int, start: int, values: dict[str, np.ndarray]) -> None:
        """Write a batch's measures, then its marker holding their checksum."""
        with _naming(self.path):
            for index, name in enumerate(self.names):
                block = values[name]
                self.group[f"m{index}"][start : start + block.shape[0]] = block
            stop = start + values[self.names[0]].shape[0]
            with atomic_write(self.finished_dir / str(batch)) as stream:
                stream.write(self._checksum(start, stop, values))

    def verified(self, bounds: list[tuple[int, int]]) -> dict[int, dict[str, np.ndarray]]:
        """The measures of the batches written earlier whose values match their marker's
        checksum, by batch; a batch that does not verify is left to be computed again."""
        found = {}
        for batch in sorted(self.finished() & set(range(len(bounds)))):
            start, stop = bounds[batch]
            values = {
                name: np.asarray(self.group[f"m{index}"][start:stop])
                for index, name in enumerate(self.names)
            }
            try:
                marker = (self.finished_dir / str(batch)).read_text(encoding="utf-8")
            except (OSError, UnicodeDecodeError):
                continue
            if marker == self._checksum(start, stop, values):
                found[batch] = values
        return found

    def _checksum(self, start: int, stop: int, values: dict[str, np.ndarray]) -> str:
        digest = hashlib.sha256(f"{start}:{stop}".encode())
        for name in self.names:
            digest.update(name.encode())
            digest.update(np.ascontiguousarray(values[name], dtype=np.float64).tobytes())
        return digest.hexdigest()

    def remove(self) -> None:
        """Delete the partial store once the finished one is in place."""
        shutil.rmtree(self.path, ignore_errors=True)


def hazard_csv_rows(dataset: Any) -> Iterable[list[str]]:
    """The rows of the hazard CSV: a header, then one row per site and realisation.

    Columns: ``site_id``, ``lon``, ``lat`` (the sites' single-precision coordinates), ``vs30`` (when known), ``realization``, then one per
    measure, accelerations in g and PGV in cm/s; with several conventions for the
    horizontals the measure columns are named ``PGA_RotD100`` and so on.
    """
    components = [str(c) for c in dataset["component"].values]
    measures = [str(name) for name in dataset.data_vars]
    has_vs30 = "vs30" in dataset.coords
    head = ["site_id", "lon", "lat"] + (["vs30"] if has_vs30 else []) + ["realization"]
    columns = []
    for name in measures:
        for component in components:
            columns.append(name if len(components) == 1 else f"{name}_{component}")
    yield head + columns
    scale = {
        name: (1.0 / G_CM_S2 if dataset[name].attrs.get("units") == "cm/s^2" else 1.0)
        for name in measures
    }
    values = {name: np.asarray(dataset[name].values) for name in measures}
    site_ids = dataset["site_id"].values
    lon = dataset["lon"].values
    lat = dataset["lat"].values
    vs30 = dataset["vs30"].values if has_vs30 else None
    realizations = dataset["realization"].values
    for k in range(dataset.sizes["site"]):
        place = [str(site_ids[k]), format_f32(lon[k]), format_f32(lat[k])]
        if vs30 is not None:
            place.append("" if np.isnan(vs30[k]) else f"{vs30[k]:g}")
        for r, realization in enumerate(realizations):
            cells = [
                f"{values[name][k, r, c] * scale[name]:.6g}"
                for name in measures
                for c in range(len(components))
            ]
            yield place + [str(int(realization))] + cells


def write_hazard_csv(dataset: Any, path: StrPath) -> None:
    """Write the hazard CSV of a fields Dataset (see :func:`hazard_csv_rows`), whole or not at
    all."""
    with atomic_write(path) as stream:
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerows(hazard_csv_rows(dataset))


NETCDF_FORMAT = FileFormat(
    name="netcdf",
    description="netCDF fields file (HDF5, h5netcdf)",
    suffixes=(".nc", ".nc4", ".netcdf"),
    read=read_fields,
    write=write_fields,
    extra="maps",
)

ZARR_FORMAT = FileFormat(
    name="zarr",
    description="zarr store of fields (a folder), resumable batch by batch",
    suffixes=(".zarr",),
    read=read_fields,
    write=write_fields,
    extra="maps",
)
